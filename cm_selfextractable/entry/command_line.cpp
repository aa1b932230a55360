#include "cm_selfextractable/entry/command_line.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "cm_selfextractable/cm_common_utility/text_utils.h"

namespace {

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// An unsigned 64-bit decimal number with an optional leading "+".
bool parse_seconds(const std::string &text, std::uint64_t &value)
{
    std::size_t i = 0;
    if (i < text.size() && text[i] == '+')
        ++i;
    if (i == text.size())
        return false;
    std::uint64_t result = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (result > (UINT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

bool names_directory(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

std::string normalise_device_list(std::string list)
{
    for (char &c : list) {
        if (c == ';' || c == ' ')
            c = ',';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return list;
}

// Matches one lower-cased argument against the option spellings in their
// fixed order. Returns false for an unknown option.
bool apply_option(CommandLineOptions &o, const std::string &lower, const std::string &typed)
{
    auto is = [&](std::initializer_list<const char *> spellings) {
        for (const char *s : spellings)
            if (lower == s)
                return true;
        return false;
    };
    // The value of a value option: the argument as typed after the spelling.
    auto value_of = [&](std::initializer_list<const char *> spellings, std::string &value) {
        for (const char *s : spellings) {
            const std::string spelling = s;
            if (starts_with(lower, spelling)) {
                value = typed.size() >= spelling.size() ? typed.substr(spelling.size()) : std::string();
                return true;
            }
        }
        return false;
    };

    std::string value;
    if (is({"-h", "--help"})) {
        o.help = true;
    } else if (is({"-v", "--version"})) {
        o.version = true;
    } else if (is({"--frameworkversion", "-fv"})) {
        o.framework_version = true;
    } else if (is({"--installerversion", "-iv"})) {
        o.installer_version = true;
    } else if (is({"-q"})) {
        o.silent = true;
    } else if (is({"-f"})) {
        o.force = true;
    } else if (is({"-r"})) {
        o.reboot = true;
    } else if (is({"-c"})) {
        o.check_only = true;
    } else if (is({"-i"})) {
        o.inventory_only = true;
    } else if (is({"-debuginv"})) {
        o.debug_inventory = true;
    } else if (is({"-qi", "--queryinventory"})) {
        o.query_inventory = true;
    } else if (is({"-fi", "-factoryinstall"})) {
        o.factory_install = true;
    } else if (is({"-x"})) {
        o.uninstall = true;
    } else if (is({"--stoponfailure"})) {
        o.stop_on_failure = true;
    } else if (is({"--list"})) {
        o.list = true;
    } else if (is({"--urb"})) {
        o.update_rollback = true;
    } else if (value_of({"-xml="}, value)) {
        o.xml_given = true;
        if (value.empty())
            o.invalid_option = true;
        else
            o.xml_path = value;
    } else if (value_of({"-log=", "-l="}, value)) {
        if (value.empty() || names_directory(value)) {
            o.invalid_option = true;
        } else {
            o.ascii_log_given = true;
            o.ascii_log_path = value;
        }
    } else if (value_of({"-ulog=", "-u="}, value)) {
        if (value.empty() || names_directory(value)) {
            o.invalid_option = true;
        } else {
            o.unicode_log_given = true;
            o.unicode_log_path = value;
        }
    } else if (value_of({"-su=", "--selectiveupdate="}, value)) {
        o.selective_update = true;
        o.selective_update_list = normalise_device_list(value);
    } else if (value_of({"-drivers="}, value)) {
        o.drivers_given = true;
        if (value.empty())
            o.invalid_option = true;
        else
            o.drivers_path = value;
    } else if (value_of({"--installpath=", "-installpath="}, value)) {
        o.install_path_given = true;
        if (value.empty())
            o.invalid_option = true;
        else
            o.install_path = value;
    } else if (value_of({"--bmcpath="}, value)) {
        o.bmc_path_given = true;
        if (value.empty())
            o.invalid_option = true;
        else
            o.bmc_path = value;
    } else if (value_of({"--passthrough="}, value)) {
        o.passthrough_given = true;
        if (value.empty())
            o.invalid_option = true;
        else
            o.passthrough = value;
    } else if (value_of({"--invtimeout="}, value)) {
        if (parse_seconds(value, o.inventory_timeout)) {
            o.inventory_timeout_given = true;
        } else {
            o.invalid_option = true;
            o.inventory_timeout = 0;
        }
    } else if (value_of({"--updtimeout="}, value)) {
        if (parse_seconds(value, o.update_timeout)) {
            o.update_timeout_given = true;
        } else {
            o.invalid_option = true;
            o.update_timeout = 0;
        }
    } else {
        return false;
    }
    return true;
}

} // namespace

CommandLineOptions parse_command_line(const std::vector<std::string> &args, std::ostream &out)
{
    CommandLineOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg.empty()) {
            o.invalid_option = true;
            continue;
        }
        if (i == 0)
            continue;
        o.has_arguments = true;

        if (starts_with(arg, "--extract")) {
            o.extract = true;
            if (i + 1 >= args.size()) {
                o.extract_dir.clear();
            } else {
                const std::string &next = args[++i];
                if (starts_with(next, "-")) {
                    o.extract_dir.clear();
                    o.other_arguments = true;
                } else {
                    o.extract_dir = next;
                }
            }
            if (arg.find('=') != std::string::npos) {
                o.invalid_option = true;
                out << "Invalid option: " << arg << "\n";
            }
            continue;
        }

        const std::string lower = lowercase_text(arg);
        o.other_arguments = true;
        if (!apply_option(o, lower, arg)) {
            out << "invalid option -- " << lower << "\n";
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

bool valid_option_combination(const CommandLineOptions &o)
{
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
        if (o.other_arguments)
            return false;
    }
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
