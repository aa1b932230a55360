// The controller-backed identity services against the simulated controller
// and an SMBIOS fixture: the brand record's fill, the package-text rewrite,
// the Tarnex test, the cold reset, the SMBIOS inventory document, and the
// neutral answers of a server whose controller cannot be reached.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/cm_logger/logger_internal.h"
#include "identity/identity_services.h"
#include "identity/testing/fake_identity_services.h"
#include "testing/ipmisim/ipmi_test_support.h"
#include "testing/smbios/smbios_fixture.h"
#include "testing/support/scratch_folder.h"

using namespace ipmisim;
using namespace smbiosfix;

namespace {

// The main SMBIOS fixture with another system manufacturer (none: the
// system structure is left out).
std::vector<Structure> WithManufacturer(const char *name)
{
    // The type 1 structure holds the manufacturer as the first string of its set. at() throws if
    // that set is empty, so a changed fixture stops the test instead of writing past the vector.
    std::vector<Structure> structures = MainStructures();
    for (Structure &s : structures)
        if (s.type == 1 && name != nullptr)
            s.strings.at(0) = name;
    // With a null name the loop has changed nothing, and the empty replacement removes type 1, so
    // the services find no manufacturer at all rather than an empty one.
    return name != nullptr ? structures : Replace(structures, 1, {});
}

// Fixture with its own scratch folder, log, firmware tree and brand record for each test. No
// controller exists until Start is called, so Requests may be used only after it.
class BrandRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        runner.When("lsmod", 0);
        setup.log_dir = work.str() + "/";
        setup.support_dir = work.str() + "/";
        // The log's file name is built from this name's stem and the process id, which is why
        // DebugLog looks for "pkg" followed by the pid.
        setup.exe_path = work.file("pkg.BIN");
        // The logger outlives a single test, so it is restarted once the folders are set;
        // otherwise DebugLog would look in this test's folder for lines written elsewhere.
        logger_detail::restart_logger_for_tests(setup, "", false, 0);
        Manufacturer("Acme");
    }

    // The previous simulator goes first: it puts back the device it replaced.
    void Start(const std::string &scenario)
    {
        // The assignment below would build the new simulator before destroying the old one, and
        // the old destructor would then put its saved device back over the new one.
        sim.reset();
        sim = std::make_unique<ScopedSimulator>(ParsedScenario(scenario));
    }
    // May be called before or after Start, but must come before the first Rewrite: a filled record
    // is not read again from the firmware files.
    void Manufacturer(const char *name) { root.WriteFirmwareFiles(EntryPoint3(0x1000, 0x7F000), Table(WithManufacturer(name))); }
    std::string Rewrite(std::string text)
    {
        services.apply_sebrand_details(text);
        return text;
    }
    // Reads the file anew on each call and returns what was logged since SetUp, so lines from
    // earlier steps of the same test are still in it.
    std::string DebugLog() const
    {
        return testsupport::read_file(work.file("pkg" + std::to_string(::getpid()) + "_debug_log.txt"));
    }
    // An entry ends with a blank line, so the two newlines pin the end of the text: "PM Complete
    // Rebrand Mode: " matches only if no product name follows. The start of the entry is not
    // pinned.
    bool Logged(const std::string &line) const { return DebugLog().find(line + "\n\n") != std::string::npos; }
    size_t Requests() const { return sim->controller.Received().size(); }

    // The order of these members matters. They are destroyed from the last to the first: the
    // simulator goes before the services that talk to it, and resetRecord uninstalls the services
    // before they are destroyed.
    RecordingRunner runner{0};
    ScopedRunner installRunner{runner};
    testsupport::WorkingFolder work;
    logger_detail::LoggerSetup setup;
    Root root;
    ControllerIdentityServices services{root.path()};
    ScopedIdentityServices resetRecord{services}; // the record starts at its defaults
    std::unique_ptr<ScopedSimulator> sim;
};

// Holds the forms the rewrite treats differently: the lower-case attribute prefix, the name before
// "recommends", the full company name, and the name alone as element text.
const std::string kPackageText = "<SoftwareComponent corvaneVersion=\"1.2\"><Description>Corvane recommends this "
                                 "update. Corvane, Inc.</Description><Vendor>Corvane</Vendor></SoftwareComponent>";

