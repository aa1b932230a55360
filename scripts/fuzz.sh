#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) in
# build-fuzz/ and runs each one for a fixed time on its checked-in seeds
# (fuzz/corpus/<name>/; the payload, FAT and SMBIOS seeds are generated) and
# the inputs earlier runs found (fuzz/regressions/<name>/).
# As many targets run at once as there are cores. New inputs go to a
# scratch folder that is removed afterwards; a crash, leak or timeout fails
# the script and leaves the reproducer in build-fuzz/fuzz-artifacts/.
# Keep each reproducer, once its fault is mended, in fuzz/regressions/<name>/
# under a name that says what it broke: the test command replays every one
# of them in its normal and sanitizer builds.
#
#   scripts/fuzz.sh [seconds per target, default 20] [target name ...]
#   scripts/fuzz.sh --build-only    (builds the targets, runs none)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
fi
seconds=${1:-20}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(payload_archive deflate_roundtrip package_xml rvx_config result_documents engine_reader ipmi_config fat_label update_control smbios_table activation_rules redfish_answers elf_loader)
fi

# Line tables (-g1) are enough for the reports and build faster.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DCORVANE_TESTS=OFF -DCORVANE_FUZZ=ON >/dev/null
ninja -C build-fuzz fuzzers
if $build_only; then
  exit 0
fi

work=$(mktemp -d /tmp/corvane-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
artifacts="$root/build-fuzz/fuzz-artifacts"
rm -rf "$artifacts"
mkdir -p "$artifacts"
/usr/bin/python3 fuzz/make_payload_seeds.py "$work/seeds/payload_archive"
/usr/bin/python3 fuzz/make_fat_seeds.py "$work/seeds/fat_label"
# The loader seeds: the first bytes of this machine's programs and of the
# package program the build made (both name a loader).
mkdir -p "$work/seeds/elf_loader"
head -c 65536 /bin/sh > "$work/seeds/elf_loader/sh"
head -c 65536 build-fuzz/cm_selfextractable/updpkg > "$work/seeds/elf_loader/updpkg" 2>/dev/null || true
# The SMBIOS seed: the fixture server's firmware files, led by the length of
# the entry point (the target's layout byte).
mkdir -p "$work/smbios" "$work/seeds/smbios_table"
build-fuzz/testing/smbios_tables "$work/smbios"
{ printf "\\$(printf %03o "$(stat -c %s "$work/smbios/smbios_entry_point")")"
  cat "$work/smbios/smbios_entry_point" "$work/smbios/DMI"; } > "$work/seeds/smbios_table/fixture_server"

# fuzz_target NAME: runs one target; its report goes to $work/NAME/report.
fuzz_target() {
  local name=$1 seeds found_before=()
  seeds="$root/fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds="$work/seeds/$name"
  [ -d "$root/fuzz/regressions/$name" ] && found_before=("$root/fuzz/regressions/$name")
  mkdir -p "$work/$name/found" "$work/$name/run"
  (cd "$work/$name/run" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$root/build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
      "$work/$name/found" "$seeds" "${found_before[@]}" 2>&1 | grep -v '^#[0-9]' || true) > "$work/$name/report"
}

# One target per core at a time, each for the whole time given; the
# reports follow in the targets' order.
parallel=$(nproc)
running=0
for name in "${targets[@]}"; do
  if ((running >= parallel)); then
    wait -n
    running=$((running - 1))
  fi
  fuzz_target "$name" &
  running=$((running + 1))
done
wait
failed=0
for name in "${targets[@]}"; do
  echo "== fuzz_$name for ${seconds}s"
  cat "$work/$name/report"
  if ls "$artifacts/$name-"* >/dev/null 2>&1; then
    echo "fuzz_$name found a failing input: $(ls "$artifacts/$name-"*)" >&2
    failed=1
  fi
done
if ((failed)); then
  exit 1
fi
echo "== fuzz targets: no failure"
