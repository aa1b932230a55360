/*
 * Connects the IPMI library to the operating system through four replaceable objects: device,
 * sleeper, command runner and host identity. Each accessor returns the installed object, or the
 * built-in one while its pointer is null. The pointers, the stop query and the two "unavailable"
 * flags are atomics shared by the whole process, so a change reaches every thread at its next
 * access.
 */
#include "zlq/ipmi/ipmi_seams.h"
#include "zlq/ipmi/zlq_ipmi.h"

#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include "zlq/zlq_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace zlqipmi {
namespace {

// The end of a wait on the monotonic clock, and what is left of it.
class Deadline {
public:
    // Keeps the end as an absolute time, so that repeated interruptions cannot lengthen the wait.
    // A length of 20 s and 60000 ns becomes 20000060000 ns after now.
    explicit Deadline(const timespec &length) : end_(Now() + ToNs(length)) {}
    timespec Left() const
    {
        // Clamped at zero because ppoll rejects a negative time-out; with zero it checks once and
        // returns.
        const int64_t left = std::max<int64_t>(end_ - Now(), 0);
        return timespec{static_cast<time_t>(left / kNsPerSecond), static_cast<long>(left % kNsPerSecond)};
    }

private:
    static constexpr int64_t kNsPerSecond = 1000000000;
    static int64_t ToNs(const timespec &t) { return static_cast<int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }
    static int64_t Now()
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return ToNs(now);
    }
    int64_t end_;
};

class SystemDevice final : public IIPMIDevice {
public:
    int Open(const char* path) override { return ::open(path, O_RDWR | O_CLOEXEC); }
    int Close(int fd) override { return ::close(fd); }
    int Send(int fd, IPMIRequestBlock* request) override {
        // Folds the result to 0 or -1 and leaves errno as ioctl set it, which Process reads after
        // a failed receive.
        return ::ioctl(fd, kIoctlSendCommand, request) < 0 ? -1 : 0;
    }
    int WaitReadable(int fd, const timespec& timeout) override {
        // poll rather than select: the descriptor may be above FD_SETSIZE.
        // A signal the process handles interrupts the wait: it goes on for
        // what is left of its time, so that an answer that comes within it
        // is taken.
        const Deadline deadline(timeout);
        pollfd p{fd, POLLIN, 0};
        int r = 0;
        do {
            // Computed again on each pass; passing the full time-out after a signal would start
            // the wait over.
            const timespec left = deadline.Left();
            r = ::ppoll(&p, 1, &left, nullptr);
        } while (r < 0 && errno == EINTR);
        if (r > 0 && !(p.revents & POLLIN)) return -1;  // error or hang-up only
        return r;
    }
    int Receive(int fd, IPMIReceiveBlock* receive) override {
        return ::ioctl(fd, kIoctlReceiveMsgTrunc, receive) < 0 ? -1 : 0;
    }
};

class SystemSleeper final : public IIPMISleeper {
public:
    void SleepMs(uint64_t ms) override {
        // An interrupted pause resumes for what is left of it.
        timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
        // nanosleep writes the unslept time back into left, which the next pass uses. An error
        // other than EINTR ends the pause.
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
};

class SystemRunner final : public IIPMICommandRunner {
public:
    int Run(const std::string& commandLine) override { return cmbase::RunShellCommand(commandLine); }
    int Capture(const std::vector<std::string>& argv, std::string& output) override {
        return zlq::RunCapturingOutput(argv, output);
    }
};

SystemDevice gSystemDevice;
SystemSleeper gSystemSleeper;
SystemRunner gSystemRunner;

// Not owned: a setter does not delete the object it replaces, and an installed object must outlive
// its use.
std::atomic<IIPMIDevice*> gDevice{nullptr};
std::atomic<IIPMISleeper*> gSleeper{nullptr};
std::atomic<IIPMICommandRunner*> gRunner{nullptr};
std::atomic<IIPMIHostIdentity*> gHost{nullptr};
std::atomic<bool> gDriversUnavailable{false};
std::atomic<bool> gDeviceUnavailable{false};
std::atomic<bool (*)()> gStopQuery{nullptr};

}  // namespace

// Defined in ipmi_platform.cpp; this declaration has to match it.
IIPMIHostIdentity& DefaultHostIdentity();  // zlq_ipmi_host.cpp

IIPMIDevice& Device() {
    // Loaded once into a local, so that a SetDevice(nullptr) on another thread cannot slip in
    // between the test and the dereference. The other accessors do the same.
    IIPMIDevice* d = gDevice.load();
    return d ? *d : gSystemDevice;
}
IIPMISleeper& Sleeper() {
    IIPMISleeper* s = gSleeper.load();
    return s ? *s : gSystemSleeper;
}
IIPMICommandRunner& CommandRunner() {
    IIPMICommandRunner* r = gRunner.load();
    return r ? *r : gSystemRunner;
}
IIPMIHostIdentity& HostIdentity() {
    IIPMIHostIdentity* h = gHost.load();
    return h ? *h : DefaultHostIdentity();
}
void SetDevice(IIPMIDevice* device) { gDevice.store(device); }
void SetSleeper(IIPMISleeper* sleeper) { gSleeper.store(sleeper); }
void SetCommandRunner(IIPMICommandRunner* runner) { gRunner.store(runner); }
void SetHostIdentity(IIPMIHostIdentity* host) { gHost.store(host); }

void SleepInMs(unsigned long long ms) { Sleeper().SleepMs(ms); }

void SetStopQuery(bool (*stopRequested)()) { gStopQuery.store(stopRequested); }
bool StopRequested() {
    bool (*query)() = gStopQuery.load();
    // Without an installed query the answer is false, so work goes on.
    return query != nullptr && query();
}

bool DriversKnownUnavailable() { return gDriversUnavailable.load(); }
// Installing another command runner does not clear this flag; only ForgetDriversVerdict does. The
// device flag below works the same way with SetDevice.
void RememberDriversUnavailable() { gDriversUnavailable.store(true); }
void ForgetDriversVerdict() { gDriversUnavailable.store(false); }

bool DeviceKnownUnavailable() { return gDeviceUnavailable.load(); }
void RememberDeviceUnavailable() { gDeviceUnavailable.store(true); }
void ForgetDeviceVerdict() { gDeviceUnavailable.store(false); }

}  // namespace zlqipmi

// Ends in the installed sleeper too, so a virtual clock also covers callers of this global
// function.
void sleep_in_ms(unsigned long long ms) { zlqipmi::SleepInMs(ms); }
