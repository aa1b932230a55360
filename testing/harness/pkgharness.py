"""End-to-end harness: runs a built package file as root the way an
administrator would, inside private mount, PID and network namespaces, so
that nothing outside is touched and no real reboot or module load can
happen.

Inside the namespaces:
  * tmpfs over /var/log/corvane, /tmp, /opt/corvane and /var/lib/corvane
    (more or other ones on request).  A folder that does not exist on the
    host is made inside an overlay of its parent, never on the host.
  * recording stubs for sudo, shutdown, reboot, lsmod, modprobe, rmmod and
    esxcli first on PATH, and the same stub bound over every real file that
    a dangerous command name resolves to (shutdown/reboot/halt/poweroff ->
    systemctl, the kmod tools, sudo, ...), so that a call by absolute path
    only records too.  Stubs never execute anything: they append one JSON
    line {"name", "argv", "via", "uid", "cwd"} to the record file, print the
    configured output and exit with the configured status.
  * kernel modules: lsmod, modprobe and rmmod (unless a test configures
    them as plain stubs) act on the run's own module list, the way the
    kernel would: lsmod lists it, modprobe adds a loadable module and what
    it depends on, rmmod removes a module unless another loaded module or
    an open OpenIPMI device uses it.  The device shim opens the OpenIPMI
    device only while ipmi_msghandler, ipmi_devintf and ipmi_si are listed,
    so a program that unloads them before it opens the device finds no
    device, as on a real kernel.
  * loopback up in the private network namespace (the abstract socket of
    the single-instance guard is private to the run as well).

Typical use in a test:

    import pkgharness
    h = pkgharness.Harness(stubs={"lsmod": pkgharness.Stub(stdout="ipmi_si 1 0\\n")})
    self.addCleanup(h.close)
    r = h.run(pkgharness.demo_package(), ["--list"],
              setup=lambda fs: fs.write("/var/log/corvane/updatepackage/.lock", "1\\n"))
    r.returncode, r.stdout, r.stderr, r.calls_of("sudo"), r.files("/var/log/corvane")

Module list: Harness(modules=[...]) names the modules loaded when a run
starts (default: the three OpenIPMI modules), loadable=[...] those that
modprobe can load (default: every module; () for a machine without
loadable modules); Result.modules is the list when the run ended.

Two runs in one namespace (single-instance tests): h.run_script(script,
pkg=...) runs a /bin/sh script inside, with $PKG naming the package file.

The management controller: every run is made under the OpenIPMI device
shim with the IPMI modules reported loaded, the package program's own
sleeps on a virtual clock (its child processes sleep for real and do not
see the shim),
and the controller's request log in Result.ipmi_log. By default no IPMI
device exists ("device none"): the package program finds no controller, as
on this machine, without waiting through its device-open pauses. A
simulated controller is a scenario text (controller="use identity-branded";
see testing/ipmisim/sim_core.h). smbios_manufacturer puts the SMBIOS tables
of the fixture server (with that system manufacturer) at
/sys/firmware/dmi/tables.
"""

from __future__ import annotations

import atexit
import contextlib
import dataclasses
import fcntl
import json
import os
import pwd
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from typing import Callable, Iterable, Mapping, Optional, Sequence

HERE = Path(__file__).resolve().parent
if str(HERE.parent / "pkgbuilder") not in sys.path:
    sys.path.append(str(HERE.parent / "pkgbuilder"))
SOURCE_DIR = Path(os.environ.get("CORVANE_SOURCE_DIR", HERE.parent.parent))
BINARY_DIR = Path(os.environ.get("CORVANE_BINARY_DIR", SOURCE_DIR / "build"))
# The build's download cache (CMake's CORVANE_CACHE_DIR, shared by every
# build folder of the checkout; ctest names it to each test).
CACHE_DIR = Path(os.environ.get("CORVANE_CACHE_DIR", SOURCE_DIR / "build-cache"))
PYTHON = "/usr/bin/python3"
# The abstract socket name of the package program's single-instance guard
# (cm_selfextractable/model/single_instance.h), one per network namespace.
SINGLE_INSTANCE_NAME = "Global\\CM_ZELP_43654888-901F-4DA1-BAF0-5F3CA4EAB806"

