// Internal result codes of the package program, the table that maps them to
// the documented exit statuses, and the message logged for each status.
#pragma once

#include <cstdint>
#include <string>

// Internal result codes produced inside the package program.
enum InternalCode : std::uint8_t {
    CODE_SUCCESS = 0,
    CODE_FAILURE = 1,
    CODE_REBOOT_REQUIRED = 2,
    CODE_HARD_DEPENDENCY = 4,
    CODE_QUALIFICATION_ERROR = 5,
    CODE_REBOOTING = 6,
    CODE_ROLLBACK_NOT_DONE = 12, // "--urb": the rollback failed or is not supported
    CODE_SOFT_DEPENDENCY = 13,   // also: the same version is installed
    CODE_REBOOT_REQUIRED_SOFT_DEPENDENCY = 14,
    CODE_CONTAINER_POWER_CYCLE = 15,
    CODE_CONTAINER_POWER_CYCLE_SOFT_DEPENDENCY = 16,
    CODE_VIRTUAL_AC_REQUESTED = 18,
    CODE_VIRTUAL_AC_REQUIRED = 19,
    CODE_POSTINSTALL_FAILED = 20,
    CODE_NOT_ROOT = 111,
    CODE_TEMP_FOLDER_FAILED = 114,
    VALD_CMD_OPTION = 134,
    CODE_INVALID_COMMAND_LINE = 142,
    CODE_PERMISSION_REFUSED = 173,
    CODE_ALREADY_RUNNING = 176,
    CODE_LOCKDOWN = 185,
};

// Maps an internal result code to the exit status of the package program.
std::uint8_t map_exit_code(std::uint8_t internal_code);

// The message logged for an exit status; "Unknown return code" when the
// status has none.
std::string exit_code_message(std::uint8_t exit_status);
