"""The three documents of a package on their own: read as the programs
read them (encoding), each against its schema with xmllint, the versions
of package.xml, the SelectiveUpdate feature of RVXConfig.xml. Part of
validate_package.py.
"""

import codecs
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Iterable, Optional

from package_reader import DOCUMENTS, CheckError

# The largest number a numeric version part can hold (signed 64-bit); a
# larger one counts as 0.
LARGEST_PART = 2**63 - 1


def default_schemas() -> Path:
    here = Path(__file__).resolve().parent
    for candidate in (here.parent / "schema", here.parent / "modulekit" / "schema"):
        if (candidate / "package.xsd").is_file():
            return candidate
    return here.parent / "schema"


# The program that opens each document, by its name.
READ_BY = {"package.xml": "the package program", "RVXConfig.xml": "the package program", "config.xml": "the engine"}


def missing_line(label: str, name: str, members: Optional[Iterable[str]] = None) -> str:
    """The line on a document the package lacks, with the near miss the
    package holds where it has one (members: the package's file names): a
    name that differs only by its letters' case, or the document in the one
    folder every file of the package lies in (zipped with its folder)."""
    line = f"{label}: {name} missing"
    members = sorted(members or ())
    tops = {member.split("/", 1)[0] for member in members}
    if len(tops) == 1 and all("/" in member for member in members):
        folder = tops.pop()
        inside = next((member for member in members if member.lower() == f"{folder}/{name}".lower()), None)
        if inside is not None:
            return (f"{line}: every file of the package lies in the folder {folder}/ ({inside}), as when a folder "
                    f"is zipped with the folder itself; {READ_BY[name]} reads {name} at the top of the extraction "
                    f"folder: zip the folder's content instead")
    other = next((member for member in members if member.lower() == name.lower()), None)
    if other is not None:
        return (f"{line}: the package holds {other}, which {READ_BY[name]} does not take for it: it opens {name}, "
                f"its letters' case as it is")
    return line


# -- versions ----------------------------------------------------------------

# Letters before a dotted number: as a part of their own ("v.3.5.0",
# "ver.3"), or joined to a number that more parts follow ("v3.5.0",
# "v2.1.0-rc1", "v2.1.0a"). Letters with a number alone ("A05") or a letter
# after the number ("GS0F") are a version of their own.
LETTER_PREFIX = re.compile(r"([A-Za-z]+)(?:[._-][0-9]|[0-9]+[._-][0-9])")


def version_problem(version: str) -> Optional[str]:
    """Why the version comparison would order this version against what it
    evidently means, or None when it orders it as meant. Versions compare
    part by part, split at ".", "_" and "-"; two parts of digits compare as
    numbers, any other two byte by byte; a missing part counts as 0."""
    if version == "":
        return "is empty"
    odd = re.search(r"[^A-Za-z0-9._-]", version)
    if odd is not None:
        return (f"holds {odd.group()!r}: only '.', '_' and '-' separate the parts a version is compared by, "
                f"so the text around it compares as one part, byte by byte")
    parts = re.split(r"[._-]", version)
    if "" in parts:
        return "has an empty part (a separator at an end or two in a row): it counts as 0"
    prefix = LETTER_PREFIX.match(version)
    if prefix is not None:
        return (f"begins with the letter prefix {prefix.group(1)!r}: a part with a letter compares byte by byte, "
                f"after every number ({version!r} is newer than any version without the prefix); "
                f"leave the prefix out")
    for part in parts:
        if part.isdigit() and int(part) > LARGEST_PART:
            return f"has the part {part!r}, too large to compare as a number: it counts as 0"
    return None


def package_versions(package: ET.Element) -> Iterable[tuple[str, str]]:
    """(where, version) of every version of package.xml that is compared
    with an installed one."""
    yield "vendorVersion", package.get("vendorVersion", "")
    for kind in ("Dependency", "SoftDependency"):
        for dependency in package.iter(kind):
            if dependency.get("version") is not None:
                yield f"{kind} version", dependency.get("version")