TEST_F(BrandRecord, StringRebrandTakesTheManufacturerName)
{
    Start("use identity-branded");
    // "Corvane, Inc." is dropped whole, which leaves the space after "update."; replacing the
    // short name first would have given "Acme, Inc.". The attribute corvaneVersion keeps its name
    // in this mode.
    EXPECT_EQ(Rewrite(kPackageText), "<SoftwareComponent corvaneVersion=\"1.2\"><Description>Acme recommends this "
                                     "update. </Description><Vendor>Acme</Vendor></SoftwareComponent>");
    {
        // The manufacturer comes from the SMBIOS fixture and the product names from the
        // controller, so these checks show that one fill joins both sources. The block ends the
        // use of info before the next Rewrite works on the same record.
        auto info = sebrand_info();
        EXPECT_TRUE(info->is_initialized);
        EXPECT_EQ(info->brand_info_status, SEBISAvailable);
        EXPECT_EQ(info->branding_type, SEBTStringRebrand);
        EXPECT_EQ(info->manufacturer_name, "Acme");
        EXPECT_EQ(info->product_name, "Aster R9");
        EXPECT_EQ(info->default_product_name, "Model Q7");
        EXPECT_EQ(info->system_id, "0C66");
        EXPECT_FALSE(info->is_locked);
        EXPECT_EQ(info->product_code, 7);
    }
    EXPECT_TRUE(Logged("PM String Rebrand or Complete Rebrand Mode: Product Name is Aster R9"));
    EXPECT_TRUE(Logged("PM Manufacturer Name: Acme"));
    EXPECT_TRUE(Logged("Default system id: 0C66"));
    // This line sits inside a multi-line dump of the record and ends with a single newline, so
    // Logged, which wants a blank line after it, can't be used.
    EXPECT_NE(DebugLog().find("  branding_type: SEBTStringRebrand\n"), std::string::npos);

    // Filled once: the second text is rewritten without a controller query.
    const size_t before = Requests();
    EXPECT_EQ(Rewrite("Corvane"), "Acme");
    EXPECT_EQ(Requests(), before);
    EXPECT_TRUE(Logged("PM data available."));
}

TEST_F(BrandRecord, MakersOwnBrandLeavesTextsAlone)
{
    // The third data byte is the personality status: 4 gives the maker's brand. An answer without
    // a module leaves the default type as unavailable, and completion code 02 is told apart from
    // it as a subsystem failure.
    struct Case {
        const char *name;
        const char *scenario;
        SEBT type;
        SEBIS status;
    } cases[] = {
        {"no personality module", "use identity", SEBTDefault, SEBISUnavailable},
        {"maker brand", "use identity\non 30 a9 12 -> data 00 00 04", SEBTCorvanebrand, SEBISAvailable},
        {"unexpected status", "use identity\non 30 a9 12 -> cc 02", SEBTDefault, SEBISIPMISubSystemFailure},
    };
    for (const Case &c : cases) {
        // The record has to go back to its defaults for each case; once filled it would answer the
        // next case without asking the new simulator.
        SCOPED_TRACE(c.name);
        *sebrand_info() = SEBrandInfo{};
        Manufacturer("Corvane Inc.");
        Start(c.scenario);
        EXPECT_EQ(Rewrite(kPackageText), kPackageText);
        EXPECT_EQ(sebrand_info()->branding_type, c.type);
        EXPECT_EQ(sebrand_info()->brand_info_status, c.status);
        EXPECT_TRUE(Logged("Default PM or no Identity Module installed, no need to process anything."));
    }
}

TEST_F(BrandRecord, DebrandWithoutManufacturerUsesNeutralWords)
{
    Manufacturer(nullptr);
    Start("use identity\non 30 a9 12 -> data 00 00 01");
    // "corvane" is cut from the attribute name, the name before "recommends" becomes "The service
    // provider", and "Corvane" and "PowerArc" vanish. The spaces before each of the last two words
    // stay, hence two at the end.
    EXPECT_EQ(Rewrite("corvaneVersion=\"1\" Corvane recommends Corvane PowerArc"),
              "Version=\"1\" The service provider recommends  ");
    EXPECT_EQ(sebrand_info()->branding_type, SEBTDebrand);
    EXPECT_EQ(sebrand_info()->default_product_name, "Model Q7");
    EXPECT_TRUE(Logged("PM Debrand Mode: Default Product Name is Model Q7"));
}

TEST_F(BrandRecord, ManufacturerNameIsEscapedForAttributes)
{
    Manufacturer("A&B");
    Start("use identity-branded");
    // The name is put into XML text, where a bare ampersand would make the package document
    // malformed.
    EXPECT_EQ(Rewrite("<V name=\"Corvane\"/>"), "<V name=\"A&amp;B\"/>");
}

TEST_F(BrandRecord, CompleteRebrandWithoutProductNameIsASubsystemFailure)
{
    // Status 3 asks for a complete rebrand, but the name answer starts with its zero byte, so the
    // product name is empty. The type is still recorded; only the status tells that the brand
    // can't be used.
    Start("use identity\non 30 a9 12 -> data 00 00 03\non 30 a9 14 -> data 00 00 00");
    Rewrite("x");
    EXPECT_EQ(sebrand_info()->branding_type, SEBTCompleteRebrand);
    EXPECT_EQ(sebrand_info()->brand_info_status, SEBISIPMISubSystemFailure);
    EXPECT_TRUE(Logged("PM Complete Rebrand Mode: "));
}