DEFAULT_TMPFS = {
    "/var/log/corvane": "mode=0755",
    "/tmp": "mode=1777",
    "/opt/corvane": "mode=0755",
    "/var/lib/corvane": "mode=0755",
}
# Stubs first on PATH.
STUB_NAMES = ("sudo", "shutdown", "reboot", "lsmod", "modprobe", "rmmod", "esxcli")
# The OpenIPMI kernel modules, loaded on a run's machine unless a test says
# otherwise.
IPMI_MODULE_NAMES = ("ipmi_msghandler", "ipmi_devintf", "ipmi_si")
# lsmod output of a host with the three OpenIPMI modules loaded.
IPMI_MODULES = ("ipmi_msghandler 16384 2 ipmi_devintf,ipmi_si\n"
                "ipmi_devintf 20480 0\n"
                "ipmi_si 69632 0\n")
# The module tools that act on a run's module list.
MODULE_TOOLS = ("lsmod", "modprobe", "rmmod")
# What the IPMI library writes to standard error when no IPMI device opens
# (a machine without a controller).
NO_IPMI_DEVICE_NOTICE = "Can't open IPMI device\n"
# A Python script, run inside the namespace with the arguments FOLDER PID:
# records the process on the folder the way the package program records
# its run on its temporary folder (the extended attribute
# trusted.updpkg.run), so that the folder counts as that process's.
RECORD_RUN_SCRIPT = r"""import os, sys
folder, pid = sys.argv[1], int(sys.argv[2])
stat = open(f"/proc/{pid}/stat").read()
start = stat[stat.rindex(")") + 2:].split()[19]
boot = open("/proc/sys/kernel/random/boot_id").read().strip()
ns = os.stat("/proc/self/ns/pid").st_ino
os.setxattr(folder, "trusted.updpkg.run", f"pid={pid}\nstart={start}\nboot={boot}\npidns={ns}\n".encode())
"""
# Shell text for a run_script script: "wait_ended PID..." returns once each
# process has ended (gone, or a zombie: its descriptors, and so the guard's
# lock they hold, are closed by then), whoever its parent is;
# "process_tree PID" prints the process and all of its descendants. A
# killed process ends some time after the kill returns (a sanitizer-built
# program takes a while to unmap its memory), and each process of a run
# holds its guard (plug-in commands inherit it), so a script that kills a
# run waits for its whole tree, taken before the kill, before it starts the
# next run. A process still there after 60 s is named ("not-ended=PID") and
# waited for no more. Written without braces, so that the text can stand in
# an f-string or a format string.
WAIT_ENDED = r"""
wait_ended() (
  for pid in "$@"; do
    tries=0
    while [ -e /proc/$pid ] && [ "$(sed 's/.*) //' /proc/$pid/stat 2>/dev/null | cut -d' ' -f1)" != Z ]; do
      tries=$((tries + 1))
      [ $tries -gt 3000 ] && echo "not-ended=$pid" && break
      sleep 0.02
    done
  done
)
process_tree() (
  echo "$1"
  for child in $(pgrep -P "$1"); do process_tree "$child"; done
)
"""
IPMI_SHIM = BINARY_DIR / "testing" / "ipmisim" / "libfakeipmi.so"
SMBIOS_TABLES = BINARY_DIR / "testing" / "smbios_tables"
HOST_TOOL_STUB = BINARY_DIR / "testing" / "host_tool_stub"
# Names whose real programs are replaced by the stub inside the namespace.
GUARD_NAMES = ("sudo", "shutdown", "reboot", "halt", "poweroff", "systemctl", "init",
               "telinit", "kexec", "lsmod", "modprobe", "rmmod", "insmod", "kmod",
               "esxcli")
PASS_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "MSAN_OPTIONS")
KEEP = os.environ.get("PKGHARNESS_KEEP") == "1"   # keep run folders for a look

