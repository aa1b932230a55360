"""One update at a time, whatever is killed: the package program is killed
with SIGKILL in each phase of a silent update of the demo package
(extracting, engine taking the inventory or updating, install-phase
command running) and a second run starts at once. It is refused while
anything of the first run lives, naming the process that holds the guard,
and accepted once nothing does; the backplane's firmware state is always
the result of one update at a time. The killed run's temporary folder is removed by the next run that
gets the guard; folders in /tmp that it cannot prove to be a killed run's
(no record of a run, or the record of a live process) stay. A daemon
started by a post-install command keeps the guard it inherited after the
run that started it has ended: later runs, also from another network
namespace, are refused naming the daemon, and never write the lock file,
which the run that started the daemon left in place. A run holds the guard
to its last line: one started from another network namespace while the
first removes its large temporary folder is refused, and the first run's
closing lines come after the refused run's whole section of the logs. At
its end a run finds the guard's holders without looking at any file a
process has open: a process with a file open on a FUSE file system whose
daemon is stopped does not keep the run from ending. Two runs with the
same process id (each the first process of PID, mount and network
namespaces of its own that share /var/log/corvane) keep a debug log each:
the refused run folds its own, and the first run's, written on after the
refused run ended, reaches the support log whole. A refused run changes
no log a live run writes: a live run's support log over the size from
which logs start afresh keeps every line, and a killed run's large debug
log, folded by the run that holds the guard while others start beside
it, reaches the support log whole, none of its lines torn."""

import os
import re
import tempfile
import unittest
import uuid
from pathlib import Path

import pkgharness
import zipwriter
from e2e_setup import open_harness

NAME = "DemoBackplane_1.2.0.BIN"
LOCK = "/var/log/corvane/updatepackage/.lock"
PACKAGE_LOG = "/var/log/corvane/updatepackage/log/DemoBackplane_1.2.0.txt"
SUPPORT_LOG = "/var/log/corvane/updatepackage/log/support/DemoBackplane_1.2.0.log"
DEBUG_LOG = "/var/log/corvane/updatepackage/log/support/DemoBackplane_1.2.0{}_debug_log.txt"
STUCK_FUSE = pkgharness.HERE / "stuck_fuse.py"
STATE = "/var/lib/corvane/demo-backplane/firmware.state"
MARKS = "/var/lib/corvane/marks"
ALREADY_RUNNING = ("Exit code = 1 (An update package is already running. Wait until it is "
                   "completed before proceeding with another update.)\n")
HELD_BY = "Process holding the update package lock: {}\n"
# The release step of a run that holds the guard: the lock file goes only
# after the debug log is folded. A refused run has nothing to release.
RELEASE_LATER = "release_resource - the lock file goes once the logs are complete"
RELEASED = "release_resource completed"

# Records the start and end of each engine run with its process id; the run
# named by {hold} ("-u") announces itself and waits until the test lets it
# go on. It does not exec the engine, so it stays a process of the run.
ENGINE = """#!/bin/sh
mode=i
for a in "$@"; do [ "$a" = "-u" ] && mode=u; done
echo "start $mode $$" >> {marks}/engine-runs
if [ "$mode" = "{hold}" ] && [ ! -e {marks}/held ]; then
  echo $$ > {marks}/held
  while [ ! -e {marks}/go ]; do sleep 0.05; done
fi
./Runvex.real "$@"
rc=$?
echo "end $mode $$" >> {marks}/engine-runs
exit $rc
"""

# The post-install command: the first run's waits until the test lets it go.
POSTINSTALL = """#!/bin/sh
echo "post $$" >> {marks}/post-runs
if [ ! -e {marks}/go ]; then
  echo $$ > {marks}/held
  while [ ! -e {marks}/go ]; do sleep 0.05; done
fi
exit 0
"""

# The post-install command that starts a daemon: it keeps what it inherited
# (the guard among it) but not the command's output pipes. It is started as
# docs/module-kit.md says, with SIGTERM and SIGHUP back at their default
# (a command of the run starts with both ignored), so that a kill ends it.
DAEMON = """#!/bin/sh
env --default-signal=TERM,HUP sleep 600 </dev/null >/dev/null 2>&1 &
echo $! > {marks}/daemon
exit 0
"""

POSTINSTALL_PLUGIN = """<Plugin type="5" description="PostInstall" timeout="600">
      <CliToStdout><Command>post.sh</Command></CliToStdout></Plugin>
  </Plugins>"""

# Records the shell that runs it on a folder the way the package program
# records itself on its temporary folder: a live process's folder.
RECORD_LIVE = pkgharness.RECORD_RUN_SCRIPT

