"""A QEMU guest on Debian 12's kernel for end-to-end tests against the real
kernel drivers (TCG, no KVM needed, no network: -nic none).

The guest boots the kernel and initramfs of guest_kernel.py, shares this
machine's root read-only (9p) under a tmpfs overlay and runs a shell script
there as root in a chroot, with busybox's module tools; the script's
results folder is shared writable. With a controller, the guest has a KCS
IPMI interface whose controller is ipmi_extern_bmc (testing/ipmisim) behind
QEMU's ipmi-bmc-extern device: the script chooses its scenario by writing a
case name into /results/bmc-case, and the controller's request log is
results/requests.log. Nothing runs on this machine's own kernel modules.

    guest = Guest(work_folder, guest_kernel.prepare(cache), controller=True)
    guest.start(script, scenarios={"locked": "use identity-locked\\n"})
    guest.wait(timeout=300)   # guest.results, guest.console, guest.requests()
"""

from __future__ import annotations

import os
import shutil
import subprocess
import time
from pathlib import Path
from typing import Mapping, Optional

BINARY_DIR = Path(os.environ.get("CORVANE_BINARY_DIR", Path(__file__).resolve().parents[2] / "build"))
BMC = BINARY_DIR / "testing" / "ipmisim" / "ipmi_extern_bmc"
QEMU = "qemu-system-x86_64"


def missing_tools() -> Optional[str]:
    """Why a guest cannot run here, or None."""
    if shutil.which(QEMU) is None:
        return "qemu-system-x86 is not installed"
    if not Path("/bin/busybox").exists():
        return "busybox-static is not installed"
    if not BMC.exists():
        return f"{BMC} not built"
    if os.geteuid() != 0:
        return "the guest shares this machine's root and needs root to read it"
    return None


class Guest:
    def __init__(self, work: Path, kernel: Mapping, controller: bool, memory_mib: int = 512):
        self.work = Path(work)
        self.kernel = kernel
        self.controller = controller
        self.memory_mib = memory_mib
        self.results = self.work / "results"
        self.console = ""
        self.seconds = 0.0
        self._qemu = None
        self._bmc = None

    def start(self, script: str, scenarios: Mapping[str, str] = ()) -> None:
        """Boots the guest, which runs script (a /bin/sh script) in its chroot."""
        self.results.mkdir(parents=True)
        (self.results / "guest.sh").write_text(script)
        (self.results / "bmc-case").write_text("")
        (self.results / "scenarios").mkdir()
        for name, text in dict(scenarios).items():
            (self.results / "scenarios" / f"{name}.scenario").write_text(text)
        args = [QEMU, "-accel", "tcg", "-m", str(self.memory_mib), "-smp", "1",
                "-nographic", "-no-reboot", "-nic", "none",
                "-kernel", str(self.kernel["vmlinuz"]), "-initrd", str(self.kernel["initramfs"]),
                # no_timer_check: under emulation on a loaded machine the
                # kernel's check of the timer interrupt can miss its ticks and
                # panic ("IO-APIC + timer doesn't work!"); the emulated timer
                # is sound, so the check is skipped.
                "-append", "console=ttyS0 quiet panic=-1 no_timer_check",
                "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
                "-virtfs", f"local,path={self.results},mount_tag=results,security_model=none"]
        if self.controller:
            socket = self.work / "bmc.sock"
            self._bmc = subprocess.Popen(
                [str(BMC), str(socket), str(self.results / "bmc-case"), str(self.results / "scenarios"),
                 str(self.results / "requests.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            for _ in range(100):
                if socket.exists():
                    break
                time.sleep(0.05)
            args += ["-chardev", f"socket,id=bmc,path={socket},reconnect=1",
                     "-device", "ipmi-bmc-extern,id=bmc0,chardev=bmc",
                     "-device", "isa-ipmi-kcs,bmc=bmc0"]
        self._console = open(self.work / "console.log", "wb")
        self._started = time.monotonic()
        self._qemu = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._console,
                                      stderr=subprocess.STDOUT)

    def wait(self, timeout: float) -> None:
        """Waits for the guest to power off (killed after timeout seconds)."""
        try:
            self._qemu.wait(timeout=max(1.0, timeout - (time.monotonic() - self._started)))
        except subprocess.TimeoutExpired:
            self._qemu.kill()
            self._qemu.wait()
        finally:
            self.seconds = time.monotonic() - self._started
            self._console.close()
            if self._bmc is not None:
                self._bmc.terminate()
                self._bmc.wait()
        self.console = (self.work / "console.log").read_text(errors="replace")

    def requests(self, case: str) -> list:
        """The controller's request log lines of one case."""
        log = self.results / "requests.log"
        if not log.exists():
            return []
        return [line for line in log.read_text().splitlines() if line.startswith(f"case={case} ")]

    def read(self, name: str) -> str:
        """A file the guest's script left in its results folder ("" if none)."""
        path = self.results / name
        return path.read_text(errors="replace") if path.exists() else ""
