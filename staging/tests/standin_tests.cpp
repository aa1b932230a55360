#include <gtest/gtest.h>

#include <memory>
#include <new>

#include "staging/RewindexWrapper.h"

// Until the staging code is built, creating the staging driver reports
// staging as unavailable with a TORQ error, the way the engine expects a
// failed creation to look.
TEST(StagingStandIn, CreationReportsStagingUnavailable)
{
    RewindexWrapper *wrapper = nullptr;
    try {
        wrapper = new (std::nothrow) RewindexWrapper();
        FAIL() << "creation succeeded";
    } catch (unsigned char code) {
        EXPECT_EQ(67, code);
    }
    EXPECT_EQ(nullptr, wrapper);
}
