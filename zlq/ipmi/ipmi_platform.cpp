#include "zlq/ipmi/ipmi_platform.h"

#include "zlq/ipmi/ipmi_seams.h"
#include "zlq/zlq_environment.h"
#include "zlq/zlq_file.h"

#include <unistd.h>

#include <fstream>

namespace zlqipmi {
namespace {

class EnvironmentHostIdentity final : public IIPMIHostIdentity {
public:
    unsigned int OSNameCode() override {
        ZLQEnvironmentInfo environment;
        environment.Initialize();
        return environment.GetOSName();
    }
};

}  // namespace

IIPMIHostIdentity& DefaultHostIdentity() {
    static EnvironmentHostIdentity identity;
    return identity;
}

bool ConfigFileExists(const std::string& name) {
    char cwd[2048] = {};
    if (!::getcwd(cwd, sizeof cwd - 1)) cwd[0] = '\0';
    std::ifstream in(std::string(cwd) + "/" + name);
    return in.is_open();
}

bool DebugMarkerExists() {
    return ZLQFile(ZLQString("zelpdebuglog", ZLQString::ZLQ_ENCODING_UTF8)).Exists();
}

}  // namespace zlqipmi
