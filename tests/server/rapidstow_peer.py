"""The database's side of bulk loads over several sessions, for the `call` step of a scenario.

    {"connections": [{"steps": [{"call": {"module": "rapidstow_peer", "function": "session",
                                          "args": {...}}}]}],
     "repeat_last": true}

Every accepted connection logs on (logon_peer.py) and then serves SQL requests until its Logoff.
All connections of the server share one database: its tables, their rows, the unfinished loads and
the error tables, so that an application session, a bulk job's control session, its second SQL
session and its data sessions work on the same data, and a test can compare the rows a table
keeps with the rows it sent.

What a session is follows from its Connect: connect function 0 is an application session, 1 a
control session, 2 with partition RAPIDSTOW a data session, 2 without it the second SQL session.
The session numbers the Client Attributes carry (AS=, CS=, DL=) are reported in a `session` event.

args (all optional):
  tables       {"name": {"database", "columns": [{"name", "type" (cooked code), "bytes",
               "precision", "scale", "udt_kind", "udt_name"}], "rows": [[...], ...]}}
               the tables the database holds; a describe-only prepare of an INSERT into one of
               them answers with its columns as parameter markers
  amps         AMP count of the configuration reply (default 4)
  request_size the largest request message the server takes (item 7, default 1000000)
  using_size   the largest USING data size (item 7, default 0)
  check_workload, failfast
               the configuration flags of the workload check
  workload     [first value, second value] of the CHECK WORKLOAD END row (default ["N", 0])
  query_band   the query band HELP SESSION shows (default none)
  unicode_pass_through
               HELP SESSION shows it on
  held         table names held by an unfinished load (the probe meets 2652 until the load is
               finished and the table emptied)
  reject       {"row number": [error code, field name or null]}: rows the data sessions reject
               into error table 1
  duplicates   row numbers the data sessions accept and END LOADING keeps out of the table (into
               error table 2)
  drop_faults  {"table name": [codes]}: DROP TABLE answers with these failures first, one per try
  fail_logon   connection indexes whose Connect is refused
  fail_sql     {"text start": [code, text]}: requests starting with this text fail
  multi        the describe-only prepare reports a second statement
  break_data   N: the Nth data request of the server (counted over all data sessions, from 1) is
               not answered: its session's connection is closed (a lost data session)
  silent_data  N: the Nth data request is not answered, and the session goes on serving (a
               silent data session: its Logoff is still answered)
  break_sql    {"text start": role or null}: the first request starting with this text, on a
               session of that role (any role for null), closes the connection unanswered
  lose_answer  {"text start": role or null}: the first request starting with this text, on a
               session of that role (any role for null), is carried out, and then its connection is
               closed with the answer unsent; every connection accepted after that is closed at
               once (a `refused` event), so that no reconnect and no new session gets through
  late_answer  {"text start": role or null}: the first request starting with this text, on a
               session of that role (any role for null), is carried out, and its answer is held
               until the next message arrives on that connection (a bulk session sends no Abort:
               a client that gave up waiting sends its Logoff); the answer is then sent, and after
               it that message's own answer (success), as the two cross on the wire
  known_after_reconnect
               {"text start": role or null}: the sessions of that role (any role for null) say in
               every answer that they support the recoverable protocol; the first request starting
               with this text on such a session is carried out and its connection closed with the
               answer unsent. The next connection accepted resumes that session: after its logon
               the database's first message reports the request as known, not to be elicited again
               (a `resumed` event), and the session goes on serving
  empty_tables_only
               BEGIN LOADING into a table that holds rows and is not being loaded (no unfinished
               load of it) fails with 2636, as on a database that loads only empty tables
  fail_after_end
               {"text start": [code, text]}: once a load has ended (END LOADING), the first
               request of a control session starting with this text fails
  break_after_end
               ["text start", ...]: once a load has ended (END LOADING), the first request of a
               control session starting with this text closes the connection unanswered
  amps 0       the configuration reports no AMPs: no data session is permitted

Events: `session` (conn, role, partition, connect_function, as, cs, dl, number), `broken` (conn,
role, what) when a session is closed or left silent on purpose, `sql` (conn,
role, text, options_hex), `data` (conn, rows: the row numbers of one request when at most 200,
count, body: SHA-256 of the message's parcels), `loaded` (table, count, first, distinct, min, max, digest: SHA-256 of the rows as JSON
lines sorted and joined by LF, rows when at most 200) at END LOADING,
`late` (conn, role, kind: the kind of the message that released a held answer),
`deleted` (table) at DELETE ... ALL, `dropped` (table), `inserted` (conn, rows) for an ordinary
INSERT.
"""

