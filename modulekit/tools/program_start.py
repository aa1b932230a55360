"""What the kernel and the loader make of a command's x86-64 ELF program
(ELFCLASS64, or x32's ELFCLASS32 with x86-64's machine): whether the kernel
starts it as a program at all (its file type, the x32 ABI, the loader's
name as it reads it), whether the loader it names (PT_INTERP) is there on
each server and is a loader the kernel takes, whether the loader then
loads the program's libraries, and whether a file that names none has code
where the kernel starts it. Part of validate_package.py; script_rules.py
judges the other machines' programs and the scripts.

These are read from the program's headers by the kernel's and the
loader's rules (fs/binfmt_elf.c's load_elf_binary, glibc's rtld), measured
in the minimal roots of Debian 11, 12 and 13, not asked of them: the
kernel answers only by starting the program, and the loader only by
loading and running it, the maker's code.
"""

import functools
import posixpath
import struct
from pathlib import Path
from typing import Callable, Iterable, Mapping, Optional

import elf_versions
import library_rules
import loader_check
from reading_shared import shown

# The first bytes of a program read for its headers and its loader's name
# (where they lie further on, more is read, up to PROGRAM_READ).
HEAD = 4096
PROGRAM_READ = 1 << 20
# The most of a loader the package carries that is read for the versions
# it defines (glibc's is about 200 KiB).
CARRIED_LOADER_READ = 8 << 20
# The name under which a server's C library asks its loader for versions.
LOADER_LIBRARY = "ld-linux-x86-64.so.2"
ELFCLASS32 = 1
# The loaders of x86-64 programs each supported server has, by the path
# the kernel opens (its folders after the servers' merged /lib, /lib64,
# /bin: script_rules.server_path): measured in the minimal roots of Debian
# 11, 12 and 13 (each has /lib -> usr/lib and /lib64 -> usr/lib64).
SERVER_LOADERS = {
    "/usr/lib64/ld-linux-x86-64.so.2": ("Debian 11", "Debian 12", "Debian 13"),
    "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2": ("Debian 11", "Debian 12", "Debian 13"),
    "/usr/lib/x86_64-linux-gnu/ld-2.31.so": ("Debian 11",),
    "/usr/bin/ld.so": ("Debian 12", "Debian 13"),
}
# The folders a path is taken in before the kernel walks it on a server.
MERGED = {"/lib": "/usr/lib", "/lib64": "/usr/lib64", "/bin": "/usr/bin", "/sbin": "/usr/sbin"}
EXEC_FORMAT = "Exec format error"
NO_SUCH_FILE = "No such file or directory"
# What the kernel reads of a loader before it starts a program (an ELF
# header, sizeof(Elf64_Ehdr)), and its answers where the loader's file is
# shorter (elf_read: EIO) or is no x86-64 ELF file (ELIBBAD).
LOADER_HEADER = 64
SHORT_LOADER = "Input/output error"
NO_LOADER = "Accessing a corrupted shared library"


def server_loader_path(walked: str) -> str:
    """A path the kernel walks (script_rules.server_path) with the servers'
    merged folders taken to their place under /usr."""
    top, _, rest = walked[1:].partition("/")
    merged = MERGED.get("/" + top)
    return f"{merged}/{rest}" if merged is not None and rest else walked


def read_start(head: Callable[[int], Optional[bytes]]) -> Optional[elf_versions.ProgramStart]:
    """The program's start as the kernel reads it, from its first bytes
    (head(size): the first size bytes, or all of a shorter file; None: it
    cannot be read), reading further where its headers or its loader's name
    lie beyond HEAD; None where it cannot be read so (a file cut short is
    the package's files' check)."""
    size = HEAD
    while True:
        data = head(size)
        if data is None:
            return None
        try:
            return elf_versions.program_start(data)
        except elf_versions.ElfError:
            if len(data) < size or size >= PROGRAM_READ:
                return None
            size = PROGRAM_READ


