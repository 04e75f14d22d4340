"""Scripted conversations: one script per accepted connection, run step by step.

A step is a JSON object with one action key (see README.md for the whole list). Everything the
server receives is written to the transcript as events, so that tests assert on what the driver
sent; the steps only say what to read and what to answer.
"""

import errno
import importlib
import json
import socket
import struct
import sys
import threading
import time

import mechanism_oids
import websocket
import wire

# How long a peer waits for the driver (a message, a close, a gate) before it gives up. A loaded or
# sanitized build can be slow by a large factor: the peer waits minutes, never less than the driver
# time limits the tests set, so that a slow client is never mistaken for a silent one. A test that
# needs silence from the peer scripts it ("silence"), and a test that needs a driver time limit to
# fire sets that limit small.
DEFAULT_TIMEOUT_MS = 240000

_emit_lock = threading.Lock()


def emit(event):
    """Writes one transcript event as a line on standard output."""
    line = "EVENT " + json.dumps(event, separators=(",", ":"))
    with _emit_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class PeerClosed(Exception):
    def __init__(self, how):
        super().__init__("peer %s" % how)
        self.how = how  # "eof" or "reset"


class ScriptError(Exception):
    """The conversation went otherwise than the script says."""


class Gate:
    """Releases that the test writes to standard input ("release" lines), one per waiter."""

    def __init__(self):
        self._sem = threading.Semaphore(0)

    def release(self):
        self._sem.release()

    def wait(self, timeout_ms):
        if not self._sem.acquire(timeout=timeout_ms / 1000.0):
            raise ScriptError("no release within %d ms" % timeout_ms)