import hashlib
import json
import re
import struct
import threading

import logon_peer
import rowcodec
import scenario
import wire

KIND_START = 5
KIND_CONTINUE = 6
KIND_LOGOFF = 8
PCLINDICDATA = 68
PCLMULTIPARTINDICDATA = 142
PCLRECORD = 10
PCLDATAINFO = 71
PCLSTATEMENTINFO = 169
PCLSTATEMENTINFOEND = 170
PCLENDSTATEMENT = 11
PCLENDREQUEST = 12
PCLRECOVERABLEPROTOCOL = 214

_lock = threading.Lock()
_db = None  # the shared database, made by the first connection from its args


class Database:
    def __init__(self, args):
        self.args = args
        self.tables = {}
        for name, table_def in args.get("tables", {}).items():
            self.tables[name] = {"database": table_def.get("database", "db"), "columns": table_def["columns"],
                                 "rows": [list(r) for r in table_def.get("rows", [])]}
        self.held = set(args.get("held", []))
        self.error_tables = {}  # name -> {"kind": 1 or 2, "rows": [...], "columns": [...]}
        self.load = None        # the open load: table, using fields, rows accepted
        self.drop_faults = {k: list(v) for k, v in args.get("drop_faults", {}).items()}
        self.next_session = 5000
        self.data_requests = 0       # data requests received, over all data sessions
        self.broken_sql = set()      # the break_sql texts already used
        self.lost_answers = set()    # the lose_answer texts already used
        self.late_answers = set()    # the late_answer texts already used
        self.loads_ended = 0         # END LOADING requests carried out
        self.failed_after_end = set()  # the fail_after_end texts already used
        self.broken_after_end = set()  # the break_after_end texts already used
        self.refuse_logons = False   # set once an answer was lost
        self.resume = None           # the session the next connection resumes: role, number, request


def _database(args):
    global _db
    with _lock:
        if _db is None:
            _db = Database(args)
        return _db


# ---- values on the wire -----------------------------------------------------------------------

def _name(text):
    """A name as the driver writes it: in double quotes with doubled quotes, or plain."""
    text = text.strip()
    if text.startswith('"'):
        return text[1:-1].replace('""', '"')
    return text


def _qualified(text):
    m = re.match(r'\s*((?:"(?:""|[^"])*"|[^\s."]+))\s*\.\s*((?:"(?:""|[^"])*"|[^\s."(]+))', text)
    if not m:
        return None, _name(text)
    return _name(m.group(1)), _name(m.group(2))


_CAST = re.compile(r'"((?:""|[^"])*)"\s*\(([A-Z ]+)(?:\((\d+)\))?\)')
_CAST_CODES = {"INTEGER": 497, "BIGINT": 601, "SMALLINT": 501, "BYTEINT": 757, "FLOAT": 481,
               "VARCHAR": 449, "CHAR": 453, "VARBYTE": 689, "DATE": 753, "NUMBER": 605}


def parse_using(text):
    """The fields of a USING ... INSERT INTO ... VALUES statement: [(name, code, length)]."""
    using = text[text.index("USING") + 5:text.index(" INSERT INTO ")]
    fields = []
    for m in _CAST.finditer(using):
        fields.append((m.group(1).replace('""', '"'), _CAST_CODES[m.group(2).strip()],
                       int(m.group(3)) if m.group(3) else 0))
    return fields


