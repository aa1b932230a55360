#!/usr/bin/env python3
"""Redfish HTTPS simulator of the management controller, for tests.

Started by a test:  redfishsim.py --state-dir DIR [--scenario FILE]
                    [--bind ADDR] [--authority ca|other-ca] [--token T]

It puts a test certificate authority in DIR (ca.pem, and a second,
unrelated one: other-ca.pem) and a server certificate for ::1, fd00::1,
127.0.0.1 and localhost signed by the chosen authority (made with openssl
once a day and kept: see "certificates" below), listens
with TLS on ADDR (default ::1) at a free port, prints "PORT <n>" on
standard output, and appends one JSON line per request to DIR/requests.jsonl
({"method", "path", "headers", "body", "bodyLength"}).

It answers in the shapes of the Redfish standard (DSP0266 and the DMTF
schemas): a service root (its link to the task service named "Tasks"),
resources with "@odata.id", "@odata.type", "Id" and "Name", collections with
"Members@odata.count", "Status" objects, Redfish error objects with
"@Message.ExtendedInfo" for every error status, 204 without a body, 202 with
a Task resource and a Location, tasks with "Messages" and any TaskState, an
Oem block of another maker beside the Corvane one, HEAD as GET without the
body, and 405 with an "Allow" header for a method a resource does not take
(PUT on every resource). Every link ("@odata.id") resolves. Connections are
kept open between requests (HTTP/1.1 with a length on every answer).

Credentials: every request but those on the service root (and a login)
needs the bearer token ("Authorization: Bearer <token>", the scheme in any
letter case, or "X-Auth-Token: <token>"), the token of a session (POST
/redfish/v1/SessionService/Sessions with an account's "UserName" and
"Password" gives one in X-Auth-Token), or an account's user name and
password (Basic); otherwise the answer is 401 with "WWW-Authenticate".

Tasks live in the task service's collection, each at its own address
(/redfish/v1/TaskService/Tasks/<id>) with a task monitor (<task>/Monitor, or
/redfish/v1/TaskService/TaskMonitors/<id> on the Tarnex controller). Each
GET of a task or of its monitor is one poll and takes the next answer of the
task's script (the last one repeats). The task answers 200 while it exists;
the monitor answers 202 with the task while it runs, 200 with it at the
first poll that finds it ended, and 404 afterwards. A script entry
{"reset": true, "drop": n} is the controller resetting during the task: that
poll and the next n requests are dropped unanswered and the task and its
monitor are gone (404) from then on.

Scenario (JSON), all keys optional:
  {"token": "...",               the bearer token the service accepts (else
                                 the one given with --token)
   "accounts": {"user": "pw"},   accounts for sessions and Basic credentials
   "attributes": {...},          identity-module "Attributes" object
   "vn": ["NotReady", "Ready"],  "Status" of successive VN-service answers
                                 (the last repeats; default ["Ready"])
   "routes": {"GET /redfish/v1/x": [{"status": 404, "body": {...},
                                     "headers": {"Location": "..."}},
                                    {"drop": true}]}}
Routes win over the built-in answers; their answers are used in order and
the last one repeats; "{port}" in a header value is replaced by the port.
An answer is one of:
  {"status": s, "body": ..., "headers": {...}}
                                 a JSON body as given; without "body" an
                                 error status gets a Redfish error object, 202
                                 a Task (see "task") with its Location unless
                                 the answer gives one, and 204 nothing
  {"status": 202, "task": "<id>", "location": "task"}
                                 202 for the scripted task <id>; its Location
                                 names the task monitor, or with "location":
                                 "task" the task itself (a Location of a
                                 known task or monitor picks that task; no
                                 Location and no "task": a new task that has
                                 completed)
  {"raw": "text"}                a body text sent as it is
  {"bare": true, "status": s}    the status alone (a service that does not
                                 follow the standard: no task, no Location)
  {"drop": true}                 the connection is closed unanswered
  {"silent": true}               no answer at all: the connection is held
                                 open without a byte until the client goes
                                 away (a controller that never answers)
  {"stream": {...}}              a hostile answer (see below)

  "controller": "kavlo5" | "tarnex" | "openbmc"
                                 the update service of one controller kind
                                 (service resource, firmware inventory and
                                 its members, upload and install endpoints,
                                 a task that completes); explicit "routes"
                                 replace single entries of it
  "sequences": {"GET /x": [[{"TaskState": "Running"}, 29], [{...}, 1]]}
                                 shorthand for long scripted answers: each
                                 body answered (status 200) count times; the
                                 address of a task or of its monitor scripts
                                 that task instead (see above)
  "tasks": {"<id>": {"states": [[{...}, n], ...], "name": "...",
                     "accepted": "New", "monitor": "/path"}}
                                 a scripted task (its states as in
                                 "sequences"; the state its 202 answer shows;
                                 where its monitor is)

A JSON object answered with "TaskState" in it is completed to a Task
resource ("@odata.id", "@odata.type", "Id", "Name", "Messages") where those
members are missing.

Hostile answers, {"stream": {...}}, members all optional:
  "size": n              body bytes to send; -1 (default) without end
  "contentLength": n     the length announced (default: size when known)
  "chunked": true        chunked transfer coding instead of a length
  "bytesPerSecond": n    trickle that many bytes a second
  "headerBytes": n       that many bytes of filler header lines first
                         (-1: without end)
A stream without announced length and without chunks ends with the
connection. The server writes until the client goes away.

Request bodies larger than 1 MiB are read in pieces and not kept: the log
holds their length and their first 4 KiB ("bodyLength", "body").
"""

