"""The package program's process shell run as an administrator would: the
command-line refusal, the root check, the single-instance guard, the free
space check on a package without a usable archive, and the logs every run
leaves behind."""

import os
import re
import shutil
import tempfile
import unittest
from pathlib import Path

import pkgharness
from e2e_setup import open_harness, require_demo_package

LOG_DIR = "/var/log/corvane/updatepackage/log"
SUPPORT_DIR = LOG_DIR + "/support"
LOCK = "/var/log/corvane/updatepackage/.lock"
NAME = "DemoBackplane_1.2.0.BIN"
BASE = "DemoBackplane_1.2.0"
ALREADY_RUNNING = ("Exit code = 1 (An update package is already running. Wait until it is "
                   "completed before proceeding with another update.)")
SOCKET_NAME = pkgharness.SINGLE_INSTANCE_NAME

USAGE = """
Command-line options for the Update Package

Usage: <package name> [options...]

Options:

-h,--help     : Display command-line usage help
-c            : Determine if the update can be applied to the system (1)
-f            : Force a downgrade to an older version. (1)(2)
-q            : Execute the update package silently without user intervention
-n            : Execute the update package without security verification
-r            : Reboot if necessary after the update (2)
-x            : Uninstalls the software from the system.(8)
-v,--version  : Display version information
--list        : Display contents of package (3)
--installpath=<path>    : Install the update package in the specified path only if options (2) and (8)  are supported.
--extract <path> : Extract files to specified path (3)(4)
-qi, --queryinventory   : Inventory if selective update is supported. (2) (5)
-su=<device list> or --selectiveupdate=<device list>    :  give the list of devices to update.(2) (6) (7)
--bmcpath=<value>       : Chooses Inventory/Update path (value specified will be : ipmi - use KCS path or usbnic - use OS-BMC passthrough)
--invtimeout=<time in seconds>   : Resets the default value\u2014lower inventory timeout\u2014in the ZELP.
--updtimeout=<time in seconds>   : Resets the default value\u2014lower update timeout\u2014in the ZELP.
--stoponfailure : ZELP exits if either of PreInstall or PostInstall fails.

(1) Can NOT use -f with the -c option
(2) Only takes effect if used with -q
(3) Can be used only before extracting the package
(4) Can NOT use --extract with any other option
(5) Can use only with -q option. Can NOT be used with -f, -c, -h, -n, -r, -v, --list, --extract, -su
(6) Can NOT be used with -c, -h, -n, -v, --list, --extract, -qi
(7) Device list should not contain any space.
(8) Only Application/Driver ZELP supports.
"""

PACKAGE_LOG_END = re.compile(
    r"Update Package finished\.  Exit code = (\d+)\n\n<<\d{4}-\d\d-\d\d \d\d:\d\d:\d\d>>\n\n\Z")


