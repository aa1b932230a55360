#!/usr/bin/env python3
"""Writes the seeds of the payload-archive fuzzer into the folder given:
small package files (a program stand-in followed by a ZIP payload) made with
each compression method the reader accepts. Generated, never committed.
bzip2 at its smallest block size: the decoder's memory follows the block
size the data names, and every input pays for it."""
import io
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


def main(folder: str) -> None:
    target = Path(folder)
    target.mkdir(parents=True, exist_ok=True)
    for name, method in (("stored", zipfile.ZIP_STORED), ("deflate", zipfile.ZIP_DEFLATED),
                         ("bzip2", zipfile.ZIP_BZIP2)):
        (target / f"{name}.bin").write_bytes(package(method))


if __name__ == "__main__":
    main(sys.argv[1])
