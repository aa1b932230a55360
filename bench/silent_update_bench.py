#!/usr/bin/python3
"""Silent-update benchmark: one "-q" update of the demo backplane package
with a 64 MiB firmware image, end to end, and the package program's own
share of it, all measured in the same run.

Builds a variant of the demo package whose image has a 64 MiB body of
random bytes (the demo update module reads and verifies all of it) and puts
a timing wrapper in front of the engine. Inside the end-to-end harness
(private namespaces, as root; the temporary folder is on tmpfs), per round
one "updpkg -q" from a factory backplane runs under /usr/bin/time, and:

  * the wrapper records each engine run's wall time (its own timestamps)
    and CPU time (rusage of the engine process);
  * at the start of the inventory run the wrapper reads the program's own
    timestamps of the extraction from the extraction folder: the folder's
    birth time (made right before the first member is written) and the
    modification time of the last member written (the payload image);
  * the wrapper also reads the program's CPU time so far (its main
    thread's run time in /proc/<pid>/schedstat) as the inventory starts;
  * the program's rusage (its own CPU time plus that of the children it
    reaped) and wall time come from /usr/bin/time.

Reported per phase (median and best of the rounds):
  whole run            wall time of "updpkg -q"
  extraction           last member written - folder made
  engine inventory     the engine's inventory run
  engine update        the engine's update run (image verification)
  own wall             whole run - extraction - both engine runs: start-up,
                       space check, documents, validation, logs, clean-up
  own CPU              program CPU time - both engines' CPU time
                       (extraction included)
  own CPU after extraction
                       own CPU - the program's CPU time up to the
                       inventory: validation, version comparison, result
                       reading, logs, clean-up

The machine has no management controller. The harness runs the program
with the IPMI modules reported loaded and no IPMI device, its own sleeps on
the device shim's virtual clock, so the rounds above hold the controller
checks' work (module checks, device-open attempts) but not their prescribed
pauses. After each run the script times five module listings (one lsmod
run, as the IPMI library makes for its three module checks); their median
times the number of listings the run made is the "controller checks' work", reported and taken
out of the program's own share. The checks' whole cost is measured
separately: --checks-rounds
rounds with the program's real clock, whose whole-run time minus the
median whole run above is reported as "controller checks (real pauses)".

    sudo /usr/bin/python3 bench/silent_update_bench.py [--build build]
         [--rounds 7] [--image-mib 64] [--checks-rounds 2]

Nothing here runs in the test suite; the figures go into README.md.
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
sys.path.insert(0, str(SOURCE_DIR / "testing" / "pkgbuilder"))
sys.path.insert(0, str(SOURCE_DIR / "testing" / "demo_modules"))
import make_image  # noqa: E402
import pkgharness  # noqa: E402

TIMES = "/var/lib/corvane/bench-times.txt"
IMAGE = "payload/demo_backplane_1.2.0.img"

# In front of the engine: wall timestamps and rusage of each engine run;
# before the inventory run, the extraction's own timestamps.
WRAPPER = f"""#!/bin/sh
mode=i
for a in "$@"; do [ "$a" = "-u" ] && mode=u; done
if [ "$mode" = i ]; then
  echo "x-start $(stat -c %.9W .)" >> {TIMES}
  echo "x-end $(stat -c %.9Y {IMAGE})" >> {TIMES}
  echo "pre-cpu $(cut -d' ' -f1 /proc/$PPID/schedstat)" >> {TIMES}
fi
echo "$mode-start $(date +%s.%N)" >> {TIMES}
/usr/bin/time -f "$mode-cpu %U %S" -a -o {TIMES} ./Runvex.real "$@"
rc=$?
echo "$mode-end $(date +%s.%N)" >> {TIMES}
exit $rc
"""

TIMED_CHECKS = 5

SCRIPT = f"""
/usr/bin/time -f "run %e %U %S %M" -a -o {TIMES} "$PKG" -q >/dev/null
echo "rc $?" >> {TIMES}
for i in $(seq {TIMED_CHECKS}); do
  /usr/bin/time -f "check %e %U %S" -a -o {TIMES} lsmod > /dev/null
