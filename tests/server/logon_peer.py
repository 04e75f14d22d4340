"""The database's half of a logon, for the `call` step of a scenario.

    {"call": {"module": "logon_peer", "function": "logon", "args": {...}}}

It answers the Config message with a Config Response, a Gateway Config and one AuthMech parcel
per mechanism on offer, runs the QJ2 mechanism's side of the Assign and SSO trips (qj2_peer.py),
unwraps the Connect (on a plain connection it comes protected), checks its parcels and the
credentials, and answers with the session number and the logon sequence number. After a
protected Connect the connection unwraps later wrapped messages with the logon's session, so the
steps after the call read them plain (scenario.Conn.unwrap). Optionally it then takes the Logoff. Every step that a test may want to see fail can be made to fail.

args (all optional):
  user, password, account    the credentials the database accepts (default "guest", "secret", "")
  session, host_id, lsn      session number of the Assign response, host id of its Assign Response
                             parcel, and the LSN parcel's value of the Connect response (none: no
                             LSN parcel)
  config                     what the Config Response and the Gateway Config say:
                             vsd, client_attributes, check_workload, rapidpull_no_spool
                             (bytes, default 0), sip (statement information both ways),
                             failfast, amps (the AMP count), limits ({"request", "response",
                             "using"}: item 7's sizes),
                             nego_mech (default 0), rnp, redrive, control_data (server and gateway
                             offer them, default false), tls_offer ([legacy, https] or none),
                             idp ([client id, metadata URL]: the identity provider the gateway
                             names)
  mechs                      mechanisms on offer, by name (default ["QJ2"]); the first is marked
                             as the server's default
  bypass                     put the TLS-only bypass property on the QJ2 and JWT offers (default
                             false)
  mech                       the mechanism whose acceptor answers the Assign and SSO trips: "QJ2"
                             (default), "LDAP", "JWT", "KRB5" or "QJNEGO"; mechs defaults to [mech]
  qj2                        {"caps", "qops", "verify", "wrong_verify"} for the QJ2 session
  ldap                       {"caps" (default 0x1D), "qops", "properties": [[id, name, padding(,
                             frame)], ...] (default [[1, user, 0]]), "length_delta", "principal":
                             the login the server takes (none: any)} (ldap_peer.py)
  jwt                        {"caps" (default 0x15), "qops", "public_key" (PEM, required),
                             "caps_form", "newcaps_form", "order", "confirm"} (jwt_peer.py)
  krb5                       {"logdata": ask for the logon data, "reply_var"} (krb5_peer.py, with
                             the realm's keytab from the environment)
  nego                       {"choose": "QJ2" | "LDAP" | "KRB5", "incomplete_round", "reject",
                             "select_without_token", "endless_incomplete"}; the chosen
                             mechanism's acceptor takes its own arguments above
  stop_after                 "config", "assign": end the script there (logons that send no more)
  config_delay_ms            wait this long before answering the Config message
  config_only                answer this many Config messages first, as a connect attempt's
                             check of the socket sends them (default 0)
  logoff                     take a Logoff after the Connect and answer it with Success
  resume                     a resumed session: expect Reassign and Reconnect in place of Assign
                             and Connect
  fault                      {"at": "config" | "assign" | "sso" | "connect" | "logoff",
                              "kind": "failure" | "error" | "missing" | "unexpected" | "short" |
                                      "silence",
                              "code", "text"}
                             failure/error: that parcel in place of the answer (first);
                             missing: the step's expected parcel left out; unexpected: a parcel of
                             another flavor first; short: the step's parcel cut short; silence:
                             answer nothing and wait until the peer closes.

Events besides the recv/sent ones: "authenticated" when the acceptor is done, with the mechanism
and what its acceptor learnt ("principal", "login_flags", "claims", "initiator", "logdata",
"nego": the client's initial token and response rounds as read); "connect" with the unwrapped Connect message and the decoded
fields of its parcels ("logon", "sessopt_hex", "partition", "lsn", "connect_function", "flavors",
"data_text", "client_attributes_hex"), and "logoff" when the Logoff was taken.
"""

import struct
import time

import jwt_peer
import ldap_peer
import mechanism_oids
import nego_peer
import qj2_peer
import scenario
import wire

