"""What a target server offers a package file, for the tests that check
what the build ships against it: the libraries a server is expected to
have, the oldest glibc docs/operators.md's "Target servers" section
states, the libraries and symbol versions an ELF file asks for, how it was
linked and stripped, minimal Debian roots (debootstrap --variant=minbase
plus libxml2) of the oldest and newest releases, each made once and kept as
a tarball in the download cache, and Debian 11's libcurl, the oldest the
Redfish client is tested with, unpacked once into the same cache. The cache
is shared by every build folder of the checkout (pkgharness.CACHE_DIR):
each part is filled under its folder's lock, once."""

import concurrent.futures
import os
import re
import shlex
import shutil
import subprocess
import tempfile
from pathlib import Path

import pkgharness

# What a shipped program or module may load from the server: the C library
# (libc, libpthread and libdl, which glibc 2.34 merged into libc and still
# ships, libm, the loader), libgcc_s and libxml2. libcurl is loaded at run
# time with dlopen and is no entry here.
ALLOWED_LIBRARIES = frozenset({"libc.so.6", "libpthread.so.0", "libdl.so.2", "libm.so.6", "ld-linux-x86-64.so.2",
                               "libgcc_s.so.1", "libxml2.so.2"})
DOC = Path("docs") / "operators.md"
DOC_SECTION = "## Target servers"
# The Debian releases whose minimal roots the package runs in: the oldest
# the archive offers (glibc 2.31), the build machine's, the newest.
SUITES = ("bullseye", "bookworm", "trixie")
# The suite of the archive apt uses on this machine.
MACHINE_SUITE = "bookworm"
ROOT_PACKAGES = ("libxml2",)
CACHE_DIR = pkgharness.CACHE_DIR
# Debian 11's libcurl (7.74) with the libraries it needs that this machine
# (Debian 12) lacks; the others it shares with the machine's own libcurl.
OLDER_SUITE = "bullseye"
OLDER_LIBCURL_PACKAGES = ("libcurl4", "libssl1.1", "libldap-2.4-2")
OLDER_LIBCURL_DIR = CACHE_DIR / "debian-binary" / f"{OLDER_SUITE}-libcurl"
DEBIAN_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def root_tarball(suite: str) -> Path:
    return CACHE_DIR / "minroot" / f"{suite}-minbase-{'-'.join(ROOT_PACKAGES)}.tar"


def documented_glibc() -> tuple:
    """The oldest glibc docs/operators.md's "Target servers" section
    states, as (major, minor)."""
    text = (pkgharness.SOURCE_DIR / DOC).read_text()
    start = text.index(DOC_SECTION + "\n")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    found = re.search(r"glibc (\d+)\.(\d+) or later", section)
    if not found:
        raise AssertionError(f'{DOC}\'s "{DOC_SECTION}" names no "glibc X.Y or later"')
    return int(found.group(1)), int(found.group(2))


def is_elf(path: Path) -> bool:
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def _readelf(option: str, path: Path) -> str:
    return subprocess.run(["readelf", "--wide", option, str(path)], check=True, capture_output=True,
                          text=True).stdout


def needed_libraries(path: Path) -> set:
    """The DT_NEEDED entries of an ELF file."""
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", _readelf("--dynamic", path)))


def version_needs(path: Path) -> dict:
    """Library -> the symbol versions the file needs from it
    (.gnu.version_r)."""
    needs = {}
    library = None
    for line in _readelf("--version-info", path).splitlines():
        file_entry = re.search(r"File: (\S+)\s+Cnt:", line)
        if file_entry:
            library = file_entry.group(1)
            needs.setdefault(library, set())
            continue
        name = re.search(r"Name: (\S+)\s+Flags:", line)
        if name and library:
            needs[library].add(name.group(1))
    return needs


