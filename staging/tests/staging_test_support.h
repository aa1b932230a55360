// Test equipment of the staging tests: a scratch working folder, the
// simulated partition service answering through the library seam, and a
// driver environment that records every pause instead of sleeping.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cm_CMBaseUtils/platform/DriverEnvironment.h"
#include "cm_CMBaseUtils/tests/temp_folder.h"
#include "staging/IPMIRequest.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"
#include "staging/StagingHost.h"
#include "staging/ZLQIPMIUtil.h"
#include "testing/ipmisim/direct_library.h"
#include "testing/hostvolumes/FakeHost.h"
#include "testing/ipmisim/partition_service.h"

namespace stagingtest {

class RecordingEnvironment final : public cmbase::IDriverEnvironment {
public:
    int RunShell(const std::string &command) override
    {
        auto scripted = shellStatus.find(command);
        if (scripted != shellStatus.end())
            return scripted->second;
        ADD_FAILURE() << "unexpected shell command: " << command;
        return 127 << 8;
    }
    void SleepSeconds(unsigned int seconds) override { sleeps.push_back(seconds); }
    bool SystemName(std::string &name) override
    {
        name = "Linux";
        return true;
    }
    bool VmwareReleaseLine(std::string &) override { return false; }
    std::string FolderRoot() override { return ""; }

    std::vector<unsigned> sleeps;
    std::map<std::string, int> shellStatus; // wait status of the commands a test expects
};

inline std::vector<unsigned> Repeat(unsigned seconds, std::size_t times)
{
    return std::vector<unsigned>(times, seconds);
}

// Every test runs in its own working folder with the simulated controller
// behind the IPMI library seam, a fresh partition table and no cached
// generation.
class StagingTest : public ::testing::Test {
protected:
    // A staging object that a fixture holds as a member is made before
    // SetUp: it binds the library to this default controller, never to the
    // real IPMI driver, and prepares the fake host, never this machine.
    StagingTest()
    {
        stagingHost.env().sleeper = nullptr; // pauses are recorded by the driver environment
        SetStagingHost(&stagingHost.env());
        StartController();
    }
    ~StagingTest() override { SetStagingHost(nullptr); }

    void SetUp() override
    {
        cmbase::SetDriverEnvironment(&environment);
        GenerationType = -1;
        maserPartInfo = buildPartitionTable();
        clearRecord(IPMIReqBuf);
        clearRecord(PollReqBuf);
    }

    void TearDown() override
    {
        masers.clear();
        ReleaseZLQIPMILibrary();
        SetIPMILibraryFactory({});
        cmbase::SetDriverEnvironment(nullptr);
    }

    // Binds the staging code to a controller that follows the scenario
    // rules first and answers the rest with the partition service.
    void StartController(const std::string &scenarioText = "")
    {
        ipmisim::Scenario scenario;
        std::string error;
        ASSERT_TRUE(ipmisim::Scenario::Parse(scenarioText, scenario, error)) << error;
        controller = std::make_unique<ipmisim::Controller>(scenario);
        ipmisim::InstallPartitionService(*controller, service);
        SetIPMILibraryFactory([this] {
            library = new ipmisim::DirectLibrary(*controller, initializeResult);
            return library;
        });
        ASSERT_EQ(initializeResult, InitZLQIPMILibrary());
        sentFrom = 0;
    }

    // A staging object owned by the caller, made as NewMaser makes one.
    std::unique_ptr<secureMaser> MakeMaser()
    {
        if (!controller)
            StartController();
        auto maser = std::make_unique<secureMaser>();
        sentFrom = controller->Received().size();
        environment.sleeps.clear();
        return maser;
    }

    // A staging object as it stands before any host preparation: made while
    // the library cannot start, its constructor stops after the library
    // binding; the library is then bound to the simulated controller again.
    std::unique_ptr<secureMaser> MakeUnpreparedMaser()
    {
        if (!controller)
            StartController();
        int wanted = initializeResult;
        initializeResult = 1;
        auto maser = std::make_unique<secureMaser>();
        initializeResult = wanted;
        InitZLQIPMILibrary();
        maser->errorCode = 0;
        maser->halWasRunning = false;
        sentFrom = controller->Received().size();
        environment.sleeps.clear();
        return maser;
    }

    // A staging object that lives until the end of the test. Its
    // construction binds the library to the simulated controller (started
    // here when the test has not started one) and asks for the service
    // type; Sent() and the recorded pauses begin after it.
    secureMaser &NewMaser()
    {
        masers.push_back(MakeMaser());
        return *masers.back();
    }

    // A session both sides hold, without a request.
    void HoldSession(secureMaser &maser, uint16_t handle = 0x1234)
    {
        maser.session.active = true;
        maser.session.handle = handle;
        service->state.sessionHeld = true;
        service->state.handle = handle;
    }

    // Requests as "netfn cmd data..." in lower-case hexadecimal.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> out;
        const std::vector<ipmisim::Request> &received = controller->Received();
        for (std::size_t i = sentFrom; i < received.size(); ++i) {
            const ipmisim::Request &r = received[i];
            std::string text = ipmisim::HexBytes({r.netfn, r.cmd});
            if (!r.data.empty())
                text += " " + ipmisim::HexBytes(r.data);
            out.push_back(text);
        }
        return out;
    }

    // A host on which a staging object can be made: run as root, with the
    // udev rule folder and the payload's rule files in the working folder.
    void PrepareStagingHost()
    {
        stagingHost.identity.root = true;
        stagingHost.MakeDir("/etc/udev/rules.d");
        for (const hostvolumes::RuleFile &file : hostvolumes::EngineRuleFiles())
            testsupport::writeFile(file.name, file.content);
    }

    void MarkDebugLog() { testsupport::writeFile("zelpdebuglog", ""); }
    std::string DebugLog() const { return testsupport::readFile("TORQ_DBG.log"); }

    hostvolumes::fakes::FakeHost stagingHost;
    testsupport::TempFolder folder;
    RecordingEnvironment environment;
    std::shared_ptr<ipmisim::PartitionService> service = std::make_shared<ipmisim::PartitionService>();
    std::unique_ptr<ipmisim::Controller> controller;
    ipmisim::DirectLibrary *library = nullptr;
    int initializeResult = 0;
    std::size_t sentFrom = 0;
    std::vector<std::unique_ptr<secureMaser>> masers;
};

} // namespace stagingtest
