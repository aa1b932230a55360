#!/usr/bin/python3
"""Staging benchmark: one rollback staging of a payload (256 MiB by default,
in four files) into the simulated drop box through the staging driver
(`staging_bench`: digests, copy, manifest, digest hand-over; every wait
virtual), against copying the same files with cp and hashing them with
sha256sum, in the same run.

Writes the payload of random bytes, reads it once so that it is in the page
cache, then runs both alternately for several rounds and reports the median
wall time of each and the ratio (staging time / cp + sha256sum time; the
target is 1.5 or less) and the staging's peak resident set size.

    /usr/bin/python3 bench/staging_bench.py [--size-mib 256] [--rounds 5]
         [--build build] [--work DIR]

Nothing here runs in the test suite; the figures go into
docs/performance.md.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
FILES = 4


def timed(argv: list[str], cwd: Path) -> tuple[float, int]:
    """Wall seconds and peak RSS in KiB of one program run."""
    start = time.monotonic()
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, check=True, capture_output=True, text=True, cwd=cwd)
    return time.monotonic() - start, int(out.stderr.strip().splitlines()[-1])


def fresh(folder: Path) -> Path:
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    return folder


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=str(SOURCE_DIR / "build"))
    parser.add_argument("--work", default="/var/tmp")
    args = parser.parse_args()

    bench = str(Path(args.build).resolve() / "bench" / "staging_bench")
    with tempfile.TemporaryDirectory(dir=args.work) as work_dir:
        work = Path(work_dir)
        payload = fresh(work / "payload")
        files = []
        for i in range(FILES):
            path = payload / f"part{i}.bin"
            with open(path, "wb") as f:
                for _ in range(args.size_mib // FILES):
                    f.write(os.urandom(1 << 20))
            files.append(str(path))
        (work / "package.xml").write_text("<SoftwareComponent/>\n")
        subprocess.run(["cat"] + files, check=True, stdout=subprocess.DEVNULL)
        ours, tools, rss = [], [], []
        for _ in range(args.rounds):
            t, m = timed([bench, str(work / "package.xml"), str(fresh(work / "dropbox"))] + files, work)
            ours.append(t)
            rss.append(m)
            target = fresh(work / "copy")
            t_cp, _ = timed(["cp"] + files + [str(work / "package.xml"), str(target)], work)
            t_sum, _ = timed(["sha256sum"] + files + [str(work / "package.xml")], work)
            tools.append(t_cp + t_sum)
        o, t = statistics.median(ours), statistics.median(tools)
        print(f"payload: {args.size_mib} MiB in {FILES} files, {args.rounds} rounds (median wall time), "
              f"load {os.getloadavg()[0]:.1f}")
        print(f"staging {o:6.2f} s (peak RSS {max(rss) / 1024:.1f} MiB) | cp + sha256sum {t:6.2f} s | "
              f"ratio {o / t:.2f}")


if __name__ == "__main__":
    main()
