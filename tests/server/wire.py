"""Messages and parcels as the database server sees them.

The server's own encoders and parsers: a 52-byte big-endian message header followed by parcels,
each with a short (4-byte) or long (8-byte, flavor bit 15 set) header whose length counts the
whole parcel, and an optional control-data trailer at the end of the body. Nothing here is shared
with the driver, so a fault on one side shows up as a disagreement on the wire.
"""

import hashlib
import struct

HEADER_LENGTH = 52
CLASS_REQUEST = 1
CLASS_RESPONSE = 2
CLASS_WRAPPED = 0x80
CHARSET_UTF8 = 191

KIND_NAMES = {
    1: "Assign", 2: "Reassign", 3: "Connect", 4: "Reconnect", 5: "Start", 6: "Continue",
    7: "Abort", 8: "Logoff", 9: "Test", 10: "Config", 11: "AuthMethods", 12: "SSO",
    13: "Elicit", 14: "ElicitStartResp", 15: "MessageReceived",
}
KIND_BY_NAME = {name: kind for kind, name in KIND_NAMES.items()}

# Flavors the scenarios name most often; any flavor may be given by number.
FLAVOR_BY_NAME = {
    "PCLREQUEST": 1, "PCLABORT": 6, "PCLCANCEL": 7, "PCLSUCCESS": 8, "PCLFAILURE": 9,
    "PCLENDSTATEMENT": 11, "PCLENDREQUEST": 12, "PCLLOGON": 36, "PCLLOGOFF": 37,
    "PCLUCABORT": 40, "PCLCONFIG": 42, "PCLCONFIGRESP": 43, "PCLERROR": 49, "PCLASSIGN": 100,
    "PCLASSIGNRSP": 101, "PCLSSOREQ": 132, "PCLGTWCONFIG": 165, "PCLCLIENTCONFIG": 166, "PCLAUTHMECH": 167,
    "PCLCONTINUECONTEXT": 196, "PCLCONTROLDATASTART": 197, "PCLCONTROLDATAEND": 198,
    "PCLSTMTSTATUS": 205, "PCLSECURITYPOLICY": 206, "PCLOAUTHTOKENS": 228,
}

# Bytes 6-7, 10-19, 36, 38-39 and 44-51 are always zero.
_RESERVED = [(6, 8), (10, 20), (36, 37), (38, 40), (44, 52)]

# Bodies up to this size appear in the transcript in hex; larger ones by length and digest.
BODY_HEX_LIMIT = 4096


class ProtocolError(Exception):
    """Bytes that do not form a message or parcel."""


def flags_for_kind(kind):
    """The flags byte a client writes for a message kind."""
    if kind in (1, 2, 10, 12):
        return 7
    if kind == 4:
        return 1
    return 0


def build_header(msg_class, kind, body_length, session=0, nonce=0, request=0,
                 charset=CHARSET_UTF8, flags=None, control_length=0, version=3):
    if flags is None:
        flags = 0
    h = bytearray(HEADER_LENGTH)
    h[0] = version
    h[1] = msg_class & 0xFF
    h[2] = kind & 0xFF
    struct.pack_into(">H", h, 3, (body_length >> 16) & 0xFFFF)
    h[5] = flags & 0xFF
    struct.pack_into(">H", h, 8, body_length & 0xFFFF)
    struct.pack_into(">I", h, 20, session & 0xFFFFFFFF)
    struct.pack_into(">Q", h, 24, nonce & 0xFFFFFFFFFFFFFFFF)
    struct.pack_into(">I", h, 32, request & 0xFFFFFFFF)
    h[37] = charset & 0xFF
    struct.pack_into(">I", h, 40, control_length & 0xFFFFFFFF)
    return bytes(h)


def body_length_of(header):
    return (struct.unpack_from(">H", header, 3)[0] << 16) | struct.unpack_from(">H", header, 8)[0]


def build_parcel(flavor, body=b"", aph=None):
    """A parcel; the long header when asked for or when the short one cannot hold the length."""
    body = bytes(body)
    if aph is None:
        aph = len(body) + 4 > 0xFFFF
    if aph:
        return struct.pack(">HHI", (flavor & 0x7FFF) | 0x8000, 0, len(body) + 8) + body
    return struct.pack(">HH", flavor & 0x7FFF, len(body) + 4) + body


