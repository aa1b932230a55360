"""The run's own files beside the package's, run as an administrator would
(the demo package's payload with members added, run as root through the
harness): a payload member named like a file of the run is unpacked and
used like any other; the run's record of the overlays lies beside its
temporary folder, 0600, and its lock file is 0644, whatever the umask; a
member the system refuses to write is named; and a killed run's debug log
reaches the support log line by line, however long its lines and however
it ends."""

import os
import re
import unittest

import pkgharness
import zipwriter
from e2e_setup import open_harness

MARKS = "/var/lib/corvane/marks"
LOCK = "/var/log/corvane/updatepackage/.lock"
SUPPORT_DIR = "/var/log/corvane/updatepackage/log/support/"
RECORD_NAME = ".updpkg-overlays"
MEMBER_TEXT = "a file of the package\n"

# The engine's stand-in: at the update it notes what the run's folder and
# its neighbours hold, then lets the real engine work.
ENGINE = f"""#!/bin/sh
for a in "$@"; do
  if [ "$a" = "-u" ]; then
    stat -c %a "$PWD{RECORD_NAME}" > {MARKS}/record-mode 2>&1
    cat {RECORD_NAME} > {MARKS}/member 2>&1
    stat -c %a {LOCK} > {MARKS}/lock-mode 2>&1
  fi
done
exec ./Runvex.real "$@"
"""


class OwnFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = pkgharness.demo_stage("l64/libsorvik.so")

    def setUp(self):
        self.h = open_harness(self)

    def host_file(self, name, text, mode=0o644):
        path = self.h.base / name
        path.write_text(text)
        os.chmod(path, mode)
        return path

    def test_a_member_named_like_the_overlay_record_is_the_packages_own(self):
        # At the top of the payload, and in l64/, whose files the run moves
        # to the top: each update goes through under the umask 077, the
        # member keeps its content, and the record beside the folder keeps
        # its mode (the run adds execute bits to the folder's content only).
        engine = self.host_file("engine.sh", ENGINE, 0o755)
        member = self.host_file("member", MEMBER_TEXT)
        for where in (RECORD_NAME, f"l64/{RECORD_NAME}"):
            with self.subTest(where):
                pkg = self.h.build_package(
                    f"Named_{len(where)}.BIN",
                    extra={"l64/Runvex.bin": engine, "l64/Runvex.real": self.stage / "l64" / "Runvex.bin",
                           where: member})
                r = self.h.run_script('umask 077\n"$PKG" -q > /dev/null\necho "rc=$?"\n', pkg=pkg, timeout=180,
                                      setup=lambda fs: fs.mkdir(MARKS))
                self.assertFalse(r.timed_out, r.describe())
                self.assertIn("rc=0", r.stdout, r.describe())
                self.assertEqual(r.read_text(f"{MARKS}/member"), MEMBER_TEXT)
                self.assertEqual(r.read_text(f"{MARKS}/record-mode").strip(), "600")
                self.assertEqual(r.read_text(f"{MARKS}/lock-mode").strip(), "644")
                # the folder and its record are gone
                self.assertEqual(r.files("/tmp"), [], r.describe())

    def test_the_lock_file_is_0644_under_the_umask_077(self):
        engine = self.host_file("engine.sh", ENGINE, 0o755)
        pkg = self.h.build_package("Plain_1.0.BIN", extra={"l64/Runvex.bin": engine,
                                                           "l64/Runvex.real": self.stage / "l64" / "Runvex.bin"})
        r = self.h.run_script('umask 077\n"$PKG" -q > /dev/null\necho "rc=$?"\n', pkg=pkg, timeout=180,
                              setup=lambda fs: fs.mkdir(MARKS))
        self.assertFalse(r.timed_out, r.describe())
        self.assertIn("rc=0", r.stdout, r.describe())
        self.assertEqual(r.read_text(f"{MARKS}/lock-mode").strip(), "644")

    def test_a_member_the_system_refuses_is_named(self):
        # "a" is a file, so "a/b" cannot be made below it.
        def add(members):
            members.append(zipwriter.Member("a", b"a file\n", zipwriter.DEFLATE))
            members.append(zipwriter.Member("a/b", b"below a file\n", zipwriter.DEFLATE))

        pkg = self.h.build_package("Refused_1.0.BIN", mutate=add)
        for args, folder, last in ((["--extract", "/tmp/x"], "/tmp/x", "Extraction Failed"),
                                   (["-q"], None, None)):
            with self.subTest(args[0]):
                r = self.h.run(pkg, args, timeout=120)
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 1, r.describe())
                where = re.escape(folder) if folder else "/tmp/[0-9a-f-]{36}"
                line = rf'Writing the payload member "a/b" into {where} failed: Not a directory \(os error 20\)\n'
                self.assertRegex(r.stdout, line + (re.escape(last) + r"\n" if last else "") + r"\Z", r.describe())
                self.assertEqual(r.files("/tmp"), [], r.describe())