def decode_row(body, fields):
    """One data record read with the USING fields; NULL is None."""
    count = len(fields)
    indicators = (count - 1) // 8 + 1
    pos, values = indicators, []
    for i, (_, code, length) in enumerate(fields):
        null = bool(body[i // 8] & (0x80 >> (i % 8)))
        if code in (449, 689):
            (n,) = struct.unpack_from(">H", body, pos)
            pos += 2
        elif code == 605:
            n = body[pos]
            pos += 1
        elif code == 453:
            n = length
        else:
            n = {497: 4, 601: 8, 501: 2, 757: 1, 481: 8, 753: 4}[code]
        raw = bytes(body[pos:pos + n])
        if len(raw) != n:
            raise scenario.ScriptError("field %d runs past the data record" % (i + 1))
        pos += n
        if null:
            values.append(None)
        elif code in (497, 601, 501, 757, 753):
            values.append(int.from_bytes(raw, "big", signed=True))
        elif code == 481:
            values.append(struct.unpack(">d", raw)[0])
        elif code in (449, 453):
            values.append(raw.decode("utf-8"))
        else:
            values.append(raw.hex())
    if pos != len(body):
        raise scenario.ScriptError("data record has %d bytes left over" % (len(body) - pos))
    return values


def _field(code, value):
    """A record field of a nullable code: (null, bytes)."""
    if value is None:
        width = {497: 4, 601: 8, 693: 4}.get(code, 2)
        return True, bytes(width)
    if code == 497:
        return False, struct.pack(">i", value)
    if code == 601:
        return False, struct.pack(">q", value)
    if code == 693:
        return False, bytes(value)
    data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    return False, struct.pack(">H", len(data)) + data


def result_parcels(columns, rows):
    """Success, statement information and records of a result set: columns as (name, nullable code, length)."""
    items = b"".join(rowcodec.item(1, 2, rowcodec.full_item({"name": name, "raw": code, "byte_count": length,
                                                              "nullable": True, "title": name}))
                     for name, code, length in columns)
    out = [{"success": {"activity_count": len(rows), "activity_type": 1, "field_count": len(columns)}},
           {"flavor": PCLSTATEMENTINFO, "hex": items.hex()}, {"flavor": PCLSTATEMENTINFOEND, "hex": ""}]
    for row in rows:
        bits = bytearray((len(columns) - 1) // 8 + 1)
        data = b""
        for i, (col, value) in enumerate(zip(columns, row)):
            null, raw = _field(col[1], value)
            if null:
                bits[i // 8] |= 0x80 >> (i % 8)
            data += raw
        out.append({"flavor": PCLRECORD, "hex": (bytes(bits) + data).hex()})
    return out


# ---- one session ------------------------------------------------------------------------------

class Session:
    def __init__(self, conn, args, db, fields, number, role=None):
        self.conn = conn
        self.args = args
        self.db = db
        self.number = number
        self.in_tx = False
        self.lose_reply = False
        self.hold_reply = False
        cf = fields.get("connect_function")
        partition = (fields.get("partition") or "").strip("\x00 ").upper()
        if role is not None:
            self.role = role
        elif cf == 0:
            self.role = "application"
        elif cf == 1:
            self.role = "control"
        elif partition == "RAPIDSTOW":
            self.role = "data"
        else:
            self.role = "second"
        attrs = {}
        if "client_attributes_hex" in fields:
            attrs = dict(wire.parse_client_attributes(bytes.fromhex(fields["client_attributes_hex"])))
        summary = attrs.get(30, "")
        facts = dict(p.split("=", 1) for p in summary.split(";") if "=" in p)
        scenario.emit({"event": "session", "conn": conn.index, "role": self.role, "partition": partition,
                       "connect_function": cf, "as": facts.get("AS"), "cs": facts.get("CS"),
                       "dl": facts.get("DL"), "number": number})

    def reply(self, parcels, end=True):
        if self.lose_reply:
            scenario.emit({"event": "broken", "conn": self.conn.index, "role": self.role, "what": "answer lost"})
            scenario.step_close(self.conn, {})
            raise scenario.PeerClosed("closed by the peer")
        if self.hold_reply:
            # Carried out, answered only once the client sends again (or closes: then never).
            self.hold_reply = False
            scenario.emit({"event": "broken", "conn": self.conn.index, "role": self.role, "what": "answer held"})
            _, raw = self.conn.read_message()
            late = wire.parse_message(raw)
            scenario.emit({"event": "late", "conn": self.conn.index, "role": self.role,
                           "kind": late["kind_name"]})
        else:
            late = None
        if end:
            parcels = parcels + [{"flavor": PCLENDSTATEMENT, "hex": ""}, {"flavor": PCLENDREQUEST, "hex": ""}]
        plan = {"parcels": parcels, "flags": 1 if self.in_tx else 0}
        if any(role in (None, self.role) for role in self.args.get("known_after_reconnect", {}).values()):
            plan["control_data"] = [{"flavor": PCLRECOVERABLEPROTOCOL, "hex": ""}]
        self.conn.send_message(plan, label=self.role)
        if late is not None:
            # The message that released the held answer (the client's Abort) is answered after it,
            # as a server answers an Abort that crossed the answer on the wire.
            self.conn.send_message({"kind": late["kind"], "request": late["request"],
                                    "parcels": [{"success": {}}, {"flavor": PCLENDSTATEMENT, "hex": ""},
                                                {"flavor": PCLENDREQUEST, "hex": ""}]},
                                   label=self.role)

    def fail(self, code, text):
        # A failure ends the transaction.
        self.in_tx = False
        self.reply([{"failure": {"code": code, "text": text}}], end=False)

    def ok(self, count=0, activity_type=0):
        self.reply([{"success": {"activity_count": count, "activity_type": activity_type}}])

    def serve(self):
        while True:
            if self.role == "data":
                frame, raw = self.conn.read_message()
                msg = wire.parse_message(raw)
                self.conn.last = msg
                if msg["kind"] == KIND_LOGOFF:
                    return self.logoff()
                self.data_request(raw)
                continue
            msg = self.conn.recv_message(self.role, quiet=True)
            if msg["kind"] == KIND_LOGOFF:
                return self.logoff()
            if msg["kind"] != KIND_START:
                self.ok()
                continue
            start = msg["start"]
            self.sql((start.get("text") or "").strip(), start, msg)

    def logoff(self):
        scenario.emit({"event": "logoff", "conn": self.conn.index, "role": self.role})
        self.conn.send_message({"parcels": [{"success": {}}]}, label="logoff")

    # ---- data sessions ----

    def data_request(self, raw):
        body = raw[wire.HEADER_LENGTH:]
        parcels = wire.parse_parcels(body)
        with _lock:
            self.db.data_requests += 1
            number = self.db.data_requests
        if number == self.args.get("break_data"):
            scenario.emit({"event": "broken", "conn": self.conn.index, "role": self.role, "what": "closed"})
            scenario.step_close(self.conn, {})
            raise scenario.PeerClosed("closed by the peer")
        if number == self.args.get("silent_data"):
            scenario.emit({"event": "broken", "conn": self.conn.index, "role": self.role, "what": "silent"})
            return
        with _lock:
            load = self.db.load
            if load is None:
                scenario.emit({"event": "error", "conn": self.conn.index, "text": "data without a load"})
                self.ok()
                return
            fields = load["fields"]
            numbers, accepted = [], 0
            reject = {int(k): v for k, v in self.args.get("reject", {}).items()}
            for p in parcels:
                if p["flavor"] != PCLINDICDATA:
                    continue
                values = decode_row(p["body"], fields)
                number = values[-1]
                numbers.append(number)
                if number in reject:
                    code, field = reject[number]
                    err1 = self.db.error_tables.setdefault(load["err1"], {"kind": 1, "rows": []})
                    err1["rows"].append((code, field, bytes(p["body"][-4:])))
                    continue
                accepted += 1
                load["rows"].append(values)
        event = {"event": "data", "conn": self.conn.index, "count": len(numbers),
                 "body": hashlib.sha256(bytes(body)).hexdigest()}
        if len(numbers) <= 200:
            event["rows"] = numbers
        scenario.emit(event)
        self.ok(accepted, 2)

    # ---- SQL ----

    def sql(self, text, start, msg):
        scenario.emit({"event": "sql", "conn": self.conn.index, "role": self.role, "text": text,
                       "options_hex": start.get("options_hex")})
        upper = text.upper()
        for prefix, role in self.args.get("break_sql", {}).items():
            if text.startswith(prefix) and role in (None, self.role):
                with _lock:
                    fire = prefix not in self.db.broken_sql
                    self.db.broken_sql.add(prefix)
                if fire:
                    scenario.emit({"event": "broken", "conn": self.conn.index, "role": self.role,
                                   "what": "closed"})
                    scenario.step_close(self.conn, {})
                    raise scenario.PeerClosed("closed by the peer")
        for prefix, role in self.args.get("lose_answer", {}).items():
            if text.startswith(prefix) and role in (None, self.role):
                with _lock:
                    if prefix not in self.db.lost_answers:
                        self.db.lost_answers.add(prefix)
                        self.db.refuse_logons = True
                        self.lose_reply = True
        for prefix, role in self.args.get("known_after_reconnect", {}).items():
            if text.startswith(prefix) and role in (None, self.role):
                with _lock:
                    fire = prefix not in self.db.lost_answers
                    self.db.lost_answers.add(prefix)
                    if fire:
                        self.db.resume = {"role": self.role, "number": self.number, "request": msg["request"]}
                if fire:
                    self.lose_reply = True
        for prefix, role in self.args.get("late_answer", {}).items():
            if text.startswith(prefix) and role in (None, self.role):
                with _lock:
                    if prefix not in self.db.late_answers:
                        self.db.late_answers.add(prefix)
                        self.hold_reply = True
        for prefix, (code, message) in self.args.get("fail_sql", {}).items():
            if text.startswith(prefix):
                return self.fail(code, message)
        if self.role == "control" and self.db.loads_ended:
            for prefix, (code, message) in self.args.get("fail_after_end", {}).items():
                if text.startswith(prefix):
                    with _lock:
                        fire = prefix not in self.db.failed_after_end
                        self.db.failed_after_end.add(prefix)
                    if fire:
                        return self.fail(code, message)
            for prefix in self.args.get("break_after_end", []):
                if text.startswith(prefix):
                    with _lock:
                        fire = prefix not in self.db.broken_after_end
                        self.db.broken_after_end.add(prefix)
                    if fire:
                        scenario.emit({"event": "broken", "conn": self.conn.index, "role": self.role,
                                       "what": "closed"})
                        scenario.step_close(self.conn, {})
                        raise scenario.PeerClosed("closed by the peer")
        options = bytes.fromhex(start.get("options_hex") or "")
        if options[1:2] == b"S":
            return self.describe(text)
        if upper == "BT":
            self.in_tx = True
            return self.ok()
        if upper in ("ET", "COMMIT"):
            self.in_tx = False
            return self.ok()
        if upper in ("ABORT", "ROLLBACK"):
            self.in_tx = False
            return self.ok()
        if upper == "HELP SESSION":
            return self.help_session()
        if "ZRQ.SESSIONINFOV" in upper:
            return self.reply(result_parcels([("LSN", 497, 4)], [[7000 + self.number % 1000]]))
        if upper.startswith("CHECK WORKLOAD END"):
            first, second = self.args.get("workload", ["N", 0])
            return self.reply(result_parcels([("Flag", 449, 10), ("Sessions", 497, 4)], [[first, second]]))
        if upper.startswith("BEGIN LOADING"):
            return self.begin_loading(text)
        if upper.startswith("USING"):
            return self.using(text)
        if upper.startswith("CHECKPOINT LOADING END"):
            return self.ok()
        if upper.startswith("END LOADING"):
            return self.end_loading()
        if upper.startswith("SELECT 1 FROM") and "WHERE 1=2" in upper:
            _, table = _qualified(text[len("SELECT 1 FROM"):])
            if table in self.db.held:
                return self.fail(2652, "Operation not allowed: %s is being Loaded." % table)
            return self.reply(result_parcels([("1", 497, 4)], []))
        if upper.startswith("DELETE ") and upper.endswith(" ALL"):
            _, table = _qualified(text[len("DELETE "):-len(" ALL")])
            with _lock:
                if table in self.db.tables:
                    self.db.tables[table]["rows"] = []
            scenario.emit({"event": "deleted", "table": table})
            return self.ok()
        if upper.startswith("DROP TABLE"):
            return self.drop(text[len("DROP TABLE"):])
        if upper.startswith("LOCKING"):
            return self.error_table_query(text)
        if upper.startswith("INSERT"):
            # An ordinary insert of one row or of a batch segment: one record per row.
            records = sum(1 for p in msg["parcels"] if p["flavor"] in (PCLINDICDATA, PCLMULTIPARTINDICDATA))
            scenario.emit({"event": "inserted", "conn": self.conn.index, "rows": records})
            return self.ok(records, 2)
        return self.ok()

    def help_session(self):
        columns, row = [], []
        for i in range(125):
            columns.append(("c%d" % i, 449, 64))
            row.append(None)
        if self.args.get("query_band") is not None:
            row[43] = self.args["query_band"]
        if self.args.get("unicode_pass_through"):
            row[124] = " S "
        self.reply(result_parcels(columns, [row]))

    def describe(self, text):
        statements = []
        m = re.match(r'\s*INSERT\s+INTO\s+(.*)$', text, re.I | re.S)
        table = None
        if m:
            _, table = _qualified(m.group(1))
        items = b""
        if table in self.db.tables:
            table_def = self.db.tables[table]
            for col in table_def["columns"]:
                f = {"name": col["name"], "raw": col["type"] + 1, "byte_count": col.get("bytes", 0),
                     "precision": col.get("precision", 0), "scale": col.get("scale", 0),
                     "nullable": True, "database": table_def["database"], "object": table,
                     "udt_kind": col.get("udt_kind", 0), "udt_name": col.get("udt_name", "")}
                items += rowcodec.item(1, 1, rowcodec.full_item(f))
        statements.append([{"success": {"activity_type": 2 if m else 1, "statement": 1}}] +
                          ([{"flavor": PCLSTATEMENTINFO, "hex": items.hex()},
                            {"flavor": PCLSTATEMENTINFOEND, "hex": ""}] if items else []))
        if self.args.get("multi"):
            statements.append([{"success": {"activity_type": 2, "statement": 2}}])
        parcels = []
        for s in statements:
            parcels += s + [{"flavor": PCLENDSTATEMENT, "hex": ""}]
        parcels.append({"flavor": PCLENDREQUEST, "hex": ""})
        self.reply(parcels, end=False)

    def begin_loading(self, text):
        m = re.match(r'BEGIN LOADING (.*) ERRORFILES (.*), (.*) WITH INTERVAL$', text, re.S)
        _, table = _qualified(m.group(1))
        _, err1 = _qualified(m.group(2))
        _, err2 = _qualified(m.group(3))
        with _lock:
            attach = self.db.load is not None and self.db.load["table"] == table
            rows = self.db.tables.get(table, {}).get("rows")
            refuse = (self.args.get("empty_tables_only") and not attach and table not in self.db.held and rows)
            if not refuse and not attach:
                self.db.load = {"table": table, "err1": err1, "err2": err2, "fields": None, "rows": []}
            if not refuse:
                self.db.error_tables.setdefault(err1, {"kind": 1, "rows": []})
                self.db.error_tables.setdefault(err2, {"kind": 2, "rows": []})
        if refuse:
            return self.fail(2636, "%s is not empty and is not being loaded." % table)
        self.ok()

    def using(self, text):
        with _lock:
            if self.db.load is None:
                return self.fail(2644, "No load in progress")
            self.db.load["fields"] = parse_using(text)
            self.db.load["using"] = text
        self.ok()

    def end_loading(self):
        with _lock:
            load = self.db.load
            if load is None:
                return self.fail(2644, "No load in progress")
            self.db.load = None
            self.db.loads_ended += 1
            table = self.db.tables.setdefault(load["table"], {"database": "db", "columns": [], "rows": []})
            duplicates = set(self.args.get("duplicates", []))
            err2 = self.db.error_tables.setdefault(load["err2"], {"kind": 2, "rows": []})
            for values in load["rows"]:
                row, number = values[:-1], values[-1]
                if number in duplicates:
                    err2["rows"].append(row)
                else:
                    table["rows"].append(row)
            self.db.held.discard(load["table"])
            count = len(table["rows"])
            firsts = [r[0] for r in table["rows"]]
        lines = sorted(json.dumps(r, ensure_ascii=False) for r in table["rows"])
        event = {"event": "loaded", "table": load["table"], "count": count, "distinct": len(set(firsts)),
                 "min": min(firsts) if firsts else None, "max": max(firsts) if firsts else None,
                 "digest": hashlib.sha256("\n".join(lines).encode("utf-8")).hexdigest()}
        if count <= 200:
            event["rows"] = table["rows"]
        scenario.emit(event)
        self.ok(count)

    def drop(self, text):
        _, table = _qualified(text)
        with _lock:
            faults = self.db.drop_faults.get(table)
            if faults:
                code = faults.pop(0)
                return self.fail(code, "DROP TABLE %s failed" % table)
            exists = self.db.error_tables.pop(table, None) is not None
        if not exists:
            return self.fail(3807, "Object '%s' does not exist." % table)
        scenario.emit({"event": "dropped", "table": table})
        self.ok()

    def error_table_query(self, text):
        m = re.match(r'LOCKING (.*?) FOR ACCESS', text)
        _, name = _qualified(m.group(1))
        table = self.db.error_tables.get(name)
        if table is None:
            return self.fail(3807, "Object '%s' does not exist." % name)
        since = re.search(r">= '([0-9a-f]{8})'xb", text)
        first = int(since.group(1), 16) if since else 0
        if table["kind"] == 1:
            rows = [r for r in table["rows"] if int.from_bytes(r[2], "big") >= first]
            if "COUNT(*)" in text:
                return self.reply(result_parcels([("Count", 601, 8)], [[len(rows)]]))
            rows.sort(key=lambda r: r[2])
            return self.reply(result_parcels([("ErrorCode", 497, 4), ("ErrorFieldName", 449, 128),
                                              ("RowNumber", 693, 4)], [list(r) for r in rows]))
        if "COUNT(*)" in text:
            return self.reply(result_parcels([("Count", 601, 8)], [[len(table["rows"])]]))
        load_table = self.db.tables.get(name[:-len("_ERR_2")], {"columns": []})
        columns = [(c["name"], 449 if c["type"] != 496 else 497, 4 if c["type"] == 496 else 200)
                   for c in load_table["columns"]]
        return self.reply(result_parcels(columns, table["rows"]))


def session(conn, args):
    db = _database(args)
    with _lock:
        number = db.next_session
        db.next_session += 1
    config = {"client_attributes": 1, "sip": True, "amps": args.get("amps", 4),
              "check_workload": args.get("check_workload", 0), "failfast": args.get("failfast", False),
              "limits": {"request": args.get("request_size", 1000000), "response": 1000000,
                         "using": args.get("using_size", 0)}}
    largs = {"config": config, "session": number, "lsn": 7000 + number % 1000}
    with _lock:
        refused = db.refuse_logons
        resume, db.resume = db.resume, None
    if resume is not None:
        largs["resume"] = True
        largs["session"] = resume["number"]
        peer = logon_peer.Logon(conn, largs)
        if not peer.config() or not peer.assign() or not peer.sso_trips() or not peer.connect():
            return
        scenario.emit({"event": "resumed", "conn": conn.index, "role": resume["role"], "request": resume["request"]})
        conn.send_message({"parcels": [{"session_status": {"redrive_ok": 0, "requests": [[resume["request"], 1]]}}],
                           "request": resume["request"]}, label="first")
        try:
            Session(conn, args, db, peer.fields, resume["number"], role=resume["role"]).serve()
        except scenario.PeerClosed:
            return
        return
    if refused:
        scenario.emit({"event": "refused", "conn": conn.index})
        scenario.step_close(conn, {})
        return
    if conn.index in args.get("fail_logon", []):
        largs["fault"] = {"at": "connect", "kind": "failure", "code": 8017,
                          "text": "The UserId, Password or Account is invalid."}
    peer = logon_peer.Logon(conn, largs)
    try:
        if not peer.config() or not peer.assign() or not peer.sso_trips() or not peer.connect():
            return
    except scenario.PeerClosed:
        raise
    except Exception as e:
        raise scenario.ScriptError("logon: %s: %s" % (type(e).__name__, e))
    try:
        Session(conn, args, db, peer.fields, number).serve()
    except scenario.PeerClosed:
        return
