// The one-shot branches of the option dispatcher: usage, payload listing,
// the version texts and extraction into a folder. Each returns the internal
// result code and writes its own "return code" line to the debug log.
#pragma once

#include <cstdint>

#include "cm_selfextractable/entry/command_line.h"

// The maker's notice line of the version banner.
extern const char *const kVersionNoticeLine;

std::uint8_t handle_help_cmd();
std::uint8_t handle_list_cmd(const CommandLineOptions &options);
std::uint8_t get_is_framework_version();
std::uint8_t handle_installer_version(const CommandLineOptions &options);
std::uint8_t get_is_version(const CommandLineOptions &options);
std::uint8_t get_is_extract_path_set(const CommandLineOptions &options);
