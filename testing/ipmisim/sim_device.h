// In-process stand-in for the OpenIPMI device and the library's sleeper: the
// IPMI library under test talks to the simulator core through its device
// seam, and every wait advances a virtual clock instead of real time.
#pragma once

#include "testing/ipmisim/sim_core.h"
#include "zlq/ipmi/ipmi_seams.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace ipmisim {

class VirtualClock final : public zlqipmi::IIPMISleeper {
public:
    void SleepMs(uint64_t ms) override;
    void Advance(uint64_t ms);
    uint64_t NowMs() const;
    std::vector<uint64_t> Sleeps() const;

private:
    mutable std::mutex mMutex;
    uint64_t mNow = 0;
    std::vector<uint64_t> mSleeps;
};

class SimDevice final : public zlqipmi::IIPMIDevice {
public:
    SimDevice(Controller& controller, VirtualClock& clock);

    int Open(const char* path) override;
    int Close(int fd) override;
    int Send(int fd, zlqipmi::IPMIRequestBlock* request) override;
    int WaitReadable(int fd, const timespec& timeout) override;
    int Receive(int fd, zlqipmi::IPMIReceiveBlock* receive) override;

    int OpenAttempts() const;
    std::vector<std::string> OpenedPaths() const;
    int OpenDescriptors() const;

    // The device nodes exist only while the gate says so (the kernel's
    // OpenIPMI modules are loaded); without a gate they always exist.
    void SetNodeGate(std::function<bool()> nodesPresent);

private:
    struct Channel {
        std::deque<Message> queue;  // ordered by readiness
    };
    Controller& mController;
    VirtualClock& mClock;
    mutable std::mutex mMutex;
    std::map<int, Channel> mChannels;
    int mNextFd = 1000;
    int mOpenAttempts = 0;
    std::vector<std::string> mOpened;
    std::function<bool()> mNodesPresent;
};

// Installs a simulator as the library's device and sleeper for one scope.
class ScopedSimulator {
public:
    explicit ScopedSimulator(Scenario scenario = Scenario());
    ~ScopedSimulator();
    Controller controller;
    VirtualClock clock;
    SimDevice device;

private:
    zlqipmi::IIPMIDevice* mPreviousDevice;
    zlqipmi::IIPMISleeper* mPreviousSleeper;
};

}  // namespace ipmisim
