#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cm_CMBaseUtils/tests/temp_folder.h"
#include "cm_CMBaseUtils/xmlguard/XmlGuard.h"

using testsupport::TempFolder;
using testsupport::writeFile;

namespace {

std::string attributes(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += " a" + std::to_string(i) + "=\"v=" + std::to_string(i) + "\"";
    return text;
}

std::string element_with_attributes(std::size_t count)
{
    return "<?xml version=\"1.0\"?>\n<r><e" + attributes(count) + "/></r>";
}

// Code units of the given width and byte order from an ASCII text.
std::string widen(const std::string &ascii, std::size_t width, bool big, bool mark)
{
    std::string out;
    auto unit = [&](char32_t c) {
        for (std::size_t k = 0; k < width; ++k) {
            std::size_t shift = 8 * (big ? width - 1 - k : k);
            out.push_back(static_cast<char>((c >> shift) & 0xFF));
        }
    };
    if (mark)
        unit(0xFEFF);
    for (unsigned char c : ascii)
        unit(c);
    return out;
}

const std::string kBillionLaughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n <!ENTITY a \"aaaaaaaaaa\">\n"
                                   " <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
                                   " <!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n]>\n<r>&c;&c;&c;&c;</r>";

}  // namespace

TEST(XmlGuardScan, AcceptsOrdinaryDocuments)
{
    const std::string accepted[] = {
        "<?xml version=\"1.0\"?><r a=\"1\" b='2'>text</r>",
        "<r t=\"&lt;&gt;&amp;&apos;&quot;\">&lt;&gt;&amp;&apos;&quot;&#38;&#x26;</r>",
        "<r><!-- & &x; <!ENTITY x \"y\"> --><![CDATA[ & &x; <e a=1> ]]><?pi & &x; ?></r>",
        "<!DOCTYPE r SYSTEM \"file:///a&b.dtd\"><r/>",
        "<!DOCTYPE r [<!ELEMENT r ANY>]><r/>",
        "<r x=\"a=b=c\" y='>'/>",
        element_with_attributes(xmlguard::kMaxAttributesPerElement),
        "",
        "<r>unterminated",
    };
    for (const std::string &text : accepted) {
        std::optional<xmlguard::Refusal> refusal = xmlguard::refusal_before_parse(text);
        EXPECT_FALSE(refusal) << text.substr(0, 80) << " refused: " << (refusal ? refusal->reason : "");
    }
}

TEST(XmlGuardScan, RefusesEntitiesAndAttributeFloods)
{
    struct Case {
        std::string text;
        std::string reason;
    } cases[] = {
        {kBillionLaughs, "entity declarations are not accepted"},
        {"<!DOCTYPE r [<!ENTITY % p \"x\">]><r/>", "entity declarations are not accepted"},
        {"<!DOCTYPE r [<!-- c --><!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>",
         "entity declarations are not accepted"},
        {"<r>&undeclared;</r>", "the entity reference '&undeclared;' is not accepted"},
        {"<r a=\"x&ent;\"/>", "the entity reference '&ent;' is not accepted"},
        {"<r>&ltx;</r>", "the entity reference '&ltx;' is not accepted"},
        {element_with_attributes(xmlguard::kMaxAttributesPerElement + 1),
         "an element with more than 256 attributes is not accepted"},
    };
    for (const Case &c : cases) {
        std::optional<xmlguard::Refusal> refusal = xmlguard::refusal_before_parse(c.text);
        ASSERT_TRUE(refusal) << c.text.substr(0, 80);
        EXPECT_EQ(c.reason, refusal->reason) << c.text.substr(0, 80);
    }
}

TEST(XmlGuardScan, PositionOfTheRefusal)
{
    std::optional<xmlguard::Refusal> refusal = xmlguard::refusal_before_parse(kBillionLaughs);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(3u, refusal->line);
    EXPECT_EQ(2u, refusal->column);
    refusal = xmlguard::refusal_before_parse(element_with_attributes(300));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(2u, refusal->line);
    EXPECT_EQ(4u, refusal->column);
}

