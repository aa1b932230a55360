"""What a script's own interpreter makes of it, asked of the interpreter
itself, never by running the maker's commands. Part of validate_package.py
(script_rules.py asks).

Two kinds of question, each answered by the checking machine's program of
the path the "#!" line names (the kit carries the servers' loaders and
libraries, not their interpreters):

- the argument vector the kernel gives an interpreter (its path, the "#!"
  line's argument as one word, the script), with an empty script in place
  of the maker's: what the interpreter makes of its options. Asked only
  where the argument holds no code the interpreter would run (a word of
  options and values alone, none of the options that take a program:
  perl's -e, python's -c and -m, awk's program text), and read as the
  argument's fault only where the interpreter takes the empty script
  without that argument;
- what a shell (sh, dash, bash) makes of a script's lines where a server's
  shell reads them otherwise than its maker wrote them (a line ending in a
  carriage return, one beginning with a UTF-8 byte-order mark, a NUL byte
  among the first lines): the shell's own parse of the whole script, with
  no command run (-n), and, for what only running shows (a builtin that
  ends the shell on a bad option, a command name the shell does not
  find), one question more: the offending lines, each at its own line
  number, with the script's "set" lines and nothing else, where each can
  only be a builtin that changes nothing outside the shell (set, shift,
  exit, export, readonly, unset, ":") or a lone word that names no file
  (its carriage return or byte-order mark is part of it), and holds no
  character that expands, quotes, redirects or starts anything else; the
  question is followed by "exit 0" where the script's last line is not
  among them, so that a failure a line leaves behind is told from the
  shell's ending there. Two questions a script, whatever its number of
  lines.

Every question is asked in the check's room (question_room.py: one for
all the questions of a check, made at the first): the checking machine's
program folders read-only, no network, no capability, a session and an
empty /tmp for each question, nothing a question started left when the
next is asked; with an argument vector of the checker's own: the
"#!" argument goes into a shell's question only where it is one word of
option letters that read no file and take no word (question_options), and
never before the question's own words. An argument that names code or a
file is not asked about; what the servers answer to it was measured where
the checker needs it (MEASURED), and is said as such.

The servers' shells (dash 0.5.11 and 0.5.12, bash 5.1 and 5.2) answer these
questions alike, but for one: bash 5.2 takes a script with a NUL byte in
its first 80 bytes on the first two lines for a binary file and refuses it
("cannot execute binary file"), bash 5.1 (Debian 11's) looks at the first
line alone and runs it. Where the checking machine's bash is older than
5.2, that rule is bash 5.2's, said as such (measured in the minimal Debian
11, 12 and 13 roots).

Answers are kept per program, argument vector and question: each is asked
once per check, and only for the scripts that need it.

    option_answer(path, argument) -> Answer
    shell_answer(path, argument, script, bash, cut) -> ShellVerdict
    command_lines(text) -> [(number, line, last)]
"""

import atexit
import dataclasses
import os
import re
import shutil
import signal
import select
import tempfile
import time
from typing import Optional

import question_room
from loader_check import RUN_ENVIRONMENT

