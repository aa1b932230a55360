"""A file system that has stopped answering (a network mount whose server
is gone; here a FUSE file system whose daemon is stopped: a stat at or
below its mount point never returns) holds no run. On /opt or on
/opt/corvane, which a run with an exec /tmp never uses, every run ends as
if it were not there, --list too. Where a run needs it (/tmp noexec, so the
temporary folder goes to /opt/corvane), the run ends with its name, also
when the child process that asks the file system is killed from outside
while it waits. An extraction folder or a log file named at or below a
stalled mount point is refused with the mount's name once its file system
has not answered in time. Every run is bounded: one that waited on the
file system would be killed."""

import os
import re
import unittest

import pkgharness
import stuck_fuse
from e2e_setup import open_harness

MARKS = "/var/lib/corvane/marks"
SUPPORT_LOG = "/var/log/corvane/updatepackage/log/support/DemoBackplane_1.2.0.log"
STUCK = "/var/lib/corvane/stuck"
# The start and the end of the usage text.
USAGE_START = "\nCommand-line options for the Update Package\n"
USAGE_END = "(8) Only Application/Driver ZELP supports.\n"
# A run that waits on the stalled file system is killed at this bound: at
# least five times what one that gives the file system its time to answer
# takes.
BOUND = 60


def bounded_runs(runs):
    """Shell text: each (name, arguments) run of the package program,
    bounded, its output in MARKS/name.out and "name=status" printed."""
    return "".join(f'timeout -s KILL {BOUND} "$PKG" {args} > {MARKS}/{name}.out 2>&1\necho "{name}=$?"\n'
                   for name, args in runs)


# Kills each probing child of the run (a child that runs its program: forked,
# not replaced by another program) once it has lived a second; prints how many
# it killed, the run's seconds, and "hung=1" when the run did not end
# within BOUND (it is killed then).
KILLER = """import os, signal, sys, time
pkg, start = int(sys.argv[1]), time.monotonic()
def state_and_parent(pid):
    rest = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return rest[0], int(rest[1])
def running(pid):
    try:
        return state_and_parent(pid)[0] != "Z"
    except FileNotFoundError:  # ended, and reaped by the shell
        return False
seen, killed = {}, set()
while running(pkg):
    if time.monotonic() - start > BOUND:
        os.kill(pkg, signal.SIGKILL)
        print("hung=1")
        break
    for pid in (int(p) for p in os.listdir("/proc") if p.isdigit()):
        try:
            state, parent = state_and_parent(pid)
            if parent != pkg or state == "Z" or os.readlink(f"/proc/{pid}/exe") != os.readlink(f"/proc/{pkg}/exe"):
                continue
        except (OSError, ValueError, IndexError):
            continue
        if time.monotonic() - seen.setdefault(pid, time.monotonic()) >= 1 and pid not in killed:
            os.kill(pid, signal.SIGKILL)
            killed.add(pid)
    time.sleep(0.05)
print(f"killed={len(killed)}")
print(f"seconds={time.monotonic() - start:.1f}")
"""


def killing_probes(runs):
    """Shell text: each (name, arguments) run of the package program, its
    probing children killed by KILLER, its output in
    MARKS/name.out and "name=status" printed."""
    return "".join(f'"$PKG" {args} > {MARKS}/{name}.out 2>&1 &\n'
                   f"python3 -c '{KILLER.replace('BOUND', str(BOUND))}' \"$!\"\n"
                   f'wait $!\necho "{name}=$?"\n' for name, args in runs)


