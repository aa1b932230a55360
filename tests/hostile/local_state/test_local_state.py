"""Hostile local state: what a user who can write the package program's log
folders (or an accident) leaves at the paths the root program writes must
never make it write elsewhere or hang. The cases are described in README.md
beside this file."""

import os
import re
import sys
import unittest
import uuid

import pkgharness
import stuck_fuse

NAME = "DemoBackplane_1.2.0.BIN"
BASE = "DemoBackplane_1.2.0"
ROOT_DIR = "/var/log/corvane/"
PKG_DIR = "/var/log/corvane/updatepackage/"
LOG_DIR = "/var/log/corvane/updatepackage/log/"
SUPPORT_DIR = "/var/log/corvane/updatepackage/log/support/"
LOCK = PKG_DIR + ".lock"
COPY_LOG = "/tmp/copy-log.txt"
VICTIM = "/var/lib/corvane/victim.txt"
PRECIOUS = "precious content\n"
LOCK_REFUSED = "Exit code = 1 (The update package lock " + LOCK + " cannot be taken: {}.)\n"
PACKAGE_LOG_END = re.compile(
    r"Update Package finished\.  Exit code = (\d+)\n\n<<\d{4}-\d\d-\d\d \d\d:\d\d:\d\d>>\n\n\Z")

# Every file the program writes in its log folders, and its copy log. The
# debug log's name carries the process id: the shell that plants it execs
# the package program, so its "$$" is that id.
PATHS = {
    "lock file": LOCK,
    "package log": f"{LOG_DIR}{BASE}.txt",
    "support log": f"{SUPPORT_DIR}{BASE}.log",
    "debug log": f"{SUPPORT_DIR}{BASE}$$_debug_log.txt",
    "copy log": COPY_LOG,
}
PLANTS = {
    "link": f'ln -s {VICTIM} "{{path}}"',
    "dangling link": 'ln -s /var/lib/corvane/made-by-root "{path}"',
    "fifo": 'mkfifo "{path}"',
}
# What the refusal says of each plant at the lock path.
LOCK_PLANT_REASONS = {
    "link": "it is a symbolic link",
    "dangling link": "it is a symbolic link",
    "fifo": "it is a FIFO",
}
ARGS = f'-v -log={COPY_LOG}'
MARKS = "/var/lib/corvane/marks"
ALREADY_RUNNING = ("Exit code = 1 (An update package is already running. Wait until it is "
                   "completed before proceeding with another update.)\n")
# What flock(1) exits with when the lock is held.
FLOCK_HELD = 75

# A first interactive run waits at its question while the lock file is a
# read-only file bound over it; meanwhile another open of the file tries the
# lock, and a second run starts from a network namespace of its own, where
# the first run's instance name is not seen.
READ_ONLY_LOCK_SCRIPT = f"""
mkdir -p {PKG_DIR} {MARKS}
printf 4000000000 > {MARKS}/read-only
: > {LOCK}
mount --bind {MARKS}/read-only {LOCK} && mount -o remount,bind,ro {LOCK} || echo "not bound"
mkfifo {MARKS}/in
exec 3<>{MARKS}/in
"$PKG" <&3 > {MARKS}/run1.out 2>&1 &
first=$!
echo "first-pid=$first"
while ! grep -q "Continue? Y/N" {MARKS}/run1.out; do
  kill -0 "$first" 2>/dev/null || break
  sleep 0.05
done
flock -n -E {FLOCK_HELD} {LOCK} true
echo "flock=$?"
unshare --net "$PKG" -q > {MARKS}/run2.out 2>&1
echo "second=$?"
echo n >&3
wait "$first"
echo "first=$?"
echo "lock=$(cat {LOCK})"
"""

# Runs the package program with the arguments and prints its exit status and
# the peak memory (KiB) of it and the processes it waited for.
PEAK_MEMORY = ("import resource, subprocess, sys; rc = subprocess.call(sys.argv[1:]); "
               "print('rc=%d peak-kib=%d' % (rc, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))")


def require_package(test):
    pkgharness.require_root()
    pkg = pkgharness.demo_package()
    if not pkg.is_file():
        test.fail(f"{pkg} missing: build the target demo_package first")
    return pkg


def assert_stdout_names_unwritten_log(test, r, baseline, what, path, plant="hard link"):
    """The run printed what a run without the plant prints, then, for a log
    it could not write, one line naming that log and why. A log in place of
    a link (symbolic or hard) is written afresh, and the debug log takes the
    next free name: neither is named."""
    if what == "debug log" or plant in ("link", "dangling link", "hard link"):
        test.assertEqual(r.stdout, baseline, r.describe())
        return
    test.assertTrue(r.stdout.startswith(baseline), r.describe())
    # what stands at the path is named; otherwise the system's error
    reason = "it is a FIFO" if plant == "fifo" else r"[^\n]+ \(os error \d+\)"
    test.assertRegex(r.stdout[len(baseline):],
                     rf"\AThe {what} {re.escape(path)} could not be written: {reason}\n\Z", r.describe())


class PlantedPaths(unittest.TestCase):
    """A symbolic link or a FIFO at each path the program writes."""

    @classmethod
    def setUpClass(cls):
        cls.pkg = require_package(cls)
        cls.h = pkgharness.Harness()
        cls.baseline = cls.run_with(cls, "")

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def run_with(self, plant):
        script = f"""
mkdir -p {SUPPORT_DIR}
{plant}
exec "$PKG" {ARGS}
"""
        return self.h.run_script(script, pkg=self.pkg, timeout=60,
                                 setup=lambda fs: fs.write(VICTIM, PRECIOUS))

    def test_baseline_run(self):
        r = self.baseline
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.stderr_without_ipmi_notice(), "")
        self.assertRegex(r.read_text(f"{LOG_DIR}{BASE}.txt"), PACKAGE_LOG_END)

    def test_plants_are_never_followed_or_waited_on(self):
        for what, path in PATHS.items():
            for kind, command in PLANTS.items():
                with self.subTest(path=what, plant=kind):
                    r = self.run_with(command.format(path=path))
                    self.assertFalse(r.timed_out, "the program hung: " + r.describe())
                    self.assertEqual(r.read_text(VICTIM), PRECIOUS, "written through a link")
                    self.assertFalse(r.exists("/var/lib/corvane/made-by-root"),
                                     "created through a dangling link")
                    self.assertEqual(r.stderr_without_ipmi_notice(), "", r.describe())
                    if what == "lock file":
                        # a lock file that cannot be used refuses the run,
                        # saying why; the plant is not this run's to remove
                        self.assertEqual(r.returncode, 1, r.describe())
                        self.assertEqual(r.stdout, LOCK_REFUSED.format(LOCK_PLANT_REASONS[kind]), r.describe())
                        self.assertTrue(r.exists(LOCK))
                    else:
                        # the run goes on as without the plant, and says
                        # which log it could not write
                        self.assertEqual(r.returncode, self.baseline.returncode, r.describe())
                        assert_stdout_names_unwritten_log(self, r, self.baseline.stdout, what, path, kind)
                        self.assertFalse(r.exists(LOCK), "the lock file must be released")