TEST(XmlGuardScan, WideEncodingsAreScannedByCodeUnit)
{
    struct Form {
        std::size_t width;
        bool big;
        bool mark;
    } forms[] = {{2, false, true}, {2, true, true}, {2, false, false}, {2, true, false},
                 {4, false, true}, {4, true, true}, {4, false, false}, {4, true, false}};
    for (const Form &f : forms) {
        SCOPED_TRACE(std::to_string(f.width) + (f.big ? " big" : " little") + (f.mark ? " with mark" : ""));
        EXPECT_FALSE(xmlguard::refusal_before_parse(widen("<r a=\"&amp;\">&lt;</r>", f.width, f.big, f.mark)));
        EXPECT_TRUE(xmlguard::refusal_before_parse(widen(kBillionLaughs, f.width, f.big, f.mark)));
        EXPECT_TRUE(xmlguard::refusal_before_parse(widen("<r>&x;</r>", f.width, f.big, f.mark)));
        EXPECT_TRUE(xmlguard::refusal_before_parse(widen(element_with_attributes(400), f.width, f.big, f.mark)));
    }
    // Non-ASCII code units whose bytes look like markup are not markup.
    std::string units = widen("<r>", 2, false, true) + std::string("\x26\x3C\x3D\x26", 4) + widen("</r>", 2, false, false);
    EXPECT_FALSE(xmlguard::refusal_before_parse(units));
}

// The callbacks stop a parse that the scan never saw.
TEST(XmlGuardCallbacks, StopTheParseAtTheFirstEntity)
{
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"<!DOCTYPE r [<!ENTITY a \"x\">]><r>&a;</r>", "the entity declaration 'a' is not accepted"},
        {"<!DOCTYPE r [<!ENTITY % p \"x\">]><r/>", "the entity declaration 'p' is not accepted"},
        {"<!DOCTYPE r [<!ENTITY u SYSTEM \"u\" NDATA n>]><r/>", "the entity declaration 'u' is not accepted"},
        {"<!DOCTYPE r [%p;]><r>&a;</r>", "the entity reference 'a' is not accepted"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> messages;
        xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(c.text, static_cast<int>(std::strlen(c.text)));
        ASSERT_NE(nullptr, ctxt);
        xmlguard::refuse_entities(*ctxt->sax);
        ctxt->sax->serror = [](void *ctx, xmlErrorPtr error) {
            auto parser = static_cast<xmlParserCtxtPtr>(ctx);
            static_cast<std::vector<std::string> *>(parser->_private)->push_back(error->message);
        };
        ctxt->_private = &messages;
        xmlParseDocument(ctxt);
        EXPECT_EQ(0, ctxt->wellFormed) << c.text;
        EXPECT_NE(messages.end(), std::find(messages.begin(), messages.end(), c.message)) << c.text;
        if (ctxt->myDoc != nullptr)
            xmlFreeDoc(ctxt->myDoc);
        xmlFreeParserCtxt(ctxt);
    }
}

TEST(XmlGuardParse, DocumentsInMemory)
{
    xmlguard::DocumentPtr plain = xmlguard::parse_document("<r a=\"&amp;\">x</r>", "", 0);
    ASSERT_NE(nullptr, plain);
    EXPECT_STREQ("r", reinterpret_cast<const char *>(xmlDocGetRootElement(plain.get())->name));
    EXPECT_NE(nullptr, xmlguard::parse_document(widen("<?xml version=\"1.0\" encoding=\"utf-16\"?><r/>", 2, true, true), "", 0));
    EXPECT_EQ(nullptr, xmlguard::parse_document(kBillionLaughs, "", XML_PARSE_NOENT | XML_PARSE_DTDLOAD));
    EXPECT_EQ(nullptr, xmlguard::parse_document(element_with_attributes(100000), "", 0));
    EXPECT_EQ(nullptr, xmlguard::parse_document("<r>", "", 0));
    // An encoding the scan reads as ASCII: "<" is "+ADw-" in UTF-7, so only
    // the parser's callbacks see the declaration.
    const std::string utf7 = "<?xml version=\"1.0\" encoding=\"UTF-7\"?><!DOCTYPE r [";
    xmlguard::DocumentPtr control = xmlguard::parse_document(utf7 + "+ADw-!ELEMENT r ANY>]><r/>", "", 0);
    if (control != nullptr) {
        EXPECT_EQ(nullptr, xmlguard::parse_document(utf7 + "+ADw-!ENTITY a \"x\">]><r/>", "", 0));
    }
    EXPECT_FALSE(xmlguard::refusal_before_parse(utf7 + "+ADw-!ENTITY a \"x\">]><r/>"));
}

