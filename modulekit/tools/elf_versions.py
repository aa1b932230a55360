"""What an ELF object needs from the libraries it loads, read from the
object itself (no tool needed): the libraries its dynamic section names
(DT_NEEDED, .dynamic), and the symbol versions: each undefined dynamic
symbol (.dynsym), the version its entry of .gnu.version names, and the
version need of .gnu.version_r that this version is, with the library it
is needed from. This is what the dynamic loader checks before the object
runs: a library the server lacks, or a version its library lacks, stops
the load. Read as a library, an object offers the versions its
.gnu.version_d defines, and the loader takes it only as a shared object
of its own machine.

    needed_libraries(data) -> ["libc.so.6", ...]
    version_needs(data) -> [VersionNeed(library, version, symbols), ...]
    library_file(data) -> LibraryFile(problem, other_machine, versions)
    search_paths(data) -> (DT_RPATH, DT_RUNPATH)
    executable_stack(data) -> why the object asks for an executable stack, or None
    static_tls_block(data) -> TlsBlock(size, align, first_byte) the loader places in static TLS, or None
    with_interpreter(data, path) -> the program's bytes naming another loader (PT_INTERP)
    program_start(data) -> ProgramStart(type, loader, entry_runs, ...) as the kernel starts the program
    loaded_needs(data) -> the DT_NEEDED names the loader reads from the dynamic segment
    dynamic_symbols(data) -> [DynamicSymbol(name, version, defined, ...), ...]
    loaded_strings(data, names) -> the names the object's loaded data holds as whole C strings
"""

import dataclasses
import struct
from typing import Iterable, Optional

ELF_MAGIC = b"\x7fELF"
EM_X86_64 = 62
# Where e_machine lies in the ELF header.
E_MACHINE_OFFSET = 18
ELFCLASS64 = 2
ELFDATA2LSB = 1
ET_REL = 1
ET_EXEC = 2
ET_DYN = 3
SHT_PROGBITS = 1
SHT_STRTAB = 3
SHT_DYNAMIC = 6
SHT_DYNSYM = 11
# The section index of a symbol whose value is absolute.
SHN_ABS = 0xFFF1
SHF_ALLOC = 2
SHT_GNU_VERDEF = 0x6FFFFFFD
SHT_GNU_VERNEED = 0x6FFFFFFE
SHT_GNU_VERSYM = 0x6FFFFFFF
PT_LOAD = 1
PT_DYNAMIC = 2
PT_INTERP = 3
PT_TLS = 7
PT_GNU_STACK = 0x6474E551
# The most bytes the kernel takes as a program's loader's name (PATH_MAX),
# and the fewest (a name and its NUL).
INTERP_MOST = 4096
INTERP_FEWEST = 2
# The flag of a segment's permissions that makes it executable.
PF_X = 1
DT_NULL = 0
DT_NEEDED = 1
DT_RPATH = 15
DT_RUNPATH = 29
DT_FLAGS = 30
# What the loader reads of the dynamic section where an object has no
# section headers.
DT_HASH = 4
DT_STRTAB = 5
DT_SYMTAB = 6
DT_STRSZ = 10
DT_VERSYM = 0x6FFFFFF0
DT_VERDEF = 0x6FFFFFFC
DT_VERDEFNUM = 0x6FFFFFFD
DT_VERNEED = 0x6FFFFFFE
DT_VERNEEDNUM = 0x6FFFFFFF
# An object whose code reaches its thread-local data with the initial-exec
# model: the loader places its TLS block in the static TLS space.
DF_STATIC_TLS = 0x10
# The entries of the dynamic section whose value names a string.
STRING_TAGS = (DT_NEEDED, DT_RPATH, DT_RUNPATH)
DT_FLAGS_1 = 0x6FFFFFFB
# A program built position-independent: glibc's loader (2.30 and later)
# does not load one as a library.
DF_1_PIE = 0x08000000
# The version definition that names the library itself, not a version.
VER_FLG_BASE = 1
# The OS ABIs of e_ident[EI_OSABI] that glibc's loader takes: System V and
# GNU; it refuses an object of any other ("ELF file OS ABI invalid").
EI_OSABI = 7
LOADED_OS_ABIS = (0, 3)
# What an object of each other type is, for the loader that wants a shared
# object (ET_DYN).
OBJECT_TYPES = {0: "an ELF object of no type", 1: "a relocatable object (ET_REL)", 2: "a program (ET_EXEC)",
                4: "a core file (ET_CORE)"}
