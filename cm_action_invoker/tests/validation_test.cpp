/*
 * Runs validate_package against generated package and inventory documents and checks its return
 * code, its message, the validation.xml it writes and the state it leaves in the invoker. The
 * fixture's run() writes both inputs into a temporary current directory, while a fake supplies the
 * SMBIOS facts. In these cases code 0 means the package may go on, 5 that system, operating system
 * or devices do not fit, 4 an unmet hard dependency and 13 an unmet soft one. The invoker keeps
 * results between calls, so tests that validate repeatedly usually start again with a new one.
 */
#include <gtest/gtest.h>

#include "cm_action_invoker/cm_validation_module.h"
#include "cm_context_evaluator/tests/doc_test_helpers.h"
#include "identity/testing/fake_identity_services.h"

using namespace doctest_helpers;

namespace {

// One package device as raw XML pieces, so that a test can add odd attributes or dependency
// elements without a builder for each.
struct Dev {
    std::string attrs;  // attributes of Device
    std::string inner;  // children after Display
};

// The defaults describe a package that passes the system and operating system checks of the
// fixture. An empty os or systems set to false drops the whole section, which is different from a
// section that does not match.
std::string package_xml(const std::vector<Dev> &devices, const std::string &os = "osVendor=\"Debian\" osArch=\"64-bit\" "
                                                                                  "majorVersion=\"0\" minorVersion=\"0\" spMajorVersion=\"0\" spMinorVersion=\"0\"",
                        bool systems = true)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<SoftwareComponent vendorVersion=\"1.77\" releaseID=\"XK42M\">"
                    "<ComponentType value=\"FRMW\"/><SupportedDevices>";
    for (const Dev &d : devices)
        x += "<Device " + d.attrs + "><Display lang=\"en\"><![CDATA[Backplane]]></Display>" + d.inner + "</Device>";
    x += "</SupportedDevices>";
    // The name KX670 occurs twice here, as the brand and as the second model, yet the expected
    // failure message lists it once: "KX670 KV670 ".
    if (systems)
        x += "<SupportedSystems><Brand key=\"3\" prefix=\"CV\"><Display lang=\"en\"><![CDATA[KX670]]></Display>"
             "<Model systemID=\"0C66\"><Display lang=\"en\"><![CDATA[KV670]]></Display></Model>"
             "<Model systemID=\"0C67\"><Display lang=\"en\"><![CDATA[KX670]]></Display></Model></Brand></SupportedSystems>";
    if (!os.empty())
        x += "<SupportedOperatingSystems><OperatingSystem " + os + "/></SupportedOperatingSystems>";
    return x + "</SoftwareComponent>";
}

// The default operating system fits the package defaults in vendor and architecture; tests of
// version rules replace the whole element.
std::string inventory_xml(const std::string &devices, const std::string &os = "<OperatingSystem osVendor=\"Debian\" osArch=\"64-bit\" osMajorVersion=\"12.0.0\"/>")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMInventory lang=\"en\">" + devices + os + "</SVMInventory>";
}

// The display name is used for both the device and its application. The extra text goes among the
// Device attributes, which is how the FQDD tests add theirs.
std::string inv_device(const std::string &id, const std::string &version, const std::string &extra = "",
                       const std::string &type = "FRMW", const std::string &display = "Backplane")
{
    return "<Device  componentID=\"" + id + "\" display=\"" + display + "\" " + extra + "><Application componentType=\"" +
           type + "\" version=\"" + version + "\" display=\"" + display + "\"/></Device>";
}

// Holds what one validation needs: a folder, faked identity services, the current directory and
// the invoker. The folder is declared first, so it is destroyed last, after whatever works inside
// it.
class ValidationRun : public testing::Test {
protected:
    TempDir dir;
    FakeIdentityServices fake;
    // Held by pointer so that SetUp can create the two scopes and TearDown can end them in a fixed
    // order, before the members they depend on are destroyed.
    std::unique_ptr<ScopedIdentityServices> scope;
    std::unique_ptr<ScopedCwd> cwd;
    ActionInvoker invoker = new_action_invoker("en");

