"""A query through the C interface from a real host: Node.js (koffi), R (.C calls) or Rust.

    host_query.py HOST LIBRARY TOOL [WORK_DIR]

HOST is node, r or rust; TOOL the program that runs it (node, Rscript, rustc). The protocol test
server plays the database: the host connects, runs a SELECT of two statements with bound values
of several types, reads the metadata and the rows of the first result, steps to the second, reads
it, steps past it and closes the result and the connection. The Node.js host also runs an
asynchronous request, and while the server holds it back checks the refusals 751, 752 and 753.

What the host must read back is computed here, in the host encodings, from the same column and
value lists the server encodes its answer from, and handed to the host in a file of
"key<TAB>value" lines. The host checks every buffer and text byte for byte and prints "ok". This
script then checks what the server received: the bound values as the data row decoded them, and a
logoff at the end.

A host whose tool is absent is skipped (exit 77), unless KV_REQUIRE_HOSTS=1 (CI) makes that a
failure.
"""
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_DIR = os.path.join(HERE, "..", "server")
sys.path.insert(0, SERVER_DIR)
import kvprocess  # noqa: E402
import rowcodec  # noqa: E402  (the server's own encoders of rows and column descriptions)

SKIP = 77
VERSION = "4.5.6-host"


# ---- The answer: two results, described by statement-information items ------------------------

def col(name, code, byte_count, precision=0, scale=0):
    return rowcodec.column(name, code, byte_count, [], precision, scale)


FIRST = [col("c_integer", 496, 4), col("c_bigint", 600, 8), col("c_float", 480, 8),
         col("c_varchar", 448, 32), col("c_decimal", 484, 4, 9, 2), col("c_date", 752, 4),
         col("c_timestamp", 764, 26, 0, 6), col("c_varbyte", 688, 16), col("c_smallint", 500, 2)]
# (wire body, text form, host form) per value, None for NULL.
FIRST_ROWS = [
    [rowcodec.integer(496, 42), rowcodec.integer(600, -5000000000), rowcodec.floating(2.5, "2.5"),
     rowcodec.chars('say "hi" <&>'), rowcodec.dec(9, 2, 12345),
     (rowcodec.date_int(2024, 2, 29), "2024-02-29", None),
     rowcodec.chars("2024-02-29 10:11:12.123456"), rowcodec.raw(b"\x00\xff\x10"),
     rowcodec.integer(500, -1)],
    [rowcodec.integer(496, -7), rowcodec.integer(600, 2 ** 53 + 1),
     rowcodec.floating(-0.125, "-0.125"), rowcodec.chars(""), None, None, None,
     rowcodec.raw(b""), None],
]
SECOND = [col("n", 496, 4)]
SECOND_ROWS = [[rowcodec.integer(496, 2)]]
ASYNC = [col("label", 448, 10)]
ASYNC_ROWS = [[rowcodec.chars("later")]]

PCLRECORD, PCLENDSTATEMENT, PCLENDREQUEST = 10, 11, 12
PCLSTATEMENTINFO, PCLSTATEMENTINFOEND = 169, 170


def statement_parcels(statement, cols, rows):
    info = b"".join(rowcodec.item(1, 2, rowcodec.full_item(dict(rowcodec.full_fields_of(c),
                                                                nullable=c["name"] != "n")))
                    for c in cols)
    parcels = [{"success": {"statement": statement, "activity_count": len(rows),
                            "activity_type": 1, "field_count": len(cols)}},
               {"flavor": PCLSTATEMENTINFO, "hex": info.hex()},
               {"flavor": PCLSTATEMENTINFOEND, "hex": ""}]
    for r in rows:
        parcels.append({"flavor": PCLRECORD, "hex": rowcodec.row(cols, r).hex()})
    return parcels + [{"flavor": PCLENDSTATEMENT, "hex": ""}]


def scenario(with_async):
    select = (statement_parcels(1, FIRST, FIRST_ROWS) + statement_parcels(2, SECOND, SECOND_ROWS) +
              [{"flavor": PCLENDREQUEST, "hex": ""}])
    steps = [{"call": {"module": "logon_peer", "function": "logon", "args": {}}},
             {"recv": {"label": "select", "expect": {"kind": "Start"}}},
             {"send": {"parcels": select}}]
    if with_async:
        steps += [{"recv": {"label": "async", "expect": {"kind": "Start"}}},
                  {"gate": {}},
                  {"send": {"parcels": statement_parcels(1, ASYNC, ASYNC_ROWS) +
                            [{"flavor": PCLENDREQUEST, "hex": ""}]}}]
    steps += [{"recv": {"label": "logoff", "expect": {"kind": "Logoff"}}},
              {"send": {"parcels": [{"success": {}}]}},
              {"expect_closed": {}}]
    return {"steps": steps}


