#!/usr/bin/python3
"""Module kit checker benchmark: the wall time, CPU time (user + system)
and peak memory of the installed kit's checker (validate_package.py, as a
module maker runs it) on two packages, beside another build's kit in the
same run.

The packages are the build's demo package (its engine and modules, so that
the checker's probe loads them) with more payload: "large", one image of
--large-mib MiB (blocks of random bytes alternating with blocks of text,
deflate); "many", --members files of --member-kib KiB each (100 to a
folder); "scripts", a PreInstall and a PostInstall command each naming a
script of 100 lines "export NAME=value" saved with CRLF line ends, which
the checker asks the script's shell about (valid, with a note; a kit
that refuses it is shown as refusing). Each is made once in --work and used again by the next run with
the same --work. The kit of each build is installed into the work folder
(cmake --install). With --vs BUILD, that build's kit (of e9d7ba4, say:
a git worktree of the commit, built there) checks the same packages in
alternate rounds, which goes first alternating too; both must find every
package valid, and the ratios this build / the other are taken per round.
/usr/bin/time gives the figures.

    /usr/bin/python3 bench/checker_bench.py [--build build] [--vs OTHER_BUILD]
         [--large-mib 1024] [--members 2000] [--member-kib 16] [--rounds 3]
         [--cpus LIST] [--work DIR] [--keep] [--package FILE]...

--cpus runs every check on those processors only (taskset -c LIST), the
same ones for both kits. --package adds a package checked as it is (the
template's, built and packed as docs/module-kit.md shows).

Nothing here runs in the test suite; the figures go into
docs/performance.md.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE_DIR / "bench"))
sys.path.insert(0, str(SOURCE_DIR / "testing" / "pkgbuilder"))
import extract_bench  # noqa: E402
import harness_bench  # noqa: E402
import pkgbuilder  # noqa: E402

DEMO_PACKAGE = Path("packages") / "DemoBackplane_1.2.0.BIN"
CHECKER = Path("share") / "corvane-module-kit" / "tools" / "validate_package.py"
MIB = 1 << 20
# The install commands of the "scripts" package.
SCRIPT_PLUGINS = ('  <Plugin type="4" description="PreInstall" timeout="60">\n'
                  '      <CliToStdout><Command>preinstall.sh</Command></CliToStdout>\n    </Plugin>\n'
                  '  <Plugin type="5" description="PostInstall" timeout="60">\n'
                  '      <CliToStdout><Command>postinstall.sh</Command></CliToStdout>\n    </Plugin>\n')


def lay_out(build: Path, tree: Path, variant: str, opts: argparse.Namespace) -> None:
    """The demo package's files, and the variant's payload beside them."""
    with zipfile.ZipFile(build / DEMO_PACKAGE) as demo:
        demo.extractall(tree)
    for member in tree.rglob("*"):
        if member.is_file():
            member.chmod(0o755)
    rng = random.Random(7)
    if variant == "scripts":
        rvx = tree / "RVXConfig.xml"
        rvx.write_text(rvx.read_text().replace("  </Plugins>", SCRIPT_PLUGINS + "  </Plugins>"))
        for number, name in enumerate(("preinstall.sh", "postinstall.sh")):
            (tree / name).write_bytes(b"#!/bin/sh\n" + b"".join(b"export FAN_%d_%d=value%d\r\n" % (number, line, line)
                                                                for line in range(100)))
            (tree / name).chmod(0o755)
        return
    if variant == "large":
        extract_bench.write_mixed(tree / "payload" / "large.img", opts.large_mib * MIB, rng)
        return
    for i in range(opts.members):
        sub = tree / "payload" / f"group_{i // 100:03d}"
        sub.mkdir(parents=True, exist_ok=True)
        extract_bench.write_mixed(sub / f"file_{i:05d}.bin", opts.member_kib * 1024, rng, 4096)


def make_package(build: Path, work: Path, variant: str, opts: argparse.Namespace) -> Path:
    """The variant's package file, made once in the work folder."""
    package = work / f"{variant}.BIN"
    if package.exists():
        return package
    tree = work / f"tree-{variant}"
    shutil.rmtree(tree, ignore_errors=True)
    lay_out(build, tree, variant, opts)
    members = pkgbuilder.collect_payload(tree, stream_above=MIB)
    pkgbuilder.write_package(build / "cm_selfextractable" / "updpkg", members, package)
    shutil.rmtree(tree)
    return package


