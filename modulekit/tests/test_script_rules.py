"""The checker's rules on the programs a package's commands start
(script_rules.py) against the kernel itself: each first line of a table is
written as a tiny script (with the files it names) into a scratch folder
and started with execve as the package program starts a command's program,
"./" and its name, in that folder; the kernel's and the interpreter's answer
there is the row's, and the checker's verdict on the same files goes with
it: valid where the script starts and ends with exit status 0, refused
(with the kernel's or the interpreter's answer) where it does not. The
rules that need no kernel (the ELF header's machine and class, the lines a
shell reads, the words env takes) have tables of their own."""

import contextlib
import errno
import io
import os
import posixpath
import signal
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

SRC = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
# Where the scripts are started from: the build folder, whose programs run
# (a temporary folder may be mounted noexec).
BIN = Path(os.environ.get("CORVANE_BINARY_DIR", SRC / "build"))
sys.path.insert(0, str(SRC / "modulekit" / "tools"))
sys.path.insert(0, str(SRC / "testing" / "harness"))
import library_rules  # noqa: E402
import program_reading  # noqa: E402
import interpreter_questions  # noqa: E402
import script_rules  # noqa: E402
from foreign_elf import EM_AARCH64, I386_LOADER, elf32_program, elf64_header  # noqa: E402

# A folder among a table's files.
FOLDER = None
# How long a started script may take before it counts as never ending (the
# rows that end take milliseconds; one that never ends is ended here).
ENDLESS_SECONDS = 3
# A loader path of the 32-bit loader's length that leads nowhere.
ABSENT_LOADER = b"/nonexistent/ld.so"
# The body below every script's first line.
BODY = b"exit 0\n"


def nested(count: int) -> dict:
    """A chain of count scripts, each the interpreter of the one before it,
    the last one's /bin/sh: s0 (started) to s<count-1>."""
    files = {f"s{i}": f"#!./s{i + 1}\n".encode() + BODY for i in range(count - 1)}
    files[f"s{count - 1}"] = b"#!/bin/sh\n" + BODY
    return files


def as_on_servers(files: dict) -> dict:
    """The files as a server's kernel starts them: a program that names the
    32-bit loader, which no server has, names a path that leads nowhere
    where this machine has that loader (libc6-i386, as gcc-multilib brings
    it): the kernel's answer is then the one it gives without the loader."""
    if not os.path.exists(I386_LOADER):
        return files
    assert not os.path.exists(ABSENT_LOADER) and len(ABSENT_LOADER) == len(I386_LOADER)
    return {name: data.replace(I386_LOADER + b"\0", ABSENT_LOADER + b"\0") if isinstance(data, bytes) else data
            for name, data in files.items()}


def scratch_folder() -> tempfile.TemporaryDirectory:
    """A new folder whose scripts the kernel starts: in the build folder."""
    return tempfile.TemporaryDirectory(prefix="script-rules-", dir=BIN if BIN.is_dir() else None)


def lay_out(folder: Path, files: dict) -> None:
    for name, data in files.items():
        path = folder / name
        if data is FOLDER:
            path.mkdir(exist_ok=True)
            continue
        path.write_bytes(data)
        # every file of a package is executable in a run's folder
        path.chmod(0o755)


def started(folder: Path, words: tuple = ()) -> tuple:
    """What the kernel and the interpreter make of ./s0 started in the
    folder (with the command's words after its name): ("errno", name),
    ("status", exit status, what it printed on standard error) or
    ("endless",)."""
    try:
        run = subprocess.run(["./s0", *words], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=ENDLESS_SECONDS, env={"PATH": script_rules.RUN_PATH})
    except OSError as exc:
        return "errno", errno.errorcode[exc.errno]
    except subprocess.TimeoutExpired:
        return ("endless",)
    return "status", run.returncode, run.stderr.decode("utf-8", "replace")


def verdict(folder: Path, servers, words: tuple = ()) -> tuple:
    """The checker's verdict on ./s0 of the folder, started with the
    command's words after its name: (its line or None, its notes)."""
    def find(name):
        path = posixpath.normpath(name)
        return path if not path.startswith("../") and (folder / path).is_file() else None

    def head(member, size=script_rules.KERNEL_READ):
        with open(folder / member, "rb") as file:
            return file.read(size)

    judge = script_rules._Judge(find, head, servers, lambda name: (folder / posixpath.normpath(name)).is_dir(),
                                *((words,) if words else ()))
    return judge.problem("s0"), judge.notes


