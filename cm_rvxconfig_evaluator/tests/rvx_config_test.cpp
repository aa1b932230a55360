/*
 * Checks the RVXConfig.xml reader by feeding it documents and comparing the resulting record. Most
 * cases pass text through parse_ok to parse_rvx_config_bytes, which decodes it, parses it under
 * the full rules and, if that fails, parses it again without byte-order marks under the reduced
 * rules. Since the two rule sets fill different slots and flags, several expected values also show
 * which reading produced the record. The remaining cases cover opening the file from a folder and
 * the detail returned by read_rvx_config_bytes.
 */
#include <gtest/gtest.h>

#include "cm_context_evaluator/tests/doc_test_helpers.h"
#include "cm_rvxconfig_evaluator/rvx_config.h"

using namespace doctest_helpers;

namespace {

std::string shipped() { return source_file("cm_rvxconfig_evaluator/tests/data/RVXConfig.xml"); }

// A failed parse is recorded but does not end the test: ASSERT macros cannot be used in a function
// that returns a value. The caller then goes on with an empty record, so one failure here can be
// followed by many mismatches.
RvxConfigInfo parse_ok(const std::string &text)
{
    auto r = parse_rvx_config_bytes(text);
    EXPECT_TRUE(r.has_value());
    return r.value_or(RvxConfigInfo{});
}

// The reader gives neither wrapper name a meaning; they only become entries on its element stack.
std::string doc(const std::string &body) { return "<RVXConfig><Plugins>" + body + "</Plugins></RVXConfig>"; }

}  // namespace

TEST(RvxConfig, ShippedShape)
{
    RvxConfigInfo r = parse_ok(shipped());
    EXPECT_EQ(r.operating_system, "lx");
    // Under the full rules copy_required starts out true, so there it turns false only through a
    // CopyRequired element whose text is exactly "0".
    EXPECT_FALSE(r.copy_required);
    EXPECT_FALSE(r.reboot_required);
    EXPECT_FALSE(r.redfish_rollback_required);

    const PluginConfig &inv = r.inventory_plugin;
    EXPECT_EQ(inv.description, "Inventory");
    EXPECT_EQ(inv.timeout, 1200u);
    EXPECT_EQ(inv.plugin_type, 1u);
    EXPECT_EQ(inv.startfile, "Runvex.bin");
    EXPECT_EQ(inv.cli_to_stdout, "Runvex.bin -i");
    // The command waits in the parser until the end tag of Output, whose parent element selects
    // the field. The outer parentheses keep the comma inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(inv.cli_to_file, (CommandPair{"Runvex.bin -i -o inv.xml", "inv.xml"}));
    EXPECT_EQ(inv.cliforce_to_file, CommandPair{});
    // Must be an ASSERT: the indexing below would run past the end of a shorter list.
    ASSERT_EQ(inv.messages.size(), 7u);
    EXPECT_EQ(inv.messages[0], (PluginMessage{0, "Operation successful."}));
    EXPECT_EQ(inv.messages[6].id, 6u);

    const PluginConfig &exe = r.execution_plugin;
    EXPECT_EQ(exe.description, "Execution");
    EXPECT_EQ(exe.timeout, 9900u);
    EXPECT_EQ(exe.cli_to_file, (CommandPair{"Runvex.bin -u -o update.xml", "update.xml"}));
    EXPECT_EQ(exe.cliforce_to_stdout, "Runvex.bin -u -f");
    EXPECT_EQ(exe.cliforce_to_file, (CommandPair{"Runvex.bin -u -f -o update.xml", "update.xml"}));
    EXPECT_TRUE(exe.modules.empty());
    EXPECT_EQ(r.uninstall_plugin, PluginConfig{});
    EXPECT_EQ(r.install_path, FeatureConfig{});
}

