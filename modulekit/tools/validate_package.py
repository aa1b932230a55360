#!/usr/bin/python3
"""Checks the three documents of a package file: package.xml, RVXConfig.xml
and config.xml, as the package holds them.

- Each against its schema with xmllint (libxml2-utils). The schemas are
  package.xsd, RVXConfig.xsd and config.xsd in the kit's schema folder
  (next to this tools folder, or the folder given with --schemas).
- The versions of package.xml (vendorVersion, and the version a dependency
  asks for) against the way versions are compared: a version that would
  compare against what it evidently means is refused (a letter prefix as
  in "v3.5.0", a comma or blank as separator, an empty part, a number too
  large to compare).
- The SelectiveUpdate feature of RVXConfig.xml: the package program joins
  the names of a "-su=" list with its commandLine separator, and both its
  own check of the names and the engine take them separated by "," only.
- The documents against the payload: every program, module and command
  that RVXConfig.xml or config.xml names must be a file of the package, and
  every library module of config.xml must export the entry function that
  config.xml names beside it (its dynamic symbols, as nm of binutils lists
  them).
- Every file of the package can be read as the package program extracts
  it (stored, deflate, bzip2 or Zstandard, its size and CRC right), under a
  name it extracts (none beginning with "/", none whose ".." climbs above
  the extraction folder).
- The documents are read as the programs read them: in the encoding their
  byte-order mark names (UTF-8 or UTF-16 of either byte order), UTF-8
  without one, the encoding their XML declaration names counting only as
  the programs let it.
- Every x86-64 ELF object of the package (the engine, the modules, any
  program or library of the payload) against the libraries of the oldest
  servers a package runs on: each library it needs is one the package
  carries where a run's loader finds it (a shared object for x86-64 that
  defines every version the object asks of it; the loader searches the
  object's DT_RPATH when it has no DT_RUNPATH, the extraction folder, its
  DT_RUNPATH, $ORIGIN being the folder the object runs from, and a file
  where some servers' loaders look first and others do not, or a search
  path the loader expands by the server, is refused), or else one every
  server has (the C library, libgcc_s, libxml2, libcrypt, and what the
  servers' libxml2 itself needs on every supported server: libz,
  liblzma) at a version the oldest servers' library has (glibc 2.28, the
  libgcc_s of GCC 8, libxml2 2.9.7, libxcrypt 4.1, each supported
  server's libz and liblzma): anything else would stop its load on such a server. A
  file by the name of one of glibc's libraries where a run's loader finds
  it is refused: it would be loaded in place of the server's. So is one by
  the name of a library that the server's own libraries load (libxml2 and
  what it loads on each supported server, as server-libraries.json beside
  this file holds them) that lacks a version they ask of it: every run's
  LD_LIBRARY_PATH "." puts it in place of the server's for them too. So
  is one by the name of a library the server's own commands load (cp, sh
  ... started by a package's commands, with the same LD_LIBRARY_PATH) that
  lacks a symbol they ask of it (server_commands.py). What the servers'
  own libraries and commands ask is measured on Debian 11, 12 and 13. A
  library an object opens itself with dlopen is not seen.

    validate_package.py [--schemas DIR] PACKAGE.BIN...

Exit status 0 when every document of every package is valid, 1 otherwise
(each problem is one line: xmllint says which line breaks which rule).
"""

import argparse
import codecs
import contextlib
import dataclasses
import json
import posixpath
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile
import zlib
from pathlib import Path
from typing import BinaryIO, Callable, Container, Iterable, Iterator, Mapping, Optional

import elf_versions
import server_commands

# The package builder's ZIP module holds the package program's rule for the
# member names it extracts: beside this file in an installed kit, in
# testing/pkgbuilder of the project folder.
sys.path.append(str(Path(__file__).resolve().parents[2] / "testing" / "pkgbuilder"))
import zipwriter  # noqa: E402

PROGRAM = "validate_package.py"
DOCUMENTS = {"package.xml": "package.xsd", "RVXConfig.xml": "RVXConfig.xsd", "config.xml": "config.xsd"}
# The engine's program folder is the extraction folder, into which the
# package program moves the content of l64.
PROGRAM_FOLDER = "l64/"
# The extensions (after the first ".") of a module the engine runs as a
# program; it loads any other module whose name holds a "." as a library.
COMMAND_EXTENSIONS = ("exe", "bin")
# The entry element that goes with each module element of config.xml.
ENTRY_OF = {"INV_MODULE": "INV_INTERFACE", "UPDATE_MODULE": "UPDATE_INTERFACE"}
# The largest number a numeric version part can hold (signed 64-bit); a
# larger one counts as 0.
LARGEST_PART = 2**63 - 1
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
# How many of the symbols bound to one version a problem line names.
NAMED_SYMBOLS = 8


class CheckError(Exception):
    """An input that cannot be checked at all; its text is the one line
    the checker prints."""


def default_schemas() -> Path:
    here = Path(__file__).resolve().parent
    for candidate in (here.parent / "schema", here.parent / "modulekit" / "schema"):
        if (candidate / "package.xsd").is_file():
            return candidate
    return here.parent / "schema"


# -- versions ----------------------------------------------------------------

# Letters before a dotted number: as a part of their own ("v.3.5.0",
# "ver.3"), or joined to a number that more parts follow ("v3.5.0",
# "v2.1.0-rc1", "v2.1.0a"). Letters with a number alone ("A05") or a letter
# after the number ("GS0F") are a version of their own.
LETTER_PREFIX = re.compile(r"([A-Za-z]+)(?:[._-][0-9]|[0-9]+[._-][0-9])")


