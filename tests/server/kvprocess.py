"""The protocol test server as a child process of a Python test.

    server = kvprocess.KvServer({"steps": [...]}, tls=False)
    ... connect to 127.0.0.1:server.port ...
    server.wait("closed")          # the events up to and including the first "closed"
    server.stop()

Every transcript event is kept in `events` (in order of arrival) and offered once to `wait` and
`next`, which take them in that order.
"""

import json
import os
import queue
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))


class KvServer:
    def __init__(self, plan, tls=False, env=None):
        args = [sys.executable, os.path.join(HERE, "kvserver.py"), "--scenario-json",
                json.dumps(plan)]
        if tls:
            args.append("--tls")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.events = []
        self._arrived = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("EVENT "):
                event = json.loads(line[6:])
                self.events.append(event)
                self._arrived.put(event)

    def next(self, predicate, timeout=240):
        """The first event not yet taken that satisfies the predicate; earlier ones are taken."""
        while True:
            event = self._arrived.get(timeout=timeout)
            if predicate(event):
                return event

    def wait(self, kind, timeout=240):
        """The events up to and including the first of this kind."""
        seen = []
        self.next(lambda e: seen.append(e) or e["event"] == kind, timeout)
        return seen

    def errors(self):
        return [e["text"] for e in self.events if e["event"] == "error"]

    def release(self):
        """Opens one gate of the script."""
        self.proc.stdin.write("release\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=120)
