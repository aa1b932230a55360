"""The checker's rules on a command's x86-64 ELF program (program_start.py)
against the kernel itself: each program of the table is built here with
gcc (an object file, a shared library, a static PIE, the C library and its
loader, programs naming loaders nobody has, an x32 program) and started
with execve as the package program starts a command's program, "./" and
its name, in a scratch folder; what the kernel and the loader make of it
there is the row's, and the checker's verdict on the same file goes with
it. The rows that need no kernel (a file cut short, a glibc version newer
than some servers') are tables of their own."""

import errno
import os
import posixpath
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SRC = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
# Where the programs are started from: the build folder, whose programs run
# (a temporary folder may be mounted noexec).
BIN = Path(os.environ.get("CORVANE_BINARY_DIR", SRC / "build"))
sys.path.insert(0, str(SRC / "modulekit" / "tools"))
sys.path.insert(0, str(SRC / "testing" / "harness"))
import elf_versions  # noqa: E402
import library_rules  # noqa: E402
import script_rules  # noqa: E402
from foreign_elf import with_second_interp, without_nul  # noqa: E402

# A program's bound here (each row ends within milliseconds).
RUN_SECONDS = 10
MAIN = "int main(void) { return 0; }\n"
LIBRARY = "int fan_speed(void) { return 3; }\n"
X32_START = ".globl _start\n_start:\n  mov $60, %eax\n  xor %edi, %edi\n  syscall\n"
# The loader of every supported server, and the C library beside it.
LOADER = "/lib64/ld-linux-x86-64.so.2"
# A program that needs the C library's floor (libm.so.6) and holds the
# texts a second PT_INTERP names in the rows below.
NEEDS_LIBM = ("#include <math.h>\n"
              "__attribute__((used)) static const char texts[] = \"/lib/x86_64-linux-gnu/libc.so.6\\0fan\";\n"
              "int main(int count, char **words) { (void)words; return (int)floor(count * 0.5); }\n")


def started(folder: Path, name: str) -> tuple:
    """What the kernel and the loader make of ./name started in the folder:
    ("errno", name), ("signal", name) or ("status", exit status)."""
    try:
        run = subprocess.run([f"./{name}"], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=RUN_SECONDS)
    except OSError as exc:
        return "errno", errno.errorcode[exc.errno]
    if run.returncode < 0:
        return "signal", signal.Signals(-run.returncode).name
    return "status", run.returncode


def verdict(folder: Path, name: str) -> tuple:
    """The checker's verdict on ./name of the folder: (its line or None,
    its notes)."""
    def find(path):
        path = posixpath.normpath(path)
        return path if not path.startswith("../") and (folder / path).is_file() else None

    def head(member, size):
        with open(folder / member, "rb") as file:
            return file.read(size)

    judge = script_rules._Judge(find, head, library_rules.server_libraries(),
                                lambda path: (folder / posixpath.normpath(path)).is_dir())
    return judge.problem(name), judge.notes


def assertStartsAsJudged(test: unittest.TestCase, folder: Path, name: str, ran: tuple, line) -> None:
    """./name of the folder starts here as ran says (started), and the
    checker's verdict on it is the line (None: valid), without notes."""
    test.assertEqual(started(folder, name), ran)
    problem, notes = verdict(folder, name)
    if line is None:
        test.assertIsNone(problem)
    else:
        test.assertIn(line, problem or "")
    test.assertEqual(notes, [])


