"""Archives written by other tools, extracted by the payload extraction and by
unzip: the two trees must agree, byte for byte and mode for mode.

The corpus is made at test time by Python's zipfile (stored, deflate at levels
0, 1, 6 and 9, bzip2, and a member name given twice), Info-ZIP zip (-0 to -9,
-fz, streamed to standard output and from standard input, both with data
descriptors), bsdtar's zip writer (deflate, stored, Zip64) and the project's
package builder (deflate, bzip2). Each archive is appended to a program
stand-in, some with their offsets corrected for it (zip -A, the builder,
zipfile in append mode) and some as they are. Their members are zeros,
random bytes padded with 0xFF (a firmware image's shape) and text, at sizes
around every multiple of the extraction's 256 KiB output piece (k x 256 KiB
+ d, k = 1..4, d a sample of -64..64 drawn per archive, d = 21 always among
them: the smallest size that once failed) and a few sizes drawn at random.

The payload extraction runs through extract_probe (the extraction the
package program runs, over each file); unzip extracts the same file. The
extraction masks every mode with 0755 (no set-id bits, no write bits for
group and others), so unzip's modes are compared through that mask.

Set CORVANE_DIFFERENTIAL_SEED to replay another draw of the sizes.
"""

import hashlib
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

import pkgbuilder
import zipwriter

BINARY_DIR = Path(os.environ.get("CORVANE_BINARY_DIR", Path(__file__).resolve().parents[3] / "build"))
PROBE = BINARY_DIR / "cm_selfextractable" / "extract_probe"
SEED = int(os.environ.get("CORVANE_DIFFERENTIAL_SEED", "42"))

KIB = 1024
PIECE = 256 * KIB
PROGRAM = b"\x7fELF\x02\x01\x01" + bytes(range(256)) * 16
TEXT = b"Corvane backplane firmware image block 0x%04x: slot LED map, sensor table, fan curve.\n"
# Modes within the extraction's mask, so that unzip's agree as they are.
MODES = (0o644, 0o755, 0o600, 0o640, 0o700, 0o750)
KINDS = ("zeros", "ffpad", "text")


