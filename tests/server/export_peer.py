"""The database's side of a bulk export, for `call` steps of a scenario.

    {"call": {"module": "export_peer", "function": "application" | "control" | "data",
              "args": {...}}}

One connection plays one role: the application session (no logon: the test adopts its socket),
the export's control session or one of its data sessions (each logged on first through
logon_peer with args["logon"]). After that the role answers requests until Logoff, or until the
peer closes. Every request is recorded as the usual `recv` event, its text in message.start.text
(the raw block request of a data session as text too); a data session also emits
{"event": "block", "conn", "data_index", "statement", "block", "rows"} for each block it serves
and {"event": "finished", ...} when it answers 9112.

args["export"], the same for every role:
  statements   list of {"rows": N, "blocks": B, "columns": "small" (default) | "blob" | "bytes",
               "activity_type": 1 (default; anything else makes the statement "not a SELECT")}
  no_spool     the SELECT answers with activity type 196 and data sessions serve chunks until
               their share is used up, then error 9112
  chunk_rows   rows per no-spool chunk (default 3)
  sessions     data sessions in use (no-spool: how the chunks are dealt; default 1)
  end_statement  block responses carry an end-of-statement parcel before the end of request
               (default true)
  block_error  {"data_index", "statement", "block", "code", "text"}: that block request gets a
               Failure parcel in place of its rows
  control_error {"match": text, "code", "text"}: the control request whose text contains the
               match gets a Failure parcel
  block_fault  {"data_index", "statement", "block", "kind": "silent" | "close"}: that block
               request is not answered; "silent" goes on serving (the Logoff is answered),
               "close" closes the connection (a lost data session). A `broken` event tells.

A server that permits no data session reports 0 AMPs in the logon's config ("amps": 0).

The rows: statement s (1-based), row r (0-based) has id = 1000 * s + r and text "s<s>r<r>", so a
test can tell every row and its order. In spool mode block b holds the rows
[(b-1)*per, b*per) with per = ceil(N / B); without spool, chunk c holds the rows
[c*chunk_rows, (c+1)*chunk_rows) and data session i serves chunks i, i+k, i+2k, ...

Role arguments: control: "lsn" (the LSN query's answer, default 77), "workload" ([answer,
maximum] for CHECK WORKLOAD END); application: "help" ({"database", "default_database",
"query_band", "unicode_pass_through"}); data: "data_index" (0-based).
"""

import math
import struct

import logon_peer
import rowcodec
import scenario
import wire

PCLENDSTATEMENT = 11
PCLENDREQUEST = 12
PCLPREPINFO = 86
PCLRECORD = 10
KIND_LOGOFF = 8
ERROR_FINISHED = 9112


def _col(name, code, byte_count):
    return rowcodec.column(name, code, byte_count, [])


SMALL_COLUMNS = [_col("id", 496, 4), _col("txt", 448, 20)]
BLOB_COLUMNS = [_col("id", 496, 4), _col("doc", 400, 1000)]
BYTE_COLUMNS = [_col("id", 496, 4), _col("raw", 688, 16)]


def columns_of(stmt):
    return {"blob": BLOB_COLUMNS, "bytes": BYTE_COLUMNS}.get(stmt.get("columns"), SMALL_COLUMNS)


def row_parcel(s, r):
    values = [rowcodec.integer(496, 1000 * s + r), rowcodec.chars("s%dr%d" % (s, r))]
    return wire.build_parcel(PCLRECORD, rowcodec.row(SMALL_COLUMNS, values))


def reply(conn, parcels, session):
    last = conn.last
    msg = wire.build_message(wire.CLASS_RESPONSE, last["kind"], parcels, session=session,
                             nonce=last.get("nonce", 0), request=last.get("request", 0))
    conn.send_bytes(msg, label="reply")


def one_row_result(cols, values, activity_type=1):
    return [wire.success_parcel(activity_count=1, activity_type=activity_type,
                                field_count=len(cols)),
            wire.build_parcel(PCLPREPINFO, rowcodec.prep_info(cols)),
            wire.build_parcel(PCLRECORD, rowcodec.row(cols, values)),
            wire.build_parcel(PCLENDSTATEMENT), wire.build_parcel(PCLENDREQUEST)]


def done(activity_type=0):
    return [wire.success_parcel(activity_type=activity_type), wire.build_parcel(PCLENDSTATEMENT),
            wire.build_parcel(PCLENDREQUEST)]


def described(export, blocks_as_count):
    """One bundle per statement: its status (the block count on the control session), its
    columns, and its end; then the end of request."""
    parcels = []
    for i, stmt in enumerate(export["statements"]):
        kind = stmt.get("activity_type", 1)
        count = 0
        if blocks_as_count:
            kind = 196 if export.get("no_spool") else kind
            count = 0 if export.get("no_spool") else stmt.get("blocks", 1)
        cols = columns_of(stmt)
        parcels += [wire.success_parcel(statement=i + 1, activity_count=count, activity_type=kind,
                                        field_count=len(cols)),
                    wire.build_parcel(PCLPREPINFO, rowcodec.prep_info(cols)),
                    wire.build_parcel(PCLENDSTATEMENT)]
    return parcels + [wire.build_parcel(PCLENDREQUEST)]


def serve(conn, session, answer):
    """Answers requests until a Logoff (answered) or the peer's close."""
    while True:
        try:
            msg = conn.recv_message("request")
        except scenario.PeerClosed:
            return
        if msg["kind"] == KIND_LOGOFF:
            scenario.emit({"event": "logoff", "conn": conn.index})
            reply(conn, [wire.success_parcel()], session)
            return
        start = msg.get("start") or {}
        answer(msg, start.get("text") or "", start)


