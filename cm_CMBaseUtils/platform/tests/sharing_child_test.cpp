// The memory of a child that shares its parent's memory: what it is given
// of its data room never lies past the mapping's end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "cm_CMBaseUtils/platform/SharingChild.h"

using cmbase::ChildMemory;

namespace {

std::size_t page_size()
{
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace

// The data room is what was asked, rounded up to whole pages: it is given
// out piece by piece, each aligned for any type, until it is used up; a
// piece that does not fit in what is left is refused, whatever its size,
// and leaves the rest to later pieces that fit.
TEST(ChildMemory, TakeRefusesPastTheEnd)
{
    const std::size_t page = page_size();
    ChildMemory memory(100);
    ASSERT_TRUE(memory.Mapped());
    char *const first = static_cast<char *>(memory.Take(100));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % alignof(std::max_align_t), 0U);
    EXPECT_EQ(first, static_cast<char *>(memory.StackTop())) << "the data lies above the stack";
    const std::size_t left = page - ChildMemory::RoomFor(100);
    EXPECT_EQ(memory.Take(left + 1), nullptr);
    EXPECT_EQ(memory.Take(std::numeric_limits<std::size_t>::max()), nullptr) << "a size whose rounding wraps";
    EXPECT_EQ(memory.Take(std::numeric_limits<std::size_t>::max() - 3), nullptr);
    char *const rest = static_cast<char *>(memory.Take(left));
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest, first + ChildMemory::RoomFor(100));
    std::memset(rest, 0x5A, left); // the whole piece is in the mapping
    EXPECT_EQ(memory.Take(1), nullptr);

    ChildMemory no_data;
    ASSERT_TRUE(no_data.Mapped());
    EXPECT_EQ(no_data.Take(1), nullptr);
}
