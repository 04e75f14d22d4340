"""Independent AES encryptions for the cipher-context tests.

Reads a JSON list of {"mode": "ecb"|"cbc"|"ofb"|"ctr", "key", "iv", "msg" (hex), "pad": bool}
and prints the list of ciphertexts in hex, computed with the `cryptography` package.
"""
import json
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def encrypt(case):
    key = bytes.fromhex(case["key"])
    iv = bytes.fromhex(case["iv"])
    msg = bytes.fromhex(case["msg"])
    mode = {
        "ecb": lambda: modes.ECB(),
        "cbc": lambda: modes.CBC(iv),
        "ofb": lambda: modes.OFB(iv),
        "ctr": lambda: modes.CTR(iv),
    }[case["mode"]]()
    if case["pad"]:
        padder = padding.PKCS7(128).padder()
        msg = padder.update(msg) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), mode).encryptor()
    return (encryptor.update(msg) + encryptor.finalize()).hex()


print(json.dumps([encrypt(case) for case in json.load(sys.stdin)]))
