// The host side of the controller's volumes, shared by the engine's staging
// code and the package program's controller USB disk: operating-system
// detection, the SCSI device scan, the FAT volume-label reader, safe mount
// folders and mounts, and the udev rule files. Every fixed host path is read
// below a root prefix; every command, pause, SCSI question and mount goes
// through the seams of HostEnvironment, so the whole layer runs in tests
// against a temporary folder. Nothing here runs a shell.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hostvolumes {

// ---------------------------------------------------------------- seams

// Writes one diagnostic line; the caller's log decides the format.
using LogSink = std::function<void(const char *file, unsigned line, const std::string &text)>;

struct CommandResult {
    int status = -1;        // wait status, -1 when the program could not be started
    std::string output;     // standard output (only when it was asked for)
    bool Succeeded() const; // ran and exited with status 0
};

// Runs a program with an argument vector (argv[0] searched on the program
// search path), standard input on /dev/null, standard error on /dev/null,
// and waits for it. Output is kept only when captureOutput is set (at most
// kMaxCapturedOutput bytes), else it goes to /dev/null.
class ICommandRunner {
public:
    virtual ~ICommandRunner() = default;
    virtual CommandResult Run(const std::vector<std::string> &argv, bool captureOutput) = 0;
};
inline constexpr std::size_t kMaxCapturedOutput = std::size_t{64} * 1024;

class ISleeper {
public:
    virtual ~ISleeper() = default;
    virtual void SleepSeconds(unsigned seconds) = 0;
};

// The kernel's record of a SCSI generic device's address (SG_GET_SCSI_ID).
struct ScsiId {
    int host_no = 0;
    int channel = 0;
    int scsi_id = 0;
    int lun = 0;
    int scsi_type = 0;
    int16_t h_cmd_per_lun = 0;
    int16_t d_queue_depth = 0;
    int unused[2] = {0, 0};
};

// The address questions of the device scan, asked of a device node (the
// path given is the one below the root prefix). Each answers false when the
// node does not open or the question fails.
class IScsiProbe {
public:
    virtual ~IScsiProbe() = default;
    virtual bool Opens(const std::string &path) = 0;
    virtual bool EmulatedHost(const std::string &path, int &flag) = 0;   // SG_EMULATED_HOST
    virtual bool GetScsiId(const std::string &path, ScsiId &id) = 0;     // SG_GET_SCSI_ID
    virtual bool GetIdLun(const std::string &path, uint32_t &devId) = 0; // SCSI_IOCTL_GET_IDLUN
    virtual bool GetBusNumber(const std::string &path, int &host) = 0;   // SCSI_IOCTL_GET_BUS_NUMBER
};

// One mount on a folder, as /proc/self/mountinfo lists it.
struct MountEntry {
    std::string source; // the source as the mount was asked for (a device, a link)
    std::string fsType;
};

// mount(2) and umount2(2): 0 on success, else the error number.
class IMounter {
public:
    virtual ~IMounter() = default;
    virtual int Mount(const std::string &source, const std::string &target, const std::string &fsType,
                      unsigned long flags, const std::string &data) = 0;
    virtual int Unmount(const std::string &target) = 0; // umount2 with UMOUNT_NOFOLLOW
    // umount2 with MNT_DETACH: the mount leaves the folder at once, the
    // file system goes when its last user does.
    virtual int DetachLazily(const std::string &target) = 0;
    // The mounts on exactly this folder (not followed if it is a link),
    // oldest first; empty when nothing is mounted there.
    virtual std::vector<MountEntry> MountsAt(const std::string &target) = 0;
};

// setuid(0) and uname.
class IHostIdentity {
public:
    virtual ~IHostIdentity() = default;
    virtual bool BecomeRoot() = 0;
    virtual bool KernelName(std::string &name) = 0; // false when uname fails
};

// Everything the layer touches of the host. Null seams are the production
// ones (the sleeper then pauses through the platform layer, so a program's
// one sleeper seam covers these waits too); root "" is the real root.
struct HostEnvironment {
    std::string root;
    ICommandRunner *runner = nullptr;
    ISleeper *sleeper = nullptr;
    IScsiProbe *probe = nullptr;
    IMounter *mounter = nullptr;
    IHostIdentity *identity = nullptr;
    LogSink log;

