#!/usr/bin/python3
"""Manifest benchmark: what reading package.xml costs the package program,
for a manifest of the demo package's size and one just under the archive
reader's 16 MiB cap, measured in the same run.

Builds two variants of the demo package whose package.xml (UTF-16LE with
its byte-order mark, as shipped) lists many supported devices, half by
component ID and half by PCI identity, each with a Display text: a small
one and one of --mib MiB. Each round runs "updpkg -qi" of each variant
inside the end-to-end harness (private namespaces, as root): the option
reads package.xml from the program's own file (archive read, decoding, the
copy kept for the logs, brand rewrite, parsing) and then stops with
"Inventory not suppported" (the manifest does not allow selective update),
so the run holds the program's start-up, its checks and one manifest read.
Wall time and peak RSS come from /usr/bin/time; which variant goes first
alternates. Reported: the medians, and the large variant's wall time and
peak RSS beyond the small one's, the cost of the manifest itself.

The harness answers for the controller as in every end-to-end test (no
IPMI device, module checks by its stubs, pauses on the device shim's
virtual clock): nothing on the host is touched.

    sudo /usr/bin/python3 bench/manifest_bench.py [--build build]
         [--rounds 5] [--mib 15.8]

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
SCRIPT = f"""
/usr/bin/time -f "run %e %M" -a -o {TIMES} "$PKG" -qi >/dev/null
echo "rc $?" >> {TIMES}
"""


def device(i: int) -> str:
    if i % 2 == 0:
        return (f'<Device componentID="{100000 + i}" embedded="1"><Display lang="en"><![CDATA[Device {i}]]>'
                f'</Display></Device>\n')
    return (f'<Device><Display lang="en"><![CDATA[Device {i}]]></Display><PCIInfo vendorID="{0x1000 + i // 0x10000:04x}" '
            f'deviceID="{i & 0xFFFF:04x}" subVendorID="1f1a" subDeviceID="{(i * 7) & 0xFFFF:04x}"/></Device>\n')


def manifest(limit: int) -> bytes:
    """A package.xml of at most limit bytes in UTF-16LE with its mark."""
    head = ('<?xml version="1.0" encoding="UTF-16"?>\n<SoftwareComponent schemaVersion="2.4" vendorVersion="1.2.0" '
            'releaseID="BENCH1" packageType="LWXP"><Name><Display lang="en"><![CDATA[Corvane Demo Backplane]]>'
            '</Display></Name><ComponentType value="FRMW"/><SupportedDevices>\n')
    tail = '</SupportedDevices></SoftwareComponent>\n'
    parts = [head]
    size = 2 + 2 * (len(head) + len(tail))
    i = 0
    while True:
        d = device(i)
        if size + 2 * len(d) > limit:
            break
        parts.append(d)
        size += 2 * len(d)
        i += 1
    parts.append(tail)
    return b"\xff\xfe" + "".join(parts).encode("utf-16-le"), i


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(SOURCE_DIR / "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mib", type=float, default=15.8)
    opts = ap.parse_args()
    harness_bench.use_build(opts.build)
    h = pkgharness.Harness()
    try:
        work = Path(tempfile.mkdtemp(prefix="bench-", dir=h.base))
        variants = {}
        for name, limit in (("small", 64 << 10), ("large", int(opts.mib * 2**20))):
            data, devices = manifest(limit)
            path = work / f"package-{name}.xml"
            path.write_bytes(data)
            variants[name] = (h.build_package(f"Manifest_{name}.BIN", extra={"package.xml": path}), devices,
                              len(data))
        print(f"machine: {os.cpu_count()} cores, load average {harness_bench.load_average()}")
        for name, (_, devices, size) in variants.items():
            print(f"{name}: package.xml {size / 2**20:.2f} MiB, {devices} devices")
        results = {name: [] for name in variants}
        for n in range(opts.rounds):
            order = list(variants) if n % 2 == 0 else list(reversed(variants))
            for name in order:
                r = h.run_script(SCRIPT, pkg=variants[name][0], timeout=600)
                lines = dict(line.split(None, 1) for line in r.read_text(TIMES).splitlines())
                if lines.get("rc") != "1":
                    print(r.describe(), file=sys.stderr)
                    print(f"{name}: unexpected exit status {lines.get('rc')}", file=sys.stderr)
                    return 1
                wall, rss = lines["run"].split()
                results[name].append((float(wall), int(rss)))
                print(f"round {n + 1} {name}: {float(wall) * 1000:.0f} ms, peak RSS {int(rss) / 1024:.1f} MiB")
        print(f"load average after: {harness_bench.load_average()}")
        med = harness_bench.medians(results)
        print("\n| variant | wall median | peak RSS median |\n|---|---|---|")
        for name, (wall, rss) in med.items():
            print(f"| {name} | {wall * 1000:.0f} ms | {rss / 1024:.1f} MiB |")
        print(f"| large beyond small | {(med['large'][0] - med['small'][0]) * 1000:.0f} ms | "
              f"{(med['large'][1] - med['small'][1]) / 1024:.1f} MiB |")
        return 0
    finally:
        h.close()


if __name__ == "__main__":
    sys.exit(main())