def version_problem(version: str) -> Optional[str]:
    """Why the version comparison would order this version against what it
    evidently means, or None when it orders it as meant. Versions compare
    part by part, split at ".", "_" and "-"; two parts of digits compare as
    numbers, any other two byte by byte; a missing part counts as 0."""
    if version == "":
        return "is empty"
    odd = re.search(r"[^A-Za-z0-9._-]", version)
    if odd is not None:
        return (f"holds {odd.group()!r}: only '.', '_' and '-' separate the parts a version is compared by, "
                f"so the text around it compares as one part, byte by byte")
    parts = re.split(r"[._-]", version)
    if "" in parts:
        return "has an empty part (a separator at an end or two in a row): it counts as 0"
    prefix = LETTER_PREFIX.match(version)
    if prefix is not None:
        return (f"begins with the letter prefix {prefix.group(1)!r}: a part with a letter compares byte by byte, "
                f"after every number ({version!r} is newer than any version without the prefix); "
                f"leave the prefix out")
    for part in parts:
        if part.isdigit() and int(part) > LARGEST_PART:
            return f"has the part {part!r}, too large to compare as a number: it counts as 0"
    return None


def package_versions(package: ET.Element) -> Iterable[tuple[str, str]]:
    """(where, version) of every version of package.xml that is compared
    with an installed one."""
    yield "vendorVersion", package.get("vendorVersion", "")
    for kind in ("Dependency", "SoftDependency"):
        for dependency in package.iter(kind):
            if dependency.get("version") is not None:
                yield f"{kind} version", dependency.get("version")


def check_versions(label: str, package: ET.Element) -> bool:
    ok = True
    for where, version in package_versions(package):
        problem = version_problem(version)
        if problem is not None:
            print(f"{label}:package.xml: {where} {version!r} {problem}")
            ok = False
    return ok


# -- the selective update ------------------------------------------------------

# What the names of a "-su=" list must be joined with: the package program
# checks the names by cutting the joined list at ",", and the engine splits
# its "-su=" argument at "," alone.
SELECTIVE_UPDATE_SEPARATOR = ","


def selective_update_separator(rvxconfig: ET.Element) -> Optional[str]:
    """The text the package program joins the names of a "-su=" list with,
    as it reads RVXConfig.xml: the attribute other than value of the last
    commandLine element of the last SelectiveUpdate feature (the last such
    attribute; "" when there is none). None without the feature."""
    features = [f for f in rvxconfig.iter("Feature") if f.get("name") == "SelectiveUpdate"]
    if not features:
        return None
    lines = list(features[-1].iter("commandLine"))
    others = [value for name, value in lines[-1].attrib.items() if name != "value"] if lines else []
    return others[-1] if others else ""


def check_selective_update(label: str, rvxconfig: ET.Element) -> bool:
    separator = selective_update_separator(rvxconfig)
    if separator is None or separator == SELECTIVE_UPDATE_SEPARATOR:
        return True
    joined = repr(separator) if separator else "nothing"
    print(f"{label}:RVXConfig.xml: Feature 'SelectiveUpdate' joins the names of a -su= list with {joined}: "
          f"the package program checks the names, and the engine takes them, separated by "
          f"{SELECTIVE_UPDATE_SEPARATOR!r} only, so a list of two or more names would select no device; "
          f"give its commandLine element separator=\"{SELECTIVE_UPDATE_SEPARATOR}\"")
    return False


# -- the documents against the payload ---------------------------------------

def first_word(command: str) -> str:
    words = command.split()
    return words[0] if words else ""


def named_files(rvxconfig: Optional[ET.Element], config: Optional[ET.Element]) -> Iterable[tuple[str, str]]:
    """(document and element, file name) of every file the two documents
    name: the programs and commands the package program starts, the modules
    the engine loads or runs."""
    if rvxconfig is not None:
        for plugin in rvxconfig.iter("Plugin"):
            where = f"RVXConfig.xml Plugin {plugin.get('description', '')!r}"
            for startfile in plugin.iter("Startfile"):
                yield f"{where} Startfile", (startfile.text or "").strip()
            for command in plugin.iter("Command"):
                yield f"{where} Command", first_word(command.text or "")
            for module in plugin.iter("Module"):
                yield f"{where} Module", (module.text or "").strip()
    if config is not None:
        for context in config.iter("CONTEXT_TYPE"):
            for key in ("INV_MODULE", "UPDATE_MODULE"):
                for element in context.iter(key):
                    yield (f"config.xml CONTEXT_TYPE {context.get('name', '')!r} {key}",
                           first_word(element.get("value", "")))


def payload_member(name: str, members: Container[str]) -> Optional[str]:
    """The file of the package that a file name, as the programs look for it
    in the extraction folder, stands for; None when the package lacks it.
    Names are compared in the normal form the package program gives member
    names ("./x" is "x"). Moved up after the extraction, a file of l64/
    takes the place of one of the same name at the top."""
    name = zipwriter.normal_name(name)
    if not name:
        return None
    for member in (PROGRAM_FOLDER + name, name):
        if member in members:
            return member
    return None


def in_payload(name: str, members: set[str]) -> bool:
    """Whether a file name, as the programs look for it in the extraction
    folder, is a file of the package. A name outside the extraction folder
    (absolute) is not the payload's to hold."""
    return name.startswith("/") or payload_member(name, members) is not None


def check_payload(label: str, rvxconfig: Optional[ET.Element], config: Optional[ET.Element],
                  members: set[str], links: Mapping[str, str] = {}) -> bool:
    ok = True
    for where, name in named_files(rvxconfig, config):
        if name and not in_payload(name, members):
            print(f"{label}: {where} names {name!r}, which the package lacks "
                  f"(neither {name.removeprefix('./')} nor {PROGRAM_FOLDER}{name.removeprefix('./')})")
            ok = False
        elif name and (member := payload_member(name, members)) in links:
            print(f"{label}: {where} names {name!r}, which the package holds as {member}, "
                  f"{as_link(links[member])}")
            ok = False
    return ok


# -- the files of the run's folder ---------------------------------------------

# The folder of the firmware images, whose content RVXConfig.xml's
# CopyRequired has the package program move up into the extraction folder
# before the update.
IMAGE_FOLDER = "payload/"


