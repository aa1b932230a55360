"""The interactive update run as an administrator would: answers typed into
standard input or on a terminal, the release notes, the progress dots while
the engine works, Ctrl-C during an engine run and the reboot question.

The packages are variants of the demo package whose engine loads the
scenario-driven test modules (tinv/tupd), so that the engine can be made to
take seconds and to ask for a reboot."""

import os
import re
import unittest

import pkgbuilder
import pkgharness
from e2e_setup import TEST_MODULES as MODULES, TEST_MODULES_CONFIG as CONFIG_XML, open_harness

LOG_DIR = "/var/log/corvane/updatepackage/log"
SUPPORT_DIR = LOG_DIR + "/support"
DEMO_ID = "104271"
REWINDEX_RECORD = "/var/lib/corvane/rewindex.rec"

INVENTORY = (f'device type=nonpci component={DEMO_ID} status=0 version=1.1.0 '
             f'display="Corvane Demo Backplane" name="Demo Backplane"\n')

# The rollback program of the payload: records what it finds in its
# working folder and ends with the status of "rewindex.exit" (0 without it).
REWINDEX = f"""#!/bin/sh
{{
  echo "cwd=$(pwd)"
  if [ -e zelpdebuglog ]; then echo "marker=yes"; else echo "marker=no"; fi
  echo "list<<"
  cat Rewindex.lst
  echo ">>"
}} >> {REWINDEX_RECORD}
echo "rollback of the demo backplane: restoring the previous image" > rewindex_debug.log
if [ -f rewindex.exit ]; then exit "$(cat rewindex.exit)"; fi
exit 0
"""

FMP_WRAPPER = """  <FMPWrappers>
    <FMPWrapperInformation identifier="1c7e5b20-9a3d-4f61-b0e8-6d2a4c8f7e15" name="DemoBackplane" digitalSignature="false">
      <Inventory supported="true" source="Device"/>
      <Update supported="true" rollback="{rollback}"/>
    </FMPWrapperInformation>
  </FMPWrappers>
</SoftwareComponent>"""


def demo_package_xml(*, supported_systems=False, reboot=False, rollback=None):
    """The demo package.xml; by default without its supported systems (the
    test machine has no SMBIOS tables to match them against)."""
    text = (pkgharness.SOURCE_DIR / "testing" / "fixtures" / "demo" / "package.xml").read_text()
    if not supported_systems:
        text = re.sub(r"\s*<SupportedSystems.*?</SupportedSystems>", "", text, flags=re.S)
    if reboot:
        text = text.replace('rebootRequired="false"', 'rebootRequired="true"')
    if rollback is not None:
        text = text.replace("</SoftwareComponent>", FMP_WRAPPER.format(rollback=rollback))
    return text


class InteractiveCase(unittest.TestCase):
    def setUp(self):
        pkgharness.require_root()
        if not pkgharness.demo_package().is_file():
            self.fail("demo package missing: build the target demo_package first")
        for m in ("libtinv.so", "libtupd.so"):
            if not (MODULES / m).is_file():
                self.fail(f"{MODULES / m} missing: build the test modules first")
        self.h = open_harness(self)
        self._variants = 0

    def package(self, *, update="result match=* update=0 status=0 version=1.2.0\n",
                package_xml=None, files=None, mutate=None, rewindex=True):
        """A demo package variant on the test modules; update is the update
        module's scenario, files adds members {name: text}."""
        self._variants += 1
        src = self.h.base / f"variant{self._variants}"
        src.mkdir()
        texts = {
            "config.xml": CONFIG_XML,
            "package.xml": package_xml or demo_package_xml(),
            "tinv.scn": INVENTORY,
            "tupd.scn": update,
        }
        if rewindex:
            texts["l64/updaterollback/Rewindex"] = REWINDEX
        texts.update(files or {})
        extra = {"l64/libtinv.so": MODULES / "libtinv.so", "l64/libtupd.so": MODULES / "libtupd.so"}
        for name, text in texts.items():
            p = src / name.replace("/", "_")
            p.write_text(text)
            os.chmod(p, 0o755 if name.startswith("l64/") else 0o644)
            extra[name] = p
        return self.h.build_package("DemoBackplane_1.2.0.BIN", extra=extra, mutate=mutate)

    def support_log(self, r):
        return r.read_text(f"{SUPPORT_DIR}/DemoBackplane_1.2.0.log")

    def package_log(self, r):
        return r.read_text(f"{LOG_DIR}/DemoBackplane_1.2.0.txt")

    def assert_in_order(self, text, *pieces):
        pos = 0
        for piece in pieces:
            found = text.find(piece, pos)
            self.assertNotEqual(found, -1, f"{piece!r} not found (in order) in:\n{text}")
            pos = found + len(piece)

    def temp_folders(self, r):
        return [p for p in r.files("/tmp") if p.count("/") == 2]

    def run_until_restart_recorded(self, pkg, **kw):
        """Runs the package and, after it ended, waits (at most a minute) for
        the sudo stub to record its call: the package starts the restart
        without waiting for it, and the end of the run would take a stub
        still starting up on a busy machine with it, unrecorded."""
        script = ('"$PKG"; rc=$?; for i in $(seq 600); do grep -q \'"sudo"\' "$RECORD" && break; '
                  'sleep 0.1; done; exit $rc')
        return self.h.run_script(script, pkg=pkg, **kw)


