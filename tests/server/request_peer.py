"""The database's side of requests that a script cannot spell out: batches answered segment by
segment with per-row statement errors, uploads the server elicits (deferred values and client
files) with their acknowledgements, and CREATE PROCEDURE sent in pieces.

Each function is a `call` step: function(conn, args). They read the driver's messages with
conn.recv_message, write what they learnt as transcript events, and answer with messages built
here from the message layouts.

Events:
- `batch_segment`: index (from 1), first_row (from 1 over the whole batch), rows (count),
  options_hex, data_info, values (the decoded rows when there are at most 50), aph (whether any
  data parcel had the long header), multipart (whether the rows came as multipart data).
- `tx`: text of a transaction command (BT, ET, COMMIT) that was answered.
- `abort`: flavor of an Abort message's parcel, the request it names; what was answered.
- `elicit_data`: token, length, sha256, chunks (the data length of each chunk), prefix_ok (the
  first chunk began with 8 zero bytes), aph (chunks with the long header), end_seen.
- `elicit_file`: name, length, sha256, chunks.
- `tsr_piece`: number, last, aph, options, sp_options_hex, text_length, text_head_hex,
  text_tail_hex (the first and last 4 bytes of the piece), response_size.
- `tsr_done`: pieces, length and sha256 of the text put together.
- `gate`: where a script waits for the test's release (what: the name of the point).
- `acks`: count of the acknowledgements an `ack_chain` received.
- `served`: request, text: a `crossing` request answered with its one row.
- `crossed`: request, text, abort_flavor: a held `crossing` request whose Abort arrived and was
  answered as the arguments say.
- `recovered`: request, kind_name: the message by which the driver recovered its interrupted request
  after a resumed logon (`held_after_reconnect`); its answer is held.
- `abort`, with `request` as well: the Abort that ended such a held recovery.
"""

import hashlib
import struct

import scenario
import wire

PCLSUCCESS = 8
PCLFAILURE = 9
PCLENDSTATEMENT = 11
PCLENDREQUEST = 12
PCLCANCEL = 7
PCLACKREQUESTED = 202
PCLUCABORT = 40
PCLMULTITSR = 128
PCLSPOPTIONS = 129
PCLMULTIPARTDATA = 140
PCLENDMULTIPARTDATA = 141
PCLMULTIPARTINDICDATA = 142
PCLINDICREQ = 69
PCLOPTIONS = 85
PCLDATAINFO = 71
PCLRECORD = 10
PCLELICITDATA = 150
PCLELICITFILE = 151
PCLELICITDATARECEIVED = 152
PCLBIGRESP = 153
PCLSTMTERROR = 192

KIND_START = 5
KIND_CONTINUE = 6
KIND_ABORT = 7
KIND_MESSAGE_RECEIVED = 15
KIND_ELICIT = 13


def _raw_parcels(conn):
    """The request parcels of the last message received, bodies whole (control data left out)."""
    raw = conn.last_raw
    control = struct.unpack_from(">I", raw, 40)[0]
    body = raw[wire.HEADER_LENGTH:len(raw) - control]
    return wire.parse_parcels(body)


def _send(conn, parcels, label=None, flags=0):
    last = conn.last
    msg = wire.build_message(wire.CLASS_RESPONSE, last.get("kind", KIND_START), parcels,
                             session=last.get("session", 0), nonce=last.get("nonce", 0),
                             request=last.get("request", 0), flags=flags)
    conn.send_bytes(msg, None, label)


def _done(activity_count=0, activity_type=0):
    return [wire.success_parcel(activity_count=activity_count, activity_type=activity_type),
            wire.build_parcel(PCLENDSTATEMENT), wire.build_parcel(PCLENDREQUEST)]


def _gate(conn, what):
    scenario.emit({"event": "gate", "conn": conn.index, "what": what})
    conn.server.gate.wait(scenario.DEFAULT_TIMEOUT_MS)


