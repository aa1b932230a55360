#!/usr/bin/env bash
# Installs the dependencies, builds, makes the demo package file and runs
# its main job: a silent update of the demo drive backplane. Must run as
# root. The demo backplane keeps its firmware state in
# /var/lib/corvane/demo-backplane; nothing else of the system is changed
# apart from the package's own logs and temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    echo "demo.sh must run as root" >&2
    exit 1
fi
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
ninja -C build demo_package
pkg=build/packages/DemoBackplane_1.2.0.BIN
state=/var/lib/corvane/demo-backplane/firmware.state
log=/var/log/corvane/updatepackage/log/DemoBackplane_1.2.0.txt

# Start from the backplane's factory firmware, so that the first run has
# something to update.
rm -f "$state"

run() {
    local expected=$1
    shift
    echo "== $pkg $*"
    set +e
    "$pkg" "$@"
    local rc=$?
    set -e
    echo "== exit status $rc (expected $expected); package log: $(grep 'Exit Code = ' "$log" | tail -n 1)"
    if [ "$rc" -ne "$expected" ]; then
        echo "demo.sh: unexpected exit status" >&2
        exit 1
    fi
}

run 0 -q
echo "== $state"
cat "$state"
run 3 -q
run 0 -q -f
echo "== $state"
cat "$state"
