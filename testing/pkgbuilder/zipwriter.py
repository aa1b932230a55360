"""A small ZIP writer for package payloads and for broken archives in tests.

The archive is written at once and appended to a prefix (the package
program), with every offset counting from the start of the whole file, the
way `zip -A` leaves a self-extracting file.  Members can be stored, deflate,
bzip2 or Zstandard compressed, carry Unix or MS-DOS attributes, and can be
damaged on purpose (CRC byte, data byte, truncated data, encrypted flag,
unsupported method).  Archive-level damage: no end-of-central-directory
record, no central directory, a truncated tail.

Only the classic (non-Zip64) format is written; payloads here are small.
"""

from __future__ import annotations

import bz2
import dataclasses
import struct
import zlib
from typing import Iterable, Optional, Sequence

STORED = 0
DEFLATE = 8
BZIP2 = 12
ZSTD = 93

METHOD_NAMES = {
    "stored": STORED, "store": STORED,
    "deflate": DEFLATE, "deflated": DEFLATE,
    "bzip2": BZIP2,
    "zstd": ZSTD, "zstandard": ZSTD,
}

# "version made by" high byte
SYSTEM_MSDOS = 0
SYSTEM_UNIX = 3

# MS-DOS attribute bits (low byte of the external attributes)
DOS_READONLY = 0x01
DOS_HIDDEN = 0x02
DOS_SYSTEM = 0x04
DOS_DIRECTORY = 0x10
DOS_ARCHIVE = 0x20

FLAG_ENCRYPTED = 0x0001
FLAG_UTF8 = 0x0800

LOCAL_SIG = 0x04034B50
CENTRAL_SIG = 0x02014B50
EOCD_SIG = 0x06054B50

DEFAULT_DATE_TIME = (2026, 1, 15, 12, 0, 0)

_MAX32 = 0xFFFFFFFF
_MAX16 = 0xFFFF


def parse_method(value) -> int:
    """Method number from a name ("deflate") or a number ("8", 93)."""
    if isinstance(value, int):
        return value
    text = str(value).strip().lower()
    if text in METHOD_NAMES:
        return METHOD_NAMES[text]
    try:
        return int(text, 0)
    except ValueError:
        raise ValueError(f"unknown compression method: {value!r}") from None


def _version_needed(method: int, is_dir: bool) -> int:
    if method == BZIP2:
        return 46
    if method == ZSTD:
        return 63
    if is_dir and method == STORED:
        return 20
    return 20


