/*
 * Drives ZLQIPMIInterfaceImpl against a simulated controller, device, clock and command runner.
 * Initialize checks the kernel modules and opens the device, IPMIRequest sends a record through
 * the calling thread's session, and Release closes that session. Sessions, the parsed
 * configuration file and the memory of unusable drivers outlive a single facade, so several tests
 * create two owners and watch what the second one meets. The facade answers 0 for success, 257 for
 * a bad record or a missing device, and 1 when the modules cannot be loaded.
 */
#include "testing/ipmisim/ipmi_test_support.h"
#include "testing/support/scratch_folder.h"
#include "zlq/ipmi/ipmi_session.h"
#include "zlq/ipmi/zlq_ipmi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace ipmisim;
using ::testing::ElementsAre;

namespace {

ZLQString U(const char* text) { return ZLQString(text, ZLQString::ZLQ_ENCODING_UTF8); }

// Builds a zeroed record, so a response byte that stays 0 may simply not have been written. The
// bytes must fit the record's Request array. A null config asks for the session's own settings.
_ZLQIPMICommandData Request(std::vector<uint8_t> bytes, _ZLQIPMIConfiguration* config = nullptr) {
    _ZLQIPMICommandData r{};
    r.Configuration = config;
    r.RequestLength = uint32_t(bytes.size());
    std::memcpy(r.Request, bytes.data(), bytes.size());
    r.ResponseLength = 255;
    return r;
}

class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A successful lsmod makes the modules count as present, so Initialize loads nothing
        // unless a test installs another runner.
        runner.When("lsmod", 0);
    }
    // The configuration reader is static and shared by all sessions. Without the release and the
    // name reset, a test that chose "mine.xml" would pass its name and parsed values on to the
    // next one.
    void TearDown() override {
        ZLQIPMISession::mIPMIXMLConfig.Release();
        ZLQIPMISession::mIPMIXMLConfig.SetConfigurationFileName(U("ZLQIPMIConfig.xml"));
    }
    // The explicit reset matters because assigning a new simulator would build it first and
    // destroy the old one afterwards, and the old one's restore would then undo the new
    // installation.
    void Start(const std::string& scenario)
    {
        sim.reset(); // the previous simulator restores the library's own device first
        sim = std::make_unique<ScopedSimulator>(ParsedScenario(scenario));
    }
    // Counts every send, repeats included: one request answered five times with a transient code
    // counts as 5.
    size_t Exchanges() const { return sim->controller.Received().size(); }

    testsupport::WorkingFolder folder{"ipmi-facade-"};
    std::string dir = folder.str();
    RecordingRunner runner{256};
    ScopedRunner installRunner{runner};
    LogCapture log;
    // Declared last and so destroyed first, while the runner and the log still exist.
    std::unique_ptr<ScopedSimulator> sim;
};

TEST_F(FacadeTest, DefaultsApplyAndTheRecordPointsToTheSessionSettings) {
    Start("on 30 a2 -> cc c3");
    auto* ipmi = new ZLQIPMIInterfaceImpl();
    // The cast selects the overload that takes a settings record; there is another that takes a
    // file name.
    ASSERT_EQ(ipmi->Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), 0);
    auto r = Request({0x30, 0xA2});
    // The result is 0 although the controller kept answering c3. It reports that an answer came;
    // the completion code has to be read from Response[2].
    EXPECT_EQ(ipmi->IPMIRequest(&r), 0);
    EXPECT_EQ(Exchanges(), 5u);
    // The pause follows each transient answer, the last one too: 5 times 50 ms, 250 ms in all.
    EXPECT_EQ(sim->clock.Sleeps(), (std::vector<uint64_t>{50, 50, 50, 50, 50}));
    // The request came in with a null Configuration and leaves pointing at the settings that were
    // used.
    ASSERT_NE(r.Configuration, nullptr);
    EXPECT_EQ(r.Configuration->RetryCount, 5u);
    EXPECT_EQ(r.Configuration->PollingInterval, 60u);
    EXPECT_TRUE(log.Has("Config couldn't be initialized from configuration file"));
    EXPECT_EQ(ipmi->Release(), 1);
    EXPECT_EQ(sim->device.OpenDescriptors(), 0);
    delete ipmi;
}

