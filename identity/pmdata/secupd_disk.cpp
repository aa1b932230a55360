// The collector's SECUPD disk on a real host: the controller's virtual USB
// disk, found by its label and mounted read-only.
#include "identity/pmdata/pm_collector.h"

#include "identity/usbdisk/usb_device.h"

namespace pmdata {
namespace {

constexpr const char *kSecupdLabel = "SECUPD";

class UsbSecupdDisk final : public SecupdDisk {
public:
    explicit UsbSecupdDisk(const hostvolumes::HostEnvironment &env) : env_(env), device_(env) {}
    bool arbitrator_ok() override { return device_.arbitratorOK(); }
    bool is_esxi() override { return device_.osType() == hostvolumes::ESXi; }
    bool install_rules() override { return device_.udevhalInstall(); }
    void uninstall_rules() override { device_.udevhalUninstall(); }
    bool mount(std::string &folder) override
    {
        // Without the SCSI generic driver the disks themselves are scanned.
        device_.setUseDiskDevices(!device_.isSGDriverLoaded());
        device_.setLabel(kSecupdLabel);
        if (device_.getDevicePath() == 0)
            return false;
        folder = env_.Path(device_.getMountPath());
        return true;
    }
    void unmount() override { device_.UnmountPartition(); }
    void clean_mounted() override
    {
        device_.setLabel(kSecupdLabel);
        device_.CleanMountedPartition();
    }

private:
    const hostvolumes::HostEnvironment &env_;
    usbdisk::USBDevice device_;
};

} // namespace

std::unique_ptr<SecupdDisk> make_usb_secupd_disk(const hostvolumes::HostEnvironment &env)
{
    return std::make_unique<UsbSecupdDisk>(env);
}

std::unique_ptr<SecupdDisk> make_usb_secupd_disk() { return make_usb_secupd_disk(usbdisk::production_host()); }

} // namespace pmdata
