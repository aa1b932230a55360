/*
 * Answers the library's device and sleeper calls from a Controller in memory, with time kept by a
 * VirtualClock. Send passes a request to the controller and queues its answers on the descriptor,
 * WaitReadable moves the clock up to the moment the front answer is ready, and Receive takes that
 * answer off. The device methods hold the device mutex for their whole run and take the clock's
 * mutex inside it; the clock never calls the device, so the two locks keep one order. Failures
 * come back as -1 with errno set, like a system call. ScopedSimulator swaps both objects in and
 * puts the former ones back.
 */
#include "testing/ipmisim/sim_device.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace ipmisim {

// Returns at once: the wait exists only as a jump of mNow. It is also recorded, so a test can
// check which pauses were asked for, while Advance moves the time and leaves no record.
void VirtualClock::SleepMs(uint64_t ms) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNow += ms;
    mSleeps.push_back(ms);
}

void VirtualClock::Advance(uint64_t ms) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNow += ms;
}

uint64_t VirtualClock::NowMs() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mNow;
}

std::vector<uint64_t> VirtualClock::Sleeps() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSleeps;
}

SimDevice::SimDevice(Controller& controller, VirtualClock& clock)
    : mController(controller), mClock(clock) {}

int SimDevice::Open(const char* path) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mOpenAttempts;
    // The gate runs with mMutex held, so it must not call back into this device. A refused path
    // has already been counted as an attempt but does not reach mOpened.
    if (!path || !mController.HasDevice(path) || (mNodesPresent && !mNodesPresent())) {
        errno = ENOENT;
        return -1;
    }
    // Numbers count up from 1000 and are not handed out again, so a closed descriptor keeps
    // failing with EBADF even after later opens.
    int fd = mNextFd++;
    // Indexing the map creates the empty channel, and its presence there is what makes the
    // descriptor open.
    mChannels[fd];
    mOpened.push_back(path);
    return fd;
}

int SimDevice::Close(int fd) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mChannels.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int SimDevice::Send(int fd, zlqipmi::IPMIRequestBlock* request) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mChannels.find(fd);
    if (it == mChannels.end()) {
        errno = EBADF;
        return -1;
    }
    // The system interface address is the only one the controller takes.
    zlqipmi::IPMISystemInterfaceAddr address{};
    // The length must match exactly, since the copy below reads a whole address structure from the
    // caller's buffer.
    if (!request || !request->addr || request->addr_len != sizeof address) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(&address, request->addr, sizeof address);
    if (address.addr_type != zlqipmi::kSystemInterfaceAddrType ||
        address.channel != zlqipmi::kBmcChannel || address.lun != 0) {
        errno = EINVAL;
        return -1;
    }
    Request r;
    r.msgid = request->msgid;
    r.netfn = request->msg.netfn;
    r.cmd = request->msg.cmd;
    if (request->msg.data_len) {
        // 272 bytes still pass and 273 fail, before the controller has seen the request. With a
        // length of zero the data pointer is not looked at.
        if (!request->msg.data || request->msg.data_len > 272) {
            errno = EMSGSIZE;
            return -1;
        }
        r.data.assign(request->msg.data, request->msg.data + request->msg.data_len);
    }
    std::vector<Message> out;
    // Ready times count from the virtual now: sent at 1000 with a delay of 250, an answer is ready
    // at 1250.
    const bool sent = mController.Submit(r, mClock.NowMs(), out);
    // Raised after the controller has taken the request and before its answers are queued, so a
    // process that dies here has sent the request and never reads a reply. This happens for a
    // failed submit too.
    if (const int signal = mController.TakeSignal())
        ::raise(signal);
    if (!sent) {
        errno = EIO;
        return -1;
    }
    for (Message& m : out) it->second.queue.push_back(std::move(m));
    // WaitReadable and Receive look only at the front, so the earliest answer must be there: 1250
    // followed by a new 1100 becomes 1100, 1250. The stable sort keeps answers with equal times in
    // the order they were queued.
    std::stable_sort(it->second.queue.begin(), it->second.queue.end(),
                     [](const Message& a, const Message& b) { return a.readyAtMs < b.readyAtMs; });
    return 0;
}

