/*
 * Checks the readers of the XML result documents: an update result becomes an ExecutionInfo, an
 * inventory an InventoryInfo and the SMBIOS file an SMBIOSInformation. The update and inventory
 * readers work in two ways. Without a fault string they keep what came before a break in the
 * document; with one they refuse a document that is not well-formed, return an error code and put
 * the reason in the string. document_fault gives the reason alone, in the same words. The sample
 * documents and the helpers that re-encode them are shared by the tests, which rely on the order
 * and number of their devices.
 */
#include <gtest/gtest.h>

#include "cm_context_evaluator/inventory.h"
#include "cm_context_evaluator/tests/doc_test_helpers.h"
#include "cm_context_evaluator/update.h"
#include "identity/testing/fake_identity_services.h"
#include "testing/support/package_log.h"

using namespace doctest_helpers;

namespace {

// Documents in the engine's byte form (one line, its blanks and spacing).
const char *kEngineUpdate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMExecution lang=\"en\">"
    "<Device  componentID=\"4242\" display=\"Backplane\" enum = \"BP.1\" >"
    "<Application componentType=\"FRMW\" version=\"1.77\" display=\"Backplane\" >"
    "<SPStatus result = \"true\" ><Message id=\"0\" >Update Success</Message></SPStatus></Application></Device>"
    "<Device  vendorID=\"1096\" deviceID=\"00e4\" subVendorID=\"1097\" subDeviceID=\"1f1a\" display=\"Kestrel\" >"
    "<Application componentType=\"FRMW\" version=\"2.0\" display=\"Kestrel K7\" >"
    "<SPStatus result = \"false\" ><Message id=\"-5\" >Flash failed</Message></SPStatus></Application></Device>"
    "<SPStatus result = \"false\" ><Message id=\"3\" >Other failed</Message></SPStatus>"
    "<RebootRequired>1</RebootRequired></SVMExecution>";

// The third device carries its PCI ids in lower case and without "0x", to show that the inventory
// reader normalizes them. Tests below index the devices by position and expect three.
const char *kEngineInventory =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMInventory lang=\"en\">"
    "<Device  componentID=\"112968\" display=\"Backplane\" >"
    "<Application componentType=\"FRMW\" version=\"1.77\" display=\"Backplane\"/></Device>"
    "<Device  componentID=\"4242\" display=\"Expander\" enum = \"EX.1\" >"
    "<Application componentType=\"FRMW\" version=\"0.9\" display=\"Expander\"/></Device>"
    "<Device  vendorID=\"1096\" deviceID=\"00e4\" subVendorID=\"1097\" subDeviceID=\"abcd\"  display=\"Kestrel\" >"
    "<Application componentType=\"FRMW\"  version=\"2.0\"  display=\"Kestrel K7\"/></Device>"
    "</SVMInventory>";

// A document in another encoding than UTF-8 or UTF-16 is refused by both
// readers, whatever its declaration names.
const std::string kUtf32Fault = "cannot be read (the document is in UTF-32, not in UTF-8 or UTF-16)";
// Also the answer to a document declared ISO-8859-1: its bytes are judged as UTF-8 whatever the
// declaration says.
const std::string kNotUtf8Fault = "cannot be read (stream did not contain valid UTF-8)";

// A document read as UTF-16 that is not well formed is refused naming
// UTF-16.
const std::string kNotUtf16Fault = "cannot be read (stream did not contain valid UTF-16)";

// An engine document in UTF-16 with its byte-order mark and one byte more
// at its end: an odd byte count.
std::string utf16_odd(const std::string &document)
{
    // The markup is complete before the extra byte, so the odd count is the one thing wrong.
    return utf16(document, false) + ">";
}

// An engine document in UTF-16 with its byte-order mark and a lone high
// surrogate in a comment before its end tag.
std::string utf16_lone_surrogate(const std::string &document, const std::string &end_tag, bool big_endian)
{
    // The end tag must occur in the document: for a position not found, the substr further down
    // would throw std::out_of_range.
    const std::size_t at = document.find(end_tag);
    // The unit is D800, written high byte first or low byte first. The length 2 is given because
    // one of the bytes is zero.
    const std::string surrogate = big_endian ? std::string("\xD8\x00", 2) : std::string("\x00\xD8", 2);
    // The surrogate is put between two encoded pieces, as it has no valid UTF-8 form that could go
    // through utf16. The last argument of the second call leaves out the byte-order mark, which
    // would otherwise land in the middle of the document.
    return utf16(document.substr(0, at) + "<!--", big_endian) + surrogate +
           utf16("-->" + document.substr(at), big_endian, false);
}

// An engine document with its declaration naming UTF-32 (its bytes are
// made by utf32).
std::string in_utf32(std::string document)
{
    // The first "UTF-8" is the one in the declaration, and 5 is its length. The document is taken
    // by value, so the shared sample stays unchanged.
    return document.replace(document.find("UTF-8"), 5, "UTF-32");
}

// An engine document declared ISO-8859-1, with a letter of it outside ASCII
// (e acute, one byte) in a comment before its end tag.
std::string in_latin1(std::string document, const std::string &end_tag)
{
    // This has to come first: the new name is five characters longer, so a position of the end tag
    // looked up earlier would be off by five.
    document.replace(document.find("UTF-8"), 5, "ISO-8859-1");
    // The byte sits in a comment, so the records would be the same without it and the refusal can
    // come from the encoding alone.
    return document.insert(document.find(end_tag), "<!--caf\xE9-->");
}

}  // namespace