# Two folders like a run's temporary folder in /tmp that the runs must
# leave: one without the record of a run, one recorded by a process that
# still runs (this shell).
PLANT = """
mkdir -m 700 /tmp/{plain} /tmp/{live}
python3 {record_live} /tmp/{live} $$ || echo "live folder not recorded"
"""

# {reached}: a shell test that holds once the first run is in the phase.
# The first run is stopped there, so that what lives of it is known when it
# is killed; the second run starts at once; then whatever was held goes on,
# and the third run starts once no process of the first run is left.
SCRIPT = pkgharness.WAIT_ENDED + PLANT + """
mkdir -p {marks}
"$PKG" -q -f > {marks}/run1.out 2>&1 &
first=$!
echo "first=$first"
while ! {reached}; do
  kill -0 "$first" 2>/dev/null || {{ echo "first run ended early"; exit 0; }}
  sleep 0.02
done
kill -STOP "$first"
sleep 0.3
kill -KILL "$first"
wait "$first" 2>/dev/null
echo "killed - -" >> {marks}/engine-runs
echo "lock-after-kill=$(cat {lock})"
"$PKG" -q -f > {marks}/run2.out 2>&1
echo "second=$?"
echo "lock-after-second=$(cat {lock})"
touch {marks}/go
# every process of the first run ends
[ -e {marks}/held ] && wait_ended "$(cat {marks}/held)"
"$PKG" -q -f > {marks}/run3.out 2>&1
echo "third=$?"
[ -e {lock} ] && echo "lock left" || echo "lock released"
"""


# Three runs: the first starts the daemon and ends; the second is refused
# while the daemon lives, and so is one from a network namespace of its own,
# where the daemon's instance name is not seen (only the lock file's lock
# keeps it out); the third runs once the daemon has ended, and starts a
# daemon of its own.
DAEMON_SCRIPT = pkgharness.WAIT_ENDED + """
mkdir -p {marks}
"$PKG" -q -f > {marks}/run1.out 2>&1
echo "first=$?"
daemon=$(cat {marks}/daemon)
echo "daemon=$daemon"
[ -e {lock} ] && echo "lock-after-first=$(cat {lock})" || echo "lock-after-first=none"
"$PKG" -q -f > {marks}/run2.out 2>&1
echo "second=$?"
unshare --net "$PKG" -q -f > {marks}/run2-net.out 2>&1
echo "second-net=$?"
[ -e {lock} ] && echo "lock-after-second=$(cat {lock})" || echo "lock-after-second=none"
echo "engine-runs-after-second=$(wc -l < {marks}/engine-runs)"
kill "$daemon"
wait_ended "$daemon"
"$PKG" -q -f > {marks}/run3.out 2>&1
echo "third=$?"
echo "daemon-of-third=$(cat {marks}/daemon)"
[ -e {lock} ] && echo "lock-after-third=$(cat {lock})" || echo "lock-after-third=none"
"""

# The first run updates and ends; once it removes its temporary folder (its
# debug log says so) it is stopped there, with most of the folder left, and
# a second run starts from a network namespace of its own, where the first
# run's instance name is not seen: only the lock keeps it out. Then the
# first run goes on to its end. Where the first run had removed most of its
# folder before the poll saw the line (a busy machine), it is let end and
# the scene starts afresh, with empty logs, up to three times.
END_SCRIPT = """
mkdir -p {marks}
for attempt in 1 2 3; do
  "$PKG" -q -f > {marks}/run1.out 2>&1 &
  first=$!
  until grep -q "Temp dir exist" {debug} 2>/dev/null; do
    kill -0 "$first" 2>/dev/null || {{ echo "first run ended early"; break 2; }}
    sleep 0.01
  done
  kill -STOP "$first"
  left=$(find /tmp -type f | wc -l)
  [ "$left" -gt {enough} ] && break
  echo "missed-$attempt=$left"
  kill -CONT "$first"
  wait "$first"
  rm -f {package_log} {support_log}
done
echo "first-pid=$first"
echo "files-left=$left"
unshare --net "$PKG" -q -f > {marks}/run2.out 2>&1
echo "second=$?"
kill -CONT "$first"
wait "$first"
echo "first=$?"
[ -e {lock} ] && echo "lock left" || echo "lock released"
"""