PCLCONFIGRESP = 43
PCLGTWCONFIG = 165
PCLAUTHMECH = 167
PCLASSIGN = 100
PCLASSIGNRSP = 101
PCLSSOREQ = 132
PCLSSORESP = 134
PCLLOGON = 36
PCLSESSOPT = 114
PCLCONNECT = 88
PCLDATA = 3
PCLCLIENTATTRIBUTES = 189
PCLLSN = 89
PCLSUCCESS = 8
PCLCLIENTCONFIG = 166
UNRELATED_FLAVOR = 71  # a parcel no logon step expects

KIND_ASSIGN, KIND_CONNECT, KIND_LOGOFF, KIND_CONFIG, KIND_SSO = 1, 3, 8, 10, 12
KIND_REASSIGN, KIND_RECONNECT = 2, 4

MECH_OID_NAMES = {"QJ2": "QJ2_MECH_OID", "LDAP": "LDAP_MECH_OID", "JWT": "JWT_MECH_OID",
                  "KRB5": "KRB5_MECH_OID", "QJNEGO": "QJNEGO_MECH_OID"}
PROP_DEFAULT_MECH = 16
PROP_TLS_BYPASS = 129

DEFAULT_QJ2 = {"caps": qj2_peer.CAP_UNIQUE_IV | qj2_peer.CAP_ENHANCED_QOP | qj2_peer.CAP_ASN1_WRAP,
               "qops": [[qj2_peer.MODE_GCM, 128, 6, 0]]}


class LogonRefused(Exception):
    """The driver sent something the server does not take; the text says what."""


# ---- what the server sends ---------------------------------------------------------------------

def config_response_parcel(cfg):
    """The Config Response with the items that the logon reads."""
    item10 = bytearray(30)
    item10[29] = cfg.get("vsd", 0)
    item11 = bytearray(33)
    item11[15] = cfg.get("client_attributes", 0)
    item11[18] = 1 if cfg.get("rnp") else 0
    item11[21] = 1 if cfg.get("redrive") else 0
    item11[22] = 1 if cfg.get("control_data") else 0
    item11[7] = item11[11] = 1 if cfg.get("sip") else 0
    item11[26] = 1 if cfg.get("failfast") else 0
    item12 = bytearray(6)
    item12[1] = cfg.get("rapidpull_no_spool", 0)
    item12[2] = cfg.get("check_workload", 0)
    items = [[1, b"T".hex()], [10, item10.hex()], [11, item11.hex()], [12, item12.hex()]]
    if cfg.get("limits"):
        # Item 7: row size letter, segment count and size, then four-byte limits by offset
        # ("request" 20, "response" 24, "using" 60).
        item7 = bytearray(64)
        for name, offset in (("request", 20), ("response", 24), ("using", 60)):
            struct.pack_into(">I", item7, offset, cfg["limits"].get(name, 0))
        items.append([7, item7.hex()])
    return wire.config_response_parcel(first_session=1000, amps=range(1, cfg.get("amps", 0) + 1),
                                       items=items)


def gateway_config_parcel(cfg):
    items = [[1, "01"], [2, "14000000"], [12, "%02x" % cfg.get("nego_mech", 0)]]
    for flag, item_type in (("rnp", 5), ("control_data", 6), ("redrive", 7)):
        if cfg.get(flag):
            items.append([item_type, ""])
    if cfg.get("tls_offer") is not None:
        items.append([16, bytes(cfg["tls_offer"]).hex()])
    if cfg.get("idp"):
        # The identity provider the database names: client id, then metadata URL.
        texts = [t.encode("utf-8") for t in cfg["idp"]]
        items.append([15, b"".join(struct.pack(">H", len(t)) + t for t in texts).hex()])
    return wire.gateway_config_parcel(items)


def auth_mech_parcel(name, properties):
    oid = mechanism_oids.der_contents(mechanism_oids.load()[MECH_OID_NAMES[name]])
    return wire.auth_mech_parcel(oid.hex(), properties)


def sso_response_parcel(token):
    return wire.build_parcel(PCLSSORESP, bytes(4) + struct.pack(">H", len(token)) + token)


def assign_response_parcel(host_id):
    body = bytearray(94)
    struct.pack_into(">H", body, 92, host_id)
    return wire.build_parcel(PCLASSIGNRSP, bytes(body))


# ---- what the server reads ---------------------------------------------------------------------

def _parcels_of(msg):
    return [(p["flavor"], bytes.fromhex(p["body_hex"])) for p in msg["parcels"]]


def _expect_kind(msg, kind):
    if msg["kind"] != kind:
        raise LogonRefused("expected a %s message, got %s" % (wire.KIND_NAMES[kind],
                                                              msg["kind_name"]))


