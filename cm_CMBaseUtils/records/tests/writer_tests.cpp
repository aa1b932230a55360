/*
 * Pins, byte for byte, the XML that the inventory and update writers produce from a list of device
 * records. A test enters a fresh TempFolder, fills a DeviceList through its helpers and hands the
 * pointers to write, which has the writer create out.xml there and reads it back. The text is then
 * compared with a golden file or a literal, and mixed documents also go through xmllint. The
 * TempFolder must exist before write runs, because out.xml is a relative name. The last tests
 * cover an empty or unopenable file name and the escaping functions.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cm_CMBaseUtils/records/DeviceXMLWriter.h"
#include "test_support.h"

using testsupport::readFile;
using testsupport::TempFolder;

namespace {

// Called while a TempFolder is the working directory, so CORVANE_SOURCE_DIR has to resolve from
// there too. The bytes are compared whole: even a change of spacing in a writer needs the same
// change in the golden file.
std::string golden(const std::string &name)
{
    return readFile(std::string(CORVANE_SOURCE_DIR) + "/cm_CMBaseUtils/records/tests/golden/" + name);
}

// Owns the records of one document.
struct DeviceList {
    std::vector<CDeviceInfo *> devices;
    ~DeviceList()
    {
        for (CDeviceInfo *d : devices)
            delete d;
    }
    // The vector holds pointers to records on the heap, so a reference returned here stays valid
    // when a later add makes the vector grow.
    CDeviceInfo &add(int type, int status)
    {
        devices.push_back(new CDeviceInfo());
        // The cast accepts plain numbers, so a test can also pass types such as 0 and 5 that are
        // written as nothing. Type 1 comes out with PCI ids and type 2 with a componentID.
        devices.back()->setDeviceType(static_cast<CDeviceInfo::eDeviceType>(type));
        devices.back()->setStatus(status);
        return *devices.back();
    }
};

// The two labels land in different elements: display goes to the Device element and name to the
// display attribute of the Application inside it, as "Backplane" and "BP" do in
// DeviceNameForSelectiveUpdate.
void nonPci(CDeviceInfo &d, const char *id, const char *display, const char *version, const char *name)
{
    d.setComponentID(id);
    d.setDisplay(display);
    d.setComponentType("FRMW");
    d.setVersion(version);
    d.setDeviceName(name);
}

// The order of the members in ids is not the order of the attributes: {"", "a0", "1f53", "f00d",
// "1", ""} is written as vendorID f00d, deviceID a0, subVendorID 1, subDeviceID 1f53. The first
// and last members do not appear in the inventory.
void pci(CDeviceInfo &d, SPCIInfo ids, const char *display, const char *version, const char *name)
{
    d.setPCIInfo(ids);
    d.setDisplay(display);
    d.setComponentType("FRMW");
    d.setVersion(version);
    d.setDeviceName(name);
}

template <typename Writer> std::string write(const std::vector<CDeviceInfo *> &devices)
{
    {
        // The inner scope destroys the writer before the file is read, so the text compared
        // includes whatever its destructor may still write.
        Writer writer;
        EXPECT_TRUE(writer.GetXML(devices, "out.xml"));
    }
    return readFile("out.xml");
}

// True only when the shell finds xmllint and it exits with 0, so a machine without the tool fails
// these checks too. The name stands between single quotes in the command and must not hold one
// itself.
bool xmllintAccepts(const std::string &file)
{
    std::string command = "xmllint --noout '" + file + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

} // namespace

TEST(InventoryDocument, EmptyList)
{
    TempFolder folder;
    EXPECT_EQ(golden("inv_empty.xml"), write<CInventoryXMLWriter>({}));
}

TEST(InventoryDocument, EveryFragmentKind)
{
    TempFolder folder;
    DeviceList list;
    CDeviceInfo &backplane = list.add(2, 0);
    nonPci(backplane, "112968", "Backplane", "1.2.0", "BP-A");
    backplane.setEnumId("E1");
    pci(list.add(1, 0), SPCIInfo{"ignored", "a0", "1f53", "f00d", "1", "ignored"}, "Ctl", "2.0", "Ctl-A");
    CDeviceInfo &failed = list.add(1, 3);
    failed.setMessageID(-5);
    failed.setErrorMsg("boom");
    nonPci(list.add(0, 0), "untyped", "x", "1", "x"); // written as nothing
    // Only the component id is set, which pins how fields left at their constructed values are
    // written.
    list.add(2, 0).setComponentID("200");
    std::string document = write<CInventoryXMLWriter>(list.devices);
    EXPECT_EQ(golden("inv_mixed.xml"), document);
    EXPECT_TRUE(xmllintAccepts("out.xml"));
}

TEST(InventoryDocument, SpecialCharactersAreEscaped)
{
    TempFolder folder;
    DeviceList list;
    nonPci(list.add(2, 0), "112968", "say \"hi\" <&>", "1.0", "<b>");
    // A negative status, beside the positive ones of the other failure records.
    CDeviceInfo &failed = list.add(2, -1);
    failed.setMessageID(4);
    failed.setErrorMsg("a \"quoted\" <tag> & more");
    EXPECT_EQ(golden("inv_escape.xml"), write<CInventoryXMLWriter>(list.devices));
    EXPECT_TRUE(xmllintAccepts("out.xml"));
}

// A device's name for a selective update stands after its enum attribute;
// a record without one is written as before.
TEST(InventoryDocument, DeviceNameForSelectiveUpdate)
{
    TempFolder folder;
    DeviceList list;
    CDeviceInfo &backplane = list.add(2, 0);
    nonPci(backplane, "104271", "Backplane", "1.1.0", "BP");
    backplane.setFQDDInfo("Backplane.Demo.1");
    CDeviceInfo &expander = list.add(2, 0);
    nonPci(expander, "7", "Expander", "2", "EX");
    expander.setEnumId("E1");
    expander.setFQDDInfo("a \"b\" <c>");
    CDeviceInfo &controller = list.add(1, 0);
    pci(controller, SPCIInfo{"", "a0", "1f53", "f00d", "1", ""}, "Ctl", "2.0", "Ctl-A");
    controller.setFQDDInfo("Controller.Slot.2");
    nonPci(list.add(2, 0), "8", "Plain", "3", "P");
    // Neither message id nor text is set, so the fragment shows the defaults: id 0 and an empty
    // Message element.
    CDeviceInfo &failed = list.add(2, 4);
    failed.setFQDDInfo("Failed.1"); // a failure carries no identity
    // The literal keeps the writer's uneven spacing, such as two spaces after "<Device" and the
    // blanks around "=" in enum, because the comparison is of bytes and not of parsed XML.
    EXPECT_EQ(write<CInventoryXMLWriter>(list.devices),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMInventory lang=\"en\">"
              "<Device  componentID=\"104271\" display=\"Backplane\" FQDD=\"Backplane.Demo.1\" >"
              "<Application componentType=\"FRMW\" version=\"1.1.0\" display=\"BP\"/></Device>"
              "<Device  componentID=\"7\" display=\"Expander\" enum = \"E1\" FQDD=\"a &quot;b&quot; &lt;c&gt;\" >"
              "<Application componentType=\"FRMW\" version=\"2\" display=\"EX\"/></Device>"
              "<Device  vendorID=\"f00d\" deviceID=\"a0\" subVendorID=\"1\" subDeviceID=\"1f53\"  "
              "display=\"Ctl\" FQDD=\"Controller.Slot.2\" >"
              "<Application componentType=\"FRMW\"  version=\"2.0\"  display=\"Ctl-A\"/></Device>"
              "<Device  componentID=\"8\" display=\"Plain\" >"
              "<Application componentType=\"FRMW\" version=\"3\" display=\"P\"/></Device>"
              "<SPStatus result = \"false\" ><Message id=\"0\" ></Message></SPStatus></SVMInventory>");
    EXPECT_TRUE(xmllintAccepts("out.xml"));
}

TEST(ExecutionDocument, EmptyListSaysDeviceNotFound)
{
    TempFolder folder;
    EXPECT_EQ(golden("upd_empty.xml"), write<CUpdateXMLWriter>({}));
}

TEST(ExecutionDocument, UntypedRecordsWriteNothing)
{
    TempFolder folder;
    DeviceList list;
    list.add(0, 0);
    // The reboot flag sits on a record that has no fragment of its own, so the golden file also
    // settles what the flag does there.
    list.add(5, 0).setRebootRequired(true);
    EXPECT_EQ(golden("upd_untyped.xml"), write<CUpdateXMLWriter>(list.devices));
}

TEST(ExecutionDocument, EveryFragmentKindWithReboot)
{
    TempFolder folder;
    DeviceList list;
    CDeviceInfo &backplane = list.add(2, 0);
    nonPci(backplane, "112968", "Backplane", "1.2.0", "BP-A");
    backplane.setEnumId("E1");
    backplane.setUpdateStatus(2);
    backplane.setRebootRequired(true);
    CDeviceInfo &controller = list.add(1, 0);
    pci(controller, SPCIInfo{"", "a0", "1f53", "f00d", "1", ""}, "Ctl", "2.0", "Ctl-A");
    controller.setMessageID(3);
    controller.setErrorMsg("done");
    controller.setUpdateStatus(88);
    CDeviceInfo &failedPci = list.add(1, 1);
    pci(failedPci, SPCIInfo{"", "b1", "3", "f00d", "2", ""}, "Ctl-B", "2.1", "Ctl-B");
    failedPci.setUpdateStatus(1);
    failedPci.setMessageID(12);
    failedPci.setErrorMsg("flash failed");
    failedPci.setRebootRequired(true);
    CDeviceInfo &missing = list.add(2, -1);
    missing.setMessageID(7);
    missing.setErrorMsg("not found");
    // The module reported success but the update outcome is a failure.
    CDeviceInfo &partial = list.add(2, 0);
    nonPci(partial, "500", "Partial", "1.0", "P");
    partial.setUpdateStatus(5);
    partial.setMessageID(9);
    partial.setErrorMsg("partial");
    list.add(0, 0);
    EXPECT_EQ(golden("upd_mixed.xml"), write<CUpdateXMLWriter>(list.devices));
    EXPECT_TRUE(xmllintAccepts("out.xml"));
}

// The successful record leaves the reboot flag unset and only the failed one sets it, so a request
// for a reboot in the document could come from nowhere but the failure.
TEST(ExecutionDocument, FailedRecordAddsNoReboot)
{
    TempFolder folder;
    DeviceList list;
    nonPci(list.add(2, 0), "300", "Disk", "3.0", "Disk");
    CDeviceInfo &failed = list.add(2, 1);
    failed.setRebootRequired(true);
    failed.setMessageID(2);
    failed.setErrorMsg("failed <&> \"x\"");
    EXPECT_EQ(golden("upd_failed_reboot.xml"), write<CUpdateXMLWriter>(list.devices));
    EXPECT_TRUE(xmllintAccepts("out.xml"));
}

TEST(ResultDocuments, SecondDocumentReplacesTheFirst)
{
    TempFolder folder;
    DeviceList list;
    nonPci(list.add(2, 0), "1", "a", "1", "a");
    // The result is dropped; the call only leaves an out.xml with one device, of which the empty
    // document must keep nothing.
    write<CInventoryXMLWriter>(list.devices);
    EXPECT_EQ(golden("inv_empty.xml"), write<CInventoryXMLWriter>({}));
}

TEST(ResultDocuments, UnopenableFileFallsBackToStandardOutputAndReportsIt)
{
    TempFolder folder;
    testing::internal::CaptureStdout();
    // The folder is new and nothing creates missing-folder, so opening the file fails. The results
    // wait in variables until the capture has ended, which keeps a failure message of the test out
    // of the captured text.
    bool inventory = CInventoryXMLWriter().GetXML({}, "missing-folder/inv.xml");
    bool update = CUpdateXMLWriter().GetXML({}, "missing-folder/update.xml");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(inventory);
    EXPECT_FALSE(update);
    EXPECT_EQ(golden("inv_empty.xml") + golden("upd_empty.xml"), out);
}

TEST(ResultDocuments, NoNameGoesToStandardOutput)
{
    TempFolder folder;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(CInventoryXMLWriter().GetXML({}, ""));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(golden("inv_empty.xml"), out);
    // The folder started empty, so an inv.xml found here could only come from this call.
    EXPECT_NE(0, ::access("inv.xml", F_OK));
}

TEST(ResultDocuments, EscapingLeavesPlainTextsUnchanged)
{
    EXPECT_EQ("plain text 1.2-3_x", EscapeXmlAttribute("plain text 1.2-3_x"));
    // The apostrophe stays as it is in an attribute, and the quote is escaped there but not in
    // element text.
    EXPECT_EQ("a&quot;b&lt;c&gt;d&amp;e'f", EscapeXmlAttribute("a\"b<c>d&e'f"));
    EXPECT_EQ("a\"b&lt;c&gt;d&amp;e", EscapeXmlText("a\"b<c>d&e"));
}