def _answer_abort(conn, args):
    """An Abort that arrives: recorded, answered as the script says (success by default)."""
    parcels = _raw_parcels(conn)
    flavor = parcels[0]["flavor"] if parcels else None
    answer = args.get("abort_answer", "success")
    scenario.emit({"event": "abort", "conn": conn.index, "flavor": flavor,
                   "request": conn.last.get("request"), "answer": answer})
    if answer == "failure":
        _send(conn, [wire.failure_parcel(2646, "Request aborted by user")], "abort")
    else:
        _send(conn, _done(), "abort")


# ---- batches ------------------------------------------------------------------------------------

def batch(conn, args):
    """Answers `messages` Start requests: transaction commands with success (BT leaves a
    transaction open), batch segments by their rows.

    args:
      messages: how many requests to read (default 1);
      reject: [[row, code, text], ...] rows of the whole batch (from 1) that the server rejects;
      mode: "independent" (statement independence: a failed status, one statement-error parcel per
        rejected row, the other rows inserted), "success" (the same under a successful status) or
        "failure" (the segment fails as a whole with a Failure parcel naming its first rejected row);
      fail_segments: segment numbers (from 1) that fail as a whole with code 2801;
      gate_segments: segment numbers (from 1) before whose answer the script waits for a release;
      expect_abort: after such a release an Abort arrives; it is answered, and the segment's own
        answer is not sent;
      abort_answer: "success" or "failure" (the answer to an Abort).
    """
    rejected = {row: (code, text) for row, code, text in args.get("reject", [])}
    mode = args.get("mode", "independent")
    fail_segments = set(args.get("fail_segments", []))
    gate_segments = set(args.get("gate_segments", []))
    served = 0
    segment = 0
    for _ in range(args.get("messages", 1)):
        msg = conn.recv_message("batch", quiet=True)
        if msg["kind"] == KIND_ABORT:
            _answer_abort(conn, args)
            continue
        start = msg.get("start") or {}
        text = (start.get("text") or "").strip()
        if text.upper() in ("BT", "ET", "COMMIT"):
            scenario.emit({"event": "tx", "conn": conn.index, "text": text})
            _send(conn, _done(), "tx", flags=1 if text.upper() == "BT" else 0)
            continue
        segment += 1
        rows = start.get("rows") or []
        parcels = _raw_parcels(conn)
        data = [p for p in parcels if p["flavor"] in (68, PCLMULTIPARTINDICDATA)]
        event = {"event": "batch_segment", "conn": conn.index, "index": segment,
                 "first_row": served + 1, "rows": len(data), "text": start.get("text"),
                 "options_hex": start.get("options_hex"), "data_info": start.get("data_info"),
                 "aph": any(p["aph"] for p in data),
                 "multipart": any(p["flavor"] == PCLMULTIPARTINDICDATA for p in data)}
        if "error" in start:
            event["error"] = start["error"]
        if len(rows) <= 50:
            event["values"] = rows
        scenario.emit(event)
        first = served + 1
        served += len(data)
        if segment in gate_segments:
            _gate(conn, "segment %d" % segment)
            follow = conn.recv_message("batch") \
                if args.get("expect_abort") else None
            if follow is not None and follow["kind"] == KIND_ABORT:
                _answer_abort(conn, args)
                continue
        here = sorted(r for r in rejected if first <= r < first + len(data))
        if segment in fail_segments:
            _send(conn, [wire.failure_parcel(2801, "Duplicate unique prime key error", 1)], "segment")
        elif here and mode == "failure":
            code, text = rejected[here[0]]
            _send(conn, [wire.failure_parcel(code, text, here[0] - first + 1)], "segment")
        elif here:
            failed = mode != "success"
            out = [wire.stmt_status_parcel(status=1 if failed else 0, statement=1,
                                           error_code=rejected[here[0]][0] if failed else 0,
                                           activity_type=1,
                                           activity_count=len(data) - len(here))]
            for row in here:
                code, text = rejected[row]
                out.append(wire.failure_parcel(code, text, row - first + 1, flavor=PCLSTMTERROR))
            out += [wire.build_parcel(PCLENDSTATEMENT), wire.build_parcel(PCLENDREQUEST)]
            _send(conn, out, "segment")
        else:
            _send(conn, _done(len(data), 1), "segment")