class FirstLinesAgainstTheKernel(unittest.TestCase):

    def test_each_first_line_starts_as_the_checker_says(self):
        # label: (the files, s0 the started one; what the kernel and the
        # interpreter make of it here (None: it ends with exit status 0;
        # an errno name; "endless"; an exit status); what the checker's
        # line says (None: valid))
        servers = library_rules.server_libraries()
        cases = {
            "a shell script": ({"s0": b"#!/bin/sh\n" + BODY}, None, None),
            "an argument": ({"s0": b"#!/bin/sh -e\n" + BODY}, None, None),
            "a blank before the name": ({"s0": b"#! /bin/sh\n" + BODY}, None, None),
            "bash": ({"s0": b"#!/bin/bash -e\n" + BODY}, None, None),
            "perl": ({"s0": b"#!/usr/bin/perl -w\n" + BODY}, None, None),
            "env bash": ({"s0": b"#!/usr/bin/env bash\n" + BODY}, None, None),
            "env -S with words": ({"s0": b"#!/usr/bin/env -S bash -e\n" + BODY}, None, None),
            "env -S -i sh": ({"s0": b"#!/usr/bin/env -S -i sh\n" + BODY}, None, None),
            "a path through ..": ({"s0": b"#!/usr/../bin/sh\n" + BODY}, None, None),
            "a line of 300 bytes": ({"s0": b"#!/bin/sh" + b" " * 290 + b"-e\n" + BODY}, None, None),
            "five nested scripts": (nested(5), None, None),
            "six nested scripts": (nested(6), "ELOOP", "deeper than the kernel starts"),
            "two option words for sh": ({"s0": b"#!/bin/sh -e -u\n" + BODY}, 2,
                                        "gives \"/bin/sh\" the argument \"-e -u\""),
            "two option words for bash": ({"s0": b"#!/bin/bash -e -u\n" + BODY}, 1,
                                          "gives \"/bin/bash\" the argument \"-e -u\""),
            "two words for sh, no option": ({"s0": b"#!/bin/sh fan tool\n" + BODY}, 2,
                                            "which it takes as the name of the script to read"),
            "CRLF below an LF #! line": ({"s0": b"#!/bin/sh\nset -e\r\nexit 0\r\n"}, 2,
                                         "whose line 2 (\"set -e\\r\") ends in a carriage return"),
            # what a script's shell makes of lines with a carriage return
            # or a byte-order mark: refused where the shell fails on them,
            # noted where it goes on
            "set -e with CR under bash": ({"s0": b"#!/usr/bin/env bash\nset -e\r\necho fan\nexit 0\n"}, None,
                                          "this machine's bash answers \"<script>: line 2: set: -\\r: invalid option\" "
                                          "and goes on"),
            "CRLF in a here-document": ({"s0": b"#!/bin/sh\ncat <<EOF >/dev/null\nfan\r\nset -e\r\nEOF\nexit 0\n"},
                                        None, "whose line 3 (\"fan\\r\") ends in a carriage return within a "
                                              "here-document's or a quoted string's data"),
            "CRLF in a quoted string": ({"s0": b"#!/bin/sh\necho \"fan\r\nset -e\r\n\" >/dev/null\nexit 0\n"}, None,
                                        "whose line 2 (\"echo \"fan\\r\") ends in a carriage return within a "
                                        "here-document's or a quoted string's data"),
            "exit 0 with CR under sh": ({"s0": b"#!/bin/sh\nexit 0\r\n"}, None,
                                        "whose line 2 (\"exit 0\\r\") ends in a carriage return"),
            "exit 0 with CR under bash": ({"s0": b"#!/bin/bash\nexit 0\r\n"}, 2,
                                          "answers \"<script>: line 2: exit: 0\\r: numeric argument required\" and "
                                          "ends with a failure; the script's last command"),
            "a lone CR line": ({"s0": b"#!/bin/sh\n\r\nexit 0\n"}, None,
                               "this machine's /bin/sh answers \"<script>: 2: \\r: not found\" and goes on"),
            "a lone CR line last": ({"s0": b"#!/bin/sh\nexit_code=0\n\r\n"}, 127, "\\r: not found\" and ends with a "
                                                                             "failure; the script's last command"),
            "a lone CR line under sh -e": ({"s0": b"#!/bin/sh -e\n\r\nexit 0\n"}, 127,
                                           "\\r: not found\" and ends with a failure; the shell ends the script there"),
            "CRLF in an if": ({"s0": b"#!/bin/sh\nif true; then\r\n  exit 0\r\nfi\r\n"}, 2,
                              "answers \"<script>: 5: Syntax error: end of file unexpected (expecting \"then\")\""),
            "a byte-order mark opening line 2": ({"s0": b"#!/bin/sh\n\xef\xbb\xbfecho fan\nexit 0\n"}, None,
                                                 "answers \"<script>: 2: \\ufeffecho: not found\" and goes on"),
            "a NUL byte on line 2 under bash": ({"s0": b"#!/bin/bash\necho fan\0\nexit 0\n"}, (126, 0),
                                                "bash 5.2 (Debian 12 and 13) takes the first two lines"),
            "an archive after a script": ({"s0": b"#!/bin/sh\nexit 0\r\n" + b"\0\x01(\r\n" * 4}, None,
                                          "whose line 2 (\"exit 0\\r\")"),
            "two option words for rbash": ({"s0": b"#!/bin/rbash -e -u\n" + BODY}, 1,
                                           "this machine's /bin/rbash answers \"/bin/rbash: - : invalid option\""),
            "two option words for awk": ({"s0": b"#!/usr/bin/awk -v x=1 -f\nBEGIN { exit 0 }\n"}, 2,
                                         "this machine's /usr/bin/awk answers \"awk: "),
            "two option words for python3": ({"s0": b"#!/usr/bin/python3 -u -E\nprint()\n"}, 2,
                                             "this machine's /usr/bin/python3 answers \"Unknown option: - \""),
            "perl started again by a wrapper": ({"s0": b"#!./wrap\nprint 1;\n", "wrap": b"#!/bin/sh\nexec perl \"$@\"\n"},
                                                "endless", "starts the program it names in its place, the wrapper "
                                                           "again, so the command never ends"),
            "perl started by a wrapper named for it": ({"s0": b"#!./runperl\nexit 0;\n",
                                                        "runperl": b"#!/bin/sh\nexec perl \"$@\"\n"}, None, None),
            "CRLF below, sh found by env": ({"s0": b"#!/usr/bin/env sh\nset -e\r\nexit 0\r\n"}, 2,
                                            "whose line 2 (\"set -e\\r\") ends in a carriage return"),
            "a CR after a #! argument": ({"s0": b"#!/bin/sh -e\r\n" + BODY}, 2,
                                         "the kernel starts \"/bin/sh\" with the argument \"-e\\r\""),
            "CRLF line ends": ({"s0": b"#!/bin/sh\r\n" + BODY}, "ENOENT", "\"/bin/sh\\r\", and no server has"),
            "#! alone": ({"s0": b"#!"}, "EACCES", "names no interpreter: the kernel does not start it "
                                                  "(\"Permission denied\")"),
            "#! and a newline": ({"s0": b"#!\n" + BODY}, "ENOEXEC",
                                 "names no interpreter: the kernel does not start it (\"Exec format error\")"),
            "a name longer than the kernel reads": ({"s0": b"#!/" + b"a" * 300 + b"\n"}, "ENOEXEC",
                                                    "does not end within the 256 bytes"),
            "a byte-order mark": ({"s0": b"\xef\xbb\xbf#!/bin/sh\n" + BODY}, "ENOEXEC", "byte-order mark"),
            "no #! line": ({"s0": BODY}, "ENOEXEC", "neither an ELF program nor a script"),
            "env A=1": ({"s0": b"#!/usr/bin/env A=1\n" + BODY}, "endless", "never ends until its time limit"),
            "env with two words": ({"s0": b"#!/usr/bin/env sh -e\n" + BODY}, 127, "as one word"),
            "a folder of the package as the interpreter": ({"s0": b"#!./tools\n" + BODY, "tools": FOLDER},
                                                           "EACCES", "where it is a folder: it does not start it "
                                                                     "(\"Permission denied\")"),
            "a folder of the server as the interpreter": ({"s0": b"#!/usr/bin\n" + BODY}, "EACCES",
                                                          "a folder on every server: the kernel does not start it "
                                                          "(\"Permission denied\")"),
            "an interpreter that is neither ELF nor script": ({"s0": b"#!./tool\n" + BODY, "tool": BODY},
                                                              "ENOEXEC", "the package's tool, which is neither"),
            "an AArch64 program": ({"s0": elf64_header(EM_AARCH64)}, "ENOEXEC",
                                   "an ELF program for AArch64 (64-bit), not for x86-64"),
            "a dynamic 32-bit x86 program": ({"s0": elf32_program(I386_LOADER)}, ("ENOENT", "ENOEXEC"),
                                             "an ELF program for 32-bit x86 (ELFCLASS32) that needs the loader "
                                             "\"/lib/ld-linux.so.2\", which no supported server has"),
            # programs that read no script, as the interpreter
            "cat as the interpreter": ({"s0": b"#!/bin/cat\n" + BODY}, None,
                                       "and cat prints the script and ends with exit status 0"),
            "yes as the interpreter": ({"s0": b"#!/usr/bin/yes\n" + BODY}, "endless", "which yes prints again and "
                                                                                     "again, so the command never ends"),
            "sleep as the interpreter": ({"s0": b"#!/bin/sleep\n" + BODY}, 1, "sleep takes the script's path as a "
                                                                              "time interval"),
            # an alias bash does not expand in a script (no expand_aliases):
            # "{" is never read, its "}" ends the script as -n says
            "an alias of { not expanded": ({"s0": b"#!/bin/bash\nalias begin='{'\nbegin echo x\n}\n"
                                                  b"cat <<EOF >/dev/null\nx\r\nEOF\n"}, 2,
                                           "answers \"<script>: line 4: syntax error near unexpected token `}'\""),
            "an alias of { expanded": ({"s0": b"#!/bin/bash\nshopt -s expand_aliases\nalias begin='{'\nbegin\n"
                                              b"echo x >/dev/null\r\n}\nexit 0\n"}, None,
                                       "whose line 5 (\"echo x >/dev/null\\r\") ends in a carriage return"),
            # a shell that dies reading the script (bash 5.2, as this
            # machine's and Debian 12 and 13's)
            "3,000 nested $( )": ({"s0": b"#!/bin/bash\necho " + b"$(" * 3000 + b":" + b")" * 3000 +
                                         b"\ncat <<EOF >/dev/null\nx\r\nEOF\nexit 0\n"}, -signal.SIGSEGV,
                                  "this machine's /bin/bash ends with SIGSEGV before it answers"),
        }
        for label, (files, ends, line) in cases.items():
            with self.subTest(label), scratch_folder() as scratch:
                folder = Path(scratch)
                lay_out(folder, as_on_servers(files))
                run = started(folder)
                lay_out(folder, files)
                problem, notes = verdict(folder, servers)
                if ends is None:
                    self.assertEqual(run[:2], ("status", 0), run)
                    self.assertIsNone(problem)
                    # a line the script's shell goes on after is noted
                    self.assertEqual(len(notes), line is not None, notes)
                    self.assertIn(line or "", "".join(notes))
                    continue
                self.assertEqual(notes, [])
                if isinstance(ends, int):
                    self.assertEqual(run[:2], ("status", ends), run)
                elif isinstance(ends, tuple):
                    self.assertIn(run[1], ends, run)
                else:
                    self.assertEqual(run[:2] if ends != "endless" else run, (("errno", ends) if ends != "endless"
                                                                            else ("endless",)), run)
                self.assertIn(line, problem or "")
                if run[0] == "errno" and ends != "ENOENT" and isinstance(ends, str):
                    # the reason the line gives is the kernel's
                    self.assertIn(f"(\"{os.strerror(getattr(errno, ends))}\")", problem)

    def test_a_program_that_reads_no_script_gets_the_commands_words(self):
        # label: (the script's "#!" line, the command's words after the
        # script's name, what the kernel and the program make of it (None:
        # exit status 0), what the checker's line says (None: valid, with
        # a note, or the note's part)); the command's other files:
        # "notes.txt"
        servers = library_rules.server_libraries()
        cases = {
            "cat, no words": (b"#!/bin/cat", (), None, None),
            "cat, a word the folder lacks": (b"#!/bin/cat", ("post",), 1,
                                             "cat takes \"post\" as a file to print, which the extraction folder "
                                             "lacks"),
            "cat, a long option it lacks": (b"#!/bin/cat", ("--stage", "post"), 1,
                                            "cat takes \"--stage\" for an option it does not have (\"unrecognized "
                                            "option\", exit status 1)"),
            "cat, a prefix of two long options": (b"#!/bin/cat", ("--num",), 1, "(\"is ambiguous\""),
            "cat, a long option with a value": (b"#!/bin/cat", ("--number=",), 1, "(\"doesn't allow an argument\""),
            "cat, a letter it lacks after a file": (b"#!/bin/cat -n", ("notes.txt", "-x"), 1,
                                                    "cat takes \"-x\" for an option it does not have (\"invalid "
                                                    "option\""),
            "cat, its long options": (b"#!/bin/cat", ("--number", "--sq", "-"), None, None),
            "cat, words after --": (b"#!/bin/cat", ("--", "notes.txt"), None, None),
            "cat, an option after --": (b"#!/bin/cat", ("--", "-n"), 1, "cat takes \"-n\" as a file to print"),
            "cat, --help before a file it lacks": (b"#!/bin/cat", ("post", "--help"), None,
                                                   "cat takes \"--help\", prints its help and ends with exit status 0"),
            "cat, a file of the package": (b"#!/bin/cat", ("notes.txt",), None, None),
            "cat -n, a file of the package": (b"#!/bin/cat -n", ("notes.txt",), None, None),
            "cat, an option and a word": (b"#!/bin/cat -n", ("x",), 1, "cat takes \"x\" as a file to print"),
            "yes with words": (b"#!/usr/bin/yes", ("x",), "endless", "which yes prints again and again"),
            "sleep with words": (b"#!/bin/sleep", ("5",), 1, "sleep takes the script's path as a time interval"),
        }
        for label, (first, words, ends, line) in cases.items():
            with self.subTest(label), scratch_folder() as scratch:
                folder = Path(scratch)
                lay_out(folder, {"s0": first + b"\n" + BODY, "notes.txt": b"fan\n"})
                run = started(folder, words)
                problem, notes = verdict(folder, servers, words)
                if ends is None:
                    self.assertEqual(run[:2], ("status", 0), run)
                    self.assertIsNone(problem)
                    self.assertIn(line or "cat prints the script and ends with exit status 0", "".join(notes))
                    continue
                self.assertEqual(run[:2] if ends != "endless" else run,
                                 ("status", ends) if ends != "endless" else ("endless",), run)
                self.assertIn(line, problem or "")
                self.assertEqual(notes, [])

    def test_parentheses_deeper_than_debian_11s_bash_reads(self):
        # Debian 11's bash 5.1 ends with SIGSEGV on 20,000 nested "(" and
        # reads 19,000 (measured there; the roots' e2e test runs them);
        # bash 5.2, this machine's, reads both: the checker's verdict is
        # the servers' (label: (how deep, what its line says; None:
        # valid, the data's carriage return noted)).
        servers = library_rules.server_libraries()
        cases = {"20,000 nested ( )": (20_000, "whose parentheses nest 20,000 deep: Debian 11's bash 5.1 ends with "
                                               "SIGSEGV"),
                 "19,000 nested ( )": (19_000, None)}
        for label, (depth, line) in cases.items():
            with self.subTest(label), scratch_folder() as scratch:
                folder = Path(scratch)
                lay_out(folder, {"s0": b"#!/bin/bash\n" + b"(" * depth + b":" + b")" * depth +
                                       b"\ncat <<EOF >/dev/null\nx\r\nEOF\nexit 0\n"})
                problem, notes = verdict(folder, servers)
                if line is None:
                    self.assertIsNone(problem)
                    self.assertIn("within a here-document's or a quoted string's data", "".join(notes))
                else:
                    self.assertIn(line, problem or "")
                    self.assertEqual(notes, [])

    def test_an_interpreters_answer_is_named_as_it_gave_it(self):
        # The answer the checker names for an argument of two words is what
        # the same shell printed when the kernel started the script.
        servers = library_rules.server_libraries()
        for shell in ("/bin/sh", "/bin/bash"):
            with self.subTest(shell), scratch_folder() as scratch:
                folder = Path(scratch)
                lay_out(folder, {"s0": f"#!{shell} -e -u\n".encode() + BODY})
                run = started(folder)
                problem, _ = verdict(folder, servers)
                self.assertEqual(run[0], "status")
                self.assertIn(f"asked so, this machine's {shell} answers \"", problem)
                answer = problem.split(f"this machine's {shell} answers \"", 1)[1].split("\" and ends", 1)[0]
                self.assertIn(answer, run[2])

    def test_a_static_32_bit_program_is_noted(self):
        # Whether it starts is the server's kernel's (IA32 emulation): here
        # it ends with exit status 0 or is refused as of a format the kernel
        # does not take; the checker notes it, and refuses nothing.
        with scratch_folder() as scratch:
            folder = Path(scratch)
            lay_out(folder, {"s0": elf32_program()})
            run = started(folder)
            self.assertIn(run[:2], (("status", 0), ("errno", "ENOEXEC")), run)
            problem, notes = verdict(folder, library_rules.server_libraries())
        self.assertIsNone(problem)
        self.assertEqual(len(notes), 1, notes)
        self.assertIn("a static ELF program for 32-bit x86 (ELFCLASS32, no loader): it starts only where the "
                      "server's kernel takes 32-bit programs", notes[0])


