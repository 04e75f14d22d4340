"""The server's half of the LDAP mechanism, for the tests.

An `LdapServer` session answers the client's first token as a QJ2 server does (P, G, its
Diffie-Hellman public value and the QOPs it selects, under its capability word), reads the
client's login token (header, init message, the client's public value and the user name and
password wrapped under the first selected QOP), and builds the last token with the user's
property records. Afterwards it wraps and unwraps message bodies as the QJ2 peer does.

Written from the wire formats alone; it shares no code with the driver.
"""

import qj2_peer
from qj2_peer import PeerError, u32

CAP_ELIMINATE_TOKEN = 0x8
# What a four-token client announces: unique IV, enhanced QOP, the short exchange, BER wrap.
CLIENT_CAPABILITIES = 0x1D
LOGIN_MSG = 5
ACCEPT_MSG = 2
CONT_MSG = 2


class LdapServer(qj2_peer.Qj2Server):
    def __init__(self, capabilities, qops, version=3):
        super().__init__(capabilities, qops, verify=False, wrong_verify=False, version=version)
        self.login_flags = None

    def accept(self, token):
        answer = super().accept(token)
        if self.client_capabilities != CLIENT_CAPABILITIES:
            raise PeerError("client capabilities %x, expected %x" % (self.client_capabilities,
                                                                  CLIENT_CAPABILITIES))
        if token[12] != 0:
            raise PeerError("request flags in the first token")
        return answer

    def login(self, token):
        """The user name and password of the login token, as the client wrote them."""
        if len(token) < 80:
            raise PeerError("login token too short")
        unique = self.capabilities & qj2_peer.CAP_UNIQUE_IV
        expected = (3, LOGIN_MSG, CONT_MSG, 0) if unique else (1, ACCEPT_MSG, CONT_MSG, 0)
        if tuple(token[0:4]) != expected:
            raise PeerError("login header starts %s, expected %s" % (token[:4].hex(), bytes(expected).hex()))
        if u32(token, 8) != 0 or any(token[13:16]):
            raise PeerError("capabilities or reserved bytes set in the login header")
        if u32(token, 4) != len(token) - 16:
            raise PeerError("login header length %d for %d bytes" % (u32(token, 4), len(token) - 16))
        init = token[16:80]
        if init[0] != 20:
            raise PeerError("unexpected security-layer version %d" % init[0])
        pub_len = u32(init, 12)
        enc_len = u32(init, 24)
        if u32(init, 4) or u32(init, 8) or u32(init, 16) or u32(init, 20) or any(init[28:]):
            raise PeerError("login init message carries more than the two lengths")
        if 80 + pub_len + enc_len != len(token) or enc_len == 0:
            raise PeerError("public value and login data do not fill the token")
        self.derive(token[80:80 + pub_len])
        if unique:
            self.my_seq = 1
            self.peer_seq = 1
        self.established = True
        self.login_flags = token[12]
        body, confidential, qop_number, bits = self.unwrap(token[80 + pub_len:])
        if not confidential or qop_number != 0 or bits:
            raise PeerError("login data not encrypted under the first QOP in sequence")
        return body.decode("utf-8")

    def properties(self, records, length_delta=0):
        """The last token: a header whose length field counts the records, then the records.

        records: (data id, user name, padding bytes[, frame length written in place of the real one]).
        """
        body = b""
        for record in records:
            data_id, name, padding = record[0], record[1].encode("utf-8"), record[2]
            frame = record[3] if len(record) > 3 else 6 + len(name) + padding
            body += (data_id.to_bytes(2, "big") + frame.to_bytes(2, "big") +
                     len(name).to_bytes(2, "big") + name + bytes([0xA5]) * padding)
        header = bytes([3, 9, 0, 0]) + (len(body) + length_delta).to_bytes(4, "big") + bytes(8)
        return header + body