import argparse
import base64
import json
import os
import re
import secrets
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

IDMODULE_PREFIX = "/redfish/v1/Managers/Kavlo.Embedded.1/Oem/Corvane/CorvaneAttributes/Kavlo.Embedded.1"
VN_PATH = ("/redfish/v1/Managers/Kavlo.Embedded.1/Oem/Corvane/CorvaneVNService/Actions/"
           "CorvaneVNService.GetRemoteServicesAPIStatus")
KAVLO_MANAGER = "/redfish/v1/Managers/Kavlo.Embedded.1"
SYSTEM = "/redfish/v1/Systems/System.Embedded.1"
GENERATION = SYSTEM + "/Oem/Corvane/CorvaneSystem/System.Embedded.1"
UPDATE_SERVICE = "/redfish/v1/UpdateService"
INVENTORY = UPDATE_SERVICE + "/FirmwareInventory"
TARNEX_INVENTORY = UPDATE_SERVICE + "/Oem/Corvane/CorvaneSoftwareInventory"
TASK_SERVICE = "/redfish/v1/TaskService"
TASKS = TASK_SERVICE + "/Tasks"
MONITORS = TASK_SERVICE + "/TaskMonitors"
JOBS = "/redfish/v1/JobService/Jobs"
SESSION_SERVICE = "/redfish/v1/SessionService"
SESSIONS = SESSION_SERVICE + "/Sessions"
# What a client may read or do without credentials.
OPEN_PATHS = {"GET": {"/redfish", "/redfish/", "/redfish/v1", "/redfish/v1/", "/redfish/v1/odata",
                      "/redfish/v1/$metadata"}, "POST": {SESSIONS}}

# Another maker's Oem block beside the Corvane one: a client must find its
# own by name. The name is fictional.
OTHER_MAKER = "Brennvik"

BIG_BODY = 1 << 20
TASK_STATES = ("New", "Starting", "Running", "Suspended", "Interrupted", "Pending", "Stopping", "Completed",
               "Killed", "Exception", "Service", "Cancelling", "Cancelled")
FINAL_STATES = {"completed", "killed", "exception", "cancelled"}

# ---- standard shapes


def resource(odata_type, path, name, **members):
    """A Redfish resource: the identity members first, then its own."""
    body = {"@odata.id": path, "@odata.type": odata_type, "Id": path.rstrip("/").rsplit("/", 1)[-1], "Name": name}
    body.update(members)
    return body


def collection(odata_type, path, name, member_paths):
    return {"@odata.id": path, "@odata.type": odata_type, "Name": name,
            "Members@odata.count": len(member_paths), "Members": [{"@odata.id": p} for p in member_paths]}


def status(state="Enabled", health="OK"):
    return {"State": state, "Health": health, "HealthRollup": health}


def other_oem():
    return {OTHER_MAKER: {"@odata.type": f"#{OTHER_MAKER}Extensions.v1_0_0.{OTHER_MAKER}Extensions",
                          "AssetTag": "BV-0042", "Status": "Installed", "Id": "Installed-0"}}


MESSAGES = {
    "TaskCompletedOK": ("The task with Id '%1' has completed.", "OK"),
    "TaskCompletedWarning": ("The task with Id '%1' has completed with warnings.", "Warning"),
    "TaskAborted": ("The task with Id '%1' has been aborted.", "Critical"),
    "TaskCancelled": ("The task with Id '%1' has been cancelled.", "Warning"),
    "TaskStarted": ("The task with Id '%1' has started.", "OK"),
    "TaskPaused": ("The task with Id '%1' has been paused.", "Warning"),
    "TaskResumed": ("The task with Id '%1' has been resumed.", "OK"),
}


def task_message(key, task_id):
    text, severity = MESSAGES[key]
    return {"@odata.type": "#Message.v1_1_2.Message", "MessageId": "TaskEvent.1.0." + key,
            "Message": text.replace("%1", task_id), "MessageArgs": [task_id], "MessageSeverity": severity,
            "Resolution": "None."}


def task_messages(state, task_status, task_id):
    state = (state or "").lower()
    if state == "completed":
        key = "TaskCompletedOK" if (task_status or "OK").lower() == "ok" else "TaskCompletedWarning"
    elif state in ("killed", "exception"):
        key = "TaskAborted"
    elif state in ("cancelled", "cancelling"):
        key = "TaskCancelled"
    elif state in ("suspended", "interrupted"):
        key = "TaskPaused"
    else:
        key = "TaskStarted"
    return [task_message(key, task_id)]


def task_path(path):
    """The task a task monitor or a task path stands for."""
    if path.startswith(MONITORS + "/"):
        return TASKS + path[len(MONITORS):]
    return path[:-len("/Monitor")] if path.endswith("/Monitor") else path


def task(path, state, task_status="OK", name=None, monitor=None, **members):
    path = task_path(path)
    task_id = path.rsplit("/", 1)[-1]
    body = resource("#Task.v1_7_1.Task", path, name or f"Task {task_id}", TaskState=state, TaskStatus=task_status,
                    StartTime="2024-05-02T08:00:00+00:00", PercentComplete=100 if state == "Completed" else 40,
                    TaskMonitor=monitor or path + "/Monitor", Messages=task_messages(state, task_status, task_id))
    body.update(members)
    return body


