#!/usr/bin/python3
"""Package builder: lays out a payload tree and appends it as a ZIP archive
to a copy of the package program.

Command line (see --help):

    pkgbuilder.py --program build/cm_selfextractable/updpkg \\
        --payload testing/fixtures/demo --add build/engine/Runvex.bin=l64/Runvex.bin \\
        --output build/packages/DemoBackplane_1.2.0.BIN

Python use (tests):

    import pkgbuilder, zipwriter
    members = pkgbuilder.collect_payload("fixtures/demo",
                                         extra={"l64/Runvex.bin": runvex})
    pkgbuilder.find(members, "Version.txt").flip_crc = True
    pkgbuilder.write_package(updpkg, members, "broken.BIN")

Files named in UTF16_NAMES (package.xml, config.xml) are kept as UTF-8 in
the fixtures and written as UTF-16LE with a byte-order mark (options: big
endian, no mark).  A source that already starts with a UTF-16 mark is
decoded by its mark first.
"""

from __future__ import annotations

import argparse
import codecs
import errno
import fnmatch
import io
import os
import shutil
import stat
import sys
from pathlib import Path
from typing import BinaryIO, Iterable, Iterator, Mapping, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zipwriter  # noqa: E402
from zipwriter import Member  # noqa: E402

UTF16_NAMES = ("package.xml", "config.xml")
# A size above which a Python caller may have payload files streamed
# (collect_payload's stream_above). The command line streams every one: it
# holds no member's data, only one piece of the member being written.
STREAM_ABOVE = 16 << 20

# The byte-order marks a document may begin with, and what follows each.
_MARKS = ((b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be"), (b"\xef\xbb\xbf", "utf-8"))

# The kinds of entry that are neither a file nor a folder.
_NOT_FILES = ((stat.S_ISFIFO, "a FIFO (named pipe)"), (stat.S_ISSOCK, "a socket"),
              (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))

# Top-level package files first, in the order a shipped package has them;
# everything else follows in path order.
_TOP_ORDER = ("package.xml", "package.xml.sign", "config.xml", "RVXConfig.xml",
              "Version.txt")


def _utf16_pieces(f: BinaryIO, *, big_endian: bool, bom: bool) -> Iterator[bytes]:
    """The text read from f as UTF-16, a piece at a time: UTF-8 (a UTF-8
    mark is dropped), or UTF-16 decoded by its mark first, so that a
    laid-out tree can be fed in again. Bytes that are no text of the
    encoding are a ValueError saying where, counted after the mark."""
    head = f.read(3)
    source, skip = next(((enc, len(mark)) for mark, enc in _MARKS if head.startswith(mark)), ("utf-8", 0))
    f.seek(skip - len(head), io.SEEK_CUR)
    target = "utf-16-be" if big_endian else "utf-16-le"
    if bom:
        yield "\ufeff".encode(target)
    decoder = codecs.getincrementaldecoder(source)("strict")
    at = 0
    while True:
        piece = f.read(zipwriter.PIECE)
        held = len(decoder.getstate()[0])
        try:
            text = decoder.decode(piece, final=not piece)
        except UnicodeDecodeError as exc:
            raise ValueError(f"not UTF-8 text, nor UTF-16 with its byte-order mark "
                             f"({exc.reason} at byte {at - held + exc.start})") from None
        yield text.encode(target)
        if not piece:
            return
        at += len(piece)


def to_utf16(source: bytes, *, big_endian: bool = False, bom: bool = True) -> bytes:
    """UTF-8 text (a UTF-8 mark is dropped) as UTF-16. Text that already
    begins with a UTF-16 mark is decoded by it first, so a laid-out tree can
    be fed in again."""
    return b"".join(_utf16_pieces(io.BytesIO(source), big_endian=big_endian, bom=bom))


class _Utf16Document(zipwriter.Recoded):
    """A document of the payload folder as the package carries it, in
    UTF-16 (to_utf16's rule), converted a piece at a time from its file as
    its member is written. Its size is measured when it is collected, which
    also refuses, naming it, a file that is not text."""

    def __init__(self, path: Path, *, big_endian: bool, bom: bool):
        self.path, self._big_endian, self._bom = path, big_endian, bom
        self.size = sum(len(piece) for piece in self.pieces())

    def pieces(self) -> Iterator[bytes]:
        with open(self.path, "rb") as f:
            try:
                yield from _utf16_pieces(f, big_endian=self._big_endian, bom=self._bom)
            except ValueError as exc:
                raise ValueError(f"{self.path}: {exc}") from None


def _normal_mode(st_mode: int, is_dir: bool) -> int:
    """Stable modes, independent of the checkout's umask: 0755 for folders
    and executables, 0644 for other files."""
    if is_dir:
        return 0o40755
    return 0o100755 if st_mode & 0o111 else 0o100644


def _sort_key(rel: str):
    top = rel.split("/", 1)[0]
    if "/" not in rel.rstrip("/") and top in _TOP_ORDER:
        return (0, _TOP_ORDER.index(top), rel)
    return (1, 0, rel)


def _match(patterns: Optional[Mapping[str, object]], rel: str):
    """Value of the last pattern that matches rel (glob on the member name,
    trailing "/" of folders ignored), or None."""
    if not patterns:
        return None
    found = None
    plain = rel.rstrip("/")
    for pattern, value in patterns.items():
        if fnmatch.fnmatchcase(plain, pattern.rstrip("/")):
            found = value
    return found


def _file_mode(path: Path) -> int:
    """The mode a file of the payload is written with, known to be a file
    before anything is written. A link is followed (one that leads nowhere
    is an OSError naming it, and so is a folder); an entry that is neither
    a file nor a folder (a FIFO, a socket, a device) is a ValueError naming
    it and its kind: the package cannot hold it, and reading a FIFO would
    wait for a writer."""
    st = path.stat()
    if stat.S_ISREG(st.st_mode):
        return _normal_mode(st.st_mode, False)
    if stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), str(path))
    kind = next((what for test, what in _NOT_FILES if test(st.st_mode)), "an entry")
    raise ValueError(f"{path}: {kind}, neither a file nor a folder")


