"""The programs of RVXConfig.xml's commands as the kernel starts them. Part
of validate_package.py.

The package program starts a command's program itself (execve of "./" and
the command's first word, in the extraction folder), with no shell that
would run a file the kernel does not start as a script of its own. The
kernel reads the file's first bytes: an ELF program it starts (its needs
are library_rules.py's), a file beginning with "#!" it starts by the
interpreter that line names (binfmt_script), any other file not at all
("Exec format error"). So a script saved with CRLF line ends
("#!/bin/sh\\r": the carriage return is part of the interpreter's name),
one with a UTF-8 byte-order mark before its "#!", one without a "#!" line,
and one whose interpreter a server lacks never start there.

The first line is read here as the kernel reads it, not asked of a
kernel: the one that starts the program is the server's (older ones read
less of it), and the checking machine's would start the interpreter it
names. Which interpreters a server has is measured from the supported
servers' minimal roots (server-libraries.json, "programs": the programs of
each folder of a run's PATH); "#!/usr/bin/env NAME" is judged by the
program env finds in that PATH.

    first_line(head) -> Start: what the kernel makes of a file's first bytes
    check_starts(label, rvxconfig, members, head, servers, links, package) -> bool
"""

import dataclasses
import itertools
import posixpath
import xml.etree.ElementTree as ET
from typing import Callable, Iterable, Mapping, Optional

import elf_versions
from loader_check import RUN_ENVIRONMENT
from payload_rules import INVENTORY, UPDATE, named_files_by_phase, phase_member, run_phases, started_program

# How much of a program the kernel reads to start it (BINPRM_BUF_SIZE):
# 256 bytes since Linux 5.1, 128 before. A "#!" line is read within them,
# its last byte left out.
KERNEL_READ = 256
OLDER_KERNEL_READ = 128
SCRIPT_MAGIC = b"#!"
BYTE_ORDER_MARK = b"\xef\xbb\xbf"
# What ends the interpreter's name on a "#!" line (and what the kernel
# trims around it).
BLANKS = b" \t"
TERMINATORS = b" \t\0"
# How many scripts deep the kernel starts a script's interpreter that is a
# script itself (its binfmt rewrites) before it gives up ("Too many levels
# of symbolic links").
NESTED_SCRIPTS = 4
# The folders env looks in for the program a "#!/usr/bin/env NAME" line
# names: the run's PATH (the package program's own, as root's shell has
# it).
RUN_PATH = RUN_ENVIRONMENT["PATH"]


def not_started(where: str = "in any run") -> str:
    """What a run logs of a command whose program the kernel does not start
    (the package program names the reason after "Error : ")."""
    return (f"so the command does not start {where}: the support log says \"Failed to create process. Error : "
            f"...\" and its status \"not started\"")


@dataclasses.dataclass(frozen=True)
class Start:
    """What the kernel makes of a program's first bytes: an ELF program; a
    script, with the interpreter's name and its argument (None: none) as
    the kernel takes them from the "#!" line; or nothing (refused: why,
    "Exec format error")."""
    elf: bool = False
    interpreter: Optional[bytes] = None
    argument: Optional[bytes] = None
    refused: Optional[str] = None
    line: bytes = b""         # the "#!" line as the file holds it (for showing)
    older: Optional["Start"] = None   # what kernels before Linux 5.1 make of it, where that differs


def _first(buffer: bytes, start: int, end: int, wanted: Callable[[int], bool]) -> Optional[int]:
    """The first index in buffer[start:end] whose byte is wanted; None."""
    return next((i for i in range(start, end) if wanted(buffer[i])), None)


def _c_string(text: bytes) -> bytes:
    """A string as the kernel passes it on: up to its first NUL."""
    return text.split(b"\0", 1)[0]


def _not_a_script(head: bytes) -> Start:
    """What the kernel makes of a file that is neither an ELF program nor
    begins with "#!": nothing, also where a byte-order mark stands before
    its "#!"."""
    if head.startswith(BYTE_ORDER_MARK + SCRIPT_MAGIC):
        return Start(refused="it begins with a UTF-8 byte-order mark before its \"#!\"",
                     line=head[:head.find(b"\n")] if b"\n" in head else head)
    return Start(refused="it is neither an ELF program nor a script beginning with \"#!\"")


