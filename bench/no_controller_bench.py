"""What a machine without a management controller costs the package program.

Each round runs the demo package once on each of two machines, in turn,
inside the end-to-end harness and with the program's real clock (its
pauses take their real time):
  controller     a simulated controller (unbranded, not locked) behind the
                 OpenIPMI device shim, the three OpenIPMI modules loaded
  no controller  no IPMI device, no OpenIPMI module loaded and none that
                 modprobe can load
for each of the commands "-h", "-v", "--list", "--extract DIR" and "-q".
The figure is the program's wall time (/usr/bin/time inside the harness's
namespace, so the namespace's own set-up is not counted); the table gives
the median of each and the median of the per-round differences.

    sudo /usr/bin/python3 bench/no_controller_bench.py [--build build]
         [--package FILE] [--rounds 5] [--commands -h,-q]

--package measures another build's package file (for example the one from
before a change) in this tree's harness. The harness's own module tools are
Python programs that record each call (20 ms and more a start on a busy
machine), so the rounds put small shell scripts first on the program's path
instead, about as quick as the real lsmod, modprobe and rmmod: lsmod lists
the machine's modules, modprobe finds no module to load, rmmod unloads
nothing. Nothing here runs in the test suite; the figures go into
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
sys.path.insert(0, str(SOURCE_DIR / "bench"))
sys.path.insert(0, str(SOURCE_DIR / "testing" / "pkgbuilder"))
import harness_bench  # noqa: E402
import pkgharness  # noqa: E402

TIMES = "/var/lib/corvane/bench-times.txt"
COMMANDS = {
    "-h": "-h",
    "-v": "-v",
    "--list": "--list",
    "--extract DIR": "--extract /var/lib/corvane/extracted",
    "-q": "-q",
}
MACHINES = {
    "controller": dict(controller="use identity"),
    "no controller": dict(controller="device none", modules=[], loadable=[]),
}


# Quick module tools for each machine (see above).
TOOLS = {
    "lsmod": "#!/bin/sh\nprintf 'Module                  Size  Used by\\n%b' \"$LISTING\"\n",
    "modprobe": "#!/bin/sh\necho \"modprobe: FATAL: Module $1 not found in directory /lib/modules\" >&2\nexit 1\n",
    "rmmod": "#!/bin/sh\necho \"rmmod: ERROR: Module $1 is not currently loaded\" >&2\nexit 1\n",
}


def one_run(h: pkgharness.Harness, pkg: Path, args: str, modules) -> float:
    listing = "".join(f"{m} 16384 0\\n" for m in modules)
    setup = "mkdir -p \"$PWD/bin\"\n"
    for name, text in TOOLS.items():
        setup += f"cat > \"$PWD/bin/{name}\" <<'EOF'\n{text}EOF\nchmod 755 \"$PWD/bin/{name}\"\n"
    script = (setup + f"export LISTING='{listing}' PATH=\"$PWD/bin:$PATH\"\n"
              f'/usr/bin/time -f "%e" -o {TIMES} "$PKG" {args} >/dev/null 2>&1 < /dev/null\n')
    r = h.run_script(script, pkg=pkg, timeout=300)
    return float(r.read_text(TIMES).split()[-1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--package", help="package file to measure (default: the build's demo package)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--commands", default=",".join(COMMANDS), help="comma-separated, from: " + ", ".join(COMMANDS))
    opts = ap.parse_args()
    harness_bench.use_build(opts.build)
    pkg = harness_bench.package_to_measure(opts.package)
    if pkg is None:
        return 2
    commands = [c.strip() for c in opts.commands.split(",") if c.strip()]
    unknown = [c for c in commands if c not in COMMANDS]
    if unknown:
        print(f"unknown commands {unknown}", file=sys.stderr)
        return 2

    harnesses = {name: pkgharness.Harness(virtual_clock=False, **options)
                 for name, options in MACHINES.items()}
    try:
        print(f"package {pkg}")
        print(f"machine: {os.cpu_count()} cores, load average {harness_bench.load_average()}")
        rows = []
        for command in commands:
            times = {name: [] for name in MACHINES}
            for n in range(opts.rounds):
                # alternate which machine goes first
                order = list(MACHINES) if n % 2 == 0 else list(reversed(MACHINES))
                for name in order:
                    times[name].append(one_run(harnesses[name], pkg, COMMANDS[command],
                                               harnesses[name].modules))
            extra = [b - a for a, b in zip(times["controller"], times["no controller"])]
            rows.append((command, statistics.median(times["controller"]),
                         statistics.median(times["no controller"]), statistics.median(extra)))
            print(f"{command}: controller {times['controller']}, no controller {times['no controller']}")
        print(f"load average after: {harness_bench.load_average()}")
        print(f"\nmedian of {opts.rounds} rounds, program wall time in seconds\n")
        print("| command | with a controller | without controller or modules | extra without |")
        print("|---|---|---|---|")
        for command, a, b, d in rows:
            print(f"| `{command}` | {a:.2f} | {b:.2f} | {d:+.2f} |")
    finally:
        for h in harnesses.values():
            h.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