    std::string Path(const std::string &hostPath) const; // root + hostPath
    ICommandRunner &Runner() const;
    ISleeper &Sleeper() const;
    IScsiProbe &Probe() const;
    IMounter &Mounter() const;
    IHostIdentity &Identity() const;
    void Log(const char *file, unsigned line, const std::string &text) const;
};
#define HOSTVOL_LOG(env, text) (env).Log(__FILE__, __LINE__, (text))

// ---------------------------------------------------------------- stop requests

// SIGTERM and SIGHUP while the controller's volumes are in use (a stop
// signal the process ignores stays ignored: SIGHUP as nohup starts it,
// both as the package program starts the engine). The first one
// is recorded: the work stops at its next safe point and ends through its
// own clean-up (unmount, detach, rule files), and pauses end at once.
// A second one goes to the handling that was there before (by default it
// ends the process at once).
//
// Installs the recording handlers; calls nest, the outermost counts.
void InstallStopHandlers();
// Puts back the handling from before the outermost install; a recorded
// stop is then raised again for it, so its owner learns of it too.
void RestoreStopHandlers();
// Handlers installed for a scope.
class StopHandlerScope {
public:
    StopHandlerScope() { InstallStopHandlers(); }
    ~StopHandlerScope() { RestoreStopHandlers(); }
    StopHandlerScope(const StopHandlerScope &) = delete;
    StopHandlerScope &operator=(const StopHandlerScope &) = delete;
};
// The signal number of a recorded stop; 0 when none.
int StopRequested();
// Forgets a recorded stop (tests).
void ClearStopRequest();

// ---------------------------------------------------------------- operating system

// Operating-system codes (2, 3, 7, 10 and 13 are unused).
enum OsType : int {
    OS_UNKNOWN = -1,
    REDHAT = 0,
    SUSE = 1,
    XENSERVER = 4,
    TOVA = 5,
    ESX = 6,
    ESX4 = 8,
    TOVA_NEW = 9,
    ESX4_1 = 11,
    CENTOS = 12,
    ESXi = 14,
};

// One test of the first line of "/etc/vmware-release", tried in order.
struct VmwareRule {
    const char *text;
    int osType;
    const char *message;
};

// The engine's table: ESX 3, ESX 4.1, ESX 4. The package program passes
// its own single entry.
const std::vector<VmwareRule> &EngineVmwareRules();

// Detects the host's operating system: uname, the VMware release file
// (tested with the given rules), the Red Hat, SuSE and deployment-image
// version files, each below the root prefix; logs the system it finds (the
// "getLinuxOSVer" lines). Returns false only when the process cannot become
// root.
bool DetectOsType(const HostEnvironment &env, const std::vector<VmwareRule> &vmwareRules, int &osType);

// True when the kernel module is loaded or built in (/proc/modules or
// /sys/module/<name>, below the root prefix).
bool IsModuleLoaded(const HostEnvironment &env, const std::string &module);

// Runs a command line split at blanks into an argument vector (no shell,
// so no pipes or redirections) and returns the start of its output, as the
// first read of a pipe gives it: at most 512 bytes, up to the first NUL.
std::string RunForOutput(const HostEnvironment &env, const std::string &commandLine);

// ---------------------------------------------------------------- FAT labels

// A FAT volume-label entry: the 11 name bytes and the whole 32-byte entry.
struct FatLabel {
    std::string name;  // the 11 name bytes, blanks kept, ended early by a NUL
    uint8_t entry[32]; // the directory entry as read
};

// Bytes of a device: read exactly size bytes at offset, or fewer at its end.
// Returns the count read, -1 on an error.
using ByteReader = std::function<long long(uint64_t offset, uint8_t *buffer, std::size_t size)>;

// The label reader over any byte source (a device, an image, a fuzzer's
// bytes). Result -1: no boot sector or an invalid sector size; 0 otherwise,
// with the label set when a volume-label entry was found. A boot sector
// whose sizes do not add up (0 sectors per cluster, 0 FATs, the FAT area
// beyond the volume) has no label; reads stay within what was read.
int ReadFatLabel(const ByteReader &reader, uint64_t offset, std::optional<FatLabel> &label);

// The label of the FAT volume on a device node or image file (opened
// read-only and non-blocking); empty when there is none.
std::optional<FatLabel> ReadFatLabelAt(const std::string &path);

// ---------------------------------------------------------------- SCSI scan