def _sso_token(body, in_assign):
    """The token of a PCLSSOREQ body and, outside the Assign, its trip number."""
    if len(body) < 4:
        raise LogonRefused("SSO request parcel of %d bytes" % len(body))
    first, trip = body[0], body[1]
    (length,) = struct.unpack_from(">H", body, 2)
    if length != len(body) - 4:
        raise LogonRefused("SSO request token length %d in %d bytes" % (length, len(body) - 4))
    if in_assign and (first, trip) != (0, 0):
        raise LogonRefused("Assign SSO request starts with %02x%02x" % (first, trip))
    if not in_assign and first != 0:
        raise LogonRefused("SSO request starts with %02x" % first)
    return body[4:], trip


def quoted(text, quote):
    return quote + text.replace(quote, quote + quote) + quote


def expected_logon(args):
    """The credential string the database takes for the configured user."""
    user, password, account = (args.get("user", "guest"), args.get("password", "secret"),
                               args.get("account", ""))
    out = quoted(user, '"') if user else ""
    if password or account:
        out += ","
    if password:
        out += quoted(password, '"')
    if account:
        out += "," + quoted(account, "'")
    return out


def decode_connect(msg):
    """The fields of a Connect message's parcels; refuses a layout the database does not take."""
    parcels = _parcels_of(msg)
    flavors = [f for f, _ in parcels]
    if flavors[:3] != [PCLLOGON, PCLSESSOPT, PCLCONNECT]:
        raise LogonRefused("Connect parcels %s" % flavors)
    rest = flavors[3:]
    if rest not in ([], [PCLDATA], [PCLCLIENTATTRIBUTES], [PCLDATA, PCLCLIENTATTRIBUTES]):
        raise LogonRefused("Connect parcels %s" % flavors)
    body = dict(parcels)
    sessopt = body[PCLSESSOPT]
    if len(sessopt) not in (10, 11) or sessopt[1:5] != b"NNDE" or sessopt[7:10] != b"\x00\x01\x00":
        raise LogonRefused("session options %s" % sessopt.hex())
    connect = body[PCLCONNECT]
    if len(connect) != 24 or connect[22:24] != b"\x00\x00":
        raise LogonRefused("connect parcel %s" % connect.hex())
    fields = {
        "flavors": flavors,
        "logon": body[PCLLOGON].decode("utf-8", "replace"),
        "sessopt_hex": sessopt.hex(),
        "partition": connect[:16].decode("utf-8", "replace"),
        "lsn": struct.unpack_from(">I", connect, 16)[0],
        "connect_function": struct.unpack_from(">H", connect, 20)[0],
    }
    if PCLDATA in body:
        fields["data_text"] = body[PCLDATA].decode("utf-8", "replace")
    if PCLCLIENTATTRIBUTES in body:
        fields["client_attributes_hex"] = body[PCLCLIENTATTRIBUTES].hex()
    return fields


# ---- the mechanism's acceptor ------------------------------------------------------------------
# One interface over the mechanism peers: the answer to the first token, the answers to further
# tokens, whether the client still owes a token, and message protection once established.

class Qj2Acceptor:
    name = "QJ2"
    creds_from_logon = False

    def __init__(self, args):
        q = dict(DEFAULT_QJ2)
        q.update(args.get("qj2", {}))
        self.server = qj2_peer.Qj2Server(q["caps"], [qj2_peer.Qop(*opts) for opts in q["qops"]],
                                         q.get("verify", False), q.get("wrong_verify", False))
        self.ends_logon = False

    @property
    def established(self):
        return self.server.established

    def more(self):
        return not self.server.established

    def first(self, token):
        return self.server.accept(token)

    def step(self, token):
        reply = self.server.keys(token)
        # A wrong key-verification answer makes the client give up.
        self.ends_logon = bool(self.server.verify and self.server.wrong_verify)
        return reply

    def learnt(self):
        return {}

    def wrap(self, body):
        return self.server.wrap(body, True, 0)

    def unwrap(self, token):
        return self.server.unwrap(token)


def _qops(opts, default):
    return [qj2_peer.Qop(*q) for q in opts.get("qops", default)]


