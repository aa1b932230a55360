"""Each server's own verdict on a package's library modules: the loader
of each server's root the kit carries (Debian 11's: the sysroot the kit
links modules against, glibc 2.31; Debian 12's and 13's: from the minimal
roots the project's tests run packages in) starts the kit's module_probe,
a stand-in for the engine, in a scratch copy of the package's extraction
folder (every file a run has there: the ELF objects and the files up to
1 MiB whole, the others with their size alone, and the files the run
wrote there by then, empty), which opens the modules as the engine opens
them in each of a run's starts of it: the inventory's ("-i", its
inventory modules), then the update's ("-u", the inventory modules of
config.xml, then its update modules), each in ascending Priority, each
start in a process of its own with the engine's command line,
immediately bound, and looks up each one's entry in the handle it got, as
the engine does (dlsym). With RVXConfig.xml's CopyRequired, a second
folder stands for the update: the folder after payload/ is moved up, its
files hard links to the inventory's (one file in both, as in a run's one
folder), made again from the inventory's folder as its run left it where
that run changed it. The servers take turns in one copy of these folders,
brought back to how the package left it before each turn: what a watch
on its folders (inotify) saw a run make is removed, and each file it
saw removed, replaced, written, opened for writing or touched is written
again from the package. Where that cannot be (a folder changed, events
lost), or the turns together take longer than TURN_SECONDS, the
servers left each get copies of their own, written anew from the package,
and run at once. Each loader applies every rule it has: the search (the RPATH
of the whole loading chain, LD_LIBRARY_PATH "." and its subfolders,
RUNPATH, $ORIGIN), one copy of a library per name in a process, symbols
with and without versions, what the server's own libraries bind of a
carried file, what it refuses to place in the static TLS or to open (an
executable stack). The folders of the checking machine are kept out of
the search (an audit module), the root's own come after the extraction
folder, standing in for a server's; an installed kit carries the pieces of
each root the probe needs. Its reasons are shown as a run's, one line for
the servers whose loaders say the same: the engine for the probe, the
server's folders for the root's. The audit module gives a loader more
static TLS than the engine has, so what fits in the engine's room is
judged by the rules (library_rules.py), server by server; what a loader
refuses there, the engine's refuses too. Loading a module runs its
load-time code on the checking machine, in the scratch folder, with the
identity of a run's engine: the probe lies there as Runvex.bin, started as
"./Runvex.bin" with the engine's arguments (so /proc/self/exe and argv
lead to it), its loader named relative to that folder, with the
environment a run gives the engine and its debug log on the descriptor
the engine holds it on, as root (a user namespace where the checker runs
as another user and the machine allows one). The probe reports on a FIFO of its own, held
on a descriptor high above those such code takes and opened again where
that code closed it, line by line, so that whatever that code does to
standard output or to the process, the module that ended it is named, a
report lost is said to be lost, and whatever it started is ended with the
probe's process group. Part of validate_package.py.
"""

import contextlib
import ctypes
import dataclasses
import errno
import io
import itertools
import mmap
import os
import select
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import time
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import BinaryIO, Callable, Container, Iterable, Iterator, Mapping, Optional, Sequence

import elf_versions
import payload_rules
import reading_shared
from package_reader import MemberError, zipwriter
from payload_rules import library_module, module_file


def read_words(path: Path) -> dict[str, str]:
    """The words the checker and its probe share (probe-words.txt: "<name>
    <word>" a line, "#" beginning a comment)."""
    words = {}
    for line in path.read_text().splitlines():
        if line and not line.startswith("#"):
            name, _, word = line.partition(" ")
            words[name] = word
    return words


WORDS = read_words(Path(__file__).resolve().with_name("probe-words.txt"))
LOST_STATUS = int(WORDS["lost_status"])

PROBE = "module_probe"
# The engine the probe stands for, in a run's extraction folder, and how a
# run starts it there.
ENGINE = "Runvex.bin"
ENGINE_COMMAND = "./" + ENGINE
AUDIT = "server_folders_audit.so"
LOADER = "lib64/ld-linux-x86-64.so.2"
# The sysroot's loader as the probe's copy names it (its PT_INTERP): a link
# beside the probe's folder, which the kernel finds from that folder.
PROBE_INTERPRETER = "ld-linux-x86-64.so.2"
# The FIFO beside the probe's folder the probe reports on.
REPORT = "report"
# What the loader says of a module whose initial-exec TLS it cannot place.
STATIC_TLS_REFUSAL = "cannot allocate memory in static TLS block"
# What a maker does about what a loader refuses, by its words.
REMEDIES = {
    STATIC_TLS_REFUSAL: " (build it with the TLS model a shared object has by default, global-dynamic)",
    "cannot enable executable stack": " (build it with -Wa,--noexecstack, or end each .S file with .section "
                                      ".note.GNU-stack,\"\",@progbits)"}
# The sysroot's library folders, in the order a Debian server's loader
# searches its own.
SYSROOT_FOLDERS = ("lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu", "lib", "usr/lib")
# What the checker calls the servers the sysroot stands for.
SYSROOT_SERVER = "Debian 11"
# How long the probe may take: a module's load-time code that waits for
# ever is named, not waited for.
PROBE_SECONDS = 120
# How long the servers' turns in the one copy of the run's folders may take
# together, from the first turn's start, before the servers left stop
# waiting their turn and each runs at once in copies of its own: one budget
# for the whole check, so that a module whose loading hangs on any one
# server keeps the check at most this much longer than when every server
# has its copies from the start.
TURN_SECONDS = 2.0
# The folder of the scratch folder that holds the copy of the run's folders
# the servers take turns in.
SHARED_COPY = "servers"
# How often the checker looks whether the probe has ended.
POLL_SECONDS = 0.05
# ... and how often once its standard error is at its end: every writer has
# closed it, so it is ending, and its end comes within moments (the report's
# FIFO never comes to an end: the checker holds it open itself).
ENDING_POLL_SECONDS = 0.001
# The most of the probe's report and of the end of its standard error the
# checker keeps: what a module's code writes there cannot grow its memory.
REPORT_LIMIT = 1 << 20
ERROR_TAIL = 4096
# The first bytes of what the probe's process prints to its standard output
# (the modules' load-time code and ends) that the checker keeps, and the
# most of them a line shows.
PRINTED_KEPT = 4096
PRINTED_SHOWN = 120
PIECE = 1 << 16
# The environment a run gives the engine: the package program's own, as an
# administrator's root shell has it, with LD_LIBRARY_PATH "." (which the
# programs a module starts get too).
RUN_ENVIRONMENT = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
                   "USER": "root", "LOGNAME": "root", "SHELL": "/bin/sh", "LANG": "C",
                   "LD_LIBRARY_PATH": WORDS["run_library_path"]}
# A file of the sysroot's the loader maps code from, as it does the rest.
SYSROOT_LIBC = "lib/x86_64-linux-gnu/libc.so.6"
# The elements of a context, by the run that loads its module.
MODULE_KEYS = ("INV_MODULE", "UPDATE_MODULE")
# How the loader says it found a library nowhere: "<name>" before it.
NOT_FOUND = ": cannot open shared object file"
LARGEST_PRIORITY = 2**32 - 1
# Why the loader cannot map a file of the kit that is empty (an install that
# did not end).
EMPTY = "it is empty"
# A line of a note of the checker's, which fails no check.
NOTE = "note: "
# What the probe's process has beside a run's environment: every symbol the
# engine and the libraries it starts with ask bound at its start (the probe
# takes it out of its environment again before the modules load). A run binds those as they are called, and the engine calls
# into libxml2, and libxml2 into libz, liblzma and ICU, as soon as it reads
# a document: a library of the extraction folder in place of the server's
# that lacks one of those functions ends every run ("symbol lookup error:
# /lib/x86_64-linux-gnu/libxml2.so.2: undefined symbol: inflateReset").
PROBE_ENVIRONMENT = {"LD_BIND_NOW": "1"}
# The probe's folder holds the bytes of every ELF object of the package (the
# loader maps them) and of every other file up to this size (load-time code
# may read a configuration file, Version.txt or a table, in payload/ too); a
# larger file is there with its size alone (a sparse file of zeros), which
# costs neither room nor writing: a verdict its load-time code may owe to
# those zeros says so (stand_ins).
LOAD_TIME_FILE_LIMIT = 1 << 20
# Room the scratch folder's file system keeps beside the probe's files.
ROOM_MARGIN = 1 << 20


@dataclasses.dataclass(frozen=True)
class Loader:
    """The root whose loader and libraries stand for a server's (the
    kit's target sysroot), and the kit's probe and audit module."""
    sysroot: Path
    tools: Path
    server: str = SYSROOT_SERVER   # the servers whose loader and libraries the root's are

    def missing(self) -> Optional[str]:
        """What of it is not there, or None."""
        for path in (self.sysroot / LOADER, self.tools / PROBE, self.tools / AUDIT):
            if not path.is_file():
                return str(path)
        return None

    def unmappable(self) -> Optional[str]:
        """Why the loader cannot map the code of a file of it (the kit or
        its sysroot on a file system mounted noexec), or None."""
        for path in (self.sysroot / LOADER, self.sysroot / SYSROOT_LIBC, self.tools / PROBE, self.tools / AUDIT):
            why = code_unmappable(path)
            if why is not None:
                return f"{path}: {why}"
        return None


