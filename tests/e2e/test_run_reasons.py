"""Every end of a run names its cause, on the console and in the package log:
the demo package run as root through the harness.

A temporary folder that fills once the payload is unpacked (a private tmpfs
over /tmp with room for the payload, filled to the last byte by an engine
wrapper before or right after the inventory or just before the update) is a fault of
the machine, never a verdict on the package: silent, interactive and check
runs end with exit status 1 and name the file, the folder and the system's
error. Options the package cannot honour and a failed pre-install command
with --stoponfailure say why as well. A log folder that fills during an
update that succeeds keeps the exit status, and the log that could not be
written is named; a module's large log reaches the support log whole."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

import pkgharness
import zipwriter
import zstandard  # python3-zstandard
from e2e_setup import open_harness, require_demo_package

LOG_DIR = "/var/log/corvane/updatepackage/log"
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
FOLDER = f"/tmp/{UUID}"
NO_SPACE = re.escape("Not enough space available in Temp folder.")
ROLLBACK_MANIFEST = "/var/lib/corvane/demo-backplane/rollback/manifest"
FIRMWARE_STATE = "/var/lib/corvane/demo-backplane/firmware.state"
NOT_COMPATIBLE = "This Update Package is not compatible with your system Configuration"
# The layers of an overlay a test mounts.
OVERLAY = "/var/lib/corvane/overlay"

# Runs the real engine; fills the file system of its working folder (the
# temporary folder) before or after the inventory or before the update,
# with a file inside that folder, or uses up its inodes before the
# inventory with files in a folder there, so that the run's removal of the
# folder frees the space again.
WRAPPER = """#!/bin/sh
mode=i
for a in "$@"; do [ "$a" = "-u" ] && mode=u; done
fill() {{ cat /dev/zero > filler 2>/dev/null; }}
use_inodes() {{ mkdir inodes; n=0; {{ while printf '' > inodes/$n; do n=$((n+1)); done; }} 2>/dev/null; }}
[ "$mode" = {when} ] && [ {when} = u ] && fill
[ "$mode" = i ] && [ {when} = before-i ] && fill
[ "$mode" = i ] && [ {when} = inodes-i ] && use_inodes
./Runvex.real "$@"; rc=$?
[ "$mode" = {when} ] && [ {when} = i ] && fill
[ "$mode" = u ] && [ {when} = after-u ] && fill
exit $rc
"""

UNWRITTEN = rf"Writing sp_inv\.xml into {FOLDER} failed: No space left on device \(os error 28\)"
EMPTY_RESULT = rf"The result document update\.xml in {FOLDER} is empty; the file system of {FOLDER} is full\."
MISSING_INVENTORY = rf"The result document inv\.xml in {FOLDER} is missing; the file system of {FOLDER} is full\."
EMPTY_INVENTORY = rf"The result document inv\.xml in {FOLDER} is empty; the file system of {FOLDER} is full\."

# name, when the wrapper fills the folder, arguments, answers, the lines
# that end the console output (regular expressions)
FULL_CASES = [
    ("silent, full after the inventory", "i", ["-q"], None, [NO_SPACE, UNWRITTEN]),
    ("interactive, full after the inventory", "i", [], "y\n", [NO_SPACE, UNWRITTEN]),
    ("check, full after the inventory", "i", ["-c"], None, [NO_SPACE, UNWRITTEN]),
    # the engine's inventory document is empty: it is not read (its reason
    # comes before "Inventory collection failed"), and the full file system
    # is named as what left it so
    ("silent, full before the inventory", "before-i", ["-q"], None, [NO_SPACE, EMPTY_INVENTORY]),
    # no inode left for the engine's inventory document
    ("silent, out of inodes during the inventory", "inodes-i", ["-q"], None, [NO_SPACE, MISSING_INVENTORY]),
    ("check, out of inodes during the inventory", "inodes-i", ["-c"], None, [NO_SPACE, MISSING_INVENTORY]),
    ("silent, full during the update", "u", ["-q"], None, [NO_SPACE, EMPTY_RESULT]),
    ("interactive, full during the update", "u", [], "y\n", [NO_SPACE, EMPTY_RESULT]),
    # the failed post-install command is named, and the fault of the machine
    # still ends the run
    ("silent, full during the update, --stoponfailure", "u", ["-q", "--stoponfailure"], None,
     [re.escape("PostInstall command failed: phase.sh post (exit status: 7)"), NO_SPACE, EMPTY_RESULT]),
    ("interactive, full during the update, --stoponfailure", "u", ["--stoponfailure"], "y\n",
     [re.escape("PostInstall command failed: phase.sh post (exit status: 7)"), NO_SPACE, EMPTY_RESULT]),
]

# The real engine, except that the inventory writes a log of several pieces
# (lines with a two-byte character and CR LF) into its folder and fails.
MODULE_LOG_LINES = 180000
LOG_ENGINE = """#!/bin/sh
for a in "$@"; do [ "$a" = "-u" ] && exec ./Runvex.real "$@"; done
awk 'BEGIN {{ for (i = 0; i < {lines}; i++) printf "module line %08d \\303\\251\\r\\n", i }}' > module.log
exit 1
"""

PREINSTALL = ('<Plugin type="4" description="PreInstall" timeout="60">'
              "<CliToStdout><Command>phase.sh pre</Command></CliToStdout></Plugin>")
POSTINSTALL = ('<Plugin type="5" description="PostInstall" timeout="60">'
               "<CliToStdout><Command>phase.sh post</Command></CliToStdout></Plugin>")
# An install-phase command that records its phase outside the temporary
# folder and fails.
PHASE_RECORD = "/var/lib/corvane/phases"
RECORDING_PHASE = f'#!/bin/sh\necho "$1" >> {PHASE_RECORD}\nexit 7\n'


class RunReasons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = pkgharness.demo_stage("l64/libsorvik.so")

    def setUp(self):
        self.pkg = require_demo_package(self)

    def package(self, h, name, files, extra=None):
        """A variant of the demo package with the files (member: text) and
        the extra members (member: host file)."""
        tmp = Path(tempfile.mkdtemp(prefix="reasons-e2e-", dir=h.base))
        extra = dict(extra or {})
        for member, text in files.items():
            path = tmp / os.path.basename(member)
            path.write_text(text)
            os.chmod(path, 0o755)
            extra[member] = path
        return h.build_package(f"{name}.BIN", extra=extra)

    def assert_reason(self, r, log_name, lines):
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 1, r.describe())
        # the reason ends the console output
        tail = "\n".join(lines)
        self.assertRegex(r.stdout, rf"(^|\n){tail}\n\Z", r.describe())
        package_log = r.read_text(f"{LOG_DIR}/{log_name}.txt")
        for line in lines:
            self.assertRegex(package_log, rf"(^|\n){line}\n", package_log)
        self.assertIn("Exit Code = 1 (Failure)", package_log)
        return package_log

    def test_a_temporary_folder_that_fills_after_the_extraction(self):
        with zipfile.ZipFile(self.pkg) as zf:
            unpacked_mb = sum(i.file_size for i in zf.infolist()) >> 20
        # room for the unpacked payload and the documents of the run (the
        # space check asks for 6 MB beyond the payload); few inodes, so that
        # using them up is quick
        tmpfs = {"/tmp": f"mode=1777,size={unpacked_mb + 16}m,nr_inodes=400"}
        # a failing post-install command, run after every update attempt
        rvx = (self.stage / "RVXConfig.xml").read_text().replace("</Plugins>", POSTINSTALL + "\n  </Plugins>")
        for name, when, args, answers, lines in FULL_CASES:
            with self.subTest(name):
                h = open_harness(self, tmpfs=tmpfs)
                # the wrapper, with the real engine beside it
                pkg = self.package(h, "Fill", {"l64/Runvex.bin": WRAPPER.format(when=when), "RVXConfig.xml": rvx,
                                               "l64/phase.sh": RECORDING_PHASE},
                                   {"l64/Runvex.real": self.stage / "l64" / "Runvex.bin"})
                r = h.run(pkg, args, stdin=answers, timeout=180)
                package_log = self.assert_reason(r, "Fill", lines)
                self.assertNotIn(NOT_COMPATIBLE, r.stdout)
                self.assertNotIn("Qualification error", package_log)
                # the post-install command ran after the update that met the
                # full folder, before the run ended
                if when == "u":
                    ran = r.read_text(PHASE_RECORD) if r.exists(PHASE_RECORD) else None
                    self.assertEqual(ran, "post\n", r.describe())
                    # the reader's error about the empty document, once, in
                    # the debug log (folded into the support log), never on
                    # the console
                    self.assertNotIn("Error: line", r.stdout)
                    support_log = r.read_text(f"{LOG_DIR}/support/Fill.log")
                    self.assertEqual(support_log.count("Error: line 1, column 1: Document is empty\n"), 1,
                                     support_log[-3000:])
                else:
                    self.assertFalse(r.exists(PHASE_RECORD), r.describe())
                # the temporary folder, with the file that filled it, is gone
                self.assertEqual(r.files("/tmp"), [], r.describe())

    def test_a_rollback_list_that_cannot_be_written(self):
        """A network package whose update succeeds: the framework's rollback
        program gets the list of the payload's files, which a full folder
        cannot hold; the program is not run on a list cut short, the run
        says why and keeps the update's exit status."""
        with zipfile.ZipFile(self.pkg) as zf:
            unpacked_mb = sum(i.file_size for i in zf.infolist()) >> 20
        h = open_harness(self, tmpfs={"/tmp": f"mode=1777,size={unpacked_mb + 16}m"})
        network = (self.stage / "package.xml").read_bytes().decode("utf-16")
        network = network.replace('<LUCategory value="Storage Backplane">', '<LUCategory value="Network">')
        network = network.replace(
            "</SoftwareComponent>",
            '  <FMPWrappers>\n    <FMPWrapperInformation>\n      <Update rollback="true"/>\n'
            "    </FMPWrapperInformation>\n  </FMPWrappers>\n</SoftwareComponent>")
        pkg = self.package(h, "Network", {"l64/Runvex.bin": WRAPPER.format(when="after-u"), "package.xml": network},
                           {"l64/Runvex.real": self.stage / "l64" / "Runvex.bin"})
        r = h.run(pkg, ["-q"], timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 0, r.describe())
        lines = [NO_SPACE, rf"Writing Rewindex\.lst into {FOLDER} failed: No space left on device \(os error 28\)"]
        tail = "\n".join(lines)
        self.assertRegex(r.stdout, rf"\n{tail}\n", r.describe())
        package_log = r.read_text(f"{LOG_DIR}/Network.txt")
        for line in lines:
            self.assertRegex(package_log, rf"\n{line}\n", package_log)
        self.assertFalse(r.exists(ROLLBACK_MANIFEST), r.files("/var/lib/corvane"))
        self.assertNotIn("Rewindex through framework: Sucessful", r.read_text(f"{LOG_DIR}/support/Network.log"))

    def test_a_log_folder_that_fills(self):
        """An update that succeeds while /var/log/corvane is full: the exit
        status stays 0, and the log that could not be written is named on
        the console and in the package log, which still has room; the
        debug log stays, not folded."""
        h = open_harness(self, tmpfs={"/var/log/corvane": "mode=0755,size=40k"})
        r = h.run(self.pkg, ["-q"], timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 0, r.describe())
        line = (rf"The (support|debug) log {LOG_DIR}/support/DemoBackplane_1\.2\.0\S*\.(log|txt) could not be "
                r"written: No space left on device \(os error 28\)")
        self.assertRegex(r.stdout, rf"\n{line}\n\Z", r.describe())
        self.assertRegex(r.read_text(f"{LOG_DIR}/DemoBackplane_1.2.0.txt"), rf"\n{line}\n")
        self.assertEqual(len([f for f in r.files("/var/log/corvane") if f.endswith("_debug_log.txt")]), 1,
                         r.describe())

    def test_a_large_module_log_reaches_the_support_log_whole(self):
        """A module whose inventory fails after writing a log of several
        MiB in its folder: the log's lines reach the support log in order,
        byte for byte."""
        h = open_harness(self)
        pkg = self.package(h, "ModuleLog", {"l64/Runvex.bin": LOG_ENGINE.format(lines=MODULE_LOG_LINES)},
                           {"l64/Runvex.real": self.stage / "l64" / "Runvex.bin"})
        r = h.run(pkg, ["-q"], timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertIn("Inventory collection failed", r.stdout)
        support = r.read(f"{LOG_DIR}/support/ModuleLog.log")
        module_log = "".join(f"module line {i:08d} \u00e9\r\n" for i in range(MODULE_LOG_LINES)).encode()
        header = re.search(rb"/tmp/[0-9a-f-]+/module\.log Starts here\n\n\n\n=+\n\n\n\n", support)
        self.assertIsNotNone(header)
        self.assertEqual(support[header.end():header.end() + len(module_log) + 2], module_log + b"\n\n")
        self.assertEqual(support.count(b"module line 00000000"), 1)
        self.assertEqual([f for f in r.files("/var/log/corvane") if f.endswith("_debug_log.txt")], [])

    def test_options_the_package_cannot_honour_and_a_failed_preinstall(self):
        rvx = (self.stage / "RVXConfig.xml").read_text().replace("</Plugins>", PREINSTALL + "\n  </Plugins>")
        driver = (self.stage / "package.xml").read_bytes().decode("utf-16").replace(
            '<ComponentType value="FRMW">', '<ComponentType value="DRVR">')
        # name, arguments, package (None: the demo package), the line that
        # says why, the backplane's installed version (None: the factory's)
        cases = [
            ("-x on a firmware package", ["-x", "-q"], None,
             re.escape("Uninstall is supported only for Driver and Application"), None),
            ("-x on a firmware package, interactive", ["-x"], None,
             re.escape("Uninstall is supported only for Driver and Application"), None),
            ("-x on a driver package without the UnInstallSupported feature", ["-x", "-q"],
             {"package.xml": driver},
             re.escape("This package does not support uninstall: RVXConfig.xml has no UnInstallSupported feature."),
             None),
            ("--installpath= on a firmware package", ["--installpath=/opt/x", "-q"], None,
             re.escape("Install Path option is supported only in application Zelp."), None),
            # the refusal comes before the same version can end the run
            ("--installpath= on a firmware package whose version is installed", ["--installpath=/opt/x", "-q"], None,
             re.escape("Install Path option is supported only in application Zelp."), "1.2.0"),
            ("a failing pre-install command with --stoponfailure", ["-q", "--stoponfailure"],
             {"RVXConfig.xml": rvx, "l64/phase.sh": "#!/bin/sh\nexit 4\n"},
             re.escape("PreInstall command failed: phase.sh pre (exit status: 4)"), None),
        ]
        for name, args, files, line, installed in cases:
            with self.subTest(name):
                h = open_harness(self)
                pkg = self.package(h, "Reasons", files) if files else self.pkg
                log_name = "Reasons" if files else pkg.name[:-len(".BIN")]

                def setup(fs, installed=installed):
                    if installed is not None:
                        fs.write(FIRMWARE_STATE, f"component=104271\nversion={installed}\ndigest=sha256:{'0' * 64}\n")

                r = h.run(pkg, args, setup=setup, timeout=180)
                self.assert_reason(r, log_name, [line])

    def test_a_payload_that_cannot_be_moved_up(self):
        """A package whose RVXConfig.xml asks for its payload folder's
        content to be moved up, where a file of the same name already lies:
        the move never replaces a file, and the run says which entry it
        could not move and why."""
        rvx = (self.stage / "RVXConfig.xml").read_text().replace(
            "<CopyRequired>0</CopyRequired>", "<CopyRequired>1</CopyRequired>")
        line = (rf"Moving the payload folder's content into {FOLDER} failed: {FOLDER}/payload/Version\.txt: "
                rf'"{FOLDER}/Version\.txt" exists')
        for name, args in (("silent", ["-q"]), ("interactive", [])):
            with self.subTest(name):
                h = open_harness(self)
                pkg = self.package(h, "Move", {"RVXConfig.xml": rvx, "payload/Version.txt": "1.2.0\n"})
                r = h.run(pkg, args, stdin="y\n", timeout=180)
                self.assert_reason(r, "Move", [line])

    def test_a_random_source_the_system_refuses(self):
        """getrandom(2) refused by a seccomp filter (as a container's or a
        service manager's may refuse it, with EPERM or ENOSYS): the run
        cannot name its temporary folder, ends 1 and says why, on the silent
        forced update's road and on the check's; nothing is extracted."""
        h = open_harness(self)
        helper = h.base / "random_refused"
        shutil.copyfile(pkgharness.BINARY_DIR / "testing" / "random_refused", helper)
        os.chmod(helper, 0o755)
        refused = {1: "Operation not permitted", 38: "Function not implemented"}
        # /tmp's way meets an overlay, which a run asks (by a fresh name
        # from the same source) before it uses /tmp: the reason still names
        # /tmp, where the folder goes once /tmp has answered
        overlay = (f"mkdir -p {OVERLAY}/lower {OVERLAY}/upper {OVERLAY}/work && mount -t overlay overlay -o "
                   f"lowerdir={OVERLAY}/lower,upperdir={OVERLAY}/upper,workdir={OVERLAY}/work /tmp && "
                   "chmod 1777 /tmp && ")
        # arguments, the error number, the road's own last line, what is
        # done first
        for args, err, last, first in (("-q -f", 1, None, ""), ("-q -f", 38, None, ""),
                                       ("-c", 1, "Installation Failed", ""), ("-c", 38, "Installation Failed", ""),
                                       ("-q -f", 1, None, overlay), ("-c", 38, "Installation Failed", overlay)):
            with self.subTest(args=args, err=err, overlay=bool(first)):
                r = h.run_script(f'{first}exec "{helper}" {err} "$PKG" {args}', self.pkg, timeout=120)
                reason = re.escape("No name can be made for the temporary folder in /tmp: the system refused its "
                                   f"random source (getrandom): {refused[err]} (os error {err})")
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 1, r.describe())
                # the reason ends the console output, before the road's own
                # last line
                tail = reason + (f"\n{last}" if last else "")
                self.assertRegex(r.stdout, rf"(^|\n){tail}\n\Z", r.describe())
                package_log = r.read_text(f"{LOG_DIR}/DemoBackplane_1.2.0.txt")
                self.assertRegex(package_log, rf"(^|\n){reason}\n", package_log)
                self.assertIn("Exit Code = 1 (Failure)", package_log)
                self.assertEqual([f for f in r.files("/tmp") if f != "/tmp"], [], r.describe())

    def test_a_system_that_starts_no_process(self):
        """Every new process refused, as at a process limit (EAGAIN) or by a
        seccomp filter (EPERM): the engine is not started, and the console
        and the package log name it with the system's error before the
        inventory's failure, on the silent, the interactive and the check
        road."""
        h = open_harness(self)
        helper = h.base / "processes_refused"
        shutil.copyfile(pkgharness.BINARY_DIR / "testing" / "processes_refused", helper)
        os.chmod(helper, 0o755)
        refused = {11: "Resource temporarily unavailable", 1: "Operation not permitted"}
        # each road once, each error on one road at least (the runner's unit
        # tests name both errors alike)
        for err, args, answers in ((11, "-q", None), (1, "", "y\n"), (1, "-c", None)):
            text = refused[err]
            line = f"Runvex.bin could not be started: {text} (os error {err})"
            with self.subTest(err=err, args=args):
                r = h.run_script(f'exec "{helper}" {err} "$PKG" {args}', self.pkg, stdin=answers, timeout=120)
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 1, r.describe())
                self.assertRegex(r.stdout, rf"\n{re.escape(line)}\n\nInventory collection failed\n", r.describe())
                package_log = r.read_text(f"{LOG_DIR}/DemoBackplane_1.2.0.txt")
                self.assertIn(line + "\n", package_log)
                support_log = r.read_text(f"{LOG_DIR}/support/DemoBackplane_1.2.0.log")
                self.assertIn(f"Failed to create process. Error : {text}\n", support_log)

    def test_a_script_the_kernel_cannot_start(self):
        """A command of the package that names a script of its own the
        kernel cannot start (the runner starts it without a shell): CR LF
        line ends, a UTF-8 byte-order mark before its #! line, no #! line,
        an interpreter the server lacks. The console and the package log
        name the script, the system's error and what its first line tells,
        for a pre-install command (which then stops the run with
        --stoponfailure) and for the update command, silent and
        interactive; the debug log's line starts as it always did."""
        rvx = (self.stage / "RVXConfig.xml").read_text()
        preinstall = rvx.replace("</Plugins>", PREINSTALL + "\n  </Plugins>")
        update = re.sub(r"Runvex\.bin -u", "phase.sh -u", rvx)
        self.assertNotEqual(update, rvx)
        not_found = "No such file or directory"
        not_a_program = "Exec format error"
        # the script, the system's error, what its first line tells
        scripts = [
            ("CR LF line ends", "#!/bin/sh\r\nexit 0\r\n", not_found,
             'its #! line names the interpreter "/bin/sh\\r", which cannot be found'),
            ("a byte-order mark before its #! line", "\ufeff#!/bin/sh\nexit 0\n", not_a_program,
             "a UTF-8 byte-order mark comes before its #! line, which the kernel reads only at the start of the file"),
            ("no #! line", "exit 0\n", not_a_program, "it has no #! line naming its interpreter"),
            ("an interpreter the server lacks", "#!/usr/bin/python3-corvane-absent\nprint(1)\n", not_found,
             'its #! line names the interpreter "/usr/bin/python3-corvane-absent", which cannot be found'),
        ]
        errors = {not_found: 2, not_a_program: 8}
        stopped = "PreInstall command failed: phase.sh pre (not started)\n"
        # the road, its package's name and RVXConfig.xml, arguments and
        # answers, the end of the console output after the reason (a
        # regular expression)
        roads = [
            ("pre-install, silent", "PreInstall", preinstall, ["-q", "--stoponfailure"], None,
             re.escape(stopped) + r"\Z"),
            ("pre-install, interactive", "PreInstall", preinstall, ["--stoponfailure"], "y\n",
             re.escape("Preinstall failed...\n" + stopped) + r"\Z"),
            ("update, silent", "Update", update, ["-q"], None, r"\nUpdate execution failed\n\Z"),
            ("update, interactive", "Update", update, [], "y\n", r"\nThe update failed to complete\n\Z"),
        ]
        h = open_harness(self)
        # each script on one road, each road once: the runner's unit tests
        # read every script's first line alike
        pairs = zip(scripts, roads, strict=True)
        for (name, script, error, reason), (road, log_name, config, args, answers, end) in pairs:
            line = f"phase.sh could not be started: {error} (os error {errors[error]}): {reason}"
            with self.subTest(name, road=road):
                pkg = self.package(h, log_name, {"RVXConfig.xml": config, "l64/phase.sh": script})
                r = h.run(pkg, args, stdin=answers, timeout=180)
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 1, r.describe())
                self.assertRegex(r.stdout, rf"\n{re.escape(line)}\n{end}", r.describe())
                package_log = r.read_text(f"{LOG_DIR}/{log_name}.txt")
                self.assertIn(line + "\n", package_log)
                self.assertIn("Exit Code = 1 (Failure)", package_log)
                support_log = r.read_text(f"{LOG_DIR}/support/{log_name}.log")
                self.assertIn(f"Failed to create process. Error : {error}: {reason}\n", support_log)

    def test_memory_that_runs_out(self):
        """Under a limit of the address space (ulimit -v): the demo package
        updates within 100 MiB (the engine's heap grows by what it needs,
        not by a step the limit cannot hold, and its module finds the
        image); a payload member whose Zstandard window (128 MiB, the
        largest a package may hold) cannot be had within 128 MiB ends the
        run with memory named, never a verdict on the package, on the
        silent, interactive, check and --extract roads."""
        if pkgharness.sanitizer_build():
            self.skipTest("a sanitized program's shadow memory takes more address space than any limit here")
        h = open_harness(self)
        r = h.run_script('ulimit -v 102400 && exec "$PKG" -q', self.pkg, timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("Execution completed successfully.\n", r.stdout)
        self.assertNotIn("No firmware image", r.read_text(f"{LOG_DIR}/DemoBackplane_1.2.0.txt"))

        pkg = h.build_package("Window.BIN", mutate=lambda members: members.append(
            window_member("payload/window.img", 27)))
        ran_out = re.escape("The package program ran out of memory during the extraction of the payload into ")
        # arguments, answers, the folder (a regular expression), the road's
        # own last line
        roads = [
            ("-q", None, FOLDER, None),
            ("", "y\n", FOLDER, "Installation Failed"),
            ("-c", None, FOLDER, "Installation Failed"),
            ("--extract /var/lib/corvane/extracted", None, re.escape("/var/lib/corvane/extracted"),
             "Extraction Failed"),
        ]
        for args, answers, folder, last in roads:
            with self.subTest(args=args):
                r = h.run_script(f'ulimit -v 131072 && exec "$PKG" {args}', pkg, stdin=answers, timeout=180)
                self.assertFalse(r.timed_out, r.describe())
                self.assertEqual(r.returncode, 1, r.describe())
                line = rf"{ran_out}{folder}\."
                tail = line + (f"\n{last}" if last else "")
                self.assertRegex(r.stdout, rf"(^|\n){tail}\n\Z", r.describe())
                package_log = r.read_text(f"{LOG_DIR}/Window.txt")
                self.assertRegex(package_log, rf"(^|\n){line}\n", package_log)
                self.assertNotIn("invalid Zip archive", package_log)
                self.assertIn("Failed Out of memory for zstd decompression\n",
                              r.read_text(f"{LOG_DIR}/support/Window.log"))

    def test_an_engine_the_loader_cannot_start(self):
        """A libxml2.so.2 carried beside the engine in l64/ that the loader
        stops the engine at before it runs: a text file named as the
        library, and a library that lacks one function the engine calls.
        The run says why on the console and in the package log, before the
        inventory's failure, and the support log has the engine's status and
        the loader's line."""
        h = open_harness(self)
        unbound = libxml2_lacking(self.stage / "l64" / "Runvex.bin", "xmlCtxtReadMemory",
                                  Path(tempfile.mkdtemp(prefix="reasons-e2e-", dir=h.base)))
        # package name, its files and extra members, the reason, the loader's line
        cases = [
            ("Loader", {"l64/libxml2.so.2": "not a library\n"}, {}, "./libxml2.so.2: file too short",
             "./Runvex.bin: error while loading shared libraries: ./libxml2.so.2: file too short"),
            ("Unbound", {}, {"l64/libxml2.so.2": unbound},
             "symbol lookup error: ./Runvex.bin: undefined symbol: xmlCtxtReadMemory, version LIBXML2_2.6.0",
             "./Runvex.bin: symbol lookup error: ./Runvex.bin: undefined symbol: xmlCtxtReadMemory, "
             "version LIBXML2_2.6.0"),
        ]
        # The loader binds the engine's symbols as it starts, as the normal
        # build links it (-z now); the sanitizer build's engine is linked
        # for binding at each first call, and the variable, handed down to
        # the engine, asks the loader for the same.
        immediate = {"LD_BIND_NOW": "1"}
        for log_name, files, extra, reason, loader_line in cases:
            pkg = self.package(h, log_name, files, extra)
            line = f"Runvex.bin could not be started: {reason}"
            for name, args, answers in (("silent", ["-q"], None), ("interactive", [], "y\n")):
                with self.subTest(log_name, run=name):
                    r = h.run(pkg, args, stdin=answers, env=immediate, timeout=180)
                    self.assertFalse(r.timed_out, r.describe())
                    self.assertEqual(r.returncode, 1, r.describe())
                    self.assertRegex(r.stdout, rf"\n{re.escape(line)}\n\nInventory collection failed\n", r.describe())
                    self.assertIn(line + "\n", r.read_text(f"{LOG_DIR}/{log_name}.txt"))
                    support_log = r.read_text(f"{LOG_DIR}/support/{log_name}.log")
                    self.assertIn("Inventory Command : status : exit status: 127\n", support_log)
                    self.assertIn(f"Inventory Command : standard error : {loader_line}\\u{{a}}\n", support_log)


def window_member(name: str, window_log: int) -> zipwriter.Member:
    """A Zstandard member of zeros that fill the window its frame declares
    (2**window_log bytes, no content size given: the decoder keeps the
    whole window)."""
    content = bytes((1 << window_log) + 4096)
    params = zstandard.ZstdCompressionParameters.from_level(1, window_log=window_log, write_content_size=False)
    packed = zstandard.ZstdCompressor(compression_params=params).compress(content)
    return zipwriter.Member(name, content, zipwriter.ZSTD, packed=packed)


def libxml2_lacking(engine: Path, missing: str, folder: Path) -> Path:
    """A libxml2.so.2 of the test's own in folder: the functions and data
    the engine takes from libxml2, each under the version the engine asks
    for (those it asks for without a version under the first), all but the
    function missing (which the engine must take from it). Every other
    library the engine binds names its versions."""
    taken = {}   # version ("" for none): [(symbol, FUNC or OBJECT)]
    symbols = subprocess.run(["readelf", "--wide", "--dyn-syms", str(engine)], check=True, capture_output=True,
                             text=True).stdout
    for fields in (line.split() for line in symbols.splitlines()):
        if len(fields) >= 8 and fields[6] == "UND" and fields[4] == "GLOBAL":
            symbol, _, version = fields[7].partition("@")
            if version.startswith("LIBXML2_") or not version:
                taken.setdefault(version, []).append((symbol, fields[3]))
    unversioned = taken.pop("", [])
    assert missing in (symbol for both in taken.values() for symbol, _ in both), f"the engine takes no {missing}"
    source, script = [], []
    for version, both in taken.items():
        defined = [(symbol, kind) for symbol, kind in both + (unversioned if not script else [])
                   if symbol != missing]
        source += [f"void *{symbol};" if kind == "OBJECT" else f"void {symbol}(void) {{}}" for symbol, kind in defined]
        names = " ".join(f"{symbol};" for symbol, _ in defined)
        script.append(f"{version} {{ {'global: ' + names if names else ''} {'' if script else 'local: *;'} }};")
    (folder / "libxml2.c").write_text("\n".join(source) + "\n")
    (folder / "libxml2.map").write_text("\n".join(script) + "\n")
    library = folder / "libxml2.so.2"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), "-Wl,-soname,libxml2.so.2",
                    f"-Wl,--version-script={folder / 'libxml2.map'}", str(folder / "libxml2.c")], check=True)
    return library


if __name__ == "__main__":
    unittest.main()
