"""Stop and interrupt rules of a run that only a race or a revert shows:
a stop request that arrives as the step's child ends is told whole (the
notice, then the run's account of it) or, when it comes after that
account, by the notice; a silent run's Ctrl-C ends the engine with the
run, though the engine runs in a process group of its own."""

import itertools
import re
import unittest

import pkgharness
import test_interactive
from test_termination import LOG_DIR, MARKS, notice_line

# A stop request sent to the package program as its install command
# ends: the command leaves a killer behind (in a session of its own, so
# that nothing the run does to the command's group reaches it) that waits
# until the run has reaped the command and, with {wait}, until the run has
# written its exit line, sends SIGTERM to the package program and records
# whether the program was there to take it: "sent", or "late" when the run
# had already written its closing lines after it (the notice, which
# watches up to them, may then have gone). {status}: the command's own
# exit status.
KILLER_COMMAND = """#!/bin/sh
pkg=$PPID
me=$$
setsid sh -c '
  echo $$ > {marks}/killer.pid
  while kill -0 '"$me"' 2>/dev/null; do :; done
  {wait}
  if kill -TERM '"$pkg"' 2>/dev/null; then
    grep -q "^Update Package finished" {log} && echo late > {marks}/killer || echo sent > {marks}/killer
  fi
' < /dev/null > /dev/null 2>&1 &
while [ ! -s {marks}/killer.pid ]; do sleep 0.01; done
exit {status}
"""
PACKAGE_LOG = f"{LOG_DIR}/DemoBackplane_1.2.0.txt"
# When the killer sends the stop: as soon as the command is reaped, or
# once the run has written its account (the exit line) and clears up.
KILLER_WAITS = {
    "as the command ends": ":",
    "as the run clears up": (f"until grep -q \"^Exit Code = \" {PACKAGE_LOG}"
                             """ || ! kill -0 '"$pkg"' 2>/dev/null; do :; done"""),
}

# Runs the package, then waits until the killer has ended.
KILLER_SCRIPT = pkgharness.WAIT_ENDED + """
"$PKG" -q -f {args} < /dev/null > {marks}/out.txt 2>&1
echo "rc=$?"
wait_ended $(cat {marks}/killer.pid)
"""

# Members that the run's clearing up removes one by one after its last
# step: the stop lands there rather than after the run's last line.
CLEAR_UP_FILES = {f"zz/f{i}": "x" for i in range(2000)}

REPEATS = 8


class StopAsTheStepEnds(test_interactive.InteractiveCase):
    """The stop comes as the run's last step, an install command, ends (as
    when a stop sent to every process ends the command a moment before it
    reaches the package program): a post-install command that succeeds,
    and a pre-install command that fails in a run with --stoponfailure."""

    def test_a_stop_as_the_last_step_ends_is_told(self):
        cases = (  # the phase, its plugin type, the command's status, the options
            ("PostInstall", 5, 0, ""),
            ("PreInstall", 4, 1, "--stoponfailure"),
        )
        notice = notice_line("TERM")
        for (phase, kind, status, args), (when, wait) in itertools.product(cases, KILLER_WAITS.items()):
            plugin = (f'<Plugin type="{kind}" description="{phase}" timeout="60">'
                      "<CliToStdout><Command>last.sh</Command></CliToStdout></Plugin>")
            command = KILLER_COMMAND.format(marks=MARKS, status=status, wait=wait, log=PACKAGE_LOG)
            pkg = self.package(files={"RVXConfig.xml": test_interactive.rvx_with(plugins=plugin),
                                      "l64/last.sh": command, **CLEAR_UP_FILES})
            for attempt in range(REPEATS):
                with self.subTest(phase=phase, when=when, attempt=attempt):
                    r = self.h.run_script(KILLER_SCRIPT.format(marks=MARKS, args=args), pkg=pkg, timeout=240,
                                          setup=lambda fs: fs.mkdir(MARKS))
                    self.assertFalse(r.timed_out, r.describe())
                    self.assertNotIn("not-ended", r.stdout, r.describe())
                    out = r.read_text(f"{MARKS}/out.txt")
                    package_log = self.package_log(r)
                    report = re.search(r"^The run stopped on a stop request \(signal 15, SIGTERM\).*$", out, re.M)
                    # the account of a stop comes after its notice, never alone
                    if report is not None:
                        self.assertIn(notice, out[:report.start()], out)
                        self.assertIn(f"{notice}\n\n", package_log[:package_log.index(report.group(0))])
                    # a stop the program took before its closing lines
                    # was told, once; none is told twice
                    killer = r.read_text(f"{MARKS}/killer") if r.exists(f"{MARKS}/killer") else ""
                    if killer == "sent\n":
                        self.assertEqual(out.count(notice), 1, out)
                    self.assertLessEqual(out.count(notice), 1, out)
                    self.assertEqual(self.temp_folders(r), [])


# A silent run started as a terminal starts a foreground job (SIGINT at its
# default, which a script's background job ignores, and a process group of
# its own: setsid, which the job does not lead, makes its own without a
# fork); once the update module is at work,
# Ctrl-C is sent to the run's group as the terminal sends it. The engine
# (in its own group) is let go on only once the run has ended, and the
# whole tree, taken before the Ctrl-C, has to end. "updated" records an
# update module that went on to its end.
UPDATED = f"{MARKS}/updated"
CTRL_C_SCRIPT = pkgharness.WAIT_ENDED + f"""
setsid env --default-signal=INT "$PKG" -q -f < /dev/null > {MARKS}/out.txt 2>&1 &
pkg=$!
n=0
until [ -e {MARKS}/held-update ]; do
  kill -0 "$pkg" 2>/dev/null || {{ echo "never-held"; break; }}
  n=$((n + 1)); [ $n -gt 4800 ] && {{ echo "never-held"; break; }}
  sleep 0.05
done
tree=$(process_tree "$pkg")
kill -INT -"$pkg"
wait "$pkg"
echo "rc=$?"
touch {MARKS}/release-update
wait_ended $tree
"""


class SilentInterrupt(test_interactive.InteractiveCase):
    """Ctrl-C in a silent run ends the run at once, and the engine's update
    with it: the package program passes it on to the engine's group."""

    def test_ctrl_c_ends_the_engine_with_the_silent_run(self):
        pkg = self.package(update=f"waitfor path={MARKS}/release-update held={MARKS}/held-update\n"
                                  f'system cmd="touch {UPDATED}"\n'
                                  "result match=* update=0 status=0 version=1.2.0\n")
        r = self.h.run_script(CTRL_C_SCRIPT, pkg=pkg, timeout=240, setup=lambda fs: fs.mkdir(MARKS))
        self.assertFalse(r.timed_out, r.describe())
        self.assertNotIn("never-held", r.stdout, r.describe())
        self.assertNotIn("not-ended", r.stdout, r.describe())
        # the run ended by SIGINT, as a shell reports it
        self.assertIn("rc=130\n", r.stdout, r.describe())
        # the engine ended with it: its update module never went on
        self.assertFalse(r.exists(UPDATED), "the engine outlived the run and updated")


if __name__ == "__main__":
    unittest.main()