class HardLinks(unittest.TestCase):
    """A hard link at each path the program writes names a file that belongs
    elsewhere (possible wherever fs.protected_hardlinks is 0, or an
    administrator's second name for a log): the file is never truncated or
    appended to. At a log's name the link goes and the log starts afresh in
    its place, the run's debug log kept; at the debug log's name it stays
    and the run takes the next name; at the lock's the run is refused."""

    @classmethod
    def setUpClass(cls):
        cls.pkg = require_package(cls)
        cls.h = pkgharness.Harness()
        cls.baseline = PlantedPaths.run_with(cls, "")

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def test_linked_files_stay_byte_identical(self):
        for what, path in PATHS.items():
            # the linked file lies on the same file system as the path
            victim = "/tmp/victim.txt" if path.startswith("/tmp/") else ROOT_DIR + "victim.txt"
            with self.subTest(path=what):
                r = PlantedPaths.run_with(self, f"""
printf 'precious content\\n' > {victim}
chmod 600 {victim}
ln {victim} "{path}"
""")
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.read_text(victim), PRECIOUS, "written through a hard link")
                self.assertEqual(os.stat(r.path(victim)).st_mode & 0o777, 0o600)
                self.assertEqual(r.stderr_without_ipmi_notice(), "", r.describe())
                if what == "lock file":
                    self.assertEqual(r.returncode, 1, r.describe())
                    self.assertEqual(r.stdout, LOCK_REFUSED.format("it has more than one name (a hard link)"),
                                     r.describe())
                else:
                    self.assertEqual(r.returncode, self.baseline.returncode, r.describe())
                    assert_stdout_names_unwritten_log(self, r, self.baseline.stdout, what, path)
                    self.assertFalse(r.exists(LOCK), "the lock file must be released")
                    if what != "debug log":
                        self.assertEqual(os.stat(r.path(victim)).st_nlink, 1)
                        self.assertIn("Update Package application started", r.read_text(path))
                    # the run's debug log reached the support log
                    self.assertRegex(r.read_text(f"{SUPPORT_DIR}{BASE}.log"),
                                     rf"{re.escape(SUPPORT_DIR + BASE)}\d+(-2)?_debug_log\.txt Starts here")


class DebugLogNamesTaken(unittest.TestCase):
    """Something at every name the debug log can take: the run writes its
    other logs, goes on as without the plants and says, as its last line,
    that it has no debug log."""

    def test_the_run_says_it_has_no_debug_log(self):
        self.pkg = require_package(self)
        self.h = pkgharness.Harness()
        self.addCleanup(self.h.close)
        baseline = PlantedPaths.run_with(self, "")
        r = PlantedPaths.run_with(self, f"""echo "pid=$$"
for n in $(seq 1 100); do
  mkdir "{SUPPORT_DIR}{BASE}$$$([ $n -gt 1 ] && echo "-$n")_debug_log.txt"
done""")
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, baseline.returncode, r.describe())
        pid = re.match(r"pid=(\d+)\n", r.stdout).group(1)
        stem = f"{SUPPORT_DIR}{BASE}{pid}"
        line = (f"No debug log could be started: its names {stem}_debug_log.txt to {stem}-100_debug_log.txt "
                "are all taken")
        self.assertEqual(r.stdout, f"pid={pid}\n" + baseline.stdout + line + "\n", r.describe())
        package_log = r.read_text(f"{LOG_DIR}{BASE}.txt")
        self.assertIn("Update Package finished.  Exit code = ", package_log)
        self.assertTrue(package_log.endswith(line + "\n\n"), package_log[-400:])
        self.assertIn("Error code before being mapped", r.read_text(f"{SUPPORT_DIR}{BASE}.log"))

    def test_no_inode_left_for_the_debug_log_is_named(self):
        # The logs and the lock file exist; no inode is left in the log
        # folders' file system for a new file: the debug log is the log the
        # run could not write, with the system's error.
        self.pkg = require_package(self)
        self.h = pkgharness.Harness(tmpfs={"/var/log/corvane": "mode=0755,nr_inodes=64"})
        self.addCleanup(self.h.close)
        r = PlantedPaths.run_with(self, f"""echo "pid=$$"
touch {LOCK} {LOG_DIR}{BASE}.txt {SUPPORT_DIR}{BASE}.log
n=0
while touch {ROOT_DIR}filler-$n 2>/dev/null; do n=$((n + 1)); done""")
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 0, r.describe())
        pid = re.match(r"pid=(\d+)\n", r.stdout).group(1)
        self.assertTrue(r.stdout.endswith(f"The debug log {SUPPORT_DIR}{BASE}{pid}_debug_log.txt could not be "
                                          "written: No space left on device (os error 28)\n"), r.describe())
        self.assertIn("Error code before being mapped", r.read_text(f"{SUPPORT_DIR}{BASE}.log"))


# An interactive run (as the first process of a PID namespace of its own,
# as in a container) that waits at its question; meanwhile its debug log
# grows past the size from which logs are started afresh. It is then
# killed, or, with the log folder full, told not to update and ends. A
# second run with the same process id follows, its peak memory measured.
KILLED_RUN_SCRIPT = f"""
mkdir -p {SUPPORT_DIR} {MARKS}
mkfifo {MARKS}/in
exec 3<>{MARKS}/in
unshare --pid --fork --mount-proc "$PKG" <&3 > {MARKS}/run1.out 2>&1 &
first=$!
until grep -q "Continue? Y/N" {MARKS}/run1.out; do
  kill -0 "$first" 2>/dev/null || break
  sleep 0.05
done
awk 'BEGIN {{ for (i = 0; i < {{lines}}; i++) printf "line %d of the killed run %080d\\n", i, 0 }}' \\
  >> {SUPPORT_DIR}{BASE}1_debug_log.txt
{{end}}
wait "$first"
echo "first=$?"
rm -f /var/log/corvane/filler
python3 -c "{PEAK_MEMORY}" unshare --pid --fork --mount-proc "$PKG" --list > {MARKS}/run2.out 2>&1
tail -n 1 {MARKS}/run2.out
ls {SUPPORT_DIR} > {MARKS}/left
"""
# How the first run ends: killed, or with a full log folder.
KILLED_RUN_ENDS = {
    "killed": 'kill -KILL "$(pgrep -P "$first")"',
    "full log folder": "cat /dev/zero > /var/log/corvane/filler 2>/dev/null\necho n >&3",
}


class KilledRunsDebugLog(unittest.TestCase):
    """A debug log left by a run that was killed, or whose fold met a full
    log folder, reaches the support log whole at the next run with the same
    process id (the first process of a container), whatever its size: it is
    folded before anything starts it afresh, a piece at a time."""

    def test_the_next_run_folds_it_first(self):
        pkg = require_package(self)
        h = pkgharness.Harness(tmpfs={"/var/log/corvane": "mode=0755,size=256m"})
        self.addCleanup(h.close)
        # case: lines the killed run's debug log gets while it waits (of
        # about 105 bytes: 7,900 lines make 0.8 MB, 480,000 lines 50 MB)
        cases = {"killed": 480000, "full log folder": 7900}
        peaks = {}
        for how, lines in cases.items():
            with self.subTest(how):
                script = KILLED_RUN_SCRIPT.replace("{lines}", str(lines)).replace("{end}", KILLED_RUN_ENDS[how])
                r = h.run_script(script, pkg=pkg, timeout=240)
                self.assertFalse(r.timed_out, r.describe())
                run1 = r.read_text(f"{MARKS}/run1.out")
                self.assertIn("Continue? Y/N", run1, r.describe())
                if how == "full log folder":
                    self.assertIn("first=0", r.stdout, run1)
                    self.assertRegex(run1, r"The (package|support|debug) log \S+ could not be written: "
                                     r"No space left on device \(os error 28\)\n\Z")
                m = re.search(r"^rc=(\d+) peak-kib=(\d+)$", r.stdout, re.M)
                self.assertIsNotNone(m, r.describe())
                self.assertEqual(m.group(1), "0", r.read_text(f"{MARKS}/run2.out"))
                peaks[how] = int(m.group(2))
                support = r.read_text(f"{SUPPORT_DIR}{BASE}.log")
                block = "".join(f"line {i} of the killed run {0:080d}\n" for i in range(lines))
                self.assertTrue(block in support, "the killed run's lines are not in the support log")
                self.assertIn("The debug log left by an ended run was folded into the support log; it was "
                              "started afresh", support)
                # both debug logs went; only the support log stays
                self.assertEqual(r.read_text(f"{MARKS}/left").split(), [f"{BASE}.log"])
        if len(peaks) == len(cases):
            # a debug log of 48 MB takes no more memory to fold than one of
            # 0.8 MB: a piece at a time
            self.assertLess(peaks["killed"], peaks["full log folder"] + 16 * 1024, peaks)


