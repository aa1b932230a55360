/*
 * Hands callers one process-wide environment: the installed one if there is any, otherwise a
 * static object that makes the real system calls. The choice is made anew at each
 * DriverEnvironment call, so a reference obtained earlier keeps pointing to the old one.
 */
#include "cm_CMBaseUtils/platform/DriverEnvironment.h"

#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cmbase {
namespace {

class SystemDriverEnvironment final : public IDriverEnvironment {
public:
    int RunShell(const std::string &command) override { return RunShellCommand(command); }
    void SleepSeconds(unsigned int seconds) override { ::sleep(seconds); }
    bool SystemName(std::string &name) override
    {
        struct utsname u {};
        if (::uname(&u) != 0)
            return false;
        name = u.sysname;
        return true;
    }
    bool VmwareReleaseLine(std::string &line) override
    {
        struct stat st {};
        if (::stat("/etc/vmware-release", &st) != 0)
            return false;
        std::FILE *file = std::fopen("/etc/vmware-release", "re");
        if (file == nullptr)
            return false;
        char buffer[1024] = {};
        bool read = std::fgets(buffer, sizeof buffer, file) != nullptr;
        std::fclose(file);
        // An empty file still counts as success, with an empty line; a line that was read keeps
        // its newline.
        if (!read)
            buffer[0] = '\0';
        line = buffer;
        return true;
    }
    std::string FolderRoot() override { return std::string(); }
};

SystemDriverEnvironment gSystem;
std::atomic<IDriverEnvironment *> gEnvironment{nullptr};

} // namespace

IDriverEnvironment &DriverEnvironment()
{
    // Loaded once, so that the null check and the dereference see the same pointer even if another
    // thread swaps it. The pointer is not owned here.
    IDriverEnvironment *e = gEnvironment.load();
    return e ? *e : gSystem;
}

void SetDriverEnvironment(IDriverEnvironment *environment) { gEnvironment.store(environment); }

} // namespace cmbase