class Conn:
    """One accepted connection with its read buffer and the last message it received."""

    def __init__(self, server, sock, index, is_websocket):
        self.server = server
        self.sock = sock
        self.index = index
        self.websocket = is_websocket
        self.buf = bytearray()
        self.last = {}        # fields of the last message received
        self.last_raw = b""   # its bytes
        self.closed_by_script = False
        self.received = 0
        # After a logon on a plain connection, the session's unwrap: wrapped bytes 24 on to
        # (plain bytes 24 on, confidentiality applied). Wrapped messages are then recorded as
        # their plain form, with "wrapped" and "confidential" set.
        self.unwrap = None
        self.stream = None    # every byte received, when the script asks to record them

    # ---- bytes -----------------------------------------------------------------------------

    def _fill(self, timeout_ms):
        self.sock.settimeout(None if timeout_ms is None else timeout_ms / 1000.0)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise ScriptError("nothing arrived within %s ms" % timeout_ms)
        except ConnectionResetError:
            raise PeerClosed("reset")
        except OSError as e:
            if e.errno == errno.ECONNRESET:
                raise PeerClosed("reset")
            raise
        if not data:
            raise PeerClosed("eof")
        self.buf += data
        if self.stream is not None:
            self.stream += data

    def read_exact(self, n, timeout_ms=DEFAULT_TIMEOUT_MS):
        while len(self.buf) < n:
            self._fill(timeout_ms)
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_until(self, marker, limit, timeout_ms=DEFAULT_TIMEOUT_MS):
        while True:
            i = self.buf.find(marker)
            if i >= 0:
                return self.read_exact(i + len(marker))
            if len(self.buf) > limit:
                raise ScriptError("no %r within %d bytes" % (marker, limit))
            self._fill(timeout_ms)

    def write(self, data, pieces=None, pause_ms=None, pause_gate=False, label=None):
        """Writes the bytes, in pieces of the given sizes (the rest last) with a pause between."""
        cuts = []
        pos = 0
        for size in pieces or []:
            pos += size
            if 0 < pos < len(data):
                cuts.append(pos)
        chunks = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
        for i, chunk in enumerate(chunks):
            self.sock.sendall(chunk)
            if i + 1 < len(chunks):
                emit({"event": "piece", "conn": self.index, "label": label, "index": i,
                      "bytes": len(chunk)})
                if pause_gate:
                    self.server.gate.wait(DEFAULT_TIMEOUT_MS)
                elif pause_ms:
                    time.sleep(pause_ms / 1000.0)

    # ---- messages --------------------------------------------------------------------------

    def read_message(self, timeout_ms=DEFAULT_TIMEOUT_MS):
        """One message (in its frame on a WebSocket connection): (frame info or None, bytes)."""
        if self.websocket:
            frame, payload = websocket.read_frame(self, timeout_ms)
            if frame["opcode"] == websocket.OP_CLOSE:
                raise ScriptError("client sent a Close frame")
            return frame, payload
        header = self.read_exact(wire.HEADER_LENGTH, timeout_ms)
        body = self.read_exact(wire.body_length_of(header), timeout_ms)
        return None, header + body

    def recv_message(self, label=None, timeout_ms=DEFAULT_TIMEOUT_MS, quiet=False):
        """Reads a message, records it in the transcript and remembers it; its fields."""
        frame, raw = self.read_message(timeout_ms)
        event = {"event": "recv", "conn": self.index, "label": label, "frame": frame}
        try:
            msg = wire.parse_message(raw)
        except wire.ProtocolError as e:
            event["message"] = None
            event["raw_length"] = len(raw)
            emit(event)
            raise ScriptError("malformed message: %s" % e)
        wire_length = len(raw)
        if msg["wrapped"] and self.unwrap is not None:
            raw, msg = self.unwrapped(raw, self.unwrap)
        problems = []
        if frame is not None and frame["payload_length"] != wire_length:
            problems.append("frame payload %d bytes, message %d" % (frame["payload_length"], wire_length))
        if msg.get("reserved_nonzero"):
            problems.append("reserved header bytes not zero at %s" % msg["reserved_nonzero"])
        if msg["version"] != 3:
            problems.append("header version %d" % msg["version"])
        event["message"] = msg
        self.received += 1
        if not quiet:
            emit(event)
        if problems:
            raise ScriptError("; ".join(problems))
        self.last = msg
        self.last_raw = raw
        return msg

    @staticmethod
    def unwrapped(raw, unwrap):
        """A wrapped message as its plain bytes and fields, through a session's unwrap."""
        body, confidential = unwrap(raw[24:])
        plain = bytearray(raw[:24]) + body
        plain[1] &= 0x7F
        length = len(plain) - wire.HEADER_LENGTH
        struct.pack_into(">H", plain, 3, (length >> 16) & 0xFFFF)
        struct.pack_into(">H", plain, 8, length & 0xFFFF)
        msg = wire.parse_message(bytes(plain))
        msg["wrapped"] = True
        msg["confidential"] = bool(confidential)
        return bytes(plain), msg

    def send_bytes(self, msg, plan=None, label=None, quiet=False):
        """Sends one message, framed on a WebSocket connection, as the plan's frame options say."""
        plan = plan or {}
        data = msg
        header_length = 0
        if self.websocket and not plan.get("no_frame"):
            head = websocket.frame_header(len(msg), plan.get("frame"),
                                          plan.get("opcode", websocket.OP_BINARY),
                                          plan.get("fin", True))
            header_length = len(head)
            data = head + msg
        pause = plan.get("pause", plan.get("pause_ms"))
        self.write(data, plan.get("pieces"), pause_ms=pause if isinstance(pause, int) else None,
                   pause_gate=(pause == "gate"), label=label)
        if not quiet:
            emit({"event": "sent", "conn": self.index, "label": label, "length": len(msg),
                  "frame_header_length": header_length})

    def send_message(self, plan, label=None):
        self.send_bytes(message_from_plan(self, plan), plan, label)


# ---- building what the scripts send -------------------------------------------------------

def _flavor(value):
    if isinstance(value, str):
        return wire.FLAVOR_BY_NAME[value]
    return int(value)


def fill_bytes(n):
    """n bytes of a pattern a test can rebuild: byte i is i mod 251."""
    return bytes(i % 251 for i in range(n))


