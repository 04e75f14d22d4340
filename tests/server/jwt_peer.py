"""The server's half of the JWT mechanism, for the tests.

A `JwtServer` session reads the client's first token (a private-class BER element followed by the
mechanism trailer). On the Diffie-Hellman path it answers with its header, the key-exchange
parameters and the QOPs it selects, then reads the client's public value and the wrapped JWT,
unwraps it and verifies the JWT's signature with the public key it was given. On the TLS path the
JWT comes in the first token; the server verifies it and confirms the bypass (or does not).

Written from the wire formats alone; it shares no code with the driver.
"""

import base64
import json

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

import qj2_peer
from qj2_peer import PeerError, ber_element, ber_read

CAP_CI_BYPASS = 0x80000000


def ber_first(data):
    """The first element of data as (tag byte, content) and the bytes behind it."""
    if len(data) < 2:
        raise PeerError("truncated element")
    first = data[1]
    if first < 0x80:
        start, n = 2, first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or len(data) < 2 + count:
            raise PeerError("bad length")
        start, n = 2 + count, int.from_bytes(data[2:2 + count], "big")
    if len(data) < start + n:
        raise PeerError("element runs past the end")
    return (data[0], data[start:start + n]), data[start + n:]


def encode_word(value, form):
    """A 32-bit header word: "short" (fewest bytes), "be4" or "le4" (all four bytes)."""
    if form == "be4":
        return value.to_bytes(4, "big")
    if form == "le4":
        return value.to_bytes(4, "little")
    raw = value.to_bytes(4, "big").lstrip(b"\0")
    return raw or b"\0"