TEST_F(FacadeTest, CallerRecordThenFileSettingsTakePrecedence) {
    Start("on 30 a2 -> cc c3");
    // The third value is the retry count and the fourth the retry interval in milliseconds, so a
    // request under these settings is sent twice.
    _ZLQIPMIConfiguration two{60, 5, 2, 10, 0, 0};
    {
        ZLQIPMIInterfaceImpl ipmi;
        ASSERT_EQ(ipmi.Initialize(&two), 0);
        auto r = Request({0x30, 0xA2});
        EXPECT_EQ(ipmi.IPMIRequest(&r), 0);
        EXPECT_EQ(Exchanges(), 2u);
        // A record with its own settings keeps them; its polling fields are cleared.
        _ZLQIPMIConfiguration own{1, 1, 1, 7, 7, 9};
        auto r2 = Request({0x30, 0xA2}, &own);
        EXPECT_EQ(ipmi.IPMIRequest(&r2), 0);
        // The count runs on from the 2 before: the request's own retry count of 1 adds a single
        // exchange.
        EXPECT_EQ(Exchanges(), 3u);
        EXPECT_EQ(r2.Configuration, &own);
        EXPECT_EQ(own.PollingByte, 0u);
        EXPECT_EQ(own.PollingStatus, 0u);
    }
    // A new facade starts from the built-in defaults again, and the file wins
    // over both the caller's record and the request's own settings.
    std::ofstream("ZLQIPMIConfig.xml")
        << "<ZLQRoot><D name=\"Default\"><C name=\"Default\"><RetryCount>3</RetryCount>"
           "<RetryInterval>100</RetryInterval></C></D></ZLQRoot>";
    ZLQIPMIInterfaceImpl ipmi;
    ASSERT_EQ(ipmi.Initialize(&two), 0);
    _ZLQIPMIConfiguration own{1, 1, 1, 7, 0, 0};
    auto r = Request({0x30, 0xA2}, &own);
    // The simulator outlives the first facade, so its message list already holds 3 entries and
    // only the difference counts.
    size_t before = Exchanges();
    EXPECT_EQ(ipmi.IPMIRequest(&r), 0);
    // Three sources compete here: 1 from the request, 2 from the caller's record and 3 from the
    // file. The file's 3 wins.
    EXPECT_EQ(Exchanges() - before, 3u);
    // When the file wins, the record is pointed away from the caller's settings, so code that
    // reads Configuration afterwards sees the values in force.
    EXPECT_NE(r.Configuration, &own);
    EXPECT_EQ(r.Configuration->RetryCount, 3u);
    EXPECT_EQ(r.Configuration->RetryInterval, 100u);
    // The file sets no polling interval, so 60 stays. Settings are merged key by key; the file
    // does not replace the whole record.
    EXPECT_EQ(r.Configuration->PollingInterval, 60u);
}

TEST_F(FacadeTest, ConfigurationFileNameCanBeChosen) {
    Start("on 30 a2 -> cc c3");
    std::ofstream("mine.xml") << "<X><D name=\"Default\"><C name=\"Default\"><RetryCount>2</RetryCount></C></D></X>";
    ZLQIPMIInterfaceImpl ipmi;
    ASSERT_EQ(ipmi.Initialize(U("mine.xml")), 0);
    auto r = Request({0x30, 0xA2});
    EXPECT_EQ(ipmi.IPMIRequest(&r), 0);
    // The file's 2 applies in place of the built-in 5, which shows that the chosen name was read.
    EXPECT_EQ(Exchanges(), 2u);
}

TEST_F(FacadeTest, BadRecordsGive257AndReleaseWithoutSessionGives1) {
    Start("");
    ZLQIPMIInterfaceImpl ipmi;
    EXPECT_EQ(ipmi.IPMIRequest(nullptr), 257);
    EXPECT_TRUE(log.Has("Invalid parameter passed"));
    // Lengths 0 and 1 cannot hold the network function and the command byte; 256 and 4096 exceed
    // the largest request. All are refused before anything is sent.
    for (uint32_t length : {0u, 1u, 256u, 4096u}) {
        auto r = Request({0x06, 0x01});
        r.RequestLength = length;
        EXPECT_EQ(ipmi.IPMIRequest(&r), 257) << length;
    }
    EXPECT_EQ(Exchanges(), 0u);
    // Release also gives 1 after a working session, so the value does not tell a caller whether
    // there was one to close.
    EXPECT_EQ(ipmi.Release(), 1);
}