# A debug log a killed run left at the name of the next run's (the first
# process of a PID namespace: process id 1), then that next run (--list)
# in the background; {between} runs while it folds.
KILLED_RUN_FOLD = f"""
mkdir -p {SUPPORT_DIR} {MARKS}
{{left}}
unshare --pid --fork --mount-proc "$PKG" --list > {MARKS}/holder.out 2>&1 &
holder=$!
{{between}}
wait "$holder"
echo "holder=$?"
"""

# Stops the folding run (SIGSTOP) once the support log holds 64 MiB (amid
# the long line), starts a run the guard refuses (its lines go into the
# support log meanwhile), then lets the folding run go on.
STOP_MID_FOLD = f"""
python3 - "$holder" <<'EOF'
import os, signal, subprocess, sys, time
holder = int(sys.argv[1])
support = "{SUPPORT_DIR}DemoBackplane_1.2.0.log"
deadline = time.monotonic() + 60
program = None
while time.monotonic() < deadline and program is None:
    children = subprocess.run(["pgrep", "-P", str(holder)], capture_output=True, text=True).stdout.split()
    program = int(children[0]) if children else None
while time.monotonic() < deadline:
    try:
        if os.stat(support).st_size > 64 << 20:
            break
    except FileNotFoundError:
        pass
os.kill(program, signal.SIGSTOP)
refused = subprocess.run(["timeout", "-s", "KILL", "60", os.environ["PKG"], "--list"],
                         capture_output=True, text=True)
print("refused=%d" % refused.returncode, flush=True)
os.kill(program, signal.SIGCONT)
EOF
"""


class KilledRunsDebugLogLines(unittest.TestCase):
    def setUp(self):
        self.pkg = pkgharness.demo_package()
        pkgharness.require_root()
        if not self.pkg.is_file():
            self.fail(f"{self.pkg} missing: build the target demo_package first")
        self.h = open_harness(self, tmpfs={"/var/log/corvane": "mode=0755,size=768m"})

    def fold(self, left, between=""):
        script = KILLED_RUN_FOLD.replace("{left}", left).replace("{between}", between)
        r = self.h.run_script(script, pkg=self.pkg, timeout=240)
        self.assertFalse(r.timed_out, r.describe())
        self.assertIn("holder=0", r.stdout, r.describe())
        return r

    def test_a_last_line_without_its_end_keeps_the_next_runs_banner_off_it(self):
        r = self.fold(f"printf 'first line\\nthe last line, cut' > {SUPPORT_DIR}DemoBackplane_1.2.01_debug_log.txt")
        support = r.read_text(f"{SUPPORT_DIR}DemoBackplane_1.2.0.log")
        self.assertIn("first line\nthe last line, cut\n<< PACKAGE LOG (DemoBackplane_1.2.0) >>\n", support)

    def test_a_line_longer_than_a_piece_is_folded_whole_while_the_folding_run_stops(self):
        # A line of 256 MiB: its fold takes a good many pieces, and the run
        # is stopped amid them while a refused run writes its lines.
        size = 256 << 20
        left = (f"{{ echo 'before the long line'; head -c {size} /dev/zero | tr '\\0' x; echo; "
                f"echo 'after the long line'; }} > {SUPPORT_DIR}DemoBackplane_1.2.01_debug_log.txt")
        r = self.fold(left, STOP_MID_FOLD)
        self.assertIn("refused=1", r.stdout, r.describe())
        support = r.read(f"{SUPPORT_DIR}DemoBackplane_1.2.0.log")
        at = support.find(b"before the long line\n")
        self.assertNotEqual(at, -1)
        line_start = at + len(b"before the long line\n")
        line_end = support.find(b"\n", line_start)
        self.assertEqual(line_end - line_start, size, "the long line was cut or has other lines inside")
        self.assertEqual(support.count(b"x", line_start, line_end), size)
        # the refused run's lines are there, outside the long line (after
        # it, or after the line that follows it)
        self.assertNotEqual(support.find(b"\nafter the long line\n", line_end), -1)
        self.assertIn(b"already running", support[:line_start] + support[line_end:])


if __name__ == "__main__":
    unittest.main()