# ---- What each family must hand back -------------------------------------------------------------

LETTERS = {"DATE": "u", "TIME": "v", "NUMBER": "m", "DECIMAL": "m", "TIMESTAMP": "x",
           "TIME WITH TIME ZONE": "w", "TIMESTAMP WITH TIME ZONE": "y", "BIGINT": "l",
           "FLOAT": "d", "INTEGER": "i", "SMALLINT": "i", "BYTEINT": "i", "VARBYTE": "b",
           "BYTE": "b", "BLOB": "b"}
TEXT_TAGS = {484: b"M", 604: b"M", 748: b"U", 752: b"U", 760: b"V", 764: b"X", 768: b"W",
             772: b"Y"}


def carries_precision(code):
    return rowcodec.TYPES[code][3]


def metadata_record(cols):
    """The binary metadata record: big-endian for every family."""
    out = b""
    for c in cols:
        name = rowcodec.TYPES[c["code"]][0]
        for text in (c["name"], name, LETTERS.get(name, "s")):
            out += b"S" + struct.pack(">Q", len(text.encode())) + text.encode()
        out += b"L" + struct.pack(">q", c["byte_count"])
        if carries_precision(c["code"]):
            out += b"L" + struct.pack(">q", c["precision"]) + b"L" + struct.pack(">q", c["scale"])
        else:
            out += b"NN"
        out += b"F" if c["name"] == "n" else b"T"
    return out + b"Z"


def metadata_json(cols):
    fields = {"ColumnName": [c["name"] for c in cols],
              "MaxByteCount": [c["byte_count"] for c in cols],
              "Nullable": [c["name"] != "n" for c in cols],
              "Precision": [c["precision"] for c in cols],
              "Scale": [c["scale"] for c in cols],
              "TypeName": [rowcodec.TYPES[c["code"]][0] for c in cols]}
    return json.dumps(fields, separators=(",", ":"), ensure_ascii=False)


def row_record(cols, values, little):
    """One row record: big-endian for the general and Node.js families, little-endian with
    64-bit integers as decimal text for R."""
    e = "<" if little else ">"
    out = b""
    for c, v in zip(cols, values):
        code = c["code"]
        if v is None:
            out += b"N"
        elif code in (496, 500, 756):
            out += b"I" + struct.pack(e + "i", int(v[1]))
        elif code == 600:
            if little:
                out += b"L" + struct.pack(e + "Q", len(v[1])) + v[1].encode()
            else:
                out += b"L" + struct.pack(e + "q", int(v[1]))
        elif code == 480:
            out += b"D" + struct.pack(e + "d", float(v[1]))
        elif code in (688, 692, 696):
            out += b"B" + struct.pack(e + "Q", len(v[0])) + v[0]
        else:
            text = v[1].encode()
            out += TEXT_TAGS.get(code, b"S") + struct.pack(e + "Q", len(text)) + text
    return out + b"Z"


def row_json(cols, values):
    out = []
    for c, v in zip(cols, values):
        code = c["code"]
        if v is None:
            out.append(None)
        elif code in (496, 500, 756):
            out.append(int(v[1]))
        elif code == 600:
            out.append(v[1])  # a 64-bit integer arrives as its decimal text
        elif code == 480:
            out.append(float(v[1]))
        elif code in (688, 692, 696):
            out.append(base64.b64encode(v[0]).decode())
        else:
            out.append(v[1])
    return json.dumps(out, separators=(",", ":"), ensure_ascii=False)


def expectations(port):
    params = {"host": "127.0.0.1", "dbs_port": str(port), "sslmode": "DISABLE", "cop": "false",
              "user": "guest", "password": "secret", "logon_timeout": "30"}
    e = {"connect": json.dumps(params), "version": VERSION,
         "activity1": "2", "activity2": "1",
         "meta1": metadata_record(FIRST).hex(), "meta2": metadata_record(SECOND).hex(),
         "meta_async": metadata_record(ASYNC).hex(),
         "meta1_json": metadata_json(FIRST), "meta2_json": metadata_json(SECOND)}
    for i, r in enumerate(FIRST_ROWS + SECOND_ROWS):
        cols = FIRST if i < len(FIRST_ROWS) else SECOND
        e["row%d_be" % (i + 1)] = row_record(cols, r, False).hex()
        e["row%d_le" % (i + 1)] = row_record(cols, r, True).hex()
        e["row%d_json" % (i + 1)] = row_json(cols, r)
    e["row_async_be"] = row_record(ASYNC, ASYNC_ROWS[0], False).hex()
    return e