# The version index of a symbol, without the "hidden" bit.
VERSION_INDEX = 0x7FFF
# The bit of a defined symbol's version index that makes it a version other
# than the default one ("name@VERSION"), which only a reference to that
# version binds to.
VERSION_HIDDEN = 0x8000
# A symbol's binding and type (st_info): the bindings the loader binds
# other objects to, and the types that name no symbol of the program.
STB_GLOBAL = 1
STB_WEAK = 2
STB_GNU_UNIQUE = 10
STT_SECTION = 3
STT_FILE = 4
# The position of st_info in a symbol record of each ELF class.
SYMBOL_INFO_FIELD = {1: 3, 2: 1}


class ElfError(Exception):
    """An object that begins as ELF but cannot be read as one; its text
    says what is wrong."""


@dataclasses.dataclass(frozen=True)
class VersionNeed:
    library: str                # the library it is needed from ("libc.so.6")
    version: str                # "GLIBC_2.30"
    symbols: tuple[str, ...]    # the undefined symbols bound to that version


@dataclasses.dataclass(frozen=True)
class DynamicSymbol:
    """A global, weak or unique symbol of an object's dynamic symbol table."""
    name: str
    version: Optional[str]      # the version it is bound to or defined at; None: none
    defined: bool               # defined by the object, else asked of another
    weak: bool = False          # a weak reference the loader lets stay unresolved
    hidden: bool = False        # defined as a version other than the default one
    library: Optional[str] = None   # undefined with a version: the library its version need names
    absolute: bool = False      # defined with an absolute value (a version's name): no code or data of its own


@dataclasses.dataclass(frozen=True)
class LibraryFile:
    """A file as an x86-64 server's loader takes it where it finds it under
    the name of a library an object needs."""
    problem: Optional[str] = None       # why the loader stops at it; None when it loads it
    other_machine: bool = False         # an object of another machine or class: passed over, the search goes on
    versions: Optional[frozenset] = None  # the versions it defines; None: none, and a need binds by name alone


@dataclasses.dataclass(frozen=True)
class TlsBlock:
    """An object's thread-local block (PT_TLS) as the loader places it."""
    size: int           # p_memsz
    align: int          # p_align (at least 1)
    first_byte: int     # p_vaddr modulo the alignment: where in an aligned place the block begins


@dataclasses.dataclass(frozen=True)
class ProgramStart:
    """What the kernel reads of an ELF file to start it as a program, and
    what the loader it starts reads of the same headers."""
    type: int                   # e_type
    loader: Optional[bytes]     # the name its first PT_INTERP holds (up to a NUL); None: none
    entry_runs: bool            # e_entry lies in a loaded segment the kernel maps executable (PF_X)
    entry: int = 0              # e_entry
    # why the kernel refuses the first PT_INTERP's bytes ("Exec format
    # error"), as a line goes on after "by bytes that ": their number outside
    # 2 to 4096, or their last one no NUL; None where it takes them
    loader_refused: Optional[str] = None
    # the name of each PT_INTERP as the loader reads it (at the segment's
    # address once the program is mapped, up to a NUL), in their order;
    # None for one the loaded segments' file bytes do not hold
    loader_names: tuple = ()


@dataclasses.dataclass(frozen=True)
class _Layout:
    """The record formats of one ELF class and byte order."""
    header: str
    program_header: str
    section: str
    symbol: str
    symbol_fields: tuple[int, int]   # positions of st_name and st_shndx
    dynamic: str                     # d_tag, d_val


_LAYOUTS = {
    1: _Layout("HHIIIIIHHHHHH", "IIIIIIII", "IIIIIIIIII", "IIIBBH", (0, 5), "iI"),
    2: _Layout("HHIQQQIHHHHHH", "IIQQQQQQ", "IIQQQQIIQQ", "IBBHQQ", (0, 3), "qQ"),
}
_BYTE_ORDERS = {1: "<", 2: ">"}


