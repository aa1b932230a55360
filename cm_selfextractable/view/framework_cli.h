// Command-line front end of the package program.
#pragma once

#include <cstdint>

#include "cm_selfextractable/cm_common_utility/stop_report.h"
#include "cm_selfextractable/entry/command_line.h"

// For a command line that is refused (an invalid option or value, a broken
// option combination): prints why (an invalid option printed its own line
// while parsing), then the usage text, and answers true. Called first, so
// that the administrator learns it before the run takes the guard or waits
// on any file system. False, printing nothing, for a line that may go on.
bool print_command_line_refusal(const CommandLineOptions &options);

// Refuses invalid command lines (in the logs: print_command_line_refusal
// told the console), hands every other line to the option dispatcher and,
// when the dispatcher answers VALD_CMD_OPTION, runs the interactive update.
// Returns the internal result code.
std::uint8_t launch_start_screen_cli(const CommandLineOptions &options);

// Option dispatcher: answers the one-shot options and runs the silent flow;
// returns VALD_CMD_OPTION (134) when the interactive update should run.
std::uint8_t handle_cmd_args(const CommandLineOptions &options);

// The step the option dispatcher's road for the command line starts first,
// as a stop request before the front end keeps it from starting: the
// update (silent or interactive), the inventory (-c, -qi), the uninstall
// command (-x), the extraction (--extract), the rollback program (--urb),
// or what a one-shot option asks for (-h, --list, -v, ...).
RunStep first_step_of_road(const CommandLineOptions &options);