class CannotDecide(Exception):
    """Why the probe cannot be run on this machine; its text ends the
    checker's line."""


def code_unmappable(path: Path) -> Optional[str]:
    """Why the loader cannot map the pages of a file as code, or None."""
    try:
        with open(path, "rb") as file:
            mmap.mmap(file.fileno(), 0, flags=mmap.MAP_PRIVATE, prot=mmap.PROT_READ | mmap.PROT_EXEC).close()
        return None
    except OSError as exc:
        try:
            noexec = os.statvfs(path).f_flag & os.ST_NOEXEC
        except OSError:
            noexec = False
        return "its file system is mounted noexec" if noexec else f"its code cannot be mapped ({exc.strerror})"
    except ValueError:
        return EMPTY


def scratch_parents(tools: Path) -> Iterator[Path]:
    """Where the probe's scratch folder may go, in the order tried: the
    temporary folder (TMPDIR), /var/tmp, the user's cache folder, the
    kit's tools folder."""
    yield Path(tempfile.gettempdir())
    yield Path("/var/tmp")
    yield Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
    yield tools


def made(folder: Path) -> Path:
    """The folder, made (for its user alone) where it is not there yet: a
    user's cache folder may not be. Only the folder itself: a folder it
    lies in that is not there (a system user's home that was never made)
    is no place of the checker's to make."""
    try:
        folder.mkdir(mode=0o700, exist_ok=True)
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, f"{folder.parent} does not exist") from None
    return folder


def too_small(folder: Path, room: int) -> Optional[str]:
    """Why a folder's file system has not the room for room bytes more,
    or None."""
    try:
        found = os.statvfs(folder)
    except OSError as exc:
        return exc.strerror
    free = found.f_bavail * found.f_frsize
    return None if free >= room + ROOM_MARGIN else f"{free} bytes free, the probe's files need {room}"


@contextlib.contextmanager
def scratch_folder(tools: Path, room: int = 0) -> Iterator[Path]:
    """A new folder whose files the loader can map as code (a temporary
    folder on a file system mounted noexec is passed over) and whose file
    system has room for room bytes (one too small is passed over), removed
    at the end; CannotDecide when there is none."""
    passed = []
    for parent in scratch_parents(tools):
        try:
            folder = Path(tempfile.mkdtemp(prefix="validate-load-", dir=made(parent)))
        except OSError as exc:
            passed.append(f"{parent} ({exc.strerror})")
            continue
        try:
            (folder / "map-test").write_bytes(b"\0")
            why = code_unmappable(folder / "map-test")
            (folder / "map-test").unlink()
        except OSError as exc:
            why = exc.strerror
        why = why or too_small(folder, room)
        if why is None:
            break
        shutil.rmtree(folder, True)
        passed.append(f"{parent} ({why})")
    else:
        raise CannotDecide(f"there is no folder whose files the loader can map as code and with room for the "
                           f"probe's files: {', '.join(passed)}; set TMPDIR to a folder on a file system not mounted "
                           f"noexec with room for {room + ROOM_MARGIN} bytes")
    try:
        yield folder
    finally:
        shutil.rmtree(folder, True)


def priority(text: Optional[str]) -> int:
    """A context's Priority as the engine reads it: blanks and a "+"
    skipped, the digits that follow (0 without any), at most 2^32-1."""
    text = (text or "").lstrip()
    text = text[1:] if text.startswith("+") else text
    digits = len(text) - len(text.lstrip("0123456789"))
    return min(int(text[:digits]), LARGEST_PRIORITY) if digits else 0


def contexts_in_order(config: ET.Element) -> list[dict[str, Optional[str]]]:
    """The contexts of config.xml a run walks (the first of each Priority),
    in ascending Priority, each as its elements' values by name."""
    contexts: dict[int, dict[str, Optional[str]]] = {}
    for context in config.iter("CONTEXT_TYPE"):
        values = {child.tag: child.get("value") for child in context}
        contexts.setdefault(priority(values.get("Priority")), values)
    return [values for _, values in sorted(contexts.items())]


def engine_order(config: ET.Element, keys: Sequence[str] = MODULE_KEYS) -> list[str]:
    """The library modules of config.xml in the order one run with "-u"
    opens them: the first context of each Priority, in ascending Priority,
    their inventory modules, then their update modules (keys: the module
    elements whose modules the run opens; "-i" opens INV_MODULE's only)."""
    contexts = contexts_in_order(config)
    order = []
    for key in (key for key in MODULE_KEYS if key in keys):
        for values in contexts:
            name = module_file(values.get(key) or "")
            if name and library_module(name) and name not in order:
                order.append(name)
    return order


def engine_lookups(config: ET.Element, keys: Sequence[str] = MODULE_KEYS) -> list[tuple[str, str]]:
    """(module, entry function) of each library module of config.xml in
    the order one run opens them (engine_order), each with the entry the
    engine looks up in it right after it opened it; a module named with
    two entries is there twice."""
    contexts = contexts_in_order(config)
    lookups = []
    for key in (key for key in MODULE_KEYS if key in keys):
        for values in contexts:
            name = module_file(values.get(key) or "")
            lookup = (name, values.get(payload_rules.ENTRY_OF[key]) or "")
            if name and library_module(name) and lookup not in lookups:
                lookups.append(lookup)
    return lookups


def entry_places(config: ET.Element) -> dict[tuple[str, str], tuple[str, str]]:
    """(module, entry) -> where config.xml names the entry and the name of
    the function the engine calls it in its line on a missing one."""
    places = {}
    for where, module, entry in payload_rules.module_entries(config):
        role = ENTRY_ROLES.get(where.rsplit(" ", 1)[-1], "the entry")
        places.setdefault((module, entry), (where, role))
    return places


def later_context_modules(config: ET.Element) -> set[str]:
    """The library modules of config.xml that only contexts after the first
    name: the engine walks the contexts by ascending Priority and stops at
    the first whose modules find every device, so it opens these only
    where the contexts before theirs do not."""
    names = [{module_file(values.get(key) or "") for key in MODULE_KEYS} for values in contexts_in_order(config)]
    return set().union(*names[1:]) - (names[0] if names else set()) - {""}


# How many of the names a module exports a line on a missing entry names.
NAMED_EXPORTS = 10
# What the engine's line calls the function it did not find, by the element
# that names it ("Failed to locate InvInterface() function ...").
ENTRY_ROLES = {"INV_INTERFACE": "InvInterface()", "UPDATE_INTERFACE": "UpdateInterface()"}
# What a line on a module of a later context says of when a run opens it.
LATER_CONTEXT = ("where the contexts before its own do not find every device (the engine walks the contexts by "
                 "ascending Priority and stops at the first whose modules find every device)")


@dataclasses.dataclass
class Verdict:
    """What the probe saw: each module's failure (module -> the loader's
    reason), the module whose loading ended the probe's process or never
    ended (ended: (module, how)), or why the engine would not start at
    all, or how its process ended after it opened every module."""
    failed: dict = dataclasses.field(default_factory=dict)
    ended: Optional[tuple[str, str]] = None
    not_started: Optional[str] = None
    ended_after: Optional[str] = None
    hung: bool = False  # the module's loading did not end within the time limit
    user: Optional[int] = None  # the user id the modules' load-time code ran as
    lost: bool = False  # the probe lost its report (while the module of ended loaded, where one did)
    closed: dict = dataclasses.field(default_factory=dict)  # module -> the engine's descriptor its code closed
    stand_ins: list = dataclasses.field(default_factory=list)  # stand-ins opened: files not as a run has them
    # the stand-ins of larger files whose blocks load-time code may have
    # looked at: the end came without their blocks and not with them
    sparse: list = dataclasses.field(default_factory=list)
    start: Optional["EngineStart"] = None  # how the run started the engine
    missing: dict = dataclasses.field(default_factory=dict)   # (module, entry) -> the loader's reason
    # the first of what the process printed to its standard output as the
    # modules loaded and as it ended (their load-time code)
    printed: bytes = b""


@dataclasses.dataclass
class ProbeRun:
    """How the probe's process ended, with its report and the last line of
    its standard error."""
    report: str
    how: str
    status: Optional[int] = None    # None: killed at the time limit
    error: str = ""
    lost: bool = False              # the probe said that its report was lost
    printed: bytes = b""            # the first of what it printed to its standard output (PRINTED_KEPT)


