"""The server's half of the negotiating mechanism QJNEGO, for the tests.

A `NegoServer` reads the client's initial token (the candidate list, the negotiation state, the
authentication id, user and profile names, the single-sign-on flag, and the QJNEGO trailer
behind it), hands the first token of the candidate it is told to choose to that mechanism's own
server peer (qj2_peer.Qj2Server, ldap_peer.LdapServer, or a KRB5 acceptor with `accept`,
`established` and `logdata_token`, as logon_peer.py makes one), and answers with response tokens:

- at once with the state completed and the choice selected, or first with one incomplete round
  in which the choice stays available and every other candidate is refused;
- at once with the state completed and the choice selected but without its acceptor's reply
  (`select_without_token`), which a client must not take for a finished exchange;
- or with the state reject;
- or, for ever, with incomplete rounds in which every candidate stays available and none carries
  a token (`endless_incomplete`): a server that never lets the negotiation end.

After the selection the client's tokens are the chosen mechanism's own; before it they are
response tokens. The server answers until its acceptor is done.

Written from the token formats alone; it shares no code with the driver.
"""

import mechanism_oids
import qj2_peer
from qj2_peer import PeerError, ber_element, ber_read

OIDS = mechanism_oids.load()
NAME_OF_OID = {OIDS[n + "_MECH_OID"]: n for n in ("QJ2", "LDAP", "JWT", "KRB5", "QJNEGO")}
DER_OF_NAME = {n: mechanism_oids.der_contents(o) for o, n in NAME_OF_OID.items()}

STATE_COMPLETED, STATE_INCOMPLETE, STATE_REJECT, STATE_REQUEST_MIC = 1, 2, 3, 4
MECH_AVAILABLE, MECH_SELECTED, MECH_REJECTED = 1, 2, 3
REASON_AVAILABLE, REASON_NOT_AVAIL_AT_SERVER, REASON_DUE_TO_POLICY = 1, 4, 5


