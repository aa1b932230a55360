// Carries the precompiled GoogleTest and GoogleMock headers that every test
// program's own sources take (corvane_gtest_pch, cmake/CorvaneHelpers.cmake);
// it compiles nothing of its own.
