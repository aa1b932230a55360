# The libraries the shipped programs and modules carry inside themselves, so
# that a server needs only the C library (libc, libm, the loader, libgcc_s),
# libxml2 and, loaded at run time, libcurl (docs/operators.md, "Target servers").
#
#   fmt::fmt-header-only   fmt, compiled into each user
#   corvane_cjson          cJSON, built from Debian's source package
#   ZLIB::ZLIB, BZip2::BZip2, Zstd::Zstd, OpenSSL::Crypto
#                          the static archives Debian's -dev packages ship
#   CORVANE_BUNDLED_ARCHIVES
#                          the archive names above plus the C++ runtime's,
#                          whose symbols a program or module must not export
#
# corvane_shipped_program(target) links a program of a package file that way;
# a device module gets the same from CorvaneModuleKit::DeviceModule
# (modulekit/CMakeLists.txt).

find_package(fmt REQUIRED)

# Each archive is looked up under a name of our own and handed to the find
# module by force, so that a build folder configured before the libraries
# were linked in (its cache holding the shared libraries) links them in too.
find_library(CORVANE_ZLIB_ARCHIVE NAMES libz.a REQUIRED)
set(ZLIB_LIBRARY_RELEASE ${CORVANE_ZLIB_ARCHIVE} CACHE FILEPATH "" FORCE)
find_package(ZLIB REQUIRED)

find_library(CORVANE_BZIP2_ARCHIVE NAMES libbz2.a REQUIRED)
set(BZIP2_LIBRARY_RELEASE ${CORVANE_BZIP2_ARCHIVE} CACHE FILEPATH "" FORCE)
find_package(BZip2 REQUIRED)

find_path(CORVANE_ZSTD_INCLUDE_DIR zstd.h REQUIRED)
find_library(CORVANE_ZSTD_ARCHIVE NAMES libzstd.a REQUIRED)
add_library(Zstd::Zstd STATIC IMPORTED)
set_target_properties(Zstd::Zstd PROPERTIES
  IMPORTED_LOCATION ${CORVANE_ZSTD_ARCHIVE}
  INTERFACE_INCLUDE_DIRECTORIES ${CORVANE_ZSTD_INCLUDE_DIR})

# Only the digests' own code is taken from the archive (MD5 and SHA-256),
# not the provider machinery: nothing reads the server's OpenSSL
# configuration.
find_library(CORVANE_CRYPTO_ARCHIVE NAMES libcrypto.a REQUIRED)
set(OPENSSL_CRYPTO_LIBRARY ${CORVANE_CRYPTO_ARCHIVE} CACHE FILEPATH "" FORCE)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)

# Downloads kept across builds (Debian source packages, the target sysroot,
# and for the tests Debian 11's libcurl, the minimal Debian roots and the
# real-kernel guest's kernel): one folder for every build folder of the
# checkout, its git-ignored build-cache/, so that a second build fetches
# nothing again; the build folder's own cache/ where the checkout cannot be
# written. -DCORVANE_CACHE_DIR=<folder> names another.
set(CORVANE_CACHE_DIR "" CACHE PATH
  "Downloads kept across builds (empty: the checkout's build-cache/, or the build folder's cache/ where the checkout is read-only)")
# A build folder configured before the cache was shared holds the old
# default, its own cache/: it shares the checkout's now.
if(CORVANE_CACHE_DIR STREQUAL "${CMAKE_BINARY_DIR}/cache")
  set_property(CACHE CORVANE_CACHE_DIR PROPERTY VALUE "")
endif()
if(CORVANE_CACHE_DIR)
  set(CORVANE_DOWNLOAD_DIR ${CORVANE_CACHE_DIR})
else()
  set(CORVANE_DOWNLOAD_DIR ${CMAKE_SOURCE_DIR}/build-cache)
  execute_process(COMMAND mkdir -p ${CORVANE_DOWNLOAD_DIR} RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND test -w ${CORVANE_DOWNLOAD_DIR} RESULT_VARIABLE writable)
  if(NOT made EQUAL 0 OR NOT writable EQUAL 0)
    set(CORVANE_DOWNLOAD_DIR ${CMAKE_BINARY_DIR}/cache)
  endif()
endif()
message(STATUS "Downloads kept in ${CORVANE_DOWNLOAD_DIR}")

# Debian ships no static cJSON: its source package is fetched once into the
# download cache and built here like any other source.
set(cjson_cache ${CORVANE_DOWNLOAD_DIR}/debian-source/cjson)
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/debian-source.sh cjson ${cjson_cache}
  RESULT_VARIABLE cjson_fetch ERROR_VARIABLE cjson_error)
file(GLOB cjson_source ${cjson_cache}/src/cjson-*/cJSON.c)
if(NOT cjson_fetch EQUAL 0 OR NOT cjson_source)
  string(STRIP "${cjson_error}" cjson_error)
  if(NOT cjson_error)
    set(cjson_error "cjson: no cJSON.c in ${cjson_cache}/src")
  endif()
  message(FATAL_ERROR "${cjson_error}")
endif()
get_filename_component(cjson_source_dir ${cjson_source} DIRECTORY)
# The version built, in the build output.
file(GLOB cjson_dsc ${cjson_cache}/src/cjson_*.dsc)
file(STRINGS "${cjson_dsc}" cjson_version REGEX "^Version: " LIMIT_COUNT 1)
string(REPLACE "Version: " "" cjson_version "${cjson_version}")
message(STATUS "cJSON ${cjson_version} (Debian's source package)")
# Users include it as <cjson/cJSON.h>, the path of Debian's -dev package.
configure_file(${cjson_source_dir}/cJSON.h ${CMAKE_BINARY_DIR}/cjson/include/cjson/cJSON.h COPYONLY)
add_library(corvane_cjson STATIC ${cjson_source})
target_include_directories(corvane_cjson SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/cjson/include)
target_compile_options(corvane_cjson PRIVATE -w)
set_target_properties(corvane_cjson PROPERTIES C_VISIBILITY_PRESET hidden)

