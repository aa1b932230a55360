#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test twice: once in a
# normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer
# (built by clang; the tests of the shipped package file, which only the
# normal build makes, run in the normal build alone); runs clang-tidy on the
# changed sources; then runs each fuzz target briefly on its seeds
# (scripts/fuzz.sh). The sanitizer build, and then the fuzz targets', are
# compiled while the builds and tests before them run, in the time they
# leave the cores idle (see in_idle_time below).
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

sanitizer_build=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$sanitizer_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$sanitizer_flags"
  -DCORVANE_SANITIZE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

# configure_tree DIR CMAKE-ARGS...: configures one tree
configure_tree() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

# build_tree DIR CMAKE-ARGS...: configures and builds one tree
build_tree() {
  configure_tree "$@"
  ninja -C "$1"
}

# test_tree DIR: runs every test of a built tree
test_tree() {
  (cd "$1" && ctest --output-on-failure -j"$test_jobs" --timeout 900)
}

# The tests wait on their programs, pauses and simulators for about a
# quarter of each test phase, leaving the cores idle. in_idle_time LOG
# COMMAND... runs a build in that time, in the background: as the lowest
# class of process and of disk access (SCHED_IDLE, the idle I/O class) it
# takes a core only when no test wants it and gives it up the moment one
# does, so the tests run as they would alone. Its output goes to the log;
# its process id is left in $idle_build. finish_idle_build waits for it and
# says how it ended; the foreground build that follows (ninja) finds done
# what it made and builds the rest, showing any error again.
in_idle_time() {
  local log=$1
  shift
  (
    chrt --idle -p 0 "$BASHPID" >/dev/null
    ionice -c 3 -p "$BASHPID"
    "$@"
  ) >"$log" 2>&1 &
  idle_build=$!
}
finish_idle_build() {
  local start=$SECONDS
  if wait "$idle_build"; then
    echo "== built while the tests ran (waited $((SECONDS - start)) s more for it)"
  else
    echo "== the build beside the tests failed (its log: $1); building in the foreground"
  fi
  idle_build=
}
# Stops a build still running beside the tests when the command ends early
# (a test failed): its ninja and compilers go with it.
stop_tree() {
  local children
  children=$(pgrep -P "$1" || true)
  kill "$1" 2>/dev/null || true
  for child in $children; do
    stop_tree "$child"
  done
}
idle_build=
trap '[ -z "$idle_build" ] || stop_tree "$idle_build"' EXIT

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

# normal_suite: the normal build, then its tests, with the sanitizer build
# compiling beside both. It starts once the normal build is configured (the
# downloads both take are then in the cache): while one of the normal
# build's steps waits on another, a core would stay idle, over a minute of
# the build on two cores.
normal_suite() {
  with_compile_cache configure_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  in_idle_time build/sanitizer-build.log build_tree build-asan "${sanitizer_build[@]}"
  with_compile_cache ninja -C build
  with_compile_cache test_tree build
}

# sanitizer_suite: what is left of the sanitizer build, then its tests with
# the fuzz targets compiling beside them
sanitizer_suite() {
  finish_idle_build build/sanitizer-build.log
  build_tree build-asan "${sanitizer_build[@]}"
  in_idle_time build/fuzz-build.log ./scripts/fuzz.sh --build-only
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    test_tree build-asan
}

# fuzz_targets: what is left of their build, then each target briefly
fuzz_targets() {
  finish_idle_build build/fuzz-build.log
  ./scripts/fuzz.sh 10
}

phase "normal build" normal_suite
phase "clang-tidy on the changed sources" ./scripts/tidy-changed.sh build
phase "sanitizer build" sanitizer_suite
phase "fuzz targets" fuzz_targets
