"""SIGTERM and SIGHUP sent to the package program during a run of the demo
package: a running engine (or extraction) is let finish, no further step
or child starts, and the run still ends through its exit tail (temporary
folder removed, lock file released). The exit status and exit line tell
what happened: the completed work's own result when the stop came too late
to prevent it (a restart the update asks for is then not started), the
failure status when the stop prevented the work. The console's last line,
the package log and the support log say that the run stopped on a stop
request, which signal, after which step (or at which question), and what
the request kept from starting; a step it kept from starting is never told
as a failure. The console (and the logs) name the request as it arrives,
once, while the step under way still runs; a console that takes no text
when it arrives (a full pipe) loses no line."""

import errno
import os
import re
import shutil
import signal
import tempfile
import unittest
from pathlib import Path

import pkgbuilder
import pkgharness
import stuck_fuse
import target_server
import test_interactive
from e2e_setup import open_harness

LOG_DIR = "/var/log/corvane/updatepackage/log"
LOCK = "/var/log/corvane/updatepackage/.lock"
STATE = "/var/lib/corvane/demo-backplane/firmware.state"
MARKS = "/var/lib/corvane/marks"
# How long the kernel keeps what a stalled file system told it (longer than
# any run here): a stat of /tmp is answered, a lookup of a fresh name waits.
KEEP = 120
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

# SCRIPT, with the held step let go on only once the console has named the
# stop (or a bound far beyond any load has passed): "told while held" says
# the console named it while the step was still held.
TOLD_SCRIPT = SCRIPT.replace('kill -{signal} "$pkg"\n', """kill -{signal} "$pkg"
i=0
while ! grep -q "A stop request was received" {marks}/out.txt && [ $i -lt 1200 ]; do
  sleep 0.05
  i=$((i + 1))
done
grep -q "A stop request was received" {marks}/out.txt && echo "told while held"
""")

# The console a full pipe: the run's standard output is a FIFO that no one
# reads while the inventory is held; the test fills it, lets the inventory
# end, and once the run's next console write waits, signals the run. Only
# once the signal was taken (no longer pending) does a reader drain the
# pipe ({marks}/out.txt: what the console got, the filling left out).
FILL = ("import os\n"
        "fd = os.open('{marks}/console', os.O_WRONLY | os.O_NONBLOCK)\n"
        "for size in (4096, 1):\n"
        "    try:\n"
        "        while True: os.write(fd, bytes(size))\n"
        "    except BlockingIOError: pass\n")
FULL_PIPE_SCRIPT = """
mkfifo {marks}/in {marks}/console
exec 3<>{marks}/in
exec 4<>{marks}/console
"$PKG" {args} <&3 > {marks}/console 2> {marks}/err.txt &
pkg=$!
while [ ! -e {marks}/engine-running ]; do
  kill -0 "$pkg" 2>/dev/null || break
  sleep 0.05
done
python3 - <<'FILL'
""" + FILL + """FILL
touch {marks}/engine-go
i=0
while ! grep -q '^1 0x1 ' /proc/$pkg/syscall 2>/dev/null && [ $i -lt 1200 ]; do
  sleep 0.05
  i=$((i + 1))
done
grep -q '^1 0x1 ' /proc/$pkg/syscall && echo "console write waits"
kill -{signal} "$pkg"
i=0
while grep -E '^(SigPnd|ShdPnd):' /proc/$pkg/status 2>/dev/null | grep -qv ':[[:space:]]*0*$' && [ $i -lt 1200 ]; do
  sleep 0.05
  i=$((i + 1))
done
exec 5< {marks}/console
cat <&5 > {marks}/out.raw 4>&- 5<&- &
reader=$!
exec 4>&- 5<&-
wait "$pkg"
echo "rc=$?"
i=0
while kill -0 "$reader" 2>/dev/null && [ $i -lt 1200 ]; do
  sleep 0.05
  i=$((i + 1))
done
kill -0 "$reader" 2>/dev/null && echo "the console's pipe never ended" && kill "$reader"
tr -d '\\000' < {marks}/out.raw > {marks}/out.txt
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

# The run unpacks its payload (into its temporary folder, or the folder of
# "--extract /var/lib/corvane/out"); the signal arrives while the last
# member is written (the program is held still while it is sent).
UNPACKING_SCRIPT = """
mkfifo {marks}/in
exec 3<>{marks}/in
"$PKG" {args} <&3 > {marks}/out.txt 2>&1 &
pkg=$!
while ! ls /tmp/*/zz/filler.bin /var/lib/corvane/out/zz/filler.bin 2>/dev/null | grep -q .; do
  kill -0 "$pkg" 2>/dev/null || {{ echo "ended early"; break; }}
  sleep 0.02
done
kill -STOP "$pkg" && kill -{signal} "$pkg" && kill -CONT "$pkg"
wait "$pkg"
echo "rc=$?"
"""

# A held post-install command: with {marks}/hold-post it announces itself
# as the held engine run does and waits until the test lets it go on.
HELD_POST = """#!/bin/sh
touch {marks}/post-started
if [ -e {marks}/hold-post ]; then
  touch {marks}/engine-running
  while [ ! -e {marks}/engine-go ]; do sleep 0.05; done
fi
touch {marks}/post-finished
"""

# The run asks whether /tmp answers before anything else (its file system
# has stopped answering, as a network mount whose server is gone): the
# signal arrives while the run waits for the child that asks.
MOUNT_QUESTION_SCRIPT = """
mkdir -p /tmp && stuck /tmp {keep} ''
"$PKG" {args} > {marks}/out.txt 2>&1 &
pkg=$!
i=0
while [ -z "$(cat /proc/$pkg/task/*/children 2>/dev/null)" ] && [ $i -lt 2400 ]; do
  kill -0 "$pkg" 2>/dev/null || {{ echo "ended early"; break; }}
  sleep 0.05
  i=$((i + 1))
done
kill -{signal} "$pkg"
wait "$pkg"
echo "rc=$?"
"""

def notice_line(signal):
    """The console's line as a stop request (TERM or HUP) arrives."""
    name = {"TERM": "signal 15, SIGTERM", "HUP": "signal 1, SIGHUP"}[signal]
    return f"A stop request was received ({name}): the step under way finishes first, and the run stops after it."


