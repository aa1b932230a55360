// Command-line front end of the package program.
#pragma once

#include <cstdint>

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
