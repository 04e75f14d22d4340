#!/usr/bin/env python3
"""Result rows and column descriptions as the database server writes them.

The server's own encoders for the three metadata formats (data-info, prepare-info and
statement-info items, each big-endian) and for data rows (null-indicator bits, then one field per
column framed by its type), written from the data-type table. Values are made from plain Python
numbers, dates and texts with struct, int.to_bytes and decimal, never with driver code, together
with the text and host form a client must read back.

Run as a program it prints one JSON document of cases for the row and metadata tests:
    rowcodec.py cases
"""

import decimal
import json
import struct
import sys

decimal.getcontext().prec = 200

# The data-type table: code -> (name, length-prefix width, variable length, precision and scale).
TYPES = {
    400: ("BLOB", 8, True, False), 408: ("LOCATOR(BLOB)", 2, True, False),
    416: ("CLOB", 8, True, False), 424: ("LOCATOR(CLOB)", 2, True, False),
    448: ("VARCHAR", 2, True, False), 452: ("CHAR", 0, False, False),
    456: ("LONG VARCHAR", 2, True, False), 480: ("FLOAT", 0, False, False),
    484: ("DECIMAL", 0, False, True), 496: ("INTEGER", 0, False, False),
    500: ("SMALLINT", 0, False, False), 600: ("BIGINT", 0, False, False),
    604: ("NUMBER", 1, True, True), 688: ("VARBYTE", 2, True, False),
    692: ("BYTE", 0, False, False), 696: ("LONG VARBYTE", 2, True, False),
    748: ("DATE", 0, False, False), 752: ("DATE", 0, False, False),
    756: ("BYTEINT", 0, False, False), 760: ("TIME", 0, False, True),
    764: ("TIMESTAMP", 0, False, True), 768: ("TIME WITH TIME ZONE", 0, False, True),
    772: ("TIMESTAMP WITH TIME ZONE", 0, False, True), 776: ("INTERVAL YEAR", 0, False, False),
    780: ("INTERVAL YEAR TO MONTH", 0, False, False), 800: ("INTERVAL DAY TO SECOND", 0, False, True),
    824: ("INTERVAL SECOND", 0, False, True), 832: ("PERIOD(DATE)", 0, False, False),
    836: ("PERIOD(TIME)", 0, False, True), 840: ("PERIOD(TIME WITH TIME ZONE)", 0, False, True),
    844: ("PERIOD(TIMESTAMP)", 2, False, True),
    848: ("PERIOD(TIMESTAMP WITH TIME ZONE)", 2, False, True),
    852: ("XML", 8, True, False), 860: ("LOCATOR(XML)", 2, True, False),
    880: ("JSON", 8, True, False), 884: ("LOCATOR(JSON)", 2, True, False),
}
PERIODS = (832, 836, 840, 844, 848)
# Row field framing by code: the width of the length in front of the value; 0 = fixed width.
LOBS = (400, 416, 852, 880)
# Codes whose NULL keeps the column's scale; codes whose present value does.
NULL_SCALED = (484, 800, 812, 820, 824, 836, 840, 844, 848)
VALUE_SCALED = (484, 836, 840, 844, 848)


def field_prefix(code):
    if code in LOBS:
        return 8
    if code == 604:
        return 1
    return TYPES[code][1]


def decimal_width(p):
    for limit, width in ((2, 1), (4, 2), (9, 4), (18, 8)):
        if p <= limit:
            return width
    return 16


