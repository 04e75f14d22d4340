// Sending a message and receiving the database's response: security wrapping, WebSocket frames
// on TLS sockets, the context's bound on the wait, the asynchronous abort, and the socket
// primitives of the connection.
#include "transport/NetworkIO.h"

#include <algorithm>
#include <memory>
#include <map>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>

#include "kelvgss/Dezuvad.h"
#include "core/KelvorinConnection.h"
#include "base/Log.h"
#include "transport/NetUtil.h"
#include "base/StringUtil.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;

namespace {

using Clock = std::chrono::steady_clock;

// How long a read whose deadline passed waits for its context to be marked as ended.
constexpr std::chrono::seconds DEADLINE_GRACE{1};
// Received bodies grow to their announced size as their bytes arrive, from this first share, so
// that a length the peer never sends costs no memory.
constexpr std::size_t BODY_FIRST_ALLOCATION = std::size_t{16} << 20;

constexpr std::string_view ABORT_INTERRUPT_TRANSITION = CAUSED_BY;

std::string rowsText(const KelvorinRows* pRows) {
  return pRows == nullptr ? "<nil>" : catV(static_cast<const void*>(pRows));
}

std::uint32_t requestNumberOf(ByteSpan abyMessage) {
  return abyMessage.size() >= MSG_OFFSET_REQUEST_NUMBER + 4
             ? getInt(abyMessage.data() + MSG_OFFSET_REQUEST_NUMBER)
             : 0;
}

constexpr std::uint8_t MASK_BYTE = '*';

// Masks the bodies of credential parcels among the parcels of aby[nBegin, nEnd).
void maskCredentialParcels(Bytes& aby, std::size_t nBegin, std::size_t nEnd) {
  std::size_t nPos = nBegin;
  while (nPos < nEnd) {
    auto header = readParcelHeader(ByteSpan(aby).subspan(nPos, nEnd - nPos));
    if (!header.ok() || header->uLength > nEnd - nPos) {
      std::fill(aby.begin() + nPos, aby.begin() + nEnd, MASK_BYTE);
      return;
    }
    std::uint16_t uFlavor = header->uFlavor;
    if (uFlavor == PCLLOGON || uFlavor == PCLSSOREQ || uFlavor == PCLOAUTHTOKENS) {
      std::fill(aby.begin() + nPos + header->nHeaderLength, aby.begin() + nPos + header->uLength,
                MASK_BYTE);
    }
    nPos += header->uLength;
  }
}

// Whether the control-data trailer of the plain message holds an identity-provider tokens parcel.
bool carriesTokensParcel(ByteSpan abyMessage) {
  if (abyMessage.size() < MESSAGE_HEADER_LENGTH ||
      (abyMessage[MSG_OFFSET_CLASS] & MESSAGE_CLASS_WRAPPED) != 0) {
    return false;
  }
  const std::size_t nControl = getInt(abyMessage.data() + MSG_OFFSET_CONTROL_DATA_LENGTH);
  if (nControl == 0 || nControl > abyMessage.size() - MESSAGE_HEADER_LENGTH) return false;
  ByteSpan abyControl = abyMessage.subspan(abyMessage.size() - nControl);
  while (!abyControl.empty()) {
    auto header = readParcelHeader(abyControl);
    if (!header.ok() || header->uLength > abyControl.size()) return false;
    if (header->uFlavor == PCLOAUTHTOKENS) return true;
    abyControl = abyControl.subspan(header->uLength);
  }
  return false;
}

// Ends a blocked read or write at once when the context ends: a callback of the context sets the
// socket's deadlines to now (for a passed deadline this changes nothing, the socket's own equal
// deadline has fired). Both directions are set, since a TLS read may wait to write and a TLS
// write to read. The callback runs on the thread that ends the context and touches the socket
// only while the watch is active, so it never outlives its receive or write; the watch must end
// before anything may close the socket. A context callback costs no task of its own, unlike a
// polling task per receive.
class WaitWatcher {
 public:
  WaitWatcher(const platform::Context& ctx, platform::Socket* pSocket)
      : m_ctx(ctx), m_p(std::make_shared<Shared>()) {
    m_p->pSocket = pSocket;
    std::shared_ptr<Shared> p = m_p;
    m_uCallback = m_ctx.OnDone([p] {
      std::lock_guard lock(p->mtx);
      if (p->pSocket == nullptr) return;
      p->bFired = true;
      p->pSocket->SetDeadline(Clock::now());
    });
  }
  ~WaitWatcher() { stop(); }
  WaitWatcher(const WaitWatcher&) = delete;
  WaitWatcher& operator=(const WaitWatcher&) = delete;

  // Ends the watch; true when the context had ended the read.
  bool stop() {
    bool bFired;
    {
      std::lock_guard lock(m_p->mtx);
      m_p->pSocket = nullptr;
      bFired = m_p->bFired;
    }
    if (m_uCallback != 0) {
      m_ctx.RemoveOnDone(m_uCallback);
      m_uCallback = 0;
    }
    return bFired;
  }

 private:
  struct Shared {
    std::mutex mtx;
    platform::Socket* pSocket = nullptr;
    bool bFired = false;
  };
  platform::Context m_ctx;
  std::shared_ptr<Shared> m_p;
  std::uint64_t m_uCallback = 0;
};

// The request an Abort of this exchange ends: the one its message belongs to. Requests sent
// without waiting may have been issued after it, so the last number issued need not be its own.
std::uint32_t abortedRequestNumber(const kelvorinConnection& con, const NetworkIO& nio) {
  if (nio.abyMsgToSend.size() >= MESSAGE_HEADER_LENGTH) return requestNumberOf(nio.abyMsgToSend);
  return con.m_uCurrentRequestNumber.load();
}

// The error says first that a context ended a wait (530 cancel, 531 time-out).
bool isInterruptError(const ErrorSource& src, const Error& err) {
  const std::int64_t nCode = src.getErrorCode(err);
  return nCode == ERROR_CONTEXT_CANCELED || nCode == ERROR_CONTEXT_TIMEOUT;
}

// Whether the context ended the wait. The context's deadline timer may mark it as ended a moment
// after the socket's equal deadline fired; such a read waits briefly for it.
bool contextEndedWait(const platform::Context& ctx, const Error& errRead) {
  if (ctx.IsDone()) return true;
  std::optional<SteadyTime> deadline = ctx.Deadline();
  if (deadline && Clock::now() >= *deadline && errRead.Text().find("i/o timeout") != std::string::npos) {
    return ctx.WaitFor(DEADLINE_GRACE);
  }
  return false;
}

// A context ended a read or write part-way through a message: the stream is out of step (the rest
// of the message is still due), so the connection's socket is closed and the error says the
// connection is lost. A socket the connection has not adopted is left to its owner, which drops
// the attempt on any error.
Error giveUpCutMessage(kelvorinConnection& con, const NetworkIO& nio, const Error& errCtx,
                       const Error& errIo) {
  if (nio.socket == nullptr || nio.socket == con.m_socket.get()) con.closeSocket(true, IGNORE_ERROR);
  return concatErrors(con.makeInterruptError(errCtx, false), CAUSED_BY,
                      con.makeBadConnectionError(errIo, ERROR_LOST_CONNECTION,
                                                 "Lost connection to the Kelvorin Database"));
}

}  // namespace

// ---- Frames and dumps ------------------------------------------------------------------------

WebSocketFrameHeader makeWebSocketFrameHeader(std::uint64_t uMessageLength) {
  WebSocketFrameHeader h;
  h.aby[0] = WEBSOCKET_BINARY_FRAME;
  if (uMessageLength <= 125) {
    h.aby[1] = static_cast<std::uint8_t>(uMessageLength);
    h.nLength = 2;
  } else if (uMessageLength <= 0xFFFF) {
    h.aby[1] = 126;
    putShort(h.aby.data() + 2, static_cast<std::uint16_t>(uMessageLength));
    h.nLength = 4;
  } else {
    h.aby[1] = 127;
    putInt(h.aby.data() + 2, static_cast<std::uint32_t>(uMessageLength >> 32));
    putInt(h.aby.data() + 6, static_cast<std::uint32_t>(uMessageLength));
    h.nLength = 10;
  }
  return h;
}

std::size_t webSocketFrameHeaderSize(std::uint8_t byLengthCode) {
  switch (byLengthCode & 0x7F) {
    case 126:
      return 4;
    case 127:
      return 10;
    default:
      return 2;
  }
}

