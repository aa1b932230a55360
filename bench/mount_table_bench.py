#!/usr/bin/python3
"""Mount table benchmark: what a large mount table costs a silent update.

The package program reads /proc/self/mountinfo each time it removes a
folder (the payload folder, its temporary folder), to keep what mounted
file systems use. Each round runs "updpkg -q -f" of the demo package twice
inside the end-to-end harness (private namespaces, as root), in turn: once
with the harness's own mounts only, and once after the script has mounted
one tmpfs at --mounts places (the tmpfs and bind mounts of its root) and
bound --mounts of its folders elsewhere, all in the run's private mount
namespace. Wall time and peak RSS of the program come from /usr/bin/time
(the mounting is not counted). Reported: the medians of each, and the
mounted run's wall time and peak RSS beyond the plain one's.

    sudo /usr/bin/python3 bench/mount_table_bench.py [--build build]
         [--package FILE] [--rounds 5] [--mounts 1000]

--package measures another build's package file (for example the one from
before a change) in this tree's harness. --vs puts another build's package
beside this one on the large table alone: the script mounts once, then runs
the two packages' "updpkg -q -f" in turn, --rounds times each, in the same
namespace (with --mounts 45000, a table of 90,000 mounts takes minutes to
make); reported are each one's median wall and CPU time and the per-round
ratios. Nothing here runs in the test suite; the figures go into
docs/performance.md.

    sudo /usr/bin/python3 bench/mount_table_bench.py --mounts 45000 --rounds 5 --vs OTHER.BIN
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE_DIR / "testing" / "harness"))
sys.path.insert(0, str(SOURCE_DIR / "bench"))
import harness_bench  # noqa: E402
import pkgharness  # noqa: E402

TIMES = "/var/lib/corvane/bench-times.txt"
PLACES = "/var/lib/corvane/mounts"
PACKAGES = "/var/lib/corvane/bench-packages"
# One tmpfs, its root shown at $1 places, $1 of its folders bound elsewhere
# (all on a tmpfs of their own; made by make_mounts.py); writes how many
# lines the mount table has then.
MOUNT_SCRIPT = f"""
{pkgharness.PYTHON} {SOURCE_DIR / "bench" / "make_mounts.py"} {PLACES} $1 || exit 1
echo "mount-table-lines $(wc -l < /proc/self/mountinfo)" >> {TIMES}
"""
RUN_SCRIPT = f"""
/usr/bin/time -f "run %e %M" -a -o {TIMES} "$PKG" -q -f >/dev/null 2>&1 </dev/null
echo "rc $?" >> {TIMES}
"""
# Takes all of them off again at once, before the harness collects the
# files (it would copy the file system once for each place).
UNMOUNT_SCRIPT = f"umount -l {PLACES}\n"
VARIANTS = ("plain", "mounted")


def one_run(h: pkgharness.Harness, pkg: Path, variant: str, mounts: int) -> tuple[float, int, int]:
    script = RUN_SCRIPT
    if variant == "mounted":
        script = f"sh -c '{MOUNT_SCRIPT}' mounts {mounts} || exit 1\n" + script + UNMOUNT_SCRIPT
    r = h.run_script(script, pkg=pkg, timeout=600)
    lines = dict(line.split(None, 1) for line in r.read_text(TIMES).splitlines())
    if lines.get("rc") != "0":
        raise RuntimeError(f"{variant}: exit status {lines.get('rc')}\n{r.describe()}")
    wall, rss = lines["run"].split()
    return float(wall), int(rss), int(lines.get("mount-table-lines", "0"))


def paired_runs(h: pkgharness.Harness, pkgs: dict[str, Path], mounts: int, rounds: int) -> dict[str, list[tuple]]:
    """Mounts once, then runs each package "updpkg -q -f" rounds times, in
    turn (the first one first in odd rounds): its rounds of (wall, CPU,
    peak RSS in KiB)."""
    # (each run as $PKG, copied there before it: the harness's virtual
    # clock, which skips the controller's waits, serves that file alone)
    copies = "".join(f'cp "{pkg}" {PACKAGES}/{name}\n' for name, pkg in pkgs.items())
    runs = []
    for n in range(rounds):
        for name in (list(pkgs) if n % 2 == 0 else list(reversed(pkgs))):
            runs.append(f'cp {PACKAGES}/{name} "$PKG" && /usr/bin/time -f "{name} %e %U %S %M" -a -o {TIMES} "$PKG" '
                        f"-q -f >/dev/null 2>&1 </dev/null || echo 'rc-{name} '$? >> {TIMES}\n")
    script = (f"mkdir -p {PACKAGES}\n{copies}sh -c '{MOUNT_SCRIPT}' mounts {mounts} || exit 1\n" + "".join(runs) +
              UNMOUNT_SCRIPT)
    r = h.run_script(script, pkg=next(iter(pkgs.values())), timeout=3600)
    results = {name: [] for name in pkgs}
    for line in r.read_text(TIMES).splitlines():
        name, *fields = line.split()
        if name.startswith("rc-"):
            raise RuntimeError(f"{name[3:]}: exit status {fields[0]}\n{r.describe()}")
        if name in results:
            wall, user, system, rss = fields
            results[name].append((float(wall), float(user) + float(system), int(rss)))
        elif name == "mount-table-lines":
            print(f"mount table of {fields[0]} lines")
    return results


def print_pairs(results: dict[str, list[tuple]], mounts: int) -> None:
    print(f"\nmedian of {len(next(iter(results.values())))} runs each, {mounts} mounts of one file system's root "
          f"and {mounts} bind mounts of its folders\n")
    print("| package | wall | CPU | peak RSS |\n|---|---|---|---|")
    for name, rounds in results.items():
        print(f"| {name} {harness_bench.round_cells(rounds, 2)}")
    mine, theirs = results.values()
    print("\n".join(harness_bench.ratio_lines(mine, theirs, *results)))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--package", help="package file to measure (default: the build's demo package)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mounts", type=int, default=1000)
    ap.add_argument("--vs", metavar="PACKAGE", help="another build's package, run beside this one's on the large "
                    "table alone")
    opts = ap.parse_args()
    harness_bench.use_build(opts.build)
    pkg = harness_bench.package_to_measure(opts.package)
    if pkg is None:
        return 2
    h = pkgharness.Harness()
    try:
        print(f"package {pkg}")
        print(f"machine: {os.cpu_count()} cores, load average {harness_bench.load_average()}")
        if opts.vs:
            other = harness_bench.package_to_measure(opts.vs)
            if other is None:
                return 2
            print(f"beside {other}")
            print_pairs(paired_runs(h, {"this": pkg, "other": other}, opts.mounts, opts.rounds), opts.mounts)
            print(f"load average after: {harness_bench.load_average()}")
            return 0
        results = {name: [] for name in VARIANTS}
        for n in range(opts.rounds):
            order = VARIANTS if n % 2 == 0 else tuple(reversed(VARIANTS))
            for name in order:
                wall, rss, table = one_run(h, pkg, name, opts.mounts)
                results[name].append((wall, rss))
                extra = f", mount table of {table} lines" if table else ""
                print(f"round {n + 1} {name}: {wall:.2f} s, peak RSS {rss / 1024:.1f} MiB{extra}")
        print(f"load average after: {harness_bench.load_average()}")
        med = harness_bench.medians(results)
        print(f"\nmedian of {opts.rounds} rounds, {opts.mounts} mounts of one file system's root and "
              f"{opts.mounts} bind mounts of its folders\n")
        print("| variant | wall | peak RSS |\n|---|---|---|")
        for name, (wall, rss) in med.items():
            print(f"| {name} | {wall:.2f} s | {rss / 1024:.1f} MiB |")
        print(f"| mounted beyond plain | {med['mounted'][0] - med['plain'][0]:+.2f} s | "
              f"{(med['mounted'][1] - med['plain'][1]) / 1024:+.1f} MiB |")
        return 0
    finally:
        h.close()


if __name__ == "__main__":
    sys.exit(main())
