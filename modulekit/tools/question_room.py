"""The room an interpreter answers the checker's questions in, where a
question cannot reach the checking machine, whatever it holds. Part of
validate_package.py (interpreter_questions.py makes it and asks).

    start(scratch, environment) -> Started

forks the checker into a session of its own, which makes namespaces of its
own (user, mount, PID, network, IPC, UTS: a user namespace where the
machine gives one, else as root without it) and a root of its own: the
machine's /usr, /etc and the program folders of its root read-only (the
/usr merge's links as they are), /dev/null, /dev/zero, /dev/urandom, a
small /tmp, the scratch folder read-only; no /proc, no home, no socket of
the machine, no network, no descriptor of the checker's. Its first process
(the first of its PID namespace) then answers one question at a time, for
as long as its questions' pipe is open: it starts the question's program
with the question's words as its argument vector and the environment, in
the scratch folder, with no input, in a session of its own and without any
capability (the bounding set emptied, no new privileges, so that nothing it
starts can mount, remount or leave that root), reads what it prints, and
once it has ended, ends every process it left, puts a new /tmp in place
and answers: how the program ended (its wait status) and what it printed
on standard output and standard error. Where no room can be made, it says
so on its complaints' pipe and ends with NO_ROOM, having started nothing;
where the room's maker ends, so does the room, with every process in it.

A question: the number of words, then each word (the program's path
first, then its argument vector), each as its length and its bytes; an
answer: the wait status, then standard output and standard error, each
as its length and its bytes (FRAME: lengths and statuses as 4 bytes).
SIGTERM to the room's own process ends the room: its first process, and
with it every process in it, before the room's own process ends.
"""

import contextlib
import ctypes
import dataclasses
import gc
import os
import resource
import selectors
import signal
import struct

# The exit status of a room that could not be made (the program was not
# started), and the words it says so with on standard error.
NO_ROOM = 125
NO_ROOM_SAID = b"question room: "
CLONE_NEWNS, CLONE_NEWUTS, CLONE_NEWIPC = 0x00020000, 0x04000000, 0x08000000
CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET = 0x10000000, 0x20000000, 0x40000000
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 0x1, 0x2, 0x4, 0x8
MS_REMOUNT, MS_NOATIME, MS_NODIRATIME, MS_BIND = 0x20, 0x400, 0x800, 0x1000
MS_REC, MS_PRIVATE, MS_RELATIME, MS_STRICTATIME = 0x4000, 0x40000, 0x200000, 0x1000000
MNT_DETACH = 2
# statvfs's flags of a mount, and the mount flags that keep them (a mount
# a user namespace did not make keeps its flags locked: a remount must
# repeat them).
KEPT_FLAGS = {os.ST_NOSUID: MS_NOSUID, os.ST_NODEV: MS_NODEV, os.ST_NOEXEC: MS_NOEXEC,
              os.ST_NOATIME: MS_NOATIME, os.ST_NODIRATIME: MS_NODIRATIME, os.ST_RELATIME: MS_RELATIME}
PR_SET_PDEATHSIG, PR_CAPBSET_DROP, PR_SET_NO_NEW_PRIVS = 1, 24, 38
SYS_PIVOT_ROOT = 155
# The machine's folders in the room (those it has), read-only, and its
# devices.
FOLDERS = ("usr", "etc", "bin", "sbin", "lib", "lib32", "lib64", "libx32")
DEVICES = ("null", "zero", "urandom")
TMP_SIZE = "size=4m,mode=1777"
# Where SCRATCH is kept in the room besides its own path (which a new /tmp
# covers where it lies there).
SCRATCH_KEPT = "question-scratch"
# The lengths and statuses of questions and answers.
FRAME = struct.Struct("!i")
# The most bytes of each of a program's outputs an answer holds (what
# follows is read and dropped).
OUTPUT_KEPT = 16 << 20
READ_SIZE = 1 << 16
LAST_CAPABILITY = 63

libc = ctypes.CDLL(None, use_errno=True)


def _call(result: int, what: str) -> None:
    if result != 0:
        number = ctypes.get_errno()
        raise OSError(number, f"{what}: {os.strerror(number)}")


def _mount(source, target, kind, flags: int, data=None) -> None:
    encode = (lambda text: None if text is None else os.fsencode(text))
    _call(libc.mount(encode(source), encode(target), encode(kind), ctypes.c_ulong(flags), encode(data)),
          f"mount {target}")


def _write(path: str, text: str) -> None:
    with open(path, "w") as file:
        file.write(text)


