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
Peak RSS, wall time and CPU time (user + system, the engine's included)
of the package program come from /usr/bin/time.

    sudo /usr/bin/python3 bench/document_bench.py [--build build] [--rounds 1]
         [--program FILE] [--vs FILE] [--cpus LIST] [--address-space]
         [--skip NAME ...]

--program measures another package program (for example one built from
an earlier commit) with this build's payload and harness; an earlier
program may give other exit statuses, which are then only reported.
--vs measures a second package program beside the first in the same run:
the two in turn in every round, which goes first alternating, with the
ratios first / second taken per round. --cpus runs the package programs on
those processors only (taskset -c LIST). --address-space finds, for each
program, the smallest address-space limit (ulimit -v, in steps of 4 MiB)
under which the 15 MiB inventory still runs to its verdict, and says
whether it does under 256 MiB.

Nothing here runs in the test suite; the figures go into
docs/performance.md.
"""

from __future__ import annotations

import argparse
import os
import statistics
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
{pin} /usr/bin/time -f "run %e %U %S %M" -a -o {times} "$PKG" -q >/dev/null 2>&1 </dev/null
echo "rc $?" >> {times}
"""
# The smallest limit, in KiB, under which the package still ends with 0
# (forced, so that every run updates as the first one does):
# a bisection between {low} and {high} KiB, in steps of 4 MiB.
LEAST_LIMIT = """
lo={low}; hi={high}
while [ $((hi - lo)) -gt 4096 ]; do
  mid=$(( (lo + hi) / 2 / 4096 * 4096 ))
  ( ulimit -v $mid; exec "$PKG" -q -f >/dev/null 2>&1 </dev/null ) && hi=$mid || lo=$mid
done
echo "least $hi" > {times}
"""
MIB = 1024 * 1024
CAP_KIB = 256 * 1024

# name: (padded mode, size, devices, expected exit status)
VARIANTS = {
    "inventory 15 MiB": ("i", 15 * MIB, 50000, "0"),
    "update 15 MiB": ("u", 15 * MIB, 0, "0"),
    "update 100 MB": ("u", 100 * 1000 * 1000, 0, "1"),
    "update 300 MB": ("u", 300 * 1000 * 1000, 0, "1"),
}


def packages(h: pkgharness.Harness, names, program: Path, label: str) -> dict:
    """{variant: (package file, expected exit status)}, each package made
    with that package program."""
    stage = pkgharness.demo_stage("l64/libsorvik.so")
    work = Path(tempfile.mkdtemp(prefix="bench-", dir=h.base))
    pkgharness.package_program = lambda: program
    out = {}
    for n, name in enumerate(names):
        only, size, devices, status = VARIANTS[name]
        engine = work / f"engine{n}"
        engine.write_text(PADDING_ENGINE.format(size=size, only=only, devices=devices, encode="cat"))
        os.chmod(engine, 0o755)
        extra = {"l64/Runvex.bin": engine, "l64/Runvex.real": stage / "l64" / "Runvex.bin"}
        out[name] = (h.build_package(f"Documents{label}{n}.BIN", extra=extra), status)
    return out


def least_address_space(h: pkgharness.Harness, pkg: Path) -> int:
    """The smallest ulimit -v (KiB) under which the package ends with 0."""
    r = h.run_script(LEAST_LIMIT.format(low=64 * 1024, high=1024 * 1024, times=TIMES), pkg=pkg,
                     timeout=3600)
    return int(r.read_text(TIMES).split()[1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--program", help="package program to measure (default: the build's)")
    ap.add_argument("--vs", help="a second package program, measured beside the first in the same run")
    ap.add_argument("--cpus", help="processors to run the package programs on (taskset -c)")
    ap.add_argument("--address-space", action="store_true",
                    help="the smallest address-space limit the 15 MiB inventory runs under")
    ap.add_argument("--skip", nargs="*", default=[], help="variants left out")
    opts = ap.parse_args()
    harness_bench.use_build(opts.build)
    programs = {"first": Path(opts.program).resolve() if opts.program else pkgharness.package_program()}
    if opts.vs:
        programs["second"] = Path(opts.vs).resolve()
    # the build's own program must give the expected statuses; another
    # program's are only reported
    checked = None if opts.program else "first"
    pin = f"taskset -c {opts.cpus}" if opts.cpus else ""
    h = pkgharness.Harness(tmpfs={"/tmp": "mode=1777,size=2g"})
    try:
        names = [name for name in VARIANTS if name not in opts.skip]
        runs = {label: packages(h, names, program, label) for label, program in programs.items()}
        for label, program in programs.items():
            print(f"{label}: {program}")
        print(f"machine: {os.cpu_count()} cores, load average {harness_bench.load_average()}")
        results = {(label, name): [] for label in programs for name in names}
        statuses = {}
        for n in range(opts.rounds):
            order = list(programs)[n % len(programs):] + list(programs)[:n % len(programs)]
            for name in names:
                for label in order:
                    pkg, status = runs[label][name]
                    r = h.run_script(SCRIPT.format(pin=pin, times=TIMES), pkg=pkg, timeout=1800)
                    lines = dict(line.split(None, 1) for line in r.read_text(TIMES).splitlines())
                    statuses[label, name] = lines.get("rc")
                    if lines.get("rc") != status and label == checked:
                        print(r.describe(), file=sys.stderr)
                        print(f"{name}: exit status {lines.get('rc')}, expected {status}", file=sys.stderr)
                        return 1
                    wall, user, system, rss = lines["run"].split()
                    cpu = float(user) + float(system)
                    results[label, name].append((float(wall), cpu, int(rss)))
                    print(f"round {n + 1} {name}, {label}: exit {lines.get('rc')}, wall {float(wall):.2f} s, "
                          f"CPU {cpu:.2f} s, peak RSS {int(rss) / 1024:.1f} MiB")
        print(f"load average after: {harness_bench.load_average()}")
        print("\n| variant | program | exit | wall median | CPU median | peak RSS median |"
              "\n|---|---|---|---|---|---|")
        for name in names:
            for label in programs:
                rounds = results[label, name]
                print(f"| {name} | {label} | {statuses[label, name]} "
                      f"| {statistics.median(w for w, _, _ in rounds):.2f} s "
                      f"| {statistics.median(c for _, c, _ in rounds):.2f} s "
                      f"| {statistics.median(m for _, _, m in rounds) / 1024:.1f} MiB |")
        if opts.vs:
            print("\nfirst / second, per round (median, lowest, highest):")
            for name in names:
                cells = []
                for what, i in (("wall", 0), ("CPU", 1), ("peak RSS", 2)):
                    median, low, high = harness_bench.per_round_ratios(
                        (r[i] for r in results["first", name]), (r[i] for r in results["second", name]))
                    cells.append(f"{what} {median:.2f} ({low:.2f}-{high:.2f})")
                print(f"  {name}: " + ", ".join(cells))
        if opts.address_space and "inventory 15 MiB" in names:
            print()
            for label in programs:
                least = least_address_space(h, runs[label]["inventory 15 MiB"][0])
                verdict = "runs" if least <= CAP_KIB else "does not run"
                print(f"inventory 15 MiB, {label}: runs to its verdict from ulimit -v {least // 1024} MiB on; "
                      f"{verdict} under the {CAP_KIB // 1024} MiB cap")
        return 0
    finally:
        h.close()


if __name__ == "__main__":
    sys.exit(main())