def build_message(msg_class, kind, parcels=(), control_parcels=(), **fields):
    """A whole message. With control parcels, the trailer is framed by the start and end parcels
    that carry its total length, and header bytes 40-43 hold that length."""
    body = b"".join(parcels)
    control = b""
    if control_parcels:
        inner = b"".join(control_parcels)
        total = 8 + len(inner) + 8
        control = (build_parcel(197, struct.pack(">I", total)) + inner +
                   build_parcel(198, struct.pack(">I", total)))
    body += control
    return build_header(msg_class, kind, len(body), control_length=len(control), **fields) + body


def wrap_message(header, token, msg_class=None):
    """The wrapped form: bytes 0-23 of a header, then the security token; class bit 7 set and the
    body length rewritten to the token length minus 28."""
    h = bytearray(header[:24])
    if msg_class is not None:
        h[1] = msg_class
    h[1] |= CLASS_WRAPPED
    body = len(token) - 28
    if body < 0:
        raise ProtocolError("a wrapped message needs a token of at least 28 bytes")
    struct.pack_into(">H", h, 3, (body >> 16) & 0xFFFF)
    struct.pack_into(">H", h, 8, body & 0xFFFF)
    return bytes(h) + bytes(token)


def parse_parcels(data):
    """Walks whole parcels; every length must fit the bytes given."""
    parcels = []
    pos = 0
    while pos < len(data):
        if len(data) - pos < 4:
            raise ProtocolError("%d stray bytes after the last parcel" % (len(data) - pos))
        raw_flavor, short_len = struct.unpack_from(">HH", data, pos)
        aph = bool(raw_flavor & 0x8000)
        if aph:
            if len(data) - pos < 8:
                raise ProtocolError("long parcel header cut short")
            length = struct.unpack_from(">I", data, pos + 4)[0]
            head = 8
        else:
            length = short_len
            head = 4
        if length < head:
            raise ProtocolError("parcel length %d shorter than its header" % length)
        if pos + length > len(data):
            raise ProtocolError("parcel of flavor %d runs %d bytes past the end" %
                                (raw_flavor & 0x7FFF, pos + length - len(data)))
        parcels.append({"flavor": raw_flavor & 0x7FFF, "aph": aph, "length": length,
                        "body": bytes(data[pos + head:pos + length])})
        pos += length
    return parcels


def describe_body(body):
    if len(body) <= BODY_HEX_LIMIT:
        return {"body_hex": body.hex()}
    return {"body_length": len(body), "body_sha256": hashlib.sha256(body).hexdigest()}


def parse_message(data):
    """The fields of one whole message, for the transcript and for scripts that answer it."""
    if len(data) < HEADER_LENGTH:
        raise ProtocolError("message of %d bytes is shorter than its header" % len(data))
    h = data[:HEADER_LENGTH]
    msg = {
        "version": h[0],
        "class": h[1] & 0x7F,
        "wrapped": bool(h[1] & CLASS_WRAPPED),
        "kind": h[2],
        "kind_name": KIND_NAMES.get(h[2], "unknown"),
        "flags": h[5],
        "body_length": body_length_of(h),
        "session": struct.unpack_from(">I", h, 20)[0],
        "length": len(data),
        "header_hex": bytes(h).hex(),
    }
    if len(data) != HEADER_LENGTH + msg["body_length"]:
        raise ProtocolError("header announces %d body bytes, message has %d" %
                            (msg["body_length"], len(data) - HEADER_LENGTH))
    if msg["wrapped"]:
        # Bytes 24 on are the security token; only the first 24 header bytes are readable.
        token = bytes(data[24:])
        msg["token_hex"] = token.hex() if len(token) <= BODY_HEX_LIMIT else None
        msg["token_length"] = len(token)
        return msg
    msg["nonce"] = struct.unpack_from(">Q", h, 24)[0]
    msg["request"] = struct.unpack_from(">I", h, 32)[0]
    msg["charset"] = h[37]
    msg["control_data_length"] = struct.unpack_from(">I", h, 40)[0]
    msg["reserved_nonzero"] = [a for a, b in _RESERVED if any(h[a:b])]
    body = bytes(data[HEADER_LENGTH:])
    control_length = msg["control_data_length"]
    if control_length > len(body):
        raise ProtocolError("control data of %d bytes in a body of %d" % (control_length, len(body)))
    split = len(body) - control_length
    request_parcels = parse_parcels(body[:split])
    msg["parcels"] = [_describe(p) for p in request_parcels]
    if msg["class"] == CLASS_REQUEST and msg["kind"] == 5:
        try:
            msg["start"] = decode_start(request_parcels)
        except (ProtocolError, struct.error, UnicodeDecodeError) as e:
            msg["start"] = {"error": str(e)}
    control_parcels = parse_parcels(body[split:])
    msg["control_data"] = [_describe(p) for p in control_parcels]
    if control_parcels:
        try:
            msg["control"] = decode_control(control_parcels, control_length)
        except (ProtocolError, struct.error, UnicodeDecodeError) as e:
            msg["control"] = {"error": str(e)}
    return msg


