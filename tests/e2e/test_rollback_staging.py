"""The engine's rollback staging in a silent update of the demo package run
as root through the harness, on a machine without a management controller:
the staging object cannot bind the IPMI library, the engine logs the TORQ
error and stages nothing, and the update ends as it does without staging."""

import os
import tempfile
import unittest
from pathlib import Path

import pkgharness
from e2e_setup import open_harness

KEEP = "/var/log/corvane/engine-kept"
RULE_FOLDERS = ("/etc/udev/rules.d", "/lib/udev/rules.d", "/run/udev/rules.d")
RULE_NAMES = ("00-secupd-corvane.rules", "98-secupdusb.rules")
OWN_RULE = b'# an administrator\'s own rule\nKERNEL=="sd*", GOTO="end"\n'

# Runs the real engine, then keeps its debug logs and whether it left the
# rollback marker, which the package program deletes with its folder.
WRAPPER = """#!/bin/sh
./Runvex.real "$@"
rc=$?
mode=i
for a in "$@"; do [ "$a" = "-u" ] && mode=u; done
if [ "$mode" = u ]; then
  mkdir -p {keep}
  cp -f debug_update.log TORQ_DBG.log {keep}/ 2>/dev/null
  [ -e rollback_attempt.txt ] && touch {keep}/marker
  echo $rc > {keep}/status
fi
exit $rc
"""


class RollbackStagingWithoutController(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pkgharness.require_root()
        cls.stage = pkgharness.package_stage()
        if not (cls.stage / "l64" / "Runvex.bin").is_file():
            raise unittest.SkipTest("demo package stage missing: build the target demo_package first")
        cls.config = (cls.stage / "config.xml").read_bytes().decode("utf-16")

    def setUp(self):
        self.h = open_harness(self, tmpfs={folder: "mode=0755" for folder in RULE_FOLDERS})
        self.tmp = Path(tempfile.mkdtemp(prefix="staging-e2e-", dir=self.h.base))

    def package(self, rollback):
        name = f"Staging{rollback.capitalize()}"
        wrapper = self.tmp / f"{name}.wrapper"
        wrapper.write_text(WRAPPER.format(keep=KEEP))
        os.chmod(wrapper, 0o755)
        config = self.tmp / f"{name}.config.xml"
        text = self.config.replace('<ROLLBACK_REQUIRED_INBAND value="false"/>',
                                   f'<ROLLBACK_REQUIRED_INBAND value="{rollback}"/>')
        self.assertIn(f'value="{rollback}"', text)
        config.write_bytes(text.encode("utf-16"))
        return self.h.build_package(f"{name}.BIN", extra={
            "l64/Runvex.bin": wrapper, "l64/Runvex.real": self.stage / "l64" / "Runvex.bin",
            "config.xml": config})

    def run_silent(self, rollback):
        def setup(fs):
            for folder in RULE_FOLDERS:
                fs.write(f"{folder}/{RULE_NAMES[1]}", OWN_RULE)
        r = self.h.run(self.package(rollback), ["-q"], setup=setup, timeout=300)
        self.assertFalse(r.timed_out, r.describe())
        return r

    def kept(self, r, name):
        path = f"{KEEP}/{name}"
        return r.read_text(path) if r.exists(path) else ""

    def test_no_controller_logs_the_library_error_and_changes_nothing(self):
        plain = self.run_silent("false")
        staged = self.run_silent("true")
        self.assertEqual(staged.returncode, plain.returncode, staged.describe())
        self.assertEqual(self.kept(staged, "status"), self.kept(plain, "status"))

        engine_log = self.kept(staged, "debug_update.log")
        self.assertIn("isCmpRollbackSupported : TRUE", engine_log)
        self.assertIn("Caught Exception and error code receivied from TORQ is 2e", engine_log)
        self.assertIn(" CBIOSRBUUpdate::Update IntializeTORQWrapper failed  ", engine_log)
        torq_log = self.kept(staged, "TORQ_DBG.log")
        self.assertIn("TORQ Library initialization failed", torq_log)
        self.assertIn("Could not create Secure Maser object", torq_log)
        self.assertFalse(staged.exists(f"{KEEP}/marker"), "no staging, so no rollback marker")

        # The rule folders hold exactly what was there before.
        for folder in RULE_FOLDERS:
            self.assertEqual(staged.read(f"{folder}/{RULE_NAMES[1]}"), OWN_RULE, folder)
            self.assertFalse(staged.exists(f"{folder}/{RULE_NAMES[0]}"), folder)
        self.assertEqual([c for c in staged.calls if c.name in ("sudo", "shutdown", "reboot")], [])


if __name__ == "__main__":
    unittest.main()