# How long an interpreter may take to answer one question.
ASK_SECONDS = 10
# How long a room whose questions are over may take to end.
ROOM_CLOSE_SECONDS = 5
# The most lines of a shell's answer read for the script lines it names.
ANSWER_LINES = 4096
# The environment of a question: the run's PATH alone.
QUESTION_PATH = RUN_ENVIRONMENT["PATH"]
# What an answer shows of the script's scratch path.
SCRIPT_SHOWN = "<script>"
# The most of an answer's line kept (a shell may quote a whole line).
ANSWER_SHOWN = 200
CARRIAGE_RETURN = b"\r"
BYTE_ORDER_MARK = b"\xef\xbb\xbf"
# The first bytes of a script bash reads to tell a binary file, and what
# bash 5.2 answers where a NUL lies in them on its first two lines.
BASH_SAMPLE = 80
BASH_BINARY = "cannot execute binary file"
# The characters a line run as a question may hold (besides its carriage
# return and a byte-order mark that begins it): none expands, quotes,
# redirects, starts a pipeline or a background job, or ends the command.
SAFE_LINE = re.compile(rb"[A-Za-z0-9_ \t=.,:/+%@-]*")
# The builtins a line run as a question may begin with: none changes
# anything outside the shell, nor runs anything.
QUIET_BUILTINS = (b"set", b"shift", b"exit", b"export", b"readonly", b"unset", b":")
# The options that make an interpreter run code given in its arguments or
# read code a word names (a program's file, a folder of modules, a module
# to import), by the interpreter's name: an argument holding one is not
# asked about (perl: -e, -E, -m, -M, -d, -x, -I; python: -c, -m, -X, -W,
# whose category names a module it imports).
CODE_OPTIONS = {"perl": "eEmMdxI", "python": "cmXW"}
# awk's option letters that take program text or name a file (-f, gawk's
# -E, -e, -i, -l, -d, -o, -p, -D, mawk's and gawk's -W with its words),
# and those whose value is the rest of the word, no file (-v, -F).
AWK_CODE = "eEfilWdopD"
AWK_VALUE = "vF"
# The shells of a server by their name, by the program each is (Debian's
# sh is dash; rbash is bash, restricted by the name it is started by).
SERVER_SHELLS = {"sh": "dash", "dash": "dash", "bash": "bash", "rbash": "bash"}
# The folders a shell of a question may find a command in besides the
# run's PATH (the shells' own default path, where PATH is unset).
LOOKUP_FOLDERS = ["/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"]
# A "#!" argument a shell's question gives as the line gave it: one word
# of option letters none of which reads a file, takes the next word (the
# script's path), reads commands from elsewhere or starts an interactive
# shell (no -c, -s, -i, -l, -o, -O, nor a long option).
SHELL_WORD = re.compile(rb"[-+][abefhkmnprtuvxBCEHPT]+")
# The lines of a script a question on its lines runs besides those a
# shell reads otherwise than written: "set" with options and words of
# SAFE_LINE alone (the state the others run in, -e above all).
SET_LINE = re.compile(rb"[ \t]*set[ \t]+[-+][A-Za-z0-9_ \t=.,:+%@-]*")
# What the servers' interpreters answer to a "#!" argument of more than
# one word (which the kernel gives as one) holding an option the checker
# does not ask about, by the interpreter and the option: (exit status,
# the answer). Measured in the minimal Debian 11, 12 and 13 roots (perl
# 5.32, 5.36, 5.40; awk: mawk 1.3.4), each script started as the package
# program starts a command's program, with and without words after it:
# perl re-reads the "#!" line and refuses -M and -m there ("Too late"),
# and -x; a minimal server has no perl debugger (-d); -e and -E take the
# next word, the script's path or the command's first word, as code (a
# syntax error, or "Unrecognized switch"); mawk takes the rest of the word
# after its first option, blanks and all, as that option's value ("-v x=1
# --exec": "improper assignment", "-E -v": "not an option: -E -v", "-W
# version -f": "vacuous option", "-f/x.awk -v": "cannot open /x.awk -v").
MEASURED = {
    ("perl", "M"): (255, "Too late for \"-M...\" option at <script> line 1."),
    ("perl", "m"): (255, "Too late for \"-m...\" option at <script> line 1."),
    ("perl", "x"): (25, "Can't emulate -x on #! line."),
    ("perl", "d"): (2, "Can't locate perl5db.pl in @INC ..."),
    ("perl", "e"): (255, "syntax error at -e line 1, near \".\" (or \"Unrecognized switch\")"),
    ("perl", "E"): (255, "syntax error at -e line 1, near \".\" (or \"Unrecognized switch\")"),
    "awk": (2, "awk: not an option: ... (\"improper assignment\", \"vacuous option\", \"cannot open\")"),
}
# A line of a bash script that turns extended patterns on, and one that
# defines an alias.
EXTGLOB_LINE = re.compile(rb"[ \t]*shopt[ \t]+-s[ \t]+(?:[A-Za-z_]+[ \t]+)*extglob\b")
ALIAS_LINE = re.compile(rb"[ \t]*alias[ \t]")
# What makes bash expand aliases in a script (a script's bash expands none
# otherwise, and reads an alias's name as a command's: measured in the
# minimal Debian 11, 12 and 13 roots, where an alias of "{" without them
# fails at its "}" as "bash -n" does): a line that turns expand_aliases
# on, POSIX mode by a line or the "#!" argument.
EXPANDING_LINE = re.compile(rb"[ \t]*(?:shopt[ \t]+-s[ \t]+(?:[A-Za-z_]+[ \t]+)*expand_aliases\b|"
                            rb"set[ \t]+(?:-[A-Za-z]*[ \t]+)*-o[ \t]+posix\b)")
