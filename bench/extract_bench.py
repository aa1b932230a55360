#!/usr/bin/python3
"""Extraction benchmark: `updpkg --extract` against `bsdtar -xf` on the same
package file.

Builds a package whose payload holds about 1 GiB of mixed data (blocks of
random bytes alternating with repetitive text, so every member is deflate
compressed), then, inside the end-to-end harness (private namespaces, as
root), extracts it alternately with both tools several times into folders
on disk and reports the median wall time of each, their ratio and the peak
resident set size of each process.

    sudo /usr/bin/python3 bench/extract_bench.py [--size-mib 1024] [--rounds 3]
         [--build build] [--work DIR] [--keep]

Nothing here runs in the test suite; the figures go into README.md.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE_DIR / "testing" / "harness"))
import pkgharness  # noqa: E402

BLOCK = 64 * 1024
MEMBER_MIB = 16


def make_payload(tree: Path, size_mib: int, seed: int = 7) -> None:
    """Lays out package files plus size_mib MiB of mixed data below payload/."""
    import random
    rng = random.Random(seed)
    text = (b"Corvane backplane firmware image block. " * 2048)[:BLOCK]
    (tree / "l64").mkdir(parents=True)
    (tree / "payload").mkdir()
    (tree / "Version.txt").write_text("Benchmark package 1.0.0\n")
    (tree / "l64" / "Runvex.bin").write_bytes(b"\x7fELF" + bytes(4096))
    members = max(1, size_mib // MEMBER_MIB)
    for i in range(members):
        with open(tree / "payload" / f"image_{i:03d}.bin", "wb") as f:
            for b in range(MEMBER_MIB * 1024 * 1024 // BLOCK):
                f.write(rng.randbytes(BLOCK) if (b + i) % 2 == 0 else text)


def build_package(updpkg: Path, work: Path, size_mib: int) -> Path:
    tree = work / "tree"
    pkg = work / "Bench_1.0.0.BIN"
    if pkg.exists():
        return pkg
    shutil.rmtree(tree, ignore_errors=True)
    tree.mkdir(parents=True)
    make_payload(tree, size_mib)
    zip_path = work / "payload.zip"
    if zip_path.exists():
        zip_path.unlink()
    # Info-ZIP deflates every member (-6) and records directory entries.
    subprocess.run(["zip", "-q", "-r", "-6", str(zip_path), "."], cwd=tree, check=True)
    with open(pkg, "wb") as out:
        for part in (updpkg, zip_path):
            with open(part, "rb") as f:
                shutil.copyfileobj(f, out, 1 << 20)
    # Make the offsets count from the start of the whole file.
    subprocess.run(["zip", "-q", "-A", str(pkg)], check=True)
    os.chmod(pkg, 0o755)
    zip_path.unlink()
    shutil.rmtree(tree)
    return pkg


SCRIPT = r"""
set -e
rounds=@ROUNDS@
for i in $(seq 1 "$rounds"); do
  rm -rf "$PWD/u" "$PWD/b"; sync
  /usr/bin/time -f "updpkg %e %M" -a -o "$PWD/times" "$PKG" --extract "$PWD/u" > "$PWD/u.out"
  grep -q "Successfully extracted to $PWD/u" "$PWD/u.out"
  mkdir "$PWD/b"; sync
  /usr/bin/time -f "bsdtar %e %M" -a -o "$PWD/times" bsdtar -xf "$PKG" -C "$PWD/b"
done
# Same bytes out of both tools (l64 moved up by updpkg only).
cmp "$PWD/u/payload/image_000.bin" "$PWD/b/payload/image_000.bin"
du -sk "$PWD/u/payload" "$PWD/b/payload" > "$PWD/sizes"
rm -rf "$PWD/u" "$PWD/b"
"""


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--work", default=None, help="work folder (default BUILD/bench-work)")
    ap.add_argument("--keep", action="store_true", help="keep the package for another run")
    args = ap.parse_args()

    pkgharness.require_root()
    build = Path(args.build)
    updpkg = build / "cm_selfextractable" / "updpkg"
    if not updpkg.is_file():
        print(f"{updpkg} missing: build first", file=sys.stderr)
        return 2
    work = (Path(args.work) if args.work else build / "bench-work").resolve()
    work.mkdir(parents=True, exist_ok=True)
    pkg = build_package(updpkg, work, args.size_mib)
    print(f"package: {pkg} ({pkg.stat().st_size / 2**20:.0f} MiB file, "
          f"{args.size_mib} MiB payload)")

    h = pkgharness.Harness(base_dir=str(work))
    try:
        r = h.run_script(SCRIPT.replace("@ROUNDS@", str(args.rounds)), pkg=pkg, timeout=3600)
        times_file = r.cwd / "times"
        if r.returncode != 0 or not times_file.exists():
            print(r.describe(), file=sys.stderr)
            return 1
        rows = [line.split() for line in times_file.read_text().splitlines() if line.strip()]
        sizes = (r.cwd / "sizes").read_text()
    finally:
        h.close()
        if not args.keep:
            pkg.unlink(missing_ok=True)

    wall = {"updpkg": [], "bsdtar": []}
    rss = {"updpkg": [], "bsdtar": []}
    for tool, secs, kib in rows:
        wall[tool].append(float(secs))
        rss[tool].append(int(kib))
    u = statistics.median(wall["updpkg"])
    b = statistics.median(wall["bsdtar"])
    print(f"rounds: {args.rounds}; extracted sizes (KiB):\n{sizes.strip()}")
    print(f"updpkg --extract : median {u:.2f} s  min {min(wall['updpkg']):.2f} s  peak RSS {max(rss['updpkg']) / 1024:.1f} MiB  "
          f"(runs {', '.join(f'{x:.2f}' for x in wall['updpkg'])})")
    print(f"bsdtar -xf       : median {b:.2f} s  min {min(wall['bsdtar']):.2f} s  peak RSS {max(rss['bsdtar']) / 1024:.1f} MiB  "
          f"(runs {', '.join(f'{x:.2f}' for x in wall['bsdtar'])})")
    print(f"time ratio updpkg/bsdtar: {u / b:.3f} (medians), "
          f"{min(wall['updpkg']) / min(wall['bsdtar']):.3f} (best runs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
