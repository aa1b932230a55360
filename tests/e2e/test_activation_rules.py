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
