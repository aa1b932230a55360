"""Inside part of the end-to-end harness (see pkgharness.py).

Started by pkgharness as PID 1 of fresh mount, PID and network namespaces:
    unshare --mount --propagation private --pid --fork --mount-proc --net \
        /usr/bin/python3 -I _nsrunner.py <run folder>
It mounts the private file systems, puts the guard stubs over the real
system commands, copies the staged fixtures in, runs the command, copies
the private file systems out and writes result.json.  Everything it mounts
disappears with the namespace.
"""

import ctypes
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time

GUARD_DIRS = ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin")
GUARD_MARK = b"pkgharness-stub"


class SetupError(Exception):
    pass


def sh(*cmd):
    res = subprocess.run(list(cmd), capture_output=True, text=True)
    if res.returncode != 0:
        raise SetupError(f"{' '.join(cmd)}: {res.stderr.strip() or res.returncode}")


# mount(2) straight from here: the mount program would cost a process for
# each of the fifty or so mounts of a run.
_LIBC = ctypes.CDLL(None, use_errno=True)
_LIBC.mount.argtypes = (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p)

MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 0x1, 0x2, 0x4, 0x8
MS_REMOUNT, MS_NOATIME, MS_NODIRATIME, MS_BIND, MS_REC = 0x20, 0x400, 0x800, 0x1000, 0x4000
MS_RELATIME, MS_STRICTATIME = 0x200000, 0x1000000

# The mount options that are flags of the mount, as the mount program reads
# them: name: (flag, whether the name sets it or clears it). The others are
# the file system's own and go to it as they are.
MOUNT_FLAGS = {
    "defaults": (0, True),
    "ro": (MS_RDONLY, True), "rw": (MS_RDONLY, False),
    "nosuid": (MS_NOSUID, True), "suid": (MS_NOSUID, False),
    "nodev": (MS_NODEV, True), "dev": (MS_NODEV, False),
    "noexec": (MS_NOEXEC, True), "exec": (MS_NOEXEC, False),
    "noatime": (MS_NOATIME, True), "atime": (MS_NOATIME, False),
    "nodiratime": (MS_NODIRATIME, True), "diratime": (MS_NODIRATIME, False),
    "relatime": (MS_RELATIME, True), "norelatime": (MS_RELATIME, False),
    "strictatime": (MS_STRICTATIME, True),
}

# What a remount keeps of a mount's flags (statvfs's names for them), as the
# mount program does: a remount sets every flag anew.
KEPT_ON_REMOUNT = (
    (os.ST_NOSUID, MS_NOSUID), (os.ST_NODEV, MS_NODEV), (os.ST_NOEXEC, MS_NOEXEC),
    (os.ST_NOATIME, MS_NOATIME), (os.ST_NODIRATIME, MS_NODIRATIME), (os.ST_RELATIME, MS_RELATIME),
)


def _mount(source, target, fstype, flags, data=None):
    def c(text):
        return None if text is None else os.fsencode(text)
    if _LIBC.mount(c(source), c(target), c(fstype), flags, c(data)) != 0:
        err = ctypes.get_errno()
        raise SetupError(f"mount {target}: {os.strerror(err)}")


def mount_fs(fstype, source, target, options):
    """A new file system on target; options as the mount program's -o."""
    flags, data = 0, []
    for option in filter(None, options.split(",")):
        if option in MOUNT_FLAGS:
            flag, sets = MOUNT_FLAGS[option]
            flags = flags | flag if sets else flags & ~flag
        else:
            data.append(option)
    _mount(source, target, fstype, flags, ",".join(data) or None)


def bind_mount(source, target, recursive=False):
    _mount(source, target, None, MS_BIND | (MS_REC if recursive else 0))


def remount_read_only(target, bind_only=False):
    """target's mount (a bind of it only, with bind_only) made read-only,
    its other flags kept."""
    kept = os.statvfs(target).f_flag
    flags = MS_REMOUNT | MS_RDONLY | (MS_BIND if bind_only else 0)
    for st_flag, ms_flag in KEPT_ON_REMOUNT:
        if kept & st_flag:
            flags |= ms_flag
    _mount(None, target, None, flags)