POSIX_ARGUMENT = b"--posix"
# How deep the parentheses of a bash script may nest for Debian 11's bash
# 5.1 to read it: it ends with SIGSEGV (its stack used up by its parser)
# on a script whose "(" nest 20,000 deep and reads one 19,000 deep, where
# bash 5.2 (Debian 12 and 13, and a checking machine's bash 5.2) reads
# both (measured in the minimal Debian 11, 12 and 13 roots, each script
# started as the package program starts a command's program, the stack
# limit 8 MiB).
OLDER_BASH_DEEPEST = 19_000
# What a run of a script does in each root where its shell's question on
# the script's parse ends by a signal (the question ends where the run's
# shell, reading the same script, ends), measured there: 3,000 nested
# "$( )" end with SIGSEGV in bash 5.2 (Debian 12 and 13), and in bash 5.1
# (Debian 11: each "$(" a shell of its own) had not ended after 20 s.
SIGNAL_RUNS = ("Debian 12 and 13's bash 5.2 end with the same signal, Debian 11's bash 5.1 had not ended after "
               "20 s")
# The interpreters asked about, by the start of their name.
ASKED = ("sh", "dash", "bash", "rbash", "awk", "mawk", "gawk", "perl", "python")
# A word of an awk argument that is no option nor variable: program text.
AWK_NAMES = ("awk", "mawk", "gawk")


@dataclasses.dataclass(frozen=True)
class Answer:
    """An interpreter's answer: whether it could be asked, its exit status,
    and the first line it printed (standard error first)."""
    asked: bool
    status: int = 0
    said: Optional[str] = None
    # the first lines it printed on standard error
    lines: tuple[str, ...] = ()
    # not asked: the answer is what the servers were measured to give
    measured: bool = False


@dataclasses.dataclass(frozen=True)
class ShellVerdict:
    """What a shell makes of a script's lines: the line it fails on (its
    number and text, the shell's words, and how: "parse", "binary",
    "ends"), or the first line it reads otherwise than written and goes on
    (noted, its words where it printed some)."""
    failed: Optional[tuple[int, bytes, str, str]] = None
    noted: Optional[tuple[int, bytes, Optional[str], str]] = None
    older_bash: bool = False


_answers: dict[tuple, Answer] = {}


def program_here(path: str) -> Optional[str]:
    """The checking machine's program that stands for a server's at path:
    for a shell the program the servers' own of that name is (their sh is
    dash, their rbash bash), else the program at the path, or of its name
    in the run's PATH; None: none here."""
    name = os.path.basename(path)
    if name in SERVER_SHELLS:
        return shutil.which(SERVER_SHELLS[name], path=QUESTION_PATH)
    if os.access(path, os.X_OK) and not os.path.isdir(path):
        return path
    return shutil.which(name, path=QUESTION_PATH)


