// Telling the controller's virtual disk from any other disk that carries
// the same FAT volume label (a user's USB stick labelled "SECUPD"): the
// controller presents each partition as a SCSI disk on an emulated USB
// storage host whose model text is the partition's label.
#include "staging/volumes/Handles.h"
#include "staging/volumes/HostVolumes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace hostvolumes {

namespace {

// The SCSI host driver of USB mass storage, the one host whose devices the
// kernel reports as emulated.
constexpr const char *kUsbStorageHost = "usb-storage";
constexpr std::size_t kMaxSysfsText = 256;

// A short sysfs attribute without its trailing blanks and line feed; read
// with plain system calls.
bool readAttribute(const HostEnvironment &env, const std::string &hostPath, std::string &text)
{
    Descriptor fd(::open(env.Path(hostPath).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    char buffer[kMaxSysfsText];
    ssize_t got = 0;
    do {
        got = ::read(fd.get(), buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return false;
    text.assign(buffer, static_cast<std::size_t>(got));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return true;
}

// "sdb" for "/dev/sdb" and for its partition "/dev/sdb1".
std::string diskName(const std::string &blockDevice)
{
    std::string name = blockDevice.substr(blockDevice.rfind('/') + 1);
    while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back())))
        name.pop_back();
    return name;
}

} // namespace

std::string LabelName(const FatLabel &label)
{
    std::string name = label.name;
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

bool IsControllerDisk(const HostEnvironment &env, const std::string &blockDevice, const DiskOrigin &origin,
                      const std::string &label, std::string &why)
{
    const std::string disk = diskName(blockDevice);
    if (disk.empty() || disk.find("..") != std::string::npos) {
        why = "no disk name";
        return false;
    }
    if (!origin.emulatedHostSeen) {
        std::string driver;
        if (origin.scsiHost < 0 ||
            !readAttribute(env, "/sys/class/scsi_host/host" + std::to_string(origin.scsiHost) + "/proc_name", driver)) {
            why = "its SCSI host cannot be read from sysfs";
            return false;
        }
        if (driver != kUsbStorageHost) {
            why = "its SCSI host is \"" + driver + "\", not an emulated USB storage host";
            return false;
        }
    }
    std::string model;
    if (!readAttribute(env, "/sys/block/" + disk + "/device/model", model)) {
        why = "its SCSI model cannot be read from sysfs";
        return false;
    }
    if (model != label) {
        why = "its SCSI model is \"" + model + "\"";
        return false;
    }
    return true;
}

const ScanTexts &EngineScanTexts()
{
    static const ScanTexts texts{"CEnumerateDevices", "GetEumlatedSGDevices", false};
    return texts;
}

const ScanTexts &PackageProgramScanTexts()
{
    static const ScanTexts texts{"USBDevice", "GetEmulatedSGDevices", true};
    return texts;
}

} // namespace hostvolumes
