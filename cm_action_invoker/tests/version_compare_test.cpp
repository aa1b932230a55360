/*
 * Checks version_compare against a table of version pairs, then a fresh ActionInvoker's defaults,
 * its setters and its copying. A result of 1 means that next ranks above current, as 1.10 does
 * above 1.9, and -1 that it ranks below.
 */
#include <gtest/gtest.h>

#include "cm_action_invoker/action_invoker.h"
#include "cm_action_invoker/dependency_check.h"

TEST(VersionCompare, Table)
{
    // Twenty digits exceed the largest unsigned 64-bit value, 18446744073709551615; the table
    // expects such a part to rank below 1.
    const std::string twenty_nines(20, '9');
    struct Case {
        std::string current, next;
        int result;
    } cases[] = {
        {"1.77", "1.77", 0},   {"1.77", "1.077", -1}, {"1.9", "1.10", 1},  {"1.10", "1.9", -1},
        {"1.2", "1.2.0", -1},  {"1.2", "1.2.1", 1},   {"1_2-3", "1.2.3", -1}, {"A00", "A01", 1},
        {"A01", "A00", -1},    {"a00", "A00", -1},    {"10", "9a", 1},     {"1.2", "1.2a", 1},
        {"", "1", 1},          {twenty_nines, "1", 1},
        // More: empty parts, non-ASCII numerals (numeric, value 0), high bytes.
        {"1..2", "1.0.2", -1}, {"1.\xD9\xA3", "1.0", -1}, {"1.\xD9\xA3", "1.1", 1}, {"\xC3\xA9", "z", -1},
        {"", "", 0},           {"0", "", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(version_compare(c.current, c.next), c.result) << "'" << c.current << "' vs '" << c.next << "'";
}

TEST(ActionInvoker, FreshContextAndSetters)
{
    ActionInvoker a = new_action_invoker("en");
    for (const ActionRequest *r : {&a.inventory, &a.execution}) {
        EXPECT_TRUE(r->passthrough.empty());
        EXPECT_EQ(r->redirect_tokens, (std::vector<std::string>{">", ">>", "|"}));
        EXPECT_EQ(r->cli_timeout, 0u);
        EXPECT_FALSE(r->cli_timeout_set);
        EXPECT_EQ(r->outcome_kind, 0u);
    }
    EXPECT_TRUE(a.system_valid);
    EXPECT_TRUE(a.os_valid);
    EXPECT_EQ(a.language, "en");
    EXPECT_EQ(a.package, PackageInfo{});
    EXPECT_EQ(a.inventory_info, InventoryInfo{});

    // The flag selects the request: true writes inventory, false writes execution. A second call
    // replaces the earlier text.
    set_passthrough(a, "first", true);
    set_passthrough(a, "second", true);
    EXPECT_EQ(a.inventory.passthrough, "second");
    EXPECT_EQ(a.execution.passthrough, "");
    set_passthrough(a, "exec", false);
    EXPECT_EQ(a.execution.passthrough, "exec");
    set_install_path_argument(a, "/opt/x");
    set_install_path_argument(a, "/opt/y");
    EXPECT_EQ(a.install_path_argument, "/opt/y");

    // Copies are independent.
    ActionInvoker copy = a;
    // Changing the copy must not reach the original, so the requests cannot be shared between the
    // two.
    copy.inventory.outcome_kind = 31;
    EXPECT_EQ(a.inventory.outcome_kind, 0u);
}
