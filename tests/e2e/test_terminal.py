"""A run at a terminal as an operator in an SSH session has it: an
interactive shell with job control on a pseudo-terminal, the package typed
at its prompt. No step is ever handed the terminal's foreground, and the
terminal's job control never stops one: a step that sets the terminal's
modes (stty) or reads it runs on at once, in a silent run in the
foreground, in the background and under timeout(1); a hang-up, Ctrl-Z and
the keys typed at the shell reach the run and not its steps, and the shell
keeps its terminal. A process of a step that takes SIGTTIN back and stops
(bash -i) is ended within seconds and named on the console; a step the run
cuts leaves the terminal's modes as they were before it, and what was
typed while a step ran never reaches the shell."""

import itertools
import json
import os
import re
import unittest

import test_interactive
from e2e_setup import open_harness

MARKS = "/var/lib/corvane/marks"
STEPS = f"{MARKS}/steps"
HELD = f"{MARKS}/held"
RELEASE = f"{MARKS}/release"

# The shell on a terminal: types, waits and hangs up as the steps given
# (a JSON list) say, the subreaper of everything the shell starts.
#   ["type", text]       typed at the terminal
#   ["expect", regex]    waits until the terminal shows it (after the last one)
#   ["file", path]       waits until the file exists
#   ["stopped"]          waits until the package program is stopped
#   ["gone"]             waits until the package program has ended
#   ["ended"]            waits until the terminal's first program (the
#                        shell, or what it became by "exec") has ended
#   ["touch", path]      makes the file
#   ["hangup", path]     closes the terminal; once the shell has ended,
#                        makes the file and waits for every process to end
#                        ("all ended" once none is left)
#   ["sleep", seconds]   lets the time pass, reading the terminal
#   ["signal", name, "program", "group" or "parent"]
#                        sends the signal to the package program, its group
#                        or its parent
#   ["command", text]    runs the shell text off the terminal ($1: the
#                        package), prints "command rc=N" and its output
# Prints "step N timed out" where a step's bound passed, "stopped: NAME"
# for each program of the run seen stopped by the terminal's job control
# or a signal, and what the terminal showed.
DRIVER = r"""
import ctypes, json, os, pty, re, select, signal, subprocess, sys, time
with open(sys.argv[1]) as f:
    steps = json.load(f)
pkg, bound = sys.argv[2], float(sys.argv[3])
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
deadline = time.monotonic() + bound
shell, master = pty.fork()
if shell == 0:
    os.environ.update(TERM="xterm", PS1="$ ")
    os.execv("/bin/bash", ["bash", "--norc", "--noprofile", "-i"])
out, seen, stopped, hung, first_gone = b"", 0, set(), False, False

def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""

def parent(pid):
    return int(read(f"/proc/{pid}/stat").rpartition(b") ")[2].split()[1])

def ancestors():
    pid, found = os.getpid(), set()
    while pid > 0:
        found.add(pid)
        pid = parent(pid)
    return found

mine = ancestors() | {shell}

def processes():
    for p in os.listdir("/proc"):
        if p.isdigit() and int(p) not in mine:
            stat = read(f"/proc/{p}/stat")
            yield int(p), stat.rpartition(b") ")[2][:1], stat[stat.find(b"(") + 1:stat.rfind(b")")].decode()

def program():
    return [p for p, _, _ in processes() if read(f"/proc/{p}/cmdline").split(b"\0")[0] == pkg.encode()]

def pump(seconds=0.02):
    global out
    if not hung and select.select([master], [], [], seconds)[0]:
        try:
            out += os.read(master, 65536)
        except OSError:
            pass
    elif hung:
        time.sleep(seconds)
    for p, state, name in processes():
        if state == b"T":
            stopped.add(name)

def wait(done):
    while not done():
        if time.monotonic() > deadline:
            return False
        pump()
    return True

def state(pid):
    return read(f"/proc/{pid}/stat").rpartition(b") ")[2][:1]

for n, step in enumerate(steps):
    kind = step[0]
    if kind == "type":
        pump()
        os.write(master, step[1].encode())
        ok = True
    elif kind == "expect":
        def found():
            global seen
            m = re.search(step[1].encode(), out[seen:])
            if m:
                seen += m.end()
            return m is not None
        ok = wait(found)
    elif kind == "file":
        ok = wait(lambda: os.path.exists(step[1]))
    elif kind == "stopped":
        ok = wait(lambda: any(state(p) == b"T" for p in program()))
    elif kind == "gone":
        ok = wait(lambda: not program())
    elif kind == "ended":
        def first_ended():
            global first_gone
            first_gone = first_gone or os.waitpid(shell, os.WNOHANG)[0] == shell
            return first_gone
        ok = wait(first_ended)
    elif kind == "touch":
        open(step[1], "w").close()
        ok = True
    elif kind == "hangup":
        os.close(master)
        hung = True
        shell_ended = False
        while time.monotonic() < deadline:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                print("all ended")
                break
            if pid == shell and not shell_ended:
                shell_ended = True
                open(step[1], "w").close()
            if pid == 0:
                pump(0.05)
        else:
            print("some live")
        ok = shell_ended
        print("shell ended" if shell_ended else "shell lives")
    elif kind == "sleep":
        end = time.monotonic() + step[1]
        while time.monotonic() < end:
            pump()
        ok = True
    elif kind == "signal":
        for p in program():
            if step[2] == "group":
                os.killpg(os.getpgid(p), getattr(signal, step[1]))
            elif step[2] == "parent":
                os.kill(parent(p), getattr(signal, step[1]))
            else:
                os.kill(p, getattr(signal, step[1]))
        ok = True
    elif kind == "command":
        c = subprocess.run(["/bin/sh", "-c", step[1], "sh", pkg], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=max(1.0, deadline - time.monotonic()))
        print("command rc=%d" % c.returncode)
        print("command<<")
        sys.stdout.write(c.stdout.decode(errors="replace"))
        print(">>command")
        ok = True
    if not ok:
        print("step %d timed out: %s" % (n, step))
        break
for p in [shell] + [p for p, _, _ in processes()]:
    try:
        os.kill(p, signal.SIGKILL)
    except OSError:
        pass
while True:
    try:
        os.waitpid(-1, 0)
    except ChildProcessError:
        break
for name in sorted(stopped):
    print("stopped: " + name)
print("terminal<<")
sys.stdout.write(out.decode(errors="replace"))
print(">>terminal")
"""

