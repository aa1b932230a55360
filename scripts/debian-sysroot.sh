#!/usr/bin/env bash
# debian-sysroot.sh SUITE DEST
# Unpacks the C library of Debian SUITE (and the few libraries a shipped
# program or module is linked against) into DEST, without installing
# anything: the programs and modules of a package file are linked against
# it, so that they need no newer glibc symbol than that suite has.
# The packages are fetched with a private apt state under DEST
# (scripts/debian-apt.sh), removed however the script ends. Nothing is done
# when DEST already holds a complete tree of the same packages; a failure
# leaves nothing behind and says in one line what could not be reached.
set -euo pipefail
suite=$1
dest=$(realpath -m "$2")
# libc6, libc6-dev and linux-libc-dev: the C library, its start files,
# linker scripts and headers (a module built with the pkg-config file is
# compiled against them too);
# libgcc-s1: the unwinder a C++ program takes from the server; libxml2 and
# what it loads (for the linker's check of libxml2's own needs): the one
# other library the programs need from a server.
packages=(libc6 libc6-dev linux-libc-dev libgcc-s1 libxml2 libicu67 liblzma5 zlib1g libstdc++6)
. "$(dirname "$0")/debian-apt.sh"
debian_cache_lock "$dest"
# .complete names the packages, so that a changed list makes a new tree.
if [ "$(cat "$dest/.complete" 2>/dev/null)" = "${packages[*]}" ]; then
    exit 0
fi
rm -rf "$dest"
mkdir -p "$dest"
debian_apt_state "$dest.apt"
trap 'rm -rf "$apt_state"; [ -f "$dest/.complete" ] || rm -rf "$dest"' EXIT
debian_apt_sources deb "$suite"
debian_apt_update "${packages[0]}"
for package in "${packages[@]}"; do
    if ! (cd "$apt_state/cache/archives" &&
          apt-get "${apt_options[@]}" -qq download "$package" > "$apt_state/download.log" 2>&1); then
        debian_apt_fail "$package" "could not download $suite's package from the Debian archive ($(debian_apt_reason "$apt_state/download.log"))"
    fi
done
for deb in "$apt_state"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$dest"
done
# Absolute links of the -dev packages point into the sysroot's own folders
# (relative, so the cache may move); the linker finds libxml2 under its
# link name.
for link in $(find "$dest" -type l -lname '/*'); do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$dest$(readlink "$link")")" "$link"
done
ln -sfn libxml2.so.2 "$dest/usr/lib/x86_64-linux-gnu/libxml2.so"
echo "${packages[*]}" > "$dest/.complete"
