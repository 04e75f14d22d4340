"""The server's side of a Diffie-Hellman exchange, for the key-exchange tests.

Reads {"p", "g", "client_public"} (hex, big-endian) and prints {"peer_public", "secret"}: the
peer's public value and the shared secret, as minimal big-endian hex, computed with the
`cryptography` package.
"""
import json
import sys

from cryptography.hazmat.primitives.asymmetric import dh

request = json.load(sys.stdin)
p = int(request["p"], 16)
g = int(request["g"], 16)
client_y = int(request["client_public"], 16)

parameters = dh.DHParameterNumbers(p, g)
private_key = parameters.parameters().generate_private_key()
client_key = dh.DHPublicNumbers(client_y, parameters).public_key()
secret = int.from_bytes(private_key.exchange(client_key), "big")


def minimal_hex(value):
    return value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big").hex()


print(json.dumps({
    "peer_public": minimal_hex(private_key.public_key().public_numbers().y),
    "secret": minimal_hex(secret),
}))
