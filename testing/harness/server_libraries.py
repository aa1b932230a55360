#!/usr/bin/python3
"""What the server's own libraries and commands load on each supported
server, measured from the minimal Debian roots (target_server.SUITES) and
kept for the package checker in modulekit/tools/server-libraries.json.

Every child of a run starts with LD_LIBRARY_PATH ".", so a file the package
carries by the name of a library that the server's own libraries load (the
libraries a shipped program may take from the server, and what they load in
turn) is loaded in their place too, and so is one by the name of a library
that the server's commands load (cp, sh ... of /bin, /usr/bin, /sbin,
/usr/sbin), which a package's commands start. For each server the data
holds:

- "measured": the point releases measured (/etc/debian_version);
- "libraries": for each library the server's own libraries load, the
  libraries it names (DT_NEEDED), the versions it defines and the versions
  the server's other libraries of that set ask of it, with who asks;
- "commands": for each library the commands load that a package may carry,
  the symbols they ask of it by version ("" for those asked without one),
  each under the first command by name that asks it;
- "commands load": the commands' other libraries (those of the base
  system's own tools: apt, PAM, util-linux ...), by name only;
- "programs": for each folder of a run's PATH (root's: /usr/local/sbin to
  /bin), the names of the programs the kernel can start there (a regular
  file with an execute bit, its links followed), blank-separated: the
  interpreters a package's scripts may name in their "#!" line; and for
  the C library's folders (/lib/x86_64-linux-gnu, /usr/lib/x86_64-linux-gnu),
  the libraries there that are programs too: those with an execute bit
  that name a loader (PT_INTERP), which the kernel starts as any program
  (the C library, which prints its version and ends with exit status 0
  whatever it is given). The loader itself is none of them: started as a
  script's interpreter, it takes the script for a program to load, and
  fails.

glibc's own libraries are left out: the checker refuses any file by their
names.

The data is what every measurement so far gave, never only the latest:
servers run older point releases too. A new measurement is added (merge):
a library is asked what any point release asks of it, and defines what all
of them define (the oldest's definitions); a server has a program where
all of them have it.

    server_libraries.py            prints the data measured from the roots
    server_libraries.py --write    adds it to modulekit/tools/server-libraries.json
"""

import contextlib
import json
import posixpath
import re
import sys
import tarfile
from pathlib import Path

import pkgharness
import target_server

sys.path.insert(0, str(pkgharness.SOURCE_DIR / "modulekit" / "tools"))
import elf_versions  # noqa: E402
import library_rules  # noqa: E402
import loader_check  # noqa: E402

DATA = pkgharness.SOURCE_DIR / "modulekit" / "tools" / library_rules.SERVER_LIBRARIES_FILE
# The names the suites go by in the checker's lines.
SERVER_NAMES = {"bullseye": "Debian 11", "bookworm": "Debian 12", "trixie": "Debian 13"}
# Where the loader of a Debian root finds the server's libraries.
LIBRARY_FOLDERS = ("usr/lib/x86_64-linux-gnu", "lib/x86_64-linux-gnu", "usr/lib64", "lib64", "usr/lib", "lib")
# How many links a path may pass through.
MAX_LINKS = 40
# Where the base system's commands lie, which a package's commands may start.
COMMAND_FOLDERS = ("bin", "sbin", "usr/bin", "usr/sbin")
# The folders of a run's PATH, where the programs a script's "#!" line
# names are looked for (and env finds the one it names).
PROGRAM_FOLDERS = tuple(loader_check.RUN_ENVIRONMENT["PATH"].split(":"))
# The C library's folders, where the libraries that are programs too are
# measured ("programs").
LIBRARY_PROGRAM_FOLDERS = ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu")
# The bits of a file's mode with which the kernel starts it (for root, any).
EXECUTE_BITS = 0o111
# The libraries of the base system's own tools (apt, debconf, PAM and
# shadow, SELinux policy, util-linux, ncurses), which no package carries:
# the data names them only, and the checker refuses a file by such a name.
TOOLS_OWN_LIBRARIES = re.compile(r"lib(apt-|debconfclient|pam|semanage|sepol|audit|cap-ng|lastlog|mount|blkid|"
                                 r"smartcols|fdisk|tinfo|tic|ncurses|form|menu|panel)")


