#!/usr/bin/python3
"""Silent-update benchmark: one "-q" update of the demo backplane package
with a 64 MiB firmware image, end to end, and where its time goes.

Builds a variant of the demo package whose image has a 64 MiB body of
random bytes (the demo update module reads and verifies all of it), puts a
timing wrapper in front of the engine, and runs inside the end-to-end
harness (private namespaces, as root), per round:

  * "updpkg -q" from a factory backplane, recording the start and end of
    the program and of both engine runs;
  * "updpkg --extract DIR" of the same package, to know the payload's own
    decompression and write time.

The phases reported:
  before inventory   program start to the inventory run: start-up, space
                     check, extraction, folder preparation
  engine inventory   the engine's inventory run (module load, state read)
  validation         inventory end to update start: sp_inv.xml, validation,
                     version comparison, payload listing
  engine update      the engine's update run (inventory again, image
                     verification, state write)
  clean-up           update end to program exit: result reading, logs,
                     removal of the extraction folder
and the package program's own share: total minus extraction minus both
engine runs.

    sudo /usr/bin/python3 bench/silent_update_bench.py [--build build]
         [--rounds 5] [--image-mib 64]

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

WRAPPER = f"""#!/bin/sh
mode=i
for a in "$@"; do [ "$a" = "-u" ] && mode=u; done
echo "$mode-start $(date +%s.%N)" >> {TIMES}
./Runvex.real "$@"
rc=$?
echo "$mode-end $(date +%s.%N)" >> {TIMES}
exit $rc
"""

SCRIPT = f"""
echo "run-start $(date +%s.%N)" >> {TIMES}
"$PKG" -q >/dev/null
rc=$?
echo "run-end $(date +%s.%N)" >> {TIMES}
echo "rc $rc" >> {TIMES}
echo "x-start $(date +%s.%N)" >> {TIMES}
"$PKG" --extract /var/lib/corvane/extracted >/dev/null
echo "x-end $(date +%s.%N)" >> {TIMES}
"""


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--image-mib", type=int, default=64)
    opts = ap.parse_args()
    os.environ["CORVANE_BINARY_DIR"] = str(Path(opts.build).resolve())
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
            "payload/demo_backplane_1.2.0.img": image,
            "l64/Runvex.bin": wrapper,
            "l64/Runvex.real": stage / "l64" / "Runvex.bin",
        })
        print(f"package {pkg.stat().st_size / 2**20:.1f} MiB, image {image.stat().st_size / 2**20:.1f} MiB")

        phases = {k: [] for k in ("total", "before inventory", "engine inventory", "validation",
                                  "engine update", "clean-up", "extraction (--extract)", "program's own")}
        for n in range(opts.rounds):
            r = h.run_script(SCRIPT, pkg=pkg, timeout=600)
            t = {}
            rc = None
            for line in r.read_text(TIMES).splitlines():
                key, value = line.split()
                if key == "rc":
                    rc = int(value)
                else:
                    t[key] = float(value)
            if rc != 0:
                print(r.describe())
                print(f"round {n}: update exit status {rc}", file=sys.stderr)
                return 1
            total = t["run-end"] - t["run-start"]
            extraction = t["x-end"] - t["x-start"]
            inv = t["i-end"] - t["i-start"]
            upd = t["u-end"] - t["u-start"]
            values = {
                "total": total,
                "before inventory": t["i-start"] - t["run-start"],
                "engine inventory": inv,
                "validation": t["u-start"] - t["i-end"],
                "engine update": upd,
                "clean-up": t["run-end"] - t["u-end"],
                "extraction (--extract)": extraction,
                "program's own": total - extraction - inv - upd,
            }
            for k, v in values.items():
                phases[k].append(v)
            print(f"round {n + 1}: " + ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in values.items()))

        print("\n| phase | median | best |\n|---|---|---|")
        for k, v in phases.items():
            print(f"| {k} | {statistics.median(v) * 1000:.0f} ms | {min(v) * 1000:.0f} ms |")
        return 0
    finally:
        h.close()


if __name__ == "__main__":
    sys.exit(main())