def is_elf(head: bytes) -> bool:
    return head[:4] == ELF_MAGIC


class _Reader:
    def __init__(self, data: bytes):
        self.data = data
        if len(data) < 16 or not is_elf(data):
            raise ElfError("it ends within its identification")
        if data[4] not in _LAYOUTS or data[5] not in _BYTE_ORDERS:
            raise ElfError(f"class {data[4]} or byte order {data[5]} is not one of ELF's")
        self.layout = _LAYOUTS[data[4]]
        self.order = _BYTE_ORDERS[data[5]]
        fields = self.unpack(self.layout.header, 16, "header")
        (self.type, self.machine, _, self.entry, self.phoff, self.shoff, _, _, self.phentsize, self.phnum,
         self.shentsize, shnum, _) = fields
        self.shnum_declared = shnum
        for count, size, layout, what in ((self.phnum, self.phentsize, self.layout.program_header, "program"),
                                          (shnum or self.shoff, self.shentsize, self.layout.section, "section")):
            if count and size < struct.calcsize(self.order + layout):
                raise ElfError(f"its {what} headers of {size} bytes are too short")
        if self.shoff and shnum == 0:
            # more sections than the header counts: the number is in the first one's size
            shnum = self.section(0)[5]
        self.shnum = shnum if self.shoff else 0

    def unpack(self, layout: str, offset: int, what: str) -> tuple:
        fmt = self.order + layout
        size = struct.calcsize(fmt)
        if offset < 0 or offset + size > len(self.data):
            raise ElfError(self.cut_short() or f"its {what} lies outside the file")
        return struct.unpack_from(fmt, self.data, offset)

    def cut_short(self) -> Optional[str]:
        """What of the object lies beyond the end of a file cut short (its
        loaded segments' bytes, its section headers), named by what it is;
        None where everything its headers place lies within the file."""
        end = len(self.data)
        missing = []
        entry = struct.calcsize(self.order + self.layout.program_header)
        if self.phoff + self.phnum * self.phentsize > end:
            missing.append(f"its program headers (bytes {self.phoff} to {self.phoff + self.phnum * self.phentsize})")
        else:
            loads = []
            for i in range(self.phnum):
                fields = struct.unpack_from(self.order + self.layout.program_header, self.data,
                                            self.phoff + i * self.phentsize)
                if fields[0] == PT_LOAD and entry:
                    offset, size = (fields[2], fields[5]) if self.data[4] == ELFCLASS64 else (fields[1], fields[4])
                    if offset + size > end:
                        loads.append(f"the last {offset + size - max(offset, end)} bytes of its loaded segment {i} "
                                     f"(PT_LOAD, bytes {offset} to {offset + size})")
            missing += loads
        section_end = self.shoff + self.shnum_declared * self.shentsize
        if self.shoff and section_end > end:
            missing.append(f"its section headers (bytes {self.shoff} to {section_end})")
        if not missing:
            return None
        return f"the file is cut short: it ends at byte {end}, before {', '.join(missing)}"

    def section(self, index: int) -> tuple:
        """(name, type, flags, addr, offset, size, link, info, addralign,
        entsize) of a section header."""
        return self.unpack(self.layout.section, self.shoff + index * self.shentsize, f"section header {index}")

    def sections(self) -> list:
        """The section headers; of an object without any (the loader reads
        none), those its dynamic segment describes (dynamic_sections)."""
        if self.shnum == 0 and self.phnum:
            return self.dynamic_sections()
        return [self.section(i) for i in range(self.shnum)]

    def dynamic_sections(self) -> list:
        """The sections the loader reads, as headers made from the dynamic
        segment's entries (addresses taken to file offsets through the
        loaded segments): the dynamic section, its string table, the
        dynamic symbol table (its count of symbols from DT_HASH, else up to
        the string table that follows it), the symbol versions, the version
        needs and definitions (each up to the end of its segment in the
        file). Empty without a dynamic segment."""
        headers = self.program_headers()
        dynamic = next((header for header in headers if header["type"] == PT_DYNAMIC), None)
        if dynamic is None:
            return []
        loads = [header for header in headers if header["type"] == PT_LOAD]

        def place(address: int) -> tuple[int, int]:
            """The file offset of an address, and the bytes from there to
            the end of its segment in the file."""
            for load in loads:
                if load["vaddr"] <= address < load["vaddr"] + load["filesz"]:
                    return load["offset"] + address - load["vaddr"], load["vaddr"] + load["filesz"] - address
            raise ElfError(f"its dynamic section names address {address:#x}, which no loaded segment holds")

        entry = self.order + self.layout.dynamic
        table = self.data[dynamic["offset"]:dynamic["offset"] + dynamic["filesz"]]
        values: dict[int, int] = {}
        for offset in range(0, len(table) - struct.calcsize(entry) + 1, struct.calcsize(entry)):
            tag, value = struct.unpack_from(entry, table, offset)
            if tag == DT_NULL:
                break
            values.setdefault(tag, value)
        if DT_STRTAB not in values:
            raise ElfError("its dynamic section names no string table")
        strings = place(values[DT_STRTAB])[0]
        # (name, type, flags, addr, offset, size, link, info, addralign, entsize); 1: the string table
        sections = [(0, SHT_DYNAMIC, 0, dynamic["vaddr"], dynamic["offset"], dynamic["filesz"], 1, 0, 0, 0),
                    (0, SHT_STRTAB, 0, values[DT_STRTAB], strings, values.get(DT_STRSZ, 0), 0, 0, 0, 0)]
        symbol_size = struct.calcsize(self.order + self.layout.symbol)
        count = None
        if DT_SYMTAB in values:
            symbols = place(values[DT_SYMTAB])[0]
            if DT_HASH in values:
                count = self.unpack("I", place(values[DT_HASH])[0] + 4, "symbol hash table")[0]
            elif strings > symbols:
                count = (strings - symbols) // symbol_size
            if count is not None:
                sections.append((0, SHT_DYNSYM, 0, values[DT_SYMTAB], symbols, count * symbol_size, 1, 0, 0,
                                 symbol_size))
        if DT_VERSYM in values and count is not None:
            sections.append((0, SHT_GNU_VERSYM, 0, values[DT_VERSYM], place(values[DT_VERSYM])[0], count * 2, 0, 0,
                             0, 2))
        for tag, number, kind in ((DT_VERNEED, DT_VERNEEDNUM, SHT_GNU_VERNEED),
                                  (DT_VERDEF, DT_VERDEFNUM, SHT_GNU_VERDEF)):
            if tag in values:
                offset, size = place(values[tag])
                sections.append((0, kind, 0, values[tag], offset, size, 1, values.get(number, 0), 0, 0))
        return sections

    def segments(self) -> list[tuple[int, int]]:
        """(p_type, p_flags) of each program header."""
        return [(header["type"], header["flags"]) for header in self.program_headers()]

    def program_headers(self) -> list[dict]:
        """Each program header's fields by name (type, flags, offset,
        vaddr, filesz, memsz, align)."""
        names = (("type", "flags", "offset", "vaddr", "paddr", "filesz", "memsz", "align")
                 if self.data[4] == ELFCLASS64 else
                 ("type", "offset", "vaddr", "paddr", "filesz", "memsz", "flags", "align"))
        return [dict(zip(names, self.unpack(self.layout.program_header, self.phoff + i * self.phentsize,
                                            f"program header {i}"))) for i in range(self.phnum)]

    def has_dynamic_segment(self) -> bool:
        return any(kind == PT_DYNAMIC for kind, _ in self.segments())

    def contents(self, section: tuple, what: str) -> bytes:
        offset, size = section[4], section[5]
        if offset + size > len(self.data):
            raise ElfError(f"its {what} lies outside the file")
        return self.data[offset:offset + size]

    def string(self, table: bytes, offset: int, what: str) -> str:
        end = table.find(b"\0", offset)
        if offset >= len(table) or end < 0:
            raise ElfError(f"a name of its {what} lies outside its string table")
        return table[offset:end].decode("utf-8", "replace")


