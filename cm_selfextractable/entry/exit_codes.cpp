/*
 * Turns the result code of a run into the status the process ends with, then that status into the
 * line logged for it. The exit tail calls the two in that order, so the message is looked up by
 * the mapped status, not by the internal code: 13 becomes 3 and is logged as a soft dependency
 * error. Both are pure lookups in constant tables.
 */
#include "cm_selfextractable/entry/exit_codes.h"

#include <array>
#include <utility>

std::uint8_t map_exit_code(std::uint8_t internal_code)
{
    // Pairs of internal code and exit status; the first match wins, so a code belongs here once.
    static constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 30> table{{
        {0, 0},    {1, 1},    {2, 2},    {3, 3},    {4, 4},    {5, 5},    {6, 6},    {7, 0},
        {8, 9},    {9, 1},    {11, 1},   {12, 12},  {13, 3},   {14, 14},  {15, 15},  {16, 16},
        {88, 18},  {89, 19},  {90, 20},  {106, 11}, {111, 11}, {114, 1},  {115, 1},  {116, 1},
        {118, 1},  {119, 1},  {142, 1},  {173, 5},  {176, 1},  {185, 5},
    }};
    for (const auto &[code, status] : table) {
        if (code != internal_code)
            continue;
        // Code 7 is paired with 0, so it passes this test and comes out as 1.
        if (status != 0)
            return status;
        // A listed code that maps to 0 is success only for 0 itself.
        return code == 0 ? 0 : 1;
    }
    // An unlisted code is its own status: 18 to 20 already have messages, while 134 leaves as 134
    // and is logged as unknown.
    return internal_code;
}

std::string exit_code_message(std::uint8_t exit_status)
{
    // The index is the status, so the unused 7, 8, 10, 13 and 17 need their placeholders to keep
    // later entries in place.
    static const char *const messages[21] = {
        "Exit Code = 0 (Success)",
        "Exit Code = 1 (Failure)",
        "Exit Code = 2 (Reboot required)",
        "Exit Code = 3 (Soft dependency error)",
        "Exit Code = 4 (Hard dependency error)",
        "Exit Code = 5 (Qualification error)",
        "Exit Code = 6 (Rebooting System)",
        "Unknown return code",
        "Unknown return code",
        "Exit Code = 9 (Update not supported)",
        "Unknown return code",
        "Exit Code = 11 (You do not have administrator privileges. This package can only run by the "
        "administrator or equivalent users)",
        "Exit Code = 12",
        "Unknown return code",
        "Exit Code = 14 (Update is successful. Reboot is required. Soft Dependencies are not met)",
        "Exit Code = 15 (Update is successful. Container power cycle is required for update to be applied.)",
        "Exit Code = 16 (Update is successful. Container power cycle is required for update to be "
        "applied.Soft Dependencies are not met)",
        "Unknown return code",
        "Exit Code = 18 (Update is successful. Virtual ac requested)",
        "Exit Code = 19 (Update is successful. Virtual ac required)",
        "Exit Code = 20 (Update is successful. PostInstall failed)",
    };
    // The bound must follow the array's last index; the unsigned type rules out negative values.
    if (exit_status > 20)
        return "Unknown return code";
    return messages[exit_status];
}