Bytes maskedMessageForDump(ByteSpan abyMessage) {
  Bytes aby(abyMessage.begin(), abyMessage.end());
  if (aby.size() < MESSAGE_HEADER_LENGTH || (aby[MSG_OFFSET_CLASS] & MESSAGE_CLASS_WRAPPED) != 0) {
    return aby;
  }
  std::size_t nControl = getInt(aby.data() + MSG_OFFSET_CONTROL_DATA_LENGTH);
  std::size_t nBody = aby.size() - MESSAGE_HEADER_LENGTH;
  // A trailer longer than the body cannot be located: the body is walked as one run.
  std::size_t nControlStart = nControl <= nBody ? aby.size() - nControl : aby.size();
  maskCredentialParcels(aby, MESSAGE_HEADER_LENGTH, nControlStart);
  maskCredentialParcels(aby, nControlStart, aby.size());
  return aby;
}

std::optional<ReplyExpectation> replyExpectationFor(ByteSpan abyMessage) {
  if (abyMessage.size() < MESSAGE_HEADER_LENGTH) return std::nullopt;
  ReplyExpectation expect;
  expect.uRequestNumber = requestNumberOf(abyMessage);
  expect.byClass = abyMessage[MSG_OFFSET_CLASS];
  expect.byKind = abyMessage[MSG_OFFSET_KIND];
  switch (expect.byKind) {
    case MESSAGE_KIND_LOGOFF:
      expect.bDropEarlier = true;
      return expect;
    case MESSAGE_KIND_START:
    case MESSAGE_KIND_CONTINUE:
    case MESSAGE_KIND_ABORT:
    case MESSAGE_KIND_ELICIT:
    case MESSAGE_KIND_ELICITSTARTRESP:
      return expect;
    default:
      return std::nullopt;
  }
}

// ---- The exchange ------------------------------------------------------------------------------

NetworkResult kelvorinConnection::sendAndReceive(NetworkIO& nio) {
  NetworkResult result;
  KV_TRACE_ENTER_LEAVE(hasTraceLog(),
                       ("sendAndReceive ", String(), " len=", nio.abyMsgToSend.size(),
                        " rows=", rowsText(nio.rows)),
                       ("sendAndReceive ", String(), " err=", result.err));
  if (nio.ctx && nio.ctx->IsDone()) {
    Error errCtx = nio.ctx->Err();
    if (hasDebugLog()) {
      debugLog(formatV("Message was interrupted before being sent, context err = %v", errCtx));
    }
    result.err = makeInterruptError(errCtx, false);
    return result;
  }
  Error errSend = sendMessage(nio);

  bool bWasReadInProgress = m_bReadInProgress;
  m_bReadInProgress = true;
  struct Restore {
    kelvorinConnection& con;
    bool bWas;
    ~Restore() {
      con.m_bReadInProgress = bWas;
      if (!bWas) con.m_nRecoverableNetworkState = 2;
    }
  } restore{*this, bWasReadInProgress};

  result = receiveMessage(nio, errSend);
  return result;
}

Error kelvorinConnection::sendMessage(NetworkIO& nio) {
  const Bytes& abyMsg = nio.abyMsgToSend;
  std::string sTitle = MessageTitle(abyMsg, false);
  std::uint32_t uRequestNumber = requestNumberOf(abyMsg);
  KV_TRACE_ENTER_LEAVE(hasTraceLog(),
                       ("sendMessage ", String(), " req=", uRequestNumber, " ", sTitle,
                        " len=", abyMsg.size()),
                       ("sendMessage ", String(), " req=", uRequestNumber));
  if (abyMsg.size() < MESSAGE_HEADER_LENGTH) {
    return internalFailure(formatV("a message of %v bytes is shorter than its header", abyMsg.size()));
  }
  std::uint8_t uKind = abyMsg[MSG_OFFSET_KIND];

  if (m_bSessionSupportsRNP && m_params.M_uRedrive >= 2 && !m_bReadInProgress &&
      (uKind == MESSAGE_KIND_START || uKind == MESSAGE_KIND_CONTINUE ||
       uKind == MESSAGE_KIND_ELICIT)) {
    m_abyLastSentMsg = abyMsg;
    m_nRecoverableNetworkState = 0;
  }

  platform::Socket* pSocket = nio.socket != nullptr ? nio.socket : m_socket.get();
  bool bTLS = pSocket != nullptr && pSocket->AsTls() != nullptr;

  bool bWrap = false;
  bool bConfidentiality = false;
  if (!bTLS) {
    switch (uKind) {
      case MESSAGE_KIND_ASSIGN:
      case MESSAGE_KIND_REASSIGN:
      case MESSAGE_KIND_CONFIG:
      case MESSAGE_KIND_AUTHMETHODS:
      case MESSAGE_KIND_SSO:
        break;
      case MESSAGE_KIND_CONNECT:
      case MESSAGE_KIND_RECONNECT:
        bWrap = true;
        bConfidentiality = true;
        break;
      default:
        bWrap = m_params.M_bEncryptData || m_uSecurityRequired != 0;
        bConfidentiality = m_params.M_bEncryptData || m_uConfidentialityRequired != 0;
        break;
    }
  }
  // Identity-provider tokens log on as well as a password does: on plain TCP a message that
  // carries them goes encrypted, as the Connect does, whatever the security policy asks.
  const bool bTokens = !bTLS && carriesTokensParcel(abyMsg);
  if (bTokens) bWrap = bConfidentiality = true;

  // The bytes that go out: frame header (TLS only), then the message or its wrapped form, in one
  // buffer so that one write carries them.
  Bytes abyOut;
  ByteSpan abySent = abyMsg;  // the message as sent, without the frame header
  WebSocketFrameHeader frame;
  if (bWrap) {
    dumpMessage(sTitle, abyMsg);
    if (m_pSecurity == nullptr) {
      return makeDriverError(Error(), 0,
                             formatV("Cannot protect the %v message: no security context", sTitle));
    }
    int nConfDesired = bConfidentiality ? 1 : 0;
    kelvgss::GssWrapResult wrap = m_pSecurity->GssWrap(
        nConfDesired, m_uSecurityLevel, ByteSpan(abyMsg).subspan(MSG_WRAPPED_FROM));
    if (wrap.status.Major != 0) return makeChainedSecurityError(wrap.status);
    if (bTokens && wrap.nConfState == 0) {
      return makeDriverError(
          Error(), 0,
          formatV("Cannot send identity-provider tokens: the security context did not encrypt the %v message",
                  sTitle));
    }
    if (hasDebugLog()) {
      debugLog(formatV("GssWrap SUCCESS nConfidentialityDesired=%v nConfidentialityApplied=%v "
                       "uQOPDesired=%v",
                       nConfDesired, wrap.nConfState, m_uSecurityLevel));
    }
    std::size_t nWrapped = MSG_WRAPPED_FROM + wrap.abyOut.size();
    if (nWrapped < MESSAGE_HEADER_LENGTH || nWrapped - MESSAGE_HEADER_LENGTH > 0xFFFFFFFFu) {
      return internalFailure(
          formatV("the security layer returned a %v-byte token for the %v message",
                  wrap.abyOut.size(), sTitle));
    }
    if (bTLS) frame = makeWebSocketFrameHeader(nWrapped);
    abyOut.reserve(frame.nLength + nWrapped);
    abyOut.insert(abyOut.end(), frame.aby.begin(), frame.aby.begin() + frame.nLength);
    abyOut.insert(abyOut.end(), abyMsg.begin(), abyMsg.begin() + MSG_WRAPPED_FROM);
    abyOut.insert(abyOut.end(), wrap.abyOut.begin(), wrap.abyOut.end());
    std::uint8_t* pHeader = abyOut.data() + frame.nLength;
    pHeader[MSG_OFFSET_CLASS] |= MESSAGE_CLASS_WRAPPED;
    setMessageBodyLength(pHeader, static_cast<std::uint32_t>(nWrapped - MESSAGE_HEADER_LENGTH));
    abySent = ByteSpan(abyOut).subspan(frame.nLength);
  } else if (bTLS) {
    frame = makeWebSocketFrameHeader(abyMsg.size());
    abyOut.reserve(frame.nLength + abyMsg.size());
    abyOut.insert(abyOut.end(), frame.aby.begin(), frame.aby.begin() + frame.nLength);
    abyOut.insert(abyOut.end(), abyMsg.begin(), abyMsg.end());
    abySent = ByteSpan(abyOut).subspan(frame.nLength);
  }
  if (bTLS && hasDumpLog()) dumpLogHexDump("Transmit WebSocket frame", frame.span());
  dumpMessage(sTitle, abySent);

  // The frame copy of a Connect on TLS holds the credentials in the clear: wiped once written.
  struct WipeCredentialCopy {
    Bytes& aby;
    bool bWipe;
    ~WipeCredentialCopy() {
      if (bWipe) OPENSSL_cleanse(aby.data(), aby.size());
    }
  } wipeOut{abyOut, uKind == MESSAGE_KIND_CONNECT || uKind == MESSAGE_KIND_RECONNECT};
  SteadyTime tStart = Clock::now();
  nio.ptimeStartSend = tStart;
  Error err = writeToSocket(nio, abyOut.empty() ? ByteSpan(abyMsg) : ByteSpan(abyOut));
  if (err) {
    if (hasTimingLog()) timingLog(formatV("Send message took %v and failed", formatElapsed(tStart)));
    return makeDriverError(err, 0, formatV("Failure sending %v message", sTitle));
  }
  nio.bSent = true;
  if (nio.bReplyLater) {
    if (std::optional<ReplyExpectation> expect = replyExpectationFor(abyMsg)) m_aRepliesDue.push_back(*expect);
  }
  return Error();
}