TEST(UpdateReader, EngineDocument)
{
    // The sample is UTF-8 without a byte-order mark. The record read from it is the reference for
    // both UTF-16 forms at the end.
    ExecutionInfo e = parse_update_bytes(kEngineUpdate);
    EXPECT_EQ(e.lang, "en");
    EXPECT_TRUE(e.reboot_required);
    ASSERT_EQ(e.devices.size(), 2u);
    const ExecutionDevice &a = e.devices[0];
    EXPECT_EQ(a.component_id, 4242);
    EXPECT_EQ(a.display, "Backplane");
    EXPECT_EQ(a.enum_id, "BP.1");
    EXPECT_EQ(a.component_type, "FRMW");
    EXPECT_EQ(a.version, "1.77");
    EXPECT_EQ(a.application_display, "Backplane");
    // The status inside Application belongs to its device; the message id is converted to a number
    // and the text is kept.
    EXPECT_EQ(a.status, (SPStatus{true, {{0, "Update Success"}}}));
    const ExecutionDevice &b = e.devices[1];
    EXPECT_EQ(b.vendor_id, "1096");  // kept as written
    // The inventory reader turns the same "00e4" into "0xE4", so ids from the two records cannot
    // be compared as plain text.
    EXPECT_EQ(b.device_id, "00e4");
    EXPECT_EQ(b.subsystem_device_id, "1f1a");
    EXPECT_EQ(b.status, (SPStatus{false, {{-5, "Flash failed"}}}));
    // The status outside the devices goes to the execution itself and does not overwrite that of
    // the last device.
    EXPECT_EQ(e.status, (SPStatus{false, {{3, "Other failed"}}}));

    // The same document as UTF-16 with a byte-order mark, both orders.
    EXPECT_EQ(parse_update_bytes(utf16(kEngineUpdate, false)), e);
    EXPECT_EQ(parse_update_bytes(utf16(kEngineUpdate, true)), e);
}

