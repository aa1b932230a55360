/*
 * Checks how the XML manifest of a package becomes a PackageInfo, from the conversion of single
 * attributes up to reading a file from disk. The tests enter at several depths:
 * parse_package_elements takes text that is already decoded, parse_package_bytes also decodes the
 * bytes, and read_package_xml starts from a path and returns either the record or an error code.
 * The shipped manifest serves as the common fixture, and the other documents are written inline to
 * isolate one rule. Many checks compare whole records, so a new field of PackageInfo takes part in
 * them as far as its equality covers it.
 */
#include <gtest/gtest.h>

#include "cm_context_evaluator/package_update_elements.h"
#include "cm_context_evaluator/tests/doc_test_helpers.h"
#include "identity/testing/fake_identity_services.h"
#include "testing/support/encoded_text.h"

using namespace doctest_helpers;

namespace {

// ShippedShape spells out the values of this data file, so an edit of the file has to be followed
// there.
std::string shipped() { return source_file("cm_context_evaluator/tests/data/package.xml"); }

// Goes past the byte decoder, so the tests that use it see the element rules alone.
PackageInfo parse_text(const std::string &xml) { return parse_package_elements(xml); }

}  // namespace

TEST(NormalizeHexId, Examples)
{
    // -1 is printed as its 64-bit two's complement, which is sixteen F digits.
    const std::string sixteen_f(16, 'F');
    // Input is hexadecimal with or without "0x"; output is upper case, padded to two digits:
    // "0x00e4" gives "0xE4" and "0" gives "0x00". A failed parse gives "0x0000", so its four zeros
    // tell it from a real zero. A capital "0X" is not taken as a prefix, while a doubled "0x0x" is
    // removed whole.
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {
        {"1096", "0x1096"}, {"0x00e4", "0xE4"}, {"0x0010", "0x10"}, {"0", "0x00"}, {"abc", "0xABC"},
        {"-1", "0x" + sixteen_f}, {"0X1A", "0x0000"}, {"", "0x0000"}, {"0x", "0x0000"}, {"+1a", "0x1A"},
        {" 1a", "0x0000"}, {"8000000000000000", "0x0000"}, {"7fffffffffffffff", "0x7FFFFFFFFFFFFFFF"},
        {"0x0x1A", "0x1A"}, {"-", "0x0000"}, {"-8000000000000000", "0x8000000000000000"},
    };
    // The range is that of a signed 64-bit number: 7fffffffffffffff passes, 8000000000000000 is
    // one too many and fails, and -8000000000000000 is the lowest value that still converts.
    for (const auto &c : cases)
        EXPECT_EQ(normalize_hex_id(c.in), c.out) << "input '" << c.in << "'";
}

TEST(NormalizeHexId, ErrorLineNamesKind)
{
    // The failure is reported on standard output and not through the returned text, which is the
    // same "0x0000" for these three inputs. The printed reason is what tells them apart.
    testing::internal::CaptureStdout();
    normalize_hex_id("");
    normalize_hex_id("0X1A");
    normalize_hex_id("8000000000000000");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed with error : cannot parse integer from empty string\n"), std::string::npos);
    EXPECT_NE(out.find("Failed with error : invalid digit found in string\n"), std::string::npos);
    EXPECT_NE(out.find("Failed with error : number too large to fit in target type\n"), std::string::npos);
}