class ProgramsAgainstTheKernel(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="program-start-", dir=BIN if BIN.is_dir() else None)
        cls.folder = Path(cls.scratch.name)
        (cls.folder / "main.c").write_text(MAIN)
        (cls.folder / "library.c").write_text(LIBRARY)
        (cls.folder / "x32.S").write_text(X32_START)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def build(self, name, *words):
        built = subprocess.run(["gcc", *words, "-o", name], cwd=self.folder, capture_output=True, text=True,
                               timeout=120)
        self.assertEqual(built.returncode, 0, built.stderr)
        # every file of a package is executable in a run's folder
        (self.folder / name).chmod(0o755)

    def test_each_program_starts_as_the_checker_says(self):
        # label: (how it is made: gcc's words or a file copied; what the
        # kernel and the loader make of it here; what the checker's line
        # says (None: valid))
        self.build("object", "-c", "main.c")
        self.build("library", "-shared", "-fPIC", "library.c")
        self.build("static_pie", "-static-pie", "main.c")
        self.build("program", "main.c")
        self.build("opt_loader", "main.c", "-Wl,--dynamic-linker=/opt/vendor/ld-linux-x86-64.so.2")
        self.build("relative_loader", "main.c", "-Wl,--dynamic-linker=payload/ld-linux-x86-64.so.2")
        self.build("x32", "-mx32", "-nostdlib", "-static", "x32.S")
        libc = Path(LOADER).resolve().parent / "libc.so.6"
        shutil.copy(libc if libc.is_file() else "/lib/x86_64-linux-gnu/libc.so.6", self.folder / "libc")
        shutil.copy(LOADER, self.folder / "loader")
        for name in ("libc", "loader"):
            (self.folder / name).chmod(0o755)
        exec_format = "(\"Exec format error\"), so the command does not start in any run"
        cases = {
            "an object file": ("object", ("errno", "ENOEXEC"),
                               "which is a relocatable object (ET_REL), not a program: the kernel does not start it "
                               + exec_format),
            "a shared library": ("library", ("signal", "SIGSEGV"),
                                 "which is a shared library, not a program: it names no loader (PT_INTERP) and its "
                                 "entry point (0x0) lies in none of its executable segments"),
            "a static PIE": ("static_pie", ("status", 0), None),
            "a program": ("program", ("status", 0), None),
            # the C library starts as a program (it names the loader)
            "the C library": ("libc", ("status", 0), None),
            # the loader starts, and ends saying it was given no program
            "the loader": ("loader", ("status", "any"), None),
            "a loader under /opt": ("opt_loader", ("errno", "ENOENT"),
                                    "which names the loader \"/opt/vendor/ld-linux-x86-64.so.2\" (its PT_INTERP), which "
                                    "no supported server has: the kernel does not start it there (\"No such file or "
                                    "directory\"), so the command does not start in any run"),
            "a loader the package lacks": ("relative_loader", ("errno", "ENOENT"),
                                           "which names the loader \"payload/ld-linux-x86-64.so.2\" (its PT_INTERP), "
                                           "which the kernel looks for from the working folder, the extraction "
                                           "folder, where the package lacks it"),
        }
        for label, (name, ran, line) in cases.items():
            with self.subTest(label):
                kernel = started(self.folder, name)
                self.assertEqual(kernel if ran[1] != "any" else (kernel[0], "any"), ran)
                problem, notes = verdict(self.folder, name)
                if line is None:
                    self.assertIsNone(problem)
                else:
                    self.assertIn(line, problem or "")
                self.assertEqual(notes, [])
        # x32: this machine's kernel may take x32 programs where the
        # servers' do not; the checker's verdict is the servers'.
        problem, _ = verdict(self.folder, "x32")
        self.assertIn("which is an x32 program (ELFCLASS32 with x86-64's machine, the x32 ABI), not an x86-64 "
                      "(64-bit) one: Debian's kernels start x32 programs only when booted with syscall.x32=y, and "
                      "kernels built without x32 never " + exec_format, problem or "")
        self.assertNotIn("x86-64 (32-bit)", problem or "")
        if not Path("/proc/sys/abi/x32").exists() and started(self.folder, "x32") != ("status", 0):
            self.assertEqual(started(self.folder, "x32"), ("errno", "ENOEXEC"))

    def test_a_loader_some_servers_lack_names_them(self):
        # the loader of Debian 12 and 13's /usr/bin/ld.so, which Debian 11 lacks
        self.build("ld_so", "main.c", "-Wl,--dynamic-linker=/usr/bin/ld.so")
        problem, _ = verdict(self.folder, "ld_so")
        self.assertIn("which names the loader \"/usr/bin/ld.so\" (its PT_INTERP), which Debian 11 does not have: the "
                      "kernel does not start it there (\"No such file or directory\"), so the command does not "
                      "start on such a server", problem or "")
        # the servers' own, by any of its paths
        for path in (LOADER, "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", "/usr/lib64/../lib64/ld-linux-x86-64.so.2"):
            with self.subTest(path):
                self.build("named", "main.c", f"-Wl,--dynamic-linker={path}")
                self.assertEqual(verdict(self.folder, "named"), (None, []))