class Termination(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = pkgharness.demo_stage()

    def setUp(self):
        self.h = open_harness(self)
        self.tmp = Path(tempfile.mkdtemp(prefix="term-e2e-", dir=self.h.base))

    def package(self, hold, wrapper_text=WRAPPER, files=None, extra=None, collect=None):
        """The demo package whose engine is held at the run named by hold;
        files adds members {name: text}, extra {name: host file}."""
        wrapper = self.tmp / f"wrapper{hold}"
        wrapper.write_text(wrapper_text.format(marks=MARKS, hold=hold))
        os.chmod(wrapper, 0o755)
        members = {"l64/Runvex.bin": wrapper, "l64/Runvex.real": self.stage / "l64" / "Runvex.bin", **(extra or {})}
        for name, text in (files or {}).items():
            path = self.tmp / name.replace("/", "_")
            path.write_text(text)
            os.chmod(path, 0o755)
            members[name] = path
        return self.h.build_package("DemoBackplane_1.2.0.BIN", extra=members, collect=collect)

    def filler(self):
        """A last member that takes a while to unpack."""
        filler = self.tmp / "filler.bin"
        filler.write_bytes(os.urandom(12 << 20))
        return {"extra": {"zz/filler.bin": filler}, "collect": {"methods": {"zz/filler.bin": "bzip2"}}}

    def run_signalled(self, hold, signal, script=SCRIPT, args="-q", status=1, pkg=None, console=None,
                      setup=lambda fs: None, timeout=180):
        """Runs the script that signals the package program; checks the exit
        status, the logs' lines of the stop and, where console is given, that
        it is the console's last line and stands in the package log before
        the stop request's own line."""
        pkg = pkg or self.package(hold)
        r = self.h.run_script(script.format(marks=MARKS, signal=signal, args=args, keep=KEEP), pkg=pkg,
                              setup=lambda fs: (fs.mkdir(MARKS), setup(fs)), timeout=timeout)
        self.assertFalse(r.timed_out, r.describe())
        out = r.read_text(f"{MARKS}/out.txt")
        self.assertIn(f"rc={status}\n", r.stdout, r.describe() + out)
        package_log = r.read_text(f"{LOG_DIR}/DemoBackplane_1.2.0.txt")
        m = PACKAGE_LOG_END.search(package_log)
        self.assertIsNotNone(m, package_log[-600:])
        self.assertEqual(m.group(1), str(status))
        message = {0: "Exit Code = 0 (Success)", 1: "Exit Code = 1 (Failure)",
                   2: "Exit Code = 2 (Reboot required)",
                   20: "Exit Code = 20 (Update is successful. PostInstall failed)"}[status]
        number = {"TERM": 15, "HUP": 1}[signal]
        # the stop request, then the exit line of what the run reached
        self.assertIn(f"Stop request received (signal {number})\n\n{message}\n\n", package_log)
        support = r.read_text(f"{LOG_DIR}/support/DemoBackplane_1.2.0.log")
        self.assertIn(f"main() - Stopped by signal {number}; internal code {status} stands", support)
        if console is not None:
            self.assertTrue(out.endswith(console + "\n"), out)
            self.assertIn(f"{console}\n\nStop request received (signal {number})\n\n", package_log)
            self.assertIn(console, support)
            # the stop was told as it came, once, on a line of its own
            notice = notice_line(signal)
            self.assertEqual(out.count(notice), 1, out)
            self.assertIn(f"\n{notice}\n", "\n" + out)
            self.assertLess(out.index(notice), out.rindex(console), out)
            self.assertEqual(package_log.count(f"{notice}\n\n"), 1, package_log[-2000:])
            self.assertLess(package_log.index(notice), package_log.rindex(console))
            self.assertIn(notice, support)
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
        for stop, name in (("TERM", "signal 15, SIGTERM"), ("HUP", "signal 1, SIGHUP")):
            with self.subTest(stop):
                r, runs, _ = self.run_signalled("-u", stop, status=0,
                                                console=f"The run stopped on a stop request ({name}) after the update.")
                self.assertEqual(len(runs), 2, runs)
                self.assertIn("-u", runs[1].split())
                # the engine was not cut short: the backplane holds the new firmware
                self.assertEqual(self.installed(r), "1.2.0")
                self.assertIn("Execution completed successfully.\n", r.read_text(f"{MARKS}/out.txt"))

    def test_the_console_names_the_stop_while_the_step_is_held(self):
        # The step under way (the engine's update, a post-install command)
        # is held until the console has named the stop: the operator hears
        # of it at once, not when the step ends, and the step still
        # finishes.
        post = {"RVXConfig.xml": test_interactive.rvx_with(plugins=POST_PLUGIN),
                "l64/post.sh": HELD_POST.format(marks=MARKS)}
        stopped = "The run stopped on a stop request"
        cases = (  # name, held, signal, status, console's last line
            ("update", "-u", "TERM", 0,
             f"{stopped} (signal 15, SIGTERM) after the update; the post-install command was not started."),
            ("update, hang-up", "-u", "HUP", 0,
             f"{stopped} (signal 1, SIGHUP) after the update; the post-install command was not started."),
            ("post-install", "post", "TERM", 0, f"{stopped} (signal 15, SIGTERM) after the post-install command."),
        )
        for name, held, stop, status, console in cases:
            with self.subTest(name):
                pkg = self.package("none" if held == "post" else held, files=post)
                setup = (lambda fs: fs.write(f"{MARKS}/hold-post", "")) if held == "post" else (lambda fs: None)
                r, runs, _ = self.run_signalled(held, stop, TOLD_SCRIPT, status=status, pkg=pkg, console=console,
                                                setup=setup)
                self.assertIn("told while held\n", r.stdout, r.describe())
                out = r.read_text(f"{MARKS}/out.txt")
                self.assertLess(out.index(notice_line(stop)), out.index("Execution completed successfully."), out)
                self.assertEqual(self.installed(r), "1.2.0")
                self.assertEqual(r.exists(f"{MARKS}/post-finished"), held == "post")

    def test_a_stop_while_the_console_is_a_full_pipe_loses_no_line(self):
        # The run's console write waits on a full pipe when the stop
        # arrives: the write is finished, not taken as the console's end,
        # and every later line (the notice of the stop, the run's last
        # line) comes once the pipe is read.
        r, runs, _ = self.run_signalled("-i", "TERM", FULL_PIPE_SCRIPT, timeout=300, console=(
            "The run stopped on a stop request (signal 15, SIGTERM) after the inventory; the update was not "
            "started."))
        self.assertIn("console write waits\n", r.stdout, r.describe())
        # every line of the run, the notice of the stop where it came
        out = r.read_text(f"{MARKS}/out.txt").splitlines()
        self.assertEqual([line for line in out if line != notice_line("TERM")], [
            "Collecting inventory...",
            "Running validation...",
            " The version of this Update Package is newer than the currently installed version. ",
            "   Software application name: Corvane Demo Backplane ",
            "   Package version: 1.2.0 ",
            "   Installed version: 1.1.0",
            "The run stopped on a stop request (signal 15, SIGTERM) after the inventory; the update was not "
            "started.",
        ], out)
        self.assertIsNone(self.installed(r), "the update must not have started")

    def test_signals_the_parent_handed_down_change_nothing(self):
        # Started with SIGCHLD ignored and SIGTERM blocked: the run waits
        # for its engine runs and updates, the stop request during the
        # update is seen, and each engine run starts with every signal's
        # default action (but SIGINT and SIGQUIT, which a script's
        # background job ignores and hands on) and nothing blocked: the
        # wrapper that records them bears the engine's name but not its
        # mark, so it starts as every child does (only the real engine
        # starts with SIGTERM and SIGHUP blocked until it has shielded
        # itself).
        wrapper = WRAPPER.replace('>> {marks}/engine-runs\n', '>> {marks}/engine-runs\n'
                                  + SIGNAL_MASKS.format(file="{marks}/engine-signals"))
        pkg = self.package("-u", wrapper)
        script = SCRIPT.replace('"$PKG" {args}', HOSTILE_PARENT + ' "$PKG" {args}')
        r, runs, _ = self.run_signalled("-u", "TERM", script, status=0, pkg=pkg, console=(
            "The run stopped on a stop request (signal 15, SIGTERM) after the update."))
        self.assertEqual(len(runs), 2, runs)
        self.assertEqual(self.installed(r), "1.2.0")
        masks = [line.split(":\t") for line in r.read_text(f"{MARKS}/engine-signals").splitlines()]
        self.assertEqual([name for name, _ in masks], ["SigBlk", "SigIgn"] * 2, masks)
        interrupts = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGQUIT - 1))
        stops = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGTERM - 1))
        for name, mask in masks:
            # SIGTERM and SIGHUP neither blocked nor ignored
            self.assertEqual(int(mask, 16) & ~interrupts & stops, 0, masks)
            self.assertEqual(int(mask, 16) & ~interrupts, 0, masks)

    def test_stop_after_an_update_that_needs_a_reboot_keeps_its_status(self):
        # The stop came too late to prevent the update; it prevents the
        # restart, silent "-r" and the interactive question alike, and the
        # update's own status (reboot required) stands.
        stopped = "The run stopped on a stop request (signal 15, SIGTERM)"
        cases = (
            ("-q -r", "-u", SCRIPT, f"{stopped} after the update; the reboot was not started."),
            ("", "none", REBOOT_PROMPT_SCRIPT, f'{stopped} at the question "Would you like to reboot your system '
                                               'now?"; the reboot was not started.'),
        )
        for args, hold, script, console in cases:
            with self.subTest(args=args):
                pkg = self.package(hold, REBOOT_WRAPPER)
                r, runs, support = self.run_signalled(hold, "TERM", script, args=args, status=2, pkg=pkg,
                                                      console=console)
                self.assertEqual(len(runs), 2, runs)
                self.assertEqual(self.installed(r), "1.2.0")
                self.assertNotIn("Restart Failed", r.read_text(f"{MARKS}/out.txt") + support)

    def test_signal_during_the_extraction_reports_the_extraction(self):
        # a last member that takes a while to unpack; the signal arrives
        # once that member is being written
        filler = self.filler()
        pkg = self.h.build_package("DemoBackplane_1.2.0.BIN", **filler)
        r, runs, _ = self.run_signalled(None, "TERM", UNPACKING_SCRIPT, args="--extract /var/lib/corvane/out",
                                        pkg=pkg, status=0, console=(
            "The run stopped on a stop request (signal 15, SIGTERM) after the extraction of the payload."))
        self.assertNotIn("ended early", r.stdout)
        self.assertEqual(runs, [])
        self.assertIn("Successfully extracted to /var/lib/corvane/out\n", r.read_text(f"{MARKS}/out.txt"))
        self.assertEqual(r.read("/var/lib/corvane/out/zz/filler.bin"), filler["extra"]["zz/filler.bin"].read_bytes())

    def test_signal_during_the_inventory_starts_no_update(self):
        r, runs, support = self.run_signalled("-i", "TERM", console=(
            "The run stopped on a stop request (signal 15, SIGTERM) after the inventory; the update was not "
            "started."))
        self.assertEqual(len(runs), 1, runs)
        self.assertIn("-i", runs[0].split())
        self.assertIsNone(self.installed(r), "the update must not have started")
        out = r.read_text(f"{MARKS}/out.txt")
        for false_line in ("Executing update...", "Update execution failed"):
            self.assertNotIn(false_line, out)
        self.assertNotIn("Update execution failed", support)

    def test_signal_during_the_interactive_inventory_asks_nothing(self):
        r, runs, _ = self.run_signalled("-i", "HUP", args="", console=(
            "The run stopped on a stop request (signal 1, SIGHUP) after the inventory; the update was not started."))
        self.assertEqual(len(runs), 1, runs)
        self.assertIsNone(self.installed(r), "the update must not have started")
        self.assertNotIn("Continue? Y/N", r.read_text(f"{MARKS}/out.txt"))

    def test_signal_at_the_interactive_question_ends_the_wait(self):
        r, runs, _ = self.run_signalled("none", "TERM", PROMPT_SCRIPT, console=(
            'The run stopped on a stop request (signal 15, SIGTERM) at the question "Continue? Y/N"; the update '
            "was not started."))
        self.assertEqual(len(runs), 1, runs)
        self.assertIn("-i", runs[0].split())
        self.assertIsNone(self.installed(r), "the update must not have started")
        self.assertIn("Continue? Y/N", r.read_text(f"{MARKS}/out.txt"))

    def test_the_console_names_the_stop_and_what_it_kept_from_starting(self):
        # Before the update (the payload being unpacked into the temporary
        # folder, the inventory), and after it (a post-install command
        # after the update, or the signal during that command): the
        # console's last line names the stop and each step it kept from
        # starting; no step it kept is told as failed, and the exit status
        # is the one a step not started gives (20 for a post-install
        # command not started after a good update with --stoponfailure).
        stopped = "The run stopped on a stop request (signal 15, SIGTERM)"
        unpacking = f"{stopped} after the extraction of the payload; "
        post = {"RVXConfig.xml": test_interactive.rvx_with(plugins=POST_PLUGIN),
                "l64/post.sh": HELD_POST.format(marks=MARKS)}
        hold_post = lambda fs: fs.write(f"{MARKS}/hold-post", "")
        cases = (  # name, arguments, held (engine run, "unpacking" or "post"), status, console's last line
            ("unpacking, silent", "-q", "unpacking", 1, unpacking + "the inventory and the update were not started."),
            ("unpacking, interactive", "", "unpacking", 1,
             unpacking + "the inventory and the update were not started."),
            ("unpacking, check", "-c", "unpacking", 1, unpacking + "the inventory was not started."),
            ("inventory, check", "-c", "-i", 0, f"{stopped} after the inventory."),
            ("update, post-install", "-q", "-u", 0,
             f"{stopped} after the update; the post-install command was not started."),
            ("update, post-install, --stoponfailure", "-q --stoponfailure", "-u", 20,
             f"{stopped} after the update; the post-install command was not started."),
            ("post-install", "-q", "post", 0, f"{stopped} after the post-install command."),
            ("post-install, --stoponfailure", "-q --stoponfailure", "post", 0,
             f"{stopped} after the post-install command."),
        )
        unpacking_pkg = None  # one package for the three runs held while it is unpacked
        for name, args, held, status, console in cases:
            with self.subTest(name):
                if held == "unpacking":
                    unpacking_pkg = unpacking_pkg or self.package("none", **self.filler())
                    pkg, script, setup = unpacking_pkg, UNPACKING_SCRIPT, lambda fs: None
                else:
                    pkg = self.package("none" if held == "post" else held, files=post)
                    script, setup = SCRIPT, (hold_post if held == "post" else lambda fs: None)
                r, runs, support = self.run_signalled(held, "TERM", script, args=args, status=status, pkg=pkg,
                                                      console=console, setup=setup)
                out = r.read_text(f"{MARKS}/out.txt")
                self.assertNotIn("ended early", r.stdout)
                for false_line in ("Inventory collection failed", "Update execution failed",
                                   "PostInstall command failed", "Postinstall failed"):
                    self.assertNotIn(false_line, out)
                    self.assertNotIn(false_line, support)
                self.assertEqual(len(runs), {"unpacking": 0, "-i": 1}.get(held, 2), runs)
                self.assertEqual(r.exists(f"{MARKS}/post-finished"), held == "post")
                if held in ("-u", "post"):
                    self.assertEqual(self.installed(r), "1.2.0")

    def test_signal_while_the_run_asks_whether_tmp_answers(self):
        # /tmp has stopped answering: the run asks it at its start, by a
        # child that waits in vain; the signal arrives meanwhile. The run
        # waits its ten seconds for the answer, then starts nothing and
        # says so.
        r, runs, support = self.run_during_the_tmp_question("-q", (
            "The run stopped on a stop request (signal 15, SIGTERM) after the checks at the start; the update was "
            "not started."))
        self.assertEqual(runs, [])
        self.assertIn("remove_folders_of_ended_runs() - Passed /tmp: the file system mounted at /tmp does not "
                      "answer\n", support)

    def test_signal_during_the_start_checks_keeps_the_extraction_of_extract_from_starting(self):
        # "--extract" has no flow that asks again before it unpacks: the
        # check before the road's first step keeps the payload packed.
        r, runs, _ = self.run_during_the_tmp_question("--extract /var/lib/corvane/out", (
            "The run stopped on a stop request (signal 15, SIGTERM) after the checks at the start; the extraction "
            "of the payload was not started."))
        self.assertEqual(runs, [])
        self.assertNotIn("Successfully extracted", r.read_text(f"{MARKS}/out.txt"))
        self.assertEqual(r.files("/var/lib/corvane/out"), [])

    def run_during_the_tmp_question(self, args, console):
        """The signal arrives while the run asks whether /tmp answers, a
        FUSE file system that has stopped answering."""
        if not os.path.exists("/dev/fuse"):
            self.skipTest("FUSE is not available")
        fuse = stuck_fuse.cleanup_trap(MARKS) + stuck_fuse.shell_function(MARKS)
        script = fuse.replace("{", "{{").replace("}", "}}") + MOUNT_QUESTION_SCRIPT
        r, runs, support = self.run_signalled("none", "TERM", script, args=args, status=1, console=console)
        self.assertNotIn("ended early", r.stdout)
        self.assertFalse(r.exists(f"{MARKS}/no-fuse"), r.describe())
        return r, runs, support