TEST(AttributeConversions, StrictAndLenient)
{
    EXPECT_EQ(strict_u64("+7"), 7u);
    // 18446744073709551615 is 2^64 - 1, the greatest value that fits; the next line adds one and
    // must be refused, not wrapped to 0.
    EXPECT_EQ(strict_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_FALSE(strict_u64("18446744073709551616"));
    EXPECT_FALSE(strict_u64("-1"));
    EXPECT_FALSE(strict_u64(""));
    EXPECT_FALSE(strict_u64("+"));
    EXPECT_FALSE(strict_u64(" 1"));
    // The same edge for 32 bits: 4294967295 is 2^32 - 1 and one more is refused.
    EXPECT_EQ(strict_u32("4294967295"), 4294967295u);
    EXPECT_FALSE(strict_u32("4294967296"));
    EXPECT_EQ(strict_bool("true"), true);
    EXPECT_EQ(strict_bool("false"), false);
    EXPECT_FALSE(strict_bool("True"));
    EXPECT_FALSE(strict_bool("1"));
    // The lenient form has no failure: whatever is not exactly "true" in lower case counts as
    // false.
    EXPECT_TRUE(lenient_bool("true"));
    EXPECT_FALSE(lenient_bool("TRUE"));
    EXPECT_FALSE(lenient_bool("1"));
    EXPECT_FALSE(lenient_bool(""));
}

TEST(AttributeConversions, EntriesFromAttributes)
{
    std::vector<PciInfo> pcis;
    parse_pci_info(pcis, {{"vendorID", "1096"}});
    ASSERT_EQ(pcis.size(), 1u);
    // An absent attribute stays an empty string. It does not go through normalize_hex_id, which
    // would have made "0x0000" of it.
    EXPECT_EQ(pcis[0], (PciInfo{"", "0x1096", "", ""}));

    std::vector<DisplayText> displays;
    new_display_text(displays, {});
    // Of a repeated attribute the last one wins. Well-formed XML cannot repeat an attribute, so
    // this rule shows only when the function is called directly.
    new_display_text(displays, {{"lang", "en"}, {"lang", "de"}});
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0], (DisplayText{"", ""}));
    EXPECT_EQ(displays[1], (DisplayText{"de", ""}));

    std::vector<OsInfo> oses;
    // The number goes through the strict conversion, which takes a leading plus, and the unknown
    // "foo" is passed over without harm to its neighbours.
    parse_operating_system(oses, {{"suiteMask", "+7"}, {"osVendor", "Linux"}, {"preinstallationEnvironment", "true"},
                                  {"foo", "x"}});
    ASSERT_EQ(oses.size(), 1u);
    EXPECT_EQ(oses[0].suiteMask, 7u);
    EXPECT_EQ(oses[0].osVendor, "Linux");
    EXPECT_TRUE(oses[0].preinstallationEnvironment);
}

TEST(PackageReader, ShippedShape)
{
    // The second argument of utf16 chooses big-endian, so this is the little-endian form.
    PackageInfo p = parse_package_bytes(utf16(shipped(), false));
    EXPECT_FALSE(p.parsedEmpty);
    EXPECT_EQ(p.vendorVersion, "1.77");
    EXPECT_EQ(p.releaseID, "XK42M");
    EXPECT_EQ(p.size, 1048576u);
    EXPECT_FALSE(p.rebootRequired);
    EXPECT_TRUE(p.supportsSelectiveUpdate);
    EXPECT_EQ(p.name, "Corvane 14G Backplane Firmware");
    // The ASSERT on a size comes before the indexing, because an EXPECT would go on and read past
    // the end of an empty vector.
    ASSERT_EQ(p.nameDisplays.size(), 1u);
    EXPECT_EQ(p.nameDisplays[0], (DisplayText{"en", "Corvane 14G Backplane Firmware"}));
    EXPECT_EQ(p.componentType, "FRMW");
    EXPECT_EQ(p.description, "This package updates the backplane firmware.");
    EXPECT_EQ(p.importantInfo.URL, "https://support.example.invalid/");
    ASSERT_EQ(p.supportedDevices.size(), 1u);
    const PackageDevice &d = p.supportedDevices[0];
    EXPECT_EQ(d.componentID, 112968u);
    EXPECT_FALSE(d.embedded);  // "1" is not "true"
    EXPECT_FALSE(d.hasPciInfo);
    ASSERT_EQ(d.displays.size(), 1u);
    EXPECT_EQ(d.displays[0].text, "Backplane");
    EXPECT_EQ(d.rollbackInformation->rollbackTimeout, 1200u);
    EXPECT_FALSE(d.rollbackInformation->impactsTPMmeasurements);
    EXPECT_FALSE(d.payloadImage->skip);
    EXPECT_EQ(d.payloadImage->filename, "payload/backplane_1.77.bin");
    EXPECT_FALSE(p.supportedSystemsDisplay);
    ASSERT_EQ(p.supportedSystems.size(), 1u);
    ASSERT_EQ(p.supportedSystems[0].models.size(), 2u);
    EXPECT_EQ(p.supportedSystems[0].models[0].systemID, "0C66");
    EXPECT_EQ(p.supportedSystems[0].models[1].displays[0].text, "KV670");
    ASSERT_EQ(p.supportedOperatingSystems.size(), 1u);
    EXPECT_EQ(p.supportedOperatingSystems[0].osArch, "x64");
    EXPECT_EQ(p.supportedOperatingSystems[0].displays[0].text, "Linux 64-bit");
    EXPECT_FALSE(p.hasActivationRules);
}

