#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test twice: once in a
# normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer;
# then runs each fuzz target briefly on its seeds (scripts/fuzz.sh).
# Must run as root (the end-to-end tests use private mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
# Line tables (-g1) are enough for the sanitizers' reports and build about a
# quarter faster than full debug information. The sanitizer build optimises
# at -O1, the level the sanitizers' documentation suggests; it builds about a
# third faster than at -O2.
normal_flags="-O2 -g1 -DNDEBUG"
sanitizer_flags="-O1 -g1 -DNDEBUG"

# run_suite DIR FLAGS CMAKE-ARGS...
run_suite() {
  local dir=$1 flags=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "$@" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" >/dev/null
  ninja -C "$dir"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900)
}

echo "== normal build"
run_suite build "$normal_flags" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== clang-tidy on the changed sources"
./scripts/tidy-changed.sh build
echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan "$sanitizer_flags" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON
echo "== fuzz targets"
./scripts/fuzz.sh 10
