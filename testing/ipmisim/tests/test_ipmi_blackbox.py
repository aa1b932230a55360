"""Black-box tests of the IPMI library: a small program linked with the
library runs as an administrator would run the product, with the simulated
controller behind the OpenIPMI device shim and recording stubs for the kernel
module commands (end-to-end harness: private namespaces, stubs first on PATH,
real module tools guarded)."""

import os
import re
import shutil
import sys
import tempfile
import time
import unittest
from pathlib import Path

import pkgharness

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import ipmisim_env  # noqa: E402
from ipmisim_env import CLIENT, SHIM  # noqa: E402

SCENARIO = """\
# bearer token: the answer carries a secret
on 30 d6 -> cc 00 data 73 33 63 72 33 74 2d 74 6f 6b 65 6e
# transient code first, then a foreign answer ahead of a late real one
on 30 a2 -> cc c3 ; cc 00 data 01 foreign delay 200
# an answer longer than the receive buffer
on 2e 02 -> oversize 300
"""


class IpmiLibraryBlackBox(unittest.TestCase):
    def setUp(self):
        pkgharness.require_root()
        for f in (CLIENT, SHIM):
            if not f.exists():
                self.skipTest(f"{f} not built")
        # /tmp is private inside the harness
        self.work = Path(tempfile.mkdtemp(prefix="ipmibb-", dir="/var/tmp"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        (self.work / "scenario").write_text(SCENARIO)
        os.chmod(self.work, 0o755)
        # The build folder itself may lie below /tmp, which the namespace
        # hides: run copies of the client and the shim.
        self.client = self.work / CLIENT.name
        self.shim = self.work / SHIM.name
        shutil.copy2(CLIENT, self.client)
        shutil.copy2(SHIM, self.shim)

    def device_env(self, *args):
        return ipmisim_env.device_env(*args, shim=self.shim)

    def harness(self, **options):
        h = pkgharness.Harness(**options)
        self.addCleanup(h.close)
        return h

    def test_requests_through_the_device_shim(self):
        h = self.harness()
        env = self.device_env(self.work / "scenario", self.work / "device.log")
        r = h.run_script(
            f": > zelpdebuglog; exec {self.client} 06:01 30:d6:01:aa:bb 30:a2:05 2e:02:01", env=env)
        self.assertEqual(r.returncode, 1, r.describe())  # the oversize answer fails on purpose
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "init 0", r.describe())
        self.assertRegex(lines[1], r"^request 1 result 0 cc 00 length 18 data 20 01 ")
        self.assertEqual(lines[2],
                         "request 2 result 0 cc 00 length 15 data 73 33 63 72 33 74 2d 74 6f 6b 65 6e")
        self.assertEqual(lines[3], "request 3 result 0 cc 00 length 4 data 01")
        self.assertRegex(lines[4], r"^request 4 result 320 cc 10 ")

        # modules all present: one listing answers the three checks, and
        # nothing is loaded or unloaded
        self.assertEqual(r.calls_of("lsmod"), [[]])
        self.assertEqual(r.calls_of("modprobe"), [])
        self.assertEqual(r.calls_of("rmmod"), [])

        internal = (r.cwd / "zlqipmi_internal.log").read_text()
        self.assertEqual((r.cwd / "zlqipmi.log").read_text(), "")
        self.assertIn("Started Logging for ZLQIPMI Library", internal)
        for module in ("ipmi_msghandler", "ipmi_devintf", "ipmi_si"):
            self.assertIn(f"Command lsmod  | grep {module} > /dev/null 2>&1 , Exit code : 0", internal)
        self.assertIn("IPMI Request :  0x06 0x01", internal)
        self.assertIn("IPMI Request :  0x30 0xd6 <3 bytes redacted>", internal)
        self.assertIn("IPMI Response :   0x31 0xd6 0x00 <12 bytes redacted>", internal)
        self.assertNotIn("0x73 0x33", internal)
        self.assertNotIn("0xaa 0xbb", internal)
        self.assertIn("Mismatch in message id for id number", internal)
        self.assertIn("Overurn of data", internal)
        self.assertRegex(internal, r"Got IPMI return code as c3 and number of retries left are 4 out of 5")

        device = (self.work / "device.log").read_text().splitlines()
        self.assertEqual(device[0], "open /dev/ipmi0")
        self.assertEqual(device[1], "send msgid=1 netfn=06 cmd=01 data=")
        self.assertIn("close", device)

    def test_server_identity_sets_through_the_device_shim(self):
        # The handler sets register themselves inside the preloaded shim too.
        h = self.harness()
        cases = {
            # set: (brand status, locked, generation, product name bytes)
            "identity-branded": ("02", "00", "50", "41 73 74 65 72 20 52 39 00"),
            "identity-locked": ("00", "01", "50", "00"),
            "identity-tarnex": ("00", "00", "60", "00"),
        }
        for name, (status, locked, generation, product) in cases.items():
            with self.subTest(name):
                (self.work / name).write_text(f"use {name}\n")
                env = self.device_env(self.work / name)
                r = h.run_script(f"exec {self.client} 30:a9:12:00:00:00 30:d0:01:29:08:00:00:00 "
                                 f"06:59:00:c9:00:00 30:bd 30:a9:14:00:00:00", env=env)
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertEqual(r.stdout.splitlines()[1:], [
                    "request 1 result 0 cc 00 length 32 data 00 00 " + status + " 00" * 26,
                    "request 2 result 0 cc 00 length 11 data 00 00 00 00 00 00 00 " + locked,
                    "request 3 result 0 cc 00 length 6 data 11 66 0c",
                    "request 4 result 0 cc 00 length 9 data 00 00 00 00 00 " + generation,
                    "request 5 result 0 cc 00 length " + str(5 + len(product.split())) + " data 00 00 " + product,
                ], r.describe())

    def test_without_debug_marker_no_library_log(self):
        h = self.harness()
        env = self.device_env()
        r = h.run_script(f"exec {self.client} 06:01", env=env)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertFalse((r.cwd / "zlqipmi_internal.log").exists())
        self.assertFalse((r.cwd / "zlqipmi.log").exists())

    def test_missing_modules_are_loaded_and_unloaded_after_the_device_opened(self):
        h = self.harness(modules=["ipmi_msghandler"])
        env = self.device_env(None, self.work / "device.log")
        start = time.monotonic()
        r = h.run_script(f"exec {self.client} 06:01", env=env, timeout=60)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertRegex(r.stdout, r"request 1 result 0 cc 00 ")
        self.assertEqual(r.calls_of("modprobe"), [["ipmi_devintf"], ["ipmi_si"]])
        # The unloads come while the device is open: the kernel keeps both.
        self.assertEqual(r.calls_of("rmmod"), [["ipmi_si"], ["ipmi_devintf"]])
        self.assertEqual(r.modules, ["ipmi_msghandler", "ipmi_devintf", "ipmi_si"])
        self.assertEqual((self.work / "device.log").read_text().splitlines()[0], "open /dev/ipmi0")
        self.assertGreaterEqual(time.monotonic() - start, 6)  # 3 s before each rmmod

    def test_stops_the_program_records_shorten_no_wait(self):
        # A program that records SIGTERM with a handler (as the package
        # program does) is sent one stop after another all through: the
        # answer that comes after 3 s is taken with RetryCount 1, and each
        # 3 s pause before an unload lasts its whole time. What is checked
        # is what the stops met, not how many a busy machine lets the shell
        # send: each is sent once the one before has been taken, and named
        # by where the client was as the kernel shows it (its system call):
        # waiting for the answer (ppoll), in a pause (clock_nanosleep,
        # named by the number of unloads before it: both come while the
        # device is open, before the request), elsewhere (a module command
        # it waits for, its start). The client takes every stop sent before
        # it gives its count, and at least one comes in each of the three
        # waits.
        h = self.harness(modules=["ipmi_msghandler"])
        (self.work / "late").write_text("on 30 b0 -> cc 00 data 05 delay 3000\n")
        env = self.device_env(self.work / "late", self.work / "device.log")
        start = time.monotonic()
        r = h.run_script(f"""
{self.client} --retries=1 --stops-recorded 30:b0 &
client=$!
# The stops begin once the client has its handler (a slow start, as under
# a sanitizer, must not meet the first one unhandled).
handled() {{
  cgt=$(awk '/^SigCgt:/ {{print $2}}' /proc/$client/status 2>/dev/null) &&
    [ -n "$cgt" ] && [ $(( 0x$cgt & 0x4000 )) -ne 0 ]
}}
# No SIGTERM pending (read with builtins only).
taken() {{
  while read -r field value; do
    case $field in ShdPnd:|SigPnd:) [ $(( 0x$value & 0x4000 )) -eq 0 ] || return 1 ;; esac
  done < /proc/$client/status
}} 2>/dev/null
until handled || ! kill -0 $client 2>/dev/null; do sleep 0.01; done
while kill -0 $client 2>/dev/null; do
  call=
  read -r call rest < /proc/$client/syscall 2>/dev/null
  case $call in
    271) where=answer ;;
    230) where=pause$(grep -c '"rmmod"' "$RECORD") ;;
    *) where=elsewhere ;;
  esac
  if taken && kill -TERM $client 2>/dev/null; then echo "sent $where"; fi
  sleep 0.1
done
wait $client
echo "rc=$?"
""", env=env, timeout=120)
        self.assertIn("rc=0\n", r.stdout, r.describe())
        self.assertIn("request 1 result 0 cc 00 length 4 data 05\n", r.stdout, r.describe())
        count = re.search(r"^stops (\d+)$", r.stdout, re.M)
        stops = int(count.group(1))
        sent = re.findall(r"^sent (\w+)$", r.stdout, re.M)
        # The client's count is final once it is printed (it blocks the
        # stops first); what the shell sends while the client ends, which
        # takes long under a sanitizer, is not in it. The shell says a stop
        # after sending it, so one the count holds may be said after it.
        before = len(re.findall(r"^sent \w+$", r.stdout[:count.start()], re.M))
        self.assertLessEqual(abs(stops - before), 1, r.describe())
        for wait in ("answer", "pause0", "pause1"):
            self.assertIn(wait, sent, r.describe())
        self.assertEqual(r.calls_of("rmmod"), [["ipmi_si"], ["ipmi_devintf"]])
        self.assertGreaterEqual(time.monotonic() - start, 9)  # the answer's 3 s, then 3 s before each rmmod

    def test_no_shim_no_module_tools_gives_one_in_bounded_time(self):
        # No stub and no real module tool reachable: an empty PATH; the real
        # tools are guarded by the harness all the same.
        h = self.harness()
        empty = self.work / "emptybin"
        empty.mkdir()
        start = time.monotonic()
        r = h.run_script(f"exec {self.client} 06:01", env={"PATH": str(empty)}, timeout=60)
        self.assertEqual(r.stdout.splitlines()[0], "init 1", r.describe())
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.calls, [])
        # no shell complains about a missing lsmod, modprobe or rmmod
        self.assertEqual(r.stderr, "", r.describe())
        self.assertLess(time.monotonic() - start, 40)


if __name__ == "__main__":
    unittest.main()
