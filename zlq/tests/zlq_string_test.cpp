/*
 * Checks ZLQString, which holds 16-bit units, against UTF-8, single-byte and wide text, and then
 * its searching, splitting, trimming, replacing and number functions. Conversions and replacements
 * run from tables whose rows pair an input with the exact result. Decoding is compared unit by
 * unit through the std::u16string base, so those checks do not lean on the string's own comparison
 * operators. Later tests do use these operators with plain literals, which are decoded as UTF-8.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "zlq/zlq_string.h"

namespace {

ZLQString U8(const char *text)
{
    return ZLQString(text, ZLQString::ZLQ_ENCODING_UTF8);
}

std::u16string Units(std::initializer_list<char16_t> units)
{
    return std::u16string(units);
}

struct DecodeCase {
    const char *bytes;
    // Kept as int so that a row can also hold a value such as -1; the test casts it to the enum
    // type.
    int encoding;
    std::u16string units;
};

TEST(ZLQStringTest, DecodesEightBitTextByEncoding)
{
    // Encoding 1 is UTF-8 and 0 is single-byte; 2 and -1 decode to nothing. F0 9F 98 80 is
    // U+1F600: less 0x10000 that leaves 0xF600, whose upper ten bits give 0xD83D and lower ten
    // 0xDE00. In single-byte mode 0xE9 is read as a signed char, -23, and widens to 0xFFE9, while
    // 0x7F stays as it is. Some literals are split in two because a hex escape would swallow a
    // following letter such as "b".
    const std::vector<DecodeCase> cases = {
        {"abc", 1, u"abc"},
        {"\xC3\xA9", 1, Units({0x00E9})},
        {"\xF0\x9F\x98\x80", 1, Units({0xD83D, 0xDE00})},
        {"\xF4\x8F\xBF\xBF", 1, Units({0xDBFF, 0xDFFF})}, // U+10FFFF
        {"\xDF\xBF", 1, Units({0x07FF})},
        {"\xE0\xA0\x80", 1, Units({0x0800})},
        // Ill-formed UTF-8 by the shared decoder's rule: one U+FFFD for each
        // maximal ill-formed part.
        {"\xED\xA0\x80", 1, Units({0xFFFD, 0xFFFD, 0xFFFD})}, // an encoded surrogate
        {"\xC0\xAF", 1, Units({0xFFFD, 0xFFFD})},              // an overlong "/" is no "/"
        {"x\xC3", 1, Units({'x', 0xFFFD})},                     // a form cut off by the end
        {"\xF0\x9F\x98", 1, Units({0xFFFD})},
        {"a\xFF" "b", 1, Units({'a', 0xFFFD, 'b'})},            // no form starts with 0xFF
        {"\xC3" "A", 1, Units({0xFFFD, 'A'})},                  // a lead byte without its continuation
        {"\xE9", 0, Units({0xFFE9})},         // single-byte: sign-extended
        {"A\x80\x7F", 0, Units({0x41, 0xFF80, 0x7F})},
        {"abc", 2, u""},
        {"abc", -1, u""},
    };
    for (const DecodeCase &c : cases) {
        const ZLQString s(c.bytes, static_cast<ZLQString::ZLQCharEncodingType>(c.encoding));
        EXPECT_EQ(static_cast<const std::u16string &>(s), c.units) << c.bytes << " encoding " << c.encoding;
    }
    // A null pointer is accepted by both constructors and gives an empty string.
    EXPECT_TRUE(ZLQString(nullptr, ZLQString::ZLQ_ENCODING_UTF8).empty());
    EXPECT_TRUE(ZLQString(static_cast<const wchar_t *>(nullptr)).empty());
}

TEST(ZLQStringTest, EncodesUtf8IncludingPairsAndLoneSurrogates)
{
    // A lone surrogate is written as a three-byte form of its own, for example 0xD800 as ED A0 80.
    // The decoder turns those bytes into three U+FFFD, so such text does not survive a round trip.
    // The last row needs an explicit length because its text starts with a zero byte.
    const std::vector<std::pair<std::u16string, std::string>> cases = {
        {u"abc", "abc"},
        {Units({0x00E9}), "\xC3\xA9"},
        {Units({0x07FF}), "\xDF\xBF"},
        {Units({0x0800}), "\xE0\xA0\x80"},
        {Units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
        {Units({0xD800}), "\xED\xA0\x80"},                       // lone high surrogate
        {Units({0xDE00, 0xD83D}), "\xED\xB8\x80\xED\xA0\xBD"},    // wrong order: two lone units
        {Units({0xD83D, 0x0041}), "\xED\xA0\xBD" "A"},
        {Units({0xFFFF}), "\xEF\xBF\xBF"},
        {Units({0x0000, 0x0041}), std::string("\0A", 2)},
    };
    for (const auto &[units, bytes] : cases)
        EXPECT_EQ(ZLQString(units).GetUTF8String(), bytes);
    // Round trip of a four-byte form.
    EXPECT_EQ(U8("\xF0\x9F\x98\x80").GetUTF8String(), "\xF0\x9F\x98\x80");
}

TEST(ZLQStringTest, WideTextKeepsLowSixteenBitsAndPairsStaySeparate)
{
    // Each wide character is cut to its low 16 bits, not turned into a pair: 0x1F600 becomes
    // 0xF600 and 0x10041 becomes 0x0041, the letter A.
    const wchar_t wide[] = {L'a', static_cast<wchar_t>(0x1F600), static_cast<wchar_t>(0x10041), 0};
    EXPECT_EQ(static_cast<const std::u16string &>(ZLQString(wide)), Units({u'a', 0xF600, 0x0041}));
    const std::wstring back = ZLQString(Units({0xD83D, 0xDE00})).GetWstring();
    // The way back does not join a pair either: two units give two wide characters.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], static_cast<wchar_t>(0xD83D));
    EXPECT_EQ(back[1], static_cast<wchar_t>(0xDE00));
}

TEST(ZLQStringTest, CopyStopsAtZeroUnitButAssignmentKeepsAll)
{
    // Construction from a std::u16string keeps the zero unit, but the copy constructor stops at
    // it, leaving "a". Passing such a string by value therefore shortens it; assignment keeps all
    // three units.
    const ZLQString withZero(Units({u'a', 0, u'b'}));
    const ZLQString copied(withZero);
    EXPECT_EQ(static_cast<const std::u16string &>(copied), u"a");
    ZLQString assigned;
    assigned = withZero;
    EXPECT_EQ(assigned.size(), 3u);
}

TEST(ZLQStringTest, GetCStringCopiesOrRefuses)
{
    ZLQString s = U8("h\xC3\xA9");
    char buffer[8];
    // The length goes in as the size of the buffer and comes out as the number of bytes in the
    // text, without the zero byte. A return of 0 means copied, 1 means refused.
    unsigned long length = sizeof buffer;
    EXPECT_EQ(s.GetCString(buffer, length), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(buffer, "h\xC3\xA9");

    // Exactly the text plus its zero byte fits.
    char exact[4];
    length = sizeof exact;
    EXPECT_EQ(s.GetCString(exact, length), 0);
    EXPECT_EQ(length, 3u);

    // Too small: refused, nothing written.
    char small[3] = {'x', 'x', 'x'};
    length = sizeof small;
    EXPECT_EQ(s.GetCString(small, length), 1);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(small, 3), "xxx");

    length = 0;
    EXPECT_EQ(s.GetCString(buffer, length), 1);
    length = 8;
    EXPECT_EQ(s.GetCString(nullptr, length), 1);
}

TEST(ZLQStringTest, ContainsAnyAndCharacterChecks)
{
    const ZLQString s = U8("abc");
    // The second argument is the position where the search starts. In "abc", looking for "a" from
    // 1 fails, while "xc" from 2 succeeds because one character of the set is enough. An empty set
    // matches nothing.
    EXPECT_FALSE(s.ContainsAny(ZLQString(), 0));
    EXPECT_FALSE(s.ContainsAny(U8("c"), 3));
    EXPECT_TRUE(s.ContainsAny(U8("xc"), 2));
    EXPECT_FALSE(s.ContainsAny(U8("a"), 1));
    EXPECT_EQ(ZLQString::GetNPos(), std::u16string::npos);

    // An empty name is refused, and so are the colon and the percent sign; blanks and dots are
    // allowed.
    EXPECT_FALSE(ZLQString().IsPermissableFileName());
    EXPECT_FALSE(U8("a:b").IsPermissableFileName());
    EXPECT_FALSE(U8("a%b").IsPermissableFileName());
    EXPECT_TRUE(U8("file.txt").IsPermissableFileName());
    EXPECT_TRUE(U8("my file").IsPermissableFileName());
    // This check is stricter than the one for file names: an underscore already counts as special,
    // while letters, digits, blanks and tabs do not.
    EXPECT_TRUE(U8("a_b").ContainsSpecialCharacters());
    EXPECT_TRUE(U8("a\\b").ContainsSpecialCharacters());
    EXPECT_FALSE(U8("a b\tc1").ContainsSpecialCharacters());
}

TEST(ZLQStringTest, SubStringAndSubStrings)
{
    const ZLQString s = U8("hello");
    EXPECT_EQ(s.SubString(1, 3), "ell");
    EXPECT_EQ(s.SubString(2, ZLQString::GetNPos()), "llo");
    // A start equal to the length is still valid and gives an empty text; one step further throws,
    // unless the string itself is empty.
    EXPECT_EQ(s.SubString(5, 2), "");
    EXPECT_THROW(s.SubString(6, 1), std::out_of_range);
    EXPECT_EQ(ZLQString().SubString(10, 1), ""); // empty: never raises

    std::vector<ZLQString> pieces{U8("keep")};
    // Pieces are appended to the vector, and the empty ones between or around separators are
    // dropped, so ",a,,b," adds just "a" and "b".
    EXPECT_TRUE(U8(",a,,b,").SubStrings(U8(","), pieces));
    ASSERT_EQ(pieces.size(), 3u); // not cleared first
    EXPECT_EQ(pieces[1], "a");
    EXPECT_EQ(pieces[2], "b");

    std::vector<ZLQString> multi;
    // Each character of the first argument is a separator by itself, so "; " in the text is two
    // separators in a row and yields no empty piece.
    EXPECT_TRUE(U8("k1=v1; k2").SubStrings(U8("=; "), multi));
    ASSERT_EQ(multi.size(), 3u);
    EXPECT_EQ(multi[2], "k2");

    std::vector<ZLQString> none;
    // Without separators the call reports false and adds nothing, not even the whole text.
    EXPECT_FALSE(U8("a,b").SubStrings(ZLQString(), none));
    EXPECT_TRUE(none.empty());
}

TEST(ZLQStringTest, TrimWhiteSpaces)
{
    const ZLQString blank = U8(" ");
    EXPECT_EQ(U8("  x y  ").TrimWhiteSpaces(blank), "x y");
    EXPECT_EQ(U8("   ").TrimWhiteSpaces(blank), "");
    EXPECT_EQ(U8("\t\n ab\r\n").TrimWhiteSpaces(U8(" \t\r\n")), "ab");
    // Trimming works on whole units, so the two UTF-8 bytes of the accented letter cannot be
    // split. The argument is a set of characters, not a fixed sequence.
    EXPECT_EQ(U8("--\xC3\xA9--").TrimWhiteSpaces(U8("-")), "\xC3\xA9");
    const ZLQString original = U8(" keep ");
    // Works on a const string: the trimmed text is the return value and the object keeps its
    // blanks.
    original.TrimWhiteSpaces(blank);
    EXPECT_EQ(original, " keep ");
}

TEST(ZLQStringTest, ReplaceAllRestartsFromTheBeginning)
{
    struct Case {
        const char *text, *find, *replacement, *result;
    };
    // After a replacement the search starts again from the beginning, so "aabb" without "ab"
    // becomes "ab" and then "", where a single pass would stop at "ab". If the replacement
    // contains the searched text, that would never end, so each occurrence is replaced once: "aaa"
    // becomes "aaaaaa". An empty search text changes nothing.
    const Case cases[] = {
        {"aabb", "ab", "", ""},
        {"a.b.c", ".", "/", "a/b/c"},
        {"xyz", "", "q", "xyz"},
        {"abc", "d", "e", "abc"},
        {"aaa", "a", "aa", "aaaaaa"},  // replacement holds the text: each once, and it ends
        {"ab", "ab", "xaby", "xaby"},
        {"%20%20", "%20", " ", "  "},
    };
    for (const Case &c : cases) {
        ZLQString s = U8(c.text);
        ZLQString &result = s.ReplaceAll(U8(c.find), U8(c.replacement));
        // The string is changed in place and returned by reference, so calls can be chained.
        EXPECT_EQ(&result, &s);
        EXPECT_EQ(s, c.result) << c.text << " / " << c.find;
    }
}

TEST(ZLQStringTest, AppendsNumbers)
{
    ZLQString s = U8("n=");
    EXPECT_EQ(s.AppendNumber(-5), 0);
    EXPECT_EQ(s, "n=-5");

    ZLQString u;
    u.AppendUNumber(4294967295u);
    EXPECT_EQ(u, "4294967295");

    ZLQString f;
    f.AppendNumber(5, U8("%03d"));
    EXPECT_EQ(f, "005");

    ZLQString big;
    // This value is 2 to the power of 40, too large for 32 bits, so it shows that the long long
    // overload keeps the upper part.
    big.AppendNumber(1099511627776LL);
    EXPECT_EQ(big, "1099511627776");

    ZLQString ubig;
    ubig.AppendUNumber(18446744073709551615ULL);
    EXPECT_EQ(ubig, "18446744073709551615");

    ZLQString neg;
    // Written as a subtraction because 9223372036854775808 does not fit a long long literal.
    neg.AppendNumber(-9223372036854775807LL - 1);
    EXPECT_EQ(neg, "-9223372036854775808");

    ZLQString hex;
    hex.AppendNumber(255LL, U8("0x%04llX"));
    EXPECT_EQ(hex, "0x00FF");

    // A format that cannot take one integer appends nothing and does not crash.
    ZLQString bad = U8("x");
    // A refused format also returns 0, so the return value does not tell a caller that nothing was
    // appended.
    EXPECT_EQ(bad.AppendNumber(1, U8("%s")), 0);
    EXPECT_EQ(bad.AppendNumber(1, U8("%d %d")), 0);
    EXPECT_EQ(bad.AppendNumber(1LL, U8("%*d")), 0);
    EXPECT_EQ(bad, "x");

    // The 32-bit form holds at most 99 bytes of output.
    ZLQString wide;
    wide.AppendNumber(7, U8("%200d"));
    EXPECT_EQ(wide.size(), 99u);
}

TEST(ZLQStringTest, ParsesNumbers)
{
    EXPECT_EQ(U8("ff").GetIntValue(std::hex), 255);
    // Parsing stops at the first character that does not belong to the number, here the blank
    // after "c", and keeps what was read so far.
    EXPECT_EQ(U8("c zz").GetIntValue(std::hex), 12);
    EXPECT_EQ(U8("  12abc").GetIntValue(std::dec), 12);
    EXPECT_EQ(U8("17").GetIntValue(std::oct), 15);
    EXPECT_EQ(ZLQString().GetIntValue(std::dec), 0);
    // Text without a leading number gives 0, which a caller cannot tell from a real "0".
    EXPECT_EQ(U8("x1").GetIntValue(std::dec), 0);
    // The value is above the int range and wraps around: all 32 bits set read as -1.
    EXPECT_EQ(U8("4294967295").GetIntValue(std::dec), -1);
    EXPECT_DOUBLE_EQ(U8("abc").GetDoubleValue(), 0.0);
    EXPECT_DOUBLE_EQ(U8(" 2.5e2xyz").GetDoubleValue(), 250.0);
}

TEST(ZLQStringTest, FreeOperatorsDecodeUtf8AndWide)
{
    const ZLQString e = U8("\xC3\xA9");
    // The narrow literal is decoded before comparing: its two bytes match the single unit 0x00E9.
    EXPECT_TRUE(e == "\xC3\xA9");
    EXPECT_TRUE("\xC3\xA9" == e);
    EXPECT_FALSE(e == "e");
    EXPECT_TRUE(ZLQString(L"abc") == L"abc");
    EXPECT_TRUE(L"abc" == ZLQString(L"abc"));
    EXPECT_FALSE(ZLQString(L"abc") == L"ab");

    const ZLQString mid = U8("b");
    EXPECT_EQ("a" + mid, "ab");
    EXPECT_EQ(mid + "\xC3\xA9", "b\xC3\xA9");
    EXPECT_EQ(L"a" + mid, "ab");
    EXPECT_EQ(mid + L"c", "bc");
    EXPECT_EQ(mid, "b"); // operands unchanged

    ZLQString acc = U8("x");
    ZLQString &r = (acc += "\xC3\xA9");
    EXPECT_EQ(&r, &acc);
    EXPECT_EQ(acc, "x\xC3\xA9");
}

} // namespace
