/*
 * Finds a disk by its volume label and makes it readable, with udev rules and a stopped HAL daemon
 * keeping automounters off it meanwhile. The operating system detected in the constructor steers
 * nearly everything: ESXi mounts the volume itself after rescans, while other hosts get a
 * read-only vfat mount on a freshly made folder. The mount members carry state from getDevicePath
 * through getMountPath to UnmountPartition, and a non-empty mountFolder is what makes the
 * destructor unmount. The label has to be set before the search, and udevhalUninstall undoes what
 * udevhalInstall recorded.
 */
#include "identity/usbdisk/usb_device.h"

#include <sys/mount.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace usbdisk {
namespace {

using hostvolumes::HostEnvironment;

// Each rule file goes into each of these folders, so two files make six installs.
constexpr const char *kRuleFolders[] = {"/etc/udev/rules.d/", "/lib/udev/rules.d/", "/run/udev/rules.d/"};
constexpr const char *kEsxiVolumes = "/vmfs/volumes/";
// mkdtemp replaces the six X characters, which must stay at the very end of the pattern.
constexpr const char *kPrivateMountBase = "/tmp/corvane-secupd-XXXXXX";
constexpr const char *kArbitrator = "vmware-usbarbitrator";
constexpr const char *kProcessList = "/bin/ps";
// On Linux a failed attempt is followed by a one-second sleep, so 60 tries wait at least a minute
// for the disk to appear.
constexpr unsigned kFindTries = 60;
constexpr unsigned kCleanTries = 5;

std::string rule_lines(std::initializer_list<const char *> lines)
{
    std::string text;
    for (const char *line : lines)
        text += std::string(line) + "\n";
    return text;
}

std::string lower(std::string text)
{
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void to_standard_error(const char *file, unsigned line, const std::string &text)
{
    std::fprintf(stderr, "%s:%u %s\n", file, line, text.c_str());
}

} // namespace

const HostEnvironment &production_host()
{
    // Built once and kept until the program ends, so the reference that a USBDevice stores stays
    // valid. A caller passing its own environment must likewise keep it alive longer than the
    // object.
    static const HostEnvironment host = [] {
        HostEnvironment env;
        env.log = to_standard_error;
        return env;
    }();
    return host;
}

const std::vector<hostvolumes::RuleFile> &identity_rule_files()
{
    // udev reads rule files in the order of their names, whichever folder holds them, so the 00-
    // file comes before the 98- file.
    static const std::vector<hostvolumes::RuleFile> files = {
        {"98-secupdusb.rules", rule_lines({R"(KERNEL=="sd*", ENV{UDISKS_PRESENTATION_NOPOLICY}="1")",
                                           R"(SUBSYSTEMS=="usb", ENV{UDISKS_AUTO}="0", ENV{UDISKS_IGNORE}="1")",
                                           R"(KERNEL=="sd*", ENV{UDISKS_IGNORE}="1")"}) +
                                   "\n"},
        {"00-secupd-corvane.rules", rule_lines({R"(KERNEL=="sd*", ATTRS{model}=="SECUPD", OPTIONS+="last_rule")",
                                                R"(KERNEL=="sd*", ATTRS{model}=="MAS001", OPTIONS+="last_rule")",
                                                R"(KERNEL=="sd*", ATTRS{model}=="MAS002", OPTIONS+="last_rule")",
                                                R"(KERNEL=="sd*", ATTRS{model}=="MAS021", OPTIONS+="last_rule")",
                                                R"(KERNEL=="sd*", ATTRS{model}=="MAS022", OPTIONS+="last_rule")",
                                                R"(KERNEL=="sd*", ATTRS{model}=="MAS101", OPTIONS+="last_rule")",
                                                R"(KERNEL=="sd*", ATTRS{model}=="MAS102", OPTIONS+="last_rule")"})},
    };
    return files;
}

// A macro rather than a function, so that __LINE__ is the line of the calling statement.
#define USB_LOG(text) log(__LINE__, (text))

USBDevice::USBDevice(const HostEnvironment &environment) : env(environment)
{
    // Detection has to come first: checkArbitrator reads osTypeValue, and an unknown system is
    // treated as not being VMware.
    getLinuxOSVer();
    arbitratorOk = checkArbitrator();
}

USBDevice::~USBDevice()
{
    USB_LOG("USBDevice::~USBDevice");
    // A disk still mounted when the object goes is unmounted, and the
    // private folder never outlives the object.
    if (!mountFolder.empty())
        UnmountPartition();
}

void USBDevice::log(unsigned line, const std::string &text) const { env.Log(__FILE__, line, text); }

bool USBDevice::isEsx() const { return osTypeValue == hostvolumes::ESX || osTypeValue == hostvolumes::ESXi; }

bool USBDevice::getLinuxOSVer()
{
    // Only a known type ends the work here. After a failed detection the value stays OS_UNKNOWN,
    // so the next method that calls this tries again.
    if (osTypeValue != hostvolumes::OS_UNKNOWN) {
        USB_LOG("getLinuxOSVer OS Version previously set");
        return true;
    }
    static const std::vector<hostvolumes::VmwareRule> kVmware = {
        {"VMware ESX ", hostvolumes::ESX, "getLinuxOSVer: ESX Found"}};
    int detected = hostvolumes::OS_UNKNOWN;
    if (!hostvolumes::DetectOsType(env, kVmware, detected))
        return false;
    osTypeValue = detected;
    return true;
}

// The process list holds a USB arbitrator (VMware hosts only); read with an
// argument vector, no shell.
bool USBDevice::checkArbitrator()
{
    if (!isEsx())
        return true;
    // The two systems get different arguments for ps: ESX is asked with "aux", ESXi with none.
    const std::vector<std::string> argv = osTypeValue == hostvolumes::ESX
                                              ? std::vector<std::string>{kProcessList, "aux"}
                                              : std::vector<std::string>{kProcessList};
    const hostvolumes::CommandResult listed = env.Runner().Run(argv, true);
    std::string output = listed.output;
    // The name searched for is lower case, so the ESXi listing is folded to match any spelling; on
    // ESX the match stays case-sensitive.
    if (osTypeValue == hostvolumes::ESXi)
        output = lower(output);
    if (listed.Succeeded() && output.find(kArbitrator) != std::string::npos) {
        USB_LOG("usbarbitrator serice is running.. please stop it"); // "serice": the system's own text
        return false;
    }
    return true;
}

bool USBDevice::isSGDriverLoaded()
{
    if (isEsx()) {
        USB_LOG("isSGDriverLoaded():ESX or ESXi Found");
        return false;
    }
    return hostvolumes::IsModuleLoaded(env, "sg");
}

// On SUSE a running HAL daemon would mount the disk itself: it is stopped
// until the rules go again. -1 when it was not running, else whether it
// stopped.
int USBDevice::stopHalDaemon()
{
    halStopped = false;
    if (!hostvolumes::IsHalDaemonRunning(env))
        return -1;
    USB_LOG("haldaemon is running");
    // Set before the stop is tried, so udevhalUninstall issues a start even when stopping failed.
    halStopped = true;
    const bool stopped = hostvolumes::RunHalDaemon(env, "stop");
    USB_LOG(stopped ? "stopped haldaemon" : "failed to stop the haldaemon");
    return stopped ? 1 : 0;
}

bool USBDevice::udevhalInstall()
{
    getLinuxOSVer();
    for (const char *folder : kRuleFolders)
        for (const hostvolumes::RuleFile &file : identity_rule_files())
            rules.Install(env, file, folder);
    bool installed = hostvolumes::RestartUdevRules(env);
    if (osTypeValue == hostvolumes::SUSE) {
        // When HAL was running, its result replaces that of the udev restart: a restart that
        // worked followed by a failed stop (0) gives false. With -1 the restart's result stands.
        const int hal = stopHalDaemon();
        if (hal >= 0)
            installed = hal == 1;
    }
    USB_LOG(installed ? "Udev rule successfully Installed" : "Udev rule not successfully Installed");
    return installed;
}

bool USBDevice::udevhalUninstall()
{
    getLinuxOSVer();
    // The rule files go before udev restarts, so that it no longer finds them, and HAL comes back
    // last.
    rules.RemoveAll(env);
    hostvolumes::RestartUdevRules(env);
    if (osTypeValue == hostvolumes::SUSE && halStopped)
        USB_LOG(hostvolumes::RunHalDaemon(env, "start") ? "started haldaemon" : "failed to start the haldaemon");
    USB_LOG("Udev  successfully Uninstalled"); // two blanks: the system's own text
    return true;
}

int USBDevice::GetDeviceWithLabel(std::string &path)
{
    // The scan object is built once and reused by the retries, so setUseDiskDevices belongs before
    // the first call.
    if (!scan)
        scan = std::make_unique<hostvolumes::CLinuxEnumerateDevices>(useDiskDevices, env,
                                                                     hostvolumes::PackageProgramScanTexts());
    return scan->GetDeviceWithLabel(label, path) ? 1 : 0;
}

int USBDevice::findOnEsxi()
{
    // A stop request ends the search between attempts, with the same 0 as running out of tries.
    for (unsigned attempt = 0; attempt < kFindTries && hostvolumes::StopRequested() == 0; ++attempt) {
        hostvolumes::EsxFilesystemCommand(env, "rescan");
        // The controller's disk is not on the USB bus yet: try again at once.
        if (!hostvolumes::ControllerUsbPresent(env))
            continue;
        hostvolumes::EsxFilesystemCommand(env, "automount");
        hostvolumes::EsxFilesystemCommand(env, "rescan");
        // Gives the host time to bring the volume up before the listing is read.
        env.Sleeper().SleepSeconds(2);
        if (hostvolumes::VmfsVolumeListed(env, label))
            return 1;
        USB_LOG("getDevicePath: Device Not Found and Trying to Find again");
    }
    return 0;
}

// A fresh folder of mode 0700 that holds the mount folder, so nobody else
// can plant a link or a file where the disk is mounted.
bool USBDevice::makePrivateMountBase()
{
    std::string pattern = env.Path(kPrivateMountBase);
    // mkdtemp writes the final name into its argument, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        USB_LOG("mkdir Mount directory Failed.");
        return false;
    }
    // Takes the environment's root off again, because the members hold host paths and env.Path
    // adds the root at each use. With root "/r", "/r/tmp/corvane-secupd-aB3dE9" becomes
    // "/tmp/corvane-secupd-aB3dE9".
    mountBase = std::string(buffer.data()).substr(env.root.size());
    const std::string folder = hostvolumes::MountFolder(mountBase + "/", label);
    if (!hostvolumes::PrepareMountFolder(env, folder)) {
        USB_LOG("mkdir Mount directory Failed.");
        ::rmdir(env.Path(mountBase).c_str());
        mountBase.clear();
        return false;
    }
    // Assigned only once the folder exists, since a non-empty value tells the other methods there
    // is something to unmount.
    mountFolder = folder;
    return true;
}