def newest_glibc(needs: dict) -> tuple:
    """The highest GLIBC_x.y among the version needs, as (x, y)."""
    found = [tuple(int(n) for n in m.groups()) for names in needs.values() for v in names
             for m in [re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.\d+)?", v)] if m]
    return max(found, default=(0, 0))


def dynamic_flags(path: Path) -> set:
    """The words of the DT_FLAGS and DT_FLAGS_1 entries ("BIND_NOW", "NOW",
    "PIE" ...)."""
    return {word for line in re.findall(r"\((?:FLAGS|FLAGS_1)\)\s+(?:Flags: )?(.*)", _readelf("--dynamic", path))
            for word in line.split()}


def has_relro(path: Path) -> bool:
    return re.search(r"^\s*GNU_RELRO\s", _readelf("--program-headers", path), re.M) is not None


def section_names(path: Path) -> set:
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", _readelf("--section-headers", path), re.M))


def imported_functions(path: Path) -> set:
    """The names of the undefined dynamic symbols, without versions."""
    names = set()
    for line in _readelf("--dyn-syms", path).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            names.add(fields[7].split("@")[0])
    return names


def link_problems(path: Path) -> list:
    """What in the way an ELF file was linked falls short of the hardening
    of Debian's own packages: bound at load (BIND_NOW), read-only
    relocations (RELRO)."""
    found = []
    flags = dynamic_flags(path)
    if not {"BIND_NOW", "NOW"} & flags:
        found.append(f"{path}: not linked with -z now (no BIND_NOW)")
    if not has_relro(path):
        found.append(f"{path}: not linked with -z relro (no GNU_RELRO)")
    return found


def shipping_problems(path: Path) -> list:
    """What in an ELF file of a package file its build should have taken
    off: debug information and the static symbol table (kept in a .debug
    file beside the build)."""
    sections = section_names(path)
    left = sorted(name for name in sections if name == ".symtab" or name.startswith(".debug_"))
    return [f"{path}: not stripped ({', '.join(left)})"] if left else []


def problems(path: Path, glibc: tuple) -> list:
    """What in an ELF file a target server with that glibc cannot give, and
    how its linking falls short."""
    found = link_problems(path)
    extra = needed_libraries(path) - ALLOWED_LIBRARIES
    if extra:
        found.append(f"{path}: needs {', '.join(sorted(extra))}")
    needs = version_needs(path)
    for library in sorted(set(needs) - ALLOWED_LIBRARIES):
        found.append(f"{path}: needs versions {', '.join(sorted(needs[library]))} of {library}")
    newest = newest_glibc(needs)
    if newest > glibc:
        found.append(f"{path}: needs GLIBC_{newest[0]}.{newest[1]}, docs/operators.md states glibc {glibc[0]}.{glibc[1]}")
    return found


MODULE_TOOLS = ("lsmod", "modprobe", "rmmod", "insmod", "kmod")
# Programs that must never reach the machine from inside the root.
STUBBED = MODULE_TOOLS + ("sudo", "shutdown", "reboot", "halt", "poweroff", "systemctl", "init")
RUN_ENV = "/usr/bin/env -i PATH=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C"
# glibc's checking heap, which stops a run that releases memory anywhere else
# than on the heap it came from. Its preload is a library no server runs
# with, which changes what the loader has: its own TLS takes static TLS.
CHECKING_HEAP_ENV = "$MALLOC_DEBUG MALLOC_CHECK_=3"

# Run as the whole of fresh private mount, PID and network namespaces
# (run_in_minimal_root): mounts the root's system folders and tmpfs over
# every place a run writes, puts the stubs in and the package files in
# /root, and defines "step NAME COMMAND...", which the steps that follow
# use to run the package. What each step leaves (its output, exit status,
# the package log so far, the stub calls) is copied to the results folder
# (of this machine) as soon as the step ends, before the namespaces and
# their mounts go; a failing step stops nothing after it.
ROOT_SCRIPT = r"""
set -eu
R={root}
OUT={results}
mount -t proc proc "$R/proc"
mount -t sysfs -o ro sysfs "$R/sys"
mount -t tmpfs -o mode=755 corvane-dev "$R/dev"
for node in null zero full random urandom tty; do
    touch "$R/dev/$node"
    mount --bind "/dev/$node" "$R/dev/$node"
done
for dir in tmp var/log var/lib/corvane usr/local/sbin; do
    mkdir -p "$R/$dir"
    mount -t tmpfs corvane-scratch "$R/$dir"
done
chmod 1777 "$R/tmp"
# The stub: records its call; lsmod lists no module, the others fail as for
# a module the kernel does not have.
cat > "$R/usr/local/sbin/corvane-stub" <<'STUB'
#!/bin/sh
echo "${{0##*/}} $*" >> /tmp/stub-calls
case "${{0##*/}}" in
    lsmod) echo "Module                  Size  Used by" ;;
    modprobe|rmmod|insmod|kmod) exit 1 ;;
esac
exit 0
STUB
chmod 755 "$R/usr/local/sbin/corvane-stub"
for name in {stubbed}; do
    ln -s corvane-stub "$R/usr/local/sbin/$name"
    for dir in sbin usr/sbin bin usr/bin; do
        if [ -e "$R/$dir/$name" ]; then
            # resolved inside the root: a link there points into the root
            mount --bind "$R/usr/local/sbin/corvane-stub" "$R$(chroot "$R" readlink -f "/$dir/$name")"
        fi
    done
done
cp {packages} "$R/root/"
# glibc 2.34 moved the checking heap out of libc into its own library
MALLOC_DEBUG=
if [ -e "$R/usr/lib/x86_64-linux-gnu/libc_malloc_debug.so.0" ]; then
    MALLOC_DEBUG=LD_PRELOAD=libc_malloc_debug.so.0
fi

# step NAME COMMAND...: runs the command in the root and keeps what it left
step() {{
    name=$1; shift
    set +e
    chroot "$R" {env} "$@" > "$OUT/$name.out" 2> "$OUT/$name.err"
    echo $? > "$OUT/$name.rc"
    cp "$R{package_log}" "$OUT/$name.package.log" 2>/dev/null
    cp "$R/tmp/stub-calls" "$OUT/stub-calls" 2>/dev/null
    set -e
}}
"""


def run_in_minimal_root(suite: str, work: Path, packages: list, package_log: str,
                        steps: str, checking_heap: bool = True) -> subprocess.CompletedProcess:
    """Runs the steps (lines of "step NAME COMMAND...") in a fresh copy of
    the suite's minimal root in work/root, the package files in its /root;
    what each step left is in work/results. checking_heap: the steps run on
    glibc's checking heap; without it, with the environment of a server's.
    The single-instance guard's name is held in this machine's network
    namespace meanwhile: the runs in the root have their own."""
    root = unpack_minimal_root(suite, work)
    results = work / "results"
    results.mkdir()
    script = ROOT_SCRIPT.format(root=root, results=results, packages=" ".join(shlex.quote(str(p)) for p in packages),
                                stubbed=" ".join(STUBBED), package_log=package_log,
                                env=f"{RUN_ENV} {CHECKING_HEAP_ENV}" if checking_heap else RUN_ENV) + steps
    holder = pkgharness.hold_single_instance_name()
    try:
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--net",
                               "bash", "-c", script], capture_output=True, text=True, timeout=600)
    finally:
        if holder is not None:
            holder.close()


