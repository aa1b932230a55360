"""The programs of RVXConfig.xml's commands as the kernel starts them. Part
of validate_package.py.

The package program starts a command's program itself (execve of "./" and
the command's first word, in the extraction folder), with no shell that
would run a file the kernel does not start as a script of its own. The
kernel reads the file's first bytes: an ELF program for x86-64 it starts
(its needs are library_rules.py's), one for another machine or class not
(a 32-bit x86 program only where its loader is there and the kernel takes
32-bit programs), a file beginning with "#!" it starts by the interpreter
that line names (binfmt_script), any other file not at all ("Exec format
error"). So a script saved with CRLF line ends ("#!/bin/sh\\r": the carriage
return is part of the interpreter's name), one with a UTF-8 byte-order mark
before its "#!", one without a "#!" line, and one whose interpreter a
server lacks never start there.

The first line is read here as the kernel reads it (Linux 5.1 and later:
every supported server runs a kernel of 5.10 or later), not asked of a
kernel: the one that starts the program is the server's, and the checking
machine's would start the interpreter it names. Which interpreters a
server has is measured from the supported servers' minimal roots
(server-libraries.json, "programs": the programs of each folder of a run's
PATH); "#!/usr/bin/env NAME" is judged by the program env finds in that
PATH. What the interpreter makes of the script is asked of it
(interpreter_questions.py), never by running the maker's commands: an
argument of more than one word, which the kernel gives any interpreter as
one, with an empty script; and where a server's shell reads the lines
below the "#!" line otherwise than its maker wrote them (a line ending in
a carriage return, one beginning with a byte-order mark, a NUL byte on
bash's first two lines), the shell's own parse and the offending line run
alone where that is safe: refused where the interpreter fails, with its
words, noted where it goes on. A perl script whose interpreter is a
wrapper of the package that starts perl, and whose "#!" line does not say
perl, is refused by perl's documented rule (perl would start the program
the line names, so it is not asked).

    first_line(head) -> Start: what the kernel makes of a file's first bytes
    check_starts(label, rvxconfig, members, head, servers, links, package) -> bool
"""

import dataclasses
import itertools
import posixpath
import re
import struct
import xml.etree.ElementTree as ET
from typing import Callable, Iterable, Mapping, Optional

import elf_versions
import interpreter_questions
import program_start
from loader_check import RUN_ENVIRONMENT
from reading_shared import shown
from payload_rules import INVENTORY, UPDATE, parent_folders, phase_member, plugin_values, run_phases, started_program

# How much of a program the kernel reads to start it (BINPRM_BUF_SIZE,
# 256 bytes since Linux 5.1). A "#!" line is read within them, its last
# byte left out.
KERNEL_READ = 256
# How much of an ELF program is read for its program headers (the kernel
# reads them wherever they lie; a linker puts them right after the ELF
# header).
ELF_HEAD = 4096
# How much of a shell script is read for its lines.
SCRIPT_READ = 1 << 20
SCRIPT_MAGIC = b"#!"
BYTE_ORDER_MARK = b"\xef\xbb\xbf"
# What ends the interpreter's name on a "#!" line (and what the kernel
# trims around it).
BLANKS = b" \t"
TERMINATORS = b" \t\0"
# How many scripts deep the kernel starts a chain of scripts, each the
# interpreter of the one before, before it gives up ("Too many levels of
# symbolic links", ELOOP: exec_binprm's depth is 5 at most, the last
# interpreter an ELF program): measured on Linux 6.18 and in the minimal
# Debian 11, 12 and 13 roots, five start, six do not.
NESTED_SCRIPTS = 5
# How many times env may start a script of the package again before the
# chain is taken for an endless one (env starts its program afresh: the
# kernel's count begins again).
ENV_RESTARTS = 8
# The folders env looks in for the program a "#!/usr/bin/env NAME" line
# names: the run's PATH (the package program's own, as root's shell has
# it); with -i env clears PATH too, and the C library's execvp looks in its
# default path.
RUN_PATH = RUN_ENVIRONMENT["PATH"]
DEFAULT_PATH = "/bin:/usr/bin"
# env's options a "#!/usr/bin/env -S ..." line may give before the program
# that change nothing of which program it starts (-i clears the
# environment, PATH with it) and those that take the next word.
ENV_CLEARING = ("-i", "-", "--ignore-environment")
ENV_PLAIN = ("-v", "--debug")
ENV_WITH_WORD = ("-u", "--unset", "-C", "--chdir")
# The folders of a server's path that are links on every supported server
# (measured in the minimal Debian 11, 12 and 13 roots: the /usr merge), by
# what they link to; "/usr" and the folders below it are folders there. A
# ".." after a link climbs from where it leads.
SERVER_LINKS = {"/bin": "/usr/bin", "/sbin": "/usr/sbin", "/lib": "/usr/lib", "/lib64": "/usr/lib64"}
SERVER_FOLDERS = ("/", "/usr", "/usr/bin", "/usr/sbin", "/usr/lib", "/usr/local", "/usr/local/bin",
                  "/usr/local/sbin")
