#!/usr/bin/python3
"""Checks the three documents of a package file: package.xml, RVXConfig.xml
and config.xml, as the package holds them.

- Each against its schema with xmllint (libxml2-utils). The schemas are
  package.xsd, RVXConfig.xsd and config.xsd in the kit's schema folder
  (next to this tools folder, or the folder given with --schemas).
- The versions of package.xml (vendorVersion, and the version a dependency
  asks for) against the way versions are compared: a version that would
  compare against what it evidently means is refused (a letter prefix as
  in "v3.5.0", a comma or blank as separator, an empty part, a number too
  large to compare).
- The documents against the payload: every program, module and command
  that RVXConfig.xml or config.xml names must be a file of the package.

    validate_package.py [--schemas DIR] PACKAGE.BIN...

Exit status 0 when every document of every package is valid, 1 otherwise
(each problem is one line: xmllint says which line breaks which rule).
"""

import argparse
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path
from typing import Iterable, Mapping, Optional

PROGRAM = "validate_package.py"
DOCUMENTS = {"package.xml": "package.xsd", "RVXConfig.xml": "RVXConfig.xsd", "config.xml": "config.xsd"}
# The engine's program folder is the extraction folder, into which the
# package program moves the content of l64.
PROGRAM_FOLDER = "l64/"
# The largest number a numeric version part can hold (signed 64-bit); a
# larger one counts as 0.
LARGEST_PART = 2**63 - 1


class CheckError(Exception):
    """An input that cannot be checked at all; its text is the one line
    the checker prints."""


def default_schemas() -> Path:
    here = Path(__file__).resolve().parent
    for candidate in (here.parent / "schema", here.parent / "modulekit" / "schema"):
        if (candidate / "package.xsd").is_file():
            return candidate
    return here.parent / "schema"


# -- versions ----------------------------------------------------------------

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
    if len(parts) > 1 and re.fullmatch(r"[A-Za-z]+[0-9]+", parts[0]) and all(p.isdigit() for p in parts[1:]):
        prefix = re.match(r"[A-Za-z]+", parts[0]).group()
        return (f"begins with the letter prefix {prefix!r}: a part with a letter compares byte by byte, "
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


# -- the documents against the payload ---------------------------------------

def first_word(command: str) -> str:
    words = command.split()
    return words[0] if words else ""


def named_files(rvxconfig: Optional[ET.Element], config: Optional[ET.Element]) -> Iterable[tuple[str, str]]:
    """(document and element, file name) of every file the two documents
    name: the programs and commands the package program starts, the modules
    the engine loads or runs."""
    if rvxconfig is not None:
        for plugin in rvxconfig.iter("Plugin"):
            where = f"RVXConfig.xml Plugin {plugin.get('description', '')!r}"
            for startfile in plugin.iter("Startfile"):
                yield f"{where} Startfile", (startfile.text or "").strip()
            for command in plugin.iter("Command"):
                yield f"{where} Command", first_word(command.text or "")
            for module in plugin.iter("Module"):
                yield f"{where} Module", (module.text or "").strip()
    if config is not None:
        for context in config.iter("CONTEXT_TYPE"):
            for key in ("INV_MODULE", "UPDATE_MODULE"):
                for element in context.iter(key):
                    yield (f"config.xml CONTEXT_TYPE {context.get('name', '')!r} {key}",
                           first_word(element.get("value", "")))


def in_payload(name: str, members: set[str]) -> bool:
    """Whether a file name, as the programs look for it in the extraction
    folder, is a file of the package. A name outside the extraction folder
    (absolute) is not the payload's to hold."""
    if name.startswith("/"):
        return True
    while name.startswith("./"):
        name = name[2:]
    return name in members or PROGRAM_FOLDER + name in members


def check_payload(label: str, rvxconfig: Optional[ET.Element], config: Optional[ET.Element],
                  members: set[str]) -> bool:
    ok = True
    for where, name in named_files(rvxconfig, config):
        if name and not in_payload(name, members):
            print(f"{label}: {where} names {name!r}, which the package lacks "
                  f"(neither {name.removeprefix('./')} nor {PROGRAM_FOLDER}{name.removeprefix('./')})")
            ok = False
    return ok


# -- reading -------------------------------------------------------------------

def parse(label: str, name: str, data: bytes) -> Optional[ET.Element]:
    """The document's root, or None after a one-line message when it is not
    well-formed XML."""
    try:
        return ET.fromstring(data)
    except ET.ParseError as exc:
        print(f"{label}:{name}: not well-formed XML: {exc}")
        return None


def read_package(package: Path) -> tuple[dict[str, bytes], set[str]]:
    """The three documents (those present) and the names of every file of
    a package file."""
    try:
        with zipfile.ZipFile(package) as archive:
            members = {info.filename for info in archive.infolist() if not info.is_dir()}
            documents = {name: archive.read(name) for name in DOCUMENTS if name in members}
    except FileNotFoundError:
        raise CheckError(f"{package}: no such file") from None
    except IsADirectoryError:
        raise CheckError(f"{package}: a folder, not a package file") from None
    except zipfile.BadZipFile:
        raise CheckError(f"{package}: not a package file (no ZIP archive appended)") from None
    except (OSError, zipfile.LargeZipFile, NotImplementedError, RuntimeError) as exc:
        raise CheckError(f"{package}: cannot be read: {exc}") from None
    return documents, members


# -- checks --------------------------------------------------------------------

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


def validate_documents(label: str, documents: Mapping[str, bytes], schemas: Path,
                       members: Optional[set[str]] = None) -> bool:
    """Checks the three documents (name -> the bytes the package holds): a
    missing or malformed one is invalid; the well-formed ones go through
    their schema and the version check, and, when the package's file names
    are given, the payload check."""
    ok = True
    roots = {}
    with tempfile.TemporaryDirectory(prefix="validate-") as scratch:
        for name in DOCUMENTS:
            if name not in documents:
                print(f"{label}: {name} missing")
                ok = False
                continue
            roots[name] = parse(label, name, documents[name])
            if roots[name] is None:
                ok = False
                continue
            ok = schema_check(label, name, documents[name], schemas, Path(scratch)) and ok
    if roots.get("package.xml") is not None:
        ok = check_versions(label, roots["package.xml"]) and ok
    if members is not None:
        ok = check_payload(label, roots.get("RVXConfig.xml"), roots.get("config.xml"), members) and ok
    return ok


def validate(package: Path, schemas: Path) -> bool:
    """Checks the documents of one package file."""
    documents, members = read_package(package)
    return validate_documents(str(package), documents, schemas, members)


def main() -> int:
    ap = argparse.ArgumentParser(prog=PROGRAM, description="Check a package's documents.")
    ap.add_argument("--schemas", type=Path, default=default_schemas(), help="folder of the .xsd files")
    ap.add_argument("packages", nargs="+", type=Path)
    args = ap.parse_args()
    ok = True
    for package in args.packages:
        try:
            ok = validate(package, args.schemas) and ok
        except CheckError as exc:
            print(f"{PROGRAM}: {exc}", file=sys.stderr)
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
