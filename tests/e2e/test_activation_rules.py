"""Activation rules of package.xml after a silent update ("-q"), run as root
through the harness: the real package program, engine and demo modules, with
package variants whose package.xml carries rules (written as UTF-16 by the
package builder)."""

import tempfile
import unittest
from pathlib import Path

import pkgharness
from e2e_setup import open_harness

LOG_DIR = "/var/log/corvane/updatepackage/log"

REBOOT_MESSAGE = "Reboot the server to activate the backplane firmware \u00ae."

# Rule 2 never applies (no such device); rule 7 asks for a reboot when the
# package's minor version is above the installed one (1.2.0 over the factory
# 1.1.0 of the demo backplane).
RULES = f"""  <ActivationRules>
    <Rule index="7" name="MinorChange">
      <Message text="{REBOOT_MESSAGE}"/>
      <RebootRequiredRule/>
      <ComparisonRule attributeName="vendorVersion" format="X.Y.Z" formatPartForComparison="Y" operator="GreaterThan"/>
    </Rule>
    <Rule index="2" name="OtherDevice">
      <Message text="Never shown."/>
      <AND>
        <ComponentRule version="1.1.0"><ComponentType value="FRMW"/><Device componentID="999999"/></ComponentRule>
        <BMCResetRequiredRule/>
      </AND>
    </Rule>
  </ActivationRules>
"""

POWER_CYCLE_RULES = """  <ActivationRules>
    <Rule index="1" name="Cycle">
      <Message text="Power cycle the enclosure."/>
      <ContainerPowerCycleRequiredRule/>
      <VersionRule version="1.1.0"/>
    </Rule>
  </ActivationRules>
"""


# A controller-reset rule retired by commenting it out, placed before the
# real rules: it must never count.
RETIRED_RESET_RULES = """  <!-- retired with the old controller firmware:
  <ActivationRules>
    <Rule index="1" name="ResetController">
      <Message text="The controller is reset."/>
      <BMCResetRequiredRule/>
    </Rule>
  </ActivationRules>
  -->
"""

COLD_RESET = "netfn=06 cmd=02"


class ActivationRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = pkgharness.demo_stage("l64/libsorvik.so")
        cls.package_xml = (cls.stage / "package.xml").read_bytes().decode("utf-16")

    def setUp(self):
        self.h = open_harness(self)
        self.tmp = Path(tempfile.mkdtemp(prefix="rules-e2e-", dir=self.h.base))

    def variant(self, name, rules):
        text = self.package_xml
        if rules:
            text = text.replace("</SoftwareComponent>", rules + "</SoftwareComponent>")
        p = self.tmp / f"{name}.package.xml"
        p.write_text(text, encoding="utf-8")
        return self.h.build_package(f"{name}.BIN", extra={"package.xml": p})

    def support_log(self, r, pkg):
        path = f"{LOG_DIR}/support/{Path(pkg).name[:-len('.BIN')]}.log"
        return r.read_text(path) if r.exists(path) else ""

    def test_rules_asking_for_a_reboot(self):
        pkg = self.variant("RebootRule", RULES)
        r = self.h.run(pkg, ["-q"], timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 2, r.describe())
        sup = self.support_log(r, pkg)
        # the deciding rule's message, tagged in the support log; the rule
        # of lower index was evaluated first and did not apply
        self.assertIn("<< PACKAGE LOG >>" + REBOOT_MESSAGE + "\n\n", sup)
        self.assertIn("ActivationRule message:" + REBOOT_MESSAGE, sup)
        self.assertNotIn("ActivationRule message:Never shown.", sup)
        self.assertIn("execute_in_silentmode() - reboot_type = 4", sup)
        self.assertEqual([c for c in r.calls if c.name in ("sudo", "shutdown", "reboot")], [], r.describe())
        self.assertEqual(r.files("/tmp"), [])

        # With "-r" the package restarts the server (the stub records it).
        # The restart command is started without waiting for it; give the
        # stub time to record its call before the namespace ends.
        r = self.h.run_script(
            '"$PKG" -q -r; rc=$?; for i in $(seq 600); do grep -q \'"sudo"\' "$RECORD" && break; '
            'sleep 0.1; done; exit $rc', pkg=pkg, timeout=180)
        self.assertEqual(r.returncode, 6, r.describe())
        self.assertEqual(r.calls_of("sudo"), [["shutdown", "-r", "now"]], r.describe())

    def test_rules_asking_for_a_container_power_cycle(self):
        pkg = self.variant("CycleRule", POWER_CYCLE_RULES)
        r = self.h.run(pkg, ["-q"], timeout=180)
        self.assertEqual(r.returncode, 15, r.describe())
        sup = self.support_log(r, pkg)
        self.assertIn("<< PACKAGE LOG >>Power cycle the enclosure.", sup)
        self.assertIn("Execution success, Container power cycle required", sup)

    def test_same_package_without_rules_succeeds(self):
        pkg = self.variant("NoRules", "")
        r = self.h.run(pkg, ["-q"], timeout=180)
        self.assertEqual(r.returncode, 0, r.describe())
        sup = self.support_log(r, pkg)
        self.assertNotIn("Check for Activation Rules", sup)
        self.assertEqual([c for c in r.calls if c.name in ("sudo", "shutdown", "reboot")], [], r.describe())

    def test_same_rules_in_every_encoding_ask_for_a_reboot(self):
        text = self.package_xml.replace("</SoftwareComponent>", RULES + "</SoftwareComponent>")
        forms = {"Utf8": text.encode("utf-8"),
                 "Utf8Bom": b"\xef\xbb\xbf" + text.encode("utf-8"),
                 "Utf16LE": b"\xff\xfe" + text.encode("utf-16-le"),
                 "Utf16BE": b"\xfe\xff" + text.encode("utf-16-be")}
        for name, data in forms.items():
            with self.subTest(name):
                p = self.tmp / f"{name}.package.xml"
                p.write_bytes(data)
                # package.xml goes in as written, in its own encoding
                pkg = self.h.build_package(f"Rules{name}.BIN", extra={"package.xml": p},
                                           collect={"utf16_names": ("config.xml",)})
                r = self.h.run(pkg, ["-q"], timeout=180)
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 2, r.describe())
                self.assertIn("ActivationRule message:" + REBOOT_MESSAGE, self.support_log(r, pkg))

    def test_commented_out_reset_block_is_no_rule(self):
        h = open_harness(self, controller="use identity", smbios_manufacturer="Corvane Inc.")
        text = self.package_xml.replace("</SoftwareComponent>",
                                        RETIRED_RESET_RULES + RULES + "</SoftwareComponent>")
        p = self.tmp / "Retired.package.xml"
        p.write_text(text, encoding="utf-8")
        pkg = h.build_package("RetiredReset.BIN", extra={"package.xml": p})
        r = h.run(pkg, ["-q"], timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 2, r.describe())
        self.assertNotIn(COLD_RESET, r.ipmi_log)
        self.assertIn("ActivationRule message:" + REBOOT_MESSAGE, self.support_log(r, pkg))

    def test_interactive_update_asks_to_reboot(self):
        # Yes to the update, no to the reboot the rule asks for.
        pkg = self.variant("RebootRuleAsked", RULES)
        r = self.h.run(pkg, [], stdin="y\nn\n", timeout=180)
        self.assertEqual(r.returncode, 2, r.describe())
        self.assertIn("Would you like to reboot your system now?", r.stdout)
        sup = self.support_log(r, pkg)
        self.assertIn("<< PACKAGE LOG >>" + REBOOT_MESSAGE + "\n\n", sup)
        self.assertIn("launch_start_screen_cli() - reboot_type = 4", sup)
        self.assertEqual(r.calls_of("sudo"), [], r.describe())


if __name__ == "__main__":
    unittest.main()
