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

// Finds the block device that carries a wanted FAT label. In non-emulated mode GetDeviceWithLabel
// collects generic nodes in sgDevicePaths, keeps those on emulated hosts in deviceMap, and then
// walks the /dev/sd names to write each disk's path into the entry with the same SCSI address. In
// emulated mode the sd walk fills deviceMap directly. After that the labels are read entry by
// entry until one disk passes IsWanted. Each step reads what the step before it left in the
// object, so their order is fixed.
constexpr int kMaxSgIndex = 4095;
// The last index three letters can name: 26 + 676 + 17576 names, counted from 0, end at 18277,
// which is zzz.
constexpr int kMaxSdIndex = 18277;
constexpr const char *kSysfsSgDir = "/sys/class/scsi_generic";

bool isDirectory(const std::string &path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

// Names run a to z for 0 to 25, aa to zz for 26 to 701 and aaa to zzz from 702 on. An index
// outside the range gives the fixed text xxxx, not an empty suffix that would turn /dev/sd into a
// name of its own.
std::string DeviceLetters(int index)
{
    std::string letters;
    if (index < 0 || index > kMaxSdIndex)
        return "xxxx";
    // 702 is the first three-letter index and 676 the number of names per first letter, so 702
    // gives aaa and 1378 gives baa.
    if (index >= 702)
        letters += static_cast<char>('a' + (index - 702) / 676);
    // The outer remainder matters only for three letters: 728 gives (728 - 26) / 26 = 27, which
    // wraps to 1, and the name is aba.
    if (index >= 26)
        letters += static_cast<char>('a' + ((index - 26) / 26) % 26);
    letters += static_cast<char>('a' + index % 26);
    return letters;
}

CLinuxEnumerateDevices::CLinuxEnumerateDevices(bool emulated, const HostEnvironment &environment,
                                               const ScanTexts &scanTexts)
    : emulatedMode(emulated), env(environment), texts(scanTexts)
{
    Log(__FILE__, __LINE__, "::CLinuxEnumerateDevices");
}

CLinuxEnumerateDevices::~CLinuxEnumerateDevices()
{
    Log(__FILE__, __LINE__, "::~CLinuxEnumerateDevices");
}

// Puts the configured name before the text; lines sent straight to env.Log go out without it.
void CLinuxEnumerateDevices::Log(const char *file, unsigned line, const std::string &text) const
{
    env.Log(file, line, texts.name + text);
}

namespace {

// The label as the scan writes it: the 11 name bytes, or the directory
// entry up to its first NUL (the entry as read; nothing beyond it).
std::string labelText(const std::optional<FatLabel> &found, bool asEntry)
{
    if (!found)
        return "";
    if (!asEntry)
        return found->name;
    const char *entry = reinterpret_cast<const char *>(found->entry);
    std::size_t length = 0;
    // The size bound comes first because an entry may hold no NUL at all.
    while (length < sizeof found->entry && entry[length] != '\0')
        ++length;
    return std::string(entry, length);
}

} // namespace

// The volume label must be the wanted one exactly, and the disk must be
// proven to be the controller's: a disk that cannot be proven is never
// used, and the log says why.
bool CLinuxEnumerateDevices::IsWanted(const std::string &path, const sg_device_info &info,
                                      const std::optional<FatLabel> &found, const std::string &label) const
{
    // The label is compared before the proof is asked for, so the refusal below is logged just for
    // disks that do carry the label.
    if (!found || LabelName(*found) != label)
        return false;
    std::string why;
    if (IsControllerDisk(env, path, DiskOrigin{info.scsiId.host_no, !emulatedMode}, label, why))
        return true;
    Log(__FILE__, __LINE__,
        "::GetDeviceWithLabel " + path + " carries the label " + label + " but is not the controller's disk (" + why +
            "); not used");
    return false;
}

// True means that the scan ran, not that a disk was found: without a match devicePath keeps the
// value the caller gave it.
bool CLinuxEnumerateDevices::GetDeviceWithLabel(const std::string &label, std::string &devicePath)
{
    Log(__FILE__, __LINE__, "::GetDeviceWithLabel Start");
    if (!emulatedMode) {
        if (!GetAllSGDevices()) {
            Log(__FILE__, __LINE__, "::GetAllSGDevices failed");
            return false;
        }
        // Fails when no generic device of an emulated host was stored, since the sd walk would
        // then have no entry to link a disk to.
        if (!GetEumlatedSGDevices()) {
            Log(__FILE__, __LINE__, "::" + texts.emulatedStep + " failed");
            return false;
        }
    }
    if (!GetSDDevices()) {
        Log(__FILE__, __LINE__, "::GetSDDevices failed");
        return false;
    }
    for (const auto &[key, info] : deviceMap) {
        // A generic device that no sd disk matched still has the empty path it was stored with.
        if (info.blockDevice.empty())
            continue;
        env.Log(__FILE__, __LINE__, info.blockDevice);
        std::string path = info.blockDevice;
        std::optional<FatLabel> found = ReadFatLabelAt(env.Path(path));
        // Without a usable label on the whole disk its first partition is tried, /dev/sdb1 after
        // /dev/sdb. The path is a copy, so the map keeps the whole disk while the caller gets the
        // node whose label was read.
        if (!found || found->name.empty()) {
            path += "1";
            found = ReadFatLabelAt(env.Path(path));
        }
        env.Log(__FILE__, __LINE__, labelText(found, texts.labelAsEntry));
        if (IsWanted(path, info, found, label)) {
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
        // The listing also yields the entries . and .., which stay in the list until the ioctl
        // questions in the next step drop them.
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
        // The address is asked for last, and just for a node whose host reports itself as
        // emulated; a node that fails any question is skipped without ending the scan.
        if (!env.Probe().EmulatedHost(env.Path(path), emulated) || emulated == 0 ||
            !env.Probe().GetScsiId(env.Path(path), id))
            continue;
        deviceMap[path] = sg_device_info{id, ""};
        stored = true;
    }
    return stored;
}

// Returns 1 as soon as one sd name answered, otherwise 0. The whole name range is walked, so a gap
// such as a missing sdb does not hide sdc.
int CLinuxEnumerateDevices::GetSDDevices()
{
    int found = 0;
    for (int index = 0; index <= kMaxSdIndex; ++index) {
        std::string path = "/dev/sd" + DeviceLetters(index);
        scsi_idlun address;
        int host = 0;
        // Both answers are needed: the packed word gives target, LUN and channel, the second call
        // the full host number.
        if (!env.Probe().GetIdLun(env.Path(path), address.devId) || !env.Probe().GetBusNumber(env.Path(path), host))
            continue;
        found = 1;
        if (emulatedMode) {
            // The disk's own address: which host it hangs on is one of the
            // facts that prove the controller's disk.
            ScsiId id;
            id.host_no = host;
            // One byte per part from the bottom up: 0x00020103 is target 3, LUN 1, channel 2.
            id.scsi_id = static_cast<int>(address.devId & 0xFF);
            id.lun = static_cast<int>((address.devId >> 8) & 0xFF);
            id.channel = static_cast<int>((address.devId >> 16) & 0xFF);
            deviceMap[path] = sg_device_info{id, path};
        } else {
            // The result is not used: a disk without an emulated generic device still counts as
            // found but leaves the map unchanged.
            SearchSGDevice(path, address, host);
        }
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
        // All four parts must agree, because target, LUN and channel repeat from host to host.
        if (id.host_no == hostNumber && id.scsi_id == target && id.lun == lun && id.channel == channel) {
            info.blockDevice = sdPath;
            matched = true;
        }
    }
    return matched;
}

const char *CLinuxEnumerateDevices::MakeDeviceName(char *buffer, const char *prefix, int index, int numeric)
{
    // A null prefix stands for /dev/sg. With it, index 3 becomes /dev/sg3 when numeric is nonzero
    // and /dev/sgd when it is 0.
    std::string name = prefix != nullptr ? prefix : "/dev/sg";
    name += numeric != 0 ? std::to_string(index) : DeviceLetters(index);
    std::strcpy(buffer, name.c_str());
    return buffer;
}

// An empty result means either that no FAT label could be read or that the label's name is empty.
std::string CLinuxEnumerateDevices::getLabel(std::string path)
{
    std::optional<FatLabel> label = ReadFatLabelAt(env.Path(path));
    return label ? label->name : std::string();
}

} // namespace hostvolumes
