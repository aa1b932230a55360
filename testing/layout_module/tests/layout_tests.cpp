/*
 * Checks that the engine and two separately built modules see the same memory layout of the device
 * record. The engine's values are held against fixed numbers, and each probe library is then
 * loaded and its list compared with the engine's.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cm_CMBaseUtils/records/DeviceInfo.h"

namespace {

// Must be kept equal to the signature of LayoutProbe by hand, because dlsym gives an untyped
// pointer that the compiler cannot check.
typedef std::size_t (*ProbeEntry)(std::size_t *, std::size_t);

std::vector<std::size_t> probe(const std::string &library)
{
    void *handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(nullptr, handle) << library << ": " << ::dlerror();
    // EXPECT carries on after a failure, so this return keeps a null handle away from dlsym and
    // dlclose.
    if (handle == nullptr)
        return {};
    auto entry = reinterpret_cast<ProbeEntry>(::dlsym(handle, "LayoutProbe"));
    EXPECT_NE(nullptr, entry);
    std::vector<std::size_t> values(64, 0);
    std::size_t count = entry != nullptr ? entry(values.data(), values.size()) : 0;
    // The probe returns its full count, here 42, so the unused part of the 64 slots is cut off.
    values.resize(count);
    ::dlclose(handle);
    return values;
}

std::vector<std::size_t> engineView()
{
    return std::vector<std::size_t>(CDeviceInfoLayout::values, CDeviceInfoLayout::values + CDeviceInfoLayout::kCount);
}

} // namespace

TEST(RecordLayout, EngineMatchesTheContract)
{
    std::vector<std::size_t> v = engineView();
    // One size, 36 offsets and five further values make 42. ASSERT stops here on a mismatch, as
    // the indexes below would run past a shorter list.
    ASSERT_EQ(42u, v.size());
    EXPECT_EQ(968u, v[0]);
    // Offsets of the 36 members in declared order.
    const std::size_t expected[36] = {0,   32,  64,  96,  104, 136, 168, 200, 392, 396, 400, 432,
                                      456, 480, 504, 528, 532, 536, 568, 576, 608, 640, 672, 704,
                                      736, 737, 738, 744, 776, 780, 784, 788, 792, 800, 808, 840};
    // Shifted by one because v[0] is the record's size; the first member's offset is in v[1].
    for (std::size_t i = 0; i < 36; ++i)
        EXPECT_EQ(expected[i], v[i + 1]) << "member " << i + 1;
    EXPECT_EQ(192u, v[37]);
    EXPECT_EQ(288u, v[38]);
    EXPECT_EQ(128u, v[39]);
    EXPECT_EQ(128u, v[40]);
    EXPECT_EQ(6u, v[41]);
}

TEST(RecordLayout, ModuleBuiltWithGccSeesTheSameLayout)
{
    EXPECT_EQ(engineView(), probe(LAYOUT_PROBE_GCC));
}

TEST(RecordLayout, ModuleBuiltWithClangSeesTheSameLayout)
{
    EXPECT_EQ(engineView(), probe(LAYOUT_PROBE_CLANG));
}
