// Documents written by the engine's own writers, read back by the package
// program's readers.
#include <gtest/gtest.h>

#include "cm_CMBaseUtils/records/DeviceXMLWriter.h"
#include "cm_context_evaluator/inventory.h"
#include "cm_context_evaluator/tests/doc_test_helpers.h"
#include "cm_context_evaluator/update.h"

using namespace doctest_helpers;

namespace {

// Owns the devices a test builds, as the vector of raw pointers that GetXML takes. The destructor
// deletes them, so a reference from add() is good only while its Devices object lives.
struct Devices {
    std::vector<CDeviceInfo *> list;
    ~Devices()
    {
        for (CDeviceInfo *d : list)
            delete d;
    }
    // Each device has its own heap allocation, so a reference returned here stays valid when later
    // calls make the vector grow. In these tests status 0 stands for a device that went well, and
    // other values send it down a failure route in the writer.
    CDeviceInfo &add(CDeviceInfo::eDeviceType type, int status)
    {
        auto *d = new CDeviceInfo();
        d->setDeviceType(type);
        d->setStatus(status);
        list.push_back(d);
        return *d;
    }
};

// Display and device name get the same text, so these devices cannot show which of the two a
// reader field came from; fill_pci uses two different names for that.
void fill_non_pci(CDeviceInfo &d, const std::string &id, const std::string &version, const std::string &name)
{
    d.setComponentID(id);
    d.setDisplay(name);
    d.setDeviceName(name);
    d.setComponentType("FRMW");
    d.setVersion(version);
}

// The PCI ids are given as bare lowercase hex, which the two documents treat differently: the
// inventory reads back "0xE4" for "00e4", the execution document "00e4" unchanged. No component id
// is set, so the inventory reader reports 0 for it.
void fill_pci(CDeviceInfo &d, const std::string &version)
{
    SPCIInfo pci;
    pci.vendorID = "1096";
    pci.deviceID = "00e4";
    pci.subVendorID = "1f1a";
    pci.subDeviceID = "abcd";
    d.setPCIInfo(pci);
    d.setDisplay("Kestrel");
    d.setDeviceName("Kestrel K7");
    d.setComponentType("FRMW");
    d.setVersion(version);
}

}  // namespace