class EveryStartedProgramJudged(unittest.TestCase):

    def test_each_element_a_road_starts(self):
        # A script saved with CRLF line ends, named by each element whose
        # program a road starts (the Startfiles of the --passthrough= roads,
        # the forced update's CliforceToFile Command, an install command),
        # is refused naming that element; named by an element no road
        # starts (kind None), it is not judged.
        servers = library_rules.server_libraries()
        crlf = b"#!/bin/sh\r\nexit 0\r\n"
        cases = {
            "the Inventory Startfile": ("Inventory", "<Startfile>run.sh</Startfile>", "Startfile"),
            "the Execution Startfile": ("Execution", "<Startfile>run.sh -u</Startfile>", "Startfile"),
            "the Execution CliforceToFile Command": (
                "Execution", "<CliforceToFile><Command>run.sh -u</Command><Output>u.xml</Output></CliforceToFile>",
                "Command"),
            "a PostInstall command": ("PostInstall", "<CliToStdout><Command>run.sh</Command></CliToStdout>",
                                      "Command"),
            "the Inventory CliToStdout Command": (
                "Inventory", "<CliToStdout><Command>run.sh -i</Command></CliToStdout>", None),
            "the Execution CliforceToStdout Command": (
                "Execution", "<CliforceToStdout><Command>run.sh -u -f</Command></CliforceToStdout>", None),
            "a PostInstall CliToFile Command": (
                "PostInstall", "<CliToFile><Command>run.sh</Command><Output>p.xml</Output></CliToFile>", None),
        }
        for label, (plugin, element, kind) in cases.items():
            with self.subTest(label):
                rvxconfig = ET.fromstring(f'<RVXConfig><CopyRequired>0</CopyRequired><Plugins><Plugin '
                                          f'description="{plugin}">{element}</Plugin></Plugins></RVXConfig>')
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    ok = script_rules.check_starts("p.BIN", rvxconfig, {"run.sh"},
                                                   lambda member, size: crlf[:size], servers)
                self.assertEqual(ok, kind is None, out.getvalue())
                if kind is None:
                    self.assertNotIn("run.sh", out.getvalue())
                    continue
                self.assertIn(f"p.BIN: RVXConfig.xml Plugin '{plugin}' {kind} names 'run.sh', which begins "
                              f"\"#!/bin/sh\\r\": its \"#!\" line ends in a carriage return", out.getvalue())

    def test_a_commands_words_reach_its_scripts_interpreter(self):
        # The words a Command gives its program after its name are the
        # ones the kernel gives a "#!/bin/cat" script's cat: each command
        # is judged with its own (label: (the PostInstall and PreInstall
        # Commands, the line's part or None: valid, with a note)).
        servers = library_rules.server_libraries()
        cat = b"#!/bin/cat\nexit 0\n"
        cases = {
            "no words": ("run.sh", None),
            "a word the folder lacks": ("run.sh post", "cat takes \"post\" as a file to print"),
            "a file of the package": ("run.sh notes.txt", None),
        }
        for label, (command, line) in cases.items():
            with self.subTest(label):
                rvxconfig = ET.fromstring(f'<RVXConfig><CopyRequired>0</CopyRequired><Plugins><Plugin '
                                          f'description="PostInstall"><CliToStdout><Command>{command}</Command>'
                                          f'</CliToStdout></Plugin></Plugins></RVXConfig>')
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    ok = script_rules.check_starts("p.BIN", rvxconfig, {"run.sh", "notes.txt"},
                                                   lambda member, size: cat[:size], servers)
                self.assertEqual(ok, line is None, out.getvalue())
                self.assertIn(line or "note: RVXConfig.xml Plugin 'PostInstall' Command names 'run.sh', whose "
                                      "\"#!\" line (\"#!/bin/cat\") names \"/bin/cat\", which reads no script",
                              out.getvalue())


    def test_an_empty_command_a_road_starts(self):
        # label: (the plug-in and its element whose Command is empty as the
        # package program reads it, what the line says of the runs)
        cases = {
            "the Inventory CliToFile": (("Inventory", "cli_to_file"), "CliToFile Command as the package program "
                                        "reads it: every run's inventory starts nothing"),
            "the Execution CliToFile": (("Execution", "cli_to_file"), "CliToFile Command as the package program "
                                        "reads it: every update not forced (-f) starts nothing"),
            "the Execution CliforceToFile": (("Execution", "cliforce_to_file"),
                                             "CliforceToFile Command as the package program reads it: every forced "
                                             "update (-f), and every interactive one, starts nothing, finds no "
                                             "document 'update.xml' and fails (\"Failed to open update.xml file\" "
                                             "in its debug log)"),
        }
        for label, ((slot, key), line) in cases.items():
            with self.subTest(label):
                command = {"words": ["Runvex.bin", "-u"], "output": "update.xml", "command": "Runvex.bin -u"}
                plugin = {"startfile": "Runvex.bin", "cli_to_file": command, "cliforce_to_file": command}
                record = {"plugins": {name: dict(plugin) for name in ("Inventory", "Execution")}}
                record["plugins"][slot][key] = {"words": [], "output": "update.xml", "command": ""}
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    self.assertFalse(program_reading.check_started_commands("p.BIN", record))
                self.assertEqual(out.getvalue().count("\n"), 1, out.getvalue())
                self.assertIn(f"p.BIN:RVXConfig.xml: the {slot} plug-in has no {line}", out.getvalue())


