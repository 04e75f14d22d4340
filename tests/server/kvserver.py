#!/usr/bin/env python3
"""The protocol test server: plays the database's side of the message protocol for the tests.

    kvserver.py (--scenario FILE | --scenario-json TEXT | --demo) [--tls] [--cert-dir DIR]

Listens on 127.0.0.1 on a port the system chooses and prints "PORT <n>" first; then one
"EVENT <json>" line per event of the transcript. Each accepted connection runs the next
connection script of the scenario in a thread of its own. Standard input steers it: a line
"release" opens one gate of a script, and the end of input stops the server. With --demo every
connection is a session of the small demo database of demo_db.py instead of a script.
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
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import certs  # noqa: E402
import demo_db  # noqa: E402
import scenario  # noqa: E402
import websocket  # noqa: E402


class Listener:
    """One listening socket and the connection scripts it runs."""

    def __init__(self, server, conf, sock, index):
        self.index = index
        self.sock = sock
        self.address = conf.get("address", "127.0.0.1")
        self.port_name = conf.get("port")
        self.tls = conf.get("tls", False)
        self.websocket = conf.get("websocket", self.tls)
        self.repeat_last = conf.get("repeat_last", False)
        self.scripts = conf.get("connections") or [{"steps": conf.get("steps", [])}]
        self.ssl_context = server.ssl_context if self.tls else None
        self.accepted = 0


def bind_ports(plan):
    """Binds the listeners of a scenario that names them. Each port name gets one number, bound
    on every address of the scenario: where an address has no listener for a port the socket
    stays bound without listening, so connections to it are refused and no other program can
    take it. Returns ({(address, name): socket}, {name: number})."""
    addresses = sorted({conf["address"] for conf in plan["listeners"]})
    names = []
    for conf in plan["listeners"]:
        if conf["port"] not in names:
            names.append(conf["port"])
    for _ in range(50):
        socks, numbers = {}, {}
        try:
            for name in names:
                number = 0
                for address in addresses:
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    socks[(address, name)] = s
                    s.bind((address, number))
                    number = s.getsockname()[1]
                numbers[name] = number
            return socks, numbers
        except OSError:
            for s in socks.values():
                s.close()
    raise OSError("no port number is free on every address of the scenario")


class Server:
    def __init__(self, plan, tls, cert_dir):
        self.plan = plan
        self.tls = tls or plan.get("tls", False)
        self.websocket = plan.get("websocket", self.tls)
        self.scripts = plan.get("connections") or [{"steps": plan.get("steps", [])}]
        self.gate = scenario.Gate()
        self.ssl_context = None
        self.cert_paths = {}
        if self.tls or any(conf.get("tls") for conf in plan.get("listeners", [])):
            self.cert_paths = certs.make_test_certs(cert_dir)
            self.ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ssl_context.load_cert_chain(self.cert_paths["server.pem"],
                                             self.cert_paths["server.key"])
        self.port_numbers = {}
        self.reserved = []
        if "listeners" in plan:
            socks, self.port_numbers = bind_ports(plan)
            self.listeners = []
            for i, conf in enumerate(plan["listeners"]):
                sock = socks.pop((conf["address"], conf["port"]))
                self.listeners.append(Listener(self, conf, sock, i))
            self.reserved = list(socks.values())
        else:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.bind(("127.0.0.1", 0))
            conf = {"tls": self.tls, "websocket": self.websocket,
                    "repeat_last": plan.get("repeat_last", False), "connections": self.scripts}
            self.listeners = [Listener(self, conf, sock, 0)]
        for listener in self.listeners:
            listener.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.sock.listen(16)
        self.port = self.listeners[0].sock.getsockname()[1]
        self.scripted = sum(len(listener.scripts) for listener in self.listeners)
        self.next_index = 0
        self.ended = 0
        self.lock = threading.Lock()

    def serve(self):
        for listener in self.listeners[1:]:
            threading.Thread(target=self.accept_loop, args=(listener,), daemon=True).start()
        self.accept_loop(self.listeners[0])

    def accept_loop(self, listener):
        while True:
            sock, _ = listener.sock.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                index = self.next_index
                self.next_index += 1
                nth = listener.accepted
                listener.accepted += 1
            threading.Thread(target=self.handle, args=(sock, index, listener, nth),
                             daemon=True).start()

    def handle(self, sock, index, listener, nth):
        event = {"event": "accept", "conn": index}
        if "listeners" in self.plan:
            event.update({"listener": listener.index, "address": listener.address,
                          "port": listener.port_name, "time_ms": int(time.monotonic() * 1000)})
        scenario.emit(event)
        if nth < len(listener.scripts):
            script = listener.scripts[nth]
        elif listener.repeat_last:
            script = listener.scripts[-1]
        else:
            scenario.emit({"event": "error", "conn": index, "text": "connection beyond the scenario"})
            sock.close()
            return
        try:
            # A slow server: the connection waits here before its handshake or its script.
            if script.get("hold_ms"):
                time.sleep(script["hold_ms"] / 1000.0)
            if script.get("hold_gate"):
                try:
                    self.gate.wait(scenario.DEFAULT_TIMEOUT_MS)
                except scenario.ScriptError as e:
                    scenario.emit({"event": "error", "conn": index, "text": str(e)})
                    sock.close()
                    return
            if script.get("drop"):
                sock.close()
                scenario.emit({"event": "closed", "conn": index, "how": "drop"})
                return
            if listener.ssl_context is not None:
                sock.settimeout(scenario.DEFAULT_TIMEOUT_MS / 1000.0)
                try:
                    sock = listener.ssl_context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    scenario.emit({"event": "tls_error", "conn": index, "text": str(e)})
                    sock.close()
                    return
                scenario.emit({"event": "tls", "conn": index, "version": sock.version(),
                               "cipher": sock.cipher()[0]})
            conn = scenario.Conn(self, sock, index, listener.websocket)
            if script.get("record_stream"):
                conn.stream = bytearray()
            if listener.websocket and not self.upgrade(conn, script):
                return
            scenario.run_script(conn, script.get("steps", []))
        finally:
            with self.lock:
                if nth < len(listener.scripts):
                    self.ended += 1
                    if self.ended == self.scripted:
                        scenario.emit({"event": "done"})

    def upgrade(self, conn, script):
        try:
            if script.get("upgrade_gate"):
                # A server that stalls after the handshake: the request waits for a gate.
                self.gate.wait(scenario.DEFAULT_TIMEOUT_MS)
            request_line, headers, _ = websocket.read_upgrade_request(conn)
        except (scenario.PeerClosed, scenario.ScriptError) as e:
            scenario.emit({"event": "error", "conn": conn.index, "text": "upgrade request: %s" % e})
            conn.sock.close()
            return False
        scenario.emit({"event": "upgrade", "conn": conn.index, "request_line": request_line,
                       "headers": headers})
        reply, problem = websocket.upgrade_reply(request_line, headers)
        if "upgrade_reply" in script:
            reply, problem = websocket.scripted_upgrade_reply(script["upgrade_reply"], headers), None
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
    group.add_argument("--demo", action="store_true")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--cert-dir")
    args = parser.parse_args()
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            plan = json.load(f)
    elif args.demo:
        plan = demo_db.scenario_plan()
    else:
        plan = json.loads(args.scenario_json)
    cert_dir = args.cert_dir or tempfile.mkdtemp(prefix="kvserver-")
    server = Server(plan, args.tls, cert_dir)
    sys.stdout.write("PORT %d\n" % server.port)
    sys.stdout.flush()
    scenario.emit({"event": "listening", "port": server.port, "tls": server.tls,
                   "websocket": server.websocket, "ca": server.cert_paths.get("ca.pem"),
                   "ports": server.port_numbers})
    threading.Thread(target=watch_stdin, args=(server, None if args.cert_dir else cert_dir),
                     daemon=True).start()
    server.serve()


if __name__ == "__main__":
    main()
