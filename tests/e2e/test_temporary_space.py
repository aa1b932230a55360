"""Room for the unpacked payload, run as an administrator would: the demo
package with "/" roomy and the temporary folder's file system (a private
tmpfs over /tmp, or over /opt/corvane when /tmp is mounted noexec) too small,
out of inodes or read-only, silent, interactive and with --extract. Every
road says why it ends, on the console and in the package log, and ends with
exit status 1; a package that fits is installed."""

import re
import unittest
import zipfile

import pkgharness
from e2e_setup import open_harness, require_demo_package

LOG_DIR = "/var/log/corvane/updatepackage/log"
PACKAGE_LOG = f"{LOG_DIR}/DemoBackplane_1.2.0.txt"
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
NO_SPACE = re.escape("Not enough space available in Temp folder.")


def shortage(folder):
    return (rf"The file system of {folder} has \d+ MB free; "
            rf"the unpacked payload \(\d+ MB\) needs more than \d+ MB\.")


def write_failed(folder, error):
    # the member the system refused, as the archive names it
    return rf'Writing the payload member "[^"\n]+" into {folder} failed: {error}'


FULL = r"No space left on device \(os error 28\)"
SMALL_TMP = {"/tmp": "mode=1777,size=1m"}

# name, private tmpfs mounts, arguments, the lines that say why (regular
# expressions), the road's own last line
CASES = [
    ("silent, /tmp of 1 MiB", SMALL_TMP, ["-q"],
     [NO_SPACE, shortage(f"/tmp/{UUID}")], None),
    ("interactive, /tmp of 1 MiB", SMALL_TMP, [],
     [NO_SPACE, shortage(f"/tmp/{UUID}")], "Installation Failed"),
    ("--extract into a folder on a 1 MiB tmpfs", SMALL_TMP, ["--extract", "/tmp/x"],
     [NO_SPACE, write_failed("/tmp/x", FULL)], "Extraction Failed"),
    ("silent, /tmp noexec and /opt/corvane of 1 MiB",
     {"/tmp": "mode=1777,noexec", "/opt/corvane": "mode=0755,size=1m"}, ["-q"],
     [NO_SPACE, shortage(f"/opt/corvane/{UUID}")], None),
    # room enough by the free blocks, but too few inodes for the members:
    # the extraction itself fails
    ("silent, /tmp out of inodes", {"/tmp": "mode=1777,nr_inodes=8"}, ["-q"],
     [NO_SPACE, write_failed(f"/tmp/{UUID}", FULL)], None),
    ("interactive, /tmp out of inodes", {"/tmp": "mode=1777,nr_inodes=8"}, [],
     [NO_SPACE, write_failed(f"/tmp/{UUID}", FULL)], "Installation Failed"),
    ("silent, /tmp read-only", {"/tmp": "mode=1777,ro"}, ["-q"],
     [rf"The temporary folder /tmp/{UUID} cannot be made: Read-only file system \(os error 30\)"], None),
]


class TemporarySpace(unittest.TestCase):
    def setUp(self):
        self.pkg = require_demo_package(self)

    def test_every_road_says_why_the_payload_has_no_room(self):
        for name, tmpfs, args, why, last in CASES:
            with self.subTest(name):
                h = open_harness(self, tmpfs=tmpfs)
                # the interactive road is answered as an administrator would
                r = h.run(self.pkg, args, stdin="y\n" if not args else None, timeout=120)
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 1, r.describe())
                # the reason ends the console output, before the road's own
                # last line; nothing was run
                tail = "\n".join(why + ([re.escape(last)] if last else [])) + "\n"
                self.assertRegex(r.stdout, rf"(^|\n){tail}\Z", r.describe())
                self.assertNotIn("Collecting inventory", r.stdout)
                package_log = r.read_text(PACKAGE_LOG)
                for line in why:
                    self.assertRegex(package_log, rf"(^|\n){line}\n", package_log)
                self.assertIn("Exit Code = 1 (Failure)", package_log)
                # the temporary folder (and a refused --extract's) is gone
                self.assertEqual(r.files("/tmp") + r.files("/opt/corvane"), [], r.describe())

    def test_a_package_that_fits_is_installed(self):
        with zipfile.ZipFile(self.pkg) as zf:
            unpacked_mb = sum(i.file_size for i in zf.infolist()) >> 20
        # the unpacked payload, the 6 MB the check asks for beyond it, and
        # room for the documents of the run
        h = open_harness(self, tmpfs={"/tmp": f"mode=1777,size={unpacked_mb + 16}m"})
        r = h.run(self.pkg, ["-q"], timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertNotIn("Not enough space", r.stdout)
        self.assertIn("Exit Code = 0 (Success)", r.read_text(PACKAGE_LOG))


if __name__ == "__main__":
    unittest.main()