# ---- elicited uploads ---------------------------------------------------------------------------

def _read_upload(conn, args, acknowledge=True):
    """Elicit messages until the one that ends the data: (chunk bodies, aph flags, first chunk).
    Every non-final chunk gets a reply: the Received Elicit Data parcel, or, without
    acknowledge, the request's end (which ends the upload: None). An Abort ends it too."""
    chunks, aph, first = [], [], None
    gate_after = args.get("gate_after_chunk")
    while True:
        msg = conn.recv_message("elicit", quiet=len(chunks) > 3)
        if msg["kind"] == KIND_ABORT:
            _answer_abort(conn, args)
            return None
        if msg["kind"] != KIND_ELICIT or msg["class"] != wire.CLASS_RESPONSE:
            raise scenario.ScriptError("expected an Elicit response, got kind %d class %d" %
                                       (msg["kind"], msg["class"]))
        parcels = _raw_parcels(conn)
        if not parcels or parcels[0]["flavor"] != PCLMULTIPARTDATA:
            raise scenario.ScriptError("an Elicit message without its data parcel")
        body = parcels[0]["body"]
        if first is None:
            first = body
        chunks.append(body)
        aph.append(parcels[0]["aph"])
        end = any(p["flavor"] == PCLENDMULTIPARTDATA for p in parcels[1:])
        if end:
            return chunks, aph, first
        if gate_after == len(chunks):
            _gate(conn, "chunk %d" % len(chunks))
        if not acknowledge:
            _send(conn, _done(), "no ack")
            return None
        _send(conn, [wire.build_parcel(PCLELICITDATARECEIVED)], "ack")


def elicit_data(conn, args):
    """Reads the Start request, elicits the deferred values of its first row (every token of it,
    in order), then answers the request.

    args: acknowledge (default true): answer non-final chunks with the Received Elicit Data parcel
        (else the first is answered with the request's end);
      tokens: the tokens to elicit instead of those of the row (a token the driver does not hold);
      gate_after_chunk: wait for a release after that chunk (before its acknowledgement);
      fail: [code, text]: the request's answer is this Failure instead of success;
      queued: read this many Start requests first (default 1), then serve each in turn, as a
        server does with requests that a client sent without waiting for their answers;
      gate_first: wait for a release after reading the Starts, before answering anything.
    """
    starts = []
    for _ in range(args.get("queued", 1)):
        conn.recv_message("start")
        starts.append((conn.last, conn.last_raw))
    if args.get("gate_first"):
        _gate(conn, "start read")
    for last, last_raw in starts:
        # Answers carry the request number of the Start they answer.
        conn.last, conn.last_raw = last, last_raw
        _elicit_and_answer(conn, last, args)


def _elicit_and_answer(conn, msg, args):
    start = msg.get("start") or {}
    tokens = args.get("tokens")
    if tokens is None:
        tokens = [v["token"] for row in start.get("rows", [])[:1] for v in row
                  if isinstance(v, dict) and "token" in v]
    for token in tokens:
        _send(conn, [wire.build_parcel(PCLELICITDATA, struct.pack(">I", token))], "elicit")
        got = _read_upload(conn, args, args.get("acknowledge", True))
        if got is None:
            return
        chunks, aph, first = got
        prefix_ok = first[:8] == bytes(8)
        data = first[8:] + b"".join(chunks[1:])
        scenario.emit({"event": "elicit_data", "conn": conn.index, "token": token,
                       "length": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                       "chunks": [len(c) for c in chunks], "prefix_ok": prefix_ok, "aph": aph})
    if args.get("fail"):
        code, text = args["fail"]
        _send(conn, [wire.failure_parcel(code, text)], "failed")
        return
    _send(conn, _done(1, 2), "done")


def _elicit_file_parcel(name, language=1, file_type=2, supplied=3):
    raw = name.encode("utf-8")
    return wire.build_parcel(PCLELICITFILE, struct.pack(">BBBBH", language, file_type, supplied, 0,
                                                        len(raw)) + raw)


