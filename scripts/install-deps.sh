#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the test command, the demo
# and the benchmarks use, and nothing else.
set -euo pipefail
packages=(
  # build (cJSON is built from Debian's source package, which
  # scripts/debian-source.sh fetches with apt-get source and dpkg-dev)
  build-essential cmake ninja-build g++ pkg-config dpkg-dev
  # the compile cache the test command's normal build shares with the
  # kit-only road's build in its tests (scripts/test-all.sh)
  ccache
  libxml2-dev libssl-dev libcurl4-openssl-dev
  libbz2-dev libzstd-dev zlib1g-dev libfmt-dev
  # unit tests, fuzz targets (clang's libFuzzer), clang-tidy on changed
  # sources, git clang-format (.clang-format)
  libgtest-dev libgmock-dev clang libclang-rt-14-dev clang-tidy clang-format
  # the sanitizer and fuzz builds' linker
  lld
  # what the programs and the tests run: Python and its Zstandard module,
  # zip, unzip and bsdtar on packages, xmllint for the schemas, the
  # release-notes pager, namespaces, veth links, ps, file --mime-type, a
  # test certificate authority, curl against the Redfish simulator, FAT
  # images
  python3 python3-zstandard zip unzip libarchive-tools libxml2-utils less
  util-linux iproute2 procps file openssl curl dosfstools mtools
  # lsmod, modprobe and rmmod: the package program's IPMI module checks
  kmod
  # the real-kernel tests' guests
  qemu-system-x86 busybox-static
  # the minimal Debian root the demo package runs in (test_target_servers.py)
  debootstrap
  # the benchmarks: /usr/bin/time, and sudo in their commands (docs/performance.md)
  time sudo
  # scripts/tidy-changed.sh: the sources changed since main
  git
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
