"""The engine's update run against the simulated controller, shared by the
staging end-to-end tests: a copy of the demo package's stage that asks for
the rollback copy in band (ROLLBACK_REQUIRED_INBAND true), run as root
inside the harness's private namespaces with a private /dev (the staging
code links the disk nodes there) and the OpenIPMI device shim in front of
the real Runvex.bin. The shim's virtual clock makes the engine's waits cost
next to no time."""

import os
import shutil
import sys
import tempfile
from pathlib import Path

import pkgharness

SOURCE = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "testing" / "ipmisim"))
import ipmisim_env  # noqa: E402

IMAGE = "demo_backplane_1.2.0.img"
# The two udev rule files a package carries at its top level, which the
# staging installs while it works.
PAYLOAD_RULES = {
    "00-secupd-corvane.rules": "".join(f'KERNEL=="sd*", ATTRS{{model}}=="{m}", OPTIONS+="last_rule"\n' for m in
                                       ("SCRTCH", "SECUPD", "MAS001", "MAS002", "MAS101", "MAS021", "MAS022",
                                        "MAS102")),
    "98-secupdusb.rules": 'KERNEL=="sd*", ENV{UDISKS_PRESENTATION_NOPOLICY}="1"\n'
                          'KERNEL=="sd*", ENV{UDISKS_IGNORE}="1"\n',
}
# The kernel modules loaded on this host: the OpenIPMI ones and the USB
# storage driver.
MODULES = pkgharness.IPMI_MODULE_NAMES + ("usb_storage",)

SCRIPT = r"""
set -e
W="$WORK"
mkdir -p /tmp/host-dev
mount --rbind /dev /tmp/host-dev
mount -t tmpfs -o mode=0755 e2e-dev /dev
for n in null zero full random urandom; do cp -a /tmp/host-dev/$n /dev/$n; done
# Only those nodes are taken from the host: the rest of its /dev (its
# /dev/shm among it) must not end up in the /tmp the harness collects.
umount -R /tmp/host-dev && rmdir /tmp/host-dev
ln -s /proc/self/fd /dev/fd
cd "$W/run"
eval "$BEFORE"
set +e
for s in $SCENARIOS; do
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" LD_PRELOAD="$W/libfakeipmi.so" \
    IPMISIM_SCENARIO="$W/$s" IPMISIM_LOG="$W/$s.log" IPMISIM_VIRTUAL_CLOCK="$W/run/Runvex.bin" LD_LIBRARY_PATH=. \
    ./Runvex.bin -u -o update.xml
  echo "exit $?"
done
echo "links: $(ls /dev | grep -c secmasupd || true)"
echo "link names: $(ls /dev | grep secmasupd | tr '\n' ' ')"
echo "mounts: $(grep -c -e SECUPD -e MAS022 /proc/self/mountinfo || true)"
for d in /etc/udev/rules.d /lib/udev/rules.d /run/udev/rules.d; do echo "rules $d: $(ls -A $d | tr '\n' ' ')"; done
eval "$AFTER"
"""


class EngineRun:
    """Prepares the work folder of one test (skipping the test where the
    run cannot happen here): work holds the shim and the scenario,
    run_folder the engine's folder."""

    def __init__(self, test):
        pkgharness.require_root()
        if shutil.which("mkfs.fat") is None:
            test.skipTest("mkfs.fat (dosfstools) is not installed")
        stage = pkgharness.package_stage()
        if not (stage / "l64" / "Runvex.bin").is_file() or not ipmisim_env.SHIM.exists():
            test.skipTest("demo package stage or device shim not built")
        self.test = test
        self.work = Path(tempfile.mkdtemp(prefix="staging-e2e-", dir="/var/tmp"))
        test.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        os.chmod(self.work, 0o755)
        run = self.work / "run"
        shutil.copytree(stage, run)
        for item in (run / "l64").iterdir():
            shutil.move(str(item), run / item.name)
        config = (run / "config.xml").read_bytes().decode("utf-16")
        config = config.replace('<ROLLBACK_REQUIRED_INBAND value="false"/>',
                                '<ROLLBACK_REQUIRED_INBAND value="true"/>')
        test.assertIn('value="true"', config)
        (run / "config.xml").write_bytes(config.encode("utf-16"))
        (run / "zelpdebuglog").touch()
        for name, text in PAYLOAD_RULES.items():
            (run / name).write_text(text)
        shutil.copy2(ipmisim_env.SHIM, self.work / ipmisim_env.SHIM.name)
        self.run_folder = run

    def run(self, scenario, *more, before="", after="", setup=None):
        """Runs the engine's update with this scenario, then once more with
        each further one, in the same namespaces (what one run leaves, the
        next finds); before and after are shell texts run first and last,
        setup places files in the private tmpfs folders. The harness
        result."""
        names = []
        for number, text in enumerate((scenario,) + more):
            names.append("scenario" if number == 0 else f"scenario{number + 1}")
            (self.work / names[-1]).write_text(text)
        h = pkgharness.Harness(tmpfs=ipmisim_env.UDEV_RULE_TMPFS, modules=MODULES,
                               stubs={"udevadm": pkgharness.Stub()})
        self.test.addCleanup(h.close)
        r = h.run_script(SCRIPT, env={"WORK": str(self.work), "SCENARIOS": " ".join(names), "BEFORE": before,
                              "AFTER": after},
                         setup=setup, timeout=300)
        self.test.assertFalse(r.timed_out, r.describe())
        return r

    def engine_log(self, name):
        """A log the engine left in its folder; "" when there is none."""
        path = self.run_folder / name
        return path.read_text(errors="replace") if path.exists() else ""

    def device_log(self, scenario="scenario"):
        """The shim's log of requests, opens and mounts of the run with that
        scenario; "" when there is none."""
        path = self.work / f"{scenario}.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def attached_partitions(self, scenario="scenario"):
        """The dynamic partitions the controller holds attached when the run
        ended, from the attach (30 a2 05) and detach (06) requests of its
        device log."""
        attached = 0
        for line in self.device_log(scenario).splitlines():
            fields = line.split("data=")
            if not line.startswith("send ") or "netfn=30 cmd=a2" not in line or len(fields) != 2:
                continue
            data = [int(b, 16) for b in fields[1].split()]
            if len(data) >= 9 and data[0] in (0x05, 0x06):
                bits = data[7] | (data[8] << 8)
                attached = attached | bits if data[0] == 0x05 else attached & ~bits
        return attached
