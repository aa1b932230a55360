/*
 * Checks how get_versions combines the package.xml and sp_inv.xml of a folder into a status and a
 * list of records. The tests write the documents into a temporary folder, call the function on it
 * and compare the outcome. Status 0 goes with devices found in both documents, 1 with an absent or
 * unreadable inventory, and 5 with a readable inventory in which nothing matched. Package text
 * passes through utf16, while the inventory is written as plain bytes.
 */
#include <gtest/gtest.h>

#include "cm_action_invoker/installed_versions.h"
#include "cm_context_evaluator/tests/doc_test_helpers.h"

using namespace doctest_helpers;

namespace {

// The vendorVersion is fixed at 1.77, which is the package version the expected records repeat;
// type and devices are spliced in as raw XML, so callers must pass well-formed text.
std::string package(const std::string &type, const std::string &devices)
{
    return utf16("<SoftwareComponent vendorVersion=\"1.77\"><ComponentType value=\"" + type +
                     "\"/><SupportedDevices>" + devices + "</SupportedDevices></SoftwareComponent>",
                 false);
}

// The first device carries a component id and a second Display that must be ignored; the second
// has no componentID and no subVendorID, so it can pair only through the remaining PCI values or
// through absent ids.
const char *kTwoDevices =
    "<Device componentID=\"112968\"><Display lang=\"en\"><![CDATA[Backplane]]></Display><Display><![CDATA[Other]]></Display></Device>"
    "<Device><Display><![CDATA[NIC]]></Display><PCIInfo vendorID=\"abcd\" deviceID=\"1\" subDeviceID=\"3\"/></Device>";

}  // namespace

TEST(GetVersions, WithoutInventory)
{
    TempDir dir;
    EXPECT_EQ(get_versions(dir.path()), std::make_pair(std::uint8_t{1}, std::vector<VersionRecord>{}));

    dir.write("package.xml", package("FRMW", kTwoDevices));
    auto [status, records] = get_versions(dir.path());
    EXPECT_EQ(status, 1);
    // With no inventory to ask, the package's own display name fills both name fields and the
    // installed version reads NotAvailable.
    EXPECT_EQ(records, (std::vector<VersionRecord>{{"Backplane", "1.77", "Backplane", "NotAvailable", {}},
                                                   {"NIC", "1.77", "NIC", "NotAvailable", {}}}));
}

TEST(GetVersions, UnreadableInventoryByComponentType)
{
    TempDir dir;
    dir.write("sp_inv.xml", "<SVMInventory>\xC3(</SVMInventory>");  // not well-formed UTF-8
    dir.write("package.xml", package("FRMW", kTwoDevices));
    // For FRMW a broken inventory gives an empty list, unlike an absent one, which still lists the
    // package devices.
    EXPECT_EQ(get_versions(dir.path()), std::make_pair(std::uint8_t{1}, std::vector<VersionRecord>{}));
    for (const char *type : {"APAC", "DRVR"}) {
        dir.write("package.xml", package(type, kTwoDevices));
        auto [status, records] = get_versions(dir.path());
        EXPECT_EQ(status, 1);
        EXPECT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].installed_version, "NotAvailable");
    }
}

TEST(GetVersions, Matching)
{
    TempDir dir;
    dir.write("package.xml", package("FRMW", kTwoDevices));
    // Device 1 matches by component id; device 2 (no subVendorID either side)
    // by PCI key regardless of letter case, and once more because neither it
    // nor the package NIC has a component id (both 0); device 3 matches
    // nothing.
    dir.write("sp_inv.xml",
              "<SVMInventory>"
              "<Device componentID=\"112968\" display=\"BP\"><Application display=\"BP app\" version=\"1.72\"/></Device>"
              "<Device vendorID=\"ABCD\" deviceID=\"1\" subDeviceID=\"3\" display=\"NIC0\"><Application display=\"nic\" version=\"9\"/></Device>"
              "<Device componentID=\"5\" display=\"X\"><Application version=\"1\"/></Device>"
              "</SVMInventory>");
    auto [status, records] = get_versions(dir.path());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(records, (std::vector<VersionRecord>{{"BP", "1.77", "BP app", "1.72", {}}, {"NIC0", "1.77", "nic", "9", {}},
                                                   {"NIC0", "1.77", "nic", "9", {}}}));
}

TEST(GetVersions, ZeroComponentIdsPairAndRepeats)
{
    TempDir dir;
    // A package device without componentID and an inventory device without
    // one match (both 0); a device matching by id and PCI key comes twice.
    dir.write("package.xml", package("FRMW",
                                      "<Device><Display><![CDATA[A]]></Display><PCIInfo vendorID=\"1\" deviceID=\"2\" subDeviceID=\"3\" subVendorID=\"4\"/></Device>"));
    dir.write("sp_inv.xml",
              "<SVMInventory><Device vendorID=\"1\" deviceID=\"2\" subDeviceID=\"3\" subVendorID=\"4\" display=\"D\">"
              "<Application version=\"1\"/></Device></SVMInventory>");
    auto [status, records] = get_versions(dir.path());
    EXPECT_EQ(status, 0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], records[1]);
}

TEST(GetVersions, NoMatch)
{
    TempDir dir;
    dir.write("package.xml", package("FRMW", kTwoDevices));
    dir.write("sp_inv.xml", "<SVMInventory><Device componentID=\"5\" display=\"X\"/>"
                            "<SPStatus result=\"false\"><Message id=\"1\">first</Message><Message id=\"2\">second</Message></SPStatus>"
                            "</SVMInventory>");
    auto [status, records] = get_versions(dir.path());
    // Inventory id 5 equals neither 112968 nor the 0 of the package NIC, so nothing pairs. The
    // single record then has empty fields and carries the SPStatus messages in document order.
    EXPECT_EQ(status, 5);
    EXPECT_EQ(records, (std::vector<VersionRecord>{{"", "", "", "", {"first", "second"}}}));
}
