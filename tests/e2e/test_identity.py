"""The server's identity as the real package program reads it from a
simulated management controller (the harness's controller switch: OpenIPMI
device shim, IPMI modules reported loaded, virtual clock), run as root
through the harness: a locked server refuses the update before any engine
run, a branded server's manufacturer name replaces the maker's name in the
printed package texts, a branded server whose update-control file forbids
updates refuses, an unbranded and unlocked server updates the demo
backplane as before, and a machine without a controller still updates."""

import os
import re
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

import pkgharness
from e2e_setup import open_harness, require_demo_package

sys.path.insert(0, str(pkgharness.SOURCE_DIR / "testing" / "ipmisim"))
import ipmisim_env  # noqa: E402

LOG_DIR = "/var/log/corvane/updatepackage/log"
STATE = "/var/lib/corvane/demo-backplane/firmware.state"
# The lockdown query of the brand record (30 D0 01 29 08) and the engine
# runs the package program starts.
LOCKDOWN_QUERY = re.compile(r"netfn=30 cmd=d0 data=01 29 08")


def installed_version(r):
    if not r.exists(STATE):
        return None
    m = re.search(r"^version=(.*)$", r.read_text(STATE), re.M)
    return m.group(1) if m else None


class ServerIdentity(unittest.TestCase):
    def setUp(self):
        self.pkg = require_demo_package(self)

    def support_log(self, r):
        path = f"{LOG_DIR}/support/DemoBackplane_1.2.0.log"
        return r.read_text(path) if r.exists(path) else ""

    def test_locked_server_refuses_before_any_engine_run(self):
        h = open_harness(self, controller="use identity-locked")
        r = h.run(self.pkg, ["-q"], timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 5, r.describe())
        self.assertRegex(r.ipmi_log, LOCKDOWN_QUERY)
        self.assertIn("Update is terminated, lockdown mode enabled", r.stdout, r.describe())
        support = self.support_log(r)
        self.assertIn("execute_action() - Lockdown is enabled", support)
        self.assertIn("Execution completed. Return code: 185", support)
        self.assertNotIn("execute_action() - Inventory", support)  # no engine run
        self.assertIsNone(installed_version(r))

    def test_locked_server_refuses_whichever_modules_had_to_be_loaded(self):
        # udev loads ipmi_si (and ipmi_msghandler) but not ipmi_devintf; the
        # program loads what is missing, and the modules it loaded stay until
        # its session has the device open, which keeps them in use.
        cases = {
            "ipmi_devintf missing": ["ipmi_msghandler", "ipmi_si"],
            "none loaded": [],
        }
        for name, loaded in cases.items():
            with self.subTest(name):
                h = open_harness(self, controller="use identity-locked", modules=loaded)
                r = h.run(self.pkg, ["-q"], timeout=180)
                self.assertEqual(r.returncode, 5, r.describe())
                self.assertIn("Update is terminated, lockdown mode enabled", r.stdout, r.describe())
                self.assertRegex(r.ipmi_log, LOCKDOWN_QUERY)
                self.assertIsNone(installed_version(r))
                self.assertNotIn("modules not loaded", r.ipmi_log)
                self.assertEqual(sorted(r.modules), sorted(pkgharness.IPMI_MODULE_NAMES), r.describe())
                missing = [m for m in pkgharness.IPMI_MODULE_NAMES if m not in loaded]
                self.assertEqual(r.calls_of("modprobe"), [[m] for m in missing], r.describe())

    def test_machine_without_controller_or_loadable_modules_unloads_nothing(self):
        h = open_harness(self, controller="device none", modules=[], loadable=[])
        r = h.run(self.pkg, ["-q"], timeout=180)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(installed_version(r), "1.2.0", r.describe())
        # the failed loads are tried once per run, and nothing is unloaded
        self.assertEqual(len(r.calls_of("modprobe")), 3, r.describe())
        self.assertEqual(r.calls_of("rmmod"), [], r.describe())
        self.assertNotIn("open /dev/ipmi0", r.ipmi_log)

    def test_machine_without_controller_unloads_only_the_modules_it_loaded(self):
        # The modules load but no device opens: what the run loaded goes
        # again, what was loaded before stays.
        h = open_harness(self, controller="device none", modules=["ipmi_msghandler"])
        r = h.run(self.pkg, ["-q"], timeout=180)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(installed_version(r), "1.2.0", r.describe())
        self.assertEqual(r.modules, ["ipmi_msghandler"], r.describe())
        self.assertEqual(sorted(r.calls_of("modprobe")), [["ipmi_devintf"], ["ipmi_si"]], r.describe())
        self.assertEqual(sorted(r.calls_of("rmmod")), [["ipmi_devintf"], ["ipmi_si"]], r.describe())

    def test_branded_server_shows_its_manufacturer_name(self):
        h = open_harness(self, controller="use identity-branded", smbios_manufacturer="Acme Systems")
        # The interactive flow prints the release notes; answer no.
        r = h.run(self.pkg, [], stdin="n\n", timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertIn("Acme Systems Demo Drive Backplane Firmware", r.stdout, r.describe())
        self.assertNotIn("Corvane Demo", r.stdout, r.describe())
        self.assertNotIn("Corvane demo", r.stdout, r.describe())
        self.assertIsNone(installed_version(r))

    def test_branded_server_whose_control_file_forbids_updates_refuses(self):
        work = Path(tempfile.mkdtemp(prefix="identity-e2e-", dir="/var/tmp"))
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        os.chmod(work, 0o755)
        disk = ipmisim_env.secupd_disk(work, "<ZELPCtrl>\n  <ALLOW_UPDATES>NO</ALLOW_UPDATES>\n</ZELPCtrl>\n")
        h = open_harness(self, controller="use identity-branded\nuse pmdata\n" + disk,
                         smbios_manufacturer="Acme Systems", tmpfs=ipmisim_env.UDEV_RULE_TMPFS)
        r = h.run(self.pkg, ["-q"], timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 5, r.describe())
        self.assertIn("Update is terminated, PM module disabled updates from HOST", r.stdout)
        support = self.support_log(r)
        self.assertIn("Execution completed. Return code: 173", support, r.describe())
        self.assertIn("updates are not allowed!!!", support)
        self.assertIn("cmd=a2", r.ipmi_log)
        self.assertNotIn("execute_action() - Inventory", support)  # no engine run
        self.assertIsNone(installed_version(r))

    def test_unbranded_unlocked_server_updates_the_backplane(self):
        h = open_harness(self, controller="use identity", smbios_manufacturer="Corvane Inc.")
        r = h.run(self.pkg, ["-q"], timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(installed_version(r), "1.2.0", r.describe())
        self.assertRegex(r.ipmi_log, LOCKDOWN_QUERY)
        self.assertEqual([c for c in r.calls if c.name in ("modprobe", "rmmod", "sudo")], [], r.describe())

    def test_server_whose_smbios_strings_are_no_text_updates_the_backplane(self):
        # Control characters and bytes that are no UTF-8 in the SMBIOS
        # strings: smbios_inv.xml still parses, the system ID the package
        # lists is read, and the update goes on.
        h = open_harness(self, controller="use identity", smbios_manufacturer="Corvane Inc.",
                         smbios_odd_strings=True)
        r = h.run(self.pkg, ["-q"], timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(installed_version(r), "1.2.0", r.describe())
        support = self.support_log(r)
        self.assertIn('system_id: "0x0C66"', support, r.describe())
        self.assertIn('service_tag: "SN\ufffd\ufffd"', support)
        self.assertIn('bios_version: "2.19\ufffd.1"', support)
        self.assertIn('product_name: "Model\ufffdQ7\ufffd"', support)

    def test_machine_without_controller_updates_the_backplane(self):
        h = open_harness(self, controller="device none")
        r = h.run(self.pkg, ["-q"], timeout=180)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(installed_version(r), "1.2.0", r.describe())
        # the device is looked for once per run, not once per question
        self.assertEqual(r.ipmi_log.count("open /dev/ipmi0"), 5, r.ipmi_log)


if __name__ == "__main__":
    unittest.main()