TEST(UpdateReader, ValueRules)
{
    // The reboot flag is set by the text "1" alone, so "true" and "01" leave it false. Ids are
    // signed 16-bit numbers: -32768 is the lowest that is kept, while 70000 and 112968 are above
    // 32767 and become 0, as "abc" does.
    struct Case {
        const char *xml;
        bool reboot;
        bool result;
        std::int16_t id;
        std::int16_t component;
    } cases[] = {
        {"<SVMExecution><RebootRequired>1</RebootRequired></SVMExecution>", true, false, 0, 0},
        {"<SVMExecution><RebootRequired>true</RebootRequired></SVMExecution>", false, false, 0, 0},
        {"<SVMExecution><RebootRequired>01</RebootRequired></SVMExecution>", false, false, 0, 0},
        {"<SVMExecution><SPStatus result=\"TRUE\"><Message id=\"7\">x</Message></SPStatus></SVMExecution>", false, false, 7, 0},
        {"<SVMExecution><SPStatus result=\"true\"><Message id=\"70000\">x</Message></SPStatus></SVMExecution>", false, true, 0, 0},
        {"<SVMExecution><SPStatus result=\"true\"><Message id=\"abc\">x</Message></SPStatus></SVMExecution>", false, true, 0, 0},
        {"<SVMExecution><SPStatus result=\"true\"><Message id=\"-32768\">x</Message></SPStatus></SVMExecution>", false, true, -32768, 0},
        {"<SVMExecution><Device componentID=\"112968\"/></SVMExecution>", false, false, 0, 0},
        {"<SVMExecution><Device componentID=\"-5\"/></SVMExecution>", false, false, 0, -5},
    };
    for (const auto &c : cases) {
        ExecutionInfo e = parse_update_bytes(c.xml);
        EXPECT_EQ(e.reboot_required, c.reboot) << c.xml;
        EXPECT_EQ(e.status.result, c.result) << c.xml;
        // Rows without a message or a device have nothing to index here, so their 0 in the last
        // columns is not compared.
        if (!e.status.messages.empty()) {
            EXPECT_EQ(e.status.messages[0].id, c.id) << c.xml;
        }
        if (!e.devices.empty()) {
            EXPECT_EQ(e.devices[0].component_id, c.component) << c.xml;
        }
    }
    // CDATA message text stays empty; Package version is taken when present.
    ExecutionInfo e = parse_update_bytes(
        "<SVMExecution><Device><Application version=\"1\"><Package version=\"2\"/>"
        "<SPStatus result=\"true\"><Message id=\"1\"><![CDATA[cd]]></Message></SPStatus></Application></Device></SVMExecution>");
    ASSERT_EQ(e.devices.size(), 1u);
    // The version of the Package element has a field of its own, apart from the version "1" of the
    // Application.
    EXPECT_EQ(e.devices[0].package_version, "2");
    // The rule is the reverse of the package manifest, where only CDATA counts as display text and
    // plain text is dropped.
    EXPECT_EQ(e.devices[0].status, (SPStatus{true, {{1, ""}}}));
}

TEST(UpdateReader, BadInput)
{
    // Truncated: the devices read so far, with the parser's error in the
    // debug log and nothing on standard output.
    std::string doc = kEngineUpdate;
    {
        // The folder is declared before the log that writes into it, so it is destroyed after the
        // log.
        const testsupport::ScratchFolder folder("update-reader-log-");
        const testsupport::PackageLog log(folder.str());
        testing::internal::CaptureStdout();
        // The cut falls inside the display attribute of the second Application. The start tag of
        // the second device is complete by then, which is why two devices are expected.
        ExecutionInfo cut = parse_update_bytes(doc.substr(0, doc.find("Kestrel K7")));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(cut.devices.size(), 2u);
        EXPECT_EQ(cut.devices[0].version, "1.77");
        EXPECT_EQ(out, "");
        const std::string debug = log.debug();
        EXPECT_NE(debug.find("Error: line 1, column "), std::string::npos) << debug;
    }

    // Empty, undecodable, not XML: the empty record.
    for (std::string bad : {std::string(), std::string("\xFF\xFE"), std::string("\x80\x81\x82"), std::string("hello")}) {
        testing::internal::CaptureStdout();
        // The captured output is dropped: only the record matters for these inputs.
        EXPECT_EQ(parse_update_bytes(bad), ExecutionInfo{});
        testing::internal::GetCapturedStdout();
    }
    TempDir dir;
    // No such file has been written yet; the same path is read again below, once it holds a
    // document.
    auto missing = read_update_xml(dir.file("update.xml"));
    ASSERT_TRUE(std::holds_alternative<std::error_code>(missing));
    dir.write("update.xml", utf16(kEngineUpdate, false));
    auto ok = read_update_xml(dir.file("update.xml"));
    ASSERT_TRUE(std::holds_alternative<ExecutionInfo>(ok));
    EXPECT_EQ(std::get<ExecutionInfo>(ok).devices.size(), 2u);
}