def parcel_from_plan(plan):
    if "success" in plan:
        return wire.success_parcel(**plan["success"])
    if "failure" in plan:
        return wire.failure_parcel(**plan["failure"])
    if "error" in plan:
        return wire.error_parcel(**plan["error"])
    if "stmt_status" in plan:
        return wire.stmt_status_parcel(**plan["stmt_status"])
    if "session_status" in plan:
        return wire.session_status_parcel(**plan["session_status"])
    if "config_response" in plan:
        return wire.config_response_parcel(**plan["config_response"])
    if "gateway_config" in plan:
        return wire.gateway_config_parcel(**plan["gateway_config"])
    if "auth_mech" in plan:
        fields = dict(plan["auth_mech"])
        name = fields.pop("mechanism")
        oid = mechanism_oids.der_contents(mechanism_oids.load()[name + "_MECH_OID"]).hex()
        return wire.auth_mech_parcel(oid, **fields)
    if "raw_hex" in plan:
        return bytes.fromhex(plan["raw_hex"])
    body = b""
    if "hex" in plan:
        body = bytes.fromhex(plan["hex"])
    elif "text" in plan:
        body = plan["text"].encode("utf-8")
    elif "fill" in plan:
        body = fill_bytes(plan["fill"])
    return wire.build_parcel(_flavor(plan["flavor"]), body, plan.get("aph"))


def message_from_plan(conn, plan):
    """A message as a send step describes it; header fields default to those of the message last
    received, so that a reply carries its request's session, nonce and request number."""
    if "raw_hex" in plan:
        return bytes.fromhex(plan["raw_hex"])
    last = conn.last
    kind = plan.get("kind", last.get("kind", 5))
    if isinstance(kind, str):
        kind = wire.KIND_BY_NAME[kind]
    msg_class = plan.get("class", wire.CLASS_RESPONSE)
    fields = {
        "session": plan.get("session", last.get("session", 0)),
        "nonce": plan.get("nonce", last.get("nonce", 0)),
        "request": plan.get("request", last.get("request", 0)),
        "charset": plan.get("charset", wire.CHARSET_UTF8),
        "flags": plan.get("flags", 0),
    }
    parcels = [parcel_from_plan(p) for p in plan.get("parcels", [])]
    control = [parcel_from_plan(p) for p in plan.get("control_data", [])]
    msg = wire.build_message(msg_class, kind, parcels, control, **fields)
    if "wrapped_token_hex" in plan:
        msg = wire.wrap_message(msg[:wire.HEADER_LENGTH], bytes.fromhex(plan["wrapped_token_hex"]))
    return msg


def echo_of(raw):
    """The message sent back unchanged but for its class: a request comes back as a response."""
    out = bytearray(raw)
    if out[1] & 0x7F == wire.CLASS_REQUEST:
        out[1] = (out[1] & wire.CLASS_WRAPPED) | wire.CLASS_RESPONSE
    return bytes(out)


# ---- steps ---------------------------------------------------------------------------------

def _opts(value, key):
    """A step's options: an object, or a bare value standing for the one named option."""
    return value if isinstance(value, dict) else {key: value}


def step_recv(conn, opts):
    opts = _opts(opts, "label")
    msg = conn.recv_message(opts.get("label"), opts.get("timeout_ms", DEFAULT_TIMEOUT_MS))
    for field, want in opts.get("expect", {}).items():
        if field == "kind" and isinstance(want, str):
            want = wire.KIND_BY_NAME[want]
        if msg.get(field) != want:
            raise ScriptError("%s message: %s is %r, expected %r" %
                              (opts.get("label") or "received", field, msg.get(field), want))


def step_send(conn, opts):
    if opts.get("delay_ms"):
        time.sleep(opts["delay_ms"] / 1000.0)
    conn.send_message(opts, opts.get("label"))


def step_echo(conn, opts):
    """Answers each message with itself as a response: count messages, or all until the peer
    closes (count 0). With quiet, only the summary event is written."""
    opts = _opts(opts, "count")
    count = opts.get("count", 1)
    quiet = opts.get("quiet", False)
    done = 0
    try:
        while count == 0 or done < count:
            conn.recv_message(opts.get("label", "echo"), opts.get("timeout_ms", DEFAULT_TIMEOUT_MS),
                              quiet=quiet)
            conn.send_bytes(echo_of(conn.last_raw), opts, None, quiet=quiet)
            done += 1
    finally:
        emit({"event": "echoed", "conn": conn.index, "count": done})


def step_sleep(conn, ms):
    time.sleep((ms.get("ms") if isinstance(ms, dict) else ms) / 1000.0)


def step_gate(conn, opts):
    conn.server.gate.wait(_opts(opts, "timeout_ms").get("timeout_ms", DEFAULT_TIMEOUT_MS))


