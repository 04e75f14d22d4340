"""A small demo database behind the protocol test server, for scripts/demo.

    kvserver.py --demo

Every connection logs on as user "guest" with password "please" (logon_peer.py does the logon),
then gets answers to its requests until it logs off. The database holds one table, PLANETS, and
understands one form of request on it:

    SELECT <columns or *> FROM planets [WHERE <column> <op> ?] [ORDER BY <column> [ASC|DESC]]

with <op> one of = <> < <= > >=, the ? bound to one parameter value. Anything else is answered
with a failure that says what the demo understands. The result describes its columns with
statement-information items and sends every row at once, ended by the end of the statement and
of the request, so a client never needs to ask for more.
"""

import decimal
import re

import logon_peer
import rowcodec
import wire

USER = "guest"
PASSWORD = "please"

KIND_START = wire.KIND_BY_NAME["Start"]
KIND_LOGOFF = wire.KIND_BY_NAME["Logoff"]
PCLRECORD = 10
PCLENDSTATEMENT = 11
PCLENDREQUEST = 12
PCLSTATEMENTINFO = 169
PCLSTATEMENTINFOEND = 170
ACTIVITY_SELECT = 1

# The sample table: (name, type code, byte count, precision, scale), then the rows. DATE values
# are (year, month, day); None is NULL (the planets known since antiquity have no discovery date).
PLANETS_COLUMNS = [
    ("name", 448, 20, 0, 0),          # VARCHAR(20)
    ("moons", 496, 4, 0, 0),          # INTEGER
    ("radius_km", 484, 4, 7, 1),      # DECIMAL(7,1)
    ("discovered", 752, 4, 0, 0),     # DATE
]
PLANETS_ROWS = [
    ("Mercury", 0, decimal.Decimal("2439.7"), None),
    ("Venus", 0, decimal.Decimal("6051.8"), None),
    ("Earth", 1, decimal.Decimal("6371.0"), None),
    ("Mars", 2, decimal.Decimal("3389.5"), None),
    ("Jupiter", 95, decimal.Decimal("69911.0"), None),
    ("Saturn", 146, decimal.Decimal("58232.0"), None),
    ("Uranus", 28, decimal.Decimal("25362.0"), (1781, 3, 13)),
    ("Neptune", 16, decimal.Decimal("24622.0"), (1846, 9, 23)),
]
TABLES = {"planets": (PLANETS_COLUMNS, PLANETS_ROWS)}

SELECT = re.compile(
    r"\s*SELECT\s+(?P<columns>\*|\w+(?:\s*,\s*\w+)*)\s+FROM\s+(?P<table>\w+)"
    r"(?:\s+WHERE\s+(?P<where>\w+)\s*(?P<op><>|<=|>=|=|<|>)\s*\?)?"
    r"(?:\s+ORDER\s+BY\s+(?P<order>\w+)(?:\s+(?P<direction>ASC|DESC))?)?\s*;?\s*$",
    re.IGNORECASE | re.DOTALL)
USAGE = ("The demo database understands SELECT <columns or *> FROM planets "
         "[WHERE <column> <op> ?] [ORDER BY <column> [ASC|DESC]]")
OPERATORS = {"=": lambda a, b: a == b, "<>": lambda a, b: a != b, "<": lambda a, b: a < b,
             "<=": lambda a, b: a <= b, ">": lambda a, b: a > b, ">=": lambda a, b: a >= b}