def place_engine(loader: Loader, folder: Path) -> None:
    """The probe in the folder where a run has the engine, under its name,
    naming as its loader a link beside the folder (point_interpreter; the
    kernel starts a program's loader from the folder it is started in)."""
    engine = folder / ENGINE
    with contextlib.suppress(FileNotFoundError):
        engine.unlink()
    engine.write_bytes(elf_versions.with_interpreter((loader.tools / PROBE).read_bytes(),
                                                     f"../{PROBE_INTERPRETER}"))
    engine.chmod(0o755)


def point_interpreter(loader: Loader, group: Path) -> None:
    """The link in group (beside the run's folders) that the probes there
    start with as their loader: the sysroot's."""
    interpreter = group / PROBE_INTERPRETER
    target = loader.sysroot / LOADER
    try:
        if interpreter.is_symlink() and os.readlink(interpreter) == str(target):
            return
        with contextlib.suppress(FileNotFoundError):
            remove_entry(interpreter)
        interpreter.symlink_to(target)
    except OSError as exc:
        raise CannotDecide(f"the probe's loader cannot be linked in {group}: {exc.strerror}") from None


def whole_file(member: str, size: int) -> bool:
    """Whether the probe's folder holds a file of the package that is no
    ELF object with its bytes (LOAD_TIME_FILE_LIMIT), wherever it lies."""
    return size <= LOAD_TIME_FILE_LIMIT


@dataclasses.dataclass(frozen=True)
class ProbeFiles:
    """How the probe's folder gets the package's files: copy writes a
    file's bytes; size (None: every file is written) gives its size, and
    mapped holds the ELF objects, whose bytes are always written."""
    copy: Callable[[str, BinaryIO], None]
    size: Optional[Callable[[str], int]] = None
    mapped: Container[str] = ()
    spool: Optional["ProbeSpool"] = None   # the scratch folder with the files written as the check read them

    def placeholder(self, member: str) -> Optional[int]:
        """The size of a file the probe's folder holds without its bytes,
        or None when they are written (whole_file)."""
        if self.size is None or member in self.mapped:
            return None
        size = self.size(member)
        return None if whole_file(member, size) else size

    def room(self, layouts: Sequence[Mapping[str, str]]) -> int:
        """The bytes the folders of these layouts take, each file written
        once (write_layout links the others)."""
        members = {member for layout in layouts for member in layout.values()}
        if self.size is None:
            return 0
        return sum(self.size(member) for member in members if self.placeholder(member) is None)


class ProbeFolders:
    """The folders the probes' files are written into, each held open
    (by path, made where missing), and the first file written of each
    member (by its folder's descriptor and its name), which the other
    folders link to: thousands of files are made, linked and removed by
    their name in their folder, not by a path the kernel walks again each
    time. At the end (a context manager) the files it made are removed
    and the folders closed; the folders themselves and whatever else is in
    them are left to the scratch folder's removal."""

    def __init__(self):
        self.descriptors: dict[str, int] = {}
        self.first: dict = {}
        self.files: list[tuple[int, str]] = []
        # each layout's files as write_layout takes them, worked out once
        # for all the servers' folders (by the layout's id, beside it)
        self.plans: dict[int, tuple[Mapping[str, str], list[tuple[str, str, str, Optional[int]]]]] = {}

    def plan(self, layout: Mapping[str, str], files: "ProbeFiles") -> list[tuple[str, str, str, Optional[int]]]:
        """A layout's files: (the folder below the run's folder, name,
        member, the size of a stand-in or None)."""
        known = self.plans.get(id(layout))
        if known is None or known[0] is not layout:
            known = self.plans[id(layout)] = (layout, [(*os.path.split(path), member, files.placeholder(member))
                                                        for path, member in layout.items()])
        return known[1]

    def __enter__(self) -> "ProbeFolders":
        return self

    def __exit__(self, *exc) -> None:
        try:
            self.remove_files()
        finally:
            self.close()

    def remove_files(self) -> None:
        """Removes the names it made (never following a link: one that
        load-time code put in a file's place is removed itself); one
        that is gone or became a folder is left."""
        for at, name in self.files:
            with contextlib.suppress(OSError):
                os.unlink(name, dir_fd=at)
        self.files.clear()

    def close(self) -> None:
        for fd in self.descriptors.values():
            os.close(fd)
        self.descriptors.clear()

    def descriptor(self, top: str, sub: str = "") -> int:
        """The open folder sub of the folder top (a path below it; "" for
        top itself), made with the folders between where missing, none of
        them through a symbolic link."""
        key = f"{top}/{sub}" if sub else top
        fd = self.descriptors.get(key)
        if fd is None:
            if sub:
                parent, name = os.path.split(sub)
                fd = self.made(self.descriptor(top, parent), name)
            else:
                fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            self.descriptors[key] = fd
        return fd

    @staticmethod
    def made(parent: int, name: str) -> int:
        """A folder in the open folder parent, made where it is not there,
        opened; where a file is in the way, the error os.makedirs gives."""
        try:
            os.mkdir(name, dir_fd=parent)
        except FileExistsError as exc:
            in_the_way = exc
        else:
            in_the_way = None
        try:
            return os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent)
        except OSError:
            if in_the_way is not None:
                raise in_the_way from None
            raise


def write_layout(folder: Path, layout: Mapping[str, str], files: ProbeFiles, written: ProbeFolders,
                 first: Optional[dict] = None) -> None:
    """The files of the run's extraction folder (path -> member), put into
    folder as a run has them: a file already written for another folder
    (first: the first written of each member, by default written.first;
    one that load-time code may have changed is not) is a hard link to
    it; never two members to one file,
    which the loader would take for one library. A stand-in
    (ProbeFiles.placeholder) is linked only within one copy's folders
    (keyed by the folder they lie in): whether load-time code opened it is
    watched by its inode, and copies of their own run at once. Every file
    is executable, as the package program leaves it, whatever the umask
    (read without changing it)."""
    masked = masked_bits()
    top = str(folder)
    first = written.first if first is None else first
    for parent, name, member, size in written.plan(layout, files):
        at = written.descriptor(top, parent)
        key = member if size is None else (folder.parent, member)
        if first.get(key) == (at, name):
            continue    # written there as the check read it (ProbeSpool)
        if key in first:
            with contextlib.suppress(OSError):
                source_at, source = first[key]
                os.link(source, name, src_dir_fd=source_at, dst_dir_fd=at, follow_symlinks=False)
                written.files.append((at, name))
                continue
        fd = new_file(at, name, masked)
        written.files.append((at, name))
        try:
            if size is not None:
                os.ftruncate(fd, size)
            else:
                files.copy(member, Unbuffered(fd))
        finally:
            os.close(fd)
        first.setdefault(key, (at, name))


def new_file(at: int, name: str, masked: int) -> int:
    """A file made (or emptied) in the open folder at, executable as the
    package program leaves every file (masked: the bits of 0o755 the umask
    takes away), open for writing."""
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o755, dir_fd=at)
    if masked:
        try:
            os.fchmod(fd, 0o755)
        except OSError:
            os.close(fd)
            raise
    return fd


def masked_bits() -> int:
    """The bits of 0o755 the umask takes away (read without changing it)."""
    umask = os.umask(0o022)
    os.umask(umask)
    return umask & 0o755


class ProbeSpool:
    """The probes' scratch folder, made before the package's files are read
    (with room for its small files), where each small file that is no ELF
    object is written as the check reads it (keep), in the first run's
    folder of the servers' copy at the path a run gives it, instead of
    being held in memory until the probes' folders are written: the bytes
    are written once and never held. A context manager, which removes it
    all; CannotDecide where no folder has the room."""

    def __init__(self, tools: Path, room: int, paths: Mapping[str, str]):
        """paths: member -> its path in the run's folder (run_layout)."""
        self.paths = paths
        self.held = contextlib.ExitStack()
        self.scratch = self.held.enter_context(scratch_folder(tools, room))
        self.written = self.held.enter_context(ProbeFolders())
        self.folder = self.scratch / SHARED_COPY / "run"
        self.folder.mkdir(parents=True)
        self.masked = masked_bits()
        self.placed: dict[str, int] = {}    # member -> its size
        self.failed = False
        self.probed = False     # the probes ran in its folder: its files may be their marks
        # after the probes, the members whose files here the runs touched
        # (RunFolders.touched; None: not known)
        self.touched: Optional[set[str]] = None

    def __enter__(self) -> "ProbeSpool":
        return self

    def __exit__(self, *exc) -> None:
        self.held.close()

    def keep(self, member: str, data: bytes) -> bool:
        """The bytes of a file of the package written where the run's
        folder has it; False where they are not (the check holds them)."""
        path = self.paths.get(member)
        if path is None or self.failed:
            return False
        parent, name = os.path.split(path)
        try:
            at = self.written.descriptor(str(self.folder), parent)
            fd = new_file(at, name, self.masked)
        except OSError:
            self.failed = True
            return False
        self.written.files.append((at, name))
        try:
            Unbuffered(fd).write(data)
        except OSError:
            self.failed = True
            return False
        finally:
            os.close(fd)
        self.written.first[member] = (at, name)
        self.placed[member] = len(data)
        return True

    def holds(self, member: str) -> bool:
        """Whether the bytes of a file of the package are here as the
        package has them: written here, and no probe has run here since, or
        the probes have ended and the watch saw none of them touch it
        (load-time code may have removed, emptied or changed it)."""
        if member not in self.placed:
            return False
        return not self.probed or (self.touched is not None and member not in self.touched)

    def settle(self, touched: Optional[set[str]]) -> None:
        """After the probes: the members whose files here their runs
        touched (None: not known, every file read from the package)."""
        self.touched = touched

    def read(self, member: str) -> bytes:
        """The bytes of a file written here, read back (holds); OSError
        where it cannot be."""
        fd = os.open(self.folder / self.paths[member], os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        with open(fd, "rb") as file:
            return file.read(self.placed[member] + 1)

    def leave_out(self, layout: Mapping[str, str]) -> None:
        """Removes what it wrote that the run's folder does not hold (a
        file no run extracts, or another's at its path)."""
        for member in [member for member in self.placed if layout.get(self.paths[member]) != member]:
            del self.placed[member]
            at, name = self.written.first.pop(member)
            with contextlib.suppress(OSError):
                os.unlink(name, dir_fd=at)


class Unbuffered:
    """A descriptor written to as a file is, each piece at once: the
    probe's small files take no more system calls than their writes."""

    def __init__(self, fd: int):
        self.fd = fd

    def write(self, data: bytes) -> int:
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]
        return len(data)