def check_versions(label: str, package: ET.Element) -> bool:
    ok = True
    for where, version in package_versions(package):
        problem = version_problem(version)
        if problem is not None:
            print(f"{label}:package.xml: {where} {version!r} {problem}")
            ok = False
    return ok


# -- the selective update ------------------------------------------------------

# What the names of a "-su=" list must be joined with: the package program
# checks the names by cutting the joined list at ",", and the engine splits
# its "-su=" argument at "," alone.
SELECTIVE_UPDATE_SEPARATOR = ","


def selective_update_separator(rvxconfig: ET.Element) -> Optional[str]:
    """The text the package program joins the names of a "-su=" list with,
    as it reads RVXConfig.xml: the attribute other than value of the last
    commandLine element of the last SelectiveUpdate feature (the last such
    attribute; "" when there is none). None without the feature."""
    features = [f for f in rvxconfig.iter("Feature") if f.get("name") == "SelectiveUpdate"]
    if not features:
        return None
    lines = list(features[-1].iter("commandLine"))
    others = [value for name, value in lines[-1].attrib.items() if name != "value"] if lines else []
    return others[-1] if others else ""


def check_selective_update(label: str, rvxconfig: ET.Element) -> bool:
    separator = selective_update_separator(rvxconfig)
    if separator is None or separator == SELECTIVE_UPDATE_SEPARATOR:
        return True
    joined = repr(separator) if separator else "nothing"
    print(f"{label}:RVXConfig.xml: Feature 'SelectiveUpdate' joins the names of a -su= list with {joined}: "
          f"the package program checks the names, and the engine takes them, separated by "
          f"{SELECTIVE_UPDATE_SEPARATOR!r} only, so a list of two or more names would select no device; "
          f"give its commandLine element separator=\"{SELECTIVE_UPDATE_SEPARATOR}\"")
    return False


# -- the documents as the programs read them -----------------------------------

# The byte-order marks and the encodings they name; a document without one
# is UTF-8.
MARKS = ((b"\xef\xbb\xbf", "UTF-8"), (b"\xff\xfe", "UTF-16LE"), (b"\xfe\xff", "UTF-16BE"))
# The documents the engine reads, which honours a single-byte encoding that
# the XML declaration of a document without a mark names (honoured_encoding);
# the package program reads RVXConfig.xml as UTF-8 whatever it declares.
HONOURING = ("package.xml", "config.xml")
# The documents the programs read only when their text is well formed in its
# encoding; in the others an ill-formed sequence reads as U+FFFD.
WHOLE_TEXT = ("RVXConfig.xml",)
# The encoding named by an XML declaration at the very start of a text.
DECLARED_ENCODING = re.compile(r"""<\?xml[ \t\r\n][^>]*?(?<=[ \t\r\n])encoding[ \t\r\n]*=[ \t\r\n]*(["'])(.*?)\1""",
                               re.S)
# No XML declaration is anywhere near this long.
LONGEST_DECLARATION = 1024
# The parts of ISO 8859 that the names "LATIN1" to "LATIN10" stand for.
LATIN_PARTS = (1, 2, 3, 4, 9, 10, 13, 14, 15, 16)


def honoured_encoding(declared: str) -> Optional[str]:
    """The single-byte encoding, reading the bytes 00 to 7F as ASCII, in
    which the engine reads a document without a mark whose declaration names
    it: ISO-8859-1 to -16 (no part 12), WINDOWS-1250 to -1258, KOI8-R, KOI8-U
    and KOI8-RU, also named LATIN1 to LATIN10 and CP1250 to CP1258, the name
    taken without case, "-", "_" and blanks. None for any other name (read
    as UTF-8, as is one for which no converter is at hand)."""
    key = re.sub(r"[-_ ]", "", declared).upper()

    def number_after(prefix: str) -> int:
        numbered = re.fullmatch(re.escape(prefix) + r"([1-9][0-9]{0,3})", key)
        return int(numbered.group(1)) if numbered else 0

    part = number_after("ISO8859")
    if 1 <= number_after("LATIN") <= len(LATIN_PARTS):
        part = LATIN_PARTS[number_after("LATIN") - 1]
    windows = number_after("WINDOWS") or number_after("CP")
    if 1 <= part <= 16 and part != 12:
        encoding = f"ISO-8859-{part}"
    elif 1250 <= windows <= 1258:
        encoding = f"WINDOWS-{windows}"
    elif key in ("KOI8R", "KOI8U", "KOI8RU"):
        encoding = f"KOI8-{key[4:]}"
    else:
        return None
    try:
        codecs.lookup(encoding)
    except LookupError:
        return None
    return encoding