class LdapAcceptor(Qj2Acceptor):
    name = "LDAP"
    creds_from_logon = True

    def __init__(self, args):
        opts = args.get("ldap", {})
        caps = opts.get("caps", 0x1D)
        self.server = ldap_peer.LdapServer(caps, _qops(opts, DEFAULT_QJ2["qops"]),
                                           3 if caps & qj2_peer.CAP_UNIQUE_IV else 1)
        self.records = [tuple(r) for r in opts.get("properties", [[1, args.get("user", "guest"), 0]])]
        self.length_delta = opts.get("length_delta", 0)
        self.expected_principal = opts.get("principal")
        self.principal = None
        self.ends_logon = False

    def step(self, token):
        self.principal = self.server.login(token)
        return self.server.properties(self.records, self.length_delta)

    def accepted(self):
        return self.expected_principal is None or self.principal == self.expected_principal

    def learnt(self):
        return {"principal": self.principal, "login_flags": self.server.login_flags}


class JwtAcceptor(Qj2Acceptor):
    name = "JWT"
    creds_from_logon = True

    def __init__(self, args):
        opts = args.get("jwt", {})
        self.server = jwt_peer.JwtServer(
            opts.get("caps", 0x15), _qops(opts, DEFAULT_QJ2["qops"]), opts["public_key"],
            opts.get("caps_form", "short"), opts.get("newcaps_form", "short"),
            tuple(opts.get("order", (0, 1, 2))), opts.get("confirm", True))
        self.claims = None
        self.ends_logon = False

    def first(self, token):
        reply, self.claims = self.server.client_info(token)
        # Without the confirmation the client refuses the bypass and sends nothing more.
        self.ends_logon = self.claims is not None and not self.server.confirm
        return reply

    def step(self, token):
        self.claims = self.server.encrypted(token)
        # The client completes with this token; the answer's token is not used.
        return b""

    def learnt(self):
        return {"claims": self.claims}


class Krb5Acceptor:
    name = "KRB5"
    creds_from_logon = True

    def __init__(self, args, with_trailer=True):
        import krb5_peer  # needs python3-gssapi: only the Kerberos logons load it
        self.krb5_peer = krb5_peer
        opts = args.get("krb5", {})
        self.server = krb5_peer.Krb5Server(opts.get("logdata", False),
                                           opts.get("reply_var", krb5_peer.INITMSG))
        self.with_trailer = with_trailer
        self.info = {}
        self.logdata = None
        self.ends_logon = False

    @property
    def established(self):
        return self.server.ctx.complete and (not self.server.logdata or self.logdata is not None)

    def more(self):
        return not self.established

    def first(self, token):
        if not self.with_trailer:
            token = token + self.krb5_peer.KRB5_TRAILER
        reply, self.info = self.server.accept(token)
        return reply

    def step(self, token):
        if not self.server.ctx.complete or not self.server.logdata:
            raise LogonRefused("KRB5 token after the context was established")
        data, conf = self.server.read_logdata(token)
        if not conf:
            raise LogonRefused("logon data without confidentiality")
        self.logdata = data.decode("utf-8")
        return b""

    def learnt(self):
        return {"initiator": self.info.get("initiator"), "logdata": self.logdata}

    # The negotiation responder's view: the first token, then the logon-data token.
    accept = first
    logdata_token = step

    def wrap(self, body):
        return self.server.wrap(body, True)

    def unwrap(self, token):
        body, conf = self.server.unwrap(token)
        return body, conf, 0, 0


class NegoAcceptor:
    name = "QJNEGO"

    def __init__(self, args):
        opts = args.get("nego", {})
        self.choose = opts.get("choose", "QJ2")
        if self.choose == "KRB5":
            self.inner = Krb5Acceptor(args, with_trailer=False)
        else:
            self.inner = ACCEPTORS[self.choose](args)
        self.creds_from_logon = self.inner.creds_from_logon
        records = getattr(self.inner, "records", ())
        peer = self.inner if self.choose == "KRB5" else self.inner.server
        self.server = nego_peer.NegoServer(self.choose, peer, opts.get("incomplete_round", False),
                                           opts.get("reject", False), records,
                                           opts.get("select_without_token", False),
                                           opts.get("endless_incomplete", False))
        self.ends_logon = False

    @property
    def established(self):
        return self.server.done

    def more(self):
        return not self.server.done

    def first(self, token):
        reply = self.server.step(token)
        self.ends_logon = self.server.reject or self.server.select_without_token
        return reply

    def step(self, token):
        reply = self.server.step(token)
        if self.choose == "LDAP":
            self.inner.principal = self.server.principal
        return b"" if reply is None else reply

    def accepted(self):
        return getattr(self.inner, "accepted", lambda: True)()

    def learnt(self):
        out = self.inner.learnt()
        out["nego"] = {"init": _printable(self.server.init),
                       "rounds": [_printable(r) for r in self.server.rounds]}
        return out

    def wrap(self, body):
        return self.inner.wrap(body)

    def unwrap(self, token):
        return self.inner.unwrap(token)


