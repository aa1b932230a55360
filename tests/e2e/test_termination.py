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
import test_interactive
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
        # a script's background job ignores and hands on, and SIGTERM and
        # SIGHUP, which every child of the package program ignores).
        wrapper = WRAPPER.replace('>> {marks}/engine-runs\n', '>> {marks}/engine-runs\n'
                                  + SIGNAL_MASKS.format(file="{marks}/engine-signals"))
        pkg = self.package("-u", wrapper)
        script = SCRIPT.replace('"$PKG" {args}', HOSTILE_PARENT + ' "$PKG" {args}')
        r, runs, _ = self.run_signalled("-u", "TERM", script, status=0, pkg=pkg)
        self.assertEqual(len(runs), 2, runs)
        self.assertEqual(self.installed(r), "1.2.0")
        masks = [line.split(":\t") for line in r.read_text(f"{MARKS}/engine-signals").splitlines()]
        self.assertEqual([name for name, _ in masks], ["SigBlk", "SigIgn"] * 2, masks)
        interrupts = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGQUIT - 1))
        stops = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGTERM - 1))
        for name, mask in masks:
            # SIGTERM and SIGHUP always ignored: a stop request never cuts an
            # engine run short
            expected = stops if name == "SigIgn" else 0
            self.assertEqual(int(mask, 16) & ~interrupts, expected, masks)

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
                    # the stopped job is ended with SIGTERM or SIGHUP
                    self.assertRegex(package_log, r"Stop request received \(signal (1|15)\)\n\n"
                                                  r"Exit Code = 0 \(Success\)")
                    self.assertRegex(support, r"main\(\) - Stopped by signal (1|15); internal code 0 stands")
                    # the held step ran to its end, none started after it
                    self.assertEqual(r.exists(f"{MARKS}/post-finished"), step == "post-install")
                    self.assertEqual(r.exists(f"{MARKS}/post-started"), step == "post-install")
                self.assertEqual(self.temp_folders(r), [])

    def test_hang_up_while_the_pager_shows_the_release_notes(self):
        # less, which ignores SIGTERM and SIGHUP as every child of the run
        # does, still ends when its terminal hangs up: it reads the end of
        # its input there. The run stops before its first engine run.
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

# A post-install command that leaves two waiting programs running, one as
# it inherits its signals and one started as the documentation says a
# daemon should be when the service manager does not start it.
DAEMON_POST_INSTALL = f"""#!/bin/sh
sleep 600 > /dev/null 2>&1 < /dev/null &
echo $! > {MARKS}/plain.pid
env --default-signal=TERM,HUP sleep 600 > /dev/null 2>&1 < /dev/null &
echo $! > {MARKS}/daemon.pid
"""

# Runs the package as the subreaper of all it starts, then sends SIGTERM
# and after it SIGKILL to each program the post-install command left, and
# prints the signal that ended each ("plain=-9": SIGTERM did not end it).
DAEMON_DRIVER = r"""
import ctypes, os, signal, subprocess, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
marks = sys.argv[2]
rc = subprocess.run([sys.argv[1], "-q", "-f"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    timeout=240).returncode
print("pkg=%d" % rc)
for name in ("plain", "daemon"):
    pid = int(open(os.path.join(marks, name + ".pid")).read())
    os.kill(pid, signal.SIGTERM)
    os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    print("%s=%d" % (name, -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)))
"""


