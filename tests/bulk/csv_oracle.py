#!/usr/bin/env python3
"""Python's csv module on the other side of the CSV reader and writer tests.

Usage: csv_oracle.py MANIFEST DIR SEED
MANIFEST is a JSON list of {"file", "sep", "quote"} for files that the driver's writer made;
each is read with csv.reader. Then seeded random files are written into DIR with csv.writer,
with several separators, quote characters, line terminators and quoting modes. Prints one JSON
document: {"read": {file: rows}, "written": [{"file", "sep", "quote", "rows"}]}, where a
written row holds null for a value written from None (an empty unquoted field).
"""

import csv
import json
import os
import random
import sys

ALPHABET = ["a", "b", "Z", "0", " ", ",", ";", "\t", "|", '"', "'", "\r", "\n", "\r\n",
            "\u00a7", "\u00a4", "\u00e9", "\u65e5\u672c"]


def random_text(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 10)))


def main():
    manifest_path, out_dir, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    read = {}
    for entry in manifest:
        with open(entry["file"], newline="", encoding="utf-8") as f:
            read[entry["file"]] = [row for row in csv.reader(
                f, delimiter=entry["sep"], quotechar=entry["quote"])]

    rng = random.Random(seed)
    written = []
    choices = [(",", '"', "\r\n", csv.QUOTE_MINIMAL), (";", "'", "\n", csv.QUOTE_MINIMAL),
               ("\t", "|", "\r\n", csv.QUOTE_ALL), ("\u00a7", "\u00a4", "\n", csv.QUOTE_MINIMAL),
               (",", '"', "\n", csv.QUOTE_ALL)]
    for n, (sep, quote, terminator, quoting) in enumerate(choices):
        columns = rng.randint(2, 5)
        rows = [["h%d" % i for i in range(columns)]]
        for _ in range(rng.randint(20, 60)):
            row = []
            for _ in range(columns):
                r = rng.random()
                if quoting == csv.QUOTE_MINIMAL and r < 0.1:
                    row.append(None)  # written as an empty unquoted field
                elif quoting == csv.QUOTE_ALL and r < 0.1:
                    row.append("")  # written as two quote characters
                else:
                    text = random_text(rng)
                    if terminator == "\n" and text.endswith("\r"):
                        # csv.writer leaves a CR unquoted when it is not part of the line
                        # terminator; before the LF it would then be one.
                        text += "a"
                    row.append(text)
            rows.append(row)
        path = os.path.join(out_dir, "python-%d.csv" % n)
        with open(path, "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f, delimiter=sep, quotechar=quote, lineterminator=terminator,
                                quoting=quoting)
            writer.writerows(rows)
        written.append({"file": path, "sep": sep, "quote": quote, "rows": rows[1:]})
    json.dump({"read": read, "written": written}, sys.stdout)


if __name__ == "__main__":
    main()
