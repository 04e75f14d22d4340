#!/usr/bin/env python3
"""Writes the CSV file of a bulk-load test with Python's csv module.

Usage: csv_load_file.py PATH RECORDS
Columns id, name, note: names hold quotes, separators and line breaks (so some records span
several lines), a note is None (an empty unquoted field, loaded as NULL) now and then. Prints
{"digest": ...}: the SHA-256 of the rows the table should hold, as the test server computes it
(rows of texts and nulls, each as JSON, sorted, one per line).
"""

import csv
import hashlib
import json
import random
import sys


def digest(rows):
    lines = sorted(json.dumps(r, ensure_ascii=False) for r in rows)
    return hashlib.sha256("\n".join(lines).encode("utf-8")).hexdigest()


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(34)
    fragments = ["plain", "with, comma", 'say "hi"', "line one\nline two", "crlf\r\nbreak", "\u00e9t\u00e9"]
    rows = []
    for i in range(1, count + 1):
        name = "%d %s" % (i, " ".join(rng.choice(fragments) for _ in range(rng.randint(1, 3))))
        note = None if i % 9 == 0 else "n%d" % (i % 1000)
        rows.append([str(i), name, note])
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(["id", "name", "note"])
        writer.writerows(rows)
    json.dump({"digest": digest(rows)}, sys.stdout)


if __name__ == "__main__":
    main()