class LoadersTheKernelOrTheLoaderRefuses(unittest.TestCase):
    """A program's loader as the kernel reads its name (the first
    PT_INTERP: 2 to 4096 bytes ending with a NUL) and the loader's file
    (its ELF header), and as the loader takes its own name (the last
    PT_INTERP): each row's program started here, and the checker's verdict
    on the same file."""

    def test_each_loader_is_judged_as_the_kernel_and_the_loader_take_it(self):
        with tempfile.TemporaryDirectory(prefix="program-start-", dir=BIN if BIN.is_dir() else None) as scratch:
            folder = Path(scratch)
            (folder / "main.c").write_text(MAIN)
            (folder / "libm.c").write_text(NEEDS_LIBM)
            for name, words in {"program": ["main.c"], "libm_program": ["libm.c", "-lm"],
                                "carried": ["main.c", "-Wl,--dynamic-linker=payload/ld.so"]}.items():
                built = subprocess.run(["gcc", *words, "-o", name], cwd=folder, capture_output=True, text=True,
                                       timeout=120)
                self.assertEqual(built.returncode, 0, built.stderr)
            program = (folder / "program").read_bytes()
            libm_program = (folder / "libm_program").read_bytes()
            another_machine = bytearray(Path(LOADER).read_bytes())
            struct.pack_into("<H", another_machine, 18, 183)
            exec_format = "the kernel does not start it (\"Exec format error\"), so the command does not start"
            own_name = ("which names the loader \"/lib64/ld-linux-x86-64.so.2\" (its first PT_INTERP) and {} in a "
                        "later one: the kernel starts the first, and the loader takes the last one's name as its own, "
                        "so it takes {}, which the program needs, for itself and never loads it")
            carried = "which names the loader \"payload/ld.so\" (its PT_INTERP), the package's payload/ld.so, which is "
            # label: (the program's bytes, the carried payload/ld.so's
            # bytes (None: none), what starting it here does, the
            # checker's line (None: valid))
            cases = {
                "a loader's name whose last byte is no NUL": (
                    without_nul(program, shorter=False), None, ("errno", "ENOEXEC"),
                    "which names the loader \"/lib64/ld-linux-x86-64.so.2X\" (its PT_INTERP) by bytes that do not end "
                    "with the NUL the kernel asks of the name (its last byte): " + exec_format),
                "a loader's name whose NUL lies outside the segment": (
                    without_nul(program, shorter=True), None, ("errno", "ENOEXEC"),
                    "which names the loader \"/lib64/ld-linux-x86-64.so.2\" (its PT_INTERP) by bytes that do not end "
                    "with the NUL the kernel asks of the name (its last byte): " + exec_format),
                "a second PT_INTERP naming libc.so.6": (
                    with_second_interp(program, b"libc.so.6"), None, ("status", 127),
                    own_name.format("\"libc.so.6\"", "libc.so.6")),
                "a second PT_INTERP naming libm.so.6, which the program needs": (
                    with_second_interp(libm_program, b"libm.so.6"), None, ("status", 127),
                    own_name.format("\"libm.so.6\"", "libm.so.6")),
                "a second PT_INTERP naming the C library by its path, which nothing needs": (
                    with_second_interp(libm_program, b"/lib/x86_64-linux-gnu/libc.so.6"), None, ("status", 0), None),
                "a second PT_INTERP naming a text no library goes by": (
                    with_second_interp(libm_program, b"fan"), None, ("status", 0), None),
                "a carried loader stored as a symbolic link, a file of its text": (
                    (folder / "carried").read_bytes(), LOADER.encode(), ("errno", "EIO"),
                    carried + f"{len(LOADER)} bytes long (\"{LOADER}\"): the kernel reads a loader's ELF header (64 "
                    "bytes) before it starts a program, and does not start it (\"Input/output error\")"),
                "a carried loader that is a script": (
                    (folder / "carried").read_bytes(),
                    b"#!/bin/sh\n# the loader of the fan controller's tools, carried in the package\n"
                    b"exec \"$@\"\n", ("errno", "ELIBBAD"),
                    carried + "no ELF file (it begins \"#!/bin/sh\\x0a# the loader o\"): the kernel reads a "
                    "loader's ELF header (64 bytes) before it starts a program, and does not start it (\"Accessing a "
                    "corrupted shared library\")"),
                "a carried loader of another machine": (
                    (folder / "carried").read_bytes(), bytes(another_machine), ("errno", "ELIBBAD"),
                    carried + "an ELF file of another machine than x86-64: the kernel reads a loader's ELF header (64 "
                    "bytes) before it starts a program, and does not start it (\"Accessing a corrupted shared "
                    "library\")"),
                "a carried loader that is the loader": (
                    (folder / "carried").read_bytes(), Path(LOADER).read_bytes(), ("status", 0), None),
            }
            (folder / "payload").mkdir()
            for label, (data, loader, ran, line) in cases.items():
                with self.subTest(label):
                    (folder / "case").write_bytes(data)
                    (folder / "case").chmod(0o755)
                    if loader is not None:
                        # every file of a package is executable in a run's folder
                        (folder / "payload" / "ld.so").write_bytes(loader)
                        (folder / "payload" / "ld.so").chmod(0o755)
                    assertStartsAsJudged(self, folder, "case", ran, line)