def ask(command: tuple[bytes, ...], script: bytes) -> Answer:
    """What the program answers to command + the path of a scratch file
    holding script, started in the check's room (question_room.py: no
    writable file of the machine, no network, no process left behind) in
    a scratch folder with no input and the run's PATH (command[0]: the
    path the "#!" line names, as the program gets it, program_here its
    program); kept per command and script. Not asked where the machine
    gives no such room."""
    key = (command, script)
    if key in _answers:
        return _answers[key]
    program = program_here(command[0].decode("utf-8", "surrogateescape"))
    if program is None:
        return _answers.setdefault(key, Answer(False))
    room = _room()
    path = os.path.join(room.scratch, "script")
    with open(path, "wb") as file:
        file.write(script)
    answered = room.ask(os.fsencode(program), [*command, path.encode()], ASK_SECONDS)
    os.unlink(path)
    if answered is None:
        return _answers.setdefault(key, Answer(False))
    status, out, err = answered
    said = (err or out).replace(path.encode(), SCRIPT_SHOWN.encode()).split(b"\n")
    line = next((text for text in said if text.strip()), None)
    shown = None if line is None else line[:ANSWER_SHOWN].decode("utf-8", "surrogateescape")
    lines = tuple(text[:ANSWER_SHOWN].decode("utf-8", "surrogateescape") for text in
                  err.replace(path.encode(), SCRIPT_SHOWN.encode()).split(b"\n")[:ANSWER_LINES])
    return _answers.setdefault(key, Answer(True, status, shown, lines))


class Room:
    """The check's room (question_room.py): asks one question at a time,
    each bounded by its time; a room whose question ran out of time, or
    that ended, is ended and made anew for the next question; one that
    could not be made is not tried again."""

    def __init__(self, scratch: str, environment: dict):
        self.scratch, self.environment = scratch, environment
        self.started: Optional[question_room.Started] = None
        self.none_here = False

    def ask(self, program: bytes, words: list[bytes], seconds: float) -> Optional[tuple[int, bytes, bytes]]:
        """(the returncode as subprocess gives it, standard output,
        standard error) of the program started with the words; None: no
        answer (no room here, the room ended, the time ran out)."""
        if self.none_here:
            return None
        deadline = time.monotonic() + seconds
        try:
            if self.started is None:
                self.started = question_room.start(self.scratch, self.environment)
            _write_all(self.started.questions,
                       question_room.FRAME.pack(len(words) + 1) + question_room.frame(program, *words))
            status = self._number(deadline)
            out = self._read(self._number(deadline), deadline)
            err = self._read(self._number(deadline), deadline)
        except (OSError, EOFError, TimeoutError):
            self._ended()
            return None
        return os.waitstatus_to_exitcode(status), out, err

    def _number(self, deadline: float) -> int:
        return question_room.FRAME.unpack(self._read(question_room.FRAME.size, deadline))[0]

    def _read(self, size: int, deadline: float) -> bytes:
        """size bytes of the answer, by the deadline."""
        data = bytearray()
        while len(data) < size:
            if not select.select([self.started.answers], [], [], max(0.0, deadline - time.monotonic()))[0]:
                raise TimeoutError
            chunk = os.read(self.started.answers, min(size - len(data), question_room.READ_SIZE))
            if not chunk:
                raise EOFError
            data += chunk
        return bytes(data)

    def _ended(self) -> None:
        """The room is ended and waited for; one that says it could not
        be made is not made again."""
        self.close(at_once=True)

    def close(self, at_once: bool = False) -> None:
        """No more questions: the room ends (at once, or where it does
        not end of itself when its questions end), with every process in
        it, which its own process waits for (and where that does not end
        in time either, the room's own process at once: its first ends
        with it)."""
        if self.started is None:
            return
        started, self.started = self.started, None
        os.close(started.questions)
        ended = os.pidfd_open(started.pid)
        if at_once or not select.select([ended], [], [], ROOM_CLOSE_SECONDS)[0]:
            os.kill(started.pid, signal.SIGTERM)
            if not select.select([ended], [], [], ROOM_CLOSE_SECONDS)[0]:
                os.kill(started.pid, signal.SIGKILL)
        os.close(ended)
        _, status = os.waitpid(started.pid, 0)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == question_room.NO_ROOM:
            self.none_here = os.read(started.complaints, question_room.READ_SIZE).startswith(
                question_room.NO_ROOM_SAID)
        os.close(started.answers)
        os.close(started.complaints)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _room() -> Room:
    """The room every question of this check is asked in, made at the
    first question, in a scratch folder of its own; it ends, and its
    folder goes, when the checker does."""
    if not _rooms:
        scratch = tempfile.TemporaryDirectory(prefix="validate-ask-")
        room = Room(scratch.name, {"PATH": QUESTION_PATH})
        _rooms.append(room)
        # at exit, the room ends before its folder goes (last registered,
        # first called)
        atexit.register(scratch.cleanup)
        atexit.register(room.close)
    return _rooms[0]


