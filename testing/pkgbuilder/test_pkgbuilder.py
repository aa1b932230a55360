"""Self-test of the package builder: archives it writes are read by unzip,
bsdtar and Python's zipfile; a prefixed file keeps its prefix and its
members; the broken variants are broken in the intended way."""

import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pkgbuilder  # noqa: E402
import zipwriter  # noqa: E402
from zipwriter import Member  # noqa: E402

SOURCE_DIR = Path(os.environ.get("CORVANE_SOURCE_DIR", HERE.parent.parent))
DEMO = SOURCE_DIR / "testing" / "fixtures" / "demo"
PREFIX_PROGRAM = "/usr/bin/true"   # any ELF file stands in for the package program


def run(*cmd, **kw):
    return subprocess.run(list(cmd), capture_output=True, **kw)


class Base(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="pkgbuilder-test-")
        self.tmp = Path(self._tmp.name)
        self.prefix = Path(PREFIX_PROGRAM).read_bytes()

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, members, name="pkg.BIN", **options):
        return pkgbuilder.write_package(PREFIX_PROGRAM, members, self.tmp / name, **options)

    @staticmethod
    def sample(method):
        blob = bytes((i * 7 + i // 13) & 0xFF for i in range(70000))
        return [
            Member("payload/", b"", zipwriter.STORED),
            Member("Version.txt", b"Release notes\nline two\n" * 50, method),
            Member("payload/image.img", blob, method),
            Member("empty.txt", b"", method),
            Member("l64/Runvex.bin", b"\x7fELF" + blob[:999], method, mode=0o755),
        ]


class RoundTrip(Base):
    def test_every_method_round_trips_behind_a_prefix(self):
        for name, method in (("stored", 0), ("deflate", 8), ("bzip2", 12), ("zstd", 93)):
            with self.subTest(method=name):
                members = self.sample(method)
                pkg = self.write(members, f"{name}.BIN")
                data = pkg.read_bytes()
                self.assertEqual(data[:len(self.prefix)], self.prefix)
                self.assertEqual(os.stat(pkg).st_mode & 0o777, 0o755)
                listing = run("bsdtar", "-tf", str(pkg))
                self.assertEqual(listing.returncode, 0, listing.stderr)
                self.assertEqual(listing.stdout.decode().split(),
                                 [m.name for m in members])
                for m in members[1:]:
                    out = run("bsdtar", "-xOf", str(pkg), m.name)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    self.assertEqual(out.stdout, m.data, m.name)
                if method != zipwriter.ZSTD:      # unzip 6.0 has no Zstandard
                    test = run("unzip", "-t", str(pkg))
                    # offsets already count from the start of the whole file,
                    # so unzip has nothing to warn about the prefix
                    self.assertEqual(test.returncode, 0, test.stdout)
                    self.assertIn(b"No errors detected", test.stdout)
                    self.assertNotIn(b"extra bytes", test.stdout + test.stderr)
                    with zipfile.ZipFile(pkg) as zf:
                        self.assertIsNone(zf.testzip())
                        for m in members:
                            info = zf.getinfo(m.name)
                            # offsets count from the start of the whole file
                            self.assertGreaterEqual(info.header_offset, len(self.prefix))
                            self.assertEqual(zf.read(m.name), m.data)

    def test_modes_unix_and_msdos(self):
        members = [
            Member("dir750/", b"", 0, mode=0o40750),
            Member("exe", b"x", 8, mode=0o100755),
            Member("ro.txt", b"x", 8, create_system=zipwriter.SYSTEM_MSDOS,
                   dos_attr=zipwriter.DOS_READONLY),
            Member("rodir/", b"", 0, create_system=zipwriter.SYSTEM_MSDOS,
                   dos_attr=zipwriter.DOS_READONLY | zipwriter.DOS_DIRECTORY),
            Member("noattr", b"x", 8, external_attr=0),
        ]
        with zipfile.ZipFile(self.write(members)) as zf:
            info = {i.filename: i for i in zf.infolist()}
        self.assertEqual(info["dir750/"].create_system, 3)
        self.assertEqual(info["dir750/"].external_attr >> 16, 0o40750)
        self.assertEqual(info["exe"].external_attr >> 16, 0o100755)
        self.assertEqual(info["ro.txt"].create_system, 0)
        self.assertEqual(info["ro.txt"].external_attr, 0x01)
        self.assertEqual(info["rodir/"].external_attr, 0x11)
        self.assertEqual(info["noattr"].external_attr, 0)


class BrokenVariants(Base):
    def test_flipped_crc_and_data_fail_the_check(self):
        for field in ("flip_crc", "flip_data"):
            with self.subTest(field=field):
                members = self.sample(zipwriter.STORED)
                setattr(members[1], field, True)
                pkg = self.write(members, field + ".BIN")
                test = run("unzip", "-t", str(pkg))
                self.assertNotEqual(test.returncode, 0)
                self.assertIn(b"bad CRC", test.stdout)
                self.assertNotEqual(run("bsdtar", "-xOf", str(pkg), "Version.txt").returncode, 0)

    def test_damage_to_one_package_leaves_the_same_data_whole_in_the_next(self):
        """The same data is compressed once per process: damage done to it
        in one package reaches no other."""
        for field, value in (("flip_data", True), ("truncate_data", 100), ("encrypted", True)):
            with self.subTest(field=field):
                built = {}
                for label in ("whole", "damaged", "whole again"):
                    members = self.sample(zipwriter.DEFLATE)
                    if label == "damaged":
                        setattr(members[2], field, value)
                    pkg = self.write(members, label.replace(" ", "_") + ".BIN")
                    built[label] = run("bsdtar", "-xOf", str(pkg), "payload/image.img")
                self.assertEqual(built["whole"].stdout, members[2].data)
                self.assertNotEqual(built["damaged"].returncode, 0)
                self.assertEqual(built["whole again"].returncode, 0, built["whole again"].stderr)
                self.assertEqual(built["whole again"].stdout, members[2].data)

    def test_unsafe_names_are_written_verbatim(self):
        members = [Member("../x", b"up"), Member("/x", b"root"), Member("ok", b"ok")]
        with zipfile.ZipFile(self.write(members)) as zf:
            self.assertEqual([i.orig_filename for i in zf.infolist()], ["../x", "/x", "ok"])

    def test_archive_damage(self):
        cases = {
            "no_eocd": dict(no_eocd=True),
            "no_cd": dict(no_central_directory=True),
            "tail": dict(truncate_tail=30),
        }
        for label, options in cases.items():
            with self.subTest(label):
                pkg = self.write(self.sample(zipwriter.DEFLATE), label + ".BIN", **options)
                self.assertEqual(pkg.read_bytes()[:len(self.prefix)], self.prefix)
                test = run("unzip", "-t", str(pkg))
                self.assertGreater(test.returncode, 1)
                with self.assertRaises(zipfile.BadZipFile):
                    zipfile.ZipFile(pkg)

    def test_truncated_member_fails_to_extract(self):
        members = self.sample(zipwriter.DEFLATE)
        members[2].truncate_data = 100
        pkg = self.write(members)
        self.assertNotEqual(run("bsdtar", "-xOf", str(pkg), "payload/image.img").returncode, 0)
        self.assertEqual(run("bsdtar", "-xOf", str(pkg), "Version.txt").stdout, members[1].data)

    def test_encrypted_flag_and_unsupported_method(self):
        members = [Member("secret", b"data" * 10, zipwriter.STORED, encrypted=True),
                   Member("lzma", b"data" * 10, 14)]
        pkg = self.write(members)
        with zipfile.ZipFile(pkg) as zf:
            self.assertEqual(zf.getinfo("secret").flag_bits & 1, 1)
            self.assertEqual(zf.getinfo("lzma").compress_type, 14)
        self.assertNotEqual(run("bsdtar", "-xOf", str(pkg), "secret").returncode, 0)
        self.assertNotEqual(run("bsdtar", "-xOf", str(pkg), "lzma").returncode, 0)


class StreamingAndHostile(Base):
    def test_large_payload_files_are_streamed_from_their_source(self):
        tree = self.tmp / "tree"
        (tree / "payload").mkdir(parents=True)
        big = tree / "payload" / "big.img"
        with open(big, "wb") as f:
            for i in range(pkgbuilder.STREAM_ABOVE // zipwriter.PIECE + 3):
                f.write(bytes([i & 0xFF]) * (zipwriter.PIECE // 2 - 1) + os.urandom(zipwriter.PIECE // 2 + 1))
        (tree / "Version.txt").write_text("notes\n")
        for method in ("stored", "deflate", "zstd"):
            with self.subTest(method=method):
                members = pkgbuilder.collect_payload(tree, method=method,
                                                     stream_above=pkgbuilder.STREAM_ABOVE)
                streamed = pkgbuilder.find(members, "payload/big.img")
                self.assertEqual((streamed.source, streamed.data), (big, b""))
                self.assertEqual(pkgbuilder.find(members, "Version.txt").source, None)
                pkg = self.write(members, f"{method}.BIN")
                self.assertEqual(pkg.read_bytes()[:len(self.prefix)], self.prefix)
                out = run("bsdtar", "-xOf", str(pkg), "payload/big.img")
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout, big.read_bytes())
        # damage holds a streamed member's data over more than one piece
        members = pkgbuilder.collect_payload(tree, method="stored", stream_above=0)
        pkgbuilder.find(members, "payload/big.img").truncate_data = zipwriter.PIECE + 10
        pkg = self.write(members, "truncated.BIN").read_bytes()
        with zipfile.ZipFile(self.tmp / "truncated.BIN") as zf:
            info = zf.getinfo("payload/big.img")
        start = info.header_offset + 30 + len(info.filename) + len(info.extra)
        self.assertEqual(pkg[start:start + info.compress_size], big.read_bytes()[:zipwriter.PIECE + 10])

    def test_streamed_members_make_the_archive_held_ones_make(self):
        # The command line streams every file (the documents converted in
        # pieces too); the archive is the one whole members in memory give.
        tree = self.tmp / "tree"
        shutil.copytree(DEMO, tree)
        (tree / "payload" / "multi.img").write_bytes(
            b"".join(bytes([i]) * 40000 + os.urandom(30000) for i in range(50)))
        manifest = (tree / "package.xml").read_text(encoding="utf-8")
        (tree / "package.xml").write_bytes(b"\xfe\xff" + (manifest + "<!-- \u00e9\U0001F600 -->" * 60000)
                                           .encode("utf-16-be"))
        for method in ("stored", "deflate", "bzip2", "zstd"):
            with self.subTest(method=method):
                held = self.write(pkgbuilder.collect_payload(tree, method=method), f"held-{method}.BIN")
                streamed = pkgbuilder.collect_payload(tree, method=method, stream_above=0)
                self.assertIsInstance(pkgbuilder.find(streamed, "package.xml").source, zipwriter.Recoded)
                self.assertEqual(self.write(streamed, f"streamed-{method}.BIN").read_bytes(), held.read_bytes())

    def test_the_command_line_touches_no_fresh_memory_per_payload_file(self):
        # Memory freed after each member and asked for again by the next
        # one is faulted in afresh, page by page: a build of many large
        # files then costs far more than its compression. The pages the
        # command line touches (its minor faults) must not grow with the
        # payload's bytes.
        block = os.urandom(4096) + b"a line of release notes, repeated\n" * 121
        content = block * (zipwriter.PIECE // len(block) + 1)

        def faults(files: int) -> int:
            tree = self.tmp / f"tree{files}"
            (tree / "payload").mkdir(parents=True)
            for i in range(files):
                (tree / "payload" / f"file{i:03d}.bin").write_bytes(content[i:i + zipwriter.PIECE])
            before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
            out = run(sys.executable, str(HERE / "pkgbuilder.py"), "--program", PREFIX_PROGRAM,
                      "--payload", str(tree), "--output", str(self.tmp / f"pkg{files}.BIN"), timeout=120)
            self.assertEqual(out.returncode, 0, out.stderr)
            return resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - before

        few, many = faults(2), faults(34)
        # 256 pages a MiB read into fresh memory; a reused piece takes none
        self.assertLess((many - few) / 32, 32, (few, many))

    def test_declared_size_and_foreign_methods(self):
        data = b"payload data " * 1000
        members = [Member("lying", data, zipwriter.DEFLATE, declare_size=100),
                   Member("lzma", data, zipwriter.LZMA, encode_foreign=True),
                   Member("xz", data, zipwriter.XZ, encode_foreign=True)]
        pkg = self.write(members)
        with zipfile.ZipFile(pkg) as zf:
            self.assertEqual(zf.getinfo("lying").file_size, 100)
            self.assertEqual([zf.getinfo(n).compress_type for n in ("lzma", "xz")], [14, 95])
        # another reader decodes the foreign methods: the data is real
        for name in ("lzma", "xz"):
            out = run("bsdtar", "-xOf", str(pkg), name)
            self.assertEqual((out.returncode, out.stdout), (0, data), out.stderr)


class Utf16AndCli(Base):
    def test_utf16_forms(self):
        src = "\ufeff<?xml version=\"1.0\"?><a>\u00e9</a>".encode("utf-8")
        self.assertEqual(pkgbuilder.to_utf16(src)[:4], b"\xff\xfe<\x00")
        self.assertEqual(pkgbuilder.to_utf16(src, big_endian=True)[:4], b"\xfe\xff\x00<")
        self.assertEqual(pkgbuilder.to_utf16(src, bom=False)[:2], b"<\x00")
        already = b"\xfe\xff" + "<a/>".encode("utf-16-be")   # a laid-out file again
        self.assertEqual(pkgbuilder.to_utf16(already, big_endian=True), already)
        self.assertEqual(pkgbuilder.to_utf16(already, bom=False), "<a/>".encode("utf-16-le"))

    def test_where_a_document_stops_being_text(self):
        # counted after the mark, also beyond the first piece a document is
        # converted in
        for text, at in ((b"<a>\xff</a>", 3), (b"\xef\xbb\xbf<a>\xff", 3),
                         (b"x" * (zipwriter.PIECE - 1) + "\u00e9".encode() + b"\xff", zipwriter.PIECE + 1),
                         (b"\xff\xfe" + b"x\x00" * zipwriter.PIECE + b"\x00", 2 * zipwriter.PIECE)):
            with self.subTest(at=at), self.assertRaisesRegex(ValueError, f" at byte {at}\\)$"):
                pkgbuilder.to_utf16(text)

    def test_cli_builds_the_demo_layout(self):
        engine = self.tmp / "Runvex.bin"
        engine.write_bytes(b"\x7fELF engine")
        engine.chmod(0o755)
        out = self.tmp / "out" / "Demo.BIN"
        stage = self.tmp / "stage"
        res = run(sys.executable, str(HERE / "pkgbuilder.py"), "--program", PREFIX_PROGRAM,
                  "--payload", str(DEMO), "--add", f"{engine}=l64/Runvex.bin",
                  "--member-method", "payload/*=bzip2", "--stage-dir", str(stage),
                  "--output", str(out))
        self.assertEqual(res.returncode, 0, res.stderr)
        with zipfile.ZipFile(out) as zf:
            names = zf.namelist()
            self.assertEqual(names[:5], ["package.xml", "config.xml", "RVXConfig.xml",
                                         "Version.txt", "l64/"])
            self.assertIn("l64/Runvex.bin", names)
            self.assertEqual(zf.getinfo("l64/Runvex.bin").external_attr >> 16, 0o100755)
            self.assertEqual(zf.getinfo("payload/demo_backplane_1.2.0.img").compress_type, 12)
            manifest = zf.read("package.xml")
            self.assertEqual(manifest[:2], b"\xff\xfe")
            self.assertIn("<SoftwareComponent", manifest.decode("utf-16"))
            self.assertEqual(zf.read("config.xml")[:2], b"\xff\xfe")
            self.assertEqual(zf.read("RVXConfig.xml")[:5], b"<?xml")
        self.assertEqual((stage / "l64" / "Runvex.bin").read_bytes(), b"\x7fELF engine")
        self.assertEqual((stage / "package.xml").read_bytes()[:2], b"\xff\xfe")

    def test_cli_broken_options(self):
        out = self.tmp / "bad.BIN"
        res = run(sys.executable, str(HERE / "pkgbuilder.py"), "--program", PREFIX_PROGRAM,
                  "--payload", str(DEMO), "--output", str(out), "--flip-crc", "Version.txt",
                  "--raw-member-first", "../x=escape", "--raw-member", "/x=root",
                  "--dos-attr", "payload/*=0x01", "--encrypted", "Version.txt")
        self.assertEqual(res.returncode, 0, res.stderr)
        with zipfile.ZipFile(out) as zf:
            infos = zf.infolist()
            self.assertEqual(infos[0].orig_filename, "../x")
            self.assertEqual(infos[-1].orig_filename, "/x")
            img = zf.getinfo("payload/demo_backplane_1.2.0.img")
            self.assertEqual((img.create_system, img.external_attr), (0, 1))
            version = zf.getinfo("Version.txt")
            self.assertEqual(version.flag_bits & 1, 1)
            self.assertEqual(version.CRC, zipwriter.zlib.crc32(
                (DEMO / "Version.txt").read_bytes()) ^ 0xFF)
        missing = run(sys.executable, str(HERE / "pkgbuilder.py"), "--program", PREFIX_PROGRAM,
                      "--payload", str(DEMO), "--output", str(out), "--flip-crc", "nope")
        self.assertEqual(missing.returncode, 1)
        self.assertIn(b"nope", missing.stderr)

    def test_cli_help_shows_a_makers_options_and_the_test_variants_apart(self):
        maker = run(sys.executable, str(HERE / "pkgbuilder.py"), "--help")
        variants = run(sys.executable, str(HERE / "pkgbuilder.py"), "--help-test-variants")
        self.assertEqual((maker.returncode, variants.returncode), (0, 0))
        for option in (b"--program", b"--payload", b"--add", b"--method", b"--member-method"):
            self.assertIn(option, maker.stdout)
        for option in (b"--flip-crc", b"--raw-member", b"--no-eocd", b"--utf16-be", b"--dos-attr"):
            self.assertNotIn(option, maker.stdout)
            self.assertIn(option, variants.stdout)

    def test_cli_bad_input_ends_in_one_line(self):
        engine = self.tmp / "Runvex.bin"
        engine.write_bytes(b"\x7fELF engine")
        not_text = self.tmp / "not_text"
        not_text.mkdir()
        (not_text / "package.xml").write_bytes(b"<SoftwareComponent>\xff</SoftwareComponent>")
        # (arguments besides --output, text the one line names)
        cases = {
            "missing payload folder": (["--payload", str(self.tmp / "nothere")], "nothere"),
            "missing program": (["--program", str(self.tmp / "noprogram"), "--payload", str(DEMO)], "noprogram"),
            "program is a folder": (["--program", str(self.tmp), "--payload", str(DEMO)], str(self.tmp)),
            "missing added file": (["--payload", str(DEMO), "--add", f"{self.tmp / 'nolib.so'}=l64/x.so"],
                                   "nolib.so"),
            "added file without a member name": (["--payload", str(DEMO), "--add", str(engine)], "LEFT=RIGHT"),
            "mode not octal": (["--payload", str(DEMO), "--mode", "payload/*=9x"], "9x"),
            "unknown method": (["--payload", str(DEMO), "--method", "lzx"], "lzx"),
            "document that is not text": (["--payload", str(not_text)], "package.xml"),
            "damage to a member that is not there": (["--payload", str(DEMO), "--flip-crc", "nope"], "nope"),
        }
        for label, (args, named) in cases.items():
            with self.subTest(label):
                if "--program" not in args:
                    args = ["--program", PREFIX_PROGRAM] + args
                res = run(sys.executable, str(HERE / "pkgbuilder.py"), *args, "--output", str(self.tmp / "o.BIN"),
                          text=True)
                self.assertEqual(res.returncode, 1, res.stderr)
                self.assertEqual(len(res.stderr.splitlines()), 1, res.stderr)
                self.assertTrue(res.stderr.startswith("pkgbuilder: "), res.stderr)
                self.assertIn(named, res.stderr)
                self.assertEqual(sorted(self.tmp.glob("o.BIN*")), [])

    def test_member_names_the_package_program_refuses(self):
        # The builder refuses, on its command line and in collect_payload,
        # every member name the package program would not extract (the
        # package checker refuses them by the same rule), and writes nothing.
        engine = self.tmp / "Runvex.bin"
        engine.write_bytes(b"\x7fELF engine")
        refused = {
            "../Version.txt": 'its ".." climbs above the extraction folder',
            "/abs.txt": 'it begins with "/"',
            "payload/../../x.txt": 'its ".." climbs above the extraction folder',
            "payload/..": "it names the extraction folder itself, not a file below it",
        }
        for name, why in refused.items():
            with self.subTest(name):
                res = run(sys.executable, str(HERE / "pkgbuilder.py"), "--program", PREFIX_PROGRAM, "--payload",
                          str(DEMO), "--add", f"{engine}={name}", "--output", str(self.tmp / "o.BIN"), text=True)
                self.assertEqual(res.returncode, 1, res.stderr)
                self.assertEqual(res.stderr.splitlines(), [
                    f"pkgbuilder: member name {name!r}: the package program would not extract it "
                    f"(invalid Zip archive: Invalid file path: {why})"])
                self.assertEqual(sorted(self.tmp.glob("o.BIN*")), [])
                with self.assertRaisesRegex(ValueError, "Invalid file path"):
                    pkgbuilder.collect_payload(DEMO, extra={name: engine})
        # Names that stay below the top are the package program's to take,
        # written in the normal form it gives them: a file added as
        # "./l64/x" replaces the tree's "l64/x".
        members = pkgbuilder.collect_payload(DEMO, extra={"payload/docs/../notes.txt": engine,
                                                          "./l64//Runvex.bin": engine, "./Version.txt": engine})
        names = [m.name for m in members]
        self.assertEqual(sorted(n for n in names if n.endswith(("notes.txt", "Runvex.bin", "Version.txt"))),
                         ["Version.txt", "l64/Runvex.bin", "payload/notes.txt"])
        self.assertEqual(pkgbuilder.find(members, "Version.txt").data, engine.read_bytes())
        self.assertEqual(len(names), len(set(names)), names)

    def test_entries_that_are_neither_file_nor_folder_stop_the_build_naming_them(self):
        # A FIFO or a socket in the payload folder (or given to --add, where
        # reading a FIFO would wait for a writer) is named, with its kind,
        # and nothing is written.
        def make_socket(path):
            with socket.socket(socket.AF_UNIX) as listener:
                listener.bind(str(path))

        # (name, made by, given to --add, kind named)
        cases = {
            "fifo": ("payload/pipe", os.mkfifo, False, "a FIFO (named pipe)"),
            "socket": ("payload/control.sock", make_socket, False, "a socket"),
            "added-fifo": ("added-pipe", os.mkfifo, True, "a FIFO (named pipe)"),
        }
        for label, (name, make, added, kind) in cases.items():
            with self.subTest(label):
                payload = self.tmp / label
                shutil.copytree(DEMO, payload)
                path = (self.tmp if added else payload) / name
                make(path)
                args = ["--add", f"{path}=l64/libx.so"] if added else []
                res = run(sys.executable, str(HERE / "pkgbuilder.py"), "--program", PREFIX_PROGRAM,
                          "--payload", str(payload), *args, "--output", str(self.tmp / "o.BIN"),
                          text=True, timeout=60)
                self.assertEqual(res.returncode, 1, res.stderr)
                self.assertEqual(res.stderr.splitlines(), [f"pkgbuilder: {path}: {kind}, neither a file nor a folder"])
                self.assertEqual(sorted(self.tmp.glob("o.BIN*")), [])

    def test_linked_payload_folders_are_followed(self):
        # A folder of the payload that is a symbolic link (firmware linked
        # from a build tree) goes in with its files; a link that leads back
        # into a folder it lies in, or nowhere, is refused naming it.
        firmware = self.tmp / "firmware"
        firmware.mkdir()
        (firmware / "fw.img").write_bytes(b"image")
        payload = self.tmp / "payload-tree"
        shutil.copytree(DEMO, payload)
        shutil.rmtree(payload / "payload")
        (payload / "payload").symlink_to(firmware)
        names = [m.name for m in pkgbuilder.collect_payload(payload)]
        self.assertIn("payload/fw.img", names)
        self.assertIn("payload/", names)
        refused = {"l64/loop": ("..", "a symbolic link that leads back into a folder it lies in"),
                   "l64/nowhere": (self.tmp / "missing", "No such file or directory")}
        for name, (target, why) in refused.items():
            with self.subTest(name):
                (payload / name).parent.mkdir(exist_ok=True)
                (payload / name).symlink_to(target)
                res = run(sys.executable, str(HERE / "pkgbuilder.py"), "--program", PREFIX_PROGRAM, "--payload",
                          str(payload), "--output", str(self.tmp / "o.BIN"), text=True)
                self.assertEqual(res.returncode, 1, res.stderr)
                self.assertEqual(res.stderr.splitlines(), [f"pkgbuilder: {payload / name}: {why}"])
                self.assertEqual(sorted(self.tmp.glob("o.BIN*")), [])
                (payload / name).unlink()


if __name__ == "__main__":
    unittest.main()
