#!/usr/bin/env python3
"""Redfish HTTPS simulator of the management controller, for tests.

Started by a test:  redfishsim.py --state-dir DIR [--scenario FILE]
                    [--bind ADDR] [--authority main|other]

It makes a test certificate authority with openssl in DIR (ca.pem, and a
second, unrelated one: other-ca.pem), a server certificate for ::1,
fd00::1, 127.0.0.1 and localhost signed by the chosen authority, listens
with TLS on ADDR (default ::1) at a free port, prints "PORT <n>" on
standard output, and appends one JSON line per request to DIR/requests.jsonl
({"method", "path", "headers", "body"}).

Scenario (JSON), all keys optional:
  {"attributes": {...},          identity-module "Attributes" object
   "vn": ["NotReady", "Ready"],  "Status" of successive VN-service answers
                                 (the last repeats; default ["Ready"])
   "routes": {"GET /redfish/v1/x": [{"status": 404, "body": {...},
                                     "headers": {"Location": "..."}},
                                    {"drop": true}]}}
                                 ("drop": the connection is closed unanswered;
                                  "raw": a body text sent as it is)
Routes win over the built-in answers; their answers are used in order and
the last one repeats; "{port}" in a header value is replaced by the port.

  "controller": "kavlo5" | "tarnex" | "openbmc"
                                 the update service of one controller kind
                                 (service resource, firmware inventory and
                                 its members, upload and install endpoints,
                                 a job or task that completes); explicit
                                 "routes" replace single entries of it
  "sequences": {"GET /x": [[{"TaskState": "Running"}, 29], [{...}, 1]]}
                                 shorthand for long scripted answers: each
                                 body answered (status 200) count times

Request bodies larger than 1 MiB are read in pieces and not kept: the log
holds their length and their first 4 KiB ("bodyLength", "body").
"""

import argparse
import json
import os
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

IDMODULE_PREFIX = "/redfish/v1/Managers/Kavlo.Embedded.1/Oem/Corvane/CorvaneAttributes/Kavlo.Embedded.1"
VN_PATH = ("/redfish/v1/Managers/Kavlo.Embedded.1/Oem/Corvane/CorvaneVNService/Actions/"
           "CorvaneVNService.GetRemoteServicesAPIStatus")


BIG_BODY = 1 << 20

INVENTORY = "/redfish/v1/UpdateService/FirmwareInventory"
TARNEX_INVENTORY = "/redfish/v1/UpdateService/Oem/Corvane/CorvaneSoftwareInventory"


def ok(body, status=200, headers=None):
    return [{"status": status, "body": body, "headers": headers or {}}]


def kavlo5_routes():
    """A Kavlo controller of generation 5: ETag-guarded upload to the firmware
    inventory, install through the first OEM action, a job that completes."""
    installed = [INVENTORY + "/Installed-159-2.1.0", INVENTORY + "/Installed-25227-7.0.1"]
    members = [{"@odata.id": installed[0]}, {"@odata.id": INVENTORY + "/Previous-159-2.0.0"},
               {"@odata.id": installed[1]}]
    return {
        "GET /redfish/v1/UpdateService": ok({
            "ServiceEnabled": True, "FirmwareInventory": {"@odata.id": INVENTORY},
            "Actions": {"Oem": {"#CorvaneUpdateService.Install": {
                "target": "/redfish/v1/UpdateService/Actions/Oem/CorvaneUpdateService.Install"}}}}),
        "GET " + INVENTORY: ok({"Members": members}, headers={"ETag": "\"inv-7\""}),
        "GET " + installed[0]: ok({"Name": "BIOS", "Version": "2.1.0", "Oem": {"Corvane": {"CorvaneSoftwareInventory": {
            "ElementName": "System BIOS", "ComponentType": "BIOS", "ComponentID": "159"}}}}),
        "GET " + installed[1]: ok({"Name": "NIC", "Version": "7.0.1", "Oem": {"Corvane": {"CorvaneSoftwareInventory": {
            "ElementName": "Ethernet 25G", "ComponentType": "FRMW", "ComponentID": "25227", "DeviceID": "16D7",
            "SubDeviceID": "0A12", "VendorID": "14E4", "SubVendorID": "1F0B"}}}}),
        "POST " + INVENTORY: ok({}, 201, {"Location": INVENTORY + "/Available-159-2.2.0"}),
        "POST /redfish/v1/UpdateService/Actions/Oem/CorvaneUpdateService.Install":
            ok({}, 202, {"Location": "/redfish/v1/TaskService/Tasks/JID_100"}),
        "GET /redfish/v1/TaskService/Tasks/JID_100": ok({"Name": "Firmware Update: BIOS", "TaskState": "Completed",
                                                        "TaskStatus": "OK", "Oem": {"Corvane": {
                                                            "JobState": "Completed", "Message": "Job completed.",
                                                            "MessageId": "RED001"}}}),
    }


def tarnex_routes():
    """A Kavlo controller of the Tarnex generation: standard push URIs, the
    OEM software inventory list, a task monitor whose task completes."""
    push = "/redfish/v1/UpdateService/MultipartUpload"
    return {
        "GET /redfish/v1/UpdateService": ok({
            "ServiceEnabled": True, "FirmwareInventory": {"@odata.id": INVENTORY},
            "HttpPushUri": INVENTORY, "MultipartHttpPushUri": push}),
        "GET " + INVENTORY: ok({"Members": []}),
        "GET " + TARNEX_INVENTORY: ok({"Members": [
            {"ElementName": "System BIOS", "Status": "Installed", "Version": "3.0.1", "ComponentID": "159",
             "ComponentType": "BIOS"},
            {"ElementName": "System BIOS", "Status": "Available", "Version": "3.1.0", "ComponentID": "159"},
            {"ElementName": "Backplane", "Status": "Installed", "Version": "1.0"}]}),
        "POST " + push: ok({}, 202, {"Location": "/redfish/v1/TaskService/TaskMonitors/JID_200"}),
        "GET /redfish/v1/TaskService/Tasks/JID_200": ok({"Name": "Firmware Update: BIOS", "TaskState": "Completed",
                                                        "TaskStatus": "OK", "Oem": {"Corvane": {
                                                            "JobState": "Completed"}}}),
    }