    void SetUp() override
    {
        scope = std::make_unique<ScopedIdentityServices>(fake);
        cwd = std::make_unique<ScopedCwd>(dir.path());
        fake.write_smbios = true;
        // Tests address these by position: index 1 is the system ID compared with the package's
        // models and index 3 the product name shown in the failure message. Changing the order
        // would break them.
        fake.smbios_values = {"2.1.0", "0x0C66", "SVC42", "KV670", "Corvane", ""};
    }
    void TearDown() override
    {
        // Leaves the temporary folder before TempDir is destroyed.
        cwd.reset();
        scope.reset();
    }

    // Uses the member invoker as it stands, so a test can set fields such as vec_fqdd beforehand
    // and look at matched_devices afterwards. Both input files are overwritten by each call, but
    // smbios_inv.xml is not touched here.
    std::pair<std::uint8_t, std::string> run(const std::string &pkg, const std::string &inv)
    {
        dir.write("package.xml", utf16(pkg, false));
        dir.write("sp_inv.xml", inv);
        return validate_package(invoker);
    }
    // Reads the result of the latest validation; a later run replaces it, so check or copy the
    // text first.
    std::string document() { return dir.read("validation.xml"); }
};

}  // namespace

TEST_F(ValidationRun, SystemModelFailure)
{
    // The package lists the models 0C66 and 0C67, so this ID matches neither.
    fake.smbios_values[1] = "0x0C99";
    auto [code, message] = run(package_xml({{"componentID=\"112968\"", ""}}), inventory_xml(inv_device("112968", "1.72")));
    EXPECT_EQ(code, 5);
    EXPECT_FALSE(invoker.system_valid);
    EXPECT_EQ(message, "This Update Package is not compatible with your system.\n\nYour system: KV670\n\n"
                       "System(s) supported by this package: KX670 KV670 ");
    // On a qualification failure the document stops after the system: no operating system, device
    // or TargetCompareState follows. The message is repeated with its line feeds, and the system
    // ID keeps its 0x prefix.
    EXPECT_EQ(document(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                          "<SVMValidation lang=\"en\">\n"
                          "  <System systemID=\"0x0C99\" />\n"
                          "  <Validation result=\"false\" type=\"qualification\">\n"
                          "    <Message>This Update Package is not compatible with your system.\n\nYour system: KV670\n\n"
                          "System(s) supported by this package: KX670 KV670 </Message>\n"
                          "  </Validation>\n"
                          "</SVMValidation>");

    // Without a product name the message is the single sentence.
    fake.smbios_values[3] = "";
    // The file left by the first run has to go before the changed facts are used, or the second
    // run could meet the old product name.
    std::remove(dir.file("smbios_inv.xml").c_str());
    invoker = new_action_invoker("en");
    EXPECT_EQ(run(package_xml({{"componentID=\"112968\"", ""}}), inventory_xml(inv_device("112968", "1.72"))).second,
              "This Update Package is not compatible with your system.");
}

TEST_F(ValidationRun, OperatingSystemFailure)
{
    // The package asks for Windows while the inventory reports Debian; the device itself would
    // fit, so the failure comes from the operating system alone.
    auto [code, message] = run(package_xml({{"componentID=\"112968\"", ""}}, "osVendor=\"Windows\" osArch=\"64-bit\""),
                                inventory_xml(inv_device("112968", "1.72")));
    EXPECT_EQ(code, 5);
    EXPECT_EQ(message, "This Update Package cannot be executed under the current operating system.");
    // The system check passed before this failure, so the two flags tell a caller which of them
    // refused the package.
    EXPECT_TRUE(invoker.system_valid);
    EXPECT_FALSE(invoker.os_valid);
    EXPECT_EQ(document(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                          "<SVMValidation lang=\"en\">\n"
                          "  <System systemID=\"0x0C66\" />\n"
                          "  <Validation result=\"false\" type=\"qualification\">\n"
                          "    <Message>This Update Package cannot be executed under the current operating system.</Message>\n"
                          "  </Validation>\n"
                          "</SVMValidation>");
}

TEST_F(ValidationRun, OlderInstalledVersion)
{
    auto [code, message] = run(package_xml({{"componentID=\"112968\"", ""}}), inventory_xml(inv_device("112968", "1.72")));
    EXPECT_EQ(code, 0);
    // The blanks before the line feeds and at the start are part of the expected text. With the
    // same version on the only device they are absent, as VersionStates shows.
    EXPECT_EQ(message, " The version of this Update Package is newer than the currently installed version. \n"
                       "   Software application name: Backplane \n   Package version: 1.77 \n   Installed version: 1.72");
    // The comparison covers the whole text, so attribute order and indentation matter too. The
    // OperatingSystem line shows the zeros found in the package and not the 12.0.0 of the
    // inventory.
    EXPECT_EQ(document(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<SVMValidation lang=\"en\">\n"
              "  <System systemID=\"0x0C66\" />\n"
              "  <OperatingSystem buildNumber=\"\" spMinorVersion=\"0\" spMajorVersion=\"0\" minorVersion=\"0\" "
              "majorVersion=\"0\" osArch=\"64-bit\" osVendor=\"Debian\" />\n"
              "  <Device display=\"Backplane\" componentID=\"112968\">\n"
              "    <Application display=\"Backplane\" version=\"1.72\" componentType=\"FRMW\">\n"
              "      <Package version=\"1.77\" />\n"
              "    </Application>\n"
              "    <Validation result=\"true\" type=\"info\">\n"
              "      <Message> The version of this Update Package is newer than the currently installed version. \n"
              "   Software application name: Backplane \n   Package version: 1.77 \n   Installed version: 1.72</Message>\n"
              "    </Validation>\n"
              "  </Device>\n"
              "  <TargetCompareState>1</TargetCompareState>\n"
              "</SVMValidation>");
}

TEST_F(ValidationRun, VersionStates)
{
    struct Case {
        std::string inventory;
        std::string state;
        std::string fragment;
    } cases[] = {
        // Not installed.
        {inv_device("112968", "0"), "1", "<Validation result=\"true\" type=\"install\">\n      <Message> No version of this Update Package is currently installed. \n   Software application name: Backplane \n   Package version: 1.77</Message>"},
        // Same version on the only device: no blank before the line feeds.
        {inv_device("112968", "1.77"), "2", "<Validation result=\"false\" type=\"soft\">\n      <Message>The version of this Update Package is the same as the currently installed version.\n   Software application name: Backplane\n   Package version: 1.77\n   Installed version: 1.77</Message>"},
        // Newer installed.
        {inv_device("112968", "1.80"), "3", "The version of this Update Package is older than the currently installed version.\n"},
        // Same and newer.
        {inv_device("112968", "1.77") + inv_device("112968", "1.80"), "4", "type=\"soft\""},
        // One older and one identical: the identical one with the blanks.
        {inv_device("112968", "1.72") + inv_device("112968", "1.77"), "1", "same as the currently installed version. \n   Software"},
        // Only one side has a revision letter: versions are compared.
        {inv_device("112968", "X01"), "3", "older than the currently installed version.\n"},
        // Another component type: empty entry.
        {inv_device("112968", "1.72", "", "BIOS"), "1", "<Validation result=\"false\" type=\"\">\n      <Message />"},
    };
    for (const auto &c : cases) {
        // Matches and flags of the previous case must not reach the next one, since the state is
        // worked out over the devices held in the invoker.
        invoker = new_action_invoker("en");
        auto [code, message] = run(package_xml({{"componentID=\"112968\"", ""}}), inventory_xml(c.inventory));
        std::string doc = document();
        // The code stays 0 even for same or newer installed versions; such results show only in
        // the document, as type "soft" and in the compare state.
        EXPECT_EQ(code, 0) << c.inventory;
        EXPECT_NE(doc.find("<TargetCompareState>" + c.state + "</TargetCompareState>"), std::string::npos) << doc;
        EXPECT_NE(doc.find(c.fragment), std::string::npos) << doc;
    }
}

// When both versions begin with a revision letter and the letters differ, here X01 installed and
// A01 in the package, the text reports the mismatch. With a letter on one side only, VersionStates
// expects an ordinary version comparison.
TEST_F(ValidationRun, RevisionTypeAgainstPackage)
{
    std::string pkg = package_xml({{"componentID=\"112968\"", ""}});
    // The 20 is the length of vendorVersion="1.77": 13 for the name, 1 for the equals sign and 6
    // for the quoted value. It must be changed along with the version in package_xml.
    pkg.replace(pkg.find("vendorVersion=\"1.77\""), 20, "vendorVersion=\"A01\"");
    run(pkg, inventory_xml(inv_device("112968", "X01")));
    EXPECT_NE(document().find("Currently installed revision type X01 and Update Package revision type A01 do not match."),
              std::string::npos);
}

// The identifiers match despite different spelling and come out in one form: "0096" becomes 96,
// "00e4" becomes E4, and a zero subDeviceID becomes an empty attribute.
TEST_F(ValidationRun, PciDeviceIdentifiersInDocument)
{
    std::string inv = inventory_xml("<Device  vendorID=\"0096\" deviceID=\"00e4\" subVendorID=\"1097\" subDeviceID=\"0\"  display=\"Kestrel\" >"
                                    "<Application componentType=\"FRMW\"  version=\"1.72\"  display=\"Kestrel K7\"/></Device>");
    auto [code, message] = run(package_xml({{"", "<PCIInfo vendorID=\"96\" deviceID=\"E4\" subVendorID=\"1097\" subDeviceID=\"0000\"/>"}}), inv);
    EXPECT_EQ(code, 0);
    EXPECT_NE(document().find("<Device display=\"Kestrel\" vendorID=\"96\" deviceID=\"E4\" subVendorID=\"1097\" subDeviceID=\"\">"),
              std::string::npos)
        << document();
}

TEST_F(ValidationRun, DeviceMatchingRules)
{
    // No match at all: code 5 after the device check.
    auto r = run(package_xml({{"componentID=\"1\"", ""}}), inventory_xml(inv_device("2", "1.0")));
    // Having no matching device is a failure of its own, although system and operating system fit.
    // The document takes the device form with compare state -1 instead of a qualification failure.
    EXPECT_EQ(r.first, 5);
    EXPECT_TRUE(invoker.matched_devices.empty());
    EXPECT_NE(document().find("<TargetCompareState>-1</TargetCompareState>"), std::string::npos);

    // Unique identifiers decide when a component id is 0; the first package
    // device in document order wins; PCI identity ignores letter case.
    invoker = new_action_invoker("en");
    // Three inventory devices, each reachable in a different way: by unique identifier, by
    // component id 7 and by PCI identity in lower case.
    std::string inv = inventory_xml(
        "<Device display=\"U\" uniqueIdentifiers=\"x\" uniqueIdentifier=\"uid-1\"><Application componentType=\"FRMW\" version=\"1\"/></Device>" +
        inv_device("7", "1.0") +
        "<Device vendorID=\"abcd\" deviceID=\"1\" subVendorID=\"2\" subDeviceID=\"3\" display=\"P\"><Application componentType=\"FRMW\" version=\"1\"/></Device>");
    r = run(package_xml({{"componentID=\"9\"", "<PCIInfo vendorID=\"ABCD\" deviceID=\"1\" subVendorID=\"2\" subDeviceID=\"3\"/>"},
                         {"uniqueIdentifiers=\"uid-1\"", ""},
                         {"componentID=\"7\"", ""},
                         {"componentID=\"7\" uniqueIdentifiers=\"dup\"", ""}}),
            inv);
    EXPECT_EQ(r.first, 0);
    // Four package devices give three matches, since the second entry with id 7 is passed over.
    // The results follow the order of the inventory and not that of the package, where the PCI
    // device stands first.
    ASSERT_EQ(invoker.matched_devices.size(), 3u);
    EXPECT_EQ(invoker.matched_devices[0].first.uniqueIdentifiers, "uid-1");
    EXPECT_EQ(invoker.matched_devices[1].first.componentID, 7u);
    // Tells the two entries with id 7 apart: the one carrying "dup" comes later and must not be
    // chosen.
    EXPECT_EQ(invoker.matched_devices[1].first.uniqueIdentifiers, "");
    // Found through its PCI values, as the inventory device has no component id that could equal
    // 9.
    EXPECT_EQ(invoker.matched_devices[2].first.componentID, 9u);
}

TEST_F(ValidationRun, SystemAndOsRules)
{
    // System ID "0c66" does not match "0C66"; a Brand without models matches.
    fake.smbios_values[1] = "0c66";
    // The comparison of system IDs is sensitive to letter case, unlike that of PCI identifiers.
    EXPECT_EQ(run(package_xml({{"componentID=\"112968\"", ""}}), inventory_xml(inv_device("112968", "1.72"))).first, 5);
    EXPECT_FALSE(invoker.system_valid);

    // All SMBIOS facts empty: "Bios info not available", system_valid stays
    // true, the document is the device form without devices.
    std::remove(dir.file("smbios_inv.xml").c_str());
    // Six empty strings keep the number of values unchanged, so positions still hold while every
    // fact is blank.
    fake.smbios_values = std::vector<std::string>(6);
    invoker = new_action_invoker("en");
    EXPECT_EQ(run(package_xml({{"componentID=\"112968\"", ""}}), inventory_xml(inv_device("112968", "1.72"))).first, 5);
    // The system was never compared, so the flag does not report a mismatch; a caller cannot take
    // it as proof that the check passed.
    EXPECT_TRUE(invoker.system_valid);
    EXPECT_NE(document().find("<TargetCompareState>-1</TargetCompareState>"), std::string::npos);

    // No SupportedSystems: not compared.
    invoker = new_action_invoker("en");
    // The SMBIOS facts are still empty here, so the pass also shows that a package without
    // SupportedSystems gets by where the run above failed.
    EXPECT_EQ(run(package_xml({{"componentID=\"112968\"", ""}}, "osVendor=\"Debian\" osArch=\"64-bit\" majorVersion=\"0\" minorVersion=\"0\" spMajorVersion=\"0\" spMinorVersion=\"0\"", false),
                  inventory_xml(inv_device("112968", "1.72"))).first, 0);

    // OS architecture rules and the byte-wise service pack order.
    struct OsCase {
        // The first text goes into the package and the second into the inventory; the order
        // matters because the service pack check is not symmetric.
        std::string package_os;
        std::string system_os;
        bool valid;
    } cases[] = {
        {"osVendor=\"L\" osArch=\"na\"", "osVendor=\"L\" osArch=\"x86\"", true},  // no versions on either side: equal
        {"osVendor=\"L\" osArch=\"na\" majorVersion=\"0\" minorVersion=\"0\" spMajorVersion=\"0\" spMinorVersion=\"0\"", "osVendor=\"L\" osArch=\"x86\"", true},
        {"osVendor=\"L\" osArch=\"x64\" majorVersion=\"0\" minorVersion=\"0\" spMajorVersion=\"0\" spMinorVersion=\"0\"", "osVendor=\"L\" osArch=\"na\"", true},
        {"osVendor=\"L\" osArch=\"x64\" majorVersion=\"7\" minorVersion=\"1\" spMajorVersion=\"9\" spMinorVersion=\"0\"",
         "osVendor=\"L\" osArch=\"x64\" majorVersion=\"7\" minorVersion=\"1\" spMajorVersion=\"10\" spMinorVersion=\"0\"", false},
        {"osVendor=\"L\" osArch=\"x64\" majorVersion=\"7\" minorVersion=\"1\" spMajorVersion=\"1\" spMinorVersion=\"0\"",
         "osVendor=\"L\" osArch=\"x64\" majorVersion=\"7\" minorVersion=\"1\" spMajorVersion=\"2\" spMinorVersion=\"0\"", true},
    };
    // Brings back facts that pass the system check, otherwise the cases expecting 0 would fail for
    // a reason unrelated to the operating system.
    fake.smbios_values = {"2.1.0", "0x0C66", "SVC42", "KV670", "Corvane", ""};
    // An architecture of "na" on either side accepts the other. A service pack at or above the
    // package's passes, so 2 satisfies 1, but the values are compared as text: "10" sorts before
    // "9" because '1' is less than '9', and the case is refused.
    for (const auto &c : cases) {
        std::remove(dir.file("smbios_inv.xml").c_str());
        invoker = new_action_invoker("en");
        auto res = run(package_xml({{"componentID=\"112968\"", ""}}, c.package_os),
                       inventory_xml(inv_device("112968", "1.72"), "<OperatingSystem " + c.system_os + "/>"));
        EXPECT_EQ(res.first, c.valid ? 0 : 5) << c.package_os << " / " << c.system_os;
    }
}

// The inventory holds component 5 as BIOS version 2.0. A dependency on 1.9 is met, one on 2.1 is
// not and gives 4, or 13 when it is soft. A hard failure outranks a soft one, and a component that
// is not in the inventory, such as 6, counts as unmet. A dependency limited to other models or
// operating systems fails even if its version is met.
TEST_F(ValidationRun, Dependencies)
{
    const std::string inv = inventory_xml(inv_device("112968", "1.72") + inv_device("5", "2.0", "", "BIOS", "BIOS"));
    struct Case {
        std::string inner;
        int code;
    } cases[] = {
        {"", 0},
        {"<Dependency componentType=\"BIOS\" componentID=\"5\" version=\"1.9\"/>", 0},
        {"<Dependency componentType=\"BIOS\" componentID=\"5\" version=\"2.1\" path=\"bios/2.1.BIN\"/>", 4},
        {"<SoftDependency componentType=\"BIOS\" componentID=\"5\" version=\"2.1\"/>", 13},
        {"<SoftDependency componentType=\"BIOS\" componentID=\"5\" version=\"2.1\"/><Dependency componentType=\"BIOS\" componentID=\"6\" version=\"1\"/>", 4},
        // A failed hard dependency stays failed when a later one is met.
        {"<Dependency componentType=\"BIOS\" componentID=\"5\" version=\"3\"/><Dependency componentType=\"BIOS\" componentID=\"5\" version=\"1\"/>", 4},
        // Platform: listed models must hold the system ID.
        {"<Dependency componentType=\"BIOS\" componentID=\"5\" version=\"1\"><DepBrand><DepModel systemID=\"0C99\"/></DepBrand></Dependency>", 4},
        {"<Dependency componentType=\"BIOS\" componentID=\"5\" version=\"1\"><DepBrand><DepModel systemID=\"0C66\"/></DepBrand></Dependency>", 0},
        // Operating system lists.
        {"<Dependency componentType=\"BIOS\" componentID=\"5\" version=\"1\"><OperatingSystem osVendor=\"Debian\" osArch=\"64-bit\"/></Dependency>", 0},
        {"<Dependency componentType=\"BIOS\" componentID=\"5\" version=\"1\"><OperatingSystem osVendor=\"Other\"/><DepOperatingSystem osVendor=\"Debian\" osArch=\"64-bit\"/></Dependency>", 0},
        {"<Dependency componentType=\"BIOS\" componentID=\"5\" version=\"1\"><OperatingSystem osVendor=\"Other\"/></Dependency>", 4},
    };
    for (const auto &c : cases) {
        // Each case starts without the SMBIOS file and with a new invoker, so a dependency failure
        // cannot carry over into the next.
        std::remove(dir.file("smbios_inv.xml").c_str());
        invoker = new_action_invoker("en");
        auto [code, message] = run(package_xml({{"componentID=\"112968\"", c.inner}}), inv);
        EXPECT_EQ(code, c.code) << c.inner;
    }

    // The hard dependency text goes into the message and details.
    invoker = new_action_invoker("en");
    std::remove(dir.file("smbios_inv.xml").c_str());
    // Takes the hard dependency on version 2.1 by its position in the table, so a case inserted
    // before it would change what is tested here.
    auto [code, message] = run(package_xml({{"componentID=\"112968\"", cases[2].inner}}), inv);
    EXPECT_EQ(code, 4);
    EXPECT_NE(message.find("\nThe Update process cannot proceed till the following requirements are met. \n"
                           "   Software Name: BIOS \n   Current version: 2.0 \n   Required version:  2.1"),
              std::string::npos)
        << message;
}

// The dependency names no component id and is found by its PCI values, whatever their letter case.
// The installed version is 5.0, so a required 4.0 is met and a required 6.0 gives code 4.
TEST_F(ValidationRun, DependencyByPciIdentity)
{
    const std::string inv = inventory_xml(inv_device("112968", "1.72") +
                                          "<Device vendorID=\"abcd\" deviceID=\"1\" subVendorID=\"2\" subDeviceID=\"3\" display=\"NIC\">"
                                          "<Application componentType=\"FRMW\" version=\"5.0\"/></Device>");
    auto dep = [](const std::string &v) {
        return "<Dependency componentType=\"FRMW\" version=\"" + v +
               "\"><DepPCIInfo vendorID=\"ABCD\" deviceID=\"1\" subVendorID=\"2\" subDeviceID=\"3\"/></Dependency>";
    };
    EXPECT_EQ(run(package_xml({{"componentID=\"112968\"", dep("4.0")}}), inv).first, 0);
    invoker = new_action_invoker("en");
    EXPECT_EQ(run(package_xml({{"componentID=\"112968\"", dep("6.0")}}), inv).first, 4);
}

TEST_F(ValidationRun, FqddFilter)
{
    // Both devices have the package's component id, so without the filter both would match; only
    // the FQDD can separate them.
    const std::string inv = inventory_xml(inv_device("112968", "1.72", "FQDD=\"DEV.A.1\"") +
                                          inv_device("112968", "1.60", "FQDD=\"dev.b.1\""));
    // Listed twice on purpose: a repeated entry must not take the device in twice, as the counts
    // of 1 below check.
    invoker.vec_fqdd = {"dev.a.1", "dev.a.1"};
    auto r = run(package_xml({{"componentID=\"112968\"", ""}}), inv);
    EXPECT_EQ(r.first, 0);
    ASSERT_EQ(invoker.inventory_info.devices.size(), 1u);
    // The inventory value is compared in lower case but kept in its original spelling.
    EXPECT_EQ(invoker.inventory_info.devices[0].fqdd, "DEV.A.1");
    ASSERT_EQ(invoker.matched_devices.size(), 1u);
    EXPECT_NE(document().find("version=\"1.72\""), std::string::npos);
    EXPECT_EQ(document().find("version=\"1.60\""), std::string::npos);

    // An upper-case list entry matches nothing: no device, code 5.
    invoker = new_action_invoker("en");
    // The list entry is used as given, so callers have to supply lower case: the inventory side
    // becomes "dev.a.1", which differs from "DEV.A.1".
    invoker.vec_fqdd = {"DEV.A.1"};
    std::remove(dir.file("smbios_inv.xml").c_str());
    EXPECT_EQ(run(package_xml({{"componentID=\"112968\"", ""}}), inv).first, 5);
    // The filter removes the devices from the inventory record itself, not just from the matches.
    EXPECT_TRUE(invoker.inventory_info.devices.empty());
}

TEST_F(ValidationRun, MissingDocuments)
{
    // No package.xml and no sp_inv.xml: the empty records fail with 5 and the
    // document is still written.
    EXPECT_EQ(validate_package(invoker).first, 5);
    EXPECT_FALSE(document().empty());
}