def ended_how(status: int) -> str:
    """A process's end as a line names it."""
    if status >= 0:
        return f"exit status {status}"
    try:
        name = signal.Signals(-status).name
    except ValueError:
        name = "an unknown signal"
    return f"killed by signal {-status} ({name})"


def as_on_server(reason: str, loader: Loader, folder: Path) -> str:
    """A reason the probe's loader gave, as a maker reads it of a run: the
    scratch folder's paths as paths of the extraction folder (the probe's
    among them, as the engine's), the root's files as the server's, where
    /usr/lib's library folder is /lib's (every supported Debian merges
    /usr, and a run's loader names its libraries by the /lib path its
    cache holds, which the same reason gives on every server)."""
    reason = reason.replace(str(folder) + "/", "")
    reason = reason.replace(f"{loader.sysroot}/{SYSROOT_FOLDERS[1]}/", f"/{SYSROOT_FOLDERS[0]}/")
    return reason.replace(str(loader.sysroot) + "/", "/")


def read_verdict(run: ProbeRun, loader: Loader, folder: Path) -> Verdict:
    """The probe's report as a Verdict, its reasons as a run's
    (as_on_server): a module reported as loading and then neither loaded
    nor failed ended the process (or never ended), unless the probe says
    that its report was lost there."""
    verdict = Verdict(printed=run.printed)
    loading, done = None, False
    for line in run.report.splitlines():
        fields = line.split("\t")
        if fields[0] == WORDS["loading"] and len(fields) == 2:
            loading = fields[1]
        elif fields[0] == WORDS["loaded"] and len(fields) == 2:
            loading = None
        elif fields[0] == WORDS["failed"] and len(fields) == 3:
            verdict.failed[fields[1]] = as_on_server(fields[2], loader, folder)
            loading = None
        elif fields[0] == WORDS["missing"] and len(fields) == 4:
            verdict.missing[(fields[1], fields[2])] = as_on_server(fields[3], loader, folder)
        elif fields[0] == WORDS["user"] and len(fields) == 2 and fields[1].isdigit():
            verdict.user = int(fields[1])
        elif fields[0] == WORDS["closed"] and len(fields) == 3 and fields[2].isdigit():
            verdict.closed[fields[1]] = int(fields[2])
        elif fields == [WORDS["done"]]:
            done = True
    how = as_on_server(run.how + (f": {run.error}" if run.error else ""), loader, folder)
    if not done and run.lost:
        verdict.ended, verdict.lost = (loading, how) if loading is not None else None, True
    elif loading is not None:
        verdict.ended, verdict.hung = (loading, how), run.status is None
    elif not done:
        verdict.not_started = as_on_server(run.error, loader, folder) or run.how
    elif run.status != 0:
        verdict.ended_after = how
    return verdict


def read_piece(fd: int, kept: bytearray, limit: int, tail: bool) -> bool:
    """One piece of what a pipe holds, added to kept (at most limit bytes:
    the first, or with tail the last); False at its end or when it holds
    nothing now."""
    try:
        piece = os.read(fd, PIECE)
    except BlockingIOError:
        return False
    kept += piece
    if len(kept) > limit and tail:
        del kept[:len(kept) - limit]
    elif len(kept) > limit:
        del kept[limit:]
    return bool(piece)


@dataclasses.dataclass(frozen=True)
class EngineStart:
    """How a run starts the engine in a phase: its arguments, the debug log
    it holds while it opens the modules, and the files the run has put
    into the extraction folder by then (name -> what wrote them), which
    the probe's folder holds empty."""
    arguments: tuple[str, ...] = ("-u", "-o", "update.xml")
    log: str = "debug_update.log"
    written: Mapping[str, str] = dataclasses.field(default_factory=dict)
    # where the command redirects (the package program writes its standard
    # output into its Output, the document it then reads): the plug-in, its
    # Command and its Output
    redirect: Optional[tuple[str, str, str]] = None
    # the Startfile a run given --passthrough= starts in the phase
    # (payload_rules.passthrough_start), whose standard output becomes the
    # document the run reads
    passthrough: Optional[tuple[str, str, str]] = None


def engine_starts(rvxconfig: Optional[ET.Element]) -> dict[str, EngineStart]:
    """How a run starts the engine in each phase (payload_rules.INVENTORY,
    UPDATE): as RVXConfig.xml's plug-ins say, the package program's debug
    marker there each time, and for the update what the run wrote before
    it."""
    starts = {}
    for phase in (payload_rules.INVENTORY, payload_rules.UPDATE):
        arguments = tuple(payload_rules.engine_arguments(rvxconfig, phase))
        written = (payload_rules.written_before_update(rvxconfig) if phase == payload_rules.UPDATE else
                   {payload_rules.DEBUG_MARKER: "the package program"})
        holder = payload_rules.engine_command(rvxconfig, phase)
        redirect = ((payload_rules.ENGINE_PLUGINS[phase], holder.findtext("Command", ""), holder.findtext("Output", ""))
                    if holder is not None and holder.get("redirected") else None)
        starts[phase] = EngineStart(arguments, payload_rules.engine_files(rvxconfig, phase)[1], written, redirect,
                                    payload_rules.passthrough_start(rvxconfig, phase))
    return starts


def probe_command(start: EngineStart) -> list[str]:
    """The command line that starts the probe (placed as the engine): the
    one a run starts the engine with."""
    return [ENGINE_COMMAND, *start.arguments]


def write_plan(folder: Path, report: Path, start: EngineStart, lookups: Sequence[tuple[str, str]]) -> None:
    """What the probe is to do in a folder, in the plan file beside it
    (probe-words.txt): where to report, the engine's debug log and the
    modules in order, each with its entry (engine_lookups)."""
    lines = [f"{WORDS['plan_report']}\t{report}", f"{WORDS['plan_log']}\t{start.log}"]
    lines += [f"{WORDS['plan_module']}\t{module}\t{entry}" for module, entry in lookups]
    Path(str(folder) + WORDS["plan_suffix"]).write_text("\n".join(lines) + "\n")


def lost_marker(folder: Path) -> Path:
    """The file the probe makes beside its folder when its report was lost."""
    return Path(str(folder) + WORDS["lost_suffix"])


def write_run_files(folder: Path, written: Iterable[str]) -> list[str]:
    """The files a run has put into the extraction folder (names), empty
    in the probe's, each in place of any file of the package by its name
    (never through a link to another folder's); those that could be
    made."""
    made = []
    for name in written:
        path = folder / name
        if path.parent != folder and not path.parent.is_dir():
            continue
        with contextlib.suppress(OSError):
            path.unlink()
        with contextlib.suppress(OSError):
            path.write_bytes(b"")
            made.append(name)
    return made


class Inotify:
    """An inotify instance, read without waiting, watching some paths each
    for some events (by the key it was given for it); one it cannot watch
    is kept in unwatched."""
    EVENT = struct.Struct("iIII")
    IN_Q_OVERFLOW = 0x4000

    def __init__(self, paths: Mapping[str, object], mask: int):
        """paths: path -> its key."""
        self.keys: dict[int, object] = {}
        self.unwatched = set()
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC) if paths else -1
        for path, key in paths.items():
            wd = libc.inotify_add_watch(self.fd, os.fsencode(path), mask) if self.fd >= 0 else -1
            if wd < 0:
                self.unwatched.add(key)
            else:
                self.keys[wd] = key

    def events(self) -> Iterator[tuple[object, int, str]]:
        """The events since it was last read: (the watched path's key, None
        where events were lost (IN_Q_OVERFLOW), or () for a watch it no
        longer has; the event's mask; the name of the entry of a watched
        folder it happened to, or "")."""
        while self.fd >= 0:
            try:
                events = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return
            at = 0
            while at + self.EVENT.size <= len(events):
                wd, mask, _, size = self.EVENT.unpack_from(events, at)
                name = events[at + self.EVENT.size:at + self.EVENT.size + size].rstrip(b"\0")
                at += self.EVENT.size + size
                key = None if mask & self.IN_Q_OVERFLOW else self.keys.get(wd, ())
                yield key, mask, os.fsdecode(name)

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