def is_program(data: bytes) -> bool:
    """Whether an ELF object is a program a run may start: one that names
    its loader (PT_INTERP), or of type ET_EXEC."""
    elf = _Reader(data)
    return elf.type == ET_EXEC or any(kind == PT_INTERP for kind, _ in elf.segments())


def program_start(data: bytes) -> ProgramStart:
    """What the kernel reads of an ELF file to start it as a program (data:
    its first bytes, at least up to its program headers and the name its
    PT_INTERP holds, or the whole file): its type, the loader it names,
    whether its entry point lies in code the kernel maps executable.
    ElfError where those lie beyond data."""
    elf = _Reader(data)
    headers = elf.program_headers()
    loader, refused = None, None
    interps = [header for header in headers if header["type"] == PT_INTERP]
    if interps:
        # the kernel takes the first PT_INTERP (fs/binfmt_elf.c)
        interp = interps[0]
        size = interp["filesz"]
        if not INTERP_FEWEST <= size <= INTERP_MOST:
            # refused before the kernel reads it
            size = min(size, INTERP_MOST)
            refused = (f"number {interp['filesz']}, where the kernel takes {INTERP_FEWEST} to {INTERP_MOST} (a name "
                       f"and the NUL that ends it)")
        if interp["offset"] + size > len(data) and refused is None:
            raise ElfError("the loader's name (PT_INTERP) lies beyond the bytes read")
        named = data[interp["offset"]:interp["offset"] + size]
        loader = named.split(b"\0", 1)[0]
        if refused is None and not named.endswith(b"\0"):
            refused = "do not end with the NUL the kernel asks of the name (its last byte)"
    loads = [header for header in headers if header["type"] == PT_LOAD]
    runs = any(header["flags"] & PF_X and header["vaddr"] <= elf.entry < header["vaddr"] + header["memsz"]
               for header in loads)
    return ProgramStart(elf.type, loader, runs, elf.entry, refused,
                        tuple(_mapped_string(data, loads, interp["vaddr"]) for interp in interps))


