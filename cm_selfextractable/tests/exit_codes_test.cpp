/*
 * Checks how internal result codes become process exit statuses and which message belongs to each
 * status. A code is mapped first and the message is then looked up by the mapped status, not by
 * the original code. One table covers both steps, a sweep over all 256 byte values confirms that
 * unlisted codes stay unchanged, and a last test asks for messages of statuses that have none.
 */
#include <gtest/gtest.h>

#include <map>

#include "cm_selfextractable/entry/exit_codes.h"

TEST(ExitCodes, EveryTableEntryAndItsMessage)
{
    // The message belongs to status, not to code: internal code 8 maps to 9 and so expects the
    // text for 9. Code 20 is passed through unchanged and shares its text with 90, which maps to
    // 20.
    struct Case {
        int code;
        int status;
        const char *message;
    } cases[] = {
        {0, 0, "Exit Code = 0 (Success)"},
        {1, 1, "Exit Code = 1 (Failure)"},
        {2, 2, "Exit Code = 2 (Reboot required)"},
        {3, 3, "Exit Code = 3 (Soft dependency error)"},
        {4, 4, "Exit Code = 4 (Hard dependency error)"},
        {5, 5, "Exit Code = 5 (Qualification error)"},
        {6, 6, "Exit Code = 6 (Rebooting System)"},
        {7, 1, "Exit Code = 1 (Failure)"},
        {8, 9, "Exit Code = 9 (Update not supported)"},
        {9, 1, "Exit Code = 1 (Failure)"},
        {11, 1, "Exit Code = 1 (Failure)"},
        {12, 12, "Exit Code = 12"},
        {13, 3, "Exit Code = 3 (Soft dependency error)"},
        {14, 14, "Exit Code = 14 (Update is successful. Reboot is required. Soft Dependencies are not met)"},
        {15, 15, "Exit Code = 15 (Update is successful. Container power cycle is required for update to be applied.)"},
        {16, 16,
         "Exit Code = 16 (Update is successful. Container power cycle is required for update to be "
         "applied.Soft Dependencies are not met)"},
        {88, 18, "Exit Code = 18 (Update is successful. Virtual ac requested)"},
        {89, 19, "Exit Code = 19 (Update is successful. Virtual ac required)"},
        {90, 20, "Exit Code = 20 (Update is successful. PostInstall failed)"},
        {106, 11,
         "Exit Code = 11 (You do not have administrator privileges. This package can only run by the "
         "administrator or equivalent users)"},
        {111, 11,
         "Exit Code = 11 (You do not have administrator privileges. This package can only run by the "
         "administrator or equivalent users)"},
        {114, 1, "Exit Code = 1 (Failure)"},
        {115, 1, "Exit Code = 1 (Failure)"},
        {116, 1, "Exit Code = 1 (Failure)"},
        {118, 1, "Exit Code = 1 (Failure)"},
        {119, 1, "Exit Code = 1 (Failure)"},
        {142, 1, "Exit Code = 1 (Failure)"},
        {173, 5, "Exit Code = 5 (Qualification error)"},
        {176, 1, "Exit Code = 1 (Failure)"},
        {185, 5, "Exit Code = 5 (Qualification error)"},
        // Not in the table: passed through unchanged.
        {10, 10, "Unknown return code"},
        {17, 17, "Unknown return code"},
        {20, 20, "Exit Code = 20 (Update is successful. PostInstall failed)"},
        {21, 21, "Unknown return code"},
        {134, 134, "Unknown return code"},
        {255, 255, "Unknown return code"},
    };
    for (const Case &c : cases) {
        const std::uint8_t status = map_exit_code(static_cast<std::uint8_t>(c.code));
        // The internal code is added to the failure text because many rows share status 1, which
        // alone would not identify the row.
        EXPECT_EQ(status, c.status) << "internal code " << c.code;
        EXPECT_EQ(exit_code_message(status), c.message) << "internal code " << c.code;
    }
}

TEST(ExitCodes, UnlistedCodesPassThrough)
{
    // Repeats the mapping from the table above, so a change to one has to be made in both. Entries
    // that map to themselves, such as 12, expect the same result as an unlisted code would.
    const std::map<int, int> listed = {{0, 0},    {1, 1},    {2, 2},    {3, 3},    {4, 4},    {5, 5},
                                       {6, 6},    {7, 1},    {8, 9},    {9, 1},    {11, 1},   {12, 12},
                                       {13, 3},   {14, 14},  {15, 15},  {16, 16},  {88, 18},  {89, 19},
                                       {90, 20},  {106, 11}, {111, 11}, {114, 1},  {115, 1},  {116, 1},
                                       {118, 1},  {119, 1},  {142, 1},  {173, 5},  {176, 1},  {185, 5}};
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    for (int code = 0; code < 256; ++code) {
        const auto it = listed.find(code);
        // Code 8 is found and expects 9; code 10 is not found and expects 10.
        const int expected = it == listed.end() ? code : it->second;
        EXPECT_EQ(map_exit_code(static_cast<std::uint8_t>(code)), expected) << code;
    }
}

TEST(ExitCodes, MessagesWithoutAnEntry)
{
    // Codes 7, 8 and 13 are mapped to 1, 9 and 3, and no code maps to them, so they are asked for
    // directly here. Being a known internal code does not give a number a message.
    for (int status : {7, 8, 10, 13, 17})
        EXPECT_EQ(exit_code_message(static_cast<std::uint8_t>(status)), "Unknown return code") << status;
}