def as_link(target: str) -> str:
    """What a member stored as a symbolic link is, as a refusal names it: the
    package program makes no link of it, but a file holding the link's
    text."""
    return f"a symbolic link (to {target!r}) that the package program extracts as a file holding that text"


def copy_required(rvxconfig: Optional[ET.Element]) -> bool:
    """Whether the package program moves the content of payload/ up into
    the extraction folder before the update: unless a CopyRequired element
    of RVXConfig.xml says 0."""
    return rvxconfig is not None and not any((e.text or "") == "0" for e in rvxconfig.iter("CopyRequired"))


def run_layout(members: Iterable[str]) -> dict[str, str]:
    """Path in the extraction folder -> the file of the package that lies
    there in a run: the package's top, with the content of l64/ (its
    subfolders too) moved up over it."""
    layout = {}
    for member in sorted(members, key=lambda member: member.startswith(PROGRAM_FOLDER)):
        path = member[len(PROGRAM_FOLDER):] if member.startswith(PROGRAM_FOLDER) else member
        layout[posixpath.normpath(path)] = member
    return layout


def update_folder(members: Iterable[str], copy: bool) -> dict[str, str]:
    """The files of the extraction folder when the update runs (path -> the
    member it comes from): the run's layout, and when copy is set, payload/
    moved up after it."""
    members = list(members)
    images = {member: member.removeprefix(IMAGE_FOLDER) for member in members
              if copy and member.startswith(IMAGE_FOLDER)}
    layout = run_layout(member for member in members if member not in images)
    layout.update({path: member for member, path in images.items()})
    return layout


def check_copied_images(label: str, rvxconfig: Optional[ET.Element], members: Iterable[str]) -> bool:
    """With CopyRequired, no file of payload/ is named like a file already
    at the top of the extraction folder: the move never replaces one, and
    the run stops."""
    if not copy_required(rvxconfig):
        return True
    ok = True
    at_top = update_folder(members, copy=False)
    for member in sorted(members):
        moved = member.removeprefix(IMAGE_FOLDER)
        if member.startswith(IMAGE_FOLDER) and moved in at_top:
            print(f"{label}: {member} is named like {at_top[moved]}, which lies at the top of the extraction "
                  f"folder as {moved}: RVXConfig.xml's CopyRequired has the content of {IMAGE_FOLDER} moved up "
                  f"there before the update, never over a file, so every update stops")
            ok = False
    return ok


def package_images(package: ET.Element) -> Iterable[tuple[str, str]]:
    """(where, file name) of every firmware image package.xml names for the
    update (an Image not skipped)."""
    for device in package.iter("Device"):
        for image in device.iter("Image"):
            if image.get("filename") and image.get("skip", "false") != "true":
                yield f"package.xml Device {device.get('componentID', '')!r} Image", image.get("filename")


def check_images(label: str, package: Optional[ET.Element], rvxconfig: Optional[ET.Element],
                 members: Iterable[str], links: Mapping[str, str] = {}) -> bool:
    """Every image package.xml names is a file of the extraction folder when
    the update runs, where the device modules read it."""
    if package is None:
        return True
    ok = True
    copy = copy_required(rvxconfig)
    there = update_folder(members, copy)
    for where, name in package_images(package):
        path = zipwriter.normal_name(name)
        if name.startswith("/") or path is None:
            continue
        member = there.get(path)
        if member is None and path in members:
            print(f"{label}: {where} names {name!r}, which is no longer there when the update runs: RVXConfig.xml's "
                  f"CopyRequired has the content of {IMAGE_FOLDER} moved up into the extraction folder before it")
            ok = False
        elif member is None:
            print(f"{label}: {where} names {name!r}, which the package lacks")
            ok = False
        elif member in links:
            print(f"{label}: {where} names {name!r}, which the package holds as {member}, {as_link(links[member])}")
            ok = False
    return ok


# -- the entries against the modules -------------------------------------------

def library_module(name: str) -> bool:
    """Whether the engine loads the module of this name as a library: a name
    holding a "." whose extension (after the first ".") is not one of a
    program. One without a "." it runs as file(1) classifies it."""
    dot = name.find(".")
    return dot >= 0 and name[dot + 1:] not in COMMAND_EXTENSIONS


def module_entries(config: ET.Element) -> Iterable[tuple[str, str, str]]:
    """(where, module file name, entry name) of every module of config.xml
    with the entry function named beside it."""
    for context in config.iter("CONTEXT_TYPE"):
        for module_key, entry_key in ENTRY_OF.items():
            module, entry = context.find(module_key), context.find(entry_key)
            if module is None or entry is None:
                continue
            yield (f"config.xml CONTEXT_TYPE {context.get('name', '')!r} {entry_key}",
                   first_word(module.get("value", "")), entry.get("value", "").strip())


def exported_symbols(library: Path) -> set[str]:
    """The names a shared library exports (defined in its dynamic symbol
    table), as nm of binutils lists them; CheckError when nm cannot read it
    as one."""
    if shutil.which("nm") is None:
        raise CheckError("nm not found: install binutils")
    run = subprocess.run(["nm", "-D", "--defined-only", "--format=posix", str(library)],
                         capture_output=True, text=True, errors="replace")
    if run.returncode != 0:
        reason = (run.stderr.strip().splitlines() or ["nm failed"])[-1].replace(str(library), library.name)
        raise CheckError(f"not a shared library: {reason}")
    names = set()
    for line in run.stdout.splitlines():
        fields = line.split()
        # "name type value size"; "A" lines are version names, and a name may
        # carry its version after "@".
        if len(fields) >= 2 and fields[1] not in ("A", "U", "w", "v"):
            names.add(fields[0].split("@")[0])
    return names


