// The record of one message exchange with the database, and the pieces of an exchange that need
// no connection: WebSocket frame headers and the masked copy of a message that dumps show.
//
// The exchange itself is a set of connection methods (sendAndReceive and the socket primitives
// beneath it, declared in KelvorinConnection.h and defined in NetworkIO.cpp): the message may be
// protected by the security facade (plain TCP only), travels in one WebSocket binary frame on TLS
// sockets, and the context of the exchange bounds the wait for the response's header.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

#include "base/ByteSliceUtil.h"
#include "base/TimeUtil.h"
#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Socket.h"

namespace kelvorinsql {

class KelvorinRows;

// Which message answers one the driver sent: the one that carries its request number. The kind a
// reply comes under decides nothing here (the database may answer under any kind); the class and
// kind of the message that waits for its answer only name it in texts.
struct ReplyExpectation {
  std::uint32_t uRequestNumber = 0;
  std::uint8_t byClass = 0;  // of the message that waits for its answer
  std::uint8_t byKind = 0;
  // Replies of earlier requests are leftovers to drop on the way to this one (a Logoff: whatever
  // an abandoned request left in the stream is of no use to anyone once the session ends).
  bool bDropEarlier = false;
};

// The reply a message the driver sends calls for; none for the logon's messages (Config,
// Assign, SSO, Connect and their resuming forms), whose replies the logon reads for itself, for
// an acknowledgement (its follow-up Continue is answered), and for anything shorter than a header.
std::optional<ReplyExpectation> replyExpectationFor(ByteSpan abyMessage);

// One exchange. Callers start from an empty record and fill what they need.
struct NetworkIO {
  // The socket to use; null means the connection's own. Set only by exchanges over a socket the
  // connection has not adopted yet (the configuration handshake while connecting).
  platform::Socket* socket = nullptr;
  // Bounds the exchange's writes and its wait for the whole response: its deadline becomes the
  // socket's deadline, and its cancellation ends the wait. None: no bound.
  std::optional<platform::Context> ctx;
  Bytes abyMsgToSend;  // the whole plain message
  // When the context ends the wait, send an asynchronous Abort and return its response.
  bool bAbortable = false;
  bool bProcessingElicit = false;  // the Abort carries PCLUCABORT instead of PCLABORT
  bool bSkipFrame = false;         // read no WebSocket frame header before the message header
  std::optional<SteadyTime> ptimeStartSend;  // set when the write begins
  KelvorinRows* rows = nullptr;              // the request the exchange belongs to, if any
  // The continue context of that request: the body of a received continue-context parcel is
  // kept here, for the request's later messages to send back.
  Bytes* pabyContinueContext = nullptr;
  // Set by an acknowledgement's own exchange: a reply that asks for another acknowledgement
  // leaves the request number here for the acknowledging loop, instead of being acknowledged from
  // inside the receive (which would nest one receive per acknowledgement the server asks for).
  std::optional<std::uint32_t>* poAckRequested = nullptr;
  // What the reply must be; when absent, what abyMsgToSend calls for (replyExpectationFor). A
  // message of another request ends the exchange with an error and gives the connection up (it
  // would otherwise be handed to a request that did not ask for it), unless it is a leftover of an
  // aborted request, which is read past.
  std::optional<ReplyExpectation> oExpect;
  // A send whose reply a later receive reads (send-only requests): the request number is noted
  // on the connection; a receive with this flag expects the oldest reply so noted.
  bool bReplyLater = false;
  // Set by the receive when the message it read was a leftover it dropped: a message of an
  // aborted request, or of an earlier one on the way to a Logoff's answer.
  bool bLeftoverDropped = false;
  // Set by the send once the whole message was written.
  bool bSent = false;
};

// What an exchange (or a receive) gives back.
struct NetworkResult {
  Bytes abyResponseMsg;     // the plain response, control data removed
  bool bAbortSent = false;  // the wait was interrupted and an Abort message went out
  platform::Error err;
};

// The limit of an exchange that the parameters leave unbounded (no request_timeout) but that must
// not wait for ever on a silent peer: the Logoff of a close, a ping, the Abort of a cancelled
// request, the closing of a result, a reconnect attempt without a logon time limit.
inline constexpr std::chrono::seconds UNANSWERED_EXCHANGE_LIMIT{30};

// A context that ends with its parent or once the limit has passed, whichever comes first; its
// timer is released when the object goes.
class BoundedContext {
 public:
  BoundedContext(const platform::Context& parent, std::chrono::steady_clock::duration limit) {
    std::tie(m_ctx, m_cancel) = platform::WithTimeout(parent, limit);
  }
  ~BoundedContext() { m_cancel(); }
  BoundedContext(const BoundedContext&) = delete;
  BoundedContext& operator=(const BoundedContext&) = delete;
  const platform::Context& ctx() const { return m_ctx; }

 private:
  platform::Context m_ctx;
  platform::CancelFunc m_cancel;
};

// For closeSocket callers that do not want the close error.
inline constexpr platform::Error* IGNORE_ERROR = nullptr;

// The connection's bad-connection error for an exchange without a socket, and for a lost one.
inline constexpr std::int64_t ERROR_CONNECTION_IS_CLOSED = 570;
inline constexpr std::int64_t ERROR_LOST_CONNECTION = 503;

// ---- WebSocket frames --------------------------------------------------------------------------

// Final fragment, binary opcode: the first byte of every frame the driver sends.
inline constexpr std::uint8_t WEBSOCKET_BINARY_FRAME = 0x82;
inline constexpr std::uint8_t WEBSOCKET_OPCODE_CLOSE = 0x08;
inline constexpr std::size_t WEBSOCKET_MAX_HEADER = 10;

struct WebSocketFrameHeader {
  std::array<std::uint8_t, WEBSOCKET_MAX_HEADER> aby{};
  std::size_t nLength = 0;
  ByteSpan span() const { return {aby.data(), nLength}; }
};

// The header of the frame that carries a message of nMessageLength bytes: 2 bytes up to 125,
// 4 bytes up to 65535, else 10 bytes with the 64-bit length. Never masked.
WebSocketFrameHeader makeWebSocketFrameHeader(std::uint64_t uMessageLength);

// The size of a frame header (2, 4 or 10) from its second byte.
std::size_t webSocketFrameHeaderSize(std::uint8_t byLengthCode);

// ---- Dumps -------------------------------------------------------------------------------------

// A copy of a message for a dump, with the bodies of the parcels that carry credentials or tokens
// (PCLLOGON, PCLSSOREQ, and the token parcel of control data) masked. A wrapped message is
// copied as it is (its parcels are inside the token). Past a parcel header that cannot be
// walked, everything is masked, since where a credential might lie can no longer be told.
Bytes maskedMessageForDump(ByteSpan abyMessage);

// The flavor of the control-data parcel that carries identity-provider tokens.
inline constexpr std::uint16_t PCLOAUTHTOKENS = 228;

}  // namespace kelvorinsql