def _describe(parcel):
    d = {"flavor": parcel["flavor"], "aph": parcel["aph"], "length": parcel["length"]}
    d.update(describe_body(parcel["body"]))
    return d


# ---- Outcome parcels the server sends ----------------------------------------------------------

def success_parcel(statement=1, activity_count=0, warning_code=0, field_count=0, activity_type=0,
                   warning=""):
    text = warning.encode("utf-8")
    return build_parcel(8, struct.pack(">HIHHHH", statement, activity_count, warning_code,
                                       field_count, activity_type, len(text)) + text)


def failure_parcel(code, text, statement=1, flavor=9):
    raw = text.encode("utf-8")
    return build_parcel(flavor, struct.pack(">HHHH", statement, 0, code, len(raw)) + raw)


def error_parcel(code, text, statement=1):
    return failure_parcel(code, text, statement, flavor=49)


def stmt_status_parcel(status=0, statement=1, error_code=0, activity_type=0, activity_count=0,
                       field_count=0, warnings=()):
    """A Statement Status parcel; warnings: [code, text] pairs, each an item of type 1."""
    body = struct.pack(">BBHIHHQII", status, 0, 0, statement, error_code, activity_type,
                       activity_count, field_count, 0)
    for code, text in warnings:
        raw = text.encode("utf-8")
        item = struct.pack(">HHI", code, 0, len(raw)) + raw
        body += struct.pack(">HI", 1, len(item)) + item
    return build_parcel(205, body)


def session_status_parcel(redrive_ok=0, requests=(), features=True):
    """A Session Status Response parcel: the known-requests feature (id 7) with the flag that a
    known request may be elicited or a new one started, and its entries [request number, state].
    Without features the body is empty, as from a database that knows no request."""
    body = b""
    if features:
        entries = b"".join(struct.pack(">IB", n, state) for n, state in requests)
        feature = struct.pack(">BH", redrive_ok, len(entries)) + entries
        body = struct.pack(">HH", 7, 4 + len(feature)) + feature
    return build_parcel(195, body)


# ---- Requests the server reads ---------------------------------------------------------------

# Fixed field widths of the bind types a data row may carry (nullable codes).
_FIXED_WIDTH = {481: 8, 497: 4, 501: 2, 601: 8, 757: 1, 753: 4}
# Deferred LOBs (BLOB, CLOB, XML, JSON): a 4-byte token that the server elicits the value by.
_DEFERRED = {405, 421, 857, 889}
# Fixed-width types whose width is the length of the description (CHAR, BYTE).
_DECLARED_WIDTH = {453, 693}
# Length-prefixed bind types: the width of the prefix.
_PREFIX_WIDTH = {449: 2, 457: 2, 689: 2, 697: 2, 409: 2, 425: 2, 861: 2, 885: 2, 605: 1}


def _decimal_width(precision):
    for limit, width in ((2, 1), (4, 2), (9, 4), (18, 8)):
        if precision <= limit:
            return width
    return 16


def decode_data_info(body, long_form=False):
    """A PCLDATAINFO (or, long_form, PCLDATAINFOX) body: one {type, length} or {type,
    precision, scale} per parameter."""
    fields, pos = [], 0
    count_format = ">I" if long_form else ">H"
    (count,) = struct.unpack_from(count_format, body, pos)
    pos += struct.calcsize(count_format)
    for _ in range(count):
        (code,) = struct.unpack_from(">H", body, pos)
        pos += 2
        if code & ~3 in (484, 604, 832, 836, 840, 844, 848):
            fmt = ">II" if long_form else ">BB"
            precision, scale = struct.unpack_from(fmt, body, pos)
            pos += struct.calcsize(fmt)
            fields.append({"type": code, "precision": precision, "scale": scale})
        else:
            fmt = ">Q" if long_form else ">H"
            (length,) = struct.unpack_from(fmt, body, pos)
            pos += struct.calcsize(fmt)
            fields.append({"type": code, "length": length})
    if pos != len(body):
        raise ProtocolError("data info of %d bytes has %d bytes left over" % (len(body), len(body) - pos))
    return fields


