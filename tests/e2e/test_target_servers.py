"""The package runs on the servers it is for, not only on the machine that
built it.

- Every ELF file the demo package ships (the package program, the engine,
  the demo's device modules and rollback program) needs from the server only
  the libraries a minimal installation has (target_server.ALLOWED_LIBRARIES),
  and no glibc newer than docs/operators.md's "Target servers" section
  states; the newest symbol version they need is the one it states. Each is
  stripped, bound at load (BIND_NOW) with read-only relocations, and the
  programs are position-independent and call the stack protector's and the
  fortified functions' checks; the demo package stays under 8 MiB.
- What the kit's checker knows of the servers' own libraries and commands
  (modulekit/tools/server-libraries.json) holds what the minimal roots
  show, where it measured their point release.
- The demo package runs in minimal Debian 11, 12 and 13 roots (debootstrap
  --variant=minbase plus libxml2, kept as tarballs in the download cache)
  through chroot in private mount, PID and network namespaces: "-q" updates
  the backplane (exit 0, firmware 1.2.0), a second "-q" finds the same
  version (exit 3), "--extract" gives the payload byte for byte, and "-v"
  prints the release notes without the pager "less", which such a root
  lacks; a forced "-q" of a variant whose post-install script ends a helper
  of its own with the server's kill ("sleep 300 & p=$!; kill $p; wait $p")
  and traps a SIGTERM sent to itself ends 0 past both (a script that hangs
  is ended by its plug-in's time limit). Meanwhile
  the single-instance guard's name is held in this machine's network
  namespace, as by a package run or another test beside these: the runs in
  the roots have names of their own. The kernel-module tools
  are stubs first on PATH (and over any real one in the root), answering
  that no OpenIPMI module is there, as on a machine without a controller:
  nothing is loaded on this machine. The runs use glibc's checking heap
  (MALLOC_CHECK_=3, with libc_malloc_debug where glibc 2.34 and later
  moved it), which stops the engine if it
  releases a device record the modules made anywhere else than on the heap
  they made it on.

The sanitizer build links the shared C++ runtime and the sanitizers'
libraries, which no minimal server has: both checks run in the normal build.
"""

import hashlib
import shutil
import tempfile
import unittest
import zipfile
from pathlib import Path

import pkgharness
import server_libraries
import target_server

PACKAGE_NAME = "DemoBackplane_1.2.0.BIN"
STATE = "/var/lib/corvane/demo-backplane/firmware.state"
PACKAGE_LOG = "/var/log/corvane/updatepackage/log/DemoBackplane_1.2.0.txt"
EXTRACT_DIR = "/root/extracted"
# The demo package's size bound: its programs and modules without their
# debug information.
MAX_PACKAGE_SIZE = 8 << 20
# The runs: what each left is in the results folder under its name.
STEPS = r"""
step first /root/{package_name} -q
[ ! -f "$R{state}" ] || cp "$R{state}" "$OUT/first.state"
step second /root/{package_name} -q
step extract /root/{package_name} --extract {extract_dir}
step listing /bin/sh -c 'cd {extract_dir} && find . -type f -exec sha256sum {{}} +'
step version /bin/sh -c 'command -v less || exec /root/{package_name} -v'
step own-helper /root/{helper_name} -q -f
cp "$R{helper_log}" "$OUT/own-helper.support.log" 2>/dev/null || true
"""
# The variant whose post-install script ends a helper of its own, as makers'
# scripts do, and takes a SIGTERM with its own trap: the server's sh starts
# it, and its kill and sleep take part. The script that hangs on the wait
# is ended by the plug-in's time limit, past which "helper ended" is never
# written.
HELPER_NAME = "OwnHelper_1.2.0.BIN"
HELPER_LOG = "/var/log/corvane/updatepackage/log/support/OwnHelper_1.2.0.log"
HELPER_PLUGIN = ('<Plugin type="5" description="PostInstall" timeout="60">'
                 "<CliToStdout><Command>own.sh</Command></CliToStdout></Plugin>")
HELPER_SCRIPT = ("#!/bin/sh\nsleep 300 & p=$!; kill $p; wait $p; echo helper ended $?\n"
                 "trap 'echo trapped; exit 0' TERM\nkill $$\necho not trapped\nexit 1\n")
# The version banner -v prints before the release notes.
BANNER = "Update Package 25.05.00 (BLD_764) \nCopyright (C) 2026 Corvane, Inc. All rights reserved.\n"


def shipped_package() -> Path:
    if pkgharness.sanitizer_build():
        raise unittest.SkipTest("sanitizer build: shared C++ runtime and sanitizer libraries; "
                                "the normal build is checked")
    package = pkgharness.demo_package()
    if not package.is_file():
        raise AssertionError("build the target demo_package first")
    return package


