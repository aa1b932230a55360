// The host side of the staging object: which operating system runs, the
// controller probes that depend on it, and finding, mounting and releasing
// the controller's volumes.
#include <glob.h>

#include <cstdio>

#include "staging/IPMIRequest.h"
#include "staging/SecureMaser.h"
#include "staging/StagingHost.h"
#include "staging/ZLQIPMIUtil.h"

using namespace hostvolumes;

char DynMountPoint[1024] = {};

namespace {

constexpr unsigned kSearchPasses = 60;
constexpr unsigned kLinuxPassSeconds = 5;
constexpr unsigned kEsxiPassSeconds = 2;
// Busy retries of the drop-box unmount, 1 s apart, before it gives up.
constexpr unsigned kBusyUnmountRetries = 60;
constexpr uint8_t kControllerKindCommand = 0xBD;
constexpr uint8_t kCapabilityCommand = 0xBF;

// Every existing "/dev/sd*" node (host paths), for the block-device report.
std::vector<std::string> diskNodes(const HostEnvironment &host)
{
    std::vector<std::string> nodes;
    glob_t found{};
    if (::glob(host.Path("/dev/sd*").c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i)
            nodes.push_back(std::string(found.gl_pathv[i]).substr(host.root.size()));
    }
    ::globfree(&found);
    return nodes;
}

// Sends an OEM request of network function 0x30 with plain retries;
// false when no answer came.
bool sendOem(_ZLQIPMICommandData &record, uint8_t command, std::initializer_list<uint8_t> data)
{
    clearRecord(record);
    record.Request[0] = kOEMNetFn;
    record.Request[1] = command;
    unsigned index = 2;
    for (uint8_t byte : data)
        record.Request[index++] = byte;
    record.RequestLength = index;
    record.ResponseLength = 30;
    return ProcessIPMICommand(&record);
}

bool answeredWithSuccess(const _ZLQIPMICommandData &record, unsigned bytes)
{
    return answerHolds(record, bytes) && record.Response[2] == 0;
}

} // namespace

std::string executeCmd(const std::string &command)
{
    return RunForOutput(StagingHost(), command);
}

bool secureMaser::getLinuxOSVer()
{
    if (osType != OS_UNKNOWN) {
        MASER_LOG("getLinuxOSVer OS Version previously set");
        return true;
    }
    return DetectOsType(StagingHost(), EngineVmwareRules(), osType);
}

bool secureMaser::isESXiOS()
{
    MASER_LOG("Enter secureMaser::isESXiOS");
    getLinuxOSVer();
    bool esxi = osType == ESXi;
    if (esxi)
        MASER_LOG("ESXi OS Found");
    MASER_LOG("Exit secureMaser::isESXiOS");
    return esxi;
}

bool secureMaser::isSGDriverLoaded()
{
    return IsModuleLoaded(StagingHost(), "sg");
}

int secureMaser::isMonolithic()
{
    _ZLQIPMICommandData record{};
    if (!sendOem(record, kControllerKindCommand, {})) {
        MASER_LOG("IPMI Command ERROR");
        return -1;
    }
    if (answeredWithSuccess(record, 3)) {
        MASER_LOG("Modular Kavlo System");
        return 0;
    }
    MASER_LOG("Monolithic Kavlo System");
    return 1;
}

int secureMaser::isDepCheckSupported()
{
    _ZLQIPMICommandData record{};
    if (!sendOem(record, kCapabilityCommand, {0x01})) {
        MASER_LOG("IPMI Command ERROR");
        return -1;
    }
    if (!answeredWithSuccess(record, 5))
        return 0;
    MASER_LOG("Return Code 0");
    unsigned major = record.Response[3];
    unsigned minor = record.Response[4];
    if (isMonolithic() == 0)
        return minor >= 20 && major >= 2 ? 1 : 0;
    return minor >= 30 && major >= 1 ? 1 : 0;
}

std::string secureMaser::getDevicePath(std::string &label)
{
    MASER_LOG("getDevicePath: Entering");
    if (label.empty()) {
        MASER_LOG("getDevicePath: Volume name is empty ");
        return "";
    }
    std::string path = osType == ESXi ? searchEsxiVolume(label) : searchLinuxDevice(label);
    if (path.empty())
        MASER_LOG("Could not find the device after all the retries ");
    return path;
}

// ESXi mounts the volume itself; wait until it is listed.
std::string secureMaser::searchEsxiVolume(const std::string &label)
{
    const HostEnvironment &host = StagingHost();
    for (unsigned pass = 0; pass < kSearchPasses && !stopRequested(); ++pass) {
        MASER_LOG("getDevicePath: going through ESXi way of mounting ");
        EsxFilesystemCommand(host, "rescan");
        if (!ControllerUsbPresent(host))
            continue;
        MASER_LOG("getDevicePAth: SECUPD attached on ESXi");
        EsxFilesystemCommand(host, "automount");
        EsxFilesystemCommand(host, "rescan");
        host.Sleeper().SleepSeconds(kEsxiPassSeconds);
        if (VmfsVolumeListed(host, label)) {
            MASER_LOG("getDevicePath: ESXi mount path found");
            return ESXi_DEVICE_PATH;
        }
        MASER_LOG("getDevicePath: Device Not Found and Trying to Find again");
    }
    return "";
}

