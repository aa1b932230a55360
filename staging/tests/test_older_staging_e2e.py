"""End to end on an older controller: the real engine updates the demo
backplane and stages the package into the controller's rollback repository
on its firmware-images partition "MAS022", as root inside the harness's
private namespaces. The simulated controller (Anwick generation, no
single-request staging service) is behind the OpenIPMI device shim, which
presents the drop box SECUPD and the repository MAS022 as two virtual USB
disks (FAT images labelled by mkfs.fat, each mount binding a folder of this
test). When the drop box's manifest is handed over, the controller carries
it out on the MAS022 folder; the engine then reads the repository back
through its own mount to verify it."""

import unittest

from engine_staging_run import IMAGE, EngineRun, ipmisim_env

# The demo package's device, whose folder the repository keeps.
COMPONENT = "104271"


def package_xml(version):
    return ('<?xml version="1.0"?>\n<SoftwareComponent vendorVersion="%s"><SupportedDevices>'
            '<Device componentID="%s"/></SupportedDevices></SoftwareComponent>\n' % (version, COMPONENT))


class StagingOnAnOlderController(unittest.TestCase):
    def setUp(self):
        self.engine = EngineRun(self)
        work = self.engine.work
        self.dropbox_line, self.dropbox = ipmisim_env.partition_disk(work, "SECUPD", "/dev/sdq", 7)
        self.repository_line, self.repository = ipmisim_env.partition_disk(work, "MAS022", "/dev/sdr", 8)
        self.new_package = (self.engine.run_folder / "package.xml").read_bytes()
        self.new_image = (self.engine.run_folder / "payload" / IMAGE).read_bytes()

    def stage(self, handlers="partition-older"):
        r = self.engine.run(f"use {handlers}\n" + self.dropbox_line + self.repository_line)
        torq_log = self.engine.engine_log("TORQ_DBG.log")
        self.detail = r.stdout + r.stderr + torq_log[-4000:]
        return r, torq_log

    def assert_holds(self, folder, files):
        self.assertEqual(sorted(p.name for p in folder.iterdir()), sorted(files), self.detail)
        for name, content in files.items():
            self.assertEqual((folder / name).read_bytes(), content, f"{folder / name}\n{self.detail}")

    def assert_released(self, r):
        # Both disks mounted through their links, nothing left afterwards,
        # and no kernel module loaded.
        device_log = self.engine.device_log()
        self.assertIn("mount /dev/sdq on /tmp/SECUPD", device_log)
        self.assertIn("mount /dev/sdr on /tmp/MAS022", device_log)
        self.assertIn("links: 0\n", r.stdout)
        self.assertIn("mounts: 0\n", r.stdout)
        self.assertEqual(r.calls_of("modprobe"), [])

    def test_fresh_repository_gets_the_package_as_current_and_previous(self):
        r, torq_log = self.stage()
        self.assertIn("exit 0\n", r.stdout, self.detail)
        staged = {"package.xml": self.new_package, IMAGE: self.new_image}
        self.assertEqual(sorted(p.name for p in self.repository.iterdir()), [COMPONENT], self.detail)
        self.assert_holds(self.repository / COMPONENT / "current", staged)
        self.assert_holds(self.repository / COMPONENT / "previous", staged)
        self.assertIn("Payload copied and copy verified successfully", torq_log)
        self.assertIn("Going via older mechanism", torq_log)
        self.assertTrue((self.engine.run_folder / "rollback_attempt.txt").exists())
        self.assert_released(r)

    def test_installed_older_version_moves_to_previous(self):
        installed = self.repository / COMPONENT / "current"
        installed.mkdir(parents=True)
        (installed / "package.xml").write_text(package_xml("1.1.0"))
        (installed / "demo_backplane_1.1.0.img").write_bytes(b"installed firmware")
        older = self.repository / COMPONENT / "previous"
        older.mkdir()
        (older / "demo_backplane_1.0.0.img").write_bytes(b"firmware before it")
        r, torq_log = self.stage()
        self.assertIn("exit 0\n", r.stdout, self.detail)
        self.assert_holds(self.repository / COMPONENT / "current",
                          {"package.xml": self.new_package, IMAGE: self.new_image})
        self.assert_holds(self.repository / COMPONENT / "previous",
                          {"package.xml": package_xml("1.1.0").encode(),
                           "demo_backplane_1.1.0.img": b"installed firmware"})
        self.assertIn("Payload copied and copy verified successfully", torq_log)
        self.assert_released(r)

    def test_flipped_byte_in_the_controllers_copy_fails_the_staging_with_47(self):
        r, torq_log = self.stage("partition-older-faulty-copies")
        engine_log = self.engine.engine_log("debug_update.log")
        self.assertIn("The file copied to the maser did not match the original file.", torq_log, self.detail)
        self.assertIn("Return value for Update_Using_VN method is 47 and error message is "
                      "TORQ updateFirmwarePartition failed", engine_log, self.detail)
        self.assertNotIn("Payload copied and copy verified successfully", torq_log)
        self.assert_released(r)

if __name__ == "__main__":
    unittest.main()
