#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, test and benchmark.
set -euo pipefail
packages=(
  build-essential cmake ninja-build g++ clang clang-tidy clang-format pkg-config
  libclang-rt-14-dev
  libxml2-dev libcjson-dev libssl-dev libcurl4-openssl-dev
  libbz2-dev libzstd-dev zlib1g-dev
  libgtest-dev libgmock-dev libfmt-dev
  python3 python3-zstandard zip unzip libxml2-utils less tmux
  iproute2 util-linux procps file libarchive-tools openssl curl
  dosfstools mtools
  qemu-system-x86 busybox-static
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