// Asked for its faults, the reader refuses a document that has bytes but is
// not well-formed, whatever its records before the fault say, in the words
// of document_fault; an empty one is the empty record and a missing one has
// no fault of its own.
TEST(UpdateReader, FaultsOfADocumentThatIsThere)
{
    const std::string whole = kEngineUpdate;
    // Its first occurrence closes the device that reports success. Cutting right behind it gives a
    // document whose records look like a good result although the rest is lost.
    const std::string first_device = "</Device>";
    struct Case {
        const char *name;
        std::string bytes;
        std::string fault_begins; // empty: read
        std::size_t devices;
    };
    // An empty update document is read as an execution without devices, while the inventory reader
    // calls an empty document a fault. UTF-16 without a mark is recognized in both byte orders,
    // but UTF-32 is refused with or without one.
    const Case cases[] = {
        {"whole", whole, "", 2},
        {"cut after a successful device", whole.substr(0, whole.find(first_device) + first_device.size()),
         "cannot be read (line 1, column ", 0},
        {"content after the root", whole + "garbage", "cannot be read (line 1, column ", 0},
        {"not UTF-8", "<SVMExecution>\xC3(</SVMExecution>", "cannot be read (stream did not contain valid UTF-8)", 0},
        {"empty", "", "", 0},
        {"UTF-16 without a byte-order mark, little-endian", utf16(kEngineUpdate, false, false), "", 2},
        {"UTF-16 without a byte-order mark, big-endian", utf16(kEngineUpdate, true, false), "", 2},
        {"UTF-32, little-endian", utf32(in_utf32(kEngineUpdate), false), kUtf32Fault, 0},
        {"UTF-32, big-endian", utf32(in_utf32(kEngineUpdate), true), kUtf32Fault, 0},
        {"UTF-32 without a byte-order mark", utf32(in_utf32(kEngineUpdate), false, false), kUtf32Fault, 0},
        {"ISO-8859-1", in_latin1(kEngineUpdate, "</SVMExecution>"), kNotUtf8Fault, 0},
        {"UTF-16 of an odd byte count", utf16_odd(kEngineUpdate), kNotUtf16Fault, 0},
        {"UTF-16 with a lone surrogate, little-endian", utf16_lone_surrogate(kEngineUpdate, "</SVMExecution>", false),
         kNotUtf16Fault, 0},
        {"UTF-16 with a lone surrogate, big-endian", utf16_lone_surrogate(kEngineUpdate, "</SVMExecution>", true),
         kNotUtf16Fault, 0},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("update.xml", c.bytes);
        std::string fault;
        auto read = read_update_xml(dir.file("update.xml"), &fault);
        // Only the beginning is compared, so the column may vary. For an expected empty fault this
        // compares two empty strings and always passes, hence the check of emptiness on the next
        // line.
        EXPECT_EQ(fault.substr(0, c.fault_begins.size()), c.fault_begins);
        EXPECT_EQ(fault.empty(), c.fault_begins.empty()) << fault;
        if (c.fault_begins.empty()) {
            ASSERT_TRUE(std::holds_alternative<ExecutionInfo>(read));
            // The device count is checked only for documents that are read; the 0 in the refused
            // rows has no meaning.
            EXPECT_EQ(std::get<ExecutionInfo>(read).devices.size(), c.devices);
        } else {
            EXPECT_TRUE(std::holds_alternative<std::error_code>(read));
        }
    }
    std::string fault;
    // The error code without a fault text is how a caller tells a missing document from an
    // unreadable one.
    EXPECT_TRUE(std::holds_alternative<std::error_code>(read_update_xml(dir.file("missing.xml"), &fault)));
    EXPECT_EQ(fault, "");
}