class ServersLibrariesAsInterpreters(unittest.TestCase):
    """A script whose "#!" line names a file of the C library's folders: the
    C library starts as a program (it prints its version and ends with exit
    status 0, whatever it is given), the loader takes the script for a
    program to load and fails. Each script started here, and the checker's
    verdict on it (by the servers' measured programs)."""

    def test_each_script_is_judged_as_its_interpreter_runs_it(self):
        # label: (the "#!" line, what starting it here does, the checker's
        # line (None: valid))
        cases = {
            "the C library": (b"#!/lib/x86_64-linux-gnu/libc.so.6", ("status", 0), None),
            "the C library by its /usr path": (b"#!/usr/lib/x86_64-linux-gnu/libc.so.6", ("status", 0), None),
            "the C library with an argument": (b"#!/lib/x86_64-linux-gnu/libc.so.6 --fan", ("status", 0), None),
            "the loader": (b"#!" + LOADER.encode(), ("status", 127),
                           f"whose \"#!\" line (\"#!{LOADER}\") needs \"{LOADER}\", which Debian 11, Debian 12, "
                           f"Debian 13 do not have"),
        }
        with tempfile.TemporaryDirectory(prefix="program-start-", dir=BIN if BIN.is_dir() else None) as scratch:
            folder = Path(scratch)
            for label, (line, ran, said) in cases.items():
                with self.subTest(label):
                    (folder / "script").write_bytes(line + b"\necho fan controller\n")
                    (folder / "script").chmod(0o755)
                    assertStartsAsJudged(self, folder, "script", ran, said)


class CutShortAndNewerGlibc(unittest.TestCase):

    def test_a_file_cut_short_is_named_by_what_it_lacks(self):
        with tempfile.TemporaryDirectory(prefix="program-start-", dir=BIN if BIN.is_dir() else None) as scratch:
            folder = Path(scratch)
            (folder / "main.c").write_text(MAIN)
            built = subprocess.run(["gcc", "-o", "program", "main.c"], cwd=folder, capture_output=True, text=True,
                                   timeout=120)
            self.assertEqual(built.returncode, 0, built.stderr)
            data = (folder / "program").read_bytes()
        # (where it is cut, what the reason names)
        cases = {
            "within its section headers": (len(data) - 10, ["the file is cut short: it ends at byte "
                                                            f"{len(data) - 10}, before its section headers"]),
            "within its code": (5000, ["the file is cut short: it ends at byte 5000, before the last ",
                                       "bytes of its loaded segment ", "(PT_LOAD, bytes ", "its section headers"]),
        }
        for label, (size, said) in cases.items():
            with self.subTest(label):
                with self.assertRaises(elf_versions.ElfError) as raised:
                    elf_versions.version_needs(data[:size])
                for text in said:
                    self.assertIn(text, str(raised.exception))
                self.assertNotIn("section header ", str(raised.exception))

    def test_a_glibc_version_newer_than_some_servers_names_each(self):
        libraries = library_rules.OLDEST_SERVERS.libraries()
        # version: the servers named after the oldest (glibc 2.28)
        cases = {
            "GLIBC_2.29": None,
            "GLIBC_2.31": None,
            "GLIBC_2.32": ", nor Debian 11 (glibc 2.31)",
            "GLIBC_2.34": ", nor Debian 11 (glibc 2.31)",
            "GLIBC_2.38": ", nor Debian 11 (glibc 2.31), Debian 12 (glibc 2.36)",
            "GLIBC_2.42": ", nor Debian 11 (glibc 2.31), Debian 12 (glibc 2.36), Debian 13 (glibc 2.41)",
        }
        for version, more in cases.items():
            with self.subTest(version):
                need = elf_versions.VersionNeed("libc.so.6", version, ("fan_call",))
                lines = list(library_rules.object_problems("l64/fan_tool", ["libc.so.6"], [need], libraries, {}))
                self.assertEqual(lines, [f"l64/fan_tool needs {version} of libc.so.6 (fan_call@{version}), newer "
                                         f"than glibc 2.28: a server with glibc 2.28 cannot load it{more or ''}"])


if __name__ == "__main__":
    unittest.main()