def check_entries(label: str, config: Optional[ET.Element], members: set[str],
                  read_member: Callable[[str], bytes]) -> bool:
    """Every library module that config.xml names and the package holds
    exports the entry function named beside it: the engine looks it up by
    that name and skips the module without it. A module that cannot be read
    (MemberError) is left to the check of the package's files."""
    if config is None:
        return True
    ok = True
    exports: dict[str, object] = {}
    with tempfile.TemporaryDirectory(prefix="validate-") as scratch:
        for where, name, entry in module_entries(config):
            member = payload_member(name, members)
            if not entry or member is None or name.startswith("/") or not library_module(name):
                continue
            if member not in exports:
                library = Path(scratch) / f"{len(exports)}.so"
                try:
                    library.write_bytes(read_member(member))
                    exports[member] = exported_symbols(library)
                except MemberError:
                    exports[member] = None
                except CheckError as exc:
                    exports[member] = str(exc)
            found = exports[member]
            if found is None:
                continue
            if isinstance(found, str):
                print(f"{label}: {where} {entry!r}: {member} cannot be loaded, {found}")
                ok = False
            elif entry not in found:
                named = sorted(n for n in found if not n.startswith("_"))
                print(f"{label}: {where} names {entry!r}, which {member} does not export "
                      f"(it exports: {', '.join(named[:10]) or 'no function'}"
                      f"{', ...' if len(named) > 10 else ''})")
                ok = False
    return ok


# -- the ELF objects against the servers' libraries ---------------------------

def dotted(version: tuple) -> str:
    return ".".join(str(n) for n in version)


@dataclasses.dataclass(frozen=True)
class Limit:
    """The symbol versions of a library that the oldest servers have: its
    versions named prefix + a dotted number up to newest."""
    prefix: str     # "GLIBC_"
    newest: tuple   # (2, 28)
    server: str     # what a problem line calls the oldest servers' library: "glibc 2.28"

    def number(self, version: str) -> Optional[tuple]:
        """The dotted number of one of the library's numbered versions, or
        None for any other version name."""
        numbered = re.fullmatch(re.escape(self.prefix) + r"(\d+(?:\.\d+)*)", version)
        return None if numbered is None else tuple(int(n) for n in numbered.group(1).split("."))


@dataclasses.dataclass(frozen=True)
class Target:
    """The servers a package runs on: their oldest glibc, and the libraries
    they have at whatever version an object needs (a kit built for the
    build machine: its own)."""
    glibc: tuple = DEFAULT_OLDEST_GLIBC
    any_version: frozenset = frozenset()

    def libraries(self) -> dict[str, Optional[Limit]]:
        """Every library the servers have, with the versions of it that the
        oldest of them have (None: any version)."""
        glibc = Limit("GLIBC_", self.glibc, f"glibc {dotted(self.glibc)}")
        limits: dict[str, Optional[Limit]] = {name: glibc for name in GLIBC_LIBRARIES}
        # RHEL 8's libgcc_s (GCC 8) and Debian 11's (GCC 10) both end at
        # GCC_7.0.0; RHEL 8's libxml2 2.9.7 ends at LIBXML2_2.9.1 (2.9.8 began
        # LIBXML2_2.9.8, which Debian 11's 2.9.10 has).
        limits["libgcc_s.so.1"] = Limit("GCC_", (7, 0, 0), "the libgcc_s of GCC 8")
        limits["libxml2.so.2"] = Limit("LIBXML2_", (2, 9, 1), "libxml2 2.9.7")
        # libxcrypt's libcrypt is part of every minimal root of both (RHEL 8:
        # 4.1, which ends at XCRYPT_2.0; Debian 11: 4.4).
        limits["libcrypt.so.1"] = Limit("XCRYPT_", (2, 0), "libxcrypt 4.1")
        limits.update(dict.fromkeys(self.any_version))
        return limits


OLDEST_SERVERS = Target()


def kit_target(tools: Path) -> Target:
    """The servers the kit whose tools folder this is links programs and
    modules for (its file "target-servers": a line "glibc X.Y" and lines
    "<library> any"; without the file, the oldest servers)."""
    try:
        text = (tools / TARGET_FILE).read_text()
    except FileNotFoundError:
        return OLDEST_SERVERS
    glibc, any_version = DEFAULT_OLDEST_GLIBC, set()
    for line in text.splitlines():
        words = line.split()
        numbered = re.fullmatch(r"(\d+)\.(\d+)", words[1]) if len(words) == 2 and words[0] == "glibc" else None
        if numbered is not None:
            glibc = int(numbered.group(1)), int(numbered.group(2))
        elif len(words) == 2 and words[1] == ANY_VERSION:
            any_version.add(words[0])
        elif words and not words[0].startswith("#"):
            raise CheckError(f"{tools / TARGET_FILE}: {line!r} is neither \"glibc X.Y\" nor \"<library> any\"")
    return Target(glibc, frozenset(any_version))


# -- what the servers' own libraries load ---------------------------------------

@dataclasses.dataclass(frozen=True)
class ServerLibraries:
    """What the server's own libraries load on one supported server
    (server-libraries.json): library -> {"needs": its DT_NEEDED, "defines":
    its versions, "asked": version -> the libraries that ask it of it}."""
    name: str           # "Debian 12"
    libraries: Mapping[str, Mapping]
    commands: Mapping[str, Mapping] = dataclasses.field(default_factory=dict)   # what its commands ask
    commands_load: tuple = ()     # the libraries of its own tools, by name only


def server_libraries(tools: Path = Path(__file__).resolve().parent) -> tuple[ServerLibraries, ...]:
    """The supported servers' own libraries, as the file beside the
    checker holds them; CheckError when it is missing or unreadable."""
    path = tools / SERVER_LIBRARIES_FILE
    try:
        data = json.loads(path.read_text())
        return tuple(ServerLibraries(server["name"], server["libraries"], server.get("commands", {}),
                                     tuple(server.get("commands load", ()))) for server in data["servers"])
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
        yield (f"{member} lies where a run's loader finds {library}, which the server's own libraries load: it "
               f"would be loaded in their place, and it lacks what they need of it ({'; '.join(why)}), so the engine "
               f"does not start there (measured on {server_commands.measured_on(servers)}; another server's own "
               f"libraries may ask more); leave it out of the package (link the C++ runtime in, as the kit does)")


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
# platform (haswell/, xeon_phi/) and x86_64/, in any combination; since 2.33
# glibc-hwcaps/ by the CPU's level.
LEGACY_SUBFOLDER_PARTS = frozenset({"tls", "haswell", "xeon_phi", "x86_64"})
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


