"""The demo package on a real Linux kernel: Debian 12's kernel in a QEMU
guest (TCG), its own ipmi_msghandler, ipmi_devintf and ipmi_si drivers
talking KCS to a controller of ours behind QEMU's ipmi-bmc-extern device,
the package file from this build run as root in a chroot of this machine's
root (read-only, tmpfs overlay) with busybox's module tools.

Before each run the guest loads all, some (what udev loads: ipmi_msghandler
and ipmi_si, not ipmi_devintf) or none of the OpenIPMI modules. Whatever the
program has to load itself must stay until its session has opened
/dev/ipmi0: a locked-down controller then refuses the update (exit 5, the
firmware untouched) and an unlocked one lets it run (exit 0). A second
guest has no controller at all: the run still updates, and its time is
reported.

Run alone (as root; the first run fetches and unpacks the kernel package
into the download cache's qemu-guest/, shared by the checkout's builds):
    ctest --test-dir build -R e2e_real_kernel --output-on-failure
"""

import sys
import shutil
import tempfile
import unittest
from pathlib import Path

import pkgharness

sys.path.insert(0, str(pkgharness.SOURCE_DIR / "testing" / "qemuguest"))
import guest_kernel  # noqa: E402
from guest import Guest, missing_tools  # noqa: E402

ALL = ("ipmi_msghandler", "ipmi_devintf", "ipmi_si")
UDEV = ("ipmi_msghandler", "ipmi_si")
STATE = "/var/lib/corvane/demo-backplane/firmware.state"
LOCKDOWN_MESSAGE = "Update is terminated, lockdown mode enabled"
# The brand-status and lockdown queries of the package program.
BRAND_QUERY = "netfn=30 cmd=a9 data=12 00 00 00"
LOCKDOWN_QUERY = "netfn=30 cmd=d0 data=01 29 08 00 00 00"
SCENARIOS = {"locked": "use identity-locked\n", "unlocked": "use identity\n"}
# name: (controller's scenario, modules loaded before the run, exit status)
CASES = {
    "all-locked": ("locked", ALL, 5),
    "udev-locked": ("locked", UDEV, 5),
    "none-locked": ("locked", (), 5),
    "udev-unlocked": ("unlocked", UDEV, 0),
    "none-unlocked": ("unlocked", (), 0),
}
NO_CONTROLLER = {"no-controller": ("", (), 0)}

SCRIPT_HEAD = r"""
PKG='{pkg}'
run_case() {{
    name=$1; bmc=$2; shift 2
    for m in ipmi_si ipmi_devintf ipmi_msghandler; do rmmod "$m" 2>/dev/null; done
    for m in "$@"; do modprobe "$m" || echo "modprobe $m failed" >> /results/$name.setup; done
    lsmod | grep '^ipmi' > /results/$name.before
    echo "$bmc" > /results/bmc-case
    rm -rf /var/lib/corvane /var/log/corvane /tmp/*-*-*-*-*
    start=$(date +%s.%N)
    (cd /root && "$PKG" -q > /results/$name.out 2> /results/$name.err)
    echo $? > /results/$name.rc
    echo "$start $(date +%s.%N)" > /results/$name.time
    lsmod | grep '^ipmi' > /results/$name.after
    if [ -f {state} ]; then cp {state} /results/$name.state; fi
}}
"""


def script(cases) -> str:
    text = SCRIPT_HEAD.format(pkg=pkgharness.demo_package(), state=STATE)
    for name, (bmc, modules, _) in cases.items():
        # the controller answers each run from the scenario of its name
        text += f"run_case {name} '{name if bmc else ''}' {' '.join(modules)}\n"
    return text


