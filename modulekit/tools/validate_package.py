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
  config.xml names beside it (its dynamic symbols, as nm -D of binutils
  lists them). Each value is taken as the programs take it, whole: the
  engine opens a library module and looks up its entry by the whole value,
  blanks and all, and the package program reads a command's Output so; a
  name wrong only by the white space around it is said to be.
- The engine's command lines: each command a run starts the engine with
  (the Inventory plug-in's CliToFile, the Execution plug-in's CliToFile
  and CliforceToFile) as the engine's own command-line reader takes the
  words the package program starts it with: it must take them, collect the
  inventory in the inventory and update in the update, and write its
  document where the package program then reads it (the command's Output),
  in a folder the extraction folder has. No command's program may have a
  ".." component: the package program does not start it. A command that
  redirects is noted: all it prints to its standard output becomes its
  document; where the kit's probe sees the engine's process print there
  as the modules load or as it ends, that command is refused, naming the
  text. The Startfile a run given
  --passthrough= starts (the Inventory plug-in's in a check with -c, the
  update's in an update) must name a program of the package. A value no
  run reads (the Startfile of another plug-in; a CliToStdout Command but
  the install phases'; every CliforceToStdout Command; the Inventory's
  CliforceToFile Command and the install phases' CliToFile and
  CliforceToFile; every Module; the UnInstall plug-in's command, which only
  a run with -x of a driver or application package whose RVXConfig.xml
  allows it starts) is named in a note, never refused; but a PreInstall
  or PostInstall plug-in without a CliToStdout Command as the package
  program reads it (none, or one of a CDATA section, blanks or a comment
  alone), the one a run starts for it, starts nothing in every update,
  and is refused. A
  plug-in element the package program ignores whose name misses one it
  reads by its case or a letter (CliForceToFile) is named with the one it
  reads. Where the kit's probe sees the engine's process print to its
  standard output as the modules load or as it ends, the runs given
  --passthrough= that start the engine by a Startfile write that into the
  document they read (also where the command line gives -o): refused,
  naming those runs and the bytes (noted where the Startfile is another
  program).
- The programs of RVXConfig.xml's commands and Startfiles as the kernel
  starts them (script_rules.py): the package program starts each itself,
  no shell, so an ELF program must be one for x86-64 (a dynamic 32-bit x86
  one needs a loader no server has; a static one is noted) that the kernel
  and its loader start (no object file, shared library or x32 program; a
  loader named by bytes that end with a NUL, one every server has, or an
  x86-64 ELF file the package carries that each server's C library can
  use; no later PT_INTERP naming a library it needs: program_start.py),
  and any other
  program must begin with a "#!" line the kernel reads (no byte-order mark
  before it, no carriage return in it, its interpreter's name within the
  256 bytes the kernel reads) naming an interpreter every supported server
  has (measured on Debian 11, 12 and 13: the programs of the run's PATH,
  the C library;
  "#!/usr/bin/env NAME" by the program env finds there), in a chain of at
  most five scripts; a shell script must be read by its shell as written
  (no carriage return at a line's end, no "#!" argument of two option
  words, which the checking machine's shell is asked about).
- Every file of the package can be read as the package program extracts
  it (stored, deflate, bzip2 or Zstandard, its size and CRC right), under a
  name it extracts (none beginning with "/", none whose ".." climbs above
  the extraction folder).
- The documents are read as the programs read them: in the encoding their
  byte-order mark names (UTF-8 or UTF-16 of either byte order), UTF-8
  without one, the encoding their XML declaration names counting only as
  the programs let it. Where the package program's own reader stops at
  package.xml or RVXConfig.xml (an entity declaration), its reason is the
  line.
- The values of RVXConfig.xml and of config.xml's contexts are the
  programs' own: the kit's document_values reads them with the package
  program's reader and the engine's (program_reading.py). What the package
  program ignores (a CDATA section in RVXConfig.xml) is named in a note,
  and the checks judge what it reads; RVXConfig.xml's schema judges the
  form that reader takes (local names, no byte-order mark).
- Every x86-64 ELF object of the package (the engine, the modules, any
  program or library of the payload) against the libraries of the oldest
  servers a package runs on: each library it needs is one the package
  carries where a run's loader finds it (a shared object for x86-64 that
  defines every version the object asks of it; the loader searches the
  object's DT_RPATH when it has no DT_RUNPATH and those of the objects
  that loaded it, the extraction folder, its DT_RUNPATH, $ORIGIN being
  the folder the object runs from, a library of a name the process has
  loaded already being that one, and a file
  where some servers' loaders look first and others do not, or a search
  path the loader expands by the server, is refused), or else one every
  server has (the C library, libgcc_s, libxml2, libcrypt, the C++
  runtime, libudev, libsystemd, and what the servers' libxml2 itself
  needs on every supported server: libz, liblzma) at a version the oldest
  servers' library has (glibc 2.28, the libgcc_s and libstdc++ of GCC 8,
  libxml2 2.9.7, libxcrypt 4.1, the libudev and libsystemd of systemd 239,
  each supported server's libz and liblzma): anything else would stop its
  load on such a server. A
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
  library an object opens itself with dlopen is not seen. Only the objects
  a run loads are checked (the engine, the library modules of config.xml
  and the programs, and what they need); a shared object no run loads is
  named as unused.
- A shared object the engine opens with dlopen (a library module of
  config.xml, or a library such a module loads that the engine's start
  has not loaded) must not ask for an executable stack (its PT_GNU_STACK
  program header with PF_X, or none at all): glibc 2.41 and newer refuse
  to open it. A program may ask for one, and so may the libraries it
  loads at its start.
- The initial-exec TLS blocks of what the engine opens with dlopen, placed
  in its order as the loader places them, must fit in the static TLS the
  engine has on each server (measured on Debian 11, 12 and 13): a line
  names the servers where one does not.
- In a kit, the library modules of config.xml as the loader of the kit's
  Debian 11 sysroot opens them in a scratch copy of the extraction folder,
  in the engine's order and immediately bound (loader_check.py): every
  module it does not load is one line with its reason.
- Each phase of a run in the extraction folder as it is then: with
  RVXConfig.xml's CopyRequired the package program moves the content of
  payload/ up into it after the inventory, and the update (its engine, the
  modules it opens, its commands) is judged in the folder after the move;
  a file of payload/ that the move would put onto a file there (one of the
  package's, or one the run wrote before) is refused.

    validate_package.py [--schemas DIR] [--reader FILE] PACKAGE.BIN...

Exit status 0 when every document of every package is valid, 1 otherwise
(each problem is one line: xmllint says which line breaks which rule).
"""

import argparse
import contextlib
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib
from pathlib import Path
from typing import BinaryIO, Callable, Iterator, Mapping, Optional

import elf_versions
import loader_check
import payload_rules
import program_reading
import script_rules
from document_rules import (DOCUMENTS, as_read, check_selective_update, check_versions, default_schemas,
                            missing_line, parse, quiet_root, schema_check, unheeded_declaration)
from library_rules import OLDEST_SERVERS, Target, check_objects, kit_target, server_libraries
from package_reader import CheckError, MemberError, PackageFiles, package_files, zipwriter
from payload_rules import check_copied_images, check_entries, check_images, check_payload

PROGRAM = "validate_package.py"
# The most bytes of the files the probe's folder holds whole
# (loader_check.whole_file) the check keeps as it reads them; it reads the
# others again.
SMALL_FILES_KEPT = 64 << 20


def program_readings(documents: Mapping[str, bytes]) -> dict:
    """RVXConfig.xml and config.xml (those present) as the programs' own
    readers take them (program_reading.read_documents)."""
    with tempfile.TemporaryDirectory(prefix="validate-") as scratch:
        return program_reading.read_documents(documents, program_reading.default_reader(), Path(scratch))


def cannot_read_line(label: str, why: program_reading.CannotRead) -> str:
    """The line of a package whose documents the programs' readers cannot
    read on this machine: nothing of it is checked."""
    return f"{label}: cannot read the documents as the programs read them on this machine: {why}"


def value_roots(readings: Mapping) -> dict[str, Optional[ET.Element]]:
    """The values the programs take of RVXConfig.xml and config.xml, as the
    documents the checks look at (None for one missing or unreadable)."""
    rvxconfig = readings.get("RVXConfig.xml")
    config = readings.get("config.xml")
    return {"RVXConfig.xml": program_reading.rvxconfig_root(rvxconfig["record"])
            if rvxconfig is not None and rvxconfig["read"] else None,
            "config.xml": program_reading.config_root(config) if config is not None else None}


def check_files(label: str, files: PackageFiles, target: Target = OLDEST_SERVERS,
                links: Mapping[str, str] = {}, config: Optional[ET.Element] = None,
                rvxconfig: Optional[ET.Element] = None) -> bool:
    """Every file of the package is extracted under its name and can be
    read (one line for each that is not or cannot), and every ELF object
    a run loads (config: config.xml's root; rvxconfig: RVXConfig.xml's,
    which says whether payload/ is moved up before the update) needs only
    what the servers have (check_objects)."""
    unreadable = []
    for name, why in files.refused.items():
        print(f"{label}: {name!r} cannot be extracted: {why}; every run stops there "
              f"(\"Failed {zipwriter.REFUSED_NAME_REASON}\")")
        unreadable.append(name)

    # The files the probe's folder holds whole that are no ELF objects
    # (load-time code may read them): written there as the check reads them
    # where the probes run, else kept, up to a total.
    small: dict[str, bytes] = {}
    spool = probe_spool(files, target, config)
    with spool if spool is not None else contextlib.nullcontext():

        def objects() -> Iterator[tuple[str, Optional[bytes]]]:
            kept = 0
            for name, info in files.members.items():
                keep = loader_check.whole_file(name, info.file_size) and (
                    (spool is not None and not spool.failed) or kept + info.file_size <= SMALL_FILES_KEPT)
                try:
                    data = files.read(name, (lambda head: True) if keep else elf_versions.is_elf)
                except MemberError as exc:
                    print(f"{label}: {name} cannot be read: {exc}")
                    unreadable.append(name)
                    continue
                if data is not None and not elf_versions.is_elf(data):
                    if spool is None or not spool.keep(name, data):
                        small[name] = data
                        kept += len(data)
                    data = None
                yield name, data

        def copy(name: str, out: BinaryIO) -> None:
            if name in small:
                out.write(small[name])
            elif (data := spooled(spool, files, name)) is not None:
                out.write(data)
            else:
                files.copy(name, out)

        return check_objects(label, objects(), target, links, config, copy, rvxconfig,
                             lambda name: files.members[name].file_size, spool) and not unreadable


def spooled(spool: Optional[loader_check.ProbeSpool], files: PackageFiles, name: str) -> Optional[bytes]:
    """The bytes of a file of the package as the spool holds them, where it
    holds them untouched (ProbeSpool.holds) and their CRC-32 is the
    package's; else None (read from the package)."""
    if spool is None or not spool.holds(name):
        return None
    try:
        data = spool.read(name)
    except OSError:
        return None
    info = files.members[name]
    return data if len(data) == info.file_size and zlib.crc32(data) == info.CRC else None


def probe_spool(files: PackageFiles, target: Target,
                config: Optional[ET.Element]) -> Optional[loader_check.ProbeSpool]:
    """Where the small files are written as they are read, when the kit's
    probes will open the modules (config.xml given, the kit's roots
    usable) and a scratch folder has room for them; else None."""
    loaders = target.loaders()
    if config is None or not loaders or any(loader_check.kit_unusable(each, "") is not None for each in loaders):
        return None
    paths = payload_rules.run_layout(files.members)
    room = sum(info.file_size for info in files.members.values() if loader_check.whole_file("", info.file_size))
    try:
        return loader_check.ProbeSpool(loaders[0].tools, room, {member: path for path, member in paths.items()})
    except (loader_check.CannotDecide, OSError):
        return None


# -- checks --------------------------------------------------------------------

def validate_documents(label: str, documents: Mapping[str, bytes], schemas: Path,
                       members: Optional[set[str]] = None,
                       read_member: Optional[Callable[[str], bytes]] = None,
                       links: Mapping[str, str] = {}, readings: Optional[Mapping] = None) -> bool:
    """Checks the three documents (name -> the bytes the package holds): a
    missing or malformed one is invalid; the well-formed ones go through
    their schema (RVXConfig.xml as the package program reads it), the
    version check and the selective-update check, when the package's file
    names are given, the payload checks (links: the files stored as
    symbolic links, with what they link to), and when its files can be read
    too (read_member: name -> bytes), the entry check. The values of
    RVXConfig.xml and config.xml are the programs' own (readings:
    program_readings, read here when not given)."""
    ok = True
    roots = {}
    if readings is None:
        try:
            readings = program_readings(documents)
        except program_reading.CannotRead as exc:
            print(cannot_read_line(label, exc))
            return False
    with tempfile.TemporaryDirectory(prefix="validate-") as scratch:
        for name in DOCUMENTS:
            if name not in documents:
                print(missing_line(label, name, members))
                ok = False
                continue
            if name == "RVXConfig.xml":
                roots[name], checked = rvxconfig_as_read(label, readings[name], as_read(name, documents[name])[1],
                                                         schemas, Path(scratch),
                                                         unheeded_declaration(name, documents[name]))
                ok = checked and ok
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
            if program_reading.package_unread(label, readings.get(name) if name == "package.xml" else None):
                # the reader's reason, not the schema validator's on a
                # text it would read otherwise
                roots[name], ok = None, False
                continue
            ok = schema_check(label, name, text, schemas, Path(scratch)) and ok
    if roots.get("config.xml") is not None:
        roots["config.xml"] = value_roots(readings)["config.xml"]
        if roots["config.xml"] is None:
            print(f"{label}:config.xml: the engine cannot read it: every run's engine finds no context")
            ok = False
    if roots.get("package.xml") is not None:
        ok = check_versions(label, roots["package.xml"]) and ok
    if roots.get("RVXConfig.xml") is not None:
        ok = check_selective_update(label, roots["RVXConfig.xml"]) and ok
        ok = payload_rules.check_install_plugins(label, roots["RVXConfig.xml"]) and ok
        ok = payload_rules.check_plugin_slips(label, quiet_root("RVXConfig.xml", documents["RVXConfig.xml"])) and ok
        ok = program_reading.check_started_commands(label, readings["RVXConfig.xml"]["record"]) and ok
        program_reading.note_redirected_commands(label, readings["RVXConfig.xml"]["record"])
    if members is not None:
        ok = check_payload(label, roots.get("RVXConfig.xml"), roots.get("config.xml"), members, links,
                           roots.get("package.xml")) and ok
        if roots.get("RVXConfig.xml") is not None:
            ok = program_reading.check_engine_commands(label, readings["RVXConfig.xml"]["record"],
                                                       roots["RVXConfig.xml"], members) and ok
        ok = check_images(label, roots.get("package.xml"), roots.get("RVXConfig.xml"), members, links) and ok
        ok = check_copied_images(label, roots.get("RVXConfig.xml"), members) and ok
        if read_member is not None:
            ok = check_entries(label, roots.get("config.xml"), members, read_member) and ok
    return ok


def rvxconfig_as_read(label: str, reading: Mapping, encoding: str, schemas: Path, scratch: Path,
                      declared: str = "") -> tuple[Optional[ET.Element], bool]:
    """RVXConfig.xml as the package program reads it (in the encoding its
    mark names): its values (None when it cannot read it), after the lines
    that say how it reads it (declared: what a line on a text not well
    formed says of its XML declaration, unheeded_declaration), and the
    schema's verdict on its form as the program's reader takes it (local
    names, no byte-order mark, no comment; its lines counted as the
    document's)."""
    read, lines = program_reading.rvxconfig_lines(label, reading, encoding, declared)
    for line in lines:
        print(line)
    if not read:
        return None, False
    checked = schema_check(label, "RVXConfig.xml", reading["form"].encode("utf-8"), schemas, scratch)
    return program_reading.rvxconfig_root(reading["record"]), checked


def validate(package: Path, schemas: Path, target: Target = OLDEST_SERVERS) -> bool:
    """Checks the documents and every file of one package file."""
    with package_files(package) as files:
        links = files.links()
        documents = files.documents()
        try:
            readings = program_readings(documents)
        except program_reading.CannotRead as exc:
            print(cannot_read_line(str(package), exc))
            return False
        # where the kit opens the modules with the servers' loaders, they
        # look up the entries as the engine does
        entries = files.read if not target.loaders() else None
        ok = validate_documents(str(package), documents, schemas, files.names, entries, links, readings)
        roots = value_roots(readings)
        ok = script_rules.check_starts(str(package), roots["RVXConfig.xml"], files.names, program_head(files),
                                       server_libraries(), links,
                                       quiet_root("package.xml", documents.get("package.xml"))) and ok
        return check_files(str(package), files, target, links, roots["config.xml"], roots["RVXConfig.xml"]) and ok


def program_head(files: PackageFiles) -> Callable[[str, int], Optional[bytes]]:
    """The first size bytes of a file of the package (all of a shorter
    one), as the kernel and a script's interpreter read them; None where
    they cannot be read (check_files names why)."""
    def head(name: str, size: int) -> Optional[bytes]:
        try:
            return files.head(name, size)
        except MemberError:
            return None
    return head


def main() -> int:
    ap = argparse.ArgumentParser(prog=PROGRAM, description="Check a package's documents and programs.")
    ap.add_argument("--schemas", type=Path, default=default_schemas(), help="folder of the .xsd files")
    ap.add_argument("--reader", type=Path, help="the kit's document reader document_values, when it is not "
                    "beside this tool")
    ap.add_argument("packages", nargs="+", type=Path)
    args = ap.parse_args()
    program_reading.given_reader = args.reader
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