def _printable(decoded):
    if decoded is None:
        return None
    out = dict(decoded)
    out["mechs"] = {name: {k: (v.hex() if isinstance(v, bytes) else v) for k, v in mech.items()}
                    for name, mech in decoded["mechs"].items()}
    return out


ACCEPTORS = {"QJ2": Qj2Acceptor, "LDAP": LdapAcceptor, "JWT": JwtAcceptor, "KRB5": Krb5Acceptor,
             "QJNEGO": NegoAcceptor}


# ---- the conversation --------------------------------------------------------------------------

class Logon:
    def __init__(self, conn, args):
        self.conn = conn
        self.args = args
        self.fault = args.get("fault", {})
        self.mech = ACCEPTORS[args.get("mech", "QJ2")](args)
        self.session = args.get("session", 4321)
        self.assign_kind = KIND_REASSIGN if args.get("resume") else KIND_ASSIGN
        self.connect_kind = KIND_RECONNECT if args.get("resume") else KIND_CONNECT

    def faulty(self, at):
        return self.fault.get("at") == at

    def answer(self, at, kind, parcels, expected_flavor, wrap=False, session=None):
        """Sends the step's answer, or the scripted fault in its place. False when the fault ends
        the logon (the driver skips only an unrelated parcel in the Assign and SSO answers)."""
        goes_on = True
        if self.faulty(at):
            how = self.fault.get("kind")
            code, text = self.fault.get("code", 3000), self.fault.get("text", "Scripted failure")
            goes_on = how == "unexpected" and at in ("assign", "sso")
            if how == "silence":
                scenario.step_silence(self.conn, {"max_ms": self.fault.get("max_ms", scenario.DEFAULT_TIMEOUT_MS)})
                return False
            if how == "failure":
                parcels = [wire.failure_parcel(code, text)] + parcels
            elif how == "error":
                parcels = [wire.error_parcel(code, text)] + parcels
            elif how == "missing":
                parcels = [p for p in parcels if struct.unpack_from(">H", p)[0] != expected_flavor]
            elif how == "unexpected":
                parcels = [wire.build_parcel(UNRELATED_FLAVOR, b"\x00\x01")] + parcels
            elif how == "short":
                parcels = [wire.build_parcel(expected_flavor, b"\x00\x00")
                           if struct.unpack_from(">H", p)[0] == expected_flavor else p
                           for p in parcels]
        fields = {"session": self.session if session is None else session}
        msg = wire.build_message(wire.CLASS_RESPONSE, kind, parcels,
                                 nonce=self.conn.last.get("nonce", 0),
                                 request=self.conn.last.get("request", 0), **fields)
        if wrap:
            msg = wire.wrap_message(msg[:wire.HEADER_LENGTH], self.mech.wrap(msg[24:]))
        self.conn.send_bytes(msg, label=at)
        return goes_on

    def config(self):
        msg = self.conn.recv_message("config")
        _expect_kind(msg, KIND_CONFIG)
        flavors = [p["flavor"] for p in msg["parcels"]]
        if flavors != [PCLCLIENTCONFIG]:
            raise LogonRefused("Config parcels %s" % flavors)
        cfg = self.args.get("config", {})
        if self.args.get("config_delay_ms"):
            time.sleep(self.args["config_delay_ms"] / 1000.0)
        parcels = [config_response_parcel(cfg), gateway_config_parcel(cfg)]
        for i, name in enumerate(self.args.get("mechs", [self.mech.name])):
            props = [(PROP_DEFAULT_MECH, 1 if i == 0 else 0)]
            if name in ("QJ2", "JWT") and self.args.get("bypass"):
                props.append((PROP_TLS_BYPASS, 1))
            parcels.append(auth_mech_parcel(name, props))
        return self.answer("config", KIND_CONFIG, parcels, PCLCONFIGRESP, session=0)

    def assign(self):
        msg = self.conn.recv_message("assign")
        _expect_kind(msg, self.assign_kind)
        parcels = _parcels_of(msg)
        if [f for f, _ in parcels] != [PCLASSIGN, PCLSSOREQ] or parcels[0][1] != bytes(32):
            raise LogonRefused("Assign parcels %s" % [(f, b.hex()) for f, b in parcels])
        token, _ = _sso_token(parcels[1][1], True)
        reply = self.mech.first(token)
        return self.answer("assign", self.assign_kind,
                    [assign_response_parcel(self.args.get("host_id", 7)), sso_response_parcel(reply)],
                    PCLSSORESP) and not self.mech.ends_logon

    def sso_trips(self):
        trip = 2
        while self.mech.more():
            msg = self.conn.recv_message("sso")
            _expect_kind(msg, KIND_SSO)
            parcels = _parcels_of(msg)
            if [f for f, _ in parcels] != [PCLSSOREQ]:
                raise LogonRefused("SSO parcels %s" % [f for f, _ in parcels])
            token, got_trip = _sso_token(parcels[0][1], False)
            if got_trip != trip:
                raise LogonRefused("SSO trip %d, expected %d" % (got_trip, trip))
            reply = self.mech.step(token)
            if not self.answer("sso", KIND_SSO, [sso_response_parcel(reply)], PCLSSORESP):
                return False
            if self.mech.ends_logon:
                return False
            trip += 2
        scenario.emit({"event": "authenticated", "conn": self.conn.index, "mech": self.mech.name,
                       "learnt": self.mech.learnt()})
        return True

    def unwrap_body(self, token):
        """Bytes 24 on of a wrapped message: (plain bytes 24 on, confidentiality applied)."""
        body, confidential, _, bits = self.mech.unwrap(token)
        if bits:
            raise LogonRefused("message out of sequence (bits %d)" % bits)
        return body, confidential

    def read_protected(self, label):
        """A message that may come wrapped: its plain form, unwrapped with the mechanism's session."""
        msg = self.conn.recv_message(label)
        if not msg["wrapped"] or "confidential" in msg:
            # Plain, or unwrapped already by the connection once the logon protected it.
            return msg, msg["wrapped"]
        raw, plain = self.conn.unwrapped(self.conn.last_raw, self.unwrap_body)
        self.conn.last = plain
        self.conn.last_raw = raw
        return plain, True

    def connect(self):
        msg, wrapped = self.read_protected("connect")
        _expect_kind(msg, self.connect_kind)
        fields = decode_connect(msg)
        self.fields = fields
        scenario.emit({"event": "connect", "conn": self.conn.index, "wrapped": wrapped,
                       "message": msg, "fields": fields})
        # A mechanism that makes the credential from its own logon leaves user and password out.
        expected_args = dict(self.args)
        if self.mech.creds_from_logon:
            expected_args.update({"user": "", "password": ""})
        accepted = (fields["logon"] == expected_logon(expected_args) and
                    getattr(self.mech, "accepted", lambda: True)())
        if not accepted:
            parcels = [wire.failure_parcel(8017, "The UserId, Password or Account is invalid.")]
        else:
            parcels = [wire.success_parcel()]
            if self.args.get("lsn") is not None:
                parcels.append(wire.build_parcel(PCLLSN, struct.pack(">I", self.args["lsn"])))
        goes_on = self.answer("connect", self.connect_kind, parcels, PCLSUCCESS, wrap=wrapped) and accepted
        if goes_on and wrapped:
            # The session protects the messages after the logon too: later steps see them plain.
            self.conn.unwrap = self.unwrap_body
        return goes_on

    def logoff(self):
        msg, wrapped = self.read_protected("logoff")
        _expect_kind(msg, KIND_LOGOFF)
        scenario.emit({"event": "logoff", "conn": self.conn.index, "wrapped": wrapped})
        self.answer("logoff", KIND_LOGOFF, [wire.success_parcel()], PCLSUCCESS, wrap=wrapped)


def logon(conn, args):
    peer = Logon(conn, args)
    try:
        for _ in range(args.get("config_only", 0)):
            peer.config()
        if not peer.config() or args.get("stop_after") == "config":
            return
        if not peer.assign() or args.get("stop_after") == "assign":
            return
        if not peer.sso_trips() or not peer.connect():
            return
        if args.get("logoff"):
            peer.logoff()
    except scenario.PeerClosed:
        raise
    except Exception as e:  # a mechanism peer's refusal, in whatever form its library gives it
        raise scenario.ScriptError("logon: %s: %s" % (type(e).__name__, e))