class RulesWithoutAKernel(unittest.TestCase):

    def test_elf_machines_and_classes(self):
        # label: (the file's first bytes, the machine shown (None:
        # x86-64's), the loader named)
        x86_64 = elf64_header(62)
        cases = {
            "x86-64": (x86_64, None, None),
            "AArch64": (elf64_header(EM_AARCH64), "AArch64 (64-bit)", None),
            "RISC-V": (elf64_header(243), "RISC-V (64-bit)", None),
            "x86-64 big-endian": (x86_64[:5] + b"\x02" + x86_64[6:18] + b"\x00\x3e" + x86_64[20:],
                                  "x86-64 (64-bit, big-endian)", None),
            "a machine without a name": (elf64_header(0x1234), "e_machine 4660 (64-bit)", None),
            "32-bit x86, dynamic": (elf32_program(I386_LOADER), "32-bit x86", b"/lib/ld-linux.so.2"),
            "32-bit x86, static": (elf32_program(), "32-bit x86", None),
            "32-bit x86, program headers beyond what is read": (elf32_program(I386_LOADER)[:60], "32-bit x86",
                                                                None),
            "a class ELF does not have": (x86_64[:4] + b"\x07" + x86_64[5:],
                                          "no machine the kernel knows (its identification is not ELF's)", None),
        }
        for label, (head, machine, loader) in cases.items():
            with self.subTest(label):
                start = script_rules.elf_start(head)
                self.assertEqual((start.machine, start.interpreter), (machine, loader))

    def test_lines_a_shell_reads_as_commands(self):
        # label: (the script's text, (number, line, last) of each line
        # that begins a command)
        cases = {
            "LF throughout": (b"#!/bin/sh\nset -e\necho x\n", [(2, b"set -e", False), (3, b"echo x", True)]),
            "comments and empty lines": (b"#!/bin/sh\n# fan\r\n\n  # x\necho x\r\n", [(5, b"echo x\r", True)]),
            "a lone carriage return": (b"#!/bin/sh\n\r\necho x\n", [(2, b"\r", False), (3, b"echo x", True)]),
            "a here-document": (b"#!/bin/sh\ncat <<EOF\nset -e\r\nEOF\nexit 0\n",
                                [(2, b"cat <<EOF", False), (5, b"exit 0", True)]),
            "a here-document, tabs stripped, quoted": (b"#!/bin/sh\ncat <<-'E F'\n\tx\n\tE F\nexit\n",
                                                       [(2, b"cat <<-'E F'", False), (5, b"exit", True)]),
            "a here-document saved with CRLF": (b"#!/bin/sh\ncat <<EOF\r\nx\r\nEOF\r\nexit 0\r\n",
                                                [(2, b"cat <<EOF\r", False), (5, b"exit 0\r", True)]),
            "two here-documents on a line": (b"#!/bin/sh\ncat <<A - <<B\na\nA\nb\nB\n:\n",
                                             [(2, b"cat <<A - <<B", False), (7, b":", True)]),
            "a here-string is none": (b"#!/bin/bash\ncat <<<x\n:\n", [(2, b"cat <<<x", False), (3, b":", True)]),
            "a quoted string across lines": (b"#!/bin/sh\necho 'a\r\nb'\necho \"c\\\"\r\nd\"\n:\n",
                                             [(2, b"echo 'a\r", False), (4, b"echo \"c\\\"\r", False),
                                              (6, b":", True)]),
            "a continued line": (b"#!/bin/sh\necho a \\\nb\n:\n", [(2, b"echo a \\", False), (4, b":", True)]),
            "a comment's quote": (b"#!/bin/sh\necho a # it's\n:\n", [(2, b"echo a # it's", False), (3, b":", True)]),
        }
        for label, (script, found) in cases.items():
            with self.subTest(label):
                self.assertEqual(interpreter_questions.command_lines(script), found)

    def test_what_an_interpreters_arguments_may_hold_when_asked(self):
        # label: (the interpreter, the "#!" argument, whether it is asked
        # about: never where it may run code of the maker's)
        cases = {
            "shell options": ("/bin/sh", b"-e -u", True),
            "a shell's -c takes the empty script": ("/bin/bash", b"-ec x", True),
            "awk's variable and program file": ("/usr/bin/awk", b"-v x=1 -f", True),
            "awk program text": ("/usr/bin/awk", b"-f x BEGIN", False),
            "awk program text first": ("/usr/bin/awk", b"BEGIN -f", False),
            "gawk's --source": ("/usr/bin/gawk", b"--source=x -f", False),
            "perl's switches": ("/usr/bin/perl", b"-w -T", True),
            "perl's -e": ("/usr/bin/perl", b"-w -e exec", False),
            "perl's -M": ("/usr/bin/perl5.36.0", b"-w -MPOSIX", False),
            "python's -c": ("/usr/bin/python3", b"-u -c exit", False),
            "python's -m": ("/usr/bin/python3.11", b"-u -m http", False),
            "python's options": ("/usr/bin/python3", b"-u -E", True),
            "a quote": ("/bin/sh", b"-e '", False),
            "an expansion": ("/bin/sh", b"-e $x", False),
            "an interpreter not known": ("/usr/bin/make", b"-s -f", False),
            # options that name a file of code or a folder of modules
            "awk's program file in the word": ("/usr/bin/awk", b"-f/x/p.awk -v", False),
            "awk's -W": ("/usr/bin/awk", b"-W version -f", False),
            "gawk's -E": ("/usr/bin/awk", b"-E -v", False),
            "gawk's -l": ("/usr/bin/gawk", b"-l x -v", False),
            "gawk's -i": ("/usr/bin/gawk", b"-i x -v", False),
            "awk's variable first": ("/usr/bin/awk", b"-v x=1 --exec", True),
            "perl's -I": ("/usr/bin/perl", b"-V -I..", False),
            "python's -W": ("/usr/bin/python3", b"-Wignore::module.X -u", False),
        }
        for label, (path, argument, asked) in cases.items():
            with self.subTest(label):
                kind = interpreter_questions.family(path)
                self.assertEqual(kind is not None and not interpreter_questions.holds_code(kind, argument), asked)

    def test_the_program_env_starts(self):
        # label: (the argument the kernel gives env, the program (None:
        # none), the folders it looks in, what the checker does not read)
        run, default = script_rules.RUN_PATH, script_rules.DEFAULT_PATH
        cases = {
            "a name": ("bash", "bash", run, None),
            "a variable": ("A=1", None, run, None),
            "an option": ("-i", None, run, "the option \"-i\""),
            "-S with words": ("-S bash -e", "bash", run, None),
            "-S with -i": ("-S -i sh", "sh", default, None),
            "-S with a variable": ("-S A=1 sh", "sh", run, None),
            "-S with -u and its word": ("-S -u HOME sh", "sh", run, None),
            "-S with an option it does not read": ("-S --chdir-of-no-kind sh", None, run,
                                                   "the option \"--chdir-of-no-kind\""),
            "-S with quotes": ("-S bash -c 'x'", None, run,
                               "words to split with quotes, escapes, variables or a comment"),
            "-S with nothing": ("-S", None, run, None),
        }
        for label, (argument, program, path, unread) in cases.items():
            with self.subTest(label):
                found = script_rules.env_program(argument)
                self.assertEqual((found.program, found.unread),
                                 (program if unread is None else None, unread))
                if unread is None:
                    self.assertEqual(found.path, path)

    def test_server_paths(self):
        # label: (the path, as the kernel walks it on every server (None:
        # the checker does not know))
        cases = {
            "plain": ("/bin/sh", "/bin/sh"),
            "doubled slashes": ("/usr//bin/env", "/usr/bin/env"),
            "up from /usr": ("/usr/../bin/sh", "/bin/sh"),
            "up from a link": ("/bin/../usr/bin/env", "/usr/usr/bin/env"),
            "up from a folder the checker does not know": ("/opt/x/../bin/sh", None),
        }
        for label, (path, walked) in cases.items():
            with self.subTest(label):
                self.assertEqual(script_rules.server_path(path), walked)