class StalledMounts(unittest.TestCase):

    def setUp(self):
        if not os.path.exists("/dev/fuse"):
            self.skipTest("FUSE is not available")
        self.pkg = pkgharness.demo_package()

    def run_with_stuck(self, harness, points, runs, script_of_runs=bounded_runs):
        """Mounts a stalled file system at each point, checks that it is
        stalled indeed, then makes the runs."""
        script = (stuck_fuse.cleanup_trap(MARKS) + stuck_fuse.shell_function(MARKS) +
                  "".join(f"mkdir -p {p} && stuck {p}\n" for p in points) +
                  f"timeout -s KILL 5 stat {points[0]} > /dev/null 2>&1\necho \"stat-of-stuck=$?\"\n" +
                  script_of_runs(runs))
        r = harness.run_script(script, pkg=self.pkg, timeout=len(runs) * BOUND + 60,
                               setup=lambda fs: fs.mkdir(MARKS))
        self.assertFalse(r.timed_out, r.describe())
        self.assertFalse(r.exists(f"{MARKS}/no-fuse"), "no FUSE mount: " + r.describe())
        values = dict(re.findall(r"^([a-z-]+)=(.*)$", r.stdout, re.M))
        self.assertEqual(values.get("stat-of-stuck"), "137", "the file system is not stuck: " + r.describe())
        outs = {name: r.read_text(f"{MARKS}/{name}.out") for name, _ in runs}
        return r, values, outs

    def test_a_stalled_opt_that_no_run_uses_holds_none(self):
        # (no private tmpfs on /opt/corvane where the stalled file system
        # covers /opt: as on a server, /opt/corvane is then a folder of /opt)
        for point, tmpfs in (("/opt", {"/opt/corvane": None}), ("/opt/corvane", {})):
            with self.subTest(point):
                h = open_harness(self, tmpfs=tmpfs)
                r, values, outs = self.run_with_stuck(h, [point], [("list", "--list"), ("update", "-q")])
                for name in ("list", "update"):
                    self.assertEqual(values.get(name), "0", outs[name] + r.describe())
                self.assertIn("remove_folders_of_ended_runs() - Passed /opt/corvane: this run does not use it, "
                              f"and it is on the file system mounted at {point}\n", r.read_text(SUPPORT_LOG))

    def test_a_stalled_opt_that_the_run_needs_ends_it_with_its_name(self):
        h = open_harness(self, tmpfs={"/tmp": "mode=1777,noexec", "/opt/corvane": None})
        r, values, outs = self.run_with_stuck(h, ["/opt"], [("update", "-q")])
        self.assertEqual(values.get("update"), "1", outs["update"] + r.describe())
        self.assertRegex(outs["update"], r"The temporary folder /opt/corvane/[0-9a-f-]{36} cannot be made: its parent "
                                         r"folder /opt/corvane cannot be examined: the file system mounted at /opt "
                                         r"does not answer\n")
        self.assertIn("remove_folders_of_ended_runs() - Passed /opt/corvane: the file system mounted at /opt does "
                      "not answer\n", r.read_text(SUPPORT_LOG))

    def test_a_probing_child_killed_from_outside_is_no_answer(self):
        # The run asks the stalled /opt/corvane, which it needs, by a child
        # process; an administrator (or the OOM killer) kills that child
        # while it waits. The run then ends with the reason, as when the
        # child does not end in time: it never looks at the path itself.
        h = open_harness(self, tmpfs={"/tmp": "mode=1777,noexec"})
        r, values, outs = self.run_with_stuck(h, ["/opt/corvane"], [("update", "-q")], killing_probes)
        self.assertNotIn("hung", values, outs["update"] + r.describe())
        self.assertGreaterEqual(int(values.get("killed", "0")), 1, outs["update"] + r.describe())
        self.assertEqual(values.get("update"), "1", outs["update"] + r.describe())
        self.assertRegex(outs["update"], r"The temporary folder /opt/corvane/[0-9a-f-]{36} cannot be made: its parent "
                                         r"folder /opt/corvane cannot be examined: the file system mounted at "
                                         r"/opt/corvane does not answer\n")
        # each child killed after a second: the run ends well before the
        # ten seconds a path is given to answer
        self.assertLess(float(values["seconds"]), BOUND / 2, outs["update"] + r.describe())

    def test_a_refused_command_line_is_said_first_and_waits_on_no_file_system(self):
        # /tmp noexec and /opt stalled: the run would wait on /opt/corvane
        # for its temporary folder and for killed runs' folders; a copy log
        # there waits too. A line refused for what it combines (or a value
        # refused without the file system) is said before any of it, the
        # usage text with it; only the copy log's path is looked at then,
        # and it is refused in its turn.
        h = open_harness(self, tmpfs={"/tmp": "mode=1777,noexec", "/opt/corvane": None})
        runs = [("combination", "-c -f -q"), ("combination-and-log", "-c -f -q -log=/opt/corvane/copy.log"),
                ("timeout-and-log", "-q --invtimeout=x -log=/opt/corvane/copy.log")]
        r, values, outs = self.run_with_stuck(h, ["/opt"], runs)
        first = {
            "combination": "Invalid option combination\n",
            "combination-and-log": "Invalid option combination\n",
            "timeout-and-log": 'Invalid value for option --invtimeout=: "x" is not a whole number of seconds\n',
        }
        log_refused = ('Invalid value for option -log=: "/opt/corvane/copy.log" cannot be used: the file system '
                       "mounted at /opt does not answer\n")
        for name, line in first.items():
            with self.subTest(name):
                self.assertEqual(values.get(name), "1", outs[name] + r.describe())
                self.assertTrue(outs[name].startswith(line + USAGE_START), outs[name])
                self.assertEqual(outs[name].count("does not answer"), 1 if name.endswith("-log") else 0, outs[name])
                if name.endswith("-log"):
                    self.assertIn(USAGE_END + log_refused, outs[name])
        self.assertNotIn("remove_folders_of_ended_runs()", r.read_text(SUPPORT_LOG))

    def test_an_extraction_folder_or_log_file_on_a_stalled_mount_is_refused_with_its_name(self):
        h = open_harness(self)
        runs = [("extract-at", f"--extract {STUCK}"), ("log-at", f"-q -log={STUCK}"),
                ("extract-below", f"--extract {STUCK}/new"), ("log-below", f"-q -log={STUCK}/copy.log")]
        r, values, outs = self.run_with_stuck(h, [STUCK], runs)
        expected = {
            "extract-at": f"The extraction folder {STUCK} cannot be used: the file system mounted at {STUCK} does "
                          "not answer\n",
            "log-at": f'Invalid value for option -log=: "{STUCK}" cannot be used: the file system mounted at '
                      f"{STUCK} does not answer\n",
            "extract-below": f"The extraction folder {STUCK}/new cannot be used: the file system mounted at "
                             f"{STUCK} does not answer\n",
            "log-below": f'Invalid value for option -log=: "{STUCK}/copy.log" cannot be used: the file system '
                         f"mounted at {STUCK} does not answer\n",
        }
        for name, line in expected.items():
            with self.subTest(name):
                self.assertEqual(values.get(name), "1", outs[name] + r.describe())
                self.assertIn(line, outs[name])


if __name__ == "__main__":
    unittest.main()
