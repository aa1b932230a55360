// The action runner with a scripted identity service and small shell
// scripts standing in for the engine and the install-phase commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"
#include "cm_selfextractable/tests/test_support.h"
#include "identity/testing/fake_identity_services.h"

namespace {

// A stand-in engine: records its arguments and whether the debug marker
// exists, writes the document named after "-o" and exits as its scenario
// file says.
const char *kFakeEngine = R"SH(#!/bin/sh
echo "$* marker=$([ -e zelpdebuglog ] && echo yes || echo no)" >> calls.txt
out=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-o" ]; then out="$2"; fi
  shift
done
if [ -n "$out" ]; then
  printf '%s' '<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en"><Device  componentID="104271" display="Backplane" ><Application componentType="FRMW" version="1.1.0" display="Backplane"/></Device></SVMInventory>' > "$out"
fi
[ -f sleep.txt ] && sleep "$(cat sleep.txt)"
[ -f stdout.txt ] && cat stdout.txt
exit "$(cat exit.txt 2>/dev/null || echo 0)"
)SH";

// Builds a configuration with an inventory and an execution plug-in, both started through
// engine.sh. execution_extra is added to the end of the unforced update command only, and phases
// is inserted as further Plugin elements after the two fixed ones.
std::string rvx_config(const std::string &execution_extra = "", const std::string &phases = "")
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<RVXConfig SchemaVersion="1.0">
  <Runtime><OperatingSystem>lx</OperatingSystem></Runtime>
  <CopyRequired>0</CopyRequired>
  <Plugins>
    <Plugin type="1" description="Inventory" timeout="30">
      <Startfile>engine.sh</Startfile>
      <CliToFile><Command>engine.sh -i -o inv.xml</Command><Output>inv.xml</Output></CliToFile>
    </Plugin>
    <Plugin type="2" description="Execution" timeout="30">
      <Startfile>engine.sh</Startfile>
      <CliToFile><Command>engine.sh -u -o update.xml)" +
           execution_extra + R"(</Command><Output>update.xml</Output></CliToFile>
      <CliforceToFile><Command>engine.sh -u -f -o update.xml</Command><Output>update.xml</Output></CliforceToFile>
    </Plugin>
)" + phases + R"(
  </Plugins>
</RVXConfig>
)";
}

// package.xml as the readers expect it: UTF-16LE with a byte-order mark.
std::string utf16_package(const std::string &component_type, const std::string &category)
{
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<SoftwareComponent releaseID=\"T1\" "
                             "vendorVersion=\"1.2.0\"><ComponentType value=\"" +
                             component_type + "\"/><Category value=\"" + category + "\"/></SoftwareComponent>\n";
    std::string out = "\xFF\xFE";
    // Each character is followed by a zero byte, so "<" becomes the bytes 3C 00. This is right for
    // ASCII text only, which is all the tests pass in.
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

// Each test works in a scratch folder of its own that is also the current directory, because the
// fake engine reads and writes its scenario files by relative name. A test steers the engine
// through exit.txt, sleep.txt and stdout.txt and learns from calls.txt how it was started.
class ActionRunner : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        write_text(dir_.file("engine.sh"), kFakeEngine);
        ::chmod(dir_.file("engine.sh").c_str(), 0755);
        write_text(dir_.file("RVXConfig.xml"), rvx_config());
    }
    // Runs before the members are destroyed, so the process has left the scratch folder by the
    // time dir_ goes.
    void TearDown() override { std::filesystem::current_path(start_); }

    // The tests read an empty text as "the engine was not started", which relies on read_text
    // giving "" for a file that does not exist.
    std::string calls() const { return read_text(dir_.file("calls.txt")); }
    // Keeps only the result code; the reasons of the ActionResult are dropped.
    std::uint8_t run(const std::string &action, bool force = false)
    {
        return execute_action(action, dir_.str(), force, new_action_invoker("en")).code;
    }

    ScratchDir dir_;
    std::filesystem::path start_;
    // Declared before scope_, which is built on it; members are destroyed in reverse order, so the
    // scope ends while the fake still exists.
    FakeIdentityServices fake_;
    ScopedIdentityServices scope_{fake_};
};

} // namespace

TEST_F(ActionRunner, LockedSystemIsRefusedBeforeAnythingRuns)
{
    // The branding type alone would lead to the permission check, as the next test shows, so the
    // empty call list proves that the lock is looked at first.
    sebrand_info()->is_locked = true;
    sebrand_info()->branding_type = SEBTStringRebrand;
    EXPECT_EQ(run(kActionInventory), 185);
    EXPECT_EQ(calls(), "");                        // no engine start
    EXPECT_TRUE(fake_.calls.empty());              // no permission check
    EXPECT_FALSE(std::filesystem::exists(dir_.file("zelpdebuglog")));
}

