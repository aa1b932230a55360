/*
 * Checks the identity calls when no controller answers, when a scripted fake is installed, and
 * when brand text or the SMBIOS file is written. Free functions such as sebrand_info() and
 * apply_sebrand_details() are answered by the service object currently installed, so a test swaps
 * that object rather than the functions. The brand record outlives a single call, so a test that
 * changes it has to reset it. Tests that use files by relative name first move into a folder of
 * their own with TempCwd.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "identity/identity_services.h"
#include "identity/testing/fake_identity_services.h"
#include "testing/support/scratch_folder.h"

namespace {

using TempCwd = testsupport::WorkingFolder;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp(const char *name)
{
    std::ifstream f(name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(IdentityStandIn, AnswersOfAnUnreachableController)
{
    TempCwd cwd;
    IdentityServices &s = identity_services();
    EXPECT_NE(dynamic_cast<UnreachableControllerServices *>(&s), nullptr);

    std::string text = "Corvane, Inc. corvaneVersion Corvane recommends";
    apply_sebrand_details(text);
    EXPECT_EQ(text, "Corvane, Inc. corvaneVersion Corvane recommends");
    {
        auto info = sebrand_info();
        EXPECT_FALSE(info->is_initialized);  // stays unmarked so a later call tries again
        EXPECT_EQ(info->branding_type, SEBTDefault);
        EXPECT_FALSE(info->is_locked);
        EXPECT_EQ(info->product_code, 7);
    }
    EXPECT_FALSE(get_is_system_tarnex());
    EXPECT_EQ(get_activation_rule_details(), 0u);
    // A non-empty start value tells "left untouched" apart from "cleared".
    std::string msg = "keep";
    get_activation_rule_msg(msg);
    EXPECT_EQ(msg, "keep");
    // Nothing to compare here: the call only has to return without a controller.
    send_bmc_reset_cmd();
    // 15 is binary 1111, all four low bits set.
    EXPECT_EQ(GetIDModuleUpdateFlags(), 15);
}

TEST(IdentityStandIn, SmbiosInventoryWithEmptyFacts)
{
    TempCwd cwd;
    // Only the low byte of the result is compared. The file is still written, with each attribute
    // present but empty.
    EXPECT_EQ(ensure_smbios_inventory() & 0xFF, 1);
    EXPECT_EQ(slurp("smbios_inv.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SMBIOSInventory BiosVersion= \"\" SystemId= \"\" "
              "ServiceTag= \"\" ProductName= \"\" VendorName= \"\" OEMName= \"\"></SMBIOSInventory>\n");
}

TEST(IdentityStandIn, PermissionFileFlags)
{
    // Redirects standard error of this test process to /dev/null.
    EXPECT_EQ(GetPMUpdateControlFlags(), 15);
}

TEST(IdentityFake, ScriptedAnswersAndRestore)
{
    FakeIdentityServices fake;
    {
        // Installs the fake until the closing brace; fake is declared outside so that it outlives
        // this scope.
        ScopedIdentityServices scope(fake);
        fake.tarnex = true;
        fake.activation_bits = ACTIVATION_REBOOT | ACTIVATION_BMC_RESET;
        fake.activation_message = "Reboot now";
        fake.rewrite = [](std::string &t) { t = "rewritten"; };
        std::string t = "x";
        apply_sebrand_details(t);
        EXPECT_EQ(t, "rewritten");
        EXPECT_TRUE(get_is_system_tarnex());
        EXPECT_EQ(get_activation_rule_details(), 5u);
        std::string m;
        get_activation_rule_msg(m);
        EXPECT_EQ(m, "Reboot now");
        send_bmc_reset_cmd();
        EXPECT_EQ(fake.bmc_resets, 1);
        // Changes the fake's record only: after the scope ends, the same call must show
        // SEBTDefault again.
        sebrand_info()->branding_type = SEBTStringRebrand;
    }
    EXPECT_EQ(sebrand_info()->branding_type, SEBTDefault);
    EXPECT_NE(dynamic_cast<UnreachableControllerServices *>(&identity_services()), nullptr);
}

TEST(IdentitySmbiosFile, ValuesAreEscaped)
{
    TempCwd cwd;
    ASSERT_TRUE(write_smbios_inventory_file("1.2<3", "0C66", "AB\"C", "K&V", "V'n", "O\nX"));
    std::string s = slurp("smbios_inv.xml");
    EXPECT_NE(s.find("BiosVersion= \"1.2&lt;3\""), std::string::npos);
    EXPECT_NE(s.find("ServiceTag= \"AB&quot;C\""), std::string::npos);
    EXPECT_NE(s.find("ProductName= \"K&amp;V\""), std::string::npos);
    // A literal line break in an attribute would be read back as a space by an XML parser, hence
    // the character reference.
    EXPECT_NE(s.find("OEMName= \"O&#xA;X\""), std::string::npos);
}

TEST(BrandRewrite, Replacements)
{
    const std::string text = "<SoftwareComponent corvaneVersion=\"1\"><D>Corvane recommends Corvane, Inc. at "
                              "https://support.corvane.example/ for Corvane PowerArc and Tessaro</D>";
    std::string acme = text;
    rebrand_text(acme, "Acme", "", "");
    // "Corvane, Inc." and the address vanish whole because their replacements are empty. Replacing
    // the bare name first would leave "Acme, Inc." behind. With a name given, corvaneVersion keeps
    // its prefix.
    EXPECT_EQ(acme, "<SoftwareComponent corvaneVersion=\"1\"><D>Acme recommends  at  for Acme  and </D>");

    std::string unnamed = text;
    rebrand_text(unnamed, "", "", "");
    // Without a name, "Corvane recommends" still needs a subject and gets "The service provider";
    // elsewhere the name is dropped, and corvaneVersion becomes Version.
    EXPECT_EQ(unnamed, "<SoftwareComponent Version=\"1\"><D>The service provider recommends  at  for   and </D>");

    std::string amp = "Corvane";
    rebrand_text(amp, "A&B \"C\"", "", "");
    EXPECT_EQ(amp, "A&amp;B &quot;C&quot;");
}

TEST(BrandRewrite, StandInHonoursABrandedRecord)
{
    std::string text = "Corvane";
    {
        auto info = sebrand_info();
        info->branding_type = SEBTStringRebrand;
        info->manufacturer_name = "Acme";
    }
    apply_sebrand_details(text);
    EXPECT_EQ(text, "Acme");
    {
        auto info = sebrand_info();
        // Rebranding stays switched on, but a manufacturer equal to the built-in name must leave
        // the text as it was.
        info->manufacturer_name = "Corvane";
    }
    text = "Corvane";
    apply_sebrand_details(text);
    EXPECT_EQ(text, "Corvane");
    *sebrand_info() = SEBrandInfo{};
}

TEST(IdentityStandIn, ActivationRulesAreEvaluatedAndTheirMessageTaken)
{
    TempCwd cwd;
    const std::string package =
        "<SoftwareComponent><ActivationRules><Rule index=\"1\"><Message text=\"Reboot now.\"/>"
        "<RebootRequiredRule/></Rule></ActivationRules></SoftwareComponent>";
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // rules are evaluated.
    std::ofstream("package.xml") << package;
    std::ofstream("validation.xml") << "<SVMValidation><Device componentID=\"1\"><Application version=\"1\" "
                                       "componentType=\"FRMW\"/></Device></SVMValidation>";
    // Must come before the message is fetched: evaluating the rules is what makes their message
    // available.
    EXPECT_EQ(get_activation_rule_details(), ACTIVATION_REBOOT);
    std::string message = "old";
    get_activation_rule_msg(message);
    // The old text is replaced, not extended, and the rule's message is followed by two line
    // breaks.
    EXPECT_EQ(message, "Reboot now.\n\n");
    // The message was released: a second fetch leaves the text as it is.
    std::string again = "kept";
    get_activation_rule_msg(again);
    EXPECT_EQ(again, "kept");
}