# The stub every stubbed name of a run is linked to: the run's record and
# settings handed to the compiled stub (testing/harness/host_tool_stub.cpp),
# with the path it was called by. The mark on its second line is what the
# namespace runner looks for where it bound the stub over a real program.
_STUB_SCRIPT = """#!/bin/sh
# pkgharness-stub: records the call and runs nothing.
exec {stub} {record} {config} "$0" "$@"
"""


def demo_package() -> Path:
    """The demo package built by the build (target demo_package)."""
    return BINARY_DIR / "packages" / "DemoBackplane_1.2.0.BIN"


def package_program() -> Path:
    """The built package program without a payload."""
    return BINARY_DIR / "cm_selfextractable" / "updpkg"


def package_stage(target: str = "demo_package") -> Path:
    """The payload tree a corvane_package() target laid out (engine and
    modules included), for building variants of that package."""
    return BINARY_DIR / "testing" / "pkgstage" / target


def require_root() -> None:
    """Skip the calling test unless the harness can work here."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("end-to-end runs need root (private mount namespaces)")
    for tool in ("unshare", "mount", "setpriv"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest(f"{tool} is not installed")


def demo_stage(member: str = "l64/Runvex.bin") -> Path:
    """The demo package's payload tree for an end-to-end test class. Skips
    the test unless the harness can work here and the tree has been laid out
    (the member is there)."""
    require_root()
    stage = package_stage()
    if not (stage / member).is_file():
        raise unittest.SkipTest("demo package stage missing: build the target demo_package first")
    return stage


@contextlib.contextmanager
def cache_lock(folder: Path):
    """Holds the folder of the download cache (made when missing) for the
    block: every build folder of a checkout shares the cache, so one fills a
    part of it at a time and the others then find it filled. The same lock
    as scripts/debian-apt.sh's (flock on the folder)."""
    folder.mkdir(parents=True, exist_ok=True)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def hold_single_instance_name() -> Optional[socket.socket]:
    """Binds the single-instance guard's name in this machine's network
    namespace, as a package run there would hold it, and returns the socket
    (close it to let go); None when something holds the name already."""
    holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        holder.bind("\0" + SINGLE_INSTANCE_NAME)
    except OSError:
        holder.close()
        return None
    return holder


def sanitizer_build() -> bool:
    """Whether this build is the sanitizer build (shared C++ runtime and
    the sanitizers' libraries in every program)."""
    cache = BINARY_DIR / "CMakeCache.txt"
    return cache.exists() and "CORVANE_SANITIZE:BOOL=ON" in cache.read_text()


@dataclasses.dataclass
class Stub:
    """Behaviour of one stub command."""
    exit: int = 0
    stdout: str = ""
    stderr: str = ""
    delay: float = 0.0     # seconds to wait before answering
    hold: str = ""         # a namespace path: then waits until it exists (at most 240 s)
    kernel: bool = False   # lsmod, modprobe, rmmod: after the waits, act on the run's module list

    def as_dict(self):
        return dataclasses.asdict(self)


@dataclasses.dataclass
class Call:
    name: str            # command name as called (basename of argv[0])
    argv: list           # arguments after the name
    via: str             # the path that was executed
    uid: int
    cwd: str


class Staging:
    """Given to a setup callback: places files at namespace paths. Only paths
    below a private tmpfs can be staged (nothing else may be written)."""

    def __init__(self, root: Path, tmpfs: Iterable[str]):
        self._root = root
        self._tmpfs = [os.path.normpath(t) for t in tmpfs]

    def path(self, ns_path: str) -> Path:
        p = os.path.normpath(ns_path)
        if not any(p == t or p.startswith(t + "/") for t in self._tmpfs):
            raise ValueError(f"{ns_path} is not below a private tmpfs {self._tmpfs}")
        host = Path(str(self._root) + p)
        host.parent.mkdir(parents=True, exist_ok=True)
        return host

    def write(self, ns_path: str, data, mode: int = 0o644, uid: int = 0, gid: int = 0) -> Path:
        host = self.path(ns_path)
        host.write_bytes(data.encode() if isinstance(data, str) else data)
        os.chmod(host, mode)
        os.chown(host, uid, gid)
        return host

    def mkdir(self, ns_path: str, mode: int = 0o755, uid: int = 0, gid: int = 0) -> Path:
        host = self.path(ns_path)
        host.mkdir(exist_ok=True)
        os.chmod(host, mode)
        os.chown(host, uid, gid)
        return host

    def symlink(self, target: str, ns_path: str) -> Path:
        host = self.path(ns_path)
        os.symlink(target, host)
        return host


