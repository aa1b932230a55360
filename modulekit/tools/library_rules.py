"""The ELF objects of a package against the libraries of the servers it
runs on: where a run's loader finds each library an object needs, and
whether the file it finds there, or the server's own library, defines
what the object asks of it. Part of validate_package.py.
"""

import dataclasses
import json
import posixpath
import re
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import BinaryIO, Callable, Container, Iterable, Iterator, Mapping, Optional, Sequence

import elf_versions
import loader_check
import server_commands
from package_reader import CheckError, as_link, zipwriter
from payload_rules import (INVENTORY, PROGRAM_FOLDER, Layout, Phase, file_names, named_files_by_phase,
                           payload_member, phase_member, run_phases, started_program)

# The oldest glibc of the servers a package runs on (docs/operators.md,
# "Target servers"): an object needing a newer version of it does not load
# there.
DEFAULT_OLDEST_GLIBC = (2, 28)
# The libraries of glibc 2.28 an object may need: those every glibc since
# has kept (2.34 merged most of them into libc and ships them still).
GLIBC_LIBRARIES = ("libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                   "libutil.so.1", "libresolv.so.2", "libanl.so.1", "libmvec.so.1")
# Every library of glibc a run may load: always the server's own, which
# a file of the package by the same name would replace.
GLIBC_OWN_LIBRARIES = GLIBC_LIBRARIES + (
    "libnsl.so.1", "libBrokenLocale.so.1", "libthread_db.so.1", "libc_malloc_debug.so.0", "libnss_files.so.2",
    "libnss_dns.so.2", "libnss_compat.so.2", "libnss_db.so.2", "libnss_hesiod.so.2")
# An installed kit names in the file "target-servers" beside this one what
# differs for the servers it links programs and modules for: a kit built
# without a target sysroot links them for the build machine, with its glibc
# ("glibc 2.36") and its own other libraries ("libxml2.so.2 any").
TARGET_FILE = "target-servers"
# What the server's own libraries load on each supported server, measured
# from their minimal roots (testing/harness/server_libraries.py), beside
# this file: every run's LD_LIBRARY_PATH "." puts a file of the package by
# one of those names in place of the server's for them too.
SERVER_LIBRARIES_FILE = "server-libraries.json"
ANY_VERSION = "any"
# The line of "target-servers" that names the root whose loader the kit's
# checker opens modules with (Debian 11's, the kit's target sysroot), and
# the lines that name the roots of newer servers' own loaders and libraries
# ("server <folder> <name>").
SYSROOT_WORD = "sysroot"
SERVER_WORD = "server"
# The engine, in a run's extraction folder.
ENGINE = loader_check.ENGINE
# The C++ runtime's libraries, which a module need not load from the server
# when it links the runtime in.
CXX_RUNTIME = ("libstdc++.so.6", "libgcc_s.so.1")
# The servers whose loader refuses to open with dlopen a shared object that
# asks for an executable stack, where the stack is not executable already
# (glibc 2.41 and later); older ones make the stack executable.
EXECUTABLE_STACK_REFUSED = "glibc 2.41 and newer (Debian 13)"
EXECUTABLE_STACK_SERVER = "Debian 13"
# The static TLS a run's engine has left for the initial-exec TLS blocks of
# what it opens with dlopen, by server: measured to the byte in a run's
# engine in each server's minimal root, run as on a server (without the
# checking heap's preload, whose own TLS moves the room), with blocks of
# 1-byte alignment in the library a module needs (a block that size loads,
# one a byte larger does not), and the same with blocks of 16-byte
# alignment (1,664 loads, 1,680 does not).
STATIC_TLS_ROOMS = {"Debian 11": 1664, "Debian 12": 1664, "Debian 13": 1664}
# The alignment of the engine's static TLS on x86-64 (its thread control
# block's, the largest of its blocks at its start): the loader places no
# block of a larger alignment there, whatever its size.
STATIC_TLS_ALIGNMENT = 64
# The C library's ways of starting a child that the engine does not stand in
# for, by the symbol an object of its process imports (measured in a run's
# engine beside a plain program: docs/module-kit.md, "Children the engine's
# calls do not reach"), with what each means: a child started so keeps the
# signals the engine ignores (SIGTERM, SIGHUP, SIGPIPE) ignored, where the
# engine's system, popen, posix_spawn, posix_spawnp, the exec family,
# execveat, pidfd_spawn, pidfd_spawnp and its fork handler give them as on
# any server. The C library exports each at every supported server's
# version that has it (Debian 11, 12 and 13).
CHILD_START_ROADS = {
    "__libc_system": "the C library's own system under its inner name",
    "_IO_popen": "the C library's own popen under its inner name",
    "_IO_proc_open": "the C library's own popen under its inner name",
    "wordexp": "a command substitution it expands starts its shell inside the C library, where no call or fork "
               "handler of the engine's runs, on Debian 11, 12 and 13",
    "_Fork": "a helper forked with it runs no fork handler, so one that does not exec keeps them",
    "dlvsym": "a call it looks up with dlvsym is the C library's own, never the engine's",
}
# A child started with vfork or clone runs no fork handler; one that then
# makes the execve or execveat system call itself (syscall) starts its
# program so.
SHARED_CHILD_STARTS = ("vfork", "__vfork", "clone", "__clone")
RAW_SYSTEM_CALL = "syscall"
# The engine's process-start calls, which dlsym finds in the engine by
# RTLD_DEFAULT, but in the C library itself by RTLD_NEXT from a module or
# by a handle of the C library.
ENGINE_START_CALLS = ("system", "popen", "posix_spawn", "posix_spawnp", "execve", "execv", "execvp", "execvpe",
                      "execl", "execle", "execlp", "fexecve", "execveat", "pidfd_spawn", "pidfd_spawnp")
# The guide's section on them.
CHILD_START_SECTION = "Children the engine's calls do not reach"
# How many of the symbols bound to one version a problem line names.
NAMED_SYMBOLS = 8


# -- the ELF objects against the servers' libraries ---------------------------

def dotted(version: tuple) -> str:
    return ".".join(str(n) for n in version)


@dataclasses.dataclass(frozen=True)
class Limit:
    """The symbol versions of a library that the oldest servers have: its
    versions named prefix + a dotted number up to newest (and, for a
    library with a second series of versions, more: prefix -> its newest)."""
    prefix: str     # "GLIBC_"
    newest: tuple   # (2, 28)
    server: str     # what a problem line calls the oldest servers' library: "glibc 2.28"
    more: tuple = ()   # (("CXXABI_", (1, 3, 11)),)
    # the newer servers, each with its library's newest version of prefix:
    # (("Debian 11", (2, 31)), ...), named where they lack a version too
    later: tuple = ()

    def also_lacking(self, version: str) -> list[str]:
        """The newer servers (later) whose library lacks a numbered version
        of prefix too, each with its own version: "Debian 11 (glibc
        2.31)"."""
        numbered = re.fullmatch(re.escape(self.prefix) + r"(\d+(?:\.\d+)*)", version)
        if numbered is None:
            return []
        wanted = tuple(int(n) for n in numbered.group(1).split("."))
        name = self.server.split()[0]
        return [f"{server} ({name} {dotted(newest)})" for server, newest in self.later if wanted > newest]

    def series(self) -> tuple:
        """(prefix, newest) of each series of its versions."""
        return ((self.prefix, self.newest),) + tuple(self.more)

    def newer(self, version: str) -> Optional[bool]:
        """Whether a numbered version is newer than the oldest servers'
        library has; None for a version that is not a numbered one."""
        for prefix, newest in self.series():
            numbered = re.fullmatch(re.escape(prefix) + r"(\d+(?:\.\d+)*)", version)
            if numbered is not None:
                return tuple(int(n) for n in numbered.group(1).split(".")) > newest
        return None

    def prefixes(self) -> str:
        return " or ".join(prefix for prefix, _ in self.series())


@dataclasses.dataclass(frozen=True)
class Target:
    """The servers a package runs on: their oldest glibc, and the libraries
    they have at whatever version an object needs (a kit built for the
    build machine: its own)."""
    glibc: tuple = DEFAULT_OLDEST_GLIBC
    any_version: frozenset = frozenset()
    loader: Optional[loader_check.Loader] = None   # the loader the kit opens modules with; None: none
    newer: tuple = ()   # the loaders of newer servers the kit opens them with too

    def loaders(self) -> list[loader_check.Loader]:
        """Every server's loader the kit opens the modules with."""
        return ([self.loader] if self.loader is not None else []) + list(self.newer)

    def servers_with_loaders(self) -> set[str]:
        """The servers whose own loader decides what it refuses."""
        return {loader.server for loader in self.loaders()}

    def libraries(self) -> dict[str, Optional[Limit]]:
        """Every library the servers have, with the versions of it that the
        oldest of them have (None: any version)."""
        glibc = Limit("GLIBC_", self.glibc, f"glibc {dotted(self.glibc)}",
                      later=tuple((server, version) for server, version in SERVER_GLIBCS if version > self.glibc))
        limits: dict[str, Optional[Limit]] = {name: glibc for name in GLIBC_LIBRARIES}
        # RHEL 8's libgcc_s (GCC 8) and Debian 11's (GCC 10) both end at
        # GCC_7.0.0; RHEL 8's libxml2 2.9.7 ends at LIBXML2_2.9.1 (2.9.8 began
        # LIBXML2_2.9.8, which Debian 11's 2.9.10 has).
        limits["libgcc_s.so.1"] = Limit("GCC_", (7, 0, 0), "the libgcc_s of GCC 8")
        limits["libxml2.so.2"] = Limit("LIBXML2_", (2, 9, 1), "libxml2 2.9.7")
        # libxcrypt's libcrypt is part of every minimal root of both (RHEL 8:
        # 4.1, which ends at XCRYPT_2.0; Debian 11: 4.4).
        limits["libcrypt.so.1"] = Limit("XCRYPT_", (2, 0), "libxcrypt 4.1")
        limits.update(SYSTEM_LIBRARIES)
        limits.update(dict.fromkeys(self.any_version))
        return limits


# The glibc of each supported Debian server, newer than the oldest servers'
# (its loader in the minimal roots: ld-2.31.so, glibc 2.36 and 2.41).
SERVER_GLIBCS = (("Debian 11", (2, 31)), ("Debian 12", (2, 36)), ("Debian 13", (2, 41)))
# The libraries every supported server's base system loads itself, with
# the versions of them the oldest servers have (Target.libraries): the C++
# runtime, libudev and libsystemd, which the base system's own tools load on
# every supported server (server-libraries.json has them on each Debian
# server: apt's; on RHEL 8, dnf's and systemd's), where RHEL 8's are the
# oldest: GCC 8's libstdc++ ends at GLIBCXX_3.4.25 and CXXABI_1.3.11
# (Debian 11's, GCC 10's, at 3.4.28 and 1.3.12), systemd 239's libsystemd at
# LIBSYSTEMD_239 and its libudev at LIBUDEV_215 (Debian 11's systemd 247
# adds LIBUDEV_247).
OLDEST_SYSTEM = "Red Hat Enterprise Linux 8"
SYSTEM_LIBRARIES = {
    "libstdc++.so.6": Limit("GLIBCXX_", (3, 4, 25), f"the libstdc++ of GCC 8 ({OLDEST_SYSTEM}'s)",
                            (("CXXABI_", (1, 3, 11)),)),
    "libudev.so.1": Limit("LIBUDEV_", (215,), f"the libudev of systemd 239 ({OLDEST_SYSTEM}'s)"),
    "libsystemd.so.0": Limit("LIBSYSTEMD_", (239,), f"the libsystemd of systemd 239 ({OLDEST_SYSTEM}'s)")}
OLDEST_SERVERS = Target()


def kit_target(tools: Path) -> Target:
    """The servers the kit whose tools folder this is links programs and
    modules for (its file "target-servers": a line "glibc X.Y", lines
    "<library> any", a line "sysroot <folder>" naming the root whose loader
    opens the modules, relative to the tools folder, and a line "server
    <folder> <name>" for each newer server's root; without the file, the
    oldest servers and no loader)."""
    try:
        text = (tools / TARGET_FILE).read_text()
    except FileNotFoundError:
        return OLDEST_SERVERS
    glibc, any_version, loader, newer = DEFAULT_OLDEST_GLIBC, set(), None, []
    for line in text.splitlines():
        words = line.split()
        if words and words[0] == SYSROOT_WORD and len(words) >= 2:
            loader = loader_check.Loader(Path(posixpath.normpath(tools / line.split(None, 1)[1].strip())), tools)
            continue
        if words and words[0] == SERVER_WORD and len(words) >= 3:
            newer.append(loader_check.Loader(Path(posixpath.normpath(tools / words[1])), tools,
                                             " ".join(words[2:])))
            continue
        numbered = re.fullmatch(r"(\d+)\.(\d+)", words[1]) if len(words) == 2 and words[0] == "glibc" else None
        if numbered is not None:
            glibc = int(numbered.group(1)), int(numbered.group(2))
        elif len(words) == 2 and words[1] == ANY_VERSION:
            any_version.add(words[0])
        elif words and not words[0].startswith("#"):
            raise CheckError(f"{tools / TARGET_FILE}: {line!r} is neither \"glibc X.Y\", \"<library> any\", "
                             f"\"sysroot <folder>\" nor \"server <folder> <name>\"")
    return Target(glibc, frozenset(any_version), loader, tuple(newer))


# -- what the servers' own libraries load ---------------------------------------

@dataclasses.dataclass(frozen=True)
class ServerLibraries:
    """What the server's own libraries load on one supported server
    (server-libraries.json): library -> {"needs": its DT_NEEDED, "defines":
    its versions, "asked": version -> the libraries that ask it of it};
    what its commands ask of the libraries they load; the programs of each
    folder of a run's PATH."""
    name: str           # "Debian 12"
    libraries: Mapping[str, Mapping]
    commands: Mapping[str, Mapping] = dataclasses.field(default_factory=dict)   # what its commands ask
    commands_load: tuple = ()     # the libraries of its own tools, by name only
    programs: Mapping[str, frozenset] = dataclasses.field(default_factory=dict)   # folder of PATH -> its programs


def server_libraries(tools: Path = Path(__file__).resolve().parent) -> tuple[ServerLibraries, ...]:
    """The supported servers' own libraries, as the file beside the
    checker holds them; CheckError when it is missing or unreadable."""
    path = tools / SERVER_LIBRARIES_FILE
    try:
        data = json.loads(path.read_text())
        return tuple(ServerLibraries(server["name"], server["libraries"], server.get("commands", {}),
                                     tuple(server.get("commands load", ())),
                                     {folder: frozenset(names.split())
                                      for folder, names in server.get("programs", {}).items()})
                     for server in data["servers"])
    except (OSError, ValueError, KeyError, TypeError) as exc:
        raise CheckError(f"{path} cannot be read ({exc}): install the kit's tools folder whole") from None


def loaded_by_servers(servers: Iterable[ServerLibraries]) -> frozenset:
    """Every library a supported server's own libraries load: the engine has
    it loaded, from the extraction folder or the server's, before any module
    needs it."""
    return frozenset(name for server in servers for name in server.libraries)


def libxml2_everywhere(library: str, servers: Iterable[ServerLibraries]) -> bool:
    """Whether the server's libxml2 itself needs the library on every
    supported server, so that every server has it."""
    return all(library in server.libraries.get("libxml2.so.2", {}).get("needs", ()) for server in servers)


def shadowed_server_libraries(layout: Mapping[str, str], files: Mapping[str, elf_versions.LibraryFile],
                              servers: Iterable[ServerLibraries]) -> Iterator[str]:
    """The files of the package that a run's loader takes in place of a
    library the server's own libraries load (LD_LIBRARY_PATH "." comes
    first for them too), where they are not what those libraries ask of
    it: a file the loader stops at, or one without a version they ask."""
    lacking: dict[tuple[str, str], list[str]] = {}
    for server in servers:
        for library, entry in server.libraries.items():
            member = layout.get(library)
            carried = files.get(member) if member is not None else None
            if carried is None or carried.other_machine:
                continue
            if carried.problem is not None:
                lacking[(library, member)] = [carried.problem]
                continue
            missing = [f"{version} (asked by {server.name}'s {', '.join(who)})"
                       for version, who in entry.get("asked", {}).items()
                       if carried.versions is not None and version not in carried.versions]
            if missing:
                lacking.setdefault((library, member), []).append(", ".join(missing))
    for (library, member), why in lacking.items():
        remedy = " (link the C++ runtime in, as the kit does)" if library in CXX_RUNTIME else ""
        yield (f"{member} lies where a run's loader finds {library}, which the server's own libraries load: it "
               f"would be loaded in their place, and it lacks what they need of it ({'; '.join(why)}), so the engine "
               f"does not start there (measured on {server_commands.measured_on(servers)}; another server's own "
               f"libraries may ask more); leave it out of the package{remedy}")


def server_library_problems(name: str, library: str, asked: list[elf_versions.VersionNeed],
                            servers: Iterable[ServerLibraries]) -> Iterator[str]:
    """What of an object's need of a library every server's libxml2 loads
    the servers' own copies lack: each version one of them does not
    define."""
    for need in asked:
        without = [server.name for server in servers
                   if need.version not in server.libraries[library].get("defines", ())]
        if without:
            yield (f"{name} needs {need.version} of {library}{named_symbols(need)}, which the {library} of "
                   f"{', '.join(without)} does not define: a server without it cannot load it")


# -- the loader's search -----------------------------------------------------------

# The subfolders of every folder it searches that glibc's loader looks in
# first on some servers and not on others: before glibc 2.37 tls/, the CPU's
# platform (haswell/, xeon_phi/), avx512_1/ and x86_64/, in any combination;
# since 2.33 glibc-hwcaps/ by the CPU's level.
LEGACY_SUBFOLDER_PARTS = frozenset({"tls", "haswell", "xeon_phi", "avx512_1", "x86_64"})
HWCAPS_SUBFOLDERS = frozenset({"glibc-hwcaps/x86-64-v2", "glibc-hwcaps/x86-64-v3", "glibc-hwcaps/x86-64-v4"})
# The run's LD_LIBRARY_PATH: the extraction folder.
RUN_FOLDER = ""
# A search path's tokens that the loader expands by the server: its library
# folder's name and the CPU's platform.
SERVER_TOKEN = re.compile(r"\$(?:LIB|PLATFORM)\b|\$\{(?:LIB|PLATFORM)\}")
ORIGIN_TOKEN = re.compile(r"\$ORIGIN\b|\$\{ORIGIN\}")


@dataclasses.dataclass(frozen=True)
class SearchFolder:
    """One folder of an object's search for the libraries it needs."""
    kind: str                 # "RPATH", "LD_LIBRARY_PATH", "RUNPATH"
    entry: str                # as the object names it ("$ORIGIN/lib", ".")
    folder: Optional[str]     # in the extraction folder ("" itself); None: a folder of the server
    problem: Optional[str] = None   # what makes this folder differ between servers


def search_folder(kind: str, entry: str, origin: str) -> SearchFolder:
    """A folder of a search path as the loader takes it in a run: $ORIGIN
    is the folder the object runs from, a relative folder counts from the
    working folder (the extraction folder), an absolute one is the
    server's."""
    token = SERVER_TOKEN.search(entry)
    if token is not None:
        return SearchFolder(kind, entry, None, f"{token.group()}, which the loader expands by the server")
    origin_based = ORIGIN_TOKEN.match(entry)
    if origin_based is not None:
        path = posixpath.join(origin, entry[origin_based.end():].lstrip("/"))
    elif entry.startswith("/"):
        return SearchFolder(kind, entry, None)
    else:
        path = entry
    path = posixpath.normpath(path) if path else "."
    if path == ".." or path.startswith("../"):
        return SearchFolder(kind, entry, None)
    return SearchFolder(kind, entry, RUN_FOLDER if path == "." else path)


def rpath_folders(run_path: str, rpath: Optional[str], runpath: Optional[str]) -> list[SearchFolder]:
    """The folders of the object's RPATH as the loader takes them: none
    when it has a RUNPATH, which makes the loader pass its RPATH over."""
    origin = posixpath.dirname(run_path)
    return [search_folder("RPATH", entry, origin) for entry in rpath.split(":")] if rpath and not runpath else []


def search_order(run_path: str, rpath: Optional[str], runpath: Optional[str],
                 inherited: Sequence[SearchFolder] = ()) -> list[SearchFolder]:
    """The folders a run's loader searches for a library the object at
    run_path needs, in order: when it has no RUNPATH, its RPATH and those
    of the objects that loaded it, up to the program (inherited); the
    extraction folder (LD_LIBRARY_PATH "."), its RUNPATH; the server's own
    folders follow."""
    origin = posixpath.dirname(run_path)
    order = rpath_folders(run_path, rpath, runpath) + (list(inherited) if not runpath else [])
    order.append(SearchFolder("LD_LIBRARY_PATH", ".", RUN_FOLDER))
    order += [search_folder("RUNPATH", entry, origin) for entry in runpath.split(":")] if runpath else []
    return order


def shown_folder(folder: SearchFolder) -> str:
    where = "the extraction folder" if folder.folder == RUN_FOLDER else f"{folder.folder}/"
    return f"{where} ({folder.kind} {folder.entry!r})" if folder.kind != "LD_LIBRARY_PATH" else \
        f"{where} (LD_LIBRARY_PATH \".\")"


def varying_subfolder(folder: str, path: str) -> Optional[str]:
    """The subfolder of folder that holds path where the loader of some
    servers looks first and others do not; None for any other place."""
    parent = posixpath.dirname(path)
    if folder != RUN_FOLDER:
        if not parent.startswith(folder + "/"):
            return None
        parent = parent[len(folder) + 1:]
    if not parent:
        return None
    if parent in HWCAPS_SUBFOLDERS or set(parent.split("/")) <= LEGACY_SUBFOLDER_PARTS:
        return parent
    return None


@dataclasses.dataclass
class Search:
    """Where a run's loader finds a library an object needs: the package's
    file (None: none, the need falls to the server), and what makes the
    search differ between servers."""
    member: Optional[str] = None
    problems: list = dataclasses.field(default_factory=list)
    passed_over: Optional[str] = None   # a file by its name for another machine, which the loader passes over
    order: tuple = ()                   # the folders of the package searched
    may_load: tuple = ()                # files by its name the loader of some servers loads, and others not


def find_library(name: str, library: str, order: Iterable[SearchFolder], layout: Mapping[str, str],
                 names: Mapping[str, list[str]], files: Mapping[str, elf_versions.LibraryFile]) -> Search:
    """The search of a run's loader for a library an object (name) needs:
    folder after folder, the file the loader takes by that name, an object
    of another machine passed over (names: file_names(layout))."""
    found = Search(order=tuple(folder for folder in order if folder.folder is not None))
    same_name = names.get(library, [])
    for folder in order:
        if folder.folder is None:
            if folder.problem is not None:
                found.may_load += tuple(layout[path] for path in same_name)
            if folder.problem is not None or folder.kind == "RPATH":
                why = folder.problem or "a folder of the server, searched before the package's"
                found.problems.append(f"{name} looks for {library} in its {folder.kind} {folder.entry!r}: {why}, so "
                                      f"what a run loads differs between servers; link it with "
                                      f"-Wl,-rpath,'$ORIGIN' (or $ORIGIN/<folder>) only")
            continue
        for path in same_name:
            subfolder = varying_subfolder(folder.folder, path)
            if subfolder is not None:
                found.may_load += (layout[path],)
                found.problems.append(
                    f"{layout[path]} lies in {subfolder}/ of {shown_folder(folder)}, where the loader of some servers "
                    f"looks for {library} first and of others not (glibc before 2.37 looks in tls/, x86_64/, "
                    f"avx512_1/ and the CPU's platform folders, glibc 2.33 and later in glibc-hwcaps/ by the "
                    f"CPU's level), so what a run loads differs between servers; leave it out of the package")
        member = layout.get(posixpath.join(folder.folder, library) if folder.folder else library)
        if member is not None and files[member].other_machine:
            found.passed_over = found.passed_over or member
        elif member is not None:
            found.member = member
            return found
    return found


def near_misses(library: str, files: Mapping[str, elf_versions.LibraryFile]) -> list[str]:
    """The package's shared objects whose names the loader does not take
    for the library but a maker may have meant as it: the same name in
    another letter case, or with more or fewer version numbers."""
    wanted = library.casefold()
    misses = []
    for member, loaded in files.items():
        name = posixpath.basename(member)
        base = name.casefold()
        if (name != library and loaded.problem is None
                and (base == wanted or base.startswith(wanted + ".") or wanted.startswith(base + "."))):
            misses.append(member)
    return sorted(misses)


def named_symbols(need: elf_versions.VersionNeed) -> str:
    named = [f"{symbol}@{need.version}" for symbol in need.symbols[:NAMED_SYMBOLS]]
    if len(need.symbols) > NAMED_SYMBOLS:
        named.append(f"{len(need.symbols) - NAMED_SYMBOLS} more")
    return f" ({', '.join(named)})" if named else ""


def version_key(version: str) -> list:
    """A version name's sort key: its numbers as numbers."""
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", version)]


def not_carried(name: str, library: str, versions: list[elf_versions.VersionNeed],
                files: Mapping[str, elf_versions.LibraryFile], member: Optional[str],
                searched: tuple = ()) -> Optional[str]:
    """Why an object's need of a library that is not the servers' is not
    met: no file of the package by its name lies where a run's loader finds
    it, or the one there (member) is of another machine. None when its only
    copies lie in subfolders the loader of some servers looks in, which the
    search's own line names."""
    named = ", ".join(sorted((need.version for need in versions), key=version_key))
    line = f"{name} needs {library}{' (' + named + ')' if named else ''}, which not every server has and the package"
    if member is not None:
        return (f"{line} carries as {member}, which the loader passes over: {files[member].problem}; "
                f"ship {library} for x86-64 in {PROGRAM_FOLDER}")
    elsewhere = sorted(member for member in files if member.rsplit("/", 1)[-1] == library)
    varying = [member for member in elsewhere if any(
        varying_subfolder(folder.folder, run_path(member)) is not None for folder in searched)]
    if elsewhere and len(varying) == len(elsewhere):
        return None
    if elsewhere and len(searched) > 1:
        return (f"{line} carries only as {', '.join(elsewhere)}, where a run's loader does not look: it searches "
                f"{', then '.join(shown_folder(folder) for folder in searched)} (the extraction folder holds the "
                f"package's top folder and {PROGRAM_FOLDER} moved up into it); ship it directly in {PROGRAM_FOLDER}")
    if elsewhere:
        return (f"{line} carries only as {', '.join(elsewhere)}, where a run's loader does not look: it searches the "
                f"extraction folder alone (LD_LIBRARY_PATH \".\"), which holds the package's top folder and "
                f"{PROGRAM_FOLDER} moved up into it; ship it directly in {PROGRAM_FOLDER}")
    misses = near_misses(library, files)
    hint = (f" (it carries {', '.join(misses)}, which the loader does not take for {library}: it opens a file by "
            f"that exact name only, letter case and version numbers alike)") if misses else ""
    return f"{line} does not carry: link it in, or ship it in {PROGRAM_FOLDER}{hint}"


def object_problems(name: str, needed: list[str], versions: list[elf_versions.VersionNeed],
                    libraries: Mapping[str, Optional[Limit]],
                    files: Mapping[str, elf_versions.LibraryFile],
                    find: Optional[Callable[[str], Search]] = None,
                    servers: tuple[ServerLibraries, ...] = ()) -> Iterator[str]:
    """What of an object's needs (libraries, versions) a run cannot meet:
    each library is the file of the package that a run's loader finds by
    its name (files: every file of the package as the loader takes it)
    unless it is one of glibc's, else the servers'. A file the loader stops
    at, a version the package's file does not define, a library neither
    carries nor the servers have, a version the oldest servers' library
    lacks. find: where a run's loader finds a library the object needs (by
    default, directly in the extraction folder); servers: the supported
    servers' own libraries, of which those every server's libxml2 needs are
    the servers' too."""
    for library in dict.fromkeys(needed + [need.library for need in versions]):
        asked = [need for need in versions if need.library == library]
        searched, may_load = (), ()
        if library in GLIBC_OWN_LIBRARIES:
            member = None
        elif find is not None:
            search = find(library)
            yield from search.problems
            member, searched, may_load = search.member or search.passed_over, search.order, search.may_load
        else:
            member = payload_member(library, files)
        carried = files[member] if member is not None else None
        if carried is not None and not carried.other_machine:
            if carried.problem is not None:
                yield (f"{name} needs {library}, which a run loads from the package's {member}: not an ELF shared "
                       f"object for x86-64, {carried.problem}")
                continue
            for need in asked:
                if carried.versions is not None and need.version not in carried.versions:
                    prefix = re.match(r"\D*", need.version).group()
                    alike = sorted((v for v in carried.versions if prefix and v.startswith(prefix)), key=version_key)
                    newest = f" (its newest {prefix} version is {alike[-1]})" if alike else ""
                    yield (f"{name} needs {need.version} of {library}{named_symbols(need)}, which the package's "
                           f"{member}, the {library} a run loads, does not define{newest}")
            continue
        if library not in libraries:
            if servers and libxml2_everywhere(library, servers):
                yield from server_library_problems(name, library, asked, servers)
            elif library in needed and not may_load:
                line = not_carried(name, library, asked, files, member, searched)
                yield from [line] if line is not None else []
            continue
        limit = libraries[library]
        for need in asked if limit is not None else ():
            newer = limit.newer(need.version)
            if newer is None:
                yield (f"{name} needs {need.version} of {library}{named_symbols(need)}, which is not one of the "
                       f"{limit.prefixes()} versions of {limit.server}: a server may lack it")
            elif newer:
                also = limit.also_lacking(need.version)
                yield (f"{name} needs {need.version} of {library}{named_symbols(need)}, newer than "
                       f"{limit.server}: a server with {limit.server} cannot load it"
                       + (f", nor {', '.join(also)}" if also else ""))


def run_path(member: str, layout: Optional[Mapping[str, str]] = None) -> str:
    """Where a file of the package lies in a run's extraction folder (in
    the layout given: after the move of payload/, where it was moved)."""
    path = layout.path_of(member) if isinstance(layout, Layout) else None
    if path is not None:
        return path
    return posixpath.normpath(member[len(PROGRAM_FOLDER):] if member.startswith(PROGRAM_FOLDER) else member)


def loader_search(name: str, paths: tuple[Optional[str], Optional[str]], layout: Mapping[str, str],
                  names: Mapping[str, list[str]], files: Mapping[str, elf_versions.LibraryFile],
                  servers: Iterable[ServerLibraries], inherited: Sequence[SearchFolder] = (),
                  loaded: Mapping[str, str] = {}) -> Callable[[str], Search]:
    """The search of a run's loader for the libraries the object (name,
    its RPATH and RUNPATH) needs, loaded by objects whose RPATH folders are
    inherited. A library the server's own libraries load the engine has
    loaded before any module: the one of the extraction folder or else the
    server's, whatever the object's own search path. A library of a name
    the process has loaded already (loaded: name -> member) is that one."""
    order = search_order(run_path(name, layout), *paths, inherited)
    by_servers = loaded_by_servers(servers)
    plain = [folder for folder in order if folder.kind == "LD_LIBRARY_PATH"]

    def find(library: str) -> Search:
        if library in loaded:
            return Search(member=loaded[library], order=tuple(folder for folder in order if folder.folder is not None))
        return find_library(name, library, plain if library in by_servers else order, layout, names, files)
    return find


@dataclasses.dataclass(frozen=True)
class Needs:
    """What an x86-64 ELF object of the package needs: its DT_NEEDED, its
    version needs, its (DT_RPATH, DT_RUNPATH)."""
    needed: list
    versions: list
    paths: tuple


def process_searches(roots: Iterable[str], needs: Mapping[str, Needs], layout: Mapping[str, str],
                     names: Mapping[str, list[str]], files: Mapping[str, elf_versions.LibraryFile],
                     servers: tuple[ServerLibraries, ...]) -> dict[str, Callable[[str], Search]]:
    """The objects one process loads, starting from roots (its program, then
    the modules it opens, in order), each with the search the loader makes
    for what it needs: along the loading chain (the RPATH of each object
    that loaded it), a name loaded once for the whole process."""
    searches: dict[str, Callable[[str], Search]] = {}
    loaded: dict[str, str] = {}
    for root in roots:
        pending = [(root, ())]
        while pending:
            member, inherited = pending.pop(0)
            if member in searches or member not in needs:
                continue
            own = needs[member]
            find = loader_search(member, own.paths, layout, names, files, servers, inherited, dict(loaded))
            searches[member] = find
            chain = tuple(rpath_folders(run_path(member, layout), *own.paths)) + tuple(inherited)
            for library in own.needed:
                if library in GLIBC_OWN_LIBRARIES:
                    continue
                found = find(library).member
                if found is not None and files[found].problem is None:
                    loaded.setdefault(library, found)
                    pending.append((found, chain))
    return searches


def unused_line(member: str) -> str:
    """The note on a shared object no run loads."""
    return (f"note: {member} is loaded by no program or module of the package, nor in place of a library the "
            f"server's own libraries or commands load: unused, so not checked further (a library a program opens itself with "
            f"dlopen is not seen)")


def replaced_server_libraries(layout: Mapping[str, str]) -> Iterator[str]:
    """The files of the package a run's loader would take in place of one
    of glibc's libraries, which are always the server's (layout: path in
    the extraction folder -> member)."""
    for library in GLIBC_OWN_LIBRARIES:
        member = layout.get(library)
        if member is not None:
            yield (f"{member} lies where a run's loader finds {library}: it would be loaded in place of the "
                   f"server's, and glibc's libraries are always the server's; leave it out of the package")


def engine_roots(config: Optional[ET.Element], layout: Mapping[str, str],
                 keys: Sequence[str] = loader_check.MODULE_KEYS) -> list[str]:
    """The objects the engine's process starts from: the engine, then the
    library modules of config.xml (those of the module elements keys) in
    the order one run opens them."""
    roots = [layout[ENGINE]] if ENGINE in layout else []
    for module in loader_check.engine_order(config, keys) if config is not None else []:
        path = zipwriter.normal_name(module)
        member = layout.get(path) if path else None
        if member is not None:
            roots.append(member)
    return roots


def run_searches(config: Optional[ET.Element], needs: Mapping[str, Needs], programs: Iterable[str],
                 layout: Mapping[str, str], files: Mapping[str, elf_versions.LibraryFile],
                 servers: tuple[ServerLibraries, ...],
                 keys: Sequence[str] = loader_check.MODULE_KEYS) -> dict[str, Callable[[str], Search]]:
    """Every object a run loads, with the loader's search for what it
    needs: the engine's process (the engine and its modules), and each
    other program of the package in a process of its own. Without
    config.xml, every object on its own."""
    names = file_names(layout)
    if config is None:
        return {name: loader_search(name, own.paths, layout, names, files, servers) for name, own in needs.items()}
    searches = process_searches(engine_roots(config, layout, keys), needs, layout, names, files, servers)
    for program in programs:
        for member, find in process_searches([program], needs, layout, names, files, servers).items():
            searches.setdefault(member, find)
    return searches


def opened_by_engine(config: ET.Element, needs: Mapping[str, Needs], layout: Mapping[str, str],
                     files: Mapping[str, elf_versions.LibraryFile], servers: tuple[ServerLibraries, ...],
                     keys: Sequence[str] = loader_check.MODULE_KEYS) -> list[str]:
    """The objects the engine opens with dlopen in a run: its library
    modules and what they load that its own start has not loaded."""
    roots = engine_roots(config, layout, keys)
    started = roots[:1] if ENGINE in layout else []
    names = file_names(layout)
    at_start = process_searches(started, needs, layout, names, files, servers)
    return [member for member in process_searches(roots, needs, layout, names, files, servers)
            if member not in at_start]


def executable_stack_problems(opened: Iterable[str], data: Mapping[str, bytes]) -> Iterator[str]:
    """The objects opened with dlopen (opened) that ask for an executable
    stack: the loader of newer servers refuses to open them."""
    for member in opened:
        why = elf_versions.executable_stack(data[member]) if member in data else None
        if why is not None:
            yield (f"{member} asks the loader for an executable stack ({why}): the engine opens it with dlopen, and "
                   f"the loader of {EXECUTABLE_STACK_REFUSED} refuses that (\"cannot enable executable stack as shared "
                   f"object requires\"), so it does not load there; build it with -Wa,--noexecstack, or end each "
                   f".S file with .section .note.GNU-stack,\"\",@progbits")


def static_tls_left(free: int, block: elf_versions.TlsBlock) -> Optional[int]:
    """The static TLS left after the loader places a block in free bytes
    (it puts the block at the highest place of its alignment that holds
    it), or None when they do not hold it or its alignment is larger than
    the static TLS's."""
    if free < block.size + block.first_byte or block.align > STATIC_TLS_ALIGNMENT:
        return None
    return (free - block.size - block.first_byte) // block.align * block.align + block.first_byte


def static_tls_problems(opened: Iterable[str], data: Mapping[str, bytes], later: Container[str] = (),
                        rooms: Mapping[str, int] = STATIC_TLS_ROOMS, decided: Container[str] = ()) -> Iterator[str]:
    """The objects opened with dlopen (opened, in the engine's order) whose
    initial-exec TLS block the loader cannot place in the static TLS a
    run's engine has left on a server, one line naming those servers
    (later: the modules of contexts after the first, which a run opens
    only where the contexts before do not find every device; rooms: the
    servers judged, with their room; decided: the servers whose own loader
    the kit opens the modules with, which refuses a block of a larger
    alignment than the static TLS's itself, and says so)."""
    free = dict(rooms)
    for member in opened:
        block = elf_versions.static_tls_block(data[member]) if member in data else None
        if block is None:
            continue
        refused = []
        for server, left in free.items():
            if block.align > STATIC_TLS_ALIGNMENT and server in decided:
                continue
            placed = static_tls_left(left, block)
            if placed is None:
                refused.append(server)
            else:
                free[server] = placed
        if refused:
            said = ", ".join(f"{rooms[server]:,} bytes on {server}"
                             + (f", {rooms[server] - free[server]:,} of them taken by what it opened "
                                f"before" if free[server] < rooms[server] else "") for server in refused)
            when = f" {loader_check.LATER_CONTEXT}" if member in later else ""
            yield (f"{member} does not load on {', '.join(refused)}{when}: its initial-exec TLS block of "
                   f"{block.size:,} bytes does not fit in the static TLS the engine has for what it opens ({said}), "
                   f"and the loader refuses it (\"{loader_check.STATIC_TLS_REFUSAL}\"); build it with the TLS model "
                   f"a shared object has by default (global-dynamic)")


def child_start_roads(data: bytes) -> list[str]:
    """What an object imports (or looks up by name with dlsym) that starts
    a child the engine's calls do not reach, each as "symbol (what it
    means)" (CHILD_START_ROADS)."""
    imported = {symbol.name for symbol in elf_versions.dynamic_symbols(data) if not symbol.defined}
    roads = [f"{name} ({meaning})" for name, meaning in CHILD_START_ROADS.items() if name in imported]
    shared = [name for name in SHARED_CHILD_STARTS if name in imported]
    if shared and RAW_SYSTEM_CALL in imported:
        roads.append(f"{' and '.join(shared + [RAW_SYSTEM_CALL])} (a child started with {' or '.join(shared)} runs "
                     f"no fork handler, and one that makes the execve or execveat system call itself starts its "
                     f"program so)")
    if "dlsym" in imported:
        named = elf_versions.loaded_strings(data, ENGINE_START_CALLS)
        if named:
            roads.append(f"dlsym, and its data holds the name{'s' if len(named) > 1 else ''} {', '.join(named)} "
                         f"(a call it looks up with RTLD_NEXT or in a handle of the C library is the C library's "
                         f"own, never the engine's, which RTLD_DEFAULT finds)")
    return roads


def child_start_notes(opened: Iterable[str], data: Mapping[str, bytes]) -> Iterator[str]:
    """A note on each object the engine opens with dlopen (opened: its
    modules and what they load) that imports a way of starting a child the
    engine's calls do not reach (child_start_roads)."""
    for member in opened:
        try:
            roads = child_start_roads(data[member]) if member in data else []
        except elf_versions.ElfError:
            continue
        if roads:
            yield (f"{loader_check.NOTE}{member} imports {'; '.join(roads)}: a child the engine's process starts so "
                   f"keeps SIGTERM, SIGHUP and SIGPIPE ignored as the engine has them, so a stop sent to every "
                   f"process of the run does not end it and a write to a closed pipe does not end it either; start "
                   f"children with system, popen, posix_spawn or the exec family, which give them these signals "
                   f"as on any server (the module maker's guide, \"{CHILD_START_SECTION}\")")


def unused(layout: Mapping[str, str], files: Mapping[str, elf_versions.LibraryFile], used: Container[str],
           servers: Iterable[ServerLibraries]) -> list[str]:
    """The package's shared objects for x86-64 that no run loads: neither
    an object a run loads needs them, nor do they lie where a run's loader
    finds a library the server's own libraries or commands load, or in a
    subfolder the loader of some servers looks in (which a line names
    where it matters)."""
    by_servers = loaded_by_servers(servers) | server_commands.wanted(servers)
    return sorted(member for path, member in layout.items()
                  if files[member].problem is None and member not in used and path not in by_servers
                  and posixpath.basename(path) not in GLIBC_OWN_LIBRARIES
                  and varying_subfolder(RUN_FOLDER, path) is None)


def check_objects(label: str, objects: Iterable[tuple[str, Optional[bytes]]],
                  target: Target = OLDEST_SERVERS, links: Mapping[str, str] = {},
                  config: Optional[ET.Element] = None,
                  copy: Optional[Callable[[str, BinaryIO], None]] = None,
                  rvxconfig: Optional[ET.Element] = None,
                  size: Optional[Callable[[str], int]] = None,
                  spool: Optional[loader_check.ProbeSpool] = None) -> bool:
    """Every x86-64 ELF object (name, bytes) that a run loads needs only
    libraries that the package carries where a run's loader finds them, or
    the servers', and of the servers' libraries only versions the oldest of
    them have: one line per library and version that is not so, and per
    file that would replace one of glibc's. With config.xml, a run loads
    the engine, the library modules and what they need, and the programs
    and what they need, and the Debian 11 sysroot's loader opens the
    modules as the engine does (loader_check); a shared object nothing
    loads is named as unused, not checked. Without it, every object is
    checked on its own. Each phase of a run is judged in the extraction
    folder as it is then (payload_rules.run_phases: with RVXConfig.xml's
    CopyRequired, the update after payload/ is moved up). objects: every
    readable file of the package, with its bytes when it is an ELF object
    (None: another file); links: those stored as symbolic links, named as
    such where a run would load one; copy: writes the bytes of a file of
    the package (without it, only the ELF objects of the probe's folder
    have theirs); size: a file's size; spool: where the small files were
    written as they were read (loader_check.ProbeSpool)."""
    ok = True
    libraries = target.libraries()
    servers = server_libraries()
    files: dict[str, elf_versions.LibraryFile] = {}
    needs: dict[str, Needs] = {}
    data: dict[str, bytes] = {}
    programs = []
    commands_wanted, symbols = server_commands.wanted(servers), {}
    for name, content in objects:
        if name in links:
            files[name] = elf_versions.LibraryFile(problem=f"it is {as_link(links[name])}")
            continue
        if content is None:
            files[name] = elf_versions.library_file(b"")
            continue
        # the probe's folder holds its bytes, also where the rules cannot read it
        data[name] = content
        try:
            files[name] = elf_versions.library_file(content)
            if posixpath.basename(name) in commands_wanted:
                symbols[name] = elf_versions.dynamic_symbols(content)
            if elf_versions.machine(content) == elf_versions.EM_X86_64:
                needs[name] = Needs(elf_versions.needed_libraries(content), elf_versions.version_needs(content),
                                    elf_versions.search_paths(content))
                if elf_versions.is_program(content):
                    programs.append(name)
        except elf_versions.ElfError as exc:
            files[name] = elf_versions.LibraryFile(problem=f"it cannot be read as an ELF object: {exc}")
            print(f"{label}: {name} cannot be read as an ELF object: {exc}")
            ok = False
    phases = run_phases(files, rvxconfig)
    problems: dict[str, None] = {}
    unused_everywhere: Optional[set] = None
    for phase in phases:
        said = set(problems)
        lines, unused_here = phase_problems(phase, config, rvxconfig, needs, programs, files, data, symbols,
                                            libraries, servers, target.servers_with_loaders())
        problems.update(dict.fromkeys(line if line in said or line.startswith(loader_check.NOTE) else
                                      phase.problem(line) for line in lines))
        unused_everywhere = unused_here if unused_everywhere is None else unused_everywhere & unused_here
    if config is not None:
        # the ELF objects' bytes are at hand; the others' copy writes
        def written(member: str, out: BinaryIO) -> None:
            if member in data or copy is None:
                out.write(data.get(member, b""))
            else:
                copy(member, out)
        problems.update(dict.fromkeys(loader_check.loader_problems(target.loaders(), config, phases[0].layout, written,
                                                                   libraries, phases, size, data, rvxconfig,
                                                                   spool)))
        for member in sorted(unused_everywhere or ()):
            print(f"{label}: {unused_line(member)}")
    for problem in problems:
        print(f"{label}: {problem}")
        ok = ok and problem.startswith(loader_check.NOTE)
    return ok


def phase_programs(phase: Phase, rvxconfig: Optional[ET.Element], programs: Iterable[str]) -> list[str]:
    """The programs of the package a phase of a run starts, each in a
    process of its own: in the inventory, the Inventory plug-in's; in the
    update (and in a run whose phases share one folder), every program of
    the package (the plug-ins' commands and whatever they start)."""
    if phase.name != INVENTORY:
        return list(programs)
    started = {phase_member(phase, name, phase.layout.values())
               for _, name, used_by in named_files_by_phase(rvxconfig, None) if INVENTORY in used_by}
    return [program for program in programs if program in started]


def phase_problems(phase: Phase, config: Optional[ET.Element], rvxconfig: Optional[ET.Element],
                   needs: Mapping[str, Needs], programs: list[str], files: Mapping[str, elf_versions.LibraryFile],
                   data: Mapping[str, bytes], symbols: Mapping[str, list], libraries: Mapping[str, Optional[Limit]],
                   servers: tuple[ServerLibraries, ...], decided: Container[str] = ()) -> tuple[list[str], set]:
    """What the rules find in one phase of a run (check_objects), and the
    shared objects it does not load; decided: the servers whose own loader
    the kit opens the modules with, which decides in place of the rules on
    what that loader refuses (an executable stack, initial-exec TLS)."""
    layout = phase.layout
    problems = list(replaced_server_libraries(layout)) + list(shadowed_server_libraries(layout, files, servers))
    problems += server_commands.command_problems(layout, files, symbols, servers, varying_subfolder)
    searches = run_searches(config, needs, phase_programs(phase, rvxconfig, programs), layout, files, servers,
                            phase.module_keys)
    for name, own in needs.items():
        if name in searches:
            problems += object_problems(name, own.needed, own.versions, libraries, files, searches[name], servers)
    if config is None:
        return problems, set()
    opened = opened_by_engine(config, needs, layout, files, servers, phase.module_keys)
    if EXECUTABLE_STACK_SERVER not in decided:
        problems += executable_stack_problems(opened, data)
    later = {phase_member(phase, module, layout.values()) for module in loader_check.later_context_modules(config)}
    problems += static_tls_problems(opened, data, later, STATIC_TLS_ROOMS, decided)
    problems += child_start_notes(opened, data)
    may_load = {member for name, find in searches.items() for library in needs[name].needed
                for member in find(library).may_load}
    return problems, set(unused(layout, files, set(searches) | may_load | started_files(phase, rvxconfig), servers))


def started_files(phase: Phase, rvxconfig: Optional[ET.Element]) -> set[str]:
    """The files of the package a phase's commands start as their program
    (a shared object among them is no unused library: the check of what
    the kernel starts judges it)."""
    return {member for where, name, _ in named_files_by_phase(rvxconfig, None)
            if where.endswith((" Command", " Startfile"))
            for program in [started_program(name)] if program
            for member in [phase_member(phase, program, phase.layout.values())] if member}
