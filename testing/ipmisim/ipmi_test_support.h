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

// Records every command line; the status of a command is that of the first
// rule whose text occurs in it, else the default.
class RecordingRunner final : public zlqipmi::IIPMICommandRunner {
public:
    explicit RecordingRunner(int defaultStatus = 0) : mDefault(defaultStatus) {}
    void When(std::string text, int status) { mRules.emplace_back(std::move(text), status); }
    int Run(const std::string& commandLine) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCommands.push_back(commandLine);
        for (auto& r : mRules)
            if (commandLine.find(r.first) != std::string::npos) return r.second;
        return mDefault;
    }
    std::vector<std::string> Commands() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCommands;
    }
    std::vector<std::string> CommandsStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& c : Commands())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

private:
    mutable std::mutex mMutex;
    int mDefault;
    std::vector<std::pair<std::string, int>> mRules;
    std::vector<std::string> mCommands;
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
