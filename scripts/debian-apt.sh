# Sourced by scripts/debian-source.sh and scripts/debian-sysroot.sh: a
# private apt state under a folder of the caller, so that the machine's apt
# setup and caches are left as they are, removed again however the script
# ends.
#
#   debian_cache_lock DEST    waits until no other build of the checkout
#                             fills the cache folder that holds DEST, and
#                             keeps it for the rest of the script
#   debian_apt_state STATE    makes STATE and sets apt_options for it
#   debian_apt_sources TYPE [SUITE]
#                             the machine's entries for the Debian archive as
#                             entries of TYPE (deb or deb-src), for SUITE in
#                             place of the machine's own suites when given
#   debian_apt_reason LOG      apt's first error or warning in LOG
#   debian_apt_fail PACKAGE WHAT
#                             one line naming the package and what could not
#                             be reached, then exit 1

# Every build folder of a checkout shares its download cache: one fill at a
# time, the others find the finished tree afterwards.
debian_cache_lock() {
    local folder
    folder=$(dirname "$1")
    mkdir -p "$folder"
    exec 9<"$folder"
    flock 9
}

debian_apt_state() {
    apt_state=$1
    rm -rf "$apt_state"
    mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial" "$apt_state/sources.list.d"
    : > "$apt_state/status"
    trap 'rm -rf "$apt_state"' EXIT
    apt_options=(
        -o "Dir::Etc::SourceList=$apt_state/sources.list"
        -o "Dir::Etc::SourceParts=$apt_state/sources.list.d"
        -o "Dir::State::Lists=$apt_state/lists"
        -o "Dir::State::status=$apt_state/status"
        -o "Dir::Cache=$apt_state/cache"
        -o "APT::Sandbox::User=root"
    )
}

# Only the entries of the Debian archive (and its security archive) are
# taken: other archives a machine lists have no other suite to offer.
debian_apt_sources() {
    local type=$1 suite=${2:-} list sources
    : > "$apt_state/sources.list"
    for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$list" ] || continue
        sed -n "s/^[[:space:]]*deb[[:space:]]/$type /p" "$list" | grep -E ' https?://[^ ]*debian' |
            if [ -n "$suite" ]; then
                awk -v s="$suite" '$3 !~ /security/ { $3 = s; print }'
            else
                cat
            fi >> "$apt_state/sources.list" || true
    done
    for sources in /etc/apt/sources.list.d/*.sources; do
        [ -f "$sources" ] && grep -Eq '^URIs:.*https?://[^ ]*debian' "$sources" || continue
        if [ -n "$suite" ]; then
            # one stanza of the main archive, for the suite alone
            awk -v t="$type" -v s="$suite" '
                /^[[:space:]]*$/ { if (main) exit; stanza = ""; next }
                /^URIs:/ { main = ($0 !~ /security/) ; stanza = stanza $0 "\n"; next }
                /^Types:/ { stanza = stanza "Types: " t "\n"; next }
                /^Suites:/ { stanza = stanza "Suites: " s "\n"; next }
                { stanza = stanza $0 "\n" }
                END { if (main) printf "%s", stanza }' "$sources" > "$apt_state/sources.list.d/${sources##*/}"
            [ -s "$apt_state/sources.list.d/${sources##*/}" ] || rm -f "$apt_state/sources.list.d/${sources##*/}"
        else
            sed "s/^Types:.*/Types: $type/" "$sources" > "$apt_state/sources.list.d/${sources##*/}"
        fi
    done
}

debian_apt_reason() {
    { grep -m1 -E '^[WE]:' "$1" || grep -m1 'Err' "$1" || echo "apt-get gave no reason"; } | sed 's/^[WE]: //'
}

debian_apt_fail() {
    echo "$1: $2" >&2
    exit 1
}

# debian_apt_update PACKAGE: reads the archive's indexes, or fails naming
# the archive that could not be read.
debian_apt_update() {
    local log=$apt_state/update.log
    if ! apt-get "${apt_options[@]}" -q update > "$log" 2>&1 || grep -q '^[WE]:' "$log"; then
        debian_apt_fail "$1" "could not read the Debian archive's indexes ($(debian_apt_reason "$log"))"
    fi
}
