// Every reader takes bytes and returns a record: mutated and truncated
// documents must never crash or hang it.
#include <gtest/gtest.h>

#include <random>

#include "cm_context_evaluator/inventory.h"
#include "cm_context_evaluator/tests/doc_test_helpers.h"
#include "cm_context_evaluator/update.h"
#include "cm_rvxconfig_evaluator/rvx_config.h"

using namespace doctest_helpers;

namespace {

// Applies one to four random edits to a copy, each working on the result of the one before. An
// empty input comes back unchanged.
std::string mutate(const std::string &in, std::mt19937 &rng)
{
    std::string s = in;
    std::uniform_int_distribution<int> op(0, 4);
    int n = 1 + static_cast<int>(rng() % 4);
    // A drop or a truncation at position 0 can leave nothing, and the modulo by the size needs at
    // least one byte, so the loop ends on an empty string.
    for (int k = 0; k < n && !s.empty(); ++k) {
        std::size_t pos = rng() % s.size();
        switch (op(rng)) {
        case 0: s[pos] = static_cast<char>(rng()); break;                // flip a byte
        case 1: s.erase(pos, 1 + rng() % 8); break;                       // drop bytes
        case 2: s.insert(pos, s.substr(rng() % s.size(), rng() % 16)); break;  // repeat a piece
        case 3: s.resize(pos); break;                                     // truncate
        // The literal holds 13 bytes, ten ASCII characters and three that occur in byte-order
        // marks; the modulo must match that count.
        default: s.insert(pos, 1, "<>&\"'/![]?\xEF\xFE\xFF"[rng() % 13]); break;
        }
    }
    return s;
}

}  // namespace

TEST(ReaderMutations, NoCrashOnDamagedDocuments)
{
    const std::string package = source_file("cm_context_evaluator/tests/data/package.xml");
    const std::string rvx = source_file("cm_rvxconfig_evaluator/tests/data/RVXConfig.xml");
    const std::string inventory =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMInventory lang=\"en\"><Device  componentID=\"112968\" display=\"Backplane\" >"
        "<Application componentType=\"FRMW\" version=\"1.77\" display=\"Backplane\"/></Device>"
        "<SPStatus result = \"false\" ><Message id=\"2\" >x</Message></SPStatus></SVMInventory>";
    const std::string update =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMExecution lang=\"en\"><Device  componentID=\"4242\" display=\"B\" >"
        "<Application componentType=\"FRMW\" version=\"1.77\" display=\"B\" ><SPStatus result = \"true\" >"
        "<Message id=\"0\" >ok</Message></SPStatus></Application></Device><RebootRequired>1</RebootRequired></SVMExecution>";
    // One little-endian and one big-endian copy carry the damage into decoding: dropping an odd
    // number of bytes shifts every code unit after it.
    const std::string package16 = utf16(package, false);
    const std::string update16 = utf16(update, true);

    // The fixed seed repeats the same edits on each run of a build. All calls share this
    // generator, so adding or moving one changes the edits that follow.
    std::mt19937 rng(20261212);
    testing::internal::CaptureStdout();  // readers report some errors there
    // Each call damages a fresh copy, so edits do not pile up over the rounds. The results are
    // discarded: returning at all is the check.
    for (int i = 0; i < 1500; ++i) {
        (void)parse_package_bytes(mutate(package16, rng));
        (void)parse_package_elements(mutate(package, rng));
        (void)parse_rvx_config_bytes(mutate(rvx, rng));
        (void)parse_inventory_bytes(mutate(inventory, rng));
        (void)parse_smbios_inventory(mutate(inventory, rng));
        (void)parse_update_bytes(mutate(update, rng));
        (void)parse_update_bytes(mutate(update16, rng));
    }
    testing::internal::GetCapturedStdout();
    SUCCEED();
}
