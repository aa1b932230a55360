#!/usr/bin/python3
"""Extraction benchmark: `updpkg --extract` against `bsdtar -xf` and
`unzip` on the same package file.

Packages are made with the project's package builder (testing/pkgbuilder,
which streams, so a multi-GiB package never sits in memory), one per
variant:

  a  4 x 128 MiB repetitive text (deflate) + 4 x 128 MiB random bytes (stored)
  b  2,000 files of 4-64 KiB, mixed text and random bytes (deflate)
  c  one 2 GiB member, mixed text and random bytes (deflate)

Inside the end-to-end harness (private namespaces, as root) each round runs
the three tools one after the other into a fresh folder, first on disk
(below the work folder) and then on tmpfs, rotating which tool goes first
from round to round. Wall time, CPU time (user + system) and peak resident
set size come from bench/run_timer.c (built as BUILD/bench/run_timer):
what /usr/bin/time gives, to the microsecond, where GNU time prints in
steps of 10 ms, 5 to 10 % of a run of variant b. Per round the ratio
updpkg/bsdtar (and updpkg/unzip) is taken; the median of those ratios and
their spread are reported, with the machine's load before and after. The CPU time ratio is
shown beside the wall time one: on a loaded machine it scatters far less.

After the rounds, the run's fixed cost before the first extracted byte:
`updpkg --extract` is started again several times into tmpfs, the time
taken just before the program is executed, and the birth time of the first
file member the archive lists (its file is created right before its first
byte is written) read afterwards; the difference is the program's start,
logs, lock, free-space check, manifest and controller checks and the
extraction's own start. These starts run on a server with a simulated
controller, as in production (without one, the IPMI library would make its
five device-open rounds, paused on the shim's virtual clock). The lsmod
runs of the IPMI module checks (counted by the lsmod stand-in) are timed
apart, without the device shim as the program runs them, and shown beside
it.

    sudo /usr/bin/python3 bench/extract_bench.py [--variants abc] [--rounds 7]
         [--first-byte-runs 9] [--build build] [--work DIR] [--keep] [--vs OTHER_BUILD]

With --vs, the package program of another build (of an earlier commit,
say) extracts the same payload as a fourth tool in the same rounds, and
its fixed-cost starts alternate with this build's; the per-round ratios
of this build's program to it are reported (wall, CPU, system time).

Nothing here runs in the test suite; the figures go into
docs/performance.md.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import sys
import zipfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE_DIR / "testing" / "harness"))
sys.path.insert(0, str(SOURCE_DIR / "testing" / "pkgbuilder"))
import pkgbuilder  # noqa: E402
import pkgharness  # noqa: E402

MIB = 1 << 20
TOOLS = ("updpkg", "bsdtar", "unzip")
TEXT = b"Corvane backplane firmware image block: slot LED map, sensor table. "


def write_text(path: Path, size: int) -> None:
    block = (TEXT * (MIB // len(TEXT) + 1))[:MIB]
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(block)
        f.write(block[:size % MIB])


def write_random(path: Path, size: int, rng: random.Random) -> None:
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(rng.randbytes(MIB))
        f.write(rng.randbytes(size % MIB))


def write_mixed(path: Path, size: int, rng: random.Random, block: int = 64 * 1024) -> None:
    """Blocks of random bytes alternating with blocks of text."""
    text = (TEXT * (block // len(TEXT) + 1))[:block]
    with open(path, "wb") as f:
        done = 0
        while done < size:
            n = min(block, size - done)
            f.write(rng.randbytes(n) if (done // block) % 2 == 0 else text[:n])
            done += n


def lay_out(variant: str, tree: Path) -> dict:
    """Writes the variant's payload files; returns {glob: method}."""
    rng = random.Random(7)
    (tree / "payload").mkdir(parents=True)
    # the documents a real package starts with
    for name in ("package.xml", "RVXConfig.xml", "config.xml"):
        shutil.copyfile(SOURCE_DIR / "testing" / "fixtures" / "demo" / name, tree / name)
    (tree / "Version.txt").write_text(f"Extraction benchmark, variant {variant}\n")
    if variant == "a":
        for i in range(4):
            write_text(tree / "payload" / f"text_{i}.img", 128 * MIB)
            write_random(tree / "payload" / f"random_{i}.img", 128 * MIB, rng)
        return {"payload/random_*": "stored"}
    if variant == "b":
        for i in range(2000):
            sub = tree / "payload" / f"group_{i // 100:02d}"
            sub.mkdir(exist_ok=True)
            write_mixed(sub / f"file_{i:04d}.bin", rng.randint(4, 64) * 1024, rng, 4096)
        return {}
    write_mixed(tree / "payload" / "image.img", 2048 * MIB, rng)
    return {}


