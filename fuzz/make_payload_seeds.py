#!/usr/bin/env python3
"""Writes the seeds of the payload-archive fuzzer into the folder given:
small package files (a program stand-in followed by a ZIP payload) made with
each compression method the reader accepts, and a small ELF program alone
and followed by a payload cut in its middle (the reason the console gives
for a file that is no archive reads the program's headers). Generated,
never committed.
bzip2 at its smallest block size: the decoder's memory follows the block
size the data names, and every input pays for it."""
import io
import struct
import sys
import zipfile
from pathlib import Path

PACKAGE_XML = ('<?xml version="1.0" encoding="utf-16"?>\n'
               '<SoftwareComponent vendorVersion="1.2.0"/>\n').encode("utf-16")
MEMBERS = {
    "package.xml": PACKAGE_XML,
    "Version.txt": b"1.2.0\n",
    "l64/Runvex.bin": b"\x7fELF" + bytes(60),
    "payload/image.img": bytes(range(256)) * 4,
}


def package(method: int) -> bytes:
    out = io.BytesIO()
    out.write(b"#!/bin/sh\nexit 0\n")  # the program the payload follows
    with zipfile.ZipFile(out, "a", compression=method, compresslevel=1) as archive:
        archive.writestr(zipfile.ZipInfo("payload/"), b"")
        for name, data in MEMBERS.items():
            info = zipfile.ZipInfo(name)
            info.compress_type = method
            info.external_attr = 0o100755 << 16
            archive.writestr(info, data)
    return out.getvalue()


def elf_program() -> bytes:
    """A 64-bit ELF program: header, one loadable segment, its code, the
    section names and the section header table at its end."""
    code = b"\xc3" * 16
    names = b"\0.text\0.shstrtab\0"
    code_at = 64 + 56
    names_at = code_at + len(code)
    sections_at = names_at + len(names)
    header = (b"\x7fELF\x02\x01\x01" + bytes(9)
              + struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 64, sections_at, 0, 64, 56, 1, 64, 3, 2))
    segment = struct.pack("<IIQQQQQQ", 1, 5, code_at, 0, 0, len(code), len(code), 4096)
    sections = (bytes(64)
                + struct.pack("<IIQQQQIIQQ", 1, 1, 6, 0, code_at, len(code), 0, 0, 16, 0)
                + struct.pack("<IIQQQQIIQQ", 7, 3, 0, 0, names_at, len(names), 0, 0, 1, 0))
    return header + segment + code + names + sections


def main(folder: str) -> None:
    target = Path(folder)
    target.mkdir(parents=True, exist_ok=True)
    for name, method in (("stored", zipfile.ZIP_STORED), ("deflate", zipfile.ZIP_DEFLATED),
                         ("bzip2", zipfile.ZIP_BZIP2)):
        (target / f"{name}.bin").write_bytes(package(method))
    program = elf_program()
    payload = package(zipfile.ZIP_DEFLATED)
    (target / "program_alone.bin").write_bytes(program)
    (target / "program_cut_payload.bin").write_bytes(program + payload[: len(payload) // 2])


if __name__ == "__main__":
    main(sys.argv[1])