def decode_header(content):
    """The header element's fields by tag number; every field must be present once."""
    fields = {}
    for tag, value in ber_read(content):
        number = tag & 0x1F
        if tag & 0xE0 != 0xC0 or number > 5 or number in fields or not value:
            raise PeerError("bad header field %02x" % tag)
        fields[number] = (int.from_bytes(value, "big"), value)
    if len(fields) != 6:
        raise PeerError("header without its six fields")
    return fields


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class JwtServer(qj2_peer.Qj2Server):
    """capabilities: the word sent in the header; caps_form, newcaps_form: how the two words are
    written; order: the order of the three server-info parts; confirm: on the TLS path, whether
    the bypass is confirmed."""

    def __init__(self, capabilities, qops, public_key_pem, caps_form="short", newcaps_form="short",
                 order=(0, 1, 2), confirm=True):
        super().__init__(capabilities, qops)
        self.verifier = serialization.load_pem_public_key(public_key_pem.encode("ascii"))
        self.caps_form = caps_form
        self.newcaps_form = newcaps_form
        self.order = order
        self.confirm = confirm
        self.request_flags = None

    def verify_jwt(self, raw):
        """The claims of a JWT whose RS256 signature verifies with the test's key."""
        text = raw.decode("ascii")
        parts = text.split(".")
        if len(parts) != 3:
            raise PeerError("not a compact JWT")
        header = json.loads(b64url(parts[0]))
        if header.get("alg") != "RS256":
            raise PeerError("unexpected JWT algorithm")
        try:
            self.verifier.verify(b64url(parts[2]), (parts[0] + "." + parts[1]).encode("ascii"),
                                 padding.PKCS1v15(), hashes.SHA256())
        except InvalidSignature:
            raise PeerError("JWT signature does not verify")
        return json.loads(b64url(parts[1]))

    def header(self, new_capabilities):
        return ber_element(0xE0, ber_element(0xC0, b"\x01") + ber_element(0xC1, b"\x02") +
                           ber_element(0xC2, b"\x01") +
                           ber_element(0xC3, encode_word(self.capabilities, self.caps_form)) +
                           ber_element(0xC4, b"\x00") +
                           ber_element(0xC5, encode_word(new_capabilities, self.newcaps_form)))

    def client_info(self, token):
        """The server-info token, and the claims of the JWT when it came with the first token."""
        (tag, content), trailer = ber_first(token)
        if tag != 0xE0:
            raise PeerError("not a client-info token")
        if not trailer or trailer[0] != 0x06:
            raise PeerError("the mechanism trailer is missing")
        parts = ber_read(content)
        if len(parts) != 2 or parts[0][0] != 0xE0:
            raise PeerError("client info is not a header and one part")
        fields = decode_header(parts[0][1])
        if (fields[0][0], fields[1][0], fields[2][0]) != (1, 1, 0):
            raise PeerError("unexpected client-info header")
        self.request_flags = fields[4][0]
        if parts[1][0] == 0xC2:
            # TLS path: no key exchange, the JWT itself.
            if fields[3][1] != b"\x00" or fields[5][1] != b"\x80\x00\x00\x00":
                raise PeerError("bypass header without the bypass capability")
            claims = self.verify_jwt(parts[1][1])
            self.established = True
            return ber_element(0xE1, self.header(CAP_CI_BYPASS if self.confirm else 0)), claims
        if parts[1][0] != 0xC1:
            raise PeerError("client info carries part %02x" % parts[1][0])
        if fields[3][1] != b"\x15" or fields[5][1] != b"\x00":
            raise PeerError("unexpected client capabilities")
        self.offer = qj2_peer.parse_offer(parts[1][1])
        for qop in self.qops:
            if (qop.mode not in self.offer["modes"] or qop.key_bits not in self.offer["keys"] or
                    qop.digest not in self.offer["digests"]):
                raise PeerError("QOP mode %d/%d/%d was not offered" % (qop.mode, qop.key_bits, qop.digest))
        params = (ber_element(0xC0, self.p_bytes) + ber_element(0xC1, bytes([qj2_peer.GENERATOR])) +
                  ber_element(0xC2, self.public.to_bytes(256, "big")))
        exchange = ber_element(0xE1, ber_element(0xC0, b"\x00") + ber_element(0xE1, params))
        qops = ber_element(0xC2, ber_element(0xE3, b"".join(q.element() for q in self.qops)))
        pieces = [self.header(0), exchange, qops]
        return ber_element(0xE1, b"".join(pieces[i] for i in self.order)), None

    def encrypted(self, token):
        """The claims of the JWT in the client's last token on the Diffie-Hellman path."""
        (tag, content), rest = ber_first(token)
        if tag != 0xE2 or rest:
            raise PeerError("not an encrypted-JWT token")
        parts = ber_read(content)
        if [p[0] for p in parts] != [0xE0, 0xE1, 0xC2]:
            raise PeerError("encrypted JWT is not header, key exchange, payload")
        fields = decode_header(parts[0][1])
        if [fields[i][1] for i in range(6)] != [b"\x03", b"\x01", b"\x00", b"\x01",
                                                bytes([self.request_flags]), b"\x00"]:
            raise PeerError("unexpected encrypted-JWT header")
        exchange = ber_read(parts[1][1])
        if len(exchange) != 2 or exchange[0] != (0xC0, b"\x00") or exchange[1][0] != 0xE1:
            raise PeerError("unexpected key exchange")
        params = ber_read(exchange[1][1])
        if len(params) != 1 or params[0][0] != 0xC2:
            raise PeerError("key exchange without the client's public value alone")
        self.derive(params[0][1])
        self.my_seq = 1
        self.peer_seq = 1
        self.established = True
        body, confidential, qop_number, bits = self.unwrap(parts[2][1])
        if not confidential or qop_number != 0 or bits:
            raise PeerError("JWT not encrypted under the first QOP in sequence")
        payload = ber_read(body)
        if len(payload) != 1 or payload[0][0] != 0xE0:
            raise PeerError("payload is not one element")
        inner = ber_read(payload[0][1])
        if len(inner) != 1 or inner[0][0] != 0xC0:
            raise PeerError("payload does not hold the JWT alone")
        return self.verify_jwt(inner[0][1])
