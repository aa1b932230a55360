// The controller queries of the brand record against the simulated
// controller: completion-code tables, answer decoding and the interface's
// life cycle.
#include "identity/cm_lockdown_mgr/ipmi_brand_details.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "testing/ipmisim/ipmi_test_support.h"

using namespace ipmisim;

namespace {

// A controller for one case, with the shared interface opened around it.
class ipmi_brand : public ::testing::Test {
protected:
    void SetUp() override { runner.When("lsmod", 0); }
    // Runs before the members are destroyed, so the shared interface is closed while the simulator
    // and the runner it uses still exist.
    void TearDown() override { ReleaseIPMILibrary(); }

    void Start(const std::string &scenario)
    {
        // The interface is released first because it is open on the old simulator; the new one
        // must be in place before initialisation opens the device again.
        ReleaseIPMILibrary();
        sim.reset();
        sim = std::make_unique<ScopedSimulator>(ParsedScenario(scenario));
        // A failed ASSERT leaves only this helper, not the calling test, which would then go on
        // without an open interface.
        ASSERT_TRUE(InitIPMILibrary());
    }
    // Counts from the last Start, as each one brings a new simulator. The result is a copy and
    // stays valid after the simulator is replaced.
    std::vector<Request> Received() const { return sim->controller.Received(); }

    // The malloc'd text as a value; nullopt for null.
    static std::optional<std::string> Take(char *text)
    {
        // Keeps null apart from an empty text: the queries return null for a failure and "" for a
        // name that is present but empty.
        if (text == nullptr)
            return std::nullopt;
        std::string value(text);
        // The caller owns the text, so it is released here, after the copy has been taken.
        std::free(text);
        return value;
    }

