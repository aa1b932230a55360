# corvane_library(NAME SOURCES file... [DEPS target...] [PUBLIC_INCLUDES dir...])
# A static library made of the listed sources (paths relative to the calling
# folder). Headers are found from the project root ("cm_logger/logger.h"
# style includes from each folder root).
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_INCLUDES;DIRS" ${ARGN})
  if(ARG_DIRS)
    message(FATAL_ERROR "corvane_library(${name}): sources are listed with SOURCES, not found with DIRS")
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${ARG_PUBLIC_INCLUDES})
    if(ARG_DEPS)
      target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${ARG_PUBLIC_INCLUDES})
    if(ARG_DEPS)
      target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
  endif()
endfunction()

# corvane_gtest_pch(SOURCE file)
# The sanitizer build's precompiled GoogleTest and GoogleMock headers, made
# once for every test program (corvane_unit_tests): a header of each
# program's own cost two and a half CPU-seconds a program. It is compiled
# as the programs' sources are, and defines no macro of the project's
# (clang takes a header made with fewer macros than the source defines).
# The normal build leaves it out: with g++ the sources that took one took
# longer to build on a busy machine, loading a header of over 100 MB each.
function(corvane_gtest_pch)
  cmake_parse_arguments(ARG "" "SOURCE" "" ${ARGN})
  add_library(corvane_gtest_pch OBJECT ${ARG_SOURCE})
  if(NOT CORVANE_SANITIZE)
    set_target_properties(corvane_gtest_pch PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  target_link_libraries(corvane_gtest_pch PRIVATE GTest::gmock GTest::gtest)
  # position-independent as for an executable, and AddressSanitizer only
  target_compile_options(corvane_gtest_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE} -fno-sanitize=undefined)
  target_precompile_headers(corvane_gtest_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endfunction()

# corvane_unit_tests(NAME SOURCES file... LIBS target...
#                    [PROCESS_PER_CASE] [OWN_PROCESS Suite.Case...])
# One GoogleTest program from the listed sources, linked with the
# shared test support library (testing/support) and the host-tools guard
# (stand-ins for the power and kernel-module tools first on PATH). Tests run
# with the folder's build directory as working directory. In the sanitizer
# build the program's own sources carry AddressSanitizer only (see below).
# The normal build registers each test case with CTest, to run in a process
# of its own; a case's own limit, 300 s, is over five times the longest
# case's time on two quiet cores (about half a minute, in the sanitizer
# build), and a case that could hang bounds its own waits.
# The sanitizer build registers the program once, all its cases in one
# process, as a developer runs it: a sanitized program takes about a tenth
# of a second of CPU to start and end (the normal one a hundredth), and a
# process per case made the programs' cases take three times the CPU time
# they take in one process each (about 300 CPU-seconds against 100). Its
# limit, 900 s, is over ten times the longest program's time on two quiet
# cores. PROCESS_PER_CASE keeps a process per case there too, for a
# program whose cases cannot share one. OWN_PROCESS names the few cases of
# a program that need a process of their own (one that checks what an
# earlier case of the process has used up: a logger never started, a debug
# log that opens once per process): the sanitizer build runs the program
# whole without them and each of them in a process of its own, under the
# case's own name and limit. Such a case, when it finds itself in a shared
# process, skips with testsupport::kNeedsOwnProcess
# (testing/support/own_process.h); the whole program's run fails on that
# word, and a listed case's own run fails when it skipped or ran nothing (a
# name that no longer matches), so that no case counts as passed unrun.
function(corvane_unit_tests name)
  cmake_parse_arguments(ARG "PROCESS_PER_CASE" "DIR" "SOURCES;LIBS;OWN_PROCESS" ${ARGN})
  if(ARG_DIR)
    message(FATAL_ERROR "corvane_unit_tests(${name}): sources are listed with SOURCES, not found with DIR")
  endif()
  if(NOT CORVANE_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:corvane_host_tools_guard>)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} corvane_test_support GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(CORVANE_SANITIZE)
    # The test program's own sources are checked by AddressSanitizer only:
    # UBSan's checks on GoogleTest's and GoogleMock's expanded templates
    # triple their compile time, while the code under test (the libraries
    # linked here) keeps both sanitizers.
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
    # clang without optimisation spends most of a test source's compile on
    # GoogleTest's and GoogleMock's headers: read once into a precompiled
    # header, they cost each source about 40 % less. Every program takes
    # the same one (corvane_gtest_pch).
    target_precompile_headers(${name} REUSE_FROM corvane_gtest_pch)
  endif()
  # The test program's own sources are those below a tests/ folder. Only
  # they take the precompiled header (it comes before their own includes);
  # code of the project's compiled into a test program keeps its includes
  # as they are. In the optimised builds they are compiled with -Og (which
  # still lets the fortified functions check): most of their compile is
  # GoogleTest's and GoogleMock's expanded templates, which g++ optimises
  # at -O2 for no gain to the tests, while the code under test (the
  # libraries linked here) keeps the build's own flags.
  foreach(source ${ARG_SOURCES})
    if(NOT source MATCHES "(^|/)tests/")
      set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    elseif(NOT CORVANE_SANITIZE)
      set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES
        COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-Og>")
    endif()
  endforeach()
  if(CORVANE_SANITIZE AND NOT ARG_PROCESS_PER_CASE)
    set(others "")
    if(ARG_OWN_PROCESS)
      list(JOIN ARG_OWN_PROCESS ":" own)
      set(others "--gtest_filter=-${own}")
    endif()
    add_test(NAME ${name} COMMAND ${name} ${others})
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 900
      FAIL_REGULAR_EXPRESSION "needs a process of its own")
    foreach(case ${ARG_OWN_PROCESS})
      add_test(NAME ${case} COMMAND ${name} --gtest_filter=${case})
      set_tests_properties(${case} PROPERTIES LABELS unit TIMEOUT 300
        FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]|\\[  PASSED  \\] 0 tests")
    endforeach()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

