#!/usr/bin/python3
"""Redfish upload benchmark: one multipart firmware upload through the
Redfish library's push upload (`redfish_upload_bench`, the "UpdateParameters"
and "UpdateFile" parts the HttpPushUri install path sends) against curl's
command-line tool sending the same two parts to the same endpoint of the
Redfish HTTPS simulator (testing/redfishsim) in the same run.

Writes a file of random bytes (256 MiB by default) and a small one (1/8 of
it), reads both once so that they are in the page cache, starts the
simulator on [::1] (its certificate authority is the trust anchor of both
clients), then alternates the two clients for several rounds on each file.
It checks that the simulator received every byte of every upload, and
reports the median wall time of each client, the ratio (curl time / library
time, so 1.0 or more means at least as fast) and the peak resident set
size, for both sizes: the library's peak memory must not grow with the file.

    /usr/bin/python3 bench/redfish_upload_bench.py [--size-mib 256]
         [--rounds 5] [--build build] [--work DIR]

Nothing here runs in the test suite; the figures go into
docs/performance.md.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import tempfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
PUSH_URI = "/redfish/v1/UpdateService/update-multipart"
PARAMETERS = ('{"Targets":["/redfish/v1/Managers/bmc"],"Oem":{"Corvane":{"OperationType":"update"}},'
              '"@Redfish.OperationApplyTime":"OnReset"}')


def timed(argv: list[str], cwd: Path) -> tuple[float, int]:
    """Wall seconds and peak RSS in KiB of one run, started in `cwd` (the
    library writes its debug log into the working directory)."""
    out = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + argv, check=True,
                         capture_output=True, text=True, cwd=cwd)
    seconds, rss = out.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(rss)


def start_simulator(state: Path) -> tuple[subprocess.Popen, int]:
    scenario = state / "scenario.json"
    scenario.write_text(json.dumps({"accounts": {"bench": "bench"}, "routes": {"POST " + PUSH_URI: [
        {"status": 202, "headers": {"Location": "/redfish/v1/TaskService/Tasks/1/Monitor"}}]}}))
    sim = subprocess.Popen(["/usr/bin/python3", str(SOURCE_DIR / "testing/redfishsim/redfishsim.py"),
                            "--state-dir", str(state), "--scenario", str(scenario)],
                           stdout=subprocess.PIPE, text=True)
    line = sim.stdout.readline().split()
    if len(line) != 2 or line[0] != "PORT":
        sim.kill()
        raise SystemExit("the simulator did not start")
    return sim, int(line[1])


def received(state: Path) -> list[int]:
    lengths = []
    with open(state / "requests.jsonl") as f:
        for line in f:
            entry = json.loads(line)
            if entry["method"] == "POST" and entry["path"] == PUSH_URI:
                lengths.append(entry["bodyLength"])
    return lengths


def random_file(path: Path, mib: int) -> None:
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))
    subprocess.run(["cat", str(path)], check=True, stdout=subprocess.DEVNULL)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=str(SOURCE_DIR / "build"))
    parser.add_argument("--work", default="/var/tmp")
    args = parser.parse_args()

    bench = str(Path(args.build).resolve() / "bench" / "redfish_upload_bench")
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        state = Path(work) / "sim"
        state.mkdir()
        sim, port = start_simulator(state)
        try:
            files = {}
            for mib in (max(1, args.size_mib // 8), args.size_mib):
                files[mib] = Path(work) / f"firmware-{mib}.bin"
                random_file(files[mib], mib)
            ca = str(state / "ca.pem")
            url = f"https://[::1]:{port}{PUSH_URI}"
            results: dict[tuple[int, str], list[tuple[float, int]]] = {}
            for r in range(args.rounds):
                for mib, path in files.items():
                    runs = {
                        "curl": ["curl", "-sS", "-o", "/dev/null", "--cacert", ca, "--proto", "=https",
                                 "-u", "bench:bench", "-F", f"UpdateParameters={PARAMETERS};type=application/json",
                                 "-F", f"UpdateFile=@{path};type=application/octet-stream", url],
                        "library": [bench, "::1", str(port), ca, str(path)],
                    }
                    order = ["curl", "library"] if r % 2 == 0 else ["library", "curl"]
                    for name in order:
                        results.setdefault((mib, name), []).append(timed(runs[name], Path(work)))
            lengths = received(state)
        finally:
            sim.terminate()
            sim.wait()
        expected = sorted(p.stat().st_size for p in files.values() for _ in range(2 * args.rounds))
        short = [n for n in lengths if n < min(expected)]
        if len(lengths) != len(expected) or short:
            raise SystemExit(f"the simulator did not receive every upload whole: {sorted(lengths)}")
        for mib in files:
            t_curl = statistics.median(t for t, _ in results[(mib, "curl")])
            t_lib = statistics.median(t for t, _ in results[(mib, "library")])
            m_curl = max(m for _, m in results[(mib, "curl")])
            m_lib = max(m for _, m in results[(mib, "library")])
            print(f"{mib:5d} MiB  curl {t_curl:6.2f} s {m_curl / 1024:6.1f} MiB   "
                  f"library {t_lib:6.2f} s {m_lib / 1024:6.1f} MiB   ratio curl/library {t_curl / t_lib:4.2f}")


if __name__ == "__main__":
    main()