TEST(RvxConfig, LeadingByteOrderMarkReadsWithFullRules)
{
    const std::string body = doc("<Plugin description=\"Execution\"/><Plugin description=\"UnInstall\"/>"
                                 "<Plugin description=\"PreInstall\"/><Plugin description=\"PostInstall\"/>") ;
    // The first 11 characters of body, its own root tag, are cut off so that the flags and
    // features can go in front of the plug-ins under a single root.
    const std::string text = "<RVXConfig><CopyRequired>1</CopyRequired><RebootRequired>1</RebootRequired>"
                             "<FeatureSet><Feature name=\"InstallPath\"><commandLine value=\"$p$\"/></Feature></FeatureSet>" +
                             body.substr(std::string("<RVXConfig>").size());
    RvxConfigInfo plain = parse_ok(text);
    RvxConfigInfo with_bom = parse_ok("\xEF\xBB\xBF" + text);
    EXPECT_EQ(with_bom, plain);
    EXPECT_TRUE(with_bom.copy_required);
    EXPECT_TRUE(with_bom.reboot_required);
    // Under the reduced rules the three later plug-ins would have no slot of their own and would
    // overwrite this one in turn, leaving "PostInstall" here.
    EXPECT_EQ(with_bom.execution_plugin.description, "Execution");
    EXPECT_EQ(with_bom.postinstall_plugin.description, "PostInstall");
    EXPECT_EQ(with_bom.install_path.command_line_value, "$p$");
    EXPECT_EQ(parse_ok("\xEF\xBB\xBF" + shipped()), parse_ok(shipped()));
}

TEST(RvxConfig, SecondReadingOnlyForOtherErrors)
{
    // A mark in the middle, between elements outside the root, breaks the
    // first reading; the cleaned text is read with the reduced rules.
    const std::string text = "<?xml version=\"1.0\"?>\xEF\xBB\xBF<RVXConfig><CopyRequired>0</CopyRequired>"
                             "<RebootRequired>1</RebootRequired><Plugins>"
                             "<Plugin description=\"Inventory\" timeout=\"5\"/>"
                             "<Plugin description=\"Execution\"/><Plugin description=\"PostInstall\"/></Plugins>"
                             "<FeatureSet><Feature name=\"InstallPath\"/><Feature name=\"SelectiveUpdate\"/></FeatureSet>"
                             "</RVXConfig>";
    RvxConfigInfo r = parse_ok(text);
    EXPECT_FALSE(r.copy_required);
    // The document says 1, but the reduced rules ignore the flag elements, so the initial false
    // stays.
    EXPECT_FALSE(r.reboot_required);
    EXPECT_EQ(r.inventory_plugin.timeout, 5u);
    // "Execution" is stored first; "PostInstall" has no slot under the reduced rules, falls back
    // to the same place and replaces it.
    EXPECT_EQ(r.execution_plugin.description, "PostInstall");
    EXPECT_EQ(r.postinstall_plugin, PluginConfig{});
    // A feature without a slot is dropped, unlike a plug-in, which falls back to the execution
    // slot.
    EXPECT_EQ(r.install_path, FeatureConfig{});
    EXPECT_EQ(r.selective_update.name, "SelectiveUpdate");

    // Broken in both readings, or not UTF-8: failure.
    EXPECT_FALSE(parse_rvx_config_bytes("<RVXConfig><Plugins>"));
    // The byte FF cannot occur in UTF-8, so the full-rules pass is skipped and the second reading
    // gets an empty text, which fails too.
    EXPECT_FALSE(parse_rvx_config_bytes("<RVXConfig>\xFF</RVXConfig>"));
    EXPECT_FALSE(parse_rvx_config_bytes(""));
    // A mark inside element text is kept there.
    EXPECT_EQ(parse_ok("<R><OperatingSystem>l\xEF\xBB\xBFx</OperatingSystem></R>").operating_system, "l\xEF\xBB\xBFx");
}

