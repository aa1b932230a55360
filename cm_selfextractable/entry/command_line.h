// Command line of the package program: the parsed record, the parser, the
// option-combination rules and the usage text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

struct CommandLineOptions {
    std::string bmc_path;
    std::string install_path;
    std::string passthrough;
    std::string ascii_log_path;
    std::string unicode_log_path;
    // The copy log options as typed ("-log=", "-l=", ...), for their
    // refusal.
    std::string ascii_log_typed;
    std::string unicode_log_typed;
    std::string extract_dir;
    std::string selective_update_list;
    std::string xml_path;
    std::string drivers_path;
    std::uint64_t inventory_timeout = 0;
    std::uint64_t update_timeout = 0;
    bool has_arguments = false;
    bool invalid_option = false;
    bool help = false;
    bool silent = false;
    bool factory_install = false;
    bool force = false;
    bool check_only = false;
    bool reboot = false;
    bool no_security_verification = false;
    bool inventory_only = false;
    bool debug_inventory = false;
    bool update_rollback = false;
    bool query_inventory = false;
    bool passthrough_given = false;
    bool install_path_given = false;
    bool bmc_path_given = false;
    bool ascii_log_given = false;
    bool unicode_log_given = false;
    bool extract = false;
    bool selective_update = false;
    bool xml_given = false;
    bool drivers_given = false;
    bool list = false;
    bool version = false;
    bool framework_version = false;
    bool installer_version = false;
    bool other_arguments = false;
    bool inventory_timeout_given = false;
    bool update_timeout_given = false;
    bool stop_on_failure = false;
    bool uninstall = false;
};

// Parses the process arguments (program name first). Never fails: what is
// wrong is recorded in invalid_option. The messages for unknown options
// ("invalid option -- "), for "--extract=" ("Invalid option: ") and for a
// refused value ("Invalid value for option ", the option as typed, and why)
// are written to out, one per line; the arguments in them are escaped by
// the rule of one_line_text. Nothing at a path is looked at: a copy log's
// path is examined by examine_log_files.
CommandLineOptions parse_command_line(const std::vector<std::string> &args, std::ostream &out);
CommandLineOptions parse_command_line(const std::vector<std::string> &args);

// Refuses the copy logs (-log=, -ulog=) whose path cannot be used: one on a
// file system that does not answer within its bound (a network mount whose
// server is gone), or a folder. Each refusal is written to out as soon as
// it is known ("Invalid value for option ", the option as typed and why),
// the option is no longer given, and the line is invalid. Called once the
// command line's own refusal has been said, since it may wait.
void examine_log_files(CommandLineOptions &options, std::ostream &out);
void examine_log_files(CommandLineOptions &options);

// True when the options break none of the combination rules (consulted only
// for lines without an invalid option).
bool valid_option_combination(const CommandLineOptions &options);

// The usage text, its first line empty, ending in a line end.
const std::string &usage_text();

// Prints the usage text on standard output.
void print_usage();
