"""The one-shot options of the package program run as an administrator
would: listing the payload, the version texts, the usage text, and
extraction into a folder, with packages whose members use every supported
compression method and with damaged variants."""

import os
import sys
import unittest
from pathlib import Path

import pkgharness
from e2e_setup import open_harness

sys.path.insert(0, str(pkgharness.SOURCE_DIR / "testing" / "pkgbuilder"))
import pkgbuilder  # noqa: E402
import zipwriter  # noqa: E402

LOG_DIR = "/var/log/corvane/updatepackage/log"
SUPPORT_DIR = LOG_DIR + "/support"
FRAMEWORK = "Update Package version : 25.05.00.764"
INSTALLER = "Zelp Installer version : Not Available"
BANNER = "Update Package 25.05.00 (BLD_764) \nCopyright (C) 2026 Corvane, Inc. All rights reserved.\n"
FOLDER_EXISTS = "Folder exists , retry with new folder name"

# Methods per member of the fixture package: every method the reader takes.
METHODS = {"package.xml": "zstd", "config.xml": "stored", "Version.txt": "bzip2",
           "RVXConfig.xml": "deflate", "l64/*": "deflate", "payload/*": "zstd"}


def usage_text():
    here = Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    import test_process_shell
    return test_process_shell.USAGE


class PayloadOptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pkgharness.demo_stage()

    def setUp(self):
        self.h = open_harness(self)

    def package(self, name, mutate=None, **kw):
        """A variant of the demo package and its member list."""
        captured = {}

        def keep(members):
            if mutate is not None:
                mutate(members)
            captured["members"] = list(members)

        path = self.h.build_package(name, mutate=keep, collect={"methods": METHODS}, **kw)
        return path, captured["members"]

    def support_log(self, r, base):
        return r.read_text(f"{SUPPORT_DIR}/{base}.log")

    # -- extraction -------------------------------------------------------

    def test_extract_every_method_byte_identical_then_refuse_second_run(self):
        pkg, members = self.package("Methods_1.0.BIN")
        methods = {m.name_bytes.decode(): m.method for m in members}
        self.assertEqual({methods["package.xml"], methods["config.xml"], methods["Version.txt"],
                          methods["l64/Runvex.bin"]},
                         {zipwriter.ZSTD, zipwriter.STORED, zipwriter.BZIP2, zipwriter.DEFLATE})

        script = ('"$PKG" --extract /tmp/x1; echo "rc=$?"\n'
                  'test -x /tmp/x1/Runvex.bin && echo engine-executable\n'
                  'echo "l64 entries: $(ls -A /tmp/x1/l64 | wc -l)"\n'
                  '"$PKG" --extract /tmp/x1; echo "rc=$?"\n'
                  'ln -s /tmp/x1 /tmp/link; "$PKG" --extract /tmp/link; echo "rc=$?"\n'
                  'mkdir -m 0777 /tmp/shared; "$PKG" --extract /tmp/shared; echo "rc=$?"\n'
                  'mkdir /tmp/empty; "$PKG" --extract /tmp/empty; echo "rc=$?"\n')
        r = self.h.run_script(script, pkg=pkg, pkg_name="Methods_1.0.BIN")
        out = r.stdout.splitlines()
        self.assertEqual(out[0:4], ["Successfully extracted to /tmp/x1", "rc=0", "engine-executable",
                                    "l64 entries: 0"], r.describe())
        # into a full folder, a link, a folder others may write: refused,
        # and the folder and why follow
        self.assertEqual(out[4:13], [
            FOLDER_EXISTS, "The extraction folder /tmp/x1 cannot be used: it is not empty", "rc=1",
            FOLDER_EXISTS, "The extraction folder /tmp/link cannot be used: it is a symbolic link", "rc=1",
            FOLDER_EXISTS, "The extraction folder /tmp/shared cannot be used: it belongs to another user or "
                           "others can write in it", "rc=1"], r.describe())
        # into an existing empty folder owned by root: used
        self.assertEqual(out[13:15], ["Successfully extracted to /tmp/empty", "rc=0"], r.describe())

        for m in members:
            name = m.name_bytes.decode()
            if m.is_dir:
                continue
            target = name[len("l64/"):] if name.startswith("l64/") else name
            # a large member (the sanitizer build's engine) is streamed from its file
            expected = m.source.read_bytes() if m.source is not None else m.data
            self.assertEqual(r.read(f"/tmp/x1/{target}"), expected, name)
        self.assertEqual(r.files("/tmp/x1/l64"), [])
        support = self.support_log(r, "Methods_1.0")
        self.assertIn("Zelp extraction Successfull", support)
        self.assertIn("file extracted successfully at /tmp/x1", support)
        self.assertIn("correct_dir_structure() - Copying of file from /tmp/x1/l64/Runvex.bin to /tmp/x1/ success",
                      support)

    def test_damaged_packages_fail_and_write_nothing_outside(self):
        def flip(members):
            pkgbuilder.find(members, "payload/demo_backplane_1.2.0.img").flip_data = True

        def truncate(members):
            pkgbuilder.find(members, "payload/demo_backplane_1.2.0.img").truncate_data = 40

        def escape_up(members):
            members.insert(3, zipwriter.Member("../escape.txt", b"x", zipwriter.DEFLATE))

        def escape_root(members):
            members.insert(3, zipwriter.Member("/tmp/escape-abs.txt", b"x", zipwriter.DEFLATE))

        def encrypted(members):
            pkgbuilder.find(members, "Version.txt").encrypted = True

        cases = [
            ("Crc_1.0.BIN", flip, "Failed invalid Zip archive: Invalid checksum"),
            ("Trunc_1.0.BIN", truncate, "Failed invalid Zip archive: "),
            ("Up_1.0.BIN", escape_up, "Failed invalid Zip archive: Invalid file path"),
            ("Root_1.0.BIN", escape_root, "Failed invalid Zip archive: Invalid file path"),
            ("Enc_1.0.BIN", encrypted, "Failed unsupported Zip archive: Encrypted files are not supported"),
        ]
        for name, mutate, line in cases:
            with self.subTest(name):
                pkg, members = self.package(name, mutate)
                r = self.h.run(pkg, ["--extract", "/tmp/out/x"])
                self.assertEqual(r.returncode, 1, r.describe())
                self.assertNotIn("Successfully extracted", r.stdout)
                # the reason on the console, as the log has it
                self.assertIn(line, r.stdout)
                self.assertTrue(r.stdout.endswith("\nExtraction Failed\n"), r.describe())
                support = self.support_log(r, name[:-len(".BIN")])
                self.assertIn(line, support)
                self.assertIn("extracted! FailToExtract", support)
                self.assertIn("Failed to Extract the Zelp", support)
                self.assertIn("Extraction Failed", support)
                self.assertFalse(r.exists("/tmp/out/escape.txt"))
                self.assertFalse(r.exists("/tmp/escape-abs.txt"))
                self.assertFalse(r.exists("/tmp/out/x/payload/demo_backplane_1.2.0.img")
                                 and name == "Up_1.0.BIN")

    def test_disk_full_during_extraction(self):
        pkg, _ = self.package("Full_1.0.BIN")
        h = pkgharness.Harness(tmpfs={"/tmp": "mode=1777,size=1m"})
        self.addCleanup(h.close)
        r = h.run(pkg, ["--extract", "/tmp/x"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertNotIn("Successfully extracted", r.stdout)
        support = self.support_log(r, "Full_1.0")
        self.assertIn("Failed No space left on device", support)
        # the line names the member that found no room
        self.assertRegex(r.stdout, r'\ANot enough space available in Temp folder\.\n'
                                   r'Writing the payload member "[^"\n]+" into /tmp/x failed: '
                                   r'No space left on device \(os error 28\)\n'
                                   r'Extraction Failed\n\Z', r.describe())
        self.assertIn("Extraction Failed", support)

    def test_extract_image_ending_just_past_an_output_piece(self):
        # A firmware image padded with zeros whose deflate data is all taken
        # in the step that fills one of the extraction's 256 KiB pieces (the
        # smallest such image: 262,165 bytes), and the same image given
        # again under its name as a later member: extracted whole, the later
        # member winning.
        def add(members):
            members.append(zipwriter.Member("payload/padded.img", bytes(262165), zipwriter.DEFLATE))
            members.append(zipwriter.Member("payload/twice.img", b"first", zipwriter.DEFLATE))
            members.append(zipwriter.Member("payload/twice.img", b"\xff" * 262165, zipwriter.DEFLATE))

        pkg, _ = self.package("Padded_1.0.BIN", add)
        script = ('"$PKG" --extract /tmp/x1; echo "rc=$?"\n'
                  'head -c 262165 /dev/zero | cmp - /tmp/x1/payload/padded.img && echo zeros-whole\n'
                  'head -c 262165 /dev/zero | tr "\\000" "\\377" | cmp - /tmp/x1/payload/twice.img && echo later-won\n')
        r = self.h.run_script(script, pkg=pkg, pkg_name="Padded_1.0.BIN")
        self.assertEqual(r.stdout.splitlines(), ["Successfully extracted to /tmp/x1", "rc=0", "zeros-whole",
                                                 "later-won"], r.describe())

    # -- listing and texts ------------------------------------------------

    def test_list_prints_every_member(self):
        pkg, members = self.package("List_1.0.BIN")
        r = self.h.run(pkg, ["--list"])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.stdout.splitlines(), [m.name_bytes.decode() for m in members])
        self.assertIn("l64/", r.stdout.splitlines())
        self.assertIn(FRAMEWORK, r.read_text(f"{LOG_DIR}/List_1.0.txt"))

        # silent: the names go to the debug log (folded into the support log)
        r = self.h.run(pkg, ["--list", "-q"])
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.stdout, "")
        support = self.support_log(r, "List_1.0")
        for m in members:
            self.assertIn("\n" + m.name_bytes.decode() + "\n\n", support)

    def test_extract_into_a_folder_that_cannot_be_made(self):
        # A folder that cannot be made (a read-only file system, a path
        # below a file, below /proc) or a path that is a file: the refusal's
        # lines, then the folder and the system's error, on the console and
        # in the logs.
        unable = "Unable to create/access the extraction path directory"
        cases = [
            ("mkdir /tmp/ro && mount -t tmpfs -o ro tmpfs /tmp/ro", "/tmp/ro/x/y",
             [unable, "The extraction folder /tmp/ro/x/y cannot be made: Read-only file system (os error 30)"]),
            ("touch /tmp/file", "/tmp/file/x",
             [unable, "The extraction folder /tmp/file/x cannot be made: Not a directory (os error 20)"]),
            (":", "/proc/x",
             [unable, "The extraction folder /proc/x cannot be made: No such file or directory (os error 2)"]),
            ("touch /tmp/file", "/tmp/file",
             [FOLDER_EXISTS, "The extraction folder /tmp/file cannot be made: File exists (os error 17)"]),
        ]
        pkg, _ = self.package("NoMake_1.0.BIN")
        for setup, folder, lines in cases:
            with self.subTest(folder=folder):
                r = self.h.run_script(f'{setup} && "$PKG" --extract {folder}; echo "rc=$?"\n', pkg=pkg,
                                      pkg_name="NoMake_1.0.BIN")
                self.assertEqual(r.stdout, "\n".join(lines) + "\nrc=1\n", r.describe())
                support = self.support_log(r, "NoMake_1.0")
                package_log = r.read_text(f"{LOG_DIR}/NoMake_1.0.txt")
                for line in lines[1:]:
                    self.assertIn("<< PACKAGE LOG >>" + line + "\n", support)
                    self.assertIn(line + "\n", package_log)
                if lines[0] == unable:
                    self.assertIn("<< PACKAGE LOG >>" + unable, support)

    def test_extract_without_folder_name(self):
        pkg, _ = self.package("NoDir_1.0.BIN")
        r = self.h.run(pkg, ["--extract"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertEqual(r.stdout, "NoDir_1.0.BIN Error: Please provide a directory name for extraction.\n")

    def test_version_texts(self):
        pkg, members = self.package("Texts_1.0.BIN")
        notes = pkgbuilder.find(members, "Version.txt").data.decode()
        cases = [
            (["-fv"], FRAMEWORK + "\n"),
            (["--frameworkversion"], FRAMEWORK + "\n"),
            (["-iv"], INSTALLER + "\n"),
            (["-fv", "-q"], FRAMEWORK + "\n"),
            (["-iv", "-q"], ""),
            (["-v", "-q"], BANNER + notes + "\n"),
            # without -q the text goes through the pager, which copies it
            # when its output is not a terminal
            (["-v"], BANNER + notes + "\n"),
            (["-h"], usage_text()),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                r = self.h.run(pkg, args)
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertEqual(r.stdout, expected)

    def test_release_notes_without_a_pager(self):
        """A server without "less" (a minimal Debian has none): the banner and
        the notes go straight to standard output, with -v and in a check run
        that shows them before the inventory."""
        pkg, members = self.package("NoPager_1.0.BIN")
        notes = pkgbuilder.find(members, "Version.txt").data.decode()
        # the search path keeps only the harness's stubs, which hold no "less"
        script = 'PATH="${PATH%%:*}"; command -v less || "$PKG" OPTION; echo "rc=$?"\n'
        r = self.h.run_script(script.replace("OPTION", "-v"), pkg=pkg)
        self.assertEqual(r.stdout, BANNER + notes + "\nrc=0\n", r.describe())
        r = self.h.run_script(script.replace("OPTION", "-c"), pkg=pkg)
        self.assertRegex(r.stdout, r"\nRelease Title\nCorvane Demo Drive Backplane Firmware, 1\.2\.0\n(.*\n)*Collecting inventory\.\.\.\n", r.describe())
        self.assertTrue(r.stdout.endswith("rc=0\n"), r.describe())

    def test_version_without_release_notes_member(self):
        def drop(members):
            members.remove(pkgbuilder.find(members, "Version.txt"))

        pkg, _ = self.package("NoNotes_1.0.BIN", drop)
        r = self.h.run(pkg, ["-v", "-q"])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertEqual(r.stdout, f"Version.txt File not found in archive {r.pkg_path}\n")
        self.assertIn("Version File not found inside the Zelp", self.support_log(r, "NoNotes_1.0"))


if __name__ == "__main__":
    unittest.main()