def minimal_bytes(n):
    k = n if n >= 0 else -n - 1
    return n.to_bytes(k.bit_length() // 8 + 1, "big", signed=True)


def scaled_text(unscaled, scale):
    """unscaled * 10^-scale in plain digits, with no zero in front of the period."""
    if scale < 0:
        return ("-" if unscaled < 0 else "") + str(abs(unscaled)) + "0" * -scale
    text = format(decimal.Decimal(unscaled).scaleb(-scale), "f")
    if text.startswith("0."):
        text = text[1:]
    elif text.startswith("-0."):
        text = "-" + text[2:]
    return text


def text(s):
    return struct.pack(">H", len(s.encode())) + s.encode()


# ---- Values: (body, text form, host form) ------------------------------------------------------

def host_text(s):
    return {"kind": "text", "value": s}


def integer(code, n):
    width = {496: 4, 500: 2, 600: 8, 756: 1}[code]
    kind = {496: "int32", 500: "int16", 600: "int64", 756: "int8"}[code]
    return n.to_bytes(width, "big", signed=True), str(n), {"kind": kind, "value": n}


def floating(x, shown):
    return struct.pack(">d", x), shown, {"kind": "float64", "value": x}


def dec(precision, scale, unscaled):
    body = unscaled.to_bytes(decimal_width(precision), "big", signed=True)
    return body, scaled_text(unscaled, scale), host_text(scaled_text(unscaled, scale))


def number(scale, unscaled):
    if unscaled == 0:
        return b"", "0", host_text("0")
    shown = scaled_text(unscaled, scale)
    return struct.pack(">h", scale) + minimal_bytes(unscaled), shown, host_text(shown)


def chars(s, width=None):
    body = s.encode()
    if width is not None:
        body = body.ljust(width, b" ")
    return body, body.decode(), host_text(body.decode())


def raw(data):
    return data, data.hex(), {"kind": "bytes", "hex": data.hex()}


def date_int(y, m, d):
    return struct.pack(">i", y * 10000 + m * 100 + d - 19000000)


def period_date(a, b):
    body = date_int(*a) + date_int(*b)
    shown = "%04d-%02d-%02d,%04d-%02d-%02d" % (a + b)
    return body, shown, host_text(shown)


def zone_bytes(sign, hours, minutes):
    return bytes([hours + 16 if sign > 0 else hours, minutes])


def zone_text(sign, hours, minutes):
    """As the zone bytes read back: a byte below 16 is minus that many hours, so a zone of minus
    zero hours shows as +00."""
    byte = zone_bytes(sign, hours, minutes)[0]
    return "%+03d:%02d" % (-byte if byte < 16 else byte - 16, minutes)


def binary_time(h, mi, s, us):
    return struct.pack(">iBB", s * 1000000 + us, h, mi)


def time_text(h, mi, s, us, fraction):
    return "%02d:%02d:%02d" % (h, mi, s) + (".%06d" % us if fraction else "")


def period_time(scale, a, b, zones=None):
    body, parts = b"", []
    for i, t in enumerate((a, b)):
        body += binary_time(*t)
        shown = time_text(*t, scale != 0)
        if zones:
            body += zone_bytes(*zones[i])
            shown += zone_text(*zones[i])
        parts.append(shown)
    return body, ",".join(parts), host_text(",".join(parts))


def period_timestamp(scale, a, b, zones=None):
    body, parts = b"", []
    for i, (y, mo, d, h, mi, s, us) in enumerate((a, b)):
        body += struct.pack(">ihBBBB", s * 1000000 + us, y, mo, d, h, mi)
        shown = "%04d-%02d-%02d " % (y, mo, d) + time_text(h, mi, s, us, scale != 0)
        if zones:
            body += zone_bytes(*zones[i])
            shown += zone_text(*zones[i])
        parts.append(shown)
    return body, ",".join(parts), host_text(",".join(parts))


# ---- Columns ------------------------------------------------------------------------------------

def column(name, code, byte_count, samples, precision=0, scale=0):
    return {"name": name, "code": code, "byte_count": byte_count, "precision": precision,
            "scale": scale, "samples": samples}


def all_types_columns():
    lob = b"\x00\x01binary large object\xff" * 3
    return [
        column("c_blob", 400, 65000, [raw(lob), raw(b""), raw(b"\x7f")]),
        column("c_blob_loc", 408, 40, [raw(bytes(range(20))), raw(b"\x01"), raw(b"\xfe" * 30)]),
        column("c_clob", 416, 65000, [chars("a character large object " * 3), chars(""),
                                        chars("\u00e9t\u00e9")]),
        column("c_clob_loc", 424, 40, [raw(b"\x0a" * 16), raw(b""), raw(b"\x00" * 33)]),
        column("c_varchar", 448, 32, [chars("Modesto"), chars(""), chars("x" * 32)]),
        column("c_char", 452, 10, [chars("ab", 10), chars("", 10), chars("0123456789", 10)]),
        column("c_longvarchar", 456, 64000, [chars("long " * 20), chars("z"), chars("")]),
        column("c_float", 480, 8, [floating(3.5, "3.5"), floating(1e6, "1e+06"),
                                   floating(-1e-05, "-1e-05")]),
        column("c_dec_2_1", 484, 1, [dec(2, 1, -15), dec(2, 1, 0), dec(2, 1, 99)], 2, 1),
        column("c_dec_9_3", 484, 4, [dec(9, 3, 123456789), dec(9, 3, -5), dec(9, 3, 7)], 9, 3),
        column("c_dec_18_2", 484, 8, [dec(18, 2, 12345), dec(18, 2, -(10 ** 17)),
                                      dec(18, 2, 5)], 18, 2),
        column("c_dec_38_4", 484, 16, [dec(38, 4, 10 ** 37 + 1), dec(38, 4, -(10 ** 20)),
                                       dec(38, 4, 0)], 38, 4),
        column("c_integer", 496, 4, [integer(496, -2147483648), integer(496, 7),
                                     integer(496, 2147483647)]),
        column("c_smallint", 500, 2, [integer(500, -32768), integer(500, 300),
                                      integer(500, 0)]),
        column("c_bigint", 600, 8, [integer(600, -(2 ** 63)), integer(600, 2 ** 40),
                                    integer(600, -1)]),
        column("c_number", 604, 18, [number(2, 12345), number(0, 0), number(-3, 7)], 40, 0),
        column("c_varbyte", 688, 100, [raw(b"\x00\xab"), raw(b""), raw(bytes(range(100)))]),
        column("c_byte", 692, 16, [raw(bytes(range(16))), raw(b"\xff" * 16), raw(b"\x00" * 16)]),
        column("c_longvarbyte", 696, 64000, [raw(b"\x10" * 300), raw(b"\x01"), raw(b"")]),
        column("c_date_text", 748, 10, [chars("2020-03-15"), chars("1900-01-01"),
                                        chars("9999-12-31")]),
        column("c_date", 752, 4, [(date_int(2020, 3, 15), "2020-03-15", host_text("2020-03-15")),
                                  (date_int(1899, 12, 31), "1899-12-31", host_text("1899-12-31")),
                                  (date_int(1, 1, 1), "0001-01-01", host_text("0001-01-01"))]),
        column("c_byteint", 756, 1, [integer(756, -128), integer(756, 127), integer(756, 0)]),
        column("c_time", 760, 15, [chars("10:11:12.123456"), chars("00:00:00.000000"),
                                   chars("23:59:59.999999")], 0, 6),
        column("c_timestamp", 764, 26, [chars("2024-02-29 10:11:12.123456"),
                                        chars("0001-01-01 00:00:00.000000"),
                                        chars("9999-12-31 23:59:59.999999")], 0, 6),
        column("c_time_tz", 768, 14, [chars("10:11:12+05:30"), chars("00:00:00-08:00"),
                                      chars("23:59:59+00:00")]),
        column("c_timestamp_tz", 772, 25, [chars("2024-02-29 10:11:12+05:30"),
                                           chars("2000-01-01 00:00:00-00:30"),
                                           chars("1999-12-31 23:59:59+14:00")]),
        column("c_interval_year", 776, 3, [chars(" 12"), chars("-99"), chars("  0")]),
        column("c_interval_ym", 780, 6, [chars(" 12-11"), chars("-99-00"), chars("  0-01")]),
        column("c_interval_ds", 800, 19, [chars(" 5 10:11:12.123456"[:19].rjust(19)),
                                          chars("-9 00:00:00.000001".rjust(19)),
                                          chars("99 23:59:59.999999".rjust(19))], 2, 6),
        column("c_interval_s", 824, 9, [chars("  5.12345"), chars("-99.00001"),
                                        chars("  0.00000")], 2, 5),
        column("c_period_date", 832, 8, [period_date((2020, 1, 1), (2020, 12, 31)),
                                         period_date((1, 1, 1), (9999, 12, 31)),
                                         period_date((1970, 6, 15), (1970, 6, 16))]),
        column("c_period_time", 836, 12, [period_time(2, (10, 0, 0, 500000), (11, 30, 59, 0)),
                                          period_time(2, (0, 0, 0, 0), (23, 59, 59, 990000)),
                                          period_time(2, (1, 2, 3, 40000), (4, 5, 6, 0))], 0, 2),
        column("c_period_time0", 836, 12, [period_time(0, (10, 0, 0, 500000), (11, 30, 59, 0)),
                                           period_time(0, (0, 0, 0, 0), (23, 59, 59, 0)),
                                           period_time(0, (1, 2, 3, 0), (4, 5, 6, 0))]),
        column("c_period_time_tz", 840, 16,
               [period_time(6, (10, 0, 0, 1), (11, 0, 0, 2), ((1, 5, 30), (-1, 5, 30))),
                period_time(6, (0, 0, 0, 0), (1, 0, 0, 0), ((-1, 0, 30), (1, 14, 0))),
                period_time(6, (2, 2, 2, 2), (3, 3, 3, 3), ((1, 0, 0), (-1, 12, 0)))], 0, 6),
        column("c_period_ts", 844, 20,
               [period_timestamp(6, (2020, 2, 29, 1, 2, 3, 4), (2021, 3, 1, 5, 6, 7, 8)),
                period_timestamp(6, (1, 1, 1, 0, 0, 0, 0), (9999, 12, 31, 23, 59, 59, 999999)),
                period_timestamp(6, (1970, 1, 1, 0, 0, 0, 0), (1970, 1, 2, 0, 0, 0, 0))], 0, 6),
        column("c_period_ts_tz", 848, 24,
               [period_timestamp(3, (2020, 2, 29, 1, 2, 3, 4000), (2021, 3, 1, 5, 6, 7, 8000),
                                 ((1, 1, 0), (-1, 10, 0))),
                period_timestamp(3, (2000, 1, 1, 0, 0, 0, 0), (2000, 1, 1, 0, 0, 1, 0),
                                 ((-1, 0, 45), (1, 0, 0))),
                period_timestamp(3, (1999, 1, 1, 0, 0, 0, 0), (1999, 1, 1, 0, 0, 0, 0),
                                 ((1, 5, 0), (1, 5, 0)))], 0, 3),
        column("c_xml", 852, 65000, [chars("<a>x</a>"), chars(""), chars("<b/>" * 20)]),
        column("c_xml_loc", 860, 40, [raw(b"\x33" * 12), raw(b""), raw(b"\x44")]),
        column("c_json", 880, 65000, [chars('{"a":1}'), chars("[]"), chars("")]),
        column("c_json_loc", 884, 40, [raw(b"\x55" * 12), raw(b"\x66"), raw(b"")]),
    ]


def metadata_of(col, fmt):
    """What a client must read of the column in one format. Data-info and prepare-info carry
    precision only for DECIMAL and scale only for DECIMAL and the PERIOD types; only
    statement-info carries names, nullability and the precision-and-scale flag."""
    code = col["code"]
    name, _, variable, prec_scale = TYPES[code]
    full = fmt == "stmtinfo"
    m = {"RawDataType": code + 1, "CookedDataType": code, "TypeName": name,
         "ByteCount": col["byte_count"],
         "Precision": col["precision"] if full or code == 484 else 0,
         "Scale": col["scale"] if full or code == 484 or code in PERIODS else 0,
         "Nullable": full, "Name": "" if fmt.startswith("datainfo") else col["name"],
         "variable": variable, "prec_scale": prec_scale and full}
    if fmt == "prepinfox":
        m["ServerCharsetCode"] = 191
    if full:
        m.update({"DatabaseName": "db1", "ObjectName": "alltypes", "Title": col["name"].upper(),
                  "Searchable": True})
    return m


# ---- Metadata encoders --------------------------------------------------------------------------

def length_field(col, wide):
    code = col["code"]
    if code == 484:
        first, second = col["precision"], col["scale"]
    elif code in PERIODS:
        first, second = col["byte_count"], col["scale"]
    else:
        return struct.pack(">Q" if wide else ">H", col["byte_count"])
    if wide:
        return bytes([0, 0, 0, first, 0, 0, 0, second])
    return bytes([first, second])


def data_info(cols, wide=False, raw_codes=None):
    body = struct.pack(">I" if wide else ">H", len(cols))
    for i, col in enumerate(cols):
        code = raw_codes[i] if raw_codes else col["code"] + 1
        body += struct.pack(">H", code) + length_field(col, wide)
    return body


def prep_info(cols, wide=False, summary_count=0, raw_codes=None):
    body = b"\x00" * 8 + struct.pack(">HH", summary_count, len(cols))
    for i, col in enumerate(cols):
        code = raw_codes[i] if raw_codes else col["code"] + 1
        body += struct.pack(">H", code) + length_field(col, wide)
        if wide:
            body += bytes([191, 0x80 if col.get("case_sensitive") else 0])
        body += text(col["name"]) + text(col.get("format", "X(10)")) + text(col.get("title", ""))
    return body


def yn(flag):
    return b"Y" if flag else b"N"


def full_item(f, tail="arrays"):
    """A layout-1 body from a dict of fields; tail says how far past field 31 it runs."""
    body = (text(f.get("database", "")) + text(f.get("object", "")) + text(f.get("name", "")) +
            struct.pack(">H", f.get("position", 0)) + text(f.get("as_clause", "")) +
            text(f.get("title", "")) + text(f.get("format", "")) + text(f.get("default", "")) +
            yn(f.get("identity")) + yn(f.get("definitely_writable")) + yn(f.get("nullable")) +
            yn(f.get("may_be_null")) + yn(f.get("searchable")) + yn(f.get("writable")) +
            struct.pack(">HH", f["raw"], f.get("udt_kind", 0)) + text(f.get("udt_name", "")) +
            text(f.get("misc", "")) +
            struct.pack(">QHHHBQ", f.get("byte_count", 0), f.get("precision", 0),
                        f.get("interval_digits", 0), f.get("scale", 0), f.get("charset", 0),
                        f.get("max_chars", 0)) +
            yn(f.get("case_sensitive")) + yn(f.get("signed")) + yn(f.get("key")) +
            yn(f.get("unique")) + yn(f.get("expression")) + yn(f.get("sortable")) +
            bytes([f.get("sp_direction", 0)]))
    if tail == "none":
        return body
    body += (struct.pack(">HB", f.get("struct_depth", 0), f.get("temporal", 0)) +
             text(f.get("attribute", "")) + struct.pack(">H", f.get("server_type", 0)))
    if tail == "struct":
        return body
    maxes, lows = f.get("max_cardinalities", []), f.get("lower_bounds", [])
    body += struct.pack(">H", len(maxes))
    body += b"".join(struct.pack(">I", n) for n in maxes)
    body += b"".join(struct.pack(">I", n) for n in lows)
    if tail == "catalog":
        body += text(f.get("catalog", ""))
    return body


def limited_item(f):
    return struct.pack(">HQHHH", f["raw"], f.get("byte_count", 0), f.get("precision", 0),
                       f.get("interval_digits", 0), f.get("scale", 0))


def item(layout, content, body):
    return struct.pack(">HHH", layout, content, len(body)) + body


def full_fields_of(col):
    return {"name": col["name"], "raw": col["code"] + 1, "byte_count": col["byte_count"],
            "precision": col["precision"], "scale": col["scale"], "nullable": True,
            "database": "db1", "object": "alltypes", "title": col["name"].upper(),
            "format": "X(%d)" % min(col["byte_count"], 99), "searchable": True}


def statement_info(cols):
    return b"".join(item(1, 2, full_item(full_fields_of(c))) for c in cols)


# ---- Rows ---------------------------------------------------------------------------------------

def row(cols, values):
    """values[i] is a sample (body, text, host) or None for NULL."""
    bits = bytearray((len(cols) - 1) // 8 + 1 if cols else 1)
    fields = b""
    for i, (col, value) in enumerate(zip(cols, values)):
        prefix = field_prefix(col["code"])
        if value is None:
            bits[i // 8] |= 0x80 >> (i % 8)
            fields += b"\x00" * (prefix if prefix else col["byte_count"])
            continue
        body = value[0]
        if prefix == 0 and len(body) != col["byte_count"]:
            raise ValueError("%s: %d bytes for a field of %d" % (col["name"], len(body),
                                                                 col["byte_count"]))
        if prefix:
            fields += len(body).to_bytes(prefix, "big")
        fields += body
    return bytes(bits) + fields


def expected_value(col, value):
    code = col["code"]
    # The scale comes from the metadata; the short formats carry none for intervals.
    short_scale = metadata_of(col, "datainfo")["Scale"]
    if value is None:
        return {"present": False, "code": code, "text": "NULL", "host": {"kind": "null"},
                "scale": col["scale"] if code in NULL_SCALED else 0,
                "scale_short": short_scale if code in NULL_SCALED else 0,
                "byte_count": col["byte_count"] if TYPES[code][1] == 0 else 0}
    body, shown, host = value
    scale = col["scale"] if code in VALUE_SCALED else 0
    return {"present": True, "code": code, "text": shown, "host": host, "body": body.hex(),
            "scale": scale, "scale_short": scale, "byte_count": 0}


def all_types_case():
    cols = all_types_columns()
    rows = []
    for r in range(4):
        values = [None if (r + j) % 4 == 3 else c["samples"][(r + j) % 3]
                  for j, c in enumerate(cols)]
        rows.append({"hex": row(cols, values).hex(),
                     "values": [expected_value(c, v) for c, v in zip(cols, values)]})
    return {
        "columns": {fmt: [metadata_of(c, fmt) for c in cols]
                    for fmt in ("datainfo", "datainfox", "prepinfo", "prepinfox", "stmtinfo")},
        "parcels": {
            "datainfo": data_info(cols).hex(),
            "datainfox": data_info(cols, wide=True).hex(),
            "prepinfo": prep_info(cols).hex(),
            "prepinfox": prep_info(cols, wide=True).hex(),
            "stmtinfo": statement_info(cols).hex(),
        },
        "rows": rows,
    }


def small_row_case():
    """A short row of a few columns, one of them NULL, for rows split at every byte."""
    by_name = {c["name"]: c for c in all_types_columns()}
    cols = [by_name[n] for n in ("c_integer", "c_varchar", "c_dec_18_2", "c_bigint", "c_char",
                                 "c_date")]
    values = [cols[0]["samples"][0], cols[1]["samples"][0], None, cols[3]["samples"][1],
              cols[4]["samples"][0], cols[5]["samples"][0]]
    return {"datainfo": data_info(cols).hex(), "hex": row(cols, values).hex(),
            "values": [expected_value(c, v) for c, v in zip(cols, values)]}


def wide_lengths_case():
    """Lengths beyond what the short formats carry, in the wide data-info and prepare-info."""
    cols = [column("big_blob", 400, 2097152, []), column("v", 448, 64000, []),
            column("d", 484, 16, [], 38, 10)]
    return {"datainfox": data_info(cols, wide=True).hex(),
            "prepinfox": prep_info(cols, wide=True).hex(),
            "columns": [metadata_of(c, "datainfox") for c in cols]}


def statement_info_cases():
    """Named statement-info bodies with what the client keeps of them."""
    cases = []

    def case(name, body, columns, params, names, vsd=False, local_catalog=False,
             column_name=False):
        cases.append({"name": name, "hex": body.hex(), "columns": columns, "params": params,
                      "names": names, "vsd": vsd, "local_catalog": local_catalog,
                      "column_name": column_name})

    total = {"raw": 497, "title": "Total", "byte_count": 4, "nullable": True}
    case("title names a column without names", item(1, 2, full_item(total)),
         [{"CookedDataType": 496, "Title": "Total", "Nullable": True, "TypeName": "INTEGER"}],
         None, ["Total"])
    case("column_name keeps the empty column name", item(1, 2, full_item(total)),
         [{"Title": "Total"}], None, [""], column_name=True)
    named = {"raw": 449, "name": "c", "as_clause": "alias", "byte_count": 20}
    case("an AS clause names the column", item(1, 2, full_item(named)),
         [{"Name": "c", "AsClauseName": "alias", "ByteCount": 20}], None, ["alias"])
    marker = {"raw": 485, "precision": 18, "scale": 2, "byte_count": 8}
    case("parameter markers fill only the parameters",
         item(1, 1, full_item(marker)) + item(2, 1, limited_item({"raw": 449, "byte_count": 9})),
         None, [{"CookedDataType": 484, "Precision": 18, "Scale": 2, "TypeName": "DECIMAL"},
                {"CookedDataType": 448, "ByteCount": 9, "TypeName": "VARCHAR"}], [])
    case("IN parameters of a call are not columns",
         item(1, 5, full_item({"raw": 1404, "name": "p_in"})) +
         item(1, 5, full_item({"raw": 1405, "name": "p_inout"})),
         [{"RawDataType": 1405, "CookedDataType": 904, "Name": "p_inout"}], None, ["p_inout"])
    case("no fields after the required ones",
         item(1, 2, full_item({"raw": 449, "name": "short", "byte_count": 5}, tail="none")),
         [{"Name": "short", "StructDepth": 0, "Temporal": 0, "AttributeName": "",
           "ServerDataType": 0, "ArrayNumberOfDimensions": 0, "ArrayMaxCardinalities": None,
           "ArrayLowerBounds": None, "CatalogName": ""}], None, ["short"])
    full = {"raw": 1009, "name": "arr", "struct_depth": 2, "temporal": 3, "attribute": "attr",
            "server_type": 448, "max_cardinalities": [10, 20], "lower_bounds": [1, 0],
            "catalog": "cat1", "byte_count": 50}
    case("struct, array and catalog fields", item(1, 2, full_item(full, tail="catalog")),
         [{"RawDataType": 1009, "CookedDataType": 508, "StructDepth": 2, "Temporal": 3,
           "AttributeName": "attr", "ServerDataType": 448, "ArrayNumberOfDimensions": 2,
           "ArrayMaxCardinalities": [10, 20], "ArrayLowerBounds": [1, 0],
           "CatalogName": "cat1", "TypeName": "VARCHAR"}], None, ["arr"], vsd=True)
    case("the catalog name is read only with VSD support",
         item(1, 2, full_item(full, tail="catalog")), [{"CatalogName": ""}], None, ["arr"])
    local = dict(full, catalog="qj_Local")
    case("the local catalog is hidden", item(1, 2, full_item(local, tail="catalog")),
         [{"CatalogName": ""}], None, ["arr"], vsd=True)
    case("the local catalog is kept when asked for", item(1, 2, full_item(local, tail="catalog")),
         [{"CatalogName": "qj_Local"}], None, ["arr"], vsd=True, local_catalog=True)
    number = {"raw": 605, "name": "n", "precision": 128, "scale": 128, "byte_count": 18}
    case("NUMBER without precision and scale", item(1, 2, full_item(number)),
         [{"CookedDataType": 604, "Precision": 40, "Scale": 0, "TypeName": "NUMBER"}], None,
         ["n"])
    case("statistics, estimates and the end of the list are dropped",
         item(3, 2, b"\x01\x02") + item(1, 7, full_item({"raw": 497, "name": "est"})) +
         item(4, 0, b"") + item(2, 2, limited_item({"raw": 501, "byte_count": 2})),
         [{"CookedDataType": 500, "ByteCount": 2, "TypeName": "SMALLINT"}], None, [""])
    case("no items", b"", None, None, [])
    return cases


def main():
    if sys.argv[1:] != ["cases"]:
        sys.exit("usage: rowcodec.py cases")
    print(json.dumps({"all_types": all_types_case(), "wide_lengths": wide_lengths_case(),
                      "small_row": small_row_case(),
                      "statement_info": statement_info_cases()}))


if __name__ == "__main__":
    main()
