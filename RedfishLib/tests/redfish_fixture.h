// Test equipment of the Redfish client: a private working folder (the debug
// log lands there), the HTTPS simulator started per test (it takes the
// bearer token of the IPMI simulator's USB NIC handler set), the IPMI
// simulator with that set, a counting sleeper, a USB NIC that "comes up" at
// the simulator's address and a bearer-token method for requests made
// without the library's own.
#pragma once

#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVRedfishIFBuilder.h"
#include "RedfishLib/redfish_client.h"
#include "cm_CMBaseUtils/platform/Logger.h"
#include "testing/ipmisim/ipmi_test_support.h"
#include "testing/ipmisim/usbnic_handlers.h"
#include "testing/support/scratch_folder.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace redfishtest {

namespace fs = std::filesystem;

class CountingSleeper final : public API_KRV_REDFISH::ISleeper {
public:
    void SleepSeconds(unsigned int s) override { sleeps.push_back(s); }
    std::vector<unsigned> sleeps;
};

// A bearer-token method that always gives the same token.
class FixedToken final : public IKRVRedfishOAuthMethod {
public:
    explicit FixedToken(std::string token) : mToken(std::move(token)) {}
    std::string GetOAuthToken() override { return mToken; }

private:
    std::string mToken;
};

class FakeNic final : public IKRVUsbnicInterface {
public:
    FakeNic(std::string host, int port, int *disables) : mHost(std::move(host)), mPort(port), mDisables(disables) {}
    int Enable(std::string *address, int *port) override
    {
        *address = mHost;
        *port = mPort;
        return 0;
    }
    int Disable() override
    {
        ++*mDisables;
        return 0;
    }
    int IsEnabled(bool *e) override
    {
        *e = true;
        return 0;
    }
    int ForceEnable(std::string *a, int *p) override { return Enable(a, p); }
    int ForceDisable() override { return 0; }

private:
    std::string mHost;
    int mPort;
    int *mDisables;
};

// The HTTPS simulator as a child process.
class RedfishSim {
public:
    RedfishSim(const fs::path &dir, const std::string &scenarioJson, const std::string &authority = "ca",
               const std::string &bind = "::1", const std::string &token = ipmisim::UsbnicToken())
        : mDir(dir)
    {
        fs::create_directories(dir);
        std::ofstream(dir / "scenario.json") << scenarioJson;
        int fds[2];
        if (pipe(fds) != 0)
            return;
        mPid = fork();
        if (mPid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            std::string script = std::string(CORVANE_SOURCE_DIR) + "/testing/redfishsim/redfishsim.py";
            std::string state = dir.string(), scen = (dir / "scenario.json").string();
            execl("/usr/bin/python3", "python3", script.c_str(), "--state-dir", state.c_str(), "--scenario",
                  scen.c_str(), "--authority", authority.c_str(), "--bind", bind.c_str(), "--token", token.c_str(),
                  (char *)nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(fds[0]);
        if (line.rfind("PORT ", 0) == 0)
            port = std::stoi(line.substr(5));
    }
    ~RedfishSim()
    {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }
    // Recorded requests, one JSON text each.
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> out;
        std::ifstream in(mDir / "requests.jsonl");
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    size_t Count(const std::string &needle) const
    {
        size_t n = 0;
        for (auto &r : Requests())
            if (r.find(needle) != std::string::npos)
                ++n;
        return n;
    }
    fs::path CaPem() const { return mDir / "ca.pem"; }
    fs::path OtherCaPem() const { return mDir / "other-ca.pem"; }
    int port = 0;

private:
    fs::path mDir;
    pid_t mPid = -1;
};

class RedfishTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process-wide state starts afresh, so the cases also pass when the
        // whole program runs as one process: the shared log (its first
        // opener keeps it for the run), the permission flags and the
        // multipart choice of the last service answer.
        CLogger::GetInstance()->ResetForTests();
        KRVIDModule::ResetFlagsForTests();
        KRVCurlCommon::isMultipartHttpPushUri = false;
        runner.When("lsmod", 0);
        API_KRV_REDFISH::SetSleeper(&sleeper);
        KRVCurlCommon::SetTrustAnchorPath((dir / "no-anchor.pem").string());
    }
    void TearDown() override
    {
        // The IPMI helper is bound to this case's simulated device.
        API_KRV_REDFISH::Finalize();
        API_KRV_REDFISH::SetUsbnicFactory(nullptr);
        API_KRV_REDFISH::SetSleeper(nullptr);
    }
    // IPMI simulator: the USB NIC set plus the port answer of the HTTPS simulator.
    void StartIpmi(int port, const std::string &extra = "")
    {
        std::vector<uint8_t> d(22, 0);
        d[20] = uint8_t(port & 0xFF);
        d[21] = uint8_t(port >> 8);
        std::string text = extra + "use usbnic\non 2e 02 -> data " + ipmisim::HexBytes(d) + "\n";
        ipmisim::Scenario s;
        std::string error;
        ASSERT_TRUE(ipmisim::Scenario::Parse(text, s, error)) << error;
        ipmi.reset(); // the previous simulator puts the device back first
        ipmi = std::make_unique<ipmisim::ScopedSimulator>(s);
    }
    void UseFakeNic(int port, const std::string &host = "::1")
    {
        API_KRV_REDFISH::SetUsbnicFactory(
            [this, port, host](KRVUsbnicIPMIHelper *) { return new FakeNic(host, port, &disables); });
    }
    std::string Log() const
    {
        std::ifstream in(dir / "debug_status.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    testsupport::WorkingFolder folder{"redfish-test-"};
    fs::path dir = folder.str();
    ipmisim::RecordingRunner runner{256};
    ipmisim::ScopedRunner scopedRunner{runner};
    CountingSleeper sleeper;
    FixedToken token{ipmisim::UsbnicToken()};
    // The simulator's token, for requests made without the library's method.
    KRVRedfishAuthentication bearer{0, &token};
    std::unique_ptr<ipmisim::ScopedSimulator> ipmi;
    int disables = 0;
};

} // namespace redfishtest