# A process keeps a file open on a FUSE file system whose daemon is then
# stopped (a stat of that file never returns). The first run starts a
# daemon that keeps the guard; the second, from a network namespace of its
# own, is refused naming it; the third, once the daemon has ended, removes
# the lock file. Every run is bounded: one that looked at the stuck file
# would be killed.
STUCK_SCRIPT = pkgharness.WAIT_ENDED + """
mkdir -p {marks}/stuck
python3 {stuck_fuse} {marks}/stuck &
fuse=$!
trap 'kill -KILL $fuse $reader 2>/dev/null; wait; umount -l {marks}/stuck 2>/dev/null' EXIT
tries=0
until [ -e {marks}/stuck/file ]; do
  tries=$((tries + 1))
  [ $tries -gt 400 ] && {{ echo "no FUSE mount"; exit 0; }}
  sleep 0.05
done
sleep 600 3< {marks}/stuck/file &
reader=$!
until [ -L /proc/$reader/fd/3 ] || ! kill -0 $reader 2>/dev/null; do sleep 0.02; done
kill -STOP $fuse
timeout -s KILL {bound} "$PKG" -q -f > {marks}/run1.out 2>&1
echo "first=$?"
daemon=$(cat {marks}/daemon)
echo "daemon=$daemon"
timeout -s KILL {bound} unshare --net "$PKG" -q -f > {marks}/run2.out 2>&1
echo "second=$?"
kill "$daemon"
wait_ended "$daemon"
timeout -s KILL {bound} "$PKG" --list > {marks}/run3.out 2>&1
echo "third=$?"
[ -e {lock} ] && echo "lock left" || echo "lock released"
timeout -s KILL 5 stat -L /proc/$reader/fd/3 > /dev/null 2>&1
echo "stat-of-stuck-file=$?"
"""


class GuardRuns(unittest.TestCase):
    """Packages of the demo with a waiting engine or post-install command."""

    @classmethod
    def setUpClass(cls):
        cls.stage = pkgharness.demo_stage("l64/libsorvik.so")

    def setUp(self):
        self.h = open_harness(self)
        self.tmp = Path(tempfile.mkdtemp(prefix="guard-e2e-", dir=self.h.base))

    def package(self, hold="none", postinstall=None, filler=0):
        files = {"l64/Runvex.bin": self.write("engine", ENGINE.format(marks=MARKS, hold=hold)),
                 "l64/Runvex.real": self.stage / "l64" / "Runvex.bin"}
        collect = {}
        if postinstall:
            rvx = (self.stage / "RVXConfig.xml").read_text().replace("</Plugins>", POSTINSTALL_PLUGIN)
            files["RVXConfig.xml"] = self.write("RVXConfig.xml", rvx)
            files["l64/post.sh"] = self.write("post.sh", postinstall.format(marks=MARKS))
        if filler:
            # a member that takes a while to unpack: the extraction phase
            filler_file = self.tmp / "filler.bin"
            filler_file.write_bytes(os.urandom(filler))
            files["payload/filler.bin"] = filler_file
            collect = {"methods": {"payload/filler.bin": "bzip2"}}
        return self.h.build_package(NAME, extra=files, collect=collect)

    def write(self, name, text):
        p = self.tmp / name
        p.write_text(text)
        os.chmod(p, 0o755)
        return p


