"""The build's downloads from the Debian archive (scripts/debian-source.sh
for cJSON's source package, scripts/debian-sysroot.sh for the target
sysroot) when the archive cannot be reached: run in a network namespace of
their own (nothing but a down loopback), with this machine's apt sources as
they are, each fails with one line that names the package and the archive
it could not reach, and leaves nothing behind in its destination: no
private apt state, no partial tree."""

import subprocess
import tempfile
import unittest
from pathlib import Path

import pkgharness

SCRIPTS = pkgharness.SOURCE_DIR / "scripts"
# script, its arguments before the destination, the package its line names
CASES = [
    ("debian-source.sh", ["cjson"], "cjson"),
    ("debian-sysroot.sh", ["bullseye"], "libc6"),
]


class DownloadsFromAnUnreachableArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pkgharness.require_root()

    def test_each_fails_in_one_line_and_leaves_nothing_behind(self):
        for script, args, package in CASES:
            with self.subTest(script), tempfile.TemporaryDirectory() as work:
                dest = Path(work) / "cache" / package
                run = subprocess.run(["unshare", "--net", str(SCRIPTS / script), *args, str(dest)],
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith(f"{package}: could not "), lines[0])
                self.assertIn("debian", lines[0], "the line names the archive")
                left = sorted(str(p.relative_to(work)) for p in Path(work).rglob("*"))
                self.assertEqual([p for p in left if p not in ("cache",)], [])


if __name__ == "__main__":
    unittest.main()