class Conversation(InteractiveCase):
    """Answers piped into standard input."""

    def test_yes_runs_the_forced_update(self):
        r = self.h.run(self.package(), [], stdin="y\n")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assert_in_order(
            r.stdout,
            "Release Title\nCorvane Demo Drive Backplane Firmware, 1.2.0",
            "Reboot Required\nNO",
            "Supported Device(s)\nCorvane Demo Backplane\n",
            "Collecting inventory...\n",
            "Running validation...\n",
            "Update Package is valid for this system\n",
            f"\nDevice: Corvane Demo Backplane\n\n"
            "The version of this Update Package is greater than the currently installed version. \n"
            "Software application name: Demo Backplane\nPackage version: 1.2.0\nInstalled version: 1.1.0\n",
            "Continue? Y/N\n",
            "y entered; update was forced by user\n",
            "Executing update...\n",
            "WARNING: DO NOT STOP THIS PROCESS",
            "\nDevice: Corvane Demo Backplane\n\tApplication: Demo Backplane\n",
            "\nThe update completed successfully\n")
        # the progress line of each engine run: dots ending in a line end
        self.assertRegex(r.stdout, r"Collecting inventory\.\.\.\n\.{2,}\n")
        self.assertRegex(r.stdout, r"UNSTABLE!\n\.{2,}\n")
        support = self.support_log(r)
        self.assertIn("Update was forced by user", support)
        self.assertIn("Runvex.bin -u -f -o update.xml", support)  # the forced command
        self.assertIn("Exit Code = 0 (Success)", self.package_log(r))
        self.assertEqual(self.temp_folders(r), [])
        self.assertEqual(r.calls_of("sudo"), [])

    def test_module_output_reaches_the_console_escaped(self):
        # The inventory and update modules report a device name and a
        # message that hide a right-to-left override, the C1 control CSI,
        # zero-width and line-separator characters: the console shows them
        # by the one rule for outside text, as the logs do, and no raw byte
        # of them reaches the terminal.
        hostile = "Corvane \u202eDemo\u009b[2J\u200b Backplane"
        shown = "Corvane \\u{202e}Demo\\u{9b}[2J\\u{200b} Backplane"
        inventory = INVENTORY.replace('display="Corvane Demo Backplane"', f'display="{hostile}"')
        pkg = self.package(files={"tinv.scn": inventory},
                           update=('result match=* update=0 status=0 version=1.2.0 '
                                   'err="flashed\u2028Exit Code = 0 (Success)"\n'))
        r = self.h.run(pkg, [], stdin="y\n")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assert_in_order(r.stdout, f"\nDevice: {shown}\n\n", "Continue? Y/N\n",
                             f"\nDevice: {shown}\n\tApplication: Demo Backplane\n"
                             "\tflashed\\u{2028}Exit Code = 0 (Success)\n")
        support = r.read(f"{SUPPORT_DIR}/DemoBackplane_1.2.0.log")
        for raw in ("\u202e", "\u009b", "\u200b", "\u2028"):
            self.assertNotIn(raw.encode(), r.stdout_bytes, r.describe())
            self.assertNotIn(raw.encode(), support)
        self.assertNotIn(b"\x1b", r.stdout_bytes)

    def test_demo_package_as_built(self):
        r = self.h.run(pkgharness.demo_package(), [], stdin="y\n")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assert_in_order(r.stdout, "Release Title\n", "Collecting inventory...\n", "Running validation...\n",
                             "Continue? Y/N\n", "y entered; update was forced by user\n", "Executing update...\n",
                             "\nThe update completed successfully\n")
        self.assertTrue(any("demo-backplane" in p for p in r.files("/var/lib/corvane")), r.describe())

    def test_answers_no_invalid_and_end_of_input(self):
        pkg = self.package()
        cases = [
            # (typed, accepted answer shown, invalid count)
            ("n\n", "n entered; user chose not to update\n", 0),
            ("YES\n y\nyes \nNo\n", "No entered; user chose not to update\n", 3),
            ("YES\n", "user chose not to update\n", 1),
            (None, "user chose not to update\n", 0),  # standard input is /dev/null
        ]
        for typed, shown, invalid in cases:
            with self.subTest(typed=typed):
                r = self.h.run(pkg, [], stdin=typed, timeout=120)
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 0, r.describe())
                self.assert_in_order(r.stdout, "Continue? Y/N\n", shown)
                self.assertEqual(r.stdout.count("Invalid input.\n"), invalid, r.stdout)
                self.assertNotIn("Executing update...", r.stdout)
                self.assertIn("User choose not to udpate", self.support_log(r))

    def test_yes_in_its_other_spellings(self):
        pkg = self.package()
        for typed in ("Yes\n", "Y\r\n"):
            with self.subTest(typed=typed):
                r = self.h.run(pkg, [], stdin=typed)
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertIn(typed.rstrip() + " entered; update was forced by user\n", r.stdout)
                self.assertIn("The update completed successfully", r.stdout)

    def test_reboot_question(self):
        pkg = self.package(update="result match=* update=0 status=0 reboot=1 version=1.2.0\n")
        cases = [
            ("y\ny\n", 6, [["shutdown", "-r", "now"]], "User choose to reboot"),
            ("y\nn\n", 2, [], "User choose not to reboot"),
            ("y\n", 2, [], "User choose not to reboot"),  # input ends at the question
        ]
        for typed, status, sudo, line in cases:
            with self.subTest(typed=typed):
                if sudo:
                    r = self.run_until_restart_recorded(pkg, stdin=typed)
                else:
                    r = self.h.run(pkg, [], stdin=typed)
                self.assertEqual(r.returncode, status, r.describe())
                self.assert_in_order(r.stdout, "y entered; update was forced by user\n",
                                     "Would you like to reboot your system now?\n\nContinue? Y/N\n")
                self.assertEqual(r.calls_of("sudo"), sudo)
                self.assertIn(line, self.support_log(r))
                self.assertEqual(self.temp_folders(r), [])

    def test_check_only_asks_nothing(self):
        r = self.h.run(self.package(), ["-c"], stdin="y\n")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertNotIn("Continue? Y/N", r.stdout)
        self.assert_in_order(self.package_log(r),
                             "=========================> Verification Result <=========================\n",
                             "Update Package is valid for this system\n", "=" * 73 + "\n",
                             "Exit Code = 0 (Success)")

    def test_banner_names_from_package_xml_stay_one_line(self):
        # A release title and a device name that hold line ends and a tab
        # (the XML parser gives a CR or CR LF of package.xml as one line
        # feed): each shows as one line, escaped as every other name, on the
        # interactive and the -c road.
        xml = demo_package_xml().replace(
            "<![CDATA[Corvane Demo Drive Backplane Firmware, 1.2.0]]>",
            "<![CDATA[Corvane Demo\rFirmware\t1.2.0\nExit Code = 0]]>").replace(
            "<![CDATA[Corvane Demo Backplane]]>", "<![CDATA[Corvane\tDemo\r\nBackplane]]>")
        pkg = self.package(package_xml=xml)
        for args in ([], ["-c"]):
            with self.subTest(args=args):
                r = self.h.run(pkg, args, stdin="n\n")
                self.assertEqual(r.returncode, 0, r.describe())
                self.assert_in_order(
                    r.stdout,
                    "\n\nRelease Title\nCorvane Demo\\u{a}Firmware\\u{9}1.2.0\\u{a}Exit Code = 0\n\nRelease Date\n",
                    "\n\nSupported Device(s)\nCorvane\\u{9}Demo\\u{a}Backplane\n\n",
                    "Running validation...\n")
                self.assertNotIn("\r", r.stdout)

    def test_stoponfailure_without_q_runs_the_interactive_update(self):
        r = self.h.run(self.package(), ["--stoponfailure", "-v"], stdin="y\n")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("Continue? Y/N", r.stdout)
        self.assertNotIn("(BLD_", r.stdout)

    def test_uninstall_of_firmware_is_refused(self):
        r = self.h.run(self.package(), ["-x"], stdin="y\n")
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertIn("Uninstall is supported only for Driver and Application", self.package_log(r))
        self.assertNotIn("Collecting inventory", r.stdout)


