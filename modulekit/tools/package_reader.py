"""Reading a package file as the package program extracts it: its files
under the names it gives them, each decoded (stored, deflate, bzip2 or
Zstandard) and checked against its size and CRC, the names it refuses,
the files stored as symbolic links. Part of validate_package.py.
"""

import contextlib
import os
import stat
import struct
import sys
import zipfile
import zlib
from pathlib import Path
from typing import BinaryIO, Callable, Iterator, Optional

import elf_versions

# The package builder's ZIP module holds the package program's rule for the
# member names it extracts: beside this file in an installed kit, in
# testing/pkgbuilder of the project folder.
sys.path.append(str(Path(__file__).resolve().parents[2] / "testing" / "pkgbuilder"))
import zipwriter  # noqa: E402 F401


DOCUMENTS = {"package.xml": "package.xsd", "RVXConfig.xml": "RVXConfig.xsd", "config.xml": "config.xsd"}


class CheckError(Exception):
    """An input that cannot be checked at all; its text is the one line
    the checker prints."""



def as_link(target: str) -> str:
    """What a member stored as a symbolic link is, as a refusal names it: the
    package program makes no link of it, but a file holding the link's
    text."""
    return f"a symbolic link (to {target!r}) that the package program extracts as a file holding that text"



# The compression methods the package program extracts.
ZSTD = 93
METHODS = {zipfile.ZIP_STORED: "stored", zipfile.ZIP_DEFLATED: "deflate", zipfile.ZIP_BZIP2: "bzip2",
           ZSTD: "Zstandard"}
# The largest Zstandard window the package program takes (window log 27).
ZSTD_WINDOW = 1 << 27
# A member's local header: signature, ..., name length, extra field length.
LOCAL_HEADER = struct.Struct("<IHHHHHIIIHH")
LOCAL_SIGNATURE = 0x04034B50
# Pieces in which a member is read.
PIECE = 1 << 20
# The largest files decoded whole from one read of the package (_whole);
# the room read beyond a member's data for its local header's name and
# extra field; and the
# ZIP flags of data that only zipfile's reading refuses (a compressed patch,
# strong encryption) or reads (encryption).
WHOLE_LIMIT = 1 << 20
HEADER_ROOM = 1024
# The pieces in which a larger file is read from the package and decoded
# (_streamed): pieces of 1 MiB took a new mapping of memory each, a page
# fault for each 4 KiB of it.
STREAM_READ = 1 << 17
STREAM_PIECE = 1 << 19
UNUSUAL_FLAGS = 0x1 | 0x20 | 0x40
UTF8_NAME_FLAG = 0x800


class MemberError(Exception):
    """A file of a package that cannot be read as the package program
    extracts it; its text says why."""


class _Slice:
    """size bytes of a file, from where it stands."""

    def __init__(self, file: BinaryIO, size: int):
        self.file, self.left = file, size

    def read(self, size: int = -1) -> bytes:
        data = self.file.read(self.left if size < 0 else min(size, self.left))
        self.left -= len(data)
        return data


class _ZstdData:
    """A Zstandard member's data, decoded as the package program decodes
    it: frame after frame, within its largest window."""

    def __init__(self, raw: _Slice):
        try:
            import zstandard  # python3-zstandard
        except ImportError:
            raise MemberError("it is compressed with Zstandard: install python3-zstandard to read it") from None
        self.error = zstandard.ZstdError
        self.reader = zstandard.ZstdDecompressor(max_window_size=ZSTD_WINDOW).stream_reader(
            raw, read_across_frames=True, closefd=False)

    def read(self, size: int) -> bytes:
        try:
            return self.reader.read(size)
        except self.error as exc:
            raise MemberError(f"its Zstandard data cannot be decoded: {exc}") from None