bool kelvorinConnection::canSendSealed() const {
  return (m_socket != nullptr && m_socket->AsTls() != nullptr) || m_pSecurity != nullptr;
}

NetworkResult kelvorinConnection::receiveMessage(NetworkIO& nio, const Error& errSend) {
  NetworkResult result;
  KV_TRACE_ENTER_LEAVE(hasTraceLog(),
                       ("receiveMessage ", String(), " bAbortable=", nio.bAbortable,
                        " bProcessingElicit=", nio.bProcessingElicit, " bSkipFrame=",
                        nio.bSkipFrame, " rows=", rowsText(nio.rows), " errSend=", errSend),
                       ("receiveMessage ", String(), " bAbortSent=", result.bAbortSent,
                        " err=", result.err));
  result = receiveWithoutReconnect(nio, errSend);
  if (result.err) {
    NetworkResult reconnect = processReconnect(nio, result.err, result.bAbortSent);
    result.abyResponseMsg = std::move(reconnect.abyResponseMsg);
    result.err = reconnect.err;
    // A cancel or time-out that ended the recovered request's wait sent an Abort, and the message
    // is the Abort's answer: the caller must learn that, or it takes that answer for the
    // request's response and reports an aborted request as run.
    result.bAbortSent = result.bAbortSent || reconnect.bAbortSent;
  }
  return result;
}

NetworkResult kelvorinConnection::receiveWithoutReconnect(NetworkIO& nio, const Error& errSend) {
  for (;;) {
    nio.bLeftoverDropped = false;
    NetworkResult r = receiveOneMessage(nio, errSend);
    if (!nio.bLeftoverDropped) return r;
  }
}

NetworkResult kelvorinConnection::receiveOneMessage(NetworkIO& nio, const Error& errSend) {
  NetworkResult r;
  if (errSend) {
    r.err = errSend;
    return r;
  }
  // The partial-read state belongs to the adopted socket. An exchange over another socket (a
  // connect attempt's) starts from a clean state, so that what a timed-out read of one attempt
  // left is never glued to the stream of the next, and leaves the adopted socket's state as it
  // was.
  struct ForeignSocketReadState {
    kelvorinConnection& con;
    std::int64_t nFrameBytesToRead;
    Bytes abyHeaderBytesRead;
    explicit ForeignSocketReadState(kelvorinConnection& c)
        : con(c), nFrameBytesToRead(c.m_nFrameBytesToRead), abyHeaderBytesRead(std::move(c.m_abyHeaderBytesRead)) {
      con.m_nFrameBytesToRead = -1;
      con.m_abyHeaderBytesRead.clear();
    }
    ~ForeignSocketReadState() {
      con.m_nFrameBytesToRead = nFrameBytesToRead;
      con.m_abyHeaderBytesRead = std::move(abyHeaderBytesRead);
    }
  };
  std::optional<ForeignSocketReadState> foreign;
  if (nio.socket != nullptr && nio.socket != m_socket.get()) foreign.emplace(*this);
  // The context bounds the whole message, header and body: a server that stalls after the header
  // holds the caller no longer than one that stays silent.
  platform::Socket* pSocket = nio.socket != nullptr ? nio.socket : m_socket.get();
  std::optional<WaitWatcher> watcher;
  if (nio.ctx) {
    if (std::optional<SteadyTime> deadline = nio.ctx->Deadline()) {
      if (Error err = socketSetReadDeadline(nio, *deadline)) {
        r.err = err;
        return r;
      }
      pSocket->SetWriteDeadline(*deadline);
    }
    watcher.emplace(*nio.ctx, pSocket);
  }
  Error errBodyRead;
  auto endWatchNow = [&](const Error& errRead) {
    errBodyRead = errRead;
    if (!watcher) return;
    if (watcher->stop() && hasDebugLog()) {
      debugLog(formatV("ctx.Done occurred: ctx.Err=%v", nio.ctx->Err()));
    }
    watcher.reset();
    socketSetReadDeadline(nio, platform::NoDeadline);
    if (pSocket != nullptr) pSocket->SetWriteDeadline(platform::NoDeadline);
  };
  // Small enough to be held inside the function object without an allocation per message.
  const std::function<void(const Error&)> endWatch = [pEnd = &endWatchNow](const Error& errRead) {
    (*pEnd)(errRead);
  };
  Result<Bytes> header = receiveMessageHeader(nio);
  if (!header.ok()) endWatch(Error());
  if (!header.ok()) {
    if (nio.ctx && contextEndedWait(*nio.ctx, header.err())) {
      Error errCtx = nio.ctx->Err();
      if (nio.bAbortable) {
        AbortOutcome abort = executeAsynchronousAbort(nio.bProcessingElicit, abortedRequestNumber(*this, nio));
        // Only an Abort that went out is said to have been sent: one that the time left could
        // not cover (a ping's, a session command's at creation) was not.
        r.bAbortSent = abort.bSent;
        r.abyResponseMsg = std::move(abort.abyResponse);
        if (abort.err && isInterruptError(*this, abort.err) && r.abyResponseMsg.empty()) {
          // The server answered neither the request nor its Abort within the limit (or no Abort
          // could be sent): the stream cannot be brought back in step, so the connection is
          // given up.
          closeSocket(true, IGNORE_ERROR);
          r.err = concatErrors(makeInterruptError(errCtx, abort.bSent), CAUSED_BY,
                               makeBadConnectionError(abort.err, ERROR_LOST_CONNECTION,
                                                      "Lost connection to the Kelvorin Database"));
        } else if (abort.err) {
          r.err = concatErrors(abort.err, ABORT_INTERRUPT_TRANSITION, makeInterruptError(errCtx, abort.bSent));
        }
        if (hasDebugLog()) debugLog(formatV("Request was interrupted errAbort is %v", abort.err));
        return r;
      }
      // The read failed only because the context ended it: that is what the caller learns.
      r.err = makeInterruptError(errCtx, false);
      return r;
    }
    r.err = header.err();
    return r;
  }
  Result<Bytes> body = receiveMessageBody(nio, std::move(header.value()), endWatch);
  if (errBodyRead && nio.ctx && contextEndedWait(*nio.ctx, errBodyRead)) {
    r.err = giveUpCutMessage(*this, nio, nio.ctx->Err(), body.err());
    return r;
  }
  if (body.has_value()) r.abyResponseMsg = std::move(body.value());
  r.err = body.err();
  return r;
}

