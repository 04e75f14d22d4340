#!/usr/bin/env python3
"""Responses for the CSV export tests, and the files a client must write from them.

Each case holds the parcels of the server's reply (the scenario's parcel objects: outcome
parcels by builder, the rest as hex from rowcodec.py's encoders) and, per file the client is to
write, the records as Python's csv module reads them back: the header of column names, then one
list of field texts per row. The field texts come from the values' host forms: texts as they are,
integers in decimal, floats as the shortest exponent form that reads back as the same number.

    export_cases.py          prints one JSON document of cases
"""

import decimal
import json
import sys

import rowcodec

# Columns whose values a CSV file cannot hold (byte values) or that are fetched through a
# locator: the two-statement case leaves them out.
BYTE_CODES = (400, 408, 688, 692, 696)
LOCATOR_CODES = (424, 860, 884)


def exponent_text(x):
    """The shortest decimal that reads back as x, in exponent form with at least two exponent
    digits: 1.5e+00, 1e+06, -1e-05."""
    if x != x:
        return "NaN"
    if x in (float("inf"), float("-inf")):
        return "+Inf" if x > 0 else "-Inf"
    d = decimal.Decimal(repr(x))
    sign = "-" if d.is_signed() else ""
    if d.is_zero():
        return sign + "0e+00"
    _, digits, exponent = d.normalize().as_tuple()
    e = exponent + len(digits) - 1
    mantissa = str(digits[0])
    if len(digits) > 1:
        mantissa += "." + "".join(str(n) for n in digits[1:])
    return "%s%se%s%02d" % (sign, mantissa, "+" if e >= 0 else "-", abs(e))


def field_text(value):
    """What Python's csv module reads back for a value: NULL and empty texts alike read as ''."""
    if value is None:
        return ""
    host = value[2]
    kind = host["kind"]
    if kind == "text":
        return host["value"]
    if kind == "float64":
        return exponent_text(host["value"])
    if kind.startswith("int"):
        return str(host["value"])
    raise ValueError("no CSV text for a host value of kind %s" % kind)


def record(cols, values):
    # A one-field record whose value is NULL is a blank line, which csv reads as no fields.
    if len(cols) == 1 and values[0] is None:
        return []
    return [field_text(v) for v in values]


def success(statement, activity_type, count):
    return {"success": {"statement": statement, "activity_type": activity_type,
                        "activity_count": count}}


def parcel(flavor, data=b""):
    return {"flavor": flavor, "hex": data.hex()}


def select_bundle(statement, cols, rows):
    """A statement's bundle: success, statement information, rows, end of statement."""
    parcels = [success(statement, 1, len(rows)),
               parcel(169, rowcodec.statement_info(cols)), parcel(170)]
    parcels += [parcel(10, rowcodec.row(cols, values)) for values in rows]
    parcels.append(parcel(11))
    return parcels


def file_of(cols, rows):
    return [[c["name"] for c in cols]] + [record(cols, values) for values in rows]


def text_sample(s):
    return rowcodec.chars(s)


def exportable_columns():
    return [c for c in rowcodec.all_types_columns()
            if c["code"] not in BYTE_CODES + LOCATOR_CODES]


def sample_rows(cols, count):
    """The samples in turn, every fourth value of a column NULL, as rowcodec's row cases do."""
    return [[None if (r + j) % 4 == 3 else c["samples"][(r + j) % 3] for j, c in enumerate(cols)]
            for r in range(count)]


# The texts that need quoting or look like nothing, in a one-column result: NULL, the empty text,
# the separator, the quote character, line breaks, a lone CR and blanks.
NOTES = [None, "", "a,b", 'say "hi"', "two\nlines", "cr\rinside", "  padded  ", "\"\"", ",",
         "\u00e9t\u00e9"]


def notes_column():
    return rowcodec.column("note", 448, 64, [])


def two_selects_case():
    cols1 = exportable_columns()
    rows1 = sample_rows(cols1, 4)
    cols2 = [notes_column()]
    rows2 = [[None if s is None else text_sample(s)] for s in NOTES]
    parcels = select_bundle(1, cols1, rows1) + select_bundle(2, cols2, rows2) + [parcel(12)]
    return {"parcels": parcels, "files": [file_of(cols1, rows1), file_of(cols2, rows2)],
            "notes": NOTES}


def insert_then_select_case():
    """An INSERT (no result set) followed by a SELECT of two rows."""
    cols = [rowcodec.column("id", 496, 4, []), notes_column()]
    rows = [[rowcodec.integer(496, 1), text_sample("one")], [rowcodec.integer(496, 2), None]]
    parcels = ([success(1, 2, 1), parcel(11)] + select_bundle(2, cols, rows) + [parcel(12)])
    return {"parcels": parcels, "select_file": file_of(cols, rows)}


def byte_column_case():
    """A SELECT whose second column is BYTE(16): its first row holds a NULL there, the second a
    value."""
    by_name = {c["name"]: c for c in rowcodec.all_types_columns()}
    cols = [by_name["c_integer"], by_name["c_byte"]]
    rows = [[by_name["c_integer"]["samples"][1], None],
            [by_name["c_integer"]["samples"][2], by_name["c_byte"]["samples"][0]]]
    parcels = select_bundle(1, cols, rows) + [parcel(12)]
    return {"parcels": parcels, "header": [c["name"] for c in cols],
            "first_row": record(cols, rows[0])}


def locators_case():
    """A SELECT of an id and a CLOB, an XML and a JSON locator, two rows, one locator NULL; and
    for each present locator in row order, its bytes and the text behind it."""
    cols = [rowcodec.column("id", 496, 4, []), rowcodec.column("doc", 424, 40, []),
            rowcodec.column("x", 860, 40, []), rowcodec.column("j", 884, 40, [])]
    fetches = []
    rows = []
    texts = {}
    for r in range(2):
        values = [rowcodec.integer(496, r + 1)]
        for k, code in enumerate((424, 860, 884)):
            if r == 1 and code == 860:
                values.append(None)
                continue
            locator = bytes([0x40 + r * 3 + k]) * 16
            text = {424: "clob text %d, with a comma" % r, 860: "<x n=\"%d\"/>" % r,
                    884: '{"row": %d}' % r}[code]
            texts[locator] = text
            fetches.append({"locator": locator.hex(), "code": code + 1, "text": text,
                            "reply": [success(1, 1, 1), parcel(71, rowcodec.data_info(
                                [rowcodec.column("t", 416, 65000, [])])),
                                parcel(10, rowcodec.row([rowcodec.column("t", 416, 65000, [])],
                                                        [rowcodec.chars(text)])),
                                parcel(11)]})
            values.append(rowcodec.raw(locator))
        rows.append(values)
    parcels = select_bundle(1, cols, rows) + [parcel(12)]
    expected = [[c["name"] for c in cols]]
    for values in rows:
        expected.append([field_text(values[0])] +
                        ["" if v is None else texts[v[0]] for v in values[1:]])
    return {"parcels": parcels, "fetches": fetches, "file": expected}


def main():
    if sys.argv[1:]:
        sys.exit("usage: export_cases.py")
    json.dump({"two_selects": two_selects_case(), "insert_then_select": insert_then_select_case(),
               "byte_column": byte_column_case(), "locators": locators_case()}, sys.stdout)


if __name__ == "__main__":
    main()