def build_package(updpkg: Path, work: Path, variant: str, other: Path | None = None) -> Path:
    """The variant's package; with another build's program, the same
    payload behind that program as well, in work/vs."""
    pkg = work / f"Bench{variant.upper()}_1.0.0.BIN"
    programs = [(updpkg, pkg)] + ([(other, work / "vs" / pkg.name)] if other else [])
    if all(out.exists() for _, out in programs):
        return pkg
    tree = work / f"tree-{variant}"
    if tree.exists():
        shutil.rmtree(tree)
    methods = lay_out(variant, tree)
    for program, out in programs:
        members = pkgbuilder.collect_payload(tree, method="deflate", methods=methods,
                                             stream_above=pkgbuilder.STREAM_ABOVE)
        pkgbuilder.write_package(program, members, out)
    shutil.rmtree(tree)
    return pkg


# One round: each tool into a fresh folder below $1, in the order given by
# $2; the timer ($TIMER) appends "tool place seconds KiB user system" to
# $PWD/times.
ROUND = r"""
base=$1; order=$2; place=$3
for tool in $order; do
  rm -rf "$base/out"; mkdir -p "$base/out"; sync
  case $tool in
    updpkg) rmdir "$base/out"
            "$TIMER" "$PWD/times" "updpkg $place" "$PKG" --extract "$base/out" > "$PWD/u.out"
            grep -q "Successfully extracted to $base/out" "$PWD/u.out" || exit 3 ;;
    bsdtar) "$TIMER" "$PWD/times" "bsdtar $place" bsdtar -xf "$PKG" -C "$base/out" ;;
    unzip)  "$TIMER" "$PWD/times" "unzip $place" unzip -q "$PKG" -d "$base/out" 2>/dev/null
            [ $? -le 1 ] || exit 4 ;;   # 1: warning about the program before the archive
    vs)     rmdir "$base/out"   # (its pauses on the harness's virtual clock too, as the program's)
            IPMISIM_VIRTUAL_CLOCK="$PKG_VS" "$TIMER" "$PWD/times" "vs $place" "$PKG_VS" \
              --extract "$base/out" > "$PWD/u.out"
            grep -q "Successfully extracted to $base/out" "$PWD/u.out" || exit 3 ;;
  esac
done
rm -rf "$base/out"
"""


# The package program runs lsmod once to see whether the IPMI modules are
# loaded. The harness's own stub for it is a Python program that records
# each call, and its start-up alone (about 20 ms a call) would be counted
# as extraction time; the real lsmod, a small C program, answers in about a
# millisecond. The rounds answer it with a shell script that is as quick.
# It also counts its runs, so that the module checks can be told apart from
# the program's own start.
FAST_LSMOD = "#!/bin/sh\necho >> \"$LSMOD_CALLS\"\ncat <<'END'\n" + pkgharness.IPMI_MODULES + "END\n"

# The server of the fixed-cost starts: a controller that answers the
# program's identity questions (without one, the IPMI library makes its
# device-open rounds, paused on the shim's virtual clock).
FIRST_BYTE_CONTROLLER = "use identity"
FIRST_BYTE_SMBIOS = "Corvane Inc."

# One start for the fixed cost: $1 the first file member's path below the
# output folder, $2 the package, $3 the tool's name. Appends "start-ns
# birth-seconds lsmod-runs" to $PWD/firstbyte-$3, and the wall time of one
# lsmod run to $PWD/checks.
FIRST_BYTE = r"""
out=/var/lib/corvane/bench/first
rm -rf "$out"; : > "$LSMOD_CALLS"
/usr/bin/python3 -c 'import os, sys, time
open(sys.argv[1], "w").write(str(time.time_ns()))
os.execv(sys.argv[2], sys.argv[2:])' "$PWD/t0" "$2" --extract "$out" > "$PWD/u.out"
grep -q "Successfully extracted to $out" "$PWD/u.out" || exit 5
echo "$(cat "$PWD/t0") $(stat -c %.9W "$out/$1") $(wc -l < "$LSMOD_CALLS")" >> "$PWD/firstbyte-$3"
env -u LD_PRELOAD /usr/bin/python3 -c 'import subprocess, time
start = time.perf_counter()
subprocess.run(["lsmod"], stdout=subprocess.DEVNULL, check=True)
print(time.perf_counter() - start)' >> "$PWD/checks"
rm -rf "$out"
"""


