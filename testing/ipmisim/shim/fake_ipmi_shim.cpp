// LD_PRELOAD shim that makes the simulated controller appear as the OpenIPMI
// character device to an unchanged program: opening "/dev/ipmi0" (or the other
// device names the scenario lists) gives an eventfd that is readable while an
// answer is waiting, and the send and receive ioctls are served by the
// simulator core. Everything else passes through to the C library.
//
// The scenario may also list the partitions the controller presents as
// virtual USB disks ("usbdisk", one line each): each node opens as its FAT
// image file, answers the two SCSI address questions of the disk scan, and
// mount(2) of it binds its folder instead, keeping the mount's read-only
// flag (the test runs in a private mount namespace).
//
// A mount whose source is a symbolic link to the disk node (the link the
// staging code makes) is the disk's mount as well. The folder is mounted as
// the upper layer of an overlay whose source is the source the program
// gave, so /proc/self/mountinfo names the mount as the kernel names a real
// one (a bind mount when overlays are not available). sysfs shows each disk
// of the scenario with its SCSI model and a USB storage host; a scenario's
// "usbstick" lines are users' sticks beside the controller's disks. The
// scenario's "signal" lines and steps send the program a signal at a host
// event or a request, the way an operator's kill would.
//
// Test-only settings (read by the shim, never by the product):
//   IPMISIM_SCENARIO  scenario file (see sim_core.h); default: built-in answers
//   IPMISIM_MODULES   the run's kernel-module folder kept by the harness's
//                     module tools (testing/harness/_modules.py): the device
//                     opens only while its file "loaded" lists
//                     ipmi_msghandler, ipmi_devintf and ipmi_si, and every
//                     open device holds a shared lock on "ipmi.inuse", so
//                     that rmmod finds the modules in use, as the kernel
//                     does. Unset: the modules count as loaded.
//   IPMISIM_LOG       file that receives one line per request and per open
//   IPMISIM_VIRTUAL_CLOCK  path of the program file whose sleeps (nanosleep,
//                     clock_nanosleep, usleep, sleep) last at most a
//                     millisecond, so its pauses (device open rounds, module
//                     unload pauses, controller waits) cost next to no wall
//                     time while its polling loops still yield. In that
//                     program the shim takes itself and this setting out of
//                     the environment, so its child processes run untouched
//                     and sleep for real; other programs (a shell that
//                     starts it) pass both on.
//
// The structures below are the device ABI, written out independently of the
// library's own declaration so that a mismatch between the two shows.
#include "testing/ipmisim/sim_core.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

struct ShimMsg {
    unsigned char netfn;
    unsigned char cmd;
    unsigned short data_len;
    unsigned char* data;
};
struct ShimReq {
    unsigned char* addr;
    unsigned int addr_len;
    long msgid;
    ShimMsg msg;
};
struct ShimRecv {
    int recv_type;
    unsigned char* addr;
    unsigned int addr_len;
    long msgid;
    ShimMsg msg;
};
static_assert(sizeof(ShimReq) == 40 && sizeof(ShimRecv) == 48);

constexpr unsigned long kSendCommand = 0x8028690dUL;       // IPMICTL_SEND_COMMAND
constexpr unsigned long kReceiveMsgTrunc = 0xc030690bUL;   // IPMICTL_RECEIVE_MSG_TRUNC
constexpr unsigned long kReceiveMsg = 0xc030690cUL;        // IPMICTL_RECEIVE_MSG
constexpr const char* kKnownPaths[] = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};
// The kernel modules without which the OpenIPMI device has no node.
constexpr const char* kDeviceModules[] = {"ipmi_msghandler", "ipmi_devintf", "ipmi_si"};

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MountFn = int (*)(const char*, const char*, const char*, unsigned long, const void*);

constexpr unsigned long kScsiGetIdLun = 0x5382;      // SCSI_IOCTL_GET_IDLUN
constexpr unsigned long kScsiGetBusNumber = 0x5386;  // SCSI_IOCTL_GET_BUS_NUMBER
constexpr const char* kDiskPrefix = "/dev/sd";

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