def install_kit(build: Path, prefix: Path) -> Path:
    """The build's module kit, installed under prefix once; its checker."""
    if not (prefix / CHECKER).is_file():
        subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True,
                       stdout=subprocess.DEVNULL)
    return prefix / CHECKER


def check(checker: Path, package: Path, times: Path, cpus: str | None) -> tuple[float, float, int, bool]:
    """One check of the package; (wall seconds, CPU seconds, peak RSS in
    KiB, whether it was refused). Only the "scripts" package may be
    refused."""
    times.unlink(missing_ok=True)
    pin = ["taskset", "-c", cpus] if cpus else []
    run = subprocess.run(pin + ["/usr/bin/time", "-f", "%e %U %S %M", "-o", str(times), "/usr/bin/python3",
                                str(checker), str(package)], capture_output=True, text=True)
    refused = run.returncode == 1 and package.name == "scripts.BIN"
    if run.returncode != 0 and not refused:
        raise SystemExit(f"{checker} {package}: exit status {run.returncode}\n{run.stdout[-2000:]}{run.stderr[-2000:]}")
    wall, user, system, rss = times.read_text().split()[-4:]
    return float(wall), float(user) + float(system), int(rss), refused


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--vs", metavar="BUILD", help="another build, whose kit checks the packages beside this one's")
    ap.add_argument("--large-mib", type=int, default=1024)
    ap.add_argument("--members", type=int, default=2000)
    ap.add_argument("--member-kib", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpus", help="processors to run the checks on (taskset -c)")
    ap.add_argument("--work", help="folder for the kits and the packages, kept for the next run "
                                   "(default: a new one in /var/tmp, removed at the end)")
    ap.add_argument("--keep", action="store_true", help="keep the new work folder")
    ap.add_argument("--package", action="append", default=[], type=Path,
                    help="a further package to check as it is (the template's, made as docs/module-kit.md shows)")
    opts = ap.parse_args()
    builds = {"this build": Path(opts.build).resolve()}
    if opts.vs:
        builds[opts.vs] = Path(opts.vs).resolve()
    for build in builds.values():
        if not (build / DEMO_PACKAGE).is_file():
            print(f"{build / DEMO_PACKAGE} missing: build the target demo_package there first", file=sys.stderr)
            return 1
    work = Path(opts.work or tempfile.mkdtemp(prefix="checker-bench-", dir="/var/tmp"))
    try:
        checkers = {name: install_kit(build, work / f"kit-{number}") for number, (name, build) in
                    enumerate(builds.items())}
        packages = {variant: make_package(builds["this build"], work, variant, opts) for variant in ("large", "many", "scripts")}
        packages |= {package.name: package for package in opts.package}
        print(f"packages: large {packages['large'].stat().st_size / MIB:.0f} MiB (an image of {opts.large_mib} MiB), "
              f"many {opts.members} files of {opts.member_kib} KiB")
        print(f"machine: {os.cpu_count()} cores, load average {harness_bench.load_average()}")
        results = {(variant, name): [] for variant in packages for name in checkers}
        for n in range(opts.rounds):
            names = list(checkers)
            order = names[n % len(names):] + names[:n % len(names)]
            for variant, package in packages.items():
                for name in order:
                    wall, cpu, rss, refused = check(checkers[name], package, work / "times", opts.cpus)
                    results[(variant, name)].append((wall, cpu, rss))
                    print(f"round {n + 1} {variant}, {name}: wall {wall:.2f} s, CPU {cpu:.2f} s, "
                          f"peak RSS {rss / 1024:.1f} MiB{', refused' if refused else ''}")
        print(f"load average after: {harness_bench.load_average()}")
        print("\n| package | checker | wall median | CPU median | peak RSS, largest of the rounds |\n"
              "|---|---|---|---|---|")
        for (variant, name), rounds in results.items():
            print(f"| {variant} | {name} {harness_bench.round_cells(rounds, 2)}")
        if len(checkers) > 1:
            mine, theirs = list(checkers)
            for variant in packages:
                for line in harness_bench.ratio_lines(results[(variant, mine)], results[(variant, theirs)],
                                                      "this build", theirs):
                    print(f"{variant}: {line}")
        return 0
    finally:
        if not opts.work and not opts.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
