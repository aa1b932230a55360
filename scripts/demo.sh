#!/usr/bin/env bash
# Installs the dependencies, builds, makes the demo package file and runs
# its main job: a silent update of the demo drive backplane. Must run as
# root. What it changes on the machine is printed first (and stated in
# README.md); it never restarts the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    echo "demo.sh must run as root" >&2
    exit 1
fi
cat <<'TOUCHES'
demo.sh changes on this machine:
  - Debian packages: installs those of scripts/install-deps.sh that are missing
  - ./build: the build and the demo package build/packages/DemoBackplane_1.2.0.BIN
  - ./build-cache: what the build downloads (cJSON's source, Debian 11's C library)
  - /var/lib/corvane/demo-backplane/firmware.state: the demo backplane's firmware
    (removed first, for the factory state; written by each update)
  - /var/log/corvane/updatepackage/: the package's logs (log/DemoBackplane_1.2.0.txt,
    log/support/DemoBackplane_1.2.0.log) and, while a run lasts, its lock file .lock
  - /tmp/<random UUID>/ (/opt/corvane/<UUID>/ when /tmp is noexec): the unpacked
    package, removed when each run ends
  - kernel modules: each run loads those of ipmi_msghandler, ipmi_devintf and ipmi_si
    that are not loaded (modprobe). With a management controller they stay loaded
    after the run: the run asks to unload them (rmmod) while its own session holds
    the IPMI device open, and the kernel keeps them. Without one, the run unloads
    again those it loaded.
Each run also reads the SMBIOS tables and asks the management controller, when
there is one, for the system's brand, lockdown state and generation (on a
rebranded system it also has the controller expose its virtual USB disk, mounts
it read-only with temporary udev rules to read the update-permission file, and
puts all of it back). Nothing restarts the machine.
TOUCHES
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