def payload_digests(package: Path) -> dict:
    """Member path -> SHA-256 of every file of the package's archive, as the
    extraction lays them out (l64/ moved up)."""
    digests = {}
    with zipfile.ZipFile(package) as archive:
        for member in archive.infolist():
            if member.is_dir():
                continue
            name = member.filename[len("l64/"):] if member.filename.startswith("l64/") else member.filename
            digests["./" + name] = hashlib.sha256(archive.read(member)).hexdigest()
    return digests


def shipped_elf_files(package: Path) -> list:
    stage = pkgharness.package_stage()
    return [pkgharness.package_program(), package] + sorted(
        p for p in stage.rglob("*") if p.is_file() and target_server.is_elf(p))


class ShippedFilesNeedOnlyWhatServersHave(unittest.TestCase):
    def test_every_shipped_elf_needs_only_the_allowed_libraries_and_glibc(self):
        package = shipped_package()
        glibc = target_server.documented_glibc()
        shipped = shipped_elf_files(package)
        names = {p.name for p in shipped}
        for expected in ("Runvex.bin", "libfennick.so", "libsorvik.so", "Rewindex"):
            self.assertIn(expected, names)
        found = [problem for path in shipped for problem in target_server.problems(path, glibc)]
        self.assertEqual(found, [])
        newest = max(target_server.newest_glibc(target_server.version_needs(p)) for p in shipped)
        self.assertEqual(newest, glibc, "docs/operators.md states the glibc the programs need, no older, no newer")

    def test_every_shipped_elf_is_stripped_with_its_debug_information_beside_the_build(self):
        package = shipped_package()
        shipped = shipped_elf_files(package)
        self.assertEqual([problem for path in shipped for problem in target_server.shipping_problems(path)], [])
        # The built files (not the staged copies) have their .debug file,
        # named in their debug link.
        built = [pkgharness.package_program(), pkgharness.BINARY_DIR / "engine" / "Runvex.bin"]
        for path in built:
            with self.subTest(path.name):
                debug = path.with_name(path.name + ".debug")
                self.assertIn(".debug_info", target_server.section_names(debug))
                self.assertIn(".gnu_debuglink", target_server.section_names(path))
        # Without the debug information the demo package stays small.
        self.assertLess(package.stat().st_size, MAX_PACKAGE_SIZE)

    def test_the_programs_carry_the_usual_hardening(self):
        shipped_package()
        stage = pkgharness.package_stage()
        programs = [pkgharness.package_program(), stage / "l64" / "Runvex.bin",
                    stage / "l64" / "updaterollback" / "Rewindex"]
        for path in programs:
            with self.subTest(path.name):
                self.assertIn("PIE", target_server.dynamic_flags(path))
                imported = target_server.imported_functions(path)
                self.assertIn("__stack_chk_fail", imported)
        # Our own code calls the fortified forms (-D_FORTIFY_SOURCE).
        for path in programs[:2]:
            with self.subTest(path.name):
                fortified = {name for name in target_server.imported_functions(path) if name.endswith("_chk")}
                self.assertTrue(fortified - {"__stack_chk_fail"}, path)


class ServerLibrariesAreWhatTheRootsHold(unittest.TestCase):
    def test_the_checkers_data_holds_what_the_roots_show(self):
        # What the servers' own libraries and commands load and ask, kept
        # for the kit's checker, measured again from the minimal roots. The
        # data holds every point release it measured; roots of one it has
        # not measured (a download cache filled after a Debian point
        # release) are reported, never a failure: the data stands for the
        # releases it measured, and --write adds the new one to them.
        if shutil.which("debootstrap") is None and not all(
                target_server.root_tarball(suite).is_file() for suite in target_server.SUITES):
            self.skipTest("debootstrap is not installed (scripts/install-deps.sh)")
        target_server.prepare_minimal_roots()
        problem, note = server_libraries.verdict(server_libraries.DATA.read_text(), server_libraries.measured())
        self.assertIsNone(problem)
        if note is not None:
            self.skipTest(note)


