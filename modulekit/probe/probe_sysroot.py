#!/usr/bin/python3
"""Lays out what the kit's checker needs of the target sysroot to open a
package's modules with that root's loader (tools/loader_check.py), for the
kit to install beside its tools, so that an installed kit needs nothing of
the build: the loader, the libraries the probe needs and those every
server has that a module may take from the server (glibc's, libgcc_s,
libxml2, libcrypt, the C++ runtime, libudev, libsystemd:
library_rules.Target.libraries), with what they load in turn, each in the
folder of the root where the loader finds it, under the name it looks for.
A library the sysroot lacks (it holds what the build links against) is
taken from the same release's minimal root where one is given
(server_roots.py --sysroot), so that the folder holds what that release's
minimal server gives a module.

    probe_sysroot.py SYSROOT OUTPUT PROBE
"""

import shutil
import sys
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import elf_versions  # noqa: E402
import library_rules  # noqa: E402
from loader_check import LOADER, SYSROOT_FOLDERS  # noqa: E402


def found(sysroot: Path, name: str) -> tuple[str, Path] | None:
    """The folder of the root where the loader finds a library, with its
    file; None where the root lacks it."""
    for folder in SYSROOT_FOLDERS:
        if (sysroot / folder / name).is_file():
            return folder, (sysroot / folder / name).resolve()
    return None


def lay_out(sysroot: Path, output: Path, probe: Path, minimal_root: Optional[Path] = None) -> None:
    """The loader and libraries of the sysroot (else of the minimal root
    of its release) the probe and the modules take from a server."""
    wanted = elf_versions.needed_libraries(probe.read_bytes()) + list(library_rules.OLDEST_SERVERS.libraries())
    done = set()
    while wanted:
        name = wanted.pop(0)
        if name in done:
            continue
        done.add(name)
        place = found(sysroot, name) or (found(minimal_root, name) if minimal_root is not None else None)
        if place is None:
            continue
        folder, file = place
        (output / folder).mkdir(parents=True, exist_ok=True)
        shutil.copyfile(file, output / folder / name)
        (output / folder / name).chmod(0o755)
        wanted += elf_versions.needed_libraries(file.read_bytes())
    (output / LOADER).parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile((sysroot / LOADER).resolve(), output / LOADER)
    (output / LOADER).chmod(0o755)


def main() -> int:
    sysroot, output, probe = (Path(arg) for arg in sys.argv[1:4])
    shutil.rmtree(output, ignore_errors=True)
    lay_out(sysroot, output, probe)
    return 0


if __name__ == "__main__":
    sys.exit(main())
