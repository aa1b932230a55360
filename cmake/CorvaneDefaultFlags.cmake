# The compile flags of the optimised build types where the configure step
# gives none (read by CMake through CMAKE_USER_MAKE_RULES_OVERRIDE, after
# the compiler's own defaults). RelWithDebInfo, the default, carries line
# tables (-g1) instead of full debug information: enough to symbolise a
# crash from the .debug file kept beside each shipped program, and it
# builds about a quarter faster. Every build of the project, the test
# command's and docs/module-kit.md's build of only what the kit needs alike,
# then compiles with the same flags.
set(CMAKE_C_FLAGS_RELWITHDEBINFO_INIT "-O2 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-O2 -g1 -DNDEBUG")
