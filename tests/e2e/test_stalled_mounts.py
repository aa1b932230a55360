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
import shlex
import unittest

import pkgharness
import stuck_fuse
from e2e_setup import open_harness, root_of_its_own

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
# How long the kernel keeps the entries and attributes of a stalled file
# system that keeps them (as a network client keeps attributes): longer
# than any run here.
KEEP = 120
# The overlays' own folders: upper and work folders, a local lower layer.
LAYERS = "/var/lib/corvane/layers"
# Where the roads to a stalled layer are made.
ROADS = "/var/lib/corvane/roads"
TEMPORARY_FOLDER_UNUSABLE = (r"The temporary folder {point}/[0-9a-f-]{{36}} cannot be made: its parent folder "
                             r"{point} cannot be examined: the file system mounted at {point} does not answer\n")


def bounded_runs(runs):
    """Shell text: each (name, arguments) run of the package program,
    bounded, its output in MARKS/name.out and "name=status" printed."""
    return "".join(f'timeout -s KILL {BOUND} "$PKG" {args} > {MARKS}/{name}.out 2>&1\necho "{name}=$?"\n'
                   for name, args in runs)


# Kills each probing child of the run (a child that runs its program's own
# code, not another program, waiting in a stat) once it has lived a
# second; prints how many it killed, the run's seconds, and "hung=1" when
# the run did not end within BOUND (it is killed then).
KILLER = """import os, signal, sys, time
pkg, start = int(sys.argv[1]), time.monotonic()
STAT_CALLS = {"4", "6", "262", "332"}  # stat, lstat, newfstatat, statx (x86-64)
def state_and_parent(pid):
    rest = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return rest[0], int(rest[1])
def waits_in_a_stat(pid):
    # an asking child waits in a stat of the path it was given; in the
    # sanitizer build the leak check at the end runs in a child of the run
    # too (same program, tracing the run, never in a stat), and the run
    # waits for ever for a leak check that was killed
    number = open(f"/proc/{pid}/syscall").read().split()[0]
    return number in STAT_CALLS and open(f"/proc/{pkg}/status").read().count(f"TracerPid:\\t{pid}\\n") == 0
def running(pid):
    try:
        return state_and_parent(pid)[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # ended, and reaped by the shell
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
            try:
                if not waits_in_a_stat(pid):
                    continue
                os.kill(pid, signal.SIGKILL)
            except OSError:  # ended, and reaped by the run
                continue
            killed.add(pid)
    time.sleep(0.05)
print(f"killed={len(killed)}")
print(f"seconds={time.monotonic() - start:.1f}")
"""


def killing_probes(runs):
    """Shell text: each (name, arguments) run of the package program, its
    probing children killed by KILLER (what it prints named "name-..."),
    its output in MARKS/name.out and "name=status" printed."""
    return "".join(f'"$PKG" {args} > {MARKS}/{name}.out 2>&1 &\n'
                   f"python3 -c '{KILLER.replace('BOUND', str(BOUND))}' \"$!\" | sed 's/^/{name}-/'\n"
                   f'wait $!\necho "{name}=$?"\n' for name, args in runs)