class KilledRun(GuardRuns):

    def run_killed(self, pkg, reached):
        record_live = self.write("record_live.py", RECORD_LIVE)
        plain, live = str(uuid.uuid4()), str(uuid.uuid4())
        r = self.h.run_script(SCRIPT.format(marks=MARKS, lock=LOCK, reached=reached, plain=plain, live=live,
                                            record_live=record_live), pkg=pkg, timeout=400)
        self.assertFalse(r.timed_out, r.describe())
        self.assertNotIn("first run ended early", r.stdout, r.describe())
        self.assertNotIn("live folder not recorded", r.stdout, r.describe())
        # the killed run's temporary folder is gone after the next run that
        # got the guard; the planted folders stay
        self.assertEqual([p for p in r.files("/tmp") if p.count("/") == 2],
                         sorted([f"/tmp/{plain}", f"/tmp/{live}"]))
        values = dict(re.findall(r"^([a-z-]+)=(.*)$", r.stdout, re.M))
        return r, values

    def out(self, r, n):
        return r.read_text(f"{MARKS}/run{n}.out")

    def engine_runs(self, r):
        if not r.exists(f"{MARKS}/engine-runs"):
            return []
        return [line.split() for line in r.read_text(f"{MARKS}/engine-runs").splitlines()]

    def assert_one_update_at_a_time(self, r):
        """Engine runs never overlap, and the state file is one update's."""
        running = None
        for what, mode, pid in self.engine_runs(r):
            if what == "killed":
                continue
            if what == "start":
                self.assertIsNone(running, f"engine {pid} started while {running} ran")
                running = pid
            else:
                self.assertEqual(running, pid)
                running = None
        state = r.read_text(STATE)
        self.assertRegex(state, r"\Acomponent=104271\nversion=1\.2\.0\ndigest=sha256:[0-9a-f]{64}\n\Z")

    def assert_refused_then_accepted(self, r, values):
        self.assertEqual(values["second"], "1", self.out(r, 2))
        # the refusal names what of the first run holds the guard: the
        # command the test held, which outlived the killed program
        holder = r.read_text(f"{MARKS}/held").strip()
        self.assertTrue(self.out(r, 2).endswith(ALREADY_RUNNING + HELD_BY.format(holder)), self.out(r, 2))
        # the refused run leaves the first run's lock file as it was
        self.assertEqual(values["lock-after-kill"], values["first"])
        self.assertEqual(values["lock-after-second"], values["first"])
        self.assertEqual(values["third"], "0", self.out(r, 3) + r.describe())
        self.assertIn("lock released", r.stdout)
        self.assert_one_update_at_a_time(r)

    def test_killed_while_extracting_leaves_nothing_that_holds_the_guard(self):
        pkg = self.package(filler=12 << 20)
        r, values = self.run_killed(pkg, "ls /tmp/*/payload/filler.bin >/dev/null 2>&1")
        # killed before any engine started; the second run is accepted at once
        self.assertEqual(values["second"], "0", self.out(r, 2) + r.describe())
        modes = [(w, m) for w, m, _ in self.engine_runs(r)]
        self.assertEqual(modes, [("killed", "-")] + [("start", "i"), ("end", "i"), ("start", "u"),
                                                     ("end", "u")] * 2)
        self.assertEqual(values["third"], "0", self.out(r, 3))
        self.assert_one_update_at_a_time(r)

    def test_killed_while_the_engine_updates(self):
        pkg = self.package(hold="u")
        r, values = self.run_killed(pkg, f"[ -e {MARKS}/held ]")
        self.assert_refused_then_accepted(r, values)
        modes = [(w, m) for w, m, _ in self.engine_runs(r)]
        # the first run's update finished after its program was killed; the
        # second run started no engine; the third updated again (forced)
        self.assertEqual(modes, [("start", "i"), ("end", "i"), ("start", "u"), ("killed", "-"), ("end", "u"),
                                 ("start", "i"), ("end", "i"), ("start", "u"), ("end", "u")])

    def test_killed_while_the_engine_takes_the_inventory(self):
        pkg = self.package(hold="i")
        r, values = self.run_killed(pkg, f"[ -e {MARKS}/held ]")
        self.assert_refused_then_accepted(r, values)
        modes = [(w, m) for w, m, _ in self.engine_runs(r)]
        # the killed program started no update after its inventory
        self.assertEqual(modes, [("start", "i"), ("killed", "-"), ("end", "i"),
                                 ("start", "i"), ("end", "i"), ("start", "u"), ("end", "u")])

    def test_killed_while_an_install_phase_command_runs(self):
        pkg = self.package(postinstall=POSTINSTALL)
        r, values = self.run_killed(pkg, f"[ -e {MARKS}/held ]")
        self.assert_refused_then_accepted(r, values)
        self.assertEqual(len(r.read_text(f"{MARKS}/post-runs").splitlines()), 2)
        modes = [(w, m) for w, m, _ in self.engine_runs(r)]
        self.assertEqual(modes, [("start", "i"), ("end", "i"), ("start", "u"), ("end", "u"), ("killed", "-"),
                                 ("start", "i"), ("end", "i"), ("start", "u"), ("end", "u")])