def _payload_files(root: Path, dirs: dict[str, int]) -> Iterator[tuple[Path, str]]:
    """(path, member name) of every entry below a payload folder that is not
    a folder, in path order, with an entry in dirs for every folder. A
    symbolic link to a folder is followed like a folder (a firmware folder
    linked from a build tree); one that leads back into a folder it lies in
    is a ValueError naming it."""
    if not root.is_dir():
        raise FileNotFoundError(f"payload folder not found: {root}")
    # The folders from the top down to the one being walked, by identity.
    above: dict[str, frozenset] = {}
    for dirpath, dirnames, filenames in os.walk(root, followlinks=True):
        dirnames.sort()
        rel_dir = Path(dirpath).relative_to(root).as_posix()
        st = os.stat(dirpath)
        parent = above[Path(rel_dir).parent.as_posix()] if rel_dir != "." else frozenset()
        if (st.st_dev, st.st_ino) in parent:
            raise ValueError(f"{dirpath}: a symbolic link that leads back into a folder it lies in")
        above[rel_dir] = parent | {(st.st_dev, st.st_ino)}
        if rel_dir != ".":
            dirs[rel_dir + "/"] = _normal_mode(0, True)
        for fn in sorted(filenames):
            p = Path(dirpath) / fn
            yield p, p.relative_to(root).as_posix()


def collect_payload(payload_dir: Optional[str | os.PathLike] = None, *,
                    extra: Optional[Mapping[str, str | os.PathLike]] = None,
                    method=zipwriter.DEFLATE,
                    methods: Optional[Mapping[str, object]] = None,
                    modes: Optional[Mapping[str, int]] = None,
                    utf16_names: Iterable[str] = UTF16_NAMES,
                    utf16_big_endian: bool = False,
                    utf16_bom: bool = True,
                    dir_entries: bool = True,
                    stream_above: Optional[int] = None) -> list[Member]:
    """Members for a payload tree plus extra files.

    extra maps a member name ("l64/Runvex.bin") to a source file; it
    replaces a tree file of the same name. A name the package program would
    not extract ("../x", "/x": zipwriter.refused_name) is a ValueError; the
    others are written in their normal form (zipwriter.normal_name: "./x" is
    "x"). Symbolic links below payload_dir are followed, to folders too; one
    that leads nowhere is an OSError naming it. methods/modes map glob patterns
    on member names to a method (name or number) or a permission mode.
    Anything below payload_dir or in extra that is not a file (a FIFO, a
    socket, a device) is a ValueError naming it.
    Folder entries are made for every folder (also those only implied by
    extra files) unless dir_entries is false. Files larger than
    stream_above bytes (when given) keep only their source (the file, or
    for a document converted to UTF-16 the file and the converted size)
    and are streamed when the package is written; the others carry their
    data."""
    default_method = zipwriter.parse_method(method)
    utf16 = set(utf16_names)
    files: dict[str, tuple[Path, int]] = {}
    dirs: dict[str, int] = {}

    if payload_dir is not None:
        for p, rel in _payload_files(Path(payload_dir), dirs):
            files[rel] = (p, _file_mode(p))

    for given, src in (extra or {}).items():
        refusal = zipwriter.refused_name(given)
        if refusal is not None:
            raise ValueError(f"member name {given!r}: the package program would not extract it "
                             f"({zipwriter.REFUSED_NAME_REASON}: {refusal})")
        # Written in the normal form the package program gives the name, so
        # that it replaces a tree file of the same name ("./l64/x": "l64/x").
        dest = zipwriter.normal_name(given)
        p = Path(src)
        files[dest] = (p, _file_mode(p))
        parts = dest.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            dirs.setdefault("/".join(parts[:i]) + "/", _normal_mode(0, True))

    members: list[Member] = []
    names = list(files) + (list(dirs) if dir_entries else [])
    for rel in sorted(names, key=_sort_key):
        if rel in dirs and rel.endswith("/"):
            mode = _match(modes, rel)
            members.append(Member(rel, b"", zipwriter.STORED,
                                  mode=dirs[rel] if mode is None else mode))
            continue
        src, st_mode = files[rel]
        m = _match(methods, rel)
        mode = _match(modes, rel)
        member = Member(rel, b"", default_method if m is None else zipwriter.parse_method(m),
                        mode=st_mode if mode is None else mode)
        streamed = stream_above is not None and src.stat().st_size > stream_above
        if rel in utf16:
            document = _Utf16Document(src, big_endian=utf16_big_endian, bom=utf16_bom)
            if streamed:
                member.source = document
            else:
                member.data = b"".join(document.pieces())
        elif streamed:
            member.source = src
        else:
            member.data = src.read_bytes()
        members.append(member)
    return members


