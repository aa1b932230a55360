// The controller's virtual USB disk on the host: operating-system
// detection, the USB-arbitrator check, udev rules that keep automounters
// away from the controller's partitions, the disk found by its volume label
// and mounted read-only on a private folder, and the clean-up afterwards.
// Every host access goes through the host-volume layer's seams.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "staging/volumes/HostVolumes.h"

namespace usbdisk {

// The host as the package program sees it: the real root and system calls,
// diagnostics on standard error as "<file>:<line> <text>".
const hostvolumes::HostEnvironment &production_host();

// The rule files this class writes (texts of its own, not the payload's).
const std::vector<hostvolumes::RuleFile> &identity_rule_files();

class USBDevice {
public:
    // Detects the operating system and checks for a running USB arbitrator.
    explicit USBDevice(const hostvolumes::HostEnvironment &env = production_host());
    ~USBDevice();
    USBDevice(const USBDevice &) = delete;
    USBDevice &operator=(const USBDevice &) = delete;

    void setUseDiskDevices(bool use) { useDiskDevices = use; }
    void setLabel(const std::string &text) { label = text; }
    bool arbitratorOK() const { return arbitratorOk; }
    int osType() const { return osTypeValue; }

    // False only when the process is not root; detects once per object.
    bool getLinuxOSVer();
    // The SCSI generic driver is loaded (never on ESX or ESXi).
    bool isSGDriverLoaded();
    bool udevhalInstall();
    bool udevhalUninstall(); // always true
    // 1 when the disk with the label was found and mounted, else 0.
    int getDevicePath();
    // The mounted folder (a host path): the private folder on Linux,
    // "/vmfs/volumes/<label>/" on ESXi.
    std::string getMountPath();
    bool UnmountPartition();
    // On ESXi: true when the host dropped the volume.
    bool CleanMountedPartition();
    // 1 when the scans ran (path set only when a disk matched), 0 when a
    // scan step failed.
    int GetDeviceWithLabel(std::string &path);

private:
    void log(unsigned line, const std::string &text) const;
    bool isEsx() const;
    bool checkArbitrator();
    int stopHalDaemon();
    int findOnEsxi();
    int findAndMountOnLinux();
    bool makePrivateMountBase();

    const hostvolumes::HostEnvironment &env;
    // The device map and path list of the scans; made at the first scan,
    // when the use-disk-devices choice is known.
    std::unique_ptr<hostvolumes::CLinuxEnumerateDevices> scan;
    bool useDiskDevices = false;
    std::string label;
    int osTypeValue = hostvolumes::OS_UNKNOWN;
    bool arbitratorOk = true;
    bool halStopped = false;
    hostvolumes::RuleInstallation rules{" Path does not exists to copy udev file"};
    std::string mountBase;   // the private folder holding the mount folder (host path)
    std::string mountFolder; // where the disk is mounted (host path), "" when not
};

} // namespace usbdisk
