"""The database of the end-to-end fetch benchmark (scripts/bench-fetch): one table, BENCH, of
nine columns whose rows are those of the libpq comparison table, for row n = 1 .. ROWS:

    id INTEGER n, first_name VARCHAR 'Adam', last_name VARCHAR 'Smith <n>', gender VARCHAR 'male',
    birth_date DATE 1950-01-01 + n % 20000 days, n1 INTEGER n % 100, n2 INTEGER (n * 37) % 100000,
    created_at TIMESTAMP WITH TIME ZONE 2020-01-01 00:00:00+00:00 + n seconds,
    amount DECIMAL(12,2) ((n * 13) % 1000000) / 100

Every connection logs on as "guest"/"please" (logon_peer.py), then answers "SELECT * FROM bench"
until it logs off. The rows go out the way the database sends a large result: the Start reply
holds the first piece, and each Continue request gets the next one, about RESPONSE_BYTES each,
the last ending the statement and the request. The pieces are encoded once per process (the
first request waits for that), so serving them costs the server next to nothing and it stays off
the client's critical path. args: {"rows": N} (default 1000000).
"""

import datetime
import struct

import demo_db
import logon_peer
import wire

from demo_db import (ACTIVITY_SELECT, KIND_LOGOFF, KIND_START, PCLENDREQUEST, PCLENDSTATEMENT,
                     PCLRECORD, PCLSTATEMENTINFO, PCLSTATEMENTINFOEND)

KIND_CONTINUE = wire.KIND_BY_NAME["Continue"]
RESPONSE_BYTES = 1000000

COLUMNS = [
    ("id", 496, 4, 0, 0),                  # INTEGER
    ("first_name", 448, 32, 0, 0),         # VARCHAR(32)
    ("last_name", 448, 32, 0, 0),
    ("gender", 448, 32, 0, 0),
    ("birth_date", 752, 4, 0, 0),          # DATE
    ("n1", 496, 4, 0, 0),
    ("n2", 496, 4, 0, 0),
    ("created_at", 772, 25, 0, 0),         # TIMESTAMP(0) WITH TIME ZONE
    ("amount", 484, 8, 12, 2),             # DECIMAL(12,2)
]

_pieces = {}


def pieces(rows):
    """The row parcels of the table in pieces of about RESPONSE_BYTES, made once per row count."""
    if rows in _pieces:
        return _pieces[rows]
    birth0 = datetime.date(1950, 1, 1).toordinal()
    created0 = datetime.date(2020, 1, 1).toordinal()
    from_ordinal = datetime.date.fromordinal
    head = struct.Struct(">HH")
    ints = struct.Struct(">i")
    out, piece, size = [], [], 0
    for n in range(1, rows + 1):
        b = from_ordinal(birth0 + n % 20000)
        days, secs = divmod(n, 86400)
        c = from_ordinal(created0 + days)
        last = b"Smith %d" % n
        stamp = b"%04d-%02d-%02d %02d:%02d:%02d+00:00" % (
            c.year, c.month, c.day, secs // 3600, secs // 60 % 60, secs % 60)
        date = b.year * 10000 + b.month * 100 + b.day - 19000000
        body = b"".join((
            b"\x00\x00", ints.pack(n), b"\x00\x04Adam", struct.pack(">H", len(last)), last,
            b"\x00\x04male", ints.pack(date), ints.pack(n % 100), ints.pack(n * 37 % 100000),
            stamp, struct.pack(">q", n * 13 % 1000000)))
        parcel = head.pack(PCLRECORD, len(body) + 4) + body
        piece.append(parcel)
        size += len(parcel)
        if size >= RESPONSE_BYTES:
            out.append(b"".join(piece))
            piece, size = [], 0
    out.append(b"".join(piece))
    _pieces[rows] = out
    return out


def session(conn, args):
    """The `call` step of one connection: the logon, then requests until the peer leaves."""
    rows = int(args.get("rows", 1000000))
    logon_peer.logon(conn, {"user": demo_db.USER, "password": demo_db.PASSWORD})
    todo = []  # the pieces of the running request not yet sent
    while True:
        msg = conn.recv_message("request", timeout_ms=600000, quiet=True)
        kind = msg.get("kind")
        if msg.get("wrapped"):
            reply(conn, kind or KIND_START, [wire.failure_parcel(3000, "No protected requests here.")])
        elif kind == KIND_LOGOFF:
            reply(conn, KIND_LOGOFF, [wire.success_parcel()])
        elif kind == KIND_START:
            text = (msg.get("start", {}).get("text") or "").strip()
            if not text or text.startswith("--"):
                reply(conn, KIND_START, [wire.success_parcel(), wire.build_parcel(PCLENDREQUEST)])
                continue
            if text.rstrip(";").strip().upper() != "SELECT * FROM BENCH":
                reply(conn, KIND_START, [wire.failure_parcel(3706, "Only SELECT * FROM bench.")])
                continue
            todo = list(pieces(rows))
            head = [wire.success_parcel(activity_count=rows, field_count=len(COLUMNS),
                                        activity_type=ACTIVITY_SELECT),
                    wire.build_parcel(PCLSTATEMENTINFO, demo_db.statement_info(COLUMNS)),
                    wire.build_parcel(PCLSTATEMENTINFOEND)]
            reply(conn, KIND_START, head + next_piece(todo))
        elif kind == KIND_CONTINUE and todo:
            reply(conn, KIND_CONTINUE, next_piece(todo))
        else:
            reply(conn, kind, [wire.failure_parcel(3000, "No answer to this message.")])


def next_piece(todo):
    parcels = [todo.pop(0)]
    if not todo:
        parcels += [wire.build_parcel(PCLENDSTATEMENT), wire.build_parcel(PCLENDREQUEST)]
    return parcels


def reply(conn, kind, parcels):
    conn.send_bytes(wire.build_message(wire.CLASS_RESPONSE, kind, parcels,
                                       session=conn.last.get("session", 0),
                                       nonce=conn.last.get("nonce", 0),
                                       request=conn.last.get("request", 0)), quiet=True)


def scenario_plan(rows):
    return {"connections": [{"steps": [{"call": {"module": "bench_db", "function": "session",
                                                 "args": {"rows": rows}}}]}],
            "repeat_last": True}