TEST(PackageReader, ByteOrderRules)
{
    const std::string xml = shipped();
    PackageInfo le = parse_package_bytes(utf16(xml, false));
    PackageInfo be = parse_package_bytes(utf16(xml, true));
    EXPECT_EQ(le, be);
    // Two empty records would also be equal, so the comparison above proves something only if the
    // document was really read.
    EXPECT_FALSE(le.parsedEmpty);

    // The shared decoder takes every form of the same document alike: UTF-8
    // with or without its mark, UTF-16 in either byte order.
    for (const auto &form : testsupport::every_encoding(xml))
        EXPECT_EQ(parse_package_bytes(form.bytes), le) << form.name;

    // Odd trailing byte dropped; an empty file or one stray byte reads nothing.
    std::string odd = utf16(xml, false) + "x";
    // This reader forgives the odd byte, whereas document_fault reports an odd byte count in a
    // result document as a fault.
    EXPECT_EQ(parse_package_bytes(odd), le);
    EXPECT_TRUE(parse_package_bytes("").parsedEmpty);
    EXPECT_TRUE(parse_package_bytes("\xFF").parsedEmpty);

    // Non-BMP characters survive; a lone surrogate becomes U+FFFD.
    PackageInfo emoji = parse_package_bytes(
        utf16("<SoftwareComponent><Name><Display><![CDATA[a\xF0\x9F\x98\x80z]]></Display></Name></SoftwareComponent>", true));
    // The character is U+1F600, which UTF-16 stores as the pair D83D DE00. The decoder has to join
    // both units to get the four UTF-8 bytes back.
    EXPECT_EQ(emoji.name, "a\xF0\x9F\x98\x80z");
    std::string lone = utf16("<SoftwareComponent><Name><Display><![CDATA[ab]]></Display></Name></SoftwareComponent>", false);
    // In little-endian UTF-16 "ab" is 61 00 62 00. The explicit length 4 is needed because the
    // pattern contains zero bytes, at which a plain literal would end.
    std::size_t pos = lone.find(std::string("a\0b\0", 4));
    // The unit of "a" is overwritten with D800, low byte first: a high surrogate followed by "b",
    // which is no low surrogate.
    lone[pos] = '\x00';
    lone[pos + 1] = '\xD8';
    // The literal is split because "b" is a hexadecimal digit and would otherwise be taken into
    // the escape before it. The "b" must survive: only the lone unit is replaced.
    EXPECT_EQ(parse_package_bytes(lone).name, "\xEF\xBF\xBD" "b");
}

TEST(PackageReader, DisplayTexts)
{
    PackageInfo p = parse_text(
        "<SoftwareComponent>"
        "<Name><Display lang=\"en\">plain text</Display></Name>"
        "<Description><Display xml:lang=\"de\"><![CDATA[first]]><![CDATA[second]]></Display></Description>"
        "<RevisionHistory><Display><![CDATA[a]]><b/><![CDATA[c]]></Display></RevisionHistory>"
        "<UnsupportedOperatingSystems><OperatingSystem osVendor=\"X\"><Display><![CDATA[no]]></Display></OperatingSystem></UnsupportedOperatingSystems>"
        "</SoftwareComponent>");
    ASSERT_EQ(p.nameDisplays.size(), 1u);
    // Only CDATA counts as display text. Plain text leaves the text empty, but the entry and its
    // language are still recorded.
    EXPECT_EQ(p.nameDisplays[0], (DisplayText{"en", ""}));
    EXPECT_EQ(p.name, "");
    ASSERT_EQ(p.descriptionDisplays.size(), 1u);
    // Each CDATA section replaces the one before it, so the result is "second" and not
    // "firstsecond". The prefixed xml:lang fills the language just as lang does.
    EXPECT_EQ(p.descriptionDisplays[0], (DisplayText{"de", "second"}));
    EXPECT_EQ(p.description, "second");
    ASSERT_EQ(p.revisionHistoryDisplays.size(), 1u);
    // A child element between the sections does not end the Display: the section after it still
    // counts and overwrites "a".
    EXPECT_EQ(p.revisionHistoryDisplays[0].text, "c");
    ASSERT_EQ(p.unsupportedOperatingSystems.size(), 1u);
    // The unsupported system itself is recorded, but the Display inside it is not attached to it.
    EXPECT_TRUE(p.unsupportedOperatingSystems[0].displays.empty());
}