class RealKernel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = missing_tools()
        if reason:
            raise unittest.SkipTest(reason)
        if pkgharness.sanitizer_build():
            # The guest's side is the kernel's; the programs' memory checks
            # run in every other end-to-end test of that build.
            raise unittest.SkipTest("sanitizer build: the real-kernel guest runs in the normal build")
        if not pkgharness.demo_package().is_file():
            raise AssertionError("build the target demo_package first")
        kernels = pkgharness.CACHE_DIR / "qemu-guest"
        with pkgharness.cache_lock(kernels):
            kernel = guest_kernel.prepare(kernels)
        cls.work = Path(tempfile.mkdtemp(prefix="real-kernel-", dir="/var/tmp"))
        cls.with_controller = Guest(cls.work / "controller", kernel, controller=True)
        cls.without = Guest(cls.work / "none", kernel, controller=False)
        # both guests at once: most of their time is the program's pauses
        cls.with_controller.start(script(CASES), {name: SCENARIOS[bmc] for name, (bmc, _, _) in CASES.items()})
        cls.without.start(script(NO_CONTROLLER))
        cls.with_controller.wait(timeout=600)
        cls.without.wait(timeout=600)
        print(f"\nkernel package {kernel['package']}; guests ran "
              f"{cls.with_controller.seconds:.1f} s and {cls.without.seconds:.1f} s", file=sys.stderr)
        for g in (cls.with_controller, cls.without):
            for name in CASES if g is cls.with_controller else NO_CONTROLLER:
                times = g.read(f"{name}.time").split()
                if len(times) == 2:
                    print(f"  {name}: run took {float(times[1]) - float(times[0]):.1f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "work"):
            if not pkgharness.KEEP: shutil.rmtree(cls.work, ignore_errors=True)

    def describe(self, g, name):
        return (f"--- setup\n{g.read(name + '.setup')}--- before\n{g.read(name + '.before')}"
                f"--- after\n{g.read(name + '.after')}--- stdout\n{g.read(name + '.out')[-3000:]}"
                f"--- stderr\n{g.read(name + '.err')[-2000:]}--- console\n{g.console[-3000:]}")

    def test_every_case_ran_in_the_guest(self):
        for g, cases in ((self.with_controller, CASES), (self.without, NO_CONTROLLER)):
            self.assertIn("guest: done", g.console, g.console[-3000:])
            for name, (_, modules, _) in cases.items():
                self.assertEqual(g.read(f"{name}.setup"), "", self.describe(g, name))
                self.assertEqual(sorted(line.split()[0] for line in g.read(f"{name}.before").splitlines()),
                                 sorted(modules), self.describe(g, name))

    def test_controller_is_asked_and_decides_whichever_modules_were_loaded(self):
        g = self.with_controller
        for name, (bmc, modules, status) in CASES.items():
            with self.subTest(name):
                info = self.describe(g, name)
                self.assertEqual(g.read(f"{name}.rc").strip(), str(status), info)
                requests = "\n".join(g.requests(name))
                self.assertIn(BRAND_QUERY, requests, info)
                self.assertIn(LOCKDOWN_QUERY, requests, info)
                # the modules the program loaded were still there when its
                # session opened the device, which keeps them in use
                self.assertEqual(sorted(line.split()[0] for line in g.read(f"{name}.after").splitlines()),
                                 sorted(ALL), info)
                if bmc == "locked":
                    self.assertIn(LOCKDOWN_MESSAGE, g.read(f"{name}.out"), info)
                    self.assertEqual(g.read(f"{name}.state"), "", info)  # firmware untouched
                else:
                    self.assertNotIn(LOCKDOWN_MESSAGE, g.read(f"{name}.out"), info)
                    self.assertIn("version=1.2.0", g.read(f"{name}.state"), info)

    def test_machine_without_controller_still_updates(self):
        g = self.without
        info = self.describe(g, "no-controller")
        self.assertEqual(g.read("no-controller.rc").strip(), "0", info)
        self.assertIn("version=1.2.0", g.read("no-controller.state"), info)
        self.assertIn(pkgharness.NO_IPMI_DEVICE_NOTICE, g.read("no-controller.err"), info)


if __name__ == "__main__":
    unittest.main()