# Held steps: the engine's update module records its call (calls.log in
# the run's folder) and waits for RELEASE_UPDATE; the post-install command
# records that it started, waits for RELEASE_POST and records that it ran
# to its end.
RELEASE_UPDATE = f"{MARKS}/release-update"
RELEASE_POST = f"{MARKS}/release-post"
POST_INSTALL = f"""#!/bin/sh
touch {MARKS}/post-started
i=0
while [ ! -e {RELEASE_POST} ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i + 1)); done
touch {MARKS}/post-finished
"""
POST_PLUGIN = ('<Plugin type="5" description="PostInstall" timeout="600">'
               "<CliToStdout><Command>post.sh</Command></CliToStdout></Plugin>")

# An interactive shell on a terminal (a pty) types the command line, waits
# until the held step runs (the pager: until it shows the notes), then
# hangs the terminal up (closes its master side): the shell is sent SIGHUP
# and sends it on to its jobs. With "suspend" the job is stopped first
# (Ctrl-Z), and the shell ends its stopped job as it goes (SIGTERM or
# SIGHUP, and SIGCONT). Once the shell ended, the step is let go on, and
# the driver, the subreaper of everything the shell started, waits for
# every process to end and prints the package program's status ("pkg=N",
# or "pkg=-SIG" when a signal ended it).
HANGUP_DRIVER = r"""
import ctypes, os, pty, select, sys, time
command, held, release, pkg, suspend = sys.argv[1:6]
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
deadline = time.monotonic() + 240
shell, master = pty.fork()
if shell == 0:
    os.environ["TERM"] = "xterm"  # a terminal the pager can page on
    os.execv("/bin/bash", ["bash", "--norc", "--noprofile", "-i"])
os.write(master, command.encode() + b"\n")

def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""

def held_step_runs():
    if held == "update":  # the update module records its call
        return any(b" update " in read(os.path.join(top, "calls.log"))
                   for top, _, files in os.walk("/tmp") if "calls.log" in files)
    if held == "pager":  # less shows the notes with its prompt
        return b"Page notes with 'less'" in out
    return os.path.exists(held)

def state(pid):
    return read(f"/proc/{pid}/stat").rpartition(b") ")[2][:1]

out = b""
while not held_step_runs() and time.monotonic() < deadline:
    if select.select([master], [], [], 0.05)[0]:
        out += os.read(master, 65536)
program = [int(p) for p in os.listdir("/proc")
           if p.isdigit() and read(f"/proc/{p}/cmdline").split(b"\0")[0] == pkg.encode()]
print("held" if held_step_runs() else "never-held", "programs=%d" % len(program))
if suspend == "suspend":
    os.write(master, b"\x1a")  # Ctrl-Z: the job stops
    while program and state(program[0]) != b"T" and time.monotonic() < deadline:
        time.sleep(0.02)
    print("suspended" if program and state(program[0]) == b"T" else "not-suspended")
os.close(master)  # the hang-up
statuses = {}
while time.monotonic() < deadline:
    try:
        pid, status = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        break
    if pid == 0:
        time.sleep(0.05)
        continue
    statuses[pid] = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
    if pid == shell:
        # the shell sent SIGHUP to its jobs before it ended, the kernel to
        # the terminal's foreground group as it ended
        open(release, "w").close()
else:
    print("not-ended")
for pid in program:
    print("pkg=%s" % statuses.get(pid))
sys.stdout.write(out.decode(errors="replace"))
"""