def _upload_file(conn, args):
    """Elicits the file args["file"] and records it; the answer: success for a non-empty upload,
    else the Failure of a file that did not arrive."""
    name = args["file"]
    _send(conn, [_elicit_file_parcel(name)], "elicit")
    got = _read_upload(conn, args)
    if got is None:
        return
    chunks, _aph, _first = got
    data = b"".join(chunks)
    scenario.emit({"event": "elicit_file", "conn": conn.index, "name": name, "length": len(data),
                   "sha256": hashlib.sha256(data).hexdigest(), "chunks": [len(c) for c in chunks]})
    if not data and args.get("empty_fails", True):
        _send(conn, [wire.failure_parcel(3706, "Client file %s was not received" % name)], "failed")
    else:
        _send(conn, _done(1, 2), "done")


def elicit_file(conn, args):
    """Reads the Start request and elicits the client file args["file"] (see _upload_file)."""
    conn.recv_message("start")
    _upload_file(conn, args)


# ---- CREATE PROCEDURE in pieces -----------------------------------------------------------------

def create_procedure(conn, args):
    """Reads pieces until the one marked last, answering each with success.

    args: fail_piece: answer that piece with a Failure (code 5526 as a warning when warn is set);
      gate_piece: wait for a release before answering that piece;
      file: on the last piece, elicit this client file first (see _upload_file).
    """
    text = b""
    count = 0
    while True:
        conn.recv_message("piece", quiet=True)
        parcels = _raw_parcels(conn)
        tsr = [p for p in parcels if p["flavor"] == PCLMULTITSR]
        if not tsr:
            raise scenario.ScriptError("a piece without its PCLMULTITSR parcel")
        number, last = struct.unpack(">HB", tsr[0]["body"])
        piece = b"".join(p["body"] for p in parcels if p["flavor"] == PCLINDICREQ)
        sp = [p["body"].hex() for p in parcels if p["flavor"] == PCLSPOPTIONS]
        resp = [struct.unpack(">I", p["body"])[0] for p in parcels if p["flavor"] == PCLBIGRESP]
        count += 1
        text += piece
        scenario.emit({"event": "tsr_piece", "conn": conn.index, "number": number,
                       "last": last, "aph": tsr[0]["aph"],
                       "order": [p["flavor"] for p in parcels],
                       "options": any(p["flavor"] == PCLOPTIONS for p in parcels),
                       "sp_options_hex": sp[0] if sp else None, "text_length": len(piece),
                       "text_head_hex": piece[:4].hex(), "text_tail_hex": piece[-4:].hex(),
                       "response_size": resp[0] if resp else None})
        if args.get("gate_piece") == number:
            _gate(conn, "piece %d" % number)
        if args.get("fail_piece") == number:
            _send(conn, [wire.failure_parcel(3510, "Too many pieces")], "failed")
            return
        if last:
            scenario.emit({"event": "tsr_done", "conn": conn.index, "pieces": count,
                           "length": len(text), "sha256": hashlib.sha256(text).hexdigest()})
            if args.get("file"):
                _upload_file(conn, args)
            else:
                _send(conn, _done(0, 27), "done")
            return
        _send(conn, [wire.success_parcel(activity_type=27), wire.build_parcel(PCLENDREQUEST)],
              "piece")


