"""Requests through the C interface as a host binding drives them (ctypes), against the protocol
test server: connect, a SELECT with bound values of several types, the metadata record, the rows,
the next result and closing, for the general family, with the R family's little-endian forms and
the Rust family's JSON beside it."""
import ctypes
import json
import os
import queue
import struct
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_DIR = os.path.join(HERE, "..", "server")

u64 = ctypes.c_uint64
u16 = ctypes.c_uint16
i32 = ctypes.c_int32
i64 = ctypes.c_int64
vp = ctypes.c_void_p
P = ctypes.POINTER
failures = []

DATAINFO, RECORD, END_STATEMENT, END_REQUEST = 71, 10, 11, 12


def check(condition, what):
    if not condition:
        failures.append(what)


class Server:
    def __init__(self, steps):
        scenario = {"steps": steps}
        self.proc = subprocess.Popen([sys.executable, os.path.join(SERVER_DIR, "kvserver.py"),
                                      "--scenario-json", json.dumps(scenario)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        self.errors = []
        self.port = int(self.proc.stdout.readline().split()[1])
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("EVENT "):
                event = json.loads(line[6:])
                if event["event"] == "error":
                    self.errors.append(event["text"])
                self.events.put(event)

    def wait(self, kind, timeout=20):
        seen = []
        while True:
            event = self.events.get(timeout=timeout)
            seen.append(event)
            if event["event"] == kind:
                return seen

    def received(self, label, timeout=20):
        """The message of the first recv event with this label."""
        while True:
            event = self.events.get(timeout=timeout)
            if event["event"] == "recv" and event.get("label") == label:
                return event["message"]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


def parcel(flavor, hex_body):
    return {"flavor": flavor, "hex": hex_body}


def success(statement, count):
    return {"success": {"statement": statement, "activity_count": count, "activity_type": 1}}


# A SELECT of two statements: (INTEGER, VARCHAR(20), DECIMAL(10,2), FLOAT) with two rows, then
# (BIGINT, DATE) with one row.
TWO_STATEMENTS = {"send": {"parcels": [
    success(1, 2),
    parcel(DATAINFO, "0004" "01f10004" "01c10014" "01e50a02" "01e10008"),
    parcel(RECORD, "00" "0000002a" "0002" + b"ab".hex() + "00000000000004d2" + struct.pack(">d", 0.5).hex()),
    parcel(RECORD, "f0" "00000000" "0000" "0000000000000000" "0000000000000000"),
    parcel(END_STATEMENT, ""),
    success(2, 1),
    parcel(DATAINFO, "0002" "02590008" "02f10004"),
    parcel(RECORD, "00" "fffffffffffffffb" + struct.pack(">i", 20240229 - 19000000).hex()),
    parcel(END_STATEMENT, ""),
    parcel(END_REQUEST, ""),
]}}


def start_step(label):
    return {"recv": {"label": label, "expect": {"kind": "Start"}}}


class Host:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        lib.nemCreateConnection.argtypes = [u64, ctypes.c_char_p, ctypes.c_char_p, P(vp), P(u64)]
        lib.nemCloseConnection.argtypes = [u64, u64, P(vp)]
        lib.nemCreateRows.argtypes = [u64, u64, ctypes.c_char_p, u64, ctypes.c_char_p, P(vp), P(u64)]
        lib.nemResultMetaData.argtypes = [u64, u64, P(vp), P(u64), P(u16), P(vp), P(i32), P(vp)]
        lib.nemFetchRow.argtypes = [u64, u64, P(vp), P(i32), P(vp)]
        lib.nemNextResult.argtypes = [u64, u64, P(vp), ctypes.c_char_p]
        lib.nemCloseRows.argtypes = [u64, u64, P(vp)]
        lib.rnemCreateRows.argtypes = [P(u64), P(u64), P(ctypes.c_char_p), P(u64), ctypes.c_char_p,
                                       P(i32), P(u64), P(u64)]
        lib.rnemFetchRows.argtypes = [P(u64), P(u64), P(i32), P(u64), P(i64), ctypes.c_char_p,
                                      P(i64), P(vp)]
        lib.rustnemCreateRows.argtypes = [u64, u64, ctypes.c_char_p, ctypes.c_char_p, P(vp), P(u64)]
        lib.rustnemFetchRow.argtypes = [u64, u64, P(vp), P(vp)]
        lib.rustnemResultMetaData.argtypes = [u64, u64, P(vp), P(u64), P(u16), P(vp), P(vp)]
        lib.nemFreePointer.argtypes = [u64, vp]
        self.lib = lib

    def text(self, p):
        if not p:
            return None
        value = ctypes.cast(p, ctypes.c_char_p).value.decode()
        self.lib.nemFreePointer(u64(0), p)
        return value

    def data(self, p, n):
        if not p:
            return None
        value = ctypes.string_at(p, n)
        self.lib.nemFreePointer(u64(0), p)
        return value

    def connect(self, port):
        params = {"host": "127.0.0.1", "dbs_port": str(port), "cop": "false", "sslmode": "DISABLE",
                  "user": "guest", "password": "secret", "logon_timeout": "30"}
        err, handle = vp(), u64(0)
        self.lib.nemCreateConnection(u64(0), None, json.dumps(params).encode(), ctypes.byref(err),
                                     ctypes.byref(handle))
        return self.text(err.value), handle.value

    def close(self, handle):
        err = vp()
        self.lib.nemCloseConnection(u64(0), u64(handle), ctypes.byref(err))
        return self.text(err.value)

    def query(self, conn, sql, binds):
        err, rows = vp(), u64(0)
        self.lib.nemCreateRows(u64(0), u64(conn), sql.encode(), u64(len(binds)), binds,
                               ctypes.byref(err), ctypes.byref(rows))
        return self.text(err.value), rows.value

    def metadata(self, rows):
        err, count, kind, name, n, p = vp(), u64(0), u16(0), vp(), i32(0), vp()
        self.lib.nemResultMetaData(u64(0), u64(rows), ctypes.byref(err), ctypes.byref(count),
                                   ctypes.byref(kind), ctypes.byref(name), ctypes.byref(n),
                                   ctypes.byref(p))
        return (self.text(err.value), count.value, kind.value, self.text(name.value),
                self.data(p.value, n.value))

    def fetch(self, rows):
        err, n, p = vp(), i32(0), vp()
        self.lib.nemFetchRow(u64(0), u64(rows), ctypes.byref(err), ctypes.byref(n), ctypes.byref(p))
        return self.text(err.value), self.data(p.value, n.value)

    def next_result(self, rows):
        err, avail = vp(), ctypes.create_string_buffer(b"?", 1)
        self.lib.nemNextResult(u64(0), u64(rows), ctypes.byref(err), avail)
        return self.text(err.value), avail.raw.decode()

    def close_rows(self, rows):
        err = vp()
        self.lib.nemCloseRows(u64(0), u64(rows), ctypes.byref(err))
        return self.text(err.value)


# ---- The host's own encodings, written from the layouts --------------------------------------

def run(tag, data, little=False):
    return tag + struct.pack("<Q" if little else ">Q", len(data)) + data


def bind_row(values, little=False):
    """Values: ("I", int), ("L", int), ("D", float), ("S", str), ("M", str), ("U", str), None."""
    order = "<" if little else ">"
    out = b""
    for v in values:
        if v is None:
            out += b"N"
        elif v[0] == "I":
            out += b"I" + struct.pack(order + "i", v[1])
        elif v[0] == "D":
            out += b"D" + struct.pack(order + "d", v[1])
        elif v[0] == "L":
            out += run(b"L", str(v[1]).encode(), True) if little else b"L" + struct.pack(">q", v[1])
        else:
            out += run(v[0].encode(), v[1].encode(), little)
    return out + b"Z"


def read_record(data, little=False):
    """One row record into (tag, value) pairs; the rest of the data."""
    order = "<" if little else ">"
    values, i = [], 0
    while True:
        tag = chr(data[i])
        i += 1
        if tag == "Z":
            return values, data[i:]
        if tag == "N":
            values.append(("N", None))
        elif tag == "I":
            values.append(("I", struct.unpack(order + "i", data[i:i + 4])[0]))
            i += 4
        elif tag == "D":
            values.append(("D", struct.unpack(order + "d", data[i:i + 8])[0]))
            i += 8
        elif tag == "L" and not little:
            values.append(("L", struct.unpack(">q", data[i:i + 8])[0]))
            i += 8
        else:
            n = struct.unpack(order + "Q", data[i:i + 8])[0]
            body = data[i + 8:i + 8 + n]
            i += 8 + n
            values.append((tag, int(body) if tag == "L" else body.decode() if tag != "B" else body))


def read_metadata(data):
    columns = []
    while data[:1] != b"Z":
        fields = []
        for _ in range(3):
            assert data[:1] == b"S"
            n = struct.unpack(">Q", data[1:9])[0]
            fields.append(data[9:9 + n].decode())
            data = data[9 + n:]
        numbers = []
        for _ in range(3):
            if data[:1] == b"N":
                numbers.append(None)
                data = data[1:]
            else:
                numbers.append(struct.unpack(">q", data[1:9])[0])
                data = data[9:]
        columns.append(fields + numbers + [data[:1].decode()])
        data = data[1:]
    check(data == b"Z", "metadata ends in Z")
    return columns


def general_family(host, server, conn):
    binds = bind_row([("I", 7), ("S", "x"), ("D", 2.5), ("L", -(2 ** 62)), ("M", "12.5"),
                      ("U", "2024-02-29"), None])
    err, rows = host.query(conn, "SELECT a, b, c, d FROM t WHERE k IN (?, ?, ?, ?, ?, ?, ?)", binds + b"Z")
    check(err is None and rows > 0, "query: %r" % err)
    start = server.received("general")["start"]
    check(start["text"] == "SELECT a, b, c, d FROM t WHERE k IN (?, ?, ?, ?, ?, ?, ?)",
          "request text %r" % start["text"])
    sent = start["rows"][0] if start.get("rows") else None
    check(sent is not None and sent[:4] == [7, "x", 2.5, -(2 ** 62)] and sent[6] is None,
          "bound values %r" % start)
    err, count, kind, name, record = host.metadata(rows)
    check(err is None and count == 2 and kind == 1 and name == "Select", "activity %r" % ((err, count, kind, name),))
    columns = read_metadata(record)
    check([c[1] for c in columns] == ["INTEGER", "VARCHAR", "DECIMAL", "FLOAT"], "types %r" % columns)
    check([c[2] for c in columns] == ["i", "s", "m", "d"], "letters %r" % columns)
    check([c[3] for c in columns] == [4, 20, 8, 8], "lengths %r" % columns)
    err, data = host.fetch(rows)
    values, rest = read_record(data)
    check(err is None and rest == b"", "row 1: %r" % err)
    check(values == [("I", 42), ("S", "ab"), ("M", "12.34"), ("D", 0.5)], "row 1 %r" % values)
    err, data = host.fetch(rows)
    check(read_record(data)[0] == [("N", None)] * 4, "row 2 %r" % data)
    check(host.fetch(rows) == (None, None), "end of the first result")
    check(host.next_result(rows) == (None, "Y"), "next result")
    err, count, kind, name, record = host.metadata(rows)
    check([c[2] for c in read_metadata(record)] == ["l", "u"], "second metadata %r" % record)
    err, data = host.fetch(rows)
    check(read_record(data)[0] == [("L", -5), ("U", "2024-02-29")], "second result row %r" % data)
    check(host.next_result(rows) == (None, "N"), "no third result")
    check(host.close_rows(rows) is None, "close rows")
    check(host.close_rows(rows) == "%d is not a valid rows handle" % rows, "second close")


def r_and_rust_families(host, server, conn):
    lib = host.lib
    binds = bind_row([("I", 7), ("L", 2 ** 62 + 1), ("S", "\u00e9")], little=True) + b"Z"
    log, handle, rows = u64(0), u64(conn), u64(0)
    n_err, p_err = i32(-1), u64(1)
    sql = ctypes.c_char_p(b"SELECT ?, ?, ?")
    lib.rnemCreateRows(ctypes.byref(log), ctypes.byref(handle), ctypes.byref(sql),
                       ctypes.byref(u64(len(binds))), binds, ctypes.byref(n_err), ctypes.byref(p_err),
                       ctypes.byref(rows))
    check((n_err.value, p_err.value) == (0, 0), "R request error pair")
    sent = server.received("r")["start"]["rows"]
    check(sent == [[7, 2 ** 62 + 1, "\u00e9"]], "R bound values %r" % sent)
    desired = struct.pack(">q", -1)
    count, n_bytes, p_rows = i64(0), i64(0), vp()
    lib.rnemFetchRows(ctypes.byref(log), ctypes.byref(rows), ctypes.byref(n_err), ctypes.byref(p_err),
                      ctypes.byref(count), desired, ctypes.byref(n_bytes), ctypes.byref(p_rows))
    data = host.data(p_rows.value, n_bytes.value)
    check(count.value == 2 and n_err.value == 0, "R batch count %d" % count.value)
    first, rest = read_record(data, little=True)
    second, rest = read_record(rest, little=True)
    check(first == [("I", 42), ("S", "ab"), ("M", "12.34"), ("D", 0.5)], "R row %r" % first)
    check(rest == b"Z", "R batch ends in two Z")
    check(host.close_rows(rows.value) is None, "close R rows")

    err, rust_rows = vp(), u64(0)
    lib.rustnemCreateRows(u64(0), u64(conn), b"SELECT ?, ?, ?", b'[[1, "a", null]]', ctypes.byref(err),
                          ctypes.byref(rust_rows))
    check(host.text(err.value) is None, "Rust request")
    sent = server.received("rust")["start"]["rows"]
    check(sent == [[1.0, "a", None]], "Rust bound values %r" % sent)
    meta, name = vp(), vp()
    lib.rustnemResultMetaData(u64(0), rust_rows, ctypes.byref(err), ctypes.byref(u64()), ctypes.byref(u16()),
                              ctypes.byref(name), ctypes.byref(meta))
    host.text(name.value)
    described = json.loads(host.text(meta.value))
    check(described["TypeName"] == ["INTEGER", "VARCHAR", "DECIMAL", "FLOAT"], "Rust metadata %r" % described)
    row = vp()
    lib.rustnemFetchRow(u64(0), rust_rows, ctypes.byref(err), ctypes.byref(row))
    check(json.loads(host.text(row.value)) == [42, "ab", "12.34", 0.5], "Rust row")
    # Left open: closing the connection closes it.


def main(path):
    host = Host(path)
    logon = {"call": {"module": "logon_peer", "function": "logon", "args": {}}}
    steps = [logon, start_step("general"), TWO_STATEMENTS, start_step("r"), TWO_STATEMENTS,
             start_step("rust"), TWO_STATEMENTS,
             {"recv": {"label": "logoff", "expect": {"kind": "Logoff"}}},
             {"send": {"parcels": [{"success": {}}]}}, {"expect_closed": {}}]
    server = Server(steps)
    try:
        err, conn = host.connect(server.port)
        check(err is None and conn > 0, "connect: %r" % err)
        if err is None:
            general_family(host, server, conn)
            r_and_rust_families(host, server, conn)
            check(host.close(conn) is None, "close the connection")
        server.wait("done")
        check(not server.errors, "server: %r" % server.errors)
    finally:
        server.stop()
    if failures:
        print("\n".join(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
