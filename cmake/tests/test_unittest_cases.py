"""The check behind <name>.registered (cmake/unittest_cases.py): a test
case that unittest finds in a script but that no registered ctest test runs
fails the check, and is named; a script whose every case is registered
passes it."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parent.parent / "unittest_cases.py"

# A helper module with a test class of its own, and a script whose second
# class derives from it: the source lists only the script's own class (the
# base lies in another module), while unittest runs the inherited method too.
HELPER = """
import unittest

class Shared(unittest.TestCase):
    def test_shared(self):
        pass
"""
SCRIPT = """
import unittest
import helper_cases

class Own(unittest.TestCase):
    def test_own(self):
        pass

class Borrowed(helper_cases.Shared):
    pass
"""


class RegisteredCheck(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="registered-"))
        (self.folder / "helper_cases.py").write_text(textwrap.dedent(HELPER))
        (self.folder / "script_cases.py").write_text(textwrap.dedent(SCRIPT))

    def tearDown(self):
        for path in self.folder.iterdir():
            path.unlink()
        self.folder.rmdir()

    def check(self, *args):
        env = dict(os.environ, PYTHONPATH=str(self.folder), PYTHONDONTWRITEBYTECODE="1")
        return subprocess.run([sys.executable, str(CHECK), *args], cwd=self.folder, env=env,
                              capture_output=True, text=True, timeout=120)

    def test_a_case_no_registered_test_runs_fails_the_check(self):
        listed = self.check("--list", str(self.folder / "script_cases.py"))
        self.assertEqual(listed.returncode, 0, listed.stderr)
        # what configure registers: the cases the source shows
        registered = listed.stdout.split()
        self.assertEqual(registered, ["Own.test_own"])
        r = self.check("script_cases", *registered)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("Borrowed.test_shared", r.stdout)
        self.assertNotIn("Own.test_own", r.stdout)

    def test_every_case_registered_passes_the_check(self):
        for registered in (["Own.test_own", "Borrowed.test_shared"], ["Own", "Borrowed"]):
            with self.subTest(registered=registered):
                r = self.check("script_cases", *registered)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
