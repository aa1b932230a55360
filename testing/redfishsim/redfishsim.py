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
                                 ("drop": the connection is closed unanswered)
Routes win over the built-in answers; their answers are used in order and
the last one repeats; "{port}" in a header value is replaced by the port.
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

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length).decode("latin-1") if length else ""
        self.state.record({"method": self.command, "path": self.path, "body": body,
                           "headers": {k: v for k, v in self.headers.items()}})
        sc = self.state.scenario
        key = f"{self.command} {self.path}"
        routes = sc.get("routes", {})
        if key in routes:
            a = self.state.next_answer(key, routes[key])
            if a.get("drop"):
                self.close_connection = True
                return None
            return self.answer(a.get("status", 200), a.get("body", {}), a.get("headers"))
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