def ack_chain(conn, args):
    """Answers the request just received with a response that asks for an acknowledgement, and
    each acknowledgement with a reply that asks for another: `count` acknowledgements in all (0:
    until the peer closes), the last reply asking for none. An acknowledgement is a MessageReceived
    response and a Continue request with one empty Cancel parcel, both for the request that asked.
    Quiet: only the `acks` event at the end."""
    count = args.get("count", 1)
    request = conn.last.get("request", 0)
    asked = [wire.build_parcel(PCLACKREQUESTED)]

    def reply(kind, ask):
        last = conn.last
        msg = wire.build_message(wire.CLASS_RESPONSE, kind, [wire.success_parcel()],
                                 asked if ask else (), session=last.get("session", 0),
                                 nonce=last.get("nonce", 0), request=request)
        try:
            conn.send_bytes(msg, None, None, quiet=True)
        except (BrokenPipeError, ConnectionResetError):
            raise scenario.PeerClosed("reset")

    done = 0
    try:
        reply(KIND_START, True)
        while True:
            ack = conn.recv_message("ack", quiet=True)
            if (ack["kind"], ack["class"], ack["request"], ack["parcels"]) != (
                    KIND_MESSAGE_RECEIVED, wire.CLASS_RESPONSE, request, []):
                raise scenario.ScriptError("not an acknowledgement: %r" % ack)
            cancel = conn.recv_message("cancel", quiet=True)
            flavors = [(p["flavor"], p["length"]) for p in cancel["parcels"]]
            if (cancel["kind"], cancel["request"], flavors) != (KIND_CONTINUE, request,
                                                                [(PCLCANCEL, 4)]):
                raise scenario.ScriptError("not an acknowledgement's Cancel: %r" % cancel)
            done += 1
            more = count == 0 or done < count
            reply(KIND_CONTINUE, more)
            if not more:
                return
    finally:
        scenario.emit({"event": "acks", "conn": conn.index, "count": done})


# ---- answers that cross an Abort -----------------------------------------------------------------

def _one_row(text):
    """A result of one row whose one VARCHAR column holds the text."""
    data = text.encode()
    return [wire.success_parcel(activity_count=1, activity_type=1),
            wire.build_parcel(PCLDATAINFO, struct.pack(">HHH", 1, 449, 1000)),
            wire.build_parcel(PCLRECORD, b"\x00" + struct.pack(">H", len(data)) + data),
            wire.build_parcel(PCLENDSTATEMENT), wire.build_parcel(PCLENDREQUEST)]


def _send_reply(conn, kind, request, parcels, label, control_parcels=()):
    last = conn.last
    msg = wire.build_message(wire.CLASS_RESPONSE, kind, parcels, control_parcels,
                             session=last.get("session", 0), nonce=last.get("nonce", 0),
                             request=request)
    conn.send_bytes(msg, None, label)


def _read_acknowledgement(conn, request):
    """The acknowledgement of a response of the request: a MessageReceived response, then a
    Continue request with one empty Cancel parcel."""
    ack = conn.recv_message("ack")
    if (ack["kind"], ack["class"], ack["request"], ack["parcels"]) != (
            KIND_MESSAGE_RECEIVED, wire.CLASS_RESPONSE, request, []):
        raise scenario.ScriptError("not an acknowledgement of request %d: %r" % (request, ack))
    cancel = conn.recv_message("cancel")
    flavors = [(p["flavor"], p["length"]) for p in cancel["parcels"]]
    if (cancel["kind"], cancel["request"], flavors) != (KIND_CONTINUE, request, [(PCLCANCEL, 4)]):
        raise scenario.ScriptError("not an acknowledgement's Cancel of request %d: %r" % (request, cancel))