class Result:
    """Outcome of one run; collected files stay until the harness closes."""

    def __init__(self, run_dir: Path, data: dict, pkg_path: Optional[Path]):
        self.run_dir = run_dir
        self.returncode = data.get("returncode")
        self.ipmi_log = _read(run_dir / "ipmisim.log").decode("utf-8", "replace")
        self.timed_out = data.get("timed_out", False)
        self.guarded = data.get("guarded", [])
        self.pkg_path = pkg_path          # the package file as run (host = namespace path)
        self.cwd = run_dir / "cwd"        # working folder of the run
        self.stdout_bytes = _read(run_dir / "stdout")
        self.stderr_bytes = _read(run_dir / "stderr")
        self.stdout = self.stdout_bytes.decode("utf-8", "replace")
        self.stderr = self.stderr_bytes.decode("utf-8", "replace")
        self.calls = []
        record = run_dir / "record" / "calls.jsonl"
        if record.exists():
            for line in record.read_text().splitlines():
                if line.strip():
                    self.calls.append(Call(**json.loads(line)))
        self._collected = run_dir / "collected"
        # the kernel's module list when the run ended
        self.modules = [line for line in _read(run_dir / "modules" / "loaded").decode().splitlines() if line]

    def stderr_without_ipmi_notice(self) -> str:
        """Standard error without the IPMI library's notice that no IPMI
        device opens."""
        return self.stderr.replace(NO_IPMI_DEVICE_NOTICE, "")

    def calls_except(self, *names: str) -> list:
        """The calls of every stub but the named ones, e.g. all but the IPMI
        module checks ("lsmod")."""
        return [c for c in self.calls if c.name not in names]

    def calls_of(self, name: str) -> list:
        """Argument lists of the calls of one stub, in call order."""
        return [c.argv for c in self.calls if c.name == name]

    def path(self, ns_path: str) -> Path:
        """Host path of a file collected from a private tmpfs."""
        return Path(str(self._collected) + os.path.normpath(ns_path))

    def exists(self, ns_path: str) -> bool:
        return os.path.lexists(self.path(ns_path))

    def read(self, ns_path: str) -> bytes:
        return self.path(ns_path).read_bytes()

    def read_text(self, ns_path: str, encoding: str = "utf-8") -> str:
        return self.path(ns_path).read_text(encoding=encoding, errors="replace")

    def files(self, ns_prefix: str = "/") -> list:
        """Namespace paths of all collected entries (files, folders, links)
        below a prefix, sorted."""
        base = self.path(ns_prefix)
        out = []
        if not base.exists():
            return out
        for dirpath, dirnames, filenames in os.walk(base):
            for n in dirnames + filenames:
                full = Path(dirpath) / n
                out.append("/" + str(full.relative_to(self._collected)))
        return sorted(out)

    def describe(self) -> str:
        """Everything useful for a failure message."""
        return (f"exit={self.returncode} timed_out={self.timed_out}\n"
                f"--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}\n"
                f"--- calls\n" + "\n".join(f"{c.name} {c.argv}" for c in self.calls))

    def __repr__(self):
        return f"<Result exit={self.returncode} calls={len(self.calls)} dir={self.run_dir}>"


def _read(p: Path) -> bytes:
    try:
        return p.read_bytes()
    except FileNotFoundError:
        return b""


class HarnessError(RuntimeError):
    pass


