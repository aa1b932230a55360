#!/usr/bin/env bash
# debian-source.sh PACKAGE DEST
# Fetches Debian's source package PACKAGE (the version of the suites this
# machine's apt uses) and unpacks it into DEST/src. apt's own entries are
# turned into source entries in a private apt state under DEST, so the
# machine's apt setup and caches are left as they are. The apt state is removed
# afterwards; nothing is done when DEST already holds a complete tree.
set -euo pipefail
package=$1
dest=$2
if [ -f "$dest/src/.complete" ]; then
    exit 0
fi
state=$dest/apt
rm -rf "$state" "$dest/src"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/sources.list.d" "$dest/src"

# The machine's binary entries, as source entries of the same archives.
: > "$state/sources.list"
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list" >> "$state/sources.list"
done
for sources in /etc/apt/sources.list.d/*.sources; do
    [ -f "$sources" ] && sed 's/^Types:.*/Types: deb-src/' "$sources" > "$state/sources.list.d/${sources##*/}"
done

apt_options=(
    -o "Dir::Etc::SourceList=$state/sources.list"
    -o "Dir::Etc::SourceParts=$state/sources.list.d"
    -o "Dir::State::Lists=$state/lists"
    -o "Dir::Cache=$state/cache"
    -o "APT::Sandbox::User=root"
)
apt-get "${apt_options[@]}" -qq update
(cd "$dest/src" && apt-get "${apt_options[@]}" -qq --only-source source "$package" >/dev/null)
rm -rf "$state"
touch "$dest/src/.complete"