TEST(RoundTrip, InventoryDocument)
{
    TempDir dir;
    Devices devs;
    fill_non_pci(devs.add(CDeviceInfo::DEVICE_TYPE_NON_PCI, 0), "4242", "1.77", "Backplane");
    CDeviceInfo &with_enum = devs.add(CDeviceInfo::DEVICE_TYPE_NON_PCI, 0);
    fill_non_pci(with_enum, "112968", "0.9", "Expander");
    with_enum.setEnumId("EX.1");
    fill_pci(devs.add(CDeviceInfo::DEVICE_TYPE_PCI, 0), "2.0");
    // A device with a non-zero status is not listed: four devices go in and three come out. Its
    // message id and text turn up in the status of the whole document instead.
    CDeviceInfo &failed = devs.add(CDeviceInfo::DEVICE_TYPE_NON_PCI, 3);
    failed.setMessageID(-7);
    failed.setErrorMsg("Device busy & locked");

    {
        // The writer's stream is flushed when the writer goes away.
        CInventoryXMLWriter writer;
        ASSERT_TRUE(writer.GetXML(devs.list, dir.file("inv.xml")));
    }
    auto read = read_inventory_xml(dir.file("inv.xml"));
    // std::get throws when the variant holds the error code, so the alternative is asserted first;
    // the document's text is printed to show what the writer produced.
    ASSERT_TRUE(std::holds_alternative<InventoryInfo>(read)) << dir.read("inv.xml");
    const InventoryInfo &inv = std::get<InventoryInfo>(read);
    EXPECT_EQ(inv.lang, "en");
    // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
    // vector.
    ASSERT_EQ(inv.devices.size(), 3u) << dir.read("inv.xml");
    EXPECT_EQ(inv.devices[0].component_id, 4242u);
    EXPECT_EQ(inv.devices[0].component_type, "FRMW");
    EXPECT_EQ(inv.devices[0].version, "1.77");
    EXPECT_EQ(inv.devices[0].display, "Backplane");
    EXPECT_EQ(inv.devices[0].application_display, "Backplane");
    EXPECT_EQ(inv.devices[1].component_id, 112968u);
    EXPECT_EQ(inv.devices[1].enum_id, "EX.1");
    EXPECT_EQ(inv.devices[2].component_id, 0u);
    EXPECT_EQ(inv.devices[2].vendor_id, "0x1096");
    // Leading zeros go, the digits turn to upper case and "0x" is put in front: "00e4" is read as
    // "0xE4".
    EXPECT_EQ(inv.devices[2].device_id, "0xE4");
    EXPECT_EQ(inv.devices[2].subsystem_vendor_id, "0x1F1A");
    EXPECT_EQ(inv.devices[2].subsystem_device_id, "0xABCD");
    EXPECT_EQ(inv.devices[2].version, "2.0");
    // Follows the device name, "Kestrel K7", and not the display text "Kestrel".
    EXPECT_EQ(inv.devices[2].application_display, "Kestrel K7");
    // One failed device is enough to make the overall result false, even with three good ones
    // beside it.
    EXPECT_FALSE(inv.status.result);
    ASSERT_EQ(inv.status.messages.size(), 1u);
    // The ampersand has to be escaped by the writer and restored by the reader; the negative id
    // checks that the sign survives.
    EXPECT_EQ(inv.status.messages[0], (StatusMessage{-7, "Device busy & locked"}));

    // All devices found: status true.
    Devices ok;
    fill_non_pci(ok.add(CDeviceInfo::DEVICE_TYPE_NON_PCI, 0), "4242", "1.77", "Backplane");
    {
        CInventoryXMLWriter writer2;
        ASSERT_TRUE(writer2.GetXML(ok.list, dir.file("inv2.xml")));
    }
    auto read2 = read_inventory_xml(dir.file("inv2.xml"));
    ASSERT_TRUE(std::holds_alternative<InventoryInfo>(read2));
    EXPECT_TRUE(std::get<InventoryInfo>(read2).status.result);
}

// The name an inventory module gives a device for a selective update
// reaches the package program, which lists it for "-qi" and selects by it
// for "-su=".
TEST(RoundTrip, InventoryDeviceNames)
{
    TempDir dir;
    Devices devs;
    CDeviceInfo &named = devs.add(CDeviceInfo::DEVICE_TYPE_NON_PCI, 0);
    fill_non_pci(named, "104271", "1.1.0", "Backplane");
    named.setFQDDInfo("Backplane.Demo.1");
    CDeviceInfo &with_enum = devs.add(CDeviceInfo::DEVICE_TYPE_NON_PCI, 0);
    fill_non_pci(with_enum, "112968", "0.9", "Expander");
    with_enum.setEnumId("EX.1");
    // Quotes and angle brackets are markup in XML, so this name comes back whole only if writer
    // and reader agree on escaping.
    with_enum.setFQDDInfo("Expander \"A\" <1>");
    CDeviceInfo &pci = devs.add(CDeviceInfo::DEVICE_TYPE_PCI, 0);
    fill_pci(pci, "2.0");
    pci.setFQDDInfo("Controller.Slot.2");
    // Never given a name: it must still be listed, with an empty fqdd, and not take over the name
    // of the device before it.
    fill_non_pci(devs.add(CDeviceInfo::DEVICE_TYPE_NON_PCI, 0), "4242", "1.77", "Unnamed");
    {
        CInventoryXMLWriter writer;
        ASSERT_TRUE(writer.GetXML(devs.list, dir.file("inv.xml")));
    }
    auto read = read_inventory_xml(dir.file("inv.xml"));
    ASSERT_TRUE(std::holds_alternative<InventoryInfo>(read)) << dir.read("inv.xml");
    const InventoryInfo &inv = std::get<InventoryInfo>(read);
    ASSERT_EQ(inv.devices.size(), 4u) << dir.read("inv.xml");
    EXPECT_EQ(inv.devices[0].fqdd, "Backplane.Demo.1");
    EXPECT_EQ(inv.devices[1].fqdd, "Expander \"A\" <1>");
    EXPECT_EQ(inv.devices[1].enum_id, "EX.1");
    EXPECT_EQ(inv.devices[2].fqdd, "Controller.Slot.2");
    EXPECT_EQ(inv.devices[2].vendor_id, "0x1096");
    EXPECT_EQ(inv.devices[3].fqdd, "");
    EXPECT_EQ(inv.devices[3].component_id, 4242u);
}