# corvane_sanitizer_optimised(source...)
# Sources whose loops go over whole documents a character at a time (up to
# 16 MiB of text each): the sanitizer build compiles them with -O1, still
# checked by both sanitizers. Unoptimised, each character costs a dozen calls
# of the string classes' accessors, and the tests of large documents took
# several times as long as the rest of what they run.
function(corvane_sanitizer_optimised)
  if(CORVANE_SANITIZE)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O1)
  endif()
endfunction()

# corvane_normal_build_only(target...)
# The benchmarks (run by hand on the normal build) and what only the normal
# build's tests use: the sanitizer build leaves them out of its default
# target, so that it builds what its own tests need (ninja still builds one
# by name).
function(corvane_normal_build_only)
  if(CORVANE_SANITIZE)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# corvane_script_test(NAME SCRIPT file [LABELS ...] [TIMEOUT seconds]
#                     [NORMAL_BUILD_ONLY])
# A Python test script (unittest) run with Debian's python3. TIMEOUT (600 s
# unless given) is at least five times the script's time on two quiet
# cores, in the slower of the two builds.
# NORMAL_BUILD_ONLY: a test of what only the normal build makes (the shipped
# package file, linked against the target sysroot) or of no compiled code
# at all; the sanitizer build lists the script but does not run it.
function(corvane_script_test name)
  cmake_parse_arguments(ARG "NORMAL_BUILD_ONLY" "SCRIPT;TIMEOUT;RUNNER" "LABELS;ARGS" ${ARGN})
  if(NOT CORVANE_TESTS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # unittest takes a file path only below the working directory, so the
  # script runs as a module with its own folder first on PYTHONPATH. The
  # runner exits with 77 when every test was skipped, which ctest then
  # reports as skipped instead of passed.
  get_filename_component(script ${ARG_SCRIPT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(script_dir ${script} DIRECTORY)
  get_filename_component(script_module ${script} NAME_WE)
  set_property(GLOBAL APPEND PROPERTY CORVANE_TEST_SCRIPTS ${script})
  if(ARG_NORMAL_BUILD_ONLY AND CORVANE_SANITIZE)
    return()
  endif()
  if(NOT ARG_RUNNER)
    set(ARG_RUNNER run_unittest.py)
  endif()
  add_test(NAME ${name}
    COMMAND ${SYSTEM_PYTHON3} ${CMAKE_SOURCE_DIR}/cmake/${ARG_RUNNER} ${script_module} ${ARG_ARGS})
  # COST: a script runs for seconds to minutes, a unit test case for
  # milliseconds; ctest starts the costlier first (until its own record of
  # an earlier run says otherwise), so that no long script is left to run
  # alone at the end.
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    COST 10
    SKIP_RETURN_CODE 77
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};CORVANE_BINARY_DIR=${CMAKE_BINARY_DIR};CORVANE_CACHE_DIR=${CORVANE_DOWNLOAD_DIR};PYTHONPATH=${script_dir}:${CMAKE_SOURCE_DIR}/testing/harness:${CMAKE_SOURCE_DIR}/testing/pkgbuilder;PYTHONDONTWRITEBYTECODE=1")
endfunction()

# corvane_script_tests(name SCRIPT script EACH CLASS|TEST [TIMEOUT seconds]
#                      [LABELS label...] [NORMAL_BUILD_ONLY])
# A long Python test script as many ctest tests, so that ctest -j spreads it
# over the cores instead of one process running it alone at the end: one
# test <name>.<Class> for each test class (EACH CLASS), or <name>.<Class>.
# <method> for each test method (EACH TEST: for a script of few classes;
# each test pays for a Python start and the script's imports, about two
# CPU seconds). The cases are read from the script's source at configure
# time, again whenever it changes, so a class or method added later is a
# test of its own; <name>.registered fails when unittest finds a case in
# the script that none of them runs (one it cannot see in the source). The
# names of the tests are left in <name>_TESTS for properties of their own.
function(corvane_script_tests name)
  cmake_parse_arguments(ARG "NORMAL_BUILD_ONLY" "SCRIPT;EACH;TIMEOUT" "LABELS" ${ARGN})
  set(${name}_TESTS "" PARENT_SCOPE)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  get_filename_component(script ${ARG_SCRIPT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  execute_process(COMMAND ${SYSTEM_PYTHON3} ${CMAKE_SOURCE_DIR}/cmake/unittest_cases.py --list ${script}
                  OUTPUT_VARIABLE listed RESULT_VARIABLE listing_failed)
  string(STRIP "${listed}" listed)
  string(REPLACE "\n" ";" listed "${listed}")
  if(listing_failed OR NOT listed)
    message(FATAL_ERROR "${ARG_SCRIPT}: no test cases could be read from it")
  endif()
  set(cases)
  foreach(case ${listed})
    if(ARG_EACH STREQUAL "CLASS")
      string(REGEX REPLACE "\\..*" "" case ${case})
    elseif(NOT ARG_EACH STREQUAL "TEST")
      message(FATAL_ERROR "corvane_script_tests(${name}): EACH CLASS or EACH TEST")
    endif()
    list(APPEND cases ${case})
  endforeach()
  list(REMOVE_DUPLICATES cases)
  set(options SCRIPT ${ARG_SCRIPT} TIMEOUT ${ARG_TIMEOUT} LABELS ${ARG_LABELS})
  if(ARG_NORMAL_BUILD_ONLY)
    list(APPEND options NORMAL_BUILD_ONLY)
  endif()
  set(tests)
  foreach(case ${cases})
    corvane_script_test(${name}.${case} ${options} ARGS ${case})
    if(TEST ${name}.${case})
      list(APPEND tests ${name}.${case})
    endif()
  endforeach()
  corvane_script_test(${name}.registered ${options} RUNNER unittest_cases.py ARGS ${cases})
  if(TEST ${name}.registered)
    # the check imports the script only
    set_tests_properties(${name}.registered PROPERTIES TIMEOUT 120 COST 0)
  endif()
  set(${name}_TESTS ${tests} PARENT_SCOPE)
endfunction()

# corvane_check_sources_listed(DIRS dir... SCRIPTS pattern...)
# Every .cpp/.c file below the given folders (relative to the project root)
# must be a source of some target, and every file matching a SCRIPTS pattern
# a test script. Both are listed by hand in each CMakeLists.txt; a file
# added without its line there would otherwise quietly stay out of the
# build or the test suite.
function(corvane_check_sources_listed)
  cmake_parse_arguments(ARG "" "" "DIRS;SCRIPTS" ${ARGN})
  corvane_listed_sources(listed)
  get_property(scripts GLOBAL PROPERTY CORVANE_TEST_SCRIPTS)
  list(APPEND listed ${scripts})
  set(patterns)
  foreach(d ${ARG_DIRS})
    list(APPEND patterns ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.c)
  endforeach()
  file(GLOB_RECURSE present CONFIGURE_DEPENDS ${patterns})
  foreach(pattern ${ARG_SCRIPTS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${pattern})
    list(APPEND present ${found})
  endforeach()
  set(unlisted)
  foreach(f ${present})
    if(NOT f IN_LIST listed)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
      list(APPEND unlisted ${rel})
    endif()
  endforeach()
  if(unlisted)
    list(JOIN unlisted "\n  " text)
    message(FATAL_ERROR "Files not listed in their folder's CMakeLists.txt (add each to the "
      "SOURCES of its target, or the list of test scripts):\n  ${text}")
  endif()
endfunction()

# corvane_listed_sources(OUT)
# The absolute paths of the sources of every target in the project.
function(corvane_listed_sources out)
  set(listed)
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(srcs ${target} SOURCES)
      get_target_property(src_dir ${target} SOURCE_DIR)
      foreach(src ${srcs})
        if(NOT src MATCHES "^\\$<")
          get_filename_component(src ${src} ABSOLUTE BASE_DIR ${src_dir})
          list(APPEND listed ${src})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${listed} PARENT_SCOPE)
endfunction()
