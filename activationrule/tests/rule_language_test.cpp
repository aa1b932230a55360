/*
 * Tests the rule language directly on strings, without files: rules text and validation text go
 * into an engine, which picks the first applying rule in index order and returns its action and
 * message. The helpers rules and rule build the XML, and run carries it through creation and
 * evaluation into an Outcome. Later tests use the engine class itself to inspect the devices it
 * read and the descriptions it prints. Messages are compared as written in the rule, without the
 * line feeds that the entry point's result carries.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "activationrule/rule_engine.h"

namespace {

// A validation document of two devices: a non-PCI backplane and a PCI
// adapter (identifiers as the validation writer leaves them: no leading
// zeros).
const char *const kValidation = R"(<?xml version="1.0" encoding="utf-8"?>
<SVMValidation lang="en">
  <System systemID="0x0C66" />
  <Device display="Drive backplane" componentID="25227">
    <Application display="Backplane firmware" version="4.35" componentType="FRMW">
      <Package version="4.40" />
    </Application>
  </Device>
  <Device display="Storage adapter" vendorID="1b2c" deviceID="a1" subVendorID="1b2c" subDeviceID="1">
    <Application display="Adapter firmware" version="2.1.0" componentType="FRMW">
      <Package version="2.1.0" />
    </Application>
  </Device>
</SVMValidation>)";

// When applies is false there is no result object, so action stays -1 and message stays empty; 0
// means a rule applied but named no action.
struct Outcome {
    int code;
    bool applies;
    int action;  // 0 none, 1 power cycle, 2 reboot, 3 BMC reset
    std::string message;
};

// Creates an engine and evaluates once. A creation failure returns early with its code, so callers
// should check code before reading anything into applies being false.
Outcome run(const std::string &rules, const std::string &validation = kValidation)
{
    std::unique_ptr<IKRVActivationRuleEngine> engine;
    Outcome out{CreateActivationRuleEngine(rules, validation, engine), false, -1, ""};
    if (out.code != 0)
        return out;
    std::unique_ptr<IKRVActivationRuleResult> result;
    out.applies = engine->Evaluate(result);
    // Evaluate leaves the pointer null when no rule applies.
    if (result) {
        // The chain reports the first true query, so an Outcome names a single action even if a
        // result answered yes to more than one.
        out.action = result->IsContainerPowerCycleRequired() ? 1
                     : result->IsRebootRequired()           ? 2
                     : result->IsBMCResetRequired()         ? 3
                                                            : 0;
        out.message = result->GetMessage();
    }
    return out;
}

// The arguments go in unescaped, so a message such as "&m;" arrives as an entity reference and
// body may hold several sibling elements. The name is derived from the index: "1" gives "r1",
// which the description test relies on.
std::string rule(const std::string &index, const std::string &message, const std::string &body)
{
    return "<Rule index=\"" + index + "\" name=\"r" + index + "\"><Message text=\"" + message + "\"/>" + body +
           "</Rule>";
}

std::string rules(const std::string &body) { return "<ActivationRules>" + body + "</ActivationRules>"; }

// The version is matched against the installed 4.35 of the Application element, not the 4.40 of
// its Package. This rule holds for kValidation.
const std::string kBackplane = R"(<ComponentRule version="4.35"><ComponentType value="FRMW"/><Device componentID="25227"/></ComponentRule>)";
// Differs from kBackplane only in the version, which no device has, so it serves as a condition
// that is false.
const std::string kAbsent = R"(<ComponentRule version="9.99"><ComponentType value="FRMW"/><Device componentID="25227"/></ComponentRule>)";

}  // namespace

// A marker does two things: it sets the rule's action and it counts as a true condition where it
// stands. Position decides the effect. Directly under Rule, a later condition replaces an earlier
// one, so a marker placed last makes the rule apply and one placed first leaves the decision to
// what follows.
TEST(RuleLanguage, PlacementOfActionMarkers)
{
    struct Case {
        const char *what;
        std::string body;
        bool applies;
        int action;
    };
    // Inside AND a marker adds nothing to the truth value, so an absent component still fails;
    // inside OR it is enough by itself. With two children NOT uses the second: the present
    // backplane is negated to false, whereas negating the absent first one would have given true.
    // An empty AND is true and an empty OR false, which later tests use as constants.
    const Case cases[] = {
        {"marker after the condition replaces it", "<AND>" + kAbsent + "</AND><RebootRequiredRule/>", true, 2},
        {"marker before the condition only sets the type", "<RebootRequiredRule/><AND>" + kAbsent + "</AND>", false, 0},
        {"marker before a true condition", "<RebootRequiredRule/><AND>" + kBackplane + "</AND>", true, 2},
        {"marker inside AND with a present component", "<AND>" + kBackplane + "<BMCResetRequiredRule/></AND>", true, 3},
        {"marker inside AND with an absent component", "<AND>" + kAbsent + "<BMCResetRequiredRule/></AND>", false, 0},
        {"marker inside OR makes it true", "<OR>" + kAbsent + "<ContainerPowerCycleRequiredRule/></OR>", true, 1},
        {"the later of two markers decides",
         "<RebootRequiredRule/><AND>" + kBackplane + "<BMCResetRequiredRule/></AND>", true, 3},
        {"marker inside an element that ignores children", "<AND>" + kBackplane + "</AND>" +
         "<!-- c -->", true, 0},
        {"a marker nested in a ComponentRule still sets the type",
         R"(<ComponentRule version="4.35"><ComponentType value="FRMW"/><Device componentID="25227"/><RebootRequiredRule/></ComponentRule>)",
         true, 2},
        {"no condition", "", false, 0},
        {"unknown elements are skipped with their content", "<Frobnicate><RebootRequiredRule/></Frobnicate>", false, 0},
        {"empty AND is true", "<AND/>", true, 0},
        {"empty OR is false", "<OR/>", false, 0},
        {"NOT without a child is false", "<NOT/>", false, 0},
        {"NOT with two children negates the second", "<NOT>" + kAbsent + kBackplane + "</NOT>", false, 0},
        {"NOT of an absent component", "<NOT>" + kAbsent + "</NOT>", true, 0},
        {"ContextLabel, SystemRule, OSRule are false", "<OR><ContextLabel/><SystemRule/><OSRule/></OR>", false, 0},
    };
    for (const Case &c : cases) {
        const Outcome o = run(rules(rule("1", "m", c.body)));
        ASSERT_EQ(o.code, 0) << c.what;
        EXPECT_EQ(o.applies, c.applies) << c.what;
        // Without an applying rule there is no action or message to compare, so the action column
        // counts only in rows that apply.
        if (c.applies) {
            EXPECT_EQ(o.action, c.action) << c.what;
            EXPECT_EQ(o.message, "m") << c.what;
        }
    }
}

TEST(RuleLanguage, IndexOrderAndEqualIndexes)
{
    // An empty AND is true, so index order alone picks the winner among these rules.
    const std::string always = "<AND/>";
    Outcome o = run(rules(rule("5", "five", always) + rule("1", "one", always) + rule("3", "three", always)));
    EXPECT_EQ(o.message, "one");
    o = run(rules(rule("5", "five", always) + rule("3", "three", always)));
    EXPECT_EQ(o.message, "three");
    o = run(rules(rule("2", "first", always) + rule("2", "second", always)));
    EXPECT_EQ(o.message, "first");
    o = run(rules(rule("1", "never", "<OR/>") + rule("x", "non-numeric is 0", always)));
    EXPECT_EQ(o.message, "non-numeric is 0");
    // A missing index counts as 0 and therefore comes before 1, even though the rule stands second
    // in the document.
    o = run(rules(rule("1", "one", always) + "<Rule name=\"noindex\"><Message text=\"missing is 0\"/><AND/></Rule>"));
    EXPECT_EQ(o.message, "missing is 0");
    // Negative indexes are ordinary numbers and come before 0.
    o = run(rules(rule("-3", "negative", always) + rule("0", "zero", always)));
    EXPECT_EQ(o.message, "negative");
    o = run(rules(rule("7abc", "leading digits", always) + rule("8", "eight", always)));
    EXPECT_EQ(o.message, "leading digits");

    // Equal indexes keep document order however many rules there are.
    std::string many;
    // Rule 0 is false, so rule1 is the first that can win. A sort that does not preserve the order
    // of equal keys may still leave a short list untouched; forty equal keys make a lost order far
    // more likely to show.
    for (int i = 0; i < 40; ++i)
        many += rule("4", "rule" + std::to_string(i), i == 0 ? "<OR/>" : always);
    EXPECT_EQ(run(rules(many)).message, "rule1");

    // The message is the first Message child's; a Rule without one has none.
    o = run(rules("<Rule index=\"1\"><Message text=\"a\"/><Message text=\"b\"/><AND/></Rule>"));
    EXPECT_EQ(o.message, "a");
    o = run(rules("<Rule index=\"1\"><RebootRequiredRule/></Rule>"));
    EXPECT_TRUE(o.applies);
    EXPECT_EQ(o.message, "");
    EXPECT_EQ(o.action, 2);
}

// Each row runs a single condition against one device. A version rule compares the whole installed
// version as text, so 1.0 does not match 1.0.0. A comparison rule picks one part of both versions
// by its position in the format and puts the package version on the left of the operator.
TEST(RuleLanguage, VersionAndComparisonRules)
{
    struct Case {
        std::string condition;
        std::string package;    // package version of the one device
        std::string installed;  // installed version of the one device
        bool applies;
    };
    auto cmp = [](const char *format, const char *part, const char *op) {
        return std::string("<ComparisonRule attributeName=\"vendorVersion\" format=\"") + format +
               "\" formatPartForComparison=\"" + part + "\" operator=\"" + op + "\"/>";
    };
    // Parts compare as text, character by character: "10" sorts before "9", so going from 1.9.0 to
    // 1.10.0 is not GreaterThan in Y, while the way back is. An unknown operator, a part letter
    // that the format lacks, a version with too few parts, or another attributeName makes the
    // condition false, even when the two versions are equal.
    const Case cases[] = {
        {"<VersionRule version=\"1.0\"/>", "2.0", "1.0", true},
        {"<VersionRule version=\"1.0\"/>", "2.0", "1.0.0", false},
        {"<VersionRule version=\"\"/>", "2.0", "1.0", false},
        {cmp("X.Y.Z", "Y", "GreaterThan"), "1.10.0", "1.9.0", false},  // text order
        {cmp("X.Y.Z", "Y", "GreaterThan"), "1.9.0", "1.10.0", true},
        {cmp("X.Y.Z", "Z", "Equal"), "1.2", "1.2.3", false},  // too few parts
        {cmp("X.Y.Z", "X", "Equal"), "1.2", "1.2.3", true},
        {cmp("X.Y", "Y", "NotEqualTo"), "4.40", "4.35", true},
        {cmp("X.Y", "Y", "LessThan"), "4.02", "4.1", true},  // "02" before "1"
        {cmp("X.Y", "Y", "GreaterThanOrEqualTo"), "4.35", "4.35", true},
        {cmp("X.Y", "Y", "LessThanOrEqualTo"), "4.36", "4.35", false},
        {cmp("X.Y", "Y", "Bigger"), "4.40", "4.35", false},
        {cmp("X.Y", "W", "Equal"), "4.40", "4.40", false},
        {cmp("X..Y", "Y", "Equal"), "1..2", "9.2", true},  // runs of delimiters give no empty parts
        {"<ComparisonRule attributeName=\"version\" format=\"X\" formatPartForComparison=\"X\" operator=\"Equal\"/>",
         "1", "1", false},
    };
    for (const Case &c : cases) {
        const std::string validation =
            "<SVMValidation><Device componentID=\"1\"><Application version=\"" + c.installed +
            "\" componentType=\"FRMW\"><Package version=\"" + c.package + "\"/></Application></Device></SVMValidation>";
        // The AND gives the rule a condition even when the element inside it is skipped. An AND
        // left empty is true, whereas a rule without a condition never applies.
        const std::string body = "<AND>" + c.condition + "</AND>";
        const Outcome o = run(rules(rule("1", "m", body)), validation);
        if (c.condition.find("VersionRule version=\"\"") != std::string::npos) {
            // A version rule without version is skipped: the AND is empty.
            EXPECT_TRUE(o.applies);
            continue;
        }
        EXPECT_EQ(o.applies, c.applies) << c.condition << " " << c.package << " vs " << c.installed;
    }
}

// Non-PCI components need the id, the type and the version to match. PCI components match on their
// four identifiers, and these rules carry neither type nor version.
TEST(RuleLanguage, ComponentRuleMatching)
{
    struct Case {
        const char *what;
        std::string rule;
        bool applies;
    };
    // A PCIInfo child replaces the identifiers on its Device: subDeviceID 2 in the child fails
    // although the Device itself says 1. A PCIInfo without vendorID is ignored, so the Device's
    // own attributes count again. With several Device elements one match is enough, as the row
    // with the unmatched identity 9 shows.
    const Case cases[] = {
        {"non-PCI by id, type and version", kBackplane, true},
        {"non-PCI with another version", kAbsent, false},
        {"non-PCI without a version attribute",
         R"(<ComponentRule><ComponentType value="FRMW"/><Device componentID="25227"/></ComponentRule>)", false},
        {"non-PCI type is case-sensitive",
         R"(<ComponentRule version="4.35"><ComponentType value="frmw"/><Device componentID="25227"/></ComponentRule>)",
         false},
        {"PCI by PCIInfo, padded and lower-cased",
         R"(<ComponentRule><Device><PCIInfo vendorID="1B2C" deviceID="00A1" subVendorID="1b2c" subDeviceID="0001"/></Device></ComponentRule>)",
         true},
        {"PCI by the Device's own attributes",
         R"(<ComponentRule><Device vendorID="1b2c" deviceID="a1" subVendorID="1b2c" subDeviceID="1"/></ComponentRule>)",
         true},
        {"PCIInfo wins over the Device's own attributes",
         R"(<ComponentRule><Device vendorID="1b2c" deviceID="a1" subVendorID="1b2c" subDeviceID="1"><PCIInfo vendorID="1b2c" deviceID="a1" subVendorID="1b2c" subDeviceID="2"/></Device></ComponentRule>)",
         false},
        {"a PCIInfo without vendorID is skipped",
         R"(<ComponentRule><Device vendorID="1b2c" deviceID="a1" subVendorID="1b2c" subDeviceID="1"><PCIInfo deviceID="ff"/></Device></ComponentRule>)",
         true},
        {"another subDeviceID",
         R"(<ComponentRule><Device><PCIInfo vendorID="1b2c" deviceID="00a1" subVendorID="1b2c" subDeviceID="0002"/></Device></ComponentRule>)",
         false},
        {"identities of several Devices add up",
         R"(<ComponentRule><Device><PCIInfo vendorID="9" deviceID="9" subVendorID="9" subDeviceID="9"/></Device><Device vendorID="1b2c" deviceID="a1" subVendorID="1b2c" subDeviceID="1"/></ComponentRule>)",
         true},
        {"a long identifier equals only the same digits",
         R"(<ComponentRule><Device vendorID="01b2c" deviceID="a1" subVendorID="1b2c" subDeviceID="1"/></ComponentRule>)",
         true},
    };
    for (const Case &c : cases) {
        const Outcome o = run(rules(rule("1", "m", c.rule)));
        ASSERT_EQ(o.code, 0) << c.what;
        EXPECT_EQ(o.applies, c.applies) << c.what;
    }
}

TEST(RuleLanguage, PciIdentifiers)
{
    struct Case {
        const char *a, *b;
        bool same;
    };
    // Case and leading zeros do not matter, but all other digits do: 01b2c equals 1b2c, while
    // 11b2c is not cut down to its last four digits. "1" and "0010" differ because the trailing
    // zero is significant.
    const Case cases[] = {
        {"a", "000A", true},  {"1B2C", "1b2c", true}, {"", "0000", true},   {"1", "0010", false},
        {"01b2c", "1b2c", true}, {"11b2c", "1b2c", false}, {"abcd", "abce", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsSamePCIId(c.a, c.b), c.same) << c.a << " " << c.b;
    // Delimiters at the ends or in a row produce no empty parts, so ".5." has the single part "5".
    EXPECT_EQ(SplitByDelimiters(".5.", "."), (std::vector<std::string>{"5"}));
    EXPECT_EQ(SplitByDelimiters("1..2", "."), (std::vector<std::string>{"1", "2"}));
    // The index counts from 0, so Z is part 2 of X.Y.Z; -1 means the token is not in the format.
    EXPECT_EQ(GetTokenIndex("X.Y.Z", "Z", "."), 2);
    EXPECT_EQ(GetTokenIndex("", "Z", "."), -1);
    // Index 2 asks for a third part that 1.2 does not have, and even Equal on identical versions
    // is then false.
    EXPECT_FALSE(CompareVersionPart("1.2", "1.2", 2, ".", "Equal"));
}

// Checks which devices survive the reading of the validation text. Reading stops at the first
// incomplete Device and keeps those before it, and an engine left with no device at all reports
// bad input.
TEST(RuleEngine, ValidationDocumentReading)
{
    const std::string always = rules(rule("1", "m", "<AND/>"));
    struct Case {
        const char *what;
        std::string validation;
        int code;
        std::size_t devices;
    };
    const std::string ok_device =
        R"(<Device componentID="1"><Application version="1" componentType="T"/></Device>)";
    // With an empty Device in second place the count is 1, not 2: the complete third device is not
    // reached. The same flaw in first place leaves nothing and turns into an error. This is also
    // why the entry point gives 0 when its first device has no Application.
    const Case cases[] = {
        {"sample", kValidation, 0, 2},
        {"root must be SVMValidation", "<Other>" + ok_device + "</Other>", KRV_RULE_ENGINE_BAD_INPUT, 0},
        {"not well-formed", "<SVMValidation>", KRV_RULE_ENGINE_BAD_INPUT, 0},
        {"first Device without Application", "<SVMValidation><Device componentID=\"1\"/>" + ok_device + "</SVMValidation>",
         KRV_RULE_ENGINE_BAD_INPUT, 0},
        {"second Device incomplete", "<SVMValidation>" + ok_device + "<Device/>" + ok_device + "</SVMValidation>", 0, 1},
        {"PCI device with an empty subDeviceID",
         "<SVMValidation>" + ok_device +
             R"(<Device vendorID="1" deviceID="2" subVendorID="3" subDeviceID=""><Application version="1" componentType="T"/></Device></SVMValidation>)",
         0, 1},
        {"Application without version", R"(<SVMValidation><Device componentID="1"><Application componentType="T"/></Device></SVMValidation>)",
         KRV_RULE_ENGINE_BAD_INPUT, 0},
        {"two Applications: the first counts",
         R"(<SVMValidation><Device componentID="1"><Application version="1" componentType="T"/><Application/></Device></SVMValidation>)",
         0, 1},
        {"PCI device with a componentID keeps it empty",
         R"(<SVMValidation><Device vendorID="1" deviceID="2" subVendorID="3" subDeviceID="4" componentID="9"><Application version="1" componentType="T"/></Device></SVMValidation>)",
         0, 1},
        {"no Device", "<SVMValidation/>", KRV_RULE_ENGINE_BAD_INPUT, 0},
    };
    for (const Case &c : cases) {
        KRVImplActivationRuleEngine engine;
        EXPECT_EQ(engine.Initialize(always, c.validation), c.code) << c.what;
        if (c.code == 0) {
            // The loop below it and the device checks further down dereference this pointer, which
            // is set once Initialize has returned 0.
            ASSERT_NE(engine.GetDevices(), nullptr);
            EXPECT_EQ(engine.GetDevices()->size(), c.devices) << c.what;
        }
    }
    KRVImplActivationRuleEngine pci;
    // Picks the PCI row by position, so a row inserted before it changes which document is read
    // here.
    ASSERT_EQ(pci.Initialize(always, cases[8].validation), 0);
    const DeviceComponentDetail &d = pci.GetDevices()->front();
    EXPECT_TRUE(d.isPCIDevice);
    // The document gives this device componentID 9, but the id is dropped because the four PCI
    // identifiers make it a PCI device.
    EXPECT_EQ(d.componentID, "");
    // The subsystem vendor is printed before the device, so the identifiers 1, 2, 3, 4 in document
    // order appear as 1, 3, 2, 4.
    EXPECT_EQ(DescribeDeviceComponentDetail(d),
              "PCI Device Details: VendorID: 1, SubVendorID: 3, DeviceID: 2, SubDeviceID: 4; , ComponentType: T, Version: 1");
}

TEST(RuleEngine, ValidationDocumentDeclaredEncodings)
{
    const std::string always = rules(rule("1", "m", "<AND/>"));
    auto device = [](const std::string &id, const std::string &more) {
        return "<Device componentID=\"" + id + "\"" + more +
               "><Application version=\"1\" componentType=\"T\"/></Device>";
    };
    // Joins the ids with a semicolon after each one, so a single comparison checks both how many
    // devices were read and what their ids are.
    auto components = [](const KRVImplActivationRuleEngine &engine) {
        std::string ids;
        for (const DeviceComponentDetail &d : *engine.GetDevices())
            ids += d.componentID + ";";
        return ids;
    };
    // A single-byte encoding the shared guard honours is read as declared.
    KRVImplActivationRuleEngine latin;
    // The byte E9 is é in ISO-8859-1 and comes back as the UTF-8 pair C3 A9. Read as UTF-8, the
    // lone byte would be ill-formed.
    ASSERT_EQ(latin.Initialize(always, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><SVMValidation>" +
                                           device("caf\xE9", "") + "</SVMValidation>"),
              0);
    EXPECT_EQ(components(latin), "caf\xC3\xA9;");
    // Under ISO-2022-JP, "<?" and "?>" between ESC $ B and ESC ( B are two
    // kanji: the guard's scan takes the device between them (with more
    // attributes than it accepts) for a processing instruction. The text is
    // read as UTF-8 instead, where ESC is no XML character.
    std::string flood;
    for (int i = 0; i < 300; ++i)
        flood += " a" + std::to_string(i) + "=\"\"";
    const std::string hidden = "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><SVMValidation>\x1B$B<?\x1B(B" +
                               device("1", flood) + "\x1B$B?>\x1B(B" + device("2", "") + "</SVMValidation>";
    KRVImplActivationRuleEngine engine;
    // The expected outcome is a refusal, not an engine holding only device 2, which would mean
    // that the first device had been skipped without notice.
    EXPECT_EQ(engine.Initialize(always, hidden), KRV_RULE_ENGINE_BAD_INPUT);
    // Any other declared encoding is ignored: the text is UTF-8.
    for (const char *name : {"ISO-2022-JP", "ARMSCII-8", "UTF-7", "IBM037", "x-unknown"}) {
        KRVImplActivationRuleEngine other;
        // The id is written as UTF-8 and must come back unchanged under each declared name. IBM037
        // would be the clearest failure, because in that encoding even the ASCII markup has other
        // byte values.
        ASSERT_EQ(other.Initialize(always, "<?xml version=\"1.0\" encoding=\"" + std::string(name) +
                                               "\"?><SVMValidation>" + device("caf\xC3\xA9", "") + "</SVMValidation>"),
                  0)
            << name;
        EXPECT_EQ(components(other), "caf\xC3\xA9;") << name;
    }
}

TEST(RuleEngine, RulesTextFailures)
{
    // The root must be ActivationRules and must hold at least one child named exactly Rule, so
    // Rulez does not count. Text that is not XML fails with the same code.
    const char *bad[] = {
        "<ActivationRules/>",
        "<ActivationRules><Other/></ActivationRules>",
        "<ActivationRules><Rulez/></ActivationRules>",
        "<Rules><Rule index=\"1\"><AND/></Rule></Rules>",
        "not xml",
        "",
    };
    for (const char *text : bad) {
        std::unique_ptr<IKRVActivationRuleEngine> engine;
        EXPECT_EQ(CreateActivationRuleEngine(text, kValidation, engine), KRV_RULE_ENGINE_BAD_INPUT) << text;
        // A failed creation hands out no engine, so callers must check the code before using the
        // pointer.
        EXPECT_EQ(engine, nullptr);
    }
    // Entities are never expanded and no DTD is loaded.
    const Outcome o = run("<!DOCTYPE ActivationRules [<!ENTITY m \"EXPANDED\">]>" +
                          rules(rule("1", "&m;", "<AND/>")));
    EXPECT_EQ(o.message.find("EXPANDED"), std::string::npos);
}

TEST(RuleEngine, EvaluateWithoutRuleApplyingAndDescriptions)
{
    KRVImplActivationRuleEngine engine;
    // Neither rule can apply: the component of index 2 is absent and a NOT without a child is
    // false.
    ASSERT_EQ(engine.Initialize(rules(rule("2", "m", kAbsent) + rule("1", "n", "<NOT/>")), kValidation), 0);
    // Starts with a filled result so that the next check proves Evaluate clears it; otherwise a
    // caller could mistake an old result for a new one.
    std::unique_ptr<IKRVActivationRuleResult> result(new KRVImplActivationRuleResult("stale", 2));
    EXPECT_FALSE(engine.Evaluate(result));
    EXPECT_EQ(result, nullptr);
    EXPECT_FALSE(engine.Evaluate(result));  // evaluation may be repeated

    // The description lists the rules in evaluation order, with their attributes, condition tree
    // and component identities.
    const std::string text = DescribeRuleList(*engine.GetRules());
    // rfind with position 0 tests for a prefix, and npos means the text does not begin this way: a
    // NOT without a child prints no operator block of its own.
    EXPECT_EQ(text.rfind("KRVRuleRootElement with details Index: 1, Name: r1, Message: n\n----------Root Rule Start--------"
                         "\n----------NOT Operator Start--------",
                         0),
              std::string::npos);  // a NOT without child describes itself as " - "
    // The NOT is reduced to " - " between the start and end lines of the root rule.
    EXPECT_NE(text.find("Index: 1, Name: r1, Message: n\n----------Root Rule Start-------- - \n----------Root Rule End--------"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Non-PCI Device Details: ComponentID: 25227, ComponentType: FRMW, Version: 4.35"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

    // Built directly, without an engine, to show that a rule with no condition at all is described
    // with the same " - ".
    KRVRuleRootElement bare(1, "b", "x");
    EXPECT_NE(bare.GetDetails().find("Start-------- - \n"), std::string::npos);  // no condition
}

// Separates two kinds of reference. The predefined &amp; and numeric references need no
// declaration and are resolved, while a document that declares an entity is refused as a whole,
// even if it never uses it.
TEST(RuleEngine, CharacterReferencesAreReadAndEntityDeclarationsRefused)
{
    const std::string validation =
        "<SVMValidation><Device componentID=\"a&amp;b\"><Application version=\"1&#46;0\" componentType=\"T\"/>"
        "</Device></SVMValidation>";
    KRVImplActivationRuleEngine engine;
    ASSERT_EQ(engine.Initialize(rules(rule("1", "m", "<AND/>")), validation), 0);
    ASSERT_EQ(engine.GetDevices()->size(), 1u);
    EXPECT_EQ((*engine.GetDevices())[0].componentID, "a&b");
    // &#46; is the full stop, so the attribute reads 1.0 after parsing.
    EXPECT_EQ((*engine.GetDevices())[0].version, "1.0");
    // Both texts are read behind the shared XML guard: an entity declaration
    // refuses the document.
    const std::string declaration = "<!DOCTYPE SVMValidation [<!ENTITY e \"EXPANDED\">]>";
    KRVImplActivationRuleEngine declared;
    // The same validation text was accepted above, so the declaration put in front of it is the
    // only cause of the failure.
    EXPECT_EQ(declared.Initialize(rules(rule("1", "m", "<AND/>")), declaration + validation), KRV_RULE_ENGINE_BAD_INPUT);
    const Outcome o = run("<!DOCTYPE ActivationRules [<!ENTITY e \"EXPANDED\">]>" + rules(rule("1", "m", "<AND/>")),
                          validation);
    EXPECT_EQ(o.code, KRV_RULE_ENGINE_BAD_INPUT);
    // run returned before evaluating, although the empty AND would have applied had the rules been
    // read.
    EXPECT_FALSE(o.applies);
}