def problem(read: Callable[[str, int], Optional[bytes]], member: str, servers: Iterable[str],
            walk: Callable[[str], Optional[str]], find: Callable[[str], Optional[str]],
            failed: Callable[..., str]) -> Optional[str]:
    """Why the kernel or the loader does not start an x86-64 ELF program,
    the package's member, as the rest of a line after "names 'x', "; None
    where it starts, and for an ELF program of another machine (script_
    rules's). read(member, size): the first bytes of a file of the package
    (None where it cannot be read); servers: the supported servers' names;
    walk: an absolute path as the kernel walks it on every server (None
    where it cannot be known); find: the file of the package a path of the
    extraction folder names (None: none); failed(where): what every run,
    or every run where it is given, then logs."""
    def head(size: int) -> Optional[bytes]:
        return read(member, size)

    first = head(HEAD)
    # a little-endian ELF file of either class for x86-64's machine
    if (first is None or len(first) < 20 or first[4] not in (1, 2) or first[5] != elf_versions.ELFDATA2LSB
            or struct.unpack_from("<H", first, elf_versions.E_MACHINE_OFFSET)[0] != elf_versions.EM_X86_64):
        return None
    if first[4] == ELFCLASS32:
        return (f"which is an x32 program (ELFCLASS32 with x86-64's machine, the x32 ABI), not an x86-64 (64-bit) "
                f"one: Debian's kernels start x32 programs only when booted with syscall.x32=y, and kernels built "
                f"without x32 never (\"{EXEC_FORMAT}\"), {failed()}; build it for x86-64 (64-bit, not -mx32)")
    start = read_start(head)
    if start is None:
        return None
    if start.type not in (elf_versions.ET_EXEC, elf_versions.ET_DYN):
        kind = elf_versions.OBJECT_TYPES.get(start.type, f"an ELF object of type {start.type}")
        hint = "; link it into a program" if start.type == elf_versions.ET_REL else ""
        return f"which is {kind}, not a program: the kernel does not start it (\"{EXEC_FORMAT}\"), {failed()}{hint}"
    if start.loader_refused is not None:
        return (f"which names the loader {shown(start.loader)} (its PT_INTERP) by bytes that "
                f"{start.loader_refused}: the kernel does not start it (\"{EXEC_FORMAT}\"), {failed()}; let the "
                f"linker write the loader's name (gcc's default, or -Wl,--dynamic-linker=)")
    if start.loader is not None:
        return (loader_problem(start.loader, servers, walk, find, failed, read)
                or own_name_problem(start, head))
    if start.type == elf_versions.ET_DYN and not start.entry_runs:
        return (f"which is a shared library, not a program: it names no loader (PT_INTERP) and its entry point "
                f"({start.entry:#x}) lies in none of its executable segments, so the kernel starts it where it has "
                f"no code and it ends at once (SIGSEGV, \"Segmentation fault\") in every run; start a program that "
                f"loads it (a static PIE and the loader itself, which start by their own code, are programs)")
    return None


def loader_problem(loader: bytes, servers: Iterable[str], walk: Callable[[str], Optional[str]],
                   find: Callable[[str], Optional[str]], failed: Callable[..., str],
                   read: Callable[[str, int], Optional[bytes]]) -> Optional[str]:
    """Why the loader a program names (PT_INTERP) is not there when a run
    starts it, or does not load the server's C library: a relative name is
    looked up from the working folder, the extraction folder (a loader the
    package carries: carried_loader_problem); an absolute one on the
    server."""
    name = loader.decode("utf-8", "surrogateescape")
    said = f"which names the loader {shown(loader)} (its PT_INTERP)"
    if not name:
        return f"{said}, an empty name: the kernel does not start it (\"{NO_SUCH_FILE}\"), {failed()}"
    if not name.startswith("/"):
        carried = find(posixpath.normpath(name))
        if carried is not None:
            return (not_a_loader(carried, read, said, failed)
                    or carried_loader_problem(shown(loader)[1:-1], carried, read, said))
        return (f"{said}, which the kernel looks for from the working folder, the extraction folder, where the "
                f"package lacks it: the kernel does not start it (\"{NO_SUCH_FILE}\"), {failed()}")
    walked = walk(name)
    if walked is None:
        return None
    servers = list(servers)
    have = SERVER_LOADERS.get(server_loader_path(walked), ())
    without = [server for server in servers if server not in have]
    if not without:
        return None
    every = len(without) == len(servers)
    where = ("no supported server has" if every else
             f"{', '.join(without)} {'does' if len(without) == 1 else 'do'} not have")
    return (f"{said}, which {where}: the kernel does not start it there (\"{NO_SUCH_FILE}\"), "
            f"{failed() if every else failed('on such a server')}; link it "
            f"with the loader every server has, /lib64/ld-linux-x86-64.so.2 (gcc's default)")


@functools.lru_cache(maxsize=None)
def servers_loader_needs(tools: Path = Path(__file__).resolve().parent) -> Mapping[str, frozenset]:
    """The versions each server's C library (libc.so.6) asks of its loader,
    by server, read from the kit's roots of the servers (target-servers:
    Debian 11's sysroot and the newer servers' roots); empty where the kit
    has none (the source folder's checker)."""
    needs = {}
    for loader in library_rules.kit_target(tools).loaders():
        try:
            data = (loader.sysroot / loader_check.SYSROOT_LIBC).read_bytes()
            needs[loader.server] = frozenset(need.version for need in elf_versions.version_needs(data)
                                             if need.library == LOADER_LIBRARY)
        except (OSError, elf_versions.ElfError):
            continue
    return needs