TEST(PackageReader, DevicesAndDependencies)
{
    // One document nests similar elements at device, dependency and brand level, so that an entry
    // filed under the wrong parent shows up in a count below.
    PackageInfo p = parse_text(R"(<?xml version="1.0" encoding="UTF-16"?>
<SoftwareComponent>
 <SupportedDevices>
  <Device componentID="+5" uniqueIdentifiers="u1" embedded="true">
   <PCIInfo/>
   <PCIInfo deviceID="00e4" vendorID="0x1096" subDeviceID="1F1A" subVendorID="0x1096"/>
   <PnPInfo PNPID="p" ACPIID="a" PnPProductID="q"/>
   <Applicability minVersion="1" maxVersion="2"/>
   <Dependency componentType="FRMW" componentID="7" version="1.2" path="dep/x.BIN" rebootToContinue="true">
     <Display lang="en"><![CDATA[Dep]]></Display>
     <DepPCIInfo vendorID="10"/>
     <OperatingSystem osVendor="L"><Display><![CDATA[os]]></Display></OperatingSystem>
     <DepOperatingSystem osVendor="M"/>
     <DepBrand key="1" prefix="A"><Display><![CDATA[b1]]></Display><DepModel systemID="0C66"><Display><![CDATA[m1]]></Display></DepModel></DepBrand>
     <DepBrand key="2"><DepModel systemID="0C67"/></DepBrand>
   </Dependency>
   <SoftDependency componentType="BIOS" version="2.0"><PCIInfo vendorID="1"/></SoftDependency>
  </Device>
  <Device><Display><![CDATA[second]]></Display></Device>
 </SupportedDevices>
 <FMPWrappers>
  <FMPWrapperInformation identifier="i1" name="n1" digitalSignature="true"><Inventory supported="true" source="s"/><Update supported="false" rollback="true"/></FMPWrapperInformation>
  <FMPWrapperInformation name="n2"/>
 </FMPWrappers>
 <ActivationRules><Rule index="1"/></ActivationRules>
</SoftwareComponent>
<SoftwareComponent vendorVersion="after-end"/>)");
    // Reading stops at the end of the first SoftwareComponent, so the attribute of the second one
    // behind it has no effect.
    EXPECT_EQ(p.vendorVersion, "");
    ASSERT_EQ(p.supportedDevices.size(), 2u);
    const PackageDevice &d = p.supportedDevices[0];
    EXPECT_EQ(d.componentID, 5u);
    EXPECT_TRUE(d.embedded);
    EXPECT_TRUE(d.hasPciInfo);
    ASSERT_EQ(d.pciInfos.size(), 2u);
    // An element without attributes still adds an entry, with its fields empty.
    EXPECT_EQ(d.pciInfos[0], PciInfo{});
    // The initializer follows the order of the fields, device before vendor, and not the order of
    // the attributes in a document. The written "00e4" comes back normalized as "0xE4".
    EXPECT_EQ(d.pciInfos[1], (PciInfo{"0xE4", "0x1096", "0x1F1A", "0x1096"}));
    EXPECT_EQ(*d.pnpInfo, (PnpInfo{"p", "a", "q"}));
    ASSERT_EQ(d.applicability.size(), 1u);
    ASSERT_EQ(d.dependencies.size(), 1u);
    const DependencyInfo &dep = d.dependencies[0];
    EXPECT_EQ(dep.componentID, 7u);
    EXPECT_TRUE(dep.rebootToContinue);
    EXPECT_TRUE(dep.hasPciInfo);
    // DepPCIInfo raises the flag checked above but is stored in depPciInfos, so this list stays
    // empty.
    EXPECT_TRUE(dep.pciInfos.empty());
    ASSERT_EQ(dep.depPciInfos.size(), 1u);
    EXPECT_EQ(dep.depPciInfos[0].vendorID, "0x10");
    ASSERT_EQ(dep.operatingSystems.size(), 1u);
    EXPECT_EQ(dep.operatingSystems[0].displays[0].text, "os");
    ASSERT_EQ(dep.depOperatingSystems.size(), 1u);
    // Both DepBrand elements fill one record: the second key replaces "1", the prefix "A" stays
    // because the second element has none, and the models of both add up to two.
    EXPECT_EQ(dep.depBrand.key, "2");
    EXPECT_EQ(dep.depBrand.prefix, "A");
    ASSERT_EQ(dep.depBrand.models.size(), 2u);
    EXPECT_EQ(dep.depBrand.displays[0].text, "b1");
    EXPECT_EQ(dep.depBrand.models[0].displays[0].text, "m1");
    ASSERT_EQ(d.softDependencies.size(), 1u);
    EXPECT_TRUE(d.softDependencies[0].hasPciInfo);
    EXPECT_EQ(p.supportedDevices[1].displays[0].text, "second");
    // The wrappers are merged in the same way: "n2" replaces the first name, while the identifier
    // that the second element lacks stays "i1".
    EXPECT_EQ(p.fmpWrapper.identifier, "i1");
    EXPECT_EQ(p.fmpWrapper.name, "n2");
    EXPECT_TRUE(p.fmpWrapper.digitalSignature);
    EXPECT_TRUE(p.fmpWrapper.inventorySupported);
    EXPECT_TRUE(p.fmpWrapper.updateRollback);
    EXPECT_TRUE(p.hasActivationRules);
}