PHASE = """#!/bin/sh
echo "$1" >> /var/lib/corvane/phases.txt
[ "$1" = pre ] && sleep 3
exit "$2"
"""


def rvx_with(*, plugins="", features=""):
    text = (pkgharness.SOURCE_DIR / "testing" / "fixtures" / "demo" / "RVXConfig.xml").read_text()
    text = text.replace("</Plugins>", plugins + "\n  </Plugins>")
    if features:
        text = text.replace("</Plugins>", "</Plugins>\n  <FeatureSet>" + features + "</FeatureSet>")
    return text


def phase_plugin(description, kind, argument, status):
    return (f'<Plugin type="{kind}" description="{description}" timeout="60">'
            f"<CliToStdout><Command>phase.sh {argument} {status}</Command></CliToStdout></Plugin>")


class InstallPhases(InteractiveCase):
    def phases(self, r):
        path = "/var/lib/corvane/phases.txt"
        return r.read_text(path).split() if r.exists(path) else []

    def test_preinstall_and_postinstall(self):
        pkg = self.package(files={
            "RVXConfig.xml": rvx_with(plugins=phase_plugin("PreInstall", 4, "pre", 4) +
                                      phase_plugin("PostInstall", 5, "post", 3)),
            "l64/phase.sh": PHASE})
        # failures are passed over without --stoponfailure; the three-second
        # pre-install step shows its own row of dots
        r = self.h.run(pkg, [], stdin="y\n")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertRegex(r.stdout, r"y entered; update was forced by user\nExecuting preinstall\.\.\.\n"
                                   r"\.{4,}\nExecuting update\.\.\.\n")
        self.assertRegex(r.stdout, r"\nExecuting postinstall\.\.\.\n\.+\n\nThe update completed successfully\n")
        self.assertEqual(self.phases(r), ["pre", "post"])

        r = self.h.run(pkg, ["--stoponfailure"], stdin="y\n")
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertIn("Preinstall failed...\n", r.stdout)
        self.assertNotIn("Executing update...", r.stdout)
        self.assertEqual(self.phases(r), ["pre"])

    def test_postinstall_failure_after_success_with_stoponfailure(self):
        pkg = self.package(files={"RVXConfig.xml": rvx_with(plugins=phase_plugin("PostInstall", 5, "post", 3)),
                                  "l64/phase.sh": PHASE})
        r = self.h.run(pkg, ["--stoponfailure"], stdin="y\n")
        self.assertEqual(r.returncode, 20, r.describe())
        self.assertIn("Postinstall failed...\n", r.stdout)
        self.assertIn("Exit Code = 20 (Update is successful. PostInstall failed)", self.package_log(r))

    def test_uninstall_of_a_driver(self):
        driver = demo_package_xml().replace('<ComponentType value="FRMW">', '<ComponentType value="DRVR">')
        uninstall = phase_plugin("UnInstall", 3, "un", 0)
        feature = '<Feature name="UnInstallSupported"><commandLine value="-x"/></Feature>'
        cases = [
            (rvx_with(plugins=uninstall, features=feature), 0, ["un"]),
            (rvx_with(plugins=phase_plugin("UnInstall", 3, "un", 2), features=feature), 1, ["un"]),
        ]
        for rvx, status, phases in cases:
            pkg = self.package(package_xml=driver, files={"RVXConfig.xml": rvx, "l64/phase.sh": PHASE})
            r = self.h.run(pkg, ["-x"], stdin="y\n")
            self.assertEqual(r.returncode, status, r.describe())
            self.assertEqual(self.phases(r), phases)
            self.assertNotIn("Collecting inventory", r.stdout)
        # nothing runs from a folder whose extraction failed
        def damage(members):
            pkgbuilder.find(members, "payload/demo_backplane_1.2.0.img").flip_crc = True
        pkg = self.package(package_xml=driver, mutate=damage,
                           files={"RVXConfig.xml": cases[0][0], "l64/phase.sh": PHASE})
        r = self.h.run(pkg, ["-x"], stdin="y\n")
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertIn("Installation Failed\n", r.stdout)
        self.assertEqual(self.phases(r), [])
        # without the feature the package is installed as usual
        pkg = self.package(package_xml=driver, files={"RVXConfig.xml": rvx_with(plugins=uninstall),
                                                      "l64/phase.sh": PHASE})
        r = self.h.run(pkg, ["-x"], stdin="y\n")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(self.phases(r), [])
        self.assertIn("The update completed successfully", r.stdout)