uint64_t NowMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class Shim {
public:
    static Shim& Get() {
        static Shim* shim = new Shim();  // never destroyed: lives through exit handlers
        return *shim;
    }

    bool IsDevicePath(const char* path) const {
        if (!path) return false;
        for (const char* p : kKnownPaths)
            if (std::strcmp(p, path) == 0) return true;
        return false;
    }

    int Open(const char* path) {
        std::unique_lock<std::mutex> lock(mMutex);
        Load();
        if (!mController->HasDevice(path)) {
            Log("open %s missing", path);
            errno = ENOENT;
            return -1;
        }
        if (!DeviceModulesLoaded()) {
            Log("open %s missing: modules not loaded", path);
            errno = ENOENT;
            return -1;
        }
        int fd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return -1;
        mChannels[fd];
        const int inUse = HoldDeviceModules();
        if (inUse >= 0) mModuleHolds[fd] = inUse;
        Log("open %s", path);
        return fd;
    }

    bool Owns(int fd) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mChannels.count(fd) != 0;
    }

    void Forget(int fd) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mChannels.erase(fd)) Log("close");
        mDiskFds.erase(fd);
        auto hold = mModuleHolds.find(fd);
        if (hold != mModuleHolds.end()) {
            static CloseFn realClose = Next<CloseFn>("close");
            realClose(hold->second);  // the device no longer uses the modules
            mModuleHolds.erase(hold);
        }
    }

    // The scenario's USB disk with this node; only disk nodes are looked up,
    // so opening the scenario file itself never comes here.
    bool FindDisk(const char* path, ipmisim::UsbDisk& disk) {
        if (!path || std::strncmp(path, kDiskPrefix, std::strlen(kDiskPrefix)) != 0) return false;
        std::lock_guard<std::mutex> lock(mMutex);
        Load();
        for (const ipmisim::UsbDisk& d : mController->UsbDisks())
            if (d.node == path) {
                disk = d;
                return true;
            }
        return false;
    }

    int OpenDisk(const ipmisim::UsbDisk& disk, OpenFn realOpen) {
        int fd = realOpen(disk.image.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) return -1;
        std::lock_guard<std::mutex> lock(mMutex);
        mDiskFds[fd] = disk.scsiHost;
        Log("open %s as usb disk", disk.node.c_str());
        return fd;
    }

    // The SCSI address questions of the disk scan; -2 when the descriptor is
    // not a disk of the scenario.
    int DiskIoctl(int fd, unsigned long request, void* arg) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mDiskFds.find(fd);
        if (it == mDiskFds.end()) return -2;
        if (request == kScsiGetIdLun && arg) {
            const int idlun[2] = {it->second << 24, 0};
            std::memcpy(arg, idlun, sizeof idlun);
            return 0;
        }
        if (request == kScsiGetBusNumber && arg) {
            std::memcpy(arg, &it->second, sizeof(int));
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }

    // A mount of the disk puts its folder in its place, with the mount's
    // flags: the folder is the upper layer of an overlay whose source is
    // the one given (an empty lower layer and a work folder beside it), so
    // that files written land in the folder and mountinfo shows the source;
    // a bind mount where no overlay can be made.
    int MountDisk(const ipmisim::UsbDisk& disk, const char* source, const char* target, unsigned long flags,
                  const void* data) {
        static MountFn realMount = Next<MountFn>("mount");
        {
            std::lock_guard<std::mutex> lock(mMutex);
            Log("mount %s on %s flags=%lx data=%s", disk.node.c_str(), target, flags,
                data ? static_cast<const char*>(data) : "");
        }
        const unsigned long kept = flags & (MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
        const std::string lower = disk.folder + ".shim-lower";
        const std::string work = disk.folder + ".shim-work";
        ::mkdir(lower.c_str(), 0755);
        ::mkdir(work.c_str(), 0755);
        const std::string options = "lowerdir=" + lower + ",upperdir=" + disk.folder + ",workdir=" + work;
        int result = realMount(source, target, "overlay", kept, options.c_str());
        if (result != 0) {
            if (realMount(disk.folder.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return -1;
            result = realMount(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | kept, nullptr);
        }
        if (result == 0) RaiseOnEvent("mount", "");
        return result;
    }

    // sysfs as it shows the scenario's disks: the SCSI model of
    // /sys/block/<name>/device/model (padded to 16 characters) and the
    // driver of /sys/class/scsi_host/host<n>/proc_name. Empty: not one of
    // them.
    std::string SysfsText(const char* path) {
        static const std::string block = "/sys/block/", model = "/device/model";
        static const std::string hosts = "/sys/class/scsi_host/host", driver = "/proc_name";
        if (!path || std::strncmp(path, "/sys/", 5) != 0) return "";
        const std::string p = path;
        std::lock_guard<std::mutex> lock(mMutex);
        Load();
        for (const ipmisim::UsbDisk& d : mController->UsbDisks()) {
            const std::string name = d.node.substr(d.node.rfind('/') + 1);
            if (p == block + name + model) {
                std::string text = d.model;
                if (text.size() < 16) text.resize(16, ' ');
                return text + "\n";
            }
            if (p == hosts + std::to_string(d.scsiHost) + driver) return "usb-storage\n";
        }
        return "";
    }

    // The signal of a host event of the scenario, raised once.
    void RaiseOnEvent(const char* event, const char* path) {
        int signal = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            Load();
            const auto& events = mController->SignalEvents();
            for (size_t i = 0; i < events.size(); ++i) {
                if (mFired.count(i) || events[i].event != event || events[i].path != path) continue;
                mFired.insert(i);
                signal = events[i].signal;
                Log("signal %d on %s %s", signal, event, path);
                break;
            }
        }
        if (signal != 0) ::raise(signal);
    }

    int Send(int fd, ShimReq* req) {
        std::unique_lock<std::mutex> lock(mMutex);
        auto it = mChannels.find(fd);
        if (it == mChannels.end()) {
            errno = EBADF;
            return -1;
        }
        if (!req || !req->addr || req->addr_len != 8 || (req->msg.data_len && !req->msg.data)) {
            errno = EFAULT;
            return -1;
        }
        int addrType;
        short channel;
        std::memcpy(&addrType, req->addr, sizeof addrType);
        std::memcpy(&channel, req->addr + 4, sizeof channel);
        if (addrType != 0x0C || channel != 0x0F) {
            errno = EINVAL;
            return -1;
        }
        ipmisim::Request r;
        r.msgid = req->msgid;
        r.netfn = req->msg.netfn;
        r.cmd = req->msg.cmd;
        if (req->msg.data_len) r.data.assign(req->msg.data, req->msg.data + req->msg.data_len);
        Log("send msgid=%ld netfn=%02x cmd=%02x data=%s", r.msgid, r.netfn, r.cmd,
            ipmisim::HexBytes(r.data).c_str());
        std::vector<ipmisim::Message> out;
        const bool sent = mController->Submit(r, NowMs(), out);
        if (const int signal = mController->TakeSignal()) {
            Log("signal %d on send", signal);
            lock.unlock();
            ::raise(signal);
            lock.lock();
        }
        if (!sent) {
            errno = EIO;
            return -1;
        }
        for (ipmisim::Message& m : out) Schedule(fd, std::move(m));
        return 0;
    }

    int Receive(int fd, ShimRecv* recv) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mChannels.find(fd);
        if (it == mChannels.end()) {
            errno = EBADF;
            return -1;
        }
        if (!recv || !recv->addr || recv->addr_len < 8 || (recv->msg.data_len && !recv->msg.data)) {
            errno = EFAULT;
            return -1;
        }
        auto& ready = it->second;
        if (ready.empty()) {
            errno = EAGAIN;
            return -1;
        }
        ipmisim::Message m = std::move(ready.front());
        ready.pop_front();
        uint64_t counter;
        (void)!::read(fd, &counter, sizeof counter);  // one message less to read
        unsigned char addr[8] = {0x0C, 0, 0, 0, 0x0F, 0, 0, 0};
        std::memcpy(recv->addr, addr, sizeof addr);
        recv->addr_len = 8;
        recv->recv_type = 1;
        recv->msgid = m.msgid;
        recv->msg.netfn = m.netfn;
        recv->msg.cmd = m.cmd;
        size_t room = recv->msg.data_len;
        size_t n = m.data.size() < room ? m.data.size() : room;
        if (n) std::memcpy(recv->msg.data, m.data.data(), n);
        recv->msg.data_len = static_cast<unsigned short>(n);
        Log("recv msgid=%ld netfn=%02x cmd=%02x data=%s%s", m.msgid, m.netfn, m.cmd,
            ipmisim::HexBytes(m.data).c_str(), m.data.size() > room ? " (truncated)" : "");
        if (m.data.size() > room) {
            errno = EMSGSIZE;
            return -1;
        }
        return 0;
    }

private:
    Shim() = default;

    void Load() {
        if (mController) return;
        ipmisim::Scenario scenario;
        const char* file = std::getenv("IPMISIM_SCENARIO");
        if (file && *file) {
            std::string error;
            if (!ipmisim::Scenario::Load(file, scenario, error)) {
                std::fprintf(stderr, "ipmisim: %s\n", error.c_str());
                std::abort();
            }
        }
        const char* log = std::getenv("IPMISIM_LOG");
        if (log && *log) mLogPath = log;
        mController = new ipmisim::Controller(std::move(scenario));
    }

    // The run's module folder, or empty when no module list is kept.
    static std::string ModuleFolder() {
        const char* folder = std::getenv("IPMISIM_MODULES");
        return folder ? folder : "";
    }

    // Whether the module list holds every module the device needs.
    bool DeviceModulesLoaded() const {
        const std::string folder = ModuleFolder();
        if (folder.empty()) return true;
        static OpenFn realOpen = Next<OpenFn>("open");
        static CloseFn realClose = Next<CloseFn>("close");
        const int fd = realOpen((folder + "/loaded").c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) return false;
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
        realClose(fd);
        for (const char* module : kDeviceModules)
            if (("\n" + text).find("\n" + std::string(module) + "\n") == std::string::npos) return false;
        return true;
    }

    // A descriptor holding a shared lock on the folder's in-use file for as
    // long as one device stays open; -1 without a module folder.
    static int HoldDeviceModules() {
        const std::string folder = ModuleFolder();
        if (folder.empty()) return -1;
        static OpenFn realOpen = Next<OpenFn>("open");
        const int fd = realOpen((folder + "/ipmi.inuse").c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd >= 0) ::flock(fd, LOCK_SH);
        return fd;
    }

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (mLogPath.empty()) return;
        FILE* f = std::fopen(mLogPath.c_str(), "ae");
        if (!f) return;
        va_list args;
        va_start(args, format);
        std::vfprintf(f, format, args);
        va_end(args);
        std::fputc('\n', f);
        std::fclose(f);
    }

    // Called with the lock held.
    void Schedule(int fd, ipmisim::Message m) {
        if (m.readyAtMs <= NowMs()) {
            Deliver(fd, std::move(m));
            return;
        }
        mDelayed.push_back({fd, std::move(m)});
        if (!mTimer.joinable()) mTimer = std::thread([this] { TimerLoop(); });
        mWake.notify_all();
    }

    void Deliver(int fd, ipmisim::Message m) {
        auto it = mChannels.find(fd);
        if (it == mChannels.end()) return;  // closed meanwhile
        it->second.push_back(std::move(m));
        uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }

    void TimerLoop() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            if (mDelayed.empty()) {
                mWake.wait(lock);
                continue;
            }
            uint64_t now = NowMs();
            uint64_t next = UINT64_MAX;
            for (auto it = mDelayed.begin(); it != mDelayed.end();) {
                if (it->second.readyAtMs <= now) {
                    Deliver(it->first, std::move(it->second));
                    it = mDelayed.erase(it);
                } else {
                    next = std::min(next, it->second.readyAtMs);
                    ++it;
                }
            }
            if (next != UINT64_MAX) mWake.wait_for(lock, std::chrono::milliseconds(next - now));
        }
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    ipmisim::Controller* mController = nullptr;
    std::map<int, std::deque<ipmisim::Message>> mChannels;
    std::map<int, int> mDiskFds;  // descriptor of a scenario disk -> its SCSI host
    std::set<size_t> mFired;      // signal events already raised
    std::map<int, int> mModuleHolds;  // open device -> its hold on the module folder
    std::deque<std::pair<int, ipmisim::Message>> mDelayed;
    std::thread mTimer;
    std::string mLogPath;
};