def _dos_date_time(dt: Sequence[int]) -> tuple[int, int]:
    year, month, day, hour, minute, second = dt
    if year < 1980:
        year, month, day, hour, minute, second = 1980, 1, 1, 0, 0, 0
    date = ((year - 1980) << 9) | (month << 5) | day
    time = (hour << 11) | (minute << 5) | (second // 2)
    return date, time


def compress(data: bytes, method: int, level: Optional[int] = None) -> bytes:
    """Raw member data for the method. Unknown methods store the bytes as
    they are (the header still names the unknown method)."""
    if method == STORED:
        return data
    if method == DEFLATE:
        c = zlib.compressobj(6 if level is None else level, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == BZIP2:
        return bz2.compress(data, 9 if level is None else level)
    if method == ZSTD:
        import zstandard  # python3-zstandard
        c = zstandard.ZstdCompressor(level=3 if level is None else level,
                                     write_content_size=True)
        return c.compress(data)
    return data


@dataclasses.dataclass
class Member:
    """One archive member and the damage to do to it, if any."""

    name: str | bytes
    data: bytes = b""
    method: int = DEFLATE
    # Full st_mode (type bits included). None: 0o100644 for files,
    # 0o40755 for directories.
    mode: Optional[int] = None
    # SYSTEM_UNIX (mode in the upper 16 bits) or SYSTEM_MSDOS (only the
    # attribute byte), or any other number for "made on another system".
    create_system: int = SYSTEM_UNIX
    # MS-DOS attribute byte. None: 0x10 for directories, else 0 (Unix), or
    # 0x20 for files made on MS-DOS.
    dos_attr: Optional[int] = None
    # Raw external attributes; overrides mode and dos_attr when set (0 is a
    # legal value: "no attributes").
    external_attr: Optional[int] = None
    date_time: Sequence[int] = DEFAULT_DATE_TIME
    level: Optional[int] = None
    extra: bytes = b""
    comment: bytes = b""
    # damage
    flip_crc: bool = False          # one CRC byte flipped in both headers
    flip_data: bool = False         # one byte of the stored/compressed data
    truncate_data: Optional[int] = None   # keep only this many data bytes
    encrypted: bool = False         # general-purpose flag bit 0 set
    version_needed: Optional[int] = None

    @property
    def name_bytes(self) -> bytes:
        if isinstance(self.name, bytes):
            return self.name
        return self.name.encode("utf-8")

    @property
    def is_dir(self) -> bool:
        return self.name_bytes.endswith(b"/")

    def external_attributes(self) -> int:
        if self.external_attr is not None:
            return self.external_attr
        if self.create_system == SYSTEM_UNIX:
            mode = self.mode
            if mode is None:
                mode = 0o40755 if self.is_dir else 0o100644
            elif mode < 0o10000:  # bare permission bits: add the type
                mode |= 0o40000 if self.is_dir else 0o100000
            attr = self.dos_attr
            if attr is None:
                attr = DOS_DIRECTORY if self.is_dir else 0
            return ((mode & 0xFFFF) << 16) | (attr & 0xFF)
        attr = self.dos_attr
        if attr is None:
            attr = DOS_DIRECTORY if self.is_dir else DOS_ARCHIVE
        return attr & 0xFF


@dataclasses.dataclass
class _Written:
    member: Member
    offset: int
    crc: int
    csize: int
    usize: int
    flags: int
    date: int
    time: int
    needed: int


def build_archive(members: Iterable[Member], *, base_offset: int = 0,
                  comment: bytes = b"", no_eocd: bool = False,
                  no_central_directory: bool = False) -> bytes:
    """The archive bytes; offsets are counted from base_offset (the length
    of whatever will precede the archive in the file)."""
    out = bytearray()
    written: list[_Written] = []
    for m in members:
        name = m.name_bytes
        data = m.data if not m.is_dir else b""
        crc = zlib.crc32(data) & _MAX32
        raw = compress(data, m.method, m.level)
        if m.encrypted:
            # a traditional encryption header would precede the data
            raw = bytes(range(0xA0, 0xAC)) + raw
        if m.flip_data and raw:
            pos = len(raw) // 2
            raw = raw[:pos] + bytes([raw[pos] ^ 0xFF]) + raw[pos + 1:]
        if m.truncate_data is not None:
            raw = raw[:max(0, m.truncate_data)]
        if m.flip_crc:
            crc ^= 0x000000FF
        flags = 0
        if m.encrypted:
            flags |= FLAG_ENCRYPTED
        if any(b >= 0x80 for b in name):
            flags |= FLAG_UTF8
        date, time = _dos_date_time(m.date_time)
        needed = m.version_needed or _version_needed(m.method, m.is_dir)
        if len(raw) > _MAX32 or len(data) > _MAX32:
            raise ValueError(f"member too large for a non-Zip64 archive: {name!r}")
        offset = base_offset + len(out)
        if offset > _MAX32:
            raise ValueError("archive offset too large for a non-Zip64 archive")
        out += struct.pack("<IHHHHHIIIHH", LOCAL_SIG, needed, flags, m.method,
                           time, date, crc, len(raw), len(data),
                           len(name), len(m.extra))
        out += name + m.extra + raw
        written.append(_Written(m, offset, crc, len(raw), len(data), flags,
                                date, time, needed))

    if no_central_directory:
        return bytes(out)

    cd_start = base_offset + len(out)
    for w in written:
        m = w.member
        name = m.name_bytes
        made_by = ((m.create_system & 0xFF) << 8) | 63
        out += struct.pack("<IHHHHHHIIIHHHHHII", CENTRAL_SIG, made_by, w.needed,
                           w.flags, m.method, w.time, w.date, w.crc, w.csize,
                           w.usize, len(name), len(m.extra), len(m.comment),
                           0, 0, m.external_attributes() & _MAX32, w.offset)
        out += name + m.extra + m.comment
    cd_size = base_offset + len(out) - cd_start

    if not no_eocd:
        count = len(written)
        if count > _MAX16:
            raise ValueError("too many members for a non-Zip64 archive")
        out += struct.pack("<IHHHHIIH", EOCD_SIG, 0, 0, count, count,
                           cd_size, cd_start, len(comment))
        out += comment
    return bytes(out)


def write_self_extracting(prefix: bytes, members: Iterable[Member], *,
                          truncate_tail: int = 0, **archive_options) -> bytes:
    """prefix + archive (offsets from the start of the whole file), with
    truncate_tail bytes cut off the end when asked."""
    data = prefix + build_archive(members, base_offset=len(prefix),
                                  **archive_options)
    if truncate_tail > 0:
        data = data[:max(len(prefix), len(data) - truncate_tail)]
    return data
