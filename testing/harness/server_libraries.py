#!/usr/bin/python3
"""What the server's own libraries load on each supported server, measured
from the minimal Debian roots (target_server.SUITES) and kept for the
package checker in modulekit/tools/server-libraries.json.

Every child of a run starts with LD_LIBRARY_PATH ".", so a file the package
carries by the name of a library that the server's own libraries load (the
libraries a shipped program may take from the server, and what they load in
turn) is loaded in their place too. For each such library of each server
the data holds the libraries it names (DT_NEEDED), the versions it defines
and the versions the server's other libraries of that set ask of it, with
who asks. glibc's own libraries are left out: the checker refuses any file
by their names.

    server_libraries.py            prints the data measured from the roots
    server_libraries.py --write    writes it to modulekit/tools/server-libraries.json
"""

import contextlib
import json
import posixpath
import sys
import tarfile
from pathlib import Path

import pkgharness
import target_server

sys.path.insert(0, str(pkgharness.SOURCE_DIR / "modulekit" / "tools"))
import elf_versions  # noqa: E402
import library_rules  # noqa: E402

DATA = pkgharness.SOURCE_DIR / "modulekit" / "tools" / library_rules.SERVER_LIBRARIES_FILE
# The names the suites go by in the checker's lines.
SERVER_NAMES = {"bullseye": "Debian 11", "bookworm": "Debian 12", "trixie": "Debian 13"}
# Where the loader of a Debian root finds the server's libraries.
LIBRARY_FOLDERS = ("usr/lib/x86_64-linux-gnu", "lib/x86_64-linux-gnu", "usr/lib64", "lib64", "usr/lib", "lib")
# How many links a path may pass through.
MAX_LINKS = 40


class _Root:
    """The files of a root's tarball, read in place."""

    def __init__(self, tarball: Path):
        self.tar = tarfile.open(tarball)
        self.entries = {posixpath.normpath(info.name.lstrip("./") or "."): info for info in self.tar.getmembers()}

    def resolve(self, path: str):
        """The regular file a path inside the root names, its links
        followed within the root; None when there is none."""
        parts, done, links = path.strip("/").split("/"), "", 0
        while parts:
            part = parts.pop(0)
            current = posixpath.normpath(posixpath.join(done, part)) if part not in ("", ".") else done or "."
            info = self.entries.get(current)
            if info is None:
                return None
            if info.issym():
                links += 1
                if links > MAX_LINKS:
                    return None
                target = info.linkname
                base = "" if target.startswith("/") else posixpath.dirname(current)
                parts = posixpath.normpath(posixpath.join(base, target.lstrip("/"))).split("/") + parts
                done = ""
                continue
            done = current
        info = self.entries.get(done)
        return info if info is not None and info.isfile() else None

    def close(self) -> None:
        self.tar.close()

    def library(self, name: str):
        for folder in LIBRARY_FOLDERS:
            info = self.resolve(f"{folder}/{name}")
            if info is not None:
                return self.tar.extractfile(info).read()
        return None


def measure(suite: str) -> dict:
    """Library name -> {"needs", "defines", "asked"} for every library that
    a shipped program's own server libraries load on the suite's server,
    glibc's own left out."""
    with contextlib.closing(_Root(target_server.minimal_root_tarball(suite))) as root:
        return _closure(suite, root)


def _closure(suite: str, root: _Root) -> dict:
    """measure() on the open root of the suite."""
    libraries, waiting, asked = {}, sorted(target_server.ALLOWED_LIBRARIES), {}
    while waiting:
        name = waiting.pop(0)
        if name in libraries:
            continue
        data = root.library(name)
        if data is None:
            raise AssertionError(f"{suite}: the root has no {name}")
        needed = elf_versions.needed_libraries(data)
        libraries[name] = {"needs": needed,
                           "defines": sorted(elf_versions.library_file(data).versions or (),
                                             key=library_rules.version_key)}
        for need in elf_versions.version_needs(data):
            asked.setdefault(need.library, {}).setdefault(need.version, set()).add(name)
        waiting += [library for library in needed if library not in libraries]
    for name, entry in libraries.items():
        entry["asked"] = {version: sorted(who) for version, who in
                          sorted(asked.get(name, {}).items(), key=lambda item: library_rules.version_key(item[0]))}
    return {name: entry for name, entry in sorted(libraries.items())
            if name not in library_rules.GLIBC_OWN_LIBRARIES}


def measured() -> dict:
    """The data as the roots show it today."""
    return {"servers": [{"name": SERVER_NAMES[suite], "libraries": measure(suite)} for suite in target_server.SUITES]}


def text(data: dict) -> str:
    return json.dumps(data, indent=1) + "\n"


def main() -> int:
    data = text(measured())
    if sys.argv[1:] == ["--write"]:
        DATA.write_text(data)
    else:
        sys.stdout.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
