"""Peak memory of extracting Zstandard members whose frames declare the
largest window taken (128 MiB, window log 27), on several threads.

The frames are written by python3-zstandard without a content size, so the
decoder keeps the window the header declares, and each member decodes to a
little more than 128 MiB of zeros, so that it fills that window: its pages
are really touched. The cases:
  - eight members of one frame with the large window, on 4 and on 8
    threads;
  - four members of a small frame first (a 1 KiB window) and the large
    window in their second frame, which the memory budget has to see as
    well, on 4 threads.
The extraction (extract_probe: the package program's extraction) has a
peak RSS (the probe's VmHWM; the ru_maxrss a parent
sees would count the parent's memory copied into the child before it runs
the probe) stays under 150 MiB: one large window at a time beside the
extraction's own few MiB, whatever the number of members and threads.
"""

import dataclasses
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import zipwriter
import zstandard  # python3-zstandard

BINARY_DIR = Path(os.environ.get("CORVANE_BINARY_DIR", Path(__file__).resolve().parents[3] / "build"))
PROBE = BINARY_DIR / "cm_selfextractable" / "extract_probe"

MIB = 1 << 20
LARGE_WINDOW_LOG = 27
CONTENT = bytes(128 * MIB + 4096)
HEAD = b"Corvane firmware image header\n" * 8
PEAK_BOUND_MIB = 150
PROGRAM = b"\x7fELF\x02\x01\x01" + bytes(4096)


def frame(data: bytes, window_log: int) -> bytes:
    """One Zstandard frame of data declaring 2**window_log bytes of window
    and no content size."""
    params = zstandard.ZstdCompressionParameters.from_level(1, window_log=window_log, write_content_size=False)
    return zstandard.ZstdCompressor(compression_params=params).compress(data)


def large_first() -> zipwriter.Member:
    return zipwriter.Member("large_first.img", CONTENT, zipwriter.ZSTD,
                            packed=frame(CONTENT, LARGE_WINDOW_LOG))


def large_second() -> zipwriter.Member:
    return zipwriter.Member("large_second.img", HEAD + CONTENT, zipwriter.ZSTD,
                            packed=frame(HEAD, 10) + frame(CONTENT, LARGE_WINDOW_LOG))


def extract(args: list) -> tuple:
    """Runs the probe; its exit status, its other output and its peak RSS
    in MiB."""
    r = subprocess.run([str(PROBE), *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    match = re.search(r"^peak RSS (\d+) KiB\n", r.stdout, re.M)
    peak = int(match.group(1)) / 1024 if match else float("inf")
    return r.returncode, r.stdout.replace(match.group(0), "") if match else r.stdout, peak


def sanitizer_build() -> bool:
    cache = BINARY_DIR / "CMakeCache.txt"
    return cache.exists() and "CORVANE_SANITIZE:BOOL=ON" in cache.read_text()


class LargeWindowMemory(unittest.TestCase):
    def setUp(self):
        if not PROBE.exists():
            self.skipTest(f"{PROBE} not built")
        if sanitizer_build():
            # its quarantine keeps freed windows, and its shadow memory
            # comes on top: the peak would be the sanitizer's
            self.skipTest("peak memory is measured in the normal build")
        self.tmp = Path(tempfile.mkdtemp(prefix="extract-memory-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def package(self, member: zipwriter.Member, count: int) -> Path:
        members = [dataclasses.replace(member, name=f"payload/m{i}_{member.name}") for i in range(count)]
        path = self.tmp / f"{member.name}.BIN"
        path.write_bytes(zipwriter.write_self_extracting(PROGRAM, members))
        return path

    def test_one_large_window_at_a_time_whatever_the_threads(self):
        for make, count, thread_counts in ((large_first, 8, (4, 8)), (large_second, 4, (4,))):
            member = make()
            pkg = self.package(member, count)
            for threads in thread_counts:
                with self.subTest(member=member.name, threads=threads):
                    target = self.tmp / "out"
                    target.mkdir()
                    try:
                        rc, out, peak = extract(["--threads", str(threads), "--peak", str(pkg), str(target)])
                        print(f"{member.name}, {threads} threads: peak RSS {peak:.1f} MiB")
                        self.assertEqual((rc, out), (0, "Success\n"))
                        sizes = [p.stat().st_size for p in (target / "payload").iterdir()]
                        self.assertEqual(sizes, [len(member.data)] * count)
                        self.assertLess(peak, PEAK_BOUND_MIB, f"peak RSS {peak:.0f} MiB")
                    finally:
                        shutil.rmtree(target, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