class ProcessShell(unittest.TestCase):
    def setUp(self):
        self.pkg = require_demo_package(self)
        self.h = open_harness(self)

    def assert_clean_end(self, r, status):
        """The package log ends with the finish line; the debug log was folded
        into the support log and removed; no lock file is left."""
        package_log = r.read_text(f"{LOG_DIR}/{BASE}.txt")
        m = PACKAGE_LOG_END.search(package_log)
        self.assertIsNotNone(m, package_log[-400:])
        self.assertEqual(int(m.group(1)), status)
        self.assertEqual([p for p in r.files("/var/log/corvane") if p.endswith("_debug_log.txt")], [])
        support = r.read_text(f"{SUPPORT_DIR}/{BASE}.log")
        self.assertIn("Log initalized\n\n", support)
        return package_log, support

    def test_unknown_option_prints_usage_and_exits_1(self):
        r = self.h.run(self.pkg, ["-Z"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertEqual(r.stdout, "invalid option -- -z\n" + USAGE, r.describe())
        package_log, support = self.assert_clean_end(r, 1)
        self.assertIn("Exit Code = 1 (Failure)\n\n", package_log)
        self.assertIn("<< PACKAGE LOG >>Error code before being mapped: 142\n\n", support)
        self.assertIn("launch_start_screen_cli() - Invalid command line arguments supplied", support)
        self.assertIn(f"Commands:  {r.pkg_path} -Z \n\n", package_log)
        self.assertFalse(r.exists(LOCK), "the guard's lock file must be removed at exit")
        self.assertEqual(r.calls_except("lsmod"), [])

    def test_refused_value_names_option_and_value_then_usage(self):
        r = self.h.run(self.pkg, ["-q", "--invtimeout=abc"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertEqual(r.stdout, 'Invalid value for option --invtimeout=: "abc" is not a whole number of seconds\n'
                         + USAGE, r.describe())
        package_log, _ = self.assert_clean_end(r, 1)
        self.assertIn("Invalid option:\n\n" + USAGE + "\n\n", package_log)

    def test_refused_combination_in_silent_mode_is_logged(self):
        r = self.h.run(self.pkg, ["-c", "-f", "-q"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertEqual(r.stdout, "Invalid option combination\n" + USAGE, r.describe())
        package_log, support = self.assert_clean_end(r, 1)
        self.assertIn("Invalid option combination\n\n" + USAGE + "\n\n", package_log)
        self.assertIn("<< PACKAGE LOG >>Invalid option combination\n\n", support)

    def test_non_root_user_is_refused_with_11(self):
        r = self.h.run(self.pkg, ["-q"], as_user=65534)
        self.assertEqual(r.returncode, 11, r.describe())
        self.assertIn(f"{NAME} Error: Package execution requires 'root' user privileges.\n", r.stdout)
        self.assertNotIn("already running", r.stdout)

    def test_non_root_never_removes_an_existing_lock_file(self):
        def setup(fs):
            fs.mkdir("/var/log/corvane/updatepackage", mode=0o777)
            fs.mkdir(LOG_DIR, mode=0o777)
            fs.mkdir(SUPPORT_DIR, mode=0o777)
        r = self.h.run(self.pkg, ["-q"], as_user=65534, setup=setup)
        self.assertEqual(r.returncode, 11, r.describe())
        # The non-root run could create the lock file here, but it never
        # passed the guard, so it must leave it behind.
        self.assertTrue(r.exists(LOCK), r.files("/var/log/corvane"))
        package_log = r.read_text(f"{LOG_DIR}/{BASE}.txt")
        self.assertIn("Exit Code = 11 (You do not have administrator privileges. This package can only "
                      "run by the administrator or equivalent users)\n\n", package_log)
        self.assertRegex(package_log, PACKAGE_LOG_END)

    def test_second_instance_is_refused(self):
        # A live process with the package's own name whose id is in the lock
        # file, holding neither the lock nor the guard's name (the number of
        # a killed run, reused): the run goes on. Then a holder of the
        # guard's name with a stale lock file: refused.
        script = f"""
cp /bin/sleep "$(dirname "$PKG")/../scratch/{NAME}"
"$(dirname "$PKG")/../scratch/{NAME}" 60 &
first=$!
# until the child runs the copy
for i in $(seq 100); do
  case "$(readlink /proc/$first/exe)" in */{NAME}) break;; esac
  sleep 0.05
done
mkdir -p {LOG_DIR}/support
printf %s "$first" > {LOCK}
"$PKG" -q; echo "live=$?"
echo "lock=$(cat {LOCK})"
echo "first=$first"
/usr/bin/python3 -I -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(b"\\0" + sys.argv[1].encode())
print("bound", flush=True)
time.sleep(60)
' '{SOCKET_NAME}' > holder.out &
holder=$!
echo "holder=$holder"
for i in $(seq 100); do grep -q bound holder.out && break; sleep 0.05; done
printf %s 4000000000 > {LOCK}
"$PKG" -q; echo "stale=$?"
echo "lock=$(cat {LOCK})"
kill "$first" "$holder"
"""
        r = self.h.run_script(script, pkg=self.pkg)
        out = r.stdout
        first = re.search(r"^first=(\d+)$", out, re.M).group(1)
        holder = re.search(r"^holder=(\d+)$", out, re.M).group(1)
        self.assertIn("Execution completed successfully.\nlive=0\n", out, r.describe())
        # the refusal names the process that holds the guard
        self.assertIn(ALREADY_RUNNING + f"\nProcess holding the update package lock: {holder}\nstale=1\n", out,
                      r.describe())
        self.assertEqual(out.count(ALREADY_RUNNING), 1, out)
        # the run that went on removed the lock file; a refused run never
        # writes it, not even a stale one
        self.assertEqual(re.findall(r"^lock=(\d*)$", out, re.M), ["", "4000000000"])
        support = r.read_text(f"{SUPPORT_DIR}/{BASE}.log")
        self.assertNotIn(f"ZELP is already running and its PID is [{first}]", support)
        self.assertIn(f"ZELP is already running and its PID is [{holder}]\n\n", support)
        self.assertIn(ALREADY_RUNNING + "\n\n", support)
        self.assertIn("<< PACKAGE LOG >>Error code before being mapped: 176\n\n", support)

    def test_stale_lock_with_longer_id_is_taken_over_and_removed(self):
        def setup(fs):
            fs.write(LOCK, "4000000000")
        r = self.h.run(self.pkg, ["-Z"], setup=setup)
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertFalse(r.exists(LOCK))
        _, support = self.assert_clean_end(r, 1)
        m = re.search(r"\.lock is updated with PID: (\d+)\n\n", support)
        self.assertIsNotNone(m, support)
        self.assertIn("open file .lock is success\n\n", support)
        self.assertLess(len(m.group(1)), 10)

    def test_log_restarts_at_500001_bytes_and_copy_log_precedence(self):
        def setup(fs):
            fs.write(f"{LOG_DIR}/{BASE}.txt", "p" * 500000)
            fs.write(f"{SUPPORT_DIR}/{BASE}.log", "s" * 500001)
        r = self.h.run(self.pkg, ["-Z", "-ulog=/tmp/u.txt", "-log=/tmp/a.txt"], setup=setup)
        self.assertEqual(r.returncode, 1, r.describe())
        package_log, support = self.assert_clean_end(r, 1)
        self.assertTrue(package_log.startswith("p" * 500000 + f"<< PACKAGE LOG ({BASE}) >>\n"))
        self.assertTrue(support.startswith(f"<< PACKAGE LOG ({BASE}) >>\n"))
        self.assertTrue(r.exists("/tmp/u.txt"))
        self.assertFalse(r.exists("/tmp/a.txt"), "-ulog= wins over -log=")
        copy = r.read_text("/tmp/u.txt")
        self.assertTrue(copy.startswith(f"<< PACKAGE LOG ({BASE}) >>\n"))
        self.assertRegex(copy, PACKAGE_LOG_END)


    def test_no_arguments_launches_the_command_line_front_end(self):
        r = self.h.run(self.pkg, [], timeout=120)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.calls_except("lsmod"), [], r.describe())
        support = r.read_text(f"{SUPPORT_DIR}/{BASE}.log")
        self.assertIn("main() - Os type in not windows and no args present. Launching CLI mode\n\n", support)
        self.assertIn("launch_start_screen_cli() - Begin\n\n", support)
        self.assertRegex(r.read_text(f"{LOG_DIR}/{BASE}.txt"), PACKAGE_LOG_END)

    def test_package_named_as_debug_build_skips_the_size_comparison(self):
        # (a valid line: a refused one is said before any check)
        r = self.h.run(self.pkg, ["-fv"], pkg_name="SelfExtractable_deb")
        self.assertEqual(r.returncode, 0, r.describe())
        support = r.read_text(f"{SUPPORT_DIR}/SelfExtractable_deb.log")
        self.assertIn("check_space_compatibility() - In debug mode. Free disk space is calculated "
                      "successfully.\n\n", support)
        self.assertRegex(r.read_text(f"{LOG_DIR}/SelfExtractable_deb.txt"), PACKAGE_LOG_END)

    def test_file_name_and_arguments_reach_the_console_and_the_logs_escaped(self):
        # A downloaded package file named to act on a terminal (the escape
        # sequence that clears it, a right-to-left override), and arguments
        # that hold an escape sequence and a line feed: the banners, the
        # closing lines and every message show them by the one rule for
        # outside text, each as one line; the log files keep the file's name.
        name = "Demo\u202eNIB.exe\x1b[2J.BIN"
        base = name[:-len(".BIN")]
        forged = "\nFAKE-LINE Update complete"
        runs = [
            (["-Z\x1b[1m" + forged], 1, "invalid option -- -z\\u{1b}[1m\\u{a}fake-line update complete\n" + USAGE),
            (["-q", "-su=Other.Device\x1b[31m" + forged, "-xml=doc\x1b[32m.xml", "-log=/tmp/copy\x1b[33m.txt"], 1,
             "Collecting inventory...\nRunning validation...\n"
             "Invalid FQDD has been passed in command line parameter. Exiting.\n"),
            (["-q", "--invtimeout=9\x1b[34m"], 1,
             'Invalid value for option --invtimeout=: "9\\u{1b}[34m" is not a whole number of seconds\n' + USAGE),
            (["--extract", "/tmp/out\x1b[35m" + forged], 0,
             "Successfully extracted to /tmp/out\\u{1b}[35m\\u{a}FAKE-LINE Update complete\n"),
        ]

        def one_line(text):
            for raw, shown in (("\x1b", "\\u{1b}"), ("\n", "\\u{a}"), ("\u202e", "\\u{202e}")):
                text = text.replace(raw, shown)
            return text

        for args, status, printed in runs:
            with self.subTest(args=args):
                r = self.h.run(self.pkg, args, pkg_name=name)
                self.assertEqual(r.returncode, status, r.describe())
                self.assertEqual(r.stdout, printed, r.describe())
                logs = [r.read_text(f"{LOG_DIR}/{base}.txt"), r.read_text(f"{SUPPORT_DIR}/{base}.log")]
                if "-log=/tmp/copy\x1b[33m.txt" in args:
                    logs.append(r.read_text("/tmp/copy\x1b[33m.txt"))
                commands = f"Commands:  {one_line(str(r.pkg_path))} {''.join(one_line(a) + ' ' for a in args)}\n\n"
                for text in logs:
                    self.assertTrue(text.startswith(f"<< PACKAGE LOG ({one_line(base)}) >>\n"), text[:200])
                    self.assertIn(f"\n\n<< PACKAGE LOG ({one_line(base)}) >>\n\n", text)
                    self.assertIn(commands, text)
                for text in [r.stdout] + logs:
                    for raw in ("\x1b", "\u202e"):
                        self.assertNotIn(raw, text)
                    self.assertEqual([line for line in text.splitlines() if line.lower().startswith("fake-line")], [])


class LogFolderTrouble(unittest.TestCase):
    """A full or read-only log folder never makes the program crash or hang."""

    def setUp(self):
        self.pkg = require_demo_package(self)

    def harness(self, options):
        return open_harness(self, tmpfs={"/var/log/corvane": options})

    def test_full_log_folder(self):
        def setup(fs):
            fs.mkdir("/var/log/corvane/updatepackage")
            fs.mkdir(LOG_DIR)
            fs.mkdir(SUPPORT_DIR)
            # leave room for the first lines of the log files only
            fs.write(f"{LOG_DIR}/filler", b"x" * (44 * 1024))
        r = self.harness("mode=0755,size=48k").run(self.pkg, ["-Z"], setup=setup)
        self.assertEqual(r.returncode, 1, r.describe())
        # the run names every log it could not write, each with why (the
        # lock file, made before any log, takes the last room)
        full = "could not be written: No space left on device (os error 28)"
        self.assertRegex(r.stdout, "\\A" + re.escape("invalid option -- -z\n" + USAGE + (
            f"The support log {SUPPORT_DIR}/DemoBackplane_1.2.0.log {full}\n"
            f"The package log {LOG_DIR}/DemoBackplane_1.2.0.txt {full}\n"
            f"The debug log {SUPPORT_DIR}/DemoBackplane_1.2.0")) + r"\d+" + re.escape(f"_debug_log.txt {full}\n") +
            "\\Z")
        self.assertEqual(r.read(f"{SUPPORT_DIR}/DemoBackplane_1.2.0.log"), b"")
        self.assertEqual(r.read(f"{LOG_DIR}/DemoBackplane_1.2.0.txt"), b"")
        self.assertEqual(r.stderr_without_ipmi_notice(), "")
        self.assertFalse(r.exists(LOCK))
        self.assertEqual(r.read(f"{LOG_DIR}/filler"), b"x" * (44 * 1024))

    def test_no_proc(self):
        # Without /proc the program cannot find its own file: the logs have
        # no names, and the last line says so, not that some log failed.
        r = self.harness("mode=0755").run_script('mount -t tmpfs none /proc || exit 9\n"$PKG" -q\necho "rc=$?"\n'
                                                 "ls -A\n", pkg=self.pkg)
        self.assertEqual(r.stdout, "The package file cannot be opened.\n"
                                   "No log could be written: the package program's path cannot be read from "
                                   "/proc/self/exe: No such file or directory (os error 2)\n"
                                   "rc=1\n", r.describe())

    def test_read_only_log_folder(self):
        r = self.harness("mode=0755,ro").run(self.pkg, ["-Z"])
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.stderr_without_ipmi_notice(), "", r.describe())
        # no log folder, no lock file: the guard cannot be taken, and the
        # refusal says why, after the usage error, which comes first
        missing = "could not be written: No such file or directory (os error 2)"
        self.assertRegex(r.stdout, "\\A" + re.escape(
            "Failed to create Support Directory\n"
            "invalid option -- -z\n" + USAGE +
            "Exit code = 1 (The update package lock /var/log/corvane/updatepackage/.lock "
            "cannot be taken: it cannot be created: No such file or directory (os error 2).)\n"
            f"The support log {SUPPORT_DIR}/DemoBackplane_1.2.0.log {missing}\n"
            f"The package log {LOG_DIR}/DemoBackplane_1.2.0.txt {missing}\n"
            f"The debug log {SUPPORT_DIR}/DemoBackplane_1.2.0") + r"\d+" + re.escape(f"_debug_log.txt {missing}\n") +
            "\\Z")
        self.assertEqual(r.returncode, 1)


class BrokenPackages(unittest.TestCase):
    """A package file whose archive is missing or damaged ends through the
    free-space check with its message and status 1, never a crash."""

    def setUp(self):
        self.pkg = require_demo_package(self)
        self.h = open_harness(self)
        self.work = Path(tempfile.mkdtemp(prefix="shell-e2e-"))
        self.addCleanup(shutil.rmtree, self.work, True)

    def variant(self, data: bytes) -> Path:
        path = self.work / NAME
        path.write_bytes(data)
        path.chmod(0o755)
        return path

    def test_missing_or_damaged_archive(self):
        whole = self.pkg.read_bytes()
        program = Path(pkgharness.BINARY_DIR, "cm_selfextractable", "updpkg").read_bytes()
        eocd = whole.rfind(b"PK\x05\x06")
        self.assertGreater(eocd, 0)
        damaged = "The package file is damaged or incomplete ({}); download it again."
        cases = {
            "program without archive": (program,
                                        "The package file carries no payload (it is the package program alone)."),
            "archive cut short": (whole[: len(whole) - 200], damaged.format("its ZIP directory is missing")),
            "no end of central directory": (whole[:eocd], damaged.format("its ZIP directory is missing")),
            "central directory overwritten": (whole[:eocd - 60] + b"\0" * 60 + whole[eocd:],
                                              damaged.format("its ZIP directory is damaged")),
        }
        for name, (data, line) in cases.items():
            with self.subTest(name):
                r = self.h.run(self.variant(data), ["-q"])
                self.assertEqual(r.returncode, 1, r.describe())
                # what is wrong with the file, not a lack of disk space
                self.assertEqual(r.stdout, line + "\n", r.describe())
                self.assertEqual(r.stderr_without_ipmi_notice(), "", r.describe())
                support = r.read_text(f"{SUPPORT_DIR}/{BASE}.log")
                self.assertIn("get_zelp_size() - failed to create new instance of ZipArhcive\n\n", support)
                self.assertIn(f"main() - {line}\n\n", support)
                self.assertNotIn("Insufficent space", support)
                self.assertRegex(r.read_text(f"{LOG_DIR}/{BASE}.txt"), PACKAGE_LOG_END)
                self.assertFalse(r.exists(LOCK))


if __name__ == "__main__":
    unittest.main()