# The interpreters that are shells: they read a script line by line and
# split its lines into words at blanks (a carriage return is none), and
# take the argument of a "#!" line as one word of options; those that are
# bash.
SHELLS = ("sh", "dash", "bash", "rbash")
# A shell's "#!" argument with -c among its option letters, and bash's
# options that take its start-up file.
SHELL_COMMAND = re.compile(rb"-[A-Za-z]*c[A-Za-z]*")
BASH_START_FILE = (b"--rcfile", b"--init-file")
# The servers' programs a "#!" line may name that read no script, which
# the kernel starts with the script's path and the command's words after
# its name as their words: cat prints the files they name (the script
# itself, and ends with exit status 0, where each other word is a file or
# an option of its own: cat_words), yes prints its words without end,
# sleep takes them as time intervals and fails (measured in the minimal
# Debian 11, 12 and 13 roots, with and without words after the name).
NO_INTERPRETERS = ("cat", "yes", "sleep")
# GNU cat's options (coreutils 8.32, 9.1 and 9.7), which it reads as the C
# library's getopt_long does: anywhere among its words until "--", a long
# one by its whole name or a prefix of one name alone, none with a value;
# --help and --version end it with exit status 0 before it prints a file.
CAT_LETTERS = "AbeEnstTuv"
CAT_LONG = ("show-all", "number-nonblank", "show-ends", "number", "squeeze-blank", "show-tabs", "show-nonprinting",
            "help", "version")
CAT_ENDS = ("help", "version")
# How the question on a script's lines ran them
# (interpreter_questions.shell_answer).
LINES_RUN = ("the line run at its own line number, with the script's other lines the shell reads so and its "
             "\"set\" lines alone")
BASHES = ("bash", "rbash")
# The ELF identification and header fields the kernel reads first.
EI_CLASS, EI_DATA = 4, 5
ELFCLASS32 = 1
EM_386 = 3
PT_INTERP = 3
MACHINES = {2: "SPARC", 3: "32-bit x86", 8: "MIPS", 20: "PowerPC", 21: "64-bit PowerPC", 22: "IBM S/390",
            40: "ARM", 43: "SPARC V9", 50: "IA-64", 62: "x86-64", 183: "AArch64", 243: "RISC-V",
            258: "LoongArch"}
# The kernel's answer where it starts no program (strerror).
EXEC_FORMAT = "Exec format error"
NO_SUCH_FILE = "No such file or directory"
PERMISSION_DENIED = "Permission denied"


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
    error: the kernel's answer)."""
    elf: bool = False
    interpreter: Optional[bytes] = None
    argument: Optional[bytes] = None
    refused: Optional[str] = None
    line: bytes = b""         # the "#!" line as the file holds it (for showing)
    error: str = EXEC_FORMAT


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


def first_line(head: bytes) -> Start:
    """What the kernel makes of a program's first bytes (head: at least
    KERNEL_READ of them, or the whole file), as binfmt_script's load_script
    reads its buffer of KERNEL_READ bytes, the rest of it zeros where the
    file is shorter: the interpreter's name is never cut (a line whose name
    does not end within the buffer is refused), its argument may be."""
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
    interpreter = _c_string(buffer[name:separator if separator is not None else end])
    if not interpreter:
        # a NUL where the name begins: the kernel looks up an empty name
        return Start(refused="its \"#!\" line names no interpreter", line=line, error=PERMISSION_DENIED)
    argument = None
    if separator is not None and buffer[separator] != 0:
        at = _first(buffer, separator, end, lambda c: c not in BLANKS)
        argument = _c_string(buffer[at:end]) if at is not None else None
    return Start(interpreter=interpreter, argument=argument, line=line)


# -- ELF programs --------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class ElfStart:
    """What the kernel makes of an ELF program: x86-64's (None of the
    rest), or another machine's or class's: which (shown), and the loader
    it names (PT_INTERP; None: static, or not read)."""
    machine: Optional[str] = None
    interpreter: Optional[bytes] = None


def elf_start(head: bytes) -> ElfStart:
    """The machine and class of an ELF program (head: at least its first
    ELF_HEAD bytes, or the whole file), and for a 32-bit x86 program the
    loader its program headers name where they lie within head."""
    if len(head) < 20 or head[EI_CLASS] not in (1, 2) or head[EI_DATA] not in (1, 2):
        return ElfStart(machine="no machine the kernel knows (its identification is not ELF's)")
    order = "<" if head[EI_DATA] == 1 else ">"
    machine = struct.unpack_from(order + "H", head, elf_versions.E_MACHINE_OFFSET)[0]
    bits = 32 if head[EI_CLASS] == ELFCLASS32 else 64
    if machine == elf_versions.EM_X86_64 and bits == 64 and order == "<":
        return ElfStart()
    name = MACHINES.get(machine, f"e_machine {machine}")
    shown_machine = name if machine == EM_386 and bits == 32 else f"{name} ({bits}-bit" + (
        ", big-endian)" if order == ">" else ")")
    if machine != EM_386 or bits != 32 or order != "<":
        return ElfStart(machine=shown_machine)
    return ElfStart(machine=shown_machine, interpreter=_elf32_interpreter(head))


def _elf32_interpreter(head: bytes) -> Optional[bytes]:
    """The loader a 32-bit little-endian ELF program's PT_INTERP names,
    where its program headers and the name lie within head; None."""
    if len(head) < 52:
        return None
    phoff, = struct.unpack_from("<I", head, 28)
    phentsize, phnum = struct.unpack_from("<HH", head, 42)
    if phentsize < 32:
        return None
    for index in range(phnum):
        at = phoff + index * phentsize
        if at + 32 > len(head):
            return None
        kind, offset, _, _, size = struct.unpack_from("<IIIII", head, at)
        if kind == PT_INTERP:
            return _c_string(head[offset:offset + size]) if offset + size <= len(head) else None
    return None


# -- what a shell makes of a script ----------------------------------------------

def shell_name(path: str) -> Optional[str]:
    """The shell a path names (SHELLS), by its last component; None."""
    name = posixpath.basename(path)
    return name if name in SHELLS else None


# -- the interpreters against the servers -------------------------------------