def search_order(run_path: str, rpath: Optional[str], runpath: Optional[str]) -> list[SearchFolder]:
    """The folders a run's loader searches for a library the object at
    run_path needs, in order: its RPATH when it has no RUNPATH, the
    extraction folder (LD_LIBRARY_PATH "."), its RUNPATH; the server's own
    folders follow."""
    origin = posixpath.dirname(run_path)
    order = [search_folder("RPATH", entry, origin) for entry in rpath.split(":")] if rpath and not runpath else []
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


def file_names(layout: Mapping[str, str]) -> dict[str, list[str]]:
    """File name -> the paths in the extraction folder that end in it."""
    index: dict[str, list[str]] = {}
    for path in layout:
        index.setdefault(posixpath.basename(path), []).append(path)
    return index


def find_library(name: str, library: str, order: Iterable[SearchFolder], layout: Mapping[str, str],
                 names: Mapping[str, list[str]], files: Mapping[str, elf_versions.LibraryFile]) -> Search:
    """The search of a run's loader for a library an object (name) needs:
    folder after folder, the file the loader takes by that name, an object
    of another machine passed over (names: file_names(layout))."""
    found = Search(order=tuple(folder for folder in order if folder.folder is not None))
    same_name = names.get(library, [])
    for folder in order:
        if folder.folder is None:
            if folder.problem is not None or folder.kind == "RPATH":
                why = folder.problem or "a folder of the server, searched before the package's"
                found.problems.append(f"{name} looks for {library} in its {folder.kind} {folder.entry!r}: {why}, so "
                                      f"what a run loads differs between servers; link it with "
                                      f"-Wl,-rpath,'$ORIGIN' (or $ORIGIN/<folder>) only")
            continue
        for path in same_name:
            subfolder = varying_subfolder(folder.folder, path)
            if subfolder is not None:
                found.problems.append(
                    f"{layout[path]} lies in {subfolder}/ of {shown_folder(folder)}, where the loader of some servers "
                    f"looks for {library} first and of others not (glibc before 2.37 looks in tls/, x86_64/ and "
                    f"the CPU's platform folders, glibc 2.33 and later in glibc-hwcaps/ by the CPU's level), so "
                    f"what a run loads differs between servers; leave it out of the package")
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
                searched: tuple = ()) -> str:
    """Why an object's need of a library that is not the servers' is not
    met: no file of the package by its name lies where a run's loader finds
    it, or the one there (member) is of another machine."""
    named = ", ".join(sorted((need.version for need in versions), key=version_key))
    line = f"{name} needs {library}{' (' + named + ')' if named else ''}, which not every server has and the package"
    if member is not None:
        return (f"{line} carries as {member}, which the loader passes over: {files[member].problem}; "
                f"ship {library} for x86-64 in {PROGRAM_FOLDER}")
    elsewhere = sorted(member for member in files if member.rsplit("/", 1)[-1] == library)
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
        searched = ()
        if library in GLIBC_OWN_LIBRARIES:
            member = None
        elif find is not None:
            search = find(library)
            yield from search.problems
            member, searched = search.member or search.passed_over, search.order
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
            elif library in needed:
                yield not_carried(name, library, asked, files, member, searched)
            continue
        limit = libraries[library]
        for need in asked if limit is not None else ():
            number = limit.number(need.version)
            if number is None:
                yield (f"{name} needs {need.version} of {library}{named_symbols(need)}, which is not one of the "
                       f"{limit.prefix} versions of {limit.server}: a server may lack it")
            elif number > limit.newest:
                yield (f"{name} needs {need.version} of {library}{named_symbols(need)}, newer than "
                       f"{limit.server}: a server with {limit.server} cannot load it")


def loader_search(name: str, paths: tuple[Optional[str], Optional[str]], layout: Mapping[str, str],
                  names: Mapping[str, list[str]], files: Mapping[str, elf_versions.LibraryFile],
                  servers: Iterable[ServerLibraries]) -> Callable[[str], Search]:
    """The search of a run's loader for the libraries the object (name,
    its RPATH and RUNPATH) needs. A library the server's own libraries load
    the engine has loaded before any module: the one of the extraction
    folder or else the server's, whatever the object's own search path."""
    run_path = posixpath.normpath(name[len(PROGRAM_FOLDER):] if name.startswith(PROGRAM_FOLDER) else name)
    order = search_order(run_path, *paths)
    loaded = loaded_by_servers(servers)
    plain = [folder for folder in order if folder.kind == "LD_LIBRARY_PATH"]
    return lambda library: find_library(name, library, plain if library in loaded else order, layout, names, files)


def replaced_server_libraries(files: Container[str]) -> Iterator[str]:
    """The files of the package a run's loader would take in place of one
    of glibc's libraries, which are always the server's."""
    for library in GLIBC_OWN_LIBRARIES:
        member = payload_member(library, files)
        if member is not None:
            yield (f"{member} lies where a run's loader finds {library}: it would be loaded in place of the "
                   f"server's, and glibc's libraries are always the server's; leave it out of the package")


