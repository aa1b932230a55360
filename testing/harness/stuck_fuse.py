"""A FUSE file system with one file, "file", served until its daemon (this
process) is stopped: by default it gives no attribute a lifetime in the
kernel's cache, so every stat of the file, also through a descriptor's link
in /proc, asks the daemon, and blocks once the daemon is stopped (SIGSTOP),
the way a file on a network mount whose server is gone does. Given KEEP
seconds, the kernel keeps the entries and attributes it was told for that
long (as a network client keeps attributes for seconds to a minute): a stat
of a path already looked at is answered from there after the daemon
stopped, and only what the kernel keeps nothing of (a lookup of a fresh
name, an open, a listing) blocks.

Sent SIGUSR1 instead, the daemon goes on reading the kernel's requests but
answers none of them (a server that takes requests and never replies): a
call waiting for an answer to a request the daemon has read cannot be
ended even by SIGKILL, and waits until the daemon ends.

Usage (as root): stuck_fuse.py MOUNTPOINT [KEEP [LOOKUPS [FOLDER]]]. Mounts
the file system, serves it until killed; the mount goes with the daemon's
end (the kernel aborts the connection, and calls waiting on it fail).
Given LOOKUPS, the name of each lookup the kernel asks for is appended to
that file, a line each; given FOLDER, an empty folder of that name lies
beside the file."""

import ctypes
import errno
import os
import signal
import stat
import struct
import sys

FUSE_LOOKUP, FUSE_FORGET, FUSE_GETATTR = 1, 2, 3
FUSE_OPEN, FUSE_READ, FUSE_STATFS, FUSE_RELEASE, FUSE_FLUSH = 14, 15, 17, 18, 25
FUSE_INIT, FUSE_OPENDIR, FUSE_RELEASEDIR, FUSE_ACCESS = 26, 27, 29, 34
FUSE_INTERRUPT, FUSE_DESTROY, FUSE_BATCH_FORGET = 36, 38, 42
NO_REPLY = (FUSE_FORGET, FUSE_BATCH_FORGET, FUSE_INTERRUPT)

IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
ROOT, FILE, FOLDER = 1, 2, 3
CONTENT = b"a file on a file system whose daemon stops answering\n"


def attr(node):
    """fuse_attr of a node: ino, size, blocks, three times and their
    nanoseconds, mode, nlink, uid, gid, rdev, blksize, flags."""
    if node in (ROOT, FOLDER):
        mode, size, nlink = stat.S_IFDIR | 0o755, 0, 2
    else:
        mode, size, nlink = stat.S_IFREG | 0o644, len(CONTENT), 1
    return struct.pack("<QQQQQQIIIIIIIIII", node, size, 1, 0, 0, 0, 0, 0, 0, mode, nlink, 0, 0, 0, 4096, 0)


def answer(opcode, node, body, kernel_minor, keep, folder=b""):
    """The reply's body, or an error number; keep: the seconds the kernel
    keeps entries and attributes; folder: the name of an empty folder beside
    the file, if any."""
    if opcode == FUSE_INIT:
        _, _, readahead = struct.unpack_from("<III", body)
        # major, minor, max_readahead, flags, max_background,
        # congestion_threshold, max_write, time_gran, max_pages,
        # map_alignment, flags2, unused
        return struct.pack("<IIIIHHIIHHI7I", 7, min(kernel_minor, 31), readahead, 0, 16, 12, 4096, 1, 0, 0, 0,
                           *([0] * 7))
    if opcode == FUSE_LOOKUP:
        name = body.rstrip(b"\0")
        found = {b"file": FILE, folder: FOLDER}.get(name) if node == ROOT and name else None
        if found is None:
            return errno.ENOENT
        # nodeid, generation, entry and attribute lifetimes
        return struct.pack("<QQQQII", found, 0, keep, keep, 0, 0) + attr(found)
    if opcode == FUSE_GETATTR:
        return struct.pack("<QII", keep, 0, 0) + attr(node)
    if opcode in (FUSE_OPEN, FUSE_OPENDIR):
        return struct.pack("<QII", 0, 0, 0)
    if opcode == FUSE_READ:
        _, offset, size = struct.unpack_from("<QQI", body)
        return CONTENT[offset:offset + size]
    if opcode == FUSE_STATFS:
        # blocks, free, available, files, free files, block size, longest
        # name, fragment size, padding, spare (an overlay on it asks)
        return struct.pack("<QQQQQIIII6I", 1, 0, 0, 2, 0, 4096, 255, 4096, 0, *([0] * 6))
    if opcode in (FUSE_RELEASE, FUSE_RELEASEDIR, FUSE_FLUSH, FUSE_ACCESS, FUSE_DESTROY):
        return b""
    return errno.ENOSYS