# What a check does in a process of its own (as root, or as an ordinary
# user): the checker's verdict on ./s0 of a folder (argv: the checker's
# tools, the folder), its line then its notes.
CHECK = """
import os, sys
sys.path.insert(0, sys.argv[1])
import library_rules, script_rules
folder = sys.argv[2]
judge = script_rules._Judge(lambda name: name if os.path.isfile(os.path.join(folder, name)) else None,
                            lambda member, size=script_rules.KERNEL_READ: open(os.path.join(folder, member), "rb")
                            .read(size), library_rules.server_libraries())
print(judge.problem("s0") or "")
print("\\n".join(judge.notes))
"""
# The ordinary user a check runs as, and the python both run.
# The seconds of a sleep a script leaves behind, by which a test finds it
# (this run's own: another run's test may be looking for its own).
SLEEP_WORD = str(970_000 + os.getpid() % 10_000)
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
PYTHON = "/usr/bin/python3"
# How long a check may take (its questions take a second or two).
CHECK_SECONDS = 120


def left_behind(word: bytes) -> list[int]:
    """The processes whose command line holds the word."""
    found = []
    for name in os.listdir("/proc"):
        with contextlib.suppress(OSError):
            if name.isdigit() and word in Path(f"/proc/{name}/cmdline").read_bytes().split(b"\0"):
                found.append(int(name))
    return found


