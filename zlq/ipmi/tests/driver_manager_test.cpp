/*
 * Runs a DriverManager against scripted commands, virtual time and a captured log. A test sets
 * exit codes, asks the manager for the drivers inside an inner block, and checks the recorded
 * commands once the block has ended, because unloading happens when the manager is destroyed. The
 * answer is 0 when a session may be tried and 1 when it may not. The last test swaps in a runner
 * that raises a stop flag during a load, which the library reads through a process-wide query.
 */
#include "testing/ipmisim/ipmi_test_support.h"
#include "zlq/ipmi/driver_manager.h"
#include "zlq/ipmi/zlq_ipmi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace ipmisim;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Log lines are compared character by character, so the doubled space after lsmod and the trailing
// space must stay. The test appends the exit code, so a full line ends in "2>&1 , Exit code : 0".
const std::string kLsmodMsghandler = "Command lsmod  | grep ipmi_msghandler > /dev/null 2>&1 ";
const std::string kLsmodDevintf = "Command lsmod  | grep ipmi_devintf > /dev/null 2>&1 ";
const std::string kLsmodSi = "Command lsmod  | grep ipmi_si > /dev/null 2>&1 ";

class DriverManagerTest : public ::testing::Test {
protected:
    RecordingRunner runner{256};  // by default every command fails
    // Declared after runner and so destroyed before it: the installation must not outlive the
    // object it refers to.
    ScopedRunner installRunner{runner};
    VirtualClock clock;
    LogCapture log;
    void SetUp() override {
        // The sleeper is process-wide while clock is a member of this fixture. TearDown puts the
        // old one back before the members are destroyed, or the library would keep a pointer to a
        // dead clock.
        previousSleeper = &zlqipmi::Sleeper();
        zlqipmi::SetSleeper(&clock);
    }
    void TearDown() override { zlqipmi::SetSleeper(previousSleeper); }
    zlqipmi::IIPMISleeper* previousSleeper = nullptr;
};