def complete_task(path, body):
    """Fills the standard members that a scripted task answer leaves out."""
    if not isinstance(body, dict) or "TaskState" not in body:
        return body
    path = task_path(path)
    task_id = path.rsplit("/", 1)[-1]
    out = {"@odata.id": path, "@odata.type": "#Task.v1_7_1.Task", "Id": task_id, "Name": f"Task {task_id}"}
    out.update(body)
    out.setdefault("Messages", task_messages(body["TaskState"], body.get("TaskStatus"), task_id))
    return out


class SimTask:
    """A task of the task service, at its own address in the Tasks
    collection, with its task monitor. Each GET of the task or of its monitor
    is one poll and takes the next answer of its script (the last one
    repeats). The monitor answers 202 with the task while it runs; the first
    poll that finds the task ended gets 200 with it, and the monitor is gone
    (404) afterwards. A script entry {"reset": true, "drop": n} is the
    controller resetting: the poll that reaches it and the next n requests of
    any kind are dropped unanswered, and the task and its monitor are gone
    (404) from then on."""

    def __init__(self, task_id, monitor, name=None, accepted="Running", script=None):
        self.id = task_id
        self.path = f"{TASKS}/{task_id}"
        self.monitor = monitor
        self.name = name
        self.accepted = accepted
        self.script = script or [{"TaskState": "Completed", "TaskStatus": "OK"}]
        self.polls = 0
        self.gone = False
        self.final_told = False

    def shape(self, body):
        if not isinstance(body, dict):
            return body
        out = task(self.path, body.get("TaskState", self.accepted), body.get("TaskStatus", "OK"), name=self.name,
                   monitor=self.monitor)
        out.update(body)
        return out

    def poll(self, state):
        """The next answer, or None once the controller has reset."""
        entry = self.script[min(self.polls, len(self.script) - 1)]
        self.polls += 1
        if isinstance(entry, dict) and entry.get("reset"):
            self.gone = True
            state.drops = entry.get("drop", 0)
            return None
        return self.shape(entry)


def ended(body):
    return isinstance(body, dict) and str(body.get("TaskState", "")).lower() in FINAL_STATES


ERRORS = {
    400: ("Base.1.15.0.GeneralError", "A general error has occurred. See ExtendedInfo for more information."),
    401: ("Base.1.15.0.NoValidSession", "There is no valid session established with the implementation."),
    403: ("Base.1.15.0.InsufficientPrivilege", "There are insufficient privileges for the account or "
          "credentials associated with the current session to perform the requested operation."),
    404: ("Base.1.15.0.ResourceNotFound", "The requested resource of type %1 named '%2' was not found."),
    405: ("Base.1.15.0.OperationNotAllowed", "The HTTP method is not allowed on this resource."),
    409: ("Base.1.15.0.ResourceInUse", "The change to the requested resource failed because the resource is "
          "in use or in transition."),
    412: ("Base.1.15.0.PreconditionFailed", "The ETag supplied did not match the ETag required to change this "
          "resource."),
    500: ("Base.1.15.0.InternalError", "The request failed due to an internal service error.  The service is "
          "still operational."),
    503: ("Base.1.15.0.ServiceTemporarilyUnavailable", "The service is temporarily unavailable.  Retry in %1 "
          "seconds."),
}


def error_object(code, path):
    message_id, text = ERRORS.get(code, ERRORS[400] if code < 500 else ERRORS[500])
    args = {404: ["Resource", path], 503: ["30"]}.get(code, [])
    for i, a in enumerate(args, 1):
        text = text.replace(f"%{i}", a)
    return {"error": {"code": message_id, "message": text, "@Message.ExtendedInfo": [
        {"@odata.type": "#Message.v1_1_2.Message", "MessageId": message_id, "Message": text, "MessageArgs": args,
         "MessageSeverity": "Critical", "Resolution": "Resubmit the request.  If the problem persists, "
                                                      "consider resetting the service."}]}}


def ok(body, status_code=200, headers=None):
    return [{"status": status_code, "body": body, "headers": headers or {}}]


# ---- the resources every controller has