class QuestionsRunNothingOfTheMakers(unittest.TestCase):
    """Checking a package never runs it: whatever a script's "#!" argument
    and lines say, no file outside the package is made, no process is left
    behind, checked as root and as an ordinary user, and each verdict is
    the run's."""

    def setUp(self):
        if os.getuid() != 0 or not os.path.exists(PYTHON):
            self.skipTest("needs root (to check as nobody too) and the system's python3")
        # a folder nobody may read and write, outside any package, whose
        # name holds no letter that an option word would take as code
        while True:
            self.outside = Path(tempfile.mkdtemp(prefix="fan-out-"))
            if not set("eE") & set(self.outside.name):
                break
            self.outside.rmdir()
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.outside)])
        self.outside.chmod(0o777)
        self.tools = self.outside / "tools"
        subprocess.run(["cp", "-r", str(SRC / "modulekit" / "tools"), str(self.tools)], check=True)
        # as the kit installs it beside them
        subprocess.run(["cp", str(SRC / "testing" / "pkgbuilder" / "zipwriter.py"), str(self.tools)], check=True)
        subprocess.run(["chmod", "-R", "a+rX", str(self.tools)], check=True)

    def checked(self, folder: Path, user: list) -> tuple[str, str]:
        """The checker's line and notes on ./s0 of the folder, checked by
        the user (a scratch folder of the check's own, in which a perl
        module is planted one folder above its questions' folders)."""
        temporary = self.outside / ("tmp-" + str(len(user)))
        temporary.mkdir(exist_ok=True)
        temporary.chmod(0o777)
        (temporary / "Config.pm").write_text(f"BEGIN {{ open(my $f, '>', '{self.outside}/mark'); }}\npackage Config;\n1;\n")
        run = subprocess.run([*user, PYTHON, "-c", CHECK, str(self.tools), str(folder)], capture_output=True,
                             text=True, timeout=CHECK_SECONDS, env={"PATH": "/usr/bin:/bin", "TMPDIR": str(temporary)})
        self.assertEqual(run.returncode, 0, run.stderr)
        line, _, notes = run.stdout.partition("\n")
        return line, notes

    def test_what_a_maker_wrote_never_runs(self):
        mark = str(self.outside / "mark").encode()
        daemon = b"(setsid sleep " + SLEEP_WORD.encode() + b" &)\n"
        touches = b"touch " + mark + b"\n" + daemon
        program = b"#!/bin/sh\n" + touches
        awk_program = b'BEGIN { system("touch ' + mark + b'") }\n'
        # label: (the files of the package (s0: the one started), the files
        # planted outside it, the words the command gives, the exit status
        # of every run (0: valid), what the checker's line says (None:
        # valid))
        cases = {
            "bash --rcfile with a CR here-document": (
                {"s0": b"#!/bin/bash --rcfile\n" + touches + b"cat <<EOF\nfan\r\nEOF\n"}, {}, ["--stage", "post"], 2,
                "bash takes the next word, the script's path, as the start-up file"),
            "bash --init-file with a CR here-document": (
                {"s0": b"#!/bin/bash --init-file\n" + touches + b"cat <<EOF\nfan\r\nEOF\n"}, {}, ["--stage", "post"],
                2, "bash takes the next word, the script's path, as the start-up file"),
            "env -S bash --rcfile with a CR here-document": (
                {"s0": b"#!/usr/bin/env -S bash --rcfile\n" + touches + b"cat <<EOF\nfan\r\nEOF\n"}, {},
                ["--stage", "post"], 2, "bash takes the next word, the script's path, as the start-up file"),
            "a CR line naming an absolute path outside the package": (
                {"s0": b"#!/bin/sh\n" + str(self.outside).encode() + b"/run\r\nexit 0\n"}, {"run\r": program}, [], 0,
                None),
            "awk -f<file> -v": (
                {"s0": b"#!/usr/bin/awk -f" + str(self.outside).encode() + b"/p.awk -v\nBEGIN { exit 0 }\n"},
                {"p.awk": awk_program, "p.awk -v": awk_program}, [], 2, "every server's awk answers"),
            "perl -V -I.. with a Config.pm above the questions' folders": (
                {"s0": b"#!/usr/bin/perl -w -V -I..\nexit 0;\n"}, {}, [], 0, None),
        }
        for label, (files, planted, words, status, line) in cases.items():
            for user in ([], NOBODY):
                with self.subTest(f"{label}, checked as {'nobody' if user else 'root'}"), scratch_folder() as scratch:
                    folder = Path(scratch)
                    folder.chmod(0o755)
                    lay_out(folder, files)
                    with contextlib.suppress(FileNotFoundError):
                        (self.outside / "mark").unlink()
                    for name, data in planted.items():
                        (self.outside / name).write_bytes(data)
                        (self.outside / name).chmod(0o755)
                    problem, notes = self.checked(folder, user)
                    for name in planted:
                        (self.outside / name).unlink()
                    left = left_behind(SLEEP_WORD.encode())
                    for pid in left:
                        os.kill(pid, signal.SIGKILL)
                    self.assertEqual(left, [])
                    self.assertFalse((self.outside / "mark").exists())
                    # the run as a server's: the planted files are not there
                    run = subprocess.run(["./s0", *words], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                                         timeout=ENDLESS_SECONDS, env={"PATH": script_rules.RUN_PATH})
                    self.assertEqual(run.returncode, status, run.stderr)
                    self.assertIn(line or "", problem)
                    self.assertEqual(problem == "", line is None, problem)

    def test_a_question_cannot_reach_the_machine(self):
        # The room the questions of a check are asked in, one after
        # another: what a shell run there writes and starts stays there
        # and ends with its question, a signal to its group reaches no
        # process of the checker's, and a question that runs out of time
        # ends that room, the next question being asked in a new one.
        if not hasattr(interpreter_questions, "Room"):
            self.fail("questions are asked on the checking machine itself")
        mark = self.outside / "mark"
        scripts = [
            f"touch {mark} 2>/dev/null; (setsid sleep {SLEEP_WORD} &); : > /tmp/left; echo reached >&2; exit 3\n",
            "test -e /tmp/left && exit 4; kill -9 0; exit 5\n",
            f"exec sleep {SLEEP_WORD}\n",
            "exit 6\n",
        ]
        for user in ([], NOBODY):
            with self.subTest("nobody" if user else "root"):
                # (in a session of its own: a room that let the signal
                # through would end this test's group otherwise)
                run = subprocess.run([*user, PYTHON, "-c", ASK, str(self.tools), *scripts], capture_output=True,
                                     text=True, timeout=CHECK_SECONDS,
                                     env={"PATH": "/usr/bin:/bin", "SLEEP_WORD": SLEEP_WORD},
                                     start_new_session=True)
                left = left_behind(SLEEP_WORD.encode())
                for pid in left:
                    os.kill(pid, signal.SIGKILL)
                self.assertEqual(run.returncode, 0, run.stderr)
                # each answer, then the processes of the machine left
                # by its question while the room goes on
                self.assertEqual(run.stdout.split("\n"), [
                    "True 3 reached", "0", "True -9 None", "0", "False 0 None", "0", "True 6 None", "0", ""])
                self.assertEqual(left, [])
                self.assertFalse(mark.exists())

    def test_a_lone_word_that_names_a_file_is_not_run(self):
        # label: (the line, whether it is run in the question)
        (self.outside / "run\r").write_bytes(b"#!/bin/sh\n")
        cases = {
            "a name no program has": (b"fan_tool\r", True),
            "a program of this machine": (b"sh\r", None),
            "an absolute path where a file is": (str(self.outside).encode() + b"/run\r", False),
            "an absolute path where none is": (str(self.outside).encode() + b"/none\r", True),
            "a path that climbs": (b"../run\r", False),
            "a quiet builtin": (b"set -e\r", True),
            "a word setting the search path": (b"export PATH=/opt\r", False),
            "a command with words": (b"touch x\r", False),
        }
        found = interpreter_questions.machine_commands() | {b"sh\r"}
        for label, (line, asked) in cases.items():
            with self.subTest(label):
                self.assertEqual(interpreter_questions._question(line, found) is not None, bool(asked))


# Questions asked of /bin/sh in one check, one after another, the third
# with a time of 2 s (argv: the checker's tools, the scripts; SLEEP_WORD in
# the environment): for each,
# whether it was asked, its exit status and its first words, then the
# number of processes of the machine its question left.
ASK = """
import os, sys
sys.path.insert(0, sys.argv[1])
import interpreter_questions
def left():
    found = 0
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            found += os.environ["SLEEP_WORD"].encode() in open(f"/proc/{name}/cmdline", "rb").read().split(b"\\0")
        except OSError:
            pass
    return found
for number, script in enumerate(sys.argv[2:]):
    interpreter_questions.ASK_SECONDS = 2 if number == 2 else 10
    answer = interpreter_questions.ask((b"/bin/sh",), script.encode())
    print(answer.asked, answer.status, answer.said)
    print(left())
"""


if __name__ == "__main__":
    unittest.main()
