#!/usr/bin/python3
"""Engine inventory benchmark: "Runvex.bin -i -o inv.xml" with many devices,
as the package program starts it, with and without the debug log.

Lays out a folder the way the package program leaves its extraction folder
for the inventory run: the built engine, the test inventory module
(libtinv.so, which appends the devices its scenario file lists) and a
config.xml (UTF-16) with one context naming that module. The scenario lists
the devices, half PCI and half non-PCI, each with a version, a display text
and a device name. The rounds run inside the end-to-end harness (private
namespaces, as root, the folder on the harness's tmpfs, the device shim
preloaded and the stubs first on PATH, as in every end-to-end run of the
package program), one harness run per device count: a small runner there
starts "./Runvex.bin -i -o inv.xml" in the folder (LD_LIBRARY_PATH=.) once
without and once with the marker "zelpdebuglog" per round (which order goes
first alternates), with posix_spawn and wait4 only, and checks that inv.xml
holds every device. Reported per variant, over the rounds: the median and
the best wall time of the engine process (from start to reaped, as the
package program waits for it), its median CPU time (user + system, from
wait4) and its median count of minor page faults (each first touch of a
page of memory; on a virtual machine these cost far more than the work done
in the page).

"devices 0" is the engine's fixed cost (start-up, config.xml, loading the
module, the empty document).

    sudo /usr/bin/python3 bench/engine_inventory_bench.py [--build build]
         [--devices 10000] [--rounds 9]

Nothing here runs in the test suite; the figures go into
docs/performance.md.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE_DIR / "testing" / "harness"))
import pkgharness  # noqa: E402

FOLDER = "/var/lib/corvane/invbench"
TIMES = "/var/lib/corvane/invbench-times.txt"

CONFIG = """<?xml version="1.0" encoding="utf-16"?>
<CONTEXT>
<CONTEXT_TYPE name="BENCH"><Priority value="1"/>
<INV_MODULE value="./libtinv.so"/><INV_INTERFACE value="GetSelectiveInventory"/>
<UPDATE_MODULE value="./libtupd.so"/><UPDATE_INTERFACE value="UpdateDevice"/>
</CONTEXT_TYPE>
<ROLLBACK_REQUIRED_INBAND value="false"/>
</CONTEXT>
"""


def scenario(devices: int) -> str:
    lines = []
    for i in range(devices):
        if i % 2:
            lines.append(f'device type=pci pci={i & 0xFFFF:x}:{(i * 7) & 0xFFFF:x}:1b2c:1b2c status=0 '
                         f'version=2.{i % 50}.0 display="Adapter {i}" name="Adapter {i} firmware" ctype=FRMW')
        else:
            lines.append(f'device type=nonpci component={100000 + i} status=0 version=2.{i % 50}.0 '
                         f'display="Backplane {i}" name="Backplane {i} firmware" ctype=FRMW')
    return "\n".join(lines) + "\n"


# Runs in the harness: argv devices rounds. One line per engine run:
# "debug-log(0/1) wall-seconds cpu-seconds minor-faults".
RUNNER = r"""
import os, sys, time
devices, rounds = int(sys.argv[1]), int(sys.argv[2])
env = dict(os.environ, LD_LIBRARY_PATH=".")
null = os.open("/dev/null", os.O_WRONLY)
out = open(sys.argv[3], "w")
for r in range(rounds):
    for debug_log in ((0, 1) if r % 2 == 0 else (1, 0)):
        if debug_log:
            open("zelpdebuglog", "w").close()
        elif os.path.exists("zelpdebuglog"):
            os.unlink("zelpdebuglog")
        for name in ("inv.xml", "debug_inv.log", "calls.log"):
            if os.path.exists(name):
                os.unlink(name)
        start = time.perf_counter()
        pid = os.posix_spawn("./Runvex.bin", ["./Runvex.bin", "-i", "-o", "inv.xml"], env,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
        _, status, ru = os.wait4(pid, 0)
        wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"engine failed ({os.waitstatus_to_exitcode(status)})")
        found = open("inv.xml").read().count("<Device ")
        if found != devices:
            sys.exit(f"inv.xml holds {found} devices, expected {devices}")
        print(debug_log, wall, ru.ru_utime + ru.ru_stime, ru.ru_minflt, file=out)
"""


def lay_out(build: Path, devices: int):
    """The harness set-up that places the folder on its tmpfs."""
    def setup(fs):
        fs.write(f"{FOLDER}/Runvex.bin", (build / "engine" / "Runvex.bin").read_bytes(), mode=0o755)
        fs.write(f"{FOLDER}/libtinv.so", (build / "testing" / "modules" / "libtinv.so").read_bytes(), mode=0o755)
        fs.write(f"{FOLDER}/config.xml", CONFIG.encode("utf-16"))
        fs.write(f"{FOLDER}/tinv.scn", scenario(devices))
        fs.write(f"{FOLDER}/runner.py", RUNNER)
    return setup


def run_rounds(h: pkgharness.Harness, build: Path, devices: int, rounds: int) -> dict:
    """{debug log: [(wall, cpu, faults) per round]}"""
    r = h.run_script(f'cd {FOLDER} && /usr/bin/python3 runner.py {devices} {rounds} {TIMES}',
                     setup=lay_out(build, devices), timeout=600)
    if r.returncode != 0:
        raise SystemExit(r.describe())
    times = {False: [], True: []}
    for line in r.read_text(TIMES).splitlines():
        debug_log, wall, cpu, faults = line.split()
        times[debug_log == "1"].append((float(wall), float(cpu), int(faults)))
    return times


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--devices", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()
    build = Path(args.build).resolve()
    pkgharness.BINARY_DIR = build
    h = pkgharness.Harness()
    try:
        print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
        print(f"{'devices':>8} {'debug log':>9} {'median ms':>10} {'best ms':>8} {'CPU ms':>7} {'faults':>7}")
        for devices in (0, args.devices):
            times = run_rounds(h, build, devices, args.rounds)
            for debug_log in (False, True):
                walls = [w for w, _, _ in times[debug_log]]
                cpus = [c for _, c, _ in times[debug_log]]
                faults = [f for _, _, f in times[debug_log]]
                print(f"{devices:>8} {'yes' if debug_log else 'no':>9} {statistics.median(walls) * 1e3:>10.1f} "
                      f"{min(walls) * 1e3:>8.1f} {statistics.median(cpus) * 1e3:>7.1f} "
                      f"{statistics.median(faults):>7.0f}")
        print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    finally:
        h.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
