"""End to end: which disk the engine's rollback staging uses when more than
the controller's disk carries its label. The real engine updates the demo
backplane and stages the package, as root inside the harness's private
namespaces, behind the OpenIPMI device shim, which presents users' USB
sticks (FAT images labelled "SECUPD" and "SECUPD2" made here with mkfs.fat,
each with a folder of files its mount would show) ahead of the controller's
own virtual disk. Only the controller's disk may ever be mounted or written:
its SCSI model is the partition's name and it hangs on a USB storage host,
as the shim's sysfs shows it; a stick's model is its own."""

import hashlib
import shutil
import unittest
from pathlib import Path

from engine_staging_run import EngineRun, ipmisim_env

STICK_FILES = {"payload/package.xml": b"<the user's own package/>\n", "notes.txt": b"holiday photos list\n"}


def tree_digest(folder):
    """Every file below the folder with the SHA-256 of its bytes."""
    return {str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(Path(folder).rglob("*")) if p.is_file()}


class StagingBesideUsersSticks(unittest.TestCase):
    def setUp(self):
        self.engine = EngineRun(self)
        self.work = self.engine.work

    def stick(self, name, label, node, host):
        """A user's stick: its FAT image and the files a mount of it shows."""
        image = self.work / f"{name}.img"
        ipmisim_env.fat_image(image, label)
        folder = self.work / name
        for path, data in STICK_FILES.items():
            (folder / path).parent.mkdir(parents=True, exist_ok=True)
            (folder / path).write_bytes(data)
        before = (image.read_bytes(), tree_digest(folder))
        return f"usbstick {node} {host} {image} {folder}\n", lambda: (image.read_bytes(), tree_digest(folder)), before

    def controller_disk(self):
        line = ipmisim_env.secupd_disk(self.work, "", node="/dev/sdq")
        shutil.rmtree(self.work / "partition")
        (self.work / "partition").mkdir()
        return line

    def test_sticks_ahead_of_the_controllers_disk_stay_untouched(self):
        stick1, now1, before1 = self.stick("stick", "SECUPD", "/dev/sda", 2)
        stick2, now2, before2 = self.stick("stick2", "SECUPD2", "/dev/sdb", 3)
        # A link of another partition that this run did not make stays.
        r = self.engine.run("use partition\n" + stick1 + stick2 + self.controller_disk(),
                            before="ln -s /dev/sdx /dev/secmasupd-MAS007")
        torq_log = self.engine.engine_log("TORQ_DBG.log")
        device_log = self.engine.device_log()
        detail = r.stdout + r.stderr + torq_log[-4000:]
        self.assertIn("exit 0\n", r.stdout, detail)
        self.assertEqual(now1(), before1)
        self.assertEqual(now2(), before2)
        self.assertNotIn("mount /dev/sda", device_log)
        self.assertNotIn("mount /dev/sdb", device_log)
        self.assertIn("mount /dev/sdq on /tmp/SECUPD", device_log)
        self.assertIn("/dev/sda carries the label SECUPD but is not the controller's disk "
                      "(its SCSI model is \"Flash Disk\"); not used", torq_log)
        self.assertIn("Rollback done succesfully using Wrapper function Update_Using_VN",
                      self.engine.engine_log("debug_update.log"))
        self.assertTrue((self.work / "partition" / "payload" / "package.xml").is_file(), detail)
        self.assertIn("link names: secmasupd-MAS007 \n", r.stdout)
        self.assertIn("mounts: 0\n", r.stdout)
        self.assertEqual(self.engine.attached_partitions(), 0)
        # The log starts with the run, not with a release of a library that
        # was never bound.
        start = torq_log.find("Intialization of ZLQ IPMI Library")
        self.assertGreater(start, 0, detail)
        self.assertNotIn("UninstallMorvi", torq_log[:start])

    def test_leftover_links_to_a_block_device_go(self):
        # What a killed run leaves with nothing mounted: links of the drop
        # box and of a static partition to a block device (a node made here
        # that nothing opens). Other things of that name stay: a link to a
        # character device and a plain file.
        r = self.engine.run("use partition\n" + self.controller_disk(),
                            before="mknod /dev/fakeblk0 b 240 0 && ln -s /dev/fakeblk0 /dev/secmasupd-SECUPD && "
                                   "ln -s /dev/fakeblk0 /dev/secmasupd-MAS022 && ln -s /dev/null /dev/secmasupd-MAS007 && "
                                   "echo kept > /dev/secmasupd-NOTES",
                            after="echo \"notes: $(cat /dev/secmasupd-NOTES)\"")
        torq_log = self.engine.engine_log("TORQ_DBG.log")
        detail = r.stdout + r.stderr + torq_log[-4000:]
        self.assertIn("exit 0\n", r.stdout, detail)
        self.assertIn("Rollback done succesfully using Wrapper function Update_Using_VN",
                      self.engine.engine_log("debug_update.log"), detail)
        for label in ("SECUPD", "MAS022"):
            self.assertIn(f"/dev/secmasupd-{label} is a leftover link to a block device with nothing mounted "
                          "through it; removed", torq_log)
        self.assertIn("link names: secmasupd-MAS007 secmasupd-NOTES \n", r.stdout, detail)
        self.assertIn("notes: kept\n", r.stdout)
        self.assertIn("mounts: 0\n", r.stdout)
        self.assertEqual(self.engine.attached_partitions(), 0)

    def test_stick_alone_is_never_used(self):
        stick, now, before = self.stick("stick", "SECUPD", "/dev/sda", 2)
        r = self.engine.run("use partition\n" + stick)
        torq_log = self.engine.engine_log("TORQ_DBG.log")
        detail = r.stdout + r.stderr + torq_log[-4000:]
        # The update itself stands; the staging fails with the error of a
        # partition that is not found (27) after five attach attempts.
        self.assertIn("exit 0\n", r.stdout, detail)
        self.assertIn("Return value for Update_Using_VN method is 27 and error message is "
                      "TORQ updateFirmwarePartition failed", self.engine.engine_log("debug_update.log"))
        self.assertIn("Correct Volume Label not found.  Partition Not Mounted", torq_log)
        self.assertEqual(now(), before)
        self.assertNotIn("mount /dev/sda", self.engine.device_log())
        self.assertIn("links: 0\n", r.stdout)
        self.assertIn("mounts: 0\n", r.stdout)
        self.assertEqual(self.engine.attached_partitions(), 0)

    def test_operators_own_mount_on_the_folder_stays(self):
        # An operator's tmpfs with a file of theirs at /tmp/SECUPD: never
        # unmounted, never mounted over; the staging fails with the mount error.
        r = self.engine.run("use partition\n" + self.controller_disk(),
                            before="mkdir -p /tmp/SECUPD && mount -t tmpfs -o mode=0700 operator /tmp/SECUPD && "
                                   "echo kept > /tmp/SECUPD/notes.txt",
                            after="echo \"notes: $(cat /tmp/SECUPD/notes.txt)\"")
        torq_log = self.engine.engine_log("TORQ_DBG.log")
        detail = r.stdout + r.stderr + torq_log[-4000:]
        self.assertIn("exit 0\n", r.stdout, detail)
        self.assertIn("Return value for Update_Using_VN method is 27", self.engine.engine_log("debug_update.log"))
        self.assertIn("/tmp/SECUPD holds a mount of operator (tmpfs) that is not the controller's volume; "
                      "left as it is", torq_log)
        self.assertNotIn("mount /dev/sdq", self.engine.device_log())
        self.assertIn("mounts: 1\n", r.stdout)
        self.assertIn("notes: kept\n", r.stdout)
        self.assertIn("links: 0\n", r.stdout)
        self.assertEqual(self.engine.attached_partitions(), 0)


if __name__ == "__main__":
    unittest.main()