def find(members: list[Member], name: str) -> Member:
    for m in members:
        if m.name_bytes == name.encode("utf-8"):
            return m
    raise KeyError(name)


def write_package(program: str | os.PathLike, members: Iterable[Member],
                  output: str | os.PathLike, **options) -> Path:
    """Write program + archive to output (created or replaced, mode 0755),
    streamed: memory stays small whatever the payload. options go to
    zipwriter.write_self_extracting_file (truncate_tail, no_eocd,
    no_central_directory, comment)."""
    out = Path(output)
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_name(out.name + ".part")
    try:
        zipwriter.write_self_extracting_file(tmp, program, list(members), **options)
        os.chmod(tmp, 0o755)
        os.replace(tmp, out)
    except BaseException:
        # a failed build leaves no half-written file behind
        tmp.unlink(missing_ok=True)
        raise
    return out


def stage_tree(members: Iterable[Member], folder: str | os.PathLike) -> None:
    """Write the laid-out payload (as it goes into the archive) to a folder,
    for inspection. The folder is emptied first."""
    root = Path(folder)
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    for m in members:
        name = m.name_bytes.decode("utf-8", "replace")
        if zipwriter.refused_name(name) is not None:
            continue
        target = root / name
        if m.is_dir:
            target.mkdir(parents=True, exist_ok=True)
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        with open(target, "wb") as out:
            for piece in zipwriter.source_pieces(m.source) if m.source is not None else (m.data,):
                out.write(piece)
        if m.mode is not None:
            os.chmod(target, m.mode & 0o7777)


def _pair(text: str, what: str) -> tuple[str, str]:
    if "=" not in text:
        raise argparse.ArgumentTypeError(f"{what} must be LEFT=RIGHT: {text!r}")
    left, right = text.rsplit("=", 1) if what == "--add" else text.split("=", 1)
    return left, right


def _octal(text: str, what: str) -> int:
    try:
        return int(text, 8)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{what} needs an octal mode: {text!r}") from None


def _one_line(exc: Exception) -> str:
    """What went wrong, in one line naming the file or member it concerns."""
    if isinstance(exc, OSError) and exc.filename is not None:
        return f"{exc.filename}: {exc.strerror or exc}"
    if isinstance(exc, ImportError):
        # zstd members need python3-zstandard
        return f"the Python module {exc.name!r} is not installed: {exc}"
    if isinstance(exc, KeyError):
        return f"no member named {exc.args[0]!r} in the package"
    return " ".join(str(exc).split())


