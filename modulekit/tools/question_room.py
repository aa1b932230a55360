"""The room an interpreter answers the checker's questions in, where the
question cannot reach the checking machine, whatever it holds. Part of
validate_package.py (interpreter_questions.py starts it).

    question_room.py SCRATCH PROGRAM WORD... (started with -I -S)

starts PROGRAM with the words as its argument vector, in SCRATCH, inside
namespaces of its own (user, mount, PID, network, IPC, UTS: a user
namespace where the machine gives one, else as root without it), in a root
of its own: the machine's /usr, /etc and the program folders of its root
read-only (the /usr merge's links as they are), /dev/null, /dev/zero,
/dev/urandom, a small /tmp of its own, SCRATCH read-only; no /proc, no
home, no socket of the machine, no network. Before the program starts,
every capability is dropped (the bounding set emptied, no new privileges),
so that nothing it starts can mount, remount or leave that root. The
program is the second process of its PID namespace, whose first one waits
for it: when the program ends (or this room is ended: the first process
dies with it), the kernel ends every process it left. The room ends as
the program did: its exit status, or the signal that ended it. Where no
room can be made, it says so on standard error and ends with NO_ROOM,
having started nothing.
"""

import ctypes
import os
import resource
import signal
import sys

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
    inside = os.path.join(root, scratch.lstrip("/"))
    os.makedirs(inside)
    read_only_bind(scratch, inside)
    _mount(None, root, None, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV)
    os.chdir(root)
    _call(libc.syscall(SYS_PIVOT_ROOT, b".", b"."), "pivot_root")
    _call(libc.umount2(b".", MNT_DETACH), "umount")
    os.chdir(scratch)


def no_capabilities() -> None:
    """Nothing the program starts may gain a capability again."""
    _call(libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "no new privileges")
    for capability in range(LAST_CAPABILITY + 1):
        libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0)


def first_process(scratch: str, program: str, words: list[str], report: int) -> None:
    """The PID namespace's first process: makes the root, starts the
    program, waits for it and reports its wait status; never returns."""
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    try:
        own_root(scratch)
        no_capabilities()
    except OSError as error:
        os.write(2, NO_ROOM_SAID + str(error).encode() + b"\n")
        os._exit(NO_ROOM)
    child = os.fork()
    if child == 0:
        os.close(report)
        try:
            os.execv(program, words)
        except OSError as error:
            os.write(2, f"{program}: {error.strerror}\n".encode())
            os._exit(127)
    _, status = os.waitpid(child, 0)
    os.write(report, str(status).encode())
    os._exit(0)


def main(argv: list[str]) -> int:
    scratch, program, words = argv[1], argv[2], argv[3:]
    try:
        own_namespaces()
    except OSError as error:
        os.write(2, NO_ROOM_SAID + str(error).encode() + b"\n")
        return NO_ROOM
    reading, report = os.pipe()
    first = os.fork()
    if first == 0:
        os.close(reading)
        first_process(scratch, program, words, report)
    os.close(report)
    said = b""
    while chunk := os.read(reading, 64):
        said += chunk
    _, status = os.waitpid(first, 0)
    if not said:
        # the first process ended before the program did (no room)
        return NO_ROOM
    status = int(said)
    if os.WIFSIGNALED(status):
        ended = os.WTERMSIG(status)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        signal.signal(ended, signal.SIG_DFL)
        os.kill(os.getpid(), ended)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
