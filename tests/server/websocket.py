"""The server's side of the WebSocket layer (RFC 6455) on the HTTPS port.

The upgrade request must ask for "/gateway". Client frames are read whether or not they are
masked (the transcript records which); server frames are never masked and may be given a header
larger than their length needs, so that a client meets all three header sizes.
"""

import base64
import hashlib
import struct

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode("ascii")).digest()).decode("ascii")


def read_upgrade_request(conn):
    """Reads the request head; (request line, header list, raw bytes)."""
    raw = conn.read_until(b"\r\n\r\n", limit=16384)
    lines = raw.decode("latin-1").split("\r\n")[:-2]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name.strip(), value.strip()])
    return (lines[0] if lines else ""), headers, raw


def upgrade_reply(request_line, headers):
    """The reply to an upgrade request, and an error text when the request was refused."""
    found = {name.lower(): value for name, value in headers}
    problems = []
    if request_line != "GET /gateway HTTP/1.1":
        problems.append("request line %r" % request_line)
    if found.get("upgrade", "").lower() != "websocket":
        problems.append("Upgrade header %r" % found.get("upgrade"))
    if "upgrade" not in found.get("connection", "").lower():
        problems.append("Connection header %r" % found.get("connection"))
    if found.get("sec-websocket-version") != "13":
        problems.append("Sec-WebSocket-Version %r" % found.get("sec-websocket-version"))
    key = found.get("sec-websocket-key", "")
    try:
        if len(base64.b64decode(key, validate=True)) != 16:
            problems.append("Sec-WebSocket-Key %r is not 16 bytes" % key)
    except ValueError:
        problems.append("Sec-WebSocket-Key %r is not base64" % key)
    if problems:
        return (b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                "; ".join(problems))
    reply = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: %s\r\n\r\n" % accept_key(key))
    return reply.encode("ascii"), None


def scripted_upgrade_reply(text, headers):
    """A reply a script spells out; "{accept}" in it stands for the accept key of the request's
    key, so that variants of a good reply can be written."""
    found = {name.lower(): value for name, value in headers}
    return text.replace("{accept}", accept_key(found.get("sec-websocket-key", ""))).encode("latin-1")


def frame_header(length, header_size=None, opcode=OP_BINARY, fin=True):
    """A server frame header: 2, 4 or 10 bytes; the smallest that holds the length unless a
    size is forced."""
    if header_size is None:
        header_size = 2 if length <= 125 else 4 if length <= 0xFFFF else 10
    first = (0x80 if fin else 0) | (opcode & 0x0F)
    if header_size == 2:
        if length > 125:
            raise ValueError("a 2-byte frame header holds at most 125")
        return bytes([first, length])
    if header_size == 4:
        if length > 0xFFFF:
            raise ValueError("a 4-byte frame header holds at most 65535")
        return bytes([first, 126]) + struct.pack(">H", length)
    if header_size == 10:
        return bytes([first, 127]) + struct.pack(">Q", length)
    raise ValueError("frame header size %r" % header_size)


def read_frame(conn, timeout=None):
    """One client frame: (description for the transcript, payload unmasked)."""
    head = conn.read_exact(2, timeout)
    size = head[1] & 0x7F
    masked = bool(head[1] & 0x80)
    ext = b""
    if size == 126:
        ext = conn.read_exact(2, timeout)
        length = struct.unpack(">H", ext)[0]
    elif size == 127:
        ext = conn.read_exact(8, timeout)
        length = struct.unpack(">Q", ext)[0]
    else:
        length = size
    key = conn.read_exact(4, timeout) if masked else b""
    payload = conn.read_exact(length, timeout)
    if masked:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    info = {
        "header_hex": (head + ext + key).hex(),
        "header_length": len(head) + len(ext),
        "fin": bool(head[0] & 0x80),
        "rsv": (head[0] >> 4) & 0x07,
        "opcode": head[0] & 0x0F,
        "masked": masked,
        "payload_length": length,
    }
    return info, payload


def close_payload(code=1000, reason=""):
    return struct.pack(">H", code) + reason.encode("utf-8")