class Mounter:
    """Mounts inside the namespace. A mount point that does not exist is
    made inside an overlay of its nearest existing parent (upper layer on a
    scratch tmpfs), so that no file or folder is ever made on the host."""

    def __init__(self, scratch, use_overlay=True):
        self.scratch = scratch
        self.use_overlay = use_overlay
        self.writable = []      # folders whose content lives in the namespace only
        self.count = 0
        mount_fs("tmpfs", "pkgharness-scratch", scratch, "mode=0700")

    def _private(self, path):
        return any(path == w or path.startswith(w.rstrip("/") + "/") for w in self.writable)

    def _make_creatable(self, path):
        parent = os.path.dirname(path)
        while not os.path.isdir(parent):
            parent = os.path.dirname(parent)
        if self._private(parent):
            return
        if parent == "/":
            raise SetupError(f"refusing to overlay / for {path}")
        self.count += 1
        upper = os.path.join(self.scratch, f"ovl{self.count}", "upper")
        work = os.path.join(self.scratch, f"ovl{self.count}", "work")
        os.makedirs(upper)
        os.makedirs(work)
        try:
            if not self.use_overlay:
                raise SetupError("overlay not wanted")
            mount_fs("overlay", "pkgharness-overlay", parent,
                     f"lowerdir={parent},upperdir={upper},workdir={work}")
        except SetupError:
            self._shadow(parent, os.path.join(self.scratch, f"orig{self.count}"))
        self.writable.append(parent)

    def _shadow(self, folder, orig):
        """Where overlays do not work: a tmpfs over the folder in which every
        original entry is bound back in place, read-only (symbolic links
        copied); new entries live in the tmpfs."""
        os.makedirs(orig)
        bind_mount(folder, orig, recursive=True)
        st = os.stat(folder)
        mount_fs("tmpfs", "pkgharness-shadow", folder, "mode=%o" % (st.st_mode & 0o7777))
        os.chown(folder, st.st_uid, st.st_gid)
        for name in sorted(os.listdir(orig)):
            src = os.path.join(orig, name)
            dst = os.path.join(folder, name)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
                continue
            if os.path.isdir(src):
                os.mkdir(dst)
            else:
                open(dst, "wb").close()
            bind_mount(src, dst, recursive=True)
            # the originals are the host's own: read-only in here
            remount_read_only(dst, bind_only=True)

    def ensure_dir(self, path):
        if os.path.isdir(path):
            return
        if os.path.lexists(path):
            raise SetupError(f"{path} exists and is not a folder")
        self._make_creatable(path)
        os.makedirs(path)

    def ensure_file(self, path):
        if os.path.isfile(path):
            return
        if os.path.lexists(path):
            raise SetupError(f"{path} exists and is not a file")
        self._make_creatable(path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "wb").close()

    def tmpfs(self, path, options):
        self.ensure_dir(path)
        mount_fs("tmpfs", "pkgharness", path, options)
        self.writable.append(path)

    def bind(self, src, dst, read_only):
        if os.path.isdir(src):
            self.ensure_dir(dst)
        else:
            self.ensure_file(dst)
        bind_mount(src, dst)
        if read_only:
            remount_read_only(dst, bind_only=True)


def install_guards(names, guard_script, scratch):
    """Bind the recording stub over every real file that one of the names
    resolves to, so that even a call by absolute path only records."""
    stub = os.path.join(scratch, "guard-stub")
    shutil.copyfile(guard_script, stub)
    os.chmod(stub, 0o755)
    guarded = {}
    for name in names:
        for d in GUARD_DIRS:
            p = os.path.join(d, name)
            if os.path.lexists(p):
                real = os.path.realpath(p)
                if os.path.isfile(real):
                    guarded.setdefault(real, p)
    for real in sorted(guarded):
        bind_mount(stub, real)
        remount_read_only(real, bind_only=True)
    # check: every name on every guard folder now reaches a stub
    for name in names:
        for d in GUARD_DIRS:
            p = os.path.join(d, name)
            if os.path.exists(p):
                with open(p, "rb") as f:
                    if GUARD_MARK not in f.read(4096):
                        raise SetupError(f"{p} still reaches a real program")
    return sorted(guarded)


