#!/usr/bin/python3
"""Lays out, for the kit's checker, the loader and libraries of each newer
server its probe opens modules with (tools/loader_check.py), as
probe_sysroot.py lays out the target sysroot's: taken from the minimal
Debian roots the project's tests run packages in (the same Debian
packages, made once and kept in the download cache,
testing/harness/target_server.py), so that each server's verdict comes
from that server's own loader and libraries. Each root goes into a folder
of OUTPUT named by its suite.

    server_roots.py CACHE OUTPUT PROBE SUITE...
    server_roots.py --tarballs CACHE SUITE...   (where each root's tarball
                                                 is kept in the cache, a line
                                                 each)
    server_roots.py --roots CACHE               (makes every minimal root the
                                                 tests run packages in, at
                                                 once, where the cache lacks
                                                 them)
    server_roots.py --sysroot CACHE SYSROOT OUTPUT PROBE SUITE
                                                (the target sysroot's layout,
                                                 probe_sysroot.py, with what
                                                 it lacks taken from the
                                                 suite's minimal root)
"""

import os
import shutil
import sys
import tarfile
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The parts of a root the layout reads: the library folders and the loader's
# (with the links of a merged /usr).
ROOT_PARTS = ("lib", "lib64", "usr/lib/x86_64-linux-gnu", "usr/lib64")


def root_parts(tarball: Path, into: Path) -> None:
    """The parts of a root's tarball that hold its loader and libraries,
    unpacked into a folder."""
    with tarfile.open(tarball) as archive:
        wanted = [member for member in archive.getmembers()
                  if any(member.name.lstrip("./") == part or member.name.lstrip("./").startswith(part + "/")
                         for part in ROOT_PARTS)
                  and (member.isfile() or member.issym() or member.isdir())]
        archive.extractall(into, wanted)
    # an absolute link points into the root, not at this machine's file
    for link in [path for path in into.rglob("*") if path.is_symlink()]:
        target = os.readlink(link)
        if target.startswith("/"):
            link.unlink()
            link.symlink_to(os.path.relpath(into / target.lstrip("/"), link.parent))


def main() -> int:
    mode = sys.argv[1] if sys.argv[1] in ("--tarballs", "--roots", "--sysroot") else None
    arguments = sys.argv[2:] if mode else sys.argv[1:]
    os.environ["CORVANE_CACHE_DIR"] = str(Path(arguments[0]))
    sys.path[:0] = [str(HERE.parents[1] / "testing" / "harness"), str(HERE)]
    import probe_sysroot
    import target_server
    if mode == "--tarballs":
        print("\n".join(str(target_server.root_tarball(suite)) for suite in arguments[1:]))
        return 0
    if mode == "--roots":
        target_server.prepare_minimal_roots()
        return 0
    if mode == "--sysroot":
        sysroot, output, probe, suite = Path(arguments[1]), Path(arguments[2]), Path(arguments[3]), arguments[4]
        shutil.rmtree(output, ignore_errors=True)
        with tempfile.TemporaryDirectory(prefix=f"server-root-{suite}-") as scratch:
            root_parts(target_server.minimal_root_tarball(suite), Path(scratch))
            probe_sysroot.lay_out(sysroot, output, probe, Path(scratch))
        return 0
    output, probe = Path(arguments[1]), Path(arguments[2])
    shutil.rmtree(output, ignore_errors=True)
    for suite in sys.argv[4:]:
        with tempfile.TemporaryDirectory(prefix=f"server-root-{suite}-") as scratch:
            root_parts(target_server.minimal_root_tarball(suite), Path(scratch))
            probe_sysroot.lay_out(Path(scratch), output / suite, probe)
    return 0


if __name__ == "__main__":
    sys.exit(main())