def server_path(path: str) -> Optional[str]:
    """An absolute path as the kernel walks it on every supported server
    ("//" and "/./" as "/", a ".." climbing from where a link of
    SERVER_LINKS leads); None where a ".." follows a folder the checker
    does not know on every server."""
    current = "/"
    parts = path.split("/")[1:]
    for part in parts:
        if part in ("", "."):
            continue
        if part == "..":
            current = SERVER_LINKS.get(current, current)
            if current not in SERVER_FOLDERS:
                return None
            current = posixpath.dirname(current)
            continue
        current = posixpath.join(current, part)
    return current


def server_folder(path: str) -> Optional[tuple[str, str]]:
    """(folder, name) of an absolute path as the kernel walks it
    (server_path); None where the checker cannot walk it."""
    walked = server_path(path)
    return None if walked is None else (posixpath.dirname(walked), posixpath.basename(walked))


def server_folder_itself(path: str) -> bool:
    """Whether an absolute path names a folder on every supported server."""
    walked = server_path(path)
    return walked is not None and (walked in SERVER_FOLDERS or walked in SERVER_LINKS)


def lacking(path: str, servers: Iterable) -> list[str]:
    """The servers that have no program at an absolute path (measured:
    "programs", by folder)."""
    folder, name = server_folder(path)
    return [server.name for server in servers if name not in server.programs.get(folder, ())]


def lacking_on_path(name: str, servers: Iterable, path: str = RUN_PATH) -> list[str]:
    """The servers on which env finds no program of the name in the
    folders of path (the run's PATH)."""
    return [server.name for server in servers
            if not any(name in server.programs.get(folder, ()) for folder in path.split(":"))]


def measured(path: str, servers: Iterable) -> bool:
    """Whether the servers' programs were measured in the path's folder."""
    folder = server_folder(path)
    return folder is not None and all(folder[0] in server.programs for server in servers)


@dataclasses.dataclass(frozen=True)
class EnvProgram:
    """What env makes of the argument the kernel gives it: the program it
    starts (None: none, it starts the script), the folders it looks in for
    it, or what the checker does not read (unread)."""
    program: Optional[str] = None
    path: str = RUN_PATH
    unread: Optional[str] = None
    # the words env gives the program before the script's path (-S)
    arguments: tuple[str, ...] = ()


def env_program(argument: Optional[str]) -> EnvProgram:
    """The program env starts for a "#!/usr/bin/env" line's argument: one
    word, a NAME=VALUE word taken as a variable to set (and then no
    program: env starts the script itself); with -S the words it splits
    it into, after the options that change nothing of which program it
    starts and the variables."""
    if argument is None:
        return EnvProgram()
    if not (argument.startswith("-S") or argument.startswith("--split-string")):
        if argument.startswith("-"):
            return EnvProgram(unread=f"the option {shown(argument.encode('utf-8', 'surrogateescape'))}")
        return EnvProgram(program=None if "=" in argument else argument)
    rest = argument.removeprefix("--split-string").removeprefix("-S").removeprefix("=")
    if any(char in rest for char in "'\"\\$#"):
        return EnvProgram(unread="words to split with quotes, escapes, variables or a comment")
    words, path = rest.split(), RUN_PATH
    while words and words[0].startswith("-"):
        option = words.pop(0)
        if option in ENV_CLEARING:
            path = DEFAULT_PATH
        elif option in ENV_WITH_WORD and words:
            words.pop(0)
        elif not (option in ENV_PLAIN or option.startswith(("--unset=", "--chdir="))
                  or (option[:2] in ("-u", "-C") and len(option) > 2)):
            return EnvProgram(unread=f"the option {shown(option.encode('utf-8', 'surrogateescape'))}")
    # the program after the variables env is to set (NAME=VALUE)
    words = list(itertools.dropwhile(lambda word: "=" in word, words))
    return EnvProgram(program=words[0] if words else None, path=path, arguments=tuple(words[1:]))


def cat_words(words: list[str]) -> tuple[Optional[str], Optional[str], list[str]]:
    """What GNU cat makes of its words (CAT_LONG): (how it ends before
    it prints a file: CAT_ENDS, or the words of its refusal; the word
    that ends it so; None, None: it prints its files), the files it
    prints."""
    files, options = [], True
    for word in words:
        if not options or word == "-" or not word.startswith("-"):
            files.append(word)
        elif word == "--":
            options = False
        elif word.startswith("--"):
            name, value, _ = word[2:].partition("=")
            # (value: the "=" that gives one, an empty one too)
            named = [long for long in CAT_LONG if long == name] or [long for long in CAT_LONG if long.startswith(name)]
            if len(named) != 1:
                return ("is ambiguous" if named else "unrecognized option"), word, files
            if value:
                return "doesn't allow an argument", word, files
            if named[0] in CAT_ENDS:
                return named[0], word, files
        elif any(letter not in CAT_LETTERS for letter in word[1:]):
            return "invalid option", word, files
    return None, None, files