TEST(RvxConfig, EmptyElementsAreEmpty)
{
    RvxConfigInfo r = parse_ok(doc("<Plugin description=\"Execution\">"
                                   "<Startfile/>"
                                   "<CliToFile><Command>Runvex.bin -u -o update.xml</Command><Output/></CliToFile>"
                                   "<CliforceToFile><Command/><Output>update.xml</Output></CliforceToFile>"
                                   "<Messages><Message id=\"3\"><![CDATA[cdata]]></Message><Message id=\"4\">  </Message></Messages>"
                                   "</Plugin>"));
    const PluginConfig &p = r.execution_plugin;
    EXPECT_EQ(p.startfile, "");
    // Each start tag clears the collected text; without that, the empty Output would repeat the
    // command before it.
    EXPECT_EQ(p.cli_to_file, (CommandPair{"Runvex.bin -u -o update.xml", ""}));
    EXPECT_EQ(p.cliforce_to_file, (CommandPair{"", "update.xml"}));
    ASSERT_EQ(p.messages.size(), 2u);
    // The parser takes text from Text events only, so CDATA content is ignored. The blanks in the
    // next message arrive as Whitespace and are ignored as well.
    EXPECT_EQ(p.messages[0], (PluginMessage{3, ""}));
    EXPECT_EQ(p.messages[1], (PluginMessage{4, ""}));
}

