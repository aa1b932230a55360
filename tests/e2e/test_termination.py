"""SIGTERM and SIGHUP sent to the package program during a run of the demo
package: a running engine (or extraction) is let finish, no further step
or child starts, and the run still ends through its exit tail (temporary
folder removed, lock file released). The exit status and exit line tell
what happened: the completed work's own result when the stop came too late
to prevent it (a restart the update asks for is then not started), the
failure status when the stop prevented the work; the stop request itself
is logged."""

import os
import re
import signal
import tempfile
import unittest
from pathlib import Path

import pkgharness
from e2e_setup import open_harness

LOG_DIR = "/var/log/corvane/updatepackage/log"
LOCK = "/var/log/corvane/updatepackage/.lock"
STATE = "/var/lib/corvane/demo-backplane/firmware.state"
MARKS = "/var/lib/corvane/marks"
PACKAGE_LOG_END = re.compile(
    r"Update Package finished\.  Exit code = (\d+)\n\n<<\d{4}-\d\d-\d\d \d\d:\d\d:\d\d>>\n\n\Z")

# Records each engine run; the run named by {hold} ("-i" inventory, "-u"
# update) announces itself and waits until the test lets it go on, then
# the real engine does the work.
WRAPPER = """#!/bin/sh
echo "$*" >> {marks}/engine-runs
for a in "$@"; do
  if [ "$a" = "{hold}" ]; then
    touch {marks}/engine-running
    while [ ! -e {marks}/engine-go ]; do sleep 0.05; done
  fi
done
exec ./Runvex.real "$@"
"""

# The engine's update ends with a reboot required: its execution document
# says so and its exit status is 2.
REBOOT_WRAPPER = WRAPPER.replace('exec ./Runvex.real "$@"', """./Runvex.real "$@" || exit $?
for a in "$@"; do
  if [ "$a" = "-u" ]; then
    sed -i 's|</SVMExecution>|<RebootRequired>1</RebootRequired></SVMExecution>|' update.xml
    exit 2
  fi
done""")

# A parent that ignores SIGCHLD and blocks SIGTERM: it hands both to the
# program it execs.
HOSTILE_PARENT = ('python3 -c "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); '
                  'signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM]); os.execv(sys.argv[1], sys.argv[1:])"')

# Shell text: appends the shell's own blocked and ignored signal masks to
# {file}, with builtins only (a shell blocks signals while it waits for a
# command it started).
SIGNAL_MASKS = """while read -r line; do
  case $line in SigBlk:*|SigIgn:*) echo "$line" >> {file} ;; esac
done < /proc/$$/status
"""

# Starts the package program on an input that stays open, waits for the
# held engine run, signals the package program (not the engine) and lets
# the engine go on.
SCRIPT = """
mkfifo {marks}/in
exec 3<>{marks}/in
"$PKG" {args} <&3 > {marks}/out.txt 2>&1 &
pkg=$!
while [ ! -e {marks}/engine-running ]; do
  kill -0 "$pkg" 2>/dev/null || break
  sleep 0.05
done
kill -{signal} "$pkg"
touch {marks}/engine-go
wait "$pkg"
echo "rc=$?"
"""

# The interactive update waiting at its question on an input that stays
# open: the signal must end the wait, not leave the program reading.
PROMPT_SCRIPT = """
mkfifo {marks}/in
exec 3<>{marks}/in
"$PKG" <&3 > {marks}/out.txt 2>&1 &
pkg=$!
while ! grep -q "Continue? Y/N" {marks}/out.txt; do
  kill -0 "$pkg" 2>/dev/null || break
  sleep 0.05
done
kill -TERM "$pkg"
wait "$pkg"
echo "rc=$?"
"""


# The interactive update that needs a reboot: "yes" to the update, then the
# signal while the reboot question waits.
REBOOT_PROMPT_SCRIPT = PROMPT_SCRIPT.replace('kill -TERM "$pkg"', """echo y >&3
while ! grep -q "Would you like to reboot your system now?" {marks}/out.txt; do
  kill -0 "$pkg" 2>/dev/null || break
  sleep 0.05
done
kill -TERM "$pkg\"""")

