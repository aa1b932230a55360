"""End to end: a firmware update and a rollback through the library's update
interface, each as a process of its own (as a device module of the payload
makes them), as root inside the harness's private namespaces, against the
Redfish simulator in the standard's shapes. The simulated Tarnex controller
is behind the OpenIPMI device shim; its USB NIC is one end of a veth pair in
the private network namespace ("kavlo") and its Redfish service listens with
TLS on the far end (fd00::1). The controller resets during its own update:
the poll in flight and the next request get no answer and the task is gone
when the service is back; the library rides the reset out (IPMI, the USB
NIC renewed on the real link) and reads the end from the job service. A
controller that trickles its answer to a poll, at production's ratios, is
slow, not resetting: the install ends with the time-out code."""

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
from redfish_link import START_CONTROLLER_SIDE, USBNIC_TOKEN, probe_work_folder  # noqa: E402

PROBE = BUILD / "testing" / "redfishsim" / "update_probe"
SIM = SOURCE / "testing" / "redfishsim" / "redfishsim.py"

SCRIPT = START_CONTROLLER_SIDE + r"""{ echo "use usbnic"
  printf 'on 2e 02 -> data'
  i=0; while [ $i -lt 20 ]; do printf ' 00'; i=$((i+1)); done
  printf ' %02x %02x\n' $((port & 255)) $((port >> 8)); } >"$W/scenario"
printf 'FIRMWARE-IMAGE' >"$W/run/image.bin"
cd "$W/run"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" LD_PRELOAD="$W/libfakeipmi.so" IPMISIM_SCENARIO="$W/scenario" "$W/update_probe" $ACTION "$W/run/image.bin" $PROBE_ARGS
kill $SIMPID
"""

KAVLO_TASK = {"TaskState": "Running", "TaskStatus": "OK", "Oem": {"Corvane": {"JobState": "Running"}}}