TEST(XmlGuardParse, DeclaredEncodingCountsOnlyWhereHonoured)
{
    using xmlguard::DeclaredEncoding;
    const std::string cafe = "caf\xC3\xA9";
    const std::string replaced = "caf\xEF\xBF\xBD";
    auto doc = [](const std::string &declaration, const std::string &text) {
        return "<?xml version=\"1.0\"" + declaration + "?>\n<r a=\"" + text + "\">" + text + "</r>";
    };
    struct Case {
        const char *what;
        std::string bytes;
        std::string honoured; // element text and attribute value
        std::string ignored;
    } cases[] = {
        {"ISO-8859-1", doc(" encoding=\"ISO-8859-1\"", "caf\xE9"), cafe, replaced},
        {"lower case, single quotes, blanks", doc(" encoding = 'iso-8859-1' ", "caf\xE9"), cafe, replaced},
        {"Windows-1252 euro sign", doc(" encoding=\"windows-1252\"", "\x80"), "\xE2\x82\xAC", "\xEF\xBF\xBD"},
        {"UTF-8 declared", doc(" encoding=\"UTF-8\"", cafe), cafe, cafe},
        {"nothing declared", doc("", cafe), cafe, cafe},
        {"UTF-16 declared over 8-bit text", doc(" encoding=\"UTF-16\"", cafe), cafe, cafe},
        {"unknown encoding", doc(" encoding=\"x-no-such-encoding\"", cafe), cafe, cafe},
        {"byte-order mark wins", "\xEF\xBB\xBF" + doc(" encoding=\"ISO-8859-1\"", cafe), cafe, cafe},
        {"an alias", doc(" encoding=\"latin1\"", "caf\xE9"), cafe, replaced},
        {"KOI8-R", doc(" encoding=\"KOI8-R\"", "\xC1"), "\xD0\xB0", "\xEF\xBF\xBD"},
        // Encodings that libxml2 reads but the guard's scan cannot follow.
        {"ISO-2022-JP", doc(" encoding=\"ISO-2022-JP\"", cafe), cafe, cafe},
        {"ARMSCII-8", doc(" encoding=\"ARMSCII-8\"", "(\xAC)"), "(\xEF\xBF\xBD)", "(\xEF\xBF\xBD)"},
    };
    for (const Case &c : cases) {
        for (DeclaredEncoding declared : {DeclaredEncoding::Honoured, DeclaredEncoding::Ignored}) {
            SCOPED_TRACE(std::string(c.what) + (declared == DeclaredEncoding::Honoured ? ", honoured" : ", ignored"));
            xmlguard::DocumentPtr d = xmlguard::parse_document(c.bytes, "", 0, declared);
            ASSERT_NE(nullptr, d);
            xmlNode *root = xmlDocGetRootElement(d.get());
            std::unique_ptr<xmlChar, decltype(xmlFree)> text(xmlNodeGetContent(root), xmlFree);
            std::unique_ptr<xmlChar, decltype(xmlFree)> value(xmlGetProp(root, BAD_CAST "a"), xmlFree);
            const std::string &expected = declared == DeclaredEncoding::Honoured ? c.honoured : c.ignored;
            EXPECT_EQ(expected, reinterpret_cast<const char *>(text.get()));
            EXPECT_EQ(expected, reinterpret_cast<const char *>(value.get()));
        }
    }
    // An encoding that does not read ASCII as ASCII could hide markup from
    // the scan: never honoured.
    const std::string ebcdic = doc(" encoding=\"IBM037\"", "x");
    xmlguard::DocumentPtr d = xmlguard::parse_document(ebcdic, "", 0, DeclaredEncoding::Honoured);
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("r", reinterpret_cast<const char *>(xmlDocGetRootElement(d.get())->name));
}