_rooms: list[Room] = []


# -- the "#!" line's argument -----------------------------------------------------

def family(path: str) -> Optional[str]:
    """The interpreter a path names, as ASKED knows it, its version after
    the name or not ("perl5.36.0", "python3"); None: not asked."""
    name = os.path.basename(path)
    return next((known for known in ASKED
                 if name.startswith(known) and all(c in "0123456789." for c in name[len(known):])), None)


def holds_code(kind: str, argument: bytes) -> bool:
    """Whether the argument may make the interpreter run code of the
    maker's or read a file it names: a character outside SAFE_LINE, an
    option that takes a program, a program's file, a folder of modules or
    a module (CODE_OPTIONS), or awk program text. perl and python read
    every word of it (perl goes on after a blank to the next "-"); awk
    reads the word as getopt does (awk_reads)."""
    if SAFE_LINE.fullmatch(argument) is None or not argument.startswith((b"-", b"+")):
        return True
    if kind in AWK_NAMES:
        return awk_reads(argument.decode())
    words = argument.decode().split()
    code = next((letters for name, letters in CODE_OPTIONS.items() if kind.startswith(name)), "")
    return any(word.startswith("-") and not word.startswith("--") and any(letter in code for letter in word[1:])
               for word in words)


def awk_reads(argument: str) -> bool:
    """Whether awk, given the argument as one word, takes program text,
    a program's or a library's file or a file to write from it: the
    option letters of the word up to the first that takes a value (the
    rest of the word, blanks and all, is that value); a long option
    (gawk's name files and code); a word that is no option (program
    text)."""
    if not argument.startswith("-") or argument == "-":
        return True
    if argument.startswith("--"):
        return argument != "--"
    for letter in argument[1:]:
        if letter in AWK_CODE:
            return True
        if letter in AWK_VALUE or not letter.isalnum():
            return False
    return False


def measured_answer(kind: str, argument: bytes) -> Answer:
    """What every server's interpreter answers to an argument of more
    than one word that the checker does not ask about (it names code or a
    file), where that was measured (MEASURED); else not asked."""
    if not any(blank in argument for blank in b" \t"):
        return Answer(False)
    if kind in AWK_NAMES:
        return Answer(False, *MEASURED["awk"], measured=True)
    letters = "".join(word[1:] for word in argument.decode().split() if word.startswith("-") and word[1:2] != "-")
    found = next((letter for letter in letters if (kind, letter) in MEASURED), None) if kind == "perl" else None
    return Answer(False) if found is None else Answer(False, *MEASURED[kind, found], measured=True)


def option_answer(path: str, argument: bytes) -> Answer:
    """What the interpreter at path answers to the argument vector the
    kernel gives it (path, the argument as one word, the script), with an
    empty script: asked=False where it cannot be asked (no such program
    here, an interpreter not known, an argument that holds code), status 0
    where it takes it; a failure counts only where the interpreter takes
    the empty script without the argument."""
    kind = family(path)
    if kind is None:
        return Answer(False)
    if holds_code(kind, argument):
        return measured_answer(kind, argument)
    answer = ask((path.encode(), argument), b"")
    if not answer.asked or answer.status == 0:
        return answer
    alone = ask((path.encode(),), b"")
    return answer if alone.asked and alone.status == 0 else Answer(False)


# -- a shell's lines -----------------------------------------------------------------

def needs_shell(script: bytes) -> bool:
    """Whether a shell script holds what a shell reads otherwise than its
    maker wrote it (cheap: most scripts hold none of it)."""
    text = script.split(b"\0", 1)[0]
    return (CARRIAGE_RETURN in text or b"\n" + BYTE_ORDER_MARK in text
            or b"\0" in _first_lines(script[:BASH_SAMPLE], 2))


def _first_lines(sample: bytes, count: int) -> bytes:
    return b"\n".join(sample.split(b"\n")[:count])


_HEREDOC = re.compile(rb"<<(-?)[ \t]*")