TEST(PackageReader, BadInput)
{
    // Only unread attributes: the empty record, marked as read.
    PackageInfo only_unknown = parse_text("<SoftwareComponent foo=\"1\" bar=\"2\"><Unknown x=\"y\"/></SoftwareComponent>");
    EXPECT_TRUE(only_unknown.parsedEmpty);
    PackageInfo expected;
    expected.parsedEmpty = true;
    EXPECT_EQ(only_unknown, expected);

    // Truncated: what came before the break stays.
    PackageInfo cut = parse_text("<SoftwareComponent vendorVersion=\"2\"><SupportedDevices><Device componentID=\"1\"/><Device componentID=\"2\"><Disp");
    EXPECT_EQ(cut.vendorVersion, "2");
    // A device is counted from its start tag, so the second one is there although its end tag
    // never comes.
    EXPECT_EQ(cut.supportedDevices.size(), 2u);
    EXPECT_FALSE(cut.parsedEmpty);

    // Another root: read to the end, nothing collected.
    EXPECT_TRUE(parse_text("<Other><SoftwareComponent vendorVersion=\"x\"/></Other>").parsedEmpty);

    // Not XML at all, and binary noise.
    EXPECT_TRUE(parse_text("hello").parsedEmpty);
    // The bytes are a little-endian mark, a lone high surrogate, a zero unit and "<". The length 8
    // is given because the zero bytes would end the literal early.
    EXPECT_TRUE(parse_package_bytes(std::string("\xFF\xFE\x00\xD8\x00\x00\x3C\x00", 8)).parsedEmpty);

    // Strict values that do not convert leave the default.
    PackageInfo bad = parse_text("<SoftwareComponent size=\"-1\" rebootRequired=\"yes\" vendorVersion=\"3\"/>");
    // A value that does not convert does not stop the reading either: vendorVersion comes after
    // both bad attributes and is still taken.
    EXPECT_EQ(bad.size, 0u);
    EXPECT_FALSE(bad.rebootRequired);
    EXPECT_EQ(bad.vendorVersion, "3");

    // A huge text does not crash (it is read or refused).
    std::string huge = "<SoftwareComponent><Name><Display><![CDATA[" + std::string(20 * 1024 * 1024, 'a') +
                       "]]></Display></Name></SoftwareComponent>";
    PackageInfo h = parse_text(huge);
    // The text is 20 MiB in one node. Both outcomes pass, the whole text or none of it, but a
    // shortened text does not.
    EXPECT_TRUE(h.name.empty() || h.name.size() == 20u * 1024 * 1024);
}