TEST_F(BrandRecord, LockdownIsRecorded)
{
    Start("use identity-locked");
    // The text is irrelevant here; the call is made for its side effect of filling the record.
    Rewrite("x");
    EXPECT_TRUE(sebrand_info()->is_locked);
    EXPECT_EQ(sebrand_info()->branding_type, SEBTDefault);
}

TEST_F(BrandRecord, FillIsRetriedAfterTheControllerWasUnreachable)
{
    Start("device none");
    EXPECT_EQ(Rewrite("Corvane"), "Corvane");
    // A failed fill must leave this false, since it is what lets the next Rewrite try again. The
    // second half relies on it: the record is not reset between the two Starts.
    EXPECT_FALSE(sebrand_info()->is_initialized);
    EXPECT_TRUE(Logged("Unable to load the ZLQIPMI Library. Returning NULL"));
    Start("use identity-branded");
    EXPECT_EQ(Rewrite("Corvane"), "Acme");
    EXPECT_TRUE(sebrand_info()->is_initialized);
}

TEST_F(BrandRecord, TarnexTestAndColdReset)
{
    struct Case {
        const char *scenario;
        bool tarnex;
        const char *line;
    } cases[] = {
        {"use identity-tarnex", true, "System is Tarnex"},
        {"use identity", false, "System is Pre Tarnex"},
        {"device none", false, "Unable to load the ZLQIPMI Library. Returning NULL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scenario);
        Start(c.scenario);
        EXPECT_EQ(services.get_is_system_tarnex(), c.tarnex);
        EXPECT_TRUE(Logged(c.line));
    }
    // The last case left no reachable controller, so a working one is needed before the reset can
    // be sent.
    Start("use identity");
    services.send_bmc_reset_cmd();
    ASSERT_FALSE(sim->controller.Received().empty());
    const Request &last = sim->controller.Received().back();
    // Network function 06h with command 02h is the IPMI Cold Reset. Looking at the last request
    // also shows that nothing is sent after it.
    EXPECT_EQ(last.netfn, 0x06);
    EXPECT_EQ(last.cmd, 0x02);
    EXPECT_TRUE(Logged("send_bmc_reset_cmd : End"));
}

TEST_F(BrandRecord, SmbiosInventoryIsWrittenOnlyWhenMissing)
{
    // Runs without Start: the inventory is built from the firmware files alone and needs no
    // controller.
    EXPECT_EQ(services.ensure_smbios_inventory(), 1);
    const std::string written = testsupport::read_file("smbios_inv.xml");
    EXPECT_NE(written.find("SystemId= \"0x0C66\""), std::string::npos) << written;

    set_temp_dir(work.str());
    // The content is deliberately not XML, so any rewrite of the existing file would show in the
    // comparison below.
    testsupport::write_file(work.file("smbios_inv.xml"), "kept");
    EXPECT_EQ(services.ensure_smbios_inventory(), 1);
    EXPECT_EQ(testsupport::read_file("smbios_inv.xml"), "kept");
    EXPECT_TRUE(Logged("smbios file exist"));
}

// Calls the free functions instead of the object, so it also covers their routing to the services
// that the scope installed.
TEST(IdentityServicesWithoutController, NeutralAnswers)
{
    RecordingRunner runner{0};
    ScopedRunner installRunner{runner};
    runner.When("lsmod", 0);
    ScopedSimulator sim(ParsedScenario("device none"));
    testsupport::WorkingFolder work;
    // An empty root gives no SMBIOS table, so both sources of identity data are absent in this
    // test.
    Root empty;
    ControllerIdentityServices services{empty.path()};
    ScopedIdentityServices scope{services};

    // Contains the forms the rewrite would change if a brand were known; without a controller they
    // must come back untouched.
    std::string text = "Corvane, Inc. corvaneVersion Corvane recommends";
    apply_sebrand_details(text);
    EXPECT_EQ(text, "Corvane, Inc. corvaneVersion Corvane recommends");
    EXPECT_FALSE(sebrand_info()->is_initialized);
    EXPECT_FALSE(sebrand_info()->is_locked);
    EXPECT_FALSE(get_is_system_tarnex());
    send_bmc_reset_cmd();
    EXPECT_EQ(GetPMUpdateControlFlags(), 15);
    // Only the low byte is compared, as the higher bits may carry more when no table was read. The
    // document is still written, with a root element that has no attributes.
    EXPECT_EQ(ensure_smbios_inventory() & 0xFF, 1);
    EXPECT_EQ(testsupport::read_file("smbios_inv.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SMBIOSInventory ></SMBIOSInventory>\n");
}

} // namespace
