// The package's component id read from ./package.xml.
#include "staging/tests/staging_test_support.h"

using namespace stagingtest;

namespace {

// The root name is a parameter so that ComponentIdMissing can pass a well-formed document whose
// root element is the wrong one.
std::string package(const std::string &inner, const char *root = "SoftwareComponent")
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<") + root + ">" + inner + "</" + root + ">\n";
}

// A null id gives a device with a vendor element and no componentID attribute, so {nullptr, "900"}
// makes one device to skip and one to read.
std::string devices(std::initializer_list<const char *> ids)
{
    std::string text = "<SupportedDevices>";
    for (const char *id : ids)
        text += id == nullptr ? std::string("<Device><PCIInfo vendorID=\"1\"/></Device>")
                              : std::string("<Device componentID=\"") + id + "\"/>";
    return text + "</SupportedDevices>";
}

} // namespace

// The ids are compared by value, but the winner comes back as the text that stands in the file.
// With "0100" and "100" both count as 100, the first one is kept and its leading zero survives.
TEST_F(StagingTest, ComponentIdIsTheLowestNumber)
{
    struct Case {
        const char *name;
        std::string document;
        const char *id;
    } cases[] = {
        {"numbers, not texts", package(devices({"25227", "1042", "30000"})), "1042"},
        {"equal numbers keep the first", package(devices({"0100", "100"})), "0100"},
        {"no leading number counts as 0", package(devices({"500", "abc", "7"})), "abc"},
        {"devices without an id are skipped", package(devices({nullptr, "900"})), "900"},
        {"every device list counts", package(devices({"500"}) + "<Other/>" + devices({"20"})), "20"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile("package.xml", c.document);
        secureMaser &maser = NewMaser();
        // A preset text shows whether the call wrote an id at all.
        std::string id = "unchanged";
        EXPECT_TRUE(maser.get_comp_id(id));
        EXPECT_EQ(c.id, id);
        EXPECT_EQ(0, maser.getTORQError());
    }
}

// All five failures end in the same error, 53, so the debug log is what tells them apart. A
// document that cannot be parsed is logged with the same text as a file that is absent.
TEST_F(StagingTest, ComponentIdMissing)
{
    struct Case {
        const char *name;
        std::string document; // empty: no package.xml
        const char *logText;
    } cases[] = {
        {"no package.xml", "", "Could not open package.xml"},
        {"not XML", "<SoftwareComponent><SupportedDevices>", "Could not open package.xml"},
        {"other root", package(devices({"1"}), "Package"), "Root node is not SoftwareComponent"},
        {"no device with an id", package(devices({nullptr})), "Did not find SupportedDevices or Device or componentID"},
        {"no device list", package("<Device componentID=\"5\"/>"),
         "Did not find SupportedDevices or Device or componentID"},
    };
    // The marker has to be there before a staging object is made, since without it no TORQ_DBG.log
    // is written.
    MarkDebugLog();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove("package.xml");
        // Log lines are appended, and neighbouring cases expect the same text. A log left over
        // from the last case could satisfy the search below.
        std::remove("TORQ_DBG.log");
        if (!c.document.empty())
            testsupport::writeFile("package.xml", c.document);
        {
            // The object lives in a scope of its own, so it has ended before the log is read.
            std::unique_ptr<secureMaser> owned = MakeMaser();
            secureMaser &maser = *owned;
            std::string id = "unchanged";
            EXPECT_FALSE(maser.get_comp_id(id));
            // A failed lookup leaves the caller's string as it was.
            EXPECT_EQ("unchanged", id);
            EXPECT_EQ(53, maser.getTORQError());
        }
        EXPECT_NE(std::string::npos, DebugLog().find(std::string(": ") + c.logText + "\n")) << DebugLog();
        EXPECT_NE(std::string::npos, DebugLog().find(" AddNFile.cpp:"));
    }
}
