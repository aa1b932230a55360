#include "zlq/ipmi/ipmi_seams.h"
#include "zlq/ipmi/zlq_ipmi.h"

#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include "zlq/zlq_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace zlqipmi {
namespace {

class SystemDevice final : public IIPMIDevice {
public:
    int Open(const char* path) override { return ::open(path, O_RDWR | O_CLOEXEC); }
    int Close(int fd) override { return ::close(fd); }
    int Send(int fd, IPMIRequestBlock* request) override {
        return ::ioctl(fd, kIoctlSendCommand, request) < 0 ? -1 : 0;
    }
    int WaitReadable(int fd, const timespec& timeout) override {
        // poll rather than select: the descriptor may be above FD_SETSIZE.
        pollfd p{fd, POLLIN, 0};
        int r = ::ppoll(&p, 1, &timeout, nullptr);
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
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
        ::nanosleep(&ts, nullptr);  // an interrupted sleep is not resumed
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

std::atomic<IIPMIDevice*> gDevice{nullptr};
std::atomic<IIPMISleeper*> gSleeper{nullptr};
std::atomic<IIPMICommandRunner*> gRunner{nullptr};
std::atomic<IIPMIHostIdentity*> gHost{nullptr};
std::atomic<bool> gDriversUnavailable{false};
std::atomic<bool> gDeviceUnavailable{false};
std::atomic<bool (*)()> gStopQuery{nullptr};

}  // namespace

IIPMIHostIdentity& DefaultHostIdentity();  // zlq_ipmi_host.cpp

IIPMIDevice& Device() {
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
    return query != nullptr && query();
}

bool DriversKnownUnavailable() { return gDriversUnavailable.load(); }
void RememberDriversUnavailable() { gDriversUnavailable.store(true); }
void ForgetDriversVerdict() { gDriversUnavailable.store(false); }

bool DeviceKnownUnavailable() { return gDeviceUnavailable.load(); }
void RememberDeviceUnavailable() { gDeviceUnavailable.store(true); }
void ForgetDeviceVerdict() { gDeviceUnavailable.store(false); }

}  // namespace zlqipmi

void sleep_in_ms(unsigned long long ms) { zlqipmi::SleepInMs(ms); }
