"""ELF programs the kernel of an x86-64 server does not start as its own,
made byte by byte for the tests: no cross compiler is needed for a header
the kernel reads and refuses."""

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