TEST(InventoryReader, EngineDocument)
{
    // The result holds either the record or, for bytes that cannot be decoded, an error text.
    auto parsed = parse_inventory_bytes(kEngineInventory);
    ASSERT_TRUE(std::holds_alternative<InventoryInfo>(parsed));
    const InventoryInfo &inv = std::get<InventoryInfo>(parsed);
    EXPECT_EQ(inv.lang, "en");
    // The sample has no SPStatus: a document that was read and reports no failure counts as
    // successful.
    EXPECT_TRUE(inv.status.result);
    EXPECT_TRUE(inv.status.messages.empty());
    ASSERT_EQ(inv.devices.size(), 3u);
    const InventoryDevice &bp = inv.devices[0];
    // The id is above 65535 and is kept whole here, whereas the update reader turns the same
    // number into 0.
    EXPECT_EQ(bp.component_id, 112968u);
    EXPECT_EQ(bp.display, "Backplane");
    EXPECT_EQ(bp.component_type, "FRMW");
    EXPECT_EQ(bp.version, "1.77");
    EXPECT_EQ(bp.application_display, "Backplane");
    EXPECT_EQ(bp.vendor_id, "");
    EXPECT_FALSE(bp.impacts_tpm_measurements);
    EXPECT_EQ(inv.devices[1].enum_id, "EX.1");
    const InventoryDevice &pci = inv.devices[2];
    // A device that is named by its PCI ids has no componentID, and the field stays 0.
    EXPECT_EQ(pci.component_id, 0u);
    EXPECT_EQ(pci.vendor_id, "0x1096");
    // The ids take the form normalize_hex_id gives: prefix, upper case, leading zeros dropped.
    EXPECT_EQ(pci.device_id, "0xE4");
    EXPECT_EQ(pci.subsystem_vendor_id, "0x1097");
    EXPECT_EQ(pci.subsystem_device_id, "0xABCD");
    EXPECT_EQ(pci.version, "2.0");
}

TEST(InventoryReader, StatusAndInsertedElements)
{
    // Besides repeated status elements, the document has one device under an unknown element and
    // another behind the root; neither of them may be collected.
    auto parsed = parse_inventory_bytes(
        "<SVMInventory lang=\"en\"><SPStatus result = \"false\" ><Message id=\"2\" >A</Message></SPStatus>"
        "<SPStatus result = \"false\" ><Message id=\"9\" >B</Message><Message id=\"x\">   </Message></SPStatus>"
        "<System systemID=\"0C66\"></System>"
        "<OperatingSystem osVendor=\"Debian\" osArch=\"64-bit\" osMajorVersion=\"12.0.0\"/>"
        "<Device componentID=\"159\" display=\"BIOS\"><Display>\"BIOS\"</Display>"
        "<Application componentType=\"BIOS\" version=\"2.1.0\" display=\"BIOS\" impactsTPMmeasurements=\"TRUE\" /></Device>"
        "<Other><Device componentID=\"1\"/></Other>"
        "</SVMInventory><Device componentID=\"2\"/>");
    ASSERT_TRUE(std::holds_alternative<InventoryInfo>(parsed));
    const InventoryInfo &inv = std::get<InventoryInfo>(parsed);
    // The messages of both SPStatus elements are gathered in document order. The id "x" does not
    // convert and becomes 0, and a text of blanks alone becomes empty.
    EXPECT_EQ(inv.status, (SPStatus{false, {{2, "A"}, {9, "B"}, {0, ""}}}));
    EXPECT_EQ(inv.system_id, "0C66");
    ASSERT_EQ(inv.operating_systems.size(), 1u);
    EXPECT_EQ(inv.operating_systems[0].osVendor, "Debian");
    EXPECT_EQ(inv.operating_systems[0].osArch, "64-bit");
    // The document writes osMajorVersion, an attribute that does not fill this field.
    EXPECT_EQ(inv.operating_systems[0].majorVersion, "");
    ASSERT_EQ(inv.devices.size(), 1u);
    // "TRUE" in capitals is not taken as true.
    EXPECT_FALSE(inv.devices[0].impacts_tpm_measurements);
    ASSERT_EQ(inv.devices[0].displays.size(), 1u);
    // The text is not CDATA, so the Display leaves an entry with both fields empty.
    EXPECT_EQ(inv.devices[0].displays[0], DisplayText{});
}

