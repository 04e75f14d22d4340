"""A connection's life through the C interface, as a host binding drives it (ctypes): create with
a real logon against the protocol test server, ping, close with the logoff, and the failures a
host meets (bad parameters, nothing listening, an unknown host, a failing DATABASE command)."""
import ctypes
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_DIR = os.path.join(HERE, "..", "server")
sys.path.insert(0, SERVER_DIR)
import wire  # noqa: E402  (the test server's own parcel readers)
from kvprocess import KvServer as Server  # noqa: E402

REQUEST_TEXT = 69  # the parcel that carries the request text
RUN_STARTUP = 2  # the parcel that asks the server to run the user's startup request
u64 = ctypes.c_uint64
i32 = ctypes.c_int32
vp = ctypes.c_void_p
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def logon_step(**args):
    return {"call": {"module": "logon_peer", "function": "logon", "args": args}}


SUCCESS_AND_END = {"send": {"parcels": [{"success": {}}, {"flavor": "PCLENDREQUEST", "hex": ""}]}}


class Host:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        lib.nemCreateConnection.argtypes = [u64, ctypes.c_char_p, ctypes.c_char_p,
                                            ctypes.POINTER(vp), ctypes.POINTER(u64)]
        lib.nemCloseConnection.argtypes = [u64, u64, ctypes.POINTER(vp)]
        lib.nemPingConnection.argtypes = [u64, u64, ctypes.POINTER(i32)]
        lib.nemFreePointer.argtypes = [u64, vp]
        self.lib = lib

    def take(self, p):
        if not p:
            return None
        text = ctypes.cast(p, ctypes.c_char_p).value.decode()
        self.lib.nemFreePointer(u64(0), p)
        return text

    def create(self, params, version=None):
        err, handle = vp(), u64(0)
        self.lib.nemCreateConnection(u64(0), version, json.dumps(params).encode(),
                                     ctypes.byref(err), ctypes.byref(handle))
        return self.take(err.value), handle.value

    def ping(self, handle):
        status = i32(7)
        self.lib.nemPingConnection(u64(0), u64(handle), ctypes.byref(status))
        return status.value

    def close(self, handle):
        err = vp()
        self.lib.nemCloseConnection(u64(0), u64(handle), ctypes.byref(err))
        return self.take(err.value)


def params_for(server, tls, **extra):
    params = {"host": "127.0.0.1", "cop": "false", "user": "guest", "password": "secret",
              "logon_timeout": "30"}
    if tls:
        params.update({"sslmode": "REQUIRE", "https_port": str(server.port)})
    else:
        params.update({"sslmode": "DISABLE", "dbs_port": str(server.port)})
    params.update(extra)
    return params


def attributes_of(events):
    connect = [e for e in events if e["event"] == "connect"][0]
    body = bytes.fromhex(connect["fields"]["client_attributes_hex"])
    return dict(wire.parse_client_attributes(body))


def life_cycle(host, tls, letter, extra, attrs_config):
    """Create, ping, close; the Client Attributes the server decoded for this connection state."""
    scenario = {"steps": [logon_step(bypass=tls, config={"client_attributes": attrs_config}),
                          {"recv": {"label": "ping", "expect": {"kind": "Start"}}},
                          SUCCESS_AND_END,
                          {"recv": {"label": "logoff", "expect": {"kind": "Logoff"}}},
                          {"send": {"parcels": [{"success": {}}]}},
                          {"expect_closed": {}}]}
    server = Server(scenario, tls)
    try:
        err, handle = host.create(params_for(server, tls, **extra), b"9.8.7")
        check(err is None, "create (tls=%s): %s" % (tls, err))
        check(handle > 0, "no handle")
        events = server.wait("connect")
        attrs = attributes_of(events)
        check(attrs[7] == "127.0.0.1", "host attribute %r" % attrs.get(7))
        check(attrs[8] == str(os.getpid()), "process id %r" % attrs.get(8))
        check(attrs[11] == extra.get("client_osname", "linux amd64"), "platform %r" % attrs.get(11))
        check(attrs[16].startswith("openssl/crypto 3."), "crypto %r" % attrs.get(16))
        check(attrs[28] == extra.get("client_kind", "G"), "client kind %r" % attrs.get(28))
        check(attrs[29] == "9.8.7", "version %r" % attrs.get(29))
        check(attrs[33] == "127.0.0.1" and attrs[34] == server.port, "server address")
        check(attrs[58] == letter, "confidentiality %r, expected %r" % (attrs.get(58), letter))
        summary = attrs[30]
        check(summary.startswith(extra.get("client_extra", "") + "BA=N;CCS=UTF8;"), summary)
        check(("TVD=TLSv1." in summary) == tls, "TLS version in %s" % summary)
        check(attrs[25].startswith("C=N;") and ("D=TLS_" in attrs[25]) == tls, attrs[25])
        check(host.ping(handle) == 1, "ping")
        start = server.wait("recv")[-1]["message"]
        text = [bytes.fromhex(p["body_hex"]) for p in start["parcels"] if p["flavor"] == REQUEST_TEXT]
        check(text == [b"--ping"], "ping request text %r" % text)
        check(host.close(handle) is None, "close")
        server.wait("closed")
        check(host.close(handle) == "%d is not a valid connection pool handle" % handle,
              "second close")
        check(host.ping(handle) == 0, "ping after close")
    finally:
        server.stop()


