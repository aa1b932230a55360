"""ELF programs the kernel of an x86-64 server does not start as its own,
made byte by byte for the tests: no cross compiler is needed for a header
the kernel reads and refuses; and x86-64 programs whose loader's name
(PT_INTERP) the kernel or the loader takes otherwise than the linker wrote
it, edited from a program built for the test."""

import struct

EM_386 = 3
EM_AARCH64 = 183
# The loader a dynamic 32-bit x86 program names (PT_INTERP), which no
# minimal Debian server has.
I386_LOADER = b"/lib/ld-linux.so.2"


def elf64_header(machine: int) -> bytes:
    """The ELF header of a 64-bit little-endian program for a machine,
    nothing else: enough for the kernel to read its machine and refuse it
    ("Exec format error")."""
    ident = b"\x7fELF" + bytes([2, 1, 1]) + b"\0" * 9
    return ident + struct.pack("<HHIQQQIHHHHHH", 2, machine, 1, 0, 0, 0, 0, 64, 56, 0, 64, 0, 0)


def elf32_program(loader: bytes = b"") -> bytes:
    """A 32-bit x86 program: with a loader, one PT_INTERP naming it, as a
    dynamic program's (the kernel looks for the loader before anything
    else); without, a static program that ends with exit status 0 (one
    PT_LOAD over the file, and exit(0) by int 0x80)."""
    base, header, entry_size = 0x08048000, 52, 32
    code = b"\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80"
    payload = loader + b"\0" if loader else code
    size = header + entry_size + len(payload)
    ident = b"\x7fELF" + bytes([1, 1, 1]) + b"\0" * 9
    elf = ident + struct.pack("<HHIIIIIHHHHHH", 2, EM_386, 1, base + header + entry_size, header, 0, 0, header,
                              entry_size, 1, 40, 0, 0)
    if loader:
        program = struct.pack("<IIIIIIII", 3, header + entry_size, 0, 0, len(payload), len(payload), 4, 1)
    else:
        program = struct.pack("<IIIIIIII", 1, 0, base, base, size, size, 5, 0x1000)
    return elf + program + payload


PT_LOAD, PT_INTERP, PT_NOTE = 1, 3, 4
# A 64-bit program header: p_type, p_flags, p_offset, p_vaddr, p_paddr,
# p_filesz, p_memsz, p_align.
PROGRAM_HEADER = struct.Struct("<IIQQQQQQ")


def program_headers(data: bytes) -> list:
    """(where, fields) of each program header of a 64-bit program."""
    phoff, = struct.unpack_from("<Q", data, 32)
    size, count = struct.unpack_from("<HH", data, 54)
    return [(phoff + i * size, PROGRAM_HEADER.unpack_from(data, phoff + i * size)) for i in range(count)]


def without_nul(data: bytes, shorter: bool) -> bytes:
    """The program with its PT_INTERP's last byte, the NUL, made an "X", or
    (shorter) left out of the segment's size."""
    data = bytearray(data)
    at, (_, _, offset, _, _, size, memsz, _) = next(h for h in program_headers(data) if h[1][0] == PT_INTERP)
    if shorter:
        struct.pack_into("<QQ", data, at + 32, size - 1, memsz - 1)
    else:
        data[offset + size - 1] = ord("X")
    return bytes(data)


def with_second_interp(data: bytes, name: bytes) -> bytes:
    """The program with its last PT_NOTE made a second PT_INTERP naming
    the text the program holds (its dynamic string table's, or its own
    data's), at that text's place in its loaded segments."""
    data = bytearray(data)
    offset = data.index(name + b"\0")
    address = next(vaddr + offset - at for _, (kind, _, at, vaddr, _, size, _, _) in program_headers(data)
                   if kind == PT_LOAD and at <= offset < at + size)
    where = [at for at, fields in program_headers(data) if fields[0] == PT_NOTE][-1]
    PROGRAM_HEADER.pack_into(data, where, PT_INTERP, 4, offset, address, address, len(name) + 1, len(name) + 1, 1)
    return bytes(data)