class Harness:
    """One harness per test (or per test class); close() removes its runs.

    tmpfs   : extra or changed private tmpfs mounts {path: mount options},
              e.g. {"/tmp": "mode=1777,noexec"}; a value None drops a default.
    stubs   : {name: Stub | str (stdout) | int (exit)}; names beyond the
              default ones become extra stubs first on PATH.
    binds   : [(host path, namespace path, read_only)] extra bind mounts.
    overlay : make missing mount points inside overlays of their parents
              (False: inside a tmpfs over the parent with every original
              entry bound back, for kernels without overlayfs).
    controller : scenario text of the simulated management controller (see
              the module's docstring); default "device none": no controller
    smbios_manufacturer : SMBIOS tables of the fixture server with this
              system manufacturer at /sys/firmware/dmi/tables
    smbios_odd_strings : those tables' BIOS and system strings hold control
              characters, 0xE9, 0xFF and a lone continuation byte
    modules : kernel modules loaded when a run starts (default: the three
              OpenIPMI modules)
    loadable : modules that modprobe can load (None: every one)
    virtual_clock : the package program's sleeps last a millisecond (False:
              they take their real time, for benchmarks)
    """

    def __init__(self, *, tmpfs: Optional[Mapping[str, Optional[str]]] = None,
                 stubs: Optional[Mapping[str, object]] = None,
                 binds: Sequence[tuple] = (), guard: Iterable[str] = (),
                 loopback: bool = True, base_dir: Optional[str] = None,
                 overlay: bool = True, controller: str = "device none",
                 smbios_manufacturer: Optional[str] = None,
                 smbios_odd_strings: bool = False,
                 modules: Optional[Iterable[str]] = None,
                 loadable: Optional[Iterable[str]] = None,
                 virtual_clock: bool = True):
        require_root()
        self.tmpfs = dict(DEFAULT_TMPFS)
        if smbios_manufacturer is not None:
            self.tmpfs["/sys/firmware"] = "mode=0755"
        for k, v in (tmpfs or {}).items():
            if v is None:
                self.tmpfs.pop(k, None)
            else:
                self.tmpfs[k] = v
        self.stubs = {}
        for name, value in (stubs or {}).items():
            if isinstance(value, Stub):
                self.stubs[name] = value
            elif isinstance(value, int):
                self.stubs[name] = Stub(exit=value)
            else:
                self.stubs[name] = Stub(stdout=str(value))
        if modules is None and "lsmod" in self.stubs:
            # a fixed lsmod answer: the kernel holds what it lists
            modules = [line.split()[0] for line in self.stubs["lsmod"].stdout.splitlines()
                       if line.split() and line.split()[0] != "Module"]
        self.modules = list(IPMI_MODULE_NAMES if modules is None else modules)
        self.loadable = None if loadable is None else list(loadable)
        self.virtual_clock = virtual_clock
        self.binds = list(binds)
        self.guard = tuple(dict.fromkeys(list(GUARD_NAMES) + list(guard)))
        self.loopback = loopback
        self.overlay = overlay      # False: shadow folders instead of overlays
        base = base_dir or "/var/tmp"
        for t in self.tmpfs:
            if base == t or base.startswith(t.rstrip("/") + "/"):
                raise HarnessError(f"run folder base {base} would be hidden by tmpfs {t}")
        self.base = Path(tempfile.mkdtemp(prefix="pkgharness-", dir=base))
        os.chmod(self.base, 0o755)
        self._count = 0
        self._closed = False
        self.controller = controller
        if not IPMI_SHIM.is_file():
            raise HarnessError(f"{IPMI_SHIM} not built (cmake --build {BINARY_DIR} --target fakeipmi)")
        if not HOST_TOOL_STUB.is_file():
            raise HarnessError(f"{HOST_TOOL_STUB} not built (cmake --build {BINARY_DIR} --target host_tool_stub)")
        # copies outside the private tmpfs folders, where the namespace sees them
        self._shim = self.base / IPMI_SHIM.name
        self._stub = self.base / HOST_TOOL_STUB.name
        for built, copy in ((IPMI_SHIM, self._shim), (HOST_TOOL_STUB, self._stub)):
            shutil.copyfile(built, copy)
            os.chmod(copy, 0o755)
        self._smbios = None
        if smbios_manufacturer is not None:
            self._smbios = self.base / "smbios"
            self._smbios.mkdir()
            subprocess.run([str(SMBIOS_TABLES), str(self._smbios), smbios_manufacturer]
                           + (["--odd-strings"] if smbios_odd_strings else []), check=True)

    def close(self):
        if self._closed:
            return
        self._closed = True
        if KEEP:
            print(f"pkgharness: kept {self.base}", file=sys.stderr)
            return
        shutil.rmtree(self.base, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- package variants --------------------------------------------------

    def build_package(self, name: str, *, payload=None, extra=None,
                      mutate: Optional[Callable[[list], None]] = None,
                      collect: Optional[Mapping] = None, **write_options) -> Path:
        """A package file made from a laid-out payload (default: the demo
        package's), written into this harness's folder.

        extra   : {member name: host file} added or replaced
        mutate  : callback(list of zipwriter.Member) to change, add, remove
                  or damage members (see pkgbuilder.find)
        collect : options for pkgbuilder.collect_payload (method, methods,
                  modes, utf16_big_endian, utf16_bom, dir_entries)
        write_options: truncate_tail, no_eocd, no_central_directory, comment"""
        import pkgbuilder
        members = pkgbuilder.collect_payload(payload or package_stage(), extra=extra,
                                             **(collect or {}))
        if mutate is not None:
            mutate(members)
        out = self.base / "packages" / name
        pkgbuilder.write_package(package_program(), members, out, **write_options)
        os.chmod(out.parent, 0o755)
        return out

    # -- runs -------------------------------------------------------------

    def run(self, pkg, args: Sequence[str] = (), **kw) -> Result:
        """Run the package file with args. See _run for the options."""
        return self._run(pkg, None, list(args), **kw)

    def run_script(self, script: str, pkg=None, **kw) -> Result:
        """Run a /bin/sh script inside the namespace; $PKG is the package
        file (when given), $RECORD the stub record file."""
        return self._run(pkg, script, [], **kw)

    def _run(self, pkg, script, args, *, stdin: Optional[bytes | str] = None,
             as_user=None, env: Optional[Mapping[str, str]] = None,
             timeout: float = 120, setup: Optional[Callable[[Staging], None]] = None,
             pty: bool = False, pty_steps: Sequence[tuple] = (),
             pkg_name: Optional[str] = None) -> Result:
        """stdin     : bytes/text fed to standard input (default /dev/null)
        as_user   : run as this user name or uid instead of root (setpriv)
        env       : extra environment variables
        setup     : callback(Staging) placing files in the private tmpfs
        pty       : run on a terminal; pty_steps [(regex or None, text)]:
                    wait for the regex in the output, then type text; text
                    {"touch": namespace path} creates that file instead
        pkg_name  : file name for the package copy (default: its own name)"""
        self._count += 1
        run_dir = self.base / f"run{self._count}"
        for sub in ("stage", "collected", "scratch", "record", "cwd", "pkg", "stubbin"):
            (run_dir / sub).mkdir(parents=True)
        for sub in ("", "record", "cwd", "pkg", "stubbin"):
            os.chmod(run_dir / sub, 0o755)
        os.chmod(run_dir / "cwd", 0o777)
        os.chmod(run_dir / "record", 0o777)
        record = run_dir / "record" / "calls.jsonl"
        record.touch()
        os.chmod(record, 0o666)

        pkg_path = None
        if pkg is not None:
            pkg = Path(pkg)
            if not pkg.is_file():
                raise HarnessError(f"package file not found: {pkg} (was the build run?)")
            pkg_path = run_dir / "pkg" / (pkg_name or pkg.name)
            shutil.copyfile(pkg, pkg_path)
            os.chmod(pkg_path, 0o755)

        # the kernel's module list of this run
        module_dir = run_dir / "modules"
        module_dir.mkdir()
        os.chmod(module_dir, 0o777)
        for name, text in (("loaded", "".join(m + "\n" for m in self.modules)), ("ipmi.inuse", "")):
            (module_dir / name).write_text(text)
            os.chmod(module_dir / name, 0o666)

        # stubs: one script, linked under every name
        stub_config = run_dir / "stubs.json"
        config = {n: s.as_dict() for n, s in self.stubs.items()}
        config["modules"] = {"folder": str(module_dir), "loadable": self.loadable}
        stub_config.write_text(json.dumps(config))
        os.chmod(stub_config, 0o644)
        stub_script = run_dir / "stub"
        stub_script.write_text(_STUB_SCRIPT.format(stub=shlex.quote(str(self._stub)),
                                                   record=shlex.quote(str(record)),
                                                   config=shlex.quote(str(stub_config))))
        os.chmod(stub_script, 0o755)
        for name in dict.fromkeys(list(STUB_NAMES) + list(self.stubs)):
            os.symlink(stub_script, run_dir / "stubbin" / name)

        staging = Staging(run_dir / "stage", self.tmpfs)
        if self._smbios is not None:
            for f in ("smbios_entry_point", "DMI"):
                staging.write("/sys/firmware/dmi/tables/" + f, (self._smbios / f).read_bytes(), mode=0o444)
        if setup is not None:
            setup(staging)

        user = None
        home = "/root"
        if as_user is not None:
            pw = pwd.getpwuid(as_user) if isinstance(as_user, int) else pwd.getpwnam(as_user)
            user = (pw.pw_uid, pw.pw_gid)
            home = pw.pw_dir
        run_env = {
            "PATH": f"{run_dir / 'stubbin'}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": home,
            "LANG": "C.UTF-8",
            "TERM": "xterm" if pty else "dumb",
            "RECORD": str(record),
        }
        for k in PASS_ENV:
            if k in os.environ:
                run_env[k] = os.environ[k]
        # the device shim opens the OpenIPMI device only while its modules
        # are loaded (test-only setting, read by the shim alone)
        run_env["IPMISIM_MODULES"] = str(module_dir)
        if pkg_path is not None:
            run_env["PKG"] = str(pkg_path)
        if "LD_PRELOAD" not in (env or {}):
            self._controller_env(run_dir, run_env, pkg_path)
        run_env.update(env or {})

        if script is not None:
            argv = ["/bin/sh", "-c", script]
        elif pkg_path is not None:
            argv = [str(pkg_path)] + args
        else:
            raise HarnessError("run needs a package file or a script")

        has_stdin = stdin is not None
        if has_stdin:
            (run_dir / "stdin").write_bytes(stdin.encode() if isinstance(stdin, str) else stdin)

        cfg = {
            "tmpfs": self.tmpfs,
            "guard": list(self.guard),
            "guard_script": str(stub_script),
            "binds": [list(b) if len(b) == 3 else [b[0], b[1], False] for b in self.binds],
            "loopback": self.loopback,
            "overlay": self.overlay,
            "argv": argv,
            "env": run_env,
            "user": user,
            "cwd": str(run_dir / "cwd"),
            "timeout": timeout,
            "has_stdin": has_stdin,
            "pty": pty,
            "pty_steps": [list(s) for s in pty_steps],
        }
        (run_dir / "config.json").write_text(json.dumps(cfg))

        cmd = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
               "--mount-proc", "--net", PYTHON, "-I", str(HERE / "_nsrunner.py"), str(run_dir)]
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=timeout + 60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            out, err = proc.communicate()
            raise HarnessError(f"namespace runner hung: {err.decode(errors='replace')}")
        result_file = run_dir / "result.json"
        if not result_file.exists():
            raise HarnessError(f"namespace runner failed ({proc.returncode}): "
                               f"{(out + err).decode(errors='replace')}")
        data = json.loads(result_file.read_text())
        if data.get("setup_error"):
            raise HarnessError(f"namespace set-up failed: {data['setup_error']}")
        return Result(run_dir, data, pkg_path)


    def _controller_env(self, run_dir: Path, run_env: dict, pkg_path: Optional[Path]) -> None:
        """Environment of a run under the device shim with this harness's
        controller, the package program's sleeps on the virtual clock."""
        scenario = run_dir / "ipmisim.scenario"
        scenario.write_text(self.controller + "\n")
        os.chmod(scenario, 0o644)
        ipmi_log = run_dir / "ipmisim.log"
        ipmi_log.touch()
        os.chmod(ipmi_log, 0o666)
        opts = run_env.get("ASAN_OPTIONS", "")
        run_env.update({
            "LD_PRELOAD": str(self._shim),
            "IPMISIM_SCENARIO": str(scenario),
            "IPMISIM_LOG": str(ipmi_log),
            "IPMISIM_VIRTUAL_CLOCK": str(pkg_path) if pkg_path is not None and self.virtual_clock else "",
            # the shim is preloaded ahead of a sanitizer build's runtime
            "ASAN_OPTIONS": (opts + ":" if opts else "") + "verify_asan_link_order=0",
        })


