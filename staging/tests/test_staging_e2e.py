"""End to end: the real engine updates the demo backplane and then stages the
package as the controller's rollback copy, as root inside the harness's
private namespaces. The simulated controller (generation Borlin, single-
request staging with SHA-256) is behind the OpenIPMI device shim, which also
presents the drop box as the controller's virtual USB disk: a FAT image
labelled SECUPD made here with mkfs.fat answers the disk scan, and mounting
it binds a folder of this test, which the simulator takes as the drop box's
contents when the drop box is detached. The shim's virtual clock makes the
engine's waits cost next to no time."""

import shutil
import unittest

from engine_staging_run import IMAGE, EngineRun, ipmisim_env


class StagingOnACurrentController(unittest.TestCase):
    def setUp(self):
        self.engine = EngineRun(self)
        self.work = self.engine.work
        self.run_folder = self.engine.run_folder

    def test_payload_and_package_reach_the_drop_box_and_the_digest_matches(self):
        disk = ipmisim_env.secupd_disk(self.work, "", node="/dev/sdq")
        shutil.rmtree(self.work / "partition")
        (self.work / "partition").mkdir()
        r = self.engine.run("use partition\n" + disk)
        device_log = self.engine.device_log()
        torq_log = self.engine.engine_log("TORQ_DBG.log")
        engine_log = self.engine.engine_log("debug_update.log")
        detail = r.stdout + r.stderr + torq_log[-4000:]
        self.assertIn("exit 0\n", r.stdout, detail)

        dropbox = self.work / "partition"
        self.assertTrue((dropbox / "payload" / "package.xml").is_file(), detail + engine_log[-3000:] + device_log[-3000:])
        self.assertEqual((dropbox / "payload" / "package.xml").read_bytes(),
                         (self.run_folder / "package.xml").read_bytes(), detail)
        self.assertEqual((dropbox / "payload" / IMAGE).read_bytes(),
                         (self.run_folder / "payload" / IMAGE).read_bytes())
        self.assertTrue((dropbox / "input_secupd.xml").is_file())
        self.assertIn("SecureMaserCopy succeeded and hash check verification passed", torq_log)
        self.assertIn("Rollback done succesfully using Wrapper function Update_Using_VN", engine_log)
        self.assertTrue((self.run_folder / "rollback_attempt.txt").exists())
        # Mounted through the link to the disk node, read-write; nothing left.
        self.assertIn("mount /dev/sdq on /tmp/SECUPD", device_log)
        self.assertIn("links: 0\n", r.stdout)
        self.assertIn("mounts: 0\n", r.stdout)
        self.assertEqual(r.calls_of("modprobe"), [])


if __name__ == "__main__":
    unittest.main()