# An interactive run under the umask 0 waits at its question while the modes
# of its logs are taken, and again once it has ended.
UMASK_SCRIPT = f"""
mkdir -p {SUPPORT_DIR} {MARKS}
{{existing}}
umask 0
mkfifo {MARKS}/in
exec 3<>{MARKS}/in
"$PKG" -log={COPY_LOG} <&3 > {MARKS}/run.out 2>&1 &
run=$!
until grep -q "Continue? Y/N" {MARKS}/run.out; do
  kill -0 "$run" 2>/dev/null || break
  sleep 0.05
done
stat -c '%n %a' {LOG_DIR}{BASE}.txt {SUPPORT_DIR}* {COPY_LOG} > {MARKS}/during
stat -c '%n %a' {LOCK} > {MARKS}/lock-during
echo n >&3
wait "$run"
echo "rc=$?"
stat -c '%n %a' {LOG_DIR}{BASE}.txt {SUPPORT_DIR}* {COPY_LOG} > {MARKS}/after
"""


class LogModes(unittest.TestCase):
    """A run started under the umask 0 makes its logs and its lock file 0644,
    and logs left writable by everyone (by an earlier run under that umask)
    are no longer so once it opens them: no one but root can forge a line of
    them, or the process id in the lock file."""

    def test_no_log_is_writable_by_others(self):
        pkg = require_package(self)
        h = pkgharness.Harness()
        self.addCleanup(h.close)
        logs = (f"{LOG_DIR}{BASE}.txt", f"{SUPPORT_DIR}{BASE}.log", COPY_LOG)
        cases = {
            "new logs": "",
            "logs of mode 0666": "".join(f"echo earlier > {p} && chmod 666 {p}\n" for p in logs),
        }
        for name, existing in cases.items():
            with self.subTest(name):
                r = h.run_script(UMASK_SCRIPT.replace("{existing}", existing), pkg=pkg, timeout=120)
                self.assertFalse(r.timed_out, r.describe())
                self.assertIn("rc=0", r.stdout, r.read_text(f"{MARKS}/run.out"))
                during = dict(line.split() for line in r.read_text(f"{MARKS}/during").splitlines())
                after = dict(line.split() for line in r.read_text(f"{MARKS}/after").splitlines())
                # the debug log while the run lasts, and the three logs
                self.assertEqual(len(during), 4, during)
                self.assertEqual(set(during.values()), {"644"}, during)
                self.assertEqual(after, {p: "644" for p in logs})
                self.assertEqual(r.read_text(f"{MARKS}/lock-during").split(), [LOCK, "644"])


class UnusableLockFile(unittest.TestCase):
    """A lock file of another user, or a package folder that cannot be
    written: the run is refused with the reason (exit 1), never as "already
    running", and the lock path is left as it was."""

    def test_refusal_names_the_reason(self):
        pkg = require_package(self)
        h = pkgharness.Harness()
        self.addCleanup(h.close)
        read_only = f"mount --bind {PKG_DIR} {PKG_DIR} && mount -o remount,bind,ro {PKG_DIR}"
        # case: (file placed at the lock path with its owner, shell step
        # before the run, reason)
        cases = {
            "lock file of another user": (("4000000000", 65534), "",
                                          "it belongs to another user than root"),
            "read-only package folder": (None, read_only,
                                         "it cannot be created: Read-only file system (os error 30)"),
        }
        for name, (placed, step, reason) in cases.items():
            with self.subTest(name):
                def setup(fs, placed=placed):
                    fs.mkdir(SUPPORT_DIR)
                    if placed:
                        fs.write(LOCK, placed[0], mode=0o644, uid=placed[1], gid=placed[1])
                r = h.run_script(f'{step}\nexec "$PKG" {ARGS}', pkg=pkg, setup=setup, timeout=60)
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 1, r.describe())
                self.assertTrue(r.stdout.startswith(LOCK_REFUSED.format(reason)), r.describe())
                if step:
                    # the read-only folder also holds the support log
                    self.assertRegex(r.stdout[len(LOCK_REFUSED.format(reason)):],
                                     rf"\AThe support log {re.escape(SUPPORT_DIR + BASE)}\.log could not be "
                                     r"written: Read-only file system \(os error 30\)\n\Z", r.describe())
                else:
                    self.assertEqual(r.stdout, LOCK_REFUSED.format(reason), r.describe())
                if placed:
                    self.assertEqual(r.read_text(LOCK), placed[0])
                    self.assertEqual(os.stat(r.path(LOCK)).st_uid, placed[1])
                else:
                    self.assertFalse(r.exists(LOCK))


class UnwritableLockFile(unittest.TestCase):
    """A lock file that can be read but not written (a read-only file bound
    over it) is still locked by the run that gets the guard: while that run
    waits at its question the lock is held and a second run from another
    network namespace is refused naming it; the file keeps its content."""

    def test_the_run_holds_the_lock_and_a_run_from_another_network_is_refused(self):
        pkg = require_package(self)
        h = pkgharness.Harness()
        self.addCleanup(h.close)
        r = h.run_script(READ_ONLY_LOCK_SCRIPT, pkg=pkg, timeout=120)
        self.assertFalse(r.timed_out, r.describe())
        self.assertNotIn("not bound", r.stdout, r.describe())
        values = dict(re.findall(r"^([a-z-]+)=(.*)$", r.stdout, re.M))
        run1, run2 = (r.read_text(f"{MARKS}/run{n}.out") for n in (1, 2))
        self.assertIn("Continue? Y/N", run1, r.describe())
        self.assertEqual(values["flock"], str(FLOCK_HELD), "the first run must hold the lock")
        self.assertEqual(values["second"], "1", run2)
        self.assertTrue(run2.endswith(ALREADY_RUNNING + "Process holding the update package lock: "
                                      + values["first-pid"] + "\n"), run2)
        self.assertEqual(values["first"], "0", run1)
        self.assertIn("n entered; user chose not to update", run1)
        self.assertEqual(values["lock"], "4000000000")
        support = r.read_text(f"{SUPPORT_DIR}{BASE}.log")
        self.assertIn("failed to open a file in write mode : Read-only file system (os error 30)", support)


class LargeStaleLockFile(unittest.TestCase):
    """A stale lock file of 4 GiB (sparse) is not a process id: the run reads
    only its first bytes and goes on with the memory of any run (reading it
    whole took more than its size)."""

    def test_run_goes_on_without_reading_it_whole(self):
        pkg = require_package(self)
        h = pkgharness.Harness()
        self.addCleanup(h.close)
        script = f'mkdir -p {PKG_DIR}\ntruncate -s 4G {LOCK}\npython3 -c "{PEAK_MEMORY}" "$PKG" -q\n'
        r = h.run_script(script, pkg=pkg, timeout=300)
        self.assertFalse(r.timed_out, r.describe())
        m = re.search(r"^rc=(\d+) peak-kib=(\d+)$", r.stdout, re.M)
        self.assertIsNotNone(m, r.describe())
        self.assertEqual(m.group(1), "0", r.describe())
        self.assertIn("Execution completed successfully.", r.stdout)
        # a run's peak is tens of MiB; reading the file whole made it 4 GiB
        self.assertLess(int(m.group(2)), 1 << 20, r.describe())
        self.assertFalse(r.exists(LOCK), "the lock file must be released")


class FifoAtTheSmbiosTables(unittest.TestCase):
    """A FIFO at a firmware table path counts as a missing table: the silent
    update goes on to its end instead of waiting on the FIFO."""

    def test_silent_update_is_not_held(self):
        pkg = require_package(self)
        h = pkgharness.Harness(smbios_manufacturer="Corvane Inc.")
        self.addCleanup(h.close)
        for table in ("smbios_entry_point", "DMI"):
            with self.subTest(table):
                path = "/sys/firmware/dmi/tables/" + table
                r = h.run_script(f'rm -f {path}; mkfifo {path}; exec "$PKG" -q', pkg=pkg, timeout=120)
                self.assertFalse(r.timed_out, "the program hung: " + r.describe())
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertIn("Execution completed successfully.", r.stdout)
                # the tables were looked for (the SMBIOS inventory was made)
                self.assertIn("tempdir path ", r.read_text(f"{SUPPORT_DIR}{BASE}.log"))


