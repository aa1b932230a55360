#!/usr/bin/python3
"""Checks the three documents of a package file against their schemas:
package.xml, RVXConfig.xml and config.xml, as the package holds them, with
xmllint (libxml2-utils). The schemas are package.xsd, RVXConfig.xsd and
config.xsd in the kit's schema folder (next to this tools folder, or the
folder given with --schemas).

    validate_package.py [--schemas DIR] PACKAGE.BIN...

Exit status 0 when every document of every package is valid, 1 otherwise
(xmllint says which line breaks which rule).
"""

import argparse
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path
from typing import Mapping

DOCUMENTS = {"package.xml": "package.xsd", "RVXConfig.xml": "RVXConfig.xsd", "config.xml": "config.xsd"}


def default_schemas() -> Path:
    here = Path(__file__).resolve().parent
    for candidate in (here.parent / "schema", here.parent / "modulekit" / "schema"):
        if (candidate / "package.xsd").is_file():
            return candidate
    return here.parent / "schema"


def validate_documents(label: str, documents: Mapping[str, bytes], schemas: Path) -> bool:
    """Runs xmllint on each of the three documents (name -> the bytes the
    package holds); a missing one counts as invalid."""
    ok = True
    with tempfile.TemporaryDirectory(prefix="validate-") as scratch:
        for document, schema in DOCUMENTS.items():
            if document not in documents:
                print(f"{label}: {document} missing", file=sys.stderr)
                ok = False
                continue
            path = Path(scratch) / document
            path.write_bytes(documents[document])
            run = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", str(schemas / schema), str(path)],
                                 capture_output=True, text=True)
            sys.stdout.write((run.stdout + run.stderr).replace(str(path), f"{label}:{document}"))
            ok = ok and run.returncode == 0
    return ok


def validate(package: Path, schemas: Path) -> bool:
    """Checks the documents of one package file."""
    with zipfile.ZipFile(package) as archive:
        names = set(archive.namelist())
        documents = {name: archive.read(name) for name in DOCUMENTS if name in names}
    return validate_documents(str(package), documents, schemas)


def main() -> int:
    ap = argparse.ArgumentParser(description="Check a package's documents against their schemas.")
    ap.add_argument("--schemas", type=Path, default=default_schemas(), help="folder of the .xsd files")
    ap.add_argument("packages", nargs="+", type=Path)
    args = ap.parse_args()
    results = [validate(p, args.schemas) for p in args.packages]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