std::string secureMaser::searchLinuxDevice(const std::string &label)
{
    const HostEnvironment &host = StagingHost();
    bool emulated = osType == ESX || osType == ESX4 || osType == ESX4_1;
    if (!isSGDriverLoaded()) {
        MASER_LOG("getDevicePath: SG driver is not loaded ");
        emulated = true;
    }
    for (unsigned pass = 0; pass < kSearchPasses && !stopRequested(); ++pass) {
        std::vector<std::string> report = {"/sbin/blockdev", "--report"};
        std::vector<std::string> disks = diskNodes(host);
        report.insert(report.end(), disks.begin(), disks.end());
        host.Runner().Run(report, false);
        CLinuxEnumerateDevices devices(emulated, host);
        host.Sleeper().SleepSeconds(kLinuxPassSeconds);
        std::string path;
        if (devices.GetDeviceWithLabel(label, path))
            MASER_LOG("CEnumerateDevices found a device ");
        if (!path.empty()) {
            MASER_LOG(path);
            return path;
        }
        MASER_LOG("Trying to find device ");
    }
    return "";
}

bool secureMaser::mountDynPartition()
{
    MASER_LOG("mountDynPartition");
    std::string label = dynDriveName;
    std::string device = getDevicePath(label);
    if (device.empty()) {
        MASER_LOG("Correct Volume Label not found.  Partition Not Mounted");
        return false;
    }
    if (osType == ESXi)
        return true;
    MountRequest request;
    request.label = label;
    request.device = device;
    request.readOnly = false;
    request.successText = "Dynamic Partition Mounted";
    return mountVolume(request);
}

bool secureMaser::mountStatPartition(std::string label)
{
    MASER_LOG("mountStatPartition");
    std::string device = getDevicePath(label);
    if (device.empty()) {
        MASER_LOG("Correct Volume Label not found.  Partition Not Mounted");
        return false;
    }
    MountRequest request;
    request.label = label;
    request.device = device;
    request.readOnly = true;
    return mountVolume(request);
}

// Mounts through the volume's link and remembers the link as this run's.
bool secureMaser::mountVolume(const MountRequest &request)
{
    if (!MountVolume(StagingHost(), request, mountedDevice))
        return false;
    madeLinks.insert(mountedDevice);
    return true;
}

bool secureMaser::unmountDynPartition()
{
    MASER_LOG("-- umountDynPartition Entry");
    if (!getLinuxOSVer()) {
        MASER_LOG("getLinuxOSVer failed");
        return false;
    }
    if (osType == ESXi) {
        MASER_LOG("Unmount not needed for ESXi");
        mountedDevice.clear();
        return true;
    }
    return releaseVolume(dynDriveName, kBusyUnmountRetries);
}

bool secureMaser::unmountStatPartition(std::string label)
{
    MASER_LOG("-- umountStatPartition Entry");
    if (!getLinuxOSVer())
        return false;
    return releaseVolume(label, 0);
}

// Unmounts the label's folder and removes it once nothing is mounted there.
// Only the controller's volume is taken off: a mount through the volume's
// link, which only this program makes; anything else mounted there is
// somebody else's and stays. The link goes when this run made it, or when
// it served a mount an earlier run left (ended by SIGKILL); of the other
// links of that name only those an earlier run left to a block device, with
// nothing mounted through them, go too. A folder still mounted keeps the
// record.
bool secureMaser::releaseVolume(const std::string &label, unsigned busyRetries)
{
    const HostEnvironment &host = StagingHost();
    const std::string link = std::string(StatSecMasDev) + label;
    const std::string linkPath = host.Path(link);
    std::vector<std::string> released;
    bool free = UnmountFolder(
        host, std::string(RHatPartDir) + label, busyRetries,
        [&](const MountEntry &mount) { return mount.source == linkPath; }, &released);
    if (busyRetries == 0)
        MASER_LOG("static partition umounted.");
    if (madeLinks.erase(link) != 0 || !released.empty())
        RemoveVolumeLink(host, link);
    RemoveLeftoverVolumeLinks(host, StatSecMasDev, RHatPartDir);
    if (free)
        mountedDevice.clear();
    return free;
}

bool secureMaser::getDynPartDrive(const char *label, char *folder)
{
    std::string text;
    getPartDrive(label, &text);
    std::snprintf(folder, 1024, "%s", text.c_str());
    return true;
}

bool secureMaser::getPartDrive(std::string label, std::string *folder)
{
    std::string base = osType == ESXi ? "/vmfs/volumes/" : RHatPartDir;
    *folder = StagingHost().Path(base) + label + "/";
    return true;
}