def _mapped_string(data: bytes, loads: list, address: int) -> Optional[bytes]:
    """The text at an address of a mapped program, up to a NUL, from the
    file bytes of the loaded segment that holds it; None where none does
    (or the text runs past them)."""
    for load in loads:
        if load["vaddr"] <= address < load["vaddr"] + load["filesz"]:
            start = load["offset"] + address - load["vaddr"]
            end = data.find(b"\0", start, load["offset"] + load["filesz"])
            return data[start:end] if end >= 0 else None
    return None


def loaded_needs(data: bytes) -> list[str]:
    """The libraries a program names in its dynamic segment (DT_NEEDED), as
    the loader reads them: from the segment and the string table its
    entries name, whatever its section headers say. ElfError where they
    lie beyond data."""
    elf = _Reader(data)
    return [name for tag, name in _dynamic_entries(elf, elf.dynamic_sections()) if tag == DT_NEEDED]


def executable_stack(data: bytes) -> Optional[str]:
    """Why the loader gives an x86-64 object an executable stack, or None
    when it does not: its PT_GNU_STACK program header asks for one (PF_X),
    or it has no such header, which on x86-64 counts as asking."""
    stack = [flags for kind, flags in _Reader(data).segments() if kind == PT_GNU_STACK]
    if not stack:
        return "it has no PT_GNU_STACK program header, which on x86-64 asks for one"
    return "its PT_GNU_STACK program header asks for one (PF_X)" if stack[-1] & PF_X else None


def static_tls_block(data: bytes) -> Optional[TlsBlock]:
    """The thread-local block the loader places in the static TLS space
    when it loads the object: its PT_TLS segment, when its dynamic section
    says it uses the initial-exec model (DF_STATIC_TLS); None otherwise."""
    elf = _Reader(data)
    tls = [header for header in elf.program_headers() if header["type"] == PT_TLS]
    if not tls or not any(tag == DT_FLAGS and value & DF_STATIC_TLS for tag, value in _dynamic_entries(elf)):
        return None
    align = max(tls[0]["align"], 1)
    return TlsBlock(tls[0]["memsz"], align, tls[0]["vaddr"] & (align - 1))


