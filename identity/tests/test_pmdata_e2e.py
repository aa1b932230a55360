"""End to end: the update-permission collection as a process of its own, as
root inside the harness's private namespaces. The simulated controller is
behind the OpenIPMI device shim, which also presents the controller's
virtual USB disk: a FAT image labelled SECUPD made here with mkfs.fat as the
disk node, and a folder with the partition's files bound read-only where the
disk is mounted. udev rule folders are private tmpfs folders."""

import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

import pkgharness

SOURCE = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("CORVANE_BINARY_DIR", SOURCE / "build"))
sys.path.insert(0, str(SOURCE / "testing" / "ipmisim"))
import ipmisim_env  # noqa: E402

PROBE = BUILD / "identity" / "pmdata_probe"
RULE_FOLDERS = tuple(ipmisim_env.UDEV_RULE_TMPFS)
DISK = "/dev/sdq"
# The text the collection writes into "00-secupd-corvane.rules".
OWN_RULES_00 = "".join(f'KERNEL=="sd*", ATTRS{{model}}=="{m}", OPTIONS+="last_rule"\n'
                       for m in ("SECUPD", "MAS001", "MAS002", "MAS021", "MAS022", "MAS101", "MAS102"))

SCRIPT = r"""
set -e
W="$WORK"
cd "$W/run"
set +e
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" LD_PRELOAD="$W/libfakeipmi.so" \
  IPMISIM_SCENARIO="$W/scenario" IPMISIM_LOG="$W/device.log" "$W/pmdata_probe"
echo "probe exit $?"
echo "tmp: $(ls -A /tmp | tr '\n' ' ')"
for d in /etc/udev/rules.d /lib/udev/rules.d /run/udev/rules.d; do echo "rules $d: $(ls -A $d | tr '\n' ' ')"; done
echo "mounts: $(grep -c SECUPD /proc/self/mountinfo || true)"
"""


class UpdatePermissionsEndToEnd(unittest.TestCase):
    def setUp(self):
        pkgharness.require_root()
        if shutil.which("mkfs.fat") is None:
            self.skipTest("mkfs.fat (dosfstools) is not installed")
        for f in (PROBE, ipmisim_env.SHIM):
            if not f.exists():
                self.skipTest(f"{f} not built")
        self.work = Path(tempfile.mkdtemp(prefix="pme2e-", dir="/var/tmp"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        os.chmod(self.work, 0o755)
        (self.work / "run").mkdir()
        for f in (PROBE, ipmisim_env.SHIM):
            shutil.copy2(f, self.work / f.name)

    def collect(self, control_file, pm_status="identity-branded", more="", setup=None):
        disk = ipmisim_env.secupd_disk(self.work, control_file, node=DISK)
        (self.work / "scenario").write_text(f"use {pm_status}\nuse pmdata\n" + more + disk)
        log = self.work / "device.log"
        log.unlink(missing_ok=True)
        h = pkgharness.Harness(tmpfs=ipmisim_env.UDEV_RULE_TMPFS)
        self.addCleanup(h.close)
        r = h.run_script(SCRIPT, env={"WORK": str(self.work)}, setup=setup, timeout=120)
        return r, log.read_text() if log.exists() else ""

    def test_forbidden_updates_clear_the_permission(self):
        r, log = self.collect("<ZELPCtrl>\n  <ALLOW_UPDATES>NO</ALLOW_UPDATES>\n</ZELPCtrl>\n")
        self.assertIn("mask 14\n", r.stdout, r.stdout + r.stderr + log)
        # Found by its label, mounted read-only, nosuid, nodev, noexec on a
        # private folder; nothing left behind.
        self.assertIn(f"open {DISK} as usb disk", log)
        self.assertRegex(log, rf"mount {DISK} on /tmp/corvane-secupd-\w+/SECUPD flags=f data=shortname=mixed")
        self.assertIn("tmp: \n", r.stdout)
        for d in RULE_FOLDERS:
            self.assertIn(f"rules {d}: \n", r.stdout)
        self.assertIn("mounts: 0\n", r.stdout)
        # The partition session was opened and ended.
        self.assertIn("data=21 fa 00 07 ff ff 00 00 00 00", log)
        self.assertIn("data=01 34 12 00 00", log)
        self.assertEqual(r.calls_of("modprobe"), [])

    def test_allowed_and_unbranded_servers_keep_every_permission(self):
        for status, control in (("identity-branded", "<ALLOW_UPDATES>YES</ALLOW_UPDATES>\n"),
                                ("identity", "<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n")):
            with self.subTest(status=status):
                r, log = self.collect(control, status)
                self.assertIn("mask 15\n", r.stdout, r.stdout + r.stderr + log)
        # The unbranded server: no partition request, no disk.
        self.assertNotIn("cmd=a2", log)
        self.assertNotIn("mount ", log)

    def test_users_stick_ahead_of_the_controllers_disk_is_never_read(self):
        # A stick labelled SECUPD whose update-control file would allow
        # everything: the controller's disk, which forbids updates, is read.
        image = self.work / "stick.img"
        ipmisim_env.fat_image(image, "SECUPD")
        stick = self.work / "stick"
        (stick / "zelp").mkdir(parents=True)
        (stick / "zelp" / "ZELPCtrl.xml").write_text("<ALLOW_UPDATES>YES</ALLOW_UPDATES>\n")
        before = (image.read_bytes(), (stick / "zelp" / "ZELPCtrl.xml").read_bytes())
        r, log = self.collect("<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n", more=f"usbstick /dev/sda 2 {image} {stick}\n")
        self.assertIn("mask 14\n", r.stdout, r.stdout + r.stderr + log)
        self.assertNotIn("mount /dev/sda", log)
        self.assertIn(f"mount {DISK} on", log)
        self.assertEqual((image.read_bytes(), (stick / "zelp" / "ZELPCtrl.xml").read_bytes()), before)
        self.assertEqual(sorted(p.name for p in stick.rglob("*")), ["ZELPCtrl.xml", "zelp"])

    def test_sigterm_during_the_collection_ends_through_its_clean_up(self):
        # SIGTERM while the controller exposes its partition: no mount, the
        # partition session ended, the rule files of the collection removed
        # (also one a killed collection left), an administrator's own stays;
        # then the probe ends as its signal says.
        admin = "# the administrator's own\n"

        def setup(fs):
            fs.write("/etc/udev/rules.d/98-secupdusb.rules", admin)
            fs.write("/run/udev/rules.d/00-secupd-corvane.rules", OWN_RULES_00)
        r, log = self.collect("<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n", more="on 30 a2 21 -> signal 15 pass ; pass\n",
                              setup=setup)
        detail = r.stdout + r.stderr + log
        self.assertIn("probe exit 143\n", r.stdout, detail)
        self.assertIn("signal 15 on send", log)
        self.assertNotIn("mount ", log)
        self.assertIn("data=01 34 12 00 00", log)
        self.assertIn("tmp: \n", r.stdout)
        self.assertIn("rules /etc/udev/rules.d: 98-secupdusb.rules \n", r.stdout, detail)
        self.assertIn("rules /lib/udev/rules.d: \n", r.stdout)
        self.assertIn("rules /run/udev/rules.d: \n", r.stdout)
        self.assertEqual(r.read_text("/etc/udev/rules.d/98-secupdusb.rules"), admin)
        self.assertIn("mounts: 0\n", r.stdout)


if __name__ == "__main__":
    unittest.main()
