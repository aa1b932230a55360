"""A small ZIP writer for package payloads and for broken archives in tests.

The archive is streamed into a file after a prefix (the package program),
with every offset counting from the start of the whole file, the way `zip
-A` leaves a self-extracting file.  A member's data comes from memory or
from a source read in pieces as the member is written (a file, or a
Recoded file such as a document converted to UTF-16), so packages of
several GiB are made without holding them in memory: one piece of one
member at a time.  Members can be
stored, deflate, bzip2 or Zstandard compressed (and, for hostile packages,
LZMA or xz), carry Unix or MS-DOS attributes, and can be damaged on
purpose (CRC byte, data byte, truncated data, encrypted flag,
unsupported method, a declared size that is not the real one).
Archive-level damage: no end-of-central-directory record, no central
directory, a truncated tail.  Member names are written as given, also those
the package program refuses to extract ("../x", "/x"; refused_name says
which): the package builder and the checker refuse them by the same rule,
and take every name in the normal form the package program gives it
(normal_name: "./x", "x//y" and "x/./y" all name "x/y").

Only the classic (non-Zip64) format is written: members and offsets stay
below 4 GiB.
"""

from __future__ import annotations

import bz2
import collections
import dataclasses
import io
import lzma
import os
import struct
import zlib
from pathlib import Path
from typing import BinaryIO, Iterable, Iterator, Optional, Sequence

STORED = 0
DEFLATE = 8
BZIP2 = 12
LZMA = 14      # not a package method: hostile packages only
ZSTD = 93
XZ = 95        # not a package method: hostile packages only

METHOD_NAMES = {
    "stored": STORED, "store": STORED,
    "deflate": DEFLATE, "deflated": DEFLATE,
    "bzip2": BZIP2,
    "zstd": ZSTD, "zstandard": ZSTD,
    "lzma": LZMA, "xz": XZ,
}

# Pieces in which source files are read and compressed.
PIECE = 1 << 20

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


# The package program's reason for a member name it does not extract; the
# run stops at that member.
REFUSED_NAME_REASON = "invalid Zip archive: Invalid file path"


def _name_parts(name: str) -> tuple[Optional[list[str]], Optional[str]]:
    """The components of a member name below the extraction folder, as the
    package program walks them ("." and empty ones add no level, ".." takes
    one back), or None with why it refuses the name."""
    if "\0" in name:
        return None, "it holds a NUL character"
    if name.startswith("/"):
        return None, 'it begins with "/"'
    parts: list[str] = []
    for part in name.split("/"):
        if part == "..":
            if not parts:
                return None, 'its ".." climbs above the extraction folder'
            parts.pop()
        elif part not in ("", "."):
            parts.append(part)
    return parts, None


def refused_name(name: str) -> Optional[str]:
    """Why the package program refuses to extract a member of this name
    (REFUSED_NAME_REASON), or None when it extracts it. It walks the name's
    components below the extraction folder: "." and empty ones add no
    level, ".." takes one back, and the name must end below the folder
    itself, unless it names a folder ("./")."""
    parts, why = _name_parts(name)
    if why is None and not parts and not name.endswith("/"):
        return "it names the extraction folder itself, not a file below it"
    return why


def normal_name(name: str) -> Optional[str]:
    """A member name in the normal form the package program gives it, for
    the file it extracts and for every read of a member by its name: its
    components below the extraction folder joined by "/" ("./x", "x//y"
    and "x/./y" all name "x/y"; a folder's name has no "/" at its end, and
    "./" names the extraction folder itself, ""). None for a name it
    refuses."""
    parts, _ = _name_parts(name)
    return None if parts is None else "/".join(parts)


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


class _Stored:
    def compress(self, data: bytes) -> bytes:
        return data

    def flush(self) -> bytes:
        return b""


class _Lzma:
    """LZMA data as ZIP carries it: a 4-byte header (encoder version,
    properties size), the 5 property bytes, then the raw stream."""

    def __init__(self):
        self._filters = [{"id": lzma.FILTER_LZMA1, "preset": 6}]
        self._c = lzma.LZMACompressor(format=lzma.FORMAT_RAW, filters=self._filters)
        self._head = True

    def compress(self, data: bytes) -> bytes:
        out = self._c.compress(data)
        if self._head:
            props = lzma._encode_filter_properties(self._filters[0])
            out = bytes([9, 20]) + struct.pack("<H", len(props)) + props + out
            self._head = False
        return out

    def flush(self) -> bytes:
        return self.compress(b"") + self._c.flush() if self._head else self._c.flush()