int USBDevice::findAndMountOnLinux()
{
    if (!makePrivateMountBase())
        return 0;
    USB_LOG("mount folder " + mountFolder);
    std::string device;
    // The disk cannot be written through this mount, and its set-uid bits, device nodes and
    // programs have no effect there.
    constexpr unsigned long kFlags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
    for (unsigned attempt = 0; attempt < kFindTries && hostvolumes::StopRequested() == 0; ++attempt) {
        if (GetDeviceWithLabel(device) == 0) {
            USB_LOG("GetDevice Failed. Re-trying");
        } else {
            USB_LOG("mount -t vfat -oshortname=mixed,ro " + device + " " + mountFolder);
            // A scan can succeed without a match and leave the path empty; that counts as a failed
            // mount and is retried.
            if (!device.empty() &&
                env.Mounter().Mount(env.Path(device), env.Path(mountFolder), "vfat", kFlags, "shortname=mixed") == 0)
                return 1;
            USB_LOG("Mount Failed. Re-trying");
        }
        env.Sleeper().SleepSeconds(1);
    }
    ::rmdir(env.Path(mountFolder).c_str());
    ::rmdir(env.Path(mountBase).c_str());
    // Both folders were removed from the inside out, as rmdir takes only empty ones. Clearing the
    // names keeps the destructor from unmounting something that was never mounted.
    mountFolder.clear();
    mountBase.clear();
    return 0;
}