def debian_mirror() -> str:
    """The address of the Debian archive apt uses on this machine (for its
    own suite; the other suites are in the same archive)."""
    apt = Path("/etc/apt")
    for sources in sorted((apt / "sources.list.d").glob("*.sources")):
        for stanza in re.split(r"\n\s*\n", sources.read_text()):
            fields = dict(re.findall(r"^(\w[\w-]*):[ \t]*(.*)$", stanza, re.M))
            if "deb" in fields.get("Types", "").split() and MACHINE_SUITE in fields.get("Suites", "").split():
                return fields["URIs"].split()[0]
    lists = [apt / "sources.list", *sorted((apt / "sources.list.d").glob("*.list"))]
    for sources in (p for p in lists if p.is_file()):
        for line in sources.read_text().splitlines():
            entry = re.match(r"^\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)", line)
            if entry and entry.group(2) == MACHINE_SUITE:
                return entry.group(1)
    raise AssertionError(f"apt has no archive for {MACHINE_SUITE} on this machine")


def minimal_root_tarball(suite: str) -> Path:
    """The minimal Debian root of the suite as a tarball, made with
    debootstrap on first use and kept in the download cache."""
    tarball = root_tarball(suite)
    if not tarball.is_file():
        with pkgharness.cache_lock(tarball.parent):
            if not tarball.is_file():
                _make_root_tarball(suite)
    return tarball