# A step that records what it did with the terminal ({name}-stty,
# {name}-read: the exit statuses of "stty sane" and of a read of standard
# input, the terminal) and always ends with exit status 0.
TERMINAL_SCRIPT = f"""#!/bin/sh
stty sane
echo "{{name}}-stty=$?" >> {STEPS}
read -r line
echo "{{name}}-read=$?" >> {STEPS}
exit 0
"""
# A module's std::system that sets the terminal's modes.
MODULE_STTY = f'system cmd="stty sane; echo module-stty=$? >> {STEPS}"\n'

# A held step: it says it runs, waits (bounded) for the test, and records
# that it ran to its end.
HELD_SCRIPT = f"""#!/bin/sh
touch {HELD}
i=0
while [ ! -e {RELEASE} ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i + 1)); done
echo "{{name}}-finished" >> {STEPS}
"""
# The update module's held tool (a shell it starts through std::system).
MODULE_HELD_TOOL = ('system cmd="touch {held}; i=0; while [ ! -e {release} ] && [ $i -lt 2400 ]; do sleep 0.05; '
                    'i=$((i + 1)); done; echo tool-finished >> {steps}"\n').format(held=HELD, release=RELEASE,
                                                                                   steps=STEPS)


def plugin(description, kind, command, timeout=30):
    return (f'<Plugin type="{kind}" description="{description}" timeout="{timeout}">'
            f"<CliToStdout><Command>{command}</Command></CliToStdout></Plugin>")


# The pager's screen, the question, the answer.
PAGER = ["expect", r"Page notes with 'less'|\(END\)"]
QUESTION = ["expect", r"Continue\? Y/N\r?\n"]
UPDATE = "result match=* update=0 status=0 version=1.2.0\n"

# The run as the leader of its terminal's session, where no shell does job
# control for it: the command of script(1), as of an SSH session ("ssh -t
# host ./Pkg.BIN") or a tmux window, and a run started by "exec" at a
# shell. Its process group is orphaned: the kernel discards the terminal's
# stop signals there.
SESSION_LEADER = {
    "script": 'script -qec \'exec "$PKG"\' /dev/null; echo "rc=$?"\r',
    "exec": 'exec "$PKG"\r',
}
# The end of such a run as the terminal shows it: script's status at the
# shell, or the run gone (with "exec" the terminal ends with it).
SESSION_LEADER_END = {"script": ["expect", r"rc=\d+"], "exec": ["ended"]}
# The far side of its terminal going away (an SSH session that drops): the
# end of script(1), which holds it; the terminal's own hang-up.
SESSION_LEADER_HANG_UP = {"script": [["signal", "SIGKILL", "parent"]], "exec": []}


