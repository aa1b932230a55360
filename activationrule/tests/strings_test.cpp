/*
 * Checks the narrow SPString and the wide SPUString: comparison modes, trimming, cutting,
 * wrapping, number texts and conversion between the two widths. Each test builds its own strings,
 * so the tests share no state and run in any order. Inside a test the order of steps counts
 * wherever a string is changed in place, as by SetCompareMode, += or an assignment.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "activationrule/sp_string.h"

TEST(SPStringCompare, ModeOfTheLeftOperandDecides)
{
    SPString upper("ABC"), lower("abc");
    EXPECT_NE(upper, lower);
    // Mode 2 ignores case and belongs to this one object, so lower still compares case-sensitively
    // when it stands on the left.
    upper.SetCompareMode(2);
    EXPECT_EQ(upper, lower);
    EXPECT_NE(lower, upper);  // the left operand's mode 1 counts
    EXPECT_TRUE(lower == "abc");
    EXPECT_TRUE("abc" == lower);
    EXPECT_LT(SPString("a"), SPString("b"));
    EXPECT_GE(SPString("b"), SPString("b"));
    EXPECT_EQ(SPString::Compare(SPString("X"), SPString("x"), 2), 0);

    SPUString wide(L"Tag");
    wide.SetCompareMode(2);
    EXPECT_EQ(wide, SPUString(L"TAG"));
    EXPECT_NE(SPUString(L"TAG"), wide);
}

TEST(SPStringCompare, ComparisonStopsAtTheFirstNul)
{
    // The explicit length 4 keeps the NUL and the differing byte behind it; a plain literal would
    // end at the NUL and prove nothing.
    SPString a(std::string("ab\0x", 4)), b(std::string("ab\0y", 4));
    EXPECT_EQ(a, b);
}

TEST(SPStringModes, CopiesKeepTheModeNewTextsTakeOne)
{
    SPString s("  Some Text  ");
    s.SetCompareMode(2);
    EXPECT_EQ(SPString(s).GetCompareMode(), 2);
    EXPECT_EQ(s.SubString(2, 4).GetCompareMode(), 2);
    // Results of + and Trim start again at mode 1, so code that needs case-insensitive matching
    // has to set the mode after them.
    EXPECT_EQ((s + SPString("x")).GetCompareMode(), 1);
    EXPECT_EQ(s.Trim().GetCompareMode(), 1);
    SPString t;
    t = s;
    EXPECT_EQ(t.GetCompareMode(), 2);
    t = std::string("other");  // assignment from a standard string keeps the mode
    EXPECT_EQ(t.GetCompareMode(), 2);
}

TEST(SPStringText, TrimSubStringConcatenation)
{
    // Trim takes off blanks only: the last blank goes, and the tab before it stays.
    EXPECT_EQ(SPString("  a b\t ").Trim(), "a b\t");
    EXPECT_EQ(SPString("\ta ").Trim(), "\ta");
    EXPECT_EQ(SPString("    ").Trim(), "");
    EXPECT_EQ(SPUString(L"  x  ").Trim(), SPUString(L"x"));

    SPString s("hello");
    EXPECT_EQ(s.SubString(-1, 3), "");
    EXPECT_EQ(s.SubString(5, 3), "");
    EXPECT_EQ(s.SubString(3, 10), "lo");
    // Start 5 equals the length and gives empty text; start 6 lies beyond it and throws.
    EXPECT_THROW(s.SubString(6, 1), std::out_of_range);

    SPString nul(std::string("ab\0c", 4));
    EXPECT_EQ((nul + SPString("d")).size(), 3u);  // left operand up to its NUL
    nul += SPString("d");
    EXPECT_EQ(nul.size(), 5u);

    SPString r("a.b.a");
    // Inserted text is not searched again, otherwise replacing "a" by "aa" would never end.
    r.ReplaceAll("a", "aa");
    EXPECT_EQ(r, "aa.b.aa");
}

TEST(SPStringText, WrapTurnsBlanksIntoLineBreaks)
{
    // Each break replaces one blank, so the length stays the same, and a word longer than the
    // width remains whole.
    EXPECT_EQ(SPString("a b c dddddddddd").Wrap(4), "a\nb\nc\ndddddddddd");
    EXPECT_EQ(SPUString(L"a b c dddddddddd").Wrap(4), SPUString(L"a\nb\nc\ndddddddddd"));
    EXPECT_EQ(SPString("short text").Wrap(40), "short text");
    EXPECT_EQ(SPString("nospaces-here").Wrap(3), "nospaces-here");
    EXPECT_EQ(SPString("one two three four").Wrap(9), "one two\nthree\nfour");
}

TEST(SPStringNumbers, Formats)
{
    EXPECT_EQ(SPString(std::uint32_t{10}), "000A");
    EXPECT_EQ(SPString(std::uint64_t{0x12345}), "12345");
    EXPECT_EQ(SPString(1.5f), "1.500000");
    EXPECT_EQ(SPUString(std::int32_t{7}), SPUString(L"0007"));
    EXPECT_EQ(SPUString(std::int32_t{-7}), SPUString(L"-0007"));
    EXPECT_EQ(SPUString(std::uint32_t{255}), SPUString(L"00FF"));
    SPString s;
    s = 2.25;
    EXPECT_EQ(s, "2.250000");
}

TEST(SPStringConversions, WidthsAndNulls)
{
    EXPECT_THROW(SPString(static_cast<const char *>(nullptr)), std::logic_error);
    EXPECT_THROW(SPUString(static_cast<const wchar_t *>(nullptr)), std::logic_error);
    EXPECT_THROW(SPUString(static_cast<const char *>(nullptr)), std::logic_error);
    EXPECT_EQ(SPString(static_cast<const wchar_t *>(nullptr)), "");
    EXPECT_EQ(SPString(L"ascii"), "ascii");
    EXPECT_EQ(SPUString("ascii"), SPUString(L"ascii"));
    // Non-ASCII bytes go to wide text and back unchanged (UTF-8 registered sign).
    EXPECT_EQ(std::string(SPString(SPUString(std::string("\xC2\xAE")).c_str())), "\xC2\xAE");

    wchar_t buffer[8];
    // The capacity includes the terminator: four characters need five places.
    EXPECT_EQ(SPString("1234").ToWide(buffer, 4), nullptr);
    EXPECT_EQ(SPString("1234").ToWide(nullptr, 8), nullptr);
    ASSERT_NE(SPString("1234").ToWide(buffer, 5), nullptr);
    EXPECT_STREQ(buffer, L"1234");

    EXPECT_EQ(SPUString().HexValue(), -1);
    EXPECT_EQ(SPUString(L"1A").HexValue(), 26);
    EXPECT_EQ(SPUString(L"zz").HexValue(), 0);

    std::ostringstream out;
    out << SPString("n") << SPUString(L"w");
    EXPECT_EQ(out.str(), "nw");
}
