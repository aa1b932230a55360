#!/usr/bin/python3
"""Log benchmark: the package program's peak memory and wall time when a
run's logs take in a large text from outside, measured in the same run.

Four variants of the demo package, each run with "updpkg -q -f" inside the
end-to-end harness (private namespaces, as root; /tmp and /var/log/corvane
on tmpfs):
  plain          the demo package as it is
  post-install   a post-install command that prints --output-mib MiB
                 (default 300) of text lines on its standard output
  module log     an engine wrapper whose inventory writes a log of
                 --log-mib MiB (default 200) of text lines into its
                 working folder (the temporary folder) and then fails:
                 the run copies that log into its debug log, which is
                 folded into the support log at its end
  killed run     the demo package, run as the first process of a PID
                 namespace of its own (as in a container), where a run
                 with that process id was killed and left a debug log of
                 --log-mib MiB of text lines: the run folds it into the
                 support log before it starts it afresh
Peak RSS and wall time of the package program come from /usr/bin/time; the
support log's size after the run tells how much of the text reached it.
Which variant goes first rotates from round to round.

    sudo /usr/bin/python3 bench/log_bench.py [--build build] [--rounds 3]
         [--output-mib 300] [--log-mib 200] [--program FILE]

--program measures another package program (for example one built from
an earlier commit) with this build's payload and harness.

Nothing here runs in the test suite; the figures go into
docs/performance.md.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE_DIR / "testing" / "harness"))
sys.path.insert(0, str(SOURCE_DIR / "bench"))
import harness_bench  # noqa: E402
import pkgharness  # noqa: E402

TIMES = "/var/lib/corvane/bench-times.txt"
SUPPORT_LOG = "/var/log/corvane/updatepackage/log/support/Logs_{}.log"
SCRIPT = """
{plant}
/usr/bin/time -f "run %e %M" -a -o {times} {runner}"$PKG" -q -f >/dev/null 2>&1 </dev/null
echo "rc $?" >> {times}
echo "support $(stat -c %s {support})" >> {times}
"""

# Lines of about 100 bytes until the size is reached, on standard output.
LINES = ('awk -v mib={mib} \'BEGIN {{ line = sprintf("%099d", 0); n = mib * 1048576 / 100; '
         'for (i = 0; i < n; i++) print line }}\'')

POSTINSTALL_PLUGIN = """<Plugin type="5" description="PostInstall" timeout="600">
      <CliToStdout><Command>post.sh</Command></CliToStdout></Plugin>
  </Plugins>"""

# The debug log a killed run left, at the name of a run whose process id is
# 1, and the runner that gives the package program that id.
KILLED_RUN_LOG = ("mkdir -p /var/log/corvane/updatepackage/log/support\n{lines} > "
                  "/var/log/corvane/updatepackage/log/support/Logs_killed1_debug_log.txt")
FIRST_PROCESS = "unshare --pid --fork --mount-proc "

# The real engine, except that the inventory writes a large log and fails.
ENGINE = """#!/bin/sh
for a in "$@"; do [ "$a" = "-u" ] && exec ./Runvex.real "$@"; done
{lines} > module.log
exit 1
"""


def variants(h: pkgharness.Harness, opts) -> dict:
    stage = pkgharness.demo_stage("l64/libsorvik.so")
    work = Path(tempfile.mkdtemp(prefix="bench-", dir=h.base))

    def write(name: str, text: str) -> Path:
        p = work / name
        p.write_text(text)
        os.chmod(p, 0o755)
        return p

    rvx = (stage / "RVXConfig.xml").read_text().replace("</Plugins>", POSTINSTALL_PLUGIN)
    post = {"RVXConfig.xml": write("RVXConfig.xml", rvx),
            "l64/post.sh": write("post.sh", "#!/bin/sh\n" + LINES.format(mib=opts.output_mib) + "\n")}
    engine = {"l64/Runvex.bin": write("engine", ENGINE.format(lines=LINES.format(mib=opts.log_mib))),
              "l64/Runvex.real": stage / "l64" / "Runvex.bin"}
    killed = KILLED_RUN_LOG.format(lines=LINES.format(mib=opts.log_mib))
    # variant: (package, exit status, step before the run, runner)
    return {
        "plain": (h.build_package("Logs_plain.BIN"), "0", "", ""),
        "post-install": (h.build_package("Logs_post.BIN", extra=post), "0", "", ""),
        "module log": (h.build_package("Logs_module.BIN", extra=engine), "1", "", ""),
        "killed run": (h.build_package("Logs_killed.BIN"), "0", killed, FIRST_PROCESS),
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--output-mib", type=int, default=300)
    ap.add_argument("--log-mib", type=int, default=200)
    ap.add_argument("--program", help="package program to measure (default: the build's)")
    opts = ap.parse_args()
    harness_bench.use_build(opts.build)
    if opts.program:
        program = Path(opts.program).resolve()
        pkgharness.package_program = lambda: program
    h = pkgharness.Harness(tmpfs={"/tmp": "mode=1777,size=2g", "/var/log/corvane": "mode=0755,size=2g"})
    try:
        runs = variants(h, opts)
        print(f"machine: {os.cpu_count()} cores, load average {harness_bench.load_average()}")
        results = {name: [] for name in runs}
        support = {}
        for n in range(opts.rounds):
            names = list(runs)
            order = names[n % len(names):] + names[:n % len(names)]
            for name in order:
                pkg, status, plant, runner = runs[name]
                base = pkg.name[:-len(".BIN")].split("_", 1)[1]
                script = SCRIPT.format(plant=plant, runner=runner, times=TIMES, support=SUPPORT_LOG.format(base))
                r = h.run_script(script, pkg=pkg, timeout=900)
                lines = dict(line.split(None, 1) for line in r.read_text(TIMES).splitlines())
                if lines.get("rc") != status:
                    print(r.describe(), file=sys.stderr)
                    print(f"{name}: exit status {lines.get('rc')}, expected {status}", file=sys.stderr)
                    return 1
                wall, rss = lines["run"].split()
                results[name].append((float(wall), int(rss)))
                support[name] = int(lines["support"])
                print(f"round {n + 1} {name}: {float(wall):.2f} s, peak RSS {int(rss) / 1024:.1f} MiB, "
                      f"support log {support[name] / 2**20:.2f} MiB")
        print(f"load average after: {harness_bench.load_average()}")
        med = harness_bench.medians(results)
        print("\n| variant | wall median | peak RSS median | support log |\n|---|---|---|---|")
        for name, (wall, rss) in med.items():
            print(f"| {name} | {wall:.2f} s | {rss / 1024:.1f} MiB | {support[name] / 2**20:.2f} MiB |")
        return 0
    finally:
        h.close()


if __name__ == "__main__":
    sys.exit(main())
