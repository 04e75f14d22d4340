"""The object identifiers that the driver and the server agree on.

They live in one file, kelvgss/MechanismOids.def, which the driver compiles in; this module reads
the same lines so that the test server speaks the same values. Run as a script it prints each
name, its dotted text and the hex of its DER contents, one per line.
"""

import os
import re
import sys

_LINE = re.compile(r'^KV_OID\((\w+), "([0-9.]+)"\)\s*$')

DEFAULT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "kelvgss",
                            "MechanismOids.def")


def load(path=DEFAULT_PATH):
    """Maps each name of the constants file to its dotted text."""
    oids = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("//"):
                continue
            m = _LINE.match(line)
            if not m:
                raise ValueError("unreadable line in %s: %r" % (path, line))
            oids[m.group(1)] = m.group(2)
    return oids


def der_contents(dotted):
    """The contents octets of the DER encoding of a dotted object identifier."""
    arcs = [int(a) for a in dotted.split(".")]
    if len(arcs) < 2 or arcs[0] > 2 or (arcs[0] < 2 and arcs[1] >= 40):
        raise ValueError("invalid object identifier %r" % dotted)
    out = bytearray()
    for value in [arcs[0] * 40 + arcs[1]] + arcs[2:]:
        chunk = [value & 0x7F]
        value >>= 7
        while value:
            chunk.insert(0, (value & 0x7F) | 0x80)
            value >>= 7
        out += bytes(chunk)
    return bytes(out)


if __name__ == "__main__":
    for name, dotted in load(sys.argv[1] if len(sys.argv) > 1 else DEFAULT_PATH).items():
        print(name, dotted, der_contents(dotted).hex())
