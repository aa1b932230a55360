/*
 * Runs the activation-rule entry points end to end: package.xml holds the rules, validation.xml
 * describes the installed devices, and both are read from the working directory.
 * get_activation_rule_details returns the deciding rule's action as a bit: 1 for a BMC reset, 2
 * for a power cycle, 4 for a reboot, and 0 when there is no action or the evaluation fails. The
 * rule's message is fetched by a separate call from state that outlives the evaluation, so the
 * tests release it with free_activation_rule_message to keep one evaluation from colouring the
 * next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "activationrule/activation_rules.h"
#include "test_support.h"

using activation_rules::free_activation_rule_message;
using activation_rules::get_activation_rule_details;
using activation_rules::get_activation_rule_message;

namespace {

// Rules are tried by index, not by position, and the first one that applies decides. Against
// kValidation, index 1 fails because the X parts of 4.40 and 4.35 are both 4. Index 3 then matches
// the storage adapter (00a1 equals a1, 0001 equals 1) and yields bit 2. Index 5 holds as well, so
// it takes over with bit 1 once index 3 is made to fail.
const std::string kRules = R"(<ActivationRules>
  <Rule index="5" name="ResetController">
    <Message text="The backplane firmware becomes active after the controller is reset."/>
    <AND>
      <ComponentRule version="4.35">
        <ComponentType value="FRMW"/>
        <Device componentID="25227"/>
      </ComponentRule>
      <BMCResetRequiredRule/>
    </AND>
  </Rule>
  <Rule index="1" name="MajorChange">
    <Message text="A reboot is required to activate this firmware."/>
    <RebootRequiredRule/>
    <ComparisonRule attributeName="vendorVersion" format="X.Y" formatPartForComparison="X" operator="GreaterThan"/>
  </Rule>
  <Rule index="3" name="AdapterCycle">
    <Message text="Power cycle the enclosure."/>
    <ContainerPowerCycleRequiredRule/>
    <ComponentRule>
      <Device><PCIInfo vendorID="1b2c" deviceID="00a1" subVendorID="1b2c" subDeviceID="0001"/></Device>
    </ComponentRule>
  </Rule>
</ActivationRules>)";

// The backplane moves from 4.35 to 4.40, so its minor part rises while its major part stays the
// same; the adapter's two versions are equal. A rule comparing Y can therefore apply where the
// same rule comparing X does not.
const std::string kValidation = R"(<?xml version="1.0" encoding="utf-8"?>
<SVMValidation lang="en">
  <System systemID="0x0C66" />
  <Device display="Drive backplane" componentID="25227">
    <Application display="Backplane firmware" version="4.35" componentType="FRMW">
      <Package version="4.40" />
    </Application>
    <Validation result="true" type="info"><Message>newer</Message></Validation>
  </Device>
  <Device display="Storage adapter" vendorID="1b2c" deviceID="a1" subVendorID="1b2c" subDeviceID="1">
    <Application display="Adapter firmware" version="2.1.0" componentType="FRMW">
      <Package version="2.1.0" />
    </Application>
  </Device>
  <TargetCompareState>1</TargetCompareState>
</SVMValidation>)";

// Wraps a rules fragment in a complete package document. The header claims UTF-16 whatever bytes
// the caller writes: evaluate converts the text with utf16le, while the narrow-file test writes it
// unchanged and still expects it to be read.
std::string package_xml(const std::string &rules)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<SoftwareComponent schemaVersion=\"2.4\" "
           "vendorVersion=\"4.40\">\r\n  <Name><Display lang=\"en\"><![CDATA[Backplane]]></Display></Name>\r\n  " +
           rules + "\r\n</SoftwareComponent>\r\n";
}

// Changes the first occurrence only. A pattern that is not found fails the running test, so a
// variant cannot pass unnoticed as the unmodified sample after kRules or kValidation is edited.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // EXPECT_NE does not leave the function, and std::string::replace throws for a start of npos.
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

struct Evaluation {
    int bits;
    std::string message; // "(null)" when none is held
};

// Performs one isolated evaluation: writes both files, evaluates, copies the message and releases
// it. The temporary directory must live until the evaluation is done, because the file names are
// relative.
Evaluation evaluate(const std::string &package, const std::string &validation)
{
    TempCwd cwd;
    write_bytes("package.xml", utf16le(package));
    write_bytes("validation.xml", validation);
    // A failed evaluation keeps the earlier message, so without this release a case that expects
    // "(null)" could see the text of the case before it.
    free_activation_rule_message();
    Evaluation e{get_activation_rule_details(), ""};
    const char *m = get_activation_rule_message();
    // The text is copied into the std::string before the release below, after which the pointer
    // must not be used.
    e.message = m != nullptr ? m : "(null)";
    free_activation_rule_message();
    return e;
}

} // namespace

TEST(ActivationRuleEntry, SampleAndVariants)
{
    struct Case {
        const char *what;
        std::string rules;
        std::string validation;
        int bits;
        std::string message;
    };
    // The variants steer the sample to another rule. Comparing Y makes index 1 true, since "40" is
    // greater than "35", so the reboot rule wins with 4. Changing the adapter's subDeviceID to
    // 0002 makes index 3 fail, so index 5 decides with 1. A marker placed after the false
    // comparison replaces it, which again gives 4. Message and action are independent: a deciding
    // rule may have either one without the other. The expected texts end in two line feeds, which
    // are not part of the Message attribute.
    const Case cases[] = {
        {"sample", kRules, kValidation, 2, "Power cycle the enclosure.\n\n"},
        {"minor part compared", replaced(kRules, "formatPartForComparison=\"X\"", "formatPartForComparison=\"Y\""),
         kValidation, 4, "A reboot is required to activate this firmware.\n\n"},
        {"other adapter", replaced(kRules, "subDeviceID=\"0001\"", "subDeviceID=\"0002\""), kValidation, 1,
         "The backplane firmware becomes active after the controller is reset.\n\n"},
        {"marker after the condition",
         replaced(replaced(kRules, "    <RebootRequiredRule/>\n", ""), "operator=\"GreaterThan\"/>",
                  "operator=\"GreaterThan\"/>\n    <RebootRequiredRule/>"),
         kValidation, 4, "A reboot is required to activate this firmware.\n\n"},
        {"first device without Application", kRules,
         replaced(kValidation, "<Device display=\"Drive backplane\" componentID=\"25227\">",
                  "<Device componentID=\"1\"/><Device display=\"Drive backplane\" componentID=\"25227\">"),
         0, "(null)"},
        {"non-ASCII display texts and message",
         replaced(kRules, "Power cycle the enclosure.", "Power cycle the enclosure \xC3\xA9\xE2\x84\xA2."),
         replaced(kValidation, "display=\"Storage adapter\"", "display=\"Storage\xC2\xAE adapter \xE2\x84\xA2\""), 2,
         "Power cycle the enclosure \xC3\xA9\xE2\x84\xA2.\n\n"},
        {"a deciding rule without message",
         "<ActivationRules><Rule index=\"1\"><RebootRequiredRule/></Rule></ActivationRules>", kValidation, 4, "(null)"},
        {"a deciding rule without action",
         "<ActivationRules><Rule index=\"1\"><Message text=\"note\"/><AND/></Rule></ActivationRules>", kValidation, 0,
         "note\n\n"},
        {"only the first ActivationRules counts",
         "<ActivationRules><Rule index=\"1\"><OR/></Rule></ActivationRules>" + kRules, kValidation, 0, "(null)"},
    };
    for (const Case &c : cases) {
        const Evaluation e = evaluate(package_xml(c.rules), c.validation);
        EXPECT_EQ(e.bits, c.bits) << c.what;
        EXPECT_EQ(e.message, c.message) << c.what;
    }
}

// Without an ActivationRules element the call ends with 0 before validation.xml matters, and it
// creates neither that file nor a log.
TEST(ActivationRuleEntry, NoRulesLeavesValidationAndLogAlone)
{
    TempCwd cwd;
    write_bytes("package.xml", utf16le(package_xml("<SupportedDevices/>")));
    // No validation.xml at all: it must not be needed.
    EXPECT_EQ(get_activation_rule_details(), 0);
    EXPECT_FALSE(std::filesystem::exists("activationre.log"));
    EXPECT_FALSE(std::filesystem::exists("validation.xml"));
    // A differently cased element is not the rules element.
    write_bytes("package.xml",
                utf16le(package_xml("<activationrules><Rule index=\"1\"><AND/></Rule></activationrules>")));
    // The lower-case block holds an empty AND, which would apply if it were read, but it has no
    // action. The missing log is what shows here that the block was passed over.
    EXPECT_EQ(get_activation_rule_details(), 0);
    EXPECT_FALSE(std::filesystem::exists("activationre.log"));
}

TEST(ActivationRuleEntry, MissingFilesGiveZeroAndKeepTheMessage)
{
    TempCwd cwd;
    // An earlier evaluation's message stays held through failures.
    write_bytes("package.xml", utf16le(package_xml(kRules)));
    write_bytes("validation.xml", kValidation);
    // Starts from no message, so the text checked at the end can only come from the successful
    // evaluation that follows.
    free_activation_rule_message();
    ASSERT_EQ(get_activation_rule_details(), 2);

    std::filesystem::remove("validation.xml");
    EXPECT_EQ(get_activation_rule_details(), 0);
    // A directory under the expected name exists but cannot be read as a document; it has to count
    // as a failure just like the absent file.
    std::filesystem::create_directory("validation.xml");
    EXPECT_EQ(get_activation_rule_details(), 0);
    std::filesystem::remove("package.xml");
    EXPECT_EQ(get_activation_rule_details(), 0);
    // ASSERT rather than EXPECT, because the string comparison below needs a real pointer.
    ASSERT_NE(get_activation_rule_message(), nullptr);
    EXPECT_STREQ(get_activation_rule_message(), "Power cycle the enclosure.\n\n");

    free_activation_rule_message();
    EXPECT_EQ(get_activation_rule_message(), nullptr);
    free_activation_rule_message(); // a second release does nothing
    EXPECT_EQ(get_activation_rule_message(), nullptr);
}

// Here the package does contain rules, so the missing validation file is what stops the
// evaluation, and it stops before a log is created.
TEST(ActivationRuleEntry, MissingValidationWritesNothingToTheLog)
{
    TempCwd cwd;
    write_bytes("package.xml", utf16le(package_xml(kRules)));
    EXPECT_EQ(get_activation_rule_details(), 0);
    EXPECT_FALSE(std::filesystem::exists("activationre.log"));
}

// Only the first case succeeds: its bytes are UTF-8 although the declaration inside says UTF-16.
// The others break one document at a time and must give 0 rather than the 2 of the sample.
TEST(ActivationRuleEntry, NarrowPackageFileAndBrokenDocuments)
{
    struct Case {
        const char *what;
        std::string package; // written as is
        std::string validation;
        int bits;
    };
    const Case cases[] = {
        {"UTF-8 package.xml", package_xml(kRules), kValidation, 2},
        {"rules not well-formed", package_xml("<ActivationRules><Rule index=\"1\"></ActivationRules>"), kValidation, 0},
        {"validation not well-formed", package_xml(kRules), "<SVMValidation>", 0},
        {"empty validation", package_xml(kRules), "", 0},
        {"self-closing rules element", package_xml("<ActivationRules/>"), kValidation, 0},
    };
    for (const Case &c : cases) {
        TempCwd cwd;
        write_bytes("package.xml", c.package);
        write_bytes("validation.xml", c.validation);
        EXPECT_EQ(get_activation_rule_details(), c.bits) << c.what;
    }
    // The successful first case leaves its message held through the later failures; releasing it
    // keeps it out of the next test.
    free_activation_rule_message();
}

// One package in every encoding the readers take: the same answer each time.
TEST(ActivationRuleEntry, EveryEncodingOfThePackageGivesTheSameAnswer)
{
    for (const auto &form : testsupport::every_encoding(package_xml(kRules))) {
        TempCwd cwd;
        write_bytes("package.xml", form.bytes);
        write_bytes("validation.xml", kValidation);
        // Clearing the message for each encoding makes the text checks below depend on this round,
        // not on the one before.
        free_activation_rule_message();
        EXPECT_EQ(get_activation_rule_details(), 2) << form.name;
        ASSERT_NE(get_activation_rule_message(), nullptr) << form.name;
        EXPECT_STREQ(get_activation_rule_message(), "Power cycle the enclosure.\n\n") << form.name;
    }
    free_activation_rule_message();
}

// The rules element is found by the document's structure: markup inside a
// comment, a CDATA section or a processing instruction is text, not rules.
TEST(ActivationRuleEntry, RulesAreFoundByTheDocumentsStructure)
{
    // If this block were taken for the rules, its BMC reset marker would give 1. The expected 2,
    // or 0 when no other rules exist, therefore shows that it was ignored.
    const std::string retired =
        "<ActivationRules><Rule index=\"0\" name=\"Retired\"><Message text=\"reset\"/><BMCResetRequiredRule/></Rule>"
        "</ActivationRules>";
    struct Case {
        const char *what;
        std::string rules;
        int bits;
    };
    const Case cases[] = {
        {"commented-out block first", "<!-- " + retired + " -->\r\n  " + kRules, 2},
        {"inside a CDATA section", "<Notes><![CDATA[" + retired + "]]></Notes>" + kRules, 2},
        {"inside a processing instruction", "<?note " + retired + "?>" + kRules, 2},
        {"a commented-out block only", "<!-- " + retired + " -->", 0},
        {"nested below another element", "<Extra>" + kRules + "</Extra>", 2},
    };
    for (const Case &c : cases) {
        const Evaluation e = evaluate(package_xml(c.rules), kValidation);
        EXPECT_EQ(e.bits, c.bits) << c.what;
    }
}

// Both documents are read behind the shared XML guard.
TEST(ActivationRuleEntry, HostileDocumentsAreRefusedByTheGuard)
{
    // Apart from its 200,000 distinct attributes this rule is valid and would ask for a reboot, so
    // a result of 0 instead of 4 shows the refusal.
    std::string many = "<ActivationRules><Rule index=\"1\"";
    for (int i = 0; i < 200000; ++i)
        many += " a" + std::to_string(i) + "=\"\"";
    many += "><RebootRequiredRule/></Rule></ActivationRules>";
    // The sample's own XML declaration is cut off because one may stand only at the very start of
    // a document, and the DOCTYPE has to come before the root. The entity is declared but never
    // referenced: the declaration alone is enough for the refusal.
    const std::string entities = "<?xml version=\"1.0\"?><!DOCTYPE SVMValidation [<!ENTITY e \"x\">]>" +
                                 kValidation.substr(kValidation.find("<SVMValidation"));
    struct Case {
        const char *what;
        std::string package;
        std::string validation;
    };
    const Case cases[] = {
        {"200,000 attributes on a rule", package_xml(many), kValidation},
        {"an entity declaration in validation.xml", package_xml(kRules), entities},
        {"an entity declaration in package.xml",
         "<?xml version=\"1.0\"?><!DOCTYPE SoftwareComponent [<!ENTITY e \"x\">]>" +
             package_xml(kRules).substr(package_xml(kRules).find("<SoftwareComponent")),
         kValidation},
    };
    for (const Case &c : cases)
        EXPECT_EQ(evaluate(c.package, c.validation).bits, 0) << c.what;
}