def script(rounds: int, disk: str, first_member: str, first_byte_runs: int, tools: tuple) -> str:
    lines = ["set -e", f"cat > \"$PWD/round.sh\" <<'EOF'\n{ROUND}\nEOF",
             f"cat > \"$PWD/first.sh\" <<'EOF'\n{FIRST_BYTE}\nEOF", "cat /proc/loadavg > \"$PWD/load\"",
             "mkdir -p \"$PWD/bin\"", f"cat > \"$PWD/bin/lsmod\" <<'EOF'\n{FAST_LSMOD}EOF",
             "chmod 755 \"$PWD/bin/lsmod\"", "export PATH=\"$PWD/bin:$PATH\"",
             "export LSMOD_CALLS=\"$PWD/lsmod.calls\""]
    for i in range(rounds):
        order = " ".join(tools[i % len(tools):] + tools[:i % len(tools)])
        lines.append(f'sh "$PWD/round.sh" "{disk}" "{order}" disk')
        lines.append(f'sh "$PWD/round.sh" /var/lib/corvane/bench "{order}" tmpfs')
    for i in range(first_byte_runs):
        # with another build's program, the two alternate, in turn first
        starters = [("updpkg", "$PKG")] + ([("vs", "$PKG_VS")] if "vs" in tools else [])
        for name, package in starters[i % len(starters):] + starters[:i % len(starters)]:
            lines.append(f'sh "$PWD/first.sh" "{first_member}" "{package}" {name}')
    lines.append("cat /proc/loadavg >> \"$PWD/load\"")
    return "\n".join(lines) + "\n"


def first_file_member(pkg: Path) -> str:
    """The first member in archive order that is a file (not one that the
    program moves out of "l64" afterwards)."""
    with zipfile.ZipFile(pkg) as archive:
        return next(i.filename for i in archive.infolist()
                    if not i.is_dir() and not i.filename.startswith("l64/"))


def report_first_byte(cwd: Path, tool: str) -> None:
    path = cwd / f"firstbyte-{tool}"
    if not path.exists():
        return
    costs, checks_made = [], []
    for line in path.read_text().splitlines():
        start_ns, birth, calls = line.split()
        costs.append((float(birth) - int(start_ns) / 1e9) * 1000)
        checks_made.append(int(calls))
    check = statistics.median(float(t) for t in (cwd / "checks").read_text().split()) * 1000
    print(f"  {tool}: fixed cost before the first extracted byte (tmpfs, {len(costs)} runs): median "
          f"{statistics.median(costs):.1f} ms (min {min(costs):.1f}, max {max(costs):.1f}); the run started lsmod "
          f"{statistics.median(checks_made):.0f} times, one lsmod run alone takes {check:.0f} ms here")


def spread(values) -> str:
    return f"{statistics.median(values):.3f} (min {min(values):.3f}, max {max(values):.3f})"


