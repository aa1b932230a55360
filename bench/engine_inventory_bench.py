#!/usr/bin/python3
"""Engine inventory benchmark: "Runvex.bin -i -o inv.xml" with many devices,
as the package program starts it, with and without the debug log.

Lays out a folder the way the package program leaves its extraction folder
for the inventory run: the built engine, the test inventory module
(libtinv.so, which appends the devices its scenario file lists) and a
config.xml (UTF-16) with one context naming that module. The scenario lists
the devices, half PCI and half non-PCI, each with a version, a display text
and a device name. Each round runs "./Runvex.bin -i -o inv.xml" there
(LD_LIBRARY_PATH=.) once without and once with the marker "zelpdebuglog"
(which order goes first alternates), and checks that inv.xml holds every
device. Reported per variant, over the rounds: the median and the best wall
time of the engine process (from start to exit, as the package program
waits for it), its median CPU time (user + system) and its median count of
minor page faults (each first touch of a page of memory; on a virtual
machine these cost far more than the work done in the page).

The engine's inventory touches nothing of the host beyond its folder: no
kernel module, no IPMI device. "devices 0" is the engine's fixed cost
(start-up, config.xml, loading the module, the empty document).

    /usr/bin/python3 bench/engine_inventory_bench.py [--build build]
         [--devices 10000] [--rounds 9]

Nothing here runs in the test suite; the figures go into README.md.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent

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


def lay_out(build: Path, devices: int) -> Path:
    folder = Path(tempfile.mkdtemp(prefix="corvane-invbench-"))
    shutil.copy2(build / "engine" / "Runvex.bin", folder / "Runvex.bin")
    shutil.copy2(build / "testing" / "modules" / "libtinv.so", folder / "libtinv.so")
    (folder / "config.xml").write_bytes(CONFIG.encode("utf-16"))
    (folder / "tinv.scn").write_text(scenario(devices))
    return folder


def run_once(folder: Path, debug_log: bool, devices: int) -> tuple[float, float, int]:
    marker = folder / "zelpdebuglog"
    if debug_log:
        marker.touch()
    elif marker.exists():
        marker.unlink()
    for name in ("inv.xml", "debug_inv.log", "calls.log"):
        (folder / name).unlink(missing_ok=True)
    env = dict(os.environ, LD_LIBRARY_PATH=".")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    result = subprocess.run(["./Runvex.bin", "-i", "-o", "inv.xml"], cwd=folder, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0:
        raise SystemExit(f"engine failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
    found = (folder / "inv.xml").read_text().count("<Device ")
    if found != devices:
        raise SystemExit(f"inv.xml holds {found} devices, expected {devices}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, after.ru_minflt - before.ru_minflt


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--devices", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()
    build = Path(args.build).resolve()
    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'devices':>8} {'debug log':>9} {'median ms':>10} {'best ms':>8} {'CPU ms':>7} {'faults':>7}")
    for devices in (0, args.devices):
        folder = lay_out(build, devices)
        try:
            times = {False: [], True: []}
            for r in range(args.rounds):
                for debug_log in ((False, True) if r % 2 == 0 else (True, False)):
                    times[debug_log].append(run_once(folder, debug_log, devices))
            for debug_log in (False, True):
                walls = [w for w, _, _ in times[debug_log]]
                cpus = [c for _, c, _ in times[debug_log]]
                faults = [f for _, _, f in times[debug_log]]
                print(f"{devices:>8} {'yes' if debug_log else 'no':>9} {statistics.median(walls) * 1e3:>10.1f} "
                      f"{min(walls) * 1e3:>8.1f} {statistics.median(cpus) * 1e3:>7.1f} "
                      f"{statistics.median(faults):>7.0f}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