Result<Bytes> kelvorinConnection::receiveMessageHeader(NetworkIO& nio) {
  SteadyTime t0 = Clock::now();
  std::uint32_t uRequestNumber = 0;
  std::string sTitle;
  std::uint32_t uBodyLength = 0;
  KV_TRACE_ENTER_LEAVE(hasTraceLog(),
                       ("receiveMessageHeader ", String(), " con.m_nFrameBytesToRead=",
                        m_nFrameBytesToRead),
                       ("receiveMessageHeader ", String(), " req=", uRequestNumber,
                        " sTitle=", sTitle, " nMessageBodyLength=", uBodyLength,
                        " con.m_nFrameBytesToRead=", m_nFrameBytesToRead));
  platform::Socket* pSocket = nio.socket != nullptr ? nio.socket : m_socket.get();
  bool bTLS = pSocket != nullptr && pSocket->AsTls() != nullptr;
  if (nio.bSkipFrame && m_nFrameBytesToRead != 0) {
    m_nFrameBytesToRead = 0;
    m_abyHeaderBytesRead.clear();
  }

  if (bTLS && m_nFrameBytesToRead != 0) {
    // The frame header: its first two bytes tell its size; the rest is the extended length,
    // which is not needed (the message header says how long the message is).
    std::array<std::uint8_t, WEBSOCKET_MAX_HEADER> abyFrame{};
    std::size_t nFrame = 0;  // bytes of abyFrame read in this call
    Error err;
    if (m_nFrameBytesToRead < 0) {
      std::size_t nHave = std::min<std::size_t>(m_abyHeaderBytesRead.size(), 1);
      std::copy(m_abyHeaderBytesRead.begin(), m_abyHeaderBytesRead.begin() + nHave,
                abyFrame.begin());
      Result<std::size_t> r = readFromSocket(nio, std::span(abyFrame).subspan(nHave, 2 - nHave));
      nFrame = nHave + (r.has_value() ? *r : 0);
      if (!r.ok()) {
        m_abyHeaderBytesRead.assign(abyFrame.begin(), abyFrame.begin() + nFrame);
        err = r.err();
      } else {
        m_abyHeaderBytesRead.clear();
        if ((abyFrame[0] & 0x0F) == WEBSOCKET_OPCODE_CLOSE) {
          // A Close frame ends the conversation; its bytes are no message.
          std::uint8_t byLength = abyFrame[1] & 0x7F;
          Bytes abyPayload(byLength <= 125 ? byLength : 0);
          Result<std::size_t> rPayload = readFromSocket(nio, abyPayload);
          std::string sClose = "WebSocket connection closed by the database with a Close frame";
          if (rPayload.ok() && abyPayload.size() >= 2) {
            sClose += formatV(", status %v", getShort(abyPayload.data()));
            if (abyPayload.size() > 2) {
              sClose += ", reason \"" +
                        std::string(abyPayload.begin() + 2, abyPayload.end()) + "\"";
            }
          }
          err = Error::WithKinds(sClose, {platform::ErrorKind::EndOfFile});
        } else {
          m_nFrameBytesToRead =
              static_cast<std::int64_t>(webSocketFrameHeaderSize(abyFrame[1])) - 2;
        }
      }
    }
    if (!err && m_nFrameBytesToRead > 0) {
      std::size_t nDue = static_cast<std::size_t>(m_nFrameBytesToRead);
      Result<std::size_t> r = readFromSocket(nio, std::span(abyFrame).subspan(nFrame, nDue));
      std::size_t nRead = r.has_value() ? *r : 0;
      nFrame += nRead;
      m_nFrameBytesToRead -= static_cast<std::int64_t>(nRead);
      if (!r.ok()) err = r.err();
    }
    if (err) {
      if (hasTimingLog()) {
        timingLog(formatV("Receive WebSocket frame took %v and failed", formatElapsed(t0)));
      }
      return makeDriverError(err, 0, "Failure receiving WebSocket frame");
    }
    m_nFrameBytesToRead = 0;
    if (hasDumpLog()) dumpLogHexDump("Received WebSocket frame", ByteSpan(abyFrame.data(), nFrame));
  }

  Bytes abyHeader(MESSAGE_HEADER_LENGTH);
  std::size_t nHave = std::min(m_abyHeaderBytesRead.size(), MESSAGE_HEADER_LENGTH);
  std::copy(m_abyHeaderBytesRead.begin(), m_abyHeaderBytesRead.begin() + nHave, abyHeader.begin());
  Result<std::size_t> r = readFromSocket(nio, std::span(abyHeader).subspan(nHave));
  if (!r.ok()) {
    m_abyHeaderBytesRead.assign(abyHeader.begin(),
                                abyHeader.begin() + nHave + (r.has_value() ? *r : 0));
    if (hasTimingLog()) {
      timingLog(formatV("Receive message header took %v and failed", formatElapsed(t0)));
    }
    // This message's frame header is behind us; the next read goes on with the message header.
    m_nFrameBytesToRead = 0;
    return makeDriverError(r.err(), 0, "Failure receiving message header");
  }
  m_abyHeaderBytesRead.clear();
  m_nFrameBytesToRead = -1;
  uRequestNumber = requestNumberOf(abyHeader);
  sTitle = MessageTitle(abyHeader, false);
  uBodyLength = messageBodyLength(abyHeader.data());
  if (hasTimingLog()) {
    timingLog(formatV("Receive header %v message took %v", sTitle, formatElapsed(t0)));
  }
  return abyHeader;
}

Result<Bytes> kelvorinConnection::receiveMessageBody(NetworkIO& nio, Bytes abyHeader,
                                                     const std::function<void(const Error&)>& endWatch) {
  SteadyTime t0 = Clock::now();
  std::uint32_t uRequestNumber = requestNumberOf(abyHeader);
  std::string sTitle = MessageTitle(abyHeader, false);
  std::uint32_t uBodyLength = messageBodyLength(abyHeader.data());
  std::int64_t nActualLength = -1;
  KV_TRACE_ENTER_LEAVE(hasTraceLog(),
                       ("receiveMessageBody ", String(), " req=", uRequestNumber, " title=", sTitle,
                        " nMessageBodyLength=", uBodyLength, " rows=", rowsText(nio.rows)),
                       ("receiveMessageBody ", String(), " req=", uRequestNumber, " title=", sTitle,
                        " nMessageBodyLength=", uBodyLength,
                        " nActualMsgBodyLength=", nActualLength));
  Bytes abyMsg = std::move(abyHeader);
  std::size_t nTotal = MESSAGE_HEADER_LENGTH + std::size_t{uBodyLength};
  std::size_t nRead = MESSAGE_HEADER_LENGTH;
  abyMsg.resize(std::min(nTotal, MESSAGE_HEADER_LENGTH + BODY_FIRST_ALLOCATION));
  for (;;) {
    Result<std::size_t> r = readFromSocket(nio, std::span(abyMsg).subspan(nRead));
    if (!r.ok()) {
      endWatch(r.err());
      if (hasTimingLog()) {
        timingLog(formatV("Receive %v message took %v and failed", sTitle, formatElapsed(t0)));
      }
      return makeDriverError(r.err(), 0, formatV("Failure receiving %v message body", sTitle));
    }
    nRead = abyMsg.size();
    if (nRead == nTotal) break;
    abyMsg.resize(std::min(nTotal, nRead * 2));
  }
  endWatch(Error());
  if (hasTimingLog()) {
    std::string sLine = formatV("Receive %v message body took %v", sTitle, formatElapsed(t0));
    if (nio.ptimeStartSend) {
      sLine += formatV(", send and receive took %v", formatElapsed(*nio.ptimeStartSend));
    }
    timingLog(sLine);
  }

  if ((abyMsg[MSG_OFFSET_CLASS] & MESSAGE_CLASS_WRAPPED) != 0) {
    dumpMessage(sTitle, abyMsg);
    if (m_pSecurity == nullptr) {
      return makeDriverError(Error(), 0,
                             formatV("Cannot read the protected %v message: no security context",
                                     sTitle));
    }
    kelvgss::GssUnwrapResult unwrap =
        m_pSecurity->GssUnwrap(ByteSpan(abyMsg).subspan(MSG_WRAPPED_FROM));
    if (unwrap.status.Major != 0) return makeChainedSecurityError(unwrap.status);
    if (hasDebugLog()) {
      debugLog(formatV("GssUnwrap SUCCESS nConfidentialityApplied=%v nQOPApplied=%v",
                       unwrap.nConfState, unwrap.uQopState));
    }
    std::size_t nPlain = MSG_WRAPPED_FROM + unwrap.abyOut.size();
    if (nPlain < MESSAGE_HEADER_LENGTH || nPlain - MESSAGE_HEADER_LENGTH > 0xFFFFFFFFu) {
      return internalFailure(formatV("the %v message unwraps to %v bytes, fewer than a header",
                                     sTitle, nPlain));
    }
    abyMsg.resize(nPlain);
    std::copy(unwrap.abyOut.begin(), unwrap.abyOut.end(), abyMsg.begin() + MSG_WRAPPED_FROM);
    abyMsg[MSG_OFFSET_CLASS] &= static_cast<std::uint8_t>(~MESSAGE_CLASS_WRAPPED);
    setMessageBodyLength(abyMsg.data(), static_cast<std::uint32_t>(nPlain - MESSAGE_HEADER_LENGTH));
  }
  nActualLength = static_cast<std::int64_t>(abyMsg.size());
  dumpMessage(sTitle, abyMsg);
  // Before anything in it is acted on (its transaction state, an acknowledgement it asks for, its
  // continue context): a message that answers something else is not taken in at all.
  if (Error err = checkReply(nio, abyMsg)) return err;
  if (nio.bLeftoverDropped) return Bytes();
  if (m_bLoggedOn) m_bInTransaction = (abyMsg[MSG_OFFSET_FLAGS] & 1) != 0;
  return processControlData(nio, std::move(abyMsg));
}

std::optional<ReplyExpectation> kelvorinConnection::replyExpected(const NetworkIO& nio) const {
  if (nio.oExpect) return nio.oExpect;
  if (nio.abyMsgToSend.empty()) {
    if (!nio.bReplyLater || m_aRepliesDue.empty()) return std::nullopt;
    return m_aRepliesDue.front();
  }
  return replyExpectationFor(nio.abyMsgToSend);
}