class HangUp(test_interactive.InteractiveCase):
    """A terminal that hangs up (an SSH session that drops) while a child of
    the package program runs: the child runs to its end. A run started by
    nohup runs to its end; a run in the foreground stops after the step, as
    a stop request does, and says so."""

    def test_hang_up_of_the_terminal(self):
        pkg = self.package(update=f"waitfor path={RELEASE_UPDATE}\n"
                                  "result match=* update=0 status=0 version=1.2.0\n",
                           files={"RVXConfig.xml": test_interactive.rvx_with(plugins=POST_PLUGIN),
                                  "l64/post.sh": POST_INSTALL})
        driver = self.h.base / "hangup_driver.py"
        driver.write_text(HANGUP_DRIVER)
        cases = (  # the command line, the held step, Ctrl-Z first
            ('nohup "$PKG" -q -f &', "update", False),
            ('nohup "$PKG" -q -f &', "post-install", False),
            ('"$PKG" -q -f', "update", False),
            ('"$PKG" -q -f', "post-install", False),
            ('"$PKG" -q -f', "update", True),
        )
        for command, step, suspend in cases:
            with self.subTest(command=command, step=step, suspend=suspend):
                nohup = command.startswith("nohup")
                held, release, other = (("update", RELEASE_UPDATE, RELEASE_POST) if step == "update"
                                        else (f"{MARKS}/post-started", RELEASE_POST, RELEASE_UPDATE))
                r = self.run_driver(pkg, driver, command, held, release, suspend, other)
                self.assertIn("pkg=0\n", r.stdout, r.describe())
                support = self.support_log(r)
                package_log = self.package_log(r)
                self.assertIn("Update Command : status : exit status: 0", support)
                self.assertIn("Exit Code = 0 (Success)", package_log)
                if nohup:
                    # SIGHUP stays ignored: no stop, every step runs
                    self.assertNotIn("Stop request received", package_log)
                    self.assertTrue(r.exists(f"{MARKS}/post-finished"))
                    self.assertIn("Postinstall Command : status : exit status: 0", support)
                else:
                    # a hang-up asks with SIGHUP; the shell ends a stopped
                    # job (Ctrl-Z) with SIGTERM or SIGHUP, whichever comes
                    # first (the console hung up with the terminal)
                    where = ("after the update; the post-install command was not started" if step == "update"
                             else "after the post-install command")
                    m = re.search(r"The run stopped on a stop request \(signal (1, SIGHUP|15, SIGTERM)\) (.*)\.\n\n"
                                  r"Stop request received \(signal (\d+)\)\n\nExit Code = 0 \(Success\)", package_log)
                    self.assertIsNotNone(m, package_log[-1500:])
                    self.assertEqual(m.group(2), where)
                    self.assertEqual(m.group(1).split(",")[0], m.group(3))
                    if not suspend:
                        self.assertEqual(m.group(3), "1")
                    self.assertIn(f"main() - Stopped by signal {m.group(3)}; internal code 0 stands", support)
                    # the held step ran to its end, none started after it
                    self.assertEqual(r.exists(f"{MARKS}/post-finished"), step == "post-install")
                    self.assertEqual(r.exists(f"{MARKS}/post-started"), step == "post-install")
                self.assertEqual(self.temp_folders(r), [])

    def test_hang_up_while_the_pager_shows_the_release_notes(self):
        # less shows the notes in the run's own process group, the
        # terminal's foreground job, and ends when the terminal hangs up;
        # the shell passes the hang-up on to that job. The run stops before
        # its first engine run.
        driver = self.h.base / "hangup_driver.py"
        driver.write_text(HANGUP_DRIVER)
        r = self.run_driver(self.package(), driver, '"$PKG"', "pager", f"{MARKS}/unused", False, RELEASE_UPDATE)
        self.assertIn("pkg=1\n", r.stdout, r.describe())
        self.assertIn("Stop request received (signal 1)\n\nExit Code = 1 (Failure)", self.package_log(r))
        # no engine run went to its end
        self.assertNotIn("Inventory Command : status : exit status", self.support_log(r))
        self.assertEqual(self.temp_folders(r), [])

    def run_driver(self, pkg, driver, command, held, release, suspend, other):
        r = self.h.run_script(f"/usr/bin/python3 {driver} '{command}' {held} {release} \"$PKG\" "
                              f"{'suspend' if suspend else 'no'}",
                              pkg=pkg, timeout=300, setup=lambda fs: fs.write(other, ""))
        self.assertFalse(r.timed_out, r.describe())
        self.assertIn("held programs=1\n", r.stdout, r.describe())
        self.assertNotIn("not-ended", r.stdout, r.describe())
        if suspend:
            self.assertIn("programs=1\nsuspended\n", r.stdout, r.describe())
        return r

# The steps a group stop is sent during, each held until the test lets it
# go on: the engine's inventory and update (the test modules wait inside
# the engine), the post-install command, and a host tool (the harness's
# modprobe, which the run starts through "sh -c" to load ipmi_msghandler,
# on a machine with no IPMI module loaded). Each: shell text that is true
# once the step is under way, and the file that lets it go on.
STEPS = {
    "inventory": (f"[ -e {MARKS}/held-inventory ]", f"{MARKS}/release-inventory"),
    "update": (f"[ -e {MARKS}/held-update ]", f"{MARKS}/release-update"),
    "post-install": (f"[ -e {MARKS}/post-started ]", RELEASE_POST),
    "host tool": ("grep -q '\"name\": \"modprobe\"' \"$RECORD\"", f"{MARKS}/release-modprobe"),
}

# How SIGTERM reaches the run, each as: how the package program is started
# (on an input that stays open), how its process is found, and how the
# signal is sent once the held step is under way.
STOP_FORMS = {
    # timeout(1) puts itself and the program into a process group of its own
    # and sends the signal to that group when its time is out. It is held
    # still from the program's start until the step is under way (its
    # alarm waits meanwhile), so that its 2 s end inside the step however
    # slow the machine; it ignores SIGTERM as it sends it to its group, and
    # SIGCONT once that is done.
    "timeout 2": ('timeout 2 "$PKG" -q -f',
                  'n=0\n'
                  'until pkg=$(pgrep -P "$job"); do n=$((n + 1)); [ $n -gt 3000 ] && break; sleep 0.01; done\n'
                  'kill -STOP "$job"\n',
                  'kill -CONT "$job"\n'
                  'n=0\n'
                  'until timeout_signalled "$job"; do n=$((n + 1)); [ $n -gt 1200 ] && break; sleep 0.05; done\n'),
    "kill -TERM -pgid": ('setsid "$PKG" -q -f', 'pkg=$job\n', 'kill -TERM -"$pkg"\n'),
    # a service manager's stop: every process of the service, one by one
    "every process": ('"$PKG" -q -f', 'pkg=$job\n',
                      'for p in $(process_tree "$pkg"); do kill -TERM "$p" 2>/dev/null; done\n'),
    # a run started with SIGTERM ignored (by another package's install
    # command, say) keeps it ignored
    "started ignoring it": ('setsid env --ignore-signal=TERM "$PKG" -q -f', 'pkg=$job\n',
                            'kill -TERM -"$pkg"\n'),
    # to the program alone; the command line is the test's
    "the program": ('"$PKG" @ARGS@', 'pkg=$job\n', 'kill -TERM "$pkg"\n'),
}

GROUP_STOP_SCRIPT = pkgharness.WAIT_ENDED + r"""
timeout_signalled() {
  ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$1/status 2>/dev/null)
  [ -n "$ign" ] && [ $(( 0x$ign & 0x24000 )) -eq $(( 0x24000 )) ]
}
mkfifo @MARKS@/in
exec 3<>@MARKS@/in
@START@ <&3 > @MARKS@/out.txt 2>&1 &
job=$!
@FIND@
n=0
until @HELD@; do
  kill -0 "$pkg" 2>/dev/null || { echo "never-held"; break; }
  n=$((n + 1)); [ $n -gt 4800 ] && { echo "never-held"; break; }
  sleep 0.05
done
@STOP@
touch @RELEASE@
wait "$job"
echo "rc=$?"
"""

