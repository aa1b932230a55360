#!/usr/bin/python3
"""Silent-update benchmark: one "-q" update of the demo backplane package
with a 64 MiB firmware image, end to end, and the package program's own
share of it, all measured in the same run.

Builds a variant of the demo package whose image has a 64 MiB body of
random bytes (the demo update module reads and verifies all of it) and puts
a timing program in front of the engine (bench/engine_timer.c, built as
build/bench/engine_timer, statically linked). Inside the end-to-end harness (private
namespaces, as root; the temporary folder is on tmpfs), on a server with a
simulated management controller, per round one "updpkg -q" from a factory
backplane runs, started by a small Python runner, and:

  * the timing program records each engine run's wall time (clock_gettime
    just before it starts the engine and just after it reaped it) and CPU
    time (the engine's rusage from wait4);
  * at the start of the inventory run it reads the program's own
    timestamps of the extraction from the extraction folder with statx(2):
    the folder's birth time (made right before the first member is written)
    and the modification time of the last member written (the payload
    image);
  * it also reads the program's CPU time so far (all its threads, the
    ended extraction threads included, from /proc/<pid>/stat, to the clock
    tick) as the inventory starts;
  * the program's rusage (its own CPU time plus that of the children it
    reaped) comes from wait4, its wall time from the runner's clock read
    just before it starts the program and just after it reaped it.

The timing program takes its figures with system calls only; what is left
of it in the program's share is its exec, its start of the engine and its
exit, about 2.5 ms a run on this machine. Before each update it runs five
times in front of a program that does nothing, against that program
started directly, and twice the median difference is reported and taken
out as "own wall beyond the checks and the timing program". (A shell
script stood here before: its stat, cut, date and time processes, 2-3 ms
each on this machine, were counted as the program's own time.)

Reported per phase (median and best of the rounds):
  whole run            wall time of "updpkg -q"
  extraction           last member written - folder made
  engine inventory     the engine's inventory run
  engine update        the engine's update run (image verification)
  own wall             whole run - extraction - both engine runs: start-up,
                       space check, documents, validation, logs, clean-up;
                       split at the extraction's and the engine runs' time
                       stamps into start to extraction (the runner's clock
                       just before it starts the program to the folder's
                       birth), extraction to inventory, between the engine
                       runs, and update run to exit
  own CPU              program CPU time - both engines' CPU time
                       (extraction included)
  own CPU after extraction
                       own CPU - the program's CPU time up to the
                       inventory: validation, version comparison, result
                       reading, logs, clean-up
  controller checks' work, timing program (both runs)
                       measured apart (below and above) and taken out of
                       own wall: "own wall beyond the checks" and "... and
                       the timing program"

The server has a controller, as a production server has: the harness's
device shim opens the OpenIPMI device and the controller simulator answers
the program's questions (brand record, lockdown, Tarnex test) inside the
program's process, so their cost is in the program's share. The IPMI
library's module checks run lsmod, here a shell script about as quick as
the real one (the harness's recording stand-in is a Python program, whose
start alone takes about 40 ms); after each run the script times five lsmod
runs, each from just before its spawn (posix_spawn) to just after it was
reaped, so that nothing but lsmod's own run is counted (the interval used
to hold Python's subprocess machinery around the run as well), and their
median times the number of lsmod runs the update made is the "controller
checks' work", reported and taken out of the program's own share. A machine without a controller is another case: there the IPMI
library makes five device-open rounds with a pause before each, once per
run; --checks-rounds rounds run the same update on such a machine with the
program's real clock, and their whole-run time minus the median whole run
above is reported as "no controller: extra time (real pauses)".

    sudo /usr/bin/python3 bench/silent_update_bench.py [--build build]
         [--rounds 7] [--image-mib 64] [--checks-rounds 2] [--vs OTHER_BUILD]
         [--timeline ROUNDS]

With --vs, the package made from another build (of main, say) runs in
alternate rounds of the same run, and the per-round differences are
reported beside both tables. With --timeline, that many rounds more run
with bench/write_timeline.c preloaded into the package program, and its
own wall (beyond the timing program) is split by the program's own
timeline: its start (spawn to its own code), its exit (its own code done
to reaped), removing the extraction folder, the two controller sessions
(their lsmod runs included) and the rest.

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
sys.path.insert(0, str(SOURCE_DIR / "testing" / "pkgbuilder"))
sys.path.insert(0, str(SOURCE_DIR / "testing" / "demo_modules"))
import make_image  # noqa: E402
import pkgharness  # noqa: E402

# (both compiled into bench/engine_timer.c as well)
TIMES = "/var/lib/corvane/bench-times.txt"
IMAGE = "payload/demo_backplane_1.2.0.img"


# The server of the rounds: a controller that answers the identity
# questions, and the SMBIOS tables of the fixture server.
CONTROLLER = "use identity"
SMBIOS_MANUFACTURER = "Corvane Inc."

TIMED_CHECKS = 5

# The IPMI library runs lsmod for its module checks. The harness's own
# stand-in is a Python program that records each call, and its start-up
# alone (about 40 ms a call here) would dwarf the program's share; the
# real lsmod, a small C program, answers in about a millisecond. The rounds
# answer it with a shell script that is about as quick and counts its runs.
FAST_LSMOD = "#!/bin/sh\necho >> \"$LSMOD_CALLS\"\ncat <<'END'\n" + pkgharness.IPMI_MODULES + "END\n"

SCRIPT = f"""
# the timing program's own cost: started in front of a program that does
# nothing, against that program started directly (before the update, so
# that the update's own lines come last in the times file)
mkdir -p "$PWD/timer-check"
cp "$ENGINE_TIMER" "$PWD/timer-check/Runvex.bin"
cp /bin/true "$PWD/timer-check/Runvex.real"
(cd "$PWD/timer-check" && /usr/bin/python3 -c 'import os, time
def run(path):
    start = time.perf_counter()
    pid = os.posix_spawn(path, [path, "-i"], os.environ)
    os.waitpid(pid, 0)
    return time.perf_counter() - start
for _ in range({TIMED_CHECKS}):
    extra = run("./Runvex.bin") - run("./Runvex.real")
    print(f"timer {{extra:.6f}}")') >> {TIMES}
mkdir -p "$PWD/bin"
cat > "$PWD/bin/lsmod" <<'EOF'
{FAST_LSMOD}EOF
chmod 755 "$PWD/bin/lsmod"
export PATH="$PWD/bin:$PATH" LSMOD_CALLS="$PWD/lsmod.calls"
: > "$LSMOD_CALLS"
/usr/bin/python3 -c 'import os, sys, time
epoch = time.time()
start = time.perf_counter()
pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ,
                     file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
_, status, ru = os.wait4(pid, 0)
wall = time.perf_counter() - start
print(f"run {{wall:.6f}} {{ru.ru_utime:.6f}} {{ru.ru_stime:.6f}} {{ru.ru_maxrss}}")
print(f"run-start {{epoch:.6f}}")
print(f"rc {{os.waitstatus_to_exitcode(status)}}")' "$PKG" -q >> {TIMES}
echo "lsmod-runs $(wc -l < "$LSMOD_CALLS")" >> {TIMES}
# as the package program runs it: without the device shim; each run timed
# from just before its spawn to just after it was reaped, with system calls
# only (no Python machinery around the run: only lsmod's own cost counts)
env -u LD_PRELOAD /usr/bin/python3 -c 'import os, shutil, time
lsmod = shutil.which("lsmod")
null = os.open("/dev/null", os.O_WRONLY)
for _ in range({TIMED_CHECKS}):
    start = time.perf_counter()
    pid = os.posix_spawn(lsmod, [lsmod], os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
    os.waitpid(pid, 0)
    print(f"check {{time.perf_counter() - start:.6f}}")' >> {TIMES}
"""

PHASES = ("whole run", "extraction", "engine inventory", "engine update", "own wall",
          "  start to extraction", "  extraction to inventory", "  between the engine runs", "  update run to exit",
          "own CPU", "own CPU after extraction", "controller checks' work", "own wall beyond the checks",
          "timing program (both runs)", "own wall beyond the checks and the timing program")


def read_times(text: str) -> dict:
    """The last line of each key; "check" and "timer" keep the median of
    their lines."""
    t = {}
    repeated = {"check": [], "timer": []}
    for line in text.splitlines():
        key, *values = line.split()
        t[key] = [float(v) for v in values]
        if key in repeated:
            repeated[key].append(t[key][0])
    for key, values in repeated.items():
        if values:
            t[key] = [statistics.median(values)]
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
    return {
        "whole run": total,
        "extraction": extraction,
        "engine inventory": inv,
        "engine update": upd,
        "own wall": total - extraction - inv - upd,
        "  start to extraction": t["x-start"][0] - t["run-start"][0],
        "  extraction to inventory": t["i-start"][0] - t["x-end"][0],
        "  between the engine runs": t["u-start"][0] - t["i-end"][0],
        "  update run to exit": t["run-start"][0] + total - t["u-end"][0],
        "own CPU": cpu - engine_cpu,
        "own CPU after extraction": cpu - engine_cpu - before_inventory_cpu,
        "controller checks' work": check_wall,
        "own wall beyond the checks": total - extraction - inv - upd - check_wall,
        # the timing program stands in front of both engine runs
        "timing program (both runs)": 2 * t["timer"][0],
        "own wall beyond the checks and the timing program": total - extraction - inv - upd - check_wall
        - 2 * t["timer"][0],
    }


def build_variant(h: pkgharness.Harness, build: Path, image: Path, timer: Path, name: str) -> Path:
    """The demo package of one build with the large image and the timing
    program in front of its engine."""
    pkgharness.BINARY_DIR = build
    stage = pkgharness.package_stage()
    if not (stage / "l64" / "libsorvik.so").is_file():
        raise SystemExit(f"{build}: build the target demo_package first")
    out = h.build_package("DemoBackplane_1.2.0.BIN", extra={
        IMAGE: image,
        "l64/Runvex.bin": timer,
        "l64/Runvex.real": stage / "l64" / "Runvex.bin",
    })
    # one folder per build: the package keeps its name (the logs are named after it)
    folder = out.parent / name
    folder.mkdir()
    return out.rename(folder / out.name)


def one_round(h: pkgharness.Harness, pkg: Path, timer: Path) -> tuple:
    r = h.run_script(SCRIPT, pkg=pkg, timeout=600, env={"ENGINE_TIMER": str(timer)})
    t = read_times(r.read_text(TIMES))
    if t.get("rc") != [0.0]:
        print(r.describe(), file=sys.stderr)
        raise SystemExit(f"{pkg}: update exit status {t.get('rc')}")
    return phases_of(t, int(t["lsmod-runs"][0])), int(t["run"][3])


TIMELINE = "/var/lib/corvane/bench-timeline.txt"  # (compiled into bench/write_timeline.c as well)

# The debug-log messages around the two controller sessions of an update
# (each with its lsmod run) and around the removal of the extraction folder.
SESSIONS = (" update_brand_details start", "get_is_system_tarnex : Begin")
REMOVAL = "delete_tmp_folder() - Begin"

TIMELINE_PHASES = ("start: spawn to the program's own code", "exit: its own code done to reaped",
                   "removing the extraction folder", "controller sessions, lsmod runs included",
                   "the rest of the own wall")


def timeline_phases(timeline: str, t: dict) -> dict:
    """The package program's own wall split by its timeline: the lines of
    the process whose start came first (children record their own)."""
    events = []
    for line in timeline.splitlines():
        pid, seconds, kind, _fd, *text = line.split(" ", 4)
        events.append((int(pid), float(seconds), kind, text[0] if text else ""))
    program = min((e for e in events if e[2] == "start"), key=lambda e: e[1])[0]
    own = [e for e in events if e[0] == program]

    def after(i: int) -> float:
        # the time of the program's next log message after record i
        return next((e[1] for e in own[i + 1:] if e[2] == "write"), own[i][1])

    sessions = sum(after(i) - e[1] for i, e in enumerate(own) if e[2] == "write" and e[3].startswith(SESSIONS))
    removal = sum(after(i) - e[1] for i, e in enumerate(own) if e[2] == "write" and e[3].startswith(REMOVAL))
    start = next(e[1] for e in own if e[2] == "start") - t["run-start"][0]
    exit_ = t["run-start"][0] + t["run"][0] - next(e[1] for e in own if e[2] == "end")
    phases = phases_of(t, 0)
    own_wall = phases["own wall"] - phases["timing program (both runs)"]
    return dict(zip(TIMELINE_PHASES, (start, exit_, removal, sessions,
                                      own_wall - start - exit_ - removal - sessions)))


def print_table(results: dict, checks: list) -> None:
    print("\n| phase | median | best |\n|---|---|---|")
    for k, v in results.items():
        print(f"| {k} | {statistics.median(v) * 1000:.0f} ms | {min(v) * 1000:.0f} ms |")
    if checks:
        print(f"| no controller: extra time (real pauses) | {statistics.median(checks) * 1000:.0f} ms | "
              f"{min(checks) * 1000:.0f} ms |")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--vs", metavar="BUILD", help="another build (e.g. of main): its package runs in alternate "
                    "rounds, and the per-round differences this build - that one are reported")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--image-mib", type=int, default=64)
    ap.add_argument("--checks-rounds", type=int, default=2)
    ap.add_argument("--timeline", type=int, default=0, metavar="ROUNDS",
                    help="rounds more with bench/write_timeline.c preloaded into the package program: its own "
                    "wall split into start, exit, folder removal, controller sessions and the rest")
    opts = ap.parse_args()
    builds = [Path(opts.build).resolve()] + ([Path(opts.vs).resolve()] if opts.vs else [])

    # the harness (and its device shim) of the first build
    pkgharness.BINARY_DIR = builds[0]
    h = pkgharness.Harness(controller=CONTROLLER, smbios_manufacturer=SMBIOS_MANUFACTURER)
    try:
        work = Path(tempfile.mkdtemp(prefix="bench-", dir=h.base))
        image = work / "demo_backplane_1.2.0.img"
        image.write_bytes(make_image.image_bytes(make_image.pattern_body(opts.image_mib << 20), "1.2.0"))
        timer = builds[0] / "bench" / "engine_timer"
        if not timer.is_file():
            print(f"{timer} missing: build the target engine_timer", file=sys.stderr)
            return 2
        pkgs = [build_variant(h, b, image, timer, f"build{i}") for i, b in enumerate(builds)]
        pkgharness.BINARY_DIR = builds[0]
        print(f"machine: {os.cpu_count()} cores, load average {open('/proc/loadavg').read().strip()}")
        print(f"package {pkgs[0].stat().st_size / 2**20:.1f} MiB, image {image.stat().st_size / 2**20:.1f} MiB")

        results = [{k: [] for k in PHASES} for _ in pkgs]
        peak = 0
        for n in range(opts.rounds):
            # alternate which build goes first
            order = list(range(len(pkgs)))
            if n % 2:
                order.reverse()
            for i in order:
                values, rss = one_round(h, pkgs[i], timer)
                peak = max(peak, rss) if i == 0 else peak
                for k, v in values.items():
                    results[i][k].append(v)
                print(f"round {n + 1}{' ' + builds[i].as_posix() if opts.vs else ''}: "
                      + ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in values.items()))

        checks = []
        if opts.checks_rounds:
            # the same update on a machine without a controller, the
            # program's own sleeps on the real clock
            bare = pkgharness.Harness(virtual_clock=False)
            try:
                for n in range(opts.checks_rounds):
                    r = bare.run_script(SCRIPT, pkg=pkgs[0], timeout=600, env={"ENGINE_TIMER": str(timer)})
                    t = read_times(r.read_text(TIMES))
                    checks.append(t["run"][0] - statistics.median(results[0]["whole run"]))
                    print(f"no-controller round {n + 1}: whole run {t['run'][0] * 1000:.0f} ms")
            finally:
                bare.close()

        timeline = {k: [] for k in TIMELINE_PHASES}
        library = builds[0] / "bench" / "libwrite_timeline.so"
        if opts.timeline and not library.is_file():
            print(f"{library} missing: build the target write_timeline", file=sys.stderr)
            return 2
        for n in range(opts.timeline):
            # the runner's own environment keeps the device shim; the
            # package program (and what it starts) gets the timeline too
            script = SCRIPT.replace("os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ,",
                                    "os.posix_spawn(sys.argv[1], sys.argv[1:], dict(os.environ, LD_PRELOAD=os.environ"
                                    "[\"LD_PRELOAD\"] + \":\" + os.environ[\"WRITE_TIMELINE\"]),", 1)
            r = h.run_script(script, pkg=pkgs[0], timeout=600,
                             env={"ENGINE_TIMER": str(timer), "WRITE_TIMELINE": str(library)})
            values = timeline_phases(r.read_text(TIMELINE), read_times(r.read_text(TIMES)))
            for k, v in values.items():
                timeline[k].append(v)
            print(f"timeline round {n + 1}: " + ", ".join(f"{k} {v * 1000:.1f} ms" for k, v in values.items()))

        print(f"load average after: {open('/proc/loadavg').read().strip()}; "
              f"peak RSS of the package program {peak / 1024:.1f} MiB")
        print(f"\n{builds[0]}:")
        print_table(results[0], checks)
        if opts.timeline:
            print("\nthe own wall beyond the timing program, by the program's timeline:")
            print_table(timeline, [])
        if opts.vs:
            print(f"\n{builds[1]}:")
            print_table(results[1], [])
            print(f"\nper-round difference {builds[0]} - {builds[1]} (median, min-max):")
            for k in PHASES:
                d = [(a - b) * 1000 for a, b in zip(results[0][k], results[1][k])]
                print(f"  {k}: {statistics.median(d):+.1f} ms ({min(d):+.1f} to {max(d):+.1f})")
        return 0
    finally:
        h.close()


if __name__ == "__main__":
    sys.exit(main())
