#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/tests/test_support.h"

TEST(PathUtils, JoinPathFollowsThePlatformRule)
{
    struct Case {
        const char *base;
        const char *component;
        const char *expected;
    } cases[] = {
        {"/tmp", "abc", "/tmp/abc"},
        {"/tmp/", "abc", "/tmp/abc"},
        {"/tmp", "/etc", "/etc"},
        {"", "abc", "abc"},
        {"/opt/corvane", "a/b", "/opt/corvane/a/b"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(join_path(c.base, c.component), c.expected) << c.base << " + " << c.component;
}

TEST(PathUtils, PathIntoTextRefusesInvalidUtf8)
{
    EXPECT_EQ(path_into_text("/tmp/\xC3\xA9t\xC3\xA9"), "/tmp/\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(path_into_text("/tmp/\xFF"), "");
    EXPECT_EQ(join_path("/tmp", "\xC3"), "");
}

TEST(PathUtils, TrimLineEnd)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"abc\r\n", "abc"}, {"abc\n", "abc"}, {"abc\r", "abc\r"}, {"abc\n\n", "abc\n"},
        {"\n", ""},         {"", ""},         {"abc\r\r\n", "abc\r"},
    };
    for (const Case &c : cases) {
        std::string text = c.in;
        trim_line_end(text);
        EXPECT_EQ(text, c.out);
    }
}

TEST(PathUtils, PathNotExistsFollowsLinks)
{
    ScratchDir dir;
    EXPECT_FALSE(path_not_exists(dir.str()));
    EXPECT_TRUE(path_not_exists(dir.file("missing")));
    EXPECT_TRUE(path_not_exists(""));
    std::filesystem::create_symlink(dir.file("missing"), dir.file("dangling"));
    EXPECT_TRUE(path_not_exists(dir.file("dangling")));
}

TEST(PathUtils, ExecutableAndCurrentDirectory)
{
    EXPECT_EQ(executable_file_name(), "cm_selfextractable_tests");
    EXPECT_EQ(current_directory_text(), std::filesystem::current_path().string());
#if defined(CORVANE_DEBUG_PACKAGE)
    EXPECT_FALSE(is_release_build());
#else
    EXPECT_TRUE(is_release_build());
#endif
}

#include <fcntl.h>

#include <cstdio>

#include "cm_selfextractable/cm_common_utility/self_executable.h"
#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"

TEST(SelfExecutableHandle, OpensTheRunningProgramCloseOnExec)
{
    open_self_executable();
    SelfExecutable::Lock self = SelfExecutable::instance().lock();
    ASSERT_GE(self.descriptor(), 0);
    EXPECT_EQ(std::filesystem::path(self.path()).filename(), "cm_selfextractable_tests");
    EXPECT_TRUE(::fcntl(self.descriptor(), F_GETFD) & FD_CLOEXEC);
}

TEST(TextUtils, Utf8CheckAndLowerCasing)
{
    EXPECT_TRUE(textcodec::is_valid_utf8("plain \xC3\xA9"));
    EXPECT_FALSE(textcodec::is_valid_utf8("\xC0\xAF"));         // overlong
    EXPECT_FALSE(textcodec::is_valid_utf8("\xED\xA0\x80"));     // surrogate
    EXPECT_FALSE(textcodec::is_valid_utf8("\xE2\x82"));         // cut short
    EXPECT_EQ(textcodec::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"--HELP", "--help"},
        {"-\xC3\x84", "-\xC3\xA4"},                          // A with diaeresis
        {"-\xC4\xB0", "-i\xCC\x87"},                         // capital I with dot above
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},            // final sigma
        {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},            // sigma not at the end
        {"-\xFFX", "-\xFFx"},                                // invalid bytes kept
    };
    for (const Case &c : cases)
        EXPECT_EQ(lowercase_text(c.in), c.out) << c.in;
}