TEST(InventoryReader, BadInput)
{
    // Another root: nothing collected, status true.
    auto other = parse_inventory_bytes("<Foo><SVMInventory><Device componentID=\"1\"/></SVMInventory></Foo>");
    // The nested SVMInventory does not count, because only the outermost element decides whether
    // anything is collected.
    ASSERT_TRUE(std::holds_alternative<InventoryInfo>(other));
    EXPECT_TRUE(std::get<InventoryInfo>(other).devices.empty());
    EXPECT_TRUE(std::get<InventoryInfo>(other).status.result);
    // Not UTF-8: an error, not a partial record.
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_inventory_bytes("<SVMInventory>\xC3(</SVMInventory>")));
    // Truncated: what was read stays; out-of-range numbers become 0.
    auto cut = parse_inventory_bytes("<SVMInventory><Device componentID=\"99999999999999999999\" bus=\"x\" device=\"7\"/><Device componentID=\"5\"");
    ASSERT_TRUE(std::holds_alternative<InventoryInfo>(cut));
    // The start tag of the second device is cut before its closing bracket, so that device is not
    // counted.
    ASSERT_EQ(std::get<InventoryInfo>(cut).devices.size(), 1u);
    // 99999999999999999999 has twenty digits and is greater than 2^64 - 1, which is
    // 18446744073709551615.
    EXPECT_EQ(std::get<InventoryInfo>(cut).devices[0].component_id, 0u);
    // The bad values before it do not keep the next attribute from being read.
    EXPECT_EQ(std::get<InventoryInfo>(cut).devices[0].device, 7);
    // The empty record differs from any record that was read.
    EXPECT_FALSE(InventoryInfo{}.status.result);

    TempDir dir;
    auto missing = read_inventory_xml(dir.file("sp_inv.xml"));
    EXPECT_TRUE(std::holds_alternative<std::error_code>(missing));
    dir.write("bad.xml", "\xFF\xFE<");
    // The file is a byte-order mark and half a unit. It is refused even though no fault string was
    // passed.
    EXPECT_TRUE(std::holds_alternative<std::error_code>(read_inventory_xml(dir.file("bad.xml"))));
}

// Asked for its faults, the reader refuses every document that is there but
// is not well-formed, and says why in the words of document_fault; a
// missing one has no fault of its own.
TEST(InventoryReader, FaultsOfADocumentThatIsThere)
{
    const std::string whole = kEngineInventory;
    // Half the length falls inside the device list, so the document ends without its closing tags.
    const std::string cut = whole.substr(0, whole.size() / 2);
    struct Case {
        const char *name;
        std::string bytes;
        std::string fault_begins; // empty: read
    };
    // Here an empty document is a fault, unlike in the update reader, which gives an empty record
    // for it.
    const Case cases[] = {
        {"whole", whole, ""},
        {"cut in half", cut, "cannot be read (line 1, column "},
        {"empty", "", "is empty"},
        {"not UTF-8", "<SVMInventory>\xC3(</SVMInventory>", "cannot be read (stream did not contain valid UTF-8)"},
        {"content after the root", whole + "<Device componentID=\"2\"/>", "cannot be read (line 1, column "},
        {"UTF-16 without a byte-order mark, little-endian", utf16(kEngineInventory, false, false), ""},
        {"UTF-16 without a byte-order mark, big-endian", utf16(kEngineInventory, true, false), ""},
        {"UTF-32, little-endian", utf32(in_utf32(kEngineInventory), false), kUtf32Fault},
        {"UTF-32, big-endian", utf32(in_utf32(kEngineInventory), true), kUtf32Fault},
        {"UTF-32 without a byte-order mark", utf32(in_utf32(kEngineInventory), false, false), kUtf32Fault},
        {"ISO-8859-1", in_latin1(kEngineInventory, "</SVMInventory>"), kNotUtf8Fault},
        {"UTF-16 of an odd byte count", utf16_odd(kEngineInventory), kNotUtf16Fault},
        {"UTF-16 with a lone surrogate", utf16_lone_surrogate(kEngineInventory, "</SVMInventory>", false),
         kNotUtf16Fault},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("inv.xml", c.bytes);
        std::string fault;
        auto read = read_inventory_xml(dir.file("inv.xml"), &fault);
        EXPECT_EQ(fault.substr(0, c.fault_begins.size()), c.fault_begins);
        // Needed next to the comparison above, which passes for any fault when the expected
        // beginning is empty.
        EXPECT_EQ(fault.empty(), c.fault_begins.empty()) << fault;
        if (c.fault_begins.empty()) {
            ASSERT_TRUE(std::holds_alternative<InventoryInfo>(read));
            // The three readable forms must all give the same three devices, which shows that
            // UTF-16 without a mark was decoded and not just let through.
            EXPECT_EQ(std::get<InventoryInfo>(read).devices.size(), 3u);
        } else {
            EXPECT_TRUE(std::holds_alternative<std::error_code>(read));
        }
    }
    std::string fault;
    EXPECT_TRUE(std::holds_alternative<std::error_code>(read_inventory_xml(dir.file("missing.xml"), &fault)));
    // The string is fresh and must stay empty: the error code alone reports the missing file.
    EXPECT_EQ(fault, "");
}

