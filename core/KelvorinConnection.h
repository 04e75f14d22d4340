// One database session of the driver. Every field of the connection lives here, for all the
// layers that work on it (transport, logon, requests, bulk jobs); those layers add their own
// methods to the class below, each in the section marked for it, and define them in their own
// source files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvgss/Qjgss.h"
#include "core/ConParams.h"
#include "core/Config.h"
#include "base/ErrorUtil.h"
#include "transport/NetworkIO.h"
#include "base/Set.h"
#include "transport/WireProtocol.h"
#include "platform/Error.h"
#include "platform/Socket.h"
#include "platform/SqlDriver.h"
#include "core/RequestServices.h"

namespace kelvgss {
class Dezuvad;
}

namespace kelvorinsql {

struct bindMetadata;
class rapidstowManager;
class rapidpullManager;

// Identity-provider facts of the logon that the client attributes report; all empty at
// creation.
struct clientAttributesExtra {
  std::string m_sIdpProxyUsed;
  std::string m_sIdpProtocol;
  std::string m_sIdpCipher;
  std::string m_sIdpCertStatus;
  std::string m_sOIDCMetadataURL;
  std::string m_sOIDCClientID;
  std::string m_sLogonOIDCScope;
  std::string m_sOIDCLoginHint;
  std::string m_sOIDCTokenKind;
  std::string m_sOIDCRedirectPort;
  std::string m_sTokenCacheStatus;
  std::string m_sTokenReuseCount;
  std::string m_sRefreshTokenAvail;
  std::string m_sTokenTTLSecs;
  std::string m_sJWSAlgorithm;
  std::string m_sJWTHeaderParams;
  std::string m_sOAuthReuseCounts;
  std::string m_sOAuthRefreshAvail;
  std::string m_sOAuthScopes;
};

// An open bulk job of the connection: a bulk load or a bulk export.
using bulkManager = std::variant<std::shared_ptr<rapidstowManager>, std::shared_ptr<rapidpullManager>>;

// The process-wide counter behind the connection ids; its first value is 1.
extern std::atomic<std::uint64_t> g_uConnectionCount;

// What a Failure, Error or statement-error parcel states.
struct ErrorParcelDetails {
  std::uint16_t uErrorCode = 0;
  std::string sErrorMsg;
  std::uint16_t uStatementNumber = 0;
};

// A database error that the driver reports as a warning: its code, its message as sent, and the
// formatted warning text.
struct ParcelWarning {
  std::uint16_t uWarningCode = 0;
  std::string sRawWarningMsg;
  std::string sWarningMsg;
};

// What a Success or Statement Status parcel states about one statement. For a Statement Status
// parcel the warning fields are those of its last warning, and sWarningMsg joins the formatted
// warnings with line feeds.
struct StatementOutcome {
  std::uint32_t uStatementNumber = 0;
  std::uint16_t uActivityType = 0;
  std::uint64_t uActivityCount = 0;
  std::uint16_t uWarningCode = 0;
  std::string sRawWarningMsg;
  std::string sWarningMsg;
};

// The record of an interrupted session that a reconnect resumes: the nonce and request-number
// counters as they stood when the attempt began. The logon's Config and Reassign messages carry
// the nonce, its Reconnect message the request number.
struct Reconnect {
  std::uint64_t uCryptoNonce = 0;
  std::uint32_t uRequestNumber = 0;
};

class kelvorinConnection : public ErrorSource,
                           public kelvgss::QjgssLogger,
                           public platform::sql::driver::Conn {
 public:
  // Takes the next connection id and the initial values: the parameters, auto-commit on, empty
  // maps, frame state -1. Everything else starts zero, empty or false.
  explicit kelvorinConnection(ConParams params);
  ~kelvorinConnection() override;
  kelvorinConnection(const kelvorinConnection&) = delete;
  kelvorinConnection& operator=(const kelvorinConnection&) = delete;

  // "%v con=%p host=%v sess=%v": driver version, address, host parameter, session number.
  std::string String() const override;
  std::uint64_t logMask() const override { return m_params.M_uLog; }
  std::uint64_t sessionNumber() const override { return m_uSessionNumber; }

  // The security error text of a failed status of the connection's security facade.
  using ErrorSource::makeChainedSecurityError;
  Error makeChainedSecurityError(const kelvgss::QjgssStatus& status,
                                 Loc loc = Loc::current()) const {
    return makeChainedSecurityError(status.Major, status.Minor,
                                    kelvgss::minorStatusText(status.Minor), status.Err, loc);
  }

  // The security layer's logger: its lines carry the product word "KELVGSS".
  void DebugLog(std::string_view sText) override;
  bool HasDebugLog() const override { return hasDebugLog(); }
  bool HasTimingLog() const override { return hasTimingLog(); }
  bool HasTraceLog() const override { return hasTraceLog(); }
  void TimingLog(std::string_view sText) override;
  void TraceLog(std::string_view sText) override;

  // Deferred LOB values waiting for the server to ask for them. Tokens start at 1 and are never
  // reused; taking back a token that is not registered is an error.
  std::int32_t registerDeferredLob(std::vector<std::uint8_t> abyValue);
  platform::Result<std::vector<std::uint8_t>> unRegisterDeferredLob(std::int32_t nToken);
  // The last token issued, 0 before the first.
  std::int32_t lastDeferredLobToken();
  // Drops every value still registered under a token issued after nToken; returns their number.
  std::size_t releaseDeferredLobsAfter(std::int32_t nToken);
  // The same for the tokens issued after nAfter up to nUpTo.
  std::size_t releaseDeferredLobsBetween(std::int32_t nAfter, std::int32_t nUpTo);
  // Drops every registered value and forgets the send-only requests whose responses are still
  // due: on a connection that was given up or closed nothing can ask for them any more.
  void releaseAllDeferredLobs();

  // tmode ANSI, or DEFAULT when the server's default transaction semantics is "A".
  bool isAnsiMode() const;
  bool isRNPActive() const;
  bool isRedriveActive() const;

  // Texts travel in the session character set; their bytes pass unchanged.
  static std::vector<std::uint8_t> serializeChar(std::string_view s);
  // A u16 big-endian byte count and the bytes; fails for text longer than 65535 bytes.
  static platform::Result<std::vector<std::uint8_t>> serializeVarchar(std::string_view s);
  // The text cut or blank-padded to exactly nWidth bytes, never splitting a UTF-8 sequence.
  static std::vector<std::uint8_t> fixedWidthInSessionCharset(std::string_view s, std::size_t nWidth);
  // The first nCount bytes as text; fails when fewer bytes are given.
  static platform::Result<std::string> deserializeChar(std::size_t nCount,
                                                       std::span<const std::uint8_t> aby);
  // A u16 big-endian count and that many bytes; fails when the field runs past the bytes.
  static platform::Result<std::string> deserializeVarchar(std::span<const std::uint8_t> aby);
  // As deserializeVarchar, and the view is advanced past the field.
  static platform::Result<std::string> consumeVarchar(std::span<const std::uint8_t>& aby);

  // Encrypted password references: replaces the first reference in the input by the password
  // that its key file and password file yield.
  platform::Result<std::string> DecryptPass(std::string_view sInput, bool bMatchEntireString) const;
  platform::Result<std::map<std::string, std::string>> loadPropertiesFile(
      const std::string& sFileName) const;

  // ---- Connection-level messages (message building, nonces, request numbers, results) ----
  // A nonce or request number with all bits set asks for the next value of the counter.
  static constexpr std::uint64_t NEXT_NONCE = ~std::uint64_t{0};
  static constexpr std::uint32_t NEXT_REQUEST_NUMBER = ~std::uint32_t{0};

  // A message stamped with the session number, the nonce, the request number and the session
  // character set. The counters change only by atomic increments.
  std::vector<std::uint8_t> makeMessage(std::uint8_t uMessageClass, std::uint8_t uMessageKind,
                                        std::uint64_t uCryptoNonce, std::uint32_t uRequestNumber,
                                        const ParcelList& aabyParcels);
  std::vector<std::uint8_t> makeRequestMessage(std::uint8_t uMessageKind,
                                               std::uint64_t uCryptoNonce,
                                               std::uint32_t uRequestNumber,
                                               const ParcelList& aabyParcels);
  std::vector<std::uint8_t> makeResponseMessage(std::uint8_t uMessageKind,
                                                std::uint64_t uCryptoNonce,
                                                std::uint32_t uRequestNumber,
                                                const ParcelList& aabyParcels);
  // The Abort request (PCLUCABORT or PCLABORT parcel) with the next nonce, naming the request
  // that is to end: the one whose exchange was interrupted, which need not be the last one issued
  // (send-only requests may have been issued after it).
  std::vector<std::uint8_t> makeAsynchronousAbortMessage(bool bUseUCAbort, std::uint32_t uRequestNumber);

  // Parcel readers. A parcel argument starts at the parcel's header and may run on past its end.
  // A short or malformed parcel is an internal failure.
  platform::Result<ErrorParcelDetails> retrieveErrorParcelDetails(
      std::span<const std::uint8_t> abyParcel) const;
  // Database codes 3187, 3514 and 3747 are warnings; any other code gives the database error
  // (chained to errCause) with an empty warning.
  platform::Result<ParcelWarning> processErrorParcel(const platform::Error& errCause,
                                                     std::span<const std::uint8_t> abyParcel) const;
  platform::Result<StatementOutcome> processSuccessParcel(
      std::span<const std::uint8_t> abyParcel) const;
  // A non-zero status gives the outcome's fixed fields together with driver error 549.
  platform::Result<StatementOutcome> processStatementStatusParcel(
      std::span<const std::uint8_t> abyParcel) const;
  // The error that the first parcel of a whole response reports, or none: the database error of
  // a Failure or Error parcel, error 549 of a failed Statement Status parcel, and, when required,
  // the driver error for any other first parcel but Success.
  platform::Error processMessageSuccessOrError(std::span<const std::uint8_t> abyMessage,
                                               bool bRequired) const;
  platform::Error processLSNParcel(std::span<const std::uint8_t> abyParcel);
  platform::Error processSecurityPolicyParcel(std::span<const std::uint8_t> abyParcel);
  // Database errors 3187, 3514 and 3747 are reported as warnings; database warnings 5526, 5603
  // and 7980 are raised as errors.
  static bool errorIsReallyWarning(std::uint16_t uCode);
  static bool warningIsReallyError(std::uint16_t uWarningCode);
  // For a warning that is raised as an error: the database error with the warning's code and raw
  // text, whose cause holds the formatted warning when there is one. None for other warnings.
  platform::Error makeWarningIsReallyError(std::uint16_t uWarningCode,
                                           std::string_view sRawWarningMsg,
                                           std::string_view sWarningMsg) const;
  // 0 to 3: how many of control data, the recoverable protocol and redrive, in that order, both
  // the gateway and the server offer.
  std::uint32_t databaseCapableOfRedriveLevel() const;
  // Sends the Abort of request uRequestNumber and returns the first message of that request that
  // arrives after it, whatever its kind (the request's own reply when the two crossed, else the
  // Abort's answer), waiting no longer than the limit of an unanswered exchange. The request is
  // noted as aborted: what it sends after that message is read past by later exchanges. A failure
  // of the exchange comes with whatever response arrived, else the response's own error if any.
  struct AbortOutcome {
    Bytes abyResponse;
    bool bSent = false;  // the Abort message went out
    platform::Error err;
  };
  AbortOutcome executeAsynchronousAbort(bool bUseUCAbort, std::uint32_t uRequestNumber);
  // Notes a request whose messages may still arrive after the one that ended it.
  void noteAbortedRequest(std::uint32_t uRequestNumber);
  bool isAbortedRequest(std::uint32_t uRequestNumber) const;
  // How long an exchange that has no context of its own may wait for its answer: request_timeout
  // when it is set, else the fixed limit of an unanswered exchange.
  std::chrono::seconds unansweredExchangeLimit() const {
    return m_params.M_uRequestTimeout != 0 ? std::chrono::seconds(m_params.M_uRequestTimeout)
                                           : UNANSWERED_EXCHANGE_LIMIT;
  }
  // Set while an exchange runs whose Abort must end by the same time as the exchange itself (a
  // ping): an Abort never waits past it.
  std::optional<std::chrono::steady_clock::time_point> m_abortDeadline;

  // ---- Transport (send, receive, reconnect, connect) ----
  // Sends the message of nio and returns the response. Nothing is sent when nio's context has
  // ended already (error 530 or 531).
  NetworkResult sendAndReceive(NetworkIO& nio);
  platform::Error sendMessage(NetworkIO& nio);
  // Whether a message can leave the connection unreadable to whoever watches the wire: TLS
  // encrypts everything, a plain socket only what the logon's security context wraps. Messages
  // that carry identity-provider tokens go only where this holds.
  bool canSendSealed() const;
  // Reads one response; errSend, when present, is the failure of the send before it.
  NetworkResult receiveMessage(NetworkIO& nio, const platform::Error& errSend);
  // The same without the reconnect: a lost connection comes back as the receive's error.
  NetworkResult receiveWithoutReconnect(NetworkIO& nio, const platform::Error& errSend);
  // One message of that receive, which may be a leftover the exchange drops.
  NetworkResult receiveOneMessage(NetworkIO& nio, const platform::Error& errSend);
  platform::Result<Bytes> receiveMessageHeader(NetworkIO& nio);
  // endWatch runs once the body's bytes are in (with no error) or their read failed (with the
  // read's error), before the message is acted on: the exchange's watch on its context ends there.
  platform::Result<Bytes> receiveMessageBody(NetworkIO& nio, Bytes abyHeader,
                                             const std::function<void(const platform::Error&)>& endWatch);
  // Fills the buffer; on failure the count read before it comes with the error.
  platform::Result<std::size_t> readFromSocket(NetworkIO& nio, std::span<std::uint8_t> aby);
  platform::Error writeToSocket(NetworkIO& nio, ByteSpan aby);
  // platform::NoDeadline clears the deadline.
  platform::Error socketSetReadDeadline(NetworkIO& nio, SteadyTime deadline);
  void closeSocket(bool bAbortive, platform::Error* perrPreserve);
  // Whether the error shows a lost connection.
  bool socketErrorEOF(const platform::Error& err) const;
  void dumpMessage(std::string_view sTitle, ByteSpan aby) const;
  // Makes the socket the connection's own, with fresh frame state: whatever an interrupted read
  // left of the previous socket's stream does not apply to the new one.
  void adoptSocket(std::shared_ptr<platform::Socket> pSocket);
  // The received message without its control-data trailer.
  platform::Result<Bytes> processControlData(NetworkIO& nio, Bytes abyInput);
  // What a failed receive ends with: the error unchanged unless it shows a lost connection; then,
  // when the session may be resumed, a new socket, a resuming logon and the recovery of the
  // interrupted request. The caller's context bounds all of it. bAbortSent: the failed receive
  // had sent an Abort already; the result's flag says whether any Abort went out.
  NetworkResult processReconnect(NetworkIO& nio, const platform::Error& errOriginal, bool bAbortSent = false);
  // The requests the database knows after a reconnect, from a Session Status Response body.
  struct SessionStatus {
    std::uint8_t byRedriveOrNewRequestOK = 0;
    std::map<std::uint32_t, std::uint8_t> mapKnownRequests;
  };
  platform::Result<SessionStatus> processSessionStatusResponseParcel(ByteSpan abyParcelBody) const;
  // One round of the reconnect: attempts until one logs the session on again, drawing on the
  // exchange's budget of uAttempts; the database's first message after the resumed logon.
  platform::Result<Bytes> reconnectAttempts(NetworkIO& nio, std::uint32_t uAttempts);
  // What the first message after a reconnect makes of the interrupted request. bLostAgain: the
  // recovery lost the connection once more (result.err says how) and another round may follow.
  struct RecoveryStep {
    NetworkResult result;
    bool bLostAgain = false;
  };
  RecoveryStep recoverAfterReconnect(NetworkIO& nio, Bytes abyFirst, const platform::Error& errOriginal);
  // For a wait that a context ended after the message had gone out: its reply is still due and
  // would be read as the answer to a later message, so the socket is closed and the error gains
  // the lost-connection error. Any other error comes back unchanged.
  platform::Error giveUpAfterInterruptedWait(const platform::Error& err);
  // The reply the exchange expects (NetworkIO::oExpect), if any.
  std::optional<ReplyExpectation> replyExpected(const NetworkIO& nio) const;
  // Whether the received message is the reply the exchange expects: the one that carries its
  // request number, whatever its kind. When it is not, the socket is closed (the stream is out of
  // step with the database) and the bad-connection error says what came where which reply was
  // due. A leftover the exchange drops is no error: it sets nio.bLeftoverDropped. Leftovers are
  // the messages of an aborted request (after the one that ended it) and, on the way to a
  // Logoff's answer, those of earlier requests (ReplyExpectation::bDropEarlier).
  platform::Error checkReply(NetworkIO& nio, ByteSpan abyMsg);
  // Acknowledges a response that asked for it, and reads (and drops) the reply; a reply that asks
  // again is acknowledged in turn. All of it ends with the exchange's context, if any.
  platform::Error sendAck(std::uint32_t uRequestNumber,
                          const std::optional<platform::Context>& ctxExchange);
  platform::Error sendElicitStartResp(std::uint32_t uLastSentRequestNumber);
  platform::Error sendUCAbort(std::uint32_t uRequestNumber);
  // Keeps the reported recovery flags in step with the session's facts and the redrive level.
  void refreshRecoveryFlags();
  // Gives the connection a socket from parallel attempts over the host's addresses and the
  // ports the sslmode allows, all within ctx; the reconnect record, when given, reaches the
  // configuration-only exchange of ALLOW and PREFER.
  platform::Error connectToHost(const platform::Context& ctx, const Reconnect* pReconnect);

  // ---- Logon ----
  // Turns a socket into a logged-on session. With pSocket (a connect attempt's socket, not yet
  // adopted) only the configuration handshake runs, on that socket under pCtx. Without pSocket
  // and pReconnect, the whole logon runs on m_socket under pCtx. With pReconnect (and no
  // context) the interrupted session is resumed.
  platform::Error logonController(const std::shared_ptr<platform::Socket>& pSocket,
                                  const platform::Context* pCtx, const Reconnect* pReconnect);
  // The context of one of the logon's exchanges with the database: pCtx, or, without a logon time
  // limit, pCtx bounded by the limit of an unanswered exchange (the bound lives in `bound`).
  std::optional<platform::Context> logonExchangeContext(const platform::Context* pCtx,
                                                        std::optional<BoundedContext>& bound) const;
  // Sends the Config message (ClientConfig parcel) over pSocket, or the connection's own socket
  // when it is null, and returns the whole response.
  platform::Result<Bytes> configMessageHandshake(const std::shared_ptr<platform::Socket>& pSocket,
                                                 const platform::Context* pCtx,
                                                 std::uint64_t uConfigCryptoNonce);
  // Takes the configuration, gateway facts and offered mechanisms from a Config response.
  platform::Error processConfigResponse(ByteSpan abyResponse, bool bTLSSocket);
  // The logon after the configuration handshake: the identity-provider step, then Assign, the
  // SSO trips and Connect on m_socket, each exchange bounded by pCtx. nStartTimeMs is when the
  // logon began (for the gateway deadline).
  platform::Error logonAfterConfiguration(const platform::Context* pCtx, bool bHaveHostname,
                                          std::int64_t nStartTimeMs, const Reconnect* pReconnect);
  // One step of the security mechanism: whether it completed, and the token to send (may be
  // empty). A failed step keeps whatever token came back.
  struct GssStep {
    bool bComplete = false;
    Bytes abyToken;
    platform::Error err;
  };
  GssStep doGssCall(ByteSpan abyInputToken);
  // Keeps the session number and host id of the Assign response; a response too short to hold
  // them is a malformed message.
  platform::Error parseAssignResponse(ByteSpan abyAssignResponseMsg);
  // The credential string of the Logon parcel.
  std::string composeCredString();
  // Debug lines with the header and claims of a JSON Web Token given as logon data.
  void debugJWTParts();
  // Identity-provider logons: obtains the token and turns the logon into a JWT logon.
  platform::Error doAllNeededOIDCFlows(const platform::Context* pCtx = nullptr);

  // ---- Life cycle and session helpers ----
  // The SQL access layer's operations. Without a socket each gives the bad-connection error 570
  // (QueryContext passes when the host is "-none": token mode without a database session).
  platform::Result<std::unique_ptr<platform::sql::driver::Stmt>> Prepare(
      const platform::Context& ctx, std::string_view sQuery) override;
  platform::Result<std::unique_ptr<platform::sql::driver::ExecResult>> ExecContext(
      const platform::Context& ctx, std::string_view sQuery,
      std::vector<platform::sql::NamedValue>& aArgs) override;
  platform::Result<std::shared_ptr<platform::sql::driver::Rows>> QueryContext(
      const platform::Context& ctx, std::string_view sQuery,
      std::vector<platform::sql::NamedValue>& aArgs) override;
  platform::Error Ping(const platform::Context& ctx) override;
  platform::Error CheckNamedValue(platform::sql::NamedValue& nv) override;
  // Ends the bulk jobs, logs off, releases the security context and closes the socket, keeping
  // the first failure; a second call does nothing.
  platform::Error Close() override;
  // Releases the security context; its failure becomes *perrKept when nothing was kept.
  void freeGssMemory(platform::Error* perrKept);

  // Internal SQL of the driver: a command whose result is dropped, and a single-row query
  // whose values come back as plain values.
  platform::Error executeSessionCommand(const platform::Context& ctx, std::string_view sQuery);
  platform::Result<std::vector<platform::sql::Value>> executeSessionQueryRow(
      const platform::Context& ctx, std::string_view sQuery);
  platform::Result<std::uint32_t> queryDatabaseLSN(const platform::Context& ctx);

  // ---- Fields, in their declared order ----
  std::string m_sConnectionID;  // lower-case hexadecimal
  ConParams m_params;
  std::string m_sLogMechForQJGSS;
  std::string m_sLogDataForQJGSS;
  std::vector<std::uint32_t> m_auPorts;
  bool m_bAutoCommit = true;
  std::shared_ptr<const config> m_config;        // empty at creation; replaced by each reply
  std::shared_ptr<const gtwConfig> m_gtwConfig;  // likewise
  std::shared_ptr<platform::Socket> m_socket;     // plain or TLS; none when closed
  std::int64_t m_nFrameBytesToRead = -1;
  // The bytes of a header that a timed-out read had consumed: the first two frame bytes while
  // m_nFrameBytesToRead is -1 on a TLS socket, else the message header. The next read goes on
  // from them, so the stream stays in step.
  std::vector<std::uint8_t> m_abyHeaderBytesRead;
  // The replies of send-only messages that are still to be read, oldest first. Cleared with the
  // socket: after a new socket nothing tells which of them are still due.
  std::deque<ReplyExpectation> m_aRepliesDue;
  // The latest requests that were aborted, oldest first: messages of theirs that still arrive are
  // leftovers (the Abort's answer after a reply that crossed it, the reply to an acknowledgement).
  // Bounded: a leftover of a request older than all of them gives the connection up, as any
  // unexpected message does. Cleared with the socket, as above.
  std::deque<std::uint32_t> m_auAbortedRequests;
  std::string m_sProxyUsed;
  std::string m_sCertStatus;
  std::string m_sConnectedHostName;
  clientAttributesExtra m_extra;
  std::shared_ptr<kelvgss::Dezuvad> m_pSecurity;
  std::atomic<std::uint64_t> m_uCryptoNonce{0};  // the last nonce issued
  std::uint32_t m_uSessionNumber = 0;
  std::uint16_t m_uHostID = 0;
  std::atomic<std::uint32_t> m_uCurrentRequestNumber{0};  // the last request number issued
  std::uint32_t m_uLogonSequenceNumber = 0;
  bool m_bLoggedOn = false;
  bool m_bInTransaction = false;
  bool m_bSessionSupportsRNP = false;
  bool m_bSessionSupportsRedrive = false;
  bool m_bSessionShouldUseRedrive = false;
  bool m_bRNPActive = false;
  bool m_bRedriveActive = false;
  bool m_bReconnectInProgress = false;
  bool m_bSuppressReconnect = false;
  std::vector<std::uint8_t> m_abyLastSentMsg;
  bool m_bReadInProgress = false;
  std::int64_t m_nRecoverableNetworkState = 0;
  bool m_bPromptMode = false;
  std::mutex m_mutexDeferredLobs;  // guards the two fields below
  std::int32_t m_nDeferredLobToken = 0;
  std::map<std::int32_t, std::vector<std::uint8_t>> m_mapDeferredLobs;
  // Per send-only request whose response is still to be read, in the order sent: the request
  // number its message carries and the tokens it registered (those after nAfter up to nUpTo).
  struct SendOnlyLobTokens {
    std::uint32_t uRequestNumber = 0;
    std::int32_t nAfter = 0;
    std::int32_t nUpTo = 0;
  };
  std::deque<SendOnlyLobTokens> m_aSendOnlyLobTokens;
  std::int64_t m_nConnectAttempts = 0;
  std::int64_t m_nConnectFailures = 0;
  std::int64_t m_nReconnectAttempts = 0;
  // The reconnect budget of the exchange under way: attempts used so far, and how deeply
  // processReconnect is entered (an acknowledgement inside a recovery enters it again).
  std::uint32_t m_uReconnectAttemptsInExchange = 0;
  int m_nReconnectDepth = 0;
  std::int64_t m_nHTTPSRetries = 0;
  std::chrono::nanoseconds m_durConnectTime{0};
  std::chrono::nanoseconds m_durConnectTotalTime{0};
  std::map<std::string, std::vector<std::string>> m_mapRequestToErrors;
  std::map<std::string, bulkManager> m_mapRequestToManager;  // keyed by trimmed request text
  // Target tables (quoted, qualified) whose load a bulk job of this connection began and did not
  // finish: the only held tables a new job may take over and empty.
  std::set<std::string> m_setRapidstowLoadsBegun;
  std::shared_ptr<std::vector<bindMetadata>> m_rapidstowBindMetadata;
  std::int64_t m_nRapidstowCurrentRow = 0;
  std::int64_t m_nRapidpullReqMsgLen = 0;
  std::uint8_t m_uSecurityRequired = 0;
  std::uint8_t m_uConfidentialityRequired = 0;
  std::uint32_t m_uSecurityLevel = 0;
  std::int64_t m_nDHKE = 0;
  bool m_bNoTransmitCredentials = false;
  // Token-cache keys of this connection's identity-provider logons; each call locks.
  std::unique_ptr<Set<std::string>> m_setTokenFinders;
};

}  // namespace kelvorinsql
