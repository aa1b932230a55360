// The SCSI device scan: SCSI generic devices of emulated (USB) hosts,
// linked by SCSI address to their block devices, whose FAT labels are read.
#include "staging/volumes/Handles.h"
#include "staging/volumes/HostVolumes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace hostvolumes {

namespace {

constexpr int kMaxSgIndex = 4095;
constexpr int kMaxSdIndex = 18277;
constexpr const char *kSysfsSgDir = "/sys/class/scsi_generic";

bool isDirectory(const std::string &path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

std::string DeviceLetters(int index)
{
    std::string letters;
    if (index < 0 || index > kMaxSdIndex)
        return "xxxx";
    if (index >= 702)
        letters += static_cast<char>('a' + (index - 702) / 676);
    if (index >= 26)
        letters += static_cast<char>('a' + ((index - 26) / 26) % 26);
    letters += static_cast<char>('a' + index % 26);
    return letters;
}

CLinuxEnumerateDevices::CLinuxEnumerateDevices(bool emulated, const HostEnvironment &environment, std::string name)
    : emulatedMode(emulated), env(environment), logName(std::move(name))
{
    Log(__FILE__, __LINE__, "::CLinuxEnumerateDevices");
}

CLinuxEnumerateDevices::~CLinuxEnumerateDevices()
{
    Log(__FILE__, __LINE__, "::~CLinuxEnumerateDevices");
}

void CLinuxEnumerateDevices::Log(const char *file, unsigned line, const std::string &text) const
{
    env.Log(file, line, logName + text);
}

bool CLinuxEnumerateDevices::GetDeviceWithLabel(const std::string &label, std::string &devicePath)
{
    Log(__FILE__, __LINE__, "::GetDeviceWithLabel Start");
    if (!emulatedMode) {
        if (!GetAllSGDevices()) {
            Log(__FILE__, __LINE__, "::GetAllSGDevices failed");
            return false;
        }
        if (!GetEumlatedSGDevices()) {
            Log(__FILE__, __LINE__, "::GetEumlatedSGDevices failed");
            return false;
        }
    }
    if (!GetSDDevices()) {
        Log(__FILE__, __LINE__, "::GetSDDevices failed");
        return false;
    }
    for (const auto &[key, info] : deviceMap) {
        if (info.blockDevice.empty())
            continue;
        env.Log(__FILE__, __LINE__, info.blockDevice);
        std::string path = info.blockDevice;
        std::string found = getLabel(path);
        if (found.empty()) {
            path += "1";
            found = getLabel(path);
        }
        env.Log(__FILE__, __LINE__, found);
        if (!found.empty() && found.compare(0, label.size(), label) == 0) {
            devicePath = path;
            Log(__FILE__, __LINE__, "::GetDeviceWithLabel -> found a device");
            env.Log(__FILE__, __LINE__, path);
            break;
        }
    }
    Log(__FILE__, __LINE__, "::GetDeviceWithLabel :End");
    return true;
}

bool CLinuxEnumerateDevices::GetAllSGDevices()
{
    Log(__FILE__, __LINE__, "::GetAllSGDevices Start");
    if (isDirectory(env.Path(kSysfsSgDir))) {
        Log(__FILE__, __LINE__, "::GetAllSGDevices sysfs_sg_dir exists");
        DirectoryHandle dir(env.Path(kSysfsSgDir));
        if (dir.get() == nullptr)
            return false;
        while (const dirent *entry = ::readdir(dir.get()))
            sgDevicePaths.push_back(std::string("/dev/") + entry->d_name);
    } else {
        for (int index = 0; index <= kMaxSgIndex; ++index) {
            std::string path = "/dev/sg" + DeviceLetters(index);
            if (env.Probe().Opens(env.Path(path)))
                sgDevicePaths.push_back(path);
        }
    }
    Log(__FILE__, __LINE__, "::GetAllSGDevices Start");
    return true;
}

bool CLinuxEnumerateDevices::GetEumlatedSGDevices()
{
    bool stored = false;
    for (const std::string &path : sgDevicePaths) {
        int emulated = 0;
        ScsiId id;
        if (!env.Probe().EmulatedHost(env.Path(path), emulated) || emulated == 0 ||
            !env.Probe().GetScsiId(env.Path(path), id))
            continue;
        deviceMap[path] = sg_device_info{id, ""};
        stored = true;
    }
    return stored;
}

int CLinuxEnumerateDevices::GetSDDevices()
{
    int found = 0;
    for (int index = 0; index <= kMaxSdIndex; ++index) {
        std::string path = "/dev/sd" + DeviceLetters(index);
        scsi_idlun address;
        int host = 0;
        if (!env.Probe().GetIdLun(env.Path(path), address.devId) || !env.Probe().GetBusNumber(env.Path(path), host))
            continue;
        found = 1;
        if (emulatedMode)
            deviceMap[path] = sg_device_info{ScsiId{}, path};
        else
            SearchSGDevice(path, address, host);
    }
    return found;
}

bool CLinuxEnumerateDevices::SearchSGDevice(std::string sdPath, scsi_idlun &address, int hostNumber)
{
    bool matched = false;
    int target = static_cast<int>(address.devId & 0xFF);
    int lun = static_cast<int>((address.devId >> 8) & 0xFF);
    int channel = static_cast<int>((address.devId >> 16) & 0xFF);
    for (auto &[key, info] : deviceMap) {
        const ScsiId &id = info.scsiId;
        if (id.host_no == hostNumber && id.scsi_id == target && id.lun == lun && id.channel == channel) {
            info.blockDevice = sdPath;
            matched = true;
        }
    }
    return matched;
}

const char *CLinuxEnumerateDevices::MakeDeviceName(char *buffer, const char *prefix, int index, int numeric)
{
    std::string name = prefix != nullptr ? prefix : "/dev/sg";
    name += numeric != 0 ? std::to_string(index) : DeviceLetters(index);
    std::strcpy(buffer, name.c_str());
    return buffer;
}

std::string CLinuxEnumerateDevices::getLabel(std::string path)
{
    std::optional<FatLabel> label = ReadFatLabelAt(env.Path(path));
    return label ? label->name : std::string();
}

} // namespace hostvolumes