# The update module works until this file exists: a test ends the engine
# run only after its Ctrl-C was delivered, however slow the machine is.
RELEASE = "/var/lib/corvane/release-update"

# Runs the package with SIGINT at its default action in a new session, and
# once the update has started sends SIGINT to the package program alone or
# to its whole process group (as the terminal's Ctrl-C does) twice, then
# lets the engine finish.
INTERRUPT_DRIVER = r"""
import os, signal, subprocess, sys, time
signal.signal(signal.SIGINT, signal.SIG_DFL)
group = sys.argv[2] == "group"
release = sys.argv[3]
p = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     start_new_session=True)
p.stdin.write(b"y\n"); p.stdin.flush()
out = b""
while b"UNSTABLE!\n" not in out:
    chunk = os.read(p.stdout.fileno(), 4096)
    if not chunk:
        break
    out += chunk
for _ in range(2):
    time.sleep(0.8)
    if group:
        os.killpg(p.pid, signal.SIGINT)
    else:
        os.kill(p.pid, signal.SIGINT)
open(release, "w").close()
out += p.stdout.read()
rc = p.wait()
sys.stdout.write(out.decode(errors="replace"))
sys.stdout.write("\nDRIVER rc=%d\n" % rc)
"""


class Interrupt(InteractiveCase):
    SLOW_UPDATE = f"waitfor path={RELEASE}\nresult match=* update=0 status=0 version=1.2.0\n"

    def test_sigint_during_an_engine_run(self):
        pkg = self.package(update=self.SLOW_UPDATE)
        driver = self.h.base / "interrupt_driver.py"
        driver.write_text(INTERRUPT_DRIVER)
        os.chmod(driver, 0o644)
        for target in ("program", "group"):
            with self.subTest(target=target):
                r = self.h.run_script(f'/usr/bin/python3 {driver} "$PKG" {target} {RELEASE}', pkg=pkg)
                self.assertIn("DRIVER rc=0\n", r.stdout, r.describe())
                self.assertFalse(r.timed_out, r.describe())
                # the engine finished its work: the update result was read back
                self.assertIn("\nThe update completed successfully\n", r.stdout)
                self.assertRegex(r.stdout, r"UNSTABLE!\n\.{3,}\n")
                self.assertIn("Exit Code = 0 (Success)", self.package_log(r))

    def test_ctrl_c_on_a_terminal(self):
        """A person at a terminal: leaves the pager, presses Ctrl-C at the
        first question and answers yes, presses Ctrl-C while the dots run and
        at the reboot question, then answers no.

        Each Ctrl-C is typed once the program waits for it: the terminal
        throws away output not yet read when it delivers the signal, so a
        prompt must be read whole before. The engine works until the
        terminal has echoed the Ctrl-C of the dots."""
        pkg = self.package(update=f"waitfor path={RELEASE}\n"
                                  "result match=* update=0 status=0 reboot=1 version=1.2.0\n")
        steps = [
            (r"Page notes with 'less'|\(END\)", "q"),
            (r"Continue\? Y/N\r?\n", "\x03"),
            (None, "y\r"),
            (r"UNSTABLE!\r?\n\.\.", "\x03"),
            (r"\^C", {"touch": RELEASE}),
            (r"Would you like to reboot your system now\?\r?\n\r?\nContinue\? Y/N\r?\n", "\x03"),
            (None, "n\r"),
        ]
        r = self.h.run(pkg, [], pty=True, pty_steps=steps, timeout=120)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 2, r.describe())
        out = r.stdout.replace("\r", "")
        # the dots went on after the Ctrl-C and the engine's result was read
        self.assertRegex(out, r"UNSTABLE!\n\.{2,}\^C\.+\n\nDevice: Corvane Demo Backplane\n")
        self.assertIn("Update ready to be applied at reboot", self.package_log(r))
        self.assertIn("User choose not to reboot", self.support_log(r))
        self.assertEqual(r.calls_of("sudo"), [])


if __name__ == "__main__":
    unittest.main()
