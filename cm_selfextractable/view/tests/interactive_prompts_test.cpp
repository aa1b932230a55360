/*
 * Checks two parts of the interactive flow: reading a yes/no answer from a stream, and building
 * the release notes text from package data. The answer tests feed read_yes_no from string streams
 * and look at the answer, the printed messages and the input left unread. The release notes tests
 * fill a PackageInfo by hand and compare the whole text, so every blank line and the order of the
 * sections count. The stop request used by one test is state outside the stream and is cleared
 * again there.
 */
#include <csignal>
#include <sstream>

#include <gtest/gtest.h>

#include "cm_selfextractable/cm_common_utility/termination.h"
#include "cm_selfextractable/view/interactive_prompts.h"
#include "cm_selfextractable/view/one_shot_options.h"

TEST(AnswerRule, AcceptedRefusedAndEndOfInput)
{
    struct Case {
        std::string input;
        AnswerKind kind;
        // The accepted line as typed, without its line ending; empty when the input ends before an
        // answer is accepted.
        std::string text;
        // In the long case "YES", " y", "yes ", "NO", "nO" and the empty line are each refused,
        // which makes six before "y" is accepted. One carriage return before the line feed is
        // dropped, so "y\r\r\n" leaves "y\r" and is refused once. A last line without a line feed
        // is still judged, so "maybe\nlater" counts two, while empty input counts none.
        int invalid;  // "Invalid input." lines printed
        // Reading must stop right after the accepted line, so that the next question finds its own
        // answer: "Yes\nn\n" leaves "n\n".
        std::string rest;  // what is left unread
    } cases[] = {
        {"y\n", AnswerKind::Yes, "y", 0, ""},
        {"Y\n", AnswerKind::Yes, "Y", 0, ""},
        {"Yes\nn\n", AnswerKind::Yes, "Yes", 0, "n\n"},
        {"yes\n", AnswerKind::Yes, "yes", 0, ""},
        {"n\n", AnswerKind::No, "n", 0, ""},
        {"N\n", AnswerKind::No, "N", 0, ""},
        {"No\n", AnswerKind::No, "No", 0, ""},
        {"no\n", AnswerKind::No, "no", 0, ""},
        {"y\r\n", AnswerKind::Yes, "y", 0, ""},
        {"y", AnswerKind::Yes, "y", 0, ""},  // last line without a line feed
        {"YES\n y\nyes \nNO\nnO\n\ny\n", AnswerKind::Yes, "y", 6, ""},
        {"y\r\r\nn\n", AnswerKind::No, "n", 1, ""},
        {"YES\n", AnswerKind::EndOfInput, "", 1, ""},
        {"", AnswerKind::EndOfInput, "", 0, ""},
        {"maybe\nlater", AnswerKind::EndOfInput, "", 2, ""},
    };
    for (const Case &c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        const Answer a = read_yes_no(in, out);
        EXPECT_EQ(a.kind, c.kind) << c.input;
        EXPECT_EQ(a.text, c.text) << c.input;
        std::string expected;
        for (int i = 0; i < c.invalid; ++i)
            expected += "Invalid input.\n";
        // The full output is compared, so read_yes_no may print nothing but the refusals; the
        // question itself is not its job.
        EXPECT_EQ(out.str(), expected) << c.input;
        // The iterators read the stream's buffer directly, so this works even after the reader has
        // hit the end of input. The extra parentheses keep the line from being parsed as a
        // function declaration.
        std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(rest, c.rest) << c.input;
    }
}

// A program asked to stop reads no answer: the question ends as stopped
// with the answer still unread.
TEST(AnswerRule, StopRequestEndsTheQuestion)
{
    // The input holds a valid answer, so only the stop request can keep it from being accepted.
    std::istringstream in("y\n");
    std::ostringstream out;
    request_termination(SIGTERM);
    const Answer a = read_yes_no(in, out);
    // Cleared as soon as the answer is held, so that tests run later in the same process do not
    // see the request.
    clear_termination_request();
    EXPECT_EQ(a.kind, AnswerKind::Stopped);
    EXPECT_EQ(out.str(), "");
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "y\n");
}

namespace {

DisplayText en(const std::string &text)
{
    return DisplayText{"en", text};
}

} // namespace