def copy_tree(src, dst):
    if os.path.isdir(src):
        sh("cp", "-a", src + "/.", dst + "/")


def run_plain(cfg, argv, env, stdin_path, out_path, err_path):
    stdin = open(stdin_path, "rb") if stdin_path else open(os.devnull, "rb")
    with stdin, open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=err, env=env,
                                cwd=cfg["cwd"], start_new_session=True)
        try:
            rc = proc.wait(timeout=cfg["timeout"])
            return rc, False
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            return proc.wait(), True


def run_pty(cfg, argv, env, out_path):
    """Run on a terminal; cfg["pty_steps"] is a list of [expect, send]:
    wait until the output so far matches expect (a regular expression, or
    null for no wait), then type send; a send {"touch": path} creates that
    (empty) file in the namespace instead of typing."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cfg["cwd"])
        os.execve(argv[0], argv, env)
    deadline = time.monotonic() + cfg["timeout"]
    output = b""
    steps = list(cfg.get("pty_steps") or [])
    searched_from = 0
    timed_out = False
    while True:
        while steps:
            expect, send = steps[0]
            if expect is not None:
                m = re.search(expect.encode(), output[searched_from:])
                if not m:
                    break
                searched_from += m.end()
            if isinstance(send, dict):
                open(send["touch"], "ab").close()
            else:
                os.write(fd, send.encode())
            steps.pop(0)
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            os.kill(pid, signal.SIGKILL)
            break
        r, _, _ = select.select([fd], [], [], min(left, 0.2))
        if r:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            output += chunk
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    with open(out_path, "wb") as f:
        f.write(output)
    if os.WIFSIGNALED(status):
        return -os.WTERMSIG(status), timed_out
    return os.WEXITSTATUS(status), timed_out


def main():
    run_dir = sys.argv[1]
    with open(os.path.join(run_dir, "config.json")) as f:
        cfg = json.load(f)
    result = {"returncode": None, "timed_out": False, "setup_error": None, "guarded": []}
    scratch = os.path.join(run_dir, "scratch")
    try:
        mounter = Mounter(scratch, cfg.get("overlay", True))
        read_only = []
        for path, options in sorted(cfg["tmpfs"].items(), key=lambda kv: len(kv[0])):
            # a read-only tmpfs is filled first and made read-only afterwards
            opts = [o for o in options.split(",") if o]
            if "ro" in opts:
                read_only.append(os.path.normpath(path))
                opts = [o for o in opts if o != "ro"]
            mounter.tmpfs(os.path.normpath(path), ",".join(opts) or "defaults")
        for src, dst, ro in cfg["binds"]:
            mounter.bind(src, os.path.normpath(dst), ro)
        for path in cfg["tmpfs"]:
            copy_tree(os.path.join(run_dir, "stage") + os.path.normpath(path),
                      os.path.normpath(path))
        for path in read_only:
            remount_read_only(path)
        result["guarded"] = install_guards(cfg["guard"], cfg["guard_script"], scratch)
        if cfg["loopback"] and shutil.which("ip"):
            subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True)
    except (SetupError, OSError) as exc:
        result["setup_error"] = str(exc)
        with open(os.path.join(run_dir, "result.json"), "w") as f:
            json.dump(result, f)
        return 3

    argv = cfg["argv"]
    if cfg["user"] is not None:
        uid, gid = cfg["user"]
        argv = ["/usr/bin/setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups",
                "--"] + argv
    out_path = os.path.join(run_dir, "stdout")
    err_path = os.path.join(run_dir, "stderr")
    if cfg["pty"]:
        open(err_path, "wb").close()
        rc, timed_out = run_pty(cfg, argv, cfg["env"], out_path)
    else:
        stdin_path = os.path.join(run_dir, "stdin") if cfg["has_stdin"] else None
        rc, timed_out = run_plain(cfg, argv, cfg["env"], stdin_path, out_path, err_path)
    result["returncode"] = rc
    result["timed_out"] = timed_out

    for path in cfg["tmpfs"]:
        dst = os.path.join(run_dir, "collected") + path
        os.makedirs(dst, exist_ok=True)
        copy_tree(path, dst)
    with open(os.path.join(run_dir, "result.json"), "w") as f:
        json.dump(result, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