class _Root:
    """The files of a root's tarball, read in place."""

    def __init__(self, tarball: Path):
        self.tar = tarfile.open(tarball)
        self.entries = {posixpath.normpath(info.name.lstrip("./") or "."): info for info in self.tar.getmembers()}
        self.read_libraries: dict = {}
        self.read_symbols: dict = {}

    def resolve(self, path: str):
        """The regular file a path inside the root names, its links
        followed within the root (a hard link: the file it links to); None
        when there is none."""
        done = self.real_path(path)
        info = self.entries.get(done) if done is not None else None
        if info is not None and info.islnk():
            info = self.entries.get(posixpath.normpath(info.linkname.lstrip("./") or "."))
        return info if info is not None and info.isfile() else None

    def real_path(self, path: str):
        """The path inside the root that a path names, its symbolic links
        followed within the root; None where a part of it is missing."""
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
        return done or "."

    def close(self) -> None:
        self.tar.close()

    def point_release(self) -> str:
        """The Debian point release of the root ("13.1")."""
        return self.tar.extractfile(self.resolve("etc/debian_version")).read().decode().strip()

    def commands(self) -> dict:
        """Name -> bytes of every ELF program of the command folders (one
        of a file the folders hold under several names)."""
        found, files = {}, set()
        for path in sorted(self.entries):
            if posixpath.dirname(path) not in COMMAND_FOLDERS:
                continue
            info = self.resolve(path)
            if info is None or info.name in files:
                continue
            data = self.tar.extractfile(info).read()
            if elf_versions.is_elf(data):
                files.add(info.name)
                found[posixpath.basename(path)] = data
        return found

    def programs(self) -> dict:
        """Folder of a run's PATH ("/usr/bin") -> the names of the programs
        the kernel can start there, blank-separated and sorted: each name
        whose path, its links followed, is a regular file with an execute
        bit."""
        by_folder: dict = {}
        for path in self.entries:
            by_folder.setdefault(posixpath.dirname(path), []).append(posixpath.basename(path))
        found = {}
        for folder in (*PROGRAM_FOLDERS, *LIBRARY_PROGRAM_FOLDERS):
            real = self.real_path(folder)
            names = []
            for name in sorted(by_folder.get(real, ()) if real is not None else ()):
                info = self.resolve(f"{folder}/{name}")
                if info is not None and info.mode & EXECUTE_BITS and (
                        folder in PROGRAM_FOLDERS or self.names_a_loader(info)):
                    if name != name.strip() or len(name.split()) != 1:
                        raise AssertionError(f"{folder}/{name!r}: a program name with white space")
                    names.append(name)
            found[folder] = " ".join(names)
        return found

    def names_a_loader(self, info) -> bool:
        """Whether a file of the root is an ELF object naming a loader
        (PT_INTERP): a program, whatever else it is."""
        data = self.tar.extractfile(info).read()
        try:
            return elf_versions.is_elf(data) and elf_versions.program_start(data).loader is not None
        except elf_versions.ElfError:
            return False

    def symbols(self, name: str, data: bytes) -> list:
        """The dynamic symbols of a library or command of the root, read
        once."""
        if name not in self.read_symbols:
            self.read_symbols[name] = elf_versions.dynamic_symbols(data)
        return self.read_symbols[name]

    def library(self, name: str):
        """The bytes of the library the root's loader finds by the name;
        None when it has none."""
        if name not in self.read_libraries:
            infos = (self.resolve(f"{folder}/{name}") for folder in LIBRARY_FOLDERS)
            info = next((info for info in infos if info is not None), None)
            self.read_libraries[name] = None if info is None else self.tar.extractfile(info).read()
        return self.read_libraries[name]