TEST_F(ActionRunner, RefusingPermissionWordGives173WithoutEngineStart)
{
    sebrand_info()->branding_type = SEBTStringRebrand;
    fake_.pm_flags = 0;
    EXPECT_EQ(run(kActionInventory), 173);
    EXPECT_EQ(calls(), "");
    // The whole list is compared, so the order counts too: the system type is asked for before the
    // permission word.
    EXPECT_EQ(fake_.calls, (std::vector<std::string>{"get_is_system_tarnex", "GetPMUpdateControlFlags"}));
}

TEST_F(ActionRunner, PermissionWordsAgainstAControllerPackage)
{
    write_text(dir_.file("package.xml"), utf16_package("FRMW", "Kavlo with Varnel Controller"));
    struct Case {
        std::int32_t word;
        std::uint8_t expected;
    } cases[] = {{0x1, 173}, {0x5, 173}, {0x9, 173}, {0xD, 0}, {0xF, 0}};
    // The brand record is shared state, so it is reset on each pass to keep one case from
    // influencing the next.
    for (const auto &c : cases) {
        *sebrand_info() = SEBrandInfo{};
        sebrand_info()->branding_type = SEBTCompleteRebrand;
        fake_.pm_flags = c.word;
        EXPECT_EQ(run(kActionInventory), c.expected) << c.word;
    }
    // Only the permitted words started the engine.
    EXPECT_EQ(calls(), "-i -o inv.xml marker=yes\n-i -o inv.xml marker=yes\n");
}

TEST_F(ActionRunner, TarnexControllerNotKavloOrNotReadySkipsTheCheck)
{
    sebrand_info()->branding_type = SEBTStringRebrand;
    fake_.tarnex = true;
    for (std::int32_t word : {0x0, 0x10}) {  // not Kavlo; Kavlo but not ready
        fake_.idmodule_flags = word;
        EXPECT_EQ(run(kActionInventory), 0) << word;
    }
    // 0x30 is the 0x10 of the loop above with 0x20 added. The refusal adds no line to calls.txt,
    // which therefore still holds just the two starts from the loop.
    fake_.idmodule_flags = 0x30;  // Kavlo, ready, updates not allowed
    EXPECT_EQ(run(kActionInventory), 173);
    EXPECT_EQ(calls(), "-i -o inv.xml marker=yes\n-i -o inv.xml marker=yes\n");
}

TEST_F(ActionRunner, DefaultBrandingRunsTheInventoryWithoutPermissions)
{
    EXPECT_EQ(run(kActionInventory), 0);
    // Other identity queries are allowed here; only the permission query must be absent.
    EXPECT_TRUE(fake_.calls.empty() ||
                std::find(fake_.calls.begin(), fake_.calls.end(), "GetPMUpdateControlFlags") == fake_.calls.end());
    EXPECT_EQ(calls(), "-i -o inv.xml marker=yes\n");
    // The engine saw the marker while it ran (marker=yes), so its absence now shows that the run
    // removed it afterwards.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("zelpdebuglog")));
    // The engine reported no OperatingSystem and no BIOS: both are added.
    const std::string sp = read_text(dir_.file("sp_inv.xml"));
    EXPECT_NE(sp.find("<OperatingSystem osVendor=\""), std::string::npos) << sp;
    EXPECT_NE(sp.find("<Device componentID=\"159\" display=\"BIOS\">"), std::string::npos) << sp;
    // The engine's document has no System element, and none may be added along with the other two.
    EXPECT_EQ(sp.find("<System "), std::string::npos) << sp;
}

TEST_F(ActionRunner, UpdateExitStatusesAreMapped)
{
    // Exit statuses 0 and 2 pass through, 88 becomes 18, and 7 falls back to 1. The forced case
    // also shows that the CliforceToFile command is chosen, by the -f in its call.
    struct Case {
        const char *exit;
        bool force;
        std::uint8_t expected;
        const char *call;
    } cases[] = {
        {"0", false, 0, "-u -o update.xml marker=yes\n"},
        {"2", false, 2, "-u -o update.xml marker=yes\n"},
        {"88", true, 18, "-u -f -o update.xml marker=yes\n"},
        {"7", false, 1, "-u -o update.xml marker=yes\n"},
    };
    for (const auto &c : cases) {
        // The engine appends to calls.txt, so the file is removed before each case to leave a
        // single line to compare.
        std::filesystem::remove(dir_.file("calls.txt"));
        write_text(dir_.file("exit.txt"), c.exit);
        EXPECT_EQ(run(kActionExecution, c.force), c.expected) << c.exit;
        EXPECT_EQ(calls(), c.call);
        EXPECT_FALSE(std::filesystem::exists(dir_.file("zelpdebuglog")));
    }
}

