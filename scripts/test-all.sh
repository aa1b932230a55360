#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test twice: once in a
# normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer
# (built by clang; the tests of the shipped package file, which only the
# normal build makes, run in the normal build alone); runs clang-tidy on the
# changed sources; then runs each fuzz target briefly on its seeds
# (scripts/fuzz.sh).
# Every build keeps its downloads in the checkout's build-cache/, fetched
# once. Must run as root (the end-to-end tests use private mount
# namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
# The tests wait on their programs' child processes, pauses and simulators
# most of the time: with one test per core the cores stayed idle over half
# of each test phase, with two per core a quarter of it. Three per core
# ended the test phase about 8 % sooner than two, but queued so much on
# each core that time-bound Redfish tests failed on a busy CI machine.
test_jobs=$((2 * jobs))
# The normal build compiles with the project's default flags (-O2 and line
# tables, -g1), as docs/module-kit.md's build of only what the kit needs
# does. Line tables are enough for the sanitizers' reports too. The
# sanitizer build is built by clang without optimisation: it builds in less
# than half the time g++ takes at -O1 (about seven minutes less on two
# cores), its tests take about half a minute more, and clang's UBSan also
# checks the values loaded into enums and bools.
sanitizer_flags="-O0 -g1 -DNDEBUG"

# run_suite DIR CMAKE-ARGS...
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir"
  (cd "$dir" && ctest --output-on-failure -j"$test_jobs" --timeout 900)
}

# with_compile_cache COMMAND...: runs the command with the normal build's
# compile cache (ccache, in build/ccache). The kit-only road's test
# (tests/e2e/test_kit_only_build.py) builds the kit's programs once more with
# the guide's commands, in a copy of the checkout below build/: the same
# sources and flags, so that, handed this environment, it takes the normal
# build's objects from the cache instead of compiling them again. Paths
# below the checkout are hashed relative to the build folder, which makes
# the copy's the same as the checkout's. Taking the includes from the
# compiler's dependency files (depend mode), with the files' hashes kept
# between compiles (inode cache) and the objects stored uncompressed,
# ccache adds little to the normal build's own compiles.
with_compile_cache() (
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache \
    CCACHE_DIR="$PWD/build/ccache" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_DEPEND=true \
    CCACHE_INODECACHE=true CCACHE_NOCOMPRESS=true
  "$@"
)

# phase NAME COMMAND...: runs one phase and says how long it took
phase() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

phase "normal build" with_compile_cache run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase "clang-tidy on the changed sources" ./scripts/tidy-changed.sh build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  phase "sanitizer build" run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$sanitizer_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$sanitizer_flags" \
    -DCORVANE_SANITIZE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
phase "fuzz targets" ./scripts/fuzz.sh 10
