"""The server's half of the KRB5 mechanism, for the tests.

A `Krb5Server` session takes the client's first token (the mechanism's 16-byte header, the
Kerberos token and the mechanism trailer), accepts the Kerberos token with python3-gssapi and the
service keytab (KRB5_KTNAME), answers with its own header and the Kerberos reply, optionally asks
for the logon data and reads the logon-data token, and then wraps and unwraps message bodies.

Written from the wire formats alone; it shares no code with the driver.
"""

import struct

import gssapi

VERSION = 2
# Message types and variants of the header.
INITCTXMSG, ACCEPTCTXMSG, ENCRYPTMSG = 1, 2, 3
INITMSG, CONTMSG, CONFMSG, LOGDATAMSG, NOTAPPLICABLE = 1, 2, 4, 5, 255
CLIENT, SERVER = 0, 1
CAP_LOGDATA = 2
HEADER_LENGTH = 16

# The trailer of the client's first token: the Kerberos V5 mechanism identifier in DER, no legacy
# QOP (count 0), the trailer's total length 17 in four bytes, and version 1.
KRB5_OID_DER = bytes.fromhex("06092a864886f712010202")
KRB5_TRAILER = KRB5_OID_DER + b"\x00" + struct.pack(">I", 17) + b"\x01"


class PeerError(Exception):
    pass


def header(msg_type, byte_var, length, caps=0, side=SERVER, flags=3):
    """Version, type, variant, side, length (4), flags, capabilities (4), three zero bytes."""
    return struct.pack(">BBBBIBI3s", VERSION, msg_type, byte_var, side, length, flags, caps, b"\0\0\0")


def parse_header(data):
    if len(data) < HEADER_LENGTH:
        raise PeerError("token of %d bytes has no header" % len(data))
    version, msg_type, byte_var, side, length, flags, caps, reserved = struct.unpack(
        ">BBBBIBI3s", data[:HEADER_LENGTH])
    return {"version": version, "type": msg_type, "var": byte_var, "side": side, "length": length,
            "flags": flags, "caps": caps, "reserved": reserved.hex()}


def expect_header(data, msg_type, byte_var, caps=0, whole=True):
    """The header of a client token, checked field by field; the bytes that follow it."""
    h = parse_header(data)
    want = {"version": VERSION, "type": msg_type, "var": byte_var, "side": CLIENT, "flags": 3,
            "caps": caps, "reserved": "000000"}
    for key, value in want.items():
        if h[key] != value:
            raise PeerError("header field %s is %r, expected %r" % (key, h[key], value))
    rest = data[HEADER_LENGTH:]
    if whole and h["length"] != len(rest):
        raise PeerError("header length %d, %d bytes follow" % (h["length"], len(rest)))
    if h["length"] > len(rest):
        raise PeerError("header length %d beyond the %d bytes present" % (h["length"], len(rest)))
    return rest, h


class Krb5Server:
    def __init__(self, logdata=False, reply_var=INITMSG):
        self.logdata = logdata
        self.reply_var = reply_var
        self.ctx = gssapi.SecurityContext(creds=gssapi.Credentials(usage="accept"), usage="accept")

    def accept(self, token):
        """The client's first token; the reply and what the server learnt."""
        rest, h = expect_header(token, INITCTXMSG, INITMSG, CAP_LOGDATA, whole=False)
        krb, trailer = rest[:h["length"]], rest[h["length"]:]
        if trailer != KRB5_TRAILER:
            raise PeerError("trailer %s, expected %s" % (trailer.hex(), KRB5_TRAILER.hex()))
        out = self.ctx.step(krb) or b""
        caps = CAP_LOGDATA if self.logdata else 0
        reply = header(ACCEPTCTXMSG, self.reply_var, len(out), caps) + out
        return reply, {"complete": self.ctx.complete, "initiator": str(self.ctx.initiator_name),
                       "krb_length": h["length"]}

    def confirm(self):
        return header(ACCEPTCTXMSG, CONFMSG, 0)

    def read_logdata(self, token):
        """The logon-data token: its header, then a protected message holding the logon data."""
        inner, _ = expect_header(token, INITCTXMSG, LOGDATAMSG)
        return self.unwrap(inner)

    def wrap(self, data, conf):
        wrapped = self.ctx.wrap(data, conf)
        return header(ENCRYPTMSG, NOTAPPLICABLE, len(wrapped.message)) + wrapped.message

    def unwrap(self, token):
        body, _ = expect_header(token, ENCRYPTMSG, NOTAPPLICABLE)
        unwrapped = self.ctx.unwrap(body)
        return unwrapped.message, unwrapped.encrypted