def compressor(method: int, level: Optional[int] = None, size: int = -1,
               foreign: bool = False):
    """An object with compress(data) and flush() for the method. Other
    methods store the bytes as they are (the header still names the
    method), except LZMA and xz when foreign is set: then the data is
    really encoded, as another archiver would write it."""
    if method == DEFLATE:
        return zlib.compressobj(6 if level is None else level, zlib.DEFLATED, -15)
    if method == BZIP2:
        return bz2.BZ2Compressor(9 if level is None else level)
    if method == ZSTD:
        import zstandard  # python3-zstandard
        c = zstandard.ZstdCompressor(level=3 if level is None else level, write_content_size=True)
        return c.compressobj(size=size)
    if foreign and method == LZMA:
        return _Lzma()
    if foreign and method == XZ:
        return lzma.LZMACompressor(format=lzma.FORMAT_XZ)
    return _Stored()


class Recoded:
    """A member's source whose data is its file turned into something
    else in pieces (a document converted to another encoding): size is the
    data's length, known before it is written (a Zstandard frame states
    it), pieces() makes the data anew each time it is asked."""

    size: int

    def pieces(self) -> Iterator[bytes]:
        raise NotImplementedError


def source_size(source: Path | Recoded) -> int:
    """The length of the data a member's source gives."""
    return source.size if isinstance(source, Recoded) else os.stat(source).st_size


def source_pieces(source: Path | Recoded,
                  buffer: Optional[bytearray] = None) -> Iterator[bytes | memoryview]:
    """The data a member's source gives, in pieces of at most PIECE bytes
    read as they are asked for. With a buffer (PIECE bytes long), a file is
    read into it and each piece is a view of it, good until the next one is
    asked for."""
    if isinstance(source, Recoded):
        yield from source.pieces()
        return
    if buffer is None:
        with open(source, "rb") as f:
            while piece := f.read(PIECE):
                yield piece
        return
    view = memoryview(buffer)
    with open(source, "rb", buffering=0) as f:
        while n := f.readinto(view):
            yield view[:n]


def compress(data: bytes, method: int, level: Optional[int] = None) -> bytes:
    """Raw member data for the method (whole, from memory)."""
    c = compressor(method, level, len(data))
    return c.compress(data) + c.flush()


@dataclasses.dataclass
class Member:
    """One archive member and the damage to do to it, if any."""

    name: str | bytes
    data: bytes = b""
    method: int = DEFLATE
    # Read the data from this source in pieces instead, as the member is
    # written (a file, or a Recoded one). Damage to any member holds its
    # compressed data while that member alone is written.
    source: Optional[Path | Recoded] = None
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
    declare_size: Optional[int] = None    # uncompressed size written in both headers
    encode_foreign: bool = False    # LZMA/xz members: really encode the data
    # The member's data as stored, encoded by the caller (frames another
    # tool wrote); data is what it decodes to.
    packed: Optional[bytes] = None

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


def _damaged(m: Member, raw: bytes) -> bytes:
    if m.encrypted:
        # a traditional encryption header would precede the data
        raw = bytes(range(0xA0, 0xAC)) + raw
    if m.flip_data and raw:
        pos = len(raw) // 2
        raw = raw[:pos] + bytes([raw[pos] ^ 0xFF]) + raw[pos + 1:]
    if m.truncate_data is not None:
        raw = raw[:max(0, m.truncate_data)]
    return raw


def _pieces(m: Member, buffer: bytearray) -> Iterator[bytes | memoryview]:
    """The member's uncompressed data in pieces (a source's read into
    buffer)."""
    if m.is_dir:
        return
    if m.source is None:
        yield m.data
        return
    yield from source_pieces(m.source, buffer)