TEST(XmlGuardParse, HonouredEncodingsByName)
{
    struct Case {
        const char *declared;
        const char *honoured; // empty: read as a document that declares nothing
    } cases[] = {
        {"ISO-8859-1", "ISO-8859-1"},
        {"iso-8859-15", "ISO-8859-15"},
        {"ISO_8859-2", "ISO-8859-2"},
        {"ISO8859-5", "ISO-8859-5"},
        {"iso88597", "ISO-8859-7"},
        {"ISO-8859-11", "ISO-8859-11"},
        {"ISO-8859-16", "ISO-8859-16"},
        {"latin1", "ISO-8859-1"},
        {"Latin-5", "ISO-8859-9"},
        {"LATIN10", "ISO-8859-16"},
        {"windows-1252", "WINDOWS-1252"},
        {"Windows-1250", "WINDOWS-1250"},
        {"CP1251", "WINDOWS-1251"},
        {"cp1258", "WINDOWS-1258"},
        {"KOI8-R", "KOI8-R"},
        {"koi8-u", "KOI8-U"},
        {"KOI8-RU", "KOI8-RU"},
        // Not single-byte, not ASCII as ASCII, or some high byte is ASCII.
        {"ISO-2022-JP", ""},
        {"ISO-2022-JP-2", ""},
        {"ISO-2022-KR", ""},
        {"ISO-2022-CN-EXT", ""},
        {"ARMSCII-8", ""},
        {"UTF-7", ""},
        {"UTF-8", ""},
        {"UTF-16", ""},
        {"US-ASCII", ""},
        {"IBM037", ""},
        {"EBCDIC-US", ""},
        {"Shift_JIS", ""},
        {"EUC-JP", ""},
        {"GB18030", ""},
        {"BIG5", ""},
        {"VISCII", ""},
        {"TCVN", ""},
        // Near misses.
        {"ISO-8859-12", ""},
        {"ISO-8859-0", ""},
        {"ISO-8859-01", ""},
        {"ISO-8859-17", ""},
        {"ISO-8859-1-JP", ""},
        {"LATIN11", ""},
        {"WINDOWS-1249", ""},
        {"WINDOWS-1259", ""},
        {"WINDOWS-874", ""},
        {"KOI8-T", ""},
        {"KOI8", ""},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.honoured, xmlguard::honoured_encoding(c.declared)) << c.declared;
}

