"""End to end: the real package program on a simulated branded server of
the Tarnex generation, run as root through the harness. Its controller is
behind the OpenIPMI device shim (brand, generation, USB NIC and bearer
token); the controller's USB NIC is one end of a veth pair in the run's
private network namespace ("kavlo") and its Redfish service listens with TLS
on the far end (fd00::1), signed by the trust anchor installed at
/etc/corvane/redfish-ca.pem. The identity module's answer decides: updates
disabled refuse the update (173, exit 5), updates enabled let it proceed."""

import json
import os
import re
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

import pkgharness
from e2e_setup import open_harness, require_demo_package

sys.path.insert(0, str(pkgharness.SOURCE_DIR / "testing" / "redfishsim"))
from redfish_link import START_CONTROLLER_SIDE, USBNIC_TOKEN  # noqa: E402

SIM = pkgharness.SOURCE_DIR / "testing" / "redfishsim" / "redfishsim.py"
STATE = "/var/lib/corvane/demo-backplane/firmware.state"
SUPPORT_LOG = "/var/log/corvane/updatepackage/log/support/DemoBackplane_1.2.0.log"

# Brings up the controller's side of the link and its Redfish service, tells
# the simulated controller the service's port (IPMI 2E 02: twenty bytes,
# then the port low byte first), installs the trust anchor and runs the
# package.
SCRIPT = START_CONTROLLER_SIDE + r"""cp "$W/sim/ca.pem" /etc/corvane/redfish-ca.pem
{ printf 'on 2e 02 -> data'
  i=0; while [ $i -lt 20 ]; do printf ' 00'; i=$((i+1)); done
  printf ' %02x %02x\n' $((port & 255)) $((port >> 8)); } >>"$IPMISIM_SCENARIO"
set +e
"$PKG" -q
rc=$?
kill $SIMPID
exit $rc
"""


def attributes(update):
    return {"token": USBNIC_TOKEN, "attributes": {"IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": update,
                           "IDModule.1.AllowBIOSUpdate": "Enabled", "IDModule.1.AllowKAVLOUpdate": "Enabled"}}


def installed_version(r):
    if not r.exists(STATE):
        return None
    m = re.search(r"^version=(.*)$", r.read_text(STATE), re.M)
    return m.group(1) if m else None


class TarnexIdentityModule(unittest.TestCase):
    def setUp(self):
        self.pkg = require_demo_package(self)
        modules = Path("/proc/modules")
        if modules.exists() and " veth " not in " " + modules.read_text():
            self.skipTest("veth pairs would need a kernel-module load here")
        self.work = Path(tempfile.mkdtemp(prefix="tarnex-e2e-", dir="/var/tmp"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        os.chmod(self.work, 0o755)
        shutil.copy2(SIM, self.work / SIM.name)

    def run_package(self, update):
        (self.work / "redfish.json").write_text(json.dumps(attributes(update)))
        shutil.rmtree(self.work / "sim", ignore_errors=True)
        h = open_harness(self, controller="use identity-branded\nuse usbnic",
                         smbios_manufacturer="Acme Systems", tmpfs={"/etc/corvane": "mode=0755"})
        r = h.run_script(SCRIPT, pkg=self.pkg, env={"WORK": str(self.work)}, timeout=180)
        self.assertFalse(r.timed_out, r.describe())
        requests = self.work / "sim" / "requests.jsonl"
        return r, requests.read_text() if requests.exists() else ""

    def test_identity_module_decides_the_update(self):
        r, requests = self.run_package("Disabled")
        self.assertEqual(r.returncode, 5, r.describe())
        self.assertIn("Update is terminated, PM module disabled updates from HOST", r.stdout)
        self.assertIn("CorvaneAttributes", requests)
        support = r.read_text(SUPPORT_LOG)
        self.assertIn("Execution completed. Return code: 173", support)
        self.assertIsNone(installed_version(r))

        r, requests = self.run_package("Enabled")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("CorvaneAttributes", requests)
        self.assertEqual(installed_version(r), "1.2.0", r.describe())


if __name__ == "__main__":
    unittest.main()