TEST_F(ActionRunner, UpdatePastItsLimitCountsAsFailure)
{
    write_text(dir_.file("RVXConfig.xml"), [] {
        std::string c = rvx_config();
        // The text must match rvx_config exactly: if it is not found, replace throws
        // std::out_of_range and the test fails.
        std::size_t at = c.find("description=\"Execution\" timeout=\"30\"");
        c.replace(at, std::string("description=\"Execution\" timeout=\"30\"").size(),
                  "description=\"Execution\" timeout=\"1\"");
        return c;
    }());
    // Five seconds of sleep exceed the limit of one. The engine writes its document before it
    // sleeps and would exit with 0, so the 1 comes from the limit alone.
    write_text(dir_.file("sleep.txt"), "5");
    EXPECT_EQ(run(kActionExecution), 1);
}

TEST_F(ActionRunner, RedirectTokenCutsTheCommandAndStoresTheOutput)
{
    // The configured command is cut before " > ", so the engine sees no
    // "-o"; what it prints becomes the result file.
    write_text(dir_.file("RVXConfig.xml"), rvx_config(" > ignored | x"));
    write_text(dir_.file("stdout.txt"), "<SVMExecution lang=\"en\"/>");
    ::unlink(dir_.file("update.xml").c_str());
    EXPECT_EQ(run(kActionExecution), 0);
    EXPECT_EQ(read_text(dir_.file("calls.txt")), "-u -o update.xml marker=yes\n");
    // The engine was given "-o update.xml" and wrote its inventory document there, so this holds
    // only if the captured output replaces that file afterwards.
    EXPECT_EQ(read_text(dir_.file("update.xml")), "<SVMExecution lang=\"en\"/>");

    // A document far larger than the logs keep of an output is stored whole.
    const std::string large = "<SVMExecution lang=\"en\"><!--" + std::string(100000, 'x') + "--></SVMExecution>";
    write_text(dir_.file("stdout.txt"), large);
    EXPECT_EQ(run(kActionExecution), 0);
    EXPECT_EQ(read_text(dir_.file("update.xml")), large);
}

TEST_F(ActionRunner, InstallPhasesWithoutCommandRunNothing)
{
    // The basic configuration has no plug-in for either phase, which gives 1 without a start of
    // the engine.
    EXPECT_EQ(run(kActionPreInstall), 1);
    EXPECT_EQ(run(kActionPostInstall), 1);
    EXPECT_EQ(calls(), "");

    write_text(dir_.file("RVXConfig.xml"),
               rvx_config("", R"(<Plugin type="4" description="PreInstall" timeout="30">
      <CliToStdout><Command>engine.sh pre</Command></CliToStdout></Plugin>)"));
    // An install phase hands the exit status 3 back unchanged, whereas an update turns an unlisted
    // status such as 7 into 1.
    write_text(dir_.file("exit.txt"), "3");
    EXPECT_EQ(run(kActionPreInstall), 3);
    // Install phases do not create the debug marker.
    EXPECT_EQ(calls(), "pre marker=no\n");
}

TEST_F(ActionRunner, QuietPassthroughUpdateLeavesTheSubstituteDocument)
{
    // The passthrough text and the selective argument take the place of the configured command, so
    // the engine gets no "-o" and writes no document. Whatever the two files hold at the end comes
    // from the action runner.
    ActionInvoker invoker = new_action_invoker("en");
    set_passthrough(invoker, "--custom", false);
    invoker.selective_update_argument = "-s dev.a";
    EXPECT_EQ(execute_action(kActionExecution, dir_.str(), false, invoker).code, 0);
    // The startfile, the passthrough text and the selective-update argument.
    EXPECT_EQ(calls(), "--custom -s dev.a marker=yes\n");
    // The exit status in the message is 0 because no exit.txt exists. The text is compared byte
    // for byte, including the tab before the comma.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><SVMExecution lang=\"en\"><SPStatus result = \"true\"><Message "
        "id=\"0\">\"Update Execution: Return code: 30\t,IE Exit code: exit status: 0\"</Message></SPStatus>"
        "</SVMExecution>";
    EXPECT_EQ(read_text(dir_.file("Output.xml")), expected);
    EXPECT_EQ(read_text(dir_.file("update.xml")), expected);
}