class DemoPackageOnAMinimalDebianRoot:
    """The runs in one suite's minimal root (SUITE of the subclass)."""
    SUITE = ""

    @classmethod
    def setUpClass(cls):
        package = shipped_package()
        pkgharness.require_root()
        if shutil.which("debootstrap") is None:
            raise unittest.SkipTest("debootstrap is not installed (scripts/install-deps.sh)")
        target_server.prepare_minimal_roots()
        cls.work = Path(tempfile.mkdtemp(prefix=f"minroot-{cls.SUITE}-", dir="/var/tmp"))
        cls.results = cls.work / "results"
        steps = STEPS.format(package_name=PACKAGE_NAME, state=STATE, extract_dir=EXTRACT_DIR,
                             helper_name=HELPER_NAME, helper_log=HELPER_LOG)
        cls.setup = target_server.run_in_minimal_root(cls.SUITE, cls.work, [package, cls.own_helper_package()],
                                                      PACKAGE_LOG, steps)
        cls.package = package

    @classmethod
    def own_helper_package(cls) -> Path:
        """The demo package with the post-install script HELPER_SCRIPT."""
        import pkgbuilder
        stage = pkgharness.package_stage()
        plugins = (stage / "RVXConfig.xml").read_text()
        (cls.work / "RVXConfig.xml").write_text(plugins.replace("</Plugins>", HELPER_PLUGIN + "\n  </Plugins>"))
        (cls.work / "own.sh").write_text(HELPER_SCRIPT)
        (cls.work / "own.sh").chmod(0o755)
        members = pkgbuilder.collect_payload(stage, extra={"RVXConfig.xml": cls.work / "RVXConfig.xml",
                                                           "l64/own.sh": cls.work / "own.sh"})
        pkgbuilder.write_package(pkgharness.package_program(), members, cls.work / HELPER_NAME)
        return cls.work / HELPER_NAME

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "work") and not pkgharness.KEEP:
            shutil.rmtree(cls.work, ignore_errors=True)

    def read(self, name: str) -> str:
        path = self.results / name
        return path.read_text(errors="replace") if path.exists() else ""

    def describe(self, run: str) -> str:
        return (f"--- setup (exit {self.setup.returncode})\n{self.setup.stdout[-2000:]}{self.setup.stderr[-2000:]}"
                f"--- {run} (exit {self.read(run + '.rc').strip() or 'none: not run'})\n"
                f"--- {run} stdout\n{self.read(run + '.out')[-3000:]}--- {run} stderr\n{self.read(run + '.err')[-3000:]}"
                f"--- package log after {run}\n{self.read(run + '.package.log')[-3000:]}")

    def test_the_runs_end_as_on_any_server(self):
        # step: its exit status
        cases = {"first": 0, "second": 3, "extract": 0, "listing": 0, "version": 0, "own-helper": 0}
        for run, status in cases.items():
            with self.subTest(run):
                self.assertEqual(self.read(run + ".rc").strip(), str(status), self.describe(run))
        self.assertEqual(self.setup.returncode, 0, self.describe("listing"))

    def test_the_update_writes_the_new_firmware(self):
        self.assertIn("version=1.2.0\n", self.read("first.state"), self.describe("first"))
        self.assertIn("Exit Code = 0 (Success)", self.read("first.package.log"), self.describe("first"))

    def test_extraction_gives_the_payload(self):
        extracted = {}
        for line in self.read("listing.out").splitlines():
            digest, name = line.split(maxsplit=1)
            extracted[name] = digest
        self.assertEqual(extracted, payload_digests(self.package), self.describe("extract"))

    def test_the_release_notes_without_a_pager(self):
        # a minimal root has no "less": -v prints the banner and the notes
        # straight to standard output
        with zipfile.ZipFile(self.package) as zf:
            notes = zf.read("Version.txt").decode()
        self.assertEqual(self.read("version.out"), BANNER + notes + "\n", self.describe("version"))

    def test_a_post_install_script_ends_its_own_helper(self):
        # the server's sleep ended by SIGTERM (143), then the script's trap
        # run (the support log writes the command's newlines as \u{a})
        command = self.read("own-helper.support.log").partition("Postinstall Command : own.sh")[2][:2000]
        for seen in ("Postinstall Command : status : exit status: 0\n",
                     "Postinstall Command : standard output : helper ended 143\\u{a}trapped\\u{a}\n"):
            self.assertIn(seen, command, self.describe("own-helper"))

    def test_module_checks_reach_only_the_stubs(self):
        calls = self.read("stub-calls").splitlines()
        # The package program's controller checks asked about the modules
        # and tried to load them, through the stubs alone.
        self.assertIn("lsmod ", calls, self.describe("first"))
        self.assertTrue(any(call.startswith("modprobe ipmi_") for call in calls), calls)


class DemoPackageOnDebian11(DemoPackageOnAMinimalDebianRoot, unittest.TestCase):
    SUITE = "bullseye"


class DemoPackageOnDebian12(DemoPackageOnAMinimalDebianRoot, unittest.TestCase):
    SUITE = "bookworm"


class DemoPackageOnDebian13(DemoPackageOnAMinimalDebianRoot, unittest.TestCase):
    SUITE = "trixie"


if __name__ == "__main__":
    unittest.main()