def shell_function(marks):
    """Shell text of a function for a test script: "stuck MOUNTPOINT [KEEP
    [COMMAND [SIGNAL]]]" mounts such a file system there (the kernel keeping
    what it was told for KEEP seconds, none by default), looks at the mount
    point and its file, runs COMMAND (with eval) while the daemon still
    answers, then stops the daemon (SIGNAL STOP, by default) or has it read
    and answer nothing more (USR1), as a network mount whose server is gone. The
    daemon records itself in MARKS/fuse-pids and keeps none of the caller's
    descriptors (a run's guard lock among them); a mount point that never
    showed the file is named in MARKS/no-fuse."""
    return f"""stuck() {{
  setsid python3 -c "import os, sys
open('{marks}/fuse-pids', 'a').write(f'{{os.getpid()}}\\n')
os.closerange(3, 1 << 16)
os.execv(sys.executable, [sys.executable] + sys.argv[1:])" {os.path.abspath(__file__)} "$1" "${{2:-0}}" < /dev/null > /dev/null 2>&1 &
  tries=0
  until [ -e "$1/file" ]; do
    tries=$((tries + 1))
    [ $tries -gt 400 ] && {{ echo "no FUSE mount at $1" >> {marks}/no-fuse; return 1; }}
    sleep 0.05
  done
  stat "$1" "$1/file" > /dev/null
  [ -n "$3" ] && eval "$3"
  kill -"${{4:-STOP}}" "$(tail -n 1 {marks}/fuse-pids)"
  echo "$1" >> {marks}/fuse-points
}}
"""


def cleanup_trap(marks):
    """Shell text that ends the file systems of shell_function when the
    script ends."""
    return (f"trap 'for p in $(cat {marks}/fuse-pids 2>/dev/null); do kill -KILL $p; done; wait; "
            f"for m in $(cat {marks}/fuse-points 2>/dev/null); do umount -l $m; done' EXIT\n")


def main():
    mountpoint = sys.argv[1]
    keep = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    lookups = sys.argv[3] if len(sys.argv) > 3 else None
    folder = sys.argv[4].encode() if len(sys.argv) > 4 else b""
    holding = []
    signal.signal(signal.SIGUSR1, lambda *_: holding.append(True))
    device = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    options = f"fd={device},rootmode=40000,user_id=0,group_id=0,allow_other".encode()
    if libc.mount(b"stuckfs", mountpoint.encode(), b"fuse", 0, options) != 0:
        sys.exit(f"stuck_fuse: mount failed: {os.strerror(ctypes.get_errno())}")
    kernel_minor = 0
    while True:
        try:
            request = os.read(device, 1 << 20)
        except OSError as e:
            if e.errno in (errno.EINTR, errno.ENOENT):
                continue
            return  # unmounted
        _, opcode, unique, node, _, _, _, _, _ = IN_HEADER.unpack_from(request)
        body = request[IN_HEADER.size:]
        if opcode == FUSE_INIT:
            kernel_minor = struct.unpack_from("<II", body)[1]
        if opcode in NO_REPLY or holding:
            continue
        if opcode == FUSE_LOOKUP and lookups:
            with open(lookups, "ab") as log:
                log.write(body.rstrip(b"\0") + b"\n")
        reply = answer(opcode, node, body, kernel_minor, keep, folder)
        error = 0
        if isinstance(reply, int):
            error, reply = -reply, b""
        try:
            os.write(device, OUT_HEADER.pack(OUT_HEADER.size + len(reply), error, unique) + reply)
        except OSError:
            pass  # the caller was interrupted meanwhile


if __name__ == "__main__":
    main()