TEST_F(FacadeTest, RequestWithoutInitializeStartsTheSessionLazily) {
    Start("");
    ZLQIPMIInterfaceImpl ipmi;
    auto r = Request({0x06, 0x01});
    EXPECT_EQ(ipmi.IPMIRequest(&r), 0);
    EXPECT_EQ(r.Response[0], 0x07);
    // Three header bytes (network function, command, completion code) and 15 data bytes. The
    // answer's network function is the request's plus one, hence 0x07 for 0x06.
    EXPECT_EQ(r.ResponseLength, 18u);
    EXPECT_TRUE(runner.Commands().empty());  // the module check belongs to Initialize
}

TEST_F(FacadeTest, EachThreadGetsItsOwnSession) {
    Start("");
    ZLQIPMIInterfaceImpl ipmi;
    ASSERT_EQ(ipmi.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), 0);
    // Each worker writes its own slot and the main thread reads after the joins, so no lock is
    // needed.
    int results[2] = {-1, -1};
    std::latch bothDone(2);  // both threads alive at once: two thread identifiers
    auto work = [&](int i) {
        auto r = Request({0x06, 0x01});
        results[i] = ipmi.IPMIRequest(&r);
        bothDone.arrive_and_wait();
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    auto created = log.StartingWith("Creating session object for session ID = ");
    EXPECT_EQ(created.size(), 3u);  // main thread and the two workers
    EXPECT_EQ(std::set<std::string>(created.begin(), created.end()).size(), 3u);
    // Both workers have ended by now, yet their sessions and descriptors remain: a thread's end
    // does not close its session.
    EXPECT_EQ(ZLQIPMISessionHandler::GetInstance()->SessionCount(), 3u);
    EXPECT_EQ(sim->device.OpenDescriptors(), 3);
}

TEST_F(FacadeTest, NoDeviceGives257AfterTheOpenRounds) {
    Start("device none");
    auto started = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    ZLQIPMIInterfaceImpl ipmi;
    EXPECT_EQ(ipmi.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), 257);
    auto r = Request({0x06, 0x01});
    EXPECT_EQ(ipmi.IPMIRequest(&r), 257);  // never reaches a missing processor
    ::testing::internal::GetCapturedStderr();
    // Initialize and the request each go through 5 rounds over 3 device names: 2 times 15 opens.
    EXPECT_EQ(sim->device.OpenAttempts(), 30);
    // Ten rounds with a pause of 1000 ms after each.
    EXPECT_EQ(sim->clock.NowMs(), 10000u);
    // Real time stays under a second, which shows that the pauses went through the virtual clock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(FacadeTest, MissingDeviceIsTriedOncePerProcess) {
    Start("device none");
    ::testing::internal::CaptureStderr();
    {
        ZLQIPMIInterfaceImpl first;
        EXPECT_EQ(first.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), 257);
    }
    const int attempts = sim->device.OpenAttempts();
    ZLQIPMIInterfaceImpl second;
    // A new facade does not repeat the search, unlike the request in the test above, which tried
    // again through the same facade after its failed Initialize.
    EXPECT_EQ(second.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), 257);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(attempts, 15);
    EXPECT_EQ(sim->device.OpenAttempts(), attempts);  // no second round of opens and pauses
    EXPECT_EQ(sim->clock.NowMs(), 5000u);
}

TEST_F(FacadeTest, UnloadableModulesGiveOneBeforeAnySession) {
    Start("");
    // Replaces the fixture's runner, under which lsmod would succeed, with one where every command
    // fails.
    RecordingRunner failing{256};
    ScopedRunner install(failing);
    ZLQIPMIInterfaceImpl ipmi;
    EXPECT_EQ(ipmi.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), 1);
    EXPECT_EQ(sim->device.OpenAttempts(), 0);
    EXPECT_EQ(failing.CommandsStartingWith("modprobe").size(), 3u);
    // no module was loaded, so none is unloaded and no unload pause is made
    EXPECT_TRUE(failing.CommandsStartingWith("rmmod").empty());
    EXPECT_TRUE(sim->clock.Sleeps().empty());
}