TEST(RvxConfig, SlotAndValueRules)
{
    RvxConfigInfo r = parse_ok(
        "<RVXConfig><CopyRequired> 0 </CopyRequired><RebootRequired>true</RebootRequired>"
        "<RedfishRollbackRequired>1</RedfishRollbackRequired><Plugins>"
        "<Plugin description=\"Inventory\" timeout=\"1\"><Messages><Message id=\"1\">a</Message></Messages></Plugin>"
        "<Plugin description=\"Inventory\" timeout=\"-5\" type=\"x\" kind=\"+9\"><Messages><Message>b</Message></Messages></Plugin>"
        "<Plugin description=\"Update\" timeout=\"\"><Module>m1</Module><Module>m2</Module>"
        "<Messages><Message id=\"abc\">c</Message><Message id=\"+7\">d</Message></Messages></Plugin>"
        "<Plugin><CliToFile><Command>pending</Command></CliToFile>"
        "<CliforceToFile><Output>out</Output></CliforceToFile></Plugin>"
        "<Plugin description=\"UnInstall\"><CliToFile><Output>o1</Output><Command>late</Command></CliToFile></Plugin>"
        "</Plugins><FeatureSet>"
        "<Feature name=\"Foo\"><commandLine value=\"z\"/></Feature>"
        "<Feature name=\"SelectiveUpdate\"><commandLine value=\"a\" sep=\",\"/></Feature>"
        "<Feature name=\"InstallPath\"><commandLine value=\"$x$\"/></Feature>"
        "</FeatureSet></RVXConfig>");
    // Flag text is compared untrimmed, so " 0 " is not "0" and the initial true stays.
    EXPECT_TRUE(r.copy_required);
    EXPECT_FALSE(r.reboot_required);
    EXPECT_TRUE(r.redfish_rollback_required);
    // The second Inventory replaces the first completely; a Message without
    // id keeps the previous id.
    EXPECT_EQ(r.inventory_plugin.timeout, 0u);
    // Any attribute other than description and timeout sets the type, so "x" gives 0 and then "+9"
    // gives 9.
    EXPECT_EQ(r.inventory_plugin.plugin_type, 9u);
    ASSERT_EQ(r.inventory_plugin.messages.size(), 1u);
    // The id is kept in the parser, outside the plug-in being built, so resetting the plug-in does
    // not clear it and 1 carries over.
    EXPECT_EQ(r.inventory_plugin.messages[0], (PluginMessage{1, "b"}));
    // The last non-slot plug-in wins the execution slot; the pending command
    // pairs with the next Output inside a file command element.
    EXPECT_EQ(r.execution_plugin.description, "");
    // Only the end of an Output clears the pending pair, so a command left without one crosses
    // into the next element.
    EXPECT_EQ(r.execution_plugin.cliforce_to_file, (CommandPair{"pending", "out"}));
    EXPECT_EQ(r.execution_plugin.cli_to_file, CommandPair{});
    // Output ends before Command here, so the pair is stored without its command.
    EXPECT_EQ(r.uninstall_plugin.cli_to_file, (CommandPair{"", "o1"}));
    EXPECT_EQ(r.selective_update, (FeatureConfig{"SelectiveUpdate", "a", ","}));
    EXPECT_EQ(r.install_path.command_line_value, "$x$");
    EXPECT_EQ(r.extract_drivers, FeatureConfig{});

    // Parsed alone because in the document above the plug-in without a description replaced
    // "Update" in the execution slot.
    RvxConfigInfo u = parse_ok(doc("<Plugin description=\"Update\"><Module>m1</Module><Module>m2</Module>"
                                   "<Messages><Message id=\"abc\">c</Message><Message id=\"+7\">d</Message></Messages></Plugin>"));
    EXPECT_EQ(u.execution_plugin.modules, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(u.execution_plugin.messages, (std::vector<PluginMessage>{{0, "c"}, {7, "d"}}));
    EXPECT_TRUE(parse_ok("<RVXConfig><CopyRequired>1</CopyRequired></RVXConfig>").copy_required);
    EXPECT_FALSE(parse_ok("<RVXConfig><CopyRequired>0</CopyRequired></RVXConfig>").copy_required);
}

TEST(RvxConfig, ReadFromFolder)
{
    TempDir dir;
    EXPECT_FALSE(read_rvx_config(dir.path()));
    dir.write("RVXConfig.xml", shipped());
    auto r = read_rvx_config(dir.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->execution_plugin.cliforce_to_file.command, "Runvex.bin -u -f -o update.xml");
    RvxConfigInfo d = default_rvx_config_info();
    EXPECT_FALSE(d.copy_required);
    // This fallback differs from a parsed document without CopyRequired, where the full rules
    // leave copy_required true.
    EXPECT_EQ(d, RvxConfigInfo{});
}

TEST(RvxConfig, ReadingSaysWhichReadingTookTheText)
{
    const std::string text = "<RVXConfig><CopyRequired>0</CopyRequired></RVXConfig>";
    RvxConfigReading first = read_rvx_config_bytes(text);
    ASSERT_TRUE(first.record.has_value());
    EXPECT_FALSE(first.second_reading);
    EXPECT_EQ(first.text, text);
    EXPECT_EQ(first.error, "");

    // A mark after the declaration stops the first reading; the second
    // reads the text without it, and the record is the same as the
    // function without detail gives.
    const std::string marked = "<?xml version=\"1.0\"?>\xEF\xBB\xBF" + text;
    RvxConfigReading second = read_rvx_config_bytes(marked);
    ASSERT_TRUE(second.record.has_value());
    EXPECT_TRUE(second.second_reading);
    EXPECT_EQ(second.text, "<?xml version=\"1.0\"?>" + text);
    EXPECT_FALSE(second.record->copy_required);
    EXPECT_EQ(second.record, parse_rvx_config_bytes(marked));

    // The undeclared prefix fails both readings, as there is no mark to remove. The walk ends on
    // any report of error level, even one libxml2 could recover from.
    RvxConfigReading failed = read_rvx_config_bytes("<RVXConfig><r:CopyRequired>0</r:CopyRequired></RVXConfig>");
    EXPECT_FALSE(failed.record.has_value());
    EXPECT_EQ(failed.text, "");
    EXPECT_NE(failed.error.find("line 1, column "), std::string::npos) << failed.error;
    // This wording comes from libxml2, so the check depends on the library's message text.
    EXPECT_NE(failed.error.find("Namespace prefix r on CopyRequired is not defined"), std::string::npos)
        << failed.error;

    // Bytes that are not UTF-8 have no text to read and no reader's error.
    RvxConfigReading undecoded = read_rvx_config_bytes("<RVXConfig>\xFF</RVXConfig>");
    EXPECT_FALSE(undecoded.record.has_value());
    // The second reading does fail on its empty text, but that error is kept only for input that
    // decoded properly.
    EXPECT_EQ(undecoded.error, "");
}
