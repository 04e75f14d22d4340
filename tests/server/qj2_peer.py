"""The server's half of the QJ2 mechanism and of message protection, for the tests.

A `Qj2Server` session answers the client's first token with P, G, its Diffie-Hellman public
value and the QOPs it selects, takes the client's keys token, optionally answers the
key-verification step, and then wraps and unwraps message bodies in the two token formats
(the BER wrap token and the old format with the trailing header) under V3 or V1 headers.

Written from the wire formats alone; it shares no code with the driver.
"""

import hashlib
import hmac

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import padding as sym_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# Capability bits of the first context tokens.
CAP_UNIQUE_IV = 0x1
CAP_ENHANCED_QOP = 0x4
CAP_ASN1_WRAP = 0x10
CAP_CI_BYPASS = 0x80000000

# Cipher modes, digests and QOP levels as the QOP elements carry them.
MODE_CBC, MODE_CFB, MODE_ECB, MODE_OFB, MODE_GCM, MODE_CCM, MODE_CTR, MODE_AEADGCM, MODE_GCM96 = (
    1, 2, 3, 4, 5, 6, 7, 8, 9)
GCM_FAMILY = (MODE_GCM, MODE_AEADGCM, MODE_GCM96)
PADDED_MODES = (MODE_CBC, MODE_ECB, MODE_OFB)
DIGESTS = {4: hashlib.sha1, 6: hashlib.sha256, 7: hashlib.sha512}

# RFC 3526 group 14: the 2048-bit MODP prime, generator 2.
MODP_2048 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)
GENERATOR = 2

SEQ_DUPLICATE, SEQ_OLD, SEQ_UNSEQ, SEQ_GAP = 2, 4, 8, 16


class PeerError(Exception):
    """A token the server refuses; the text says why."""


# ---------------------------------------------------------------------------------------------
# BER pieces: private-class tags, definite lengths in their shortest form.