def check_objects(label: str, objects: Iterable[tuple[str, Optional[bytes]]],
                  target: Target = OLDEST_SERVERS, links: Mapping[str, str] = {}) -> bool:
    """Every x86-64 ELF object (name, bytes) needs only libraries that the
    package carries where a run's loader finds them, or the servers', and of
    the servers' libraries only versions the oldest of them have: one line
    per library and version that is not so, and per file that would replace
    one of glibc's. objects: every readable file of the package, with its
    bytes when it is an ELF object (None: another file); links: those stored
    as symbolic links, named as such where a run would load one."""
    ok = True
    libraries = target.libraries()
    servers = server_libraries()
    files: dict[str, elf_versions.LibraryFile] = {}
    needs = []
    commands_wanted, symbols = server_commands.wanted(servers), {}
    for name, data in objects:
        if name in links:
            files[name] = elf_versions.LibraryFile(problem=f"it is {as_link(links[name])}")
            continue
        if data is None:
            files[name] = elf_versions.library_file(b"")
            continue
        try:
            files[name] = elf_versions.library_file(data)
            if posixpath.basename(name) in commands_wanted:
                symbols[name] = elf_versions.dynamic_symbols(data)
            if elf_versions.machine(data) == elf_versions.EM_X86_64:
                needs.append((name, elf_versions.needed_libraries(data), elf_versions.version_needs(data),
                              elf_versions.search_paths(data)))
        except elf_versions.ElfError as exc:
            files[name] = elf_versions.LibraryFile(problem=f"it cannot be read as an ELF object: {exc}")
            print(f"{label}: {name} cannot be read as an ELF object: {exc}")
            ok = False
    layout = run_layout(files)
    names = file_names(layout)
    problems = list(replaced_server_libraries(files)) + list(shadowed_server_libraries(layout, files, servers))
    problems += server_commands.command_problems(layout, files, symbols, servers, varying_subfolder)
    for name, needed, versions, paths in needs:
        problems += object_problems(name, needed, versions, libraries, files,
                                    loader_search(name, paths, layout, names, files, servers), servers)
    for problem in problems:
        print(f"{label}: {problem}")
        ok = False
    return ok


# -- the documents as the programs read them -----------------------------------

# The byte-order marks and the encodings they name; a document without one
# is UTF-8.
MARKS = ((b"\xef\xbb\xbf", "UTF-8"), (b"\xff\xfe", "UTF-16LE"), (b"\xfe\xff", "UTF-16BE"))
# The documents the engine reads, which honours a single-byte encoding that
# the XML declaration of a document without a mark names (honoured_encoding);
# the package program reads RVXConfig.xml as UTF-8 whatever it declares.
HONOURING = ("package.xml", "config.xml")
# The documents the programs read only when their text is well formed in its
# encoding; in the others an ill-formed sequence reads as U+FFFD.
WHOLE_TEXT = ("RVXConfig.xml",)
# The encoding named by an XML declaration at the very start of a text.
DECLARED_ENCODING = re.compile(r"""<\?xml[ \t\r\n][^>]*?(?<=[ \t\r\n])encoding[ \t\r\n]*=[ \t\r\n]*(["'])(.*?)\1""",
                               re.S)
# No XML declaration is anywhere near this long.
LONGEST_DECLARATION = 1024
# The parts of ISO 8859 that the names "LATIN1" to "LATIN10" stand for.
LATIN_PARTS = (1, 2, 3, 4, 9, 10, 13, 14, 15, 16)


def honoured_encoding(declared: str) -> Optional[str]:
    """The single-byte encoding, reading the bytes 00 to 7F as ASCII, in
    which the engine reads a document without a mark whose declaration names
    it: ISO-8859-1 to -16 (no part 12), WINDOWS-1250 to -1258, KOI8-R, KOI8-U
    and KOI8-RU, also named LATIN1 to LATIN10 and CP1250 to CP1258, the name
    taken without case, "-", "_" and blanks. None for any other name (read
    as UTF-8, as is one for which no converter is at hand)."""
    key = re.sub(r"[-_ ]", "", declared).upper()

    def number_after(prefix: str) -> int:
        numbered = re.fullmatch(re.escape(prefix) + r"([1-9][0-9]{0,3})", key)
        return int(numbered.group(1)) if numbered else 0

    part = number_after("ISO8859")
    if 1 <= number_after("LATIN") <= len(LATIN_PARTS):
        part = LATIN_PARTS[number_after("LATIN") - 1]
    windows = number_after("WINDOWS") or number_after("CP")
    if 1 <= part <= 16 and part != 12:
        encoding = f"ISO-8859-{part}"
    elif 1250 <= windows <= 1258:
        encoding = f"WINDOWS-{windows}"
    elif key in ("KOI8R", "KOI8U", "KOI8RU"):
        encoding = f"KOI8-{key[4:]}"
    else:
        return None
    try:
        codecs.lookup(encoding)
    except LookupError:
        return None
    return encoding


def as_read(name: str, data: bytes) -> tuple[Optional[bytes], str]:
    """A document as the programs read it, in UTF-8 with its mark and under
    a declaration that names UTF-8 (for the XML readers here, which honour
    any declaration), and the encoding it was read in; None instead of the
    text when the programs cannot read it."""
    for mark, encoding in MARKS:
        if data.startswith(mark):
            body = data[len(mark):]
            break
    else:
        body, encoding = data, "UTF-8"
        declared = DECLARED_ENCODING.match(data[:LONGEST_DECLARATION].decode("latin-1"))
        if name in HONOURING and declared is not None:
            encoding = honoured_encoding(declared.group(2)) or encoding
    if encoding.startswith("UTF-16") and len(body) % 2:
        body = body[:-1]    # no code unit
    try:
        text = body.decode(encoding)
    except UnicodeDecodeError:
        if name in WHOLE_TEXT:
            return None, encoding
        text = body.decode(encoding, "replace")
    declared = DECLARED_ENCODING.match(text)
    if declared is not None:
        text = text[:declared.start(2)] + "UTF-8" + text[declared.end(2):]
    # With the mark the XML readers here take the text as UTF-8 whatever its
    # first bytes look like (a text of NUL and "<" is no UTF-16 to them).
    return MARKS[0][0] + text.encode("utf-8"), encoding


# -- reading -------------------------------------------------------------------