TEST_F(FacadeTest, UnloadableModulesAreCheckedOncePerProcess) {
    Start("");
    RecordingRunner failing{256};
    ScopedRunner install(failing);
    {
        ZLQIPMIInterfaceImpl first;
        EXPECT_EQ(first.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), 1);
    }
    // Taken after the first owner is gone, so that commands and pauses from its destruction are
    // part of the baseline.
    const size_t commands = failing.Commands().size();
    const size_t pauses = sim->clock.Sleeps().size();
    ZLQIPMIInterfaceImpl again;
    EXPECT_EQ(again.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), 1);
    // The file-name overload consults the same memory as the record overload.
    EXPECT_EQ(again.Initialize(U("ZLQIPMIConfig.xml")), 1);
    EXPECT_EQ(failing.Commands().size(), commands);  // no lsmod, modprobe or rmmod again
    EXPECT_EQ(sim->clock.Sleeps().size(), pauses);   // and no unload pauses
    EXPECT_EQ(sim->device.OpenAttempts(), 0);
}

// Modules that Initialize has to load stay until the session has opened the
// device; the kernel then refuses to unload what the open device uses, and
// only modules whose load succeeded are unloaded (and paused for).
TEST_F(FacadeTest, ModulesItLoadsStayUntilTheDeviceIsOpen) {
    const std::vector<std::string> all{"ipmi_msghandler", "ipmi_devintf", "ipmi_si"};
    // loaded is the kernel's state at the start and loadable names the modules whose modprobe
    // works. unloads lists the rmmod commands attempted, whether or not the kernel obeys, and
    // loadedAfter is the state that results.
    struct Case {
        const char* name;
        const char* scenario;
        std::vector<std::string> loaded;
        std::vector<std::string> loadable;
        int result;
        std::vector<std::string> unloads;  // rmmod commands, in order
        std::vector<std::string> loadedAfter;
    } cases[] = {
        {"udev loaded all but ipmi_devintf", "", {"ipmi_msghandler", "ipmi_si"}, all, 0,
         {"rmmod ipmi_devintf > /dev/null 2>&1 "}, {"ipmi_msghandler", "ipmi_si", "ipmi_devintf"}},
        {"none loaded", "", {}, all, 0,
         {"rmmod ipmi_si > /dev/null 2>&1 ", "rmmod ipmi_devintf > /dev/null 2>&1 ",
          "rmmod ipmi_msghandler > /dev/null 2>&1 "},
         all},
        {"none loadable", "", {}, {}, 1, {}, {}},
        // a server without a controller: ipmi_si finds no interface
        {"no controller", "device none", {}, {"ipmi_msghandler", "ipmi_devintf"}, 257,
         {"rmmod ipmi_devintf > /dev/null 2>&1 ", "rmmod ipmi_msghandler > /dev/null 2>&1 "}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.scenario);
        KernelModules kernel(c.loaded, c.loadable);
        // Ties the module state to the simulated device, so that an open descriptor can keep
        // modules in use and a missing module can matter to the open.
        kernel.Attach(sim->device);
        ScopedRunner install(kernel);
        ::testing::internal::CaptureStderr();
        {
            ZLQIPMIInterfaceImpl ipmi;
            // The unloads are attempted while the session holds the device open. That is why
            // ipmi_devintf is still listed as loaded in the first case although rmmod was run for
            // it and Release comes later.
            EXPECT_EQ(ipmi.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), c.result);
            if (c.result == 0) {
                auto r = Request({0x06, 0x01});
                EXPECT_EQ(ipmi.IPMIRequest(&r), 0);
                EXPECT_EQ(r.Response[2], 0x00);
                ipmi.Release();
            }
        }
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(kernel.CommandsStartingWith("rmmod"), c.unloads);
        // One 3000 ms pause per rmmod expected: three for "none loaded", two for "no controller",
        // none for "none loadable".
        const std::vector<uint64_t> unloadPauses(c.unloads.size(), 3000);
        std::vector<uint64_t> pauses = sim->clock.Sleeps();
        // In the "no controller" case five open rounds add 1000 ms pauses, which would hide the
        // two unload pauses being compared.
        std::erase(pauses, 1000);  // the device-open rounds
        EXPECT_EQ(pauses, unloadPauses);
        EXPECT_EQ(kernel.Loaded(), c.loadedAfter);
        EXPECT_EQ(sim->device.OpenDescriptors(), 0);
    }
}

