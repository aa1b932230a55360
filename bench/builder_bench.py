#!/usr/bin/python3
"""Package builder benchmark: the peak memory and wall time of the
builder's command line (testing/pkgbuilder/pkgbuilder.py, as a module
maker runs it) on a payload of many files.

Lays out a payload folder once: the demo package's documents, and --files
files of --kib KiB each (blocks of random bytes alternating with blocks of
text, 100 files to a folder), then builds the package file from it with
the build's package program, deflate by default (--method). Peak RSS, wall
time and CPU time (user + system) come from /usr/bin/time. With --against
COMMIT, the builder of that commit (its pkgbuilder.py and zipwriter.py,
taken with git show into the work folder) builds the same package in
alternate rounds, which goes first alternating too; with --builder, another
copy of pkgbuilder.py (with its zipwriter.py beside it) does. The two
package files must be the same bytes, and the ratios this tree / the other
are taken per round.

    /usr/bin/python3 bench/builder_bench.py [--build build] [--files 4000]
         [--kib 1024] [--method deflate] [--rounds 3]
         [--against COMMIT | --builder OLD.py] [--cpus LIST]
         [--work DIR] [--keep]

--cpus runs every build on those processors only (taskset -c LIST), the
same ones for both builders.

A payload laid out in --work is used again by the next run with the same
--work (the files are not laid out anew).

Nothing here runs in the test suite; the figures go into
docs/performance.md.
"""

from __future__ import annotations

import argparse
import filecmp
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE_DIR / "bench"))
import extract_bench  # noqa: E402
import harness_bench  # noqa: E402

BUILDER = SOURCE_DIR / "testing" / "pkgbuilder" / "pkgbuilder.py"
DEMO = SOURCE_DIR / "testing" / "fixtures" / "demo"
TARGET_MIB = 64


def lay_out(tree: Path, files: int, kib: int) -> None:
    """The payload folder: the demo's documents and the files."""
    rng = random.Random(7)
    tree.mkdir(parents=True)
    for name in ("package.xml", "RVXConfig.xml", "config.xml"):
        shutil.copyfile(DEMO / name, tree / name)
    (tree / "Version.txt").write_text(f"Builder benchmark: {files} files of {kib} KiB\n")
    for i in range(files):
        sub = tree / "payload" / f"group_{i // 100:03d}"
        sub.mkdir(parents=True, exist_ok=True)
        extract_bench.write_mixed(sub / f"file_{i:05d}.bin", kib * 1024, rng, 4096)


def other_builder(commit: str, folder: Path) -> Path:
    """The builder of an earlier commit, laid out in folder."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in ("pkgbuilder.py", "zipwriter.py"):
        text = subprocess.run(["git", "-C", str(SOURCE_DIR), "show", f"{commit}:testing/pkgbuilder/{name}"],
                              check=True, capture_output=True).stdout
        (folder / name).write_bytes(text)
    return folder / "pkgbuilder.py"


def build(builder: Path, program: Path, tree: Path, out: Path, method: str, times: Path,
          cpus: str | None) -> tuple[float, float, int]:
    """One build of the package file; (wall seconds, CPU seconds, peak RSS
    in KiB)."""
    out.unlink(missing_ok=True)
    times.unlink(missing_ok=True)
    pin = ["taskset", "-c", cpus] if cpus else []
    subprocess.run(pin + ["/usr/bin/time", "-f", "%e %U %S %M", "-o", str(times), "/usr/bin/python3",
                          str(builder), "--program", str(program), "--payload", str(tree),
                          "--method", method, "--output", str(out)], check=True)
    wall, user, system, rss = times.read_text().split()[-4:]
    return float(wall), float(user) + float(system), int(rss)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--files", type=int, default=4000)
    ap.add_argument("--kib", type=int, default=1024)
    ap.add_argument("--method", default="deflate")
    ap.add_argument("--rounds", type=int, default=3)
    other = ap.add_mutually_exclusive_group()
    other.add_argument("--against", metavar="COMMIT", help="measure that commit's builder beside this tree's")
    other.add_argument("--builder", help="another pkgbuilder.py to measure beside this tree's")
    ap.add_argument("--cpus", help="processors to run the builds on (taskset -c)")
    ap.add_argument("--work", help="folder for the payload and the packages, kept for the next run "
                                   "(default: a new one in /var/tmp, removed at the end)")
    ap.add_argument("--keep", action="store_true", help="keep the new work folder")
    opts = ap.parse_args()
    program = Path(opts.build).resolve() / "cm_selfextractable" / "updpkg"
    if not program.is_file():
        print(f"{program} missing: build the target updpkg first", file=sys.stderr)
        return 1
    builders = {"this tree": BUILDER}
    if opts.builder:
        builders["other"] = Path(opts.builder).resolve()
    work = Path(opts.work or tempfile.mkdtemp(prefix="builder-bench-", dir="/var/tmp"))
    try:
        if opts.against:
            builders[opts.against] = other_builder(opts.against, work / f"builder-{opts.against}")
        tree = work / "tree"
        if not tree.exists():
            lay_out(tree, opts.files, opts.kib)
        print(f"payload: {opts.files} files of {opts.kib} KiB, method {opts.method}")
        print(f"machine: {os.cpu_count()} cores, load average {harness_bench.load_average()}")
        results = {name: [] for name in builders}
        for n in range(opts.rounds):
            names = list(builders)
            order = names[n % len(names):] + names[:n % len(names)]
            for name in order:
                pkg = work / f"{name.replace(' ', '_')}.BIN"
                wall, cpu, rss = build(builders[name], program, tree, pkg, opts.method, work / "times",
                                       opts.cpus)
                results[name].append((wall, cpu, rss))
                print(f"round {n + 1} {name}: wall {wall:.1f} s, CPU {cpu:.1f} s, "
                      f"peak RSS {rss / 1024:.1f} MiB, package {pkg.stat().st_size / 2**20:.0f} MiB")
        print(f"load average after: {harness_bench.load_average()}")
        pkgs = [work / f"{name.replace(' ', '_')}.BIN" for name in builders]
        with zipfile.ZipFile(pkgs[0]) as zf:
            count = sum(1 for i in zf.infolist() if not i.is_dir())
        if count != opts.files + 4:
            print(f"{pkgs[0]}: {count} file members, expected {opts.files + 4}", file=sys.stderr)
            return 1
        if len(pkgs) > 1 and not filecmp.cmp(pkgs[0], pkgs[1], shallow=False):
            print("the two builders' package files differ", file=sys.stderr)
            return 1
        print("\n| builder | wall median | CPU median | peak RSS, largest of the rounds |\n|---|---|---|---|")
        for name, rounds in results.items():
            print(f"| {name} {harness_bench.round_cells(rounds, 1)}")
        if len(results) > 1:
            mine, theirs = results.values()
            print("\n".join(harness_bench.ratio_lines(mine, theirs, "this tree", list(results)[1])))
        peak = max(m for _, _, m in results["this tree"]) / 1024
        print(f"\ntarget: peak RSS at most {TARGET_MIB} MiB: {'met' if peak <= TARGET_MIB else 'not met'}")
        return 0
    finally:
        if not opts.work and not opts.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
