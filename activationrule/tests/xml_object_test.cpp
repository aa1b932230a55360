/*
 * Pins down SPXMLObject, which finds elements, tags and attributes by searching the text, so
 * nesting, partial names and white space can give results that a tree parser would not. The tests
 * cover scanning and attribute lookup, then escaping, element building and CDATA, then loading
 * from a file. FilterDocument stands apart from the scanning: it needs a well-formed document and
 * a valid path expression, and gives empty text otherwise. W() and narrow() let the tables use
 * narrow literals although the class works on wide text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activationrule/sp_module.h"
#include "activationrule/sp_xml_object.h"
#include "test_support.h"

namespace {

SPUString W(const std::string &s) { return SPUString(s); }

std::vector<std::string> narrow(const std::vector<SPUString> &list)
{
    std::vector<std::string> out;
    for (const auto &s : list)
        out.push_back(narrow_chars(s));
    return out;
}

}  // namespace

TEST(SPXMLObjectScan, ElementsByTag)
{
    struct Case {
        const char *doc;
        const char *name;
        std::vector<std::string> outer;
        const char *inner;
    };
    // A name counts when a blank, a slash or a closing bracket follows it; a line feed does not
    // do, and neither does a longer name or another case. Nesting is not tracked: the outer <a> is
    // paired with the first </a>, which gives "<a><a>in</a>", and the search goes on behind it, so
    // "rest</a>" belongs to no result.
    const Case cases[] = {
        {"<P><X/></P>", "ActivationRules", {}, ""},
        {"<P><ActivationRules/></P>", "ActivationRules", {"<ActivationRules/>"}, ""},
        {"<P><ActivationRulesX a='1'>x</ActivationRulesX><ActivationRules>y</ActivationRules></P>",
         "ActivationRules",
         {"<ActivationRules>y</ActivationRules>"},
         "y"},
        {"<P><activationrules>z</activationrules></P>", "ActivationRules", {}, ""},
        {"<P><ActivationRules\n>z</ActivationRules></P>", "ActivationRules", {}, ""},
        {"<a><a>in</a>rest</a><a>2</a>", "a", {"<a><a>in</a>", "<a>2</a>"}, "<a>in"},
        {"<?xml version=\"1.0\"?><R><B k=\"1\">x</B><B k=\"2\"/></R>", "B", {"<B k=\"1\">x</B>", "<B k=\"2\"/>"}, "x"},
    };
    for (const Case &c : cases) {
        SPXMLObject doc(W(c.doc));
        EXPECT_EQ(narrow(doc.GetElementsByTag(W(c.name))), c.outer) << c.doc;
        EXPECT_EQ(narrow_chars(doc.GetElementValue(W(c.name))), c.inner) << c.doc;
        // The single lookup has to agree with the first entry of the list, or be empty when the
        // list is empty.
        EXPECT_EQ(narrow_chars(doc.GetElementByTag(W(c.name))), c.outer.empty() ? "" : c.outer.front()) << c.doc;
    }
}

TEST(SPXMLObjectScan, CaseInsensitiveTextAndPositions)
{
    SPUString text(L"<r><ITEM>1</ITEM></r>");
    text.SetCompareMode(2);
    SPXMLObject doc(text);
    EXPECT_EQ(doc.GetElementsByTag(SPUString(L"ITEM")).size(), 1u);
    EXPECT_EQ(doc.GetElementByTag(SPUString(L"Item")), SPUString());  // the "<Item" search is textual

    const SPUString t(L"<r><e/><f>1</f></r>");
    // The result is the position just past the element: <e/> occupies 3 to 6, which gives 7, and
    // <f>1</f> occupies 7 to 14, which gives 15. An absent element gives -1.
    EXPECT_EQ(SPXMLObject::GetElementEnd(t, L"e", 0), 7);
    EXPECT_EQ(SPXMLObject::GetElementEnd(t, L"f", 0), 15);
    EXPECT_EQ(SPXMLObject::GetElementEnd(t, L"g", 0), -1);
    EXPECT_EQ(SPXMLObject::MakeEndTag(L"x"), SPUString(L"</x>"));
}

TEST(SPXMLObjectScan, TagNamesAndChildren)
{
    // The XML declaration is skipped, so the name comes from the first real tag; an end tag alone
    // yields no name.
    EXPECT_EQ(SPXMLObject::GetTagName(L"<?xml version=\"1.0\"?><Root a=\"1\">"), SPUString(L"Root"));
    EXPECT_EQ(SPXMLObject::GetTagName(L"</end>"), SPUString());
    EXPECT_EQ(SPXMLObject::GetTagName(L"<!-- c -->"), SPUString(L"!--"));
    EXPECT_EQ(SPXMLObject::GetTagName(L"no tag"), SPUString());
    EXPECT_EQ(SPXMLObject::GetTagName(L"?<?a"), SPUString(L"?<?a"));  // ends instead of circling

    SPUString name;
    bool end = false;
    // Here the result is the position of the closing bracket itself, not the one after it: the
    // comment fills 1 to 10 and </done> fills 11 to 17.
    EXPECT_EQ(SPXMLObject::FindNextTag(L"x<!-- c --></done>", 0, name, end), 17);
    EXPECT_TRUE(end);
    EXPECT_EQ(name, SPUString(L"done"));

    const SPUString doc(L"<R>\n <A><B></B></A>\n <C>t</C>\n <A>2</A></R>");
    // Nested tags are counted, so the end found is that of the outer A, the last bracket at 13.
    EXPECT_EQ(SPXMLObject::FindMatchingEnd(L"<A><B></B></A>", 0), 13);
    const auto children = SPXMLObject::GetChildElements(doc, L"C");
    ASSERT_EQ(children.size(), 1u);
    // A child comes with the white space in front of it, so callers must not expect the text to
    // start with the bracket.
    EXPECT_EQ(children[0], SPUString(L"\n <C>t</C>"));
}

TEST(SPXMLObjectAttributes, ValuesNumbersAndLookups)
{
    SPXMLObject doc(SPUString(
        L"<R><Dev xid=\"9\" id=\"3\" val=\"1.5\"/><Dev id=\"4\" name=\"ABC\"/><Dev id=\"5\" name=\"abc\"/></R>"));
    // "id" is found first inside "xid"
    EXPECT_EQ(narrow(doc.GetAttributeValues(L"Dev", L"id")), (std::vector<std::string>{"9", "4", "5"}));
    EXPECT_EQ(doc.GetAttributeValue(SPString("Dev"), SPString("val")), "1.5");
    EXPECT_EQ(doc.GetAttributeInt(SPString("Dev"), SPString("id")), 9);
    // A missing attribute reads as 0, which a caller cannot tell from a stored zero.
    EXPECT_EQ(doc.GetAttributeInt(SPString("Dev"), SPString("none")), 0);
    EXPECT_DOUBLE_EQ(doc.GetAttributeFloat(SPString("Dev"), SPString("val")), 1.5);
    EXPECT_DOUBLE_EQ(doc.GetAttributeFloat(SPString("Dev"), SPString("none")), 0.0);
    // The value to match is compared without regard to case, so "abc" also selects the device
    // named "ABC"; the first device has no name and is passed over.
    EXPECT_EQ(narrow(doc.FindAttributeValues(L"Dev", L"id", L"name", L"abc")), (std::vector<std::string>{"4", "5"}));
    EXPECT_EQ(doc.FindAttributeValue(SPString("Dev"), SPString("id"), SPString("name"), SPString("ABC")), "4");
    EXPECT_EQ(doc.FindAttributeValue(SPString("Dev"), SPString("id"), SPString("name"), SPString("x")), "");
}

TEST(SPXMLObjectTexts, EscapingAndBuilding)
{
    struct Case {
        const char *in;
        const char *escaped;
    };
    // An ampersand that already begins a complete entity is left alone, so escaping such text
    // twice does no harm. Without the semicolon "&amp" is ordinary text, and its ampersand is
    // escaped.
    const Case esc[] = {
        {"a & b", "a &amp; b"},
        {"&lt; stays", "&lt; stays"},
        {"<\"x\">'", "&lt;&quot;x&quot;&gt;&apos;"},
        {"&amp", "&amp;amp"},
    };
    for (const Case &c : esc)
        EXPECT_EQ(narrow_chars(SPXMLObject::EscapeText(W(c.in))), c.escaped) << c.in;
    // Decoding continues on its own result: "&amp;lt;" becomes "&lt;" and then "<". It therefore
    // undoes several levels of escaping at once, not just one.
    EXPECT_EQ(SPXMLObject::UnescapeText(L"&amp;lt;"), SPUString(L"<"));
    EXPECT_EQ(SPXMLObject::UnescapeText(L"&amp;amp;amp;"), SPUString(L"&"));
    EXPECT_EQ(SPXMLObject::UnescapeText(L"&quot;&apos;&gt;"), SPUString(L"\"'>"));

    // An attribute without a name or without a value yields no text, which is why "b" is absent
    // from the element built below.
    EXPECT_EQ(SPXMLAttribute("", "v").ToText(), SPUString());
    EXPECT_EQ(SPXMLAttribute("n").ToText(), SPUString());
    EXPECT_EQ(SPXMLAttribute("n", std::uint32_t{10}).GetValue(), SPUString(L"000A"));
    EXPECT_EQ(SPXMLAttribute("n", std::int32_t{7}).GetValue(), SPUString(L"0007"));
    // The value is handed out decoded; escaping takes place when the element text is built, as
    // "1<2" shows below.
    EXPECT_EQ(SPXMLAttribute("n", "a&amp;b").GetValue(), SPUString(L"a&b"));
    const std::vector<SPXMLAttribute> attrs{SPXMLAttribute("a", "1<2"), SPXMLAttribute("b")};
    // The blank before the closing bracket is part of the expected text.
    EXPECT_EQ(SPXMLObject::BuildElement(L"E", attrs, L"c"), SPUString(L"<E a=\"1&lt;2\" >c</E>"));
    EXPECT_EQ(SPXMLObject::BuildElement(L"E", {}, L""), SPUString(L"<E></E>"));
}

TEST(SPXMLObjectTexts, CdataAndAppend)
{
    EXPECT_EQ(SPXMLObject::GetCDATAValue(L"<D><![CDATA[  hi there ]]></D>", L"D"), SPUString(L"hi there"));
    EXPECT_EQ(SPXMLObject::GetCDATAValue(L"<D>plain</D>", L"D"), SPUString(L"plain"));
    // Only the changed elements come back, without the surrounding R, and the self-closing E is
    // opened up to take the text.
    EXPECT_EQ(SPXMLObject::AppendToElements(L"<R><E>a</E><E/></R>", L"E", L"+"),
              SPUString(L"<E>a+</E><E>+</E>"));
}

TEST(SPXMLObjectFile, LoadKeepsTextOnFailure)
{
    TempCwd cwd;
    write_bytes("p.xml", utf16le("<SoftwareComponent><ActivationRules><Rule/></ActivationRules></SoftwareComponent>"));
    SPXMLObject doc;
    doc.LoadFromFile("p.xml");
    EXPECT_EQ(doc.GetElementsByTag(L"ActivationRules").size(), 1u);
    // The failed load must throw before the old text is replaced, so the same single element is
    // still found afterwards.
    EXPECT_THROW(doc.LoadFromFile("gone.xml"), SPException);
    EXPECT_EQ(doc.GetElementsByTag(L"ActivationRules").size(), 1u);
    SPXMLObject copy;
    copy = doc;
    EXPECT_EQ(copy.GetXML(), doc.GetXML());
    copy.SetXML(SPString("<x/>"));
    EXPECT_EQ(copy.GetXML(), SPUString(L"<x/>"));
}

TEST(SPXMLObjectFilter, SelectsMatchingIdsAndKeepsSystemFacts)
{
    SPXMLObject doc(SPUString(
        L"<Inv><System id=\"s\"/><Device componentID=\"AB\"/><Device componentID=\"cd\"/>"
        L"<Device componentID=\"ef\"/><OperatingSystem name=\"Linux\"/></Inv>"));
    // Both the comma and the semicolon separate ids: "cd" can match only if each of them splits
    // the list.
    const std::string out = narrow_chars(doc.FilterDocument("AB,cd;ab", "//Device", "componentID"));
    EXPECT_NE(out.find("<Device componentID=\"AB\"/>"), std::string::npos) << out;
    EXPECT_NE(out.find("<Device componentID=\"cd\"/>"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"ef\""), std::string::npos) << out;
    // System, OperatingSystem and the root carry no componentID, yet they stay in the copy, while
    // the unlisted device "ef" is dropped.
    EXPECT_NE(out.find("<OperatingSystem name=\"Linux\"/>"), std::string::npos) << out;
    EXPECT_NE(out.find("<System id=\"s\"/>"), std::string::npos) << out;
    EXPECT_NE(out.find("<Inv>"), std::string::npos) << out;

    EXPECT_EQ(SPXMLObject(SPUString(L"<broken")).FilterDocument("a", "//x", "y"), SPUString());
    EXPECT_EQ(doc.FilterDocument("a", "///", "y"), SPUString());
    // An entity declared in the document is never expanded into the copy.
    SPXMLObject ent(SPUString(L"<!DOCTYPE Inv [<!ENTITY e \"EXPANDED\">]><Inv><Device componentID=\"x\">&e;</Device></Inv>"));
    // The word also occurs in the declaration, so the check fails as well if the copy carries the
    // document type along.
    EXPECT_EQ(narrow_chars(ent.FilterDocument("x", "//Device", "componentID")).find("EXPANDED"), std::string::npos);
}