def common_routes():
    root = resource("#ServiceRoot.v1_15_0.ServiceRoot", "/redfish/v1", "Root Service", RedfishVersion="1.17.0",
                    UUID="92384634-2938-2342-8820-489239905423",
                    Systems={"@odata.id": "/redfish/v1/Systems"}, Managers={"@odata.id": "/redfish/v1/Managers"},
                    UpdateService={"@odata.id": UPDATE_SERVICE},
                    Tasks={"@odata.id": TASK_SERVICE},
                    JobService={"@odata.id": "/redfish/v1/JobService"},
                    SessionService={"@odata.id": SESSION_SERVICE},
                    Links={"Sessions": {"@odata.id": SESSIONS}},
                    Vendor="Corvane", Oem=other_oem())
    root["Id"] = "RootService"
    return {
        "GET /redfish/v1": ok(root),
        "GET /redfish/v1/": ok(root),
        "GET /redfish/v1/Systems": ok(collection("#ComputerSystemCollection.ComputerSystemCollection",
                                                 "/redfish/v1/Systems", "Computer System Collection", [SYSTEM])),
        "GET " + SYSTEM: ok(resource("#ComputerSystem.v1_20_0.ComputerSystem", SYSTEM, "System",
                                     SystemType="Physical", Manufacturer="Corvane", Model="Demo Server",
                                     PowerState="On", Status=status(),
                                     Oem=dict(other_oem(), Corvane={"CorvaneSystem": {
                                         "@odata.type": "#CorvaneSystem.v1_0_0.CorvaneSystem", "SystemID": 1234}}),
                                     Actions={"#ComputerSystem.Reset": {
                                         "target": SYSTEM + "/Actions/ComputerSystem.Reset",
                                         "ResetType@Redfish.AllowableValues": ["On", "ForceOff", "ForceRestart"]}})),
        "GET " + GENERATION: ok(resource("#CorvaneSystem.v1_0_0.CorvaneSystem", GENERATION, "Corvane System",
                                         SystemGeneration="Tarnex Monolithic")),
        "POST " + SYSTEM + "/Actions/ComputerSystem.Reset": [{"status": 204}],
        "GET /redfish/v1/Managers": ok(collection("#ManagerCollection.ManagerCollection", "/redfish/v1/Managers",
                                                  "Manager Collection", [KAVLO_MANAGER])),
        "GET " + KAVLO_MANAGER: ok(resource("#Manager.v1_17_0.Manager", KAVLO_MANAGER, "Manager",
                                            ManagerType="BMC", FirmwareVersion="7.10.30", Status=status(),
                                            Oem=dict(other_oem(), Corvane={
                                                "@odata.type": "#CorvaneManager.v1_0_0.CorvaneManager"}))),
        "GET " + TASK_SERVICE: ok(resource("#TaskService.v1_2_0.TaskService", TASK_SERVICE, "Task Service",
                                           ServiceEnabled=True, Status=status(), Tasks={"@odata.id": TASKS})),
        "GET /redfish/v1/JobService": ok(resource("#JobService.v1_0_5.JobService", "/redfish/v1/JobService",
                                                  "Job Service", ServiceEnabled=True, Status=status(),
                                                  Jobs={"@odata.id": JOBS})),
        "GET " + SESSION_SERVICE: ok(resource("#SessionService.v1_1_9.SessionService", SESSION_SERVICE,
                                              "Session Service", ServiceEnabled=True, SessionTimeout=1800,
                                              Status=status(), Sessions={"@odata.id": SESSIONS})),
    }


def update_service(**members):
    body = resource("#UpdateService.v1_11_0.UpdateService", UPDATE_SERVICE, "Update Service", ServiceEnabled=True,
                    Status=status(), FirmwareInventory={"@odata.id": INVENTORY},
                    HttpPushUriOptions={"HttpPushUriApplyTime": {"ApplyTime": "Immediate"}},
                    Oem=other_oem())
    body.update(members)
    return body


def inventory_member(path, name, version, oem, updateable=True):
    return resource("#SoftwareInventory.v1_9_0.SoftwareInventory", path, name, Version=version,
                    Updateable=updateable, Status=status(), Oem=dict(other_oem(), **oem))


def kavlo5_routes():
    """A Kavlo controller of generation 5: ETag-guarded upload to the firmware
    inventory, install through the first OEM action, a task that completes."""
    installed = [INVENTORY + "/Installed-159-2.1.0", INVENTORY + "/Installed-25227-7.0.1"]
    members = [installed[0], INVENTORY + "/Previous-159-2.0.0", installed[1]]
    install = UPDATE_SERVICE + "/Actions/Oem/CorvaneUpdateService.Install"
    job = TASKS + "/JID_100"
    return {
        "GET " + GENERATION: ok(resource("#CorvaneSystem.v1_0_0.CorvaneSystem", GENERATION, "Corvane System",
                                         SystemGeneration="Fernoth Monolithic")),
        "GET " + UPDATE_SERVICE: ok(update_service(Actions={
            "Oem": {"#CorvaneUpdateService.Install": {"target": install}},
            "#UpdateService.SimpleUpdate": {"target": UPDATE_SERVICE + "/Actions/UpdateService.SimpleUpdate"}})),
        "GET " + INVENTORY: ok(collection("#SoftwareInventoryCollection.SoftwareInventoryCollection", INVENTORY,
                                          "Firmware Inventory Collection", members), headers={"ETag": "\"inv-7\""}),
        "GET " + installed[0]: ok(inventory_member(installed[0], "BIOS", "2.1.0", {"Corvane": {
            "CorvaneSoftwareInventory": {"ElementName": "System BIOS", "ComponentType": "BIOS",
                                         "ComponentID": "159"}}})),
        "GET " + installed[1]: ok(inventory_member(installed[1], "NIC", "7.0.1", {"Corvane": {
            "CorvaneSoftwareInventory": {"ElementName": "Ethernet 25G", "ComponentType": "FRMW",
                                         "ComponentID": "25227", "DeviceID": "16D7", "SubDeviceID": "0A12",
                                         "VendorID": "14E4", "SubVendorID": "1F0B"}}})),
        "GET " + members[1]: ok(inventory_member(members[1], "BIOS", "2.0.0", {"Corvane": {
            "CorvaneSoftwareInventory": {"ElementName": "System BIOS", "ComponentType": "BIOS",
                                         "ComponentID": "159"}}}, updateable=False)),
        "POST " + INVENTORY: ok(inventory_member(INVENTORY + "/Available-159-2.2.0", "BIOS", "2.2.0", {}), 201,
                                {"Location": INVENTORY + "/Available-159-2.2.0"}),
        # The controller's form: the Location names the task itself.
        "POST " + install: [{"status": 202, "task": "JID_100", "location": "task"}],
    }