def failure_for(rule, text):
    if rule and rule.get("match") and rule["match"] in text:
        return [wire.failure_parcel(rule.get("code", 3807), rule.get("text", "Scripted failure"))]
    return None


# ---- roles -----------------------------------------------------------------------------------

def application(conn, args):
    export = args["export"]
    help_args = args.get("help", {})
    session = args.get("session", 4711)

    def answer(msg, text, start):
        options = bytes.fromhex(start.get("options_hex") or "")
        if text.strip().upper() == "HELP SESSION":
            cols = [_col("c%d" % i, 448, 64) for i in range(125)]
            values = [rowcodec.chars("")] * 125
            values[5] = rowcodec.chars(help_args.get("default_database", "dflt"))
            values[75] = rowcodec.chars(help_args.get("database", ""))
            values[43] = rowcodec.chars(help_args.get("query_band", ""))
            values[124] = rowcodec.chars("S" if help_args.get("unicode_pass_through") else "N")
            reply(conn, one_row_result(cols, values, activity_type=50), session)
        elif len(options) > 1 and options[1:2] == b"S":
            reply(conn, described(export, False), session)
        else:
            reply(conn, done(1), session)

    serve(conn, session, answer)


def control(conn, args):
    export = args["export"]
    logon_args = dict(args.get("logon", {}))
    logon_peer.logon(conn, logon_args)
    session = logon_args.get("session", 4321)

    def answer(msg, text, start):
        upper = text.upper()
        failure = failure_for(export.get("control_error"), text)
        if failure:
            reply(conn, failure + [wire.build_parcel(PCLENDREQUEST)], session)
        elif "SESSIONINFOV" in upper:
            cols = [_col("LSN", 496, 4)]
            reply(conn, one_row_result(cols, [rowcodec.integer(496, args.get("lsn", 77))]), session)
        elif upper.startswith("CHECK WORKLOAD END"):
            answer_text, maximum = args.get("workload", ["N", 0])
            cols = [_col("Answer", 448, 10), _col("Sessions", 496, 4)]
            reply(conn, one_row_result(cols, [rowcodec.chars(answer_text),
                                              rowcodec.integer(496, maximum)], 197), session)
        elif upper.startswith("BEGIN RAPIDPULL"):
            reply(conn, done(74), session)
        elif upper.startswith("END RAPIDPULL"):
            reply(conn, done(75), session)
        elif upper.startswith("SELECT"):
            reply(conn, described(export, True), session)
        else:
            reply(conn, done(), session)

    serve(conn, session, answer)


def data(conn, args):
    export = args["export"]
    logon_args = dict(args.get("logon", {}))
    logon_peer.logon(conn, logon_args)
    session = logon_args.get("session", 4321)
    index = args.get("data_index", 0)
    statements = export["statements"]
    served = {}  # no spool: requests served per statement
    tail = [wire.build_parcel(PCLENDSTATEMENT)] if export.get("end_statement", True) else []

    def rows_of(s, first, last):
        return [row_parcel(s, r) for r in range(first, last)]

    def answer(msg, text, start):
        raw = text.encode("utf-8", errors="surrogateescape")
        parcels = [p for p in msg["parcels"] if p["flavor"] == 1]
        if parcels:
            raw = bytes.fromhex(parcels[0]["body_hex"])
        if len(raw) == 4:
            (s,) = struct.unpack(">I", raw)
            b = None
        elif len(raw) == 8:
            s, b = struct.unpack(">II", raw)
        else:
            raise scenario.ScriptError("data session: block request of %d bytes" % len(raw))
        stmt = statements[s - 1]
        total = stmt.get("rows", 0)
        rule = export.get("block_error")
        if rule and rule.get("data_index", index) == index and rule.get("statement", s) == s and \
                rule.get("block", b) == b:
            reply(conn, [wire.failure_parcel(rule.get("code", 2646), rule.get("text", "Scripted"))], session)
            return
        fault = export.get("block_fault")
        if fault and fault.get("data_index", index) == index and fault.get("statement", s) == s and \
                fault.get("block", b) == b:
            kind = fault.get("kind", "silent")
            scenario.emit({"event": "broken", "conn": conn.index, "data_index": index, "what": kind})
            if kind == "close":
                scenario.step_close(conn, {})
                raise scenario.PeerClosed("closed by the peer")
            return
        if b is None:
            k = export.get("sessions", 1)
            chunk = export.get("chunk_rows", 3)
            nth = served.get(s, 0)
            served[s] = nth + 1
            c = nth * k + index
            first = c * chunk
            if first >= total:
                scenario.emit({"event": "finished", "conn": conn.index, "data_index": index,
                               "statement": s})
                reply(conn, [wire.failure_parcel(ERROR_FINISHED, "No more data for this session")],
                      session)
                return
            last = min(total, first + chunk)
        else:
            per = math.ceil(total / stmt.get("blocks", 1)) if total else 0
            first, last = min(total, (b - 1) * per), min(total, b * per)
        scenario.emit({"event": "block", "conn": conn.index, "data_index": index, "statement": s,
                       "block": b, "rows": last - first})
        reply(conn, [wire.success_parcel(statement=1, activity_count=last - first, activity_type=1)] +
              rows_of(s, first, last) + tail + [wire.build_parcel(PCLENDREQUEST)], session)

    serve(conn, session, answer)