class _Judge:
    """What the kernel makes of the package's programs in one folder of a
    run: find(name) is the file of the package a path of the extraction
    folder names (None: none), head(member, size) its first size bytes (or
    all of a shorter one; None: it cannot be read, which the check of the
    package's files names), folder(name) whether a path of the extraction
    folder is a folder there. What starts only on some servers' kernels is
    kept in notes. words: what the command gives its program after its
    name (the kernel gives them to a script's interpreter after the
    script's path)."""

    def __init__(self, find: Callable[[str], Optional[str]], head: Callable[[str, int], Optional[bytes]],
                 servers: tuple, folder: Callable[[str], bool] = lambda name: False, words: tuple[str, ...] = ()):
        self.find, self.head, self.servers, self.folder = find, head, servers, folder
        self.words = words
        # the script whose lines shell_lines asks about
        self.script_text = b""
        self.notes: list[str] = []

    def problem(self, member: str, depth: int = 0, restarts: int = 0) -> Optional[str]:
        """Why the kernel does not start the file of the package (the rest
        of a line after "names 'x', "), or what it starts fails in every
        run on some server; None where it starts on every server. depth:
        how many scripts the kernel has started before it in the chain;
        restarts: how many times env started a script of the chain afresh."""
        head = self.head(member, KERNEL_READ)
        if head is None:
            return None
        start = first_line(head)
        if start.elf:
            return self.elf_program(member)
        if start.refused is not None:
            return self.refused(start)
        line = shown(start.line)
        if b"\r" in start.interpreter:
            return (f"which begins {line}: its \"#!\" line ends in a carriage return (the file was saved with CRLF "
                    f"line ends), which the kernel takes as part of the interpreter's name, "
                    f"{shown(start.interpreter)}, and no server has a program of that name (\"{NO_SUCH_FILE}\"), "
                    f"{not_started()}; save it with LF line ends")
        if start.argument is not None and b"\r" in start.argument:
            return (f"which begins {line}: its \"#!\" line ends in a carriage return (the file was saved with CRLF "
                    f"line ends), and the kernel starts {shown(start.interpreter)} with the argument "
                    f"{shown(start.argument)}, carriage return and all (and the interpreter reads every line of the "
                    f"file with its carriage return); save it with LF line ends")
        return self.interpreter(member, start, line, depth, restarts)

    def elf_program(self, member: str) -> Optional[str]:
        """What of an ELF program the kernel of a supported server does not
        start: one for another machine or class than x86-64's (a 32-bit
        x86 program with a loader no server has; a static one starts only
        where the kernel takes 32-bit programs: a note)."""
        head = self.head(member, ELF_HEAD)
        start = elf_start(head) if head is not None else ElfStart()
        # x86-64's own programs and x32's: their type and loader
        own = program_start.problem(self.head, member, [server.name for server in self.servers], server_path,
                                    self.find, not_started)
        if own is not None or start.machine is None:
            return own
        if start.machine != MACHINES[EM_386]:
            return (f"which is an ELF program for {start.machine}, not for x86-64: the kernel does not start it "
                    f"(\"{EXEC_FORMAT}\"), {not_started()}; build it for x86-64")
        if start.interpreter is not None:
            # no minimal Debian 11, 12 or 13 root has a 32-bit C library
            # or its loader (measured)
            return (f"which is an ELF program for {start.machine} (ELFCLASS32) that needs the loader "
                    f"{shown(start.interpreter)}, which no supported server has (a minimal server has no 32-bit C "
                    f"library): the kernel does not start it (\"{NO_SUCH_FILE}\"; \"{EXEC_FORMAT}\" on a kernel that "
                    f"takes no 32-bit programs), {not_started()}; build it for x86-64")
        self.notes.append(f"which is a static ELF program for {start.machine} (ELFCLASS32, no loader): it starts "
                          f"only where the server's kernel takes 32-bit programs (IA32 emulation; a kernel built "
                          f"without it, or started with ia32_emulation=0, does not start it, \"{EXEC_FORMAT}\"); "
                          f"build it for x86-64")
        return None

    @staticmethod
    def refused(start: Start) -> str:
        if start.line.startswith(BYTE_ORDER_MARK):
            return ("which begins with a UTF-8 byte-order mark before its \"#!\" line: the kernel takes a \"#!\" "
                    f"line only at a file's first byte and does not start it (\"{EXEC_FORMAT}\"), and the package "
                    f"program starts a command's program itself, with no shell to run it otherwise, {not_started()}; "
                    f"save it without the mark")
        if not start.line:
            return ("which is neither an ELF program nor a script beginning with a \"#!\" line: the kernel does not "
                    f"start it (\"{EXEC_FORMAT}\"), and the package program starts a command's program itself, "
                    f"with no shell to run it otherwise, {not_started()}; begin it with \"#!/bin/sh\" (or the line of "
                    f"the interpreter it is for)")
        return (f"which begins {shown(start.line)}, where {start.refused.removeprefix('it ')}: the kernel does not "
                f"start it (\"{start.error}\"), {not_started()}")

    def interpreter(self, member: str, start: Start, line: str, depth: int, restarts: int) -> Optional[str]:
        """What of the interpreter a "#!" line names a server lacks, or
        what it makes of the script otherwise than its maker wrote it."""
        name = start.interpreter.decode("utf-8", "surrogateescape")
        if not name.startswith("/"):
            return self.perl_again(start, name, line) or self.package_program(
                name, f"whose \"#!\" line ({line}) names {shown(start.interpreter)}", "the kernel", depth, restarts)
        if server_folder(name) is None:
            return (f"whose \"#!\" line ({line}) names {shown(start.interpreter)}, a path whose \"..\" component "
                    f"follows a folder the checker does not know on every server (the kernel takes it after each "
                    f"server's own links): name the interpreter by its own path")
        if server_folder_itself(name):
            return (f"whose \"#!\" line ({line}) names {shown(start.interpreter)}, a folder on every server: the "
                    f"kernel does not start it (\"{PERMISSION_DENIED}\"), {not_started()}")
        without = lacking(name, self.servers)
        if without:
            return (f"whose \"#!\" line ({line}) needs {shown(start.interpreter)}, which {', '.join(without)} "
                    f"{'does' if len(without) == 1 else 'do'} not have{self.unmeasured(name)}: a server without it "
                    f"cannot start it (\"{NO_SUCH_FILE}\"{self.unmeasured_errors(name)}), "
                    f"{not_started('on such a server')}{self.where_it_is(name, start)}")
        if posixpath.basename(name) == "env":
            return self.env_program(member, start, line, depth, restarts)
        if posixpath.basename(server_path(name)) in NO_INTERPRETERS:
            return self.no_interpreter(posixpath.basename(server_path(name)), start, line)
        problem = self.option_words(name, start, line) or self.shell_argument(name, start, line)
        if problem is not None:
            return problem
        shell = shell_name(server_path(name))
        return None if shell is None else self.shell_lines(member, start, line, shell, name, start.argument)

    def no_interpreter(self, program: str, start: Start, line: str) -> Optional[str]:
        """A "#!" line that names a program of the servers that reads no
        script (NO_INTERPRETERS): what it makes of the words the kernel
        gives it, the "#!" argument, the script's path and the command's
        words after its name, as measured in the minimal Debian 11, 12 and
        13 roots; never asked (it would print or wait, not answer)."""
        given = [shown(word) for word in ([start.argument] if start.argument is not None else [])]
        given += ["the script's path"] + [shown(word.encode("utf-8", "surrogateescape")) for word in self.words]
        begins = f"whose \"#!\" line ({line}) names {shown(start.interpreter)}, which reads no script"
        if program == "yes":
            return (f"{begins}: the kernel starts it with {', '.join(given)} as its words, which yes prints again "
                    f"and again, so the command never ends until its time limit (measured in the minimal Debian 11, "
                    f"12 and 13 roots); name the script's interpreter on its \"#!\" line")
        if program == "sleep":
            return (f"{begins}: the kernel starts it with {', '.join(given)} as its words, and sleep takes the "
                    f"script's path as a time interval (\"invalid time interval\", exit status 1), so the command "
                    f"fails in every run (measured in the minimal Debian 11, 12 and 13 roots); name the script's "
                    f"interpreter on its \"#!\" line")
        words = ([start.argument.decode("utf-8", "surrogateescape")] if start.argument is not None else []) + [
            *self.words]
        ends, word, files = cat_words(words)
        fails = f"(\"{ends}\", exit status 1), so the command fails in every run"
        if word is not None and ends not in CAT_ENDS:
            return (f"{begins}: the kernel starts it with {', '.join(given)} as its words, and cat takes "
                    f"{shown(word.encode('utf-8', 'surrogateescape'))} for an option it does not have {fails} "
                    f"(measured in the minimal Debian 11, 12 and 13 roots); name the script's interpreter on its "
                    f"\"#!\" line")
        missing = [file for file in files if file != "-" and self.find(file) is None]
        if word is None and missing:
            return (f"{begins}: the kernel starts it with {', '.join(given)} as its words, and cat takes "
                    f"{shown(missing[0].encode('utf-8', 'surrogateescape'))} as a file to print, which the extraction "
                    f"folder lacks (\"{NO_SUCH_FILE}\", exit status 1), so the command fails in every run (measured "
                    f"in the minimal Debian 11, 12 and 13 roots); name the script's interpreter on its \"#!\" line")
        does = (f"cat takes {shown(word.encode('utf-8', 'surrogateescape'))}, prints its {ends} and ends with exit "
                f"status 0" if word is not None else "cat prints the script and ends with exit status 0")
        self.notes.append(f"{begins}: the kernel starts it with {', '.join(given)} as its words, and {does}, so none "
                          f"of its commands runs (measured in the minimal Debian 11, 12 and 13 roots); name the "
                          f"script's interpreter on its \"#!\" line")
        return None

    def perl_again(self, start: Start, name: str, line: str) -> Optional[str]:
        """A script whose "#!" line names a shell script of the package
        that starts perl on it: perl reads the script's own "#!" line, and
        where it says neither "perl" nor "indir", perl starts the
        interpreter it names in its place (perlrun: "If the #! line does not
        contain the word "perl" nor the word "indir", the program named
        after the #! is executed instead of the Perl interpreter"), the
        wrapper again, which starts perl again (measured in the minimal
        Debian 11, 12 and 13 roots: the command runs to its time limit).
        Read from the wrapper's lines, not asked: perl would start the
        program the line names."""
        if b"perl" in start.line or b"indir" in start.line:
            return None
        wrapper = self.find(name)
        head = self.head(wrapper, SCRIPT_READ) if wrapper is not None else None
        inner = first_line(head) if head is not None else None
        if inner is None or inner.interpreter is None or shell_name(
                posixpath.basename(inner.interpreter.decode("utf-8", "surrogateescape"))) is None:
            return None
        text = head.split(b"\0", 1)[0]
        for _, command, _ in interpreter_questions.command_lines(text):
            words = command.split()
            words = words[1:] if words[:1] == [b"exec"] else words
            if words and interpreter_questions.family(words[0].decode("utf-8", "surrogateescape")) == "perl":
                return (f"whose \"#!\" line ({line}) names the package's {wrapper}, a shell script that starts perl "
                        f"({shown(command)}) on it: perl reads the script's own \"#!\" line, which says neither "
                        f"\"perl\" nor \"indir\", and starts the program it names in its place, the wrapper again, "
                        f"so the command never ends until its time limit; name perl on the \"#!\" line "
                        f"(\"#!/usr/bin/perl\")")
        return None

    def unmeasured(self, path: str) -> str:
        if measured(path, self.servers):
            return ""
        return f" (the servers' programs are known in the folders of a run's PATH alone, {RUN_PATH})"

    def unmeasured_errors(self, path: str) -> str:
        if measured(path, self.servers):
            return ""
        return f"; \"{PERMISSION_DENIED}\" where it is a folder or a file without the execute bit"

    def where_it_is(self, path: str, start: Start) -> str:
        """What the interpreter a server lacks makes of the "#!" line's
        argument where a server has it: the failure this machine's answers
        with, or nothing."""
        if start.argument is None or not any(blank in start.argument for blank in BLANKS):
            return ""
        answer = interpreter_questions.option_answer(path, start.argument)
        if not answer.asked or answer.status == 0:
            return ""
        return (f"; where a server has it, it fails too: the kernel gives it the argument {shown(start.argument)} as "
                f"one word, and asked so, this machine's {path} answers {self.said(answer.said)} and ends with a "
                f"failure")

    @staticmethod
    def said(answer: Optional[str]) -> str:
        return shown((answer or "").encode("utf-8", "surrogateescape"))

    def option_words(self, path: str, start: Start, line: str) -> Optional[str]:
        """A "#!" argument of more than one word, which the kernel gives
        the interpreter as one word, in which the blank is none: what the
        checking machine's interpreter of that path answers to the argument
        vector the kernel gives it (interpreter_questions.option_answer;
        where a shell cannot be asked, what dash and bash answer). A shell
        takes a word that is no option as the name of a file to run."""
        if start.argument is None or not any(blank in start.argument for blank in BLANKS):
            return None
        shell = shell_name(server_path(path))
        who = "the shell" if shell is not None else "the interpreter"
        if shell is not None and not start.argument.startswith((b"-", b"+")):
            # no option: the shell takes the word as the script to read
            return (f"whose \"#!\" line ({line}) gives {shown(start.interpreter)} the argument "
                    f"{shown(start.argument)}: the kernel gives the shell everything after the interpreter's name "
                    f"as one word, which it takes as the name of the script to read, a file the extraction folder "
                    f"lacks (\"Can't open\"), so the command fails in every run")
        answer = interpreter_questions.option_answer(path, start.argument)
        if answer.asked and answer.status == 0 or not answer.asked and not answer.measured and shell is None:
            return None
        said = (f"asked so, this machine's {path} answers {self.said(answer.said)} and ends with a failure"
                if answer.asked else
                f"not asked (the argument names code or a file), every server's {posixpath.basename(path)} answers "
                f"{self.said(answer.said)} and ends with a failure (measured in the minimal Debian 11, 12 and 13 "
                f"roots)" if answer.measured else
                f"a shell answers so (dash, Debian's sh: \"Illegal option -\"; bash: \"invalid option\"), which this "
                f"machine's {path} could not be asked")
        remedy = ("give the options as one word (\"-eu\") or on a line of their own (\"set -e -u\")"
                  if shell is not None else
                  "load modules in the script itself (\"use strict;\"): perl takes no -M, -m, -x, -d, -e or -E on its "
                  "\"#!\" line" if answer.measured and interpreter_questions.family(path) == "perl" else
                  "give the words through env, which splits them (" +
                  shown(b"#!/usr/bin/env -S " + start.interpreter + b" " + start.argument) + ")")
        return (f"whose \"#!\" line ({line}) gives {shown(start.interpreter)} the argument {shown(start.argument)}: "
                f"the kernel gives {who} everything after the interpreter's name as one word, which it takes "
                f"as one word of options, the blank in it being none: {said}, so the command fails in every run; "
                f"{remedy}")

    @staticmethod
    def shell_argument(path: str, start: Start, line: str) -> Optional[str]:
        """A shell's "#!" argument that takes the next word, the script's
        path, as code (-c: the script starts itself again, and again) or
        as bash's start-up file (--rcfile, --init-file: the script is not
        read as a script); decided from the shells' documented rules
        (measured in the minimal Debian 11, 12 and 13 roots), never asked:
        the shell would run the script."""
        shell = shell_name(server_path(path) if path.startswith("/") else path)
        argument = start.argument
        if shell is None or argument is None:
            return None
        if SHELL_COMMAND.fullmatch(argument):
            return (f"whose \"#!\" line ({line}) gives {shown(start.interpreter)} the option {shown(argument)}: "
                    f"with -c the shell takes the next word, the script's path, as the command to run, which "
                    f"starts the script again, and that start again, so the command never ends until its time "
                    f"limit; give the options without -c")
        if shell in BASHES and argument in BASH_START_FILE:
            return (f"whose \"#!\" line ({line}) gives {shown(start.interpreter)} the option {shown(argument)}: "
                    f"bash takes the next word, the script's path, as the start-up file of an interactive shell, "
                    f"and the command's words after it as its own options (\"invalid option\") or the script to "
                    f"read, or reads its commands from its input where there are none: the script is not run as a "
                    f"script, so the command fails or does nothing in every run; remove the option")
        return None

    def shell_lines(self, member: str, start: Start, line: str, shell: str, path: str,
                    argument: Optional[bytes]) -> Optional[str]:
        """What the script's shell, started as the kernel starts it, makes
        of lines of the script a server's shell reads otherwise than its
        maker wrote them (interpreter_questions.shell_answer): a line it
        fails on is refused with its words, the first of the others it
        goes on after is noted."""
        script = self.head(member, SCRIPT_READ)
        if script is None or not interpreter_questions.needs_shell(script):
            return None
        self.script_text = script
        verdict = interpreter_questions.shell_answer(path, argument, script, shell in BASHES,
                                                     len(script) >= SCRIPT_READ)
        begins = f"which begins {line}, a script for {shell}"
        if verdict.failed is not None:
            number, text, said, how = verdict.failed
            return f"{begins}, {self.failed_line(number, text, said, how, path, verdict.older_bash)}"
        if verdict.noted is not None:
            number, text, said, how = verdict.noted
            self.notes.append(f"{begins}, {self.noted_line(number, text, said, how, path)}")
        return None

    @staticmethod
    def what_the_line_holds(number: int, text: bytes) -> str:
        if text.startswith(interpreter_questions.BYTE_ORDER_MARK):
            return (f"whose line {number} ({shown(text)}) begins with a UTF-8 byte-order mark, which the shell takes "
                    f"as part of the command's name")
        return (f"whose line {number} ({shown(text)}) ends in a carriage return (the lines below its \"#!\" line "
                f"were saved with CRLF line ends), which the shell takes as part of the line's last word")

    def failed_line(self, number: int, text: bytes, said: str, how: str, path: str, older_bash: bool) -> str:
        """Why a line ends the script (interpreter_questions.ShellVerdict's
        failed)."""
        answer = self.said(said)
        if how == "binary":
            asked = ("this machine's bash is older and runs it, as Debian 11's bash 5.1 does, so the answer is bash "
                     "5.2's" if older_bash else f"asked so, this machine's {path} answers {answer}")
            return (f"whose line {number} ({shown(text)}) holds a NUL byte within the first "
                    f"{interpreter_questions.BASH_SAMPLE} bytes bash reads to tell a binary file: bash 5.2 (Debian 12 "
                    f"and 13) takes the first two lines of a script beginning with \"#!\" for a binary file's where "
                    f"one holds a NUL, and refuses it (\"{interpreter_questions.BASH_BINARY}\", exit status 126; "
                    f"{asked}), so the command fails on those servers; remove the NUL byte")
        if how == "signal":
            measured = (f"{interpreter_questions.SIGNAL_RUNS}: measured in the minimal Debian 11, 12 and 13 "
                        f"roots; " if shell_name(posixpath.basename(path)) in BASHES else "")
            return (f"which {path} does not finish reading: asked to read it without running any command of it "
                    f"(\"-n\"), this machine's {path} ends with {said} before it answers, as the run's shell ends "
                    f"reading the same script ({measured}the script's parentheses nest "
                    f"{interpreter_questions.nesting(self.script_text):,} deep), so the command fails in every run; "
                    f"nest its commands less deep")
        if how == "deep":
            return (f"whose parentheses nest {said} deep: Debian 11's bash 5.1 ends with SIGSEGV reading a script "
                    f"nested deeper than {interpreter_questions.OLDER_BASH_DEEPEST:,} (its parser's stack used up; "
                    f"measured in the minimal Debian 11 root, where Debian 12 and 13's bash 5.2 read it), so the "
                    f"command fails on Debian 11; nest its commands less deep")
        if how == "parse":
            where = f" (its line {number}: {shown(text)})" if text else ""
            remedy = ("save it with LF line ends" if not text or text.endswith(b"\r") else
                      f"mend its line {number}")
            return (f"which {path} does not read as a script: asked to read it without running any command of it "
                    f"(\"-n\"), this machine's {path} answers {answer}{where}, so the script fails before its first "
                    f"command in every run; {remedy}")
        ends = ("the script's last command, so the script ends with that failure" if how == "last" else
                "the shell ends the script there")
        return (f"{self.what_the_line_holds(number, text)}: {LINES_RUN}, as the kernel starts the script, this "
                f"machine's {path} answers {answer} and ends with a failure; {ends}, so the command fails in every "
                f"run; save it with LF line ends")

    def noted_line(self, number: int, text: bytes, said: Optional[str], how: str, path: str) -> str:
        """What a line the shell goes on after does (ShellVerdict's noted)."""
        if how == "data":
            return (f"whose line {number} ({shown(text)}) ends in a carriage return within a here-document's or a "
                    f"quoted string's data, which the command gets with it")
        if how == "asked":
            what = (f"{LINES_RUN}, this machine's {path} answers {self.said(said)} and goes on to the next "
                    f"line" if said is not None else f"{LINES_RUN}, this machine's {path} goes on to the next "
                    f"line")
        else:
            what = "the checker does not run the line to see what its command makes of that word"
        return f"{self.what_the_line_holds(number, text)}: {what}; save it with LF line ends"

    def env_program(self, member: str, start: Start, line: str, depth: int, restarts: int) -> Optional[str]:
        """What of the program env is to start a server lacks: the argument
        the kernel gives env is one word (with -S, env splits it)."""
        argument = start.argument.decode("utf-8", "surrogateescape") if start.argument is not None else None
        found = env_program(argument)
        if found.unread is not None:
            return (f"whose \"#!\" line ({line}) gives env {found.unread}, which the checker does not read: name "
                    f"the interpreter by its path")
        if found.program is None:
            given = "no program" if argument is None else f"{shown(start.argument)}, no program"
            return (f"whose \"#!\" line ({line}) gives env {given}: env takes a NAME=VALUE word as a variable to "
                    f"set and starts the script itself again, which starts env again, so the command never ends "
                    f"until its time limit")
        program = found.program
        word = shown(program.encode("utf-8", "surrogateescape"))
        if any(blank in program for blank in " \t"):
            return (f"whose \"#!\" line ({line}) gives env {shown(start.argument)} as one word (the kernel passes "
                    f"everything after the interpreter's name so), and env looks for a program of that whole name, "
                    f"which no server has: env ends with exit status 127 in every run, and the command fails; name "
                    f"the interpreter by its path")
        if "/" in program and not program.startswith("/"):
            return self.package_program(program, f"whose \"#!\" line ({line}) has env start {word}", "env",
                                        depth, restarts)
        if not program.startswith("/"):
            without = lacking_on_path(program, self.servers, found.path)
        elif server_folder(program) is None:
            without = [server.name for server in self.servers]
        else:
            without = lacking(program, self.servers)
        if without:
            where = "starts" if program.startswith("/") else f"looks for in the run's PATH ({found.path})"
            return (f"whose \"#!\" line ({line}) needs {word}, which env {where} and {', '.join(without)} "
                    f"{'does' if len(without) == 1 else 'do'} not have: on a server without it env ends with exit "
                    f"status 127 (\"env: '{program}': {NO_SUCH_FILE}\"), and the command fails there")
        shell = shell_name(program)
        if shell is None:
            return None
        given = Start(interpreter=program.encode("utf-8", "surrogateescape"),
                      argument=found.arguments[0].encode("utf-8", "surrogateescape") if found.arguments else None)
        return (self.shell_argument(program, given, line)
                or self.shell_lines(member, start, line, shell, program, given.argument))

    def package_program(self, name: str, said: str, starter: str, depth: int, restarts: int) -> Optional[str]:
        """A program a script names by a relative path, which the kernel
        (or env) looks for from the working folder, the extraction folder:
        a file of the package, started as the kernel starts any (env starts
        it afresh: the kernel's count of nested scripts begins again)."""
        member = self.find(name)
        failed = not_started() if starter == "the kernel" else "and env ends with exit status 126 in every run"
        if member is None and self.folder(name):
            return (f"{said}, which {starter} looks for from the working folder, the extraction folder, where it is a "
                    f"folder: it does not start it (\"{PERMISSION_DENIED}\"), {failed}")
        if member is None:
            return (f"{said}, which {starter} looks for from the working folder, the extraction folder, where the "
                    f"package lacks it (\"{NO_SUCH_FILE}\"), "
                    + (not_started() if starter == "the kernel" else "and env ends with exit status 127 in every run"))
        depth, restarts = (0, restarts + 1) if starter == "env" else (depth + 1, restarts)
        if restarts > ENV_RESTARTS:
            return (f"{said}, the package's {member}, in a chain of scripts that env starts again and again, so the "
                    f"command never ends until its time limit")
        head = self.head(member, KERNEL_READ)
        if depth >= NESTED_SCRIPTS and head is not None and first_line(head).interpreter is not None:
            return (f"{said}, the package's {member}, the script {depth + 1} deep in a chain of scripts, deeper "
                    f"than the kernel starts ({NESTED_SCRIPTS} at most): it does not start it (\"Too many levels of "
                    f"symbolic links\"), {not_started()}")
        inner = self.problem(member, depth, restarts)
        return None if inner is None else f"{said}: the package's {member}, {inner}"


