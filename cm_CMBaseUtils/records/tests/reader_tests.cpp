/*
 * Runs CSoftwareComponentInfo against small config.xml and package.xml documents and checks what
 * its getters make of them. The helpers assemble the XML as ordinary text, and the ByteOrder
 * fixture writes it as UTF-16 in either byte order, so its tests run twice. A file is written
 * before the reader is constructed, but later rewrites are picked up by the getters too. XPath
 * results and dependency records belong to the caller, who frees them, while the parsed document
 * stays with the reader.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cm_CMBaseUtils/records/SoftwareComponentInfo.h"
#include "test_support.h"

using testsupport::TempFolder;
using testsupport::utf16;
using testsupport::writeFile;

namespace {

// Kept as an array, not a pointer, because later code uses sizeof to cut it off again. It declares
// utf-16, so text that starts with it has to go through utf16() before it is written.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-16\"?>\n";

// The tail lands after the contexts but still inside the root element, which lets a test add
// settings next to them.
std::string configWith(const std::string &contexts, const std::string &tail = "")
{
    return kDeclaration + std::string("<CONTEXT>\n") + contexts + tail + "</CONTEXT>\n";
}

// The module argument is only a stem: "b" yields "./binv.so" and "./bupd.so". The priority
// argument is a complete element from priority(), or empty to leave the element out.
std::string context(const std::string &name, const std::string &priorityElement, const std::string &module)
{
    return "  <CONTEXT_TYPE name=\"" + name + "\">\n" + priorityElement +
           "    <INV_MODULE value=\"./" + module + "inv.so\"/>\n"
           "    <INV_INTERFACE value=\"GetSelectiveInventory\"/>\n"
           "    <UPDATE_MODULE value=\"./" + module + "upd.so\"/>\n"
           "    <UPDATE_INTERFACE value=\"UpdateDevice\"/>\n"
           "  </CONTEXT_TYPE>\n";
}

// The value goes in unchanged, so malformed numbers such as "12ab" can be tested.
std::string priority(const std::string &value)
{
    return "    <Priority value=\"" + value + "\"/>\n";
}

// The package.xml shape the shipped package has, plus optional devices.
std::string packageWith(const std::string &devices, const std::string &componentType = "FRMW")
{
    // An empty type leaves out the whole element instead of writing an empty value, so a test can
    // cover its absence.
    std::string type = componentType.empty() ? std::string()
                                             : "  <ComponentType value=\"" + componentType +
                                                   "\"><Display lang=\"en\"><![CDATA[Firmware]]></Display></ComponentType>\n";
    return kDeclaration + std::string("<SoftwareComponent schemaVersion=\"1.0\" vendorVersion=\"1.2.0\">\n") + type +
           "  <SupportedDevices>\n" + devices + "  </SupportedDevices>\n</SoftwareComponent>\n";
}

// A device without PCIInfo, known by its component id alone.
const char kShippedDevice[] = "    <Device componentID=\"112968\" embedded=\"1\">\n"
                              "      <Display lang=\"en\"><![CDATA[Demo Backplane]]></Display>\n"
                              "    </Device>\n";

// The ids mix upper and lower case and are partly shorter than four digits, which makes padding
// and case handling visible. Display follows PCIInfo because the reader takes a PCI entry's name
// only from that position.
const char kPciDevice[] = "    <Device componentID=\"4711\">\n"
                          "      <PCIInfo vendorID=\"F00D\" deviceID=\"a1\" subVendorID=\"1\" subDeviceID=\"1F53\"/>\n"
                          "      <Display lang=\"en\"><![CDATA[Demo Controller]]></Display>\n"
                          "    </Device>\n";

// The parameter is true for big endian and false for little endian.
class ByteOrder : public ::testing::TestWithParam<bool> {
protected:
    void put(const std::string &name, const std::string &text) { writeFile(name, utf16(text, GetParam())); }
    // The test framework builds a new fixture for each test, so the folder exists before the body
    // runs and no files carry over.
    TempFolder folder_;
};

} // namespace

TEST_P(ByteOrder, ContextsInPriorityOrderFirstOfEqualWins)
{
    // The priority becomes the map key. "5" and "2" are plain; a missing element gives 0, "12ab"
    // stops at the first non-digit and gives 12, and "  7" skips its blanks and gives 7. SAME also
    // asks for 2 and is dropped, because EARLY comes before it in the document.
    put("config.xml", configWith(context("LATE", priority("5"), "a") + context("EARLY", priority("2"), "b") +
                                     context("SAME", priority("2"), "c") + context("NONE", "", "d") +
                                     context("JUNK", priority("12ab"), "e") + context("BLANK", priority("  7"), "f"),
                                 "  <ROLLBACK_REQUIRED_INBAND value=\"false\"/>\n"));
    CSoftwareComponentInfo reader("config.xml");
    ASSERT_TRUE(reader.GetSupportedContextTypes());
    std::vector<unsigned> keys;
    // The map iterates in ascending key order, so this loop yields the contexts in priority order,
    // not document order.
    for (const auto &entry : reader.m_mapContextList)
        keys.push_back(entry.first);
    EXPECT_EQ((std::vector<unsigned>{0, 2, 5, 7, 12}), keys);
    const CContextList &two = reader.m_mapContextList.at(2);
    EXPECT_EQ("EARLY", two.contextName);
    EXPECT_EQ("./binv.so", two.invModule);
    EXPECT_EQ("GetSelectiveInventory", two.invInterface);
    EXPECT_EQ("./bupd.so", two.updateModule);
    EXPECT_EQ("UpdateDevice", two.updateInterface);
    EXPECT_EQ("NONE", reader.m_mapContextList.at(0).contextName);
    EXPECT_EQ("JUNK", reader.m_mapContextList.at(12).contextName);

    xmlXPathObjectPtr nodes = reader.ParseXmlUsingXpath("//CONTEXT/ROLLBACK_REQUIRED_INBAND");
    ASSERT_NE(nullptr, nodes);
    EXPECT_STREQ("false", reader.GetAttributeValue(nodes->nodesetval->nodeTab[0], "value"));
    // The caller frees the result object; the nodes it refers to remain part of the reader's
    // document.
    xmlXPathFreeObject(nodes);
    // A query without a match returns null, not an empty node set, which is why the code above can
    // use nodeTab[0] after a null check alone.
    EXPECT_EQ(nullptr, reader.ParseXmlUsingXpath("//CONTEXT/SDK_PLUGIN"));
    EXPECT_EQ("false", reader.GetValue("//CONTEXT/ROLLBACK_REQUIRED_INBAND", "value"));
}

TEST_P(ByteOrder, ContextEdgeCases)
{
    // Element names are case-sensitive; a Priority without value keeps 0.
    put("config.xml", configWith("  <CONTEXT_TYPE name=\"X\">\n    <Priority/>\n"
                                 "    <inv_module value=\"./lower.so\"/>\n    <INV_MODULE/>\n"
                                 "  </CONTEXT_TYPE>\n"));
    CSoftwareComponentInfo reader("config.xml");
    ASSERT_TRUE(reader.GetSupportedContextTypes());
    ASSERT_EQ(1u, reader.m_mapContextList.count(0));
    // The lower-case element is ignored and the correctly named one has no value, so the module
    // stays empty.
    EXPECT_EQ("", reader.m_mapContextList.at(0).invModule);

    // The same reader now sees a new file. Its map is added to, not cleared: X stays at 0 and NEW
    // joins at 3, giving two entries.
    put("config.xml", configWith(context("NEW", priority("3"), "n")));
    EXPECT_TRUE(reader.GetSupportedContextTypes());
    EXPECT_EQ(2u, reader.m_mapContextList.size());
    EXPECT_EQ("X", reader.m_mapContextList.at(0).contextName);

    put("config.xml", configWith(""));
    // A new reader is needed here because the old one still holds its earlier contexts. A
    // well-formed file without contexts counts as failure.
    EXPECT_FALSE(CSoftwareComponentInfo("config.xml").GetSupportedContextTypes());
}

TEST_P(ByteOrder, SupportedDevicesAndComponentType)
{
    put("package.xml", packageWith(kShippedDevice));
    CSoftwareComponentInfo shipped;
    std::vector<SPCIInfo> all = shipped.GetAllSupportedDevices();
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ("112968", all[0].componentID);
    // Without PCIInfo just the component id is filled in. Even the display stays empty although
    // the device has one; that name comes from the non-PCI lookup below.
    EXPECT_TRUE(all[0].deviceID.empty() && all[0].subDeviceID.empty() && all[0].vendorID.empty() &&
                all[0].subVendorID.empty() && all[0].display.empty());
    // This getter lists only entries that come from PCIInfo elements, unlike
    // GetAllSupportedDevices().
    EXPECT_TRUE(shipped.GetSupportedDevices().empty());
    EXPECT_EQ("FRMW", shipped.GetComponentType());
    // The version is the root's vendorVersion, not its schemaVersion.
    EXPECT_EQ("1.2.0", shipped.GetComponentVersion());
    EXPECT_EQ("112968", shipped.GetComponentID());
    EXPECT_EQ("", shipped.GetPackageID());
    EXPECT_EQ("Demo Backplane", shipped.GetComponentDisplayString());
    std::string id = "112968";
    EXPECT_EQ("Demo Backplane", shipped.getMarketingNameForNonPCIDevice(id));
    std::string other = "1";
    EXPECT_EQ("", shipped.getMarketingNameForNonPCIDevice(other));
    EXPECT_FALSE(shipped.getPresenceOfRollbackInfo());
    EXPECT_EQ("112968", shipped.GetMinComponentID());

    put("package.xml", packageWith(std::string(kPciDevice) + kShippedDevice +
                                   "    <Device componentID=\"9\">\n"
                                   "      <Display><![CDATA[Before]]></Display>\n"
                                   "      <PCIInfo vendorID=\"1\" deviceID=\"12345\" subDeviceID=\"2\"/>\n"
                                   "      <pciinfo vendorID=\"3\" deviceID=\"4\" subVendorID=\"5\" subDeviceID=\"6\"/>\n"
                                   "    </Device>\n"
                                   "    <Device/>\n"));
    CSoftwareComponentInfo package;
    all = package.GetAllSupportedDevices();
    // Four devices give four entries, but not one each: 4711 and 112968 give one, the device with
    // id 9 gives one for each of its two PCI elements, and the bare Device gives none.
    ASSERT_EQ(4u, all.size());
    EXPECT_EQ("4711", all[0].componentID);
    EXPECT_EQ("F00D", all[0].vendorID);
    // Short ids are padded with zeros to four digits and keep their letter case: "a1" becomes
    // "00a1".
    EXPECT_EQ("00a1", all[0].deviceID);
    EXPECT_EQ("0001", all[0].subVendorID);
    EXPECT_EQ("1F53", all[0].subDeviceID);
    EXPECT_EQ("Demo Controller", all[0].display);
    EXPECT_EQ("112968", all[1].componentID);
    // Five digits are more than the padding width, and the id is kept whole, not cut.
    EXPECT_EQ("12345", all[2].deviceID);
    // A missing attribute stays empty; it is not padded to "0000".
    EXPECT_EQ("", all[2].subVendorID);
    EXPECT_EQ("", all[2].display); // a Display before the PCIInfo is not seen
    // The lower-case pciinfo element is accepted here, although element names in config.xml must
    // match exactly.
    EXPECT_EQ("0003", all[3].vendorID);
    EXPECT_EQ("9", all[3].componentID);
    std::vector<SPCIInfo> pciOnly = package.GetSupportedDevices();
    ASSERT_EQ(3u, pciOnly.size());
    EXPECT_EQ("4711", pciOnly[0].componentID);
    // The ids differ from the stored ones only in case, such as "00A1" against "00a1", and still
    // match. They are given in padded form.
    SPCIInfo wanted{"", "00A1", "1f53", "f00d", "0001", ""};
    EXPECT_EQ("Demo Controller", package.getMarketingNameForPCIDevice(wanted));
    EXPECT_EQ("0", package.GetMinComponentID()); // the Device without componentID counts as 0
}

TEST_P(ByteOrder, PackageWithoutComponentType)
{
    put("package.xml", packageWith(kShippedDevice, ""));
    CSoftwareComponentInfo package;
    EXPECT_EQ("", package.GetComponentType());
}

TEST_P(ByteOrder, Dependencies)
{
    put("package.xml",
        packageWith("    <Device componentID=\"100\">\n"
                    "      <PCIInfo vendorID=\"F00D\" deviceID=\"0123\" subVendorID=\"1\" subDeviceID=\"2\"/>\n"
                    "      <SoftDependency componentID=\"200\" version=\"1.2\">\n"
                    "        <Display><![CDATA[Soft one]]></Display>\n"
                    "        <OperatingSystem majorVersion=\"12\" minorVersion=\"0\" spMajorVersion=\"0\"\n"
                    "                         spMinorVersion=\"0\" osVendor=\"Debian\" buildNumber=\"1\"/>\n"
                    "        <Brand><Model systemID=\"0C66\"/><Model systemID=\"0CAE\"/></Brand>\n"
                    "        <DepBrand><DepModel systemID=\"0D01\"/></DepBrand>\n"
                    "      </SoftDependency>\n"
                    "      <Dependency componentID=\"300\" context=\"FW\" path=\"a\\b.bin\" releaseID=\"R1\">\n"
                    "        <DepPCIInfo vendorID=\"F00D\" deviceID=\"1\" subVendorID=\"2\" subDeviceID=\"3\"/>\n"
                    "        <DepPCIInfo vendorID=\"F00D\" deviceID=\"4\" subVendorID=\"5\" subDeviceID=\"6\"/>\n"
                    "      </Dependency>\n"
                    "      <Dependency componentID=\"400\"/>\n"
                    "      <Dependency componentID=\"400\"/>\n"
                    "    </Device>\n"
                    "    <Device componentID=\"101\">\n"
                    "      <Dependency componentID=\"400\"/>\n"
                    "    </Device>\n"));
    CSoftwareComponentInfo package;
    std::vector<CDeviceInfo *> deps = package.getDependencyInfo();
    // The soft dependency gives one record, component 300 gives two because it has two DepPCIInfo
    // elements, and the repeated 400 under device 100 gives one. The 400 under device 101 counts
    // again since its parent differs: 1 + 2 + 1 + 1 = 5.
    ASSERT_EQ(5u, deps.size());

    CDeviceInfo *soft = deps[0];
    EXPECT_EQ(CDeviceInfo::DEPENDENCY_SOFT, soft->getDependencyType());
    // The record's own type describes the dependency, which has no DepPCIInfo; the parent type
    // below comes from the enclosing device, which has PCIInfo.
    EXPECT_EQ(CDeviceInfo::DEVICE_TYPE_NON_PCI, soft->getDeviceType());
    EXPECT_EQ("100", soft->getParentComponentID());
    EXPECT_EQ(CDeviceInfo::DEVICE_TYPE_PCI, soft->getParentDeviceType());
    ASSERT_EQ(1u, soft->getParentPCIInfo().size());
    EXPECT_EQ("F00D", soft->getParentPCIInfo()[0].vendorID);
    EXPECT_EQ("0123", soft->getParentPCIInfo()[0].deviceID);
    // The element has no context attribute, yet the record reports "OS".
    EXPECT_EQ("OS", soft->getDependencyContext());
    EXPECT_EQ("200", soft->getComponentID());
    EXPECT_EQ("1.2", soft->getVersion());
    EXPECT_EQ("Soft one", soft->getDisplay());
    ASSERT_EQ(1u, soft->getDependencyOS().size());
    EXPECT_EQ("Debian", soft->getDependencyOS()[0].osVendor);
    EXPECT_EQ("", soft->getDependencyOS()[0].osArch);
    EXPECT_EQ("1", soft->getDependencyOS()[0].buildNumber);
    // System ids get a "0x" prefix. The single DepModel shows up twice, so users of this list must
    // expect duplicates.
    EXPECT_EQ((std::vector<std::string>{"0x0C66", "0x0CAE", "0x0D01", "0x0D01"}), soft->getDepenendencyPlatforms());

    // Both records repeat the dependency's common attributes and differ only in their PCI ids,
    // checked below.
    for (int i : {1, 2}) {
        EXPECT_EQ(CDeviceInfo::DEPENDENCY_HARD, deps[i]->getDependencyType());
        EXPECT_EQ(CDeviceInfo::DEVICE_TYPE_PCI, deps[i]->getDeviceType());
        EXPECT_EQ("300", deps[i]->getComponentID());
        EXPECT_EQ("FW", deps[i]->getDependencyContext());
        EXPECT_EQ("R1", deps[i]->getReleaseID());
    }
    EXPECT_EQ("1", deps[1]->getPCIInfo().deviceID);
    EXPECT_EQ("4", deps[2]->getPCIInfo().deviceID);
    EXPECT_EQ("400", deps[3]->getComponentID());
    EXPECT_EQ("100", deps[3]->getParentComponentID());
    EXPECT_EQ("101", deps[4]->getParentComponentID());
    // The returned records are raw pointers owned by the caller.
    for (CDeviceInfo *d : deps)
        delete d;
}

TEST_P(ByteOrder, InventoryEntriesByComponent)
{
    // No such file exists; the lookup works on the stream it is given and needs no loaded
    // document.
    CSoftwareComponentInfo reader("nothing.xml");
    std::stringstream input("<SVMInventory><Device componentID=\"112968\"/><Device componentID=\"7\"/>"
                            "<Device componentID=\"112968\" x=\"2\"/></SVMInventory>");
    std::stringstream output;
    EXPECT_TRUE(reader.GetInvFromVNL("112968", output, input));
    // Matches are written one after another in document order, without the enclosing root element.
    EXPECT_EQ("<Device componentID=\"112968\"/><Device componentID=\"112968\" x=\"2\"/>", output.str());
    std::stringstream none;
    // The same input stream is passed again and must still give a parsable document, since
    // unparsable text returns false. No match is a success with empty output.
    EXPECT_TRUE(reader.GetInvFromVNL("5", none, input));
    EXPECT_EQ("", none.str());
    std::stringstream injected;
    // The id contains a quote and a second XPath expression. Pasted into a query as it stands it
    // would select device 7; the empty output shows that it is treated as a plain value.
    EXPECT_TRUE(reader.GetInvFromVNL("x\"] | //*[@componentID=\"7", injected, input));
    EXPECT_EQ("", injected.str());
    std::stringstream notXml("not xml");
    EXPECT_FALSE(reader.GetInvFromVNL("1", output, notXml));
}

INSTANTIATE_TEST_SUITE_P(Utf16, ByteOrder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // The returned text becomes part of the test name, so it may hold
                             // only letters, digits and underscores.
                             return info.param ? std::string("BigEndian") : std::string("LittleEndian");
                         });

TEST(PackageReader, MissingAndBrokenFiles)
{
    TempFolder folder;
    // The folder is empty, so there is no document, and each getter below must answer with an
    // empty value, false or null.
    CSoftwareComponentInfo missing;
    EXPECT_EQ(nullptr, missing.m_pXmlDoc);
    EXPECT_TRUE(missing.GetAllSupportedDevices().empty());
    EXPECT_FALSE(missing.getPresenceOfRollbackInfo());
    EXPECT_EQ("", missing.GetComponentType());
    EXPECT_TRUE(missing.getDependencyInfo().empty());
    EXPECT_EQ(nullptr, missing.ParseXmlUsingXpath());

    writeFile("config.xml", "this is not xml");
    CSoftwareComponentInfo broken("config.xml");
    EXPECT_EQ(nullptr, broken.m_pXmlDoc);
    EXPECT_FALSE(broken.GetSupportedContextTypes());

    std::string text = "<CONTEXT><CONTEXT_TYPE name=\"M\"><Priority value=\"4\"/></CONTEXT_TYPE></CONTEXT>";
    // A std::string argument is taken as the XML text itself, while a C string is taken as a file
    // name. Changing the argument's type therefore changes its meaning.
    CSoftwareComponentInfo fromText(text);
    ASSERT_NE(nullptr, fromText.m_pXmlDoc);
    EXPECT_EQ("", fromText.m_strFilePath);
    xmlXPathObjectPtr nodes = fromText.GetNodeSet(fromText.m_pXmlDoc, BAD_CAST "//CONTEXT_TYPE");
    ASSERT_NE(nullptr, nodes);
    EXPECT_STREQ("M", fromText.GetAttributeValue(nodes->nodesetval->nodeTab[0], "name"));
    // A missing attribute gives null, so the result has to be checked before a std::string is
    // built from it.
    EXPECT_EQ(nullptr, fromText.GetAttributeValue(nodes->nodesetval->nodeTab[0], "missing"));
    xmlXPathFreeObject(nodes);
    EXPECT_EQ(nullptr, fromText.GetNodeSet(fromText.m_pXmlDoc, BAD_CAST "//Nothing"));
    EXPECT_EQ(nullptr, fromText.getnodeset(nullptr, BAD_CAST "//CONTEXT"));
}

TEST(PackageReader, AbsoluteFileNameIsUsedAsItIs)
{
    TempFolder folder;
    writeFile("doc.xml", "<SVMInventory><Device componentID=\"1\"/></SVMInventory>");
    std::string absolute = folder.path() + "/doc.xml";
    // c_str() is needed to select the file name constructor; the std::string would be parsed as
    // XML.
    CSoftwareComponentInfo reader(absolute.c_str());
    EXPECT_EQ(absolute, reader.m_strFilePath);
    xmlXPathObjectPtr nodes = reader.ParseXmlUsingXpath("//SVMInventory/Device");
    ASSERT_NE(nullptr, nodes);
    EXPECT_EQ(1, nodes->nodesetval->nodeNr);
    xmlXPathFreeObject(nodes);
}

TEST(PackageReader, NodesStayValidAfterReparse)
{
    TempFolder folder;
    writeFile("package.xml", utf16(packageWith(kPciDevice), false));
    CSoftwareComponentInfo package;
    xmlXPathObjectPtr first = package.ParseXmlUsingXpath();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(1u, package.GetAllSupportedDevices().size()); // parses again
    // The node set only points into the reader's document, so the getter call in between must not
    // have freed that document.
    EXPECT_STREQ("4711", package.GetAttributeValue(first->nodesetval->nodeTab[0], "componentID"));
    xmlXPathFreeObject(first);
}

TEST(PackageReader, ParsesOncePerContentNotPerGetter)
{
    TempFolder folder;
    writeFile("package.xml", utf16(packageWith(kPciDevice, "FRMW"), false));
    CSoftwareComponentInfo package;
    // Kept for its address alone: an equal pointer later means that the document was not replaced.
    xmlDocPtr parsed = package.m_pXmlDoc;
    ASSERT_NE(nullptr, parsed);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1u, package.GetAllSupportedDevices().size());
        EXPECT_EQ("FRMW", package.GetComponentType());
        EXPECT_EQ("1.2.0", package.GetComponentVersion());
        EXPECT_TRUE(package.getDependencyInfo().empty());
    }
    EXPECT_EQ(parsed, package.m_pXmlDoc); // unchanged bytes: the same document

    // A rewrite of the same size is still seen by the next getter.
    writeFile("package.xml", utf16(packageWith(kPciDevice, "APAC"), false));
    // "FRMW" and "APAC" have the same length, so the change cannot be noticed by file size; the
    // content itself has to count.
    EXPECT_EQ("APAC", package.GetComponentType());
    EXPECT_NE(parsed, package.m_pXmlDoc);
    std::remove("package.xml");
    // Once the file is gone the reader drops its document instead of answering from the old one.
    EXPECT_EQ("", package.GetComponentType());
    EXPECT_EQ(nullptr, package.m_pXmlDoc);
}

TEST_P(ByteOrder, HostileDocumentsReadAsUnparsable)
{
    // Puts 2001 attributes on one element: vendorID and a0 to a1999. The result is well-formed XML
    // and is refused for its attribute count.
    std::string flood = "<PCIInfo vendorID=\"F00D\"";
    for (int i = 0; i < 2000; ++i)
        flood += " a" + std::to_string(i) + "=\"1\"";
    // Declares nested entities, with b made of repeated references to a.
    const std::string laughs = "<!DOCTYPE SoftwareComponent [\n"
                               " <!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">\n"
                               " <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n]>\n";
    // The first document declares the entities without using them, so the DOCTYPE alone is enough
    // for refusal. The second uses an entity nobody declared, and the third carries the attribute
    // flood. A DOCTYPE must stand between the XML declaration and the root, so the declaration is
    // cut from the generated text and put in front; sizeof counts the closing null, hence the
    // minus one.
    const std::string packages[] = {
        kDeclaration + laughs + packageWith(kShippedDevice).substr(sizeof kDeclaration - 1),
        packageWith("    <Device componentID=\"&b;\"/>\n"),
        packageWith("    <Device componentID=\"1\">" + flood + "/></Device>\n"),
    };
    for (const std::string &text : packages) {
        put("package.xml", text);
        CSoftwareComponentInfo package;
        // The message is cut to 120 characters because the attribute flood would fill the output.
        EXPECT_EQ(nullptr, package.m_pXmlDoc) << text.substr(0, 120);
        EXPECT_TRUE(package.GetAllSupportedDevices().empty());
        EXPECT_EQ("", package.GetComponentType());
        EXPECT_EQ("", package.GetComponentID());
        EXPECT_FALSE(package.getPresenceOfRollbackInfo());
    }
    // Only "<!DOCTYPE " is kept from the earlier text and completed for a CONTEXT root. Here the
    // entity is both declared and used, inside the module paths, and the document is still
    // refused.
    put("config.xml", kDeclaration + laughs.substr(0, laughs.find("SoftwareComponent")) + "CONTEXT [<!ENTITY m \"./x.so\">]>\n" +
                          configWith(context("M", priority("1"), "&m;")).substr(sizeof kDeclaration - 1));
    CSoftwareComponentInfo config("config.xml");
    EXPECT_EQ(nullptr, config.m_pXmlDoc);
    EXPECT_FALSE(config.GetSupportedContextTypes());
    // No context may be stored from a refused document, not even one with a valid priority.
    EXPECT_TRUE(config.m_mapContextList.empty());
}