def kernel_reading(head: bytes) -> Start:
    """What Linux 5.1 and later make of a program's first bytes
    (binfmt_script's load_script on its buffer of KERNEL_READ bytes, the
    rest of it zeros where the file is shorter): the interpreter's name is
    never cut (a line whose name does not end within the buffer is
    refused), its argument may be."""
    buffer = head[:KERNEL_READ].ljust(KERNEL_READ, b"\0")
    if elf_versions.is_elf(buffer):
        return Start(elf=True)
    if not buffer.startswith(SCRIPT_MAGIC):
        return _not_a_script(head)
    last = KERNEL_READ - 1
    # the newline before the first NUL (strnchr)
    nul = buffer.find(b"\0")
    end = buffer.find(b"\n", 0, nul if nul >= 0 else KERNEL_READ)
    line = head[:end] if end >= 0 else head[:min(last, nul) if nul >= 0 else last]
    if end < 0:
        name = _first(buffer, 2, last + 1, lambda c: c not in BLANKS)
        if name is None:
            return Start(refused="its \"#!\" line names no interpreter", line=line)
        if _first(buffer, name, last + 1, lambda c: c in TERMINATORS) is None:
            return Start(refused=f"the interpreter's name on its \"#!\" line does not end within the "
                                 f"{KERNEL_READ} bytes the kernel reads", line=line)
        end = last
    while buffer[end - 1] in BLANKS:
        end -= 1
    name = _first(buffer, 2, end + 1, lambda c: c not in BLANKS)
    if name is None or name == end:
        return Start(refused="its \"#!\" line names no interpreter", line=line)
    separator = _first(buffer, name, end, lambda c: c in TERMINATORS)
    argument = None
    if separator is not None and buffer[separator] != 0:
        at = _first(buffer, separator, end, lambda c: c not in BLANKS)
        argument = _c_string(buffer[at:end]) if at is not None else None
    return Start(interpreter=_c_string(buffer[name:separator if separator is not None else end]),
                 argument=argument, line=line)


def older_kernel_reading(head: bytes) -> Start:
    """What kernels before Linux 5.1 make of a program's first bytes
    (load_script on its buffer of OLDER_KERNEL_READ bytes): the "#!" line
    is cut at its 127th byte, the interpreter's name too."""
    buffer = bytearray(head[:OLDER_KERNEL_READ].ljust(OLDER_KERNEL_READ, b"\0"))
    if elf_versions.is_elf(bytes(buffer)):
        return Start(elf=True)
    if not buffer.startswith(SCRIPT_MAGIC):
        return _not_a_script(head)
    buffer[-1] = 0
    end = buffer.find(b"\n")
    end = len(buffer) - 1 if end < 0 else end
    buffer[end] = 0
    while end > 0 and buffer[end - 1] in BLANKS:
        end -= 1
        buffer[end] = 0
    name = _first(buffer, 2, len(buffer), lambda c: c not in BLANKS)
    if buffer[name] == 0:
        return Start(refused="its \"#!\" line names no interpreter")
    separator = _first(buffer, name, len(buffer), lambda c: c in TERMINATORS)
    at = _first(buffer, separator, len(buffer), lambda c: c not in BLANKS)
    argument = _c_string(bytes(buffer[at:])) if buffer[at] != 0 else None
    return Start(interpreter=bytes(buffer[name:separator]), argument=argument)


def first_line(head: bytes) -> Start:
    """What the kernel makes of a program's first bytes (head: at least
    KERNEL_READ of them, or the whole file): the reading of Linux 5.1 and
    later, with the older kernels' where they start a script that differs
    (a "#!" line longer than they read)."""
    newer = kernel_reading(head)
    if newer.refused is not None:
        return newer
    older = older_kernel_reading(head)
    same = (older.elf, older.interpreter, older.argument, older.refused) == (
        newer.elf, newer.interpreter, newer.argument, newer.refused)
    return newer if same else dataclasses.replace(newer, older=older)