def own_namespaces() -> None:
    """The room's namespaces: with a user namespace of its own, in which
    the checking user keeps its own ids, where the machine gives one;
    as root without one where it does not."""
    uid, gid = os.getuid(), os.getgid()
    others = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS
    if libc.unshare(CLONE_NEWUSER | others) == 0:
        _write("/proc/self/setgroups", "deny")
        _write("/proc/self/uid_map", f"{uid} {uid} 1")
        _write("/proc/self/gid_map", f"{gid} {gid} 1")
        return
    if uid != 0:
        _call(-1, "unshare")
    _call(libc.unshare(others), "unshare")


def read_only_bind(source: str, target: str) -> None:
    _mount(source, target, None, MS_BIND)
    kept = sum(flag for found, flag in KEPT_FLAGS.items() if os.statvfs(source).f_flag & found)
    _mount(None, target, None, MS_REMOUNT | MS_BIND | MS_RDONLY | kept)


def own_root(scratch: str) -> None:
    """The room's root (in a tmpfs over SCRATCH/room), entered."""
    _mount(None, "/", None, MS_REC | MS_PRIVATE)
    root = os.path.join(scratch, "room")
    os.makedirs(root, exist_ok=True)
    _mount("question-room", root, "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755")
    for name in FOLDERS:
        path = "/" + name
        if os.path.islink(path):
            os.symlink(os.readlink(path), os.path.join(root, name))
        elif os.path.isdir(path):
            os.mkdir(os.path.join(root, name))
            read_only_bind(path, os.path.join(root, name))
    os.mkdir(os.path.join(root, "dev"))
    for name in DEVICES:
        target = os.path.join(root, "dev", name)
        open(target, "w").close()
        _mount("/dev/" + name, target, None, MS_BIND)
    os.mkdir(os.path.join(root, "tmp"))
    _mount("question-tmp", os.path.join(root, "tmp"), "tmpfs", MS_NOSUID | MS_NODEV, TMP_SIZE)
    os.mkdir(os.path.join(root, SCRATCH_KEPT))
    read_only_bind(scratch, os.path.join(root, SCRATCH_KEPT))
    inside = os.path.join(root, scratch.lstrip("/"))
    os.makedirs(inside)
    read_only_bind(scratch, inside)
    _mount(None, root, None, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV)
    os.chdir(root)
    _call(libc.syscall(SYS_PIVOT_ROOT, b".", b"."), "pivot_root")
    _call(libc.umount2(b".", MNT_DETACH), "umount")
    os.chdir(scratch)


def new_tmp(scratch: str) -> None:
    """An empty /tmp in place of the one a question used, SCRATCH in it
    again where it lies there."""
    _call(libc.umount2(b"/tmp", MNT_DETACH), "umount /tmp")
    _mount("question-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, TMP_SIZE)
    if not os.path.isdir(scratch):
        os.makedirs(scratch)
        read_only_bind("/" + SCRATCH_KEPT, scratch)
    os.chdir(scratch)


def no_capabilities() -> None:
    """Nothing the room starts has a capability, nor gains one: the
    bounding set emptied (its first process keeps its own, to make each
    question's /tmp), no new privileges."""
    _call(libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "no new privileges")
    for capability in range(LAST_CAPABILITY + 1):
        libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0)


# -- the room's side ------------------------------------------------------------

def _read_exactly(fd: int, size: int) -> "bytes | None":
    data = b""
    while len(data) < size:
        chunk = os.read(fd, size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def _read_question(fd: int) -> "list[bytes] | None":
    """The next question's words; None: no more questions."""
    head = _read_exactly(fd, FRAME.size)
    if head is None:
        return None
    words = []
    for _ in range(FRAME.unpack(head)[0]):
        size = _read_exactly(fd, FRAME.size)
        word = None if size is None else _read_exactly(fd, FRAME.unpack(size)[0])
        if word is None:
            return None
        words.append(word)
    return words


def frame(*parts: bytes) -> bytes:
    """Parts as a question or an answer holds them."""
    return b"".join(FRAME.pack(len(part)) + part for part in parts)


def start_program(program: bytes, words: list[bytes], out: int, err: int) -> int:
    """The question's program, started with no input, its outputs into
    out and err, in a session of its own (OSError: not started)."""
    return os.posix_spawn(program, words, os.environ, setsid=True, file_actions=[
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, err, 2)])