def step_close(conn, opts):
    try:
        conn.sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.sock.close()
    conn.closed_by_script = True


def step_reset(conn, opts):
    """Closes with a zero linger time: the peer sees a reset (on TLS, with no closing alert)."""
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.sock.close()
    conn.closed_by_script = True


def step_silence(conn, opts):
    """Answers nothing: records whatever arrives until the peer closes or max_ms pass."""
    opts = _opts(opts, "max_ms")
    end = time.monotonic() + opts.get("max_ms", DEFAULT_TIMEOUT_MS) / 1000.0
    while True:
        left = int((end - time.monotonic()) * 1000)
        if left <= 0:
            return
        try:
            conn.recv_message(opts.get("label", "silence"), left)
        except ScriptError as e:
            if "nothing arrived" in str(e):
                return
            raise


def step_expect_closed(conn, opts):
    """Waits for the peer to close; records how (eof or reset). Data arriving first is an error."""
    opts = _opts(opts, "timeout_ms")
    conn._fill(opts.get("timeout_ms", DEFAULT_TIMEOUT_MS))
    raise ScriptError("expected the peer to close, got %d bytes" % len(conn.buf))


def step_stop_reading(conn, opts):
    """Reads `bytes` bytes (the start of what the peer writes), writes a `stopped_reading` event,
    then reads nothing more until the test releases the gate: a server that stops taking what the
    peer sends, so the peer's writes fill the socket buffers and block."""
    opts = _opts(opts, "bytes")
    conn.read_exact(opts.get("bytes", 1))
    emit({"event": "stopped_reading", "conn": conn.index})
    conn.server.gate.wait(opts.get("timeout_ms", DEFAULT_TIMEOUT_MS))


def step_ws_close(conn, opts):
    opts = opts if isinstance(opts, dict) else {}
    payload = websocket.close_payload(opts.get("code", 1000), opts.get("reason", ""))
    conn.write(websocket.frame_header(len(payload), None, websocket.OP_CLOSE) + payload)
    emit({"event": "sent", "conn": conn.index, "label": "ws_close", "length": len(payload),
          "frame_header_length": 2})


def step_ws_frame(conn, opts):
    payload = bytes.fromhex(opts.get("payload_hex", ""))
    conn.write(websocket.frame_header(len(payload), opts.get("frame"), opts.get("opcode", 2),
                                      opts.get("fin", True)) + payload)


def step_call(conn, opts):
    """Runs function(conn, args) of a module in this folder: conversations that scripts cannot
    spell out (a logon with real tokens, for one) live in such modules."""
    module = importlib.import_module(opts["module"])
    getattr(module, opts["function"])(conn, opts.get("args", {}))


STEPS = {
    "recv": step_recv, "send": step_send, "echo": step_echo, "sleep_ms": step_sleep,
    "gate": step_gate, "close": step_close, "reset": step_reset, "silence": step_silence,
    "expect_closed": step_expect_closed, "ws_close": step_ws_close, "ws_frame": step_ws_frame,
    "stop_reading": step_stop_reading,
    "call": step_call,
}


def run_script(conn, steps):
    """Runs the steps, then records anything more the peer sends until it closes."""
    try:
        for number, step in enumerate(steps):
            if len(step) != 1 or next(iter(step)) not in STEPS:
                raise ScriptError("step %d is not one known action: %r" % (number, step))
            (action, opts), = step.items()
            STEPS[action](conn, opts)
            if conn.closed_by_script:
                emit({"event": "closed", "conn": conn.index, "how": action})
                return
        emit({"event": "end", "conn": conn.index})
        while True:
            conn.recv_message("unexpected")
            emit({"event": "error", "conn": conn.index,
                  "text": "message after the end of the script"})
    except PeerClosed as e:
        emit({"event": "closed", "conn": conn.index, "how": e.how})
    except ScriptError as e:
        emit({"event": "error", "conn": conn.index, "text": str(e)})
    except Exception as e:  # pylint: disable=broad-except
        emit({"event": "error", "conn": conn.index, "text": "%s: %s" % (type(e).__name__, e)})
    finally:
        if conn.stream is not None:
            emit({"event": "stream", "conn": conn.index, "hex": bytes(conn.stream).hex()})
        if not conn.closed_by_script:
            try:
                conn.sock.close()
            except OSError:
                pass