def parse(label: str, name: str, data: bytes) -> Optional[ET.Element]:
    """The document's root, or None after a one-line message when it is not
    well-formed XML."""
    try:
        return ET.fromstring(data)
    except ET.ParseError as exc:
        print(f"{label}:{name}: not well-formed XML: {exc}")
        return None


# The compression methods the package program extracts.
ZSTD = 93
METHODS = {zipfile.ZIP_STORED: "stored", zipfile.ZIP_DEFLATED: "deflate", zipfile.ZIP_BZIP2: "bzip2",
           ZSTD: "Zstandard"}
# The largest Zstandard window the package program takes (window log 27).
ZSTD_WINDOW = 1 << 27
# A member's local header: signature, ..., name length, extra field length.
LOCAL_HEADER = struct.Struct("<IHHHHHIIIHH")
LOCAL_SIGNATURE = 0x04034B50
# Pieces in which a member is read.
PIECE = 1 << 20


class MemberError(Exception):
    """A file of a package that cannot be read as the package program
    extracts it; its text says why."""


class _Slice:
    """size bytes of a file, from where it stands."""

    def __init__(self, file: BinaryIO, size: int):
        self.file, self.left = file, size

    def read(self, size: int = -1) -> bytes:
        data = self.file.read(self.left if size < 0 else min(size, self.left))
        self.left -= len(data)
        return data


class _ZstdData:
    """A Zstandard member's data, decoded as the package program decodes
    it: frame after frame, within its largest window."""

    def __init__(self, raw: _Slice):
        try:
            import zstandard  # python3-zstandard
        except ImportError:
            raise MemberError("it is compressed with Zstandard: install python3-zstandard to read it") from None
        self.error = zstandard.ZstdError
        self.reader = zstandard.ZstdDecompressor(max_window_size=ZSTD_WINDOW).stream_reader(
            raw, read_across_frames=True, closefd=False)

    def read(self, size: int) -> bytes:
        try:
            return self.reader.read(size)
        except self.error as exc:
            raise MemberError(f"its Zstandard data cannot be decoded: {exc}") from None


class PackageFiles:
    """The files of an open package file, each read as the package program
    extracts it."""

    def __init__(self, package: Path, archive: zipfile.ZipFile):
        self.package = package
        self.archive = archive
        # The names the package program refuses to extract, with why; a run
        # stops at the first of them.
        self.refused = {info.orig_filename: why for info in archive.infolist()
                        if (why := zipwriter.refused_name(info.orig_filename)) is not None}
        # Every file by the name the package program gives it (its normal
        # form: "./x" is "x"); of two members of one name, the later, which
        # the extraction leaves in the folder.
        self.members = {}
        for info in archive.infolist():
            if not info.is_dir() and info.orig_filename not in self.refused:
                name = zipwriter.normal_name(info.orig_filename)
                self.members.pop(name, None)
                self.members[name] = info

    @property
    def names(self) -> set[str]:
        return set(self.members)

    def links(self) -> dict[str, str]:
        """The files stored as symbolic links, with the text each links to:
        the package program writes that text into a file of the link's name
        (a link that cannot be read links to "?")."""
        found = {}
        for name, info in self.members.items():
            if info.create_system == zipwriter.SYSTEM_UNIX and stat.S_ISLNK(info.external_attr >> 16):
                try:
                    found[name] = self.read(name).decode("utf-8", "replace")
                except MemberError:
                    found[name] = "?"
        return found

    def read(self, name: str, keep: Callable[[bytes], bool] = lambda head: True) -> Optional[bytes]:
        """One file read to its end and checked against its size and CRC:
        its bytes when keep(its first bytes) says so, else None.
        MemberError when it cannot be read."""
        info = self.members[name]
        if info.flag_bits & 0x1:
            raise MemberError("it is encrypted, which the package program does not extract")
        if info.compress_type not in METHODS:
            raise MemberError(f"it is compressed with method {info.compress_type}, which the package program "
                              f"does not extract ({', '.join(METHODS.values())})")
        try:
            with self._data(info) as data:
                head = data.read(len(elf_versions.ELF_MAGIC))
                kept = [head] if keep(head) else None
                crc, size = zlib.crc32(head), len(head)
                while size <= info.file_size and (piece := data.read(PIECE)):
                    crc, size = zlib.crc32(piece, crc), size + len(piece)
                    if kept is not None:
                        kept.append(piece)
        except (zipfile.BadZipFile, zlib.error, EOFError, OSError, RuntimeError, ValueError, NotImplementedError) as exc:
            raise MemberError(f"it cannot be extracted: {exc}") from None
        if size > info.file_size:
            raise MemberError(f"its data is damaged: it holds more than the {info.file_size} bytes its entry gives")
        if size < info.file_size:
            raise MemberError(f"its data is damaged: it holds only {size} of the {info.file_size} bytes its entry "
                              f"gives")
        if crc != info.CRC:
            raise MemberError("its data is damaged: its CRC differs from its entry's")
        return None if kept is None else b"".join(kept)

    @contextlib.contextmanager
    def _data(self, info: zipfile.ZipInfo) -> Iterator:
        """The decoded data of a member, readable in pieces."""
        if info.compress_type != ZSTD:
            with self.archive.open(info) as data:
                # The CRC is compared in read(), for every method alike, so
                # that a mismatch is named as damaged data.
                data._expected_crc = None
                yield data
            return
        with open(self.package, "rb") as file:
            file.seek(info.header_offset)
            header = file.read(LOCAL_HEADER.size)
            if len(header) < LOCAL_HEADER.size or LOCAL_HEADER.unpack(header)[0] != LOCAL_SIGNATURE:
                raise MemberError("its local header is missing")
            name_length, extra_length = LOCAL_HEADER.unpack(header)[-2:]
            file.seek(name_length + extra_length, 1)
            yield _ZstdData(_Slice(file, info.compress_size))

    def documents(self) -> dict[str, bytes]:
        """The three documents (those present); CheckError when one cannot
        be read."""
        found = {}
        for name in DOCUMENTS:
            if name in self.members:
                try:
                    found[name] = self.read(name)
                except MemberError as exc:
                    raise CheckError(f"{self.package}: {name} cannot be read: {exc}") from None
        return found