def outputs_until_end(child: int, out: int, err: int) -> tuple[int, bytes, bytes]:
    """What the program prints until it has ended (what its leftovers
    print after that is not waited for): its wait status and its two
    outputs, each cut at OUTPUT_KEPT."""
    kept = {out: bytearray(), err: bytearray()}
    ended = os.pidfd_open(child)
    with selectors.DefaultSelector() as watch:
        for fd in kept:
            os.set_blocking(fd, False)
            watch.register(fd, selectors.EVENT_READ)
        watch.register(ended, selectors.EVENT_READ)
        done = False
        while not done and watch.get_map():
            for key, _ in watch.select():
                if key.fd == ended:
                    done = True
                    continue
                chunk = os.read(key.fd, READ_SIZE)
                if not chunk:
                    watch.unregister(key.fd)
                kept[key.fd] += chunk[:max(0, OUTPUT_KEPT - len(kept[key.fd]))]
    _, status = os.waitpid(child, 0)
    os.close(ended)
    for fd, data in kept.items():
        try:
            while (chunk := os.read(fd, READ_SIZE)) and len(data) < OUTPUT_KEPT:
                data += chunk[:OUTPUT_KEPT - len(data)]
        except BlockingIOError:
            pass
    return status, bytes(kept[out]), bytes(kept[err])


def end_leftovers() -> None:
    """Ends every process of the room but its first (which calls this:
    they are all its children by now, or their children), and reaps
    them."""
    while True:
        try:
            os.kill(-1, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


def answer_one(scratch: str, words: list[bytes]) -> bytes:
    """The answer to a question (its program's path, then its argument
    vector), the room made ready for the next."""
    out_read, out_write = os.pipe()
    err_read, err_write = os.pipe()
    try:
        child = start_program(words[0], words[1:], out_write, err_write)
    except OSError as error:
        child, refused = None, os.fsencode(f"{os.fsdecode(words[0])}: {error.strerror}\n")
    os.close(out_write)
    os.close(err_write)
    if child is None:
        status, out, err = 127 << 8, b"", refused
    else:
        status, out, err = outputs_until_end(child, out_read, err_read)
    end_leftovers()
    os.close(out_read)
    os.close(err_read)
    new_tmp(scratch)
    return FRAME.pack(status) + frame(out, err)


def first_process(scratch: str, environment: dict) -> None:
    """The PID namespace's first process: makes the root, then answers
    the questions on its standard input; never returns."""
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    try:
        own_root(scratch)
        # what a question starts has no capability, nor gains one by its
        # program's file, and leaves no core file with the machine
        no_capabilities()
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    except OSError as error:
        os.write(2, NO_ROOM_SAID + str(error).encode() + b"\n")
        os._exit(NO_ROOM)
    os.environ.clear()
    os.environ.update(environment)
    while (words := _read_question(0)) is not None:
        answer = answer_one(scratch, words)
        view = memoryview(answer)
        while view:
            view = view[os.write(1, view):]
    os._exit(0)


def room(scratch: str, environment: dict) -> int:
    """The room's own process (outside its PID namespace): its exit
    status, its first process's."""
    try:
        own_namespaces()
    except OSError as error:
        os.write(2, NO_ROOM_SAID + str(error).encode() + b"\n")
        return NO_ROOM
    first = os.fork()
    if first == 0:
        first_process(scratch, environment)
    # asked to end, it ends the first process, and with it every process
    # in the room, then reaps it: the room has ended when this process has
    # (the first is killed only before it is reaped, while its pid is its)
    signal.signal(signal.SIGTERM, lambda *_: os.kill(first, signal.SIGKILL))
    os.close(0)
    os.close(1)
    os.waitid(os.P_PID, first, os.WEXITED | os.WNOWAIT)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    _, status = os.waitpid(first, 0)
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else NO_ROOM


@dataclasses.dataclass(frozen=True)
class Started:
    """A room the checker made: its process, and the checker's ends of
    its pipes (questions, answers, complaints)."""
    pid: int
    questions: int
    answers: int
    complaints: int


def start(scratch: str, environment: dict) -> Started:
    """A room for questions in scratch, their programs started with the
    environment (a fork of the caller, which holds none of its
    descriptors but its pipes)."""
    # the checker goes on beside its fork: objects the collector no longer
    # walks are pages neither process copies
    gc.freeze()
    pipes = [os.pipe() for _ in range(3)]
    pid = os.fork()
    if pid == 0:
        status = NO_ROOM
        try:
            os.setsid()
            for number, (reading, writing) in enumerate(pipes):
                os.dup2(reading if number == 0 else writing, number)
            for name in os.listdir("/proc/self/fd"):
                if int(name) > 2:
                    with contextlib.suppress(OSError):
                        os.close(int(name))
            status = room(scratch, environment)
        finally:
            os._exit(status)
    for number, (reading, writing) in enumerate(pipes):
        os.close(reading if number == 0 else writing)
    return Started(pid, pipes[0][1], pipes[1][0], pipes[2][0])
