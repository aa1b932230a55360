# corvane_library(NAME DIRS dir... [DEPS target...])
# A static library made of every .cpp/.c below the given folders, leaving
# out tests/ folders, files named main.cpp and folders named in EXCLUDE
# (libraries of their own below the given folders). Headers are found from the
# project root ("cm_logger/logger.h" style includes from each folder root).
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;PUBLIC_INCLUDES;EXCLUDE" ${ARGN})
  set(srcs)
  foreach(d ${ARG_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    foreach(f ${found})
      set(excluded FALSE)
      foreach(x ${ARG_EXCLUDE})
        if(f MATCHES "^${CMAKE_CURRENT_SOURCE_DIR}/${x}/")
          set(excluded TRUE)
        endif()
      endforeach()
      if(NOT excluded AND NOT f MATCHES "/tests/" AND NOT f MATCHES "/main\\.cpp$")
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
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

# corvane_unit_tests(NAME DIR dir LIBS target...)
# One GoogleTest program from every .cpp in the folder, linked with the
# shared test support library (testing/support); each test case is
# registered with CTest. Tests run with the folder's build directory as
# working directory.
function(corvane_unit_tests name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  if(NOT CORVANE_TESTS)
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} corvane_test_support GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# corvane_script_test(NAME SCRIPT file [LABELS ...] [DEPENDS_TARGETS ...])
# A Python test script (unittest) run with Debian's python3.
function(corvane_script_test name)
  cmake_parse_arguments(ARG "" "SCRIPT;TIMEOUT" "LABELS" ${ARGN})
  if(NOT CORVANE_TESTS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # unittest takes a file path only below the working directory, so the
  # script runs as a module with its own folder first on PYTHONPATH.
  get_filename_component(script ${ARG_SCRIPT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(script_dir ${script} DIRECTORY)
  get_filename_component(script_module ${script} NAME_WE)
  add_test(NAME ${name}
    COMMAND ${SYSTEM_PYTHON3} -m unittest -v ${script_module})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};CORVANE_BINARY_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${script_dir}:${CMAKE_SOURCE_DIR}/testing/harness:${CMAKE_SOURCE_DIR}/testing/pkgbuilder;PYTHONDONTWRITEBYTECODE=1")
endfunction()