def with_interpreter(data: bytes, path: str) -> bytes:
    """A program's bytes naming another loader in its PT_INTERP, the rest
    padded with zeros; ElfError when the program names none or the path
    does not fit in the place of the one it names."""
    interp = [header for header in _Reader(data).program_headers() if header["type"] == PT_INTERP]
    encoded = path.encode() + b"\0"
    if not interp or len(encoded) > interp[0]["filesz"]:
        raise ElfError(f"its PT_INTERP has no room for {path}")
    start, size = interp[0]["offset"], interp[0]["filesz"]
    return data[:start] + encoded.ljust(size, b"\0") + data[start + size:]


def loaded_strings(data: bytes, names: Iterable[str]) -> list[str]:
    """The names that the object's loaded data (its allocated SHT_PROGBITS
    sections: .rodata, .data ...) holds as whole NUL-terminated strings, as
    code passes a name to a lookup (dlsym(handle, "system")); its string
    tables, which name what it imports and defines, are not read. Nothing
    of an object without section headers."""
    elf = _Reader(data)
    loaded = [elf.contents(section, "loaded data") for section in elf.sections()
              if section[1] == SHT_PROGBITS and section[2] & SHF_ALLOC]
    return [name for name in names
            if any(content.startswith(name.encode() + b"\0") or b"\0" + name.encode() + b"\0" in content
                   for content in loaded)]


def machine(data: bytes) -> int:
    """The e_machine of an ELF object (EM_X86_64 for x86-64)."""
    return _Reader(data).machine


def _dynamic_entries(elf: _Reader, sections: Optional[list] = None) -> list[tuple[int, int]]:
    """(d_tag, d_val) of the dynamic section up to DT_NULL, with the names
    of DT_NEEDED entries read from its string table; empty for an object
    without one (a static program). sections: the section headers to find
    it among (the object's own where not given)."""
    sections = elf.sections() if sections is None else sections
    dynamic = next((section for section in sections if section[1] == SHT_DYNAMIC), None)
    if dynamic is None:
        if elf.has_dynamic_segment():
            raise ElfError("it has a dynamic segment but no dynamic section among its sections")
        return []
    if dynamic[6] >= len(sections):
        raise ElfError("its dynamic section names no string table")
    strings = elf.contents(sections[dynamic[6]], "dynamic section's string table")
    entries = elf.contents(dynamic, "dynamic section")
    entry = elf.order + elf.layout.dynamic
    found = []
    for offset in range(0, len(entries) - struct.calcsize(entry) + 1, struct.calcsize(entry)):
        tag, value = struct.unpack_from(entry, entries, offset)
        if tag == DT_NULL:
            break
        found.append((tag, elf.string(strings, value, "dynamic section") if tag in STRING_TAGS else value))
    return found


def needed_libraries(data: bytes) -> list[str]:
    """The libraries the object names in its dynamic section, in their
    order; empty for an object without one (a static program). ElfError
    when the object cannot be read."""
    return [name for tag, name in _dynamic_entries(_Reader(data)) if tag == DT_NEEDED]


def search_paths(data: bytes) -> tuple[Optional[str], Optional[str]]:
    """The object's own search path for the libraries it needs: its
    DT_RPATH and its DT_RUNPATH (each None when it has none). ElfError when
    the object cannot be read."""
    entries = _dynamic_entries(_Reader(data))
    return tuple(next((value for tag, value in entries if tag == wanted), None) for wanted in (DT_RPATH, DT_RUNPATH))