class UpdateAndRollbackEndToEnd(unittest.TestCase):
    def setUp(self):
        pkgharness.require_root()
        self.work = probe_work_folder(self, "rfupd-", (PROBE, ipmisim_env.SHIM, SIM))

    def run_probe(self, action, scenario, probe_args=""):
        shutil.rmtree(self.work / "run", ignore_errors=True)
        (self.work / "run").mkdir()
        (self.work / "redfish.json").write_text(json.dumps(dict(scenario, controller="tarnex", token=USBNIC_TOKEN)))
        shutil.rmtree(self.work / "sim", ignore_errors=True)
        h = pkgharness.Harness()
        self.addCleanup(h.close)
        r = h.run_script(SCRIPT, env={"WORK": str(self.work), "ACTION": action, "PROBE_ARGS": probe_args},
                         timeout=120)
        log_file = self.work / "run" / "debug_status.log"
        log = log_file.read_text(errors="replace") if log_file.exists() else ""
        requests = [json.loads(line) for line in (self.work / "sim" / "requests.jsonl").read_text().splitlines()] \
            if (self.work / "sim" / "requests.jsonl").exists() else []
        return r, log, requests

    def test_controller_reset_during_its_own_update(self):
        task = "/redfish/v1/TaskService/Tasks/JID_200"
        r, log, requests = self.run_probe("install", {
            "tasks": {"JID_200": {"name": "Firmware Update: Kavlo", "accepted": "New",
                                  "states": [[KAVLO_TASK, 1], [{"reset": True, "drop": 1}, 1]]}},
            "routes": {"GET /redfish/v1/JobService/Jobs/JID_200": [{"body": {
                "@odata.id": "/redfish/v1/JobService/Jobs/JID_200", "@odata.type": "#Job.v1_2_0.Job",
                "Id": "JID_200", "Name": "Firmware Update: Kavlo", "JobState": "Completed", "JobStatus": "OK",
                "Messages": [{"Message": "The update completed.", "MessageId": "SUP018"}]}}]}})
        self.assertIn("result 0\nmessage -\n", r.stdout, r.stderr + log[-4000:])
        polls = [q for q in requests if q["method"] == "GET" and q["path"] == task]
        self.assertGreaterEqual(len(polls), 4)  # running, the reset, one more dropped, then gone (404)
        self.assertIn(task + ", HttpStatus : 404", log)
        self.assertIn("EnableUsbNicReboot usbnic enabled", log)
        self.assertIn("Retriving the job status after Kavlo reset /redfish/v1/JobService/Jobs/JID_200", log)
        self.assertTrue(all(q["authorized"] for q in requests), [q["path"] for q in requests if not q["authorized"]])
        self.assertIn(" 40", r.stdout)  # the pause before the controller is asked again
        self.assertNotIn(USBNIC_TOKEN[:24], log)
        self.assertEqual(r.calls_of("modprobe"), [])

    def test_trickled_poll_is_a_time_out_not_a_reset(self):
        # Production's bounds and pauses at a twentieth: each of the poll's
        # three attempts is cut at its 120 s while the answer still arrives,
        # 2 bytes a second; the install ends with 0xC01C, within its deadline
        # and without riding out a reset. At a hundredth, what the deadline
        # had left after the third cut was about a second of real time,
        # which a loaded machine's slower connections can take.
        task = "/redfish/v1/TaskService/Tasks/JID_200"
        running = dict(KAVLO_TASK, Name="Firmware Update: Kavlo")
        r, log, requests = self.run_probe("install", {"routes": {
            "GET " + task: [{"status": 200, "body": running}, {"stream": {"bytesPerSecond": 2}}]}},
            probe_args="--ratio-scale 20")
        self.assertIn(f"result {0xC01C}\n", r.stdout, r.stderr + log[-4000:])
        self.assertEqual(len([q for q in requests if q["method"] == "GET" and q["path"] == task]), 4)
        self.assertIn("the controller was still answering when the poll was cut", log)
        self.assertNotIn("Retriving the job status", log)
        self.assertNotIn("EnableUsbNicReboot", log)
        self.assertNotIn("deadline has passed", log)

    def test_rollback_follows_its_task(self):
        r, log, requests = self.run_probe("rollback", {
            "routes": {"POST /update/multipart": [{"status": 202, "task": "RB_1"}]},
            "tasks": {"RB_1": {"states": [[{"TaskState": "Running", "TaskStatus": "OK"}, 2],
                                          [{"TaskState": "Completed", "TaskStatus": "OK"}, 1]]}}})
        self.assertIn("result 0\nmessage Rollback Update successful\n", r.stdout, r.stderr + log[-4000:])
        posts = [q for q in requests if q["method"] == "POST" and q["path"] == "/update/multipart"]
        self.assertEqual(len(posts), 1)
        self.assertIn('"OperationType":\t"Rollback"', posts[0]["body"])
        self.assertEqual(len([q for q in requests if q["path"] == "/redfish/v1/TaskService/Tasks/RB_1"]), 3)

    def test_rollback_without_rollback_address_sends_nothing(self):
        service = {"@odata.id": "/redfish/v1/UpdateService", "@odata.type": "#UpdateService.v1_11_0.UpdateService",
                   "Id": "UpdateService", "Name": "Update Service", "ServiceEnabled": True,
                   "FirmwareInventory": {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory"},
                   "HttpPushUri": "/redfish/v1/UpdateService/update"}
        r, log, requests = self.run_probe("rollback", {"routes": {
            "GET /redfish/v1/UpdateService": [{"body": service}],
            "POST /": [{"raw": "<html><body>Welcome</body></html>", "headers": {"Content-Type": "text/html"}}]}})
        self.assertIn("result 57344\nmessage -\n", r.stdout, r.stderr + log[-4000:])
        self.assertEqual([q["path"] for q in requests if q["method"] == "POST" and "VNService" not in q["path"]], [])
        self.assertIn("gives no rollback address; no rollback image is sent", log)


if __name__ == "__main__":
    unittest.main()
