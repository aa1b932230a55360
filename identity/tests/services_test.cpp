/*
 * Tests the identity services from both sides: a scripted fake that answers for the length of a
 * scope, and the real functions that write the inventory file, rebrand texts and evaluate
 * activation rules. The real functions use fixed file names in the working folder, so those tests
 * first move into a folder of their own. Evaluation has to come before the message is fetched,
 * because it leaves the message behind for one fetch.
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

std::string slurp(const char *name)
{
    std::ifstream f(name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(IdentityFake, ScriptedAnswersAndRestore)
{
    FakeIdentityServices fake;
    {
        ScopedIdentityServices scope(fake);
        fake.tarnex = true;
        fake.activation_bits = ACTIVATION_REBOOT | ACTIVATION_BMC_RESET;
        fake.activation_message = "Reboot now";
        fake.rewrite = [](std::string &t) { t = "rewritten"; };
        std::string t = "x";
        apply_sebrand_details(t);
        EXPECT_EQ(t, "rewritten");
        EXPECT_TRUE(get_is_system_tarnex());
        // The two activation flags set above, combined with OR, make 5.
        EXPECT_EQ(get_activation_rule_details(), 5u);
        std::string m;
        get_activation_rule_msg(m);
        EXPECT_EQ(m, "Reboot now");
        send_bmc_reset_cmd();
        EXPECT_EQ(fake.bmc_resets, 1);
        sebrand_info()->branding_type = SEBTStringRebrand;
    }
    // The branding type was set inside the scope, so it is gone with it, and the service backed by
    // the controller answers again.
    EXPECT_EQ(sebrand_info()->branding_type, SEBTDefault);
    EXPECT_NE(dynamic_cast<ControllerIdentityServices *>(&identity_services()), nullptr);
}

TEST(IdentitySmbiosFile, ValuesAreEscaped)
{
    TempCwd cwd;
    ASSERT_TRUE(write_smbios_inventory_file("1.2<3", "0C66", "AB\"C", "K&V", "V'n", "O\nX"));
    std::string s = slurp("smbios_inv.xml");
    EXPECT_NE(s.find("BiosVersion= \"1.2&lt;3\""), std::string::npos);
    EXPECT_NE(s.find("ServiceTag= \"AB&quot;C\""), std::string::npos);
    EXPECT_NE(s.find("ProductName= \"K&amp;V\""), std::string::npos);
    // The line break is written as a character reference, because an XML parser turns a raw one
    // inside an attribute into a blank.
    EXPECT_NE(s.find("OEMName= \"O&#xA;X\""), std::string::npos);
}

TEST(BrandRewrite, Replacements)
{
    const std::string text = "<SoftwareComponent corvaneVersion=\"1\"><D>Corvane recommends Corvane, Inc. at "
                              "https://support.corvane.example/ for Corvane PowerArc and Tessaro</D>";
    std::string acme = text;
    rebrand_text(acme, "Acme", "", "");
    // The full company name has to go before the short one, or "Acme, Inc." would be left. With a
    // brand name, the attribute corvaneVersion stays as it is; without one it loses its prefix.
    EXPECT_EQ(acme, "<SoftwareComponent corvaneVersion=\"1\"><D>Acme recommends  at  for Acme  and </D>");

    std::string unnamed = text;
    rebrand_text(unnamed, "", "", "");
    EXPECT_EQ(unnamed, "<SoftwareComponent Version=\"1\"><D>The service provider recommends  at  for   and </D>");

    std::string amp = "Corvane";
    rebrand_text(amp, "A&B \"C\"", "", "");
    EXPECT_EQ(amp, "A&amp;B &quot;C&quot;");
}

TEST(IdentityServices, ActivationRulesAreEvaluatedAndTheirMessageTaken)
{
    TempCwd cwd;
    const std::string package =
        "<SoftwareComponent><ActivationRules><Rule index=\"1\"><Message text=\"Reboot now.\"/>"
        "<RebootRequiredRule/></Rule></ActivationRules></SoftwareComponent>";
    std::ofstream("package.xml") << package;
    std::ofstream("validation.xml") << "<SVMValidation><Device componentID=\"1\"><Application version=\"1\" "
                                       "componentType=\"FRMW\"/></Device></SVMValidation>";
    EXPECT_EQ(get_activation_rule_details(), ACTIVATION_REBOOT);
    std::string message = "old";
    get_activation_rule_msg(message);
    // Two line breaks follow the text of the rule, and the old content is replaced.
    EXPECT_EQ(message, "Reboot now.\n\n");
    // The message was released: a second fetch leaves the text as it is.
    std::string again = "kept";
    get_activation_rule_msg(again);
    EXPECT_EQ(again, "kept");
}