// A comment or a text node longer than the parser's own limit on one node
// (10 MB) is read in a document within the bound, in UTF-8 and UTF-16 of
// other scripts than Latin.
TEST(InventoryReader, NodesLongerThanTenMegabytes)
{
    // U+4E2D, three bytes in UTF-8: 3.6 million of them, 10.8 MB.
    std::string cjk;
    // In UTF-16 each of these characters takes two bytes, so the run is 7.2 MB on disk and grows
    // to 10.8 MB when it is decoded to UTF-8.
    for (int i = 0; i < 3600000; ++i)
        cjk += "\xE4\xB8\xAD";
    // The device stands before the long node, so its presence alone would not show that the node
    // was passed.
    const std::string head = "<?xml version=\"1.0\"?><SVMInventory lang=\"en\"><Device componentID=\"7\"/>";
    const struct {
        const char *name;
        std::string text;
    } documents[] = {
        {"comment", head + "<!--" + cjk + "-->" + "</SVMInventory>"},
        {"text", head + "<SPStatus result=\"true\"><Message id=\"1\">" + cjk + "</Message></SPStatus></SVMInventory>"},
    };
    TempDir dir;
    for (const auto &d : documents) {
        for (bool utf16_form : {false, true}) {
            SCOPED_TRACE(std::string(d.name) + (utf16_form ? ", UTF-16" : ", UTF-8"));
            dir.write("inv.xml", utf16_form ? utf16(d.text, false) : d.text);
            std::string fault;
            auto read = read_inventory_xml(dir.file("inv.xml"), &fault);
            // This is the check that the whole document was accepted: with a fault string, a
            // parser that stopped at the long node would have to report it.
            EXPECT_EQ(fault, "");
            ASSERT_TRUE(std::holds_alternative<InventoryInfo>(read));
            EXPECT_EQ(std::get<InventoryInfo>(read).devices.size(), 1u);
        }
    }
}

TEST(InventoryReader, BrandRewriteOnWholeText)
{
    FakeIdentityServices fake;
    ScopedIdentityServices scope(fake);
    // The replacement must not contain "Corvane", or the loop would not end. 7 is the length of
    // the searched word.
    fake.rewrite = [](std::string &t) {
        for (std::size_t p; (p = t.find("Corvane")) != std::string::npos;)
            t.replace(p, 7, "Acme");
    };
    auto parsed = parse_inventory_bytes("<SVMInventory><Device display=\"Corvane BP\"/></SVMInventory>");
    // The name sits in an attribute value, which shows that the rewrite reaches the markup and not
    // just text nodes.
    EXPECT_EQ(std::get<InventoryInfo>(parsed).devices[0].display, "Acme BP");
}

TEST(SmbiosReader, WrittenFileReadsBack)
{
    TempDir dir;
    // The writer takes no path and leaves smbios_inv.xml in the current directory, so the test
    // moves into the temporary one first. The object is declared after the directory and is
    // therefore destroyed before it.
    ScopedCwd cwd(dir.path());
    // The service tag contains characters that XML reserves, so it comes back unchanged only if
    // the writer escapes them and the reader resolves them.
    ASSERT_TRUE(write_smbios_inventory_file("2.1.0", "0C66", "SVC1<&>", "KV670", "Corvane", "OEM"));
    auto r = read_smbios_inventory("smbios_inv.xml");
    ASSERT_TRUE(std::holds_alternative<SMBIOSInformation>(r));
    // The last two values stand the other way round than in the call above: the record has the
    // "OEM" field before the "Corvane" one, while the writer takes them in the opposite order.
    EXPECT_EQ(std::get<SMBIOSInformation>(r), (SMBIOSInformation{"2.1.0", "0C66", "SVC1<&>", "KV670", "OEM", "Corvane"}));
    EXPECT_TRUE(std::holds_alternative<std::error_code>(read_smbios_inventory("missing.xml")));
    SMBIOSInformation extra = parse_smbios_inventory(
        "<SMBIOSInventory Foo=\"1\" BiosVersion=\"a\" BiosVersion=\"b\"><X/></SMBIOSInventory><SMBIOSInventory SystemId=\"z\"/>");
    EXPECT_EQ(extra.bios_version, "");  // a repeated attribute is not well-formed XML
    // The unknown attribute and the child element are passed over, and content behind the root
    // does not undo what the root gave.
    SMBIOSInformation ok = parse_smbios_inventory("<SMBIOSInventory Foo=\"1\" BiosVersion=\"b\"><X/></SMBIOSInventory><Y SystemId=\"z\"/>");
    EXPECT_EQ(ok.bios_version, "b");
    // The SystemId stands on the element behind the root, so it is not taken.
    EXPECT_EQ(ok.system_id, "");
    EXPECT_NE(debug_form(ok).find("SMBIOSInformation"), std::string::npos);
}

