"""End to end: the identity-module permission read as a process of its own,
as root inside the harness's private namespaces. The simulated controller is
behind the OpenIPMI device shim; its USB NIC is one end of a veth pair in
the private network namespace ("kavlo"), its Redfish service listens with TLS
on the far end (fd00::1), and the controller's certificate authority is
installed as the trust anchor."""

import json
import os
import shutil
import sys
import unittest
from pathlib import Path

import pkgharness

SOURCE = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[3]))
BUILD = Path(os.environ.get("CORVANE_BINARY_DIR", SOURCE / "build"))
sys.path.insert(0, str(SOURCE / "testing" / "ipmisim"))
import ipmisim_env  # noqa: E402
sys.path.insert(0, str(SOURCE / "testing" / "redfishsim"))
from redfish_link import START_CONTROLLER_SIDE, USBNIC_TOKEN as TOKEN, probe_work_folder  # noqa: E402

PROBE = BUILD / "testing" / "redfishsim" / "idmodule_probe"
VN_PATH = ("/redfish/v1/Managers/Kavlo.Embedded.1/Oem/Corvane/CorvaneVNService/Actions/"
           "CorvaneVNService.GetRemoteServicesAPIStatus")
SIM = SOURCE / "testing" / "redfishsim" / "redfishsim.py"

SCRIPT = START_CONTROLLER_SIDE + r"""if [ "$ANCHOR" = yes ]; then cp "$W/sim/$AUTHORITY.pem" /etc/corvane/redfish-ca.pem; fi
{ echo "use usbnic"
  printf 'on 2e 02 -> data'
  i=0; while [ $i -lt 20 ]; do printf ' 00'; i=$((i+1)); done
  printf ' %02x %02x\n' $((port & 255)) $((port >> 8)); } >"$W/scenario"
cd "$W/run"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" LD_PRELOAD="$W/libfakeipmi.so" IPMISIM_SCENARIO="$W/scenario" "$W/idmodule_probe" $PROBE_ARGS
kill $SIMPID
"""


def attributes(update):
    return ('{"token": "%s", "attributes": {"IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "%s",'
            ' "IDModule.1.AllowBIOSUpdate": "Enabled", "IDModule.1.AllowKAVLOUpdate": "Enabled"}}' % (TOKEN, update))


class IdentityModuleReadEndToEnd(unittest.TestCase):
    def setUp(self):
        pkgharness.require_root()
        self.work = probe_work_folder(self, "rfe2e-", (PROBE, ipmisim_env.SHIM, SIM))

    def run_probe(self, scenario, anchor="no", authority="ca", probe_args=""):
        (self.work / "redfish.json").write_text(scenario)
        shutil.rmtree(self.work / "sim", ignore_errors=True)
        h = pkgharness.Harness(tmpfs={"/etc/corvane": "mode=0755"})
        self.addCleanup(h.close)
        r = h.run_script(SCRIPT, env={"WORK": str(self.work), "ANCHOR": anchor, "AUTHORITY": authority,
                                          "PROBE_ARGS": probe_args},
                         timeout=300)
        log_file = self.work / "run" / "debug_status.log"
        self.assertTrue(log_file.exists(), r.stdout + r.stderr)
        log = log_file.read_text(errors="replace")
        requests = (self.work / "sim" / "requests.jsonl").read_text() if (
            self.work / "sim" / "requests.jsonl").exists() else ""
        return r, log, requests

    def test_permissions_read_over_the_controller_link(self):
        cases = [("Enabled", 63), ("Disabled", 62)]
        for update, mask in cases:
            with self.subTest(update=update):
                r, log, requests = self.run_probe(attributes(update), anchor="yes")
                self.assertIn(f"mask {mask}\n", r.stdout, r.stderr + log[-3000:])
                self.assertIn("CorvaneAttributes", requests)
                self.assertIn("bearer " + TOKEN, requests)
                self.assertNotIn(TOKEN[:24], log)
                self.assertNotIn("not verified", log)
                self.assertIn("IPv6 address fd00::2 set on interface kavlo", log)
                self.assertEqual(r.calls_of("modprobe"), [])

    def test_trickling_service_ends_the_read_at_its_deadline(self):
        # The readiness query trickles 2 bytes a second. At production's
        # ratios (bounds and pauses at a tenth) three queries are cut at
        # their 120 s, each with its 30 s pause, and the fourth where the
        # read's 480 s deadline passes: the service counts as not answering
        # and the attributes are never asked for. The fourth query starts
        # 30 s (3 s at this scale) before the deadline: at a hundredth the
        # margin was 0.3 s, which a loaded machine's slower connections can
        # take, and the fourth query would never be made.
        scenario = json.loads(attributes("Disabled"))
        scenario["routes"] = {"POST " + VN_PATH: [{"stream": {"bytesPerSecond": 2}}]}
        r, log, requests = self.run_probe(json.dumps(scenario), probe_args="--ratio-scale 10")
        self.assertIn("mask 31\n", r.stdout, r.stderr + log[-3000:])
        self.assertTrue(r.stdout.endswith(" 30 30 30\n"), r.stdout)  # the three readiness pauses last
        self.assertNotIn("CorvaneAttributes", requests)
        self.assertEqual(requests.count("GetRemoteServicesAPIStatus"), 4)
        self.assertIn("the operation's deadline has passed", log)
        self.assertIn("curl error code for conversion = 28", log)

    def test_certificate_from_another_authority_fails_the_read(self):
        r, log, requests = self.run_probe(attributes("Disabled"), anchor="yes", authority="other-ca")
        # No HTTP answer: the controller counts as not ready, the flags stay.
        self.assertIn("mask 31\n", r.stdout, r.stderr + log[-3000:])
        self.assertNotIn("CorvaneAttributes", requests)


if __name__ == "__main__":
    unittest.main()