def prepare_minimal_roots(suites=SUITES) -> None:
    """Makes the missing minimal roots of the suites at once: each
    debootstrap waits mostly on the archive and on dpkg, so they overlap
    well."""
    with pkgharness.cache_lock(CACHE_DIR / "minroot"):
        missing = [suite for suite in suites if not root_tarball(suite).is_file()]
        if missing:
            with concurrent.futures.ThreadPoolExecutor(len(missing)) as pool:
                for made in [pool.submit(_make_root_tarball, suite) for suite in missing]:
                    made.result()


def _make_root_tarball(suite: str) -> None:
    """debootstrap's minimal root of the suite, put in the cache as a
    tarball (the caller holds the cache's lock)."""
    tarball = root_tarball(suite)
    with tempfile.TemporaryDirectory(dir=tarball.parent) as work:
        root = Path(work) / "root"
        # in a private mount namespace: whatever debootstrap mounts in the
        # new root goes with it, also when the run is cut short
        made = subprocess.run(["unshare", "--mount", "--propagation", "private",
                               "debootstrap", "--variant=minbase", f"--include={','.join(ROOT_PACKAGES)}",
                               suite, str(root), debian_mirror()], capture_output=True, text=True)
        if made.returncode != 0:
            raise AssertionError(f"debootstrap failed:\n{made.stdout[-3000:]}{made.stderr[-3000:]}")
        partial = Path(work) / "root.tar"
        subprocess.run(["tar", "-C", str(root), "-cf", str(partial), "."], check=True)
        os.replace(partial, tarball)


def unpack_minimal_root(suite: str, into: Path) -> Path:
    """A fresh copy of the suite's minimal root in the folder into/root."""
    root = into / "root"
    root.mkdir()
    subprocess.run(["tar", "-xf", str(minimal_root_tarball(suite)), "-C", str(root)], check=True)
    return root


def older_libcurl() -> Path:
    """The folder that holds Debian 11's libcurl.so.4 and the libraries it
    needs that this machine lacks. The packages are fetched on first use
    with apt-get download through a private apt state (its own sources,
    lists, caches and an empty package status: the machine's apt set-up is
    left as it is), unpacked with dpkg-deb -x and kept in the download
    cache."""
    libraries = OLDER_LIBCURL_DIR / "root" / "usr" / "lib" / "x86_64-linux-gnu"
    if not (OLDER_LIBCURL_DIR / ".complete").is_file():
        with pkgharness.cache_lock(OLDER_LIBCURL_DIR.parent):
            if not (OLDER_LIBCURL_DIR / ".complete").is_file():
                _fetch_older_libcurl()
    return libraries


def _fetch_older_libcurl() -> None:
    """Fetches and unpacks Debian 11's libcurl into the cache (the caller
    holds the cache's lock)."""
    with tempfile.TemporaryDirectory(dir=OLDER_LIBCURL_DIR.parent) as work:
        state = Path(work) / "apt"
        for folder in ("lists/partial", "cache/archives/partial", "sources.list.d", "debs"):
            (state / folder).mkdir(parents=True)
        (state / "sources.list").write_text(
            f"deb [signed-by={DEBIAN_KEYRING}] {debian_mirror()} {OLDER_SUITE} main\n")
        (state / "status").write_text("")
        options = [f"-oDir::Etc::SourceList={state / 'sources.list'}",
                   f"-oDir::Etc::SourceParts={state / 'sources.list.d'}", f"-oDir::State::Lists={state / 'lists'}",
                   f"-oDir::State::status={state / 'status'}", f"-oDir::Cache={state / 'cache'}",
                   "-oAPT::Sandbox::User=root"]
        for command in (["update"], ["download", *OLDER_LIBCURL_PACKAGES]):
            done = subprocess.run(["apt-get", *options, "-qq", *command], cwd=state / "debs", capture_output=True,
                                  text=True)
            if done.returncode != 0:
                raise AssertionError(f"apt-get {command[0]} for {OLDER_SUITE} failed:\n{done.stdout[-3000:]}"
                                     f"{done.stderr[-3000:]}")
        unpacked = Path(work) / "unpacked"
        (unpacked / "root").mkdir(parents=True)
        for deb in sorted((state / "debs").glob("*.deb")):
            subprocess.run(["dpkg-deb", "-x", str(deb), str(unpacked / "root")], check=True)
        (unpacked / ".complete").touch()
        shutil.rmtree(OLDER_LIBCURL_DIR, ignore_errors=True)
        os.replace(unpacked, OLDER_LIBCURL_DIR)