def decode_data_row(body, fields):
    """One PCLINDICDATA body read with the parameter description: a value per field, None for
    NULL; integers and floats as numbers, texts as text, bytes as hex, a DECIMAL as its unscaled
    integer and scale."""
    count = len(fields)
    indicators = (count - 1) // 8 + 1 if count else 0
    if len(body) < indicators:
        raise ProtocolError("data row shorter than its null indicators")
    pos, values = indicators, []
    for i, field in enumerate(fields):
        code = field["type"]
        is_null = bool(body[i // 8] & (0x80 >> (i % 8)))
        if code in _PREFIX_WIDTH:
            width = _PREFIX_WIDTH[code]
            (length,) = struct.unpack_from(">B" if width == 1 else ">H", body, pos)
            pos += width
        elif code & ~3 == 484:
            length = _decimal_width(field["precision"])
        elif code in _FIXED_WIDTH:
            length = _FIXED_WIDTH[code]
        elif code in _DEFERRED:
            length = 4
        elif code in _DECLARED_WIDTH:
            length = field["length"]
        else:
            raise ProtocolError("no decoder for bind type %d" % code)
        raw = body[pos:pos + length]
        if len(raw) != length:
            raise ProtocolError("field %d runs past the data row" % (i + 1))
        pos += length
        if is_null:
            if any(raw):
                raise ProtocolError("NULL field %d is not zero-filled" % (i + 1))
            values.append(None)
        elif code in (497, 501, 601, 757):
            values.append(int.from_bytes(raw, "big", signed=True))
        elif code == 481:
            values.append(struct.unpack(">d", raw)[0])
        elif code in (449, 457, 453):
            values.append(raw.decode("utf-8"))
        elif code in _DEFERRED:
            values.append({"token": int.from_bytes(raw, "big")})
        elif code & ~3 == 484:
            values.append({"unscaled": int.from_bytes(raw, "big", signed=True), "scale": field["scale"]})
        else:
            values.append(raw.hex())
    if pos != len(body):
        raise ProtocolError("data row has %d bytes left over" % (len(body) - pos))
    return values


def decode_statement_info(body):
    """PCLSTATEMENTINFO parameter items as the fields decode_data_info gives."""
    fields, pos = [], 0
    while pos < len(body):
        layout, content, length = struct.unpack_from(">HHH", body, pos)
        pos += 6
        item = body[pos:pos + length]
        pos += length
        if layout == 4:
            break
        code, byte_count, precision, _digits, scale = struct.unpack_from(">HQHHH", item, 0)
        if code & ~3 in (484, 604):
            fields.append({"type": code, "precision": precision, "scale": scale})
        else:
            fields.append({"type": code, "length": byte_count})
    return fields


def decode_start(parcels):
    """The parts of a Start request: options, request text, parameter description and rows."""
    out = {"options_hex": None, "text": None, "data_info": None, "rows": [], "response_size": None}
    for parcel in parcels:
        flavor, body = parcel["flavor"], parcel["body"]
        if flavor == 85:
            out["options_hex"] = body.hex()
        elif flavor in (1, 69):
            out["text"] = body.decode("utf-8", errors="replace")
        elif flavor in (71, 146):
            out["data_info"] = decode_data_info(body, flavor == 146)
        elif flavor == 169:
            out["data_info"] = decode_statement_info(body)
        elif flavor in (68, 142):
            out["rows"].append(decode_data_row(body, out["data_info"] or []))
        elif flavor in (153, 154):
            out["response_size"] = struct.unpack(">I", body)[0]
    return out


def decode_oauth_tokens(body):
    """The (scope, token) pairs of an identity-provider tokens parcel: a u32 count, then per pair
    two texts, each a u16 length and its UTF-8 bytes; nothing may follow."""
    count = struct.unpack_from(">I", body, 0)[0]
    pos = 4
    pairs = []
    for _ in range(count):
        pair = []
        for _ in range(2):
            length = struct.unpack_from(">H", body, pos)[0]
            pos += 2
            if pos + length > len(body):
                raise ProtocolError("a token text runs %d bytes past its parcel" % (pos + length - len(body)))
            pair.append(body[pos:pos + length].decode("utf-8"))
            pos += length
        pairs.append(pair)
    if pos != len(body):
        raise ProtocolError("%d stray bytes after the last token pair" % (len(body) - pos))
    return pairs


def decode_control(parcels, control_length):
    """The control-data trailer: its framing parcels must open and close it and both carry the
    trailer's length as the header states it; the flavors in order and the token pairs."""
    if parcels[0]["flavor"] != 197 or parcels[-1]["flavor"] != 198:
        raise ProtocolError("control data not framed by its start and end parcels")
    for p in (parcels[0], parcels[-1]):
        if len(p["body"]) != 4:
            raise ProtocolError("control-data framing parcel %d has %d body bytes" % (p["flavor"], len(p["body"])))
        stated = struct.unpack(">I", p["body"])[0]
        if stated != control_length:
            raise ProtocolError("control-data parcel %d states %d bytes, the header %d" %
                                (p["flavor"], stated, control_length))
    out = {"flavors": [p["flavor"] for p in parcels], "length": control_length, "tokens": None}
    for p in parcels:
        if p["flavor"] == 228:
            if out["tokens"] is not None:
                raise ProtocolError("two identity-provider tokens parcels")
            out["tokens"] = decode_oauth_tokens(p["body"])
    return out


# ---- Configuration reply parcels ---------------------------------------------------------------

def config_response_parcel(first_session=1, first_request=1, max_sessions=120, vprocs=(),
                           amps=(), default_charset=191, charsets=(("UTF8", 191),),
                           in_doubt="N", extension_area=1, items=()):
    """A Config Response parcel. items: [type, hex data] pairs, written in the given order."""
    body = struct.pack(">IIHH", first_session, first_request, max_sessions, len(vprocs))
    for number, state in vprocs:
        body += struct.pack(">HBB", number, state, 0)
    body += struct.pack(">H", len(amps)) + b"".join(struct.pack(">H", a) for a in amps)
    body += struct.pack(">BBH", default_charset, 0, len(charsets))
    for name, code in charsets:
        body += struct.pack(">BB", code, 0) + name.encode("ascii").ljust(30)
    body += in_doubt.encode("latin-1") + bytes([extension_area])
    for item_type, data_hex in items:
        data = bytes.fromhex(data_hex)
        body += struct.pack(">HH", item_type, len(data)) + data
    return build_parcel(43, body)


def gateway_config_parcel(items=(), extension=1, aph=None):
    """A Gateway Config parcel. items: [type, hex data] pairs; an item's length counts its
    4-byte header."""
    body = struct.pack(">I", extension)
    for item_type, data_hex in items:
        data = bytes.fromhex(data_hex)
        body += struct.pack(">HH", item_type, len(data) + 4) + data
    return build_parcel(165, body, aph=aph)


def auth_mech_parcel(oid_hex, properties=()):
    """An AuthMech parcel for a mechanism identifier's DER contents. properties: [id, value]
    pairs, each a 12-byte record."""
    oid = bytes.fromhex(oid_hex)
    body = struct.pack(">II", 1, len(oid)) + oid
    for prop_id, value in properties:
        body += struct.pack(">HHII", prop_id, 12, 7, value)
    return build_parcel(167, body)


def parse_client_config(body):
    """The ClientConfig parcel body as (version, [(id, data hex)])."""
    if len(body) < 4:
        raise ProtocolError("ClientConfig body of %d bytes" % len(body))
    (version,) = struct.unpack_from(">I", body, 0)
    items, offset = [], 4
    while offset < len(body):
        if offset + 4 > len(body):
            raise ProtocolError("ClientConfig item header past the body")
        item_id, length = struct.unpack_from(">HH", body, offset)
        if offset + 4 + length > len(body):
            raise ProtocolError("ClientConfig item %d runs past the body" % item_id)
        items.append((item_id, body[offset + 4:offset + 4 + length].hex()))
        offset += 4 + length
    return version, items


def parse_client_attributes(body):
    """A Client Attributes body as a list of (id, value): text for text attributes (after their
    character-set byte), an integer for the two port attributes, a letter for the
    confidentiality attribute; it must end with the end marker."""
    attributes, offset = [], 0
    while offset < len(body):
        if offset + 4 > len(body):
            raise ProtocolError("client attribute header past the body")
        attr_id, length = struct.unpack_from(">HH", body, offset)
        data = body[offset + 4:offset + 4 + length]
        if len(data) != length:
            raise ProtocolError("client attribute %d runs past the body" % attr_id)
        offset += 4 + length
        if attr_id == 0x7FFF:
            if length != 0 or offset != len(body):
                raise ProtocolError("end marker with data or not last")
            return attributes
        if attr_id in (32, 34):
            value = struct.unpack(">H", data)[0]
        elif attr_id == 58:
            value = data.decode("ascii")
        else:
            if not data or data[0] != CHARSET_UTF8:
                raise ProtocolError("client attribute %d without its character set" % attr_id)
            value = data[1:].decode("utf-8", errors="replace")
        attributes.append((attr_id, value))
    raise ProtocolError("client attributes without the end marker")