// Covers three outcomes in one document: a success, a failure kept on its device (status 5) and a
// failure moved to the document's own status (status 2).
TEST(RoundTrip, ExecutionDocument)
{
    TempDir dir;
    Devices devs;
    CDeviceInfo &a = devs.add(CDeviceInfo::DEVICE_TYPE_NON_PCI, 0);
    fill_non_pci(a, "4242", "1.77", "Backplane");
    a.setMessageID(0);
    a.setErrorMsg("Update Success");
    // Set on one device only, yet expected as the reboot flag of the whole document.
    a.setRebootRequired(true);
    CDeviceInfo &b = devs.add(CDeviceInfo::DEVICE_TYPE_PCI, 5);
    fill_pci(b, "2.0");
    b.setMessageID(12);
    b.setErrorMsg("Flash <failed>");
    CDeviceInfo &c = devs.add(CDeviceInfo::DEVICE_TYPE_NON_PCI, 2);
    fill_non_pci(c, "77", "3", "Other");
    c.setMessageID(4);
    c.setErrorMsg("Other failed");

    {
        CUpdateXMLWriter writer;
        ASSERT_TRUE(writer.GetXML(devs.list, dir.file("update.xml")));
    }
    const std::string utf8 = dir.read("update.xml");
    auto read = read_update_xml(dir.file("update.xml"));
    ASSERT_TRUE(std::holds_alternative<ExecutionInfo>(read));
    const ExecutionInfo &e = std::get<ExecutionInfo>(read);
    EXPECT_EQ(e.lang, "en");
    EXPECT_TRUE(e.reboot_required);
    ASSERT_EQ(e.devices.size(), 2u) << utf8;
    // The execution reader keeps component ids in 16 signed bits, so the ids here are small;
    // 112968 from the inventory tests would read as 0.
    EXPECT_EQ(e.devices[0].component_id, 4242);
    EXPECT_EQ(e.devices[0].version, "1.77");
    EXPECT_EQ(e.devices[0].component_type, "FRMW");
    EXPECT_EQ(e.devices[0].status, (SPStatus{true, {{0, "Update Success"}}}));
    EXPECT_EQ(e.devices[1].vendor_id, "1096");
    EXPECT_EQ(e.devices[1].device_id, "00e4");
    EXPECT_EQ(e.devices[1].version, "2.0");
    EXPECT_EQ(e.devices[1].status, (SPStatus{false, {{12, "Flash <failed>"}}}));
    // The third device is absent from the list above, and its message is the only one at document
    // level.
    EXPECT_EQ(e.status, (SPStatus{false, {{4, "Other failed"}}}));

    // The same document as UTF-16 with a byte-order mark reads the same.
    dir.write("update16.xml", utf16(utf8, false));
    auto read16 = read_update_xml(dir.file("update16.xml"));
    ASSERT_TRUE(std::holds_alternative<ExecutionInfo>(read16));
    // Compares whole records through the defaulted operator==, so a difference in any field,
    // message or device fails the test.
    EXPECT_EQ(std::get<ExecutionInfo>(read16), e);
    dir.write("update16be.xml", utf16(utf8, true));
    EXPECT_EQ(std::get<ExecutionInfo>(read_update_xml(dir.file("update16be.xml"))), e);

    // An empty device list: "Device not found".
    Devices none;
    {
        CUpdateXMLWriter writer2;
        ASSERT_TRUE(writer2.GetXML(none.list, dir.file("empty.xml")));
    }
    auto empty = std::get<ExecutionInfo>(read_update_xml(dir.file("empty.xml")));
    EXPECT_TRUE(empty.devices.empty());
    // With no devices the writer still produces a readable document, whose status is a failure
    // with message id 1.
    EXPECT_EQ(empty.status, (SPStatus{false, {{1, "Device not found"}}}));
    EXPECT_FALSE(empty.reboot_required);
}
