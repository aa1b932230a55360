"""The Redfish simulator answers in the standard's shapes: curl's command-line
tool drives it over one reused connection (one invocation, many transfers)
and every answer is checked against the rules of the Redfish standard that
the client relies on: resources with "@odata.id", "@odata.type", "Id" and
"Name", collections with "Members@odata.count", "Status" objects, error
objects with "@Message.ExtendedInfo", 204 without a body, 202 with a Task and
a Location, every TaskState with "Messages", another maker's Oem block, a
push URI outside /redfish/v1, HEAD and PUT as a Redfish service answers
them, a task monitor that answers 202 while its task runs and is gone after
it has told the end, tasks at their own addresses in the task service's
collection, credentials (a bearer token, X-Auth-Token, a session) required
everywhere but on the service root, and links that all resolve."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).resolve().parents[3]))
SIM = SOURCE / "testing" / "redfishsim" / "redfishsim.py"
CURL = shutil.which("curl")
TOKEN = "sim-test-token-0123456789abcdef"

TASK_STATES = ["New", "Starting", "Running", "Suspended", "Interrupted", "Pending", "Stopping", "Completed",
               "Killed", "Exception", "Service", "Cancelling", "Cancelled"]


class Simulator:
    def __init__(self, folder: Path, scenario: dict, env=None):
        folder.mkdir(parents=True)
        (folder / "scenario.json").write_text(json.dumps(dict({"token": TOKEN}, **scenario)))
        self.folder = folder
        self.process = subprocess.Popen(["/usr/bin/python3", str(SIM), "--state-dir", str(folder), "--scenario",
                                         str(folder / "scenario.json")], stdout=subprocess.PIPE, text=True, env=env)
        word, port = self.process.stdout.readline().split()
        assert word == "PORT"
        self.base = f"https://[::1]:{port}"

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()


class Answer:
    def __init__(self, code, connects, headers, body):
        self.code, self.connects, self.body = code, connects, body
        self.header_block = headers
        self.headers = {}
        for line in headers.splitlines()[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                self.headers[k.strip().lower()] = v.strip()

    def json(self):
        return json.loads(self.body)


def exchange(sim: Simulator, work: Path, requests, auth=True):
    """One curl invocation, one transfer per request (method, path, extra
    arguments), all over the connection the first one opened; with auth, each
    carries the service's bearer token."""
    argv = [CURL]
    for i, (method, path, extra) in enumerate(requests):
        if i:
            argv.append("--next")
        for f in (work / f"body{i}", work / f"head{i}"):
            f.unlink(missing_ok=True)
        argv += ["-s", "--http1.1", "--cacert", str(sim.folder / "ca.pem"), "-o", str(work / f"body{i}"),
                 "-D", str(work / f"head{i}"), "-w", "%{http_code} %{num_connects}\\n"]
        if auth:
            argv += ["-H", "Authorization: Bearer " + TOKEN]
        argv += ["-I"] if method == "HEAD" else ["-X", method]
        argv += list(extra) + [sim.base + path]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=60).stdout.split("\n")
    answers = []
    for i, line in enumerate(out[:len(requests)]):
        code, connects = (int(x) for x in line.split())
        body = (work / f"body{i}").read_bytes() if (work / f"body{i}").exists() else b""
        head = (work / f"head{i}").read_bytes().decode() if (work / f"head{i}").exists() else ""
        answers.append(Answer(code, connects, head, body))
    return answers


def links(document):
    """Every "@odata.id" in a document but its own, under /redfish/v1."""
    out = []

    def walk(node, top):
        if isinstance(node, dict):
            for k, v in node.items():
                if k == "@odata.id" and isinstance(v, str) and not top and v.startswith("/redfish/v1"):
                    out.append(v)
                else:
                    walk(v, False)
        elif isinstance(node, list):
            for v in node:
                walk(v, False)

    walk(document, True)
    return out


