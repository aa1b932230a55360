#!/usr/bin/python3
"""Result document benchmark: the package program's peak memory and wall
time when the engine's documents are large, below and above the bound a
result document may have (16 MiB, docs/operators.md).

Variants of the demo package, each run with "updpkg -q" inside the
end-to-end harness (private namespaces, as root; /tmp on tmpfs), the engine
wrapped by the script of tests/e2e/test_run_documents.py:
  inventory 15 MiB   inv.xml padded to 15 MiB with 50,000 devices none of
                     the package's: read, completed, validated (exit 0)
  update 15 MiB      update.xml padded with blanks to 15 MiB: read (exit 0)
  update 100 MB      update.xml of 100 MB: refused with its size told
                     (exit 1)
  update 300 MB      the same with 300 MB (exit 1)
Peak RSS and wall time of the package program come from /usr/bin/time.

    sudo /usr/bin/python3 bench/document_bench.py [--build build] [--rounds 1]
         [--program FILE] [--skip NAME ...]

--program measures another package program (for example one built from
an earlier commit) with this build's payload and harness; an earlier
program may give other exit statuses, which are then only reported.

Nothing here runs in the test suite; the figures go into
docs/performance.md.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE_DIR / "testing" / "harness"))
sys.path.insert(0, str(SOURCE_DIR / "bench"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))
import harness_bench  # noqa: E402
import pkgharness  # noqa: E402
from test_run_documents import PADDING_ENGINE  # noqa: E402

TIMES = "/var/lib/corvane/bench-times.txt"
SCRIPT = """
/usr/bin/time -f "run %e %M" -a -o {times} "$PKG" -q >/dev/null 2>&1 </dev/null
echo "rc $?" >> {times}
"""
MIB = 1024 * 1024

# name: (padded mode, size, devices, expected exit status)
VARIANTS = {
    "inventory 15 MiB": ("i", 15 * MIB, 50000, "0"),
    "update 15 MiB": ("u", 15 * MIB, 0, "0"),
    "update 100 MB": ("u", 100 * 1000 * 1000, 0, "1"),
    "update 300 MB": ("u", 300 * 1000 * 1000, 0, "1"),
}


def packages(h: pkgharness.Harness, names) -> dict:
    stage = pkgharness.demo_stage("l64/libsorvik.so")
    work = Path(tempfile.mkdtemp(prefix="bench-", dir=h.base))
    out = {}
    for n, name in enumerate(names):
        only, size, devices, status = VARIANTS[name]
        engine = work / f"engine{n}"
        engine.write_text(PADDING_ENGINE.format(size=size, only=only, devices=devices))
        os.chmod(engine, 0o755)
        extra = {"l64/Runvex.bin": engine, "l64/Runvex.real": stage / "l64" / "Runvex.bin"}
        out[name] = (h.build_package(f"Documents{n}.BIN", extra=extra), status)
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--program", help="package program to measure (default: the build's)")
    ap.add_argument("--skip", nargs="*", default=[], help="variants left out")
    opts = ap.parse_args()
    harness_bench.use_build(opts.build)
    if opts.program:
        program = Path(opts.program).resolve()
        pkgharness.package_program = lambda: program
    h = pkgharness.Harness(tmpfs={"/tmp": "mode=1777,size=2g"})
    try:
        runs = packages(h, [name for name in VARIANTS if name not in opts.skip])
        print(f"machine: {os.cpu_count()} cores, load average {harness_bench.load_average()}")
        results = {name: [] for name in runs}
        statuses = {}
        for n in range(opts.rounds):
            for name, (pkg, status) in runs.items():
                r = h.run_script(SCRIPT.format(times=TIMES), pkg=pkg, timeout=1800)
                lines = dict(line.split(None, 1) for line in r.read_text(TIMES).splitlines())
                statuses[name] = lines.get("rc")
                if lines.get("rc") != status and not opts.program:
                    print(r.describe(), file=sys.stderr)
                    print(f"{name}: exit status {lines.get('rc')}, expected {status}", file=sys.stderr)
                    return 1
                wall, rss = lines["run"].split()
                results[name].append((float(wall), int(rss)))
                print(f"round {n + 1} {name}: exit {lines.get('rc')}, {float(wall):.2f} s, "
                      f"peak RSS {int(rss) / 1024:.1f} MiB")
        print(f"load average after: {harness_bench.load_average()}")
        med = harness_bench.medians(results)
        print("\n| variant | exit | wall median | peak RSS median |\n|---|---|---|---|")
        for name, (wall, rss) in med.items():
            print(f"| {name} | {statuses[name]} | {wall:.2f} s | {rss / 1024:.1f} MiB |")
        return 0
    finally:
        h.close()


if __name__ == "__main__":
    sys.exit(main())
