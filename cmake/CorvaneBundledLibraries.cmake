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

# Debian ships no static cJSON: its source package is fetched once into the
# download cache and built here like any other source.
set(CORVANE_CACHE_DIR ${CMAKE_SOURCE_DIR}/build/cache CACHE PATH
  "Downloads kept across builds (Debian source packages, the minimal Debian root)")
set(cjson_cache ${CORVANE_CACHE_DIR}/debian-source/cjson)
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/debian-source.sh cjson ${cjson_cache}
  RESULT_VARIABLE cjson_fetch)
file(GLOB cjson_source ${cjson_cache}/src/cjson-*/cJSON.c)
if(NOT cjson_fetch EQUAL 0 OR NOT cjson_source)
  message(FATAL_ERROR "Debian's cjson source package could not be fetched into ${cjson_cache} "
    "(scripts/debian-source.sh cjson ${cjson_cache})")
endif()
get_filename_component(cjson_source_dir ${cjson_source} DIRECTORY)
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

# corvane_shipped_program(target)
# A program of the package file: the C++ runtime linked in (where allowed),
# with the C library function it would otherwise need from glibc 2.36
# (Arc4Random.cpp), and nothing of the bundled archives in its dynamic
# symbol table, so that libxml2 and the modules keep binding to their own
# libraries.
function(corvane_shipped_program target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cm_CMBaseUtils/platform/Arc4Random.cpp)
  list(JOIN CORVANE_BUNDLED_ARCHIVES ":" archives)
  target_link_options(${target} PRIVATE "LINKER:--exclude-libs,${archives}")
  if(CORVANE_STATIC_CXX_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++)
  endif()
endfunction()

