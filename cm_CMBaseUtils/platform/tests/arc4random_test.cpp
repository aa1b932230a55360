// The arc4random the shipped programs and modules carry in place of the C
// library's (Arc4Random.cpp): four random bytes a call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>

TEST(Arc4Random, EveryCallGivesFourFreshRandomBytes)
{
    std::set<std::uint32_t> seen;
    std::uint32_t bitsSet = 0;
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t value = arc4random();
        seen.insert(value);
        bitsSet |= value;
    }
    EXPECT_GE(seen.size(), 63u);
    EXPECT_EQ(bitsSet, 0xFFFFFFFFu);
}