def measure(suite: str) -> dict:
    """What the suite's server was measured to be: its point release, for
    every library a shipped program's own server libraries load (glibc's
    own left out) its "needs", "defines" and "asked", what the base
    system's commands ask of the libraries they load, and the programs of
    a run's PATH."""
    with contextlib.closing(_Root(target_server.minimal_root_tarball(suite))) as root:
        return {"name": SERVER_NAMES[suite], "measured": [root.point_release()], "libraries": _closure(suite, root),
                **_commands(root), "programs": root.programs()}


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


def _commands(root: _Root) -> dict:
    """What the base system's commands (the ELF programs of COMMAND_FOLDERS)
    ask of the libraries they load, each command with the libraries it
    loads in the loader's order: "commands": library -> version ("" for a
    symbol asked without one) -> the first command by name that asks it ->
    the symbols, for the libraries a package may carry; "commands load":
    the names of the base system's own tools' libraries, by name only."""
    asks: dict[str, dict[tuple[str, str], str]] = {}
    for command, data in sorted(root.commands().items()):
        scope = [(command, root.symbols(f"command {command}", data))]
        waiting = list(elf_versions.needed_libraries(data))
        while waiting:
            name = waiting.pop(0)
            library = root.library(name)
            if library is None or any(name == loaded for loaded, _ in scope):
                continue
            scope.append((name, root.symbols(name, library)))
            waiting += elf_versions.needed_libraries(library)
        for name, _ in scope[1:]:
            asks.setdefault(name, {})
        for asker, symbols in scope:
            for symbol in symbols:
                if symbol.defined or symbol.weak:
                    continue
                library = symbol.library or _definer(symbol.name, scope, asker)
                if library is not None and library != command:
                    # the commands come by name: the first that asks it
                    asks.setdefault(library, {}).setdefault((symbol.version or "", symbol.name), command)
    carried = {name: asked for name, asked in asks.items() if name not in library_rules.GLIBC_OWN_LIBRARIES}
    return {"commands": {name: _grouped(asked) for name, asked in sorted(carried.items())
                         if not TOOLS_OWN_LIBRARIES.match(name)},
            "commands load": sorted(name for name in carried if TOOLS_OWN_LIBRARIES.match(name))}


def _definer(symbol: str, scope: list, asker: str):
    """The library a symbol asked without a version binds to: the first of
    the command's scope, in load order, that defines it as a default
    version; None when none does, or the asker itself does."""
    for name, symbols in scope:
        if any(s.defined and not s.hidden and s.name == symbol for s in symbols):
            return None if name == asker else name
    return None


def _grouped(asked: dict) -> dict:
    """(version, symbol) -> command, as the data keeps it: version ->
    command -> its symbols, blank-separated."""
    grouped: dict[str, dict[str, list]] = {}
    for (version, symbol), command in sorted(asked.items()):
        grouped.setdefault(version, {}).setdefault(command, []).append(symbol)
    return {version: {command: " ".join(symbols) for command, symbols in sorted(by_command.items())}
            for version, by_command in sorted(grouped.items(), key=lambda item: library_rules.version_key(item[0]))}


def _flat(grouped: dict) -> dict:
    """The data's form of a library's asks as (version, symbol) ->
    command."""
    return {(version, symbol): command for version, by_command in grouped.items()
            for command, symbols in by_command.items() for symbol in symbols.split()}


def measured() -> dict:
    """The data as the roots show it today."""
    return {"servers": [measure(suite) for suite in target_server.SUITES]}


def merge(data: dict, newer: dict) -> dict:
    """The data with a new measurement added to what was measured before:
    every point release measured stays, a server's libraries and commands
    ask what either asked (a version or symbol asked of a library by any
    point release), and a library defines only what both define (the
    oldest's definitions, when a point release adds one). The result is
    the same in whichever order measurements are added."""
    servers = {server["name"]: server for server in data.get("servers", ())}
    for server in newer["servers"]:
        servers[server["name"]] = _merged_server(servers[server["name"]], server) \
            if server["name"] in servers else server
    order = [name for name in SERVER_NAMES.values() if name in servers]
    return {"servers": [servers[name] for name in order + sorted(set(servers) - set(order))]}


