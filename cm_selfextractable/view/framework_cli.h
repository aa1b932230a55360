// Command-line front end of the package program.
#pragma once

#include <cstdint>

#include "cm_selfextractable/entry/command_line.h"

// Refuses invalid command lines, hands every other line to the option
// dispatcher and, when the dispatcher answers VALD_CMD_OPTION, runs the
// interactive update. Returns the internal result code.
std::uint8_t launch_start_screen_cli(const CommandLineOptions &options);

// Option dispatcher: answers the one-shot options and runs the silent flow;
// returns VALD_CMD_OPTION (134) when the interactive update should run.
std::uint8_t handle_cmd_args(const CommandLineOptions &options);