# -- the interpreters against the servers -------------------------------------

def shown(text: bytes) -> str:
    """Bytes of a "#!" line as a line shows them, quoted: a carriage return
    as "\\r", a tab as "\\t", any other control character or byte that is
    no UTF-8 as "\\xNN"."""
    out = []
    for char in text.decode("utf-8", "surrogateescape"):
        if char == "\r":
            out.append("\\r")
        elif char == "\t":
            out.append("\\t")
        elif "\udc80" <= char <= "\udcff":
            out.append(f"\\x{ord(char) - 0xdc00:02x}")
        elif not char.isprintable() and char != " ":
            out.append(f"\\x{ord(char):02x}" if ord(char) < 0x100 else f"\\u{ord(char):04x}")
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


def server_folder(path: str) -> Optional[tuple[str, str]]:
    """(folder, name) of an absolute path as the kernel walks it ("//" and
    "/./" as "/"); None for a path with a ".." component, which the kernel
    takes after each server's own links (/bin is a link on some)."""
    parts = path.split("/")[1:]
    if ".." in parts:
        return None
    parts = [part for part in parts[:-1] if part not in ("", ".")] + parts[-1:]
    return "/" + "/".join(parts[:-1]), parts[-1]


def lacking(path: str, servers: Iterable) -> list[str]:
    """The servers that have no program at an absolute path (measured:
    "programs", by folder)."""
    folder, name = server_folder(path)
    return [server.name for server in servers if name not in server.programs.get(folder, ())]


def lacking_on_path(name: str, servers: Iterable) -> list[str]:
    """The servers on which env finds no program of the name in the run's
    PATH."""
    return [server.name for server in servers
            if not any(name in server.programs.get(folder, ()) for folder in RUN_PATH.split(":"))]


def measured(path: str, servers: Iterable) -> bool:
    """Whether the servers' programs were measured in the path's folder."""
    folder = server_folder(path)
    return folder is not None and all(folder[0] in server.programs for server in servers)