set(CORVANE_BUNDLED_ARCHIVES libstdc++.a libz.a libbz2.a libzstd.a libcrypto.a
    $<TARGET_FILE_NAME:corvane_cjson>)

# The C++ runtime is linked in only where the build allows it: the
# sanitizers replace the allocation functions and need the shared runtime,
# so the sanitizer and fuzz builds keep libstdc++.so.
if(CORVANE_SANITIZE OR CORVANE_FUZZ)
  set(CORVANE_STATIC_CXX_RUNTIME OFF)
else()
  set(CORVANE_STATIC_CXX_RUNTIME ON)
endif()

# What goes into a package file is linked against the C library of the
# oldest Debian release the archive offers (Debian 11, glibc 2.31), unpacked
# into the download cache by scripts/debian-sysroot.sh: it then needs no
# glibc symbol newer than 2.28, whatever the build machine has. It is
# compiled with the build machine's headers, like the rest of the build; the
# few newer C library functions those lead to are defined in
# GlibcStandIns.cpp and Arc4Random.cpp. The sanitizer and fuzz builds,
# whose runtimes need the build machine's C library, link against it.
if(CORVANE_STATIC_CXX_RUNTIME)
  set(default_sysroot ${CORVANE_DOWNLOAD_DIR}/sysroot/bullseye)
else()
  set(default_sysroot "")
endif()
set(CORVANE_TARGET_SYSROOT ${default_sysroot} CACHE PATH
  "The root whose C library the programs and modules of a package file are linked against (empty: the build machine's)")
# A build folder configured before the download cache was shared names the
# root in its own cache/.
if(CORVANE_TARGET_SYSROOT STREQUAL "${CMAKE_BINARY_DIR}/cache/sysroot/bullseye")
  set_property(CACHE CORVANE_TARGET_SYSROOT PROPERTY VALUE "${default_sysroot}")
endif()
if(CORVANE_TARGET_SYSROOT STREQUAL "${CORVANE_DOWNLOAD_DIR}/sysroot/bullseye")
  execute_process(
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/debian-sysroot.sh bullseye ${CORVANE_TARGET_SYSROOT}
    RESULT_VARIABLE sysroot_fetch ERROR_VARIABLE sysroot_error)
  if(NOT sysroot_fetch EQUAL 0)
    string(STRIP "${sysroot_error}" sysroot_error)
    message(FATAL_ERROR "${sysroot_error}")
  endif()
endif()
if(CORVANE_TARGET_SYSROOT)
  message(STATUS "Package programs and modules linked against ${CORVANE_TARGET_SYSROOT}")
  # g++ takes the start files and puts the build machine's library folders
  # on the link line whatever the sysroot: the root's own come first (-B),
  # for the start files (the old ones run the program's constructors),
  # -lc, -lxml2 and libgcc_s, and for the libraries those need in turn.
  set(sysroot_libs ${CORVANE_TARGET_SYSROOT}/lib/x86_64-linux-gnu ${CORVANE_TARGET_SYSROOT}/usr/lib/x86_64-linux-gnu)
  list(JOIN sysroot_libs ":" sysroot_rpath_link)
  set(CORVANE_TARGET_LINK_OPTIONS --sysroot=${CORVANE_TARGET_SYSROOT} -B${CORVANE_TARGET_SYSROOT}/usr/lib/x86_64-linux-gnu/ -L${CORVANE_TARGET_SYSROOT}/lib/x86_64-linux-gnu
    -L${CORVANE_TARGET_SYSROOT}/usr/lib/x86_64-linux-gnu "LINKER:-rpath-link,${sysroot_rpath_link}"
    -pthread)
else()
  set(CORVANE_TARGET_LINK_OPTIONS)
endif()

# corvane_strip_for_package(target)
# What goes into a package file carries no debug information: it is moved
# to <file>.debug beside the build output, which the stripped file names in
# a GNU debug link, so that a crash on a server can still be symbolised
# (gdb finds the .debug file beside the program). The sanitizer and fuzz
# builds keep theirs for their reports.
function(corvane_strip_for_package target)
  if(NOT CORVANE_STATIC_CXX_RUNTIME)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# corvane_shipped_program(target)
# A program of the package file: the C++ runtime linked in (where allowed),
# linked against the target sysroot with the stand-ins for the newer C
# library functions, stripped, and with nothing of the bundled archives in
# its dynamic symbol table, so that libxml2 and the modules keep binding to
# their own libraries.
function(corvane_shipped_program target)
  target_sources(${target} PRIVATE
    ${CMAKE_SOURCE_DIR}/cm_CMBaseUtils/platform/Arc4Random.cpp
    ${CMAKE_SOURCE_DIR}/cm_CMBaseUtils/platform/GlibcStandIns.cpp)
  list(JOIN CORVANE_BUNDLED_ARCHIVES ":" archives)
  target_link_options(${target} PRIVATE "LINKER:--exclude-libs,${archives}" ${CORVANE_TARGET_LINK_OPTIONS})
  if(CORVANE_STATIC_CXX_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++)
  endif()
  corvane_strip_for_package(${target})
endfunction()