class DaemonKeepsTheGuard(GuardRuns):
    def test_later_runs_name_the_daemon_and_leave_the_lock_file_alone(self):
        pkg = self.package(postinstall=DAEMON)
        r = self.h.run_script(DAEMON_SCRIPT.format(marks=MARKS, lock=LOCK), pkg=pkg, timeout=400)
        self.assertFalse(r.timed_out, r.describe())
        values = dict(re.findall(r"^([a-z-]+)=(.*)$", r.stdout, re.M))
        out = [r.read_text(f"{MARKS}/run{n}.out") for n in ("1", "2", "2-net", "3")]
        self.assertEqual(values["first"], "0", out[0] + r.describe())
        for refused, value in ((out[1], "second"), (out[2], "second-net")):
            with self.subTest(value):
                self.assertEqual(values[value], "1", refused)
                self.assertEqual(refused, ALREADY_RUNNING + HELD_BY.format(values["daemon"]))
        # the first run left its lock file, which the daemon's lock is on,
        # naming no process; the refused runs did not write it
        self.assertEqual(values["lock-after-first"], "")
        self.assertEqual(values["lock-after-second"], "")
        # the refused runs started no engine: only the first run's inventory
        # and update (a start and an end line each)
        self.assertEqual(values["engine-runs-after-second"], "4")
        self.assertEqual(values["third"], "0", out[3])
        # the third run's own daemon holds the lock it left in place
        self.assertEqual(values["lock-after-third"], "")
        # the refusal and its holder reach the support log (the debug log
        # folded into it)
        support = r.read_text("/var/log/corvane/updatepackage/log/support/DemoBackplane_1.2.0.log")
        self.assertIn(f"ZELP is already running and its PID is [{values['daemon']}]", support)
        self.assertIn(HELD_BY.format(values["daemon"]), support)
        self.assertIn(f"The lock file {LOCK} stays: its lock is still held by {values['daemon-of-third']}", support)


class HeldToTheEnd(GuardRuns):
    # A temporary folder of tens of thousands of files: its removal takes a
    # while, the window in which a run that let its lock file go first was
    # joined by a second run.
    FILES = 20000
    # Files left when the first run is stopped: it was stopped while
    # removing its folder.
    ENOUGH_LEFT = 1000

    def test_a_run_from_another_network_namespace_is_refused_while_the_first_removes_its_folder(self):
        def add_files(members):
            members.extend(zipwriter.Member(f"many/{i:05}", b"x", zipwriter.STORED) for i in range(self.FILES))

        pkg = self.h.build_package(NAME, mutate=add_files)
        r = self.h.run_script(END_SCRIPT.format(marks=MARKS, lock=LOCK, debug=DEBUG_LOG.format("${first}"),
                                                package_log=PACKAGE_LOG, support_log=SUPPORT_LOG,
                                                enough=self.ENOUGH_LEFT),
                              pkg=pkg, timeout=400)
        self.assertFalse(r.timed_out, r.describe())
        self.assertNotIn("first run ended early", r.stdout, r.describe())
        values = dict(re.findall(r"^([a-z-]+)=(.*)$", r.stdout, re.M))
        first = values["first-pid"]
        # stopped while removing its folder
        self.assertGreater(int(values["files-left"]), self.ENOUGH_LEFT)
        second_out = r.read_text(f"{MARKS}/run2.out")
        self.assertEqual(values["second"], "1", second_out)
        self.assertEqual(second_out, ALREADY_RUNNING + HELD_BY.format(first))
        self.assertEqual(values["first"], "0", r.read_text(f"{MARKS}/run1.out"))
        self.assertIn("lock released", r.stdout)

        # The package log: the refused run's section lies whole between the
        # first run's lines, and the first run's closing lines come after it.
        lines = [line for line in r.read_text(PACKAGE_LOG).splitlines() if line]
        starts = [i for i, line in enumerate(lines) if "Update Package application started" in line]
        ends = [i for i, line in enumerate(lines) if line.startswith("Update Package finished.  Exit code = ")]
        self.assertEqual(len(starts), 2, lines)
        self.assertEqual([lines[i][-1] for i in ends], ["1", "0"], lines)
        self.assertLess(starts[1], ends[0])
        name_line = "<< PACKAGE LOG (DemoBackplane_1.2.0) >>"
        refused = lines[starts[1] - 1:ends[0] + 2]
        self.assertEqual(refused.count(name_line), 2, refused)
        self.assertEqual(lines[ends[0] + 2:], [lines[ends[1] - 2], name_line, lines[ends[1]], lines[ends[1] - 2]])

        # The support log: the refused run's folded debug log comes before the
        # first run's, which holds the first run's end.
        support = r.read_text(SUPPORT_LOG)
        refusal = support.index(f"ZELP is already running and its PID is [{first}]")
        first_fold = support.index(DEBUG_LOG.format(first) + " Starts here")
        self.assertLess(refusal, first_fold)
        folded = support[first_fold:]
        self.assertNotIn("Update Package application started", folded)
        self.assertLess(folded.index(RELEASE_LATER), folded.index("Temp dir exist"))
        self.assertNotIn(RELEASED, folded)


