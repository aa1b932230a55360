// The inventory run: completion into sp_inv.xml, the operating-system
// facts, redirect cutting and the passthrough substitute document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cm_action_invoker/cm_cmd_execute.h"
#include "cm_action_invoker/inventory_run.h"
#include "identity/testing/fake_identity_services.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty string, so a missing file shows up as a failed
// comparison and not as an error here.
std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing parent folders and replaces earlier content. The temporary stream closes at the
// end of the statement, so the text is on disk before the caller goes on.
void put(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Gives each test its own folder as the current directory, because the code under test is handed
// bare names such as inv.xml. The identity services are replaced by a fake for as long as the
// fixture lives.
class InventoryRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name together keep test processes that run at the same time out of
        // each other's folders.
        dir_ = fs::temp_directory_path() /
               ("invrun_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier process with the same id would otherwise bring in old files,
        // and a stale sp_inv.xml could satisfy or break a check.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        start_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override
    {
        // Go back first: removing the folder while it is the current directory would leave the
        // process without a valid one, and the next SetUp reads current_path().
        fs::current_path(start_);
        fs::remove_all(dir_);
    }
    // An RVXConfig.xml whose inventory plug-in runs a shell script of the
    // folder (the first word of command) writing inv.xml.
    void inventory_plugin(const std::string &command, const std::string &script_body)
    {
        // For "quiet.sh -i -o inv.xml" this gives "quiet.sh". A command without a blank is taken
        // whole, since find then returns npos.
        const std::string script = command.substr(0, command.find(' '));
        put(dir_ / "RVXConfig.xml", "<?xml version=\"1.0\"?><RVXConfig><Plugins>\n"
                                    "<Plugin type=\"1\" description=\"Inventory\" timeout=\"30\"><Startfile>" +
                                        script + "</Startfile>\n<CliToFile><Command>" + command +
                                        "</Command><Output>inv.xml</Output></CliToFile></Plugin>\n"
                                        "</Plugins></RVXConfig>");
        // The script is started as a program of its own, so it needs both the #! line and the
        // execute permission set next.
        put(dir_ / script, "#!/bin/sh\n" + script_body);
        ::chmod((dir_ / script).c_str(), 0755);
    }

    fs::path dir_, start_;
    FakeIdentityServices fake_;
    // Must stay declared after fake_: members are destroyed in reverse order, so the scope ends
    // while the fake it refers to still exists.
    ScopedIdentityServices scope_{fake_};
};

} // namespace

TEST_F(InventoryRun, FragmentGoesBeforeTheClosingTag)
{
    put(dir_ / "inv.xml", "<SVMInventory lang=\"en\"><Device/></SVMInventory>");
    EXPECT_FALSE(insert_inventory_fragment("<A/>", "inv.xml"));
    // The second call reads the result of the first, which is why B lands after A; reading inv.xml
    // again would lose A. The function returns false on success and true when its source file is
    // missing.
    EXPECT_FALSE(insert_inventory_fragment("<B/>", kSystemInventoryFile));
    EXPECT_EQ(slurp(dir_ / "sp_inv.xml"), "<SVMInventory lang=\"en\"><Device/><A/><B/></SVMInventory>");
    // A missing closing tag leaves the text unchanged; it is still written.
    put(dir_ / "cut.xml", "<SVMInventory>");
    EXPECT_FALSE(insert_inventory_fragment("<A/>", "cut.xml"));
    EXPECT_EQ(slurp(dir_ / "sp_inv.xml"), "<SVMInventory>");
    EXPECT_TRUE(insert_inventory_fragment("<A/>", "missing.xml"));
}