// A descriptor that reads the text, as a sysfs attribute reads.
int TextDescriptor(const std::string& text) {
    int fd = memfd_create("shim-sysfs", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (::write(fd, text.data(), text.size()) != ssize_t(text.size()) || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int OpenCommon(const char* path, int flags, mode_t mode, bool large) {
    if (Shim::Get().IsDevicePath(path)) return Shim::Get().Open(path);
    static OpenFn realOpen = Next<OpenFn>("open");
    static OpenFn realOpen64 = Next<OpenFn>("open64");
    ipmisim::UsbDisk disk;
    if (Shim::Get().FindDisk(path, disk)) return Shim::Get().OpenDisk(disk, realOpen);
    const std::string sysfs = Shim::Get().SysfsText(path);
    if (!sysfs.empty()) return TextDescriptor(sysfs);
    const int fd = (large ? realOpen64 : realOpen)(path, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) != 0) Shim::Get().RaiseOnEvent("create", path);
    return fd;
}

mode_t ModeArg(int flags, va_list args) {
    if (flags & (O_CREAT | O_TMPFILE)) return static_cast<mode_t>(va_arg(args, int));
    return 0;
}

bool gVirtualClock = false;

// Runs when the shim is loaded, before the program's own code.
__attribute__((constructor)) void TakeVirtualClock() {
    const char* v = std::getenv("IPMISIM_VIRTUAL_CLOCK");
    if (v == nullptr || *v == '\0') return;
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    gVirtualClock = std::strcmp(exe, v) == 0;
    if (!gVirtualClock) return;
    ::unsetenv("IPMISIM_VIRTUAL_CLOCK");
    ::unsetenv("LD_PRELOAD");
}

bool VirtualClock() { return gVirtualClock; }

using NanosleepFn = int (*)(const struct timespec*, struct timespec*);

// The real sleep that stands in for any requested one.
int ShortSleep() {
    static NanosleepFn real = Next<NanosleepFn>("nanosleep");
    const struct timespec oneMs{0, 1000000};
    return real(&oneMs, nullptr);
}
using ClockNanosleepFn = int (*)(clockid_t, int, const struct timespec*, struct timespec*);
using UsleepFn = int (*)(useconds_t);
using SleepFn = unsigned int (*)(unsigned int);

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int nanosleep(const struct timespec* req, struct timespec* rem) {
    static NanosleepFn real = Next<NanosleepFn>("nanosleep");
    if (VirtualClock()) return ShortSleep();
    return real(req, rem);
}

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req,
                                                           struct timespec* rem) {
    if (VirtualClock()) return ShortSleep();
    static ClockNanosleepFn real = Next<ClockNanosleepFn>("clock_nanosleep");
    return real(clock, flags, req, rem);
}

__attribute__((visibility("default"))) int usleep(useconds_t us) {
    if (VirtualClock()) return ShortSleep();
    static UsleepFn real = Next<UsleepFn>("usleep");
    return real(us);
}

__attribute__((visibility("default"))) unsigned int sleep(unsigned int seconds) {
    if (VirtualClock()) return static_cast<unsigned int>(ShortSleep());
    static SleepFn real = Next<SleepFn>("sleep");
    return real(seconds);
}

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeArg(flags, args);
    va_end(args);
    return OpenCommon(path, flags, mode, false);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeArg(flags, args);
    va_end(args);
    return OpenCommon(path, flags, mode, true);
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
    return OpenCommon(path, flags, 0, false);
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
    return OpenCommon(path, flags, 0, true);
}