def data_of(kind: str, size: int, rng: random.Random) -> bytes:
    if kind == "zeros":
        return bytes(size)
    if kind == "ffpad":
        head = rng.randbytes(min(size, rng.randrange(1, 3 * PIECE // 2)))
        return head + b"\xff" * (size - len(head))
    text = b"".join(TEXT % i for i in range(size // len(TEXT % 0) + 1))
    return text[:size]


def lay_out(root: Path, rng: random.Random) -> list:
    """Writes one archive's members below root/payload; returns their
    relative paths."""
    names = []
    deltas = {k: rng.sample(range(-64, 65), 2) for k in range(1, 5)}
    deltas[1].append(21)
    for k, ds in deltas.items():
        for d in ds:
            kind = KINDS[rng.randrange(3)] if (k, d) != (1, 21) else "zeros"
            names.append((f"payload/k{k}/{kind}_{k * PIECE + d}.img", kind, k * PIECE + d))
    for _ in range(2):
        size = rng.randrange(0, 3 * PIECE)
        names.append((f"payload/other/{KINDS[size % 3]}_{size}.bin", KINDS[size % 3], size))
    names.append(("package.xml", "text", 700))
    out = []
    for rel, kind, size in names:
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data_of(kind, size, rng))
        os.chmod(path, MODES[rng.randrange(len(MODES))])
        out.append(rel)
    os.chmod(root / "payload" / "k2", 0o750)
    return out


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def prefixed(archive: bytes, pkg: Path, correct: bool = False) -> Path:
    """The program stand-in followed by the archive; zip -A corrects the
    offsets when asked."""
    pkg.write_bytes(PROGRAM + archive)
    if correct:
        run(["zip", "-q", "-A", str(pkg)])
    return pkg


class Corpus:
    def __init__(self, work: Path):
        self.work = work
        self.packages = []   # (label, path)
        self.index = 0

    def source(self) -> tuple:
        """A fresh source tree with its own sample of sizes."""
        self.index += 1
        rng = random.Random(SEED * 1000 + self.index)
        root = self.work / f"src{self.index}"
        return root, lay_out(root, rng)

    def add(self, label: str, pkg: Path):
        self.packages.append((label, pkg))

    def python_zipfile(self):
        cases = [("stored", zipfile.ZIP_STORED, None), ("deflate0", zipfile.ZIP_DEFLATED, 0),
                 ("deflate1", zipfile.ZIP_DEFLATED, 1), ("deflate6", zipfile.ZIP_DEFLATED, 6),
                 ("deflate9", zipfile.ZIP_DEFLATED, 9), ("bzip2", zipfile.ZIP_BZIP2, 9)]
        for n, (label, method, level) in enumerate(cases):
            root, names = self.source()
            pkg = self.work / f"py-{label}.BIN"
            with open(pkg, "wb") as f:
                f.write(PROGRAM)
            # Append mode counts offsets from the file's start, write mode
            # from the archive's own.
            with open(pkg, "r+b") as f:
                f.seek(0, os.SEEK_END)
                with zipfile.ZipFile(f, "a" if n % 2 else "w", compression=method, compresslevel=level) as z:
                    for rel in names:
                        z.write(root / rel, rel)
            self.add(f"zipfile {label}", pkg)
        # The same name twice: the later member wins.
        pkg = self.work / "py-duplicates.BIN"
        with open(pkg, "wb") as f:
            f.write(PROGRAM)
            with zipfile.ZipFile(f, "w", compression=zipfile.ZIP_DEFLATED) as z:
                import warnings
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    z.writestr(zipfile.ZipInfo("payload/fw.img"), bytes(PIECE + 21))
                    z.writestr("Version.txt", b"1.0\n")
                    info = zipfile.ZipInfo("payload/fw.img")
                    info.external_attr = 0o100640 << 16
                    z.writestr(info, b"second\n" * 1000, zipfile.ZIP_BZIP2)
        self.add("zipfile, a name given twice", pkg)

    def info_zip(self):
        for level in range(10):
            root, _ = self.source()
            out = self.work / f"zip{level}.zip"
            run(["zip", "-q", "-r", f"-{level}", str(out), "payload", "package.xml"], cwd=root)
            self.add(f"zip -{level}" + (" -A" if level % 2 else ""),
                     prefixed(out.read_bytes(), self.work / f"zip{level}.BIN", correct=level % 2 == 1))
        root, _ = self.source()
        out = self.work / "zipfz.zip"
        run(["zip", "-q", "-r", "-fz", str(out), "payload", "package.xml"], cwd=root)
        self.add("zip -fz (Zip64), offsets as they are", prefixed(out.read_bytes(), self.work / "zipfz.BIN"))
        root, _ = self.source()
        streamed = run(["zip", "-q", "-r", "-", "payload", "package.xml"], cwd=root).stdout
        self.add("zip streamed to standard output", prefixed(streamed, self.work / "zipstream.BIN"))
        with open(root / "payload" / "k1" / os.listdir(root / "payload" / "k1")[0], "rb") as member:
            from_stdin = run(["zip", "-q", "-", "-"], stdin=member).stdout
        self.add("zip from standard input", prefixed(from_stdin, self.work / "zipstdin.BIN", correct=True))

    def bsdtar(self):
        for label, options in (("deflate", []), ("stored", ["--options", "zip:compression=store"]),
                               ("Zip64", ["--options", "zip:zip64"])):
            root, _ = self.source()
            out = self.work / f"bsdtar-{label}.zip"
            run(["bsdtar", "--format", "zip", *options, "-cf", str(out), "payload", "package.xml"], cwd=root)
            self.add(f"bsdtar {label}", prefixed(out.read_bytes(), self.work / f"bsdtar-{label}.BIN"))

    def builder(self):
        program = self.work / "program"
        program.write_bytes(PROGRAM)
        for method in ("deflate", "bzip2"):
            root, _ = self.source()
            members = pkgbuilder.collect_payload(root, method=method, utf16_names=())
            pkg = pkgbuilder.write_package(program, members, self.work / f"builder-{method}.BIN")
            self.add(f"package builder {method}", pkg)


def tree(root: Path) -> dict:
    """relative path -> (kind, mode, digest)"""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            st = path.lstat()
            rel = path.relative_to(root).as_posix()
            if stat.S_ISDIR(st.st_mode):
                out[rel] = ("folder", st.st_mode & 0o7777, None)
            else:
                digest = hashlib.sha256(path.read_bytes()).hexdigest() if stat.S_ISREG(st.st_mode) else None
                out[rel] = ("file" if stat.S_ISREG(st.st_mode) else "other", st.st_mode & 0o7777, digest)
    return out


class ExtractionAgreesWithUnzip(unittest.TestCase):
    def test_other_tools_archives(self):
        self.assertTrue(PROBE.is_file(), f"{PROBE} missing: build first")
        with tempfile.TemporaryDirectory(prefix="extract-differential-") as tmp:
            work = Path(tmp)
            corpus = Corpus(work)
            corpus.python_zipfile()
            corpus.info_zip()
            corpus.bsdtar()
            corpus.builder()

            ours = [work / f"ours{i}" for i in range(len(corpus.packages))]
            for folder in ours:
                folder.mkdir()
            args = [str(PROBE)]
            for (_, pkg), folder in zip(corpus.packages, ours):
                args += [str(pkg), str(folder)]
            probe = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            statuses = probe.stdout.splitlines()
            self.assertEqual(len(statuses), len(corpus.packages), probe.stdout)

            old_mask = os.umask(0o022)
            try:
                for i, ((label, pkg), status) in enumerate(zip(corpus.packages, statuses)):
                    with self.subTest(label):
                        self.assertEqual(status, "Success", f"{label} (seed {SEED})")
                        reference = work / f"unzip{i}"
                        r = subprocess.run(["unzip", "-o", "-qq", str(pkg), "-d", str(reference)],
                                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                        # 1: warnings only (the program before the archive)
                        self.assertLessEqual(r.returncode, 1, r.stdout)
                        expected = {rel: (kind, mode & 0o755, digest)
                                    for rel, (kind, mode, digest) in tree(reference).items()}
                        got = tree(ours[i])
                        self.assertEqual(sorted(got), sorted(expected), f"{label}: other paths (seed {SEED})")
                        for rel in expected:
                            self.assertEqual(got[rel], expected[rel], f"{label}: {rel} (seed {SEED})")
                        shutil.rmtree(reference)
                        shutil.rmtree(ours[i])
            finally:
                os.umask(old_mask)


if __name__ == "__main__":
    unittest.main()