// The suffix letters of a device index: 0 a, 25 z, 26 aa, 701 zz, 702 aaa,
// 18277 zzz; "xxxx" above 18277.
std::string DeviceLetters(int index);

struct ScsiIdLun {
    uint32_t devId = 0; // bits 0-7 target id, 8-15 LUN, 16-23 channel, 24-31 host
    uint32_t hostUniqueId = 0;
};

// The volume label without the blanks that pad it to 11 bytes.
std::string LabelName(const FatLabel &label);

// The controller presents each of its partitions as a SCSI disk on an
// emulated (USB storage) host whose model text is the partition's label; a
// user's USB stick with the same volume label has another model. These
// facts, from sysfs and the scan, prove that a block device ("/dev/sdb" or
// its partition "/dev/sdb1") is the controller's disk for the label.
struct DiskOrigin {
    int scsiHost = -1;             // the disk's SCSI host number
    bool emulatedHostSeen = false; // the SCSI generic device said so (SG_EMULATED_HOST)
};
// False with the missing fact in why when the disk cannot be proven.
bool IsControllerDisk(const HostEnvironment &env, const std::string &blockDevice, const DiskOrigin &origin,
                      const std::string &label, std::string &why);

// What a scan writes: the engine and the package program have texts of
// their own.
struct ScanTexts {
    std::string name;         // begins the texts: "CEnumerateDevices", "USBDevice"
    std::string emulatedStep; // "GetEumlatedSGDevices" (engine), "GetEmulatedSGDevices"
    // The label is written as its directory entry up to the first NUL (the
    // name bytes, the attribute byte and what follows), else as the 11
    // name bytes.
    bool labelAsEntry = false;
};
const ScanTexts &EngineScanTexts();
const ScanTexts &PackageProgramScanTexts();

// Finds the controller's disk by its FAT volume label: a block device of an
// emulated-host (USB) SCSI disk whose label is exactly the wanted one and
// which IsControllerDisk proves; a disk that cannot be proven is logged
// and never used. Device paths are host paths ("/dev/sdb"); the nodes are
// opened below the root prefix.
class CLinuxEnumerateDevices {
public:
    struct sg_device_info {
        ScsiId scsiId;
        std::string blockDevice;
    };
    using scsi_idlun = ScsiIdLun;

    CLinuxEnumerateDevices(bool emulatedMode, const HostEnvironment &env, const ScanTexts &texts = EngineScanTexts());
    ~CLinuxEnumerateDevices();

    // False when a listing step failed; true when the block-device scan
    // found a device, whether or not a label matched (devicePath tells).
    bool GetDeviceWithLabel(const std::string &label, std::string &devicePath);
    bool GetAllSGDevices();
    bool GetEumlatedSGDevices(); // name as the engine's callers spell it (the log follows ScanTexts)
    int GetSDDevices();
    bool SearchSGDevice(std::string sdPath, scsi_idlun &address, int hostNumber);
    const char *MakeDeviceName(char *buffer, const char *prefix, int index, int numeric);
    std::string getLabel(std::string path);

    const std::map<std::string, sg_device_info> &Devices() const { return deviceMap; }
    const std::vector<std::string> &SgDevicePaths() const { return sgDevicePaths; }

private:
    void Log(const char *file, unsigned line, const std::string &text) const;
    bool IsWanted(const std::string &path, const sg_device_info &info, const std::optional<FatLabel> &found,
                  const std::string &label) const;

    std::map<std::string, sg_device_info> deviceMap;
    std::vector<std::string> sgDevicePaths;
    bool emulatedMode;
    const HostEnvironment &env;
    const ScanTexts &texts;
};

// ---------------------------------------------------------------- mounts

// How a volume is mounted. mountBase and linkPrefix are host paths.
struct MountRequest {
    std::string label;
    std::string device; // block device found by the scan
    bool readOnly = true;
    std::string options = "shortname=mixed";    // vfat data text
    std::string mountBase = "/tmp/";            // the folder is mountBase + label
    std::string linkPrefix = "/dev/secmasupd-"; // link mountBase label -> device; "" for none
    unsigned tries = 60;                        // each after a 1 s pause
    const char *successText = "Partition Mounted";
    const char *retryText = "Mount Failed. Re-trying";
};

// The mount folder (host path) of a label: mountBase + label.
std::string MountFolder(const std::string &mountBase, const std::string &label);