Error kelvorinConnection::checkReply(NetworkIO& nio, ByteSpan abyMsg) {
  std::optional<ReplyExpectation> expect = replyExpected(nio);
  if (!expect || abyMsg.size() < MESSAGE_HEADER_LENGTH) return {};
  const std::uint32_t uRequestNumber = requestNumberOf(abyMsg);
  if (uRequestNumber == expect->uRequestNumber) {
    if (!nio.oExpect && nio.abyMsgToSend.empty() && nio.bReplyLater) m_aRepliesDue.pop_front();
    return {};
  }
  // Request numbers count up (modulo 2^32): a message of an aborted request, or on the way to a
  // Logoff's answer one of a request issued before it, can never be the reply of the message
  // sent now. It is read past whole; nothing in it is acted on.
  const bool bAborted = isAbortedRequest(uRequestNumber);
  if (bAborted || (expect->bDropEarlier && static_cast<std::int32_t>(expect->uRequestNumber - uRequestNumber) > 0)) {
    if (hasDebugLog()) {
      debugLog(formatV("Dropped the %v message of request %v: a leftover of %v request, read on the way to the "
                       "reply of request %v",
                       MessageTitle(abyMsg, false), uRequestNumber, bAborted ? "an aborted" : "an earlier",
                       expect->uRequestNumber));
    }
    nio.bLeftoverDropped = true;
    return {};
  }
  // Whatever the stream holds now belongs to some other exchange: the connection cannot be
  // brought back in step. A socket the connection has not adopted is left to its owner.
  if (nio.socket == nullptr || nio.socket == m_socket.get()) closeSocket(true, IGNORE_ERROR);
  return makeBadConnectionError(
      Error(), ERROR_LOST_CONNECTION,
      formatV("Received a %v message of request %v where the reply to the %v message of request %v was due; "
              "the connection is out of step with the Kelvorin Database and is given up",
              MessageTitle(abyMsg, false), uRequestNumber,
              std::string(messageKindName(expect->byKind)) + " " + std::string(messageClassName(expect->byClass)),
              expect->uRequestNumber));
}

void kelvorinConnection::noteAbortedRequest(std::uint32_t uRequestNumber) {
  // A few are plenty: leftovers come right after the message that ended their request.
  constexpr std::size_t ABORTED_REQUESTS_KEPT = 16;
  if (isAbortedRequest(uRequestNumber)) return;
  if (m_auAbortedRequests.size() == ABORTED_REQUESTS_KEPT) m_auAbortedRequests.pop_front();
  m_auAbortedRequests.push_back(uRequestNumber);
}

bool kelvorinConnection::isAbortedRequest(std::uint32_t uRequestNumber) const {
  return std::find(m_auAbortedRequests.begin(), m_auAbortedRequests.end(), uRequestNumber) !=
         m_auAbortedRequests.end();
}

// ---- Socket primitives ---------------------------------------------------------------------------

Result<std::size_t> kelvorinConnection::readFromSocket(NetworkIO& nio, std::span<std::uint8_t> aby) {
  KV_TRACE_SCOPE(hasTraceLog(), "readFromSocket ", String(), " len=", aby.size());
  platform::Socket* pSocket = nio.socket != nullptr ? nio.socket : m_socket.get();
  if (pSocket == nullptr) {
    return makeBadConnectionError(Error(), ERROR_CONNECTION_IS_CLOSED, "Connection is closed");
  }
  return socketRead(*pSocket, aby);
}

Error kelvorinConnection::writeToSocket(NetworkIO& nio, ByteSpan aby) {
  KV_TRACE_SCOPE(hasTraceLog(), "writeToSocket ", String(), " len=", aby.size());
  platform::Socket* pSocket = nio.socket != nullptr ? nio.socket : m_socket.get();
  if (pSocket == nullptr) {
    return makeBadConnectionError(Error(), ERROR_CONNECTION_IS_CLOSED, "Connection is closed");
  }
  if (!nio.ctx) return pSocket->Write(aby).err();
  // A peer that stops reading must not hold the write for ever: the exchange's context bounds it
  // as it bounds the wait for the reply. Nothing is written once the context has ended, so the
  // stream stays in step.
  if (nio.ctx->IsDone()) return makeInterruptError(nio.ctx->Err(), false);
  if (std::optional<SteadyTime> deadline = nio.ctx->Deadline()) pSocket->SetDeadline(*deadline);
  Error err;
  {
    WaitWatcher watcher(*nio.ctx, pSocket);
    err = pSocket->Write(aby).err();
    if (watcher.stop() && hasDebugLog()) {
      debugLog(formatV("ctx.Done occurred: ctx.Err=%v", nio.ctx->Err()));
    }
  }
  pSocket->SetDeadline(platform::NoDeadline);
  if (err && contextEndedWait(*nio.ctx, err)) return giveUpCutMessage(*this, nio, nio.ctx->Err(), err);
  return err;
}

Error kelvorinConnection::socketSetReadDeadline(NetworkIO& nio, SteadyTime deadline) {
  Error err;
  KV_TRACE_ENTER_LEAVE(hasTraceLog(),
                       ("socketSetReadDeadline ", String(), " timeout=", formatTimeout(deadline)),
                       ("socketSetReadDeadline ", String(), " err=", err));
  platform::Socket* pSocket = nio.socket != nullptr ? nio.socket : m_socket.get();
  if (pSocket == nullptr) {
    err = makeBadConnectionError(Error(), ERROR_CONNECTION_IS_CLOSED, "Connection is closed");
    return err;
  }
  pSocket->SetReadDeadline(deadline);
  return err;
}

void kelvorinConnection::closeSocket(bool bAbortive, Error* perrPreserve) {
  KV_TRACE_SCOPE(hasTraceLog(), "closeSocket bAbortive=", bAbortive, " ", String());
  if (m_socket == nullptr) {
    if (hasDebugLog()) debugLog(formatV("closeSocket: Socket is already closed %v", String()));
    return;
  }
  Error err = bAbortive ? m_socket->CloseAbortive() : m_socket->Close();
  if (err) {
    if (perrPreserve != nullptr && !*perrPreserve) *perrPreserve = err;
    if (hasDebugLog()) debugLog(formatV("Failure closing socket: %v", err));
  }
  m_socket.reset();
  m_nFrameBytesToRead = -1;
  m_abyHeaderBytesRead.clear();
  m_aRepliesDue.clear();
  m_auAbortedRequests.clear();
}

void kelvorinConnection::adoptSocket(std::shared_ptr<platform::Socket> pSocket) {
  m_socket = std::move(pSocket);
  m_nFrameBytesToRead = -1;
  m_abyHeaderBytesRead.clear();
  m_aRepliesDue.clear();
  m_auAbortedRequests.clear();
}

bool kelvorinConnection::socketErrorEOF(const Error& err) const {
  bool bOutput = false;
  KV_TRACE_ENTER_LEAVE(hasTraceLog(), ("socketErrorEOF ", String(), " err=", err),
                       ("socketErrorEOF ", String(), " bOutput=", bOutput));
  if (!err) return bOutput;
  // Errors keep their causes as text: an end of stream beneath a driver error shows as its
  // "Caused by EOF" line.
  const std::string& sText = err.Text();
  static constexpr std::string_view CAUSED_BY_EOF = "Caused by EOF";
  bool bWrapsEOF = false;
  for (std::size_t i = sText.find(CAUSED_BY_EOF); i != std::string::npos && !bWrapsEOF;
       i = sText.find(CAUSED_BY_EOF, i + 1)) {
    std::size_t nEnd = i + CAUSED_BY_EOF.size();
    bWrapsEOF = (i == 0 || sText[i - 1] == '\n') && (nEnd == sText.size() || sText[nEnd] == '\n');
  }
  static constexpr std::string_view LOST[] = {"connection was forcibly closed",
                                              "connection was aborted", "broken pipe",
                                              "connection reset", "connection closed"};
  bOutput = err.Is(platform::ErrorKind::EndOfFile) || bWrapsEOF ||
            std::any_of(std::begin(LOST), std::end(LOST), [&](std::string_view s) {
              return sText.find(s) != std::string::npos;
            });
  return bOutput;
}

void kelvorinConnection::dumpMessage(std::string_view sTitle, ByteSpan aby) const {
  if (!hasDumpLog()) return;
  dumpLogHexDump(formatV("%v message dump = %v bytes", sTitle, aby.size()),
                 maskedMessageForDump(aby));
}

// ---- Control data and lost connections -----------------------------------------------------------

void kelvorinConnection::refreshRecoveryFlags() {
  m_bRNPActive = isRNPActive();
  m_bRedriveActive = isRedriveActive();
}

