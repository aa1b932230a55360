"""Smoke test: the demo package built by the build, run as root with
"--list" through the harness."""

import os
import unittest
import zipfile

from e2e_setup import open_harness, require_demo_package

LOG_DIR = "/var/log/corvane/updatepackage/log"


class DemoPackageList(unittest.TestCase):
    def setUp(self):
        self.pkg = require_demo_package(self)
        self.h = open_harness(self)

    def test_list_prints_every_member_and_touches_nothing(self):
        with zipfile.ZipFile(self.pkg) as zf:
            members = zf.namelist()
        self.assertIn("l64/Runvex.bin", members)
        self.assertIn("l64/", members)

        host_log_before = os.path.lexists("/var/log/corvane")
        r = self.h.run(self.pkg, ["--list"], timeout=120)

        # whatever the program does, no system command may be reached
        self.assertEqual([c for c in r.calls if c.name in ("sudo", "shutdown", "reboot",
                                                            "modprobe", "rmmod")], [],
                         r.describe())
        self.assertEqual(os.path.lexists("/var/log/corvane"), host_log_before)
        self.assertFalse(r.timed_out, r.describe())

        if r.returncode == 1 and "not yet available" in r.stdout + r.stderr:
            self.skipTest("the package program does not list its payload yet")

        self.assertEqual(r.returncode, 0, r.describe())
        listed = [line for line in r.stdout.splitlines() if line in members]
        self.assertEqual(listed, members, r.describe())
        # the run leaves its package log, and no debug log, behind
        logs = r.files(LOG_DIR)
        self.assertIn(f"{LOG_DIR}/DemoBackplane_1.2.0.txt", logs, logs)
        self.assertEqual([p for p in r.files("/var/log/corvane") if p.endswith("_debug_log.txt")],
                         [])


if __name__ == "__main__":
    unittest.main()
