// USB storage driver control and ESX host detection.
#include "cm_CMBaseUtils/platform/DriverEnvironment.h"
#include "cm_CMBaseUtils/platform/LinuxImpl.h"
#include "cm_CMBaseUtils/platform/Logger.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace {

// Only the exit status matters, so the output is discarded. A pipeline takes the status of its
// last command, here grep, which is 0 when a line matched.
const char *const kUsbLoadedCommand = "lsmod | grep usb_storage  > /dev/null 2>&1";
const char *const kUsbLoadCommand = "modprobe usb_storage  > /dev/null 2>&1";
const char *const kUsbRemoveCommand = "rmmod usb_storage  > /dev/null 2>&1";
// The pattern accepts both usb-storage.ko and usb_storage.ko, and $(uname -r) picks the list that
// belongs to the running kernel.
const char *const kUsbBuiltinCommand =
    "grep -i \"usb[-_]storage.ko\" /lib/modules/$(uname -r)/modules.builtin  > /dev/null 2>&1";
// Each failed attempt is followed by a one-second pause, so unloadUSB can hold its caller for
// about 59 seconds.
constexpr int kUnloadAttempts = 59;

int run(const char *command) { return cmbase::DriverEnvironment().RunShell(command); }

} // namespace

bool CLinuxImpl::isESXiSystem()
{
    std::string name;
    if (!cmbase::DriverEnvironment().SystemName(name))
        return false;
    return ::strcasecmp(name.c_str(), "VMkernel") == 0;
}

// Compares in lower case: "VMware ESX Server 3.5" and "VMware ESX 4.0" match, while a line naming
// another release gives false, as does one that can't be read.
bool CLinuxImpl::isESXSystem()
{
    std::string line;
    if (!cmbase::DriverEnvironment().VmwareReleaseLine(line))
        return false;
    // The lambda takes unsigned char because tolower() is undefined for negative char values.
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (line.find("vmware esx server 3") != std::string::npos) {
        CLOG("getLinuxOSVer: ESX 3 Found");
        return true;
    }
    if (line.find("vmware esx 4") != std::string::npos) {
        CLOG("getLinuxOSVer: ESX 4 Found");
        return true;
    }
    CLOG("getLinuxOSVer: Unrecognized VMWare Found");
    return false;
}

bool CLinuxImpl::isUSBStorageStaticallyLinked()
{
    CLOG(" CLinuxImpl::isUSBStorageStaticallyLinked Start");
    if (run(kUsbBuiltinCommand) == 0) {
        CLOG("CLinuxImpl::isUSBStorageStaticallyLinked usb_storage is built with kernel");
        return true;
    }
    CLOG(" CLinuxImpl::isUSBStorageStaticallyLinked End");
    return false;
}

// Answers true when usb_storage can't be made available. It is more than a query, since it may
// load the module, so unloadUSB should follow once USB storage is no longer needed.
bool CLinuxImpl::isUSBblocklisted()
{
    CLOG(" CLinuxImpl::isUSBblocklisted Start");
    if (isESXiSystem() || isESXSystem()) {
        CLOG(" CLinuxImpl::Skipping USB blocklisting check for ESXi and ESX");
        return false;
    }
    // A driver built into the kernel doesn't show up in lsmod, so this must be settled before the
    // module checks below.
    if (isUSBStorageStaticallyLinked())
        return false;
    // Only the module checks are cached; the host and built-in tests above run again on each call.
    if (bUSBBlocklistCheckDone) {
        CLOG(" CLinuxImpl::isUSBblocklisted check has already been performed earlier.");
        CLOG(" CLinuxImpl::isUSBblocklisted End");
        return bUSBDriverNotLoaded;
    }
    CLOG(" CLinuxImpl::isUSBblocklisted check is being done for the first time.");
    // Four outcomes: already present leaves both flags false; modprobe failing sets
    // bUSBDriverNotLoaded; modprobe succeeding and lsmod showing the module sets
    // bUSBDriverLoadedByZELP; modprobe succeeding without the module appearing counts as not
    // loaded. The second lsmod is needed because modprobe's status alone is not taken as proof.
    if (run(kUsbLoadedCommand) == 0) {
        CLOG("CLinuxImpl::isUSBblocklisted usb_storage module is already present.");
    } else if (run(kUsbLoadCommand) != 0) {
        CLOG("CLinuxImpl::isUSBblocklisted usb_storage module is not loaded. Attempt to load it was unsuccessful.");
        bUSBDriverNotLoaded = true;
    } else if (run(kUsbLoadedCommand) == 0) {
        CLOG("CLinuxImpl::isUSBblocklisted loading usb_storage module is successful.");
        bUSBDriverLoadedByZELP = true;
    } else {
        CLOG("CLinuxImpl::isUSBblocklisted usb_storage module is not loaded. Attempt to load it was unsuccessful.");
        bUSBDriverNotLoaded = true;
    }
    CLOG(" CLinuxImpl::isUSBblocklisted End");
    bUSBBlocklistCheckDone = true;
    return bUSBDriverNotLoaded;
}

void CLinuxImpl::unloadUSB()
{
    CLOG(" CLinuxImpl::unloadUSB Start");
    // A module that was loaded before the check is left alone, as others may rely on it.
    if (bUSBDriverLoadedByZELP) {
        CLOG(" CLinuxImpl::unloadUSB usb module need be unloaded");
        for (int attempt = 1; attempt <= kUnloadAttempts; ++attempt) {
            // rmmod fails while the module is in use, hence the repeated attempts.
            if (run(kUsbRemoveCommand) == 0) {
                CLOG("CLinuxImpl::unloadUSB unloading usb module is successful.");
                break;
            }
            cmbase::DriverEnvironment().SleepSeconds(1);
            CLOG("CLinuxImpl::unloadUSB unloading usb module is not successful.");
        }
    } else {
        CLOG(" CLinuxImpl::unloadUSB is not required.");
    }
    CLOG(" CLinuxImpl::unloadUSB End");
    // Cleared whatever happened above, so the next isUSBblocklisted examines the system afresh.
    bUSBBlocklistCheckDone = false;
    bUSBDriverLoadedByZELP = false;
    bUSBDriverNotLoaded = false;
}