def ber_element(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def ber_read(data):
    """All consecutive elements of data as (tag byte, content); refuses every malformed length."""
    out = []
    pos = 0
    while pos < len(data):
        if len(data) - pos < 2:
            raise PeerError("truncated element")
        tag = data[pos]
        if tag & 0x1F == 0x1F:
            raise PeerError("multi-byte tag")
        first = data[pos + 1]
        pos += 2
        if first < 0x80:
            n = first
        else:
            count = first & 0x7F
            if count == 0 or count > 4 or len(data) - pos < count:
                raise PeerError("bad length")
            raw = data[pos:pos + count]
            if raw[0] == 0:
                raise PeerError("length not minimal")
            n = int.from_bytes(raw, "big")
            if n < 0x80:
                raise PeerError("length not minimal")
            pos += count
        if len(data) - pos < n:
            raise PeerError("element runs past the end")
        out.append((tag, data[pos:pos + n]))
        pos += n
    return out


def unsigned_minimal(value):
    raw = value.to_bytes(5, "big")
    while len(raw) > 1 and raw[0] == 0 and raw[1] < 0x80:
        raw = raw[1:]
    return raw


def signed_minimal(value):
    raw = value.to_bytes(8, "big", signed=True)
    while len(raw) > 1 and ((raw[0] == 0 and raw[1] < 0x80) or (raw[0] == 0xFF and raw[1] >= 0x80)):
        raw = raw[1:]
    return raw


def encode_header_element(header):
    parts = [ber_element(0xC0 + i, header[i:i + 1]) for i in range(4)]
    parts.append(ber_element(0xC4, unsigned_minimal(int.from_bytes(header[4:8], "big"))))
    parts.append(ber_element(0xC5, signed_minimal(int.from_bytes(header[8:16], "big", signed=True))))
    return ber_element(0xE1, b"".join(parts))


def decode_header_element(content):
    children = ber_read(content)
    if len(children) != 6:
        raise PeerError("header element without six children")
    fields = {}
    for tag, value in children:
        if tag & 0xC0 != 0xC0 or not value:
            raise PeerError("bad header child")
        if len(value) > 1 and (len(value) > 8 or value[0] >= 0x80):
            raise PeerError("header integer out of range")
        fields[tag & 0x1F] = int.from_bytes(value, "big")
    out = bytearray(16)
    for i in range(4):
        out[i] = fields.get(i, 0) & 0xFF
    out[4:8] = (fields.get(4, 0) & 0xFFFFFFFF).to_bytes(4, "big")
    out[8:16] = (fields.get(5, 0) & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "big")
    return bytes(out)


def encode_wrap_token(message, header, mac, tag):
    body = ber_element(0xC0, message) + encode_header_element(header)
    if mac:
        body += ber_element(0xC2, mac)
    if tag:
        body += ber_element(0xC3, tag)
    return ber_element(0xE0, body)


def decode_wrap_token(token):
    top = ber_read(token)
    if not top or top[0][0] != 0xE0:
        raise PeerError("not a wrap token")
    parts = {}
    for tag, value in ber_read(top[0][1]):
        number = tag & 0x1F
        if tag & 0xC0 != 0xC0 or number > 3:
            raise PeerError("unexpected element %02x" % tag)
        parts[number] = decode_header_element(value) if number == 1 else value
    if not parts.get(0) or 1 not in parts:
        raise PeerError("message or header missing")
    return parts[0], parts[1], parts.get(2, b""), parts.get(3, b"")


# ---------------------------------------------------------------------------------------------
# QOP block and cipher-suite offer.

class Qop:
    def __init__(self, mode, key_bits, digest, level=0, cipher=2, padding=4):
        self.mode = mode
        self.key_bits = key_bits
        self.digest = digest
        self.level = level
        self.cipher = cipher
        self.padding = padding
        self.key = b""
        self.hash_key = b""

    def element(self):
        body = (ber_element(0xD0, bytes([self.cipher])) + ber_element(0xD1, bytes([self.digest])) +
                ber_element(0xD2, bytes([5])) + ber_element(0xD3, bytes([self.mode])) +
                ber_element(0xD4, bytes([self.padding])) +
                ber_element(0xD5, self.key_bits.to_bytes(2, "big")) +
                ber_element(0xD6, (2048).to_bytes(2, "big")))
        return ber_element(0xE4 + self.level, body)

    def hash(self, data):
        return DIGESTS[self.digest](data).digest()

    def mac(self, data):
        return hmac.new(self.key, data, DIGESTS[self.digest]).digest()

    # AES in the QOP's mode: padded modes use PKCS #5; the GCM family gives (ciphertext, tag).
    def _cipher(self, iv):
        key = self.key
        if self.mode == MODE_CBC:
            return Cipher(algorithms.AES(key), modes.CBC(iv))
        if self.mode == MODE_ECB:
            return Cipher(algorithms.AES(key), modes.ECB())
        if self.mode == MODE_OFB:
            return Cipher(algorithms.AES(key), modes.OFB(iv))
        if self.mode == MODE_CTR:
            return Cipher(algorithms.AES(key), modes.CTR(iv))
        raise PeerError("mode %d not supported" % self.mode)

    def encrypt(self, plaintext, iv):
        if self.mode in GCM_FAMILY:
            if self.mode == MODE_GCM96 and len(iv) != 12:
                raise PeerError("GCM96 needs a 12-byte nonce")
            enc = Cipher(algorithms.AES(self.key), modes.GCM(iv)).encryptor()
            ct = enc.update(plaintext) + enc.finalize()
            return ct, enc.tag
        if self.mode in PADDED_MODES:
            padder = sym_padding.PKCS7(128).padder()
            plaintext = padder.update(plaintext) + padder.finalize()
        enc = self._cipher(iv).encryptor()
        return enc.update(plaintext) + enc.finalize(), b""

    def decrypt(self, ciphertext, iv, tag=b""):
        if self.mode in GCM_FAMILY:
            if len(tag) != 16:
                raise PeerError("GCM tag missing")
            dec = Cipher(algorithms.AES(self.key), modes.GCM(iv, tag)).decryptor()
            try:
                return dec.update(ciphertext) + dec.finalize()
            except InvalidTag:
                raise PeerError("GCM tag mismatch")
        if self.mode in (MODE_CBC, MODE_ECB) and len(ciphertext) % 16:
            raise PeerError("not whole blocks")
        dec = self._cipher(iv).decryptor()
        plain = dec.update(ciphertext) + dec.finalize()
        if self.mode in PADDED_MODES:
            unpadder = sym_padding.PKCS7(128).unpadder()
            try:
                plain = unpadder.update(plain) + unpadder.finalize()
            except ValueError:
                raise PeerError("bad padding")
        return plain

    def encrypted_length(self, n):
        return n + 16 - n % 16 if self.mode in PADDED_MODES else n


def parse_offer(offer):
    """The modes, key sizes, digests and key exchanges that the client offers."""
    top = ber_read(offer)
    if not top or top[0][0] != 0xE1:
        raise PeerError("not a cipher-suite offer")
    seen = {"modes": set(), "keys": set(), "digests": set(), "ciphers": set(), "dh": set()}
    for tag, suite in ber_read(top[0][1]):
        if tag != 0xE2:
            raise PeerError("not a cipher suite")
        for item, value in ber_read(suite):
            if item == 0xD0:
                seen["ciphers"].add(value[-1])
            elif item == 0xD1:
                seen["digests"].add(value[-1])
            elif item == 0xD3:
                seen["modes"].add(value[-1])
            elif item == 0xD5:
                seen["keys"].add(int.from_bytes(value, "big"))
            elif item == 0xD6:
                seen["dh"].add(int.from_bytes(value, "big"))
    return seen


# ---------------------------------------------------------------------------------------------
# Context tokens.

def u32(data, pos):
    return int.from_bytes(data[pos:pos + 4], "big")


def init_message(p_len=0, g_len=0, pub_len=0, verify=0, suites_len=0):
    return (bytes([20, 0, 0, 0]) + p_len.to_bytes(4, "big") + g_len.to_bytes(4, "big") +
            pub_len.to_bytes(4, "big") + verify.to_bytes(4, "big") + suites_len.to_bytes(4, "big") +
            bytes(4) + bytes(36))


def v1_header(version, msg_type, variant, length, capabilities=0, flags=0):
    return (bytes([version, msg_type, variant, 0]) + length.to_bytes(4, "big") +
            capabilities.to_bytes(4, "big") + bytes([flags, 0, 0, 0]))


class Qj2Server:
    """One server-side QJ2 context.

    capabilities: the server's capability word; qops: the QOPs it selects, in order;
    verify: ask for the key-verification step; wrong_verify: answer it with a mismatch;
    version: header version of the accept token (1 or 3);
    old_gcm_tag: in the old format, send the GCM tag between ciphertext and trailing header
    (False: wrap without it, as some servers do; unwrap always expects it).
    """

    def __init__(self, capabilities, qops, verify=False, wrong_verify=False, version=1,
                 private_key=None, old_gcm_tag=True):
        self.capabilities = capabilities
        self.qops = qops
        self.verify = verify
        self.wrong_verify = wrong_verify
        self.version = version
        self.old_gcm_tag = old_gcm_tag
        self.p = MODP_2048
        self.p_bytes = self.p.to_bytes(256, "big")
        import secrets
        self.private = private_key or (secrets.randbelow(self.p - 3) + 2)
        self.public = pow(GENERATOR, self.private, self.p)
        self.client_capabilities = None
        self.offer = None
        self.secret = None
        self.my_seq = 0
        self.peer_seq = 0
        self.established = False

    # First token of the client: header, init message, offer (and the trailer, not read here).
    def accept(self, token):
        if len(token) < 80:
            raise PeerError("first token too short")
        if token[0] != 1 or token[1] != 1 or token[2] != 1:
            raise PeerError("not an initial context token")
        self.client_capabilities = u32(token, 8)
        if token[16] != 20:
            raise PeerError("unexpected security-layer version %d" % token[16])
        suites_len = u32(token, 16 + 20)
        if u32(token, 4) != 64 + suites_len:
            raise PeerError("header length does not match the init message")
        if len(token) < 80 + suites_len:
            raise PeerError("offer runs past the token")
        if self.client_capabilities & CAP_CI_BYPASS:
            if suites_len or any(token[20:80]):
                raise PeerError("bypass token carries more than the version bytes")
            self.established = True
            return v1_header(self.version, 2, 1, 64, CAP_CI_BYPASS) + init_message()
        self.offer = parse_offer(token[80:80 + suites_len])
        for qop in self.qops:
            if (qop.mode not in self.offer["modes"] or qop.key_bits not in self.offer["keys"] or
                    qop.digest not in self.offer["digests"]):
                raise PeerError("QOP mode %d/%d/%d was not offered" % (qop.mode, qop.key_bits,
                                                                       qop.digest))
        block = ber_element(0xE3, b"".join(q.element() for q in self.qops))
        if not self.capabilities & CAP_ENHANCED_QOP:
            block = b""
        g = bytes([GENERATOR])
        pub = self.public.to_bytes(256, "big")
        body = (init_message(len(self.p_bytes), len(g), len(pub), 1 if self.verify else 0,
                             len(block)) + self.p_bytes + g + pub + block)
        return v1_header(self.version, 2, 1, len(body), self.capabilities) + body

    # Second token: header and the client's public value; keys every selected QOP.
    def keys(self, token):
        if len(token) < 16:
            raise PeerError("keys token too short")
        expected_version = 3 if self.capabilities & CAP_UNIQUE_IV else 1
        if token[0] != expected_version or token[1] != 1 or token[2] != 2 or any(token[8:16]):
            raise PeerError("unexpected keys-token header %s" % token[:16].hex())
        length = u32(token, 4)
        if length != len(token) - 16:
            raise PeerError("public value of the wrong length")
        self.derive(token[16:])
        if self.capabilities & CAP_UNIQUE_IV:
            self.my_seq = 1
            self.peer_seq = 1
        self.established = not self.verify
        if self.verify:
            self.established = not self.wrong_verify
            return bytes([1 if self.wrong_verify else 0])
        return b""

    def derive(self, client_public_bytes):
        """Computes the shared secret from the client's public value and keys every QOP."""
        if len(client_public_bytes) != len(self.p_bytes):
            raise PeerError("public value of the wrong length")
        client_public = int.from_bytes(client_public_bytes, "big")
        if not 1 < client_public < self.p - 1:
            raise PeerError("client public value out of range")
        value = pow(client_public, self.private, self.p)
        raw = value.to_bytes((value.bit_length() + 7) // 8, "big")
        # The secret is as long as P, its minimal big-endian bytes first, zero-filled behind.
        self.secret = raw + bytes(len(self.p_bytes) - len(raw))
        start = 0
        for qop in self.qops:
            n = qop.key_bits // 8
            qop.key = self.secret[start:start + n]
            if len(qop.key) != n:
                raise PeerError("secret too short for the QOPs")
            qop.hash_key = qop.hash(qop.key) if self.capabilities & CAP_UNIQUE_IV else b""
            start += n

    # Message protection ---------------------------------------------------------------------

    def _header(self, confidential, qop_number):
        flags = 4 if confidential else 0
        if self.capabilities & CAP_UNIQUE_IV:
            return bytearray(bytes([3, 7, flags, qop_number & 0xFF]) + bytes(4) +
                             self.my_seq.to_bytes(8, "big"))
        return bytearray(v1_header(1, 3, 2, 0, 0, flags))

    def wrap(self, body, confidential, qop_number):
        if not self.established:
            raise PeerError("context not established")
        qop = self.qops[qop_number]
        header = self._header(confidential, qop_number)
        if self.capabilities & CAP_ASN1_WRAP:
            token = self._wrap_new(qop, header, body, confidential)
        elif self.capabilities & CAP_UNIQUE_IV:
            token = self._wrap_old(qop, header, body, confidential)
        else:
            raise PeerError("no message format without both capabilities")
        self.my_seq += 1
        return token

    def _wrap_new(self, qop, header, body, confidential):
        if confidential:
            header[4:8] = (16 + qop.encrypted_length(16 + len(body))).to_bytes(4, "big")
            iv = bytes(header[4:16]) if qop.mode == MODE_GCM96 else bytes(header)
            ct, tag = qop.encrypt(body + bytes(header), iv)
            mac = b"" if qop.mode in (MODE_AEADGCM, MODE_GCM96) else qop.mac(ct)
            return encode_wrap_token(ct, bytes(header), mac, tag)
        if not body:
            raise PeerError("empty body")
        header[4:8] = (len(body) + 32).to_bytes(4, "big")
        return encode_wrap_token(body, bytes(header), qop.mac(body + bytes(header)), b"")

    def _wrap_old(self, qop, header, body, confidential):
        total = 16 + len(body) + len(qop.hash_key)
        header[4:8] = (qop.encrypted_length(total) if confidential else total).to_bytes(4, "big")
        header = bytes(header)
        digest = qop.hash(body + qop.hash_key + header)
        if confidential:
            ct, tag = qop.encrypt(body + digest + header, header)
            return ct + (tag if self.old_gcm_tag else b"") + header
        return body + digest + header

    def unwrap(self, token):
        """(body, confidential, qop number, supplementary sequence bits)."""
        if not self.established:
            raise PeerError("context not established")
        if self.capabilities & CAP_ASN1_WRAP:
            message, header, mac, tag = decode_wrap_token(token)
        elif self.capabilities & CAP_UNIQUE_IV:
            if len(token) < 16:
                raise PeerError("token too short")
            header = token[-16:]
        else:
            raise PeerError("no message format without both capabilities")
        v3 = header[0] == 3 and header[1] in (7, 8)
        confidential = (header[2] if v3 else header[12]) == 4
        qop_number = header[3] if header[1] in (7, 8) else u32(header, 8)
        if qop_number >= len(self.qops):
            raise PeerError("QOP number out of range")
        qop = self.qops[qop_number]
        if self.capabilities & CAP_ASN1_WRAP:
            body = self._unwrap_new(qop, header, message, mac, tag, confidential)
        else:
            body = self._unwrap_old(qop, header, token, confidential)
        bits = 0
        if self.capabilities & CAP_UNIQUE_IV:
            bits = sequence_bits(int.from_bytes(header[8:16], "big"), self.peer_seq)
        self.peer_seq += 1
        return body, confidential, qop_number, bits

    def _unwrap_new(self, qop, header, message, mac, tag, confidential):
        if confidential:
            if qop.mode not in (MODE_AEADGCM, MODE_GCM96):
                if not hmac.compare_digest(qop.mac(message), mac):
                    raise PeerError("HMAC mismatch")
            iv = header[4:16] if qop.mode == MODE_GCM96 else header
            plain = qop.decrypt(message, iv, tag)
            if len(plain) < 16 or plain[-16:] != header:
                raise PeerError("header copy does not match")
            return plain[:-16]
        if not hmac.compare_digest(qop.mac(message + header), mac):
            raise PeerError("HMAC mismatch")
        return message

    def _unwrap_old(self, qop, header, token, confidential):
        if header[0] != 3 or header[1] != 7:
            raise PeerError("old format needs a V3 header")
        d = len(qop.hash(b""))
        if confidential:
            data = token[:-16]
            tag = b""
            if qop.mode in GCM_FAMILY:
                data, tag = data[:-16], data[-16:]
            plain = qop.decrypt(data, header, tag)
            if len(plain) < d + 16 or plain[-16:] != header:
                raise PeerError("header copy does not match")
            body, digest = plain[:-16 - d], plain[-16 - d:-16]
        else:
            if len(token) < d + 16:
                raise PeerError("token too short")
            body, digest = token[:-16 - d], token[-16 - d:-16]
        if not hmac.compare_digest(qop.hash(body + qop.hash_key + header), digest):
            raise PeerError("digest mismatch")
        return body


def sequence_bits(received, expected, replay=True, sequence=True):
    """Supplementary bits for a received sequence number against the expected one."""
    if received == expected or not (replay or sequence):
        return 0
    bits = 0
    if replay and expected == received + 1:
        bits |= SEQ_DUPLICATE
    if expected > received + 1:
        bits |= SEQ_OLD | (SEQ_UNSEQ if sequence else 0)
    if sequence and received > expected:
        bits |= SEQ_GAP
    return bits
