"""Hostile and damaged packages against the real package program, run as
root through the harness: a damaged download must fail cleanly and leave
the disk as it was. What each case attacks is in
tests/hostile/README.md."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib
from pathlib import Path

import pkgharness
import pkgbuilder
import zipwriter

NAME = "Hostile_1.0"
LOG_DIR = "/var/log/corvane/updatepackage/log"
SUPPORT_LOG = f"{LOG_DIR}/support/{NAME}.log"
IMAGE = "payload/demo_backplane_1.2.0.img"
PACKAGE_LOG_END = "Update Package finished.  Exit code = "
UNSUPPORTED = "Failed unsupported Zip archive: Compression method not supported"
LARGER = "Failed invalid Zip archive: Member data larger than its declared size"
MANIFEST_UNREADABLE = "parse_package_xml() - Filed to read package.xml from ziparchive"
OVERLAP = "Failed invalid Zip archive: Member data overlaps another member or the central directory"


def padded_manifest(stage: Path, size: int) -> bytes:
    """The demo package.xml (UTF-16LE with its mark) with blanks before
    its end tag, size bytes in all: a document no real package comes near."""
    text = (stage / "package.xml").read_bytes().decode("utf-16")
    end = text.rindex("</")
    pad = (size - len(text.encode("utf-16-le")) - 2) // 2
    return b"\xff\xfe" + (text[:end] + " " * pad + text[end:]).encode("utf-16-le")


def zeros_file(path: Path, size: int) -> Path:
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def name_data_again(pkg: Path, name: str, count: int) -> None:
    """Adds count central directory entries (named copy000.img ...) that
    name the data of the member `name` again, as a zip bomb does."""
    data = pkg.read_bytes()
    end = data.rindex(b"PK\x05\x06")
    entries, size, start = struct.unpack_from("<HII", data, end + 10)
    at, record = start, None
    while at < start + size:
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        whole = 46 + name_len + extra_len + comment_len
        if data[at + 46:at + 46 + name_len] == name.encode():
            record = data[at:at + whole]
        at += whole
    copies = b""
    for i in range(count):
        copy_name = f"payload/copy{i:03d}.img".encode()
        copies += (record[:28] + struct.pack("<H", len(copy_name)) + record[30:46] + copy_name
                   + record[46 + len(name):])
    tail = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, entries + count, entries + count,
                       size + len(copies), start, 0)
    pkg.write_bytes(data[:start + size] + copies + tail)


def open_harness(test, **options):
    """A harness closed again when the test ends."""
    h = pkgharness.Harness(**options)
    test.addCleanup(h.close)
    return h


def asan_build() -> bool:
    """A sanitizer build cannot run under a virtual-memory limit."""
    return b"__asan_init" in pkgharness.package_program().read_bytes()


class HostilePackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = pkgharness.demo_stage()

    def setUp(self):
        self.h = open_harness(self)
        self.tmp = Path(tempfile.mkdtemp(prefix="hostile-", dir=self.h.base))

    def package(self, mutate=None, extra=None):
        return self.h.build_package(f"{NAME}.BIN", mutate=mutate, extra=extra)

    def assert_clean_failure(self, r):
        """Exit 1 through the exit tail: exit line written, lock released,
        no temporary folder left."""
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertIn(PACKAGE_LOG_END + "1", r.read_text(f"{LOG_DIR}/{NAME}.txt"))
        self.assertEqual(r.files("/tmp"), [], r.describe())
        self.assertFalse(r.exists("/var/log/corvane/updatepackage/.lock"))

    # -- documents read whole ---------------------------------------------

    def test_documents_above_the_whole_member_cap_are_unreadable(self):
        big_notes = (b"Release notes line\n" * ((17 << 20) // 19 + 1))

        def big_manifest(members):
            pkgbuilder.find(members, "package.xml").data = padded_manifest(self.stage, 17 << 20)

        def big_version(members):
            pkgbuilder.find(members, "Version.txt").data = big_notes

        # An unreadable manifest gives the empty package record; what the
        # run then does is the flow's own business.
        r = self.h.run(self.package(big_manifest), ["-q"])
        self.assertIn(MANIFEST_UNREADABLE, r.read_text(SUPPORT_LOG))
        self.assertIn(PACKAGE_LOG_END, r.read_text(f"{LOG_DIR}/{NAME}.txt"))

        # The notes are not shown; the console says why.
        r = self.h.run(self.package(big_version), ["-v", "-q"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertEqual(r.stdout, "The release notes Version.txt cannot be read: unsupported Zip archive: Member "
                                   "too large to be read whole.\n")
        self.assertIn("Failed to get the executable version!", r.read_text(SUPPORT_LOG))

    @unittest.skipIf(asan_build(), "a sanitizer build cannot run under a memory limit")
    def test_inflating_manifest_under_a_memory_limit_fails_cleanly(self):
        # package.xml declares 4 KiB and inflates to 160 MiB; under a limit
        # of 120 MB of address space the program must neither read it whole
        # nor die of an uncaught allocation failure.
        source = zeros_file(self.tmp / "zeros.bin", 160 << 20)

        def bomb(members):
            m = pkgbuilder.find(members, "package.xml")
            m.data, m.source, m.declare_size = b"", source, 4096

        r = self.h.run_script('ulimit -v 120000; "$PKG" -q', pkg=self.package(bomb),
                              pkg_name=f"{NAME}.BIN")
        self.assertNotIn("terminate called", r.stderr, r.describe())
        self.assertIn(r.returncode, (1, 5), r.describe())
        self.assertIn(MANIFEST_UNREADABLE, r.read_text(SUPPORT_LOG))
        self.assertIn(PACKAGE_LOG_END, r.read_text(f"{LOG_DIR}/{NAME}.txt"))

    # -- members larger than declared ------------------------------------

    def test_member_larger_than_declared_stops_at_once(self):
        # 1,000 bytes declared, 128 MiB inflated, on a 64 MiB /tmp (room
        # for the other members, also those of a sanitizer build): the
        # free-space check sees 1,000 bytes; the reader must stop the member
        # at its declared size instead of filling the disk.
        source = zeros_file(self.tmp / "zeros.bin", 128 << 20)

        def lie(members):
            m = pkgbuilder.find(members, IMAGE)
            m.data, m.source, m.declare_size = b"", source, 1000

        pkg = self.package(lie)
        h = open_harness(self, tmpfs={"/tmp": "mode=1777,size=64m"})
        for args in (["--extract", "/tmp/x"], ["-q"]):
            with self.subTest(args=args):
                r = h.run(pkg, args)
                self.assert_clean_failure(r)
                support = r.read_text(SUPPORT_LOG)
                self.assertIn(LARGER, support)
                self.assertNotIn("No space left on device", support)

    # -- failed extraction leaves the disk as it was ---------------------

    def test_failed_extract_removes_what_it_made(self):
        def damaged(members):
            pkgbuilder.find(members, IMAGE).flip_data = True

        pkg = self.package(damaged)
        script = ('"$PKG" --extract /tmp/new/x; echo "rc=$?"\n'
                  'mkdir -m 0755 /tmp/empty; "$PKG" --extract /tmp/empty; echo "rc=$?"\n'
                  'find /tmp | sort\n')
        r = self.h.run_script(script, pkg=pkg, pkg_name=f"{NAME}.BIN")
        # each run prints why it failed: the reason as logged, then
        # "Extraction Failed"
        lines = r.stdout.splitlines()
        self.assertEqual([line for line in lines if not line.startswith("Failed invalid Zip archive: ")],
                         ["Extraction Failed", "rc=1", "Extraction Failed", "rc=1", "/tmp", "/tmp/empty"],
                         r.describe())
        self.assertEqual([i for i, line in enumerate(lines) if line.startswith("Failed invalid Zip archive: ")],
                         [0, 3], r.describe())
        self.assertIn(lines[0], r.read_text(SUPPORT_LOG))

        # a full disk: the same
        h = open_harness(self, tmpfs={"/tmp": "mode=1777,size=1m"})
        r = h.run(self.package(), ["--extract", "/tmp/x"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertIn("Failed No space left on device", r.read_text(SUPPORT_LOG))
        self.assertEqual(r.files("/tmp"), [])

    # -- overlapping members ---------------------------------------------

    def test_members_naming_one_members_data_are_refused(self):
        # 300 directory entries naming one image of 16 MiB of zeros (a
        # package of a few hundred KiB that would write 4.7 GiB), on a 64 MiB
        # /tmp: refused before the image is written, nothing left.
        source = zeros_file(self.tmp / "zeros.bin", 16 << 20)

        def zeros(members):
            m = pkgbuilder.find(members, IMAGE)
            m.data, m.source = b"", source

        pkg = self.package(zeros)
        name_data_again(pkg, IMAGE, 300)
        h = open_harness(self, tmpfs={"/tmp": "mode=1777,size=64m"})
        r = h.run(pkg, ["--extract", "/tmp/x"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertNotIn("Successfully extracted", r.stdout)
        support = r.read_text(SUPPORT_LOG)
        self.assertIn(OVERLAP, support)
        self.assertNotIn("No space left on device", support)
        self.assertEqual(r.files("/tmp"), [])

    # -- link members ----------------------------------------------------

    def real_archiver_package(self, tool):
        """The demo payload with two link members, zipped by Info-ZIP
        ("zip -y") or by bsdtar, appended to the package program."""
        tree = self.tmp / f"tree-{tool}"
        shutil.copytree(self.stage, tree, symlinks=True)
        os.symlink("demo_backplane_1.2.0.img", tree / "payload" / "current.img")
        os.symlink("libsorvik.so", tree / "l64" / "libsorvik.so.1")
        payload = self.tmp / f"{tool}.zip"
        names = sorted(os.listdir(tree))
        if tool == "zip":
            cmd = ["zip", "-q", "-r", "-y", str(payload)] + names
        else:
            cmd = ["bsdtar", "--format", "zip", "-cf", str(payload)] + names
        subprocess.run(cmd, cwd=tree, check=True)
        pkg = self.tmp / f"{tool}" / f"{NAME}.BIN"
        pkg.parent.mkdir()
        with open(pkg, "wb") as out:
            for part in (pkgharness.package_program(), payload):
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out)
        subprocess.run(["zip", "-q", "-A", str(pkg)], check=True)
        os.chmod(pkg, 0o755)
        return pkg

    def test_link_members_are_files_holding_the_link_text(self):
        for tool in ("zip", "bsdtar"):
            with self.subTest(tool=tool):
                r = self.h.run(self.real_archiver_package(tool), ["--extract", "/tmp/x"])
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertEqual(r.stdout, "Successfully extracted to /tmp/x\n")
                for member, text in (("payload/current.img", b"demo_backplane_1.2.0.img"),
                                     ("libsorvik.so.1", b"libsorvik.so")):
                    path = r.path(f"/tmp/x/{member}")
                    self.assertFalse(path.is_symlink(), member)
                    self.assertEqual(path.read_bytes(), text, member)
                self.assertEqual(r.read(f"/tmp/x/{IMAGE}"), (self.stage / IMAGE).read_bytes())

    # -- compression methods ---------------------------------------------

    def test_other_compression_methods_are_refused_before_decoding(self):
        cases = [("LZMA", zipwriter.LZMA), ("xz", zipwriter.XZ), ("PPMd", 98),
                 ("implode", 6), ("deflate64", 9)]
        for label, method in cases:
            with self.subTest(label):
                def recode(members, method=method):
                    m = pkgbuilder.find(members, IMAGE)
                    m.method, m.encode_foreign = method, True

                r = self.h.run(self.package(recode), ["--extract", "/tmp/x"])
                self.assertEqual(r.returncode, 1, r.describe())
                # the member and the method are named, on the console as in
                # the log
                reason = f'{UNSUPPORTED} (member "{IMAGE}", method {method})'
                self.assertEqual(r.stdout, reason + "\nExtraction Failed\n", r.describe())
                support = r.read_text(SUPPORT_LOG)
                self.assertIn(reason, support)
                self.assertIn("extracted! FailToExtract", support)
                self.assertEqual(r.files("/tmp"), [])

    # -- member names from the payload ----------------------------------

    def test_member_names_reach_the_console_and_the_logs_escaped(self):
        # An unsupported member whose name hides a right-to-left override
        # and the C1 control CSI (U+009B, which a terminal may take for the
        # start of an escape sequence), one with bytes that are not UTF-8
        # (the 8-bit CSI among them) and one of 60,000 bytes: the console
        # and the logs show each by the one rule for outside text, a long
        # name cut with a marker.
        long_name = b"payload/" + b"n" * (60000 - 8)
        cut = "...[cut, 60000 bytes in all]"
        cases = [
            ("override and C1 control", "payload/fw\u202egpj.exe\u009b2J".encode(),
             '"payload/fw\\u{202e}gpj.exe\\u{9b}2J"', "payload/fw\\u{202e}gpj.exe\\u{9b}2J"),
            ("not UTF-8", b"payload/\x9b[2J\xff.img",
             '"payload/\\x{9b}[2J\\x{ff}.img"', "payload/\\x{9b}[2J\\x{ff}.img"),
            ("60,000 bytes", long_name,
             '"' + long_name[:512].decode() + '"' + cut, long_name[:512].decode() + cut),
        ]
        raw_bytes = [b"\xe2\x80\xae", b"\x9b", b"\xff", long_name[:600]]
        for label, name, quoted, listed in cases:
            with self.subTest(label):
                def add(members, name=name):
                    members.append(zipwriter.Member(name, b"data", zipwriter.LZMA))

                pkg = self.package(add)
                reason = f"{UNSUPPORTED} (member {quoted}, method 14)"
                r = self.h.run(pkg, ["--extract", "/tmp/x"])
                self.assertEqual(r.returncode, 1, r.describe())
                self.assertEqual(r.stdout_bytes, (reason + "\nExtraction Failed\n").encode(), r.describe())
                self.assertEqual(r.files("/tmp"), [])
                support = r.read(SUPPORT_LOG)
                self.assertIn(reason.encode(), support)
                # the silent road: the same reason in the logs
                r_silent = self.h.run(pkg, ["-q"])
                self.assertEqual(r_silent.returncode, 1, r_silent.describe())
                silent_support = r_silent.read(SUPPORT_LOG)
                self.assertIn(reason.encode(), silent_support)
                # the listing: one line per member, this one escaped
                r_list = self.h.run(pkg, ["--list"])
                self.assertEqual(r_list.returncode, 0, r_list.describe())
                self.assertEqual(r_list.stdout_bytes.splitlines()[-1], listed.encode(), r_list.describe())
                for out in (r.stdout_bytes, support, silent_support, r_list.stdout_bytes,
                            r_list.read(SUPPORT_LOG)):
                    for raw in raw_bytes:
                        self.assertNotIn(raw, out)

    def test_a_member_name_cannot_forge_a_line(self):
        # Names with a line feed and a tab, which the one rule keeps in a
        # text of lines: a name is one line, and both are escaped in it, so
        # that the listing on the console and in the support log shows no
        # line the package did not print.
        forged = b"payload/nl\nFAKE-LINE Update completed successfully.bin"
        tabbed = b"payload/tab\there.bin"

        def add(members):
            members.append(zipwriter.Member(forged, b"data"))
            members.append(zipwriter.Member(tabbed, b"data"))

        pkg = self.package(add)
        listed = [b"payload/nl\\u{a}FAKE-LINE Update completed successfully.bin", b"payload/tab\\u{9}here.bin"]
        r = self.h.run(pkg, ["--list"])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.stdout_bytes.splitlines()[-2:], listed, r.describe())
        r_quiet = self.h.run(pkg, ["--list", "-q"])
        self.assertEqual(r_quiet.returncode, 0, r_quiet.describe())
        self.assertEqual(r_quiet.stdout_bytes, b"")
        quiet_support = r_quiet.read(SUPPORT_LOG)
        for line in listed:
            self.assertIn(b"\n\n" + line + b"\n\n", quiet_support)
        for out in (r.stdout_bytes, r.read(SUPPORT_LOG), quiet_support):
            self.assertNotIn(b"\t", out)
            self.assertFalse([line for line in out.splitlines() if line.startswith(b"FAKE-LINE")])

    # -- archive that cannot be opened -----------------------------------

    def test_damaged_package_says_so_on_every_road(self):
        # A download cut off in the middle of its payload, and packages
        # without their end-of-central-directory record or central
        # directory: every road says that the package file is damaged or
        # incomplete and why, instead of asking for disk space, and ends
        # with 1 through the exit tail.
        whole = self.package()
        cut = self.tmp / f"cut/{NAME}.BIN"
        cut.parent.mkdir()
        program = pkgharness.package_program().stat().st_size
        data = whole.read_bytes()
        cut.write_bytes(data[:program + (len(data) - program) // 2])
        cut.chmod(0o755)
        variants = {
            "cut in the middle of its payload": cut,
            "no end of central directory": self.h.build_package("NoEocd.BIN", no_eocd=True),
            "no central directory": self.h.build_package("NoDirectory.BIN", no_central_directory=True),
        }
        line = ("The package file is damaged or incomplete (its ZIP directory is missing); "
                "download it again.")
        every_road = [["-q"], [], ["--extract", "/tmp/x"], ["-h"], ["--list"], ["-v"], ["-v", "-q"],
                      ["--urb"], ["-fv"], ["-c"]]
        for label, pkg in variants.items():
            roads = every_road if label.startswith("cut") else [["-q"], ["--extract", "/tmp/x"]]
            for args in roads:
                with self.subTest(label, args=args):
                    r = self.h.run(pkg, args, pkg_name=f"{NAME}.BIN")
                    self.assert_clean_failure(r)
                    self.assertEqual(r.stdout, line + "\n", r.describe())
                    self.assertIn(line, r.read_text(f"{LOG_DIR}/{NAME}.txt"))
                    support = r.read_text(SUPPORT_LOG)
                    self.assertIn(f"main() - {line}\n", support)
                    self.assertNotIn("Insufficent space", support)
                    reason = "invalid Zip archive: Could not find central directory end"
                    self.assertIn(f"get_zelp_size() - The payload archive could not be read: {reason}\n",
                                  support)

    def test_package_program_alone_says_it_carries_no_payload(self):
        for args in ([], ["-q"], ["--list"]):
            with self.subTest(args=args):
                r = self.h.run(pkgharness.package_program(), args, pkg_name=f"{NAME}.BIN")
                self.assert_clean_failure(r)
                self.assertEqual(r.stdout, "The package file carries no payload (it is the package program "
                                           "alone).\n", r.describe())


if __name__ == "__main__":
    unittest.main()