class OpenLogFolders(unittest.TestCase):
    """A log folder that a user other than root can write is named on
    standard error; the run goes on."""

    def setUp(self):
        self.pkg = require_package(self)

    def test_open_folders_are_named(self):
        nobody = 65534
        # case: ({folder: (mode, owner)}, folders named); the others are
        # root's with mode 0755
        cases = {
            "world-writable log folder": ({LOG_DIR: (0o777, 0)}, [LOG_DIR]),
            "group-writable package folder": ({PKG_DIR: (0o775, 0)}, [PKG_DIR]),
            "support folder owned by another user": ({SUPPORT_DIR: (0o755, nobody)}, [SUPPORT_DIR]),
            "sticky world-writable outer folder": ({ROOT_DIR: (0o1777, 0)}, [ROOT_DIR]),
            "private folders": ({}, []),
        }
        h = pkgharness.Harness()
        self.addCleanup(h.close)
        for name, (modes, named) in cases.items():
            with self.subTest(name):
                def setup(fs, modes=modes):
                    for folder in (ROOT_DIR, PKG_DIR, LOG_DIR, SUPPORT_DIR):
                        mode, uid = modes.get(folder, (0o755, 0))
                        fs.mkdir(folder, mode=mode, uid=uid)
                r = h.run(self.pkg, ARGS.split(), setup=setup, timeout=60)
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 0, r.describe())
                expected = "".join(f"Warning: the log folder {folder} is not owned by root or is "
                                   "writable by group or others\n" for folder in named)
                self.assertEqual(r.stderr_without_ipmi_notice(), expected, r.describe())
                self.assertRegex(r.read_text(f"{LOG_DIR}{BASE}.txt"), PACKAGE_LOG_END)


MOUNTED = "mounted content\n"
# Bind-mount sources: one on another file system than /tmp, one on the same.
OTHER_FS_SOURCE = "/var/lib/corvane/bound"
SAME_FS_SOURCE = "/tmp/bound"
KEPT_LINE = "remove_folder_tree() - Kept {}: a file system is mounted there"
# A FUSE file system whose daemon can be stopped (then it never answers).
STUCK_FUSE = pkgharness.HERE / "stuck_fuse.py"
# The file beside a run's folder (its name and this) that records the
# overlays mounted before the folder; it goes once the folder is gone.
OVERLAY_RECORD = ".updpkg-overlays"
# Mounts overlays as a container engine does, by relative layer paths.
CONTAINER_OVERLAYS = pkgharness.HERE / "container_overlays.py"
# The folder of that container engine.
CONTAINERS = "/var/lib/corvane/containers"
# "stuck MOUNTPOINT": such a file system with its daemon stopped, as a
# network mount whose server is gone.
STUCK_FUNCTION = stuck_fuse.shell_function(MARKS)
# Ends the stuck file systems when the script ends.
STUCK_CLEANUP = stuck_fuse.cleanup_trap(MARKS)
# A stand-in for the engine whose inventory fails (the run ends with exit
# status 1, and the module logs of its folder are copied into the debug
# log) after the step in {MARKS}/way; the update is the real engine's.
FAILING_INVENTORY = f"""#!/bin/sh
for a in "$@"; do [ "$a" = "-u" ] && exec ./Runvex.real "$@"; done
{STUCK_FUNCTION}
pwd > {MARKS}/engine-cwd
echo 'a module line' > module.log
case "$(cat {MARKS}/way)" in
links) ln -s {MARKS}/secret.txt leak.log && ln -s /proc/self/environ environ.log ;;
stuck) mkdir stuck.log && stuck "$PWD/stuck.log" ;;
esac
exit 1
"""