__attribute__((visibility("default"))) int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeArg(flags, args);
    va_end(args);
    if (Shim::Get().IsDevicePath(path)) return Shim::Get().Open(path);
    static OpenAtFn real = Next<OpenAtFn>("openat");
    return real(dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeArg(flags, args);
    va_end(args);
    if (Shim::Get().IsDevicePath(path)) return Shim::Get().Open(path);
    static OpenAtFn real = Next<OpenAtFn>("openat64");
    return real(dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) int close(int fd) {
    static CloseFn real = Next<CloseFn>("close");
    Shim::Get().Forget(fd);
    return real(fd);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (Shim::Get().Owns(fd)) {
        if (request == kSendCommand) return Shim::Get().Send(fd, static_cast<ShimReq*>(arg));
        if (request == kReceiveMsgTrunc || request == kReceiveMsg)
            return Shim::Get().Receive(fd, static_cast<ShimRecv*>(arg));
        errno = ENOTTY;
        return -1;
    }
    const int disk = Shim::Get().DiskIoctl(fd, request, arg);
    if (disk != -2) return disk;
    static IoctlFn real = Next<IoctlFn>("ioctl");
    return real(fd, request, arg);
}

__attribute__((visibility("default"))) int mount(const char* source, const char* target, const char* type,
                                                 unsigned long flags, const void* data) {
    ipmisim::UsbDisk disk;
    if (Shim::Get().FindDisk(source, disk)) return Shim::Get().MountDisk(disk, source, target, flags, data);
    char linked[4096];
    ssize_t length = source ? readlink(source, linked, sizeof linked - 1) : -1;
    if (length > 0) {
        linked[length] = '\0';
        if (Shim::Get().FindDisk(linked, disk)) return Shim::Get().MountDisk(disk, source, target, flags, data);
    }
    static MountFn real = Next<MountFn>("mount");
    return real(source, target, type, flags, data);
}

}  // extern "C"
