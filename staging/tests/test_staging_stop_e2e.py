"""End to end: the engine's rollback staging and a stop sent to the
engine. The real engine updates the demo backplane and stages the package,
as root inside the harness's private namespaces, behind the OpenIPMI device
shim, which sends the engine SIGTERM (SIGHUP, SIGKILL) at one phase of the
staging: with the drop box attached, right after it is mounted, while the
first file is copied, while its manifest's digest is handed over, and as the
partition-service session ends. The engine shields itself from SIGTERM and
SIGHUP: the staging runs to its end and sends its stage request, and the
engine ends with the update's own result. After SIGKILL the next run clears
what the killed one left. An administrator's own rule file of the same name
stays in every case."""

import shutil
import unittest

from engine_staging_run import EngineRun, ipmisim_env

RULES = "/etc/udev/rules.d"
ADMIN_RULE = b'# the administrator\'s own\nKERNEL=="sd*", ENV{UDISKS_IGNORE}="0"\n'

# Where the shim sends the signal: a scenario line, or a step of the
# partition service's requests (the handle is the simulator's 0x1234).
PHASES = {
    "attached": "on 30 a2 05 -> signal {n} pass ; pass\n",
    "mounted": "signal {n} on mount\n",
    "copying": "signal {n} on create /tmp/SECUPD/payload/package.xml\n",
    "handing over": "on 30 a2 26 34 12 10 00 -> signal {n} pass ; pass\n",
    "ending the session": "on 30 a2 01 34 12 -> signal {n} pass ; pass\n",
}


class StagingAskedToStop(unittest.TestCase):
    def fresh_engine(self):
        """A fresh engine folder and controller's disk for one case."""
        self.engine = EngineRun(self)
        work = self.engine.work
        self.disk = "use partition\n" + ipmisim_env.secupd_disk(work, "", node="/dev/sdq")
        shutil.rmtree(work / "partition")
        (work / "partition").mkdir()

    @staticmethod
    def admin_rule(fs):
        fs.write(f"{RULES}/98-secupdusb.rules", ADMIN_RULE)

    def logs(self, r):
        torq_log = self.engine.engine_log("TORQ_DBG.log")
        return torq_log, self.engine.engine_log("debug_update.log"), r.stdout + r.stderr + torq_log[-3000:]

    def assert_nothing_left(self, r, scenario="scenario"):
        detail = r.stdout + r.stderr
        self.assertIn("links: 0\n", r.stdout, detail)
        self.assertIn("mounts: 0\n", r.stdout, detail)
        self.assertEqual(self.engine.attached_partitions(scenario), 0, detail)
        # Only the administrator's file: the payload's 00 rule file that
        # the run installed is gone, the admin's 98 stays as it was.
        self.assertIn(f"rules {RULES}: 98-secupdusb.rules \n", r.stdout, detail)
        self.assertEqual(r.read(f"{RULES}/98-secupdusb.rules"), ADMIN_RULE)

    def test_sigterm_and_sighup_at_each_phase_cut_nothing(self):
        # (phase, signal): SIGTERM at every phase, SIGHUP while copying and
        # as the session ends.
        cases = [(phase, 15) for phase in PHASES] + [("copying", 1), ("ending the session", 1)]
        for phase, signal in cases:
            with self.subTest(phase=phase, signal=signal):
                self.fresh_engine()
                r = self.engine.run(self.disk + PHASES[phase].format(n=signal), setup=self.admin_rule)
                torq_log, engine_log, detail = self.logs(r)
                self.assertIn("exit 0\n", r.stdout, detail)
                self.assertIn(f"signal {signal} on", self.engine.device_log(), detail)
                self.assertNotIn("Stop requested by signal", torq_log)
                self.assertIn("Rollback done succesfully using Wrapper function Update_Using_VN", engine_log)
                self.assertIn("data=26 34 12 02", self.engine.device_log(), "the stage request")
                self.assertIn("EndMaserSession succeeded", torq_log)
                self.assert_nothing_left(r)

    def test_sigkill_then_the_next_run_clears_what_it_left(self):
        # Killed while copying, the run leaves the most behind: the drop box
        # mounted through its link, a file half written, the rule file; killed
        # while the digest is handed over, the drop box is detached already
        # and the rule file stays.
        for phase in ("copying", "handing over"):
            with self.subTest(phase=phase):
                self.fresh_engine()
                r = self.engine.run(self.disk + PHASES[phase].format(n=9), self.disk, setup=self.admin_rule)
                torq_log, engine_log, detail = self.logs(r)
                self.assertIn("exit 137\nexit 0\n", r.stdout, detail)
                self.assertIn("00-secupd-corvane.rules is a leftover of an earlier run; taken over", torq_log)
                self.assertIn("Rollback done succesfully using Wrapper function Update_Using_VN", engine_log)
                self.assert_nothing_left(r, "scenario2")


if __name__ == "__main__":
    unittest.main()
