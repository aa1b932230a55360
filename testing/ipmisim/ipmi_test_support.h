// Helpers shared by the unit tests of the IPMI library and its users:
// capture of the library's debug lines, a recording command runner, a fake
// host identity, and a guard that keeps every test away from the real
// module commands.
#pragma once

#include "testing/ipmisim/sim_device.h"
#include "zlq/ipmi/ipmi_log.h"
#include "zlq/ipmi/ipmi_seams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ipmisim {

// The scenario a test's text describes; a text that does not parse fails
// the test.
inline Scenario ParsedScenario(const std::string& text) {
    Scenario s;
    std::string error;
    EXPECT_TRUE(Scenario::Parse(text, s, error)) << error;
    return s;
}

class LogCapture {
public:
    LogCapture() {
        zlqipmi::SetLogObserver([this](int level, const std::string&, const std::string& text) {
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.emplace_back(level, text);
        });
    }
    ~LogCapture() { zlqipmi::SetLogObserver({}); }

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> out;
        for (auto& l : mLines) out.push_back(l.second);
        return out;
    }
    std::vector<std::pair<int, std::string>> Entries() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    bool Has(const std::string& text) const {
        auto lines = Lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    size_t CountStartingWith(const std::string& prefix) const {
        auto lines = Lines();
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    std::vector<std::string> StartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& l : Lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::pair<int, std::string>> mLines;
};

// The command lines a test runner was given, in order.
class CommandRecord {
public:
    std::vector<std::string> Commands() const {
        std::lock_guard<std::mutex> lock(mRecordMutex);
        return mCommands;
    }
    std::vector<std::string> CommandsStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& c : Commands())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

protected:
    void Record(const std::string& commandLine) {
        std::lock_guard<std::mutex> lock(mRecordMutex);
        mCommands.push_back(commandLine);
    }

private:
    mutable std::mutex mRecordMutex;
    std::vector<std::string> mCommands;
};

// The OpenIPMI kernel modules, in the order the module checks take them.
inline const std::vector<std::string> kIpmiModules{"ipmi_msghandler", "ipmi_devintf", "ipmi_si"};

// lsmod's listing of the given modules.
inline std::string LsmodListing(const std::vector<std::string>& modules) {
    std::string out = "Module                  Size  Used by\n";
    for (const std::string& m : modules) out += m + " 16384 0\n";
    return out;
}

// Records every command line (a program run by argument vector as its words
// joined by blanks); the status of a command is that of the first rule whose
// text occurs in it, else the default. lsmod lists the OpenIPMI modules whose
// module check ("lsmod  | grep <name> ...") the rules answer with 0.
class RecordingRunner final : public zlqipmi::IIPMICommandRunner, public CommandRecord {
public:
    explicit RecordingRunner(int defaultStatus = 0) : mDefault(defaultStatus) {}
    void When(std::string text, int status) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRules.emplace_back(std::move(text), status);
    }
    int Run(const std::string& commandLine) override {
        Record(commandLine);
        return StatusOf(commandLine);
    }
    int Capture(const std::vector<std::string>& argv, std::string& output) override {
        std::string line;
        for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
        Record(line);
        output.clear();
        if (line != "lsmod") return StatusOf(line);
        std::vector<std::string> listed;
        for (const std::string& m : kIpmiModules)
            if (StatusOf("lsmod  | grep " + m + " > /dev/null 2>&1 ") == 0) listed.push_back(m);
        output = LsmodListing(listed);
        return 0;
    }

private:
    int StatusOf(const std::string& commandLine) const {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& r : mRules)
            if (commandLine.find(r.first) != std::string::npos) return r.second;
        return mDefault;
    }

    mutable std::mutex mMutex;
    int mDefault;
    std::vector<std::pair<std::string, int>> mRules;
};

// The kernel's module list as the module tools see it, for tests that need
// the order of loading, opening and unloading to matter: the module checks
// answer from the list, modprobe loads a loadable module (and what it
// depends on), rmmod unloads one unless another loaded module or an open
// device uses it, and the simulated device has its nodes only while the
// three OpenIPMI modules are loaded. Every command line is recorded.
class KernelModules final : public zlqipmi::IIPMICommandRunner, public CommandRecord {
public:
    KernelModules(std::vector<std::string> loaded, std::vector<std::string> loadable)
        : mLoaded(std::move(loaded)), mLoadable(std::move(loadable)) {}

    // Gates the device's nodes on the modules and counts its open
    // descriptors as users of them.
    void Attach(SimDevice& device) {
        mDevice = &device;
        device.SetNodeGate([this] { return DeviceNodesPresent(); });
    }
    ~KernelModules() override {
        if (mDevice) mDevice->SetNodeGate({});
    }