TEST_F(FacadeTest, ModulesLeftLoadedAreNotLoadedAgainByTheNextOwner) {
    Start("");
    KernelModules kernel({"ipmi_msghandler", "ipmi_si"}, {"ipmi_devintf"});
    kernel.Attach(sim->device);
    ScopedRunner install(kernel);
    // The first owner loads ipmi_devintf and its rmmod is refused because the device is open. The
    // second finds all three modules present, so the totals stay at one modprobe and one rmmod.
    // The device is opened twice because each owner releases its session.
    for (int owner = 0; owner < 2; ++owner) {
        ZLQIPMIInterfaceImpl ipmi;
        EXPECT_EQ(ipmi.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), 0);
        ipmi.Release();
    }
    EXPECT_EQ(kernel.CommandsStartingWith("modprobe").size(), 1u);
    EXPECT_EQ(kernel.CommandsStartingWith("rmmod").size(), 1u);
    EXPECT_EQ(sim->device.OpenAttempts(), 2);
}

TEST_F(FacadeTest, ReleasingOneOwnerKeepsTheSessionOfAnother) {
    Start("on 30 a2 -> cc c3");
    _ZLQIPMIConfiguration two{60, 5, 2, 10, 0, 0};
    ZLQIPMIInterfaceImpl keeper;
    ASSERT_EQ(keeper.Initialize(&two), 0);
    {
        ZLQIPMIInterfaceImpl passer;
        // Runs on the keeper's thread and so joins its session. The null record must not put the
        // default retry count of 5 in place of the keeper's 2.
        ASSERT_EQ(passer.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), 0);
    }
    EXPECT_FALSE(log.Has("ZLQIPMIInterfaceImpl::~ZLQIPMIInterfaceImpl() Leaving"));
    // The passer is destroyed by now, but the descriptor stays open while another owner is left.
    EXPECT_EQ(sim->device.OpenDescriptors(), 1);
    auto r = Request({0x30, 0xA2});
    EXPECT_EQ(keeper.IPMIRequest(&r), 0);
    EXPECT_EQ(Exchanges(), 2u);  // the keeper's retry count still applies
    EXPECT_EQ(sim->device.OpenAttempts(), 1);
    EXPECT_EQ(log.CountStartingWith("Creating session object"), 1u);

    // An owner that releases its session and goes leaves a session that is
    // opened again on the next request.
    {
        ZLQIPMIInterfaceImpl passer;
        // An explicit Release closes the thread's session even though the keeper still exists;
        // only destruction takes other owners into account.
        EXPECT_EQ(passer.Release(), 1);
    }
    EXPECT_EQ(sim->device.OpenDescriptors(), 0);
    auto again = Request({0x06, 0x01});
    // The keeper does not have to call Initialize again: its next request opens the device by
    // itself.
    EXPECT_EQ(keeper.IPMIRequest(&again), 0);
    EXPECT_EQ(again.Response[0], 0x07);
    EXPECT_EQ(sim->device.OpenDescriptors(), 1);
}

TEST_F(FacadeTest, LibraryLogsOnlyWithTheDebugMarker) {
    Start("");
    {
        ZLQIPMIInterfaceImpl ipmi;
        ASSERT_EQ(ipmi.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), 0);
    }
    EXPECT_FALSE(fs::exists("zlqipmi.log"));
    EXPECT_FALSE(fs::exists("zlqipmi_internal.log"));

    // The file is empty, so its presence alone turns logging on.
    std::ofstream("zelpdebuglog").close();
    {
        ZLQIPMIInterfaceImpl ipmi;
        ASSERT_EQ(ipmi.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), 0);
        auto r = Request({0x06, 0x01});
        EXPECT_EQ(ipmi.IPMIRequest(&r), 0);
        ipmi.Release();
    }
    // file_size throws when the file is missing, so this line also requires that the file was
    // created.
    EXPECT_EQ(fs::file_size("zlqipmi.log"), 0u);
    std::ifstream in("zlqipmi_internal.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Started Logging for ZLQIPMI Library"), std::string::npos);
    EXPECT_NE(text.find("IPMI Request :  0x06 0x01      IPMI Response : "), std::string::npos);
    EXPECT_NE(text.find("ZLQIPMIInterfaceImpl::~ZLQIPMIInterfaceImpl() Leaving"), std::string::npos);
    EXPECT_EQ(text.find("Entering IPMIProcessor::Init()\n\n"), std::string::npos);
}

}  // namespace
