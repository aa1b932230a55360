#!/usr/bin/env bash
# Installs the dependencies, builds, makes the demo package file and runs
# its main job. Must run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
ninja -C build demo_package
pkg=build/packages/DemoBackplane_1.2.0.BIN
echo "== $pkg --list"
"$pkg" --list