done
"""

PHASES = ("whole run", "extraction", "engine inventory", "engine update", "own wall", "own CPU",
          "own CPU after extraction", "controller checks' work", "own wall beyond the checks",
          "own CPU after extraction beyond the checks")


def read_times(text: str) -> dict:
    """The last line of each key; "check" keeps the median of its lines."""
    t = {}
    checks = []
    for line in text.splitlines():
        key, *values = line.split()
        t[key] = [float(v) for v in values]
        if key == "check":
            checks.append(t[key])
    if checks:
        t["check"] = [statistics.median(c[i] for c in checks) for i in range(3)]
    return t


def phases_of(t: dict, checks: int) -> dict:
    total = t["run"][0]
    extraction = t["x-end"][0] - t["x-start"][0]
    inv = t["i-end"][0] - t["i-start"][0]
    upd = t["u-end"][0] - t["u-start"][0]
    cpu = t["run"][1] + t["run"][2]
    engine_cpu = sum(t["i-cpu"]) + sum(t["u-cpu"])
    before_inventory_cpu = t["pre-cpu"][0] / 1e9
    # the IPMI module listings the run made (one lsmod run per initialisation)
    check_wall = checks * t["check"][0]
    check_cpu = checks * (t["check"][1] + t["check"][2])
    return {
        "whole run": total,
        "extraction": extraction,
        "engine inventory": inv,
        "engine update": upd,
        "own wall": total - extraction - inv - upd,
        "own CPU": cpu - engine_cpu,
        "own CPU after extraction": cpu - engine_cpu - before_inventory_cpu,
        "controller checks' work": check_wall,
        "own wall beyond the checks": total - extraction - inv - upd - check_wall,
        "own CPU after extraction beyond the checks": cpu - engine_cpu - before_inventory_cpu - check_cpu,
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--image-mib", type=int, default=64)
    ap.add_argument("--checks-rounds", type=int, default=2)
    opts = ap.parse_args()
    pkgharness.BINARY_DIR = Path(opts.build).resolve()
    stage = pkgharness.package_stage()
    if not (stage / "l64" / "libsorvik.so").is_file():
        print("build the target demo_package first", file=sys.stderr)
        return 2

    h = pkgharness.Harness()
    try:
        work = Path(tempfile.mkdtemp(prefix="bench-", dir=h.base))
        image = work / "demo_backplane_1.2.0.img"
        image.write_bytes(make_image.image_bytes(make_image.pattern_body(opts.image_mib << 20), "1.2.0"))
        wrapper = work / "Runvex.wrapper"
        wrapper.write_text(WRAPPER)
        os.chmod(wrapper, 0o755)
        pkg = h.build_package("DemoBackplane_1.2.0.BIN", extra={
            IMAGE: image,
            "l64/Runvex.bin": wrapper,
            "l64/Runvex.real": stage / "l64" / "Runvex.bin",
        })
        print(f"machine: {os.cpu_count()} cores, load average {open('/proc/loadavg').read().strip()}")
        print(f"package {pkg.stat().st_size / 2**20:.1f} MiB, image {image.stat().st_size / 2**20:.1f} MiB")

        results = {k: [] for k in PHASES}
        peak = 0
        for n in range(opts.rounds):
            r = h.run_script(SCRIPT, pkg=pkg, timeout=600)
            t = read_times(r.read_text(TIMES))
            if t.get("rc") != [0.0]:
                print(r.describe(), file=sys.stderr)
                print(f"round {n + 1}: update exit status {t.get('rc')}", file=sys.stderr)
                return 1
            # the script's own five timed checks are recorded as well
            values = phases_of(t, len(r.calls_of("lsmod")) - TIMED_CHECKS)
            peak = max(peak, int(t["run"][3]))
            for k, v in values.items():
                results[k].append(v)
            print(f"round {n + 1}: " + ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in values.items()))

        checks = []
        for n in range(opts.checks_rounds):
            # the program's own sleeps on the real clock
            r = h.run_script(SCRIPT, pkg=pkg, timeout=600, env={"IPMISIM_VIRTUAL_CLOCK": ""})
            t = read_times(r.read_text(TIMES))
            checks.append(t["run"][0] - statistics.median(results["whole run"]))
            print(f"real-clock round {n + 1}: whole run {t['run'][0] * 1000:.0f} ms")

        print(f"load average after: {open('/proc/loadavg').read().strip()}; "
              f"peak RSS of the package program {peak / 1024:.1f} MiB")
        print("\n| phase | median | best |\n|---|---|---|")
        for k, v in results.items():
            print(f"| {k} | {statistics.median(v) * 1000:.0f} ms | {min(v) * 1000:.0f} ms |")
        if checks:
            print(f"| controller checks (real pauses) | {statistics.median(checks) * 1000:.0f} ms | "
                  f"{min(checks) * 1000:.0f} ms |")
        return 0
    finally:
        h.close()


if __name__ == "__main__":
    sys.exit(main())