class _Judge:
    """What the kernel makes of the package's programs in one folder of a
    run: find(name) is the file of the package a path of the extraction
    folder names (None: none), head(member) its first bytes (None: it
    cannot be read, which the check of the package's files names)."""

    def __init__(self, find: Callable[[str], Optional[str]], head: Callable[[str], Optional[bytes]],
                 servers: tuple):
        self.find, self.head, self.servers = find, head, servers

    def problem(self, member: str, depth: int = 0) -> Optional[str]:
        """Why the kernel does not start the file of the package (the rest
        of a line after "names 'x', "), or what it starts fails in every
        run on some server; None where it starts on every server."""
        head = self.head(member)
        if head is None:
            return None
        start = first_line(head)
        if start.elf:
            return None
        if start.refused is not None:
            return self.refused(start)
        line = shown(start.line)
        if start.older is not None:
            older = start.older
            taken = (f"start {shown(older.interpreter)}" + (f" with the argument {shown(older.argument)}"
                                                              if older.argument is not None else "")
                     if older.refused is None else "not start it")
            return (f"whose \"#!\" line does not end within its first {OLDER_KERNEL_READ - 1} bytes, of which "
                    f"kernels before Linux 5.1 read no more: they cut it there and {taken}; shorten it")
        if b"\r" in start.interpreter:
            return (f"which begins {line}: its \"#!\" line ends in a carriage return (the file was saved with CRLF "
                    f"line ends), which the kernel takes as part of the interpreter's name, "
                    f"{shown(start.interpreter)}, and no server has a program of that name (\"No such file or "
                    f"directory\"), {not_started()}; save it with LF line ends")
        if start.argument is not None and b"\r" in start.argument:
            return (f"which begins {line}: its \"#!\" line ends in a carriage return (the file was saved with CRLF "
                    f"line ends), and the kernel starts {shown(start.interpreter)} with the argument "
                    f"{shown(start.argument)}, carriage return and all (and the interpreter reads every line of the "
                    f"file with its carriage return); save it with LF line ends")
        return self.interpreter(start, line, depth)

    @staticmethod
    def refused(start: Start) -> str:
        if start.line.startswith(BYTE_ORDER_MARK):
            return ("which begins with a UTF-8 byte-order mark before its \"#!\" line: the kernel takes a \"#!\" "
                    "line only at a file's first byte and does not start it (\"Exec format error\"), and the package "
                    f"program starts a command's program itself, with no shell to run it otherwise, {not_started()}; "
                    f"save it without the mark")
        if not start.line:
            return ("which is neither an ELF program nor a script beginning with a \"#!\" line: the kernel does not "
                    "start it (\"Exec format error\"), and the package program starts a command's program itself, "
                    f"with no shell to run it otherwise, {not_started()}; begin it with \"#!/bin/sh\" (or the line of "
                    f"the interpreter it is for)")
        return (f"which begins {shown(start.line)}, where {start.refused.removeprefix('it ')}: the kernel does not "
                f"start it (\"Exec format error\"), {not_started()}")

    def interpreter(self, start: Start, line: str, depth: int) -> Optional[str]:
        """What of the interpreter a "#!" line names a server lacks."""
        name = start.interpreter.decode("utf-8", "surrogateescape")
        if not name.startswith("/"):
            return self.package_program(name, f"whose \"#!\" line ({line}) names {shown(start.interpreter)}",
                                        "the kernel", depth)
        if server_folder(name) is None:
            return (f"whose \"#!\" line ({line}) names {shown(start.interpreter)}, a path with a \"..\" component, "
                    f"which the checker does not follow (the kernel takes it after each server's own links): name "
                    f"the interpreter by its own path")
        without = lacking(name, self.servers)
        if without:
            return (f"whose \"#!\" line ({line}) needs {shown(start.interpreter)}, which {', '.join(without)} "
                    f"{'does' if len(without) == 1 else 'do'} not have{self.unmeasured(name)}: a server without it "
                    f"cannot start it (\"No such file or directory\"), {not_started('on such a server')}")
        if posixpath.basename(name) == "env":
            return self.env_program(start, line, depth)
        return None

    def unmeasured(self, path: str) -> str:
        if measured(path, self.servers):
            return ""
        return f" (the servers' programs are known in the folders of a run's PATH alone, {RUN_PATH})"

    def env_program(self, start: Start, line: str, depth: int) -> Optional[str]:
        """What of the program env is to start a server lacks: the argument
        the kernel gives env is one word (with -S, env splits it)."""
        argument = start.argument.decode("utf-8", "surrogateescape") if start.argument is not None else None
        words = [argument] if argument is not None else []
        if argument is not None and (argument.startswith("-S") or argument.startswith("--split-string")):
            rest = argument.removeprefix("--split-string").removeprefix("-S").removeprefix("=")
            if any(char in rest for char in "'\"\\$#"):
                return (f"whose \"#!\" line ({line}) gives env the words {shown(start.argument)} to split, with "
                        f"quotes, escapes, variables or a comment, which the checker does not read: name the "
                        f"interpreter by its path")
            # the program after the variables env is to set (NAME=VALUE)
            words = list(itertools.dropwhile(lambda word: "=" in word, rest.split()))
        if not words:
            return (f"whose \"#!\" line ({line}) gives env no program: env starts the script itself again, which "
                    f"starts env again, so the command never ends until its time limit")
        program = words[0]
        word = shown(program.encode("utf-8", "surrogateescape"))
        if program.startswith("-"):
            return (f"whose \"#!\" line ({line}) gives env the option {word}, which the checker does not read: name "
                    f"the interpreter by its path")
        if any(blank in program for blank in " \t"):
            return (f"whose \"#!\" line ({line}) gives env {shown(start.argument)} as one word (the kernel passes "
                    f"everything after the interpreter's name so), and env looks for a program of that whole name, "
                    f"which no server has: env ends with exit status 127 in every run, and the command fails; name "
                    f"the interpreter by its path")
        if "/" in program and not program.startswith("/"):
            return self.package_program(program, f"whose \"#!\" line ({line}) has env start {word}", "env",
                                        depth)
        if not program.startswith("/"):
            without = lacking_on_path(program, self.servers)
        elif server_folder(program) is None:
            without = [server.name for server in self.servers]
        else:
            without = lacking(program, self.servers)
        if without:
            where = "starts" if program.startswith("/") else f"looks for in the run's PATH ({RUN_PATH})"
            return (f"whose \"#!\" line ({line}) needs {word}, which env {where} and {', '.join(without)} "
                    f"{'does' if len(without) == 1 else 'do'} not have: on a server without it env ends with exit "
                    f"status 127 (\"env: '{program}': No such file or directory\"), and the command fails there")
        return None

    def package_program(self, name: str, said: str, starter: str, depth: int) -> Optional[str]:
        """A program a script names by a relative path, which the kernel
        (or env) looks for from the working folder, the extraction folder:
        a file of the package, started as the kernel starts any."""
        member = self.find(name)
        if member is None:
            return (f"{said}, which {starter} looks for from the working folder, the extraction folder, where the "
                    f"package lacks it (\"No such file or directory\"), "
                    + (not_started() if starter == "the kernel" else "and env ends with exit status 127 in every run"))
        if depth + 1 >= NESTED_SCRIPTS:
            return (f"{said}, the package's {member}, a script in a chain of scripts deeper than the kernel starts "
                    f"(\"Too many levels of symbolic links\"), {not_started()}")
        inner = self.problem(member, depth + 1)
        return None if inner is None else f"{said}: the package's {member}, {inner}"


