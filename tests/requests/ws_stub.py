#!/usr/bin/env python3
"""A web service for the token-mode tests, over https on 127.0.0.1 with the certificate and key
named on the command line.

    ws_stub.py CERT KEY

Every request is kept (method, path, header lines in order, body in base64); GET /_log returns
them as a JSON list and forgets them. Answers by path:
  /api/json     200 with a JSON body
  /api/text     200 with a plain-text body that holds quotes and a line break
  /api/missing  404 Not Found with an empty body
  anything else 200 with {"seen": true}
Prints "PORT <n>" once it listens; ends when standard input ends.
"""
import base64
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
log = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, code, body, reason=None):
        self.send_response(code, reason)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        if self.path == "/_log":
            with lock:
                data = json.dumps(log).encode()
                log.clear()
            self.answer(200, data)
            return
        with lock:
            log.append({"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                        "body": base64.b64encode(body).decode()})
        if self.path == "/api/json":
            self.answer(200, b'  {"items": [1, 2.50], "next": null}\n')
        elif self.path == "/api/text":
            self.answer(200, b'say "hi"\nthen <go>')
        elif self.path == "/api/missing":
            self.answer(404, b"", "Not Found")
        else:
            self.answer(200, b'{"seen": true}')

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    cert, key = sys.argv[1:3]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
