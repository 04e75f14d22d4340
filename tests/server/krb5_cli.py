#!/usr/bin/env python3
"""Line-by-line driver of the KRB5 server peer (krb5_peer.py) for in-process tests.

Run with the realm's environment (KRB5_CONFIG, KRB5_KTNAME, KRB5RCACHEDIR). Each line of
standard input is one JSON request; each answer is one JSON line on standard output,
{"error": text} when the peer refuses. Byte strings travel as hex. Requests:

    {"op": "new", "id": S, "logdata": bool, "reply_var": N}            -> {}
    {"op": "accept", "id": S, "token": HEX}
        -> {"token": HEX, "complete": bool, "initiator": text, "krb_length": N}
    {"op": "confirm", "id": S}                                         -> {"token": HEX}
    {"op": "logdata", "id": S, "token": HEX}                           -> {"data": text, "conf": bool}
    {"op": "wrap", "id": S, "data": HEX, "conf": bool}                 -> {"token": HEX}
    {"op": "unwrap", "id": S, "token": HEX}                            -> {"data": HEX, "conf": bool}
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gssapi  # noqa: E402

import krb5_peer  # noqa: E402
import peer_cli  # noqa: E402


def handle(sessions, request):
    op = request["op"]
    if op == "new":
        sessions[request["id"]] = krb5_peer.Krb5Server(request.get("logdata", False),
                                                       request.get("reply_var", krb5_peer.INITMSG))
        return {}
    session = sessions[request["id"]]
    if op == "accept":
        reply, info = session.accept(bytes.fromhex(request["token"]))
        info["token"] = reply.hex()
        return info
    if op == "confirm":
        return {"token": session.confirm().hex()}
    if op == "logdata":
        data, conf = session.read_logdata(bytes.fromhex(request["token"]))
        return {"data": data.decode("utf-8"), "conf": conf}
    if op == "wrap":
        return {"token": session.wrap(bytes.fromhex(request["data"]), request["conf"]).hex()}
    if op == "unwrap":
        data, conf = session.unwrap(bytes.fromhex(request["token"]))
        return {"data": data.hex(), "conf": conf}
    raise krb5_peer.PeerError("unknown op " + op)


def main():
    peer_cli.serve(handle, (krb5_peer.PeerError, gssapi.exceptions.GSSError, KeyError, ValueError))


if __name__ == "__main__":
    main()