def started_programs(rvxconfig: ET.Element, package: Optional[ET.Element] = None
                     ) -> Iterable[tuple[str, str, tuple[str, ...], tuple[str, ...]]]:
    """(where, first word, phases, the words after it) of every program
    RVXConfig.xml names for the package program to start that a run reads:
    the Startfiles and the commands' first words (package: package.xml's
    root, which says whether a run starts the UnInstall plug-in's
    command); a Command gives its program its other words, a Startfile
    those of --passthrough= alone."""
    for where, name, phases, unread, words in plugin_values(rvxconfig, package):
        if not unread and where.endswith((" Command", " Startfile")):
            yield where, name, phases, words


def check_starts(label: str, rvxconfig: Optional[ET.Element], members: set[str],
                 head: Callable[[str, int], Optional[bytes]], servers: tuple,
                 links: Mapping[str, str] = {}, package: Optional[ET.Element] = None) -> bool:
    """Every program RVXConfig.xml names is one the kernel starts on every
    supported server: one line for each that it does not (or whose script
    fails there at its start), naming the commands, what the kernel does
    and what every run then logs; a note for one that starts only on some
    servers' kernels. A program the package lacks, or holds as a link, is
    the payload check's (payload_rules.check_payload)."""
    if rvxconfig is None:
        return True
    phases = run_phases(members, rvxconfig)
    # each run's phase by the folder it runs in (one for both without
    # CopyRequired)
    folder_of = {INVENTORY: phases[0], UPDATE: phases[-1]}
    # (the program's file, the phase whose folder it starts in, the words
    # it is given after its name) -> the elements that name it, with the
    # first word they name it by
    named: dict[tuple, dict[str, str]] = {}
    for where, name, used_by, words in started_programs(rvxconfig, package):
        program = started_program(name)
        for phase_name in dict.fromkeys(folder_of[used].name for used in used_by):
            member = phase_member(folder_of[phase_name], program, members) if program else None
            if member is not None and member not in links:
                named.setdefault((member, phase_name, words), {}).setdefault(where, name)
    lines, notes = {}, {}
    for (member, phase_name, words), wheres in named.items():
        phase = folder_of[phase_name]
        folders = {folder for path in phase.layout for folder in parent_folders(path)}
        judge = _Judge(lambda path, phase=phase: phase_member(phase, path, members), head, servers,
                       lambda path, folders=folders: posixpath.normpath(path) in folders, words)
        problem = judge.problem(member)
        named_as = (f"{', '.join(wheres)} {'names' if len(wheres) == 1 else 'name'} "
                    f"{next(iter(wheres.values()))!r}")
        if problem is not None:
            lines[f"{label}: {named_as}, {problem}"] = None
        for note in judge.notes:
            notes[f"{label}: note: {named_as}, {note}"] = None
    for line in [*lines, *notes]:
        print(line)
    return not lines
