/*
 * Covers the file layer under the rule evaluation: SPModuleFile turns a file into text,
 * SPException carries its failures as a code and a message, and SPMessageFile looks up message
 * texts in a catalogue. The files are created inside a TempCwd and opened by relative name. A
 * catalogue's first read has effects beyond the object that made it, so the tests use a different
 * file name for each catalogue.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "activationrule/sp_module.h"
#include "test_support.h"

namespace {

// Turns the constructor's exception into a plain code that can be compared; 0 means the file
// loaded.
int load_error(const char *path)
{
    try {
        SPModuleFile file(path);
    } catch (const SPException &e) {
        return e.GetCode();
    }
    return 0;
}

}  // namespace

// A folder is reported as missing, not as an open failure. The open error is reserved here for a
// file that exists but whose permissions forbid reading.
TEST(SPModuleFile, MissingFolderAndUnreadablePaths)
{
    TempCwd cwd;
    std::filesystem::create_directory("folder");
    write_bytes("secret.txt", "x");
    ::chmod("secret.txt", 0);
    EXPECT_EQ(load_error("nothing-here.xml"), SP_ERROR_FILE_MISSING);
    EXPECT_EQ(load_error("folder"), SP_ERROR_FILE_MISSING);
    if (::geteuid() != 0) {  // root opens any file
        EXPECT_EQ(load_error("secret.txt"), SP_ERROR_FILE_OPEN);
    }
    try {
        SPModuleFile file("nothing-here.xml");
    } catch (const SPException &e) {
        EXPECT_TRUE(e.GetMessage().empty());  // no mc.txt here
        EXPECT_STREQ(e.GetMessageChars(), "");
    }
}

TEST(SPModuleFile, NarrowAndUtf16Files)
{
    TempCwd cwd;
    struct Case {
        const char *name;
        std::string bytes;
        bool unicode;
        std::string text;  // narrowed
    };
    // The flag tells UTF-16 from narrow input, and a UTF-8 mark does not set it although the mark
    // is dropped from the text. A mark with nothing after it still counts as UTF-16, while a lone
    // FF byte is narrow and becomes the replacement character. The NUL case needs an explicit
    // length, since the literal would otherwise end at the NUL; the loaded text does end there.
    const Case cases[] = {
        {"plain.xml", "<a>\r\n</a>", false, "<a>\r\n</a>"},
        {"nul.xml", std::string("ab\0cd", 5), false, "ab"},
        {"reg.xml", "<a t=\"\xC2\xAE\"/>", false, "<a t=\"\xC2\xAE\"/>"},  // bytes kept one per character
        {"wide.xml", utf16le("<a>\r\n</a>"), true, "<a>\r\n</a>"},
        {"latin.xml", utf16le("<a t=\"\xC3\xA9\"/>"), true, "<a t=\"\xC3\xA9\"/>"},  // decoded to UTF-8
        {"bom-only.xml", "\xFF\xFE", true, ""},
        {"one.xml", "\xFF", false, "\xEF\xBF\xBD"},  // ill-formed UTF-8 by the shared rule
        {"big.xml", "\xFE\xFF" + testsupport::utf16_bytes("<a t=\"\xC3\xA9\"/>", true), true, "<a t=\"\xC3\xA9\"/>"},
        {"mark8.xml", "\xEF\xBB\xBF<a/>", false, "<a/>"},
        {"empty.xml", "", false, ""},
    };
    for (const Case &c : cases) {
        write_bytes(c.name, c.bytes);
        SPModuleFile file(c.name);
        EXPECT_EQ(file.IsUnicode(), c.unicode) << c.name;
        EXPECT_EQ(narrow_chars(file.GetText()), c.text) << c.name;
        EXPECT_EQ(SPModuleFile::IsUnicodeFile(c.name), c.unicode) << c.name;
    }
    EXPECT_FALSE(SPModuleFile::IsUnicodeFile("missing"));
}

TEST(SPException, Forms)
{
    // The message can be given as narrow, wide or SPUString text and read back in either width,
    // whichever form it came in.
    SPException a(7, "narrow"), b(8, L"wide"), c(9, SPUString(L"obj"));
    EXPECT_EQ(a.GetCode(), 7);
    EXPECT_EQ(a.GetMessage(), SPUString(L"narrow"));
    EXPECT_EQ(b.GetMessageNarrow(), "wide");
    EXPECT_STREQ(c.GetMessageWide(), L"obj");
    EXPECT_STREQ(c.GetMessageChars(), "obj");
}

TEST(SPMessageFile, CatalogueRecordsSectionsAndArguments)
{
    TempCwd cwd;
    // A record runs from its MessageId line to a line with a single dot and may hold one section
    // per language. Number 42 appears twice to show which record is found.
    const std::string catalogue =
        "; a comment line\r\n"
        "MessageId=6047\r\n"
        "Language=en\r\n"
        "File %1 was not found.%nCheck the path.\r\n"
        "Language=de\r\n"
        "Datei %1 fehlt.\r\n"
        ".\r\n"
        "MessageId=42\r\n"
        "Language=en\r\n"
        "first\r\n"
        ".\r\n"
        "MessageId=42\r\n"
        "Language=en\r\n"
        "second\r\n"
        ".\r\n"
        "MessageId=7\r\n"
        "Language=en\r\n"
        "%1 and %2 and %1 and %10\r\n"
        ".\r\n"
        "MessageId=8\r\n"
        "Language=en\r\n"
        "line\r\n"
        ".dot line\r\n"
        "more\r\n"
        ".\r\n"
        "\r\n";
    write_bytes("cat.txt", utf16le(catalogue));

    SPMessageFile en("cat.txt", "");
    // The second argument is the number of inserts that follow. %1 takes the first insert and %n
    // becomes a line feed.
    EXPECT_EQ(en.GetMessage(6047, 1, L"a.xml"), SPUString(L"File a.xml was not found.\nCheck the path."));
    EXPECT_EQ(en.GetMessage(42, 0), SPUString(L"first"));  // the first record of a number wins
    // Only the first %1 is filled in. The second %1 stays as written, as does %2, which has no
    // insert, and %10 is not read as %1 followed by a zero.
    EXPECT_EQ(en.GetMessage(7, 1, L"X"), SPUString(L"X and %2 and %1 and %10"));
    EXPECT_EQ(en.GetMessage(8, 0), SPUString(L"linemore"));  // a "." line is never message text
    // An unknown number gives an empty text, not an exception.
    EXPECT_EQ(en.GetMessage(999, 0), SPUString());
    EXPECT_THROW(en.GetMessage(7, 1, static_cast<const wchar_t *>(nullptr)), std::logic_error);

    SPMessageFile de("cat.txt", "de");  // the later matching section wins
    EXPECT_EQ(de.GetMessage(6047, 1, L"b"), SPUString(L"Datei b fehlt."));
}

TEST(SPMessageFile, LineFeedsOnlyAndLaterFilesAreNotRead)
{
    TempCwd cwd;
    // Lines must end in CR LF; with bare line feeds the same record is not found.
    write_bytes("lf.txt", utf16le("MessageId=1\nLanguage=en\nhello\n.\n\n"));
    EXPECT_EQ(SPMessageFile("lf.txt", "en").GetMessage(1, 0), SPUString());

    // A catalogue missing when first asked for stays empty for the run.
    SPMessageFile early("late.txt", "en");
    write_bytes("late.txt", utf16le("MessageId=1\r\nLanguage=en\r\nhello\r\n.\r\n\r\n"));
    EXPECT_EQ(SPMessageFile("late.txt", "en").GetMessage(1, 0), SPUString());
}

TEST(SPMessageFile, SplitRecordsContinuesAcrossADotLineWithoutMessageId)
{
    // The first dot line is followed by B, not by a MessageId line, so the record goes on and
    // swallows number 2 as well. Dot lines are dropped, each kept line ends in a bare CR, and the
    // text after the last dot line is left out.
    const auto records = SPMessageFile::SplitRecords(
        SPUString(L"MessageId=1\r\nLanguage=en\r\nA\r\n.\r\nB\r\nMessageId=2\r\nLanguage=en\r\nC\r\n.\r\nlast\r\n"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], SPUString(L"MessageId=1\rLanguage=en\rA\rB\rMessageId=2\rLanguage=en\rC\r"));
}