def _parser(show_test_variants: bool) -> argparse.ArgumentParser:
    """The command line. A maker's options are in --help; the variants the
    tests make (odd attributes and encodings, broken archives) are accepted
    always but listed only by --help-test-variants."""
    ap = argparse.ArgumentParser(
        description="Append a payload tree as a ZIP archive to a copy of the package program.")
    ap.add_argument("--program", required=True, help="the built package program (updpkg)")
    ap.add_argument("--payload", help="payload folder (its content is the archive's top level)")
    ap.add_argument("--output", required=True, help="package file to write")
    ap.add_argument("--add", action="append", default=[], metavar="SRC=DEST",
                    help="add a file under member name DEST (replaces a payload file; a name the package "
                         "program does not extract, such as ../x or /x, is refused)")
    ap.add_argument("--method", default="deflate",
                    help="default method: stored, deflate, bzip2, zstd or a number")
    ap.add_argument("--member-method", action="append", default=[], metavar="GLOB=METHOD",
                    help="the method of the members whose names match GLOB")
    ap.add_argument("--mode", action="append", default=[], metavar="GLOB=OCTAL",
                    help="the file mode of the members whose names match GLOB")
    ap.add_argument("--help-test-variants", action="store_true",
                    help=argparse.SUPPRESS if show_test_variants else "list the options the tests use")
    group = ap.add_argument_group("test variants (odd attributes and encodings, broken archives)")

    def variant(*names, **kwargs):
        if not show_test_variants:
            kwargs["help"] = argparse.SUPPRESS
        group.add_argument(*names, **kwargs)

    variant("--dos-attr", action="append", default=[], metavar="GLOB=HEX",
            help="made on MS-DOS with this attribute byte (e.g. 0x01 read-only)")
    variant("--no-attributes", action="append", default=[], metavar="GLOB", help="external attributes 0")
    variant("--no-dir-entries", action="store_true", help="no members for folders")
    variant("--utf16-be", action="store_true", help="UTF-16 files big endian")
    variant("--utf16-no-bom", action="store_true", help="UTF-16 files without mark")
    variant("--stage-dir", help="also write the laid-out payload tree here")
    variant("--flip-crc", action="append", default=[], metavar="NAME", help="a wrong CRC-32 for this member")
    variant("--flip-data", action="append", default=[], metavar="NAME", help="one byte of its stored or compressed data changed")
    variant("--truncate-member", action="append", default=[], metavar="NAME=BYTES",
            help="its data cut to BYTES")
    variant("--encrypted", action="append", default=[], metavar="NAME", help="marked as encrypted")
    variant("--raw-member", action="append", default=[], metavar="NAME=TEXT",
            help="append a member with any name (\"../x\", \"/x\") and this content")
    variant("--raw-member-first", action="append", default=[], metavar="NAME=TEXT",
            help="as --raw-member, but before every other member")
    variant("--truncate-tail", type=int, default=0, metavar="BYTES",
            help="cut this many bytes off the end of the file")
    variant("--no-eocd", action="store_true", help="leave out the end-of-central-directory record")
    variant("--no-central-directory", action="store_true", help="leave out the central directory")
    return ap


def main(argv: Optional[list[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if "--help-test-variants" in argv:
        _parser(True).print_help()
        return 0
    ap = _parser(False)
    args = ap.parse_args(argv)

    try:
        extra = {}
        for item in args.add:
            src, dest = _pair(item, "--add")
            extra[dest] = src
        methods = dict(_pair(i, "--member-method") for i in args.member_method)
        modes = {g: _octal(v, "--mode") for g, v in (_pair(i, "--mode") for i in args.mode)}
        members = collect_payload(args.payload, extra=extra, method=args.method,
                                  methods=methods, modes=modes,
                                  utf16_big_endian=args.utf16_be,
                                  utf16_bom=not args.utf16_no_bom,
                                  dir_entries=not args.no_dir_entries,
                                  stream_above=0)
        if args.stage_dir:
            stage_tree(members, args.stage_dir)
        for item in args.dos_attr:
            glob, value = _pair(item, "--dos-attr")
            for m in members:
                if fnmatch.fnmatchcase(m.name_bytes.decode().rstrip("/"), glob.rstrip("/")):
                    m.create_system = zipwriter.SYSTEM_MSDOS
                    m.dos_attr = int(value, 0)
        for glob in args.no_attributes:
            for m in members:
                if fnmatch.fnmatchcase(m.name_bytes.decode().rstrip("/"), glob.rstrip("/")):
                    m.external_attr = 0
        for name in args.flip_crc:
            find(members, name).flip_crc = True
        for name in args.flip_data:
            find(members, name).flip_data = True
        for item in args.truncate_member:
            name, count = _pair(item, "--truncate-member")
            find(members, name).truncate_data = int(count)
        for name in args.encrypted:
            find(members, name).encrypted = True
        for item in args.raw_member:
            name, text = _pair(item, "--raw-member")
            members.append(Member(name, text.encode("utf-8")))
        for item in reversed(args.raw_member_first):
            name, text = _pair(item, "--raw-member-first")
            members.insert(0, Member(name, text.encode("utf-8")))
        write_package(args.program, members, args.output,
                      truncate_tail=args.truncate_tail, no_eocd=args.no_eocd,
                      no_central_directory=args.no_central_directory)
    except (OSError, KeyError, ValueError, ImportError, argparse.ArgumentTypeError) as exc:
        print(f"pkgbuilder: {_one_line(exc)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