// Makes the mount folder: a new folder of mode 0700, or an existing real
// folder owned by this process's user that nobody else may write and on
// which nothing is mounted; anything else (a link, a file, another user's
// folder, somebody's mount) is refused. Logs why.
bool PrepareMountFolder(const HostEnvironment &env, const std::string &folder);

// Makes the folder and the link, then mounts (nosuid, nodev, noexec; ro or
// rw) with the bounded tries. On failure removes what it made. Returns the
// link path ("" when none) through mountedDevice.
bool MountVolume(const HostEnvironment &env, const MountRequest &request, std::string &mountedDevice);

// Whether a mount found on a folder is the caller's to release.
using MountOwnership = std::function<bool(const MountEntry &mount)>;

// Releases the folder: every mount on it, newest first, as long as each is
// the caller's (a mount of somebody else is left as it is, with the folder,
// and false returned); a busy mount is tried again up to busyRetries more
// times 1 s apart and then detached lazily. Only a folder with nothing
// mounted on it is removed (rmdir). True when the folder ended with nothing
// mounted; released, when given, receives the sources of the mounts taken
// off.
bool UnmountFolder(const HostEnvironment &env, const std::string &folder, unsigned busyRetries,
                   const MountOwnership &ours, std::vector<std::string> *released = nullptr);

// Removes the symbolic link (a link only, never a file).
void RemoveVolumeLink(const HostEnvironment &env, const std::string &link);

// Removes every link named linkPrefix + a label that points at a block
// device while nothing is mounted through it on mountBase + label: what an
// earlier run left. Anything else of that name (a file, a link to something
// that is not a block device, a link a mount stands on) stays.
void RemoveLeftoverVolumeLinks(const HostEnvironment &env, const std::string &linkPrefix, const std::string &mountBase);

// ---------------------------------------------------------------- ESX and ESXi

inline constexpr const char *kControllerUsbId = "f5a1:0250";

// "lsusb" lists the controller's virtual USB device (case ignored).
bool ControllerUsbPresent(const HostEnvironment &env);
// A name in /vmfs/volumes (below the root prefix) contains the text.
bool VmfsVolumeListed(const HostEnvironment &env, const std::string &text);
// "esxcli storage filesystem <verb>" (rescan, automount); true on status 0.
bool EsxFilesystemCommand(const HostEnvironment &env, const std::string &verb);

// ESX service console: removes the /proc/scsi/scsi entry of the SCSI device
// whose model holds the pattern (the entry's host, channel, id and lun are
// read from the line before it). Logs the entry's line and its address (the
// "HBTL" lines); false when none.
bool RemoveScsiEntry(const HostEnvironment &env, const std::string &pattern, const std::string &label);
// ESX 4: rescans every adapter that esxcfg-scsidevs -A lists.
void RescanScsiAdapters(const HostEnvironment &env);

// ---------------------------------------------------------------- udev rules

struct RuleFile {
    std::string name;
    std::string content;
};

// The engine's two rule files ("00-secupd-corvane.rules", "98-secupdusb.rules").
const std::vector<RuleFile> &EngineRuleFiles();

// Rule files written by this process: removed again exactly as installed.
class RuleInstallation {
public:
    // missingFolderText follows the folder in the log when it is missing.
    explicit RuleInstallation(std::string missingFolderText = " Path does not exists")
        : missingFolderText(std::move(missingFolderText))
    {
    }
    // Writes the file into the folder (a host path ending in "/") through a
    // temporary file and rename, mode 0644. A regular file of that name
    // whose content is exactly this text is a leftover of an earlier run
    // (ended by SIGKILL or a crash): it is taken over and removed with the
    // rest. Any other file of that name is somebody else's and left alone
    // (false returned); a missing folder is logged and returns false.
    bool Install(const HostEnvironment &env, const RuleFile &file, const std::string &folder);
    // Removes the files this object installed, and only those.
    void RemoveAll(const HostEnvironment &env);
    const std::vector<std::string> &Installed() const { return installed; }

private:
    std::string missingFolderText;
    std::vector<std::string> installed; // host paths
};

// Asks udev to reload its rules (udevadm, else udevcontrol, else nothing).
bool RestartUdevRules(const HostEnvironment &env);

// The HAL daemon's init script: running per its status text; start, stop
// (false when the script could not be started).
bool IsHalDaemonRunning(const HostEnvironment &env);
bool RunHalDaemon(const HostEnvironment &env, const std::string &verb);

} // namespace hostvolumes
