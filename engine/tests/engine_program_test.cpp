// The engine program as the build makes it for the package.
#include <gtest/gtest.h>

#include "cm_CMBaseUtils/platform/EngineMark.h"

// The program carries the engine's mark (engine/main.cpp), stripped as it
// goes into the package: the package program starts it with the stop
// signals blocked until it has shielded itself, as it starts no other.
TEST(EngineProgram, CarriesTheEnginesMark)
{
    EXPECT_TRUE(cmbase::CarriesEngineMark(RUNVEX_PROGRAM)) << RUNVEX_PROGRAM;
}