class OpenWatch(Inotify):
    """Which of some files any process opens from its making on: the
    probe's stand-ins, whose bytes are not a run's. A file it cannot watch
    counts as opened."""
    IN_OPEN = 0x20

    def __init__(self, paths: Mapping[str, str]):
        """paths: path -> the name a line gives it."""
        super().__init__(paths, self.IN_OPEN)

    def opened(self) -> list[str]:
        """The files opened since (ends the watch)."""
        found = set(self.unwatched)
        for name, mask, _ in self.events():
            if name is None:
                found.update(self.keys.values())
            elif mask & self.IN_OPEN and name != ():
                found.add(name)
        self.close()
        return sorted(found)


def probe_environment(loader: Loader) -> dict[str, str]:
    """The environment a run gives the engine, with what the sysroot's
    loader needs besides (the probe takes it out again before the modules
    load): the sysroot's folders after the extraction folder on its library
    path, the audit module keeping the checking machine's own folders (its
    default ones and those of its cache) out."""
    library_path = ":".join([RUN_ENVIRONMENT["LD_LIBRARY_PATH"]]
                            + [str(loader.sysroot / sub) for sub in SYSROOT_FOLDERS])
    return RUN_ENVIRONMENT | PROBE_ENVIRONMENT | {"LD_LIBRARY_PATH": library_path,
                                                  "LD_AUDIT": str(loader.tools / AUDIT)}