# The support log holds an earlier run's lines up to just under the size
# from which a log is started afresh; the first run's banner takes it over
# that size, and the first run waits in its engine's update while a second
# run, refused, lists the package. Then the first goes on to its end.
LIVE_SUPPORT_LOG_SCRIPT = """
mkdir -p {marks} "$(dirname {support})"
awk 'BEGIN {{ for (i = 0; i < {earlier}; i++) printf "line %06d of an earlier run %070d\\n", i, 0 }}' > {support}
"$PKG" -q -f > {marks}/run1.out 2>&1 &
first=$!
echo "first-pid=$first"
until [ -e {marks}/held ]; do
  kill -0 "$first" 2>/dev/null || {{ echo "first run ended early"; break; }}
  sleep 0.02
done
echo "support-size=$(stat -c %s {support})"
"$PKG" --list > {marks}/run2.out 2>&1
echo "second=$?"
touch {marks}/go
wait "$first"
echo "first=$?"
"""

# A killed run left its debug log at the name the first run (process 1 of a
# PID namespace of its own) takes: the first run folds it into the support
# log. Once the support log holds its first bytes four more runs start
# together, while the fold goes on or just after it; the first run stays
# (its engine waits in the inventory) until they have ended, so each of
# them finds it live however late it starts on a busy machine.
KILLED_RUN_FOLD_SCRIPT = """
mkdir -p {marks} "$(dirname {support})"
awk 'BEGIN {{ for (i = 0; i < {lines}; i++) printf "line %07d of the killed run %070d\\n", i, 0 }}' > {killed}
unshare --pid --fork --mount-proc "$PKG" -q -f > {marks}/run1.out 2>&1 &
first=$!
until [ -s {support} ]; do
  kill -0 "$first" 2>/dev/null || {{ echo "first run ended early"; break; }}
done
seconds=
for n in 1 2 3 4; do
  ( "$PKG" --list > {marks}/run2-$n.out 2>&1; echo "second-$n=$?" ) &
  seconds="$seconds $!"
done
wait $seconds
touch {marks}/go
wait "$first"
echo "first=$?"
"""

BANNER_LINE = "===============> Update Package application started <==============="


class SharedLogsBeforeTheGuard(GuardRuns):
    """A run that does not hold the guard changes no log a live run writes:
    it starts none afresh and folds no killed run's debug log; it appends
    its own lines, each whole."""

    # lines of 101 bytes: 499,950 bytes, just under the restart size
    EARLIER = 4950

    def test_a_refused_run_keeps_a_live_runs_support_log_over_the_restart_size(self):
        pkg = self.package(hold="u")
        r = self.h.run_script(LIVE_SUPPORT_LOG_SCRIPT.format(marks=MARKS, support=SUPPORT_LOG, earlier=self.EARLIER),
                              pkg=pkg, timeout=300)
        self.assertFalse(r.timed_out, r.describe())
        self.assertNotIn("first run ended early", r.stdout, r.describe())
        values = dict(re.findall(r"^([a-z-]+)=(.*)$", r.stdout, re.M))
        self.assertGreater(int(values["support-size"]), 500001, r.describe())
        second_out = r.read_text(f"{MARKS}/run2.out")
        self.assertEqual(values["second"], "1", second_out)
        self.assertTrue(second_out.startswith(ALREADY_RUNNING), second_out)
        self.assertEqual(values["first"], "0", r.read_text(f"{MARKS}/run1.out") + r.describe())

        # The earlier lines and the first run's whole section are there: its
        # banner, the refused run's lines inside its section, then the first
        # run's debug log with its start-up and its end.
        support = r.read_text(SUPPORT_LOG)
        earlier = "".join(f"line {i:06d} of an earlier run {0:070d}\n" for i in range(self.EARLIER))
        self.assertTrue(support.startswith(earlier), "the earlier lines are gone")
        first_banner = support.index(BANNER_LINE, len(earlier))
        self.assertIn(" -q -f \n", support[first_banner:support.index("Date:", first_banner)])
        refusal = support.index("ZELP is already running and its PID is [")
        first_fold = support.index(DEBUG_LOG.format(values["first-pid"]) + " Starts here")
        self.assertLess(first_banner, refusal)
        self.assertLess(refusal, first_fold)
        self.assertEqual(support.count(BANNER_LINE), 2)
        for line in ("Log initalized", ".lock is updated with PID: " + values["first-pid"], RELEASE_LATER):
            self.assertIn(line, support[first_fold:])
        package = r.read_text(PACKAGE_LOG)
        self.assertEqual(package.count(BANNER_LINE), 2, package)
        self.assertIn("Update Package finished.  Exit code = 0\n", package)

    # lines of 102 bytes: 153 MB, a fold that lasts while the other runs
    # start
    KILLED = 1500000

    def test_a_killed_runs_debug_log_folded_while_another_run_starts_loses_and_tears_no_line(self):
        r = self.h.run_script(KILLED_RUN_FOLD_SCRIPT.format(marks=MARKS, support=SUPPORT_LOG, lines=self.KILLED,
                                                            killed=DEBUG_LOG.format(1)),
                              pkg=self.package(hold="i"), timeout=300)
        self.assertFalse(r.timed_out, r.describe())
        self.assertNotIn("first run ended early", r.stdout, r.describe())
        values = dict(re.findall(r"^([a-z0-9-]+)=(.*)$", r.stdout, re.M))
        # the run that started first holds the guard; the others are
        # refused
        self.assertEqual(values["first"], "0", r.read_text(f"{MARKS}/run1.out") + r.describe())
        for n in range(1, 5):
            self.assertEqual(values[f"second-{n}"], "1", r.read_text(f"{MARKS}/run2-{n}.out"))
        self.assertEqual([p for p in r.files("/var/log/corvane") if p.endswith("_debug_log.txt")], [])

        # Every line of the killed run is in the support log once, whole, and
        # in order; so is every banner line of the runs.
        support = r.read(SUPPORT_LOG)
        whole = 0
        for m in re.finditer(rb"^line (\d{7}) of the killed run 0{70}$", support, re.M):
            self.assertEqual(int(m.group(1)), whole, "lines of the killed run are lost or out of order")
            whole += 1
        self.assertEqual(whole, self.KILLED, "lines of the killed run are lost")
        self.assertEqual(support.count(b"killed run"), whole, "a line of the killed run is torn")
        banner = BANNER_LINE.encode()
        self.assertEqual(len(re.findall(rb"^" + re.escape(banner) + rb"$", support, re.M)), support.count(banner))
        self.assertEqual(support.count(banner), 5)