class GroupStop(test_interactive.InteractiveCase):
    """SIGTERM to the whole run, in every form it takes (timeout(1), the
    process group, every process of a service): the child under way runs
    to its end, whatever it is, and the run stops after its step."""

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

    def run_stopped(self, pkg, step, form):
        held, release = STEPS[step]
        start, find, stop = STOP_FORMS[form]
        script = GROUP_STOP_SCRIPT
        for key, value in (("@START@", start), ("@FIND@", find), ("@STOP@", stop), ("@HELD@", held),
                           ("@RELEASE@", release), ("@MARKS@", MARKS)):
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
        # the step, the run's status: the inventory's completed work is no
        # update (the stop prevented it), the others keep the update's
        for step, status in (("inventory", 1), ("update", 0), ("post-install", 0), ("host tool", 1)):
            for form in ("timeout 2", "kill -TERM -pgid", "every process"):
                with self.subTest(step=step, form=form):
                    r = self.run_stopped(pkg, step, form)
                    # timeout(1) ends with its own status when its time ran out
                    rc = 124 if form.startswith("timeout") else status
                    self.assertIn(f"rc={rc}\n", r.stdout, r.describe())
                    support = self.support_log(r)
                    package_log = self.package_log(r)
                    message = {0: "Exit Code = 0 (Success)", 1: "Exit Code = 1 (Failure)"}[status]
                    self.assertIn(f"Stop request received (signal 15)\n\n{message}\n\n", package_log)
                    self.assertEqual(len(re.findall(r"^Exit Code = ", package_log, re.M)), 1, package_log)
                    self.assertIsNotNone(PACKAGE_LOG_END.search(package_log), package_log[-600:])
                    self.assertIn(f"main() - Stopped by signal 15; internal code {status} stands", support)
                    # each step ran to its end, none started after it
                    steps_run = {"inventory": "Inventory Command : status : exit status: 0",
                                 "update": "Update Command : status : exit status: 0",
                                 "post-install": "Postinstall Command : status : exit status: 0"}
                    order = list(steps_run)
                    last = order.index(step) if step in order else -1
                    for i, (name, line) in enumerate(steps_run.items()):
                        self.assertEqual(line in support, i <= last, f"{name}:\n{support[-3000:]}")
                    self.assertEqual(r.exists(f"{MARKS}/post-finished"), step == "post-install")
                    # the modules the run loaded are put back: the held load
                    # finished, and the clean-up unloads it as any other
                    self.assertEqual(r.calls_of("modprobe")[0], ["ipmi_msghandler"], r.describe())
                    self.assertEqual(sorted(r.calls_of("rmmod")), [[m] for m in sorted(pkgharness.IPMI_MODULE_NAMES)],
                                     r.describe())
                    self.assertEqual(r.modules, [], r.describe())
                    self.assertEqual(self.temp_folders(r), [])
                    self.assertFalse(r.exists(LOCK), "the lock file must be released")

    def test_a_run_started_with_sigterm_ignored_keeps_it_ignored(self):
        r = self.run_stopped(self.held_package(), "inventory", "started ignoring it")
        self.assertIn("rc=0\n", r.stdout, r.describe())
        package_log = self.package_log(r)
        self.assertNotIn("Stop request received", package_log)
        self.assertIn("Exit Code = 0 (Success)", package_log)
        self.assertTrue(r.exists(f"{MARKS}/post-finished"), r.describe())

    def test_a_daemon_an_install_command_starts_as_documented_ends_on_sigterm(self):
        # What a child of the run starts inherits SIGTERM ignored; started
        # under "env --default-signal=TERM,HUP" it ends on SIGTERM again.
        pkg = self.package(files={"RVXConfig.xml": test_interactive.rvx_with(plugins=POST_PLUGIN),
                                  "l64/post.sh": DAEMON_POST_INSTALL})
        driver = self.h.base / "daemon_driver.py"
        driver.write_text(DAEMON_DRIVER)
        r = self.h.run_script(f'/usr/bin/python3 {driver} "$PKG" {MARKS}', pkg=pkg, timeout=240,
                              setup=lambda fs: fs.write(STEPS["host tool"][1], ""))
        self.assertFalse(r.timed_out, r.describe())
        self.assertIn("pkg=0\n", r.stdout, r.describe())
        self.assertIn(f"plain={-signal.SIGKILL}\n", r.stdout, r.describe())
        self.assertIn(f"daemon={-signal.SIGTERM}\n", r.stdout, r.describe())


if __name__ == "__main__":
    unittest.main()