class MountsInRemovedFolders(unittest.TestCase):
    """A file system mounted in a folder the program removes (a device
    module's disk image or tmpfs, an administrator's bind mount of another
    folder, a tmpfs over the folder itself) loses no file: the removal never
    leaves the folder's own mount, keeps the mount point with the folders
    above it, and names it in the debug log."""

    def setUp(self):
        self.pkg = require_package(self)
        self.h = pkgharness.Harness()
        self.addCleanup(self.h.close)
        self.record_run = self.h.base / "record_run.py"
        self.record_run.write_text(pkgharness.RECORD_RUN_SCRIPT)

    def sources(self, fs):
        for source in (OTHER_FS_SOURCE, SAME_FS_SOURCE):
            fs.write(source + "/sub/precious", MOUNTED)

    def post_install_package(self, script):
        """The demo package with a post-install command (script, run in the
        run's temporary folder)."""
        post = self.h.base / "post.sh"
        post.write_text(script)
        os.chmod(post, 0o755)
        rvx = self.h.base / "RVXConfig.xml"
        rvx.write_text((pkgharness.demo_stage() / "RVXConfig.xml").read_text().replace("</Plugins>", """<Plugin type="5" description="PostInstall" timeout="600">
      <CliToStdout><Command>post.sh</Command></CliToStdout></Plugin>
  </Plugins>"""))
        return self.h.build_package(NAME, extra={"RVXConfig.xml": rvx, "l64/post.sh": post})

    def assert_sources_whole(self, r):
        for source in (OTHER_FS_SOURCE, SAME_FS_SOURCE):
            self.assertEqual(r.read_text(source + "/sub/precious"), MOUNTED, "a bind mount's file was removed")

    def run_overlay_ways(self, pkg, ways, merged):
        """Runs the package (-q -f) once per way, named to its post-install
        command in {MARKS}/way; the command mounts an overlay at merged ("$d"
        the run's folder, "{way}" the way) with its upper layer in
        $d/ov/upper, and records $d in {MARKS}/post-cwd-{way}. After each
        run the overlay is read and written. The result, and each way's
        exit status."""
        script = "".join(f"""
echo {way} > {MARKS}/way
"$PKG" -q -f > /dev/null
echo "rc-{way}=$?"
d=$(cat {MARKS}/post-cwd-{way})
cat {merged.format(way=way)}/precious {merged.format(way=way)}/written > {MARKS}/read-{way}
echo 'after the run' > {merged.format(way=way)}/after && cat $d/ov/upper/after > {MARKS}/after-{way}
ls -A $d > {MARKS}/top-{way}
[ -f $d{OVERLAY_RECORD} ] || echo "no record beside $d" >> {MARKS}/top-{way}
""" for way in ways)
        r = self.h.run_script(script, pkg=pkg, timeout=60 * len(ways), setup=lambda fs: fs.mkdir(MARKS))
        self.assertFalse(r.timed_out, r.describe())
        return r, dict(re.findall(r"^rc-([a-z-]+)=(\d+)$", r.stdout, re.M))

    def assert_overlay_works(self, r, values, way):
        """The run of the way ended (exit 0), and the overlay its command
        mounted still showed its files and took writes after it."""
        self.assertEqual(values.get(way), "0", r.describe())
        self.assertFalse(r.exists(f"{MARKS}/no-overlay-{way}"), "the command mounted no overlay")
        self.assertRegex(r.read_text(f"{MARKS}/post-cwd-{way}").strip(), r"\A/tmp/[0-9a-f-]{36}\Z")
        self.assertEqual(r.read_text(f"{MARKS}/read-{way}"), MOUNTED * 2, "the overlay's files are gone")
        self.assertEqual(r.read_text(f"{MARKS}/after-{way}"), "after the run\n", "the overlay takes no writes")

    def test_a_killed_runs_folder_keeps_what_is_mounted_in_it(self):
        # case: (shell step that mounts in the folder $d, the mount point
        # below it ("" the folder itself), files on the mount); "plain" has
        # no mount and goes whole
        folders = {
            "bind-other": (f"mkdir -p $d/a/mnt && mount --bind {OTHER_FS_SOURCE} $d/a/mnt",
                           "/a/mnt", ["sub/precious"]),
            "bind-same": (f"mkdir -p $d/mnt && mount --bind {SAME_FS_SOURCE} $d/mnt",
                          "/mnt", ["sub/precious"]),
            "tmpfs-inside": ("mkdir -p $d/disk && mount -t tmpfs -o size=1m disk $d/disk && "
                             "echo 'mounted content' > $d/disk/precious",
                             "/disk", ["precious"]),
            "tmpfs-itself": ("mount -t tmpfs -o size=1m,mode=0700 disk $d && "
                             "echo 'mounted content' > $d/precious",
                             "", ["precious"]),
            "plain": ("", None, []),
        }
        names = {what: str(uuid.uuid4()) for what in folders}
        # the folders are recorded with a process that then ends: the
        # folders of a killed run
        plant = "sleep 600 & ended=$!\n"
        for what, (mount, _, _) in folders.items():
            plant += (f"d=/tmp/{names[what]}\nmkdir -m 700 $d && echo ours > $d/ours && mkdir $d/sub\n"
                      f"{mount}\n"
                      f'python3 {self.record_run} $d $ended || echo "{what} not recorded"\n')
        plant += 'kill $ended; wait $ended 2>/dev/null\n"$PKG" --list >/dev/null\necho "rc=$?"\n'
        r = self.h.run_script(plant, pkg=self.pkg, setup=self.sources, timeout=120)
        self.assertFalse(r.timed_out, r.describe())
        self.assertIn("rc=0", r.stdout, r.describe())
        self.assertNotIn("not recorded", r.stdout, r.describe())
        self.assert_sources_whole(r)
        support = r.read_text(f"{SUPPORT_DIR}{BASE}.log")
        left = set(r.files("/tmp"))
        for what, (_, mount_point, on_mount) in folders.items():
            with self.subTest(what):
                folder = f"/tmp/{names[what]}"
                if mount_point is None:
                    self.assertNotIn(folder, left, "the killed run's folder was not removed")
                    continue
                for name in on_mount:
                    self.assertEqual(r.read_text(f"{folder}{mount_point}/{name}"), MOUNTED)
                # a folder that is itself a mount point is passed by its name
                # in the scan, never examined
                self.assertIn(KEPT_LINE.format(folder + mount_point) if mount_point else
                              f"remove_folders_of_ended_runs() - Kept {folder}: a file system is mounted there",
                              support)
                if mount_point:
                    # what is not on a mount goes
                    self.assertNotIn(f"{folder}/ours", left)
                    self.assertNotIn(f"{folder}/sub", left)

    def test_a_killed_runs_folder_keeps_what_its_mounts_use(self):
        # An overlay whose layers and mount point lie in the killed run's
        # folder, and a loop device whose image lies there (where a loop
        # device can be had): the next run keeps them whole and removes the
        # rest; once the mounts are taken off, the run after it removes the
        # folder.
        name = str(uuid.uuid4())
        d = f"/tmp/{name}"
        script = f"""sleep 600 & ended=$!
d={d}
mkdir -m 700 $d && echo ours > $d/ours && mkdir -p $d/sub $d/ov/lower $d/ov/upper $d/ov/work $d/ov/merged
echo 'mounted content' > $d/ov/lower/precious
mount -t overlay ov -o lowerdir=$d/ov/lower,upperdir=$d/ov/upper,workdir=$d/ov/work $d/ov/merged || echo "no overlay"
echo 'mounted content' > $d/ov/merged/written
head -c 1048576 /dev/zero > $d/disk.img
loop=$(losetup -f --show $d/disk.img 2>/dev/null) || echo "no loop device"
trap '[ -n "$loop" ] && losetup -d "$loop"' EXIT
python3 {self.record_run} $d $ended || echo "not recorded"
kill $ended; wait $ended 2>/dev/null
"$PKG" --list >/dev/null
echo "rc=$?"
ls $d/ov/merged > {MARKS}/merged
ls -A $d > {MARKS}/top
ls -A $d/ov > {MARKS}/ov
[ -n "$loop" ] && echo "loop=$loop"
cat $d/disk.img | wc -c > {MARKS}/image-size
umount $d/ov/merged
[ -n "$loop" ] && losetup -d "$loop" && loop=
"$PKG" --list >/dev/null
echo "rc=$?"
[ -e $d ] && echo "folder left" || echo "folder removed"
"""
        r = self.h.run_script(script, pkg=self.pkg, setup=lambda fs: fs.mkdir(MARKS), timeout=120)
        self.assertFalse(r.timed_out, r.describe())
        self.assertNotIn("no overlay", r.stdout, r.describe())
        self.assertNotIn("not recorded", r.stdout, r.describe())
        self.assertEqual(re.findall(r"^rc=(\d+)$", r.stdout, re.M), ["0", "0"], r.describe())
        # while mounted: the overlay showed both layers' files, the image was whole
        self.assertEqual(r.read_text(f"{MARKS}/merged").split(), ["precious", "written"])
        self.assertEqual(r.read_text(f"{MARKS}/image-size").strip(), "1048576")
        support = r.read_text(f"{SUPPORT_DIR}{BASE}.log")
        self.assertIn(KEPT_LINE.format(f"{d}/ov/merged"), support)
        for layer in ("lower", "upper", "work"):
            self.assertIn(f"remove_folder_tree() - Kept {d}/ov/{layer}: the overlay file system mounted at "
                          f"{d}/ov/merged uses it as a layer", support)
        loop = dict(re.findall(r"^([a-z]+)=(.*)$", r.stdout, re.M)).get("loop")
        if loop:
            self.assertIn(f"remove_folder_tree() - Kept {d}/disk.img: the loop device {loop} uses it as its "
                          "backing file", support)
        else:
            print("no loop device here: the loop case is left out", file=sys.stderr)
        # the rest went at the first run; the whole folder at the second
        self.assertEqual(r.read_text(f"{MARKS}/top").split(), (["disk.img"] if loop else []) + ["ov"])
        self.assertEqual(r.read_text(f"{MARKS}/ov").split(), ["lower", "merged", "upper", "work"])
        self.assertIn("folder removed", r.stdout, r.describe())

    def test_the_runs_own_folder_keeps_what_a_command_mounted_in_it(self):
        # The post-install command mounts in its working folder (the run's
        # temporary folder) and leaves the mounts there.
        pkg = self.post_install_package(f"""#!/bin/sh
mkdir other same disk
mount --bind {OTHER_FS_SOURCE} other
mount --bind {SAME_FS_SOURCE} same
mount -t tmpfs -o size=1m disk disk
echo 'mounted content' > disk/precious
pwd > /var/lib/corvane/post-cwd
""")
        r = self.h.run(pkg, ["-q"], setup=self.sources, timeout=120)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 0, r.describe())
        folder = r.read_text("/var/lib/corvane/post-cwd").strip()
        self.assertRegex(folder, r"\A/tmp/[0-9a-f-]{36}\Z")
        self.assert_sources_whole(r)
        self.assertEqual(r.read_text(folder + "/other/sub/precious"), MOUNTED)
        self.assertEqual(r.read_text(folder + "/same/sub/precious"), MOUNTED)
        self.assertEqual(r.read_text(folder + "/disk/precious"), MOUNTED)
        # the run's own files went; only the mounts, the folder and its
        # overlay record beside it stay
        self.assertEqual([p for p in r.files(folder) if p.count("/") == 3],
                         sorted(folder + "/" + name for name in ("disk", "other", "same")))
        self.assertTrue(r.exists(folder + OVERLAY_RECORD), r.files("/tmp"))
        support = r.read_text(f"{SUPPORT_DIR}{BASE}.log")
        for name in ("disk", "other", "same"):
            self.assertIn(KEPT_LINE.format(f"{folder}/{name}"), support)
        self.assertIn("delete_tmp_folder() - Failed to delete temp folder. Error type is: "
                      "Device or resource busy (os error 16)", support)

    def test_an_overlay_a_command_mounted_by_relative_or_linked_layers_keeps_working(self):
        # The post-install command mounts an overlay in its working folder
        # (the run's temporary folder), its layers beside the mount point,
        # named the way a command working in its folder names them: by
        # relative paths, or through a link to the folder. The mount table
        # shows them as given. After the run the overlay still shows its
        # files and takes writes.
        pkg = self.post_install_package(f"""#!/bin/sh
mkdir -p ov/lower ov/upper ov/work ov/merged
echo 'mounted content' > ov/lower/precious
case "$(cat {MARKS}/layers)" in
relative) (cd ov && mount -t overlay x -o lowerdir=lower,upperdir=upper,workdir=work merged) ;;
link) ln -s "$PWD/ov" /tmp/ov-link &&
      mount -t overlay x -o lowerdir=/tmp/ov-link/lower,upperdir=/tmp/ov-link/upper,workdir=/tmp/ov-link/work ov/merged ;;
esac || echo "no overlay" > {MARKS}/no-overlay
echo 'mounted content' > ov/merged/written
pwd > {MARKS}/post-cwd
""")
        script = f"""
"$PKG" -q > /dev/null
echo "rc=$?"
d=$(cat {MARKS}/post-cwd)
cat $d/ov/merged/precious $d/ov/merged/written > {MARKS}/read
echo 'after the run' > $d/ov/merged/after && cat $d/ov/upper/after > {MARKS}/after
ls -A $d > {MARKS}/top
[ -f $d{OVERLAY_RECORD} ] || echo "no record beside $d" >> {MARKS}/top
ls -A $d/ov > {MARKS}/ov
"""
        # case: whether the whole folder stays
        for layers, whole in (("relative", True), ("link", False)):
            with self.subTest(layers):
                r = self.h.run_script(script, pkg=pkg, timeout=120,
                                      setup=lambda fs: fs.write(f"{MARKS}/layers", layers))
                self.assertFalse(r.timed_out, r.describe())
                self.assertIn("rc=0", r.stdout, r.describe())
                self.assertFalse(r.exists(f"{MARKS}/no-overlay"), "the command mounted no overlay")
                d = r.read_text(f"{MARKS}/post-cwd").strip()
                self.assertRegex(d, r"\A/tmp/[0-9a-f-]{36}\Z")
                self.assertEqual(r.read_text(f"{MARKS}/read"), MOUNTED * 2, "the overlay's files are gone")
                self.assertEqual(r.read_text(f"{MARKS}/after"), "after the run\n", "the overlay takes no writes")
                self.assertEqual(r.read_text(f"{MARKS}/ov").split(), ["lower", "merged", "upper", "work"])
                support = r.read_text(f"{SUPPORT_DIR}{BASE}.log")
                if whole:
                    # the layers cannot be placed: the run's folder stays whole
                    self.assertIn("post.sh", r.read_text(f"{MARKS}/top").split())
                    self.assertIn(f"remove_folder_tree() - Kept {d}: the overlay file system mounted at "
                                  f"{d}/ov/merged uses a layer that cannot be placed for certain (lowerdir=lower)",
                                  support)
                else:
                    # the run's own files went; the overlay and its layers
                    # stay, and so does the folder's overlay record (beside
                    # it)
                    self.assertEqual(sorted(r.read_text(f"{MARKS}/top").split()), ["ov"])
                    self.assertIn(KEPT_LINE.format(f"{d}/ov/merged"), support)
                    for layer in ("lower", "upper", "work"):
                        self.assertIn(f"remove_folder_tree() - Kept {d}/ov/{layer}: the overlay file system "
                                      f"mounted at {d}/ov/merged uses it as a layer", support)

    def test_an_overlay_mounted_elsewhere_with_its_layers_in_the_runs_folder_keeps_working(self):
        # The post-install command mounts an overlay outside its working
        # folder (the run's temporary folder), its layers in that folder,
        # named by relative paths, through a link to the folder, or by ".."
        # behind a link. One run per way, the relative one last (an overlay
        # mounted before a run made its folder keeps none of it, but the
        # relative one keeps the folder of the run that mounted it).
        pkg = self.post_install_package(f"""#!/bin/sh
mkdir -p ov/lower ov/upper ov/work sub
echo 'mounted content' > ov/lower/precious
way=$(cat {MARKS}/way)
merged={MARKS}/merged-$way
mkdir -p $merged
case "$way" in
relative) (cd ov && mount -t overlay x -o lowerdir=lower,upperdir=upper,workdir=work $merged) ;;
link) ln -s "$PWD/ov" /tmp/ov-link &&
      mount -t overlay x -o lowerdir=/tmp/ov-link/lower,upperdir=/tmp/ov-link/upper,workdir=/tmp/ov-link/work $merged ;;
dotdot) ln -s "$PWD/sub" /tmp/sub-link &&
        mount -t overlay x -o lowerdir=/tmp/sub-link/../ov/lower,upperdir=/tmp/sub-link/../ov/upper,workdir=/tmp/sub-link/../ov/work $merged ;;
esac || echo "no overlay" > {MARKS}/no-overlay-$way
echo 'mounted content' > $merged/written
pwd > {MARKS}/post-cwd-$way
""")
        ways = ("link", "dotdot", "relative")
        r, values = self.run_overlay_ways(pkg, ways, MARKS + "/merged-{way}")
        support = r.read_text(f"{SUPPORT_DIR}{BASE}.log")
        for way in ways:
            with self.subTest(way):
                self.assert_overlay_works(r, values, way)
                d = r.read_text(f"{MARKS}/post-cwd-{way}").strip()
                top = r.read_text(f"{MARKS}/top-{way}").split()
                if way == "relative":
                    # the layers cannot be placed: the run's folder stays whole
                    self.assertIn("post.sh", top)
                    self.assertIn(f"remove_folder_tree() - Kept {d}: the overlay file system mounted at "
                                  f"{MARKS}/merged-relative uses a layer that cannot be placed for certain "
                                  "(lowerdir=lower)", support)
                else:
                    # the run's own files went; the layers stay, and so
                    # does the folder's overlay record (beside it)
                    self.assertEqual(sorted(top), ["ov"])
                    for layer in ("lower", "upper", "work"):
                        self.assertIn(f"remove_folder_tree() - Kept {d}/ov/{layer}: the overlay file system "
                                      f"mounted at {MARKS}/merged-{way} uses it as a layer", support)

    def test_a_stalled_file_system_in_the_runs_folder_holds_no_run(self):
        # The post-install command mounts a FUSE file system in its working
        # folder (the run's temporary folder) whose daemon then stops
        # answering, as a network mount whose server is gone: a stat at or
        # below its mount point never returns. The run ends, keeping the
        # mount point and naming it; the next run, which removes the ended
        # run's folder, ends too; so does the run after one that was killed
        # with such a mount in its folder. Every run is bounded: one that
        # looked at the mount would be killed.
        if not os.path.exists("/dev/fuse"):
            self.skipTest("FUSE is not available")
        pkg = self.post_install_package(f"""#!/bin/sh
mkdir stuck && echo ours > ours
# the daemon records itself and keeps none of the run's descriptors (its
# guard's lock among them)
setsid python3 -c "import os, sys
open('{MARKS}/fuse-pids', 'a').write(f'{{os.getpid()}}\\n')
os.closerange(3, 1 << 16)
os.execv(sys.executable, [sys.executable] + sys.argv[1:])" {STUCK_FUSE} "$PWD/stuck" < /dev/null > /dev/null 2>&1 &
tries=0
until [ -e stuck/file ]; do
  tries=$((tries + 1))
  [ $tries -gt 400 ] && {{ echo "no FUSE mount" > {MARKS}/no-fuse; exit 0; }}
  sleep 0.05
done
kill -STOP "$(tail -n 1 {MARKS}/fuse-pids)"
pwd >> {MARKS}/post-cwd
if [ -e {MARKS}/hold ]; then echo $$ > {MARKS}/held; exec sleep 600; fi
""")
        bound = 60
        script = pkgharness.WAIT_ENDED + f"""
trap 'for p in $(cat {MARKS}/fuse-pids); do kill -KILL $p; done; wait
for d in $(cat {MARKS}/post-cwd); do umount -l $d/stuck; done' EXIT
timeout -s KILL {bound} "$PKG" -q > {MARKS}/run1.out 2>&1
echo "first=$?"
d=$(head -n 1 {MARKS}/post-cwd)
timeout -s KILL 5 stat $d/stuck/file > /dev/null 2>&1
echo "stat-of-stuck-file=$?"
timeout -s KILL 5 ls -A $d > {MARKS}/top
[ -f $d{OVERLAY_RECORD} ] || echo "no record beside $d" >> {MARKS}/top
timeout -s KILL {bound} "$PKG" --list > {MARKS}/run2.out 2>&1
echo "second=$?"
touch {MARKS}/hold
"$PKG" -q -f > {MARKS}/run3.out 2>&1 &
run=$!
tries=0
until [ -e {MARKS}/held ] || [ $tries -gt 1200 ]; do tries=$((tries + 1)); sleep 0.05; done
held=$(cat {MARKS}/held)
# the file systems' daemons (stopped, holding nothing of the run) stay
tree=$(process_tree $run | grep -vxF -f {MARKS}/fuse-pids)
kill -KILL $run "$held"
wait $run
wait_ended $tree "$held"
rm {MARKS}/hold
timeout -s KILL {bound} "$PKG" --list > {MARKS}/run4.out 2>&1
echo "fourth=$?"
"""
        r = self.h.run_script(script, pkg=pkg, timeout=4 * bound + 100, setup=lambda fs: fs.mkdir(MARKS))
        self.assertFalse(r.timed_out, r.describe())
        self.assertFalse(r.exists(f"{MARKS}/no-fuse"), "no FUSE mount")
        values = dict(re.findall(r"^([a-z-]+)=(.*)$", r.stdout, re.M))
        self.assertNotIn("not-ended", values, r.describe())
        # the file system is stuck indeed: a stat of its file blocks
        self.assertEqual(values.get("stat-of-stuck-file"), "137", r.describe())
        for run, name in ((1, "first"), (2, "second"), (4, "fourth")):
            self.assertEqual(values.get(name), "0", r.read_text(f"{MARKS}/run{run}.out") + r.describe())
        folders = r.read_text(f"{MARKS}/post-cwd").split()
        self.assertEqual(len(folders), 2, r.describe())
        # the run's own files went; the mount point stays, named, and so
        # does the folder's overlay record (beside it)
        self.assertEqual(sorted(r.read_text(f"{MARKS}/top").split()), ["stuck"])
        support = r.read_text(f"{SUPPORT_DIR}{BASE}.log")
        for folder in folders:
            self.assertIn(KEPT_LINE.format(f"{folder}/stuck"), support)

    def failing_inventory_package(self):
        """The demo package whose inventory fails after FAILING_INVENTORY's
        step."""
        engine = self.h.base / "engine.sh"
        engine.write_text(FAILING_INVENTORY)
        os.chmod(engine, 0o755)
        return self.h.build_package(NAME, extra={"l64/Runvex.bin": engine,
                                                 "l64/Runvex.real": pkgharness.demo_stage() / "l64" / "Runvex.bin"})

    def test_a_stalled_file_system_on_a_folder_the_scan_meets_holds_no_run(self):
        # A stalled FUSE file system mounted on a UUID-named folder in /tmp:
        # a killed run's folder and one without a record. Every later run
        # (--list too) scans /tmp for killed runs' folders: it passes both
        # by name and ends. Each run is bounded: one that looked would be
        # killed.
        if not os.path.exists("/dev/fuse"):
            self.skipTest("FUSE is not available")
        bound = 60
        recorded, unrecorded = (f"/tmp/{uuid.uuid4()}" for _ in range(2))
        script = STUCK_CLEANUP + STUCK_FUNCTION + f"""
sleep 600 & ended=$!
mkdir -m 700 {recorded} {unrecorded}
python3 {self.record_run} {recorded} $ended || echo "not recorded"
kill $ended; wait $ended 2>/dev/null
stuck {recorded} && stuck {unrecorded}
timeout -s KILL 5 stat {recorded}/file > /dev/null 2>&1
echo "stat-of-stuck-file=$?"
timeout -s KILL {bound} "$PKG" --list > {MARKS}/list.out 2>&1
echo "list=$?"
timeout -s KILL {bound} "$PKG" -q > {MARKS}/update.out 2>&1
echo "update=$?"
"""
        r = self.h.run_script(script, pkg=self.pkg, timeout=2 * bound + 60, setup=lambda fs: fs.mkdir(MARKS))
        self.assertFalse(r.timed_out, r.describe())
        self.assertFalse(r.exists(f"{MARKS}/no-fuse"), "no FUSE mount")
        self.assertNotIn("not recorded", r.stdout, r.describe())
        values = dict(re.findall(r"^([a-z-]+)=(.*)$", r.stdout, re.M))
        self.assertEqual(values.get("stat-of-stuck-file"), "137", "the file system is not stuck: " + r.describe())
        self.assertEqual(values.get("list"), "0", r.read_text(f"{MARKS}/list.out") + r.describe())
        self.assertEqual(values.get("update"), "0", r.read_text(f"{MARKS}/update.out") + r.describe())
        support = r.read_text(f"{SUPPORT_DIR}{BASE}.log")
        for folder in (recorded, unrecorded):
            self.assertEqual(support.count(f"remove_folders_of_ended_runs() - Kept {folder}: a file system is "
                                           "mounted there\n"), 2, folder)

    def test_a_stalled_file_system_on_the_runs_own_folder_holds_no_run(self):
        # The post-install command mounts a stalled FUSE file system on its
        # working folder, the run's temporary folder itself. The run ends,
        # keeping the folder and naming it; so does the next run, whose
        # scan for killed runs' folders meets it.
        if not os.path.exists("/dev/fuse"):
            self.skipTest("FUSE is not available")
        pkg = self.post_install_package(f"""#!/bin/sh
{STUCK_FUNCTION}
pwd > {MARKS}/post-cwd
stuck "$PWD"
""")
        bound = 60
        script = STUCK_CLEANUP + f"""
timeout -s KILL {bound} "$PKG" -q > {MARKS}/update.out 2>&1
echo "update=$?"
timeout -s KILL {bound} "$PKG" --list > {MARKS}/list.out 2>&1
echo "list=$?"
"""
        r = self.h.run_script(script, pkg=pkg, timeout=2 * bound + 60, setup=lambda fs: fs.mkdir(MARKS))
        self.assertFalse(r.timed_out, r.describe())
        self.assertFalse(r.exists(f"{MARKS}/no-fuse"), "no FUSE mount")
        values = dict(re.findall(r"^([a-z-]+)=(.*)$", r.stdout, re.M))
        self.assertEqual(values.get("update"), "0", r.read_text(f"{MARKS}/update.out") + r.describe())
        self.assertEqual(values.get("list"), "0", r.read_text(f"{MARKS}/list.out") + r.describe())
        folder = r.read_text(f"{MARKS}/post-cwd").strip()
        self.assertRegex(folder, r"\A/tmp/[0-9a-f-]{36}\Z")
        support = r.read_text(f"{SUPPORT_DIR}{BASE}.log")
        self.assertIn(KEPT_LINE.format(folder), support)
        self.assertIn(f"remove_folders_of_ended_runs() - Kept {folder}: a file system is mounted there", support)

    def test_module_logs_are_regular_files_never_links_nor_mount_points(self):
        # A run whose inventory fails copies the module logs of its folder
        # into the debug log (then into the support log, 0644). A module
        # log that is a link to a root-only file or to /proc/self/environ
        # is not copied; one with a stalled FUSE file system mounted on it
        # holds no run. Each is named; a plain module log is copied.
        pkg = self.failing_inventory_package()
        bound = 60
        ways = ("links", "stuck") if os.path.exists("/dev/fuse") else ("links",)
        script = STUCK_CLEANUP + "export CORVANE_TEST_ENVIRONMENT=environment-of-the-run\n" + "".join(f"""
echo {way} > {MARKS}/way
timeout -s KILL {bound} "$PKG" -q > {MARKS}/{way}.out 2>&1
echo "{way}=$?"
cp {SUPPORT_DIR}{BASE}.log {MARKS}/{way}.log
cp {MARKS}/engine-cwd {MARKS}/{way}.cwd
""" for way in ways)

        def setup(fs):
            fs.mkdir(MARKS)
            fs.write(f"{MARKS}/secret.txt", "root-only content\n", mode=0o600)
        r = self.h.run_script(script, pkg=pkg, timeout=len(ways) * bound + 60, setup=setup)
        self.assertFalse(r.timed_out, r.describe())
        self.assertFalse(r.exists(f"{MARKS}/no-fuse"), "no FUSE mount")
        values = dict(re.findall(r"^([a-z]+)=(\d+)$", r.stdout, re.M))
        for way in ways:
            with self.subTest(way):
                self.assertEqual(values.get(way), "1", r.read_text(f"{MARKS}/{way}.out") + r.describe())
                folder = r.read_text(f"{MARKS}/{way}.cwd").strip()
                support = r.read_text(f"{MARKS}/{way}.log")
                self.assertIn(f"{folder}/module.log Starts here", support)
                self.assertIn("a module line", support)
                if way == "links":
                    self.assertNotIn("root-only content", support)
                    self.assertNotIn("environment-of-the-run", support)
                    for name in ("leak.log", "environ.log"):
                        self.assertIn(f"for_each_top_file() - Passed {folder}/{name}: it is not a regular file",
                                      support)
                else:
                    self.assertIn(f"for_each_top_file() - Passed {folder}/stuck.log: a file system is mounted "
                                  "there", support)
                    self.assertIn(KEPT_LINE.format(f"{folder}/stuck.log"), support)

    # A silent update, then a run killed while its post-install command
    # waits, then a --list: each run's folder is in {MARKS}/post-cwd, and
    # each left behind is printed as "left=<folder>".
    RUNS_AND_A_KILLED_RUN = pkgharness.WAIT_ENDED + f"""
"$PKG" -q > /dev/null
echo "update=$?"
touch {MARKS}/hold
"$PKG" -q -f > /dev/null 2>&1 &
run=$!
tries=0
until [ -e {MARKS}/held ] || [ $tries -gt 1200 ]; do tries=$((tries + 1)); sleep 0.05; done
held=$(cat {MARKS}/held)
tree=$(process_tree $run)
kill -KILL $run "$held"
wait $run
wait_ended $tree "$held"
rm {MARKS}/hold
"$PKG" --list > /dev/null
echo "list=$?"
for d in $(cat {MARKS}/post-cwd); do [ -e $d ] && echo "left=$d"; done
"""

    def run_with_a_killed_run(self, before):
        """Runs RUNS_AND_A_KILLED_RUN after the script before, with a
        post-install command that records its folder and waits while
        {MARKS}/hold exists; asserts that both runs' folders went, no
        overlay kept one, and the runs ended well. The result and the
        values the script printed."""
        pkg = self.post_install_package(f"#!/bin/sh\npwd >> {MARKS}/post-cwd\n"
                                        f"if [ -e {MARKS}/hold ]; then echo $$ > {MARKS}/held; exec sleep 600; fi\n")
        r = self.h.run_script(before + self.RUNS_AND_A_KILLED_RUN, pkg=pkg, timeout=240,
                              setup=lambda fs: fs.mkdir(MARKS))
        self.assertFalse(r.timed_out, r.describe())
        values = dict(re.findall(r"^([a-z]+)=(.*)$", r.stdout, re.M))
        self.assertNotIn("not-ended=", r.stdout, r.describe())
        self.assertEqual(values.get("update"), "0", r.describe())
        self.assertEqual(values.get("list"), "0", r.describe())
        folders = r.read_text(f"{MARKS}/post-cwd").split()
        self.assertEqual(len(folders), 2, r.describe())
        self.assertNotIn("left", values, "a run's folder was kept: " + r.describe())
        self.assertNotIn("cannot be placed for certain", r.read_text(f"{SUPPORT_DIR}{BASE}.log"))
        return r, values

    def test_an_overlay_mounted_before_the_run_keeps_no_folder(self):
        # Container-style overlays, mounted from their own folder by
        # relative layer paths, before the runs: a silent update's folder
        # goes, and so does the folder of a run killed while its
        # post-install command waits, at the next run.
        # (An overlay mounted before a run made its folder cannot use it.)
        r, _ = self.run_with_a_killed_run(f"""
for c in legacy plus; do mkdir -p {MARKS}/$c/l/a {MARKS}/$c/l/b {MARKS}/$c/u {MARKS}/$c/w {MARKS}/$c/merged; done
(cd {MARKS}/legacy && mount -t overlay overlay -o lowerdir=l/a:l/b,upperdir=u,workdir=w merged) || echo "no overlay"
(cd {MARKS}/plus && mount -t overlay overlay -o lowerdir+=l/a,lowerdir+=l/b,upperdir=u,workdir=w merged) ||
  echo "no lowerdir+"
grep -c ' - overlay ' /proc/self/mountinfo
""")
        self.assertNotIn("no overlay", r.stdout, r.describe())
        if "no lowerdir+" in r.stdout:
            print("this kernel takes no lowerdir+: that overlay is left out", file=sys.stderr)

    def test_a_container_host_with_hundreds_of_overlays_keeps_no_folder(self):
        # More container overlays (relative layers) than a folder's extended
        # attribute can name: ext4, a default root holding /tmp, keeps all
        # of a file's attributes in one 4 KiB block (about 180 overlays);
        # tmpfs takes 64 KiB a value (about 2,900). The record of the
        # overlays mounted before each folder holds them all: the update's
        # folder goes, and the killed run's at the next run.
        ext4 = (f"truncate -s 64M {MARKS}/tmp.img && mkfs.ext4 -q -F -b 4096 {MARKS}/tmp.img && "
                f"mount -o loop {MARKS}/tmp.img /tmp && chmod 1777 /tmp || echo 'no ext4'\n")
        for host, tmp, count in (("ext4 /tmp", ext4, 300), ("tmpfs /tmp", "", 3000)):
            with self.subTest(host):
                # the engine's folder on a tmpfs of its own, taken off at the
                # end so that its thousands of folders are not collected
                r, values = self.run_with_a_killed_run(
                    tmp + f"mkdir -p {CONTAINERS} && mount -t tmpfs containers {CONTAINERS}\n"
                    f"trap 'umount -l {CONTAINERS}' EXIT\n"
                    f"python3 {CONTAINER_OVERLAYS} {CONTAINERS} {count}\n"
                    "grep -Eq ' /tmp .* - ext4 ' /proc/self/mountinfo && echo tmp=ext4\n")
                if "no ext4" in r.stdout:
                    self.skipTest("no loop device here for an ext4 /tmp")
                self.assertEqual(values.get("overlays"), str(count), r.describe())
                self.assertEqual(values.get("tmp") == "ext4", host.startswith("ext4"), r.describe())

    def test_an_overlay_a_command_mounts_with_a_layer_it_cannot_place_keeps_the_folder(self):
        # The post-install command mounts an overlay in its working folder
        # (the run's temporary folder), its lower layer beside the mount
        # point but named through a way that cannot be followed for
        # certain: a link on another file system (/var/lib/corvane), a bind
        # mount of /tmp, /proc/self/cwd, /dev/fd. The whole folder stays and
        # the overlay keeps working. One run per way; each overlay stays
        # mounted, and counts for no later run's folder.
        pkg = self.post_install_package(f"""#!/bin/sh
mkdir -p ov/lower ov/upper ov/work ov/merged
echo 'mounted content' > ov/lower/precious
way=$(cat {MARKS}/way)
rest="upperdir=$PWD/ov/upper,workdir=$PWD/ov/work"
case "$way" in
other-fs) ln -s "$PWD/ov" {MARKS}/ov-link && lower={MARKS}/ov-link/lower ;;
tmp-bind) mkdir -p {MARKS}/tmp-bind && mount --bind /tmp {MARKS}/tmp-bind && lower={MARKS}/tmp-bind/${{PWD#/tmp/}}/ov/lower ;;
cwd) lower=/proc/self/cwd/ov/lower ;;
fd) exec 3< ov/lower && lower=/dev/fd/3 ;;
esac
mount -t overlay x -o "lowerdir=$lower,$rest" ov/merged || echo "no overlay" > {MARKS}/no-overlay-$way
echo "$lower" > {MARKS}/lower-$way
echo 'mounted content' > ov/merged/written
pwd > {MARKS}/post-cwd-$way
""")
        ways = ("other-fs", "tmp-bind", "cwd", "fd")
        r, values = self.run_overlay_ways(pkg, ways, "$d/ov/merged")
        support = r.read_text(f"{SUPPORT_DIR}{BASE}.log")
        for way in ways:
            with self.subTest(way):
                self.assert_overlay_works(r, values, way)
                d = r.read_text(f"{MARKS}/post-cwd-{way}").strip()
                lower = r.read_text(f"{MARKS}/lower-{way}").strip()
                self.assertIn("post.sh", r.read_text(f"{MARKS}/top-{way}").split(), "the folder was not kept whole")
                self.assertIn(f"remove_folder_tree() - Kept {d}: the overlay file system mounted at {d}/ov/merged "
                              f"uses a layer that cannot be placed for certain (lowerdir={lower})", support)


if __name__ == "__main__":
    unittest.main()