def failures_of_creation(host):
    # Nothing listens on the port (a bound socket that does not accept).
    import socket
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    err, handle = host.create({"host": "127.0.0.1", "cop": "false", "sslmode": "DISABLE",
                               "dbs_port": str(port), "logon_timeout": "10"})
    check(handle == 0 and "Failed to connect to 127.0.0.1" in (err or ""), "refused: %r" % err)
    check("connection refused" in (err or ""), "refused cause: %r" % err)
    sock.close()
    err, handle = host.create({"host": "no-such-host.invalid", "cop": "false",
                               "sslmode": "DISABLE", "logon_timeout": "10"})
    check(handle == 0 and "Hostname lookup failed for no-such-host.invalid" in (err or ""),
          "unknown host: %r" % err)
    err, handle = host.create({"host": "h", "sslmode": "SOMETIMES"})
    check(handle == 0 and "sslmode" in (err or ""), "bad sslmode: %r" % err)


def database_command_fails(host):
    """A DATABASE command the server refuses: the error comes back, no handle, no socket left."""
    scenario = {"steps": [logon_step(),
                          {"recv": {"label": "database", "expect": {"kind": "Start"}}},
                          {"send": {"parcels": [{"failure": {"code": 3802,
                                                             "text": "Database 'x\"y' does not exist."}}]}},
                          {"expect_closed": {}}]}
    server = Server(scenario, False)
    try:
        err, handle = host.create(params_for(server, False, database='x"y', tmode="ANSI"))
        check(handle == 0, "handle issued")
        check("[Error 3802] Database 'x\"y' does not exist." in (err or ""), "database: %r" % err)
        events = server.wait("closed")
        start = [e for e in events if e["event"] == "recv" and e["label"] == "database"][0]
        text = [bytes.fromhex(p["body_hex"]) for p in start["message"]["parcels"]
                if p["flavor"] == REQUEST_TEXT]
        check(text == [b'DATABASE "x""y" ; COMMIT'], "database command %r" % text)
    finally:
        server.stop()


def startup_request_runs(host):
    """runstartup: the server gets the run-startup parcel in place of request text, then the
    DATABASE command; both succeed and the connection opens."""
    scenario = {"steps": [logon_step(),
                          {"recv": {"label": "startup", "expect": {"kind": "Start"}}},
                          SUCCESS_AND_END,
                          {"recv": {"label": "database", "expect": {"kind": "Start"}}},
                          SUCCESS_AND_END,
                          {"recv": {"label": "logoff", "expect": {"kind": "Logoff"}}},
                          {"send": {"parcels": [{"success": {}}]}},
                          {"expect_closed": {}}]}
    server = Server(scenario, False)
    try:
        err, handle = host.create(params_for(server, False, runstartup="true", database="sales"))
        check(err is None and handle > 0, "startup: %r" % err)
        check(host.close(handle) is None, "close after startup")
        events = server.wait("closed")
        starts = [e for e in events if e["event"] == "recv" and e["label"] in ("startup", "database")]
        flavors = [[p["flavor"] for p in e["message"]["parcels"]] for e in starts]
        check(RUN_STARTUP in flavors[0] and REQUEST_TEXT not in flavors[0], "startup %r" % flavors)
        text = [bytes.fromhex(p["body_hex"]) for p in starts[1]["message"]["parcels"]
                if p["flavor"] == REQUEST_TEXT]
        check(text == [b'DATABASE "sales"'], "database command %r" % text)
    finally:
        server.stop()


EXIT_WITHOUT_CLOSE = """
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.nemCreateConnection.argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_char_p,
                                    ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_uint64)]
err, handle = ctypes.c_void_p(), ctypes.c_uint64(0)
lib.nemCreateConnection(0, None, sys.argv[2].encode(), ctypes.byref(err), ctypes.byref(handle))
if handle.value == 0 or err.value:
    sys.exit(3)
# A second logon, which the server refuses by closing: the library meets the end of a stream
# before the process exits, as well as while it does.
other, ignored = ctypes.c_void_p(), ctypes.c_uint64(0)
lib.nemCreateConnection(0, None, sys.argv[2].encode(), ctypes.byref(other), ctypes.byref(ignored))
sys.exit(0 if other.value and ignored.value == 0 else 4)
"""


def exit_with_connection_open(path):
    """A host that ends without closing its connection (an ordinary script): the library closes
    it while the process exits, and the process still exits cleanly, sanitizers included. The
    server either answers the logoff or has already closed the socket, so that the logoff's read
    meets the end of the stream while the process is being torn down."""
    import subprocess
    endings = {
        "logoff answered": [{"recv": {"label": "logoff", "expect": {"kind": "Logoff"}}},
                            {"send": {"parcels": [{"success": {}}]}},
                            {"expect_closed": {}}],
        "socket closed by the server": [{"close": {}}],
    }
    for name, ending in endings.items():
        # Every later connection is the second logon (the access layer tries it more than once),
        # which the server refuses by closing at once.
        server = Server({"connections": [{"steps": [logon_step()] + ending},
                                         {"steps": [{"close": {}}]}],
                         "repeat_last": True}, False)
        try:
            child = subprocess.run([sys.executable, "-c", EXIT_WITHOUT_CLOSE, path,
                                    json.dumps(params_for(server, False))],
                                   capture_output=True, text=True, timeout=120)
            check(child.returncode == 0 and "Sanitizer" not in child.stderr,
                  "exit with a connection open (%s): status %d\n%s"
                  % (name, child.returncode, child.stderr))
            server.wait("closed")
            check(server.errors() == [], "exit with a connection open (%s): %r" % (name, server.errors()))
        finally:
            server.stop()


def main(path):
    host = Host(path)
    exit_with_connection_open(path)
    life_cycle(host, tls=True, letter="R", extra={}, attrs_config=2)
    life_cycle(host, tls=False, letter="U", attrs_config=1,
               extra={"client_kind": "K", "client_osname": "plan9",
                      "client_extra": "APP=demo;"})
    failures_of_creation(host)
    database_command_fails(host)
    startup_request_runs(host)
    if failures:
        print("\n".join(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
