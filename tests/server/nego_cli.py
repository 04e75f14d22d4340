#!/usr/bin/env python3
"""Line-by-line driver of the negotiation responder (nego_peer.py) for in-process tests.

Each line of standard input is one JSON request; each answer is one JSON line on standard
output, {"error": text} when the peer refuses. Byte strings travel as hex. Requests:

    {"op": "nego_new", "id": S, "choose": "QJ2"|"LDAP"|"KRB5", "caps": N,
     "qops": [[mode, key bits, digest, level], ...], "verify": bool, "version": 1|3,
     "incomplete_round": bool, "reject": bool, "select_without_token": bool,
     "properties": [[id, name, padding], ...],
     "krb5": {"logdata": bool, "reply_var": N}}                        -> {}
    {"op": "nego_step", "id": S, "token": HEX}
        -> {"token": HEX|null, "done": bool, "init": {...}, "rounds": [...], "principal": TEXT|null}

"init" is the client's initial token as read: "state", "auth_id", "user", "profile", "sso" when
present, and "mechs", each offered candidate by name with "state", "reason", "token" (hex) and
"sso_auth_id" when present. "rounds" are the client's response tokens in the same form. After
the negotiation the chosen mechanism's session answers the "wrap" and "unwrap" requests of
qj2_cli.py under the same id. Choosing KRB5 needs a realm's environment (KRB5_CONFIG,
KRB5_KTNAME) and python3-gssapi.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ldap_jwt_cli  # noqa: E402
import ldap_peer  # noqa: E402
import nego_peer  # noqa: E402
import qj2_peer  # noqa: E402
import peer_cli  # noqa: E402


def printable(decoded):
    out = dict(decoded)
    out["mechs"] = {name: {k: (v.hex() if isinstance(v, bytes) else v) for k, v in mech.items()}
                    for name, mech in decoded["mechs"].items()}
    return out


class Krb5Candidate:
    """The KRB5 acceptor as the responder drives it: a candidate's token carries no mechanism
    trailer, and the session wraps and unwraps as qj2_cli.py asks."""

    def __init__(self, opts):
        import krb5_peer  # needs python3-gssapi: only Kerberos negotiations load it
        self.krb5_peer = krb5_peer
        self.server = krb5_peer.Krb5Server(opts.get("logdata", False),
                                           opts.get("reply_var", krb5_peer.INITMSG))
        self.logdata = None

    @property
    def established(self):
        return self.server.ctx.complete and (not self.server.logdata or self.logdata is not None)

    def accept(self, token):
        try:
            reply, _ = self.server.accept(token + self.krb5_peer.KRB5_TRAILER)
        except self.krb5_peer.gssapi.exceptions.GSSError as exc:
            raise qj2_peer.PeerError("Kerberos token refused: %s" % exc) from exc
        return reply

    def logdata_token(self, token):
        if not self.server.ctx.complete or not self.server.logdata:
            raise qj2_peer.PeerError("KRB5 token after the context was established")
        data, conf = self.server.read_logdata(token)
        if not conf:
            raise qj2_peer.PeerError("logon data without confidentiality")
        self.logdata = data.decode("utf-8")
        return b""

    def wrap(self, body, conf, _qop):
        return self.server.wrap(body, conf)

    def unwrap(self, token):
        body, conf = self.server.unwrap(token)
        return body, conf, 0, 0


def handle(negotiations, sessions, request):
    op = request["op"]
    if op == "nego_new":
        qops = ldap_jwt_cli.qops_of(request) if "qops" in request else []
        if request["choose"] == "KRB5":
            acceptor = Krb5Candidate(request.get("krb5", {}))
        elif request["choose"] == "LDAP":
            acceptor = ldap_peer.LdapServer(request["caps"], qops, request.get("version", 3))
        else:
            acceptor = qj2_peer.Qj2Server(request["caps"], qops, request.get("verify", False),
                                          False, request.get("version", 1))
        negotiations[request["id"]] = nego_peer.NegoServer(
            request["choose"], acceptor, request.get("incomplete_round", False),
            request.get("reject", False), [tuple(r) for r in request.get("properties", [])],
            request.get("select_without_token", False))
        sessions[request["id"]] = acceptor
        return {}
    if op == "nego_step":
        nego = negotiations[request["id"]]
        answer = nego.step(bytes.fromhex(request["token"]))
        return {"token": None if answer is None else answer.hex(), "done": nego.done,
                "init": printable(nego.init), "rounds": [printable(r) for r in nego.rounds],
                "principal": nego.principal}
    return ldap_jwt_cli.handle(sessions, request)


def main():
    negotiations = {}
    peer_cli.serve(lambda sessions, request: handle(negotiations, sessions, request),
                   (qj2_peer.PeerError, KeyError, ValueError, IndexError))


if __name__ == "__main__":
    main()