    RecordingRunner runner{0};
    ScopedRunner installRunner{runner};
    LogCapture log;
    std::unique_ptr<ScopedSimulator> sim;
};

TEST_F(ipmi_brand, PersonalityModuleStatusFollowsTheCompletionCode)
{
    // The status is the third data byte, taken as unsigned: ff gives 255, not -1. Codes 01, 03 and
    // c1 and a failed send count as no module, 05 gives 1, and the other codes tried give -1.
    struct Case {
        const char *answer;
        int expected;
    } cases[] = {
        {"data 00 00 03", 3}, {"data 00 00 ff", 255}, {"cc 01", 0},  {"cc 03", 0},    {"cc c1", 0},
        {"cc 05", 1},         {"cc 02", -1},          {"cc cc", -1}, {"sendfail", 0},
    };
    for (const Case &c : cases) {
        Start(std::string("on 30 a9 12 -> ") + c.answer);
        EXPECT_EQ(GetPMStatus(), c.expected) << c.answer;
        ASSERT_FALSE(Received().empty());
        // The request is recorded even when sending is set to fail, so its bytes can be checked
        // for each case.
        EXPECT_EQ(HexBytes(Received().back().data), "12 00 00 00") << c.answer;
    }
    EXPECT_TRUE(log.Has("Entered GetPMStatus Command "));
}

TEST_F(ipmi_brand, SystemIdIsFourUpperCaseDigits)
{
    // The id follows the first data byte with its low byte first: 66 0c is 0x0C66. Small values
    // are padded to four digits, so ab 00 gives "00AB"; a failure gives null, not "0000".
    struct Case {
        const char *answer;
        std::optional<std::string> expected;
    } cases[] = {
        {"data 01 66 0c", "0C66"}, {"data 01 00 00", "0000"},  {"data 01 ab 00", "00AB"},
        {"cc c1", std::nullopt},   {"sendfail", std::nullopt},
    };
    for (const Case &c : cases) {
        Start(std::string("on 06 59 00 c9 -> ") + c.answer);
        EXPECT_EQ(Take(GetDefaultSystemID()), c.expected) << c.answer;
        EXPECT_EQ(HexBytes(Received().back().data), "00 c9 00 00");
    }
    EXPECT_TRUE(log.Has("System ID is 0C66"));
}

TEST_F(ipmi_brand, TarnexIsGenerationSixtyToSixtyTwo)
{
    // The generation is the sixth data byte. 5f and 63 stand just outside the accepted range on
    // both sides, and the c1 case shows that a failing completion code overrules data that would
    // match.
    struct Case {
        const char *answer;
        bool expected;
    } cases[] = {
        {"data 00 00 00 00 00 60", true},
        {"data 00 00 00 00 00 61", true},
        {"data 00 00 00 00 00 62", true},
        {"data 00 00 00 00 00 5f", false},
        {"data 00 00 00 00 00 63", false},
        {"cc c1 data 00 00 00 00 00 60", false},
        {"sendfail", false},
    };
    for (const Case &c : cases) {
        Start(std::string("on 30 bd -> ") + c.answer);
        EXPECT_EQ(check_is_system_Tarnex(), c.expected) << c.answer;
    }
    // The code is logged in decimal: 0x60 is 96.
    EXPECT_TRUE(log.Has("System Gen code = 96\n"));
}

TEST_F(ipmi_brand, LockdownKeepsTheLastKnownStateOnFailures)
{
    // The steps depend on their order, because the last known state survives the release and
    // reopening done by Start. The locked answer comes first so that the two kept results after it
    // differ from an unlocked default.
    struct Step {
        const char *answer;
        LockdownStatus expected;
    } steps[] = {
        {"data 00 00 00 00 00 00 00 01", {1, 0}},
        {"sendfail", {1, 0}}, // not transported: kept
        {"cc 02", {1, 0}},    // unexplained code: kept
        {"cc c1", {0, 0xC1}}, // state unknown: counted as not locked
        {"silent", {0, 0xC1}},
        {"cc 05", {0, 0x05}},
        {"data 00 00 00 00 00 00 00 00", {0, 0}},
    };
    for (const Step &s : steps) {
        Start(std::string("on 30 d0 01 29 08 -> ") + s.answer);
        // Called once per step and held in a variable, since each call may change the remembered
        // state.
        LockdownStatus got = getlockdownstatus();
        EXPECT_EQ(got.locked, s.expected.locked) << s.answer;
        EXPECT_EQ(got.error, s.expected.error) << s.answer;
        EXPECT_EQ(HexBytes(Received().back().data), "01 29 08 00 00 00");
    }
    // The closing line must be logged once per call, whichever way the query ended.
    EXPECT_EQ(log.CountStartingWith("Exiting getlockdownstatus function"), std::size(steps));
}

TEST_F(ipmi_brand, ProductNamesAreCopiedUpToTheFirstZero)
{
    // The name starts after two leading bytes and stops at the zero, so the two bytes behind it
    // must not appear. Selector 13 asks for the default name and 14 for the brand's own.
    Start("use identity-branded\n"
          "on 30 a9 13 -> data 00 00 4d 6f 64 65 6c 20 51 37 00 58 58");
    EXPECT_EQ(Take(GetProductName()), "Aster R9");
    EXPECT_EQ(Take(GetDefaultProductName()), "Model Q7");
    EXPECT_TRUE(log.Has("Product Name is Aster R9"));
    EXPECT_TRUE(log.Has("Default Product Name is Model Q7"));

    Start("on 30 a9 14 -> data 00 00 00");
    EXPECT_EQ(Take(GetProductName()), ""); // empty, not null
    Start("on 30 a9 14 -> cc c1");
    EXPECT_EQ(Take(GetProductName()), std::nullopt);
    // An answer larger than the reader accepts is refused as a whole; no shortened name is
    // returned.
    Start("on 30 a9 13 -> oversize 300");
    EXPECT_EQ(Take(GetDefaultProductName()), std::nullopt);
    // A name without its zero byte that fills the whole answer ends inside
    // the record.
    std::string longest = "on 30 a9 14 -> data 00 00";
    // With the two leading bytes this makes 252 data bytes and no zero among them, so the copy has
    // to stop by the answer's length and return exactly 250 letters.
    for (int i = 0; i < 250; ++i)
        longest += " 41";
    Start(longest);
    EXPECT_EQ(Take(GetProductName()), std::string(250, 'A'));
}

TEST_F(ipmi_brand, ResetIsSentWhateverTheAnswer)
{
    // True means that the request was transported. A completion code is only logged, even an error
    // such as d5; just the failed send below gives false.
    for (const char *answer : {"cc 00", "cc d5", "cc c1"}) {
        Start(std::string("on 06 02 -> ") + answer);
        EXPECT_TRUE(send_kavlo_reset_cmd()) << answer;
        EXPECT_EQ(Received().back().netfn, 0x06);
        EXPECT_EQ(Received().back().cmd, 0x02);
        EXPECT_TRUE(Received().back().data.empty());
    }
    EXPECT_TRUE(log.Has("Cold reset completion code 0xD5"));
    Start("on 06 02 -> sendfail");
    EXPECT_FALSE(send_kavlo_reset_cmd());
}

TEST_F(ipmi_brand, TheIdentitySetsDescribeFourServers)
{
    // Checks the scenario sets that other tests build on. The locked server comes before the
    // Tarnex one, so the latter's unlocked result must come from its own answer and not from the
    // remembered state.
    struct Case {
        const char *set;
        int status;
        bool locked;
        bool tarnex;
    } cases[] = {
        {"identity", 0, false, false},
        {"identity-branded", 2, false, false},
        {"identity-locked", 0, true, false},
        {"identity-tarnex", 0, false, true},
    };
    for (const Case &c : cases) {
        Start(std::string("use ") + c.set);
        EXPECT_EQ(GetPMStatus(), c.status) << c.set;
        EXPECT_EQ(getlockdownstatus().locked, c.locked ? 1u : 0u) << c.set;
        EXPECT_EQ(check_is_system_Tarnex(), c.tarnex) << c.set;
        EXPECT_EQ(Take(GetDefaultSystemID()), "0C66") << c.set;
    }
}

TEST_F(ipmi_brand, LifeCycleOfTheSharedInterface)
{
    ReleaseIPMILibrary();
    EXPECT_EQ(ReleaseIPMILibrary(), 1); // without an interface: nothing to do
    EXPECT_EQ(ReleaseIPMILibrary(), 1);

    // Built directly instead of through Start, which would also open the interface.
    sim = std::make_unique<ScopedSimulator>(ParsedScenario("use identity"));
    // Without an interface nothing is sent; every query reports failure.
    EXPECT_EQ(GetPMStatus(), 0);
    EXPECT_FALSE(check_is_system_Tarnex());
    EXPECT_EQ(Take(GetDefaultSystemID()), std::nullopt);
    // The values above could also come from a controller that answers with errors; the empty list
    // proves that it was never asked.
    EXPECT_TRUE(Received().empty());

    ASSERT_TRUE(InitIPMILibrary());
    ASSERT_TRUE(InitIPMILibrary()); // the same object, initialised again
    // Initialising twice must not leave a second descriptor open. A single release then closes the
    // device, so the calls are not counted against each other.
    EXPECT_EQ(sim->device.OpenDescriptors(), 1);
    EXPECT_EQ(GetPMStatus(), 0);
    EXPECT_EQ(ReleaseIPMILibrary(), 1);
    EXPECT_EQ(sim->device.OpenDescriptors(), 0);
    EXPECT_EQ(runner.CommandsStartingWith("lsmod").size(), 2u); // one listing per initialisation
}

TEST_F(ipmi_brand, FailedInitialisationIsLoggedAndLaterRetried)
{
    // Start can't be used here, since it asserts that initialisation succeeds.
    sim = std::make_unique<ScopedSimulator>(ParsedScenario("device none"));
    EXPECT_FALSE(InitIPMILibrary());
    EXPECT_TRUE(log.Has("ZLQ IPMI Intialization Failed\n"));
    // After a failed initialisation a query behaves as it does without an interface and reports no
    // module.
    EXPECT_EQ(GetPMStatus(), 0);
    ReleaseIPMILibrary();
    sim.reset();
    sim = std::make_unique<ScopedSimulator>(ParsedScenario("use identity-branded"));
    ASSERT_TRUE(InitIPMILibrary());
    EXPECT_EQ(GetPMStatus(), 2);
}

TEST_F(ipmi_brand, UnloadableModulesAreTriedOnce)
{
    RecordingRunner failing{256};
    // Replaces the fixture's runner inside this test, so the module commands fail.
    ScopedRunner install(failing);
    sim = std::make_unique<ScopedSimulator>(ParsedScenario("use identity"));
    EXPECT_FALSE(InitIPMILibrary());
    ReleaseIPMILibrary();
    // Taken after the first attempt. The second must add no command although the interface was
    // released in between, so the failure is remembered outside the interface object.
    const auto commands = failing.Commands().size();
    EXPECT_FALSE(InitIPMILibrary());
    ReleaseIPMILibrary();
    EXPECT_EQ(failing.Commands().size(), commands);
    // The device is not touched when its modules can't be loaded.
    EXPECT_EQ(sim->device.OpenAttempts(), 0);
}

TEST_F(ipmi_brand, BrandInformationPathOpensAndClosesTheSecureSession)
{
    // The first answer carries a two-byte handle, 34 12, which the next two requests must send
    // back in the same order: one for the secure update, one to end the session.
    Start("on 30 a2 21 fa -> data 00 00 34 12\n"
          "on 30 a2 23 -> cc 00\n"
          "on 30 a2 01 -> cc 00");
    EXPECT_EQ(GetBrandInformationPath(), 0);
    auto r = Received();
    // Stops the test before the indexing below if a request is missing.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(HexBytes(r[0].data), "21 fa 00 07 00 00 00 00 00 00");
    EXPECT_EQ(HexBytes(r[1].data), "23 34 12 00 00 00 00");
    EXPECT_EQ(HexBytes(r[2].data), "01 34 12 00 00");
    // The wait goes through the simulated clock, so it is checked without slowing the test.
    EXPECT_EQ(sim->clock.Sleeps(), std::vector<uint64_t>{3000});
    EXPECT_TRUE(log.Has("GetBrandInformationPath: SecureMaserUpdate & EndMaserUpdate Successful"));

    Start("on 30 a2 21 fa -> cc c1");
    // The result is 0 here as well, so only the log and the number of requests tell how far the
    // sequence got.
    EXPECT_EQ(GetBrandInformationPath(), 0);
    EXPECT_TRUE(log.Has("GetBrandInformationPath:Begin Secure Maser Update Command Failed"));
    Start("on 30 a2 21 fa -> data 00 00 34 00");
    EXPECT_EQ(GetBrandInformationPath(), 0);
    EXPECT_EQ(Received().size(), 1u); // a handle with a zero byte ends it
    // Both later requests fail. The message about ending the session shows that closing it is
    // still attempted after the secure update could not be sent.
    Start("on 30 a2 21 fa -> data 00 00 34 12\non 30 a2 23 -> sendfail\non 30 a2 01 -> sendfail");
    EXPECT_EQ(GetBrandInformationPath(), 0);
    EXPECT_TRUE(log.Has("GetBrandInformationPath: EndMaserUpdate IPMIRequest Failed"));
}

} // namespace