TEST(PackageReader, NoEntityExpansionOrDtd)
{
    // Declared entities are never expanded and no external file is read.
    PackageInfo p = parse_text(R"(<?xml version="1.0"?>
<!DOCTYPE SoftwareComponent [
  <!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
  <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
  <!ENTITY ext SYSTEM "file:///etc/passwd">
]>
<SoftwareComponent vendorVersion="1&amp;2"><Name><Display>&b;&ext;</Display></Name></SoftwareComponent>)");
    // Expanding b would give sixteen copies of the run of "a"; the next line looks for "root", an
    // account name that /etc/passwd normally contains.
    EXPECT_EQ(p.name.find("aaaa"), std::string::npos);
    EXPECT_EQ(p.name.find("root"), std::string::npos);
    PackageInfo q = parse_text("<SoftwareComponent vendorVersion=\"1&amp;2&#x41;\"/>");
    // The predefined entity and the character reference are still resolved: &#x41; is "A".
    EXPECT_EQ(q.vendorVersion, "1&2A");
}

TEST(PackageReader, DeclaredEncodingIgnored)
{
    PackageInfo p = parse_text("<?xml version=\"1.0\" encoding=\"UTF-16\"?><SoftwareComponent vendorVersion=\"\xC3\xA9\"/>");
    EXPECT_EQ(p.vendorVersion, "\xC3\xA9");
    // A declared single-byte encoding does not count either: the bytes are
    // UTF-8, and E9 alone is ill-formed there.
    PackageInfo latin = parse_package_bytes(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><SoftwareComponent vendorVersion=\"caf\xE9\"/>");
    // E9 opens a three-byte sequence in UTF-8, but a quote follows it, so it is replaced by
    // U+FFFD. Had the declaration counted, it would have been an e acute.
    EXPECT_EQ(latin.vendorVersion, "caf\xEF\xBF\xBD");
}

TEST(PackageReader, BrandRewriteBeforeParsing)
{
    FakeIdentityServices fake;
    ScopedIdentityServices scope(fake);
    // The rewrite works on the text before it is parsed. 14 is the length of "corvaneVersion", and
    // the loop ends because the replacement does not contain the searched word.
    fake.rewrite = [](std::string &t) {
        for (std::size_t pos; (pos = t.find("corvaneVersion")) != std::string::npos;)
            t.replace(pos, 14, "Version");
    };
    PackageInfo p = parse_package_bytes(utf16(shipped(), false));
    EXPECT_EQ(p.corvaneVersion, "");
    EXPECT_EQ(p.vendorVersion, "1.77");
    // Exactly one call is expected for one parse. The check has to stay before
    // update_brand_details below, which runs with the same fake.
    EXPECT_EQ(fake.calls, std::vector<std::string>{"apply_sebrand_details"});

    PackageInfo q = update_brand_details(shipped());
    EXPECT_EQ(q.corvaneVersion, "");
    EXPECT_EQ(q, p);
}

TEST(PackageReader, ReadFromFile)
{
    TempDir dir;
    dir.write("package.xml", utf16(shipped(), false));
    auto r = read_package_xml(dir.file("package.xml"));
    ASSERT_TRUE(std::holds_alternative<PackageInfo>(r));
    EXPECT_EQ(std::get<PackageInfo>(r).vendorVersion, "1.77");
    // A manifest of several of the reader's pieces, with characters of two,
    // three and four bytes (a surrogate pair in UTF-16) at every alignment
    // across the pieces' ends: the same record as from its bytes whole.
    std::string name;
    // Each round adds 14 bytes and the decimal size so far, one to six digits, so the step grows
    // from 15 to 20 bytes and the characters shift against the pieces.
    while (name.size() < 600 * 1024)
        name += "caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80 " + std::to_string(name.size());
    const std::string large = "<SoftwareComponent vendorVersion=\"1.77\"><Name><Display><![CDATA[" + name +
                              "]]></Display></Name></SoftwareComponent>";
    for (const std::string &bytes : {utf16(large, false), utf16(large, true), large}) {
        dir.write("package.xml", bytes);
        auto whole = read_package_xml(dir.file("package.xml"));
        ASSERT_TRUE(std::holds_alternative<PackageInfo>(whole));
        // The name is compared with its source too, because the next check alone would pass if
        // both ways of reading damaged it alike.
        EXPECT_EQ(std::get<PackageInfo>(whole).name, name);
        EXPECT_EQ(std::get<PackageInfo>(whole), parse_package_bytes(bytes));
    }
    auto missing = read_package_xml(dir.file("nope.xml"));
    ASSERT_TRUE(std::holds_alternative<std::error_code>(missing));
    // The error of the system is passed on as it is, so a caller can tell a missing file from
    // other failures.
    EXPECT_EQ(std::get<std::error_code>(missing), std::errc::no_such_file_or_directory);
}
