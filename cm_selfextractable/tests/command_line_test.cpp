/*
 * Runs argument lists through the parser and compares the resulting options, the verdict on their
 * combination and the exact text printed. Most checks are table rows passed to a helper, which
 * adds a program name, parses, examines the log files and gathers the output of both steps in one
 * string. The combination verdict is asked for only when no option was refused. Separate tests
 * cover an empty program name, which the helper cannot express, and fixed pieces of the usage
 * text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cm_selfextractable/entry/command_line.h"
#include "cm_selfextractable/tests/test_support.h"

namespace {

// Pairs the options with the text written while they were produced, so one check can look at both.
struct Parsed {
    CommandLineOptions options;
    std::string printed;
};

// Takes the arguments without a program name and puts one in front, because the parser expects it
// as the first element. The vector is taken by value, so the insertion leaves the caller's row
// untouched.
Parsed parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "pkg_1.2.BIN");
    std::ostringstream out;
    // The text starts empty because the log check still has to write to the same stream. It is
    // filled in only after both calls, so messages from either appear in call order.
    Parsed p{parse_command_line(args, out), ""};
    // Has to follow parsing, as it works on the parsed options, and has to precede the checks,
    // which read the options as they stand after it.
    examine_log_files(p.options, out);
    p.printed = out.str();
    return p;
}

// One row of the edge case table. The check is a std::function rather than a plain function
// pointer because some rows capture a path known only at run time; nullptr means the row has
// nothing to assert beyond the common comparisons.
struct Case {
    const char *name;
    std::vector<std::string> args;
    std::function<void(const Parsed &)> check;
    bool invalid;
    // Read only when invalid is false. Rows that expect a refused option still fill it in, but
    // that value has no effect.
    bool combination_ok;
    std::string printed;
};

} // namespace

TEST(CommandLine, EdgeCases)
{
    ScratchDir dir;
    // The row with -log= expects a refusal because this path is a folder, and the same string is
    // built into its expected message. The folder therefore has to exist until the loop below has
    // finished.
    const std::string existing_dir = dir.str();
    const std::string new_file = dir.file("new.log");
    using O = const Parsed &;
    // After the check, the columns are invalid, combination_ok and the exact output. Letter case
    // differs by option: -Q works as -q, while --EXTRACT is refused. An unknown option is echoed
    // in lower case, whereas a refused timeout repeats the option as typed, as with --UpdTimeout=.
    const std::vector<Case> cases = {
        {"nothing", {}, [](O p) { EXPECT_FALSE(p.options.has_arguments); }, false, true, ""},
        {"upper-case -Q is -q", {"-Q"}, [](O p) { EXPECT_TRUE(p.options.silent); }, false, true, ""},
        {"--EXTRACT is unknown",
         {"--EXTRACT"},
         [](O p) { EXPECT_FALSE(p.options.extract); },
         true,
         true,
         "invalid option -- --extract\n"},
        {"install path keeps its case",
         {"--installpath=/Opt/App", "-q"},
         [](O p) {
             // Lower-casing applies to matching the option name only; the value after the equals
             // sign must come through as typed, or paths on case-sensitive file systems would
             // break.
             EXPECT_TRUE(p.options.install_path_given);
             EXPECT_EQ(p.options.install_path, "/Opt/App");
         },
         false,
         true,
         ""},
        {"device list normalised",
         {"-su=DEV1;Dev2 dev3", "-q"},
         [](O p) {
             // Unlike a path, the device list is lower-cased and its separators become single
             // commas: "DEV1;Dev2 dev3" turns into "dev1,dev2,dev3".
             EXPECT_TRUE(p.options.selective_update);
             EXPECT_EQ(p.options.selective_update_list, "dev1,dev2,dev3");
         },
         false,
         true,
         ""},
        {"--extract last",
         {"--extract"},
         [](O p) {
             // The folder is optional, so --extract as the last argument is accepted and leaves
             // the folder empty.
             EXPECT_TRUE(p.options.extract);
             EXPECT_EQ(p.options.extract_dir, "");
             EXPECT_FALSE(p.options.other_arguments);
         },
         false,
         true,
         ""},
        {"--extract eats -q",
         {"--extract", "-q"},
         [](O p) {
             // The argument after --extract is consumed even when it looks like an option. Here -q
             // neither becomes the folder nor switches on silent mode; it only sets
             // other_arguments, and the combination is then rejected although no option is
             // invalid.
             EXPECT_TRUE(p.options.extract);
             EXPECT_EQ(p.options.extract_dir, "");
             EXPECT_FALSE(p.options.silent);
             EXPECT_TRUE(p.options.other_arguments);
         },
         false,
         false,
         ""},
        {"--extract folder alone",
         {"--extract", "/a b/C"},
         [](O p) { EXPECT_EQ(p.options.extract_dir, "/a b/C"); },
         false,
         true,
         ""},
        {"--extract folder then -q",
         {"--extract", "/a", "-q"},
         [](O p) { EXPECT_TRUE(p.options.silent); },
         false,
         false,
         ""},
        {"--extract with =",
         {"--extract=/x", "/y"},
         [](O p) {
             // The form with an equals sign is reported as invalid, yet it still switches
             // extraction on and takes the next argument, so the folder is "/y" and not "/x".
             EXPECT_TRUE(p.options.extract);
             EXPECT_EQ(p.options.extract_dir, "/y");
         },
         true,
         true,
         "Invalid option: --extract=/x\n"},
        {"--extract empty folder",
         {"--extract", ""},
         [](O p) { EXPECT_EQ(p.options.extract_dir, ""); },
         false,
         true,
         ""},
        {"--extract twice",
         {"--extract", "/a", "--extract", "/b"},
         [](O p) { EXPECT_EQ(p.options.extract_dir, "/b"); },
         false,
         true,
         ""},
        {"--extract twice, second last",
         {"--extract", "/a", "--extract"},
         [](O p) { EXPECT_EQ(p.options.extract_dir, ""); },
         false,
         true,
         ""},
        {"empty timeout",
         {"--invtimeout=", "-q"},
         [](O p) {
             // An empty value gets its own message, distinct from the one for text that is not a
             // number, and leaves both the flag and the number at their defaults.
             EXPECT_FALSE(p.options.inventory_timeout_given);
             EXPECT_EQ(p.options.inventory_timeout, 0u);
         },
         true,
         true,
         "Invalid value for option --invtimeout=: the value is empty\n"},
        {"negative timeout",
         {"--invtimeout=-5"},
         [](O p) { EXPECT_FALSE(p.options.inventory_timeout_given); },
         true,
         true,
         "Invalid value for option --invtimeout=: \"-5\" is not a whole number of seconds\n"},
        {"timeout with unit",
         {"--UpdTimeout=10s"},
         [](O p) { EXPECT_FALSE(p.options.update_timeout_given); },
         true,
         true,
         "Invalid value for option --UpdTimeout=: \"10s\" is not a whole number of seconds\n"},
        {"timeout with plus",
         {"--invtimeout=+30"},
         [](O p) {
             // A leading plus is accepted, while a minus or a unit suffix is refused. The accepted
             // range ends at 18446744073709551615, the largest 64-bit unsigned value; one more is
             // refused instead of wrapping to 0.
             EXPECT_TRUE(p.options.inventory_timeout_given);
             EXPECT_EQ(p.options.inventory_timeout, 30u);
         },
         false,
         true,
         ""},
        {"largest timeout",
         {"--UPDTIMEOUT=18446744073709551615"},
         [](O p) { EXPECT_EQ(p.options.update_timeout, 18446744073709551615u); },
         false,
         true,
         ""},
        {"timeout over 64 bits",
         {"--updtimeout=18446744073709551616"},
         [](O p) { EXPECT_FALSE(p.options.update_timeout_given); },
         true,
         true,
         "Invalid value for option --updtimeout=: \"18446744073709551616\" is not a whole number of seconds\n"},
        {"refused timeout keeps given flag",
         {"--invtimeout=30", "--invtimeout=x"},
         [](O p) {
             // A later bad value does not undo the flag but does reset the number: 30 is stored
             // first, then "x" leaves the flag true with a timeout of 0. Code that reads the
             // number after a refusal would see 0, not 30.
             EXPECT_TRUE(p.options.inventory_timeout_given);
             EXPECT_EQ(p.options.inventory_timeout, 0u);
         },
         true,
         true,
         "Invalid value for option --invtimeout=: \"x\" is not a whole number of seconds\n"},
        {"log naming a folder",
         {"-log=" + existing_dir},
         [](O p) { EXPECT_FALSE(p.options.ascii_log_given); },
         true,
         true,
         "Invalid value for option -log=: \"" + existing_dir + "\" is a folder, not a log file\n"},
        {"control bytes in a refused value are escaped",
         {"--invtimeout=\x1b[2J"},
         nullptr,
         true,
         true,
         "Invalid value for option --invtimeout=: \"\\u{1b}[2J\" is not a whole number of seconds\n"},
        {"log naming a new file",
         {"-l=" + new_file},
         [new_file](O p) {
             EXPECT_TRUE(p.options.ascii_log_given);
             EXPECT_EQ(p.options.ascii_log_path, new_file);
         },
         false,
         true,
         ""},
        {"ulog",
         {"-U=" + new_file},
         [new_file](O p) {
             // The upper-case -U fills the Unicode log fields, which are separate from the ASCII
             // ones set by -l= and -log=.
             EXPECT_TRUE(p.options.unicode_log_given);
             EXPECT_EQ(p.options.unicode_log_path, new_file);
         },
         false,
         true,
         ""},
        {"-c -f -q", {"-c", "-f", "-q"}, nullptr, false, false, ""},
        {"-c -r -q", {"-c", "-r", "-q"}, nullptr, false, false, ""},
        {"-f alone", {"-f"}, nullptr, false, false, ""},
        {"-f -q", {"-f", "-q"}, nullptr, false, true, ""},
        {"-qi -q -c", {"-qi", "-q", "-c"}, [](O p) { EXPECT_TRUE(p.options.query_inventory); }, false, true, ""},
        {"-qi without -q", {"--queryinventory"}, nullptr, false, false, ""},
        {"-qi with -su", {"-qi", "-q", "-su=a"}, nullptr, false, false, ""},
        {"-su with -v", {"-su=a", "-q", "-v"}, nullptr, false, false, ""},
        {"-su without -q", {"-su=a"}, nullptr, false, false, ""},
        {"installpath with --list", {"-installpath=/x", "-q", "--list"}, nullptr, false, false, ""},
        {"empty argument", {"-q", ""}, [](O p) { EXPECT_TRUE(p.options.silent); }, true, true, ""},
        {"installpath twice",
         {"--installpath=/a", "--installpath=/b", "-q"},
         [](O p) { EXPECT_EQ(p.options.install_path, "/b"); },
         false,
         true,
         ""},
        {"installpath then empty",
         {"--installpath=/a", "--installpath=", "-q"},
         [](O p) {
             // In contrast to a refused timeout, an empty path keeps the earlier value, so "/a"
             // survives and only the invalid flag records the second argument.
             EXPECT_EQ(p.options.install_path, "/a");
             EXPECT_TRUE(p.options.install_path_given);
         },
         true,
         true,
         "Invalid value for option --installpath=: the value is empty\n"},
        {"value keeps trailing blank",
         {"--passthrough=x "},
         [](O p) { EXPECT_EQ(p.options.passthrough, "x "); },
         false,
         true,
         ""},
        {"empty device list",
         {"-su=", "-q"},
         [](O p) {
             // An empty list is valid here and still counts as a selective update, unlike an empty
             // install path or timeout, which is refused.
             EXPECT_TRUE(p.options.selective_update);
             EXPECT_EQ(p.options.selective_update_list, "");
         },
         false,
         true,
         ""},
        {"-n is unknown", {"-n"}, nullptr, true, true, "invalid option -- -n\n"},
        {"empty xml counts as given",
         {"-xml="},
         [](O p) { EXPECT_TRUE(p.options.xml_given); },
         true,
         true,
         "Invalid value for option -xml=: the value is empty\n"},
        {"one-shot flags",
         {"-h", "--VERSION", "-fv", "--installerversion", "--list", "--urb", "-x", "--stoponfailure", "-i", "-debuginv",
          "-factoryinstall", "--bmcpath=ipmi", "-drivers=/d"},
         [](O p) {
             // Sets many flags in one run to show that they do not disturb one another. The mix
             // passes as a combination even without -q.
             const CommandLineOptions &o = p.options;
             EXPECT_TRUE(o.help && o.version && o.framework_version && o.installer_version && o.list &&
                         o.update_rollback && o.uninstall && o.stop_on_failure && o.inventory_only &&
                         o.debug_inventory && o.factory_install && o.bmc_path_given && o.drivers_given);
             EXPECT_EQ(o.bmc_path, "ipmi");
             EXPECT_EQ(o.drivers_path, "/d");
             // No argument in this row asks for it, so it must remain at its default.
             EXPECT_FALSE(o.no_security_verification);
         },
         false,
         true,
         ""},
        {"unicode lower-casing in the message", {"-\xC3\x84X"}, nullptr, true, true, "invalid option -- -\xC3\xA4x\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.options.invalid_option, c.invalid);
        // An invalid command line has no meaningful combination verdict in this table, so the
        // question is skipped for it.
        if (!c.invalid) {
            EXPECT_EQ(valid_option_combination(p.options), c.combination_ok);
        }
        EXPECT_EQ(p.printed, c.printed);
        // Calling an empty std::function throws std::bad_function_call, so rows with nullptr have
        // to be passed over.
        if (c.check)
            c.check(p);
    }
}

TEST(CommandLine, DeviceListSeparatorsAndEnds)
{
    // Commas, semicolons, blanks and tabs separate the names: a run of them
    // is one separator, those at either end are none, and a list of them
    // alone names nothing.
    const struct {
        const char *value;
        const char *list;
    } cases[] = {
        {"A,B", "a,b"},
        {"A, B", "a,b"},
        {"A ,;\t B", "a,b"},
        {" A", "a"},
        {"A,", "a"},
        {";A;", "a"},
        {"\tA\tB\t", "a,b"},
        {"A  B;;C", "a,b,c"},
        {" ", ""},
        {",;\t ", ""},
        {"", ""},
        // Other characters are part of a name.
        {"A\nB", "a\nb"},
        {"Dev.1:x", "dev.1:x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // The value is glued to the option, so blanks and tabs stay inside a single argument as
        // they would after shell quoting. "A ,;\t B" arrives whole and must come out as "a,b".
        const Parsed p = parse({std::string("-su=") + c.value, "-q"});
        // Holds for lists that name nothing too: ",;\t " gives an empty list and still no error.
        EXPECT_FALSE(p.options.invalid_option);
        EXPECT_TRUE(p.options.selective_update);
        EXPECT_EQ(p.options.selective_update_list, c.list);
    }
}

TEST(CommandLine, ArgumentsInTheMessagesAreOneLineEach)
{
    // What an argument holds cannot act on the terminal nor start a line of
    // its own in the parser's messages.
    const struct {
        std::vector<std::string> args;
        const char *printed;
    } cases[] = {
        {{"-Z\x1B[2J\nFAKE-LINE\t\u202E"}, "invalid option -- -z\\u{1b}[2j\\u{a}fake-line\\u{9}\\u{202e}\n"},
        {{"--extract=\x1B[1m\n", "/tmp/x"}, "Invalid option: --extract=\\u{1b}[1m\\u{a}\n"},
        {{"--invtimeout=9\x1B\n"},
         "Invalid value for option --invtimeout=: \"9\\u{1b}\\n\" is not a whole number of seconds\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(parse(c.args).printed, c.printed);
    }
}

TEST(CommandLine, EmptyProgramNameIsInvalid)
{
    std::ostringstream out;
    // Calls the parser directly because the helper would put a non-empty name in front. The
    // program name does not count as an argument, so has_arguments stays false while the line is
    // still invalid.
    const CommandLineOptions o = parse_command_line({""}, out);
    EXPECT_TRUE(o.invalid_option);
    EXPECT_FALSE(o.has_arguments);
}

TEST(CommandLine, UsageTextShape)
{
    const std::string &text = usage_text();
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test that does not search the rest of the text.
    EXPECT_EQ(text.rfind("\nCommand-line options for the Update Package\n\nUsage: <package name> [options...]\n", 0),
              0u);
    // The three escaped bytes are the UTF-8 form of an em dash, so the check also pins the
    // encoding of the text.
    EXPECT_NE(text.find("Resets the default value\xE2\x80\x94lower inventory timeout\xE2\x80\x94in the ZELP.\n"),
              std::string::npos);
    // The two blanks after "(8)" are part of the expected text; tidying them on one side only
    // breaks the match.
    EXPECT_NE(text.find("only if options (2) and (8)  are supported.\n"), std::string::npos);
    // The expected ending is 44 bytes long, counting both newlines, so the number has to change
    // together with the string. A text shorter than that would make the subtraction wrap and
    // substr throw std::out_of_range.
    EXPECT_EQ(text.substr(text.size() - 44), "\n(8) Only Application/Driver ZELP supports.\n");
}
