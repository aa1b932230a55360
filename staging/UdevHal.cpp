// The udev rule files of the payload that keep the host's own disk handling
// away from the controller's partitions while staging runs, and the HAL
// daemon of SUSE hosts. Only files this object wrote are removed again.
#include <fstream>
#include <sstream>

#include "staging/SecureMaser.h"
#include "staging/StagingHost.h"
#include "staging/ZLQIPMIUtil.h"

using namespace hostvolumes;

namespace {

const char *const RHatUdevLibDir = "/etc/udev/rules.d/";
const char *const AltUdevLibDir1 = "/lib/udev/rules.d/";
const char *const AltUdevLibDir2 = "/run/udev/rules.d/";
// Copied in this order into each folder.
const char *const kRuleFiles[] = {"98-secupdusb.rules", "00-secupd-corvane.rules"};

} // namespace

bool secureMaser::RestartUdevRules()
{
    return hostvolumes::RestartUdevRules(StagingHost());
}

bool secureMaser::IsHalDaemonRunning()
{
    return hostvolumes::IsHalDaemonRunning(StagingHost());
}

bool secureMaser::StartHalDaemon()
{
    bool started = RunHalDaemon(StagingHost(), "start");
    MASER_LOG(started ? "started haldaemon" : "failed to start the haldaemon");
    return started;
}

bool secureMaser::StopHalDaemon()
{
    bool stopped = RunHalDaemon(StagingHost(), "stop");
    MASER_LOG(stopped ? "stopped haldaemon" : "failed to stop the haldaemon");
    return stopped;
}

// Installs a rule file of the working directory (the payload's top level)
// into the folder.
bool secureMaser::CopyFile(const std::string &file, const std::string &folder)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) {
        MASER_LOG("CopyFile fdi file failed");
        return false;
    }
    return installedRules.Install(StagingHost(), RuleFile{file, content.str()}, folder);
}

void secureMaser::copyRuleFiles(const char *folder)
{
    for (const char *file : kRuleFiles)
        CopyFile(file, folder);
}

bool secureMaser::udevhalInstall()
{
    copyRuleFiles(RHatUdevLibDir);
    RestartUdevRules();
    if (osType == REDHAT) {
        bool reloaded = RestartUdevRules();
        MASER_LOG(reloaded ? "Udev rule successfully Installed" : "Udev rule is not Installed");
        return reloaded;
    }
    if (osType == SUSE) {
        if (halWasRunning && StopHalDaemon()) {
            MASER_LOG("Udev rule successfully Installed");
            return true;
        }
        MASER_LOG("Udev rule is not Installed");
        return false;
    }
    copyRuleFiles(AltUdevLibDir1);
    copyRuleFiles(AltUdevLibDir2);
    RestartUdevRules();
    MASER_LOG("Udev rule is not Installed");
    return false;
}

bool secureMaser::udevhalUninstall()
{
    installedRules.RemoveAll(StagingHost());
    RestartUdevRules();
    if (osType == SUSE) {
        if (halWasRunning)
            StartHalDaemon();
    } else {
        RestartUdevRules();
    }
    MASER_LOG("Udev  successfully Uninstalled"); // two blanks, as the log has always read
    return true;
}