def openbmc_routes():
    """An OpenBMC controller: apply time by PATCH, a multipart push URI, a
    task monitor that completes."""
    return {
        "GET /redfish/v1/UpdateService": ok({
            "ServiceEnabled": True, "FirmwareInventory": {"@odata.id": INVENTORY},
            "HttpPushUri": "/redfish/v1/UpdateService/update",
            "MultipartHttpPushUri": "/redfish/v1/UpdateService/update-multipart"}),
        "PATCH /redfish/v1/UpdateService": ok({}),
        "GET /redfish/v1/Managers/bmc": ok({"Oem": {"Corvane": {"BMCReady": "Ready"}}}),
        "GET " + INVENTORY: ok({"Members": [{"@odata.id": INVENTORY + "/bios_active"},
                                            {"@odata.id": INVENTORY + "/bmc_active"}]}),
        "GET " + INVENTORY + "/bios_active": ok({"Description": "Host BIOS", "Version": "1.4.2", "SoftwareId": "159",
                                                  "Oem": {"CorvaneOpenBMC": {"CorvaneOpenBMCSoftwareInventory": {
                                                      "InstanceType": "Installed"}}}}),
        "GET " + INVENTORY + "/bmc_active": ok({"Description": "BMC", "Version": "2.14", "SoftwareId": "4242",
                                                "Oem": {"Corvane": {"InstanceType": "Installed"}}}),
        "POST /redfish/v1/UpdateService/update-multipart":
            ok({}, 202, {"Location": "/redfish/v1/TaskService/Tasks/1/Monitor"}),
        "GET /redfish/v1/TaskService/Tasks/1/Monitor": ok({"TaskState": "Completed", "TaskStatus": "OK"}),
    }


CONTROLLERS = {"kavlo5": kavlo5_routes, "tarnex": tarnex_routes, "openbmc": openbmc_routes}


def expand_sequences(sequences):
    """{"GET /x": [[{"TaskState": "Running"}, 29], [{...}, 1]]} to answers."""
    out = {}
    for key, parts in sequences.items():
        answers = []
        for body, count in parts:
            answers += [{"status": 200, "body": body}] * count
        out[key] = answers
    return out


def scenario_routes(sc):
    routes = CONTROLLERS[sc["controller"]]() if sc.get("controller") else {}
    routes.update(expand_sequences(sc.get("sequences", {})))
    routes.update(sc.get("routes", {}))
    return routes


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_authority(d: Path, name: str):
    key, cert = d / f"{name}.key", d / f"{name}.pem"
    if not cert.exists():
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN=Redfish test {name}",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    return key, cert


def make_server_cert(d: Path, authority: str):
    ca_key, ca_cert = make_authority(d, authority)
    key, csr, cert, ext = (d / "server.key", d / "server.csr", d / f"server-{authority}.pem", d / "server.ext")
    ext.write_text("subjectAltName=IP:::1,IP:fd00::1,IP:127.0.0.1,DNS:localhost\n"
                   "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key),
            "-out", str(csr), "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key), "-CAcreateserial",
            "-out", str(cert), "-days", "2", "-extfile", str(ext))
    return cert, key


class State:
    def __init__(self, scenario, log_path):
        self.scenario = scenario
        self.log_path = log_path
        self.lock = threading.Lock()
        self.used = {}
        self.port = 0
        self.routes = scenario_routes(scenario)

    def next_answer(self, key, answers):
        with self.lock:
            i = self.used.get(key, 0)
            self.used[key] = i + 1
        return answers[min(i, len(answers) - 1)]

    def record(self, entry):
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state: State = None

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v.replace("{port}", str(self.state.port)))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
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

    def handle_any(self):
        body, length = self.read_body()
        self.state.record({"method": self.command, "path": self.path, "body": body.decode("latin-1"),
                           "bodyLength": length, "headers": {k: v for k, v in self.headers.items()}})
        sc = self.state.scenario
        key = f"{self.command} {self.path}"
        routes = self.state.routes
        if key in routes:
            a = self.state.next_answer(key, routes[key])
            if a.get("drop"):
                self.close_connection = True
                return None
            body = a["raw"].encode() if "raw" in a else a.get("body", {})
            return self.answer(a.get("status", 200), body, a.get("headers"))
        if self.command == "POST" and self.path == VN_PATH:
            status = self.state.next_answer("vn", sc.get("vn", ["Ready"]))
            return self.answer(200, {"Status": status, "VNStatus": status})
        if self.command == "GET" and self.path.startswith(IDMODULE_PREFIX):
            return self.answer(200, {"Attributes": sc.get("attributes", {})})
        return self.answer(404, {"error": "not found"})

    do_GET = do_POST = do_PATCH = do_DELETE = handle_any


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
    p.add_argument("--authority", default="ca", choices=["ca", "other-ca"])
    a = p.parse_args()
    d = Path(a.state_dir)
    d.mkdir(parents=True, exist_ok=True)
    make_authority(d, "ca")
    make_authority(d, "other-ca")
    cert, key = make_server_cert(d, a.authority)
    scenario = json.loads(Path(a.scenario).read_text()) if a.scenario else {}
    state = State(scenario, d / "requests.jsonl")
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
