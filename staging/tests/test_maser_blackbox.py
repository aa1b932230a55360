"""Black-box test of the staging code's conversation with the controller: a
small program linked with the staging library runs as an administrator
would run the engine, with the simulated partition service behind the
OpenIPMI device shim (end-to-end harness: private namespaces, stubs first on
PATH)."""

import os
import re
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

import pkgharness

SOURCE_DIR = Path(os.environ.get("CORVANE_SOURCE_DIR", "."))
sys.path.insert(0, str(SOURCE_DIR / "testing" / "ipmisim"))
import ipmisim_env  # noqa: E402
from ipmisim_env import BINARY_DIR, SHIM  # noqa: E402

CLIENT = BINARY_DIR / "testing" / "ipmisim" / "maser_client"

LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] : [^/:]+:\d+: ")


class StagingConversationBlackBox(unittest.TestCase):
    def setUp(self):
        pkgharness.require_root()
        for f in (CLIENT, SHIM):
            if not f.exists():
                self.skipTest(f"{f} not built")
        # /tmp is private inside the harness: keep the files below /var/tmp
        self.work = Path(tempfile.mkdtemp(prefix="maserbb-", dir="/var/tmp"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        os.chmod(self.work, 0o755)
        self.client = self.work / CLIENT.name
        self.shim = self.work / SHIM.name
        shutil.copy2(CLIENT, self.client)
        shutil.copy2(SHIM, self.shim)

    def run_client(self, scenario):
        (self.work / "scenario").write_text(scenario)
        h = pkgharness.Harness()
        self.addCleanup(h.close)
        env = ipmisim_env.device_env(self.work / "scenario", self.work / "device.log", shim=self.shim)
        return h.run_script(f": > zelpdebuglog; exec {self.client}", env=env)

    def sent(self):
        """The requests the controller received, without message ids."""
        out = []
        for line in (self.work / "device.log").read_text().splitlines():
            m = re.match(r"^send msgid=\d+ netfn=(\w\w) cmd=(\w\w) data=(.*)$", line)
            if m:
                out.append(" ".join(filter(None, [m.group(1), m.group(2), m.group(3)])))
        return out

    def test_session_partition_queries_and_end(self):
        r = self.run_client("use partition\n")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.stdout.splitlines(), [
            "init 0",
            "generation 2",
            "type 2 enabled 1",
            "begin 1 handle 1234",
            "static 0005 dynamic 0000",
            "present MAS001 0100",
            "present MAS022 0400",
            "end 1 error 0",
        ], r.describe())
        self.assertEqual(self.sent(), [
            "30 ad 00 00",  # the staging object learns the service type when it binds the library
            "30 bd",
            "30 ad 00 00",
            "30 ae 00 00",
            "30 a2 12 02 b0 04 00 00",
            "30 a2 03 34 12 00 00",
            "30 a2 04 34 12 00 00 00 00",
            "30 a2 04 34 12 00 02 00 00",
            "30 a2 01 34 12 00 00",
        ])
        log = (r.cwd / "TORQ_DBG.log").read_text().splitlines()
        for line in log:
            if line.strip():
                self.assertRegex(line, LOG_LINE)
        text = "\n".join(log)
        self.assertIn(": Debug message logging started.", log[0])
        self.assertIn("BeginMASERSessionExtended IPMIRequest[ 0x30 0xa2 0x12 0x02 0xb0 0x04 0x00 0x00]", text)
        self.assertIn("Session started successfully using BeginMASERSessionExtended command", text)
        self.assertIn("EndMaserSession succeeded", text)

    def test_refused_session_leaves_nothing_held(self):
        # The service refuses the session with a status the library takes as
        # final (it repeats others on its own); nothing else is asked inside
        # a session and nothing is ended.
        r = self.run_client("use partition\non 30 a2 12 -> cc 05\n")
        self.assertEqual(r.returncode, 1, r.describe())
        lines = r.stdout.splitlines()
        self.assertEqual(lines[3], "begin 0 handle 0000", r.describe())
        self.assertEqual(lines[-1], "end 0 error 2")
        self.assertEqual([s for s in self.sent() if s.startswith("30 a2")], ["30 a2 12 02 b0 04 00 00"])
        self.assertIn("ESM_STATUS_CMD_ABORT", (r.cwd / "TORQ_DBG.log").read_text())


if __name__ == "__main__":
    unittest.main()