Result<Bytes> kelvorinConnection::processControlData(NetworkIO& nio, Bytes abyInput) {
  std::size_t nControl = 0;
  std::size_t nOutput = abyInput.size();
  Error err;
  KV_TRACE_ENTER_LEAVE(hasTraceLog(),
                       ("processControlData ", String(), " len(abyInput)=", abyInput.size(),
                        " len(abyControlData)=", nControl, " len(abyOutput)=", nOutput),
                       ("processControlData ", String(), " len(abyInput)=", abyInput.size(),
                        " len(abyControlData)=", nControl, " len(abyOutput)=", nOutput,
                        " err=", err));
  if (abyInput.size() < MESSAGE_HEADER_LENGTH) {
    err = internalFailure(formatV("a message of %v bytes is shorter than its header", abyInput.size()));
    return err;
  }
  nControl = getInt(abyInput.data() + MSG_OFFSET_CONTROL_DATA_LENGTH);
  std::size_t nBody = abyInput.size() - MESSAGE_HEADER_LENGTH;
  // A trailer longer than the body would reach into the header: such a message is malformed.
  if (nControl > nBody) {
    err = internalFailure(formatV("control data of %v bytes in a %v-byte message body", nControl, nBody));
    return err;
  }
  nOutput = abyInput.size() - nControl;
  if (nControl > 0) {
    ByteSpan abyControl = ByteSpan(abyInput).subspan(nOutput);
    auto parcels = getParcelHeadersFromCurrent(abyControl);
    if (!parcels.ok()) {
      err = internalFailure(formatV("malformed control data: %v", parcels.err()));
      return err;
    }
    std::uint32_t uRequestNumber = requestNumberOf(abyInput);
    std::size_t nIndex = 0;
    for (ByteSpan abyParcel : *parcels) {
      auto header = readParcelHeader(abyParcel);
      auto body = constrainedParcelBody(abyParcel);
      if (!header.ok() || !body.ok()) {
        err = internalFailure("malformed control-data parcel");
        return err;
      }
      std::uint16_t uFlavor = header->uFlavor;
      ++nIndex;
      if (hasDebugLog()) {
        debugLog(formatV("processControlData: parcel %v of %v %v %v", nIndex, parcels->size(),
                         flavorName(uFlavor), uFlavor));
      }
      switch (uFlavor) {
        case PCLCONTINUECONTEXT:
          if (nio.pabyContinueContext != nullptr) nio.pabyContinueContext->assign(body->begin(), body->end());
          break;
        case PCLCONTROLDATASTART:
        case PCLCONTROLDATAEND: {
          if (body->size() < 4) {
            err = internalFailure(formatV("%v parcel of %v bytes", flavorName(uFlavor), body->size()));
            return err;
          }
          std::uint32_t uValue = getInt(body->data());
          if (uValue != nControl && hasDebugLog()) {
            debugLog(formatV(uFlavor == PCLCONTROLDATASTART
                                 ? "processControlData: mismatch nControlDataStartValue=%v nControlDataLength=%v"
                                 : "processControlData: mismatch nControlDataEndValue=%v nControlDataLength=%v",
                             uValue, nControl));
          }
          break;
        }
        case PCLREDRIVE:
          m_bSessionShouldUseRedrive = true;
          refreshRecoveryFlags();
          break;
        case PCLREDRIVESUPPORTED:
          m_bSessionSupportsRedrive = true;
          refreshRecoveryFlags();
          break;
        case PCLRECOVERABLENPSUPPORTED:
          m_bSessionSupportsRNP = true;
          refreshRecoveryFlags();
          break;
        case PCLSECURITYPOLICY:
          if (Error errPolicy = processSecurityPolicyParcel(abyParcel)) {
            err = errPolicy;
            return err;
          }
          break;
        case PCLACKREQUESTED:
          m_nRecoverableNetworkState = 1;
          if (nio.poAckRequested != nullptr) {
            // The reply to an acknowledgement asks again: the acknowledging loop answers it.
            *nio.poAckRequested = uRequestNumber;
            break;
          }
          if (Error errAck = sendAck(uRequestNumber, nio.ctx)) {
            err = errAck;
            abyInput.resize(nOutput);
            return Result<Bytes>(std::move(abyInput), err);
          }
          break;
        default:
          break;
      }
    }
  }
  abyInput.resize(nOutput);
  return abyInput;
}

Error kelvorinConnection::sendAck(std::uint32_t uRequestNumber,
                                  const std::optional<platform::Context>& ctxExchange) {
  Error err;
  KV_TRACE_ENTER_LEAVE(hasTraceLog(), ("sendAck ", String(), " uRequestNumber=", uRequestNumber),
                       ("sendAck ", String(), " uRequestNumber=", uRequestNumber, " err=", err));
  // The reply to the follow-up says nothing the caller needs; a lost connection here goes to the
  // reconnect as any failed receive does. The acknowledgements are waited for no longer than an
  // unanswered exchange may wait, and no longer than the exchange that received the response
  // (its cancel ends them too); a reply still due after that would be read as the answer to a
  // later message, so the connection is given up. A reply that asks for another acknowledgement
  // is answered by the next round of this loop, never from inside the receive, so however many
  // the server asks for, the stack does not grow, and all of them share the one limit.
  const platform::Context& ctxParent =
      ctxExchange && !ctxExchange->IsDone() ? *ctxExchange : platform::Context::Background();
  BoundedContext bound(ctxParent, unansweredExchangeLimit());
  std::optional<std::uint32_t> oAckRequested = uRequestNumber;
  while (oAckRequested) {
    const std::uint32_t uRequest = *oAckRequested;
    oAckRequested.reset();
    NetworkIO nioAck;
    nioAck.ctx = bound.ctx();
    nioAck.abyMsgToSend = makeResponseMessage(MESSAGE_KIND_MESSAGERECEIVED, NEXT_NONCE, uRequest, {});
    Error errSend = sendMessage(nioAck);
    if (!errSend) {
      Bytes abyCancel = newParcel(false, PCLCANCEL, 0);
      NetworkIO nioContinue;
      nioContinue.ctx = bound.ctx();
      nioContinue.abyMsgToSend =
          makeRequestMessage(MESSAGE_KIND_CONTINUE, NEXT_NONCE, uRequest, {ByteSpan(abyCancel)});
      errSend = sendMessage(nioContinue);
    }
    NetworkIO nioReply;
    nioReply.ctx = bound.ctx();
    nioReply.poAckRequested = &oAckRequested;
    // The reply answers the follow-up Continue: the next message of the request, whatever its
    // kind. When the request was aborted and the acknowledged message was the reply that crossed
    // the Abort, that may be the Abort's answer instead; then the follow-up's reply comes after it
    // and is read past as a leftover of the aborted request, so the stream stays in step either
    // way.
    nioReply.oExpect = ReplyExpectation{uRequest, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_CONTINUE};
    err = giveUpAfterInterruptedWait(receiveMessage(nioReply, errSend).err);
    if (err) return err;
  }
  return err;
}

Error kelvorinConnection::giveUpAfterInterruptedWait(const Error& err) {
  if (!isInterruptError(*this, err) || m_socket == nullptr) return err;
  closeSocket(true, IGNORE_ERROR);
  return concatErrors(err, CAUSED_BY,
                      makeBadConnectionError(Error(), ERROR_LOST_CONNECTION, "Lost connection to the Kelvorin Database"));
}

Error kelvorinConnection::sendElicitStartResp(std::uint32_t uLastSentRequestNumber) {
  Error err;
  KV_TRACE_ENTER_LEAVE(hasTraceLog(),
                       ("sendElicitStartResp ", String(), " uLastSentRequestNumber=", uLastSentRequestNumber),
                       ("sendElicitStartResp ", String(), " uLastSentRequestNumber=", uLastSentRequestNumber,
                        " err=", err));
  // Start and end parcels of 8 bytes each around an empty 4-byte parcel: 20 bytes, all of the body.
  constexpr std::uint32_t CONTROL_DATA_LENGTH = 20;
  Bytes abyLength(4);
  putInt(abyLength.data(), CONTROL_DATA_LENGTH);
  Bytes abyStart = makeParcelEx(false, PCLCONTROLDATASTART, {ByteSpan(abyLength)});
  Bytes abyRecoverable = newParcel(false, PCLRECOVERABLEPROTOCOL, 0);
  Bytes abyEnd = makeParcelEx(false, PCLCONTROLDATAEND, {ByteSpan(abyLength)});
  if (hasDebugLog()) debugLog(formatV("sendElicitStartResp: uControlDataLength=%v", CONTROL_DATA_LENGTH));
  NetworkIO nio;
  nio.abyMsgToSend = makeRequestMessage(MESSAGE_KIND_ELICITSTARTRESP, NEXT_NONCE, uLastSentRequestNumber,
                                        {ByteSpan(abyStart), ByteSpan(abyRecoverable), ByteSpan(abyEnd)});
  setControlDataLength(nio.abyMsgToSend.data(), CONTROL_DATA_LENGTH);
  err = sendMessage(nio);
  return err;
}