TEST(XmlGuardParse, WrittenUtf8TextDeclaresUtf8)
{
    struct Case {
        const char *text;
        const char *written;
    } cases[] = {
        {R"(<?xml version="1.0" encoding="UTF-16"?><a/>)", R"(<?xml version="1.0" encoding="UTF-8"?><a/>)"},
        {"<?xml version='1.0' encoding = 'utf-16le' standalone='yes'?><a/>",
         "<?xml version='1.0' encoding = 'UTF-8' standalone='yes'?><a/>"},
        {R"(<?xml version="1.0" encoding="ISO-8859-1"?><a/>)", R"(<?xml version="1.0" encoding="UTF-8"?><a/>)"},
        // UTF-8 already, in any spelling: unchanged.
        {R"(<?xml version="1.0" encoding="utf_8"?><a/>)", R"(<?xml version="1.0" encoding="utf_8"?><a/>)"},
        // No declaration, or one without an encoding: unchanged.
        {R"(<a encoding="UTF-16"/>)", R"(<a encoding="UTF-16"/>)"},
        {R"(<?xml version="1.0"?><a x='encoding="UTF-16"'/>)", R"(<?xml version="1.0"?><a x='encoding="UTF-16"'/>)"},
        {R"( <?xml version="1.0" encoding="UTF-16"?><a/>)", R"( <?xml version="1.0" encoding="UTF-16"?><a/>)"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(xmlguard::declared_as_utf8(c.text), c.written) << c.text;
}

TEST(XmlGuardParse, HonouredEncodingsReadNoHighByteAsAscii)
{
    // What the scan before the parse relies on, checked against libxml2's
    // own converter for each honoured encoding: every byte below 0x80 is
    // that ASCII character, and every other byte a character above ASCII or
    // no character at all (an error of the parse), also right after a
    // markup character (WINDOWS-1255 and WINDOWS-1258 compose a letter with
    // a following mark; none of them composes markup away).
    std::vector<std::string> names;
    for (int part = 1; part <= 16; ++part)
        names.push_back("ISO-8859-" + std::to_string(part));
    for (int page = 1250; page <= 1258; ++page)
        names.push_back("WINDOWS-" + std::to_string(page));
    names.insert(names.end(), {"KOI8-R", "KOI8-U", "KOI8-RU"});
    // The ASCII characters of the bytes as a new converter reads them,
    // line feeds at the end left out; false when the bytes are no text in
    // the encoding. (Two converters hold back the last character until the
    // next one: the line feeds at the end give it.)
    auto ascii_of = [](const std::string &name, const std::string &bytes, std::string &ascii) {
        std::unique_ptr<xmlCharEncodingHandler, decltype(&xmlCharEncCloseFunc)> handler(
            xmlFindCharEncodingHandler(name.c_str()), xmlCharEncCloseFunc);
        std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> in(xmlBufferCreate(), xmlBufferFree);
        std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> text(xmlBufferCreate(), xmlBufferFree);
        const std::string input = bytes + "\n\n";
        xmlBufferAdd(in.get(), reinterpret_cast<const xmlChar *>(input.data()), static_cast<int>(input.size()));
        if (handler == nullptr || xmlCharEncInFunc(handler.get(), text.get(), in.get()) < 0 ||
            xmlBufferLength(in.get()) != 0)
            return false;
        ascii.clear();
        for (int i = 0; i < xmlBufferLength(text.get()); ++i) {
            if (xmlBufferContent(text.get())[i] < 0x80)
                ascii.push_back(static_cast<char>(xmlBufferContent(text.get())[i]));
        }
        while (!ascii.empty() && ascii.back() == '\n')
            ascii.pop_back();
        return true;
    };
    std::size_t honoured = 0;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        if (xmlguard::honoured_encoding(name).empty())
            continue; // part 12
        ++honoured;
        ASSERT_EQ(name, xmlguard::honoured_encoding(name));
        std::string all, ascii;
        for (int byte = 0; byte < 0x80; ++byte)
            all.push_back(static_cast<char>(byte));
        all += '.';
        ASSERT_TRUE(ascii_of(name, all, ascii));
        EXPECT_EQ(all, ascii);
        for (char markup : std::string("<>&\"'=!-?/[];#%")) {
            for (int byte = 0x80; byte <= 0xFF; ++byte) {
                if (ascii_of(name, std::string(1, markup) + static_cast<char>(byte) + ".", ascii)) {
                    EXPECT_EQ(std::string(1, markup) + ".", ascii) << "byte " << byte;
                }
            }
        }
    }
    EXPECT_EQ(15u + 9u + 3u, honoured);
}

TEST(XmlGuardParse, MarkupHiddenFromTheScanByTheDeclaredEncodingIsNotParsed)
{
    // Under these two encodings libxml2 would see an element that the scan
    // before the parse takes for part of a processing instruction or a
    // comment: ISO-2022-JP reads "<?" and "?>" between ESC $ B and ESC ( B
    // as two kanji, ARMSCII-8 reads the byte AC as '-'. The element has more
    // attributes than the guard accepts; the declaration must not unveil it.
    const std::string big = "<big" + attributes(xmlguard::kMaxAttributesPerElement + 44) + "/>";
    const std::string iso2022 =
        "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?>\n<r>\x1B$B<?\x1B(B" + big + "\x1B$B?>\x1B(B</r>";
    const std::string armscii = "<?xml version=\"1.0\" encoding=\"ARMSCII-8\"?>\n<r><!-- -\xAC>" + big + " --></r>";
    for (const std::string &bytes : {iso2022, armscii}) {
        SCOPED_TRACE(bytes.substr(0, 60));
        EXPECT_FALSE(xmlguard::refusal_before_parse(bytes));
        xmlguard::DocumentPtr d = xmlguard::parse_document(bytes, "", 0, xmlguard::DeclaredEncoding::Honoured);
        if (d != nullptr) {
            // Read as a document that declares nothing: the comment hides the element.
            xmlNode *root = xmlDocGetRootElement(d.get());
            ASSERT_NE(nullptr, root);
            EXPECT_EQ(nullptr, xmlFirstElementChild(root));
        }
    }
    // ESC is no XML character: read as UTF-8 the first one does not parse.
    EXPECT_EQ(nullptr, xmlguard::parse_document(iso2022, "", 0, xmlguard::DeclaredEncoding::Honoured));
}

TEST(XmlGuardParse, FilesAreBoundedAndRegular)
{
    TempFolder folder;
    writeFile("ok.xml", "<r/>");
    EXPECT_NE(nullptr, xmlguard::read_document_file("ok.xml", 0));
    EXPECT_EQ(nullptr, xmlguard::read_document_file("missing.xml", 0));
    ASSERT_EQ(0, ::mkdir("folder.xml", 0755));
    EXPECT_EQ(nullptr, xmlguard::read_document_file("folder.xml", 0));
    ASSERT_EQ(0, ::mkfifo("fifo.xml", 0600));
    EXPECT_EQ(nullptr, xmlguard::read_document_file("fifo.xml", 0));  // never waits for a writer

    // A sparse file just over the bound is refused by its size, unread.
    writeFile("big.xml", "<r>");
    ASSERT_EQ(0, ::truncate("big.xml", static_cast<off_t>(xmlguard::kMaxDocumentBytes) + 1));
    EXPECT_EQ(nullptr, xmlguard::read_document_file("big.xml", 0));
    std::string padded = "<r>" + std::string(xmlguard::kMaxDocumentBytes - 7, ' ') + "</r>";
    ASSERT_EQ(xmlguard::kMaxDocumentBytes, padded.size());
    writeFile("full.xml", padded);
    EXPECT_NE(nullptr, xmlguard::read_document_file("full.xml", 0));
}

TEST(XmlGuardCounts, StartTagsOfOneName)
{
    struct Case {
        const char *text;
        std::size_t devices;
    } cases[] = {
        {"", 0},
        {"<Device/>", 1},
        {"<Devices><Device>\n<Device\tx=\"1\"/><Device\n/><Device\r/></Device></Devices>", 4},
        {"<DeviceX/><xDevice/></Device><Device", 0},   // other names, end tags, a cut-off tag
        {"<!-- <Device/> --><![CDATA[<Device>]]>", 2}, // an upper bound: markup inside is counted
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.devices, xmlguard::start_tags_in(c.text, "Device")) << c.text;
}

TEST(XmlGuardParse, TextContextGivesLongTokensWhole)
{
    // Longer than any piece the parser pulls at once.
    const std::string data(1 << 20, 'd');
    const std::string text = "<r a=\"" + data + "\"><![CDATA[" + data + "]]></r>";
    struct Seen {
        std::string attribute, cdata;
        int cdata_blocks = 0;
    } seen;
    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxt *)> ctxt(xmlguard::new_text_parser_context(text),
                                                                   [](xmlParserCtxt *c) {
                                                                       xmlFreeDoc(c->myDoc);
                                                                       xmlFreeParserCtxt(c);
                                                                   });
    ASSERT_NE(nullptr, ctxt);
    ctxt->_private = &seen;
    ctxt->sax->startElementNs = [](void *ctx, const xmlChar *, const xmlChar *, const xmlChar *, int, const xmlChar **,
                                   int count, int, const xmlChar **attrs) {
        auto &s = *static_cast<Seen *>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
        if (count == 1)
            s.attribute.assign(reinterpret_cast<const char *>(attrs[3]), static_cast<std::size_t>(attrs[4] - attrs[3]));
    };
    ctxt->sax->cdataBlock = [](void *ctx, const xmlChar *value, int len) {
        auto &s = *static_cast<Seen *>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
        s.cdata.assign(reinterpret_cast<const char *>(value), static_cast<std::size_t>(len));
        ++s.cdata_blocks;
    };
    ctxt->sax->endElementNs = nullptr;
    ctxt->sax->characters = nullptr;
    xmlParseDocument(ctxt.get());
    EXPECT_TRUE(ctxt->wellFormed);
    EXPECT_EQ(data, seen.attribute);
    EXPECT_EQ(1, seen.cdata_blocks);
    EXPECT_EQ(data, seen.cdata);
    EXPECT_EQ(nullptr, xmlguard::new_text_parser_context(""));
}
