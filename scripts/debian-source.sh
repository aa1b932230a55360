#!/usr/bin/env bash
# debian-source.sh PACKAGE DEST
# Fetches Debian's source package PACKAGE (the version of the suites this
# machine's apt uses) and unpacks it into DEST/src, with a private apt state
# under DEST (scripts/debian-apt.sh), removed however the script ends.
# Nothing is done when DEST already holds a complete tree; a failure leaves
# nothing behind and says in one line what could not be reached.
set -euo pipefail
package=$1
dest=$(realpath -m "$2")
. "$(dirname "$0")/debian-apt.sh"
debian_cache_lock "$dest"
if [ -f "$dest/src/.complete" ]; then
    exit 0
fi
rm -rf "$dest/src"
debian_apt_state "$dest/apt"
trap 'rm -rf "$apt_state"; [ -f "$dest/src/.complete" ] || rm -rf "$dest"' EXIT
debian_apt_sources deb-src
debian_apt_update "$package"
mkdir -p "$dest/src"
if ! (cd "$dest/src" && apt-get "${apt_options[@]}" -qq --only-source source "$package" > "$apt_state/source.log" 2>&1); then
    debian_apt_fail "$package" "could not fetch the source package from the Debian archive ($(debian_apt_reason "$apt_state/source.log"))"
fi
touch "$dest/src/.complete"