def kavlo5_tasks():
    return [SimTask("JID_100", TASKS + "/JID_100/Monitor", "Firmware Update: BIOS", "Running", [
        {"TaskState": "Completed", "TaskStatus": "OK", "Oem": dict(other_oem(), Corvane={
            "JobState": "Completed", "Message": "Job completed.", "MessageId": "RED001"})}])]


def tarnex_routes():
    """A Kavlo controller of the Tarnex generation: standard push URIs (the
    multipart one outside /redfish/v1), the OEM software inventory list, a
    task monitor whose task completes."""
    push = "/update/multipart"
    return {
        "GET " + UPDATE_SERVICE: ok(update_service(HttpPushUri=INVENTORY, MultipartHttpPushUri=push)),
        "GET " + INVENTORY: ok(collection("#SoftwareInventoryCollection.SoftwareInventoryCollection", INVENTORY,
                                          "Firmware Inventory Collection", [])),
        "GET " + TARNEX_INVENTORY: ok(resource(
            "#CorvaneSoftwareInventoryCollection.CorvaneSoftwareInventoryCollection", TARNEX_INVENTORY,
            "Corvane Software Inventory", **{"Members@odata.count": 3, "Members": [
                {"ElementName": "System BIOS", "Status": "Installed", "Version": "3.0.1", "ComponentID": "159",
                 "ComponentType": "BIOS"},
                {"ElementName": "System BIOS", "Status": "Available", "Version": "3.1.0", "ComponentID": "159"},
                {"ElementName": "Backplane", "Status": "Installed", "Version": "1.0"}]})),
        "POST " + push: [{"status": 202, "task": "JID_200"}],
    }


def tarnex_tasks():
    return [SimTask("JID_200", MONITORS + "/JID_200", "Firmware Update: BIOS", "New", [
        {"TaskState": "Completed", "TaskStatus": "OK", "Oem": dict(other_oem(), Corvane={"JobState": "Completed"})}])]


def openbmc_routes():
    """An OpenBMC controller: apply time by PATCH, a multipart push URI, a
    task monitor that answers 202 while its task runs and 200 at its end."""
    bmc = "/redfish/v1/Managers/bmc"
    members = [INVENTORY + "/bios_active", INVENTORY + "/bmc_active"]
    return {
        "GET " + UPDATE_SERVICE: ok(update_service(HttpPushUri=UPDATE_SERVICE + "/update",
                                                   MultipartHttpPushUri=UPDATE_SERVICE + "/update-multipart")),
        "GET /redfish/v1/Managers": ok(collection("#ManagerCollection.ManagerCollection", "/redfish/v1/Managers",
                                                  "Manager Collection", [bmc])),
        "GET " + bmc: ok(resource("#Manager.v1_17_0.Manager", bmc, "OpenBmc Manager", ManagerType="BMC",
                                  FirmwareVersion="2.14", Status=status(),
                                  Oem=dict(other_oem(), Corvane={"BMCReady": "Ready"}))),
        "GET " + INVENTORY: ok(collection("#SoftwareInventoryCollection.SoftwareInventoryCollection", INVENTORY,
                                          "Software Inventory Collection", members)),
        "GET " + members[0]: ok(dict(inventory_member(members[0], "Host BIOS", "1.4.2", {"CorvaneOpenBMC": {
            "CorvaneOpenBMCSoftwareInventory": {"InstanceType": "Installed"}}}), Description="Host BIOS",
            SoftwareId="159")),
        "GET " + members[1]: ok(dict(inventory_member(members[1], "BMC", "2.14", {"Corvane": {
            "InstanceType": "Installed"}}), Description="BMC", SoftwareId="4242")),
        "POST " + UPDATE_SERVICE + "/update-multipart": [{"status": 202, "task": "1"}],
    }


def openbmc_tasks():
    return [SimTask("1", TASKS + "/1/Monitor")]


CONTROLLERS = {"kavlo5": (kavlo5_routes, kavlo5_tasks), "tarnex": (tarnex_routes, tarnex_tasks),
               "openbmc": (openbmc_routes, openbmc_tasks)}


def expand_sequences(sequences):
    """{"GET /x": [[{"TaskState": "Running"}, 29], [{...}, 1]]} to answers."""
    out = {}
    for key, parts in sequences.items():
        answers = []
        for body, count in parts:
            answers += [body] * count
        out[key] = answers
    return out


TASK_KEY = re.compile(r"^GET (%s/([^/]+))(/Monitor)?$|^GET (%s/([^/]+))$" % (re.escape(TASKS), re.escape(MONITORS)))


def scenario_tasks(sc, kind):
    """The controller's tasks, those of "tasks", and those that "sequences"
    script by a task's or a monitor's address, by identifier."""
    tasks = {t.id: t for t in (CONTROLLERS[kind][1]() if kind else [])}

    def monitor_of(task_id, key_monitor=None):
        if key_monitor:
            return key_monitor
        if task_id in tasks:
            return tasks[task_id].monitor
        return f"{MONITORS}/{task_id}" if kind == "tarnex" else f"{TASKS}/{task_id}/Monitor"

    for task_id, spec in sc.get("tasks", {}).items():
        old = tasks.get(task_id)
        tasks[task_id] = SimTask(task_id, spec.get("monitor") or monitor_of(task_id),
                                 spec.get("name", old.name if old else None),
                                 spec.get("accepted", old.accepted if old else "Running"),
                                 expand_sequences({"x": spec["states"]})["x"] if "states" in spec else None)
    for key, script in expand_sequences(sc.get("sequences", {})).items():
        m = TASK_KEY.match(key)
        if not m:
            continue
        if m.group(1):
            task_id, key_monitor = m.group(2), (m.group(1) + "/Monitor" if m.group(3) else None)
        else:
            task_id, key_monitor = m.group(5), m.group(4)
        old = tasks.get(task_id)
        tasks[task_id] = SimTask(task_id, monitor_of(task_id, key_monitor), old.name if old else None,
                                 old.accepted if old else "Running", script)
    return tasks