class AtATerminal(test_interactive.InteractiveCase):
    def setUp(self):
        super().setUp()
        self.driver = self.h.base / "terminal_driver.py"
        self.driver.write_text(DRIVER)
        self.runs = 0

    def on_terminal(self, pkg, steps, bound=90):
        self.runs += 1
        steps_file = self.h.base / f"terminal_steps{self.runs}.json"
        steps_file.write_text(json.dumps(steps))
        r = self.h.run_script(f'/usr/bin/python3 {self.driver} {steps_file} "$PKG" {bound}', pkg=pkg,
                              timeout=bound + 60, setup=lambda fs: fs.mkdir(MARKS))
        self.assertFalse(r.timed_out, r.describe())
        return r

    def steps(self, r):
        return r.read_text(STEPS).split() if r.exists(STEPS) else []

    def install_phases(self, pre, post, update=UPDATE):
        return self.package(update=update, files={
            "RVXConfig.xml": test_interactive.rvx_with(plugins=plugin("PreInstall", 4, "pre.sh")
                                                       + plugin("PostInstall", 5, "post.sh")),
            "l64/pre.sh": pre.replace("{name}", "pre"), "l64/post.sh": post.replace("{name}", "post")})

    def test_a_silent_run_whose_steps_set_and_read_the_terminal(self):
        # The pre- and post-install scripts run "stty sane" and read the
        # terminal, the update module runs "stty sane" through std::system:
        # with the run as the shell's foreground job, in its background and
        # under timeout(1), each step runs on at once (the read ends with an
        # error), nothing is stopped, and the run ends with exit status 0.
        pkg = self.install_phases(TERMINAL_SCRIPT, TERMINAL_SCRIPT, MODULE_STTY + UPDATE)
        runs = {  # the command line typed at the shell
            "foreground": '"$PKG" -q -f; echo "rc=$?"\r',
            "background": '"$PKG" -q -f > /dev/null 2>&1 & wait $!; echo "rc=$?"\r',
            "timeout": 'timeout 3600 "$PKG" -q -f; echo "rc=$?"\r',
        }
        for name, line in runs.items():
            with self.subTest(name):
                r = self.on_terminal(pkg, [["type", line], ["expect", r"rc=\d+"]])
                self.assertIn("rc=0", r.stdout, r.describe())
                self.assertNotIn("timed out", r.stdout, r.describe())
                self.assertNotIn("stopped:", r.stdout, r.describe())
                self.assertEqual(sorted(self.steps(r)), sorted(
                    ["pre-stty=0", "pre-read=1", "module-stty=0", "post-stty=0", "post-read=1"]), r.describe())
                support = self.support_log(r)
                for phase in ("Preinstall", "Postinstall", "Update"):
                    self.assertIn(f"{phase} Command : status : exit status: 0", support)

    def test_a_hang_up_during_an_interactive_step(self):
        # The terminal hangs up (the SSH session drops) while the pre-install
        # command, the post-install command or a tool the update module
        # started runs: the step runs to its end, and the run stops after
        # it and says so.
        held_update = MODULE_HELD_TOOL + UPDATE
        cases = (  # the held step, the package, where the run stopped
            ("pre-install", dict(pre=HELD_SCRIPT, post=TERMINAL_SCRIPT), "pre-finished",
             "after the pre-install command"),
            ("update's tool", dict(pre=TERMINAL_SCRIPT, post=TERMINAL_SCRIPT, update=held_update), "tool-finished",
             "after the update"),
            ("post-install", dict(pre=TERMINAL_SCRIPT, post=HELD_SCRIPT), "post-finished",
             "after the post-install command"),
        )
        for name, scripts, finished, where in cases:
            with self.subTest(name):
                r = self.on_terminal(self.install_phases(**scripts), [
                    ["type", '"$PKG"\r'], PAGER, ["type", "q"], QUESTION, ["type", "y\r"], ["file", HELD],
                    ["hangup", RELEASE]])
                self.assertIn("shell ended", r.stdout, r.describe())
                self.assertNotIn("timed out", r.stdout, r.describe())
                self.assertIn(finished, self.steps(r), r.describe())
                package_log = self.package_log(r)
                m = re.search(r"The run stopped on a stop request \(signal (1, SIGHUP|15, SIGTERM)\) ([^;.\n]*)",
                              package_log)
                self.assertIsNotNone(m, package_log[-2000:])
                self.assertEqual(m.group(2), where)
                support = self.support_log(r)
                if name == "update's tool":
                    self.assertIn("Update Command : status : exit status: 0", support)
                for phase, line in (("pre-install", "Preinstall Command : status : exit status: 0"),
                                    ("post-install", "Postinstall Command : status : exit status: 0")):
                    if name == phase:
                        self.assertIn(line, support)

    def test_ctrl_z_and_bg_during_an_interactive_step(self):
        # Ctrl-Z stops the run, not the step (which goes on while the run is
        # stopped); "bg" continues the run, and the
        # next line typed goes to the shell, which keeps its terminal. The
        # step runs to its end and so does the run.
        pkg = self.install_phases(TERMINAL_SCRIPT, HELD_SCRIPT)
        r = self.on_terminal(pkg, [
            ["type", '"$PKG"\r'], PAGER, ["type", "q"], QUESTION, ["type", "y\r"], ["file", HELD],
            ["type", "\x1a"], ["stopped"], ["expect", r"Stopped"], ["type", "bg\r"],
            ["type", "echo alive-$((6 * 7))\r"], ["expect", "alive-42"], ["touch", RELEASE], ["gone"],
            ["type", "echo still-$((2 * 3))\r"], ["expect", "still-6"]])
        self.assertNotIn("timed out", r.stdout, r.describe())
        # only the package program was stopped, never the step or its sleep
        self.assertEqual(re.findall(r"^stopped: (.*)$", r.stdout, re.M), ["DemoBackplane_1"], r.describe())
        self.assertIn("post-finished", self.steps(r), r.describe())
        self.assertIn("Postinstall Command : status : exit status: 0", self.support_log(r))
        self.assertIn("Exit Code = 0 (Success)", self.package_log(r))

    def test_a_background_interactive_run_resumes_with_one_fg(self):
        # Started in the background, the run stops as it shows its release
        # notes; one "fg" brings it to the terminal, and the pre-install
        # command's read of the terminal then ends at once: the run goes on
        # to its end without another stop.
        # (The pager took the terminal's modes as it started, while the
        # shell's line editor had set them, and leaves them so: there Enter
        # gives a carriage return, and Ctrl-J ends the line.)
        pkg = self.install_phases(TERMINAL_SCRIPT, TERMINAL_SCRIPT)
        r = self.on_terminal(pkg, [
            ["type", '"$PKG" &\r'], ["stopped"], ["type", "fg\r"], PAGER, ["type", "q"], QUESTION,
            ["type", "y\n"], ["expect", "The update completed successfully"], ["gone"]])
        self.assertNotIn("timed out", r.stdout, r.describe())
        self.assertEqual(sorted(self.steps(r)), sorted(["pre-stty=0", "pre-read=1", "post-stty=0", "post-read=1"]),
                         r.describe())
        self.assertIn("Exit Code = 0 (Success)", self.package_log(r))

    def test_tostop_with_a_plain_interactive_run(self):
        # With "stty tostop" a background write stops its writer: the run,
        # the terminal's foreground job, prints its dots while each engine
        # run works, and nothing stops.
        pkg = self.package()
        r = self.on_terminal(pkg, [
            ["type", "stty tostop\r"], ["type", '"$PKG"\r'], PAGER, ["type", "q"], QUESTION, ["type", "y\r"],
            ["expect", "The update completed successfully"], ["gone"]])
        self.assertNotIn("timed out", r.stdout, r.describe())
        self.assertNotIn("stopped:", r.stdout, r.describe())
        self.assertIn("Exit Code = 0 (Success)", self.package_log(r))

    def test_a_step_stopped_by_the_terminals_job_control(self):
        # An interactive shell a step starts ("bash -i -c", as makers do to
        # load a profile) sends SIGTTIN to its own group until it is the
        # terminal's foreground job, which no step is given: it stops. The
        # run ends it within seconds (the step's time limit, 20 s, is never
        # reached), says so on the console and goes on to its end; the
        # step's script sees its shell killed (SIGKILL), the module its tool
        # (the inventory's engine run is watched by the same runner as the
        # update's).
        interactive_shell = f"""#!/bin/sh
bash -i -c 'echo profile loaded'
echo "{{name}}-bash=$?" >> {STEPS}
"""
        tool = f'system cmd="bash -i -c \'echo profile loaded\'; echo tool-bash=$? >> {STEPS}"\n'
        cases = (  # the step, its scripts and the update module's scenario, what the step recorded
            ("pre-install", dict(pre=interactive_shell, post=TERMINAL_SCRIPT), "pre-bash=137", "pre.sh"),
            ("post-install", dict(pre=TERMINAL_SCRIPT, post=interactive_shell), "post-bash=137", "post.sh"),
            ("update's tool", dict(pre=TERMINAL_SCRIPT, post=TERMINAL_SCRIPT, update=tool + UPDATE),
             "tool-bash=137", "Runvex.bin"),
        )
        runs = {  # the run: what is typed at the shell, then what ends it
            "silent": [["type", '"$PKG" -q -f; echo "rc=$?"\r'], ["expect", r"rc=\d+"]],
            "interactive": [["type", '"$PKG"\r'], PAGER, ["type", "q"], QUESTION, ["type", "y\r"],
                            ["expect", "The update completed successfully"], ["gone"]],
        }
        for name, scripts, recorded, program in cases:
            for run, steps in runs.items():
                with self.subTest(f"{name}, {run}"):
                    pkg = self.package(update=scripts.get("update", UPDATE), files={
                        "RVXConfig.xml": test_interactive.rvx_with(
                            plugins=plugin("PreInstall", 4, "pre.sh", 20) + plugin("PostInstall", 5, "post.sh", 20)
                        ).replace('timeout="9900"', 'timeout="20"'),
                        "l64/pre.sh": scripts["pre"].replace("{name}", "pre"),
                        "l64/post.sh": scripts["post"].replace("{name}", "post")})
                    r = self.on_terminal(pkg, steps, bound=45)
                    self.assertNotIn("timed out", r.stdout, r.describe())
                    self.assertRegex(r.stdout, re.escape(program) + r": bash \(pid \d+\) stopped, waiting to be "
                                     r"the terminal's foreground job, which no step of the run is given; the run "
                                     r"ended it \(SIGKILL\)\.", r.describe())
                    if run == "silent":
                        self.assertIn("rc=0", r.stdout, r.describe())
                    self.assertIn(recorded, self.steps(r), r.describe())
                    support = self.support_log(r)
                    self.assertNotIn("killed at its time limit", support)
                    self.assertRegex(support, r"ended by the run : bash \(pid \d+\), stopped by the terminal's "
                                     r"job control")
                    self.assertIn("Exit Code = 0 (Success)", self.package_log(r))

    def test_a_step_cut_with_the_terminals_echo_off(self):
        # The pre-install command turns the terminal's echo off (stty -echo,
        # or script(1), which sets the terminal raw while it runs) and is cut
        # at its time limit (2 s): the run puts back the modes it saw before
        # the step, and the shell has its echo after the run. What was typed
        # while the step ran (an answer to a question no step can read) is
        # dropped: it never runs as a command at the shell after the run.
        pres = {  # the pre-install command, what it sets
            "stty -echo": f"""#!/bin/sh
stty -echo
touch {HELD}
sleep 30
""",
            # script(1) sets the terminal raw for the life of its own
            "script -qc": f"""#!/bin/sh
touch {HELD}
script -qc "sleep 30" /dev/null
""",
        }
        check = ["type", 'stty -a | grep -qw -- -echo && echo "m=$((6*7))off" || echo "m=$((6*7))on"\r']
        typed = [["file", HELD], ["type", "echo typed-$((3 * 3))\r"]]
        runs = {
            "silent": [["type", '"$PKG" -q -f; echo "rc=$?"\r'], *typed, ["expect", r"rc=\d+"]],
            "interactive": [["type", '"$PKG"\r'], PAGER, ["type", "q"], QUESTION, ["type", "y\r"], *typed,
                            ["expect", "The update completed successfully"], ["gone"]],
        }
        for (name, pre), (run, steps) in itertools.product(pres.items(), runs.items()):
            with self.subTest(f"{name}, {run}"):
                pkg = self.package(files={
                    "RVXConfig.xml": test_interactive.rvx_with(plugins=plugin("PreInstall", 4, "pre.sh", 2)),
                    "l64/pre.sh": pre})
                r = self.on_terminal(pkg, steps + [check, ["expect", r"m=42(on|off)"]], bound=60)
                self.assertNotIn("timed out", r.stdout, r.describe())
                self.assertIn("m=42on", r.stdout, r.describe())
                self.assertNotIn("typed-9", r.stdout, r.describe())
                self.assertIn("Preinstall Command : status : killed at its time limit of 2 seconds",
                              self.support_log(r))

    def test_a_steps_question_at_the_terminal(self):
        # A pre-install script asks the operator (read -p): its read of the
        # terminal fails at once, and its question (written to its standard
        # error, which the run keeps) is never shown as a question: the
        # console names the step and what it wrote, the question with it.
        pre = f"""#!/bin/bash
read -r -p "Password for the device: " answer
echo "pre-read=$?" >> {STEPS}
"""
        pkg = self.package(files={
            "RVXConfig.xml": test_interactive.rvx_with(plugins=plugin("PreInstall", 4, "pre.sh", 20)),
            "l64/pre.sh": pre})
        r = self.on_terminal(pkg, [["type", '"$PKG" -q -f; echo "rc=$?"\r'], ["expect", r"rc=\d+"]], bound=45)
        self.assertNotIn("timed out", r.stdout, r.describe())
        self.assertIn("rc=0", r.stdout, r.describe())
        self.assertEqual(self.steps(r), ["pre-read=1"], r.describe())
        terminal = r.stdout.partition("terminal<<")[2]
        self.assertRegex(terminal, r'pre.sh could not read the terminal \(it wrote "Password for the device: '
                         r'\./pre.sh: line 2: read: read error: 0: Input/output error"\): a step of the run cannot '
                         r"read the terminal, so a question it asked had no answer\.", r.describe())
        self.assertEqual(terminal.count("Password for the device"), 1, r.describe())

    def test_the_foreground_a_step_took_comes_back(self):
        # The pre-install command makes its own group the terminal's
        # foreground (tcsetpgrp, which SIGTTOU ignored lets it do) and ends:
        # the run takes the foreground back, so that Ctrl-C during the
        # post-install command reaches the silent run again, which passes it
        # on to the step and ends (status 130).
        pre = """#!/usr/bin/python3
import os
os.tcsetpgrp(0, os.getpgrp())
"""
        pkg = self.install_phases(pre, HELD_SCRIPT)
        r = self.on_terminal(pkg, [
            ["type", '"$PKG" -q -f\r'], ["file", HELD], ["type", "\x03"], ["expect", r"\^C"], ["touch", RELEASE],
            ["gone"], ["type", 'echo "rc=$?"\r'], ["expect", r"rc=\d+"]], bound=45)
        self.assertNotIn("timed out", r.stdout, r.describe())
        self.assertIn("rc=130", r.stdout, r.describe())
        self.assertNotIn("post-finished", self.steps(r), r.describe())

    def test_ctrl_z_at_the_notes_of_a_session_leader(self):
        # Ctrl-Z at the release notes does nothing where the run leads its
        # session: the pager goes on, "q" leaves it, and "n" at the
        # question ends the run with exit status 0.
        pkg = self.package()
        for name, line in SESSION_LEADER.items():
            with self.subTest(name):
                r = self.on_terminal(pkg, [
                    ["type", line], PAGER, ["type", "\x1a"], ["sleep", 1], ["type", "q"], QUESTION,
                    ["type", "n\r"], SESSION_LEADER_END[name]], bound=60)
                self.assertNotIn("timed out", r.stdout, r.describe())
                self.assertNotIn("stopped: DemoBackplane", r.stdout, r.describe())
                if name == "script":
                    self.assertRegex(r.stdout, r"rc=0\r?\n", r.describe())
                self.assertIn("User choose not to udpate", self.support_log(r), r.describe())
                self.assertIn("Exit Code = 0 (Success)", self.package_log(r))

    def test_a_hang_up_after_ctrl_z_at_the_notes_of_a_session_leader(self):
        # The terminal hangs up (the SSH session drops) after Ctrl-Z at the
        # notes of a run that leads its session: the run stops on the
        # hang-up before its first step and ends through its exit tail, and
        # the next run is not refused.
        pkg = self.package()
        first_log = f"{MARKS}/first-run.txt"
        for name, line in SESSION_LEADER.items():
            with self.subTest(name):
                r = self.on_terminal(pkg, [
                    ["type", line], PAGER, ["type", "\x1a"], ["sleep", 1], *SESSION_LEADER_HANG_UP[name],
                    ["hangup", f"{MARKS}/hung-up"],
                    ["command", f'cp {test_interactive.LOG_DIR}/DemoBackplane_1.2.0.txt {first_log}; "$1" -c']],
                    bound=60)
                self.assertNotIn("timed out", r.stdout, r.describe())
                self.assertIn("all ended", r.stdout, r.describe())
                self.assertRegex(r.read_text(first_log),
                                 r"Stop request received \(signal (1|15)\)\n\nExit Code = 1 \(Failure\)")
                self.assertIn("command rc=0", r.stdout, r.describe())
                self.assertNotIn("already running", r.stdout, r.describe())
                self.assertEqual(self.temp_folders(r), [])

    def test_ctrl_z_at_the_notes_then_the_shells_job_control(self):
        # Ctrl-Z at the release notes stops the run and the pager as one
        # job of the shell. "fg" brings the notes back; "bg" lets the job
        # go on until the pager reads the terminal, when it stops again.
        # "kill %1" (SIGTERM and SIGCONT to the stopped job) and a hang-up
        # end the job as a stop request while the notes show does: the
        # pager ends, the run stops before its first step, with no "fg"
        # and without stopping again, and the shell keeps its terminal.
        # (After "kill %1" bash tells the job "Stopped" once more, its
        # record of the job when it sent the signals, before "Exit 1".)
        answer = [["type", "q"], QUESTION, ["type", "n\r"], ["gone"]]
        alive = [["gone"], ["type", "echo alive-$((6 * 7))\r"], ["expect", "alive-42"]]
        # "bg": the job goes on, the pager reads the terminal from the
        # background and the job stops again (the shell tells it at once,
        # "set -b")
        bg = [["type", "bg\r"], ["expect", r"&\r?\n"], ["expect", r"Stopped"]]
        stop_request = "Stop request received (signal {})\n\nExit Code = 1 (Failure)"
        cases = {  # what follows Ctrl-Z, the exit line
            "fg": ([["type", "fg\r"], *answer], "Exit Code = 0 (Success)"),
            "bg, fg": ([*bg, ["type", "fg\r"], *answer], "Exit Code = 0 (Success)"),
            "kill": ([["type", "kill %1\r"], *alive], stop_request.format(15)),
            "bg, kill": ([*bg, ["type", "kill %1\r"], *alive], stop_request.format(15)),
            "hang-up": ([["hangup", f"{MARKS}/hung-up"]], stop_request.format(1)),
        }
        pkg = self.package()
        for name, (then, exit_line) in cases.items():
            with self.subTest(name):
                r = self.on_terminal(pkg, [
                    ["type", "set -b\r"], ["type", '"$PKG"\r'], PAGER, ["type", "\x1a"], ["stopped"],
                    ["expect", "Stopped"], *then], bound=60)
                self.assertNotIn("timed out", r.stdout, r.describe())
                if name == "hang-up":
                    self.assertIn("all ended", r.stdout, r.describe())
                self.assertIn(exit_line, self.package_log(r))
                if exit_line.startswith("Stop request"):
                    self.assertNotIn("Inventory Command : status : exit status", self.support_log(r))
                self.assertEqual(self.temp_folders(r), [])

    def test_a_stop_and_a_continue_sent_at_the_notes(self):
        # SIGTSTP and then SIGCONT sent by another process to the run, or
        # to its process group, while the notes show: the notes go on as
        # if neither came, "q" leaves them and "n" ends the run.
        pkg = self.package()
        for target in ("program", "group"):
            with self.subTest(target):
                r = self.on_terminal(pkg, [
                    ["type", '"$PKG"; echo "rc=$?"\r'], PAGER, ["signal", "SIGTSTP", target], ["sleep", 1],
                    ["signal", "SIGCONT", target], ["type", "q"], QUESTION, ["type", "n\r"],
                    ["expect", r"rc=\d+"]], bound=60)
                self.assertNotIn("timed out", r.stdout, r.describe())
                self.assertIn("rc=0", r.stdout, r.describe())
                self.assertNotIn("stopped: DemoBackplane", r.stdout, r.describe())
                self.assertNotIn("Stopped", r.stdout, r.describe())
                self.assertIn("Exit Code = 0 (Success)", self.package_log(r))


if __name__ == "__main__":
    unittest.main()
