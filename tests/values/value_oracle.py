#!/usr/bin/env python3
"""Independent expectations for the wire-value tests.

Usage: value_oracle.py numbers|times [seed]. Prints one JSON document with cases for DECIMAL,
NUMBER, FLOAT and big integers (numbers), or for dates, times, timestamps and periods (times): fixed edge cases plus a seeded random sample. Values are computed with
Python's decimal, int.to_bytes(..., signed=True), struct and datetime, never with driver code.
"""

import datetime
import decimal
import json
import random
import re
import struct
import sys

decimal.getcontext().prec = 2000
section = sys.argv[1] if len(sys.argv) > 1 else "numbers"
rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 20240611)


def minimal_bytes(n):
    k = n if n >= 0 else -n - 1
    return n.to_bytes(k.bit_length() // 8 + 1, "big", signed=True)


def decimal_width(p):
    for limit, width in ((2, 1), (4, 2), (9, 4), (18, 8)):
        if p <= limit:
            return width
    return 16


def scaled_text(unscaled, scale):
    """Plain decimal text of unscaled * 10^-scale with no zero before the period."""
    if scale < 0:  # decimal drops the zeros of a zero's exponent
        return ("-" if unscaled < 0 else "") + str(abs(unscaled)) + "0" * -scale
    text = format(decimal.Decimal(unscaled).scaleb(-scale), "f")
    if text.startswith("0."):
        text = text[1:]
    elif text.startswith("-0."):
        text = "-" + text[2:]
    return text


def split_text(text):
    """Sign-aware split into (integer part, fraction part) for well-formed decimal texts."""
    if "." in text:
        i, f = text.split(".")
    else:
        i, f = text, ""
    return i, f


def is_decimal_text(text):
    i, f = split_text(text)
    return re.fullmatch(r"[+-]?[0-9]+", i + f, re.ASCII) is not None


def decimal_case(text):
    case = {"in": text}
    if text.count(".") > 1:
        case["err"] = "Value must contain one decimal point at most: " + text
        return case
    i, f = split_text(text)
    if len(f) > 255:
        case["err"] = "Invalid decimal value " + text
        return case
    joined = i + f
    if len(joined) - (1 if joined.startswith("-") else 0) > 38:
        case["err"] = "Decimal value is too large: " + text
        return case
    if not is_decimal_text(text):
        case["err"] = "Invalid decimal value " + text
        return case
    scale = len(f)
    value = decimal.Decimal(text)
    unscaled = int(value.scaleb(scale))
    width = decimal_width(max(len(str(abs(unscaled))), scale))
    case["scale"] = scale
    case["body"] = unscaled.to_bytes(width, "big", signed=True).hex()
    case["text"] = scaled_text(unscaled, scale)
    return case


def number_case(text):
    case = {"in": text}
    if text.count(".") > 1:
        case["err"] = "Value must contain one decimal point at most: " + text
        return case
    i, f = split_text(text)
    if len(f) > 255 or not is_decimal_text(text):
        case["err"] = "Invalid decimal value " + text
        return case
    value = decimal.Decimal(text)
    if value == 0:
        case["body"] = ""
        case["text"] = "0"
        return case
    sign, digits, exponent = value.normalize().as_tuple()
    unscaled = int("".join(map(str, digits))) * (-1 if sign else 1)
    scale = -exponent
    if scale < -32768:
        case["err"] = "Invalid decimal value " + text
        return case
    case["body"] = (scale.to_bytes(2, "big", signed=True) + minimal_bytes(unscaled)).hex()
    case["text"] = scaled_text(unscaled, scale)
    return case


def digit_string(n):
    return "".join(rng.choice("0123456789") for _ in range(n))


def random_decimal_text(max_int, max_frac):
    sign = rng.choice(["", "", "-", "+"])
    i = digit_string(rng.randint(0, max_int))
    f = digit_string(rng.randint(0, max_frac))
    if rng.random() < 0.3 and i:
        i = i.rstrip("0") + "0" * rng.randint(0, 6)  # trailing zeros in the integer part
    if not i and not f:
        i = "0"
    if f or rng.random() < 0.2:
        return sign + i + "." + f
    return sign + i


def go_float_text(x):
    """The 'g' layout of the shortest digits: exponent form below 1e-4 and from 1e6 up."""
    if x != x:
        return "NaN"
    if x in (float("inf"), float("-inf")):
        return "+Inf" if x > 0 else "-Inf"
    sign, digits, exponent = decimal.Decimal(repr(x)).as_tuple()
    ds = "".join(map(str, digits)).rstrip("0") or "0"
    if digits == (0,):
        ds = "0"
    # position of the first digit: value = 0.d1d2... * 10^(len(digits)+exponent)
    first = len(digits) + exponent - 1 if any(digits) else 0
    lead = "-" if sign else ""
    if first < -4 or first >= 6:
        mant = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
        return "%s%se%s%02d" % (lead, mant, "-" if first < 0 else "+", abs(first))
    if first < 0:
        return lead + "0." + "0" * (-first - 1) + ds
    if len(ds) <= first + 1:
        return lead + ds + "0" * (first + 1 - len(ds))
    return lead + ds[: first + 1] + "." + ds[first + 1 :]


def exp_float_text(x):
    if x != x or x in (float("inf"), float("-inf")):
        return go_float_text(x)
    sign, digits, exponent = decimal.Decimal(repr(x)).as_tuple()
    ds = "".join(map(str, digits)).rstrip("0") or "0"
    first = len(digits) + exponent - 1 if any(digits) else 0
    mant = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
    return "%s%se%s%02d" % ("-" if sign else "", mant, "-" if first < 0 else "+", abs(first))


def float_case(x):
    return {
        "bits": struct.pack(">d", x).hex(),
        "text": go_float_text(x),
        "exp": exp_float_text(x),
    }


def float_parse_case(text):
    return {"in": text, "body": struct.pack(">d", float(text)).hex()}


def date_body(d):
    return (d.year * 10000 + d.month * 100 + d.day - 19000000).to_bytes(4, "big", signed=True)


def date_case(y, m, d):
    text = "%04d-%02d-%02d" % (y, m, d)
    try:
        value = datetime.date(y, m, d)
    except ValueError:
        return {"in": text, "ok": False}
    return {"in": text, "ok": True, "body": date_body(value).hex()}


def time_text(h, mi, s, frac, separators, one_digit_hour=False):
    text = ("%d" if one_digit_hour else "%02d") % h + ":%02d:%02d" % (mi, s)
    if frac:
        text += rng.choice(separators) + frac
    return text


def time_body(t):
    return struct.pack(">iBB", t.second * 1000000 + t.microsecond, t.hour, t.minute)


def parse_time(text):
    """datetime's own reading of the time text, the fraction cut to microseconds."""
    main, frac = text, ""
    for sep in ".,":
        if sep in text:
            main, frac = text.split(sep)
    h, mi, s = main.split(":")
    micro = int((frac + "000000")[:6]) if frac else 0
    return datetime.time(int(h), int(mi), int(s), micro)


def random_time(separators=".,"):
    h = rng.randint(0, 23)
    mi = rng.randint(0, 59)
    s = rng.randint(0, 59)
    frac = digit_string(rng.choice([0, 0, 1, 3, 6, 7, 9]))
    return time_text(h, mi, s, frac, separators, one_digit_hour=(h < 10 and rng.random() < 0.2))


def random_date():
    start = datetime.date(1, 1, 1).toordinal()
    end = datetime.date(9999, 12, 31).toordinal()
    return datetime.date.fromordinal(rng.randint(start, end))


def random_zone():
    sign = rng.choice("+-")
    h = rng.randint(0, 14)
    mi = rng.choice([0, 30, 45])
    return "%s%02d:%02d" % (sign, h, mi), (h + 16 if sign == "+" else h), mi


def time_scale(code_min, length):
    return length - code_min + 1 if length >= code_min else 0


def fmt_time(t, frac):
    s = "%02d:%02d:%02d" % (t.hour, t.minute, t.second)
    return s + (".%06d" % t.microsecond if frac else "")


def fmt_zone(zbyte, zmin):
    hours = -zbyte if zbyte < 16 else zbyte - 16
    return "%+03d:%02d" % (hours, zmin)


def period_cases(count):
    cases = []
    for _ in range(count):
        kind = rng.choice(["date", "time", "timetz", "ts", "tstz"])
        pieces, body, min_width = [], b"", 0
        texts = []
        for _ in range(2):
            if kind == "date":
                d = random_date()
                text = d.isoformat()
                body += date_body(d)
                texts.append(d.isoformat())
            elif kind in ("time", "timetz"):
                text = random_time(".")
                t = parse_time(text)
                body += time_body(t)
                shown = (t, None)
                if kind == "timetz":
                    zt, zb, zm = random_zone()
                    text += zt
                    body += bytes([zb, zm])
                    shown = (t, (zb, zm))
                texts.append(shown)
            else:
                d = random_date()
                text = d.isoformat() + " " + random_time(".")
                t = parse_time(text.split(" ")[1])
                body += struct.pack(">ihBBBB", t.second * 1000000 + t.microsecond, d.year,
                                    d.month, d.day, t.hour, t.minute)
                shown = (d, t, None)
                if kind == "tstz":
                    zt, zb, zm = random_zone()
                    text += zt
                    body += bytes([zb, zm])
                    shown = (d, t, (zb, zm))
                texts.append(shown)
            pieces.append(text)
        min_width = {"date": 0, "time": 10, "timetz": 16, "ts": 21, "tstz": 27}[kind]
        scale = 0 if kind == "date" else max(time_scale(min_width, len(p)) for p in pieces)
        frac = scale != 0
        if kind == "date":
            shown_text = ",".join(texts)
        elif kind in ("time", "timetz"):
            shown_text = ",".join(
                fmt_time(t, frac) + (fmt_zone(*z) if z else "") for t, z in texts)
        else:
            shown_text = ",".join(
                d.isoformat() + " " + fmt_time(t, frac) + (fmt_zone(*z) if z else "")
                for d, t, z in texts)
        cases.append({"kind": kind, "in": ",".join(pieces), "body": body.hex(),
                      "scale": min(scale, 255), "text": shown_text})
    return cases


def bigint_cases(count):
    cases = []
    fixed = [0, 1, -1, 127, 128, -128, -129, 255, 256, -256, -257, 2**63 - 1, -(2**63),
             2**64, -(2**64), 2**127 - 1, -(2**127), 2**127, -(2**127) - 1, 10**38 - 1]
    values = fixed + [rng.choice([1, -1]) * rng.getrandbits(rng.randint(1, 400))
                      for _ in range(count)]
    for n in values:
        scale = rng.randint(-5, 60)
        cases.append({"dec": str(n), "bytes": minimal_bytes(n).hex(), "scale": scale,
                      "text": scaled_text(n, scale)})
    return cases


def main():
    decimal_inputs = [
        "12.50", "-0.5", "\u22120.5", "128", "+7", "-7", ".5", "5.", "0", "-0", "0.00", "00012",
        "9" * 38, "0" * 38, "-" + "9" * 38, "1" + "0" * 18, "9" * 18, "9" * 19, "0.0000000001",
        "1." + "0" * 18, "-." + "9" * 37,
        "0" * 39, "9" * 39, "+" + "9" * 38, "-" + "9" * 39,
        ".", "", "-", "+", "1.2.3", "1e5", "12a", " 1", "1 ", "--1", "+-1", "0x10",
        "1." + "0" * 256, "." + "1" * 255,
    ]
    decimal_inputs += [random_decimal_text(24, 20) for _ in range(300)]
    number_inputs = [
        "12.50", "1500", "0", "0.000", "000", "-0", "-0.00", "+0", "-000.000", "1", "-1",
        "100", "-100.100", ".5", "5.", "123456789012345678901234567890123456789012345678901234567890",
        "-0.000000000000000000000000000000000000000000000000000000000001",
        "1" + "0" * 1000, "-" + "9" * 400 + "." + "9" * 200,
        ".", "", "-", "1.2.3", "1e5", "abc", "1" + "0" * 40000,
        "0" * 40000, "-" + "0" * 32769, "+" + "0" * 40000 + ".000",
    ]
    number_inputs += [random_decimal_text(60, 40) for _ in range(300)]

    floats = [0.0, -0.0, 1.0, 100.0, 1e6, 1234567.0, 123456.0, 0.5, 0.1, 1e-4, 1e-5, 0.00012345,
              -1.5, 2.5, 1e21, 1e22, 5e-324, 1.7976931348623157e308, float("inf"),
              float("-inf"), float("nan"), 999999.9, 999999.5, 0.0001, 0.00009999, 1 / 3]
    while len(floats) < 400:
        bits = rng.getrandbits(64)
        x = struct.unpack(">d", bits.to_bytes(8, "big"))[0]
        if x == x:
            floats.append(x)
        floats.append(round(rng.uniform(-1e7, 1e7), rng.randint(0, 6)))
    # Texts the reader accepts; the refused ones are listed in the C++ test.
    float_texts = ["1", "-1", "+1.5", "1e5", "1E-5", ".5", "5.", "-0", "inf", "-Inf",
                   "Infinity", "+infinity", "nan", "NaN", "1e-400", "-1e-400", "2e-324",
                   "4.9e-324", "0.1", "123456789012345678901234567890",
                   "1.7976931348623157e308", "0.000000000000000000000000000000001e-290"]
    float_texts += [repr(rng.uniform(-1e10, 1e10)) for _ in range(50)]
    float_texts += [repr(struct.unpack(">d", rng.getrandbits(64).to_bytes(8, "big"))[0])
                    for _ in range(50)]

    date_cases = [date_case(2020, 2, 29), date_case(2021, 2, 29), date_case(1900, 2, 29),
                  date_case(2000, 2, 29), date_case(2021, 4, 31), date_case(2021, 13, 1),
                  date_case(2021, 0, 1), date_case(2021, 1, 0), date_case(1, 1, 1),
                  date_case(9999, 12, 31), date_case(1900, 1, 1), date_case(1899, 12, 31)]
    for _ in range(200):
        date_cases.append(date_case(rng.randint(1, 9999), rng.randint(1, 12),
                                    rng.randint(1, 31)))

    time_cases = []
    for text, ok in [("00:00:00", True), ("23:59:59", True), ("9:05:07", True),
                     ("10:00:00.5", True), ("10:00:00,25", True), ("10:00:00.1234567", True),
                     ("10:00:00.999999999", True), ("24:00:00", False), ("12:60:00", False),
                     ("12:00:60", False), ("10:00:00.", False), ("1:2:3", False),
                     ("123:00:00", False), ("10:00:00Z", False), ("", False), ("10:00", False),
                     (" 10:00:00", False), ("10:00:00 ", False)]:
        time_cases.append({"in": text, "ok": ok, "body": time_body(parse_time(text)).hex() if ok else ""})
    for _ in range(200):
        text = random_time()
        time_cases.append({"in": text, "ok": True, "body": time_body(parse_time(text)).hex()})

    if section == "numbers":
        json.dump({
            "decimal": [decimal_case(t) for t in decimal_inputs],
            "number": [number_case(t) for t in number_inputs],
            "float": [float_case(x) for x in floats],
            "float_parse": [float_parse_case(t) for t in float_texts],
            "bigint": bigint_cases(200),
        }, sys.stdout)
    else:
        json.dump({"date": date_cases, "time": time_cases, "period": period_cases(300)},
                  sys.stdout)


if __name__ == "__main__":
    main()