def oid_text(contents):
    """The dotted text of OID contents."""
    arcs = []
    value = 0
    for i, b in enumerate(contents):
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(value)
            value = 0
        elif i == len(contents) - 1:
            raise PeerError("unterminated OID arc")
    if not arcs:
        raise PeerError("empty OID")
    first = min(arcs[0] // 40, 2)
    return ".".join(str(a) for a in [first, arcs[0] - 40 * first] + arcs[1:])


def private(tag, constructed=False):
    return 0xC0 | (0x20 if constructed else 0) | tag


def decode_candidate(content):
    """One candidate element's fields as a dict; refuses unknown or repeated-type fields."""
    fields = {}
    for tag, value in ber_read(content):
        if tag & 0xE0 != 0xC0 or tag & 0x1F > 7:
            raise PeerError("unexpected candidate field %02x" % tag)
        fields[tag & 0x1F] = value
    if 0 not in fields or 1 not in fields or len(fields[1]) != 1:
        raise PeerError("candidate without its identifier or state")
    out = {"oid": oid_text(fields[0]), "state": fields[1][0]}
    out["name"] = NAME_OF_OID.get(out["oid"], "")
    if 2 in fields:
        out["reason"] = fields[2][0]
    for number, key in ((3, "major"), (4, "minor")):
        if number in fields:
            out[key] = int.from_bytes(fields[number], "big")
    if 5 in fields:
        out["minor_text"] = fields[5].decode("utf-8")
    if 6 in fields:
        out["token"] = fields[6]
    if 7 in fields:
        out["sso_auth_id"] = fields[7].decode("utf-8")
    return out


def decode_list(content):
    out = {}
    for tag, value in ber_read(content):
        if tag != 0xE0:
            raise PeerError("unexpected list element %02x" % tag)
        candidate = decode_candidate(value)
        out[candidate["name"] or candidate["oid"]] = candidate
    return out


def decode_init(token):
    """The client's initial token and the trailer behind it."""
    # The element's own length tells where the trailer starts.
    tag, content, used = ber_read_first(token)
    if tag != 0xE0:
        raise PeerError("not an initial negotiation token")
    fields = {}
    for child_tag, value in ber_read(content):
        fields[child_tag] = value
    if 0xE0 not in fields or 0xC1 not in fields:
        raise PeerError("initial token without its list or state")
    out = {"mechs": decode_list(fields[0xE0]), "state": fields[0xC1][0]}
    for tag, key in ((0xC2, "auth_id"), (0xC4, "user"), (0xC5, "profile")):
        if tag in fields:
            out[key] = fields[tag].decode("utf-8")
    if 0xC3 in fields:
        out["sso"] = fields[0xC3][0]
    check_trailer(token[used:])
    return out


def ber_read_first(data):
    """(tag, content, bytes used) of the first element; what follows is left alone."""
    if len(data) < 2:
        raise PeerError("truncated element")
    first = data[1]
    pos = 2
    if first < 0x80:
        n = first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or len(data) < 2 + count:
            raise PeerError("bad length")
        n = int.from_bytes(data[2:2 + count], "big")
        pos += count
    if len(data) < pos + n:
        raise PeerError("element runs past the end")
    return data[0], data[pos:pos + n], pos + n


def check_trailer(trailer):
    """The QJNEGO trailer: its identifier, no legacy QOP, the total length and version 1."""
    oid = DER_OF_NAME["QJNEGO"]
    expected = bytes([6, len(oid)]) + oid
    expected += bytes([0]) + (len(expected) + 6).to_bytes(4, "big") + bytes([1])
    if trailer != expected:
        raise PeerError("trailer %s, expected %s" % (trailer.hex(), expected.hex()))


def decode_resp(token):
    top = ber_read(token)
    if not top or top[0][0] != 0xE1:
        raise PeerError("not a response negotiation token")
    fields = {tag: value for tag, value in ber_read(top[0][1])}
    if 0xE0 not in fields or 0xC1 not in fields:
        raise PeerError("response token without its list or state")
    return {"mechs": decode_list(fields[0xE0]), "state": fields[0xC1][0]}


def encode_candidate(name, state, reason=None, token=None, major=None, minor=None):
    body = ber_element(0xC0, DER_OF_NAME[name]) + ber_element(0xC1, bytes([state]))
    if reason is not None:
        body += ber_element(0xC2, bytes([reason]))
    if major is not None:
        body += ber_element(0xC3, qj2_peer.unsigned_minimal(major))
    if minor is not None:
        body += ber_element(0xC4, qj2_peer.unsigned_minimal(minor))
    if token is not None:
        body += ber_element(0xC6, token)
    return ber_element(0xE0, body)


def encode_resp(state, candidates, selected=None, policy=None):
    body = ber_element(0xE0, b"".join(candidates)) + ber_element(0xC1, bytes([state]))
    if selected is not None:
        body += ber_element(0xC2, DER_OF_NAME[selected])
    if policy is not None:
        body += ber_element(0xC3, bytes([policy]))
    return ber_element(0xE1, body)


class NegoServer:
    """One server-side negotiation.

    choose: the mechanism name to select ("QJ2", "LDAP" or "KRB5"); acceptor: its server peer;
    incomplete_round: answer the initial token with one incomplete round first;
    reject: answer the initial token with the state reject;
    properties: the user-property records of an LDAP logon;
    select_without_token: answer the initial token with the selection alone, holding back the
    acceptor's reply, and end there;
    endless_incomplete: answer every token with an incomplete round that keeps the client's
    candidates available and carries no token, never selecting (the client's rounds are read but
    not kept).
    """

    def __init__(self, choose, acceptor, incomplete_round=False, reject=False, properties=(),
                 select_without_token=False, endless_incomplete=False):
        self.endless_incomplete = endless_incomplete
        self.choose = choose
        self.acceptor = acceptor
        self.incomplete_round = incomplete_round
        self.reject = reject
        self.select_without_token = select_without_token
        self.properties = list(properties)
        self.init = None
        self.rounds = []  # decoded response tokens of the client
        self.selected = False
        self.done = False
        self.principal = None
        self.ldap_step = 0

    def step(self, token):
        """The server's answer to one client token, or None when the client needs none."""
        if self.done:
            raise PeerError("token after the negotiation ended")
        if self.init is None:
            return self._initial(token)
        if self.endless_incomplete:
            return self._endless(decode_resp(token))
        if not self.selected:
            resp = decode_resp(token)
            self.rounds.append(resp)
            if resp["state"] != STATE_INCOMPLETE:
                raise PeerError("client response in state %d" % resp["state"])
            mine = resp["mechs"].get(self.choose)
            if mine is None or mine["state"] != MECH_AVAILABLE:
                raise PeerError("the chosen candidate is gone from the client's response")
            others = [n for n in resp["mechs"] if n != self.choose]
            if others:
                raise PeerError("refused candidates still offered: %s" % others)
            answer = self._feed(mine.get("token", b""))
            return self._select(answer)
        answer = self._feed(token)
        if answer is None:
            return None
        return self._select(answer)

    def _initial(self, token):
        self.init = decode_init(token)
        if self.init["state"] != STATE_INCOMPLETE:
            raise PeerError("initial token in state %d" % self.init["state"])
        if self.reject:
            self.done = True
            refused = [encode_candidate(n, MECH_REJECTED, REASON_DUE_TO_POLICY)
                       for n in self.init["mechs"]]
            return encode_resp(STATE_REJECT, refused)
        if self.endless_incomplete:
            return self._endless(self.init)
        mine = self.init["mechs"].get(self.choose)
        if mine is None or "token" not in mine:
            raise PeerError("%s not offered" % self.choose)
        reply = self.acceptor.accept(mine["token"])
        if self.select_without_token:
            self.selected = True
            self.done = True
            entry = encode_candidate(self.choose, MECH_SELECTED, REASON_AVAILABLE)
            return encode_resp(STATE_COMPLETED, [entry], selected=self.choose)
        if self.incomplete_round:
            entries = [encode_candidate(self.choose, MECH_AVAILABLE, REASON_AVAILABLE, reply)]
            entries += [encode_candidate(n, MECH_REJECTED, REASON_NOT_AVAIL_AT_SERVER)
                        for n in self.init["mechs"] if n != self.choose]
            return encode_resp(STATE_INCOMPLETE, entries)
        return self._select(reply)

    def _endless(self, client):
        entries = [encode_candidate(n, MECH_AVAILABLE, REASON_AVAILABLE) for n in client["mechs"]]
        return encode_resp(STATE_INCOMPLETE, entries)

    def _select(self, mech_token):
        self.selected = True
        if self.acceptor.established:
            self.done = True
        entry = encode_candidate(self.choose, MECH_SELECTED, REASON_AVAILABLE, mech_token)
        return encode_resp(STATE_COMPLETED, [entry], selected=self.choose)

    def _feed(self, token):
        """The acceptor's answer to the client's next mechanism token (None: nothing to send)."""
        if self.choose == "QJ2":
            if self.acceptor.established:
                raise PeerError("QJ2 token after the exchange ended")
            answer = self.acceptor.keys(token)
            if not answer and self.selected:
                self.done = True
                return None
            return answer
        if self.choose == "LDAP":
            self.principal = self.acceptor.login(token)
            return self.acceptor.properties(self.properties)
        if self.choose == "KRB5":
            # The acceptor takes the Kerberos token without the mechanism trailer (a candidate
            # carries none) and, when it asked for them, the logon data after the reply.
            return self.acceptor.logdata_token(token)
        raise PeerError("no acceptor for %s" % self.choose)