@unittest.skipIf(CURL is None, "curl's command-line tool is not installed")
class StandardShapes(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="rfsim-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def start(self, name, scenario):
        sim = Simulator(self.work / name, scenario)
        self.addCleanup(sim.close)
        return sim

    # ---- the rules

    def assert_one_connection(self, answers):
        self.assertEqual([a.connects for a in answers], [1] + [0] * (len(answers) - 1))
        for a in answers:
            self.assertEqual(a.headers.get("odata-version"), "4.0")

    def assert_resource(self, a, path):
        self.assertEqual(a.code, 200, path)
        self.assertTrue(a.headers["content-type"].startswith("application/json"))
        r = a.json()
        self.assertEqual(r["@odata.id"], path.split("?")[0])
        self.assertRegex(r["@odata.type"], r"^#\w+(\.v\d+_\d+_\d+)?\.\w+$")
        self.assertIn("Name", r)
        if "Members" in r:
            self.assertEqual(r["Members@odata.count"], len(r["Members"]))
        else:
            self.assertTrue(r["Id"])
        if "Status" in r:
            self.assertIn(r["Status"]["State"], ("Enabled", "Disabled", "Absent", "Starting", "StandbyOffline"))
            self.assertIn(r["Status"]["Health"], ("OK", "Warning", "Critical"))
        return r

    def assert_error(self, a, code):
        self.assertEqual(a.code, code)
        e = a.json()["error"]
        self.assertTrue(e["code"].startswith("Base."))
        self.assertTrue(e["message"])
        info = e["@Message.ExtendedInfo"]
        self.assertTrue(info and all(m["MessageId"] and m["Message"] and "MessageSeverity" in m for m in info))
        return e

    def assert_task(self, a, state=None):
        t = a.json()
        self.assertEqual(t["@odata.type"].split(".")[0], "#Task")
        self.assertIn(t["TaskState"], TASK_STATES)
        if state:
            self.assertEqual(t["TaskState"], state)
        self.assertTrue(t["Id"] and t["Name"] and t["@odata.id"].endswith("/" + t["Id"]))
        self.assertTrue(all(m["MessageId"] and m["Message"] for m in t["Messages"]))
        return t

    def assert_no_body(self, a, code):
        self.assertEqual(a.code, code)
        self.assertEqual(a.body, b"")
        self.assertNotIn("content-type", a.headers)

    # ---- the controllers

    def test_kavlo_controller_of_generation_five(self):
        sim = self.start("kavlo5", {"controller": "kavlo5", "routes": {
            "GET /redfish/v1/Gone": [{"status": 503}], "DELETE /redfish/v1/Old": [{"status": 204}]}})
        inventory = "/redfish/v1/UpdateService/FirmwareInventory"
        install = "/redfish/v1/UpdateService/Actions/Oem/CorvaneUpdateService.Install"
        a = exchange(sim, self.work, [
            ("GET", "/redfish/v1", ()), ("GET", "/redfish/v1/Systems", ()),
            ("GET", "/redfish/v1/Systems/System.Embedded.1", ()), ("GET", "/redfish/v1/Managers/Kavlo.Embedded.1", ()),
            ("GET", "/redfish/v1/UpdateService", ()), ("GET", inventory, ()),
            ("GET", inventory + "/Installed-159-2.1.0", ()),
            ("POST", install, ("-H", "Content-Type: application/json", "-d", "{}")),
            ("GET", "/redfish/v1/TaskService/Tasks/JID_100", ()),
            ("GET", "/redfish/v1/Nothing/Here", ()), ("GET", "/redfish/v1/Gone", ()),
            ("DELETE", "/redfish/v1/Old", ()), ("HEAD", "/redfish/v1/UpdateService", ()),
            ("PUT", "/redfish/v1/UpdateService", ("-H", "Content-Type: application/json", "-d", "{}")),
            ("GET", "/redfish/v1/UpdateService", ())])
        self.assert_one_connection(a)
        root = self.assert_resource(a[0], "/redfish/v1")
        for link in ("Systems", "Managers", "UpdateService", "Tasks", "SessionService"):
            self.assertTrue(root[link]["@odata.id"].startswith("/redfish/v1/"))
        self.assertEqual(root["Tasks"]["@odata.id"], "/redfish/v1/TaskService")  # the standard's name of the link
        self.assertNotIn("TaskService", root)
        self.assertEqual(self.assert_resource(a[1], "/redfish/v1/Systems")["Members"][0]["@odata.id"],
                         "/redfish/v1/Systems/System.Embedded.1")
        system = self.assert_resource(a[2], "/redfish/v1/Systems/System.Embedded.1")
        self.assertGreater(len(system["Oem"]), 1)  # another maker's block beside Corvane's
        self.assert_resource(a[3], "/redfish/v1/Managers/Kavlo.Embedded.1")
        service = self.assert_resource(a[4], "/redfish/v1/UpdateService")
        self.assertEqual(service["Actions"]["Oem"]["#CorvaneUpdateService.Install"]["target"], install)
        self.assertTrue([m for m in service["Oem"] if m != "Corvane"])
        self.assertEqual(self.assert_resource(a[5], inventory)["Members@odata.count"], 3)
        self.assertEqual(a[5].headers["etag"], '"inv-7"')
        self.assert_resource(a[6], inventory + "/Installed-159-2.1.0")
        self.assertEqual(a[7].code, 202)
        self.assertEqual(a[7].headers["location"], "/redfish/v1/TaskService/Tasks/JID_100")
        self.assert_task(a[7], "Running")
        self.assertEqual(self.assert_task(a[8], "Completed")["Oem"]["Corvane"]["MessageId"], "RED001")
        self.assertIn("/redfish/v1/Nothing/Here", self.assert_error(a[9], 404)["message"])
        self.assert_error(a[10], 503)
        self.assert_no_body(a[11], 204)
        self.assertEqual(a[12].code, 200)
        self.assertEqual(a[12].body.decode(), a[12].header_block)  # curl writes a HEAD answer's headers only
        self.assertEqual(int(a[12].headers["content-length"]), len(a[14].body))
        self.assert_error(a[13], 405)
        self.assertEqual(a[13].headers["allow"], "GET, HEAD, PATCH")

    def test_tarnex_controller_pushes_outside_the_service_tree(self):
        sim = self.start("tarnex", {"controller": "tarnex"})
        a = exchange(sim, self.work, [
            ("GET", "/redfish/v1/UpdateService", ()),
            ("GET", "/redfish/v1/UpdateService/Oem/Corvane/CorvaneSoftwareInventory", ()),
            ("POST", "/update/multipart", ("-F", "UpdateParameters={};type=application/json",
                                           "-F", "UpdateFile=@" + str(SIM) + ";type=application/octet-stream")),
            ("GET", "/redfish/v1/TaskService/Tasks/JID_200", ())])
        self.assert_one_connection(a)
        service = self.assert_resource(a[0], "/redfish/v1/UpdateService")
        self.assertFalse(service["MultipartHttpPushUri"].startswith("/redfish/v1"))
        self.assertEqual(self.assert_resource(
            a[1], "/redfish/v1/UpdateService/Oem/Corvane/CorvaneSoftwareInventory")["Members@odata.count"], 3)
        self.assertEqual(a[2].code, 202)
        self.assertEqual(a[2].headers["location"], "/redfish/v1/TaskService/TaskMonitors/JID_200")
        self.assert_task(a[2], "New")
        self.assert_task(a[3], "Completed")
        log = [json.loads(line) for line in (sim.folder / "requests.jsonl").read_text().splitlines()]
        self.assertEqual(log[2]["path"], "/update/multipart")

    def test_openbmc_controller_and_its_push_apply_time(self):
        sim = self.start("openbmc", {"controller": "openbmc", "routes": {
            "POST /redfish/v1/UpdateService/update": [{"status": 202}]}})
        patch = ("-H", "Content-Type: application/json",
                 "-d", '{"HttpPushUriOptions": {"HttpPushUriApplyTime": {"ApplyTime": "OnReset"}}}')
        a = exchange(sim, self.work, [
            ("GET", "/redfish/v1/Managers/bmc", ()), ("PATCH", "/redfish/v1/UpdateService", patch),
            ("GET", "/redfish/v1/UpdateService", ()),
            ("PATCH", "/redfish/v1/UpdateService", ("-H", "Content-Type: application/json", "-d", "{}")),
            ("POST", "/redfish/v1/UpdateService/update", ("--data-binary", "@" + str(SIM))),
            ("GET", "/redfish/v1/TaskService/Tasks/1/Monitor", ()),
            ("GET", "/redfish/v1/UpdateService/FirmwareInventory/bios_active", ())])
        self.assert_one_connection(a)
        self.assertEqual(self.assert_resource(a[0], "/redfish/v1/Managers/bmc")["Oem"]["Corvane"]["BMCReady"],
                         "Ready")
        self.assert_no_body(a[1], 204)
        service = self.assert_resource(a[2], "/redfish/v1/UpdateService")
        self.assertEqual(service["HttpPushUriOptions"]["HttpPushUriApplyTime"]["ApplyTime"], "OnReset")
        self.assert_error(a[3], 400)
        self.assertEqual(a[4].code, 202)  # a 202 that names no task gets one, and its Location
        task = self.assert_task(a[4], "Running")
        self.assertEqual(a[4].headers["location"], task["TaskMonitor"])
        self.assert_task(a[5], "Completed")
        self.assert_resource(a[6], "/redfish/v1/UpdateService/FirmwareInventory/bios_active")

    def test_credentials_are_required_but_on_the_service_root(self):
        sim = self.start("auth", {"accounts": {"operator": "Fictional-Pass-1"}})
        system = "/redfish/v1/Systems/System.Embedded.1"
        login = ("-H", "Content-Type: application/json", "-d",
                 json.dumps({"UserName": "operator", "Password": "Fictional-Pass-1"}))
        a = exchange(sim, self.work, [
            ("GET", "/redfish/v1", ()), ("GET", "/redfish/v1/", ()), ("GET", system, ()),
            ("GET", system, ("-H", "Authorization: Bearer wrong-" + TOKEN)),
            ("GET", system, ("-H", "X-Auth-Token: " + TOKEN)),
            ("GET", system, ("-H", "Authorization:bearer " + TOKEN)),  # as the client writes it
            ("GET", system, ("-H", "X-Auth-Token: " + TOKEN[:-1])),
            ("POST", "/redfish/v1/SessionService/Sessions", login),
            ("POST", "/redfish/v1/SessionService/Sessions", (
                "-H", "Content-Type: application/json", "-d", '{"UserName": "operator", "Password": "x"}')),
            ("GET", system, ("-u", "operator:Fictional-Pass-1")),
            ("GET", system, ("-u", "operator:wrong"))], auth=False)
        self.assert_resource(a[0], "/redfish/v1")
        self.assert_resource(a[1], "/redfish/v1")
        for refused in (a[2], a[3], a[6], a[8], a[10]):
            self.assertEqual(self.assert_error(refused, 401)["code"], "Base.1.15.0.NoValidSession")
            self.assertTrue(refused.headers["www-authenticate"].startswith("Bearer"))
        for allowed in (a[4], a[5], a[9]):
            self.assert_resource(allowed, system)
        self.assertEqual(a[7].code, 201)
        session = a[7].headers["x-auth-token"]
        self.assertEqual(a[7].json()["@odata.id"], a[7].headers["location"])
        b = exchange(sim, self.work, [("GET", system, ("-H", "X-Auth-Token: " + session)),
                                      ("GET", "/redfish/v1/SessionService/Sessions", ("-H", "X-Auth-Token: " + session))],
                     auth=False)
        self.assert_resource(b[0], system)
        sessions = self.assert_resource(b[1], "/redfish/v1/SessionService/Sessions")
        self.assertEqual([m["@odata.id"] for m in sessions["Members"]], [a[7].headers["location"]])

    def test_task_monitor_runs_ends_and_goes_away(self):
        monitor, task = "/redfish/v1/TaskService/Tasks/5/Monitor", "/redfish/v1/TaskService/Tasks/5"
        sim = self.start("monitor", {"controller": "openbmc", "routes": {
            "POST /redfish/v1/UpdateService/update-multipart": [{"status": 202, "task": "5"}]},
            "tasks": {"5": {"states": [[{"TaskState": "Running", "TaskStatus": "OK"}, 2],
                                       [{"TaskState": "Completed", "TaskStatus": "OK"}, 1]]}}})
        a = exchange(sim, self.work, [
            ("POST", "/redfish/v1/UpdateService/update-multipart", ("-F", "UpdateFile=@" + str(SIM))),
            ("GET", monitor, ()), ("GET", task, ()), ("GET", "/redfish/v1/TaskService/Tasks", ()),
            ("GET", monitor, ()), ("GET", monitor, ()), ("GET", task, ()), ("HEAD", monitor, ())])
        self.assert_one_connection(a)
        self.assertEqual(a[0].code, 202)
        self.assertEqual(a[0].headers["location"], monitor)
        self.assertEqual(self.assert_task(a[0])["TaskMonitor"], monitor)
        self.assertEqual(a[1].code, 202)  # still running
        self.assertEqual(a[1].headers["location"], monitor)
        self.assert_task(a[1], "Running")
        self.assertEqual(self.assert_task(a[2], "Running")["@odata.id"], task)  # the task at its own address
        tasks = self.assert_resource(a[3], "/redfish/v1/TaskService/Tasks")
        self.assertIn(task, [m["@odata.id"] for m in tasks["Members"]])
        self.assertEqual(a[4].code, 200)  # the end, told once
        self.assert_task(a[4], "Completed")
        self.assert_error(a[5], 404)  # then the monitor is gone
        self.assert_task(a[6], "Completed")  # the task stays
        self.assertEqual(a[7].code, 404)

    def test_controller_reset_takes_the_task_away(self):
        monitor, task = "/redfish/v1/TaskService/Tasks/1/Monitor", "/redfish/v1/TaskService/Tasks/1"
        sim = self.start("reset", {"controller": "openbmc", "sequences": {"GET " + monitor: [
            [{"TaskState": "Running", "TaskStatus": "OK"}, 1], [{"reset": True, "drop": 1}, 1]]}})
        a = exchange(sim, self.work, [("GET", monitor, ()), ("GET", monitor, ()), ("GET", task, ()),
                                      ("GET", monitor, ()), ("GET", task, ()),
                                      ("GET", "/redfish/v1/TaskService/Tasks", ())])
        self.assertEqual(a[0].code, 202)
        # The controller resets: no answer (curl tries once more on a fresh
        # connection, which is the one more request dropped), then the task
        # is gone.
        self.assertEqual(a[1].code, 0)
        self.assert_error(a[2], 404)
        self.assert_error(a[3], 404)
        self.assert_error(a[4], 404)
        self.assertEqual(self.assert_resource(a[5], "/redfish/v1/TaskService/Tasks")["Members"], [])

    def test_every_link_resolves(self):
        for kind in ("kavlo5", "tarnex", "openbmc"):
            with self.subTest(kind=kind):
                sim = self.start("links-" + kind, {"controller": kind})
                seen, level = {"/redfish/v1"}, ["/redfish/v1"]
                while level:
                    answers = exchange(sim, self.work, [("GET", p, ()) for p in level])
                    found = []
                    for path, answer in zip(level, answers):
                        self.assert_resource(answer, path)
                        found += [p for p in links(answer.json()) if p not in seen]
                    level = sorted(set(found))
                    seen.update(level)
                for path in ("/redfish/v1/TaskService", "/redfish/v1/TaskService/Tasks", "/redfish/v1/JobService/Jobs",
                             "/redfish/v1/SessionService/Sessions", "/redfish/v1/UpdateService/FirmwareInventory"):
                    self.assertIn(path, seen)

    def test_every_task_state(self):
        path = "/redfish/v1/TaskService/Tasks/7"
        sim = self.start("tasks", {"sequences": {"GET " + path: [[{"TaskState": s, "TaskStatus": "OK"}, 1]
                                                                 for s in TASK_STATES]}})
        a = exchange(sim, self.work, [("GET", path, ())] * len(TASK_STATES))
        self.assert_one_connection(a)
        self.assertEqual([self.assert_task(x)["TaskState"] for x in a], TASK_STATES)


@unittest.skipIf(CURL is None, "curl's command-line tool is not installed")
class KeptCertificates(unittest.TestCase):
    """The certificates are made once a day and kept per user in the
    temporary folder, and every simulator's folder gets the whole set."""

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="redfishsim-kept-"))
        self.addCleanup(shutil.rmtree, self.work, True)
        (self.work / "tmp").mkdir()
        self.env = dict(os.environ, TMPDIR=str(self.work / "tmp"))
        self.kept = self.work / "tmp" / f"redfishsim-certificates-{os.getuid()}"

    def start(self, name):
        sim = Simulator(self.work / name, {}, env=self.env)
        self.addCleanup(sim.close)
        self.assertEqual([a.code for a in exchange(sim, self.work, [("GET", "/redfish/v1", ())])], [200])
        return (sim.folder / "ca.pem").read_bytes()

    def kept_sets(self):
        return sorted(p.name for p in self.kept.glob("set-*"))

    def test_one_set_a_day_and_only_in_a_folder_of_the_users_alone(self):
        first = self.start("first")
        self.assertEqual(self.start("second"), first)
        self.assertEqual(len(self.kept_sets()), 1)
        # a day old: made anew
        current = self.kept / os.readlink(self.kept / "current")
        os.utime(current, (current.stat().st_atime, current.stat().st_mtime - 86400))
        renewed = self.start("renewed")
        self.assertNotEqual(renewed, first)
        self.assertEqual(len(self.kept_sets()), 2)
        # a folder others may write to is passed over: the simulator makes its own
        os.chmod(self.kept, 0o777)
        self.assertNotIn(self.start("own"), (first, renewed))
        self.assertEqual(len(self.kept_sets()), 2)


if __name__ == "__main__":
    unittest.main()