def version_needs(data: bytes) -> list[VersionNeed]:
    """Every version the object needs, with the symbols bound to it; empty
    for an object that needs none (a static program). ElfError when the
    object cannot be read."""
    elf = _Reader(data)
    sections = elf.sections()
    by_type = {}
    for section in sections:
        by_type.setdefault(section[1], section)
    if SHT_DYNSYM not in by_type:
        if elf.has_dynamic_segment():
            raise ElfError("it has a dynamic segment but no dynamic symbol table among its sections")
        return []
    if SHT_GNU_VERNEED not in by_type or SHT_GNU_VERSYM not in by_type:
        return []

    def linked_strings(section: tuple, what: str) -> bytes:
        if section[6] >= len(sections):
            raise ElfError(f"its {what} names no string table")
        return elf.contents(sections[section[6]], f"{what}'s string table")

    verneed = by_type[SHT_GNU_VERNEED]
    needs = _needed_versions(elf, elf.contents(verneed, "version needs"), linked_strings(verneed, "version needs"),
                             verneed[7])

    # The undefined dynamic symbols and the version each is bound to.
    dynsym = by_type[SHT_DYNSYM]
    symbol_size = struct.calcsize(elf.order + elf.layout.symbol)
    symbols = elf.contents(dynsym, "dynamic symbol table")
    symbol_strings = linked_strings(dynsym, "dynamic symbol table")
    versions = elf.contents(by_type[SHT_GNU_VERSYM], "symbol versions")
    bound = {index: [] for index in needs}
    name_field, section_field = elf.layout.symbol_fields
    for number in range(min(len(symbols) // symbol_size, len(versions) // 2)):
        fields = struct.unpack_from(elf.order + elf.layout.symbol, symbols, number * symbol_size)
        index = struct.unpack_from(elf.order + "H", versions, number * 2)[0] & VERSION_INDEX
        if fields[section_field] == 0 and index in bound:
            bound[index].append(elf.string(symbol_strings, fields[name_field], "dynamic symbol table"))
    return [VersionNeed(library, version, tuple(sorted(set(bound[index]))))
            for index, (library, version) in sorted(needs.items())]


def _needed_versions(elf: _Reader, table: bytes, strings: bytes, count: int) -> dict:
    """Version index -> (library, version name) of .gnu.version_r: count
    entries of one library each, chained by their offsets, each with its
    chain of versions."""
    def record(layout: str, offset: int) -> tuple:
        if offset + struct.calcsize(elf.order + layout) > len(table):
            raise ElfError("its version needs lie outside their section")
        return struct.unpack_from(elf.order + layout, table, offset)

    needs = {}
    offset = 0
    for _ in range(count):
        _, versions, file_name, first, following = record("HHIII", offset)
        library = elf.string(strings, file_name, "version needs")
        entry = offset + first
        for _ in range(versions):
            _, _, index, name, next_version = record("IHHII", entry)
            needs[index & VERSION_INDEX] = (library, elf.string(strings, name, "version needs"))
            if not next_version:
                break
            entry += next_version
        if not following:
            break
        offset += following
    return needs


def library_file(data: bytes) -> LibraryFile:
    """The file as the loader of an x86-64 server takes it when it finds it
    under the name of a needed library: a 64-bit little-endian x86-64
    shared object (ET_DYN, not a position-independent program) loads, with
    the versions it defines; an object of another machine or class is
    passed over (the loader reads e_machine first, in its own byte order:
    a 64-bit big-endian object whose e_machine reads so as x86-64's is
    refused, one of another machine passed over); anything else stops the
    load. ElfError when an x86-64 object cannot be read."""
    if not is_elf(data):
        return LibraryFile(problem="it is not an ELF file")
    elf = _Reader(data)
    if data[4] == ELFCLASS64 and struct.unpack_from("<H", data, E_MACHINE_OFFSET)[0] != EM_X86_64:
        return LibraryFile(problem=f"it is an ELF object for another machine than x86-64 (e_machine {elf.machine}, "
                                   f"64-bit)", other_machine=True)
    if data[4] == ELFCLASS64 and data[5] != ELFDATA2LSB:
        return LibraryFile(problem="it is a 64-bit big-endian ELF object, which the loader refuses: \"ELF file data "
                                   "encoding not little-endian\"")
    if data[4] == ELFCLASS64 and data[EI_OSABI] not in LOADED_OS_ABIS:
        return LibraryFile(problem=f"it is an ELF object for another operating system (EI_OSABI {data[EI_OSABI]}), "
                                   f"which the loader refuses: \"ELF file OS ABI invalid\"")
    if data[4] != ELFCLASS64 or data[5] != ELFDATA2LSB or elf.machine != EM_X86_64:
        return LibraryFile(problem=f"it is an ELF object for another machine than x86-64 (e_machine {elf.machine}, "
                                   f"{32 * data[4]}-bit)", other_machine=True)
    if elf.type != ET_DYN:
        return LibraryFile(problem=f"it is {OBJECT_TYPES.get(elf.type, f'an ELF object of type {elf.type}')}, "
                                   f"not a shared object")
    if any(tag == DT_FLAGS_1 and value & DF_1_PIE for tag, value in _dynamic_entries(elf)):
        return LibraryFile(problem="it is a position-independent program, not a shared object")
    return LibraryFile(versions=defined_versions(elf))


def defined_versions(elf: _Reader) -> Optional[frozenset]:
    """The version names .gnu.version_d defines (without the one that
    names the library itself); None without that section."""
    definitions = _version_definitions(elf, elf.sections())
    return None if definitions is None else frozenset(definitions.values())


def _version_definitions(elf: _Reader, sections: list) -> Optional[dict]:
    """Version index -> name of every version .gnu.version_d defines
    (without the one that names the library itself); None without that
    section."""
    verdef = next((section for section in sections if section[1] == SHT_GNU_VERDEF), None)
    if verdef is None:
        return None
    if verdef[6] >= len(sections):
        raise ElfError("its version definitions name no string table")
    table = elf.contents(verdef, "version definitions")
    strings = elf.contents(sections[verdef[6]], "version definitions' string table")

    def record(layout: str, offset: int) -> tuple:
        if offset + struct.calcsize(elf.order + layout) > len(table):
            raise ElfError("its version definitions lie outside their section")
        return struct.unpack_from(elf.order + layout, table, offset)

    versions = {}
    offset = 0
    for _ in range(verdef[7]):
        _, flags, index, names, _, first, following = record("HHHHIII", offset)
        if names and not flags & VER_FLG_BASE:
            versions[index & VERSION_INDEX] = elf.string(strings, record("I", offset + first)[0],
                                                         "version definitions")
        if not following:
            break
        offset += following
    return versions


def dynamic_symbols(data: bytes) -> list[DynamicSymbol]:
    """The object's global, weak and unique dynamic symbols, defined and
    undefined, each with its version: of an undefined one the version need
    it is bound to (with the library), of a defined one the version it is
    defined at. ElfError when the object cannot be read."""
    elf = _Reader(data)
    sections = elf.sections()
    dynsym = next((section for section in sections if section[1] == SHT_DYNSYM), None)
    if dynsym is None:
        return []
    if dynsym[6] >= len(sections):
        raise ElfError("its dynamic symbol table names no string table")
    symbols = elf.contents(dynsym, "dynamic symbol table")
    strings = elf.contents(sections[dynsym[6]], "dynamic symbol table's string table")
    versym = next((section for section in sections if section[1] == SHT_GNU_VERSYM), None)
    indices = elf.contents(versym, "symbol versions") if versym is not None else b""
    verneed = next((section for section in sections if section[1] == SHT_GNU_VERNEED), None)
    needs = {}
    if verneed is not None and verneed[6] < len(sections):
        needs = _needed_versions(elf, elf.contents(verneed, "version needs"),
                                 elf.contents(sections[verneed[6]], "version needs' string table"), verneed[7])
    definitions = _version_definitions(elf, sections) or {}
    size = struct.calcsize(elf.order + elf.layout.symbol)
    name_field, section_field = elf.layout.symbol_fields
    info_field = SYMBOL_INFO_FIELD[elf.data[4]]
    found = []
    for number in range(1, len(symbols) // size):
        fields = struct.unpack_from(elf.order + elf.layout.symbol, symbols, number * size)
        binding = fields[info_field] >> 4
        if binding not in (STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE) or fields[info_field] & 0xF in (STT_SECTION, STT_FILE):
            continue
        index = struct.unpack_from(elf.order + "H", indices, number * 2)[0] if len(indices) >= number * 2 + 2 else 1
        name = elf.string(strings, fields[name_field], "dynamic symbol table")
        if fields[section_field] == 0:
            library, version = needs.get(index & VERSION_INDEX, (None, None))
            found.append(DynamicSymbol(name, version, defined=False, weak=binding == STB_WEAK, library=library))
        else:
            found.append(DynamicSymbol(name, definitions.get(index & VERSION_INDEX), defined=True,
                                       weak=binding == STB_WEAK, hidden=bool(index & VERSION_HIDDEN),
                                       absolute=fields[section_field] == SHN_ABS))
    return found