Error kelvorinConnection::sendUCAbort(std::uint32_t uRequestNumber) {
  Error err;
  KV_TRACE_ENTER_LEAVE(hasTraceLog(), ("sendUCAbort ", String(), " uRequestNumber=", uRequestNumber),
                       ("sendUCAbort ", String(), " uRequestNumber=", uRequestNumber, " err=", err));
  Bytes abyAbort = newParcel(false, PCLUCABORT, 0);
  NetworkIO nio;
  nio.abyMsgToSend = makeRequestMessage(MESSAGE_KIND_ABORT, NEXT_NONCE, uRequestNumber, {ByteSpan(abyAbort)});
  err = sendMessage(nio);
  return err;
}

Result<kelvorinConnection::SessionStatus> kelvorinConnection::processSessionStatusResponseParcel(
    ByteSpan abyParcelBody) const {
  SessionStatus status;
  constexpr std::uint16_t FEATURE_KNOWN_REQUESTS = 7;
  ByteSpan aby = abyParcelBody;
  while (!aby.empty()) {
    if (aby.size() < 4) {
      return internalFailure(formatV("a session-status feature header of %v bytes", aby.size()));
    }
    std::uint16_t uId = getShort(aby.data());
    std::uint16_t uLength = getShort(aby.data() + 2);
    if (hasDebugLog()) {
      debugLog(formatV("processSessionStatusResponseParcel: self-defining feature %v has length %v", uId,
                       uLength));
    }
    if (uLength < 4 || uLength > aby.size()) {
      return internalFailure(formatV("session-status feature %v of length %v in %v bytes", uId, uLength,
                                     aby.size()));
    }
    ByteSpan abyFeature = aby.first(uLength);
    if (uId == FEATURE_KNOWN_REQUESTS) {
      if (abyFeature.size() < 7) {
        return internalFailure(formatV("known-requests feature of %v bytes", abyFeature.size()));
      }
      status.byRedriveOrNewRequestOK = abyFeature[4];
      std::size_t nCount = getShort(abyFeature.data() + 5);
      if (nCount > abyFeature.size() - 7) {
        return internalFailure(formatV("known-requests list of %v bytes in a %v-byte feature", nCount,
                                       abyFeature.size()));
      }
      ByteSpan abyEntries = abyFeature.subspan(7, nCount);
      while (abyEntries.size() >= 5) {
        status.mapKnownRequests[getInt(abyEntries.data())] = abyEntries[4];
        abyEntries = abyEntries.subspan(5);
      }
    }
    aby = aby.subspan(uLength);
  }
  return status;
}

namespace {

std::string knownRequestsText(const std::map<std::uint32_t, std::uint8_t>& map) {
  std::string s = "map[";
  bool bFirst = true;
  for (const auto& [uRequest, byState] : map) {
    if (!bFirst) s += ' ';
    bFirst = false;
    s += formatV("%v:%v", uRequest, byState);
  }
  return s + "]";
}

}  // namespace

NetworkResult kelvorinConnection::processReconnect(NetworkIO& nio, const Error& errOriginal, bool bAbortSent) {
  NetworkResult result;
  KV_TRACE_ENTER_LEAVE(hasTraceLog(),
                       ("processReconnect ", String(), " errOriginal=", errOriginal),
                       ("processReconnect ", String(), " len(abyResponseMsg)=",
                        result.abyResponseMsg.size(), " err=", result.err));
  if (!socketErrorEOF(errOriginal)) {
    result.err = errOriginal;
    return result;
  }
  const ConParams& params = m_params;
  bool bEnabled = (m_bSessionSupportsRNP && params.M_uRedrive >= 2) || params.M_uReconnectCount != 0 ||
                  params.M_uReconnectInterval != 0;
  if (!m_bLoggedOn || !bEnabled || m_bSuppressReconnect || m_bReconnectInProgress) {
    closeSocket(false, IGNORE_ERROR);
    result.err = makeBadConnectionError(errOriginal, ERROR_LOST_CONNECTION,
                                        "Lost connection to the Kelvorin Database");
    return result;
  }

  // One budget of attempts for the whole exchange: a connection lost again while the interrupted
  // request is being recovered (or while a recovered response is acknowledged, which reaches this
  // method once more from inside the recovery) draws on what is left of it, so that a peer that
  // drops every resumed session cannot hold the caller for ever.
  const std::uint32_t uAttempts = params.M_uReconnectCount != 0 ? params.M_uReconnectCount : 11;
  struct BudgetScope {
    kelvorinConnection& con;
    explicit BudgetScope(kelvorinConnection& c) : con(c) {
      if (con.m_nReconnectDepth++ == 0) con.m_uReconnectAttemptsInExchange = 0;
    }
    ~BudgetScope() { --con.m_nReconnectDepth; }
  } budget{*this};

  // The failure that made the current round necessary: the original loss, then the loss of the
  // recovery before this round. Only the latest is kept, so the error text stays short however
  // many rounds ran.
  Error errLoss = errOriginal;
  bool bLostAgain = false;
  for (;;) {
    Result<Bytes> first = reconnectAttempts(nio, uAttempts);
    if (!first.ok()) {
      closeSocket(false, IGNORE_ERROR);
      // A cancel or the request's time limit that ended the attempts is what ended the request:
      // its code leads, and the reconnect it cut short follows as the cause. An attempt's own
      // failure stays; an error that only repeats the interruption is not said twice.
      const bool bInterrupted = nio.ctx && nio.ctx->IsDone();
      Error errAttempt = first.err();
      if (bInterrupted && isInterruptError(*this, errAttempt)) errAttempt = Error();
      Error errUnable = makeBadConnectionError(errAttempt, ERROR_LOST_CONNECTION,
                                               "Unable to reconnect to the Kelvorin Database");
      result.err = concatErrors(errUnable, CAUSED_BY, errLoss);
      if (bLostAgain) result.err = concatErrors(result.err, CAUSED_BY, errOriginal);
      if (bInterrupted) {
        result.err = concatErrors(makeInterruptError(nio.ctx->Err(), bAbortSent), CAUSED_BY, result.err);
      }
      result.bAbortSent = bAbortSent;
      return result;
    }
    RecoveryStep step = recoverAfterReconnect(nio, std::move(first.value()), errLoss);
    bAbortSent = bAbortSent || step.result.bAbortSent;
    if (!step.bLostAgain) {
      step.result.bAbortSent = bAbortSent;
      return std::move(step.result);
    }
    errLoss = step.result.err;
    bLostAgain = true;
  }
}

Result<Bytes> kelvorinConnection::reconnectAttempts(NetworkIO& nio, std::uint32_t uAttempts) {
  const ConParams& params = m_params;
  // The caller's context bounds the whole reconnect: a cancel or a request timeout ends it
  // between attempts and inside each connect, logon and read.
  const platform::Context ctx = nio.ctx ? *nio.ctx : platform::Context::Background();
  const std::uint32_t uWaitSeconds = params.M_uReconnectInterval != 0 ? params.M_uReconnectInterval : 30;
  struct InProgress {
    bool& b;
    ~InProgress() { b = false; }
  } inProgress{m_bReconnectInProgress};
  m_bReconnectInProgress = true;
  Error errLast;
  // Ended by the context: the last attempt's failure, when there was one, says more than the
  // interruption, which the caller reports itself.
  auto interrupted = [&] { return errLast ? errLast : makeInterruptError(ctx.Err(), false); };
  for (;;) {
    if (m_uReconnectAttemptsInExchange >= uAttempts) {
      return errLast ? errLast
                     : makeDriverError(Error(), 0,
                                       formatV("All %v reconnect attempts of this exchange are used up", uAttempts));
    }
    const std::uint32_t n = ++m_uReconnectAttemptsInExchange;
    closeSocket(true, IGNORE_ERROR);
    ++m_nReconnectAttempts;
    if (n > 1) {
      if (hasTimingLog()) {
        timingLog(formatV("Reconnect attempt %v of %v waiting %v seconds for connection %v", n, uAttempts,
                          uWaitSeconds, String()));
      }
      if (ctx.WaitFor(std::chrono::seconds(uWaitSeconds))) return interrupted();
    }
    if (ctx.IsDone()) return interrupted();
    if (hasTimingLog()) {
      timingLog(formatV("Reconnect attempt %v of %v for connection %v", n, uAttempts, String()));
    }
    // Each attempt's connect and logon end within the logon time limit (else the fixed limit of
    // an unanswered exchange), so that a peer that accepts and then stalls costs one attempt.
    BoundedContext attempt(ctx, params.M_uLogonTimeout != 0 ? std::chrono::seconds(params.M_uLogonTimeout)
                                                            : UNANSWERED_EXCHANGE_LIMIT);
    Reconnect record;
    record.uCryptoNonce = m_uCryptoNonce.load();
    record.uRequestNumber = m_uCurrentRequestNumber.load();
    if (Error err = connectToHost(attempt.ctx(), &record)) {
      if (ctx.IsDone()) return interrupted();
      errLast = err;
      continue;
    }
    Error errLogon = logonController(nullptr, &attempt.ctx(), &record);
    if (!errLogon) {
      // On TLS the database sends its first message after the reconnect without a frame header.
      NetworkIO nioFirst;
      nioFirst.bSkipFrame = true;
      nioFirst.ctx = attempt.ctx();
      NetworkResult r = receiveWithoutReconnect(nioFirst, Error());
      if (r.err) {
        closeSocket(false, IGNORE_ERROR);
        return r.err;
      }
      return std::move(r.abyResponseMsg);
    }
    closeSocket(false, IGNORE_ERROR);
    if (ctx.IsDone()) return interrupted();
    if (!errLogon.Is(platform::ErrorKind::BadConnection)) return errLogon;
    errLast = errLogon;
  }
}

