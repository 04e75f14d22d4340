"""The line loop of the mechanism peers: one JSON request a line on stdin, one JSON answer a
line on stdout; a request that fails answers {"error": "<kind>: <text>"}."""

import json
import sys


def serve(handle, errors):
    sessions = {}
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = handle(sessions, json.loads(line))
        except errors as exc:
            answer = {"error": "%s: %s" % (type(exc).__name__, exc)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
