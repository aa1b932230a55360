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
# of each test phase, with two per core they are busy most of it.
test_jobs=$((2 * jobs))
# Line tables (-g1) are enough for the sanitizers' reports and build about a
# quarter faster than full debug information. The sanitizer build is built
# by clang without optimisation: it builds in less than half the time g++
# takes at -O1 (about seven minutes less on two cores), its tests take about
# half a minute more, and clang's UBSan also checks the values loaded into
# enums and bools.
normal_flags="-O2 -g1 -DNDEBUG"
sanitizer_flags="-O0 -g1 -DNDEBUG"

# run_suite DIR FLAGS CMAKE-ARGS...
run_suite() {
  local dir=$1 flags=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "$@" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" >/dev/null
  ninja -C "$dir"
  (cd "$dir" && ctest --output-on-failure -j"$test_jobs" --timeout 900)
}

# phase NAME COMMAND...: runs one phase and says how long it took
phase() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

phase "normal build" run_suite build "$normal_flags" -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase "clang-tidy on the changed sources" ./scripts/tidy-changed.sh build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  phase "sanitizer build" run_suite build-asan "$sanitizer_flags" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
phase "fuzz targets" ./scripts/fuzz.sh 10
