"""The guest's kernel and initramfs for tests that run the project's
programs on a real Linux kernel inside a QEMU guest.

The kernel is Debian 12's own: the package that linux-image-amd64 depends on
today (chosen when the test runs, from what apt offers), fetched with
`apt-get download` and unpacked with `dpkg-deb -x`, never installed on this
machine. Only the kernel image and the modules the guest needs are kept,
with their module index made by busybox's `depmod -b`, in a cache folder
(the download cache's qemu-guest/<package>); a later run reuses it.

The initramfs holds the static busybox, those modules and the guest's init
script (guest_init.sh). Nothing here loads a module on this machine.

    python3 guest_kernel.py CACHE_FOLDER    prepares the cache, prints its paths
"""

from __future__ import annotations

import gzip
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUSYBOX = Path("/bin/busybox")
# What the guest needs, with everything they depend on: the virtio PCI
# transport, the 9p file system over virtio, overlayfs, and the OpenIPMI
# drivers.
WANTED = ("virtio_pci", "9pnet_virtio", "9p", "overlay",
          "ipmi_msghandler", "ipmi_devintf", "ipmi_si")


class GuestKernelError(RuntimeError):
    pass


def _run(*cmd, cwd=None) -> str:
    res = subprocess.run(list(cmd), cwd=cwd, capture_output=True, text=True)
    if res.returncode != 0:
        raise GuestKernelError(f"{' '.join(cmd)}: {res.stderr.strip() or res.returncode}")
    return res.stdout


def kernel_package() -> str:
    """The versioned kernel package of Debian 12 that apt offers now."""
    for attempt in range(2):
        out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"],
                             capture_output=True, text=True).stdout
        m = re.search(r"Depends:\s*(linux-image-[0-9][\w.+-]*-amd64)\b", out)
        if m:
            return m.group(1)
        if attempt == 0:
            _run("apt-get", "update", "-qq")
    raise GuestKernelError("apt offers no linux-image-amd64 (is the Debian 12 package list there?)")


def _depends(ko: Path) -> list:
    """The module's dependencies from its modinfo section."""
    m = re.search(rb"depends=([\w,-]*)\0", ko.read_bytes())
    return [d for d in (m.group(1).decode().split(",") if m else []) if d]


def _module_paths(tree: Path) -> dict:
    """Module name -> path of its .ko file below the unpacked module tree."""
    out = {}
    for ko in tree.rglob("*.ko"):
        out[ko.stem.replace("-", "_")] = ko
    return out


def _closure(modules: dict, builtin: set) -> list:
    """WANTED and everything they depend on (built-in ones left out)."""
    out = []

    def add(name):
        name = name.replace("-", "_")
        if name in out or name in builtin:
            return
        if name not in modules:
            raise GuestKernelError(f"module {name} missing from the kernel package")
        for dep in _depends(modules[name]):
            add(dep)
        out.append(name)

    for name in WANTED:
        add(name)
    return out


def prepare(cache: Path) -> dict:
    """Makes (or reuses) the cache; returns {"vmlinuz", "initramfs",
    "release", "package"}."""
    package = kernel_package()
    folder = Path(cache) / package
    done = folder / "ready"
    if not done.exists():
        _build(folder, package)
        done.write_text(package + "\n")
    for old in Path(cache).iterdir():  # kernels apt no longer offers
        if old.is_dir() and old.name != package and old.name.startswith("linux-image-"):
            shutil.rmtree(old, ignore_errors=True)
    release = (folder / "release").read_text().strip()
    # the initramfs is quick to make, and follows the init script
    initramfs = folder / "initramfs.cpio.gz"
    fresh = initramfs.with_suffix(f".{os.getpid()}")
    fresh.write_bytes(_initramfs(folder))
    os.replace(fresh, initramfs)
    return {"vmlinuz": folder / "vmlinuz", "initramfs": initramfs, "release": release, "package": package}


def _build(folder: Path, package: str) -> None:
    if not BUSYBOX.exists():
        raise GuestKernelError("busybox-static is not installed")
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    with tempfile.TemporaryDirectory(prefix="guest-kernel-", dir=folder) as scratch:
        scratch = Path(scratch)
        os.chmod(scratch, 0o755)  # apt's download user may look in
        try:
            _run("apt-get", "download", "-q", package, cwd=scratch)
        except GuestKernelError:
            _run("apt-get", "update", "-qq")  # the list may name a version gone since
            _run("apt-get", "download", "-q", package, cwd=scratch)
        debs = list(scratch.glob("*.deb"))
        if len(debs) != 1:
            raise GuestKernelError(f"apt-get download left {debs}")
        unpacked = scratch / "x"
        _run("dpkg-deb", "-x", str(debs[0]), str(unpacked))
        releases = sorted((unpacked / "lib" / "modules").iterdir())
        if len(releases) != 1:
            raise GuestKernelError(f"unexpected module folders {releases}")
        release = releases[0].name
        shutil.copyfile(unpacked / "boot" / f"vmlinuz-{release}", folder / "vmlinuz")
        tree = releases[0]
        builtin = {Path(line).stem.replace("-", "_")
                   for line in (tree / "modules.builtin").read_text().split()}
        modules = _module_paths(tree)
        kept = folder / "modules"
        for name in _closure(modules, builtin):
            rel = modules[name].relative_to(unpacked)
            (kept / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(modules[name], kept / rel)
        for f in ("modules.builtin", "modules.order"):
            shutil.copyfile(tree / f, kept / "lib" / "modules" / release / f)
        _run(str(BUSYBOX), "depmod", "-b", str(kept), release)
    (folder / "release").write_text(release + "\n")


class _Cpio:
    """An initramfs archive in the kernel's "newc" cpio format."""

    def __init__(self):
        self.out = io.BytesIO()
        self.ino = 1

    def _entry(self, name: str, mode: int, data: bytes = b""):
        name_bytes = name.encode() + b"\0"
        header = "070701" + "".join(f"{v:08x}" for v in (
            self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0))
        self.ino += 1
        self.out.write(header.encode() + name_bytes)
        self.out.write(b"\0" * (-(110 + len(name_bytes)) % 4))
        self.out.write(data)
        self.out.write(b"\0" * (-len(data) % 4))

    def folder(self, name):
        self._entry(name, stat.S_IFDIR | 0o755)

    def file(self, name, data: bytes, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def finish(self) -> bytes:
        self._entry("TRAILER!!!", 0)
        return self.out.getvalue()


def _initramfs(folder: Path) -> bytes:
    cpio = _Cpio()
    for d in ("bin", "dev", "proc", "sys", "host", "results", "newroot", "rw"):
        cpio.folder(d)
    cpio.file("bin/busybox", BUSYBOX.read_bytes(), 0o755)
    cpio.symlink("bin/sh", "busybox")
    cpio.file("init", (HERE / "guest_init.sh").read_bytes(), 0o755)
    base = folder / "modules"
    for path in sorted(base.rglob("*")):
        rel = str(path.relative_to(base))
        if path.is_dir():
            cpio.folder(rel)
        else:
            cpio.file(rel, path.read_bytes())
    return gzip.compress(cpio.finish(), compresslevel=1)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for k, v in prepare(Path(sys.argv[1])).items():
        print(f"{k} {v}")
