"""What a target server offers a package file, for the tests that check
what the build ships against it: the libraries a server is expected to
have, the oldest glibc docs/operators.md's "Target servers" section states, the
libraries and symbol versions an ELF file asks for, and a minimal Debian 12
root (debootstrap --variant=minbase plus libxml2) made once and kept as a
tarball in the download cache."""

import os
import re
import subprocess
import tempfile
from pathlib import Path

import pkgharness

# What a shipped program or module may load from the server: the C library
# (libc, libm, the loader, libgcc_s) and libxml2. libcurl is loaded at run
# time with dlopen and is no entry here.
ALLOWED_LIBRARIES = frozenset({"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libgcc_s.so.1", "libxml2.so.2"})
DOC = Path("docs") / "operators.md"
DOC_SECTION = "## Target servers"
SUITE = "bookworm"
ROOT_PACKAGES = ("libxml2",)
CACHE_DIR = Path(os.environ.get("CORVANE_CACHE_DIR", pkgharness.SOURCE_DIR / "build" / "cache"))
ROOT_TARBALL = CACHE_DIR / "minroot" / f"{SUITE}-minbase-{'-'.join(ROOT_PACKAGES)}.tar"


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


def problems(path: Path, glibc: tuple) -> list:
    """What in an ELF file a target server with that glibc cannot give."""
    found = []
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


def debian_mirror() -> str:
    """The archive address apt uses on this machine for the suite."""
    apt = Path("/etc/apt")
    for sources in sorted((apt / "sources.list.d").glob("*.sources")):
        for stanza in re.split(r"\n\s*\n", sources.read_text()):
            fields = dict(re.findall(r"^(\w[\w-]*):[ \t]*(.*)$", stanza, re.M))
            if "deb" in fields.get("Types", "").split() and SUITE in fields.get("Suites", "").split():
                return fields["URIs"].split()[0]
    lists = [apt / "sources.list", *sorted((apt / "sources.list.d").glob("*.list"))]
    for sources in (p for p in lists if p.is_file()):
        for line in sources.read_text().splitlines():
            entry = re.match(r"^\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)", line)
            if entry and entry.group(2) == SUITE:
                return entry.group(1)
    raise AssertionError(f"apt has no archive for {SUITE} on this machine")


def minimal_root_tarball() -> Path:
    """The minimal Debian root as a tarball, made with debootstrap on first
    use and kept in the download cache."""
    if ROOT_TARBALL.is_file():
        return ROOT_TARBALL
    ROOT_TARBALL.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=ROOT_TARBALL.parent) as work:
        root = Path(work) / "root"
        # in a private mount namespace: whatever debootstrap mounts in the
        # new root goes with it, also when the run is cut short
        made = subprocess.run(["unshare", "--mount", "--propagation", "private",
                               "debootstrap", "--variant=minbase", f"--include={','.join(ROOT_PACKAGES)}",
                               SUITE, str(root), debian_mirror()], capture_output=True, text=True)
        if made.returncode != 0:
            raise AssertionError(f"debootstrap failed:\n{made.stdout[-3000:]}{made.stderr[-3000:]}")
        partial = Path(work) / "root.tar"
        subprocess.run(["tar", "-C", str(root), "-cf", str(partial), "."], check=True)
        os.replace(partial, ROOT_TARBALL)
    return ROOT_TARBALL


def unpack_minimal_root(into: Path) -> Path:
    """A fresh copy of the minimal root in the folder into/root."""
    root = into / "root"
    root.mkdir()
    subprocess.run(["tar", "-xf", str(minimal_root_tarball()), "-C", str(root)], check=True)
    return root