kelvorinConnection::RecoveryStep kelvorinConnection::recoverAfterReconnect(NetworkIO& nio, Bytes abyFirst,
                                                                           const Error& errOriginal) {
  RecoveryStep step;
  NetworkResult& result = step.result;
  std::string sFirstTitle = MessageTitle(abyFirst, false);

  Error errDatabase;
  std::optional<SessionStatus> status;
  if (abyFirst.size() > MESSAGE_HEADER_LENGTH) {
    auto parcels = getParcelHeadersFromCurrent(ByteSpan(abyFirst).subspan(MESSAGE_HEADER_LENGTH));
    if (!parcels.ok()) {
      result.abyResponseMsg = std::move(abyFirst);
      result.err = internalFailure(formatV("malformed %v message after a reconnect: %v", sFirstTitle,
                                           parcels.err()));
      return step;
    }
    for (std::size_t i = 0; i < parcels->size(); ++i) {
      ByteSpan abyParcel = (*parcels)[i];
      auto header = readParcelHeader(abyParcel);
      auto body = constrainedParcelBody(abyParcel);
      if (!header.ok() || !body.ok()) {
        result.err = internalFailure("malformed parcel after a reconnect");
        return step;
      }
      std::uint16_t uFlavor = header->uFlavor;
      if (hasDebugLog()) {
        debugLog(formatV("Parcel %v of %v %v %v", i + 1, parcels->size(), flavorName(uFlavor), uFlavor));
      }
      if (uFlavor == PCLFAILURE || uFlavor == PCLERROR) {
        errDatabase = makeChainedDatabaseError(Error(), abyParcel);
      } else if (uFlavor == PCLENDREQUEST) {
      } else if (uFlavor == PCLSESSIONSTATUSRESP) {
        auto parsed = processSessionStatusResponseParcel(*body);
        if (!parsed.ok()) {
          result.err = parsed.err();
          return step;
        }
        status = std::move(parsed.value());
      } else {
        closeSocket(false, IGNORE_ERROR);
        result.err = makeBadConnectionError(
            errOriginal, ERROR_LOST_CONNECTION,
            formatV("%v message contains unexpected parcel %v %v after reconnect to the Kelvorin Database",
                    sFirstTitle, flavorName(uFlavor), uFlavor));
        result.abyResponseMsg = std::move(abyFirst);
        return step;
      }
    }
  }
  Error errReconnect =
      errDatabase ? concatErrors(errDatabase, CAUSED_BY, errOriginal)
                  : makeDriverError(errOriginal, 0,
                                    "Reconnected to the Kelvorin Database after a communication failure");
  std::uint8_t byRedriveOrNewRequestOK = status ? status->byRedriveOrNewRequestOK : 0;
  if (hasDebugLog()) {
    debugLog(formatV("processReconnect: errReconnect=%v", errReconnect));
    debugLog(formatV("processReconnect: byRedriveOrNewRequestOK=%v mapKnownRequests=%v bAttemptRecoverableNP=%v",
                     byRedriveOrNewRequestOK, status ? knownRequestsText(status->mapKnownRequests) : "map[]",
                     status.has_value() && !m_abyLastSentMsg.empty()));
  }
  // Without the database's account of its requests, nothing tells whether the interrupted
  // request ran: the session is back, the request has failed.
  if (!status || m_abyLastSentMsg.size() < MESSAGE_HEADER_LENGTH) {
    result.abyResponseMsg = std::move(abyFirst);
    result.err = errReconnect;
    return step;
  }

  const Bytes abyKept = m_abyLastSentMsg;
  const std::uint8_t byKind = abyKept[MSG_OFFSET_KIND];
  const std::uint32_t uRequestNumber = requestNumberOf(abyKept);
  const std::string sKeptTitle = MessageTitle(abyKept, false);
  const bool bKnown = status->mapKnownRequests.count(uRequestNumber) != 0;
  bool bMultiTSRContinuation = false;
  if (byRedriveOrNewRequestOK == 0 && byKind == MESSAGE_KIND_START && abyKept.size() > MESSAGE_HEADER_LENGTH) {
    ByteSpan abyParcels = ByteSpan(abyKept).subspan(MESSAGE_HEADER_LENGTH);
    auto header = readParcelHeader(abyParcels);
    auto body = constrainedParcelBody(abyParcels);
    bMultiTSRContinuation = header.ok() && body.ok() && header->uFlavor == PCLMULTITSR &&
                            body->size() >= 2 && getShort(body->data()) > 1;
  }
  if (hasDebugLog()) {
    debugLog(formatV("processReconnect: uLastSentRequestNumber=%v byLastSentMsgKind=%v (%v) "
                     "m_nRecoverableNetworkState=%v bIsKnownRequest=%v bMultiTSRContinuation=%v",
                     uRequestNumber, byKind, messageKindName(byKind), m_nRecoverableNetworkState, bKnown,
                     bMultiTSRContinuation));
  }
  // The recovery's receives use the caller's exchange record, so its context bounds them again.
  // A connection lost once more ends this round; the caller starts the next one.
  auto receiveAfter = [&](const Error& errSend, NetworkIO* pNio = nullptr) {
    NetworkResult r = receiveWithoutReconnect(pNio != nullptr ? *pNio : nio, errSend);
    if (r.err && socketErrorEOF(r.err) && !m_bSuppressReconnect && m_bLoggedOn) {
      step.bLostAgain = true;
    } else if (r.err) {
      r.err = concatErrors(r.err, CAUSED_BY, errReconnect);
    }
    return r;
  };
  const Error errNotPossible = makeDriverError(
      errReconnect, 0,
      formatV("Automatic recovery after socket communication failure was not possible for %v message",
              sKeptTitle));

  if (byKind == MESSAGE_KIND_START && bKnown && byRedriveOrNewRequestOK == 1) {
    if (hasDebugLog()) debugLog("processReconnect: condition 1");
    result = receiveAfter(sendElicitStartResp(uRequestNumber));
    return step;
  }
  if (byKind == MESSAGE_KIND_ELICIT && bKnown && byRedriveOrNewRequestOK == 1) {
    if (hasDebugLog()) debugLog("processReconnect: condition 2");
    result = receiveAfter(sendElicitStartResp(uRequestNumber));
    if (result.err || result.abyResponseMsg.size() < MESSAGE_HEADER_LENGTH ||
        result.abyResponseMsg[MSG_OFFSET_KIND] != MESSAGE_KIND_ELICIT) {
      return step;
    }
    // The database asks again for the data that was being sent: that upload cannot be picked up
    // where it broke off, so the request is ended.
    NetworkIO nioAbort = nio;
    nioAbort.oExpect = ReplyExpectation{uRequestNumber, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_ABORT};
    NetworkResult rAbort = receiveAfter(sendUCAbort(uRequestNumber), &nioAbort);
    if (rAbort.err) {
      result = std::move(rAbort);
      return step;
    }
    result.err = errNotPossible;
    return step;
  }
  // A resend is safe only when the database has shown that it does not hold the request: a
  // request it holds may have run already, and running it twice could change data twice.
  if (m_nRecoverableNetworkState == 0 && !bKnown &&
      (byKind == MESSAGE_KIND_START || byKind == MESSAGE_KIND_CONTINUE) && !bMultiTSRContinuation) {
    if (hasDebugLog()) debugLog("processReconnect: condition 3");
    NetworkIO nioResend = nio;
    nioResend.abyMsgToSend = abyKept;
    putLong(nioResend.abyMsgToSend.data() + MSG_OFFSET_NONCE, m_uCryptoNonce.fetch_add(1) + 1);
    result = receiveAfter(sendMessage(nioResend));
    return step;
  }
  if (m_nRecoverableNetworkState == 1 && !bKnown && byRedriveOrNewRequestOK == 1) {
    if (hasDebugLog()) debugLog("processReconnect: condition 4");
    result.abyResponseMsg = std::move(abyFirst);
    return step;
  }
  result.abyResponseMsg = std::move(abyFirst);
  result.err = errNotPossible;
  return step;
}

}  // namespace kelvorinsql