def as_read(name: str, data: bytes) -> tuple[Optional[bytes], str]:
    """A document as the programs read it, in UTF-8 with its mark and under
    a declaration that names UTF-8 (for the XML readers here, which honour
    any declaration), and the encoding it was read in; None instead of the
    text when the programs cannot read it."""
    for mark, encoding in MARKS:
        if data.startswith(mark):
            body = data[len(mark):]
            break
    else:
        body, encoding = data, "UTF-8"
        declared = DECLARED_ENCODING.match(data[:LONGEST_DECLARATION].decode("latin-1"))
        if name in HONOURING and declared is not None:
            encoding = honoured_encoding(declared.group(2)) or encoding
    if encoding.startswith("UTF-16") and len(body) % 2:
        body = body[:-1]    # no code unit
    try:
        text = body.decode(encoding)
    except UnicodeDecodeError:
        if name in WHOLE_TEXT:
            return None, encoding
        text = body.decode(encoding, "replace")
    declared = DECLARED_ENCODING.match(text)
    if declared is not None:
        text = text[:declared.start(2)] + "UTF-8" + text[declared.end(2):]
    # With the mark the XML readers here take the text as UTF-8 whatever its
    # first bytes look like (a text of NUL and "<" is no UTF-16 to them).
    return MARKS[0][0] + text.encode("utf-8"), encoding


def unheeded_declaration(name: str, data: bytes) -> str:
    """For a document read as UTF-8 whatever its XML declaration names
    (not one of HONOURING), whose declaration names another encoding:
    "; <the program> reads it as UTF-8 whatever ..."; else ""."""
    body = data.removeprefix(MARKS[0][0])
    if name in HONOURING or body.startswith((MARKS[1][0], MARKS[2][0])):
        return ""
    declared = DECLARED_ENCODING.match(body[:LONGEST_DECLARATION].decode("latin-1"))
    if declared is None or re.sub(r"[-_ ]", "", declared.group(2)).upper() == "UTF8":
        return ""
    return (f"; {READ_BY.get(name, 'the program')} reads it as UTF-8 whatever its XML declaration names (here "
            f"{declared.group(2)!r}): write it in UTF-8")


# -- reading -------------------------------------------------------------------

def quiet_root(name: str, data: Optional[bytes]) -> Optional[ET.Element]:
    """A document's root as read in the encoding the programs read it in
    (as_read), without a line; None where it is missing or not well formed
    (its check says so)."""
    text = as_read(name, data)[0] if data is not None else None
    try:
        return ET.fromstring(text) if text is not None else None
    except ET.ParseError:
        return None


def parse(label: str, name: str, data: bytes) -> Optional[ET.Element]:
    """The document's root, or None after a one-line message when it is not
    well-formed XML."""
    try:
        return ET.fromstring(data)
    except ET.ParseError as exc:
        print(f"{label}:{name}: not well-formed XML: {exc}")
        return None


def schema_check(label: str, name: str, data: bytes, schemas: Path, scratch: Path) -> bool:
    """xmllint's verdict on one document; its lines name the document."""
    schema = schemas / DOCUMENTS[name]
    if not schema.is_file():
        raise CheckError(f"schema {schema} not found (give the kit's schema folder with --schemas)")
    if shutil.which("xmllint") is None:
        raise CheckError("xmllint not found: install libxml2-utils")
    path = scratch / name
    path.write_bytes(data)
    run = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", str(schema), str(path)],
                         capture_output=True, text=True, errors="replace")
    sys.stdout.write((run.stdout + run.stderr).replace(str(path), f"{label}:{name}"))
    return run.returncode == 0