def scenario_routes(sc):
    routes = common_routes()
    if sc.get("controller"):
        routes.update(CONTROLLERS[sc["controller"]][0]())
    for key, script in expand_sequences(sc.get("sequences", {})).items():
        if not TASK_KEY.match(key):
            routes[key] = [{"status": 200, "body": body} for body in script]
    routes.update(sc.get("routes", {}))
    return routes


# ---- certificates
#
# Making them takes five openssl runs, more than the rest of a simulator's
# start, and the tests start hundreds of simulators: the set is made once a
# day and kept, per user, in the temporary folder (a private one inside a
# test's namespaces), and each simulator's folder gets a copy of it. Both
# authorities, the server's key, and its certificate from each of them.

AUTHORITIES = ("ca", "other-ca")
CERTIFICATE_FILES = ("ca.key", "ca.pem", "other-ca.key", "other-ca.pem", "server.key", "server-ca.pem",
                     "server-other-ca.pem")
KEPT_FOR = 86400  # seconds; the certificates are valid for two days


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(d: Path):
    for name in AUTHORITIES:
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", str(d / f"{name}.key"), "-out", str(d / f"{name}.pem"), "-days", "2",
                "-subj", f"/CN=Redfish test {name}",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    key, csr, ext = d / "server.key", d / "server.csr", d / "server.ext"
    ext.write_text("subjectAltName=IP:::1,IP:fd00::1,IP:127.0.0.1,DNS:localhost\n"
                   "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key),
            "-out", str(csr), "-subj", "/CN=localhost")
    for name in AUTHORITIES:
        openssl("x509", "-req", "-in", str(csr), "-CA", str(d / f"{name}.pem"), "-CAkey", str(d / f"{name}.key"),
                "-CAcreateserial", "-out", str(d / f"server-{name}.pem"), "-days", "2", "-extfile", str(ext))


def kept_certificates():
    """The folder of the kept set, made anew where there is none or it is
    older than KEPT_FOR; None where the temporary folder has no folder that
    is this user's alone and none can be made there. A new set is linked in place of the old one (a
    simulator reading the old one still finds it whole); sets three days
    old go."""
    home = Path(tempfile.gettempdir()) / f"redfishsim-certificates-{os.getuid()}"
    try:
        home.mkdir(mode=0o700)
    except FileExistsError:
        pass
    except OSError:
        return None
    mine = home.lstat()
    if not stat.S_ISDIR(mine.st_mode) or mine.st_uid != os.getuid() or mine.st_mode & 0o077:
        return None
    try:
        kept = home / os.readlink(home / "current")
        if time.time() - kept.lstat().st_mtime < KEPT_FOR:
            return kept
    except OSError:
        pass
    for old in home.glob("set-*"):
        if time.time() - old.lstat().st_mtime > 3 * KEPT_FOR:
            shutil.rmtree(old, ignore_errors=True)
    kept = Path(tempfile.mkdtemp(prefix="set-", dir=home))
    make_certificates(kept)
    link = home / f"current.{os.getpid()}"
    link.unlink(missing_ok=True)
    link.symlink_to(kept.name)
    link.replace(home / "current")
    return kept


def certificates(d: Path, authority: str):
    """The set in the simulator's folder; the server's certificate from the
    authority and its key."""
    kept = kept_certificates()
    if kept is None:
        make_certificates(d)
    else:
        for name in CERTIFICATE_FILES:
            shutil.copyfile(kept / name, d / name)
    return d / f"server-{authority}.pem", d / "server.key"


# ---- the service


