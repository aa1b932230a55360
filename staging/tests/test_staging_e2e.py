"""End to end: the real engine updates the demo backplane and then stages the
package as the controller's rollback copy, as root inside the harness's
private namespaces. The simulated controller (generation Borlin, single-
request staging with SHA-256) is behind the OpenIPMI device shim, which also
presents the drop box as the controller's virtual USB disk: a FAT image
labelled SECUPD made here with mkfs.fat answers the disk scan, and mounting
it binds a folder of this test, which the simulator takes as the drop box's
contents when the drop box is detached. The shim's virtual clock makes the
engine's waits cost next to no time."""

import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

import pkgharness

SOURCE = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "testing" / "ipmisim"))
import ipmisim_env  # noqa: E402

IMAGE = "demo_backplane_1.2.0.img"
# The USB storage driver is loaded on this host (lsmod line).
USB_STORAGE = "usb_storage 81920 0\n"

# A private /dev (the staging code links the disk node under /dev), then the
# engine's update run with the device shim in front of it.
SCRIPT = r"""
set -e
W="$WORK"
mkdir -p /tmp/host-dev
mount --rbind /dev /tmp/host-dev
mount -t tmpfs -o mode=0755 e2e-dev /dev
for n in null zero full random urandom; do cp -a /tmp/host-dev/$n /dev/$n; done
ln -s /proc/self/fd /dev/fd
cd "$W/run"
set +e
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" LD_PRELOAD="$W/libfakeipmi.so" \
  IPMISIM_SCENARIO="$W/scenario" IPMISIM_LOG="$W/device.log" IPMISIM_VIRTUAL_CLOCK="$W/run/Runvex.bin" LD_LIBRARY_PATH=. \
  ./Runvex.bin -u -o update.xml
echo "exit $?"
echo "links: $(ls /dev | grep -c secmasupd || true)"
echo "mounts: $(grep -c SECUPD /proc/self/mountinfo || true)"
"""


class StagingOnACurrentController(unittest.TestCase):
    def setUp(self):
        pkgharness.require_root()
        if shutil.which("mkfs.fat") is None:
            self.skipTest("mkfs.fat (dosfstools) is not installed")
        stage = pkgharness.package_stage()
        if not (stage / "l64" / "Runvex.bin").is_file() or not ipmisim_env.SHIM.exists():
            self.skipTest("demo package stage or device shim not built")
        self.work = Path(tempfile.mkdtemp(prefix="staging-e2e-", dir="/var/tmp"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        os.chmod(self.work, 0o755)
        run = self.work / "run"
        shutil.copytree(stage, run)
        for item in (run / "l64").iterdir():
            shutil.move(str(item), run / item.name)
        config = (run / "config.xml").read_bytes().decode("utf-16")
        config = config.replace('<ROLLBACK_REQUIRED_INBAND value="false"/>',
                                '<ROLLBACK_REQUIRED_INBAND value="true"/>')
        self.assertIn('value="true"', config)
        (run / "config.xml").write_bytes(config.encode("utf-16"))
        (run / "zelpdebuglog").touch()
        shutil.copy2(ipmisim_env.SHIM, self.work / ipmisim_env.SHIM.name)
        self.run_folder = run

    def test_payload_and_package_reach_the_drop_box_and_the_digest_matches(self):
        disk = ipmisim_env.secupd_disk(self.work, "", node="/dev/sdq")
        shutil.rmtree(self.work / "partition")
        (self.work / "partition").mkdir()
        (self.work / "scenario").write_text("use partition\n" + disk)
        h = pkgharness.Harness(tmpfs=ipmisim_env.UDEV_RULE_TMPFS,
                               stubs={"lsmod": pkgharness.Stub(stdout=ipmisim_env.ALL_MODULES + USB_STORAGE),
                                      "udevadm": pkgharness.Stub()})
        self.addCleanup(h.close)
        r = h.run_script(SCRIPT, env={"WORK": str(self.work)}, timeout=300)
        self.assertFalse(r.timed_out, r.describe())
        device_log = (self.work / "device.log").read_text() if (self.work / "device.log").exists() else ""
        torq_log = (self.run_folder / "TORQ_DBG.log").read_text(errors="replace")
        engine_log = (self.run_folder / "debug_update.log").read_text(errors="replace")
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