def _merged_server(one: dict, other: dict) -> dict:
    libraries = {}
    for name in sorted(set(one["libraries"]) | set(other["libraries"])):
        a, b = one["libraries"].get(name), other["libraries"].get(name)
        if a is None or b is None:
            libraries[name] = a or b
            continue
        asked = {version: sorted(set(a["asked"].get(version, ())) | set(b["asked"].get(version, ())))
                 for version in set(a["asked"]) | set(b["asked"])}
        libraries[name] = {
            "needs": list(dict.fromkeys(a["needs"] + b["needs"])),
            "defines": sorted(set(a["defines"]) & set(b["defines"]), key=library_rules.version_key),
            "asked": dict(sorted(asked.items(), key=lambda item: library_rules.version_key(item[0])))}
    commands = {}
    for name in sorted(set(one.get("commands", {})) | set(other.get("commands", {}))):
        asked = _flat(one.get("commands", {}).get(name, {}))
        for key, command in _flat(other.get("commands", {}).get(name, {})).items():
            asked[key] = min(asked.get(key, command), command)
        commands[name] = _grouped(asked)
    load = sorted((set(one.get("commands load", ())) | set(other.get("commands load", ()))) - set(commands))
    measured = sorted(set(one.get("measured", ())) | set(other.get("measured", ())), key=library_rules.version_key)
    return {"name": one["name"], "measured": measured, "libraries": libraries, "commands": commands,
            "commands load": load, "programs": _merged_programs(one.get("programs"), other.get("programs"))}


def _merged_programs(one, other) -> dict:
    """The programs of two measurements of a server's folders (None: one
    that did not measure them): a program where both have it; a folder
    one did not measure, the other's."""
    if one is None or other is None:
        return one if other is None else other
    return {folder: " ".join(sorted(set(one.get(folder, other.get(folder, "")).split())
                                    & set(other.get(folder, one.get(folder, "")).split())))
            for folder in dict.fromkeys([*one, *other])}


def unmeasured(data: dict, newer: dict) -> list:
    """The point releases of a new measurement that the data has not
    measured yet, as "Debian 13.9"."""
    known = {server["name"]: set(server.get("measured", ())) for server in data.get("servers", ())}
    return [f"{server['name'].split()[0]} {release}" for server in newer["servers"]
            for release in server["measured"] if release not in known.get(server["name"], ())]


def verdict(data_text: str, newer: dict) -> tuple:
    """What a new measurement says of the data: (None, None) when the data
    holds it; (None, a note) when it is of a point release the data has not
    measured (the archive moved on: the data still holds what the servers
    of the measured ones ask, and --write adds the new one to it); (a
    problem, None) when the data differs from its own measurement of the
    same point release, or is not in its own form (a change of the
    measurement or of the file, not of the archive)."""
    data = json.loads(data_text)
    merged = merge(data, newer)
    new = unmeasured(data, newer)
    if new:
        adds = "adds to" if _without_releases(merged) != _without_releases(data) else "adds nothing else to"
        return None, (f"the minimal roots are of {', '.join(new)}, which {DATA.name} has not measured: it {adds} "
                      f"what the older point releases ask; run {Path(__file__).name} --write to add it (the older "
                      f"measurements stay)")
    if text(merged) != data_text:
        return (f"{DATA.name} is not what it measured of the roots' point releases: run {Path(__file__).name} "
                f"--write and commit it"), None
    return None, None


def _without_releases(data: dict) -> dict:
    return {"servers": [{key: value for key, value in server.items() if key != "measured"}
                        for server in data["servers"]]}


def text(data: dict) -> str:
    return json.dumps(data, indent=1) + "\n"


def main() -> int:
    newer = measured()
    if sys.argv[1:] == ["--write"]:
        DATA.write_text(text(merge(json.loads(DATA.read_text()), newer)))
    else:
        sys.stdout.write(text(newer))
    return 0


if __name__ == "__main__":
    sys.exit(main())