class GroupStop(test_interactive.InteractiveCase):
    """SIGTERM to the whole run, in every form it takes (timeout(1), the
    process group, every process of a service): the run stops after the
    step under way. Sent to the run or its group, the child under way runs
    to its end, whatever it is; sent to every process, the engine finishes
    its step and a maker's command or a host tool takes it as on any
    server."""

    def setUp(self):
        super().setUp()
        # no IPMI module loaded: the run loads them, the first load held
        self.h = open_harness(self, modules=[],
                              stubs={"modprobe": pkgharness.Stub(hold=STEPS["host tool"][1], kernel=True)})

    def held_package(self):
        hold = "waitfor path={} held={}\n"
        return self.package(
            update=hold.format(STEPS["update"][1], f"{MARKS}/held-update")
            + "result match=* update=0 status=0 version=1.2.0\n",
            files={"tinv.scn": hold.format(STEPS["inventory"][1], f"{MARKS}/held-inventory")
                   + test_interactive.INVENTORY,
                   "RVXConfig.xml": test_interactive.rvx_with(plugins=POST_PLUGIN),
                   "l64/post.sh": POST_INSTALL})

    def run_stopped(self, pkg, step, form, args="", script=GROUP_STOP_SCRIPT):
        held, release = STEPS[step]
        start, find, stop = STOP_FORMS[form]
        for key, value in (("@START@", start), ("@ARGS@", args), ("@FIND@", find), ("@STOP@", stop),
                           ("@HELD@", held), ("@RELEASE@", release), ("@MARKS@", MARKS)):
            script = script.replace(key, value)

        def setup(fs):
            fs.mkdir(MARKS)
            for other, (_, other_release) in STEPS.items():
                if other != step:
                    fs.write(other_release, "")
        r = self.h.run_script(script, pkg=pkg, setup=setup, timeout=240)
        self.assertFalse(r.timed_out, r.describe())
        self.assertNotIn("never-held", r.stdout, r.describe() + r.read_text(f"{MARKS}/out.txt"))
        return r

    def test_sigterm_to_the_whole_run_lets_the_step_under_way_finish(self):
        pkg = self.held_package()
        # the step, the run's status and the console's last line: the
        # inventory's completed work is no update (the stop prevented it),
        # the others keep the update's
        stopped = "The run stopped on a stop request (signal 15, SIGTERM) "
        steps = (("inventory", 1, "after the inventory; the update was not started."),
                 ("update", 0, "after the update; the post-install command was not started."),
                 ("post-install", 0, "after the post-install command."),
                 ("host tool", 1, "after the checks at the start; the extraction of the payload, the inventory and "
                                  "the update were not started."))
        for step, status, where in steps:
            for form in ("timeout 2", "kill -TERM -pgid", "every process"):
                with self.subTest(step=step, form=form):
                    r = self.run_stopped(pkg, step, form)
                    out = r.read_text(f"{MARKS}/out.txt")
                    self.assertTrue(out.endswith(stopped + where + "\n"), out)
                    # timeout(1) ends with its own status when its time ran out
                    rc = 124 if form.startswith("timeout") else status
                    self.assertIn(f"rc={rc}\n", r.stdout, r.describe())
                    support = self.support_log(r)
                    package_log = self.package_log(r)
                    message = {0: "Exit Code = 0 (Success)", 1: "Exit Code = 1 (Failure)"}[status]
                    self.assertIn(f"{stopped}{where}\n\nStop request received (signal 15)\n\n{message}\n\n",
                                  package_log)
                    self.assertEqual(len(re.findall(r"^Exit Code = ", package_log, re.M)), 1, package_log)
                    self.assertIsNotNone(PACKAGE_LOG_END.search(package_log), package_log[-600:])
                    self.assertIn(f"main() - Stopped by signal 15; internal code {status} stands", support)
                    # A stop sent to every process reaches a maker's command
                    # and a host tool under way as on any server (what the
                    # run's children start must see SIGTERM at its default,
                    # so the children do too): the post-install command and
                    # the held modprobe end on it. The engine, our own
                    # program, ignores it and finishes its step.
                    cut = form == "every process" and step in ("post-install", "host tool")
                    # each step ran to its end, none started after it
                    steps_run = {"inventory": "Inventory Command : status : exit status: 0",
                                 "update": "Update Command : status : exit status: 0",
                                 "post-install": "Postinstall Command : status : "
                                                 + ("signal: 15 (SIGTERM)" if cut else "exit status: 0")}
                    order = list(steps_run)
                    last = order.index(step) if step in order else -1
                    for i, (name, line) in enumerate(steps_run.items()):
                        self.assertEqual(line in support, i <= last, f"{name}:\n{support[-3000:]}")
                    self.assertEqual(r.exists(f"{MARKS}/post-finished"), step == "post-install" and not cut)
                    # the modules the run loaded are put back: the held load
                    # finished, and the clean-up unloads it as any other; a
                    # stop during it loads no further module (a load is no
                    # clean-up)
                    loaded = ([["ipmi_msghandler"]] if step == "host tool"
                              else [[m] for m in sorted(pkgharness.IPMI_MODULE_NAMES)])
                    self.assertEqual(r.calls_of("modprobe")[0], ["ipmi_msghandler"], r.describe())
                    self.assertEqual(sorted(r.calls_of("modprobe")), loaded, r.describe())
                    if cut and step == "host tool":
                        # the cut load may have loaded nothing to put back
                        self.assertLessEqual(sorted(r.calls_of("rmmod")), loaded, r.describe())
                    else:
                        self.assertEqual(sorted(r.calls_of("rmmod")), loaded, r.describe())
                    self.assertEqual(r.modules, [], r.describe())
                    self.assertEqual(self.temp_folders(r), [])
                    if cut and r.exists(LOCK):
                        # a helper of the cut command (its sleep) still held
                        # the lock as the run ended: the file stays, for the
                        # next run to remove
                        self.assertIn("stays: its lock is still held by", support)
                    else:
                        self.assertFalse(r.exists(LOCK), "the lock file must be released")

    def test_a_stop_as_the_run_loads_the_ipmi_modules_unpacks_nothing_and_only_unloads(self):
        # The stop comes while the run loads the first IPMI module, before
        # it unpacks its payload, on the silent and the interactive road:
        # the flow starts no step, and of the host tools only the unloading
        # of the module the run loaded follows the stop (loading the others
        # is no clean-up).
        pkg = self.held_package()
        stopped = ("The run stopped on a stop request (signal 15, SIGTERM) after the checks at the start; the "
                   "extraction of the payload, the inventory and the update were not started.\n")
        for road, args in (("silent", "-q -f"), ("interactive", "")):
            with self.subTest(road):
                r = self.run_stopped(pkg, "host tool", "the program", args)
                out = r.read_text(f"{MARKS}/out.txt")
                self.assertTrue(out.endswith(stopped), out)
                self.assertIn("rc=1\n", r.stdout, r.describe())
                self.assertEqual([(c.name, c.argv) for c in r.calls if c.name in ("lsmod", "modprobe", "rmmod")],
                                 [("lsmod", []), ("modprobe", ["ipmi_msghandler"]), ("rmmod", ["ipmi_msghandler"])],
                                 r.describe())
                self.assertEqual(r.modules, [], r.describe())
                self.assertEqual(self.temp_folders(r), [])
                self.assertFalse(r.exists(LOCK), "the lock file must be released")

    def test_a_stop_during_the_update_keeps_the_controller_reset_from_starting(self):
        # The package's activation rule asks for a controller reset after
        # the update; the stop comes during the update. The reset, and the
        # session and module loads it would take, are no clean-up: no host
        # tool starts after the stop, and the report names the reset.
        self.h = open_harness(self, modules=[], controller="use identity",
                              stubs={"modprobe": pkgharness.Stub(hold=STEPS["host tool"][1], kernel=True)})
        reset_rule = ('<ActivationRules><Rule index="1" name="ResetController">'
                      '<Message text="The controller is reset."/><BMCResetRequiredRule/>'
                      '<VersionRule version="1.1.0"/></Rule></ActivationRules>')
        pkg = self.package(
            update=f"waitfor path={STEPS['update'][1]} held={MARKS}/held-update\n"
                   "result match=* update=0 status=0 version=1.2.0\n",
            package_xml=test_interactive.demo_package_xml().replace("</SoftwareComponent>",
                                                                    reset_rule + "</SoftwareComponent>"),
            files={"RVXConfig.xml": test_interactive.rvx_with(plugins=POST_PLUGIN), "l64/post.sh": POST_INSTALL})
        script = GROUP_STOP_SCRIPT.replace("@STOP@", 'calls=$(wc -l < "$RECORD")\n@STOP@')
        script += 'echo "calls-before-stop=$calls"\n'
        r = self.run_stopped(pkg, "update", "the program", "-q -f", script)
        before = int(re.search(r"calls-before-stop=(\d+)", r.stdout).group(1))
        self.assertEqual([c.name for c in r.calls[before:]], [], r.describe())
        out = r.read_text(f"{MARKS}/out.txt")
        self.assertTrue(out.endswith("The run stopped on a stop request (signal 15, SIGTERM) after the update; the "
                                     "post-install command and the controller reset were not started.\n"), out)
        self.assertIn("rc=0\n", r.stdout, r.describe())
        self.assertEqual(sorted(r.calls_of("rmmod")), [[m] for m in sorted(pkgharness.IPMI_MODULE_NAMES)],
                         r.describe())
        self.assertNotIn("netfn=06 cmd=02", r.ipmi_log)  # no cold reset

    def test_a_run_started_with_sigterm_ignored_keeps_it_ignored(self):
        r = self.run_stopped(self.held_package(), "inventory", "started ignoring it")
        self.assertIn("rc=0\n", r.stdout, r.describe())
        package_log = self.package_log(r)
        self.assertNotIn("Stop request received", package_log)
        self.assertIn("Exit Code = 0 (Success)", package_log)
        self.assertTrue(r.exists(f"{MARKS}/post-finished"), r.describe())


# What the children of a run start takes SIGTERM as on any server: a maker's
# script or tool ends a helper of its own with it, traps it, and a daemon an
# install command leaves ends on it. Each command writes what it saw to
# ENDED; the run must end as it always did, and leave no "sleep" running.
ENDED = f"{MARKS}/ended"
KILL_OWN_HELPER = f'sleep 300 & p=$!; kill $p; wait $p; echo helper=$? >> {ENDED}'
OWN_HELPER_CASES = {  # the plug-in that runs it, its command's text, what ENDED then holds
    "pre-install script": ("PreInstall", 4, f"#!/bin/sh\n{KILL_OWN_HELPER}\n", "helper=143\n"),
    "post-install script": ("PostInstall", 5, f"#!/bin/sh\n{KILL_OWN_HELPER}\n", "helper=143\n"),
    "a script's own trap": ("PostInstall", 5, f"#!/bin/sh\ntrap 'echo trapped >> {ENDED}' TERM\nkill -TERM $$\n",
                            "trapped\n"),
    # Python's terminate() and wait(): kill(pid, SIGTERM) and waitpid
    "a tool's kill and waitpid": (
        "PostInstall", 5,
        "#!/usr/bin/python3\nimport subprocess\np = subprocess.Popen(['sleep', '300'])\np.terminate()\n"
        f"open('{ENDED}', 'a').write('helper=%d\\n' % p.wait())\n", "helper=-15\n"),
    # the update module runs the same shell text inside the engine
    "a module's std::system": (None, None, f'system cmd="{KILL_OWN_HELPER}"\n', "helper=143\n"),
}