TEST_F(DriverManagerTest, AllModulesPresentLoadsAndUnloadsNothing) {
    runner.When("lsmod", 0);
    {
        DriverManager manager;
        EXPECT_EQ(manager.IsIPMIDriverAvailable(), 0u);
        EXPECT_EQ(manager.IsIPMIDriverAvailable(), 0u);  // answered from the flag
    }
    // one lsmod run, no shell; the log still shows each module's check
    EXPECT_THAT(runner.Commands(), ElementsAre("lsmod"));
    EXPECT_THAT(log.StartingWith("Command lsmod"),
                ElementsAre(kLsmodMsghandler + ", Exit code : 0", kLsmodDevintf + ", Exit code : 0",
                            kLsmodSi + ", Exit code : 0"));
    EXPECT_TRUE(log.Has("Driver ipmi_si is loaded"));
    EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(DriverManagerTest, MissingModulesAreLoadedAndUnloadedInReverseOrder) {
    // Just the loads succeed. The rmmod commands keep the default 256, which shows that a failing
    // unload does not stop the ones after it.
    runner.When("modprobe", 0);
    {
        DriverManager manager;
        EXPECT_EQ(manager.IsIPMIDriverAvailable(), 0u);
        EXPECT_THAT(runner.CommandsStartingWith("modprobe"),
                    ElementsAre("modprobe ipmi_msghandler > /dev/null 2>&1 ",
                                "modprobe ipmi_devintf > /dev/null 2>&1 ",
                                "modprobe ipmi_si > /dev/null 2>&1 "));
        EXPECT_THAT(runner.CommandsStartingWith("rmmod"), IsEmpty());
    }
    EXPECT_THAT(runner.CommandsStartingWith("rmmod"),
                ElementsAre("rmmod ipmi_si > /dev/null 2>&1 ", "rmmod ipmi_devintf > /dev/null 2>&1 ",
                            "rmmod ipmi_msghandler > /dev/null 2>&1 "));
    // One pause of 3000 ms for each unload, 9000 ms of virtual time in all.
    EXPECT_EQ(clock.Sleeps(), (std::vector<uint64_t>{3000, 3000, 3000}));
    EXPECT_TRUE(log.Has("Unloaded IPMI driver ipmi_si since it is already loaded"));
}

TEST_F(DriverManagerTest, OnlyMissingModulesAreLoadedAndLaterUnloaded) {
    runner.When("grep ipmi_msghandler", 0);
    runner.When("modprobe ipmi_devintf", 0);
    {
        DriverManager manager;
        // ipmi_si missing and its load failing: the device opening decides.
        EXPECT_EQ(manager.IsIPMIDriverAvailable(), 0u);
    }
    EXPECT_THAT(runner.CommandsStartingWith("modprobe"),
                ElementsAre("modprobe ipmi_devintf > /dev/null 2>&1 ", "modprobe ipmi_si > /dev/null 2>&1 "));
    // only the module this manager did load goes again, after one pause
    EXPECT_THAT(runner.CommandsStartingWith("rmmod"), ElementsAre("rmmod ipmi_devintf > /dev/null 2>&1 "));
    EXPECT_EQ(clock.Sleeps(), (std::vector<uint64_t>{3000}));
}

TEST_F(DriverManagerTest, NoModuleAndNoLoadGivesOneAndUnloadsNothing) {
    {
        DriverManager manager;
        // The 1 needs every load to fail: in the test before, one successful load was enough for 0
        // although ipmi_si stayed missing. A failed load does not end the series either, so three
        // are counted.
        EXPECT_EQ(manager.IsIPMIDriverAvailable(), 1u);
        EXPECT_EQ(runner.CommandsStartingWith("modprobe").size(), 3u);
        EXPECT_TRUE(log.Has("Command : modprobe ipmi_si > /dev/null 2>&1 , exit code : 256"));
    }
    EXPECT_THAT(runner.CommandsStartingWith("rmmod"), IsEmpty());
    EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(DriverManagerTest, EsxAndEsxiHostsRunNoCommand) {
    for (unsigned code : {18u, 19u}) {
        FakeHost host(code);
        ScopedHost installHost(host);
        {
            DriverManager manager;
            EXPECT_EQ(manager.IsIPMIDriverAvailable(), 0u);
        }
        EXPECT_THAT(runner.Commands(), IsEmpty()) << code;
        EXPECT_TRUE(log.Has("Detected the system as ESX and hence blacklisting the checks for loading the driver on Linux Operating System"));
    }
}

// Runs every command as a success, and once a module load has run, answers
// that a stop was requested.
bool gStopAsked = false;
bool StopAsked() { return gStopAsked; }

class StopDuringFirstLoad final : public zlqipmi::IIPMICommandRunner {
public:
    // The flag goes up before the 0 is returned, so the load that triggers the stop still counts
    // as successful and has to be undone. rfind with position 0 matches at the start of the text
    // only.
    int Run(const std::string& commandLine) override {
        commands.push_back(commandLine);
        if (commandLine.rfind("modprobe", 0) == 0) gStopAsked = true;
        return 0;
    }
    int Capture(const std::vector<std::string>& argv, std::string& output) override {
        // Keeps the program name alone, which is why the expected list shows a bare "lsmod". An
        // empty argv would throw here.
        commands.push_back(argv.at(0));
        output.clear();  // no module loaded
        return 0;
    }
    std::vector<std::string> commands;
};

// A stop request that comes while the first module loads: no further
// module is loaded (a load is no clean-up), the one loaded is unloaded
// again, and no session is started after it.
TEST_F(DriverManagerTest, AStopRequestEndsTheLoadsAndOnlyWhatWasLoadedIsUnloaded) {
    StopDuringFirstLoad stopping;
    ScopedRunner installStopping(stopping);
    gStopAsked = false;
    zlqipmi::SetStopQuery(StopAsked);
    {
        DriverManager manager;
        // One load succeeded, yet the answer is 1, because the stop overrides it.
        EXPECT_EQ(manager.IsIPMIDriverAvailable(), 1u);
    }
    EXPECT_THAT(stopping.commands, ElementsAre("lsmod", "modprobe ipmi_msghandler > /dev/null 2>&1 ",
                                               "rmmod ipmi_msghandler > /dev/null 2>&1 "));
    stopping.commands.clear();
    {
        ZLQIPMIInterfaceImpl facade;
        // The flag is still up, so Initialize refuses before its first command; not even lsmod
        // runs.
        EXPECT_EQ(facade.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), ZLQIPMI_DRIVER_NOT_LOADABLE);
    }
    EXPECT_THAT(stopping.commands, IsEmpty());
    EXPECT_FALSE(zlqipmi::DriversKnownUnavailable()) << "a stop says nothing of the host";
    // The query is process-wide and gStopAsked is still true, so leaving it set would make later
    // tests in this process see a stop.
    zlqipmi::SetStopQuery(nullptr);
}

}  // namespace