# "--extract" into a new folder; the signal arrives while the last member
# is written (the program is held still while it is sent).
EXTRACT_SCRIPT = """
"$PKG" --extract /var/lib/corvane/out > {marks}/out.txt 2>&1 &
pkg=$!
while [ ! -e /var/lib/corvane/out/zz/filler.bin ]; do
  kill -0 "$pkg" 2>/dev/null || {{ echo "ended early"; break; }}
  sleep 0.02
done
kill -STOP "$pkg" && kill -{signal} "$pkg" && kill -CONT "$pkg"
wait "$pkg"
echo "rc=$?"
"""


class Termination(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = pkgharness.demo_stage()

    def setUp(self):
        self.h = open_harness(self)
        self.tmp = Path(tempfile.mkdtemp(prefix="term-e2e-", dir=self.h.base))

    def package(self, hold, wrapper_text=WRAPPER):
        wrapper = self.tmp / f"wrapper{hold}"
        wrapper.write_text(wrapper_text.format(marks=MARKS, hold=hold))
        os.chmod(wrapper, 0o755)
        files = {"l64/Runvex.bin": wrapper, "l64/Runvex.real": self.stage / "l64" / "Runvex.bin"}
        return self.h.build_package("DemoBackplane_1.2.0.BIN", extra=files)

    def run_signalled(self, hold, signal, script=SCRIPT, args="-q", status=1, pkg=None):
        pkg = pkg or self.package(hold)
        r = self.h.run_script(script.format(marks=MARKS, signal=signal, args=args), pkg=pkg,
                              setup=lambda fs: fs.mkdir(MARKS), timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertIn(f"rc={status}\n", r.stdout, r.describe() + r.read_text(f"{MARKS}/out.txt"))
        package_log = r.read_text(f"{LOG_DIR}/DemoBackplane_1.2.0.txt")
        m = PACKAGE_LOG_END.search(package_log)
        self.assertIsNotNone(m, package_log[-600:])
        self.assertEqual(m.group(1), str(status))
        message = {0: "Exit Code = 0 (Success)", 1: "Exit Code = 1 (Failure)",
                   2: "Exit Code = 2 (Reboot required)"}[status]
        number = {"TERM": 15, "HUP": 1}[signal]
        # the stop request, then the exit line of what the run reached
        self.assertIn(f"Stop request received (signal {number})\n\n{message}\n\n", package_log)
        support = r.read_text(f"{LOG_DIR}/support/DemoBackplane_1.2.0.log")
        self.assertIn(f"main() - Stopped by signal {number}; internal code {status} stands", support)
        self.assertEqual(r.files("/tmp"), [], "the temporary folder must be removed")
        self.assertFalse(r.exists(LOCK), "the lock file must be released")
        self.assertEqual([p for p in r.files("/var/log/corvane") if p.endswith("_debug_log.txt")], [])
        self.assertEqual([c for c in r.calls if c.name in ("sudo", "shutdown", "reboot")], [])
        runs = r.read_text(f"{MARKS}/engine-runs").splitlines() if r.exists(f"{MARKS}/engine-runs") else []
        return r, runs, support

    def installed(self, r):
        if not r.exists(STATE):
            return None
        m = re.search(r"^version=(.*)$", r.read_text(STATE), re.M)
        return m.group(1) if m else None

    def test_signal_during_the_update_reports_the_update(self):
        for signal in ("TERM", "HUP"):
            with self.subTest(signal):
                r, runs, _ = self.run_signalled("-u", signal, status=0)
                self.assertEqual(len(runs), 2, runs)
                self.assertIn("-u", runs[1].split())
                # the engine was not cut short: the backplane holds the new firmware
                self.assertEqual(self.installed(r), "1.2.0")
                self.assertIn("Execution completed successfully.\n", r.read_text(f"{MARKS}/out.txt"))

    def test_signals_the_parent_handed_down_change_nothing(self):
        # Started with SIGCHLD ignored and SIGTERM blocked: the run waits
        # for its engine runs and updates, the stop request during the
        # update is seen, and each engine run starts with nothing blocked
        # and every signal's default action (but SIGINT and SIGQUIT, which
        # a script's background job ignores and hands on).
        wrapper = WRAPPER.replace('>> {marks}/engine-runs\n', '>> {marks}/engine-runs\n'
                                  + SIGNAL_MASKS.format(file="{marks}/engine-signals"))
        pkg = self.package("-u", wrapper)
        script = SCRIPT.replace('"$PKG" {args}', HOSTILE_PARENT + ' "$PKG" {args}')
        r, runs, _ = self.run_signalled("-u", "TERM", script, status=0, pkg=pkg)
        self.assertEqual(len(runs), 2, runs)
        self.assertEqual(self.installed(r), "1.2.0")
        masks = [line.split(":\t") for line in r.read_text(f"{MARKS}/engine-signals").splitlines()]
        self.assertEqual([name for name, _ in masks], ["SigBlk", "SigIgn"] * 2, masks)
        for name, mask in masks:
            kept = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGQUIT - 1)) if name == "SigIgn" else 0
            self.assertEqual(int(mask, 16) & ~kept, 0, masks)

    def test_stop_after_an_update_that_needs_a_reboot_keeps_its_status(self):
        # The stop came too late to prevent the update; it prevents the
        # restart, silent "-r" and the interactive question alike, and the
        # update's own status (reboot required) stands.
        for args, hold, script in (("-q -r", "-u", SCRIPT), ("", "none", REBOOT_PROMPT_SCRIPT)):
            with self.subTest(args=args):
                pkg = self.package(hold, REBOOT_WRAPPER)
                r, runs, support = self.run_signalled(hold, "TERM", script, args=args, status=2, pkg=pkg)
                self.assertEqual(len(runs), 2, runs)
                self.assertEqual(self.installed(r), "1.2.0")
                self.assertNotIn("Restart Failed", r.read_text(f"{MARKS}/out.txt") + support)

    def test_signal_during_the_extraction_reports_the_extraction(self):
        # a last member that takes a while to unpack; the signal arrives
        # once that member is being written
        filler = self.tmp / "filler.bin"
        filler.write_bytes(os.urandom(12 << 20))
        pkg = self.h.build_package("DemoBackplane_1.2.0.BIN", extra={"zz/filler.bin": filler},
                                   collect={"methods": {"zz/filler.bin": "bzip2"}})
        r, runs, _ = self.run_signalled(None, "TERM", EXTRACT_SCRIPT, pkg=pkg, status=0)
        self.assertNotIn("ended early", r.stdout)
        self.assertEqual(runs, [])
        self.assertIn("Successfully extracted to /var/lib/corvane/out\n", r.read_text(f"{MARKS}/out.txt"))
        self.assertEqual(r.read("/var/lib/corvane/out/zz/filler.bin"), filler.read_bytes())

    def test_signal_during_the_inventory_starts_no_update(self):
        r, runs, support = self.run_signalled("-i", "TERM")
        self.assertEqual(len(runs), 1, runs)
        self.assertIn("-i", runs[0].split())
        self.assertIsNone(self.installed(r), "the update must not have started")
        self.assertIn("The package program is stopping; not starting Runvex.bin", support)

    def test_signal_during_the_interactive_inventory_asks_nothing(self):
        r, runs, _ = self.run_signalled("-i", "HUP", args="")
        self.assertEqual(len(runs), 1, runs)
        self.assertIsNone(self.installed(r), "the update must not have started")

    def test_signal_at_the_interactive_question_ends_the_wait(self):
        r, runs, _ = self.run_signalled("none", "TERM", PROMPT_SCRIPT)
        self.assertEqual(len(runs), 1, runs)
        self.assertIn("-i", runs[0].split())
        self.assertIsNone(self.installed(r), "the update must not have started")
        self.assertIn("Continue? Y/N", r.read_text(f"{MARKS}/out.txt"))


if __name__ == "__main__":
    unittest.main()
