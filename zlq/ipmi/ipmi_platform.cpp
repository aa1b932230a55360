/*
 * Supplies the IPMI library's default host identity and two file tests by forwarding to the
 * project's environment, platform and file classes.
 */
#include "zlq/ipmi/ipmi_platform.h"

#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "zlq/ipmi/ipmi_seams.h"
#include "zlq/zlq_environment.h"
#include "zlq/zlq_file.h"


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

// Built on the first call and then shared; OSNameCode reads the environment afresh on each call.
IIPMIHostIdentity& DefaultHostIdentity() {
    static EnvironmentHostIdentity identity;
    return identity;
}

bool ConfigFileExists(const std::string& name) { return CPlatformLayer::IsFileExits(name); }

bool DebugMarkerExists() {
    return ZLQFile(ZLQString("zelpdebuglog", ZLQString::ZLQ_ENCODING_UTF8)).Exists();
}

}  // namespace zlqipmi