class State:
    def __init__(self, scenario, log_path, token=None):
        self.scenario = scenario
        self.log_path = log_path
        self.lock = threading.Lock()
        self.used = {}
        self.port = 0
        self.kind = scenario.get("controller")
        self.routes = scenario_routes(scenario)
        self.tasks = scenario_tasks(scenario, self.kind)
        self.created = 0
        self.drops = 0
        self.token = scenario.get("token", token)
        self.accounts = scenario.get("accounts", {})
        self.sessions = {}

    def next_answer(self, key, answers):
        with self.lock:
            i = self.used.get(key, 0)
            self.used[key] = i + 1
        return answers[min(i, len(answers) - 1)]

    def new_task(self):
        """A task for a 202 answer that names none: it completes at once."""
        with self.lock:
            self.created += 1
            task_id = str(900 + self.created)
        monitor = f"{MONITORS}/{task_id}" if self.kind == "tarnex" else f"{TASKS}/{task_id}/Monitor"
        t = self.tasks[task_id] = SimTask(task_id, monitor)
        return t

    def task_at(self, path):
        """The task whose own address or whose monitor is path, and which."""
        for t in self.tasks.values():
            if path == t.path:
                return t, False
            if path == t.monitor:
                return t, True
        return None, False

    def take_drop(self):
        with self.lock:
            if self.drops > 0:
                self.drops -= 1
                return True
        return False

    def new_session(self, user):
        with self.lock:
            token = "session-%d-%s" % (len(self.sessions) + 1, secrets.token_hex(12))
            self.sessions[token] = f"{SESSIONS}/{len(self.sessions) + 1}"
            return token, self.sessions[token], user

    def record(self, entry):
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "RedfishSim/1.0"
    state: State = None

    def log_message(self, *args):
        pass

    def resource_path(self):
        return self.path.split("?", 1)[0]

    def answer(self, status_code, body, headers=None):
        """One answer with its length: the connection stays usable."""
        headers = dict(headers or {})
        if status_code in (204, 304) or (100 <= status_code < 200):
            data = b""
        elif isinstance(body, bytes):
            data = body
        else:
            data = json.dumps(body).encode()
        self.send_response(status_code)
        for k, v in headers.items():
            self.send_header(k, str(v).replace("{port}", str(self.state.port)))
        self.send_header("OData-Version", "4.0")
        if status_code not in (204, 304):
            if data and "Content-Type" not in headers:
                self.send_header("Content-Type", "application/json;charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD" and data:
            self.wfile.write(data)

    def error(self, status_code, headers=None):
        return self.answer(status_code, error_object(status_code, self.resource_path()), headers)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            return self.read_chunked()
        length = int(self.headers.get("Content-Length", "0") or 0)
        if length <= BIG_BODY:
            return (self.rfile.read(length) if length else b""), length
        head, left = b"", length
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 20))
            if not piece:
                break
            if len(head) < 4096:
                head += piece[:4096 - len(head)]
            left -= len(piece)
        return head, length

    def read_chunked(self):
        head, total = b"", 0
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return head, total
            piece = self.rfile.read(size)
            self.rfile.readline()
            total += len(piece)
            if len(head) < 4096:
                head += piece[:4096 - len(head)]

    # ---- hostile answers

    def stream(self, spec):
        size = spec.get("size", -1)
        chunked = spec.get("chunked", False)
        declared = spec.get("contentLength", size if size >= 0 and not chunked else None)
        rate = spec.get("bytesPerSecond", 0)
        header_bytes = spec.get("headerBytes", 0)
        self.close_connection = True
        try:
            self.send_response(spec.get("status", 200))
            self.send_header("Content-Type", "application/json")
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            elif declared is not None:
                self.send_header("Content-Length", str(declared))
            else:
                self.send_header("Connection", "close")
            self.flush_headers()
            filler, sent = b"X-Filler: " + b"f" * 1000 + b"\r\n", 0
            while header_bytes < 0 or sent < header_bytes:
                self.wfile.write(filler)
                sent += len(filler)
            self.wfile.write(b"\r\n")
            piece, sent = b" " * (1 << 16), 0
            while size < 0 or sent < size:
                n = len(piece) if size < 0 else min(len(piece), size - sent)
                if rate:
                    n = min(n, rate)
                data = piece[:n]
                self.wfile.write(b"%x\r\n%s\r\n" % (n, data) if chunked else data)
                self.wfile.flush()
                sent += n
                if rate:
                    time.sleep(1)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass

    def silent(self):
        """Holds the connection open without answering until the client
        closes it."""
        self.close_connection = True
        try:
            while self.rfile.read(1):
                pass
        except OSError:
            pass

    # ---- dispatch

    def handle_any(self):
        body, length = self.read_body()
        authorized = self.authorized()
        self.state.record({"method": self.command, "path": self.path, "body": body.decode("latin-1"),
                           "bodyLength": length, "headers": {k: v for k, v in self.headers.items()},
                           "authorized": authorized})
        if self.state.take_drop():  # the controller is resetting
            self.close_connection = True
            return None
        method = "GET" if self.command == "HEAD" else self.command
        if not authorized and self.resource_path() not in OPEN_PATHS.get(method, ()):
            return self.error(401, {"WWW-Authenticate": 'Bearer realm="Redfish"'})
        key = f"{method} {self.path}"
        routes = self.state.routes
        if key not in routes and self.path != self.resource_path():
            key = f"{method} {self.resource_path()}"
        if key in routes:
            return self.routed(self.state.next_answer(key, routes[key]))
        return self.built_in(method, body)

    # ---- authentication

    def authorized(self):
        """A bearer token or an X-Auth-Token the service knows (the scenario's
        token or one of a session), or an account's user name and password."""
        scheme, _, credentials = self.headers.get("Authorization", "").strip().partition(" ")
        credentials = credentials.strip()
        tokens = set(self.state.sessions) | ({self.state.token} if self.state.token else set())
        if scheme.lower() == "bearer" and credentials in tokens:
            return True
        if scheme.lower() == "basic":
            try:
                user, _, password = base64.b64decode(credentials).decode().partition(":")
            except ValueError:
                return False
            return user in self.state.accounts and self.state.accounts[user] == password
        return self.headers.get("X-Auth-Token", "") in tokens

    def login(self, body):
        try:
            request = json.loads(body or b"{}")
            user, password = request["UserName"], request["Password"]
        except (ValueError, KeyError, TypeError):
            return self.error(400)
        if self.state.accounts.get(user) != password or not isinstance(user, str):
            return self.error(401, {"WWW-Authenticate": 'Bearer realm="Redfish"'})
        token, path, user = self.state.new_session(user)
        return self.answer(201, resource("#Session.v1_7_0.Session", path, "User Session", UserName=user),
                           {"X-Auth-Token": token, "Location": path})

    def sessions(self):
        return self.answer(200, collection("#SessionCollection.SessionCollection", SESSIONS, "Session Collection",
                                           sorted(self.state.sessions.values())))

    # ---- tasks

    def task_answer(self, t, at_monitor):
        """A poll of a task at its own address (200 while it exists) or at
        its monitor (202 while it runs, 200 once when it has ended, then
        gone)."""
        if t.gone or (at_monitor and t.final_told):
            return self.error(404)
        body = t.poll(self.state)
        if body is None:  # the controller resets: this request gets no answer
            self.close_connection = True
            return None
        if not at_monitor:
            return self.answer(200, body)
        if ended(body):
            t.final_told = True
            return self.answer(200, body)
        return self.answer(202, body, {"Location": t.monitor, "Retry-After": "10"})

    def accepted(self, a, headers):
        """A 202 answer: the task it started, and where to follow it."""
        t = self.state.tasks.get(str(a["task"])) if "task" in a else None
        if t is None and "Location" in headers:
            t, _ = self.state.task_at(headers["Location"])
        if t is None and "Location" not in headers:
            t = self.state.new_task()
        if t is None:  # a Location of the test's own
            return self.answer(202, task(headers["Location"], "Running"), headers)
        headers.setdefault("Location", t.path if a.get("location") == "task" else t.monitor)
        return self.answer(202, t.shape({"TaskState": t.accepted}), headers)

    def tasks(self):
        return self.answer(200, collection("#TaskCollection.TaskCollection", TASKS, "Task Collection",
                                           [t.path for t in self.state.tasks.values() if not t.gone]))

    def jobs(self):
        paths = sorted(k.split(" ", 1)[1] for k in self.state.routes if k.startswith("GET " + JOBS + "/"))
        return self.answer(200, collection("#JobCollection.JobCollection", JOBS, "Job Collection", paths))

    # ---- answers

    def routed(self, a):
        if a.get("drop"):
            self.close_connection = True
            return None
        if a.get("silent"):
            return self.silent()
        if "stream" in a:
            return self.stream(a["stream"])
        code = a.get("status", 200)
        headers = dict(a.get("headers") or {})
        if "raw" in a:
            return self.answer(code, a["raw"].encode(), headers)
        if a.get("bare"):
            return self.answer(code, b"", headers)
        if "body" in a:
            return self.answer(code, complete_task(self.resource_path(), a["body"]), headers)
        if code >= 400:
            return self.error(code, headers)
        if code == 202:
            return self.accepted(a, headers)
        return self.answer(code, b"", headers)

    def built_in(self, method, body):
        sc = self.state.scenario
        path = self.resource_path()
        if method == "POST" and path == VN_PATH:
            value = self.state.next_answer("vn", sc.get("vn", ["Ready"]))
            return self.answer(200, {"Status": value, "VNStatus": value})
        if method == "GET" and path == IDMODULE_PREFIX:
            return self.answer(200, resource("#CorvaneAttributes.v1_0_0.CorvaneAttributes", path,
                                             "Kavlo Attributes", Attributes=sc.get("attributes", {})))
        if path == UPDATE_SERVICE and method == "PATCH":
            return self.patch_update_service(body)
        if path == SESSIONS and method in ("GET", "POST"):
            return self.login(body) if method == "POST" else self.sessions()
        if method == "GET" and path in (TASKS, JOBS):
            return self.tasks() if path == TASKS else self.jobs()
        t, at_monitor = self.state.task_at(path)
        if t is not None and method == "GET":
            return self.task_answer(t, at_monitor)
        methods = sorted({k.split(" ", 1)[0] for k in self.state.routes if k.split(" ", 1)[1] == path})
        if path == VN_PATH:
            methods = ["POST"]
        if path == UPDATE_SERVICE:
            methods.append("PATCH")
        if t is not None or path in (TASKS, JOBS):
            methods = ["GET"]
        if not methods:
            return self.error(404)
        allowed = ", ".join(sorted(set(methods) | ({"HEAD"} if "GET" in methods else set())))
        return self.error(405, {"Allow": allowed})

    def patch_update_service(self, body):
        """The push apply time is kept and shown in later answers."""
        try:
            value = json.loads(body or b"{}")["HttpPushUriOptions"]["HttpPushUriApplyTime"]["ApplyTime"]
        except (ValueError, KeyError, TypeError):
            return self.error(400)
        for answer in self.state.routes.get("GET " + UPDATE_SERVICE, []):
            service = answer.get("body")
            if isinstance(service, dict) and "HttpPushUriOptions" in service:
                service["HttpPushUriOptions"] = {"HttpPushUriApplyTime": {"ApplyTime": value}}
        return self.answer(204, b"")

    do_GET = do_HEAD = do_POST = do_PATCH = do_DELETE = do_PUT = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler):
        import socket
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        super().__init__(address, handler)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--state-dir", required=True)
    p.add_argument("--scenario")
    p.add_argument("--bind", default="::1")
    p.add_argument("--authority", default="ca", choices=AUTHORITIES)
    p.add_argument("--token", help="the bearer token the service accepts (the scenario's \"token\" wins)")
    a = p.parse_args()
    d = Path(a.state_dir)
    d.mkdir(parents=True, exist_ok=True)
    cert, key = certificates(d, a.authority)
    scenario = json.loads(Path(a.scenario).read_text()) if a.scenario else {}
    state = State(scenario, d / "requests.jsonl", a.token)
    Handler.state = state
    server = Server((a.bind, 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    state.port = server.server_address[1]
    print(f"PORT {state.port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