def command_lines(text: bytes) -> list[tuple[int, bytes, bool]]:
    """(number, text, last) of each line below the "#!" line that begins
    a command where the shell reads it: not inside a quoted string, a
    here-document's data or a line continued by a backslash; no comment
    nor empty line (a line of a carriage return alone is a command's, a
    word the shell looks for). last: no command line follows it. A light reading of
    the shell's quoting (single and double quotes, backslashes, comments,
    here-documents with their delimiters), enough to tell data from
    commands; what it may miss only leaves a line unasked."""
    found = []
    lines = text.split(b"\n")
    quote, continued, heredocs, body = None, False, [], None
    for number, line in enumerate(lines[1:], start=2):
        if body is not None:
            delimiter, strip = body
            if (line.lstrip(b"\t") if strip else line) == delimiter:
                body = None if not heredocs else heredocs.pop(0)
            continue
        if quote is None and not continued and line.strip(b" \t") and not line.lstrip(b" \t").startswith(b"#"):
            found.append((number, line))
        quote, continued, pending = _scan(line, quote)
        heredocs.extend(pending)
        if heredocs and quote is None and not continued:
            body = heredocs.pop(0)
    return [(number, line, index == len(found) - 1) for index, (number, line) in enumerate(found)]


def _scan(line: bytes, quote: Optional[int]) -> tuple[Optional[int], bool, list[tuple[bytes, bool]]]:
    """The quote open at the line's end, whether a backslash continues it,
    and the here-documents it starts (delimiter, leading tabs stripped)."""
    pending, index, word_start = [], 0, True
    while index < len(line):
        char = line[index]
        if quote == ord("'"):
            if char == quote:
                quote = None
        elif quote == ord('"'):
            if char == ord("\\"):
                index += 1
            elif char == quote:
                quote = None
        elif char == ord("\\"):
            if index == len(line) - 1:
                return None, True, pending
            index += 1
        elif char in (ord("'"), ord('"')):
            quote = char
        elif char == ord("#") and word_start:
            break
        elif line.startswith(b"<<<", index):
            index += 3
            word_start = False
            continue
        elif line.startswith(b"<<", index):
            match = _HEREDOC.match(line, index)
            index, delimiter = _delimiter(line, match.end())
            pending.append((delimiter, bool(match.group(1))))
            word_start = False
            continue
        word_start = char in b" \t;&|()"
        index += 1
    return quote, False, pending


def _delimiter(line: bytes, index: int) -> tuple[int, bytes]:
    """A here-document's delimiter word from index: (where it ends, the
    word with its quotes and backslashes removed)."""
    word, quote = bytearray(), None
    while index < len(line):
        char = line[index]
        if quote is not None:
            if char == quote:
                quote = None
            else:
                word.append(char)
        elif char in b"'\"":
            quote = char
        elif char == ord("\\") and index + 1 < len(line):
            index += 1
            word.append(line[index])
        elif char in b" \t;&|<>()":
            break
        else:
            word.append(char)
        index += 1
    return index, bytes(word)


def _data_end(line: bytes) -> bool:
    """Whether a line's carriage return is data: within a quoted string
    that goes on below, or the last character of a here-document's
    delimiter (the line that ends the here-document holds it too)."""
    quote, _, pending = _scan(line, None)
    return quote is not None or bool(pending) and pending[-1][0].endswith(CARRIAGE_RETURN)


def _question(line: bytes, found: frozenset) -> Optional[bytes]:
    """The line as it is run in the question, or None where it cannot be
    run safely: a quiet builtin's line, or a lone word (for a line that
    begins with a byte-order mark, its first word, the command the shell
    looks for) that names no file: no "/" in it, nor a program of this
    machine's command folders (found) by its name, nor a word that sets
    or unsets the command search path."""
    ends = line.endswith(CARRIAGE_RETURN)
    body = line[:-1] if ends else line
    marked = body.startswith(BYTE_ORDER_MARK)
    rest = body[len(BYTE_ORDER_MARK):] if marked else body
    words = rest.split()
    if not words:
        # a carriage return or a mark alone: the word the shell looks for
        return line if ends or marked else None
    if marked:
        if rest[:1] in (b" ", b"\t") or SAFE_LINE.fullmatch(words[0]) is None:
            return None
        question = BYTE_ORDER_MARK + words[0] + (CARRIAGE_RETURN if ends and len(words) == 1 else b"")
        return question if _names_nothing(question, found) else None
    if SAFE_LINE.fullmatch(rest) is None or b"PATH" in rest:
        return None
    if words[0] in QUIET_BUILTINS:
        return line
    return line if len(words) == 1 and _names_nothing(words[0] + line[-1:], found) else None