# Both runs are the first process of PID, mount and network namespaces of
# their own: the same process id, the log folders shared. The first waits
# in its engine's update while the second is refused and ends; then the
# first goes on to its end.
SAME_PID_SCRIPT = """
mkdir -p {marks}
unshare --pid --fork --mount-proc --net "$PKG" -q -f > {marks}/run1.out 2>&1 &
first=$!
until [ -e {marks}/held ]; do
  kill -0 "$first" 2>/dev/null || {{ echo "first run ended early"; break; }}
  sleep 0.02
done
[ -e {debug_of_first} ] && echo "debug-log-of-first=1"
unshare --pid --fork --mount-proc --net "$PKG" -q -f > {marks}/run2.out 2>&1
echo "second=$?"
touch {marks}/go
wait "$first"
echo "first=$?"
"""


class SameProcessIdInOtherNamespaces(GuardRuns):
    def test_each_run_keeps_its_own_debug_log_and_folds_it_whole(self):
        pkg = self.package(hold="u")
        r = self.h.run_script(SAME_PID_SCRIPT.format(marks=MARKS, debug_of_first=DEBUG_LOG.format(1)), pkg=pkg,
                              timeout=300)
        self.assertFalse(r.timed_out, r.describe())
        self.assertNotIn("first run ended early", r.stdout, r.describe())
        values = dict(re.findall(r"^([a-z-]+)=(.*)$", r.stdout, re.M))
        # the first run is process 1 of its namespace, and so is the second
        self.assertEqual(values.get("debug-log-of-first"), "1", r.describe())
        second_out = r.read_text(f"{MARKS}/run2.out")
        self.assertEqual(values["second"], "1", second_out)
        self.assertTrue(second_out.startswith(ALREADY_RUNNING), second_out)
        self.assertEqual(values["first"], "0", r.read_text(f"{MARKS}/run1.out") + r.describe())
        self.assertEqual([p for p in r.files("/var/log/corvane") if p.endswith("_debug_log.txt")], [])

        # The support log holds each run's debug log as a section of its own
        # (from its header to its closing name line): the refused run's,
        # under the next free name, folded first; then the first run's.
        support = r.read_text(SUPPORT_LOG)
        header = re.compile(r"^(/\S+_debug_log\.txt) Starts here \nDate:      ", re.M)
        name_line = "<< PACKAGE LOG (DemoBackplane_1.2.0) >>\n\n"
        sections = {}
        for m in header.finditer(support):
            self.assertFalse(m.group(1) in sections, f"two debug logs named {m.group(1)} folded")
            sections[m.group(1)] = support[m.start():support.index(name_line, m.end()) + len(name_line)]
        self.assertEqual(list(sections), [DEBUG_LOG.format("1-2"), DEBUG_LOG.format(1)])
        refused, first = sections[DEBUG_LOG.format("1-2")], sections[DEBUG_LOG.format(1)]
        self.assertIn("ZELP is already running", refused)
        self.assertNotIn("ZELP is already running", first)
        # Whole and unmixed: each section has its run's start-up and end
        # once; the first run's lines from before the refused run and after
        # it (its update's end, its folder's removal) are all there.
        for section in (refused, first):
            self.assertEqual(section.count("Log initalized"), 1, section)
        self.assertEqual(refused.count(RELEASED), 1, refused)
        self.assertEqual((first.count(RELEASE_LATER), first.count(RELEASED)), (1, 0), first)
        self.assertNotIn("Temp dir exist", refused)
        for line in (".lock is updated with PID: 1", RELEASE_LATER, "Temp dir exist"):
            self.assertIn(line, first)
        self.assertLess(first.index(".lock is updated with PID: 1"), first.index(RELEASE_LATER))


