#!/usr/bin/python3
"""Digest benchmark: the staging code's file digests (MD5 through
md5wrapper, SHA-256 through CSHA, built as `digest_bench`) against md5sum
and sha256sum on the same file in the same run.

Writes a file of random bytes (1 GiB by default), reads it once so that it
is in the page cache, then runs the four programs alternately for several
rounds (which of a pair goes first alternates from round to round), checks
that each pair prints the same digest, and reports the median wall time of
each, the ratios taken in each round (median, min, max), the peak resident
set size and the machine's load. Two ratios of the same rounds: the speed
ratio tool time / staging time (the staging code runs at that multiple of the
tool's speed: 0.9 means nine tenths of it, above 1.0 it is faster) and its
inverse, the time ratio staging time / tool time.

    /usr/bin/python3 bench/digest_bench.py [--size-mib 1024] [--rounds 5]
         [--build build] [--work DIR]

Nothing here runs in the test suite; the figures go into
docs/performance.md.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import tempfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent


def timed(argv: list[str]) -> tuple[float, int, str]:
    """Wall seconds, peak RSS in KiB and the digest a program prints."""
    out = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + argv, check=True,
                         capture_output=True, text=True)
    seconds, rss = out.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(rss), out.stdout.split()[0]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=str(SOURCE_DIR / "build"))
    parser.add_argument("--work", default="/var/tmp")
    args = parser.parse_args()

    bench = str(Path(args.build).resolve() / "bench" / "digest_bench")
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        data = Path(work) / "digest.bin"
        with open(data, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(1 << 20))
        subprocess.run(["cat", str(data)], check=True, stdout=subprocess.DEVNULL)
        pairs = {"md5": ["md5sum"], "sha256": ["sha256sum"]}
        results: dict[str, dict[str, list]] = {}
        load_before = Path("/proc/loadavg").read_text().strip()
        for round_number in range(args.rounds):
            for kind, tool in pairs.items():
                if round_number % 2 == 0:
                    t_tool, m_tool, d_tool = timed(tool + [str(data)])
                    t_ours, m_ours, d_ours = timed([bench, kind, str(data)])
                else:
                    t_ours, m_ours, d_ours = timed([bench, kind, str(data)])
                    t_tool, m_tool, d_tool = timed(tool + [str(data)])
                if d_tool != d_ours:
                    raise SystemExit(f"{kind}: digests differ: {d_tool} {d_ours}")
                r = results.setdefault(kind, {"tool": [], "ours": [], "rss_tool": [], "rss_ours": []})
                r["tool"].append(t_tool)
                r["ours"].append(t_ours)
                r["rss_tool"].append(m_tool)
                r["rss_ours"].append(m_ours)
        load_after = Path("/proc/loadavg").read_text().strip()
        print(f"machine: {os.cpu_count()} cores, load average before / after: {load_before} / {load_after}")
        print(f"file: {args.size_mib} MiB, {args.rounds} rounds (median wall time, peak RSS)")
        for kind, r in results.items():
            tool, ours = statistics.median(r["tool"]), statistics.median(r["ours"])
            print(f"{kind:7} {pairs[kind][0]:10} {tool:6.2f} s {max(r['rss_tool']) / 1024:6.1f} MiB | "
                  f"staging {ours:6.2f} s {max(r['rss_ours']) / 1024:6.1f} MiB")
            for name, ratios in (("speed ratio tool/staging", [t / o for o, t in zip(r["ours"], r["tool"])]),
                                 ("time ratio staging/tool", [o / t for o, t in zip(r["ours"], r["tool"])])):
                print(f"        {name} per round: median {statistics.median(ratios):.2f} "
                      f"(min {min(ratios):.2f}, max {max(ratios):.2f})")


if __name__ == "__main__":
    main()
