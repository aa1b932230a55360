// Hostile documents through the shared event reader and the readers built on
// it: entity expansion and attribute floods end the walk as a parse error.
#include <gtest/gtest.h>

#include <string>

#include "cm_context_evaluator/inventory.h"
#include "cm_context_evaluator/package_update_elements.h"
#include "cm_context_evaluator/update.h"
#include "cm_context_evaluator/xml_events.h"
#include "cm_rvxconfig_evaluator/rvx_config.h"

namespace {

// One entity declared in the internal subset and referenced many times: a
// walk that expanded it would deliver megabytes of text.
std::string laughs(const std::string &root, const std::string &inner = "")
{
    std::string refs;
    for (int i = 0; i < 20000; ++i)
        refs += "&a;";
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE " + root + " [\n<!ENTITY a \"" + std::string(100, 'x') +
           "\">\n]>\n<" + root + ">" + inner + "<Text>" + refs + "</Text></" + root + ">";
}

// Puts 5000 attributes on the root element, far past the limit of 256 in the expected message. The
// names a0 to a4999 all differ, so a repeated name cannot be the reason for the refusal.
std::string flood(const std::string &root)
{
    std::string attributes;
    for (int i = 0; i < 5000; ++i)
        attributes += " a" + std::to_string(i) + "=\"1\"";
    return "<?xml version=\"1.0\"?>\n<" + root + attributes + "/>";
}

struct WalkOutcome {
    bool ok = true;
    std::size_t text_bytes = 0;
    std::string error;
};

WalkOutcome walk(const std::string &text)
{
    WalkOutcome out;
    out.ok = xmlev::walk(text, [&](const xmlev::Event &ev) {
        if (ev.kind == xmlev::EventKind::Text)
            out.text_bytes += ev.text.size();
        if (ev.kind == xmlev::EventKind::Error)
            out.error = ev.text;
        return true;
    });
    return out;
}

}  // namespace

TEST(HostileXml, EventReaderStopsAtTheFirstEntityOrFlood)
{
    // Columns count from 1: in the second text the root tag takes 1 to 3, "ok" 4 and 5, and the x
    // tag 6 to 8, which puts the reference at 9.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {laughs("SoftwareComponent"), "line 3, column 1: entity declarations are not accepted"},
        {"<r>ok<x>&undeclared;</x></r>", "line 1, column 9: the entity reference '&undeclared;' is not accepted"},
        {"<r a=\"&p;\"/>", "line 1, column 7: the entity reference '&p;' is not accepted"},
        {flood("SVMInventory"), "line 2, column 1: an element with more than 256 attributes is not accepted"},
    };
    for (const Case &c : cases) {
        WalkOutcome out = walk(c.text);
        EXPECT_FALSE(out.ok) << c.text.substr(0, 60);
        // Zero holds even for the second case, where "ok" precedes the reference: the refusal must
        // come before that text is delivered.
        EXPECT_EQ(0u, out.text_bytes) << c.text.substr(0, 60);
        EXPECT_EQ(c.error, out.error);
    }
    // The predefined entities and numeric character references stay accepted; this text decodes to
    // six one-byte characters.
    WalkOutcome fine = walk("<r a=\"&amp;&#65;\">&lt;&gt;&amp;&apos;&quot;&#x41;</r>");
    EXPECT_TRUE(fine.ok) << fine.error;
    EXPECT_EQ(std::string("<>&'\"A").size(), fine.text_bytes);
}

TEST(HostileXml, EachReaderTreatsItAsAParseError)
{
    EXPECT_FALSE(parse_rvx_config_bytes(laughs("RVXConfig")));
    EXPECT_FALSE(parse_rvx_config_bytes(flood("RVXConfig")));

    // The Device would appear in the record if the walk went past the declaration. A result that
    // holds no record has nothing to check.
    auto inventory = parse_inventory_bytes(laughs("SVMInventory", "<Device componentID=\"7\"/>"));
    if (auto *info = std::get_if<InventoryInfo>(&inventory)) {
        EXPECT_TRUE(info->devices.empty());
    }
    auto spinv = parse_inventory_bytes(flood("SVMInventory"));
    if (auto *info = std::get_if<InventoryInfo>(&spinv)) {
        EXPECT_TRUE(info->devices.empty());
    }

    // The inner element says true, so a false result shows that it was not read.
    ExecutionInfo update = parse_update_bytes(laughs("SVMExecution", "<SPStatus result=\"true\"/>"));
    EXPECT_FALSE(update.status.result);
    EXPECT_TRUE(update.devices.empty());

    PackageInfo package = parse_package_elements(laughs("SoftwareComponent"));
    EXPECT_TRUE(package.supportedDevices.empty());
    EXPECT_EQ("", package.name);
}