class PackageFiles:
    """The files of an open package file, each read as the package program
    extracts it."""

    def __init__(self, package: Path, archive: zipfile.ZipFile):
        self.package = package
        self.archive = archive
        # The names the package program refuses to extract, with why; a run
        # stops at the first of them.
        self.refused = {info.orig_filename: why for info in archive.infolist()
                        if (why := zipwriter.refused_name(info.orig_filename)) is not None}
        # Every file by the name the package program gives it (its normal
        # form: "./x" is "x"); of two members of one name, the later, which
        # the extraction leaves in the folder.
        self.members = {}
        for info in archive.infolist():
            if not info.is_dir() and info.orig_filename not in self.refused:
                name = zipwriter.normal_name(info.orig_filename)
                self.members.pop(name, None)
                self.members[name] = info

    @property
    def names(self) -> set[str]:
        return set(self.members)

    def links(self) -> dict[str, str]:
        """The files stored as symbolic links, with the text each links to:
        the package program writes that text into a file of the link's name
        (a link that cannot be read links to "?")."""
        found = {}
        for name, info in self.members.items():
            if info.create_system == zipwriter.SYSTEM_UNIX and stat.S_ISLNK(info.external_attr >> 16):
                try:
                    found[name] = self.read(name).decode("utf-8", "replace")
                except MemberError:
                    found[name] = "?"
        return found

    def read(self, name: str, keep: Callable[[bytes], bool] = lambda head: True) -> Optional[bytes]:
        """One file read to its end and checked against its size and CRC:
        its bytes when keep(its first bytes) says so, else None.
        MemberError when it cannot be read."""
        info = self.members[name]
        if info.flag_bits & 0x1:
            raise MemberError("it is encrypted, which the package program does not extract")
        if info.compress_type not in METHODS:
            raise MemberError(f"it is compressed with method {info.compress_type}, which the package program "
                              f"does not extract ({', '.join(METHODS.values())})")
        whole = self._whole(info)
        if whole is not None:
            return whole if keep(whole[:len(elf_versions.ELF_MAGIC)]) else None
        streamed = self._streamed(info, keep)
        if streamed is not None:
            return streamed[0]
        try:
            with self._data(info) as data:
                head = data.read(len(elf_versions.ELF_MAGIC))
                kept = [head] if keep(head) else None
                crc, size = zlib.crc32(head), len(head)
                while size <= info.file_size and (piece := data.read(PIECE)):
                    crc, size = zlib.crc32(piece, crc), size + len(piece)
                    if kept is not None:
                        kept.append(piece)
        except (zipfile.BadZipFile, zlib.error, EOFError, OSError, RuntimeError, ValueError, NotImplementedError) as exc:
            raise MemberError(f"it cannot be extracted: {exc}") from None
        if size > info.file_size:
            raise MemberError(f"its data is damaged: it holds more than the {info.file_size} bytes its entry gives")
        if size < info.file_size:
            raise MemberError(f"its data is damaged: it holds only {size} of the {info.file_size} bytes its entry "
                              f"gives")
        if crc != info.CRC:
            raise MemberError("its data is damaged: its CRC differs from its entry's")
        return None if kept is None else b"".join(kept)

    def head(self, name: str, size: int) -> bytes:
        """A file's first size bytes (all of a shorter one), decoded but not
        checked (read() checks the whole file). MemberError when they
        cannot be read."""
        info = self.members[name]
        if info.flag_bits & 0x1 or info.compress_type not in METHODS:
            raise MemberError("it is encrypted or compressed with a method the package program does not extract")
        try:
            with self._data(info) as data:
                pieces, got = [], 0
                while got < size and (piece := data.read(size - got)):
                    pieces.append(piece)
                    got += len(piece)
                return b"".join(pieces)
        except (zipfile.BadZipFile, zlib.error, EOFError, OSError, RuntimeError, ValueError,
                NotImplementedError) as exc:
            raise MemberError(f"it cannot be extracted: {exc}") from None

    def copy(self, name: str, out: BinaryIO) -> None:
        """One file's bytes written to out, piece by piece (read() has
        checked them). MemberError when it cannot be read."""
        whole = self._whole(self.members[name])
        if whole is not None:
            out.write(whole)
            return
        try:
            with self._data(self.members[name]) as data:
                while piece := data.read(PIECE):
                    out.write(piece)
        except (zipfile.BadZipFile, zlib.error, EOFError, RuntimeError, ValueError, NotImplementedError) as exc:
            raise MemberError(f"it cannot be extracted: {exc}") from None

    def _whole(self, info: zipfile.ZipInfo) -> Optional[bytes]:
        """A small stored or deflated file decoded in one go from one read
        of the package, when it is whole and right (its local header as
        zipfile wants it, its size and CRC those of its entry); None for any
        other, which _data reads as before, so that every fault is named as
        it always was. Reading thousands of small files this way spares
        zipfile's opening of each (a file object, a header read, seeks)."""
        if (info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)
                or info.flag_bits & UNUSUAL_FLAGS or info.file_size > WHOLE_LIMIT
                or info.compress_size > WHOLE_LIMIT):
            return None
        raw = self._raw(info)
        if raw is None:
            return None
        if info.compress_type == zipfile.ZIP_STORED:
            data = bytes(raw)
        else:
            try:
                decoder = zlib.decompressobj(-zlib.MAX_WBITS)
                data = decoder.decompress(raw, info.file_size + 1)
            except zlib.error:
                return None
            if not decoder.eof:
                return None
        if len(data) != info.file_size or zlib.crc32(data) != info.CRC:
            return None
        return data

    def _streamed(self, info: zipfile.ZipInfo, keep: Callable[[bytes], bool]) -> Optional[tuple[Optional[bytes]]]:
        """A larger stored or deflated file read to its end in positioned
        reads of the package and checked as read() checks it: (its bytes
        when keep(its first bytes) says so, else None); None where it is
        not such a file, or anything is not right (its local header, its
        data, its size, its CRC), which read() then reads through zipfile
        again, naming the fault as it always did. Spares zipfile's reading
        of a large image, which copies each piece between its buffers."""
        if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED) or info.flag_bits & UNUSUAL_FLAGS:
            return None
        try:
            fd = self.archive.fp.fileno()
            offset = self._data_offset(info, os.pread(fd, LOCAL_HEADER.size + HEADER_ROOM, info.header_offset),
                                       0)
        except (OSError, AttributeError, ValueError):
            return None
        if offset is None:
            return None
        decoder = zlib.decompressobj(-zlib.MAX_WBITS) if info.compress_type == zipfile.ZIP_DEFLATED else None
        # the pieces until its first bytes are read, then those kept, if any
        kept: Optional[list[bytes]] = []
        decided = False
        crc = size = 0
        left, offset = info.compress_size, info.header_offset + offset
        try:
            while left:
                data = os.pread(fd, min(STREAM_READ, left), offset)
                if not data:
                    return None
                left, offset = left - len(data), offset + len(data)
                while data:
                    if decoder is None:
                        piece, data = data, b""
                    else:
                        piece, data = decoder.decompress(data, STREAM_PIECE), decoder.unconsumed_tail
                    crc, size = zlib.crc32(piece, crc), size + len(piece)
                    if size > info.file_size:
                        return None
                    if kept is not None:
                        kept.append(piece)
                    if not decided and size >= len(elf_versions.ELF_MAGIC):
                        kept, decided = kept if keep(b"".join(kept)[:len(elf_versions.ELF_MAGIC)]) else None, True
        except (OSError, zlib.error):
            return None
        if (decoder is not None and not decoder.eof) or size != info.file_size or crc != info.CRC:
            return None
        if not decided and not keep(b"".join(kept)):
            kept = None
        return (None if kept is None else b"".join(kept),)

    def _raw(self, info: zipfile.ZipInfo) -> Optional[memoryview]:
        """A member's data as the package holds it, read with its local
        header (positioned reads, which leave zipfile's file where it is),
        when that header passes zipfile's checks (_data_offset), else
        None."""
        try:
            fd = self.archive.fp.fileno()
            chunk = os.pread(fd, LOCAL_HEADER.size + HEADER_ROOM + info.compress_size, info.header_offset)
        except (OSError, AttributeError, ValueError):
            return None
        start = self._data_offset(info, chunk, info.compress_size)
        return None if start is None else memoryview(chunk)[start:start + info.compress_size]

    @staticmethod
    def _data_offset(info: zipfile.ZipInfo, chunk: bytes, held: int) -> Optional[int]:
        """Where a member's data starts after its local header (chunk: the
        package from the header on, with held bytes of the data at least),
        when that header passes zipfile's checks (its signature, its name
        the entry's, its data ending before the next member's header), else
        None."""
        if len(chunk) < LOCAL_HEADER.size:
            return None
        header = LOCAL_HEADER.unpack_from(chunk)
        name_length, extra_length = header[-2:]
        if header[0] != LOCAL_SIGNATURE:
            return None
        start = LOCAL_HEADER.size + name_length + extra_length
        try:
            name = chunk[LOCAL_HEADER.size:LOCAL_HEADER.size + name_length].decode(
                "utf-8" if header[2] & UTF8_NAME_FLAG else "cp437")
        except UnicodeDecodeError:
            return None
        end = getattr(info, "_end_offset", None)
        if (name != info.orig_filename or start + held > len(chunk)
                or (end is not None and info.header_offset + start + info.compress_size > end)):
            return None
        return start

    @contextlib.contextmanager
    def _data(self, info: zipfile.ZipInfo) -> Iterator:
        """The decoded data of a member, readable in pieces."""
        if info.compress_type != ZSTD:
            with self.archive.open(info) as data:
                # The CRC is compared in read(), for every method alike, so
                # that a mismatch is named as damaged data.
                data._expected_crc = None
                yield data
            return
        with open(self.package, "rb") as file:
            file.seek(info.header_offset)
            header = file.read(LOCAL_HEADER.size)
            if len(header) < LOCAL_HEADER.size or LOCAL_HEADER.unpack(header)[0] != LOCAL_SIGNATURE:
                raise MemberError("its local header is missing")
            name_length, extra_length = LOCAL_HEADER.unpack(header)[-2:]
            file.seek(name_length + extra_length, 1)
            yield _ZstdData(_Slice(file, info.compress_size))

    def documents(self) -> dict[str, bytes]:
        """The three documents (those present); CheckError when one cannot
        be read."""
        found = {}
        for name in DOCUMENTS:
            if name in self.members:
                try:
                    found[name] = self.read(name)
                except MemberError as exc:
                    raise CheckError(f"{self.package}: {name} cannot be read: {exc}") from None
        return found


@contextlib.contextmanager
def package_files(package: Path) -> Iterator[PackageFiles]:
    """The files of a package file; one that cannot be read as a package
    ends in a CheckError with its one line."""
    try:
        archive = zipfile.ZipFile(package)
    except FileNotFoundError:
        raise CheckError(f"{package}: no such file") from None
    except IsADirectoryError:
        raise CheckError(f"{package}: a folder, not a package file") from None
    except zipfile.BadZipFile:
        raise CheckError(f"{package}: not a package file (no ZIP archive appended)") from None
    except (OSError, zipfile.LargeZipFile, NotImplementedError, RuntimeError) as exc:
        raise CheckError(f"{package}: cannot be read: {exc}") from None
    with archive:
        yield PackageFiles(package, archive)


def read_package(package: Path) -> tuple[dict[str, bytes], set[str]]:
    """The three documents (those present) and the names of every file of
    a package file."""
    with package_files(package) as files:
        return files.documents(), files.names


def read_member(package: Path, member: str) -> bytes:
    """One file of a package file."""
    with package_files(package) as files:
        return files.read(member)