@contextlib.contextmanager
def package_files(package: Path) -> Iterator[PackageFiles]:
    """The files of a package file; one that cannot be read as a package
    ends in a CheckError with its one line."""
    try:
        archive = zipfile.ZipFile(package)
    except FileNotFoundError:
        raise CheckError(f"{package}: no such file") from None
    except IsADirectoryError:
        raise CheckError(f"{package}: a folder, not a package file") from None
    except zipfile.BadZipFile:
        raise CheckError(f"{package}: not a package file (no ZIP archive appended)") from None
    except (OSError, zipfile.LargeZipFile, NotImplementedError, RuntimeError) as exc:
        raise CheckError(f"{package}: cannot be read: {exc}") from None
    with archive:
        yield PackageFiles(package, archive)


def read_package(package: Path) -> tuple[dict[str, bytes], set[str]]:
    """The three documents (those present) and the names of every file of
    a package file."""
    with package_files(package) as files:
        return files.documents(), files.names


def read_member(package: Path, member: str) -> bytes:
    """One file of a package file."""
    with package_files(package) as files:
        return files.read(member)


def check_files(label: str, files: PackageFiles, target: Target = OLDEST_SERVERS,
                links: Mapping[str, str] = {}) -> bool:
    """Every file of the package is extracted under its name and can be
    read (one line for each that is not or cannot), and every ELF object
    among them needs only what the servers have (check_objects)."""
    unreadable = []
    for name, why in files.refused.items():
        print(f"{label}: {name!r} cannot be extracted: {why}; every run stops there "
              f"(\"Failed {zipwriter.REFUSED_NAME_REASON}\")")
        unreadable.append(name)

    def objects() -> Iterator[tuple[str, bytes]]:
        for name in files.members:
            try:
                data = files.read(name, elf_versions.is_elf)
            except MemberError as exc:
                print(f"{label}: {name} cannot be read: {exc}")
                unreadable.append(name)
                continue
            yield name, data

    return check_objects(label, objects(), target, links) and not unreadable


# -- checks --------------------------------------------------------------------

def schema_check(label: str, name: str, data: bytes, schemas: Path, scratch: Path) -> bool:
    """xmllint's verdict on one document; its lines name the document."""
    schema = schemas / DOCUMENTS[name]
    if not schema.is_file():
        raise CheckError(f"schema {schema} not found (give the kit's schema folder with --schemas)")
    if shutil.which("xmllint") is None:
        raise CheckError("xmllint not found: install libxml2-utils")
    path = scratch / name
    path.write_bytes(data)
    run = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", str(schema), str(path)],
                         capture_output=True, text=True, errors="replace")
    sys.stdout.write((run.stdout + run.stderr).replace(str(path), f"{label}:{name}"))
    return run.returncode == 0


def validate_documents(label: str, documents: Mapping[str, bytes], schemas: Path,
                       members: Optional[set[str]] = None,
                       read_member: Optional[Callable[[str], bytes]] = None,
                       links: Mapping[str, str] = {}) -> bool:
    """Checks the three documents (name -> the bytes the package holds): a
    missing or malformed one is invalid; the well-formed ones go through
    their schema, the version check and the selective-update check, when
    the package's file names are given, the payload checks (links: the
    files stored as symbolic links, with what they link to), and when its
    files can be read too (read_member: name -> bytes), the entry check."""
    ok = True
    roots = {}
    with tempfile.TemporaryDirectory(prefix="validate-") as scratch:
        for name in DOCUMENTS:
            if name not in documents:
                print(f"{label}: {name} missing")
                ok = False
                continue
            text, encoding = as_read(name, documents[name])
            if text is None:
                print(f"{label}:{name}: not well-formed {encoding}, which the package program does not read")
                ok = False
                continue
            roots[name] = parse(label, name, text)
            if roots[name] is None:
                ok = False
                continue
            ok = schema_check(label, name, text, schemas, Path(scratch)) and ok
    if roots.get("package.xml") is not None:
        ok = check_versions(label, roots["package.xml"]) and ok
    if roots.get("RVXConfig.xml") is not None:
        ok = check_selective_update(label, roots["RVXConfig.xml"]) and ok
    if members is not None:
        ok = check_payload(label, roots.get("RVXConfig.xml"), roots.get("config.xml"), members, links) and ok
        ok = check_images(label, roots.get("package.xml"), roots.get("RVXConfig.xml"), members, links) and ok
        ok = check_copied_images(label, roots.get("RVXConfig.xml"), members) and ok
        if read_member is not None:
            ok = check_entries(label, roots.get("config.xml"), members, read_member) and ok
    return ok


def validate(package: Path, schemas: Path, target: Target = OLDEST_SERVERS) -> bool:
    """Checks the documents and every file of one package file."""
    with package_files(package) as files:
        links = files.links()
        ok = validate_documents(str(package), files.documents(), schemas, files.names, files.read, links)
        return check_files(str(package), files, target, links) and ok


def main() -> int:
    ap = argparse.ArgumentParser(prog=PROGRAM, description="Check a package's documents and programs.")
    ap.add_argument("--schemas", type=Path, default=default_schemas(), help="folder of the .xsd files")
    ap.add_argument("packages", nargs="+", type=Path)
    args = ap.parse_args()
    try:
        target = kit_target(Path(__file__).resolve().parent)
    except CheckError as exc:
        print(f"{PROGRAM}: {exc}", file=sys.stderr)
        return 1
    ok = True
    for package in args.packages:
        try:
            ok = validate(package, args.schemas, target) and ok
        except CheckError as exc:
            print(f"{PROGRAM}: {exc}", file=sys.stderr)
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