TEST(ReleaseNotes, AllSectionsInOrder)
{
    PackageInfo p;
    p.name = "Backplane Firmware";
    p.releaseDate = "May 05, 2026";
    p.rebootRequired = true;
    p.description = "Fixes the fan table.";
    PackageDevice d1, d2, d3;
    // Only the first display of a device is printed, so "second" must not appear in the expected
    // text.
    d1.displays = {en("Drive Backplane A"), en("second")};
    d2.displays = {en("Drive Backplane B")};
    // d3 has no display: an empty line
    p.supportedDevices = {d1, d2, d3};
    p.externalAdditionalInfo.displays = {en("More")};
    p.externalAdditionalInfo.URL = "https://support.example.invalid/notes";
    BrandInfo b1, b2, b3;
    b1.displays = {en("Quill")};
    // System lines are sorted by brand and model, not kept in input order: Aster comes before
    // Quill, and R640 before R740. The repeated R740 appears once, and the model without a display
    // gives no line.
    b1.models = {ModelInfo{"0A1B", {en("R740")}}, ModelInfo{"0A1C", {en("R640")}},
                 ModelInfo{"0A1D", {}}, ModelInfo{"0A1B", {en("R740")}}};
    b2.displays = {en("Aster")};
    b2.models = {ModelInfo{"0B00", {en("R740")}}};
    b3.models = {ModelInfo{"0C00", {en("X1")}}};  // brand without display
    p.supportedSystems = {b1, b2, b3};
    // The second system has no display and gives an empty line, as a device without one does.
    OsInfo os1, os2;
    os1.displays = {en("Linux 6")};
    p.supportedOperatingSystems = {os1, os2};
    // Only the first revision entry is printed; "old" is left out.
    p.revisionHistoryDisplays = {en("- fan table"), en("old")};
    p.installInstructionDisplays = {en("Do not power off.")};
    // The section titled Important Device Information takes its text from the install
    // instructions, not from this field.
    p.importantInfo.displays = {en("not shown")};

    const std::string expected = std::string(kVersionNoticeLine) +
                                 "\n\nRelease Title\nBackplane Firmware"
                                 "\n\nRelease Date\nMay 05, 2026"
                                 "\n\nReboot Required\nYES"
                                 "\n\nDescription\nFixes the fan table."
                                 "\n\nSupported Device(s)\nDrive Backplane A\nDrive Backplane B\n\n"
                                 "\nMore\nhttps://support.example.invalid/notes"
                                 "\n\nSupported Systems\nAster R740\nQuill R640\nQuill R740\n"
                                 "\n\nSupported Operating System(s)\nLinux 6\n\n"
                                 "\n\nFixes / Enhancements\n- fan table"
                                 "\n\nImportant Device Information\nDo not power off.";
    EXPECT_EQ(release_notes_text(p), expected);
}

// Every name and the link stay one line each, whatever line feeds and tabs
// package.xml gives them; the description runs over lines as written.
TEST(ReleaseNotes, NamesAndLinkStayOneLine)
{
    PackageInfo p;
    p.name = "Back\nplane";
    p.releaseDate = "May\t05,\n2026";
    p.description = "First line.\nSecond line.";
    PackageDevice device;
    device.displays = {en("Drive\tBackplane")};
    p.supportedDevices = {device};
    p.externalAdditionalInfo.displays = {en("More\ninfo")};
    p.externalAdditionalInfo.URL = "https://support.example.invalid/\nnotes";
    BrandInfo brand;
    brand.displays = {en("Quill\n")};
    brand.models = {ModelInfo{"0A1B", {en("R7\t40")}}};
    p.supportedSystems = {brand};
    OsInfo os;
    os.displays = {en("Linux\n6")};
    p.supportedOperatingSystems = {os};
    const std::string expected = std::string(kVersionNoticeLine) +
                                 "\n\nRelease Title\nBack\\u{a}plane"
                                 "\n\nRelease Date\nMay\\u{9}05,\\u{a}2026"
                                 "\n\nReboot Required\nNO"
                                 "\n\nDescription\nFirst line.\nSecond line."
                                 "\n\nSupported Device(s)\nDrive\\u{9}Backplane\n"
                                 "\nMore\\u{a}info\nhttps://support.example.invalid/\\u{a}notes"
                                 "\n\nSupported Systems\nQuill\\u{a} R7\\u{9}40\n"
                                 "\n\nSupported Operating System(s)\nLinux\\u{a}6\n";
    EXPECT_EQ(release_notes_text(p), expected);
}

TEST(ReleaseNotes, OptionalSectionsLeftOut)
{
    PackageInfo p;
    p.name = "N";
    p.externalAdditionalInfo.URL = "u";  // a link without display text
    BrandInfo b;
    b.displays = {en("Quill")};
    b.models = {ModelInfo{"0A1B", {}}};  // no model display: no line at all
    p.supportedSystems = {b};
    // Title, date, reboot, description and device headings stay even when their values are empty.
    // The systems heading goes when no line results, and the other sections go when their lists
    // are empty. The link is printed without a line for its missing text.
    const std::string expected = std::string(kVersionNoticeLine) +
                                 "\n\nRelease Title\nN\n\nRelease Date\n\n\nReboot Required\nNO"
                                 "\n\nDescription\n\n\nSupported Device(s)\n\nu";
    EXPECT_EQ(release_notes_text(p), expected);
}
