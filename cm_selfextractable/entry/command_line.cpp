/*
 * Turns the program's arguments into a CommandLineOptions record, checks the options against each
 * other and holds the usage text. parse_command_line goes through the arguments once, deals with
 * --extract itself and hands the others to apply_option, which looks them up in two tables whose
 * rows point at the members to set. A refused argument does not end the parse: it is told on the
 * output stream, or passed over silently when empty, and remembered in invalid_option. Log file
 * paths are only stored at that stage, so examine_log_files has to run after the parse.
 * valid_option_combination judges combinations alone and does not look at invalid_option.
 */
#include "cm_selfextractable/entry/command_line.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/folder_content.h"

namespace {

bool starts_with(const std::string &text, const std::string &prefix)
{
    // compare shortens the range to what text holds, so a text shorter than the prefix is simply
    // unequal and nothing throws.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// An unsigned 64-bit decimal number with an optional leading "+".
bool parse_seconds(const std::string &text, std::uint64_t &value)
{
    std::size_t i = 0;
    if (i < text.size() && text[i] == '+')
        ++i;
    // Catches both the empty text and a lone "+". A second sign, as in "++5", fails the digit test
    // below.
    if (i == text.size())
        return false;
    std::uint64_t result = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With result
        // at 1844674407370955161, the digit 5 still fits and gives exactly UINT64_MAX, while for 6
        // the limit drops to 1844674407370955160 and the number is refused.
        if (result > (UINT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    // The target is written only on success; take_value relies on this and clears the field itself
    // after a refusal.
    value = result;
    return true;
}

bool names_directory(const std::string &path)
{
    // The error_code form does not throw. A path that does not exist yet gives false, so a log
    // file still to be created is not taken for a folder.
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// What separates the names of a "-su=" list.
constexpr const char *kDeviceListSeparators = ",; \t";

// The names of a "-su=" list joined by ",", with A-Z lower-cased. A run of
// separators counts as one and those at either end as none, so a list of
// separators alone is empty.
std::string normalise_device_list(const std::string &list)
{
    // For ", A;;b " the loop finds "A" at 2 and "b" at 5, joins them as "A,b" and returns "a,b".
    std::string names;
    std::size_t at = list.find_first_not_of(kDeviceListSeparators);
    while (at != std::string::npos) {
        const std::size_t end = list.find_first_of(kDeviceListSeparators, at);
        if (!names.empty())
            names += ',';
        names.append(list, at, end == std::string::npos ? std::string::npos : end - at);
        // After the last name end may be npos; searching from there finds nothing and gives npos
        // again, which ends the loop.
        at = list.find_first_not_of(kDeviceListSeparators, end);
    }
    return lower_ascii(std::move(names));
}

// The one or two spellings of an option (the second may be absent).
using Spellings = std::array<const char *, 2>;

// An option without a value: its spellings and the flag it sets.
struct FlagOption {
    // An option with one spelling leaves the second element null, so code that walks the array
    // must test for null before comparing.
    Spellings spellings;
    bool CommandLineOptions::*flag;
};

// These spellings must match the whole lower-cased argument, so they have to be written in lower
// case here. A new plain option needs just a row in this table and its bool in CommandLineOptions.
const FlagOption kFlagOptions[] = {
    {{"-h", "--help"}, &CommandLineOptions::help},
    {{"-v", "--version"}, &CommandLineOptions::version},
    {{"--frameworkversion", "-fv"}, &CommandLineOptions::framework_version},
    {{"--installerversion", "-iv"}, &CommandLineOptions::installer_version},
    {{"-q"}, &CommandLineOptions::silent},
    {{"-f"}, &CommandLineOptions::force},
    {{"-r"}, &CommandLineOptions::reboot},
    {{"-c"}, &CommandLineOptions::check_only},
    {{"-i"}, &CommandLineOptions::inventory_only},
    {{"-debuginv"}, &CommandLineOptions::debug_inventory},
    {{"-qi", "--queryinventory"}, &CommandLineOptions::query_inventory},
    {{"-fi", "-factoryinstall"}, &CommandLineOptions::factory_install},
    {{"-x"}, &CommandLineOptions::uninstall},
    {{"--stoponfailure"}, &CommandLineOptions::stop_on_failure},
    {{"--list"}, &CommandLineOptions::list},
    {{"--urb"}, &CommandLineOptions::update_rollback},
};

// How the value of a value option is taken.
enum class ValueKind {
    Text,       // any non-empty text; "given" is set even when it is empty
    LogFile,    // a non-empty path that is not a folder, on a file system that answers
    DeviceList, // the "/su=" list, normalised
    Seconds,    // an unsigned decimal number
};

// An option with a value ("spelling=value"): where the value goes.
struct ValueOption {
    // Only the member pointers that the row's kind uses are filled in; the others stay null.
    // take_value writes through them without a test, so a new row must supply text for Text,
    // LogFile and DeviceList, and seconds for Seconds.
    Spellings spellings;
    ValueKind kind;
    bool CommandLineOptions::*given;
    std::string CommandLineOptions::*text = nullptr;
    // A log file: where the option goes as typed, for examine_log_files.
    std::string CommandLineOptions::*typed = nullptr;
    std::uint64_t CommandLineOptions::*seconds = nullptr;
};

using O = CommandLineOptions;
// Matched as prefixes in this order, the first hit winning. Each spelling ends in "=", which keeps
// "-l=" from also catching "-log=x" and leaves "-xml" without a value unknown.
const ValueOption kValueOptions[] = {
    {{"-xml="}, ValueKind::Text, &O::xml_given, &O::xml_path},
    {{"-log=", "-l="}, ValueKind::LogFile, &O::ascii_log_given, &O::ascii_log_path, &O::ascii_log_typed},
    {{"-ulog=", "-u="}, ValueKind::LogFile, &O::unicode_log_given, &O::unicode_log_path, &O::unicode_log_typed},
    {{"-su=", "--selectiveupdate="}, ValueKind::DeviceList, &O::selective_update, &O::selective_update_list},
    {{"-drivers="}, ValueKind::Text, &O::drivers_given, &O::drivers_path},
    {{"--installpath=", "-installpath="}, ValueKind::Text, &O::install_path_given, &O::install_path},
    {{"--bmcpath="}, ValueKind::Text, &O::bmc_path_given, &O::bmc_path},
    {{"--passthrough="}, ValueKind::Text, &O::passthrough_given, &O::passthrough},
    {{"--invtimeout="}, ValueKind::Seconds, &O::inventory_timeout_given, nullptr, nullptr, &O::inventory_timeout},
    {{"--updtimeout="}, ValueKind::Seconds, &O::update_timeout_given, nullptr, nullptr, &O::update_timeout},
};

// Why a log file's path cannot be used, or empty: a path whose file system
// does not answer, or a folder.
std::string log_file_refusal(const std::string &value)
{
    // Asked first because looking up a path on a file system that does not answer can block, and
    // names_directory does such a lookup.
    if (const std::string why = folder_content::unanswered(value); !why.empty())
        return debug_quoted(value) + " cannot be used: " + why;
    if (names_directory(value))
        return debug_quoted(value) + " is a folder, not a log file";
    return {};
}

// Stores the value of a matched value option. Returns why the value was
// refused, or the empty text when it was taken. A log file's path is
// looked at later (examine_log_files).
std::string take_value(CommandLineOptions &o, const ValueOption &option, const std::string &value)
{
    std::string refusal;
    switch (option.kind) {
    case ValueKind::Text:
        // Set before the value is looked at: "-xml=" leaves xml_given true and xml_path as it was,
        // and is still reported as refused.
        o.*option.given = true;
        if (value.empty())
            refusal = "the value is empty";
        else
            o.*option.text = value;
        break;
    case ValueKind::LogFile:
        if (value.empty()) {
            refusal = "the value is empty";
        } else {
            // Unlike Text, an empty log path does not count as given, so examine_log_files skips
            // it unless another occurrence supplied a path.
            o.*option.given = true;
            o.*option.text = value;
        }
        break;
    case ValueKind::DeviceList:
        // A list of separators alone is not refused. It ends as given with an empty list, which
        // later code has to allow for.
        o.*option.given = true;
        o.*option.text = normalise_device_list(value);
        break;
    case ValueKind::Seconds:
        if (parse_seconds(value, o.*option.seconds)) {
            o.*option.given = true;
        } else {
            refusal = value.empty() ? "the value is empty" : debug_quoted(value) + " is not a whole number of seconds";
            // Drops a number stored by an earlier occurrence: after "--invtimeout=30
            // --invtimeout=x" the field holds 0, not 30.
            o.*option.seconds = 0;
        }
        break;
    }
    // The flag is only ever set, so one refusal is remembered however many good options follow.
    if (!refusal.empty())
        o.invalid_option = true;
    return refusal;
}

// Matches one lower-cased argument against the option spellings in their
// fixed order: the options without a value first, then the value options,
// whose value is the argument as typed after the spelling. A refused value
// is named on out with the option as typed. Returns false for an unknown
// option.
bool apply_option(CommandLineOptions &o, const std::string &lower, const std::string &typed, std::ostream &out)
{
    for (const FlagOption &option : kFlagOptions)
        for (const char *spelling : option.spellings)
            if (spelling != nullptr && lower == spelling) {
                o.*option.flag = true;
                return true;
            }
    for (const ValueOption &option : kValueOptions)
        for (const char *s : option.spellings) {
            const std::string spelling = s != nullptr ? s : "";
            if (!spelling.empty() && starts_with(lower, spelling)) {
                // Matching uses the lower-cased text, but the value is cut from the argument as
                // typed. "-LOG=/tmp/Run.txt" matches "-log=", is cut at 5 and yields
                // "/tmp/Run.txt" with its capitals. The min keeps substr from throwing should
                // typed be the shorter text.
                const std::size_t cut = std::min(spelling.size(), typed.size());
                const std::string refusal = take_value(o, option, typed.substr(cut));
                if (!refusal.empty())
                    out << "Invalid value for option " << one_line_text(typed.substr(0, cut)) << ": " << refusal
                        << "\n";
                else if (option.typed != nullptr)
                    o.*option.typed = typed.substr(0, cut);
                // True even for a refused value: the option was recognised and its fault already
                // told, so the caller must not report it again as unknown.
                return true;
            }
        }
    return false;
}

} // namespace

CommandLineOptions parse_command_line(const std::vector<std::string> &args, std::ostream &out)
{
    CommandLineOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Comes before the test for index 0, so an empty program name marks the line invalid too.
        // An empty argument does not set has_arguments.
        if (arg.empty()) {
            o.invalid_option = true;
            continue;
        }
        if (i == 0)
            continue;
        o.has_arguments = true;

        // A prefix test on the argument as typed, so "--extract=/x" lands here as well, while
        // "--EXTRACT" goes on to the tables and is rejected as unknown.
        if (starts_with(arg, "--extract")) {
            o.extract = true;
            if (i + 1 >= args.size()) {
                o.extract_dir.clear();
            } else {
                // The increment consumes the next argument, which the loop will therefore not see
                // as an option.
                const std::string &next = args[++i];
                // Another option stands where the folder should be. It is swallowed without taking
                // effect, but other_arguments records it: for "--extract -q" silent stays false
                // and valid_option_combination refuses the line.
                if (starts_with(next, "-")) {
                    o.extract_dir.clear();
                    o.other_arguments = true;
                } else {
                    o.extract_dir = next;
                }
            }
            // The folder is expected as a separate argument, so the form with "=" is marked
            // invalid.
            if (arg.find('=') != std::string::npos) {
                o.invalid_option = true;
                out << "Invalid option: " << one_line_text(arg) << "\n";
            }
            continue;
        }

        const std::string lower = lowercase_text(arg);
        // Set before the lookup, so an unknown option also counts as something used beside
        // --extract.
        o.other_arguments = true;
        if (!apply_option(o, lower, arg, out)) {
            out << "invalid option -- " << one_line_text(lower) << "\n";
            o.invalid_option = true;
        }
    }
    out.flush();
    return o;
}

CommandLineOptions parse_command_line(const std::vector<std::string> &args)
{
    return parse_command_line(args, std::cout);
}

// Checks the stored log paths and withdraws those that cannot be used. Since each occurrence
// overwrites the path, only the last one is examined: with "-l=/a -log=/b" that is /b.
void examine_log_files(CommandLineOptions &options, std::ostream &out)
{
    const struct {
        bool CommandLineOptions::*given;
        std::string CommandLineOptions::*path;
        std::string CommandLineOptions::*typed;
    } logs[] = {{&O::ascii_log_given, &O::ascii_log_path, &O::ascii_log_typed},
                {&O::unicode_log_given, &O::unicode_log_path, &O::unicode_log_typed}};
    for (const auto &log : logs) {
        if (!(options.*log.given))
            continue;
        const std::string refusal = log_file_refusal(options.*log.path);
        if (refusal.empty())
            continue;
        out << "Invalid value for option " << one_line_text(options.*log.typed) << ": " << refusal << "\n"
            << std::flush;
        // The option is made to look as if it had not been given, so code that tests the given
        // flag will not open the refused path. invalid_option keeps the trace of it.
        options.*log.given = false;
        (options.*log.path).clear();
        options.invalid_option = true;
    }
}

void examine_log_files(CommandLineOptions &options)
{
    examine_log_files(options, std::cout);
}

bool valid_option_combination(const CommandLineOptions &o)
{
    // The first mode set, in the order query, selective update, install path, extract, decides
    // which rules apply. Each branch must therefore exclude the modes tested after it, because
    // their own branches are not reached.
    if (o.query_inventory) {
        if (!o.silent || o.list || o.help || o.version || o.selective_update || o.force || o.reboot ||
            o.extract || o.install_path_given)
            return false;
    } else if (o.selective_update) {
        if (!o.silent || o.list || o.help || o.version || o.extract || o.install_path_given)
            return false;
    } else if (o.install_path_given) {
        if (!o.silent || o.list || o.help || o.version || o.extract)
            return false;
    } else if (o.extract) {
        // Extraction stands alone. other_arguments covers every other option at once, so a new
        // option needs no change here.
        if (o.other_arguments)
            return false;
    }
    // Applies on top of whichever branch was passed above. "-c -f" and "-c -r" are refused, "-f"
    // alone is refused, and "-q -f" passes.
    if (o.check_only) {
        if (o.reboot || o.force)
            return false;
    } else if (o.force && !o.silent) {
        return false;
    }
    return true;
}

const std::string &usage_text()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The numbers in brackets after the options point to the notes at the end of the text;
    // renumbering a note means changing each option that cites it.
    static const std::string text =
        "\n"
        "Command-line options for the Update Package\n"
        "\n"
        "Usage: <package name> [options...]\n"
        "\n"
        "Options:\n"
        "\n"
        "-h,--help     : Display command-line usage help\n"
        "-c            : Determine if the update can be applied to the system (1)\n"
        "-f            : Force a downgrade to an older version. (1)(2)\n"
        "-q            : Execute the update package silently without user intervention\n"
        "-n            : Execute the update package without security verification\n"
        "-r            : Reboot if necessary after the update (2)\n"
        "-x            : Uninstalls the software from the system.(8)\n"
        "-v,--version  : Display version information\n"
        "--list        : Display contents of package (3)\n"
        "--installpath=<path>    : Install the update package in the specified path only if options (2) and "
        "(8)  are supported.\n"
        "--extract <path> : Extract files to specified path (3)(4)\n"
        "-qi, --queryinventory   : Inventory if selective update is supported. (2) (5)\n"
        "-su=<device list> or --selectiveupdate=<device list>    :  give the list of devices to update.(2) "
        "(6) (7)\n"
        "--bmcpath=<value>       : Chooses Inventory/Update path (value specified will be : ipmi - use KCS "
        "path or usbnic - use OS-BMC passthrough)\n"
        "--invtimeout=<time in seconds>   : Resets the default value\u2014lower inventory timeout\u2014in "
        "the ZELP.\n"
        "--updtimeout=<time in seconds>   : Resets the default value\u2014lower update timeout\u2014in the "
        "ZELP.\n"
        "--stoponfailure : ZELP exits if either of PreInstall or PostInstall fails.\n"
        "\n"
        "(1) Can NOT use -f with the -c option\n"
        "(2) Only takes effect if used with -q\n"
        "(3) Can be used only before extracting the package\n"
        "(4) Can NOT use --extract with any other option\n"
        "(5) Can use only with -q option. Can NOT be used with -f, -c, -h, -n, -r, -v, --list, --extract, "
        "-su\n"
        "(6) Can NOT be used with -c, -h, -n, -v, --list, --extract, -qi\n"
        "(7) Device list should not contain any space.\n"
        "(8) Only Application/Driver ZELP supports.\n";
    return text;
}

void print_usage()
{
    std::cout << usage_text() << std::flush;
}