def watch_probe(command: list[str], folder: Path, environment: Mapping[str, str], report: Path) -> ProbeRun:
    """Runs the probe (command: its command line, naming the FIFO report,
    which this makes and holds open for reading and writing, so that the
    probe may open it again and its end is the probe's) in the folder, in
    a session of its own, reading its report and standard error as they
    come, until it ends or its time is up; then everything its modules
    started in its process group is killed, and nothing that still holds
    its descriptors is waited for."""
    os.mkfifo(report, 0o600)
    report_r = os.open(report, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
    error_r, error_w = os.pipe()
    printed_r, printed_w = os.pipe()
    try:
        with open(os.devnull, "rb") as nothing:
            probe = subprocess.Popen(command, cwd=folder, env=environment, stdin=nothing,
                                     stdout=printed_w, stderr=error_w, start_new_session=True)
    except OSError as exc:
        for fd in (report_r, error_r, error_w, printed_r, printed_w):
            os.close(fd)
        raise CannotDecide(f"the probe cannot be started: {exc.filename or command[0]}: {exc.strerror}") from None
    os.close(error_w)
    os.close(printed_w)
    said, error, printed = bytearray(), bytearray(), bytearray()
    pipes = {report_r: (said, REPORT_LIMIT, False), error_r: (error, ERROR_TAIL, True),
             printed_r: (printed, PRINTED_KEPT, False)}
    for fd in pipes:
        os.set_blocking(fd, False)
    deadline = time.monotonic() + PROBE_SECONDS
    try:
        while True:
            ended = os.waitid(os.P_PID, probe.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
            if ended or time.monotonic() >= deadline:
                # What the probe wrote before it ended is in the pipes now;
                # what a process it left writes after is not waited for.
                for fd, (kept, limit, tail) in pipes.items():
                    for _ in range(limit // PIECE + 2):
                        if not read_piece(fd, kept, limit, tail):
                            break
                break
            ready, _, _ = select.select(list(pipes), [], [], POLL_SECONDS if error_r in pipes else
                                        ENDING_POLL_SECONDS)
            for fd in ready:
                kept, limit, tail = pipes[fd]
                if not read_piece(fd, kept, limit, tail):
                    del pipes[fd]
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(probe.pid, signal.SIGKILL)
        probe.wait()
        os.close(report_r)
        os.close(error_r)
        os.close(printed_r)
    lines = error.decode("utf-8", "replace").strip().splitlines()
    text = said.decode("utf-8", "replace")
    if not ended:
        return ProbeRun(text, f"it did not end within {PROBE_SECONDS} s", None, lines[-1] if lines else "",
                        printed=bytes(printed))
    return ProbeRun(text, ended_how(probe.returncode), probe.returncode, lines[-1] if lines else "",
                    printed=bytes(printed))


def run_probe(loader: Loader, runs: Sequence[tuple], files: ProbeFiles) -> list[Verdict]:
    """The probe's verdict on each run's modules, under one server's
    loader (run_probes)."""
    return run_probes([loader], runs, files)[0]


def run_probes(loaders: Sequence[Loader], runs: Sequence[tuple], files: ProbeFiles) -> list[list[Verdict]]:
    """The probe's verdict on each run's modules and their entries (in the
    engine's order, engine_lookups) over its extraction folder (runs:
    (lookups, layout[, EngineStart])), under each server's loader (a list
    of verdicts by loader). The servers take turns in one copy of the
    run's folders (RunFolders), brought back to how the package left it
    before each turn; once the turns together take longer than
    TURN_SECONDS (one budget for the whole check), or a server's load-time
    code left the copy as it cannot be brought back, the servers left each
    get copies of their own, written anew, and run at once. CannotDecide
    when this machine cannot run them."""
    with (probe_ground(loaders[0].tools, files, [layout for _, layout, *_ in runs]) as (scratch, written, files),
          contextlib.ExitStack() as held):

        def probe_run(loader: Loader, copy: RunFolders, number: int, lookups: Sequence[tuple[str, str]],
                      layout: Mapping[str, str], start: EngineStart) -> Verdict:
            folder = copy.folders[number]
            report = folder.parent / (REPORT if number == 0 else f"{REPORT}-run{number}")
            with contextlib.suppress(FileNotFoundError):
                report.unlink()     # the FIFO of a run before (with_blocks)
            try:
                stand_ins = prepare_run(folder, layout, files, start, report, lookups)
            except OSError as exc:
                raise CannotDecide(f"the package's files cannot be written to {folder}: {exc.strerror}") from None
            copy.take_marks()   # the checker's own, before the run's
            watch = OpenWatch(stand_ins)
            run = watch_probe(probe_command(start), folder, probe_environment(loader), report)
            run.lost = lost_marker(folder).exists()
            verdict = read_verdict(run, loader, folder)
            verdict.stand_ins, verdict.start = watch.opened(), start
            return verdict

        def server_runs(server: int, copy: RunFolders) -> list[Verdict]:
            loader, verdicts = loaders[server], []
            for number, (lookups, layout, *more) in enumerate(runs):
                start = more[0] if more else EngineStart()
                verdicts.append(probe_run(loader, copy, number, lookups, layout, start))
                ended = verdicts[-1].ended is not None and not verdicts[-1].hung and not verdicts[-1].stand_ins
                sparse = {path: size for path, member in layout.items()
                          if (size := files.placeholder(member)) is not None} if ended else {}
                if sparse:
                    # an end load-time code may owe to a stand-in it looked
                    # at without opening it (its blocks), which no watch sees:
                    # the run again with the stand-ins' blocks as a run's
                    folder = copy.folders[number]
                    again = (probe_run(loader, copy, number, lookups, layout, start)
                             if with_blocks(folder, sparse) else None)
                    without_blocks(folder, sparse)
                    if again is None or again.ended is None or again.ended[0] != verdicts[-1].ended[0]:
                        verdicts[-1].sparse = sorted(sparse)
                copy.after_run(number, start.log)
            return verdicts

        def own_copy(server: int) -> ServerRuns:
            """A server's probes started in copies of its own, every file
            written anew from the package, none linked to another copy's."""
            copy = held.enter_context(RunFolders.written(scratch / f"server{server}", loaders[server], runs, files,
                                                         written, {}))
            point_interpreter(loaders[server], copy.group)
            return ServerRuns(server_runs, server, copy.watched())

        taken: dict[int, ServerRuns] = {}
        waiting = list(range(len(loaders)))
        shared: Optional[RunFolders] = None
        try:
            shared = held.enter_context(RunFolders.written(scratch / SHARED_COPY, loaders[0], runs, files, written))
            shared.watched()
            deadline = time.monotonic() + TURN_SECONDS   # the turns' one budget
            while waiting:
                server = waiting.pop(0)
                point_interpreter(loaders[server], shared.group)
                taken[server] = ServerRuns(server_runs, server, shared)
                taken[server].join(max(0.0, deadline - time.monotonic()))
                ended = not taken[server].is_alive()
                if not waiting or (ended and taken[server].error is not None):
                    break
                if ended and shared.restored(loaders[server], files, written):
                    continue
                # the servers' load-time code runs at once, or has run there
                for other in waiting:
                    taken[other] = own_copy(other)
                break
        finally:
            for each in taken.values():
                each.join()
            if files.spool is not None and shared is not None:
                # what the runs left of the spool's files, for the checks after the probes
                files.spool.settle(shared.touched())
        return [taken[server].result() for server in sorted(taken)]


@contextlib.contextmanager
def probe_ground(tools: Path, files: ProbeFiles,
                 layouts: Sequence[Mapping[str, str]]) -> Iterator[tuple[Path, ProbeFolders, ProbeFiles]]:
    """Where the probes' folders are written: (the scratch folder, what is
    written there, how the package's files get there). The spool's, where
    the check wrote the small files as it read them and its file system
    has room for the rest; else a scratch folder of its own, with room for
    them all (scratch_folder), where the spool's files are written again."""
    spool = files.spool
    if spool is not None and not spool.failed:
        rest = files.room(layouts) - sum(spool.placed.values())
        if too_small(spool.scratch, rest) is None:
            spool.leave_out(layouts[0])
            spool.probed = True
            yield spool.scratch, spool.written, files
            return
    with scratch_folder(tools, files.room(layouts)) as scratch, ProbeFolders() as written:
        yield scratch, written, dataclasses.replace(files, spool=None)


class ServerRuns(threading.Thread):
    """One server's probes (server_runs), started in a thread of their own;
    their verdicts, or what they raised."""

    def __init__(self, runs: Callable[[int, "RunFolders"], list[Verdict]], server: int, copy: "RunFolders"):
        super().__init__(name=f"server{server}")
        self.runs, self.server, self.copy = runs, server, copy
        self.verdicts: list[Verdict] = []
        self.error: Optional[BaseException] = None
        self.start()

    def run(self) -> None:
        try:
            self.verdicts = self.runs(self.server, self.copy)
        except BaseException as exc:
            self.error = exc

    def result(self) -> list[Verdict]:
        self.join()
        if self.error is not None:
            raise self.error
        return self.verdicts


class RunFolders:
    """One copy of a run's extraction folders, one for each layout (a run
    with the layout of the one before it, no CopyRequired, in that run's
    folder; else the folder after payload/ is moved up), side by side in a
    group folder of their own with the engine in each, beside the link to
    the loader their probes start with (point_interpreter); and a watch on
    each folder of it (inotify), which says what a run's load-time code
    made, removed or changed there: the folder after the move made again
    from the one before it where the run before the move changed that
    (after_run), as in the one folder of a run, and the copy brought back
    to how the package left it before the next server's turn (restored),
    as each server's run starts from the package's files alone."""
    # an entry made, removed, renamed, written, closed after it was opened
    # for writing (a shared mapping's writes come with no event of their
    # own), its times, mode or owner changed; the watched folder itself
    # removed or renamed
    CHANGES = 0x2 | 0x4 | 0x8 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800

    def __init__(self, group: Path, folders: list[Path], layouts: Mapping[Path, Mapping[str, str]],
                 subfolders: Iterable[str]):
        """folders: each run's; layouts: each folder's; subfolders: every
        folder of the copy (its path in the group)."""
        self.group, self.folders = group, folders
        self.layouts = {folder.name: (folder, layout) for folder, layout in layouts.items()}
        self.subfolders = {"", *subfolders}
        self.watch: Optional[Inotify] = None
        self.marks: list[tuple[object, int, str]] = []    # the watch's events read so far
        self.seen: list[tuple[object, int, str]] = []     # ... and since it was watched (touched)
        self.followed = False   # a folder was made again from another (after_run)

    def member(self, path: str) -> tuple[Optional[Path], str, Optional[str]]:
        """What path in the group holds: (its run's folder, the path in it,
        the member; None: the engine), or (None, path, None): none of the
        copy's files."""
        top, _, inside = path.partition("/")
        folder, layout = self.layouts.get(top, (None, {}))
        if folder is None or (inside != ENGINE and inside not in layout):
            return None, path, None
        return folder, inside, layout.get(inside) if inside != ENGINE else None

    def copies(self, member: Optional[str]) -> list[str]:
        """Every path in the group holding the member (None: the engine)."""
        return [f"{name}/{path}" for name, (_, layout) in self.layouts.items()
                for path in ([ENGINE] if member is None else [path for path, which in layout.items()
                                                              if which == member and path != ENGINE])]

    @classmethod
    def written(cls, group: Path, loader: Loader, runs: Sequence[tuple], files: ProbeFiles, written: ProbeFolders,
                first: Optional[dict] = None) -> "RunFolders":
        """The runs' folders written into group (write_layout, first: as
        there), the engine placed in each; CannotDecide where they cannot
        be."""
        folders: list[Path] = []
        layouts: dict[Path, Mapping[str, str]] = {}
        for number, (_, layout, *_) in enumerate(runs):
            if number > 0 and layout is runs[number - 1][1]:
                folders.append(folders[-1])
                continue
            folder = group / ("run" if number == 0 else f"run{number}")
            try:
                folder.mkdir(parents=True, exist_ok=True)   # the spool's holds files already
                write_layout(folder, layout, files, written, first)
                place_engine(loader, folder)
            except (OSError, MemberError) as exc:
                raise CannotDecide(f"the package's files cannot be written to {folder}: "
                                   f"{exc.strerror if isinstance(exc, OSError) else exc}") from None
            except elf_versions.ElfError as exc:
                raise CannotDecide(f"{loader.tools / PROBE}: {exc}; install the kit again") from None
            folders.append(folder)
            layouts[folder] = layout
        inside = str(group) + "/"
        subfolders = (key[len(inside):] for key in written.descriptors if key.startswith(inside))
        return cls(group, folders, layouts, subfolders)

    def __enter__(self) -> "RunFolders":
        return self

    def __exit__(self, *exc) -> None:
        if self.watch is not None:
            self.watch.close()

    def watched(self) -> "RunFolders":
        """The copy with its folders watched from now on."""
        self.watch = Inotify({str(self.group / sub): sub for sub in self.subfolders}, self.CHANGES)
        return self

    def take_marks(self) -> list[tuple[object, int, str]]:
        """The watch's events since it was last read, kept for restored."""
        taken = list(self.watch.events()) if self.watch is not None else []
        self.marks += taken
        self.seen += taken
        return taken

    def touched(self) -> Optional[set[str]]:
        """The members whose files in the copy anything made, removed,
        renamed, wrote, truncated or changed since it was watched (the
        checker's own writing again included); None where the watch cannot
        tell (events lost, a folder of it not watched, removed, renamed or
        changed, or made again from another)."""
        if self.watch is None or self.watch.unwatched or self.followed:
            return None
        self.take_marks()
        members = set()
        for sub, _, name in self.seen:
            if not isinstance(sub, str) or not name:
                return None
            path = f"{sub}/{name}" if sub else name
            if path in self.subfolders:
                return None
            folder, _, member = self.member(path)
            if folder is not None and member is not None:
                members.add(member)
        return members

    def after_run(self, number: int, log: str) -> None:
        """After the probe's run in the folder of run number, whose debug
        log is log: where the next run has a folder of its own (the folder
        after payload/ is moved up) and this run changed its folder beyond
        its log, or the watch cannot tell, that folder made again from this
        one (follow)."""
        folder = self.folders[number]
        following = self.folders[number + 1] if number + 1 < len(self.folders) else folder
        if following == folder:
            return
        changed = self.watch is None or bool(self.watch.unwatched)
        for sub, _, name in self.take_marks():
            if not isinstance(sub, str):
                changed = True      # events lost
                continue
            path = f"{sub}/{name}".strip("/")
            changed = changed or (path.partition("/")[0] == folder.name and path != f"{folder.name}/{log}")
        if changed:
            try:
                self.follow(folder, following)
            except OSError as exc:
                raise CannotDecide(f"the package's files cannot be written to {following}: {exc.strerror}") from None

    def follow(self, before: Path, after: Path) -> None:
        """The folder after the move made again from the one before it as
        its run left it, as the package program moves the content of
        payload/ up: every entry of it a hard link (one file in both, as in
        the run's one folder), payload/'s own up in the folder itself, over
        another where two meet, payload/payload/'s nowhere (moved_away);
        what a run writes before the update comes with prepare_run. The
        copy is not brought back after it (restored)."""
        self.followed = True
        image = payload_rules.IMAGE_FOLDER.rstrip("/")
        remove_entry(after)
        after.mkdir()
        linked_tree(before, after, leave_out=image)
        if (before / image).is_dir():
            linked_tree(before / image, after, leave_out=image)

    def restored(self, loader: Loader, files: ProbeFiles, written: ProbeFolders) -> bool:
        """The copy brought back to how it was written (watched): what was
        made in it removed, each file of it removed, replaced or changed
        written again from the package (with each other name of its member,
        a link to the same file; never through a link); False where that
        cannot be (a folder of it removed, renamed or changed, or made again
        from another, events lost, a folder not watched)."""
        if self.watch is None or self.watch.unwatched or self.followed:
            return False
        made, changed = set(), set()
        for sub, _, name in self.marks + self.take_marks():
            if not isinstance(sub, str) or not name:
                return False    # events lost, or of a watched folder itself
            path = f"{sub}/{name}" if sub else name
            if path in self.subfolders:
                return False
            if path == PROBE_INTERPRETER:
                continue        # pointed at each server's loader in its turn
            folder, _, member = self.member(path)
            if folder is not None:
                changed.update(self.copies(member))
            else:
                made.add(path)
        try:
            for path in sorted(made | changed):
                with contextlib.suppress(FileNotFoundError):
                    remove_entry(self.group / path)
            relinked: dict = {}
            for path in sorted(changed):
                folder, name, member = self.member(path)
                if member is None:
                    place_engine(loader, folder)
                else:
                    write_layout(folder, {name: member}, files, written, first=relinked)
        except (OSError, MemberError, elf_versions.ElfError):
            return False
        # what the checker itself did here since
        self.take_marks()
        self.marks.clear()
        return True


def linked_tree(source: Path, target: Path, leave_out: str = "") -> None:
    """Every entry of the folder source (but leave_out) in the folder
    target: its folders merged with target's, each other entry a hard link
    to it (a symbolic link too, never followed), in place of what target
    has by its name."""
    with os.scandir(source) as entries:
        for entry in entries:
            if entry.name == leave_out:
                continue
            there = target / entry.name
            try:
                found = os.lstat(there).st_mode
            except FileNotFoundError:
                found = None
            folder = entry.is_dir(follow_symlinks=False)
            if found is not None and not (folder and stat.S_ISDIR(found)):
                remove_entry(there)
            if not folder:
                os.link(entry.path, there, follow_symlinks=False)
                continue
            with contextlib.suppress(FileExistsError):
                there.mkdir()
            linked_tree(Path(entry.path), there)


def remove_entry(path: Path) -> None:
    """Removes what is at path, a folder with all it holds, never following
    a link."""
    if stat.S_ISDIR(os.lstat(path).st_mode):
        shutil.rmtree(path)
    else:
        path.unlink()


def prepare_run(folder: Path, layout: Mapping[str, str], files: ProbeFiles, start: EngineStart, report: Path,
                lookups: Sequence[tuple[str, str]]) -> dict[str, str]:
    """The probe's folder made ready for one start of the engine: the
    files the run has written there by then, the plan, no lost marker; the
    stand-ins in it (path -> the name a line gives it), whose opening the
    checker watches."""
    with contextlib.suppress(FileNotFoundError):
        lost_marker(folder).unlink()
    stand_ins = {str(folder / path): path for path, member in layout.items()
                 if files.placeholder(member) is not None}
    # (the package program's marker is as empty in a run)
    stand_ins |= {str(folder / path): path for path in write_run_files(folder, start.written)
                  if path != payload_rules.DEBUG_MARKER}
    write_plan(folder, report, start, lookups)
    return stand_ins


def with_blocks(folder: Path, sparse: Mapping[str, int]) -> bool:
    """The stand-ins of larger files in the probe's folder (path -> size)
    given their blocks, as a run's files have them (posix_fallocate: read
    as zeros still); False where one cannot be (the scratch folder's file
    system lacks the room or cannot)."""
    if too_small(folder, sum(sparse.values())) is not None:
        return False
    for path, size in sparse.items():
        try:
            fd = os.open(folder / path, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            return False
        try:
            os.posix_fallocate(fd, 0, size)
        except OSError:
            return False
        finally:
            os.close(fd)
    return True


def without_blocks(folder: Path, sparse: Mapping[str, int]) -> None:
    """The stand-ins of larger files in the probe's folder sparse again,
    of their size (with_blocks undone)."""
    for path, size in sparse.items():
        with contextlib.suppress(OSError):
            fd = os.open(folder / path, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
            try:
                os.ftruncate(fd, 0)
                os.ftruncate(fd, size)
            finally:
                os.close(fd)


def not_found(reason: str) -> Optional[str]:
    """The library a loader's reason says it found nowhere, or None."""
    name, found, _ = reason.partition(NOT_FOUND)
    return name if found and "/" not in name else None


def loader_problems(loader: Optional[Loader] | Sequence[Loader], config: Optional[ET.Element],
                    layout: Mapping[str, str], copy: Callable[[str, BinaryIO], None],
                    servers_have: Container[str] = (), phases: Optional[Sequence[payload_rules.Phase]] = None,
                    size: Optional[Callable[[str], int]] = None, mapped: Container[str] = (),
                    rvxconfig: Optional[ET.Element] = None, spool: Optional[ProbeSpool] = None) -> Iterator[str]:
    """What each server's loader (loader: one, or one by server) refuses
    of the engine, the library modules config.xml names and the entry
    functions the engine looks up in them (copy: writes the bytes of a
    file of the package), or the module whose load-time code ends the
    engine's process or closes its debug log, but a library every server
    has that the root lacks (servers_have: the hand-written rules judge
    the need of it); a line naming the servers where a loader says the
    same; a line saying it cannot decide when a root, the probe or the
    audit module is missing or this machine cannot run them. No loader (a
    checker outside a kit, as in the project's source folder): nothing.
    phases: the runs of the engine, each in the extraction folder as it is
    then (payload_rules.run_phases; by default one run with "-u" in
    layout); size and mapped: ProbeFiles's; rvxconfig: RVXConfig.xml's
    root as the package program reads it, which says how the engine is
    started in each phase; spool: where the check wrote the small files
    as it read them (ProbeSpool)."""
    loaders = [loader] if isinstance(loader, Loader) else list(loader or ())
    phases = engine_phases(phases or [payload_rules.Phase(payload_rules.UPDATE, layout, MODULE_KEYS)])
    runs = [(phase, engine_lookups(config, phase.module_keys)) for phase in phases] if config is not None else []
    runs = [(phase, lookups) for phase, lookups in runs if lookups]
    starts = engine_starts(rvxconfig)
    if not runs or not loaders:
        return
    undecided = "cannot decide whether a run loads the modules"
    for each in loaders:
        why = kit_unusable(each, undecided)
        if why is not None:
            yield why
            return
    try:
        verdicts = run_probes(loaders, [(lookups, phase.layout, starts[phase.name]) for phase, lookups in runs],
                              ProbeFiles(copy, size, mapped, spool))
    except CannotDecide as exc:
        yield f"{undecided} on this machine: {exc}"
        return
    said: dict[tuple, tuple[list, Callable[[str], str], payload_rules.Phase]] = {}
    later, places = later_context_modules(config), entry_places(config)
    for each, server_verdicts in zip(loaders, verdicts):
        for (phase, lookups), verdict in zip(runs, server_verdicts):
            modules = list(dict.fromkeys(module for module, _ in lookups))
            lines = verdict_lines(verdict, modules, servers_have, later, undecided)
            lines = itertools.chain(lines, entry_lines(verdict, phase.layout, places, copy))
            for key, line in lines:
                if key not in said:
                    said[key] = ([], line, phase)
                if each.server not in said[key][0]:
                    said[key][0].append(each.server)
    for servers, line, phase in said.values():
        text = line(", ".join(servers))
        yield text if text.startswith(NOTE) else phase.problem(text)


def kit_unusable(loader: Loader, undecided: str) -> Optional[str]:
    """The line saying why the probe cannot be run under the loader (a
    file of the kit missing or empty, or on a file system mounted
    noexec), or None."""
    missing = loader.missing()
    if missing is not None:
        return (f"{undecided}: {missing} is missing (the kit's checker opens them with the loader of each server's "
                f"root, which the kit installs beside its tools; install the kit again)")
    unmappable = loader.unmappable()
    if unmappable is not None and unmappable.endswith(f": {EMPTY}"):
        return f"{undecided}: {unmappable} (its install did not end); install the kit again"
    if unmappable is not None:
        return (f"{undecided} on this machine: {unmappable}, from which the loader cannot map code; install the kit "
                f"on a file system not mounted noexec")
    return None


def entry_lines(verdict: Verdict, layout: Mapping[str, str], places: Mapping[tuple[str, str], tuple[str, str]],
                copy: Callable[[str, BinaryIO], None]) -> Iterator[tuple[tuple, Callable[[str], str]]]:
    """The lines on the entry functions the loader did not find where the
    engine looks them up (the handle of the module it opened: the module
    and what it loads, at each symbol's default version), as
    verdict_lines gives them, each with the names the module exports for
    a maker who misspelt one (copy: writes a file's bytes)."""
    for (module, entry), reason in verdict.missing.items():
        where, role = places.get((module, entry), (f"config.xml's {module}", "the entry"))
        member = layout.get(zipwriter.normal_name(module) or "", module)
        yield (("missing", module, entry, reason),
               lambda servers, where=where, entry=entry, member=member, reason=reason, role=role:
               f"{where} names {entry!r}, which {member} does not export on {servers}: the engine looks it up with "
               f"dlsym in the module it opened, and the loader finds it neither there nor in what the module loads "
               f"at its default version ({reason}), so every run that opens the module stops there (\"Failed to "
               f"locate {role} function\"; it exports: {exported_names(member, copy)})")


def exported_names(member: str, copy: Callable[[str, BinaryIO], None]) -> str:
    """The names a module exports, as a line lists them (at most
    NAMED_EXPORTS, none beginning with "_"), one at a version that is not
    its default with that version ("GetFanInventory@V1")."""
    data = io.BytesIO()
    try:
        copy(member, data)
        symbols = elf_versions.dynamic_symbols(data.getvalue())
    except (OSError, MemberError, elf_versions.ElfError):
        symbols = []
    names = sorted({f"{symbol.name}@{symbol.version}" if symbol.hidden and symbol.version else symbol.name
                    for symbol in symbols
                    if symbol.defined and not symbol.absolute and not symbol.name.startswith("_")})
    return ", ".join(names[:NAMED_EXPORTS]) + (", ..." if len(names) > NAMED_EXPORTS else "") or "no function"


def stand_in_names(verdict: Verdict) -> str:
    """The stand-ins load-time code opened, each with what it is."""
    written = verdict.start.written if verdict.start is not None else {}
    return ", ".join(f"{name} (empty: {written[name]} writes it in a run)" if name in written else
                     f"{name} (its size alone, of zeros: the probe holds the bytes of files up to "
                     f"{LOAD_TIME_FILE_LIMIT >> 20} MiB)" for name in verdict.stand_ins)


def engine_phases(phases: Sequence[payload_rules.Phase]) -> list[payload_rules.Phase]:
    """The engine's runs, each in its phase's folder: where one folder
    stands for both phases (no CopyRequired), the inventory's run (its
    inventory modules, started as the inventory starts it) in it too."""
    if len(phases) != 1 or phases[0].name != payload_rules.UPDATE:
        return list(phases)
    inventory = dataclasses.replace(phases[0], name=payload_rules.INVENTORY, module_keys=("INV_MODULE",))
    return [inventory, phases[0]]


def printed_text(printed: bytes) -> str:
    """What the engine's process printed, as a line shows it: escaped, its
    first PRINTED_SHOWN characters."""
    return reading_shared.shown(printed[:PRINTED_SHOWN]) + (" ..." if len(printed) > PRINTED_SHOWN else "")


def printed_line(redirect: tuple[str, str, str], printed: bytes, servers: str) -> str:
    """The line of a command that redirects (redirect: EngineStart's)
    where the engine's process printed to its standard output as the
    modules loaded or as it ended: that text (one line, escaped, its
    first PRINTED_SHOWN characters) becomes part of the document."""
    slot, command, output = redirect
    consequence = next(failed for plugin, key, _, failed in reading_shared.ENGINE_COMMANDS
                       if (plugin, key) == (slot, "cli_to_file"))
    return (f"RVXConfig.xml: Plugin {slot!r} CliToFile Command {command!r} redirects, and "
            f"{payload_rules.engine_printed(printed_text(printed), servers)}: the package program writes that into "
            f"{output!r}, the document it then reads, which it then cannot read, so {consequence}; write the document "
            f"with -o in place of the redirect")


def verdict_lines(verdict: Verdict, modules: list[str], servers_have: Container[str], later: Container[str],
                  undecided: str) -> Iterator[tuple[tuple, Callable[[str], str]]]:
    """The lines of one run's verdict under one server's loader, each with
    what it says in short (the same in another phase's run, or under
    another server's loader: said once) and made of the names of the
    servers where it holds; later: the modules of contexts after the first
    (later_context_modules); undecided: how a line begins that says the
    verdict cannot be had."""
    if verdict.not_started is not None:
        yield (("not started", verdict.not_started),
               lambda servers: f"the engine does not start on {servers} with the package's files in its extraction "
                               f"folder: {verdict.not_started}")
    for module, reason in verdict.failed.items():
        if not_found(reason) in servers_have:
            continue
        remedy = next((remedy for refusal, remedy in REMEDIES.items() if refusal in reason), "")
        yield (("failed", module, reason),
               lambda servers, module=module, reason=reason, remedy=remedy:
               f"config.xml's {module} does not load on {servers} when the engine opens the package's modules in "
               f"its order ({', '.join(modules)}): {reason}{remedy}")
    if verdict.user not in (None, 0):
        yield (("user", verdict.user),
               lambda servers: f"{NOTE}the modules' load-time code ran as user {verdict.user}, not as root as in a "
                               f"run: this machine gives the checker no user namespace in which it is root; the "
                               f"verdict on code that does otherwise as root is the one for that user (check as root "
                               f"for a run's)")
    if verdict.lost:
        module = verdict.ended[0] if verdict.ended is not None else None
        after = modules[modules.index(module) + 1:] if module in modules else []
        yield (("lost", module),
               lambda servers: f"{undecided} on this machine: the probe's report was lost"
               + (f" while the loader opened config.xml's {module}" if module else "")
               + " (load-time code closed the descriptor it reports on or put another file there, and it could not "
                 "open its report again), so what became of "
               + (f"{module} and the modules after it ({', '.join(after)})" if after else
                  f"{module}" if module else "the modules") + " is not known")
        return
    for module, descriptor in verdict.closed.items():
        log = verdict.start.log if verdict.start is not None else "its debug log"
        where = f"a run fails {LATER_CONTEXT}" if module in later else "every run fails"
        yield (("closed", module, descriptor),
               lambda servers, module=module, descriptor=descriptor, log=log, where=where:
               f"config.xml's {module} closes the engine's descriptor {descriptor} on {servers} while the loader "
               f"opens it: the engine holds its debug log ({log}) there, and with it closed the engine's log lines "
               f"go to the next file it opens, its result document, which the package program then cannot read "
               f"(\"The result document ... cannot be read\"): its load-time code must leave the engine's "
               f"descriptors open, else {where}")
    if verdict.ended is not None:
        module, how = verdict.ended
        after = modules[modules.index(module) + 1:] if module in modules else []
        what = "does not return" if verdict.hung else "ends the engine's process"
        where = (f"a run ends there {LATER_CONTEXT}" if module in later else
                 "every run ends there")
        unchecked = f"; the modules after it ({', '.join(after)}) are not checked" if after else ""
        if verdict.stand_ins:
            opened = stand_in_names(verdict)
            yield (("ended", module, how, opened),
                   lambda servers: f"{undecided} on this machine: config.xml's {module} {what} on {servers} while "
                                   f"the loader opens it ({how}), and load-time code opened {opened}, which the "
                                   f"probe's folder does not hold as a run has it: whether a run ends there too is "
                                   f"not known{unchecked}")
            return
        if verdict.sparse:
            # what load-time code learns of a file without opening it (its
            # blocks: none) no watch sees
            held = ", ".join(verdict.sparse) + (", each" if len(verdict.sparse) > 1 else "")
            yield (("ended", module, how, held),
                   lambda servers: f"{undecided} on this machine: config.xml's {module} {what} on {servers} while "
                                   f"the loader opens it ({how}), and the probe's folder holds {held} with its size "
                                   f"alone, of zeros in a file without blocks (the probe holds the bytes of files up "
                                   f"to {LOAD_TIME_FILE_LIMIT >> 20} MiB), which load-time code may have looked at "
                                   f"without opening it (its blocks, by stat): whether a run ends there too is not "
                                   f"known{unchecked}")
            return
        yield (("ended", module, how),
               lambda servers: f"config.xml's {module} {what} on {servers} while the loader opens it ({how}): its "
                               f"load-time code (a constructor) must return for the engine to go on, else "
                               f"{where}{unchecked}"
               + (f" (the engine started as {' '.join(probe_command(verdict.start))})" if verdict.start else ""))
    if verdict.printed and verdict.start is not None and verdict.start.redirect is not None:
        yield (("printed", verdict.start.redirect, verdict.printed),
               lambda servers: printed_line(verdict.start.redirect, verdict.printed, servers))
    if verdict.printed and verdict.start is not None and verdict.start.passthrough is not None:
        engine = payload_rules.started_program(verdict.start.passthrough[1]) == ENGINE
        yield (("passthrough", verdict.start.passthrough, verdict.printed),
               lambda servers: ("" if engine else NOTE) + payload_rules.passthrough_printed_line(
                   verdict.start.passthrough, engine, printed_text(verdict.printed), servers))
    if verdict.ended_after is not None:
        yield (("ended after", verdict.ended_after),
               lambda servers: f"the engine's process ends on {servers} after it opened the package's modules: "
                               f"{verdict.ended_after}")