class _PackedInMemory:
    """The compressed form of members whose data is in memory, by their
    content and how it is compressed. A test builds package after package
    from the same engine and modules: compressing them once per process
    takes most of the time the builds took. Bounded in the bytes it
    holds; the least recently used go first."""

    LIMIT = 256 << 20

    def __init__(self):
        self._packed: collections.OrderedDict[tuple, tuple[int, bytes]] = collections.OrderedDict()
        self._held = 0

    @staticmethod
    def compressed(m: Member) -> bool:
        """Whether the member's data is really compressed (the others are
        written as they are)."""
        return m.method in (DEFLATE, BZIP2, ZSTD) or (m.encode_foreign and m.method in (LZMA, XZ))

    @staticmethod
    def key(m: Member) -> tuple:
        # hashlib loads OpenSSL, which only the builder needs: the kit's
        # checker reads packages with this module too
        import hashlib
        return (m.method, m.level, m.encode_foreign, len(m.data), hashlib.blake2b(m.data).digest())

    def get(self, key: tuple) -> Optional[tuple[int, bytes]]:
        found = self._packed.get(key)
        if found is not None:
            self._packed.move_to_end(key)
        return found

    def put(self, key: tuple, crc: int, raw: bytes) -> None:
        if len(raw) > self.LIMIT // 4 or key in self._packed:
            return
        self._packed[key] = (crc, raw)
        self._held += len(raw)
        while self._held > self.LIMIT:
            _, (_, dropped) = self._packed.popitem(last=False)
            self._held -= len(dropped)


_PACKED_IN_MEMORY = _PackedInMemory()


def _write_data(out: BinaryIO, m: Member, buffer: bytearray) -> tuple[int, int, int]:
    """Writes the member's raw (compressed, maybe damaged) data, a source
    read a piece at a time into buffer; returns (crc, compressed size,
    uncompressed size)."""
    if m.packed is not None:
        out.write(m.packed)
        return zlib.crc32(m.data) & _MAX32, len(m.packed), len(m.data)
    if m.source is None and m.data and _PackedInMemory.compressed(m):
        return _write_data_in_memory(out, m)
    crc = 0
    usize = 0
    csize = 0
    c = compressor(m.method, m.level, source_size(m.source) if m.source else len(m.data),
                   m.encode_foreign)
    damage = m.encrypted or m.flip_data or m.truncate_data is not None
    held = []
    for piece in _pieces(m, buffer):
        crc = zlib.crc32(piece, crc)
        usize += len(piece)
        raw = c.compress(piece)
        if damage:
            held.append(bytes(raw))  # stored data is the piece itself
        elif raw:
            out.write(raw)
            csize += len(raw)
    raw = c.flush()
    if damage:
        raw = _damaged(m, b"".join(held) + raw)
    out.write(raw)
    csize += len(raw)
    return crc & _MAX32, csize, usize


def _write_data_in_memory(out: BinaryIO, m: Member) -> tuple[int, int, int]:
    """_write_data for data held in memory, compressed once per content."""
    key = _PACKED_IN_MEMORY.key(m)
    found = _PACKED_IN_MEMORY.get(key)
    if found is None:
        c = compressor(m.method, m.level, len(m.data), m.encode_foreign)
        found = (zlib.crc32(m.data) & _MAX32, c.compress(m.data) + c.flush())
        _PACKED_IN_MEMORY.put(key, *found)
    crc, raw = found
    if m.encrypted or m.flip_data or m.truncate_data is not None:
        raw = _damaged(m, raw)
    out.write(raw)
    return crc, len(raw), len(m.data)


def _local_header(m: Member, needed: int, flags: int, date: int, time: int,
                  crc: int, csize: int, usize: int) -> bytes:
    name = m.name_bytes
    return struct.pack("<IHHHHHIIIHH", LOCAL_SIG, needed, flags, m.method,
                       time, date, crc, csize, usize, len(name), len(m.extra)) + name + m.extra