# Runs the package, then waits until every "sleep" left in the namespace
# has ended (each one still running prints "not-ended=PID").
OWN_HELPER_SCRIPT = pkgharness.WAIT_ENDED + f"""
"$PKG" -q -f < /dev/null > {MARKS}/out.txt 2>&1
echo "rc=$?"
wait_ended $(pgrep -x sleep)
"""

# A post-install command that leaves programs running as a maker's command
# may: in the background, in a session of its own, and as a daemon
# start-stop-daemon starts (where the host has it).
DAEMON_POST_INSTALL = f"""#!/bin/sh
sleep 600 > /dev/null 2>&1 < /dev/null &
echo $! > {MARKS}/background.pid
setsid sleep 600 > /dev/null 2>&1 < /dev/null &
echo $! > {MARKS}/setsid.pid
if command -v start-stop-daemon > /dev/null; then
  start-stop-daemon --start --background --make-pidfile --pidfile {MARKS}/start-stop-daemon.pid \\
    --exec /bin/sleep -- 600
fi
"""

# Runs the package; for each program the post-install command left: which
# of SIGHUP and SIGTERM it ignores (the SigIgn bits 0x4001), then SIGTERM
# and whether it ended on it.
DAEMON_SCRIPT = pkgharness.WAIT_ENDED + f"""
"$PKG" -q -f < /dev/null > {MARKS}/out.txt 2>&1
echo "rc=$?"
n=0
until [ -s {MARKS}/start-stop-daemon.pid ] || ! command -v start-stop-daemon > /dev/null; do
  n=$((n + 1)); [ $n -gt 1500 ] && break; sleep 0.02
done
for name in background setsid start-stop-daemon; do
  [ -s {MARKS}/$name.pid ] || continue
  pid=$(cat {MARKS}/$name.pid)
  ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$pid/status)
  echo "$name ignores=$(( 0x$ign & 0x4001 ))"
  kill -TERM "$pid"
  wait_ended "$pid"
  echo "$name signalled"
done
"""


class ChildHelpers(test_interactive.InteractiveCase):
    """What a child of the run starts gets SIGTERM and SIGHUP as on any
    server; a command killed at its time limit takes its helpers with it."""

    def test_a_command_ends_its_own_helper_with_sigterm(self):
        for name, (phase, kind, text, seen) in OWN_HELPER_CASES.items():
            with self.subTest(name):
                if phase is None:
                    pkg = self.package(update=text + "result match=* update=0 status=0 version=1.2.0\n")
                else:
                    plugin = (f'<Plugin type="{kind}" description="{phase}" timeout="60">'
                              "<CliToStdout><Command>own.sh</Command></CliToStdout></Plugin>")
                    pkg = self.package(files={"RVXConfig.xml": test_interactive.rvx_with(plugins=plugin),
                                              "l64/own.sh": text})
                r = self.h.run_script(OWN_HELPER_SCRIPT, pkg=pkg, timeout=240, setup=lambda fs: fs.mkdir(MARKS))
                self.assertFalse(r.timed_out, r.describe())
                self.assertIn("rc=0\n", r.stdout, r.describe() + r.read_text(f"{MARKS}/out.txt"))
                self.assertEqual(r.read_text(ENDED) if r.exists(ENDED) else "", seen, r.describe())
                self.assertNotIn("not-ended", r.stdout, r.describe())
                support = self.support_log(r)
                if phase is not None:
                    self.assertIn(f"{phase.replace('Install', 'install')} Command : status : exit status: 0",
                                  support)
                self.assertIn("Update Command : status : exit status: 0", support)
                self.assertEqual(self.temp_folders(r), [])

    def test_a_daemon_an_install_command_leaves_ends_on_sigterm(self):
        pkg = self.package(files={"RVXConfig.xml": test_interactive.rvx_with(plugins=POST_PLUGIN),
                                  "l64/post.sh": DAEMON_POST_INSTALL})
        r = self.h.run_script(DAEMON_SCRIPT, pkg=pkg, timeout=240, setup=lambda fs: fs.mkdir(MARKS))
        self.assertFalse(r.timed_out, r.describe())
        self.assertIn("rc=0\n", r.stdout, r.describe())
        names = ["background", "setsid"] + (["start-stop-daemon"] if Path("/usr/sbin/start-stop-daemon").exists()
                                            or Path("/sbin/start-stop-daemon").exists() else [])
        for name in names:
            self.assertIn(f"{name} ignores=0\n{name} signalled\n", r.stdout, r.describe())
        self.assertNotIn("not-ended", r.stdout, r.describe())

    def test_a_command_killed_at_its_time_limit_leaves_no_helper(self):
        plugin = ('<Plugin type="5" description="PostInstall" timeout="2">'
                  "<CliToStdout><Command>post.sh</Command></CliToStdout></Plugin>")
        pkg = self.package(files={"RVXConfig.xml": test_interactive.rvx_with(plugins=plugin),
                                  "l64/post.sh": "#!/bin/sh\nsleep 300 &\nsleep 300\n"})
        r = self.h.run_script(OWN_HELPER_SCRIPT, pkg=pkg, timeout=240, setup=lambda fs: fs.mkdir(MARKS))
        self.assertFalse(r.timed_out, r.describe())
        self.assertIn("Postinstall Command : status : killed at its time limit of 2 seconds", self.support_log(r))
        self.assertNotIn("not-ended", r.stdout, r.describe())


# A stop sent to the engine's own pid while a module waits: each wait is
# one call of its kind (testing/modules/scenario.h, "wait"), the engine is
# sent SIGTERM once, or 20 times 0.1 s apart, soon after the wait begins.
WAIT_KINDS = ("sleep", "usleep", "nanosleep", "select", "poll", "epoll", "recv")
WAIT_SECONDS = 3
WAITS = f"{MARKS}/waits"
ENGINE_STOP_SCRIPT = f"""
"$PKG" -q -f < /dev/null > {MARKS}/out.txt 2>&1 &
pkg=$!
for kind in {" ".join(WAIT_KINDS)}; do
  n=0
  until [ -e {MARKS}/held-$kind ]; do
    n=$((n + 1)); [ $n -gt 6000 ] && echo "never-held=$kind" && break
    kill -0 $pkg 2>/dev/null || break
    sleep 0.05
  done
  engine=$(pgrep -x Runvex.bin)
  sleep 0.2
  i=0
  while [ $i -lt @COUNT@ ]; do kill -TERM $engine; i=$((i + 1)); sleep 0.1; done
done
wait $pkg
echo "rc=$?"
"""

# What the children a module starts inherit, one line per way of starting
# one (testing/modules/scenario.h, "start"); pidfd_spawn and execveat where
# the C library has them; posix_spawn-2.2.5, a module bound to the version
# before glibc 2.15, gets a script without "#!" run through /bin/sh.
START_KINDS = ("system", "popen", "posix_spawn", "posix_spawnp", "posix_spawn-2.2.5", "pidfd_spawn", "fork-exec",
               "vfork-exec", "execvp", "execlp", "execle", "fexecve", "execveat", "fork")
CHILDREN = f"{MARKS}/children"
DISPOSITIONS = f"{MARKS}/dispositions"
STOP_BITS = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGTERM - 1))
# The signals the engine sets a disposition of its own for.
ENGINE_BITS = STOP_BITS | sum(1 << (sig - 1) for sig in (signal.SIGPIPE, signal.SIGINT, signal.SIGQUIT))


# The shell catches SIGINT itself (as in a plain program): its caught mask
# is compared without it.
SHELLS_OWN_BITS = 1 << (signal.SIGINT - 1)


def child_masks(text, bits, caught_bits=None):
    """{label: {"SigBlk": n, "SigIgn": n, "SigCgt": n}} of the "start"
    lines, each mask cut to bits (the caught one to caught_bits, by default
    bits without the shell's own); labels of a start the C library cannot
    make ("unavailable") are left out."""
    if caught_bits is None:
        caught_bits = bits & ~SHELLS_OWN_BITS
    seen = {}
    for line in text.splitlines():
        label, *masks = line.split()
        if masks != ["unavailable"]:
            seen[label] = {k: int(v, 16) & (caught_bits if k == "SigCgt" else bits)
                           for k, v in (m.split("=") for m in masks)}
    return seen