def _names_nothing(word: bytes, found: frozenset) -> bool:
    """Whether a lone word names no file the shell of a question would
    start: an absolute path where this machine has no file (the room has
    fewer), a relative one that does not climb (the question's folder
    holds its script alone, whose name ends in no carriage return), a
    name of no program in this machine's command folders."""
    if word.startswith(b"/"):
        return not os.path.lexists(word)
    if b"/" in word:
        return b".." not in word
    return word not in found


def machine_commands() -> frozenset:
    """The names of this machine's programs the shell of a question could
    find (the folders of the run's PATH, and of the shells' default
    one)."""
    if _commands:
        return _commands[0]
    names = set()
    for folder in dict.fromkeys(QUESTION_PATH.split(":") + LOOKUP_FOLDERS):
        try:
            names.update(os.listdir(os.fsencode(folder)))
        except OSError:
            continue
    _commands.append(frozenset(names))
    return _commands[0]


_commands: list[frozenset] = []


def question_options(argument: Optional[bytes]) -> tuple[bytes, ...]:
    """The "#!" line's argument as a shell's question gives it: itself
    where it is one word of option letters that take nothing and read no
    file (SHELL_LETTERS), else nothing: "-" and "--" end the options, and
    the others the checker decides without asking the shell with them."""
    return (argument,) if argument is not None and SHELL_WORD.fullmatch(argument) else ()


def shell_answer(path: str, argument: Optional[bytes], script: bytes, bash: bool, cut: bool) -> ShellVerdict:
    """What the shell at path, started with the "#!" line's argument,
    makes of the script's lines (script: as read, cut: its end was not
    read; its lines end at its first NUL, after which an archive may
    follow that no shell reads as lines): bash's test of a binary file,
    its own parse of the whole, then the lines that end in a carriage
    return or begin with a byte-order mark, run where that is safe
    (_question), together with the script's "set" lines, each at its own
    line number, in one question for the whole script. bash: the shell is
    bash. Each question's argument vector is the checker's own: the
    shell's path, the "#!" argument only where question_options keeps it,
    the question's words; never the maker's argument before them."""
    start = (path.encode(),)
    sample = script[:BASH_SAMPLE]
    if bash and b"\0" in _first_lines(sample, 2):
        return _binary(ask(start + (b"-n",), sample), script, sample)
    text = script.split(b"\0", 1)[0]
    if b"\0" not in script and cut:
        text = text[:text.rfind(b"\n") + 1]
    if CARRIAGE_RETURN not in text and b"\n" + BYTE_ORDER_MARK not in text:
        return ShellVerdict()
    if not cut or b"\0" in script:
        commands = [line for _, line, _ in command_lines(text)]
        # bash parses what a shopt line allows as the run does, and what
        # an alias makes of the words that follow only where the run
        # defines it: -n runs neither
        extglob = (b"-O", b"extglob") if bash and any(EXTGLOB_LINE.match(line) for line in commands) else ()
        parsed = ask(start + extglob + (b"-n",), text)
        if parsed.asked and parsed.status < 0:
            # the shell died reading the script: no answer about its lines
            return ShellVerdict(failed=(0, b"", _signal_name(-parsed.status), "signal"))
        if bash and nesting(text) > OLDER_BASH_DEEPEST:
            return ShellVerdict(failed=(0, b"", f"{nesting(text):,}", "deep"))
        aliased = any(ALIAS_LINE.match(line) for line in commands) and (
            not bash or argument == POSIX_ARGUMENT or any(EXPANDING_LINE.match(line) for line in commands))
        if parsed.asked and parsed.status != 0 and not aliased:
            number = _line_number(parsed.said) or 0
            line = text.split(b"\n")[number - 1] if 0 < number <= text.count(b"\n") + 1 else b""
            return ShellVerdict(failed=(number, line, parsed.said or f"exit status {parsed.status}", "parse"))
    return _lines_verdict(start + question_options(argument), text, cut)