def started_programs(rvxconfig: ET.Element, package: Optional[ET.Element] = None
                     ) -> Iterable[tuple[str, str, tuple[str, ...]]]:
    """(where, first word, phases) of every program RVXConfig.xml names for
    the package program to start that a run reads: the Startfiles and the
    commands' first words (package: package.xml's root, which says whether
    a run starts the UnInstall plug-in's command)."""
    for where, name, phases in named_files_by_phase(rvxconfig, None, package):
        if where.endswith((" Command", " Startfile")):
            yield where, name, phases


def check_starts(label: str, rvxconfig: Optional[ET.Element], members: set[str],
                 head: Callable[[str], Optional[bytes]], servers: tuple, links: Mapping[str, str] = {},
                 package: Optional[ET.Element] = None) -> bool:
    """Every program RVXConfig.xml names is one the kernel starts on every
    supported server: one line for each that it does not (or whose script
    fails there at its start), naming the commands, what the kernel does
    and what every run then logs. A program the package lacks, or holds as
    a link, is the payload check's (payload_rules.check_payload)."""
    if rvxconfig is None:
        return True
    phases = run_phases(members, rvxconfig)
    # each run's phase by the folder it runs in (one for both without
    # CopyRequired)
    folder_of = {INVENTORY: phases[0], UPDATE: phases[-1]}
    # (the program's file, the phase whose folder it starts in) -> the
    # elements that name it, with the first word they name it by
    named: dict[tuple, dict[str, str]] = {}
    for where, name, used_by in started_programs(rvxconfig, package):
        program = started_program(name)
        for phase_name in dict.fromkeys(folder_of[used].name for used in used_by):
            member = phase_member(folder_of[phase_name], program, members) if program else None
            if member is not None and member not in links:
                named.setdefault((member, phase_name), {}).setdefault(where, name)
    lines = {}
    for (member, phase_name), wheres in named.items():
        phase = folder_of[phase_name]
        judge = _Judge(lambda path, phase=phase: phase_member(phase, path, members), head, servers)
        problem = judge.problem(member)
        if problem is not None:
            lines[(f"{label}: {', '.join(wheres)} {'names' if len(wheres) == 1 else 'name'} "
                   f"{next(iter(wheres.values()))!r}, {problem}")] = None
    for line in lines:
        print(line)
    return not lines