int USBDevice::getDevicePath()
{
    getLinuxOSVer();
    // ESX takes the Linux way here; only ESXi relies on the host's own volumes.
    return osTypeValue == hostvolumes::ESXi ? findOnEsxi() : findAndMountOnLinux();
}

std::string USBDevice::getMountPath()
{
    getLinuxOSVer();
    // The ESXi path is put together from the label without looking for the volume, so "DISK" gives
    // "/vmfs/volumes/DISK/". Elsewhere the result is empty while nothing is mounted.
    return osTypeValue == hostvolumes::ESXi ? std::string(kEsxiVolumes) + label + "/" : mountFolder;
}

bool USBDevice::UnmountPartition()
{
    // False also means there was nothing to do, not just that unmounting failed.
    if (osTypeValue == hostvolumes::ESXi || mountFolder.empty())
        return false;
    USB_LOG("umount " + mountFolder);
    // Nobody else mounts on the private folder: whatever is there is ours.
    const bool unmounted =
        hostvolumes::UnmountFolder(env, mountFolder, 0, [](const hostvolumes::MountEntry &) { return true; });
    // On failure the names are kept, so a later call or the destructor can try again.
    if (!unmounted) {
        USB_LOG("UnMount Failed.");
        return false;
    }
    ::rmdir(env.Path(mountBase).c_str());
    mountFolder.clear();
    mountBase.clear();
    return true;
}

bool USBDevice::CleanMountedPartition()
{
    bool removed = false;
    // The system test sits in the loop condition, so other hosts skip the loop and get false. On
    // ESXi up to five rounds run, each unsuccessful one followed by two seconds of sleep.
    for (unsigned attempt = 0; osTypeValue == hostvolumes::ESXi && attempt < kCleanTries && !removed; ++attempt) {
        USB_LOG("Trying to rescan to remove stale SECUPD link");
        if (!hostvolumes::EsxFilesystemCommand(env, "rescan")) {
            USB_LOG("Rescan Failed.");
        } else {
            USB_LOG("Trying to find device after rescan");
            // The listing is consulted only after a rescan that worked, since a stale one could
            // still show the volume.
            removed = !hostvolumes::VmfsVolumeListed(env, label);
            if (removed)
                USB_LOG("Device Removed, Quitting");
        }
        if (!removed)
            env.Sleeper().SleepSeconds(2);
    }
    USB_LOG("Leaving CleanMountedPartition");
    return removed;
}

} // namespace usbdisk