def carried_loader_problem(name: str, member: str, read: Callable[[str, int], Optional[bytes]],
                           said: str) -> Optional[str]:
    """Where a loader the package carries (member, named name, as shown)
    does not load a server's C library: the server's libc.so.6 asks its
    loader for versions the carried one does not define (a loader works
    only with the C library of its own glibc release), read from the
    servers' own C libraries in the kit's roots; None where it does on
    every server the kit has a root of, or where it cannot be read so."""
    data = read(member, CARRIED_LOADER_READ)
    if data is None or len(data) >= CARRIED_LOADER_READ:
        return None
    try:
        defined = elf_versions.library_file(data).versions
    except elf_versions.ElfError:
        return None
    if defined is None:
        return None
    lacking = {server: sorted(needs - defined, key=library_rules.version_key)
               for server, needs in servers_loader_needs().items() if needs - defined}
    if not lacking:
        return None
    first = next(iter(lacking.values()))[0]
    return (f"{said}, the package's {member}, which does not define "
            f"{', '.join(sorted({v for versions in lacking.values() for v in versions}, key=library_rules.version_key))}"
            f", which the C library (libc.so.6) of {', '.join(lacking)} asks of its loader: the loader stops there "
            f"before the program runs (\"{name}: version `{first}' not found (required by "
            f"/lib/x86_64-linux-gnu/libc.so.6)\"), so the command fails on such a server; a loader works only with "
            f"the C library of its own glibc release: name the servers' own, /lib64/ld-linux-x86-64.so.2")


def not_a_loader(member: str, read: Callable[[str, int], Optional[bytes]], said: str,
                 failed: Callable[..., str]) -> Optional[str]:
    """Where the kernel does not take a loader the package carries (member)
    as one: it reads the loader's ELF header first, and refuses a file
    shorter than that ("Input/output error") or one that is no x86-64 ELF
    file ("Accessing a corrupted shared library"), a script too; a file the
    package stores as a symbolic link is one, extracted as a file holding
    the link's text. None where it does take it, or it cannot be read."""
    head = read(member, LOADER_HEADER)
    if head is None:
        return None
    if len(head) < LOADER_HEADER:
        what, error = f"which is {len(head)} bytes long ({shown(head)})", SHORT_LOADER
    elif not elf_versions.is_elf(head):
        what, error = f"which is no ELF file (it begins {shown(head[:24])})", NO_LOADER
    elif struct.unpack_from("<H", head, elf_versions.E_MACHINE_OFFSET)[0] != elf_versions.EM_X86_64:
        what, error = "which is an ELF file of another machine than x86-64", NO_LOADER
    else:
        return None
    return (f"{said}, the package's {member}, {what}: the kernel reads a loader's ELF header ({LOADER_HEADER} bytes) "
            f"before it starts a program, and does not start it (\"{error}\"), {failed()}; a package holding a "
            f"symbolic link has a file of the link's text there; name the servers' own loader, "
            f"/lib64/ld-linux-x86-64.so.2")


def own_name_problem(start: elf_versions.ProgramStart, head: Callable[[int], Optional[bytes]]) -> Optional[str]:
    """Where the loader takes a library the program needs for itself: the
    kernel starts the loader the first PT_INTERP names, and the loader takes
    the name each PT_INTERP holds as its own, the last one's standing
    (glibc's rtld: "We note what name finds us"); a library needed by that
    very name, by the program or by a server's library it loads (measured
    data), is then never loaded, and the program ends before its first
    instruction in every run (measured in the minimal Debian 11, 12 and 13
    roots: "symbol lookup error: ... undefined symbol: __libc_start_main",
    exit status 127, for the C library's name; "version ... not found",
    exit status 1, where a library it loads asks a version of it). None
    where the names agree or no library goes by the last one (the loader's
    own, ld-linux-x86-64.so.2, is no other)."""
    own = start.loader_names[-1] if start.loader_names else None
    if len(start.loader_names) < 2 or own is None or own == start.loader_names[0] or own == LOADER_LIBRARY.encode():
        return None
    data = head(PROGRAM_READ)
    try:
        needs = elf_versions.loaded_needs(data) if data is not None else None
    except elf_versions.ElfError:
        needs = None
    if needs is None:
        return None
    name = own.decode("utf-8", "surrogateescape")
    by = "the program" if name in needs else servers_needing(name, needs)
    if by is None:
        return None
    return (f"which names the loader {shown(start.loader)} (its first PT_INTERP) and {shown(own)} in a later one: "
            f"the kernel starts the first, and the loader takes the last one's name as its own, so it takes "
            f"{name}, which {by} needs, for itself and never loads it: the program ends before its first "
            f"instruction, the loader naming what it lacks (\"symbol lookup error\" or \"version ... not "
            f"found\"), so the command fails in every run; give the program one PT_INTERP")


def servers_needing(name: str, needs: Iterable[str]) -> Optional[str]:
    """Which library of a server's that the program loads (needs, and what
    those need in turn, by the servers' measured data) needs a library of
    the name, as a line says it; None where none does."""
    servers = library_rules.server_libraries()
    waiting, seen = list(needs), set()
    while waiting:
        library = waiting.pop(0)
        if library in seen:
            continue
        seen.add(library)
        for server in servers:
            needed = server.libraries.get(library, {}).get("needs", ())
            if name in needed:
                return f"the server's {library}"
            waiting.extend(needed)
    return None