def _write_member(out: BinaryIO, m: Member, offset: int, buffer: bytearray) -> _Written:
    """Writes one local header and the member's data at the current
    position (offset in the whole file), then fills the header's CRC and
    sizes in."""
    flags = FLAG_ENCRYPTED if m.encrypted else 0
    if any(b >= 0x80 for b in m.name_bytes):
        flags |= FLAG_UTF8
    date, time = _dos_date_time(m.date_time)
    needed = m.version_needed or _version_needed(m.method, m.is_dir)
    if offset > _MAX32:
        raise ValueError("archive offset too large for a non-Zip64 archive")
    start = out.tell()
    out.write(_local_header(m, needed, flags, date, time, 0, 0, 0))
    crc, csize, usize = _write_data(out, m, buffer)
    if csize > _MAX32 or usize > _MAX32:
        raise ValueError(f"member too large for a non-Zip64 archive: {m.name_bytes!r}")
    if m.flip_crc:
        crc ^= 0x000000FF
    if m.declare_size is not None:
        usize = m.declare_size
    end = out.tell()
    out.seek(start)
    out.write(_local_header(m, needed, flags, date, time, crc, csize, usize))
    out.seek(end)
    return _Written(m, offset, crc, csize, usize, flags, date, time, needed)


def write_archive(out: BinaryIO, members: Iterable[Member], *, base_offset: int = 0,
                  comment: bytes = b"", no_eocd: bool = False,
                  no_central_directory: bool = False) -> None:
    """Streams the archive into out (seekable, positioned where the archive
    starts); offsets are counted from base_offset (the length of whatever
    precedes the archive in the file)."""
    origin = out.tell()
    # Every source file is read into this one buffer. With a fresh piece
    # per read, the allocator hands the freed pieces' pages back to the
    # system after each member and the next member faults every page in
    # again: on a virtual machine where a fault costs about 10 us, that
    # alone took as much CPU time as deflate itself.
    buffer = bytearray(PIECE)
    written = [_write_member(out, m, base_offset + out.tell() - origin, buffer) for m in members]
    if no_central_directory:
        return
    cd_start = base_offset + out.tell() - origin
    for w in written:
        m = w.member
        name = m.name_bytes
        made_by = ((m.create_system & 0xFF) << 8) | 63
        out.write(struct.pack("<IHHHHHHIIIHHHHHII", CENTRAL_SIG, made_by, w.needed,
                              w.flags, m.method, w.time, w.date, w.crc, w.csize,
                              w.usize, len(name), len(m.extra), len(m.comment),
                              0, 0, m.external_attributes() & _MAX32, w.offset))
        out.write(name + m.extra + m.comment)
    cd_size = base_offset + out.tell() - origin - cd_start
    if not no_eocd:
        count = len(written)
        if count > _MAX16:
            raise ValueError("too many members for a non-Zip64 archive")
        if cd_start > _MAX32:
            raise ValueError("archive offset too large for a non-Zip64 archive")
        out.write(struct.pack("<IHHHHIIH", EOCD_SIG, 0, 0, count, count,
                              cd_size, cd_start, len(comment)))
        out.write(comment)


def build_archive(members: Iterable[Member], *, base_offset: int = 0, **options) -> bytes:
    """The archive bytes (in memory; small archives)."""
    out = io.BytesIO()
    write_archive(out, members, base_offset=base_offset, **options)
    return out.getvalue()


def write_self_extracting(prefix: bytes, members: Iterable[Member], *,
                          truncate_tail: int = 0, **archive_options) -> bytes:
    """prefix + archive (offsets from the start of the whole file), with
    truncate_tail bytes cut off the end when asked."""
    data = prefix + build_archive(members, base_offset=len(prefix),
                                  **archive_options)
    if truncate_tail > 0:
        data = data[:max(len(prefix), len(data) - truncate_tail)]
    return data


def write_self_extracting_file(path: str | os.PathLike, program: str | os.PathLike,
                               members: Iterable[Member], *, truncate_tail: int = 0,
                               **archive_options) -> None:
    """The same streamed into a file: the program copied in pieces, then
    the archive, so that memory stays small whatever the payload."""
    with open(path, "wb+") as out, open(program, "rb") as prog:
        while piece := prog.read(PIECE):
            out.write(piece)
        write_archive(out, members, base_offset=out.tell(), **archive_options)
        if truncate_tail > 0:
            end = out.tell()
            out.truncate(max(os.path.getsize(program), end - truncate_tail))
