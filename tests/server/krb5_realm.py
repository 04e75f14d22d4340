#!/usr/bin/env python3
"""A throw-away Kerberos realm for tests: an MIT KDC in a temporary folder on 127.0.0.1.

Run as a coprocess: it builds the realm KELVORIN.TEST with the principals `user` (a random
password) and `KELVORIN/localhost` (random key, in a keytab), starts krb5kdc on a free port, fills
a credential cache for `user` with kinit, and prints one JSON line:

    {"realm": ..., "dir": ..., "port": N, "env": {"KRB5_CONFIG": ..., "KRB5CCNAME": ...,
     "KRB5_KTNAME": ..., "KRB5RCACHEDIR": ...}, "empty_ccache": ...}

or {"error": text}. It then waits; when its standard input ends (the test finished, or died), it
stops the KDC and removes the folder. The KDC also dies with this process.
"""

import ctypes
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REALM = "KELVORIN.TEST"
USER = "user"
SERVICE = "KELVORIN/localhost"


def die_with_parent():
    """Runs in the KDC child: it gets SIGTERM when this script ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def free_port():
    """A port that is free for both TCP and UDP on 127.0.0.1 right now."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                    udp.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


class Realm:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kv-krb5-")
        self.kdc = None
        self.port = 0
        self.env = {}
        # Fresh for every realm: kinit then succeeds only against this realm's own KDC, never
        # against another test's KDC that took the port first.
        self.user_password = secrets.token_hex(16)
        self.master_password = secrets.token_hex(16)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_config(self):
        with open(self.path("krb5.conf"), "w") as f:
            f.write(f"""[libdefaults]
  default_realm = {REALM}
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
  forwardable = true
  udp_preference_limit = 1
  kdc_timesync = 0
[realms]
  {REALM} = {{
    kdc = 127.0.0.1:{self.port}
  }}
[domain_realm]
  localhost = {REALM}
""")
        with open(self.path("kdc.conf"), "w") as f:
            f.write(f"""[kdcdefaults]
  kdc_listen = 127.0.0.1:{self.port}
  kdc_tcp_listen = 127.0.0.1:{self.port}
[realms]
  {REALM} = {{
    database_name = {self.path("principal")}
    key_stash_file = {self.path("stash")}
    acl_file = {self.path("kadm5.acl")}
    kdc_listen = 127.0.0.1:{self.port}
    kdc_tcp_listen = 127.0.0.1:{self.port}
    max_life = 1h
    supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
  }}
[logging]
  kdc = FILE:{self.path("kdc.log")}
""")
        open(self.path("kadm5.acl"), "w").close()
        os.makedirs(self.path("rcache"), exist_ok=True)

    def run(self, args, stdin=None):
        done = subprocess.run(args, input=stdin, env=self.env, capture_output=True, text=True, timeout=180)
        if done.returncode != 0:
            raise RuntimeError("%s failed: %s %s" % (args[0], done.stdout, done.stderr))
        return done.stdout

    def create(self):
        self.port = free_port()
        self.env = dict(os.environ)
        self.env.update({
            "KRB5_CONFIG": self.path("krb5.conf"),
            "KRB5_KDC_PROFILE": self.path("kdc.conf"),
            "KRB5CCNAME": "FILE:" + self.path("ccache"),
            "KRB5_KTNAME": "FILE:" + self.path("service.keytab"),
            "KRB5RCACHEDIR": self.path("rcache"),
        })
        self.write_config()
        self.run(["kdb5_util", "-r", REALM, "create", "-s", "-P", self.master_password])
        self.run(["kadmin.local", "-r", REALM, "-q", "addprinc -pw %s %s" % (self.user_password, USER)])
        self.run(["kadmin.local", "-r", REALM, "-q", "addprinc -randkey %s" % SERVICE])
        self.run(["kadmin.local", "-r", REALM, "-q",
                  "ktadd -k %s %s" % (self.path("service.keytab"), SERVICE)])
        # The port was free a moment ago; another process may take it first, so a KDC that
        # cannot serve is started again on another port.
        for _ in range(10):
            if self.start_kdc():
                return
            self.port = free_port()
            self.write_config()
        raise RuntimeError("the KDC did not start")

    def start_kdc(self):
        self.kdc = subprocess.Popen(["krb5kdc", "-n", "-r", REALM], env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        # Minutes: a KDC on a loaded machine answers late, and the loop ends at its first answer.
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            if self.kdc.poll() is not None:
                self.kdc = None
                return False
            done = subprocess.run(["kinit", USER], input=self.user_password + "\n", env=self.env,
                                  capture_output=True, text=True, timeout=180)
            if done.returncode == 0:
                return True
            time.sleep(0.1)
        self.stop_kdc()
        return False

    def stop_kdc(self):
        if self.kdc is not None:
            self.kdc.terminate()
            try:
                self.kdc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kdc.kill()
                self.kdc.wait()
            self.kdc = None

    def close(self):
        self.stop_kdc()
        shutil.rmtree(self.dir, ignore_errors=True)

    def description(self):
        keys = ("KRB5_CONFIG", "KRB5CCNAME", "KRB5_KTNAME", "KRB5RCACHEDIR")
        return {"realm": REALM, "dir": self.dir, "port": self.port,
                "user": USER, "service": SERVICE,
                "env": {k: self.env[k] for k in keys},
                "empty_ccache": "FILE:" + self.path("no-such-ccache")}


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    realm = Realm()
    try:
        try:
            realm.create()
            sys.stdout.write(json.dumps(realm.description()) + "\n")
        except (RuntimeError, OSError, subprocess.SubprocessError) as exc:
            sys.stdout.write(json.dumps({"error": str(exc)}) + "\n")
        sys.stdout.flush()
        for _ in sys.stdin:
            pass
    finally:
        realm.close()


if __name__ == "__main__":
    main()