    int Run(const std::string& commandLine) override {
        const bool deviceOpen = mDevice && mDevice->OpenDescriptors() > 0;
        Record(commandLine);
        std::lock_guard<std::mutex> lock(mMutex);
        std::istringstream words(commandLine);
        std::string tool, name;
        words >> tool >> name;
        if (tool == "modprobe") return Load(name) ? 0 : 256;
        if (tool == "rmmod") return Unload(name, deviceOpen) ? 0 : 256;
        ADD_FAILURE() << "unexpected shell command: " << commandLine;
        return 127 << 8;
    }

    int Capture(const std::vector<std::string>& argv, std::string& output) override {
        Record(argv.empty() ? "" : argv[0]);
        std::lock_guard<std::mutex> lock(mMutex);
        if (argv != std::vector<std::string>{"lsmod"}) {
            ADD_FAILURE() << "unexpected program: " << (argv.empty() ? "" : argv[0]);
            return -1;
        }
        output = LsmodListing(mLoaded);
        return 0;
    }

    bool DeviceNodesPresent() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return Has("ipmi_msghandler") && Has("ipmi_devintf") && Has("ipmi_si");
    }
    std::vector<std::string> Loaded() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLoaded;
    }

private:
    static std::vector<std::string> DependsOn(const std::string& name) {
        if (name == "ipmi_devintf" || name == "ipmi_si") return {"ipmi_msghandler"};
        return {};
    }
    bool Has(const std::string& name) const {
        return std::find(mLoaded.begin(), mLoaded.end(), name) != mLoaded.end();
    }
    bool Load(const std::string& name) {
        if (Has(name)) return true;
        if (std::find(mLoadable.begin(), mLoadable.end(), name) == mLoadable.end()) return false;
        for (const std::string& dependency : DependsOn(name))
            if (!Has(dependency)) mLoaded.push_back(dependency);
        mLoaded.push_back(name);
        return true;
    }
    bool Unload(const std::string& name, bool deviceOpen) {
        if (!Has(name)) return false;
        for (const std::string& other : mLoaded) {
            const auto deps = DependsOn(other);
            if (std::find(deps.begin(), deps.end(), name) != deps.end()) return false;  // in use by another
        }
        if (deviceOpen && name.rfind("ipmi_", 0) == 0) return false;  // in use by the open device
        mLoaded.erase(std::find(mLoaded.begin(), mLoaded.end(), name));
        return true;
    }

    mutable std::mutex mMutex;
    std::vector<std::string> mLoaded;
    std::vector<std::string> mLoadable;
    SimDevice* mDevice = nullptr;
};

class FakeHost final : public zlqipmi::IIPMIHostIdentity {
public:
    explicit FakeHost(unsigned int code) : mCode(code) {}
    unsigned int OSNameCode() override { return mCode; }

private:
    unsigned int mCode;
};

// Installs a runner, host identity, device or sleeper for one scope. A new
// runner stands for another host: the remembered module verdict is dropped.
class ScopedRunner {
public:
    explicit ScopedRunner(zlqipmi::IIPMICommandRunner& r) : mPrevious(&zlqipmi::CommandRunner()) {
        zlqipmi::SetCommandRunner(&r);
        zlqipmi::ForgetDriversVerdict();
    }
    ~ScopedRunner() {
        zlqipmi::SetCommandRunner(mPrevious);
        zlqipmi::ForgetDriversVerdict();
    }

private:
    zlqipmi::IIPMICommandRunner* mPrevious;
};

class ScopedHost {
public:
    explicit ScopedHost(zlqipmi::IIPMIHostIdentity& h) : mPrevious(&zlqipmi::HostIdentity()) {
        zlqipmi::SetHostIdentity(&h);
    }
    ~ScopedHost() { zlqipmi::SetHostIdentity(mPrevious); }

private:
    zlqipmi::IIPMIHostIdentity* mPrevious;
};

// Every test process starts with a runner that refuses (and fails the test)
// and a virtual sleeper, so that no test can reach the real modprobe or rmmod
// or sleep for real by accident.
class GuardEnvironment final : public ::testing::Environment {
public:
    class RefusingRunner final : public zlqipmi::IIPMICommandRunner {
    public:
        int Run(const std::string& commandLine) override {
            ADD_FAILURE() << "unexpected shell command: " << commandLine;
            return 127 << 8;
        }
        int Capture(const std::vector<std::string>& argv, std::string&) override {
            ADD_FAILURE() << "unexpected program: " << (argv.empty() ? "" : argv[0]);
            return -1;
        }
    };
    void SetUp() override {
        zlqipmi::SetCommandRunner(&mRunner);
        zlqipmi::SetSleeper(&mClock);
        zlqipmi::SetHostIdentity(&mHost);
    }
    RefusingRunner mRunner;
    VirtualClock mClock;
    FakeHost mHost{0};
};

inline ::testing::Environment* const kGuardEnvironment =
    ::testing::AddGlobalTestEnvironment(new GuardEnvironment);

}  // namespace ipmisim
