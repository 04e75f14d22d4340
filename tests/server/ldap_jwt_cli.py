#!/usr/bin/env python3
"""Line-by-line driver of the LDAP and JWT server peers (ldap_peer.py, jwt_peer.py).

Each line of standard input is one JSON request; each answer is one JSON line on standard
output, {"error": text} when the peer refuses. Byte strings travel as hex. Requests:

    {"op": "ldap_new", "id": S, "caps": N, "qops": [[mode, key bits, digest, level], ...],
     "version": 1|3}                                                 -> {}
    {"op": "ldap_accept", "id": S, "token": HEX}                     -> {"token": HEX}
    {"op": "ldap_login", "id": S, "token": HEX}                      -> {"principal": TEXT, "flags": N}
    {"op": "ldap_props", "id": S, "records": [[id, name, padding(, frame)], ...],
     "length_delta": N}                                              -> {"token": HEX}
    {"op": "jwt_new", "id": S, "caps": N, "qops": [...], "public_key": PEM, "caps_form": F,
     "newcaps_form": F, "order": [i, j, k], "confirm": bool}         -> {}
    {"op": "jwt_client_info", "id": S, "token": HEX}                 -> {"token": HEX, "claims": {...}|null}
    {"op": "jwt_encrypted", "id": S, "token": HEX}                   -> {"claims": {...}}

and the "wrap" and "unwrap" requests of qj2_cli.py on either kind of session.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import jwt_peer  # noqa: E402
import ldap_peer  # noqa: E402
import qj2_cli  # noqa: E402
import qj2_peer  # noqa: E402
import peer_cli  # noqa: E402


def qops_of(request):
    return [qj2_peer.Qop(mode, bits, digest, level) for mode, bits, digest, level in request["qops"]]


def handle(sessions, request):
    op = request["op"]
    if op == "ldap_new":
        sessions[request["id"]] = ldap_peer.LdapServer(request["caps"], qops_of(request),
                                                       request.get("version", 3))
        return {}
    if op == "jwt_new":
        sessions[request["id"]] = jwt_peer.JwtServer(
            request["caps"], qops_of(request), request["public_key"],
            request.get("caps_form", "short"), request.get("newcaps_form", "short"),
            tuple(request.get("order", (0, 1, 2))), request.get("confirm", True))
        return {}
    if op == "ldap_accept":
        return {"token": sessions[request["id"]].accept(bytes.fromhex(request["token"])).hex()}
    if op == "ldap_login":
        session = sessions[request["id"]]
        principal = session.login(bytes.fromhex(request["token"]))
        return {"principal": principal, "flags": session.login_flags}
    if op == "ldap_props":
        records = [tuple(r) for r in request["records"]]
        token = sessions[request["id"]].properties(records, request.get("length_delta", 0))
        return {"token": token.hex()}
    if op == "jwt_client_info":
        token, claims = sessions[request["id"]].client_info(bytes.fromhex(request["token"]))
        return {"token": token.hex(), "claims": claims}
    if op == "jwt_encrypted":
        return {"claims": sessions[request["id"]].encrypted(bytes.fromhex(request["token"]))}
    return qj2_cli.handle(sessions, request)


def main():
    peer_cli.serve(handle, (qj2_peer.PeerError, KeyError, ValueError, IndexError))


if __name__ == "__main__":
    main()