class StalledMounts(unittest.TestCase):

    def setUp(self):
        if not os.path.exists("/dev/fuse"):
            self.skipTest("FUSE is not available")
        self.pkg = pkgharness.demo_package()

    def run_with_stuck(self, harness, points, runs, script_of_runs=bounded_runs, keep=0, before_stop=None,
                       stalled=()):
        """Mounts a stalled file system at each point (the kernel keeping
        what it was told for keep seconds; before_stop: {point: shell
        command run while its daemon still answers}), checks that each
        point and each of the stalled paths is stalled indeed (a lookup of
        a name never looked up there does not return) and that the kernel
        answers a stat of each point from what it keeps, where it keeps
        anything, then makes the runs."""
        before_stop = before_stop or {}
        # (the lookups wait side by side)
        checks = "".join(f'(timeout -s KILL 5 stat {p}/never-looked-up > /dev/null 2>&1; echo "stat-of-stuck-{i}=$?") &\n'
                         f"checks=\"$checks $!\"\n" for i, p in enumerate([*points, *stalled])) + "wait $checks\n"
        if keep:
            checks += "".join(f'timeout -s KILL 5 stat {p} > /dev/null 2>&1\necho "kept-stat-{i}=$?"\n'
                              for i, p in enumerate(points))
        script = (stuck_fuse.cleanup_trap(MARKS) + stuck_fuse.shell_function(MARKS) +
                  "".join(f"mkdir -p {p} && stuck {p} {keep} {shlex.quote(before_stop.get(p, ''))}\n"
                          for p in points) + checks + script_of_runs(runs))
        r = harness.run_script(script, pkg=self.pkg, timeout=len(runs) * BOUND + 60,
                               setup=lambda fs: fs.mkdir(MARKS))
        self.assertFalse(r.timed_out, r.describe())
        self.assertFalse(r.exists(f"{MARKS}/no-fuse"), "no FUSE mount: " + r.describe())
        values = dict(re.findall(r"^([a-z0-9-]+)=(.*)$", r.stdout, re.M))
        for i in range(len(points) + len(stalled)):
            self.assertEqual(values.get(f"stat-of-stuck-{i}"), "137", "the file system is not stuck: " + r.describe())
        for i in range(len(points) if keep else 0):
            self.assertEqual(values.get(f"kept-stat-{i}"), "0", "the kernel keeps nothing: " + r.describe())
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
        # process; an administrator kills that child while it waits (the
        # kernel's out-of-memory killer would end the run with it: they
        # share their memory). The run then ends with the reason, as when
        # the child does not end in time: it never looks at the path itself.
        h = open_harness(self, tmpfs={"/tmp": "mode=1777,noexec"})
        r, values, outs = self.run_with_stuck(h, ["/opt/corvane"], [("update", "-q")], killing_probes)
        self.assertNotIn("update-hung", values, outs["update"] + r.describe())
        self.assertGreaterEqual(int(values.get("update-killed", "0")), 1, outs["update"] + r.describe())
        self.assertEqual(values.get("update"), "1", outs["update"] + r.describe())
        self.assertRegex(outs["update"], r"The temporary folder /opt/corvane/[0-9a-f-]{36} cannot be made: its parent "
                                         r"folder /opt/corvane cannot be examined: the file system mounted at "
                                         r"/opt/corvane does not answer\n")
        # each child killed after a second: the run ends well before the
        # ten seconds a path is given to answer
        self.assertLess(float(values["update-seconds"]), BOUND / 2, outs["update"] + r.describe())

    def test_a_child_the_file_system_holds_past_the_run_keeps_no_guard(self):
        # /tmp noexec and /opt/corvane on a file system that takes each
        # request and answers none: a lookup there waits even through
        # SIGKILL (the kernel waits for the answer to a request its daemon
        # has read). Each run's asking child is killed at the bound and
        # stays, held, past the run's end; it keeps none of the run's
        # descriptors, the guard's lock among them, so the next run takes
        # the guard and ends the same way.
        h = open_harness(self, tmpfs={"/tmp": "mode=1777,noexec"})
        count_held = ('exe=$(readlink -f "$PKG"); held=0\n'
                      'for p in /proc/[0-9]*; do [ "$(readlink $p/exe)" = "$exe" ] && held=$((held + 1)); done\n'
                      'echo "held=$held"\n')
        script = (stuck_fuse.cleanup_trap(MARKS) + stuck_fuse.shell_function(MARKS) +
                  "mkdir -p /opt/corvane && stuck /opt/corvane 0 '' USR1\n"
                  "stat /opt/corvane/never-looked-up > /dev/null 2>&1 &\n"
                  "probe=$!\nsleep 1\nkill -KILL $probe\nsleep 1\n"
                  """echo "probe=$(sed 's/.*) //' /proc/$probe/stat | cut -d' ' -f1)"\n""" +
                  bounded_runs([("first", "-q")]) + count_held + bounded_runs([("second", "-q")]))
        r = h.run_script(script, pkg=self.pkg, timeout=2 * BOUND + 60, setup=lambda fs: fs.mkdir(MARKS))
        self.assertFalse(r.timed_out, r.describe())
        self.assertFalse(r.exists(f"{MARKS}/no-fuse"), "no FUSE mount: " + r.describe())
        values = dict(re.findall(r"^([a-z0-9-]+)=(.*)$", r.stdout, re.M))
        self.assertEqual(values.get("probe"), "D", "a lookup there is not held past its kill: " + r.describe())
        self.assertGreaterEqual(int(values.get("held", "0")), 1, "no asking child held: " + r.describe())
        for name in ("first", "second"):
            out = r.read_text(f"{MARKS}/{name}.out")
            self.assertEqual(values.get(name), "1", out + r.describe())
            self.assertNotIn("already running", out)
            self.assertRegex(out, TEMPORARY_FOLDER_UNUSABLE.format(point="/opt/corvane"))

    def test_a_mount_that_did_not_answer_is_asked_once_a_run(self):
        # /tmp noexec and /opt stalled: the run asks /opt/corvane for the
        # folders of killed runs, then for the extraction folder or the two
        # log files on the same mount. Once /opt did not answer (its child
        # is killed), no path on it is asked again: one child a run.
        h = open_harness(self, tmpfs={"/tmp": "mode=1777,noexec", "/opt/corvane": None})
        runs = [("extract", "--extract /opt/corvane/new"),
                ("usage-and-logs", "-c -f -q -log=/opt/corvane/a.log -ulog=/opt/corvane/b.log")]
        r, values, outs = self.run_with_stuck(h, ["/opt"], runs, killing_probes)
        for name, _ in runs:
            with self.subTest(name):
                self.assertNotIn(f"{name}-hung", values, outs[name] + r.describe())
                self.assertEqual(values.get(f"{name}-killed"), "1", outs[name] + r.describe())
                self.assertEqual(values.get(name), "1", outs[name] + r.describe())
        self.assertIn("The extraction folder /opt/corvane/new cannot be used: the file system mounted at /opt does not "
                      "answer\n", outs["extract"])
        for option, file in (("-log=", "a.log"), ("-ulog=", "b.log")):
            self.assertIn(f'Invalid value for option {option}: "/opt/corvane/{file}" cannot be used: the file system '
                          "mounted at /opt does not answer\n", outs["usage-and-logs"])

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

    def test_a_mount_whose_attributes_the_kernel_keeps_is_asked_what_it_cannot_answer(self):
        # The kernel answers a stat of each stalled mount point from the
        # attributes it keeps; the run asks what it keeps nothing of, and
        # never waits in its next open or listing, holding the guard.
        # /opt/corvane is needed (/tmp noexec); an unused /tmp leaves the
        # run on /opt/corvane; a copy log and an extraction folder name the
        # stalled mount. Each run's asking child is killed once it has
        # waited a second (no answer, as when it has not ended in time): a
        # run that waits itself is killed at the bound.
        cases = {
            "needed-opt": ({"/tmp": "mode=1777,noexec"}, ["/opt/corvane"], [("update", "-q")]),
            "tmp": ({}, ["/tmp"], [("update", "-q")]),
            "named": ({}, [STUCK], [("log", f"-q -log={STUCK}/file"), ("extract", f"--extract {STUCK}")]),
        }
        for case, (tmpfs, points, runs) in cases.items():
            with self.subTest(case):
                h = open_harness(self, tmpfs=tmpfs)
                r, values, outs = self.run_with_stuck(h, points, runs, killing_probes, keep=KEEP)
                for name, _ in runs:
                    self.assertNotIn(f"{name}-hung", values, outs[name] + r.describe())
                    # the stalled mount is asked once: one child, killed
                    self.assertEqual(values.get(f"{name}-killed"), "1", outs[name] + r.describe())
                log = r.read_text(SUPPORT_LOG)
                if case == "tmp":
                    self.assertEqual(values.get("update"), "0", outs["update"] + r.describe())
                    self.assertIn("get_temporary_folder_path() - /tmp is not used: the file system mounted at /tmp "
                                  "does not answer\n", log)
                    self.assertIn("Tempory folder for extraction is: /opt/corvane\n", log)
                    continue
                for name, _ in runs:
                    self.assertEqual(values.get(name), "1", outs[name] + r.describe())
                if case == "named":
                    self.assertIn(f'Invalid value for option -log=: "{STUCK}/file" cannot be used: the file system '
                                  f"mounted at {STUCK} does not answer\n", outs["log"])
                    self.assertIn(f"The extraction folder {STUCK} cannot be used: the file system mounted at {STUCK} "
                                  "does not answer\n", outs["extract"])
                    continue
                self.assertRegex(outs["update"], TEMPORARY_FOLDER_UNUSABLE.format(point="/opt/corvane"))
                self.assertIn("remove_folders_of_ended_runs() - Passed /opt/corvane: the file system mounted at "
                              "/opt/corvane does not answer\n", log)

    def test_an_overlay_over_a_stalled_layer_does_not_answer(self):
        # A stalled file system is the lower layer of overlays mounted
        # while it still answered: one at /tmp (read-write) and one at
        # /opt/corvane (read-only), then one at /opt/corvane (read-write)
        # with /tmp noexec. Neither overlay answers: the run passes /tmp,
        # and ends with the name of /opt/corvane. Each asking child is
        # killed once it has waited a second; a run that waits itself is
        # killed at the bound.
        def mount_overlay(point, lower, upper):
            options = f"lowerdir={lower}"
            if upper:
                options += f",upperdir={LAYERS}{point}/up,workdir={LAYERS}{point}/work"
            # (named with the stalled mounts: the script's end unmounts it)
            return (f"mkdir -p {LAYERS}{point}/up {LAYERS}{point}/work {LAYERS}/local && "
                    f"mount -t overlay overlay -o {options} {point} && echo {point} >> {MARKS}/fuse-points")

        cases = {
            "tmp-and-read-only-opt": ({}, {
                "/tmp": (STUCK, True),
                "/opt/corvane": (f"{STUCK}:{LAYERS}/local", False)
            }),
            "read-write-opt": ({"/tmp": "mode=1777,noexec"}, {"/opt/corvane": (STUCK, True)}),
        }
        for case, (tmpfs, overlays) in cases.items():
            with self.subTest(case):
                h = open_harness(self, tmpfs=tmpfs)
                command = " && ".join(mount_overlay(p, *layers) for p, layers in overlays.items())
                r, values, outs = self.run_with_stuck(h, [STUCK], [("update", "-q")], killing_probes,
                                                      before_stop={STUCK: command}, stalled=list(overlays))
                self.assertNotIn("update-hung", values, outs["update"] + r.describe())
                self.assertEqual(values.get("update-killed"), str(len(overlays)), outs["update"] + r.describe())
                self.assertEqual(values.get("update"), "1", outs["update"] + r.describe())
                self.assertRegex(outs["update"], TEMPORARY_FOLDER_UNUSABLE.format(point="/opt/corvane"))
                log = r.read_text(SUPPORT_LOG)
                if "/tmp" in overlays:
                    self.assertIn("get_temporary_folder_path() - /tmp is not used: the file system mounted at /tmp "
                                  "does not answer\n", log)

    def test_an_overlay_is_asked_whatever_road_leads_to_its_layer(self):
        # A stalled file system keeping what the kernel was told is reached
        # as an overlay's layer by a road the mount table does not show: a
        # link (absolute or relative), a mount detached with "umount -l",
        # a folder renamed after the overlay was mounted. The overlay is at
        # /opt/corvane (needed: /tmp noexec) or at /tmp (the run passes it).
        # Each run asks the overlay once (its asking child is killed once it
        # has waited a second) and ends with its reason; the next run takes
        # the guard and does the same. A run that waited itself would be
        # killed at the bound.
        roads = {
            "absolute link": (f"ln -s {STUCK} {ROADS}/link", f"{ROADS}/link", ""),
            "relative link": (f"ln -s ../stuck {ROADS}/link", f"{ROADS}/link", ""),
            "lazily detached mount": (f"mkdir {ROADS}/lazy && mount --bind {STUCK} {ROADS}/lazy", f"{ROADS}/lazy",
                                      f"umount -l {ROADS}/lazy"),
            "below a renamed folder": (f"mkdir -p {ROADS}/old/layer && mount --bind {STUCK} {ROADS}/old/layer",
                                       f"{ROADS}/old/layer",
                                       f"mv {ROADS}/old {ROADS}/new && echo {ROADS}/new/layer >> {MARKS}/fuse-points"),
        }
        places = {"/opt/corvane": {"/tmp": "mode=1777,noexec"}, "/tmp": {}}
        runs = [("update", "-q -f"), ("again", "-q -f")]
        for road, (make, layer, after) in roads.items():
            for point, tmpfs in places.items():
                with self.subTest(road=road, at=point):
                    h = open_harness(self, tmpfs=tmpfs)
                    command = (f"mkdir -p {ROADS} {LAYERS}/up {LAYERS}/work && {make} && "
                               f"mount -t overlay overlay -o lowerdir={layer},upperdir={LAYERS}/up,"
                               f"workdir={LAYERS}/work {point} && chmod 1777 {point} && "
                               f"echo {point} >> {MARKS}/fuse-points" + (f" && {after}" if after else ""))
                    r, values, outs = self.run_with_stuck(h, [STUCK], runs, killing_probes, keep=KEEP,
                                                          before_stop={STUCK: command}, stalled=[point])
                    log = r.read_text(SUPPORT_LOG)
                    for name, _ in runs:
                        self.assertNotIn(f"{name}-hung", values, outs[name] + r.describe())
                        self.assertEqual(values.get(f"{name}-killed"), "1", outs[name] + r.describe())
                        self.assertNotIn("already running", outs[name])
                        if point == "/tmp":
                            self.assertEqual(values.get(name), "0", outs[name] + r.describe())
                        else:
                            self.assertEqual(values.get(name), "1", outs[name] + r.describe())
                            self.assertRegex(outs[name], TEMPORARY_FOLDER_UNUSABLE.format(point=point))
                    if point == "/tmp":
                        self.assertIn("get_temporary_folder_path() - /tmp is not used: the file system mounted at /tmp "
                                      "does not answer\n", log)

    def test_a_container_overlay_with_relative_layers_is_asked_once_a_run(self):
        # An overlay mounted as a container engine mounts one, from its own
        # folder by relative layer paths; its lower layer is a FUSE file
        # system that answers and writes down each name it is asked for (in
        # its root and in its folder "tmp"). The overlay is /tmp, or the
        # run's root (the run in a root of its own whose folders are bound
        # from this one's, but /tmp and /opt, which are the overlay's own).
        # The run looks at /tmp and /opt/corvane several times (killed runs'
        # folders, the temporary folder's parent): it asks the overlay once,
        # by one child's lookup of a fresh name, and updates.
        engine = "/var/lib/corvane/engine"
        lookups = f"{MARKS}/lookups"
        def mount(point):
            return (f"(cd {engine} && mount -t overlay overlay -o lowerdir=l/fuse:l/base,upperdir=c/diff,"
                    f"workdir=c/work {point}) || exit 9\necho {point} >> {MARKS}/fuse-points\n")

        root = mount("/mnt") + root_of_its_own(["tmp", "opt"]) + "mkdir -p /mnt/opt/corvane || exit 9\n"
        cases = {
            "/tmp": (mount("/tmp"), '"$PKG" -q'),
            "the run's root": (root, """chroot /mnt /bin/sh -c '"$PKG" -q'"""),
        }
        for case, (make, run) in cases.items():
            with self.subTest(case):
                script = (stuck_fuse.cleanup_trap(MARKS) +
                          f"mkdir -p {engine}/l/fuse {engine}/l/base {engine}/c/diff {engine}/c/work\n"
                          f"python3 {shlex.quote(os.path.abspath(stuck_fuse.__file__))} {engine}/l/fuse 0 "
                          f"{lookups} tmp < /dev/null > /dev/null 2>&1 &\n"
                          f"echo $! >> {MARKS}/fuse-pids\n"
                          f"tries=0; until [ -e {engine}/l/fuse/file ]; do tries=$((tries + 1)); "
                          f"[ $tries -gt 400 ] && {{ echo no-fuse=1; exit 9; }}; sleep 0.05; done\n"
                          f"echo {engine}/l/fuse >> {MARKS}/fuse-points\n"
                          f"chmod 1777 {engine}/c/diff\n" + make +
                          f": > {lookups}\n"
                          f"timeout -s KILL {BOUND} {run} > {MARKS}/update.out 2>&1\n"
                          'echo "update=$?"\n')
                h = open_harness(self)
                r = h.run_script(script, pkg=self.pkg, timeout=BOUND + 60, setup=lambda fs: fs.mkdir(MARKS))
                self.assertFalse(r.timed_out, r.describe())
                self.assertIn("update=0\n", r.stdout, r.read_text(f"{MARKS}/update.out") + r.describe())
                asked = [n for n in r.read_text(lookups).splitlines() if n.startswith(".updpkg-asked-")]
                self.assertEqual(len(asked), 1, asked)


if __name__ == "__main__":
    unittest.main()