# A maker's own program named Runvex.bin (the engine's name, without its
# mark): it appends its own signal masks and a child's, then runs the real
# engine, which the package carries under another name.
MAKERS_RUNVEX = ("#!/bin/sh\n" + SIGNAL_MASKS.format(file=f"{MARKS}/maker")
                 + "sh -c '" + SIGNAL_MASKS.format(file=f"{MARKS}/maker-child").replace("'", "") + "'\n"
                 + 'exec ./Runvex.real "$@"\n')


class EngineShield(test_interactive.InteractiveCase):
    """The engine ignores SIGTERM and SIGHUP: a stop sent to its process
    shortens no wait of a module and changes no step's result, while what
    the engine's modules start gets both at their default (or ignored, where
    the operator started the run ignoring them)."""

    def test_a_stop_sent_to_the_engine_shortens_no_wait_of_a_module(self):
        update = "".join(f"wait kind={kind} seconds={WAIT_SECONDS} held={MARKS}/held-{kind} out={WAITS}\n"
                         for kind in WAIT_KINDS)
        pkg = self.package(update=update + "result match=* update=0 status=0 version=1.2.0\n")
        for count in (1, 20):
            with self.subTest(signals=count):
                r = self.h.run_script(ENGINE_STOP_SCRIPT.replace("@COUNT@", str(count)), pkg=pkg, timeout=300,
                                      setup=lambda fs: fs.mkdir(MARKS))
                self.assertFalse(r.timed_out, r.describe())
                self.assertNotIn("never-held", r.stdout, r.describe())
                self.assertIn("rc=0\n", r.stdout, r.describe() + r.read_text(f"{MARKS}/out.txt"))
                waits = {m.group(1): m for m in re.finditer(
                    r"^tupd wait kind=(\w+) ms=(\d+) result=(-?\d+) errno=(\d+)$", r.read_text(WAITS), re.M)}
                self.assertEqual(sorted(waits), sorted(WAIT_KINDS), r.read_text(WAITS))
                for kind, m in waits.items():
                    with self.subTest(kind=kind):
                        # each wait ran its whole length and ended as a wait
                        # that nothing interrupted ends (recv: no data, EAGAIN)
                        self.assertGreaterEqual(int(m.group(2)), WAIT_SECONDS * 1000, m.group(0))
                        expected = ("-1", str(errno.EAGAIN)) if kind == "recv" else ("0", None)
                        self.assertEqual(m.group(3), expected[0], m.group(0))
                        if expected[1] is not None:
                            self.assertEqual(m.group(4), expected[1], m.group(0))
                support = self.support_log(r)
                self.assertIn("Update Command : status : exit status: 0", support)
                self.assertNotIn("Stop request received", self.package_log(r))

    def test_what_the_children_of_a_module_inherit(self):
        update = "".join(f"start kind={kind} out={CHILDREN}\n" for kind in START_KINDS)
        pkg = self.package(update=update + "result match=* update=0 status=0 version=1.2.0\n")
        # how the operator starts the run, what the children then ignore
        for start, ignored in (("", 0), ("nohup", 1 << (signal.SIGHUP - 1))):
            with self.subTest(start=start or "plain"):
                r = self.h.run_script(f'{start} "$PKG" -q -f < /dev/null > {MARKS}/out.txt 2>&1\necho "rc=$?"\n',
                                      pkg=pkg, timeout=240, setup=lambda fs: fs.mkdir(MARKS))
                self.assertIn("rc=0\n", r.stdout, r.describe() + r.read_text(f"{MARKS}/out.txt"))
                seen = child_masks(r.read_text(CHILDREN), ENGINE_BITS)
                # none of the engine's signals blocked, no handler of the
                # engine's, ignored only as the operator started the run
                # (SIGPIPE as the package program starts every program)
                expected = {"SigBlk": 0, "SigIgn": ignored, "SigCgt": 0}
                self.assertEqual(seen, {kind: expected for kind in START_KINDS if kind in seen}, r.read_text(CHILDREN))
                self.assertLessEqual({"pidfd_spawn", "execveat"} ^ set(START_KINDS), set(seen),
                                     r.describe() + r.read_text(f"{MARKS}/out.txt") + r.read_text(CHILDREN))
                # a helper forked without exec (no shell) has no handler
                # of the engine's at all
                self.assertEqual(child_masks(r.read_text(CHILDREN), ENGINE_BITS, ENGINE_BITS)["fork"], expected)

    def test_a_modules_own_disposition_reaches_what_it_starts(self):
        # the common pattern: old = signal(SIGTERM, SIG_IGN); start the
        # flash tool; signal(SIGTERM, old): the tool keeps the ignore, the
        # next tool takes SIGTERM at its default, as in a plain program
        term = 1 << (signal.SIGTERM - 1)
        lines = [f"disposition sig=TERM set=read out={DISPOSITIONS}"]
        for kind in START_KINDS:
            lines += [f"disposition sig=TERM call=signal set=ignore out={DISPOSITIONS}",
                      f"start kind={kind} label={kind}-ignoring out={CHILDREN}",
                      f"disposition sig=TERM call=signal set=restore out={DISPOSITIONS}",
                      f"start kind={kind} label={kind}-restored out={CHILDREN}"]
        # the tool itself: a stop it sends itself ends it only after the
        # restore; every other call that sets a disposition, on the other
        # signals the engine ignores
        lines += [f"disposition sig=TERM call=sigaction set=ignore out={DISPOSITIONS}",
                  f"system label=ignoring cmd=\"kill -TERM $$; exit 7\" out={MARKS}/statuses",
                  f"disposition sig=TERM call=sigaction set=restore out={DISPOSITIONS}",
                  f"system label=restored cmd=\"kill -TERM $$; exit 7\" out={MARKS}/statuses"]
        calls = ("sigset", "bsd_signal", "sysv_signal", "sigignore", "sigaction", "signal")
        for number, (sig, call) in enumerate((sig, call) for sig in ("HUP", "PIPE") for call in calls):
            lines += [f"disposition sig={sig} call={call} set=ignore out={DISPOSITIONS}",
                      f"start kind={START_KINDS[number % len(START_KINDS)]} label={sig}-{call} out={CHILDREN}",
                      f"disposition sig={sig} call=sigaction set=default out={DISPOSITIONS}"]
        lines += [f"start kind=fork label=handler-before out={CHILDREN}",
                  f"disposition sig=TERM call=signal set=handler out={DISPOSITIONS}",
                  f"start kind=fork label=handler out={CHILDREN}",
                  f"disposition sig=TERM call=signal set=default out={DISPOSITIONS}"]
        pkg = self.package(update="\n".join(lines) + "\nresult match=* update=0 status=0 version=1.2.0\n")
        r = self.h.run_script(f'"$PKG" -q -f < /dev/null > {MARKS}/out.txt 2>&1\necho "rc=$?"\n', pkg=pkg,
                              timeout=240, setup=lambda fs: fs.mkdir(MARKS))
        self.assertIn("rc=0\n", r.stdout, r.describe() + r.read_text(f"{MARKS}/out.txt"))
        seen = child_masks(r.read_text(CHILDREN), ENGINE_BITS)
        expected = {}
        for kind in set(START_KINDS) & {label.rsplit("-", 1)[0] for label in seen}:
            expected[f"{kind}-ignoring"] = {"SigBlk": 0, "SigIgn": term, "SigCgt": 0}
            expected[f"{kind}-restored"] = {"SigBlk": 0, "SigIgn": 0, "SigCgt": 0}
        for number, (sig, call) in enumerate((sig, call) for sig in ("HUP", "PIPE") for call in calls):
            if START_KINDS[number % len(START_KINDS)] in {label.rsplit("-", 1)[0] for label in seen}:
                expected[f"{sig}-{call}"] = {"SigBlk": 0, "SigIgn": 1 << (getattr(signal, "SIG" + sig) - 1),
                                             "SigCgt": 0}
        # a module's handler is its own for real, and a helper forked
        # without exec keeps it
        expected["handler-before"] = {"SigBlk": 0, "SigIgn": 0, "SigCgt": 0}
        expected["handler"] = {"SigBlk": 0, "SigIgn": 0, "SigCgt": term}
        self.assertEqual(seen, expected, r.read_text(CHILDREN))
        # what the module reads back is what a plain program has: the
        # default first, then what it set itself
        dispositions = r.read_text(DISPOSITIONS).splitlines()
        self.assertEqual(dispositions[0], "disposition sig=TERM set=read was=default")
        self.assertEqual([line for line in dispositions if "set=restore" in line],
                         ["disposition sig=TERM set=restore was=ignore"] * (len(START_KINDS) + 1))
        self.assertEqual(r.read_text(f"{MARKS}/statuses"),
                         f"tupd system label=ignoring status={7 << 8}\ntupd system label=restored "
                         f"status={signal.SIGTERM}\n")

    def test_a_modules_tools_end_on_sigpipe(self):
        # a writer whose reader has gone ends on SIGPIPE at once and says
        # nothing (with SIGPIPE ignored the loop never ends, and yes says
        # "Broken pipe"); the time bound only ends what would never end
        update = (f"system label=loop cmd=\"timeout -s KILL 60 sh -c 'while :; do echo x; done | head -1 >/dev/null'\" "
                  f"out={MARKS}/statuses\n"
                  f"system label=yes cmd=\"(yes | head -1 >/dev/null) 2>&1 | grep . && exit 1; exit 0\" "
                  f"out={MARKS}/statuses\n"
                  "result match=* update=0 status=0 version=1.2.0\n")
        pkg = self.package(update=update)
        r = self.h.run_script(f'"$PKG" -q -f < /dev/null > {MARKS}/out.txt 2>&1\necho "rc=$?"\n', pkg=pkg,
                              timeout=240, setup=lambda fs: fs.mkdir(MARKS))
        self.assertIn("rc=0\n", r.stdout, r.describe() + r.read_text(f"{MARKS}/out.txt"))
        self.assertEqual(r.read_text(f"{MARKS}/statuses"),
                         "tupd system label=loop status=0\ntupd system label=yes status=0\n")

    def test_what_the_children_of_a_module_inherit_on_the_newest_server(self):
        # on the newest server's C library, which has execveat (glibc 2.34)
        # and pidfd_spawn (glibc 2.39, Debian 13); the test modules are
        # built on this machine and need its C++ library, which the
        # minimal root of Debian 13 has and that of Debian 11 has not
        if shutil.which("debootstrap") is None and not target_server.root_tarball("trixie").is_file():
            self.skipTest("debootstrap is not installed (scripts/install-deps.sh)")
        target_server.prepare_minimal_roots(("trixie",))
        update = "".join(f"start kind={kind} out=/root/children\n" for kind in START_KINDS)
        pkg = self.package(update=update + "result match=* update=0 status=0 version=1.2.0\n")
        steps = (f"step run /root/{pkg.name} -q -f\n"
                 'cp "$R/root/children" "$OUT/children" 2>/dev/null || true\n'
                 f'cp "$R{test_interactive.SUPPORT_DIR}/DemoBackplane_1.2.0.log" "$OUT/run.support.log" 2>/dev/null || true\n')
        for suite, available in (("trixie", {"pidfd_spawn", "execveat"}),):
            with self.subTest(suite=suite):
                work = Path(tempfile.mkdtemp(prefix=f"children-{suite}-", dir="/var/tmp"))
                self.addCleanup(shutil.rmtree, work, True)
                run = target_server.run_in_minimal_root(suite, work, [pkg], LOG_DIR + "/DemoBackplane_1.2.0.txt",
                                                        steps)
                results = work / "results"
                rc = (results / "run.rc").read_text().strip() if (results / "run.rc").exists() else "none"
                said = "".join((results / f"run.{part}").read_text(errors="replace")[-2000:]
                               for part in ("out", "err", "support.log") if (results / f"run.{part}").exists())
                self.assertEqual(rc, "0", run.stdout[-2000:] + run.stderr[-2000:] + said)
                text = (results / "children").read_text()
                seen = child_masks(text, ENGINE_BITS)
                self.assertEqual(seen, {kind: {"SigBlk": 0, "SigIgn": 0, "SigCgt": 0} for kind in seen}, text)
                expected = (set(START_KINDS) - {"pidfd_spawn", "execveat"}) | available
                self.assertEqual(set(seen), expected, text)

    def test_a_cancelled_system_call_leaves_the_engines_interrupts_as_before(self):
        pkg = self.package(update=f"cancel-system out={MARKS}/cancel\nresult match=* update=0 status=0 version=1.2.0\n")
        r = self.h.run_script(f'"$PKG" -q -f < /dev/null > {MARKS}/out.txt 2>&1\necho "rc=$?"\n', pkg=pkg,
                              timeout=240, setup=lambda fs: fs.mkdir(MARKS))
        self.assertIn("rc=0\n", r.stdout, r.describe() + r.read_text(f"{MARKS}/out.txt"))
        m = re.fullmatch(r"cancel-system before=(\S+) after=(\S+) shell=(\w+)\n", r.read_text(f"{MARKS}/cancel"))
        self.assertIsNotNone(m, r.read_text(f"{MARKS}/cancel"))
        # SIGINT and SIGQUIT as before the call, and the shell reaped
        self.assertEqual(m.group(2), m.group(1), m.group(0))
        self.assertEqual(m.group(3), "gone", m.group(0))

    def test_a_makers_program_named_as_the_engine_starts_as_every_child(self):
        real = pkgharness.demo_stage() / "l64" / "Runvex.bin"

        def add_real_engine(members):
            members.append(pkgbuilder.Member(name="l64/Runvex.real", source=real, mode=0o100755))
        pkg = self.package(files={"l64/Runvex.bin": MAKERS_RUNVEX}, mutate=add_real_engine)
        r = self.h.run_script(f'"$PKG" -q -f < /dev/null > {MARKS}/out.txt 2>&1\necho "rc=$?"\n', pkg=pkg,
                              timeout=240, setup=lambda fs: fs.mkdir(MARKS))
        self.assertIn("rc=0\n", r.stdout, r.describe() + r.read_text(f"{MARKS}/out.txt"))
        # the program and its child: neither stop signal blocked or ignored
        for name in ("maker", "maker-child"):
            text = r.read_text(f"{MARKS}/{name}")
            masks = dict(line.split(":") for line in text.splitlines())
            self.assertEqual(sorted(masks), ["SigBlk", "SigIgn"], f"{name}: {text}")
            self.assertEqual({k: int(v, 16) & STOP_BITS for k, v in masks.items()}, {"SigBlk": 0, "SigIgn": 0},
                             f"{name}: {text}")
        self.assertIn("Update Command : status : exit status: 0", self.support_log(r))