class Refused(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code
        self.text = text


def session(conn, args):
    """The `call` step of one demo connection: the logon, then requests until the peer leaves."""
    logon_peer.logon(conn, {"user": USER, "password": PASSWORD})
    while True:
        msg = conn.recv_message("request")
        if msg.get("wrapped"):
            reply(conn, msg.get("kind", KIND_START),
                  [wire.failure_parcel(3000, "The demo database takes no protected requests.")])
        elif msg["kind"] == KIND_LOGOFF:
            reply(conn, KIND_LOGOFF, [wire.success_parcel()])
        elif msg["kind"] == KIND_START:
            reply(conn, KIND_START, answer(msg.get("start", {})))
        else:
            reply(conn, msg["kind"], [wire.failure_parcel(
                3000, "The demo database has no answer to a %s message." % msg["kind_name"])])


def reply(conn, kind, parcels):
    conn.send_bytes(wire.build_message(wire.CLASS_RESPONSE, kind, parcels,
                                       session=conn.last.get("session", 0),
                                       nonce=conn.last.get("nonce", 0),
                                       request=conn.last.get("request", 0)), label="answer")


def answer(start):
    text = (start.get("text") or "").strip()
    if not text or text.startswith("--"):
        # A comment alone (the driver's ping is one): nothing to run.
        return [wire.success_parcel(), wire.build_parcel(PCLENDREQUEST)]
    try:
        columns, rows = run_select(text, start.get("rows") or [])
    except Refused as e:
        return [wire.failure_parcel(e.code, e.text)]
    parcels = [wire.success_parcel(activity_count=len(rows), field_count=len(columns),
                                   activity_type=ACTIVITY_SELECT),
               wire.build_parcel(PCLSTATEMENTINFO, statement_info(columns)),
               wire.build_parcel(PCLSTATEMENTINFOEND)]
    cols = [rowcodec.column(name, code, byte_count, [], precision, scale)
            for name, code, byte_count, precision, scale in columns]
    for values in rows:
        parcels.append(wire.build_parcel(PCLRECORD, rowcodec.row(cols, [
            None if v is None else (field_body(c, v),) for c, v in zip(columns, values)])))
    parcels += [wire.build_parcel(PCLENDSTATEMENT), wire.build_parcel(PCLENDREQUEST)]
    return parcels


def run_select(text, bound_rows):
    m = SELECT.match(text)
    if not m:
        raise Refused(3706, "Syntax error: " + USAGE + ".")
    table = m.group("table").lower()
    if table not in TABLES:
        raise Refused(3807, "Object '%s' does not exist." % m.group("table"))
    all_columns, all_rows = TABLES[table]
    names = [c[0] for c in all_columns]

    def index_of(name):
        if name.lower() not in names:
            raise Refused(3810, "Column '%s' does not exist." % name)
        return names.index(name.lower())

    wanted = (list(range(len(names))) if m.group("columns") == "*" else
              [index_of(n.strip()) for n in m.group("columns").split(",")])
    rows = list(all_rows)
    parameters = bound_rows[0] if bound_rows else []
    if m.group("where"):
        if len(bound_rows) != 1 or len(parameters) != 1:
            raise Refused(3939, "The request has one parameter marker; bind exactly one value.")
        i = index_of(m.group("where"))
        wanted_value = comparable(all_columns[i], parameters[0])
        test = OPERATORS[m.group("op")]
        rows = [r for r in rows if r[i] is not None and wanted_value is not None and
                test(sortable(all_columns[i], r[i]), wanted_value)]
    elif parameters:
        raise Refused(3939, "The request has no parameter marker; bind no values.")
    if m.group("order"):
        i = index_of(m.group("order"))
        descending = (m.group("direction") or "").upper() == "DESC"
        # NULLs sort first, as the database sorts them, and last when descending.
        rows.sort(key=lambda r: (r[i] is not None, sortable(all_columns[i], r[i])
                                 if r[i] is not None else 0), reverse=descending)
    return [all_columns[i] for i in wanted], [[r[i] for i in wanted] for r in rows]


def sortable(column, value):
    if column[1] == 752:
        return "%04d-%02d-%02d" % value
    return value


def comparable(column, bound):
    """The bound value (as the request's data row carried it) in the column's terms."""
    if bound is None:
        return None
    numeric = column[1] in (484, 496)
    if isinstance(bound, dict):  # a DECIMAL: unscaled digits and scale
        bound = decimal.Decimal(bound["unscaled"]).scaleb(-bound["scale"])
    if numeric:
        try:
            return decimal.Decimal(str(bound)) if not isinstance(bound, int) else bound
        except decimal.InvalidOperation:
            raise Refused(3535, "A character string failed conversion to a numeric value.")
    return str(bound)


def field_body(column, value):
    _, code, byte_count, precision, scale = column
    if code == 448:
        return value.encode("utf-8")
    if code == 496:
        return value.to_bytes(4, "big", signed=True)
    if code == 484:
        unscaled = int(value.scaleb(scale))
        return unscaled.to_bytes(rowcodec.decimal_width(precision), "big", signed=True)
    if code == 752:
        return rowcodec.date_int(*value)
    raise ValueError("no encoder for type %d" % code)


def statement_info(columns):
    items = b""
    for name, code, byte_count, precision, scale in columns:
        fields = {"name": name, "raw": code + 1, "byte_count": byte_count,
                  "precision": precision, "scale": scale, "nullable": True, "may_be_null": True,
                  "database": "demo", "object": "planets", "title": name,
                  "searchable": True, "signed": code in (484, 496)}
        items += rowcodec.item(1, 2, rowcodec.full_item(fields))
    return items


def scenario_plan():
    """The scenario that kvserver runs in demo mode: every connection is a demo session."""
    return {"connections": [{"steps": [{"call": {"module": "demo_db", "function": "session"}}]}],
            "repeat_last": True}

