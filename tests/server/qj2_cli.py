#!/usr/bin/env python3
"""Line-by-line driver of the QJ2 server peer (qj2_peer.py) for in-process tests.

Each line of standard input is one JSON request; each answer is one JSON line on standard
output, {"error": text} when the peer refuses. Byte strings travel as hex. Requests:

    {"op": "new", "id": S, "caps": N, "qops": [[mode, key bits, digest, level], ...],
     "verify": bool, "wrong_verify": bool, "version": 1|3,
     "old_gcm_tag": bool}                                             -> {}
    {"op": "accept", "id": S, "token": HEX}                          -> {"token": HEX}
    {"op": "keys", "id": S, "token": HEX}                            -> {"token": HEX}
    {"op": "wrap", "id": S, "data": HEX, "conf": bool, "qop": N}     -> {"token": HEX}
    {"op": "unwrap", "id": S, "token": HEX}
        -> {"data": HEX, "conf": bool, "qop": N, "bits": N}
    {"op": "seqbits", "received": N, "expected": N, "replay": bool, "sequence": bool}
        -> {"bits": N}
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qj2_peer  # noqa: E402
import peer_cli  # noqa: E402


def handle(sessions, request):
    op = request["op"]
    if op == "seqbits":
        return {"bits": qj2_peer.sequence_bits(request["received"], request["expected"],
                                               request.get("replay", True),
                                               request.get("sequence", True))}
    if op == "new":
        qops = [qj2_peer.Qop(mode, bits, digest, level)
                for mode, bits, digest, level in request["qops"]]
        sessions[request["id"]] = qj2_peer.Qj2Server(
            request["caps"], qops, request.get("verify", False),
            request.get("wrong_verify", False), request.get("version", 1),
            old_gcm_tag=request.get("old_gcm_tag", True))
        return {}
    session = sessions[request["id"]]
    if op == "accept":
        return {"token": session.accept(bytes.fromhex(request["token"])).hex()}
    if op == "keys":
        return {"token": session.keys(bytes.fromhex(request["token"])).hex()}
    if op == "wrap":
        token = session.wrap(bytes.fromhex(request["data"]), request["conf"], request["qop"])
        return {"token": token.hex()}
    if op == "unwrap":
        body, conf, qop, bits = session.unwrap(bytes.fromhex(request["token"]))
        return {"data": body.hex(), "conf": conf, "qop": qop, "bits": bits}
    raise qj2_peer.PeerError("unknown op " + op)


def main():
    peer_cli.serve(handle, (qj2_peer.PeerError, KeyError, ValueError, IndexError))


if __name__ == "__main__":
    main()