def _lines_verdict(start: tuple[bytes, ...], text: bytes, cut: bool) -> ShellVerdict:
    """The one question on a script's lines (shell_answer) and what it
    tells: the line the shell ends on (the last one it names where it
    ends with a failure), else the first it reads otherwise than written
    and goes on after."""
    found = machine_commands()
    lines = text.split(b"\n")
    question = [b""] * len(lines)
    asked, noted, last_number = {}, None, None
    for number, line, last in command_lines(text):
        if line.startswith(BYTE_ORDER_MARK) or line.endswith(CARRIAGE_RETURN) and not _data_end(line):
            run = _question(line, found)
            if run is None:
                noted = noted or (number, line, None, "unasked")
                continue
            asked[number] = line
            last_number = number if last else None
            question[number - 1] = run
        elif SET_LINE.fullmatch(line):
            question[number - 1] = line
    if not asked:
        # a carriage return in data alone (a here-document, a quoted string)
        data = next(((number, line, None, "data") for number, line in enumerate(lines[1:], start=2)
                     if line.endswith(CARRIAGE_RETURN) or line.startswith(BYTE_ORDER_MARK)), None)
        return ShellVerdict(noted=noted or data)
    ends_last = last_number is not None and not cut
    body = b"\n".join(question[:max(asked)]) + (b"\n" if ends_last else b"\nexit 0\n")
    answer = ask(start, body)
    if not answer.asked:
        first = min(asked)
        return ShellVerdict(noted=noted if noted and noted[0] < first else (first, asked[first], None, "unasked"))
    named = [(number, said) for said in answer.lines if (number := _line_number(said)) in asked]
    if answer.status != 0:
        number, said = named[-1] if named else (max(asked), answer.said or f"exit status {answer.status}")
        return ShellVerdict(failed=(number, asked[number], said, "last" if ends_last and number == last_number
                                    else "ends"))
    number, said = named[0] if named else (min(asked), None)
    first = (number, asked[number], said, "asked")
    return ShellVerdict(noted=noted if noted and noted[0] < number else first)


def nesting(text: bytes) -> int:
    """How deep a script's parentheses nest at most, read as plain
    characters ("(" one deeper, ")" one less, never below none): a light
    count of what the shell's parser nests, quotes and all (where that
    cannot pass OLDER_BASH_DEEPEST, the number of "(", no deeper than
    it)."""
    if text.count(b"(") <= OLDER_BASH_DEEPEST:
        # no deeper than that bound, which is all the count is asked for
        return text.count(b"(")
    depth = deepest = 0
    for char in text:
        if char == 0x28:
            depth += 1
            deepest = max(deepest, depth)
        elif char == 0x29 and depth:
            depth -= 1
    return deepest


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _binary(answer: Answer, script: bytes, sample: bytes) -> ShellVerdict:
    """bash's answer (to -n and the sample) on a script with a NUL among
    the first bytes of its first two lines (bash 5.2's, where this
    machine's bash is older)."""
    number = _first_lines(sample, 2).split(b"\0", 1)[0].count(b"\n") + 1
    line = script.split(b"\n")[number - 1]
    if answer.asked and answer.status != 0 and answer.said and BASH_BINARY in answer.said:
        return ShellVerdict(failed=(number, line, answer.said, "binary"))
    return ShellVerdict(failed=(number, line, f"{SCRIPT_SHOWN}: {SCRIPT_SHOWN}: {BASH_BINARY}", "binary"),
                        older_bash=True)


def _line_number(said: Optional[str]) -> Optional[int]:
    """The line a shell's answer names ("<script>: 4: ..." as dash says
    it, "<script>: line 4: ..." as bash does)."""
    found = re.match(rf"{re.escape(SCRIPT_SHOWN)}: (?:line )?(\d+): ", said or "")
    return int(found.group(1)) if found else None