# The interactive update reads its answers from a terminal, its output going
# to a file; once it asks "Continue? Y/N" the terminal hangs up (its other
# end is closed, as when an SSH session drops). The program leads the
# terminal's session ("controlling": the kernel sends it SIGHUP, and its
# read ends), or reads a terminal of another session ("reading": its read
# ends, no signal comes), or does so started with SIGHUP ignored
# ("ignoring", as nohup starts a program). Prints the program's status
# ("pkg=N", "pkg=-SIG" when a signal ended it).
QUESTION_DRIVER = r"""
import os, pty, signal, sys, time
pkg, mode, out = sys.argv[1:4]
deadline = time.monotonic() + 240

def start_output():
    fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.dup2(fd, 1)
    os.dup2(fd, 2)
    os.close(fd)

if mode == "controlling":
    program, other = pty.fork()
    if program == 0:
        start_output()
        os.execv(pkg, [pkg])
else:
    other, terminal = os.openpty()
    program = os.fork()
    if program == 0:
        os.setsid()
        if mode == "ignoring":
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
        os.dup2(terminal, 0)
        os.close(terminal)
        os.close(other)
        start_output()
        os.execv(pkg, [pkg])
    os.close(terminal)

def asked():
    try:
        with open(out, "rb") as f:
            return b"Continue? Y/N" in f.read()
    except OSError:
        return False

while not asked() and time.monotonic() < deadline:
    time.sleep(0.05)
print("asked" if asked() else "never-asked")
os.close(other)  # the hang-up
while time.monotonic() < deadline:
    pid, status = os.waitpid(program, os.WNOHANG)
    if pid == program:
        print("pkg=%d" % (os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)))
        break
    time.sleep(0.05)
else:
    print("not-ended")
"""


class HangUpAtTheQuestion(test_interactive.InteractiveCase):
    """A terminal that hangs up while "Continue? Y/N" waits for its answer:
    the end of input that comes with the hang-up, with or before its
    SIGHUP, is the stop request it is, not an answer; a program started
    ignoring SIGHUP takes it as the end of input."""

    def test_hang_up_at_the_question(self):
        pkg = self.package()
        driver = self.h.base / "question_driver.py"
        driver.write_text(QUESTION_DRIVER)
        stopped = ('The run stopped on a stop request (signal 1, SIGHUP) at the question "Continue? Y/N"; the update '
                   "was not started.")
        no_answer = "No answer (end of input); user chose not to update"
        cases = (  # the terminal's reader, the status, the console's last line, stopped
            ("controlling", 1, stopped, True),
            ("reading", 1, stopped, True),
            ("ignoring", 0, no_answer, False),
        )
        for mode, status, last_line, stop in cases:
            with self.subTest(mode):
                r = self.h.run_script(f'/usr/bin/python3 {driver} "$PKG" {mode} {MARKS}/out.txt', pkg=pkg,
                                      timeout=300, setup=lambda fs: fs.mkdir(MARKS))
                self.assertFalse(r.timed_out, r.describe())
                out = r.read_text(f"{MARKS}/out.txt")
                self.assertIn("asked\n", r.stdout, r.describe() + out)
                self.assertIn(f"pkg={status}\n", r.stdout, r.describe() + out)
                self.assertTrue(out.endswith(last_line + "\n"), out)
                self.assertNotIn("Executing update...", out)
                package_log = self.package_log(r)
                support = self.support_log(r)
                if stop:
                    self.assertIn(f"{stopped}\n\nStop request received (signal 1)\n\nExit Code = 1 (Failure)\n\n",
                                  package_log)
                    self.assertIn(stopped, support)
                    self.assertNotIn("User choose not to udpate", package_log + support)
                else:
                    self.assertNotIn("Stop request received", package_log)
                    self.assertIn("User choose not to udpate", package_log)
                    self.assertIn("Exit Code = 0 (Success)", package_log)
                self.assertEqual(self.temp_folders(r), [])


if __name__ == "__main__":
    unittest.main()