# The values every binary host binds (in its own byte order) and what the server must decode:
# (data-info type, value as wire.decode_data_row gives it).
BINARY_BINDS = [(497, 42), (601, -5000000000), (481, 2.5), (449, "Zürich"), (449, None),
                (605, rowcodec.number(2, 1234)[0].hex()), (689, "00ff10"), (449, "2024-02-29")]
# The Rust host binds JSON: [7, 9007199254740993, -1.5, "Zürich", null]. Integers up to 2^53
# arrive as 64-bit floats, larger ones exactly as 64-bit integers.
RUST_BINDS = [(481, 7.0), (601, 2 ** 53 + 1), (481, -1.5), (449, "Zürich"), (449, None)]


# ---- Running a host ----------------------------------------------------------------------------

# The sanitizer runtime that an instrumented library needs is preloaded into the host alone.
PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def host_command(host, tool, library, work):
    if host == "node":
        return [tool, os.path.join(HERE, "node", "host.js"), library]
    if host == "r":
        return [tool, "--vanilla", "--slave", os.path.join(HERE, "r", "host.R"), library]
    # Rust: a small program linked against the library, built here with the given rustc.
    program = os.path.join(work, "rust_host")
    libdir = os.path.dirname(library)
    subprocess.run([tool, "--edition", "2021", "-o", program, os.path.join(HERE, "rust", "host.rs"),
                    "-L", libdir, "-l", "dylib=kelvorinsql", "-C", "link-arg=-Wl,-rpath," + libdir],
                   check=True, env=PLAIN_ENV)
    return [program]


def tool_missing(host, tool):
    if not tool or tool.endswith("NOTFOUND") or shutil.which(tool) is None:
        return "%s: no %s" % (host, {"node": "node", "r": "Rscript", "rust": "rustc"}[host])
    if host == "node" and not os.path.isdir(os.path.join(HERE, "node", "node_modules", "koffi")):
        return "node: koffi is not installed (npm ci --prefix tests/bridge/node)"
    return None


def main(host, library, tool, work=None):
    missing = tool_missing(host, tool)
    if missing:
        if os.environ.get("KV_REQUIRE_HOSTS") == "1":
            print("FAILED: " + missing)
            return 1
        print("skipped: " + missing)
        return SKIP
    work = work or tempfile.mkdtemp(prefix="kvhost-")
    os.makedirs(work, exist_ok=True)
    failures = []
    server = kvprocess.KvServer(scenario(host == "node"), env=PLAIN_ENV)
    try:
        expect_file = os.path.join(work, host + "-expect.tsv")
        with open(expect_file, "w", encoding="utf-8") as f:
            for key, value in expectations(server.port).items():
                f.write("%s\t%s\n" % (key, value))
        command = host_command(host, tool, library, work) + [expect_file]
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        output = []
        # The host's requests to this script: "@wait LABEL" (answered once the server has
        # received that message) and "@release" (let the server answer a held request).
        for line in proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("@wait "):
                label = line[6:]
                server.next(lambda e, l=label: e["event"] in ("recv", "error") and
                                (e.get("label") == l or e["event"] == "error"))
                proc.stdin.write("ok\n")
                proc.stdin.flush()
            elif line == "@release":
                server.release()
            else:
                output.append(line)
                print(line)
        status = proc.wait(timeout=120)
        if status != 0 or output[-1:] != ["ok"]:
            failures.append("%s host ended with status %d" % (host, status))
        server.next(lambda e: e["event"] in ("closed", "error"))
    finally:
        server.stop()

    errors = server.errors()
    if errors:
        failures.append("server: %s" % errors)
    selects = [e["message"] for e in server.events
               if e["event"] == "recv" and e.get("label") == "select"]
    if not selects:
        failures.append("no request reached the server")
    else:
        start = selects[0].get("start") or {}
        got = list(zip([f["type"] for f in start.get("data_info") or []],
                       (start.get("rows") or [[]])[0]))
        want = RUST_BINDS if host == "rust" else BINARY_BINDS
        if got != want:
            failures.append("bound values: got %s, expected %s" % (got, want))
    if not any(e["event"] == "recv" and e.get("label") == "logoff" for e in server.events):
        failures.append("no logoff")
    if failures:
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
