// The decoder every reader uses: the same bytes give the same text in every
// reader, so its rule is tested once, here, as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "testing/support/encoded_text.h"

namespace {

// No input in the tables holds U+FFFD itself, so finding it in an expected text means that
// something was replaced. The checks of wellFormed rely on this: keep it so when adding rows.
const std::string R = "\xEF\xBF\xBD"; // U+FFFD as UTF-8

struct Case {
    const char *what;
    std::string in;
    std::string out;
};

TEST(TextDecoder, Utf8SequencesByTheOneRule)
{
    // The number of replacements follows from where a sequence breaks. E2 82 before "A" fails at
    // the third byte, so its two good bytes become one U+FFFD. E0 80 AF fails at the second byte,
    // as E0 needs A0 to BF there; E0 is replaced alone, then 80 and AF each as a byte that cannot
    // lead, which makes three. Literals are split after a hex escape because the escape would
    // swallow a following hex digit such as "B", and texts with a NUL need an explicit length.
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII", "SN-42", "SN-42"},
        {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"Latin-1 byte", "SN\xE9", "SN" + R},
        {"FF",
         "A\xFF"
         "B",
         "A" + R + "B"},
        {"lone continuation byte",
         "\x80"
         "x",
         R + "x"},
        {"two continuation bytes", "\x80\xBF", R + R},
        {"overlong slash", "\xC0\xAF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"encoded surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"F5 lead", "\xF5\x80", R + R},
        {"truncated at the end", "ab\xE2\x82", "ab" + R},
        {"cut by ASCII",
         "\xE2\x82"
         "A",
         R + "A"},
        {"cut four-byte then valid", "\xF0\x9F\x98\xC3\xA9", R + "\xC3\xA9"},
        {"lead after lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(textcodec::lossy_utf8(c.in), c.out) << c.what;
        // Input equal to output means that nothing was replaced, which is just what well-formed
        // means here.
        EXPECT_EQ(textcodec::is_valid_utf8(c.in), c.in == c.out) << c.what;
        bool wellFormed = false;
        // No row begins with a byte-order mark, so the document functions must agree with
        // lossy_utf8.
        EXPECT_EQ(textcodec::decode_document(c.in, &wellFormed), c.out) << c.what << " (document without a mark)";
        EXPECT_EQ(wellFormed, c.in == c.out) << c.what;
        // Takes two routes: well-formed rows are kept in place, the others fall back to
        // decode_document. Both must give the same text and verdict.
        EXPECT_EQ(textcodec::decode_owned_document(c.in, &wellFormed), c.out) << c.what << " (given up)";
        EXPECT_EQ(wellFormed, c.in == c.out) << c.what << " (given up)";
    }
}

TEST(TextDecoder, Utf16UnitsInBothByteOrders)
{
    struct Units {
        const char *what;
        // Held as code units, without a byte order; the loop below lays them out in both orders.
        std::u16string units;
        std::string out;
    };
    // Surrogates are written as hex escapes because a universal character name may not name one.
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, the bytes F0 9F 98 80. With two
    // high surrogates before a low one, the first is replaced alone and the second still finds its
    // partner.
    const Units cases[] = {
        {"BMP text", u"SN\u00E9\u20AC", "SN\xC3\xA9\xE2\x82\xAC"},
        {"surrogate pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"lone high surrogate at the end", u"a\xD800", "a" + R},
        {"high surrogate before a letter",
         u"\xD800"
         "A",
         R + "A"},
        {"lone low surrogate",
         u"\xDC00"
         "A",
         R + "A"},
        {"pair in the wrong order", u"\xDE00\xD83D", R + R},
        {"two high surrogates then a low", u"\xD800\xD83D\xDE00", R + "\xF0\x9F\x98\x80"},
        {"NUL kept", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {"byte-order mark inside kept", u"a\uFEFFb",
         "a\xEF\xBB\xBF"
         "b"},
    };
    for (const Units &c : cases) {
        for (bool big : {false, true}) {
            std::string bytes;
            for (char16_t u : c.units) {
                // Split by shifting rather than by copying memory, so the bytes do not depend on
                // the byte order of the machine running the test.
                const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
                bytes += big ? hi : lo;
                bytes += big ? lo : hi;
            }
            EXPECT_EQ(textcodec::decode_utf16(bytes, big), c.out) << c.what << (big ? " BE" : " LE");
            const std::string marked = (big ? "\xFE\xFF" : "\xFF\xFE") + bytes;
            EXPECT_EQ(textcodec::decode_document(marked), c.out) << c.what << (big ? " BE" : " LE") << " marked";
            bool wellFormed = false;
            textcodec::decode_document(marked, &wellFormed);
            // These rows hold no odd byte, so a replaced surrogate is the only thing that can make
            // the text ill-formed.
            EXPECT_EQ(wellFormed, c.out.find(R) == std::string::npos) << c.what;
            // A last odd byte is no code unit: dropped, and not well formed.
            EXPECT_EQ(textcodec::decode_document(marked + "\n", &wellFormed), c.out) << c.what << " with an odd byte";
            EXPECT_FALSE(wellFormed) << c.what;
        }
    }
}

TEST(TextDecoder, Utf16AsciiRunsOfEveryLengthAroundTheBufferedBlock)
{
    // ASCII runs are gathered eight units at a time into a block of 1024
    // bytes: a run that fills the block exactly, then a unit taken alone
    // (too few left for eight, or a non-ASCII unit among the next eight),
    // must start a new block.
    for (std::size_t run = 1000; run <= 1040; ++run) {
        // With a run of 1024, 128 groups of eight fill the block exactly. The first two tails then
        // leave fewer than eight units, and the third leaves ten with a non-ASCII one among the
        // next eight, so in each case "b" is taken alone and must find the block emptied first.
        for (const std::string tail : {"b", "bc\xC3\xA9", "bcdefg\xC3\xA9xyz"}) {
            const std::string text = std::string(run, 'a') + tail;
            // An assertion that ends the test at the first mismatch, since 41 runs, three tails
            // and two byte orders would otherwise report up to 246 similar failures.
            for (bool big : {false, true})
                ASSERT_EQ(textcodec::decode_utf16(testsupport::utf16_bytes(text, big), big), text)
                    << run << " units, then " << tail << (big ? " BE" : " LE");
        }
    }
}

TEST(TextDecoder, EveryFormOfADocumentGivesTheSameText)
{
    // Long runs of ASCII around the other characters, in every encoding.
    const std::string text = "<?xml version=\"1.0\"?><r a=\"caf\xC3\xA9\">\xF0\x9F\x98\x80" + std::string(300, 'a') +
                             "\xC3\xA9" + std::string(600, 'b') + "</r>\n";
    for (const auto &form : testsupport::every_encoding(text)) {
        EXPECT_EQ(textcodec::decode_document(form.bytes), text) << form.name;
        // The UTF-8 forms are kept in place with any mark erased from the front; the UTF-16 forms
        // go through decode_document.
        EXPECT_EQ(textcodec::decode_owned_document(form.bytes), text) << form.name;
        const auto d = textcodec::detect_encoding(form.bytes);
        EXPECT_EQ(d.markBytes, form.name == "UTF-8" ? 0u : form.name == "UTF-8+BOM" ? 3u : 2u) << form.name;
    }
    // A mark with no text after it is already enough to name the encoding.
    EXPECT_EQ(textcodec::detect_encoding("\xFE\xFF").encoding, textcodec::Encoding::Utf16BE);
    EXPECT_EQ(textcodec::detect_encoding("\xFF\xFE").encoding, textcodec::Encoding::Utf16LE);
    EXPECT_EQ(textcodec::decode_document("\xFF"), R) << "one byte is no mark";
    // EF starts a three-byte sequence and BB may follow it, so the two bytes are one cut sequence
    // and give one U+FFFD, not two.
    EXPECT_EQ(textcodec::decode_document("\xEF\xBB"), R) << "a cut mark is a cut sequence";
}

// The document given to a DocumentDecoder as a file reader gives it: pieces
// of at most `piece` bytes, what the decoder leaves moved to the front of the
// next piece.
std::string decode_in_pieces(const std::string &bytes, std::size_t piece, bool &wellFormed,
                             textcodec::Unmarked unmarked = textcodec::Unmarked::Utf8)
{
    textcodec::DocumentDecoder decoder(bytes.size(), unmarked);
    std::string buffer;
    for (std::size_t at = 0;;) {
        const std::size_t take = std::min(piece, bytes.size() - at);
        buffer.append(bytes, at, take);
        at += take;
        // The end is told by an extra call that adds no bytes, so the last call sees only what
        // earlier ones left, possibly nothing. An empty document gets this call at once.
        const bool last = take == 0;
        // Drops only what the decoder took. The rest stays in front, and the next append continues
        // it, so the buffer can grow beyond one piece: with pieces of one byte nothing is taken
        // until four bytes have gathered.
        buffer.erase(0, decoder.decode(buffer, last));
        if (last) {
            EXPECT_TRUE(buffer.empty()) << "the last piece is taken whole";
            break;
        }
    }
    // The verdict and the text are complete only after the call with last set, and take_text moves
    // the text out of the decoder, so it is called once.
    wellFormed = decoder.well_formed();
    return decoder.take_text();
}

TEST(TextDecoder, ADocumentInPiecesGivesTheSameText)
{
    const std::string text = "<r a=\"caf\xC3\xA9\">\xF0\x9F\x98\x80" + std::string(40, 'a') + "\xE2\x82\xAC</r>";
    // Documents of fewer than four bytes, for which the encoding is not decided until the last
    // call.
    std::vector<std::string> documents = {"", "\xFF", "\xEF\xBB", "\xFF\xFE", "\xFE\xFF\x00", "ab"};
    for (const auto &form : testsupport::every_encoding(text)) {
        documents.push_back(form.bytes);
        documents.push_back(form.bytes + "\x01"); // an odd last byte
        documents.push_back(form.bytes + "\xD8"); // a cut unit or sequence
    }
    // Ill-formed text across the cuts: cut and overlong UTF-8 sequences,
    // lone and reversed surrogates, a high surrogate as the last unit.
    documents.push_back("x\xF0\x9F\x98y\xE2\x82\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80");
    // Little-endian units DC00, "A", D800, D83D DE00, DE00, D83D: a lone low surrogate, a letter,
    // a high one before another high one, a true pair, a second low one, and a high one with
    // nothing after it. The length is given because the text holds zero bytes.
    documents.push_back(std::string("\xFF\xFE\x00\xDC"
                                    "A\x00\x00\xD8\x3D\xD8\x00\xDE\x00\xDE\x3D\xD8",
                                    16));
    // The big-endian counterpart: the pair D83D DE00, "A", a lone low surrogate, and a high one as
    // the last unit, which may be judged only once the end is known.
    documents.push_back(std::string("\xFE\xFF\xD8\x3D\xDE\x00\x00"
                                    "A\xDC\x00\xD8\x00",
                                    12));
    for (const std::string &bytes : documents) {
        bool whole = false;
        const std::string expected = textcodec::decode_document(bytes, &whole);
        // Small pieces put cuts inside marks, code units, surrogate pairs and UTF-8 sequences.
        for (std::size_t piece = 1; piece <= 9; ++piece) {
            // Starts as the opposite of the expected verdict, so a value that is never set fails
            // the check below.
            bool wellFormed = !whole;
            EXPECT_EQ(decode_in_pieces(bytes, piece, wellFormed), expected)
                << testing::PrintToString(bytes) << " piece " << piece;
            EXPECT_EQ(wellFormed, whole) << testing::PrintToString(bytes) << " piece " << piece;
        }
    }
}

// A document without a byte-order mark is UTF-16 where XML's own detection
// says so, for the readers that ask for it: '<' as a two-byte code unit.
TEST(TextDecoder, UnmarkedUtf16AsXmlDetectsIt)
{
    using textcodec::Encoding;
    using textcodec::Unmarked;
    const std::string text = "<?xml version=\"1.0\"?><r>\xE4\xB8\xAD" + std::string(20, 'a') + "</r>";
    // utf16_bytes adds no mark, so only the leading "<" can give the encoding away.
    const std::string le = testsupport::utf16_bytes(text, false);
    const std::string be = testsupport::utf16_bytes(text, true);
    struct Detected {
        const char *what;
        std::string bytes;
        Encoding xml_detected; // Unmarked::Utf8 reads every one as UTF-8
    };
    // The UTF-32 row begins with "<" and a zero byte just as little-endian UTF-16 does; only the
    // two zero bytes after them tell it apart. A lone "<" is too short to be a unit of two bytes.
    const Detected cases[] = {
        {"little-endian", le, Encoding::Utf16LE},
        {"big-endian", be, Encoding::Utf16BE},
        {"'<' and three zero bytes (UTF-32)", std::string("<\0\0\0r\0\0\0", 8), Encoding::Utf8},
        {"UTF-8", text, Encoding::Utf8},
        {"one byte", "<", Encoding::Utf8},
    };
    for (const Detected &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(textcodec::detect_encoding(c.bytes, Unmarked::XmlDetected).encoding, c.xml_detected);
        EXPECT_EQ(textcodec::detect_encoding(c.bytes, Unmarked::XmlDetected).markBytes, 0u);
        EXPECT_EQ(textcodec::detect_encoding(c.bytes).encoding, Encoding::Utf8);
    }
    for (const std::string &bytes : {le, be}) {
        EXPECT_EQ(textcodec::decode_document(bytes, nullptr, Unmarked::XmlDetected), text);
        EXPECT_EQ(textcodec::decode_owned_document(bytes, nullptr, Unmarked::XmlDetected), text);
        // The decoder must wait for four bytes before choosing: after two, "<" and a zero byte
        // could still be the start of UTF-32.
        for (std::size_t piece = 1; piece <= 5; ++piece) {
            bool wellFormed = false;
            EXPECT_EQ(decode_in_pieces(bytes, piece, wellFormed, Unmarked::XmlDetected), text) << "piece " << piece;
            EXPECT_TRUE(wellFormed);
        }
        // All these bytes are below 0x80, even the 4E and 2D of the Chinese character, so reading
        // them as UTF-8 replaces nothing and simply keeps the zero bytes as NUL characters.
        EXPECT_NE(textcodec::decode_document(bytes), text) << "read as UTF-8 by default";
    }
}

TEST(TextDecoder, Utf8ToUtf16UnitsTakesTheSameRule)
{
    // The reverse of the pair arithmetic: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
    // give D83D and whose lower ten bits 0x200 give DE00.
    EXPECT_EQ(textcodec::utf8_to_utf16("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00E9\xD83D\xDE00");
    EXPECT_EQ(textcodec::utf8_to_utf16("\xC0\xAF/"), u"\uFFFD\uFFFD/") << "an overlong slash is no slash";
    EXPECT_EQ(textcodec::utf8_to_utf16("x\xE2\x82"), u"x\uFFFD");
}

TEST(TextDecoder, XmlCharactersKeepEveryReadableCharacter)
{
    // Two tests apply at once: the bytes must be well-formed, and the character must be one that
    // XML 1.0 allows. U+FFFE and U+FFFF are well-formed UTF-8 and fail only the second.
    const Case cases[] = {
        {"readable text unchanged", "Corvane Model Q7 \xC3\xA9 <&> \"'", "Corvane Model Q7 \xC3\xA9 <&> \"'"},
        {"tab, line feed, carriage return kept", "a\tb\nc\r", "a\tb\nc\r"},
        {"control characters", "SN\x01\x1F\x0B", "SN" + R + R + R},
        {"NUL", std::string("a\0", 2), "a" + R},
        {"invalid bytes", "SN\xE9\xFF\x80", "SN" + R + R + R},
        {"non-characters FFFE and FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", R + R},
        {"DEL and C1 controls are XML characters", "\x7F\xC2\x85", "\x7F\xC2\x85"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(textcodec::xml_characters(c.in), c.out) << c.what;
    // The escaper of every writer applies the same rule first.
    EXPECT_EQ(textcodec::xml_escape("SN\x01\xE9 & \"t\"\t", "\"\t"), "SN" + R + R + " &amp; &quot;t&quot;&#x9;");
}

} // namespace

TEST(TextDecoder, XmlEscapeAppendsWhatItWouldReturn)
{
    // Leaves the apostrophe out on purpose, so rows using this set expect it unchanged.
    const std::string attribute = "\"\n\r\t";
    struct EscapeCase {
        std::string what, in, also, out;
    };
    // In the row with bad bytes, E9 would lead a three-byte sequence, but "-" cannot continue it.
    // Only E9 is replaced, and the "-" is read again as plain text.
    const EscapeCase cases[] = {
        {"plain text whole", "Corvane Model Q9 2.1.0-x_y", attribute, "Corvane Model Q9 2.1.0-x_y"},
        {"markup always", "a<b>c&d", "", "a&lt;b&gt;c&amp;d"},
        {"quote and apostrophe only when asked", "\"it's\"", "", "\"it's\""},
        {"attribute quote, apostrophe kept", "\"it's\"", attribute, "&quot;it's&quot;"},
        {"white space as entities in attributes", "a\tb\nc\rd", attribute, "a&#x9;b&#xA;c&#xD;d"},
        {"white space kept in text", "a\tb\nc\rd", "", "a\tb\nc\rd"},
        {"apostrophe entity when asked", "it's", "'", "it&apos;s"},
        {"controls and bad bytes between plain runs", "SN\x01-\xE9-\xC3\xA9-\x7F", attribute,
         "SN" + R + "-" + R + "-\xC3\xA9-\x7F"},
        {"cut sequence at the end", "x\xE2\x82", "", "x" + R},
        {"non-characters", "\xEF\xBF\xBE<", "", R + "&lt;"},
        {"empty", "", attribute, ""},
    };
    for (const EscapeCase &c : cases) {
        EXPECT_EQ(textcodec::xml_escape(c.in, c.also), c.out) << c.what;
        // The text already there ends in a markup character, so escaping or clearing what the
        // caller had built would show.
        std::string out = "kept>";
        textcodec::append_xml_escaped(out, c.in, c.also);
        EXPECT_EQ(out, "kept>" + c.out) << c.what;
    }
}