def crossing(conn, args):
    """Serves Start requests until the Logoff (answered with success) or until the peer closes,
    each answered with one row that holds its request text. A request whose text contains `hold`
    (default "HOLD") is held until its Abort arrives; then its answer goes out, and after it the
    Abort's answer (success): the two crossed on the wire, made certain.

    args:
      reply_kind: the kind name every reply goes out under (default: the kind of the message it
        answers: Start, Abort, Continue, Logoff);
      abort_answer: "success" (default); "none": the held answer only, the Abort is left
        unanswered; "once": the held answer is not sent, the Abort is answered by one message
        only, a Failure 2646 "Request aborted by user";
      ack: the held answer asks for an acknowledgement; after the Abort's answer the
        acknowledgement is read and its Continue answered with success.
    """
    marker = args.get("hold", "HOLD")
    reply_kind = args.get("reply_kind")
    answer = args.get("abort_answer", "success")

    def kind(own):
        return wire.KIND_BY_NAME[reply_kind] if reply_kind else own

    while True:
        msg = conn.recv_message("start")
        request = msg["request"]
        if msg["kind"] == wire.KIND_BY_NAME["Logoff"]:
            _send_reply(conn, kind(msg["kind"]), request, [wire.success_parcel()], "logoff")
            return
        if msg["kind"] != KIND_START:
            raise scenario.ScriptError("not a Start request: %r" % msg)
        text = (msg.get("start") or {}).get("text") or ""
        if marker not in text:
            _send_reply(conn, kind(KIND_START), request, _one_row(text), "answer")
            scenario.emit({"event": "served", "conn": conn.index, "request": request, "text": text})
            continue
        abort = conn.recv_message("abort")
        if abort["kind"] != KIND_ABORT or abort["request"] != request:
            raise scenario.ScriptError("not the Abort of request %d: %r" % (request, abort))
        parcels = _raw_parcels(conn)
        if answer == "once":
            _send_reply(conn, kind(KIND_ABORT), request,
                        [wire.failure_parcel(2646, "Request aborted by user")], "abort answer")
        else:
            asked = [wire.build_parcel(PCLACKREQUESTED)] if args.get("ack") else []
            _send_reply(conn, kind(KIND_START), request, _one_row(text), "held", asked)
            if answer != "none":
                _send_reply(conn, kind(KIND_ABORT), request, _done(), "abort answer")
            if args.get("ack"):
                _read_acknowledgement(conn, request)
                _send_reply(conn, kind(KIND_CONTINUE), request, [wire.success_parcel()], "ack answer")
        scenario.emit({"event": "crossed", "conn": conn.index, "request": request, "text": text,
                       "abort_flavor": parcels[0]["flavor"] if parcels else None})


# ---- a recovered request that is aborted ---------------------------------------------------------

def held_after_reconnect(conn, args):
    """The database after a resumed logon (the step after logon_peer's resume), whose first
    message says what it knows of the interrupted request: the request the Reconnect names. The
    driver's recovery message is read and its answer held until the Abort of that request arrives;
    the Abort is answered and the held answer dropped, as a database does with an aborted request.
    Then `after` Start requests (default 1) are served with one row that holds their text.

    args:
      recovery: "resend" (the database does not know the request, so the driver sends its Start
        again) or "elicit" (it knows it and may hand out its answer, which the driver asks for
        with an ElicitStartResp);
      abort_answer: "success" (a bare Success parcel) or "done" (Success, end of statement, end of
        request), both under the Abort's kind.
    """
    request = conn.last.get("request", 0)  # the Reconnect carries the interrupted request's number
    known = args.get("recovery") == "elicit"
    status = wire.session_status_parcel(redrive_ok=1 if known else 0,
                                        requests=[(request, 1)] if known else [])
    _send(conn, [status], "first")
    want = "ElicitStartResp" if known else "Start"
    msg = conn.recv_message("recovery")
    if msg["kind"] != wire.KIND_BY_NAME[want] or msg["request"] != request:
        raise scenario.ScriptError("expected the %s of request %d, got %r" % (want, request, msg))
    scenario.emit({"event": "recovered", "conn": conn.index, "request": request,
                   "kind_name": msg["kind_name"]})
    abort = conn.recv_message("abort")
    if abort["kind"] != KIND_ABORT or abort["request"] != request:
        raise scenario.ScriptError("not the Abort of request %d: %r" % (request, abort))
    parcels = _raw_parcels(conn)
    answer = args.get("abort_answer", "success")
    scenario.emit({"event": "abort", "conn": conn.index, "request": request,
                   "flavor": parcels[0]["flavor"] if parcels else None, "answer": answer})
    _send_reply(conn, KIND_ABORT, request,
                _done() if answer == "done" else [wire.success_parcel()], "abort answer")
    for _ in range(args.get("after", 1)):
        msg = conn.recv_message("start")
        if msg["kind"] != KIND_START:
            raise scenario.ScriptError("not a Start request: %r" % msg)
        text = (msg.get("start") or {}).get("text") or ""
        _send_reply(conn, KIND_START, msg["request"], _one_row(text), "answer")
        scenario.emit({"event": "served", "conn": conn.index, "request": msg["request"], "text": text})
