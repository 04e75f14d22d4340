#!/usr/bin/env python3
"""A small OpenID provider for the driver's token-flow tests, on 127.0.0.1 over https.

It serves the discovery document and a token endpoint that knows the client-credentials grant
(client authentication by HTTP Basic or by client_id and client_secret in the form), the password
grant and the refresh-token grant, and issues unsigned JWT access tokens carrying exp and email.
It also serves the device authorization grant: POST /device answers with device_raw (the body's
text as it is written, so that it may hold numbers no JSON library keeps, such as 1e999), and the
token endpoint approves the device code at once.
Every token and device request is kept byte for byte; GET /_log returns them as a JSON list and
POST /_config changes the behaviour (JSON: ttl, refresh = "ok" | "400" | "401", exp and refresh_token = false to leave those out,
metadata_extra = members added to the discovery document, metadata_raw = text added to it as it is
written, metadata_pad = the size in bytes to which blanks pad it, token_member = the name of the
member that carries the access token, exp_value = the exp claim as it is written, escape_names =
true to write the second letter of each member name of a token answer as a \\u escape, which
every JSON reader decodes).
Prints "PORT <n>" once it listens.
"""
import base64
import datetime
import json
import os
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

CLIENTS = {"client1": "secret1"}
USERS = {"alice@example.com": "pa&ss word"}

lock = threading.Lock()
DEVICE_DEFAULT = ('{"device_code": "dc-7Secret", "user_code": "UC-1", '
                  '"verification_uri": "https://127.0.0.1/device", "interval": 1}')
state = {"ttl": 3600, "refresh": "ok", "exp": True, "refresh_token": True, "log": [], "metadata_gets": 0, "serial": 0,
         "metadata_extra": {}, "metadata_raw": "", "metadata_pad": 0, "device_raw": DEVICE_DEFAULT,
         "token_member": "access_token", "exp_value": None, "escape_names": False}
refresh_tokens = {}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(subject, email, scope):
    with lock:
        state["serial"] += 1
        serial = state["serial"]
        ttl = state["ttl"]
        with_exp = state["exp"]
        with_refresh = state["refresh_token"]
        member = state["token_member"]
        exp_value = state["exp_value"]
    header = {"alg": "none", "typ": "JWT"}
    payload = {"sub": subject, "scope": scope, "n": serial}
    if with_exp:
        payload["exp"] = int(time.time()) + ttl
    if email:
        payload["email"] = email
    payload_text = json.dumps(payload)
    if exp_value is not None:
        payload_text = payload_text[:-1] + ', "exp": ' + exp_value + "}"
    token = b64url(json.dumps(header).encode()) + "." + b64url(payload_text.encode()) + ".sig"
    body = {member: token, "token_type": "Bearer", "expires_in": ttl}
    if with_refresh:
        body["refresh_token"] = "rt-%d" % serial
        with lock:
            refresh_tokens[body["refresh_token"]] = (subject, email, scope)
    with lock:
        escape = state["escape_names"]
    if escape:
        name = lambda k: '"%s\\u%04x%s"' % (k[0], ord(k[1]), k[2:])
        return ("{" + ", ".join(name(k) + ": " + json.dumps(v) for k, v in body.items()) + "}").encode()
    return body


def self_signed(directory):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(__import__("ipaddress").ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(directory, "cert.pem")
    key_path = os.path.join(directory, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def reply(self, code, body, reason=None):
        data = json.dumps(body).replace("/", "\\/").encode() if not isinstance(body, bytes) else body
        self.send_response(code, reason)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/.well-known/openid-configuration":
            with lock:
                state["metadata_gets"] += 1
                extra = dict(state["metadata_extra"])
                raw, pad = state["metadata_raw"], state["metadata_pad"]
            base = "https://127.0.0.1:%d" % self.server.server_address[1]
            # Slashes escaped as "\/": the driver must decode JSON escapes.
            text = json.dumps({"issuer": base, "token_endpoint": base + "/token",
                               "device_authorization_endpoint": base + "/device",
                               "nested": {"token_endpoint": "https://wrong.example/token"}, **extra})
            text = text.replace("/", "\\/")
            if raw:
                text = text[:-1] + ", " + raw + "}"
            self.reply(200, text.encode() + b" " * max(0, pad - len(text)))
        elif self.path == "/_log":
            with lock:
                body = {"requests": state["log"], "metadata_gets": state["metadata_gets"]}
                state["log"] = []
                state["metadata_gets"] = 0
            self.reply(200, json.dumps(body).encode())
        else:
            self.reply(404, {"error": "not_found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path == "/_config":
            with lock:
                state.update(json.loads(body))
            self.reply(200, {})
            return
        if self.path not in ("/token", "/device"):
            self.reply(404, {"error": "not_found"})
            return
        raw = self.requestline + "\r\n" + str(self.headers).replace("\n", "\r\n")
        with lock:
            state["log"].append({"head": raw, "body": body.decode("latin-1")})
            device_raw = state["device_raw"]
        if self.path == "/device":
            self.reply(200, device_raw.encode())
            return
        form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode(), keep_blank_values=True).items()}
        grant = form.get("grant_type")
        client_id, secret = form.get("client_id"), form.get("client_secret")
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            client_id, _, secret = base64.b64decode(auth[6:]).decode().partition(":")
        scope = form.get("scope", "")
        if grant == "client_credentials":
            if CLIENTS.get(client_id) != secret or secret is None:
                self.reply(401, {"error": "invalid_client", "error_description": "client authentication failed"},
                           "Unauthorized")
                return
            self.reply(200, make_token(client_id, None, scope))
        elif grant == "password":
            user, password = form.get("username"), form.get("password")
            if USERS.get(user) != password:
                self.reply(400, {"error": "invalid_grant", "error_description": "wrong user or password"})
                return
            self.reply(200, make_token(user, user[0].upper() + user[1:], scope))
        elif grant == "urn:ietf:params:oauth:grant-type:device_code":
            self.reply(200, make_token("device-user", "device-user@example.com", scope))
        elif grant == "refresh_token":
            with lock:
                mode = state["refresh"]
                known = refresh_tokens.get(form.get("refresh_token"))
            if mode == "401":
                self.reply(401, {"error": "invalid_client"}, "Unauthorized")
            elif mode == "400" or known is None:
                self.reply(400, {"error": "invalid_grant"})
            else:
                self.reply(200, make_token(known[0], known[1], scope))
        else:
            self.reply(400, {"error": "unsupported_grant_type"})


def main():
    directory = tempfile.mkdtemp(prefix="idp_peer")
    cert_path, key_path = self_signed(directory)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_path, key_path)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
