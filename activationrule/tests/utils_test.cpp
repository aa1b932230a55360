/*
 * Exercises the free helpers around the string classes: environment queries, number formatting
 * into fixed buffers, splitting of lists and command lines, and decoding of UTF-16 text. Several
 * tests walk a table of inputs and expected results, with narrow() turning SPString lists into
 * standard strings for the comparison. Result lists are reused between calls, so the tests also
 * show whether a helper replaces, empties or keeps what the caller's list held before.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "activationrule/sp_utils.h"
#include "test_support.h"

namespace {

// Comparing standard strings is case-sensitive whatever compare mode the elements carry.
std::vector<std::string> narrow(const std::vector<SPString> &list)
{
    return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

TEST(SupportUtilities, SmallQueries)
{
    EXPECT_EQ(SPGetDefaultLanguage(), "en");
    EXPECT_EQ(SPNoOperation(), 0);
    EXPECT_EQ(SPIsRoot(), ::geteuid() == 0);

    // Standard input not a terminal.
    int saved = ::dup(0);
    // The duplicate in saved keeps the real standard input open while descriptor 0 points to the
    // null device.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // A failed EXPECT carries on, so the dup2 that restores standard input still runs; leaving the
    // test here would change the input of later tests in the process.
    EXPECT_EQ(SPGetTerminalWidth(), 80);
    ::dup2(saved, 0);
    ::close(saved);
    ::close(devnull);
}

TEST(SupportUtilities, NumberTexts)
{
    EXPECT_EQ(SPWideToLong(nullptr), -1);
    EXPECT_EQ(SPWideToLong(L"6047"), 6047);
    EXPECT_EQ(SPWideToLong(L"123456789"), 1234567);  // seven characters at most
    EXPECT_EQ(SPWideToLong(L"x"), 0);

    char small[4];
    // Three digits and the terminator fill the four bytes.
    SPIntToText(123456, small, sizeof small);
    EXPECT_STREQ(small, "123");  // cut to the buffer, never past it
    char buffer[16];
    SPIntToText(-42, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "-42");
    SPFloatToText(buffer, sizeof buffer, 2.25f);
    // 2.25 is exact in binary, so one decimal is a tie, and the even digit is expected.
    EXPECT_STREQ(buffer, "2.2");
    // With no buffer these two calls must simply return; there is no result to check, only that
    // nothing is written.
    SPIntToText(1, nullptr, 0);
    SPFloatToText(nullptr, 0, 1.0f);
    // Success is 0 here, not the number of characters as with snprintf.
    EXPECT_EQ(SPFormat(buffer, sizeof buffer, "%s-%d", "ab", 7), 0);
    EXPECT_STREQ(buffer, "ab-7");
}

TEST(SupportUtilities, Utf16ToUtf8)
{
    struct Case {
        std::string input;
        std::string expected;
        std::size_t capacity;
    };
    // For the pair D83D DE00 the code point is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four
    // bytes in UTF-8. Literals are split before "A" because it would otherwise be read as another
    // digit of the hex escape.
    const Case cases[] = {
        {std::string("\xFF\xFE\xE9\x00", 4), "\xC3\xA9", 16},                          // U+00E9
        {std::string("\xFF\xFE" "A\x00", 4), "A", 16},
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80", 16},          // surrogate pair
        {std::string("\xFF\xFE\xAC\x20", 4), "\xE2\x82\xAC", 16},                      // U+20AC
        {std::string("A\x00" "B\x00", 4), "", 16},                                     // no mark
        {std::string("\xFF\xFE", 2), "", 16},                                          // only the mark
        {std::string("\xFF\xFE\x3D\xD8", 4), "", 16},                                  // high surrogate at the end
        {std::string("\xFF\xFE\xE9\x00", 4), "", 1},                                   // does not fit
        {std::string("\xFF\xFE" "A\x00" "B", 5), "A", 16},                             // odd length
    };
    for (const Case &c : cases) {
        const unsigned char *in = reinterpret_cast<const unsigned char *>(c.input.data());
        unsigned char out[16] = {};
        // The converter gets the address of op and could move it, so the result is read from out
        // itself.
        unsigned char *op = out;
        const std::size_t n = SPUTF16ToUTF8(&in, c.input.size(), &op, c.capacity);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), c.expected);
    }
    unsigned char out[4];
    unsigned char *op = out;
    EXPECT_EQ(SPUTF16ToUTF8(nullptr, 4, &op, 4), 0u);
}

TEST(SupportUtilities, Splitters)
{
    // The stale entry must be gone after the call: Split replaces the list and does not append.
    std::vector<SPString> list{SPString("stale")};
    Split(",,a,b,,c,", SPString(","), list);
    EXPECT_EQ(narrow(list), (std::vector<std::string>{"a", "b", "c"}));
    Split(nullptr, SPString(","), list);
    EXPECT_TRUE(list.empty());
    // The separator argument is a set of characters: both the semicolon and the blank split.
    SPString("x;y z").Split(SPString("; "), list);
    EXPECT_EQ(narrow(list), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(list[0].GetCompareMode(), 1);

    std::vector<SPUString> wide;
    // Only the line feed splits, so the carriage return stays at the end of each piece, and the
    // empty line is dropped.
    Split(L"MessageId=1\r\n\nLanguage=en\r\n", SPUString(L"\n"), wide);
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0], SPUString(L"MessageId=1\r"));

    // An empty string ends the list, so "three" behind the double NUL is not reached.
    SplitMultiString("one\0two\0\0three\0", list);
    EXPECT_EQ(narrow(list), (std::vector<std::string>{"one", "two"}));
    SplitMultiString("\0x\0", list);
    EXPECT_TRUE(list.empty());
    SPString(std::string("a\0bb", 4)).SplitMultiString(list);
    EXPECT_EQ(narrow(list), (std::vector<std::string>{"a", "bb"}));
    std::vector<SPUString> wlist;
    SplitMultiString(L"p\0q\0\0", wlist);
    EXPECT_EQ(wlist.size(), 2u);
}

TEST(SupportUtilities, SplitCommandLine)
{
    struct Case {
        const char *line;
        std::vector<std::string> tokens;
    };
    // Blanks inside quotes do not split, and the quotes stay in the token. An open quote is closed
    // at the end of the line. A quoted /passthrough= value takes the whole rest of the line, while
    // an unquoted one ends at the blank. Two blanks before a quote yield an empty token, though
    // two blanks before a plain word do not.
    const Case cases[] = {
        {"-q -f  -r", {"-q", "-f", "-r"}},
        {"-q -log=\"my log.txt\" -r", {"-q", "-log=\"my log.txt\"", "-r"}},
        {"-q /passthrough=\"a b\" -x", {"-q", "/passthrough=\"a b\" -x"}},
        {"-q /passthrough=a b", {"-q", "/passthrough=a", "b"}},
        {"-q -log=\"open end", {"-q", "-log=\"open end\""}},
        {"-a  \"x y\"", {"-a", "", "\"x y\""}},
    };
    for (const Case &c : cases) {
        std::vector<SPString> list;
        SPString(c.line).SplitCommandLine(list);
        EXPECT_EQ(narrow(list), c.tokens) << c.line;
    }
    // An empty command line leaves the list as it was, unlike Split, which empties it for a null
    // text.
    std::vector<SPString> kept{SPString("kept")};
    SPString().SplitCommandLine(kept);
    EXPECT_EQ(kept.size(), 1u);
}

TEST(SupportUtilities, UnicodeFileReader)
{
    TempCwd cwd;
    // U+0A0D has the high byte 0x0A: decoded as one character, nothing shifts.
    write_bytes("u.txt", utf16le("a\r\nb\xE0\xA8\x8D" "c\xC2\xAE"));
    EXPECT_EQ(narrow_chars(SPReadUnicodeFile("u.txt")), "a\r\nb\xE0\xA8\x8D" "c\xC2\xAE");
    EXPECT_TRUE(SPReadUnicodeFile("missing.txt").empty());
}

TEST(SupportUtilities, UnicodeDecodingOfOddUnits)
{
    struct Case {
        std::string bytes;  // UTF-16LE after its mark
        std::string utf8;
    } cases[] = {
        {std::string("A\0\0\0B\0", 6), "AB"},                                 // NUL characters are left out
        {std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},             // a surrogate pair
        {std::string("\x3D\xD8" "A\0", 4), "\xEF\xBF\xBD" "A"},              // high surrogate, no low one
        {std::string("\x00\xDE", 2), "\xEF\xBF\xBD"},                        // lone low surrogate
        {"\x3D\xD8", "\xEF\xBF\xBD"},                                         // high surrogate at the end
        {std::string("A\0B", 3), "A"},                                        // a last odd byte is dropped
    };
    // The mark is put in front here because the table holds only the bytes after it. A broken
    // surrogate becomes U+FFFD, and the character after it survives.
    for (const Case &c : cases)
        EXPECT_EQ(narrow_chars(SPDecodeFileText("\xFF\xFE" + c.bytes)), c.utf8) << testing::PrintToString(c.bytes);
}
