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
import elf_versions  # noqa: E402
import library_rules  # noqa: E402
import script_rules  # noqa: E402

# A program's bound here (each row ends within milliseconds).
RUN_SECONDS = 10
MAIN = "int main(void) { return 0; }\n"
LIBRARY = "int fan_speed(void) { return 3; }\n"
X32_START = ".globl _start\n_start:\n  mov $60, %eax\n  xor %edi, %edi\n  syscall\n"
# The loader of every supported server, and the C library beside it.
LOADER = "/lib64/ld-linux-x86-64.so.2"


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
