"""Shell lines that the end-to-end tests run inside the harness's private
network namespace to stand up the controller's side of the USB NIC link: a
veth pair ("kavlo" on the host side, "bmcusb0" on the controller's), the
controller's address fd00::1, and the Redfish simulator listening there.
Afterwards $SIMPID is the simulator's process and $port its TLS port; the
scripts expect $WORK to hold redfishsim.py, the scenario redfish.json and
the simulator's state folder "sim". The scenario names the bearer token the
service accepts: USBNIC_TOKEN, the one the IPMI simulator's "usbnic" handler
set hands out."""

import os
import shutil
import tempfile
from pathlib import Path


def usbnic_token():
    """The 130-character bearer token of the IPMI simulator's "usbnic" set."""
    t, i = "", 0
    while len(t) < 130:
        t += "tk%dZ" % (i * 7919 % 1000)
        i += 1
    return t[:130]


USBNIC_TOKEN = usbnic_token()

START_CONTROLLER_SIDE = r"""set -e
W="$WORK"
ip link add kavlo type veth peer name bmcusb0
ip addr add fd00::1/64 dev bmcusb0 nodad
ip link set bmcusb0 up
rm -f "$W/port"; mkfifo "$W/port"
/usr/bin/python3 "$W/redfishsim.py" --state-dir "$W/sim" --scenario "$W/redfish.json" --bind fd00::1 >"$W/port" &
SIMPID=$!
read -r word port <"$W/port"
"""


def probe_work_folder(test, prefix, files):
    """A work folder under /var/tmp (removed after the test) holding copies
    of files (a probe program, the IPMI device shim, the simulator), with
    "run" inside for the probe's working directory; skips the test where a
    veth pair would need a kernel-module load or a file is not built."""
    modules = Path("/proc/modules")
    if modules.exists() and " veth " not in " " + modules.read_text():
        test.skipTest("veth pairs would need a kernel-module load here")
    for f in files:
        if not Path(f).exists():
            test.skipTest(f"{f} not built")
    work = Path(tempfile.mkdtemp(prefix=prefix, dir="/var/tmp"))
    test.addCleanup(shutil.rmtree, work, ignore_errors=True)
    os.chmod(work, 0o755)
    (work / "run").mkdir()
    for f in files:
        shutil.copy2(f, work / Path(f).name)
    return work