int SimDevice::WaitReadable(int fd, const timespec& timeout) {
    // Fractions of a millisecond are dropped: 1 s and 500999999 ns give 1500.
    uint64_t timeoutMs = uint64_t(timeout.tv_sec) * 1000 + uint64_t(timeout.tv_nsec) / 1000000;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mChannels.find(fd);
    if (it == mChannels.end()) {
        errno = EBADF;
        return -1;
    }
    uint64_t now = mClock.NowMs();
    if (!it->second.queue.empty()) {
        uint64_t ready = it->second.queue.front().readyAtMs;
        if (ready <= now) return 1;
        // Only the time really needed passes. At 1000 with a timeout of 300, an answer due at 1250
        // moves the clock by 250; with a timeout of 200 it is too late, the clock goes to 1200 and
        // the result is 0.
        if (ready <= now + timeoutMs) {
            mClock.Advance(ready - now);
            return 1;
        }
    }
    mClock.Advance(timeoutMs);
    return 0;
}

int SimDevice::Receive(int fd, zlqipmi::IPMIReceiveBlock* receive) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mChannels.find(fd);
    if (it == mChannels.end()) {
        errno = EBADF;
        return -1;
    }
    auto& queue = it->second.queue;
    // Receive does not wait: an answer that is queued but not yet due counts as absent and stays
    // in the queue.
    if (queue.empty() || queue.front().readyAtMs > mClock.NowMs()) {
        errno = EAGAIN;
        return -1;
    }
    Message m = std::move(queue.front());
    queue.pop_front();
    zlqipmi::IPMISystemInterfaceAddr address{zlqipmi::kSystemInterfaceAddrType, zlqipmi::kBmcChannel, 0};
    if (!receive->addr || receive->addr_len < sizeof address) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(receive->addr, &address, sizeof address);
    receive->addr_len = sizeof address;
    receive->recv_type = zlqipmi::kResponseRecvType;
    receive->msgid = m.msgid;
    receive->msg.netfn = m.netfn;
    receive->msg.cmd = m.cmd;
    // On entry data_len is the room in the caller's buffer, on return the number of bytes copied.
    // A 20-byte answer with room for 16 delivers 16 bytes and the header fields, and still returns
    // -1.
    size_t room = receive->msg.data_len;
    size_t n = std::min(room, m.data.size());
    if (n) std::memcpy(receive->msg.data, m.data.data(), n);
    receive->msg.data_len = static_cast<unsigned short>(n);
    if (m.data.size() > room) {
        errno = EMSGSIZE;  // the truncated message is consumed, as the kernel does
        return -1;
    }
    return 0;
}

int SimDevice::OpenAttempts() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpenAttempts;
}

std::vector<std::string> SimDevice::OpenedPaths() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpened;
}

int SimDevice::OpenDescriptors() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return int(mChannels.size());
}

void SimDevice::SetNodeGate(std::function<bool()> nodesPresent) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNodesPresent = std::move(nodesPresent);
}

// The device keeps references to the controller and the clock, so both must be declared before it
// in the class. The previous pointers are read here, before the body replaces what they point to.
ScopedSimulator::ScopedSimulator(Scenario scenario)
    : controller(std::move(scenario)),
      device(controller, clock),
      mPreviousDevice(&zlqipmi::Device()),
      mPreviousSleeper(&zlqipmi::Sleeper()) {
    zlqipmi::SetDevice(&device);
    zlqipmi::SetSleeper(&clock);
    zlqipmi::ForgetDeviceVerdict(); // another device: the process has not tried it yet
}

// The body runs before the members are destroyed, so the library has let go of the device and the
// clock by the time they end. Nested scopes must end in reverse order, because each one restores
// what it found.
ScopedSimulator::~ScopedSimulator() {
    zlqipmi::SetDevice(mPreviousDevice);
    zlqipmi::SetSleeper(mPreviousSleeper);
    zlqipmi::ForgetDeviceVerdict();
}

}  // namespace ipmisim