# Something else at the debug log's names: a FIFO at the first, a link to a
# file of the server at the second. The run is process 1 of its own PID
# namespace, so the names are known.
PLANTED_NAMES_SCRIPT = """
mkdir -p "$(dirname {fifo})"
mkfifo {fifo}
echo mine > /var/lib/corvane/elsewhere
ln -s /var/lib/corvane/elsewhere {link}
unshare --pid --fork --mount-proc "$PKG" -q -f > /var/lib/corvane/run.out 2>&1 < /dev/null
echo "rc=$?"
[ -p {fifo} ] && echo "fifo-kept=1"
[ -L {link} ] && echo "link-kept=1"
"""


class DebugLogNames(unittest.TestCase):
    def test_a_fifo_and_a_link_at_the_names_are_passed_over(self):
        """The run leaves both as they are and writes its debug log under
        the next name; the debug log reaches the support log."""
        h = open_harness(self)
        script = PLANTED_NAMES_SCRIPT.format(fifo=DEBUG_LOG.format(1), link=DEBUG_LOG.format("1-2"))
        r = h.run_script(script, pkg=pkgharness.demo_package(), timeout=300)
        self.assertFalse(r.timed_out, r.describe())
        values = dict(re.findall(r"^([a-z-]+)=(.*)$", r.stdout, re.M))
        self.assertEqual(values.get("rc"), "0", r.read_text("/var/lib/corvane/run.out") + r.describe())
        self.assertEqual((values.get("fifo-kept"), values.get("link-kept")), ("1", "1"), r.describe())
        self.assertEqual(r.read_text("/var/lib/corvane/elsewhere"), "mine\n")
        self.assertFalse(r.exists(DEBUG_LOG.format("1-3")), r.describe())
        support = r.read_text(SUPPORT_LOG)
        header = DEBUG_LOG.format("1-3") + " Starts here \nDate:      "
        self.assertIn(header, support)
        folded = support[support.index(header):]
        for line in ("Log initalized", RELEASE_LATER, "Temp dir exist"):
            self.assertIn(line, folded)


class NoLookAtOtherFileSystems(GuardRuns):
    BOUND = 60

    def test_a_stuck_file_system_keeps_no_run_from_ending_and_the_holders_are_found(self):
        if not os.path.exists("/dev/fuse"):
            self.skipTest("FUSE is not available")
        pkg = self.package(postinstall=DAEMON)
        r = self.h.run_script(STUCK_SCRIPT.format(marks=MARKS, lock=LOCK, stuck_fuse=STUCK_FUSE, bound=self.BOUND),
                              pkg=pkg, timeout=3 * self.BOUND + 100)
        self.assertFalse(r.timed_out, r.describe())
        self.assertNotIn("no FUSE mount", r.stdout, r.describe())
        values = dict(re.findall(r"^([a-z-]+)=(.*)$", r.stdout, re.M))
        # the stuck file system is stuck indeed: a stat of the file blocks
        self.assertEqual(values["stat-of-stuck-file"], "137", r.describe())
        outs = [r.read_text(f"{MARKS}/run{n}.out") for n in (1, 2, 3)]
        self.assertEqual(values["first"], "0", outs[0] + r.describe())
        self.assertEqual(values["second"], "1", outs[1] + r.describe())
        self.assertEqual(outs[1], ALREADY_RUNNING + HELD_BY.format(values["daemon"]))
        self.assertEqual(values["third"], "0", outs[2] + r.describe())
        self.assertIn("lock released", r.stdout)
        support = r.read_text(SUPPORT_LOG)
        self.assertIn(f"The lock file {LOCK} stays: its lock is still held by {values['daemon']}", support)


if __name__ == "__main__":
    unittest.main()
