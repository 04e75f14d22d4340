#!/usr/bin/env python3
"""The protocol test server: plays the database's side of the message protocol for the tests.

    kvserver.py (--scenario FILE | --scenario-json TEXT) [--tls] [--cert-dir DIR]

Listens on 127.0.0.1 on a port the system chooses and prints "PORT <n>" first; then one
"EVENT <json>" line per event of the transcript. Each accepted connection runs the next
connection script of the scenario in a thread of its own. Standard input steers it: a line
"release" opens one gate of a script, and the end of input stops the server.
See README.md for the scenario format and the events.
"""

import argparse
import json
import os
import shutil
import socket
import ssl
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import certs  # noqa: E402
import scenario  # noqa: E402
import websocket  # noqa: E402


class Server:
    def __init__(self, plan, tls, cert_dir):
        self.plan = plan
        self.tls = tls or plan.get("tls", False)
        self.websocket = plan.get("websocket", self.tls)
        self.scripts = plan.get("connections") or [{"steps": plan.get("steps", [])}]
        self.gate = scenario.Gate()
        self.ssl_context = None
        self.cert_paths = {}
        if self.tls:
            self.cert_paths = certs.make_test_certs(cert_dir)
            self.ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ssl_context.load_cert_chain(self.cert_paths["server.pem"],
                                             self.cert_paths["server.key"])
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.ended = 0
        self.lock = threading.Lock()

    def serve(self):
        index = 0
        while True:
            sock, _ = self.listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.handle, args=(sock, index), daemon=True).start()
            index += 1

    def handle(self, sock, index):
        scenario.emit({"event": "accept", "conn": index})
        if index < len(self.scripts):
            script = self.scripts[index]
        elif self.plan.get("repeat_last"):
            script = self.scripts[-1]
        else:
            scenario.emit({"event": "error", "conn": index, "text": "connection beyond the scenario"})
            sock.close()
            return
        try:
            if self.ssl_context is not None:
                sock.settimeout(scenario.DEFAULT_TIMEOUT_MS / 1000.0)
                try:
                    sock = self.ssl_context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    scenario.emit({"event": "tls_error", "conn": index, "text": str(e)})
                    sock.close()
                    return
                scenario.emit({"event": "tls", "conn": index, "version": sock.version(),
                               "cipher": sock.cipher()[0]})
            conn = scenario.Conn(self, sock, index, self.websocket)
            if self.websocket and not self.upgrade(conn, script):
                return
            scenario.run_script(conn, script.get("steps", []))
        finally:
            with self.lock:
                if index < len(self.scripts):
                    self.ended += 1
                    if self.ended == len(self.scripts):
                        scenario.emit({"event": "done"})

    def upgrade(self, conn, script):
        try:
            request_line, headers, _ = websocket.read_upgrade_request(conn)
        except (scenario.PeerClosed, scenario.ScriptError) as e:
            scenario.emit({"event": "error", "conn": conn.index, "text": "upgrade request: %s" % e})
            conn.sock.close()
            return False
        scenario.emit({"event": "upgrade", "conn": conn.index, "request_line": request_line,
                       "headers": headers})
        reply, problem = websocket.upgrade_reply(request_line, headers)
        if "upgrade_reply" in script:
            reply, problem = script["upgrade_reply"].encode("latin-1"), None
        conn.write(reply)
        if problem:
            scenario.emit({"event": "error", "conn": conn.index, "text": "upgrade: " + problem})
            conn.sock.close()
            return False
        return True


def watch_stdin(server, own_cert_dir):
    for line in sys.stdin:
        if line.strip() == "release":
            server.gate.release()
    sys.stdout.flush()
    if own_cert_dir:
        shutil.rmtree(own_cert_dir, ignore_errors=True)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--scenario")
    group.add_argument("--scenario-json")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--cert-dir")
    args = parser.parse_args()
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            plan = json.load(f)
    else:
        plan = json.loads(args.scenario_json)
    cert_dir = args.cert_dir or tempfile.mkdtemp(prefix="kvserver-")
    server = Server(plan, args.tls, cert_dir)
    sys.stdout.write("PORT %d\n" % server.port)
    sys.stdout.flush()
    scenario.emit({"event": "listening", "port": server.port, "tls": server.tls,
                   "websocket": server.websocket, "ca": server.cert_paths.get("ca.pem")})
    threading.Thread(target=watch_stdin, args=(server, None if args.cert_dir else cert_dir),
                     daemon=True).start()
    server.serve()


if __name__ == "__main__":
    main()