def report(variant: str, rows: list, rounds: int, tools: tuple) -> None:
    for place in ("disk", "tmpfs"):
        runs = {t: [(float(s), int(k), float(u) + float(y)) for tool, p, s, k, u, y in rows
                    if tool == t and p == place] for t in tools}
        if any(len(runs[t]) != rounds for t in tools):
            print(f"  {place}: incomplete rounds")
            continue
        print(f"  variant {variant} on {place}:")
        for t in tools:
            secs = [s for s, _, _ in runs[t]]
            cpu = [c for _, _, c in runs[t]]
            peak = max(k for _, k, _ in runs[t]) / 1024
            print(f"    {t:7} median {statistics.median(secs):7.3f} s  min {min(secs):7.3f} s  "
                  f"max {max(secs):7.3f} s  CPU median {statistics.median(cpu):7.3f} s  peak RSS {peak:6.1f} MiB")
        for other in ("bsdtar", "unzip"):
            ratios = [u / o for (u, _, _), (o, _, _) in zip(runs["updpkg"], runs[other]) if o > 0]
            print(f"    per-round ratio updpkg/{other}: median {spread(ratios)}")
        cpu_ratios = [u / o for (_, _, u), (_, _, o) in zip(runs["updpkg"], runs["bsdtar"]) if o > 0]
        print(f"    per-round CPU time (user + system) ratio updpkg/bsdtar: median {spread(cpu_ratios)}")
        if "vs" in tools:
            system = {t: [float(y) for tool, p, _, _, _, y in rows if tool == t and p == place]
                      for t in ("updpkg", "vs")}
            for what, pairs in (("wall", [(u, o) for (u, _, _), (o, _, _) in zip(runs["updpkg"], runs["vs"])]),
                                ("CPU (user + system)",
                                 [(u, o) for (_, _, u), (_, _, o) in zip(runs["updpkg"], runs["vs"])]),
                                ("system time", list(zip(system["updpkg"], system["vs"])))):
                ratios = [u / o for u, o in pairs if o > 0]
                if ratios:
                    differences = [(u - o) * 1000 for u, o in pairs]
                    print(f"    per-round {what} ratio updpkg/vs: median {spread(ratios)}; difference "
                          f"median {statistics.median(differences):+.1f} ms (updpkg slower in "
                          f"{sum(d > 0 for d in differences)} of {len(differences)} rounds)")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--variants", default="abc")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--first-byte-runs", type=int, default=9)
    ap.add_argument("--work", default=None, help="work folder on disk (default BUILD/bench-work)")
    ap.add_argument("--keep", action="store_true", help="keep the packages for another run")
    ap.add_argument("--vs", metavar="BUILD", help="another build: its package program (\"vs\") extracts the same "
                    "payload in the same rounds, and the per-round ratios to it are reported")
    args = ap.parse_args()

    pkgharness.require_root()
    build = Path(args.build).resolve()
    updpkg = build / "cm_selfextractable" / "updpkg"
    if not updpkg.is_file():
        print(f"{updpkg} missing: build first", file=sys.stderr)
        return 2
    timer = build / "bench" / "run_timer"
    if not timer.is_file():
        print(f"{timer} missing: build the target run_timer", file=sys.stderr)
        return 2
    work = (Path(args.work) if args.work else build / "bench-work").resolve()
    work.mkdir(parents=True, exist_ok=True)
    tools = TOOLS + (("vs",) if args.vs else ())
    other = Path(args.vs).resolve() / "cm_selfextractable" / "updpkg" if args.vs else None
    if other and not other.is_file():
        print(f"{other} missing: build it first", file=sys.stderr)
        return 2
    print(f"machine: {os.cpu_count()} cores, load before building: {open('/proc/loadavg').read().strip()}")
    for variant in args.variants:
        pkg = build_package(updpkg, work, variant, other)
        print(f"variant {variant}: {pkg.name} {pkg.stat().st_size / MIB:.0f} MiB")
        env = {"TIMER": str(timer), **({"PKG_VS": str(work / "vs" / pkg.name)} if other else {})}
        h = pkgharness.Harness(base_dir=str(work), tmpfs={"/var/lib/corvane": "mode=0755,size=4g"})
        # the fixed cost on a server with a controller, as in production
        hc = pkgharness.Harness(base_dir=str(work), tmpfs={"/var/lib/corvane": "mode=0755,size=4g"},
                                controller=FIRST_BYTE_CONTROLLER, smbios_manufacturer=FIRST_BYTE_SMBIOS)
        try:
            disk = work / "out-disk"
            disk.mkdir(exist_ok=True)
            r = h.run_script(script(args.rounds, str(disk), first_file_member(pkg), 0, tools), pkg=pkg, timeout=7200,
                             env=env)
            times = r.cwd / "times"
            if r.returncode != 0 or not times.exists():
                print(r.describe(), file=sys.stderr)
                return 1
            rows = [line.split() for line in times.read_text().splitlines() if line.strip()]
            load = (r.cwd / "load").read_text().split("\n")
            print(f"  load average before / after the rounds: {load[0]} / {load[1]}")
            report(variant, rows, args.rounds, tools)
            if args.first_byte_runs:
                r = hc.run_script(script(0, str(disk), first_file_member(pkg), args.first_byte_runs, tools),
                                  pkg=pkg, timeout=7200, env=env)
                if r.returncode != 0:
                    print(r.describe(), file=sys.stderr)
                    return 1
                load = (r.cwd / "load").read_text().split("\n")
                print(f"  load average before / after the fixed-cost starts: {load[0]} / {load[1]}")
                for tool in ("updpkg", "vs")[:len(tools) - len(TOOLS) + 1]:
                    report_first_byte(r.cwd, tool)
        finally:
            h.close()
            hc.close()
            if not args.keep:
                pkg.unlink(missing_ok=True)
                (work / "vs" / pkg.name).unlink(missing_ok=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