_default: Optional[Harness] = None


def run(pkg, args: Sequence[str] = (), **kw) -> Result:
    """One run with a shared default harness (removed at exit)."""
    global _default
    if _default is None:
        _default = Harness()
        atexit.register(_default.close)
    return _default.run(pkg, args, **kw)


# What a run's machine keeps between runs of the command line with --state:
# the devices' state and the package's logs.
STATE_FOLDERS = ("/var/lib/corvane", "/var/log/corvane")


def _load_state(state: Path, staging: Staging) -> None:
    """Places what earlier runs left in the state folder on the run's
    machine."""
    for folder in STATE_FOLDERS:
        kept = state / folder.lstrip("/")
        if kept.is_dir():
            shutil.copytree(kept, staging.path(folder), symlinks=True, dirs_exist_ok=True)


def _save_state(state: Path, result: Result) -> None:
    """Keeps what the run left in the state folder, in place of what was
    there."""
    for folder in STATE_FOLDERS:
        kept = state / folder.lstrip("/")
        if kept.exists():
            shutil.rmtree(kept)
        if result.exists(folder):
            shutil.copytree(result.path(folder), kept, symlinks=True)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run a package file once by hand:
        pkgharness.py [--keep] [--user NAME] [--state DIR] PACKAGE [ARGS...]
    prints its output, the stub calls and the files it left behind, and
    ends with the package's exit status. With --state the run's machine
    starts with what earlier runs with the same folder left in
    /var/lib/corvane and /var/log/corvane (kept as DIR/var/lib/corvane and
    DIR/var/log/corvane), so that runs follow one another as on one
    server."""
    import argparse
    ap = argparse.ArgumentParser(description=main.__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--keep", action="store_true", help="keep the run folder")
    ap.add_argument("--user", help="run as this user instead of root")
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--state", type=Path, metavar="DIR",
                    help="keep the machine's /var/lib/corvane and /var/log/corvane here between runs")
    ap.add_argument("package")
    ap.add_argument("args", nargs=argparse.REMAINDER)
    opts = ap.parse_args(argv)
    global KEEP
    KEEP = KEEP or opts.keep
    try:
        h = Harness()
    except (unittest.SkipTest, HarnessError) as exc:
        print(f"pkgharness: {exc}", file=sys.stderr)
        return 2
    try:
        setup = None
        if opts.state is not None:
            opts.state.mkdir(parents=True, exist_ok=True)
            setup = lambda staging: _load_state(opts.state, staging)  # noqa: E731
        r = h.run(opts.package, opts.args, as_user=opts.user, timeout=opts.timeout, setup=setup)
        if opts.state is not None:
            _save_state(opts.state, r)
        print(r.describe())
        print("--- files")
        for path in DEFAULT_TMPFS:
            for f in r.files(path):
                print(f)
        if opts.state is not None:
            print(f"--- kept for the next run in {opts.state}")
        return r.returncode if isinstance(r.returncode, int) and r.returncode >= 0 else 1
    except (HarnessError, OSError) as exc:
        print(f"pkgharness: {exc}", file=sys.stderr)
        return 2
    finally:
        h.close()


if __name__ == "__main__":
    sys.exit(main())