// Attributes a reader has no row for: the inventory reader names each one in
// the debug log, the execution reader passes over them without a word.
TEST(ResultReaders, AttributesWithoutARowAreLoggedOnlyByTheInventoryReader)
{
    // Both readers write to one log, which is read once after they have run. That way the silence
    // of the execution reader is checked against a log known to be working.
    const testsupport::ScratchFolder folder("reader-log-");
    const testsupport::PackageLog log(folder.str());
    InventoryInfo inventory =
        parse_inventory_text("<SVMInventory oddRoot=\"1\"><Device bus=\"2\" oddDevice=\"x\"/></SVMInventory>");
    ExecutionInfo execution = parse_update_elements(
        "<SVMExecution oddExecution=\"1\"><Device enum=\"E\" oddExecDevice=\"x\"/></SVMExecution>");
    ASSERT_EQ(inventory.devices.size(), 1u);
    // A known attribute next to an unknown one is still read, here and in the execution record.
    EXPECT_EQ(inventory.devices[0].bus, 2);
    ASSERT_EQ(execution.devices.size(), 1u);
    EXPECT_EQ(execution.devices[0].enum_id, "E");

    const std::string debug = log.debug();
    // The line break in the searched text makes sure that the logged name ends there.
    EXPECT_NE(debug.find("default() oddRoot\n"), std::string::npos) << debug;
    EXPECT_NE(debug.find("default() oddDevice\n"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("oddExecution"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("oddExecDevice"), std::string::npos) << debug;
}

// Why a result document left by a full file system cannot be read: each
// refusal of its bytes in its own words, as the readers say it, also where
// the text the decoder made of them would parse.
TEST(ResultDocuments, DocumentFaultNamesEachRefusal)
{
    // The first 40 characters take in the 38 of the XML declaration and "<S", so the cut falls in
    // the name of the root element. An empty file is a fault here, although the update reader
    // accepts it as an empty record.
    const struct {
        const char *name;
        std::string bytes;
        std::string fault_begins; // empty: read
    } cases[] = {
        {"whole", kEngineUpdate, ""},
        {"empty", "", "is empty"},
        {"cut", std::string(kEngineUpdate).substr(0, 40), "cannot be read (line 1, column "},
        {"not UTF-8", "<SVMExecution>\xC3(</SVMExecution>", kNotUtf8Fault},
        {"ISO-8859-1", in_latin1(kEngineUpdate, "</SVMExecution>"), kNotUtf8Fault},
        {"UTF-16 of an odd byte count", utf16_odd(kEngineUpdate), kNotUtf16Fault},
        {"UTF-16 with a lone surrogate", utf16_lone_surrogate(kEngineUpdate, "</SVMExecution>", true), kNotUtf16Fault},
        {"UTF-32", utf32(in_utf32(kEngineUpdate), false), kUtf32Fault},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("update.xml", c.bytes);
        // No record is returned, only the reason; an empty string means that the document can be
        // read.
        const std::string fault = document_fault(dir.file("update.xml"));
        EXPECT_EQ(fault.substr(0, c.fault_begins.size()), c.fault_begins);
        EXPECT_EQ(fault.empty(), c.fault_begins.empty()) << fault;
    }
    // Here the missing file gets words of its own, whereas the two readers leave their fault
    // string empty and report it by the error code.
    EXPECT_EQ(document_fault(dir.file("missing.xml")), "is missing");
}