TEST(TextUtils, DocumentLogTextIsUtf8WithControlsEscaped)
{
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        const char *text;
    } cases[] = {
        {"<a>caf\xc3\xa9</a>\r\n\t", "<a>caf\xc3\xa9</a>\r\n\t"},
        {"\xef\xbb\xbf<a/>", "<a/>"},
        {"\xff\xfe<\0a\0/\0>\0"s, "<a/>"},
        {"\xfe\xff\0<\0a\0\x07\0>"s, R"(<a\u{7}>)"},
        {"a\0b\x1b[31m\x7f\xc2\x85"
         "c"s,
         R"(a\u{0}b\u{1b}[31m\u{7f}\u{85}c)"},
        {"bad \xff\xc3", "bad \xef\xbf\xbd\xef\xbf\xbd"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(document_log_text(c.bytes), c.text) << debug_quoted(c.bytes);
}

TEST(TextUtils, DocumentLogTextEscapesLayoutCharactersAndBareCarriageReturns)
{
    using namespace std::string_literals;
    // A carriage return of its own would let the text after it overwrite
    // the line on a terminal; one before a line feed ends a line as before.
    struct Case {
        std::string bytes;
        const char *text;
    } cases[] = {
        {"<a>junk\rExit Code = 0 (Success)</a>", R"(<a>junk\u{d}Exit Code = 0 (Success)</a>)"},
        {"a\r\nb\r\r\nc\r", "a\r\nb\\u{d}\r\nc\\u{d}"},
        {"\n\r", "\n\\u{d}"},
        {"\xff\xfe"
         "a\0\r\0b\0\r\0\n\0"s,
         "a\\u{d}b\r\n"},
        // Kept: other characters beyond ASCII.
        {"caf\xc3\xa9 \xe6\xbc\xa2 \xef\xbf\xbd", "caf\xc3\xa9 \xe6\xbc\xa2 \xef\xbf\xbd"},
        // A byte-order mark at the start is the encoding's; inside, it is text.
        {"\xef\xbb\xbfx\xef\xbb\xbfy", R"(x\u{feff}y)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(document_log_text(c.bytes), c.text) << debug_quoted(c.bytes);
    const char32_t layout[] = {0x061C, 0x200B, 0x200E, 0x200F, 0x2028, 0x2029, 0x202A, 0x202B,
                               0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069, 0xFEFF};
    for (char32_t c : layout) {
        std::string bytes = "<a x=\"";
        textcodec::append_utf8(bytes, c);
        bytes += "\"/>";
        char expected[32];
        std::snprintf(expected, sizeof expected, "<a x=\"\\u{%x}\"/>", static_cast<unsigned>(c));
        EXPECT_EQ(document_log_text(bytes), expected);
    }
}

TEST(TextUtils, OneRuleForOutsideTextOnTheConsoleAndInTheLogs)
{
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char *logged; // log_text
        const char *quoted; // debug_quoted
    } cases[] = {
        // A member name with a right-to-left override and the C1 control
        // CSI (U+009B), which a terminal may take for the start of an
        // escape sequence.
        {"payload/fw\u202Egpj.exe\u009B2J", R"(payload/fw\u{202e}gpj.exe\u{9b}2J)",
         R"("payload/fw\u{202e}gpj.exe\u{9b}2J")"},
        // Every C1 control; NEL among them.
        {"a\u0080b\u0085c\u009Fd", R"(a\u{80}b\u{85}c\u{9f}d)", R"("a\u{80}b\u{85}c\u{9f}d")"},
        // Zero-width, line and paragraph separators, marks, isolates, BOM.
        {"\u200B\u2028\u2029\u200E\u200F\u061C\u2066\u2069\uFEFF",
         R"(\u{200b}\u{2028}\u{2029}\u{200e}\u{200f}\u{61c}\u{2066}\u{2069}\u{feff})",
         R"("\u{200b}\u{2028}\u{2029}\u{200e}\u{200f}\u{61c}\u{2066}\u{2069}\u{feff}")"},
        // Bytes that are not UTF-8: each byte of an ill-formed sequence as
        // \x{hh}; the 8-bit CSI byte on its own, a cut sequence, an
        // overlong form, an encoded surrogate, bytes that never start one.
        {"\x9B"
         "2J",
         R"(\x{9b}2J)", R"("\x{9b}2J")"},
        {"a\xC3", R"(a\x{c3})", R"("a\x{c3}")"},
        {"\xC0\xAF/\xED\xA0\x80/\xFF\xFE", R"(\x{c0}\x{af}/\x{ed}\x{a0}\x{80}/\x{ff}\x{fe})",
         R"("\x{c0}\x{af}/\x{ed}\x{a0}\x{80}/\x{ff}\x{fe}")"},
        // C0 controls and DEL; tab, line feed and CR LF kept in a log, a
        // carriage return of its own escaped; the quoted form's own escapes.
        {"\x1B[2J\x7F\0"s, R"(\u{1b}[2J\u{7f}\u{0})", R"("\u{1b}[2J\u{7f}\0")"},
        {"a\tb\r\nc\rd\"e\\", "a\tb\r\nc\\u{d}d\"e\\", R"("a\tb\r\nc\rd\"e\\")"},
        // Kept: text beyond ASCII that shows as itself.
        {"caf\u00E9 \u6F22 \uFFFD", "caf\u00E9 \u6F22 \uFFFD", "\"caf\u00E9 \u6F22 \uFFFD\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(log_text(c.text), c.logged) << debug_quoted(c.text);
        EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.logged;
        // The rule's own output passes it unchanged.
        EXPECT_EQ(log_text(log_text(c.text)), log_text(c.text)) << c.logged;
    }
}

TEST(TextUtils, OneLineTextsEscapeLineEndsAndTabs)
{
    // A name, a version or an argument is one line: its line feeds, tabs
    // and carriage returns are escaped as the other controls are, so that
    // it cannot start a line of its own; the rest of the rule holds.
    const struct {
        const char *text;
        const char *one_line;
    } cases[] = {
        {"payload/nl\nFAKE-LINE Update completed successfully.bin",
         R"(payload/nl\u{a}FAKE-LINE Update completed successfully.bin)"},
        {"a\tb\r\nc\rd", R"(a\u{9}b\u{d}\u{a}c\u{d}d)"},
        {"Demo\u202ENIB.exe\x1B[2J\u2028\x85", R"(Demo\u{202e}NIB.exe\u{1b}[2J\u{2028}\x{85})"},
        {"caf\u00E9 1.2.0", "caf\u00E9 1.2.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.one_line);
        EXPECT_EQ(one_line_text(c.text), c.one_line);
        EXPECT_EQ(shown_name(c.text), c.one_line);
        EXPECT_EQ(one_line_text(c.one_line), c.one_line);
    }
}

TEST(TextUtils, LongNamesAreCutWithAMarker)
{
    const std::string marker = "...[cut, 60000 bytes in all]";
    const std::string long_name = "payload/" + std::string(60000 - 8, 'a');
    EXPECT_EQ(shown_name(long_name), long_name.substr(0, kShownNameBytes) + marker);
    EXPECT_EQ(quoted_name(long_name), "\"" + long_name.substr(0, kShownNameBytes) + "\"" + marker);

    // Up to the limit nothing is cut.
    const std::string at_limit(kShownNameBytes, 'b');
    EXPECT_EQ(shown_name(at_limit), at_limit);
    EXPECT_EQ(quoted_name("m\u202E.bin"), R"("m\u{202e}.bin")");

    // The cut falls after the last whole character within the limit, and
    // what is shown is escaped by the rule.
    std::string name(kShownNameBytes - 1, 'c');
    name += "\u202E";
    name += std::string(100, 'd');
    const std::string expected =
        std::string(kShownNameBytes - 1, 'c') + "...[cut, " + std::to_string(name.size()) + " bytes in all]";
    EXPECT_EQ(shown_name(name), expected);
    name[kShownNameBytes - 2] = '\x9B';
    EXPECT_EQ(shown_name(name).substr(kShownNameBytes - 2, 9), R"(\x{9b}...)");

    // Any bound: a module's output as one line, cut where its bound says.
    EXPECT_EQ(bounded_one_line_text("ab\ncd\te", 4), R"(ab\u{a}c...[cut, 7 bytes in all])");
    EXPECT_EQ(bounded_one_line_text("ab\r\n", 4), R"(ab\u{d}\u{a})");
}

TEST(TextUtils, XmlEscapeWritesOnlyTheAskedEntities)
{
    const std::string raw = "a&b<c>d\"e'f\ng\rh\ti";
    struct Case {
        const char *also;
        const char *out;
    } cases[] = {
        {"", "a&amp;b&lt;c&gt;d\"e'f\ng\rh\ti"},
        {"\"'", "a&amp;b&lt;c&gt;d&quot;e&apos;f\ng\rh\ti"},
        {"\"\n\r\t", "a&amp;b&lt;c&gt;d&quot;e'f&#xA;g&#xD;h&#x9;i"},
        {"\"'\n\r", "a&amp;b&lt;c&gt;d&quot;e&apos;f&#xA;g&#xD;h\ti"},
        {"xyz", "a&amp;b&lt;c&gt;d\"e'f\ng\rh\ti"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(textcodec::xml_escape(raw, c.also), c.out) << c.also;
    EXPECT_EQ(textcodec::xml_escape(""), "");
}