// The order of the token list decides, not the position in the command. In "Runvex.bin -i | tee >>
// inv.xml" the first token ">" is found inside ">>", so the cut falls there and the earlier "|"
// stays.
TEST_F(InventoryRun, RedirectTokensInListOrder)
{
    const std::vector<std::string> tokens{">", ">>", "|"};
    struct Case {
        const char *command;
        const char *cut;
        bool found;
    } cases[] = {
        {"Runvex.bin -i -o inv.xml", "Runvex.bin -i -o inv.xml", false},
        {"Runvex.bin -i > inv.xml | tee", "Runvex.bin -i ", true},
        {"Runvex.bin -i | tee >> inv.xml", "Runvex.bin -i | tee ", true},
        {"Runvex.bin -i | tee", "Runvex.bin -i ", true},
    };
    for (const auto &c : cases) {
        bool found = false;
        EXPECT_EQ(cut_at_redirect(c.command, tokens, found), c.cut);
        EXPECT_EQ(found, c.found) << c.command;
    }
}

TEST_F(InventoryRun, WaitStatusWording)
{
    // Raw wait statuses as Linux encodes them: the exit code sits in the second byte, so 3 << 8 is
    // exit code 3; a bare low value is the ending signal, and bit 0x80 marks a core dump.
    EXPECT_EQ(wait_status_text(3 << 8), "exit status: 3");
    EXPECT_EQ(wait_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(wait_status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

// Numeric versions are filled up to three parts and lose leading zeros: "12" becomes 12.0.0 and
// "22.04" becomes 22.4.0. A version that is not purely numeric, such as "15-SP4", passes
// unchanged, and an unknown ID gives Linux with version Unknown.
TEST_F(InventoryRun, OperatingSystemFacts)
{
    struct Case {
        const char *os_release;
        const char *type;
        const char *version;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n", "Debian", "12.0.0"},
        {"ID=\"rhel\"\nVERSION_ID=\"8.6\"\n", "Red Hat Enterprise Linux", "8.6.0"},
        {"ID=ubuntu\nVERSION_ID=\"22.04\"\n", "Ubuntu", "22.4.0"},
        {"ID=arch\nBUILD_ID=rolling\n", "Arch Linux", "Rolling Release (rolling)"},
        {"ID=sles\nVERSION_ID=\"15-SP4\"\n", "SUSE Linux Enterprise Server", "15-SP4"},
        {"ID=somethingelse\n", "Linux", "Unknown"},
    };
    for (const auto &c : cases) {
        // The function takes a root folder, so the test can offer its own etc/os-release; each
        // pass overwrites the one before.
        put(dir_ / "root/etc/os-release", c.os_release);
        OsFacts f = identify_operating_system((dir_ / "root").string());
        EXPECT_EQ(f.type_name, c.type) << c.os_release;
        EXPECT_EQ(f.version, c.version) << c.os_release;
        EXPECT_NE(f.bitness, "");
    }
    // The values end up inside XML attributes, so a quote and a less-than sign must come out as
    // entities.
    EXPECT_EQ(operating_system_element({"A\"B", "1<2", "64-bit"}),
              "<OperatingSystem osVendor=\"A&quot;B\" osArch=\"64-bit\" osMajorVersion=\"1&lt;2\"/>");
}

// The plug-in exits with 0 but writes no inv.xml. With a passthrough argument set this counts as
// success with outcome kind 30, and a generated document takes the place of the plug-in's output.
TEST_F(InventoryRun, SilentPassthroughWritesTheSubstituteDocument)
{
    inventory_plugin("quiet.sh -i -o inv.xml", "exit 0\n");
    ActionInvoker invoker = new_action_invoker("en");
    invoker.inventory.passthrough = "--anything";
    auto [text, code, reasons] = execute_inventory(invoker, dir_.string());
    EXPECT_EQ(code, 0);
    EXPECT_EQ(invoker.inventory.outcome_kind, 30u);
    // Compared byte for byte, including the blanks around the equals sign and the tab between the
    // two codes.
    const std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><SVMInventory lang=\"en\"><SPStatus "
                                 "result = \"true\"><Message id=\"0\">\"Inventory Execution: Return code: "
                                 "30\tExit code: exit status: 0\"</Message></SPStatus></SVMInventory>";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(slurp(dir_ / "Output.xml"), expected);
    const std::string sp = slurp(dir_ / "sp_inv.xml");
    const auto sys = sp.find("<System systemID=\"\"></System>");
    const auto os = sp.find("<OperatingSystem ");
    const auto bios = sp.find("<Device componentID=\"159\" display=\"BIOS\"><Display>\"BIOS\"</Display><Application "
                              "componentType=\"BIOS\" version=\"unknown\"");
    // These checks must come before the order check: npos is the largest value, so a missing BIOS
    // entry would still satisfy os < bios.
    ASSERT_NE(sys, std::string::npos) << sp;
    ASSERT_NE(os, std::string::npos) << sp;
    ASSERT_NE(bios, std::string::npos) << sp;
    EXPECT_TRUE(sys < os && os < bios);
}

// The same silent plug-in without passthrough: the absent output file is now an error, and no
// completed inventory may be left behind.
TEST_F(InventoryRun, MissingOutputFileFailsTheInventory)
{
    inventory_plugin("quiet.sh -i -o inv.xml", "exit 0\n");
    ActionInvoker invoker = new_action_invoker("en");
    auto [text, code, reasons] = execute_inventory(invoker, dir_.string());
    EXPECT_EQ(code, 1);
    EXPECT_EQ(invoker.inventory.outcome_kind, 1u);
    EXPECT_FALSE(fs::exists(dir_ / "sp_inv.xml"));
}

TEST_F(InventoryRun, CompleteInventoryIsCopiedUnchanged)
{
    // The engine reported a device, an operating system and a BIOS: nothing
    // is inserted, and sp_inv.xml is still written as a plain copy.
    const std::string document =
        "<SVMInventory lang=\"en\"><OperatingSystem osVendor=\"X\" osArch=\"x64\" osMajorVersion=\"1\"/>"
        "<Device componentID=\"1\" display=\"D\"><Application componentType=\"BIOS\" version=\"2.0\" "
        "display=\"B\"/></Device><SPStatus result=\"true\"/></SVMInventory>";
    // The document sits in single quotes for the shell, so it must not contain one itself; the
    // '%s' format keeps printf from interpreting its text.
    inventory_plugin("inv.sh", "printf '%s' '" + document + "' > inv.xml\n");
    ActionInvoker invoker = new_action_invoker("en");
    auto [text, code, reasons] = execute_inventory(invoker, dir_.string());
    EXPECT_EQ(code, 0);
    EXPECT_EQ(slurp(dir_ / "sp_inv.xml"), document);
}

TEST(ChildOutput, NamesLeavingTheFolderAreRefused)
{
    const fs::path dir = fs::temp_directory_path() / ("childout_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    const fs::path start = fs::current_path();
    // Standing one level down makes "../escape.xml" point into the test's own folder, where the
    // check after the loop can see whether it was written.
    fs::current_path(dir / "sub");
    for (const char *name : {"../escape.xml", "/tmp/escape.xml", "a/b.xml", "..", ""})
        EXPECT_EQ(write_child_output(name, "x"), OutputWrite::Refused) << name;
    EXPECT_FALSE(fs::exists(dir / "escape.xml"));
    // A planted link in the folder is not followed.
    fs::create_symlink(dir / "target.xml", dir / "sub" / "inv.xml");
    // The link points to a file that does not exist yet, so a write that followed it would create
    // target.xml; the next check shows that it did not.
    EXPECT_EQ(write_child_output("inv.xml", "x"), OutputWrite::NotCreated);
    EXPECT_FALSE(fs::exists(dir / "target.xml"));
    EXPECT_EQ(write_child_output("ok.xml", "text"), OutputWrite::Written);
    EXPECT_EQ(slurp(dir / "sub" / "ok.xml"), "text");
    fs::current_path(start);
    fs::remove_all(dir);
}
