// The logon controller: turns an open socket into a logged-on database session. It runs the
// configuration handshake, hands the logon mechanism to the security facade, carries the
// mechanism's tokens to the database in the Assign message and the SSO trips, and completes the
// logon with the Connect message.
#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/Log.h"
#include "base/OSUtil.h"
#include "base/StringUtil.h"
#include "base/TimeUtil.h"
#include "core/ClientAttributes.h"
#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "kelvgss/Dezuvad.h"
#include "kelvgss/Mechanism.h"
#include "kelvgss/QjgssStatus.h"
#include "logon/LogonController.h"
#include "transport/NetUtil.h"
#include "transport/NetworkIO.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;

namespace {

// Feeding the server's mechanism list into a security facade is serialised across the process;
// it is never held across network traffic.
std::mutex mutexAppendMech;

// Client configuration item ids.
constexpr std::uint16_t PCLCLIENTCONFIGQXVVERSION = 1;
constexpr std::uint16_t PCLCLIENTCONFIGQJGSS = 2;
constexpr std::uint16_t PCLCLIENTCONFIGRECOVERABLEPROTOCOL = 3;
constexpr std::uint16_t PCLCLIENTCONFIGCONTROLDATA = 4;
constexpr std::uint16_t PCLCLIENTCONFIGREDRIVE = 5;
constexpr std::uint16_t PCLCLIENTCONFIGSECURITYPOLICY = 8;
constexpr std::uint16_t PCLCLIENTCONFIGESS = 9;
constexpr std::uint16_t PCLCLIENTCONFIGNEGOMECH = 11;
constexpr std::uint16_t PCLCLIENTCONFIGIDP = 14;
constexpr std::uint16_t PCLCLIENTCONFIGTLS = 15;

void appendItem(Bytes& aby, std::uint16_t uId, std::initializer_list<std::uint8_t> abyData) {
  aby.push_back(static_cast<std::uint8_t>(uId >> 8));
  aby.push_back(static_cast<std::uint8_t>(uId));
  aby.push_back(0);
  aby.push_back(static_cast<std::uint8_t>(abyData.size()));
  aby.insert(aby.end(), abyData.begin(), abyData.end());
}


constexpr std::size_t ASSIGN_PARCEL_LENGTH = 32;
constexpr std::size_t ASSIGN_RESPONSE_HOST_ID_OFFSET = 92;
constexpr std::size_t SSO_RESPONSE_TOKEN_LENGTH_OFFSET = 4;
constexpr std::size_t SSO_RESPONSE_TOKEN_OFFSET = 6;
constexpr std::size_t CONNECT_PARTITION_WIDTH = 16;
constexpr std::uint32_t SSO_FIRST_TRIP = 2;
constexpr std::uint32_t SSO_TRIP_STEP = 2;
// The most SSO trips one logon may take. Every mechanism completes in a handful; a server that
// keeps a negotiation open for ever (each answer incomplete and without a token for the mechanism)
// would otherwise hold connection creation for ever, since only each reply has a time limit. At
// this limit the last trip number (128) still fits the byte it travels in.
constexpr std::uint32_t SSO_TRIP_LIMIT = 64;

// Appends a value in quotes, each quote inside it doubled. The caller reserves room for the
// longest result first: a text that grows in place leaves no stale copy of a password behind
// in the memory it gave up.
void appendQuoted(std::string& sOut, std::string_view s, char cQuote) {
  sOut += cQuote;
  for (char c : s) {
    if (c == cQuote) sOut += cQuote;
    sOut += c;
  }
  sOut += cQuote;
}

// The longest quoted form of a value: every byte a doubled quote, and the two quotes around it.
std::size_t quotedRoom(std::string_view s) { return 2 * s.size() + 2; }

// A non-empty value in double quotes, each double quote inside it doubled.
std::string quoteForFacade(std::string_view s) {
  if (s.empty()) return {};
  std::string sOut;
  sOut.reserve(quotedRoom(s));
  appendQuoted(sOut, s, '"');
  return sOut;
}

// A token's header or payload is laid out in the debug log only when it nests no deeper and is no
// longer than this; every shown text is cut to the last bound. Laying out a document costs a
// stack frame per level and writes each line's indentation, so an unbounded one from a provider
// could exhaust the stack or flood the log.
constexpr std::size_t JWT_LOG_MAX_DEPTH = 32;
constexpr std::size_t JWT_LOG_MAX_PARSED_BYTES = 16384;
constexpr std::size_t JWT_LOG_MAX_SHOWN_BYTES = 4096;

// The values of the secret members of a parsed document replaced by the mask, at every level,
// walked without recursion.
void maskSecretMembers(nlohmann::ordered_json& json, std::string_view sTokenMember) {
  std::vector<nlohmann::ordered_json*> apPending{&json};
  while (!apPending.empty()) {
    nlohmann::ordered_json& j = *apPending.back();
    apPending.pop_back();
    if (j.is_object()) {
      for (auto& [sKey, value] : j.items()) {
        if (isSecretJSONMember(sKey, sTokenMember)) {
          value = std::string(SECRET_MASK);
        } else if (value.is_structured()) {
          apPending.push_back(&value);
        }
      }
    } else if (j.is_array()) {
      for (auto& value : j) {
        if (value.is_structured()) apPending.push_back(&value);
      }
    }
  }
}

// Wipes a text that holds a password on every way out of its scope.
struct WipedOnExit {
  std::string& s;
  ~WipedOnExit() { OPENSSL_cleanse(s.data(), s.size()); }
};

std::string joinNames(const std::vector<std::string>& asNames) {
  std::string s;
  for (const std::string& sName : asNames) s = joinStrings(s, " ", sName);
  return s;
}

Bytes u16Bytes(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes u32Bytes(std::uint32_t u) {
  return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
}

ByteSpan textBytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The server's token of an SSO Response parcel (from its header on).
Result<ByteSpan> ssoResponseToken(ByteSpan abyParcel) {
  auto body = constrainedParcelBody(abyParcel);
  if (!body) return body.err();
  if (body->size() < SSO_RESPONSE_TOKEN_OFFSET) {
    return internalFailure(formatV("SSO Response parcel body of %v bytes is shorter than %v",
                                   body->size(), SSO_RESPONSE_TOKEN_OFFSET));
  }
  std::size_t nLength = getShort(body->data() + SSO_RESPONSE_TOKEN_LENGTH_OFFSET);
  if (nLength > body->size() - SSO_RESPONSE_TOKEN_OFFSET) {
    return internalFailure(formatV("SSO Response token of %v bytes runs past its %v-byte parcel body",
                                   nLength, body->size()));
  }
  return body->subspan(SSO_RESPONSE_TOKEN_OFFSET, nLength);
}

}  // namespace

Bytes makeClientConfigBody(std::uint32_t uRedrive) {
  Bytes aby = {0, 0, 0, 1};
  appendItem(aby, PCLCLIENTCONFIGQJGSS,
             {kelvgss::NemKelvGSSMajorVersion, kelvgss::NemKelvGSSMinorVersion,
              kelvgss::NemKelvGSSMaintVersion, kelvgss::NemKelvGSSEfixVersion});
  appendItem(aby, PCLCLIENTCONFIGQXVVERSION,
             {'Q', 'X', 'V', ' ', '2', '0', '.', '0', '0', '.', '0', '0'});
  if (uRedrive >= 1) {
    appendItem(aby, PCLCLIENTCONFIGCONTROLDATA, {});
    appendItem(aby, PCLCLIENTCONFIGSECURITYPOLICY, {0x01});
  }
  if (uRedrive >= 2) appendItem(aby, PCLCLIENTCONFIGRECOVERABLEPROTOCOL, {});
  if (uRedrive >= 3) appendItem(aby, PCLCLIENTCONFIGREDRIVE, {});
  appendItem(aby, PCLCLIENTCONFIGESS, {0x01});
  appendItem(aby, PCLCLIENTCONFIGNEGOMECH, {0x01});
  appendItem(aby, PCLCLIENTCONFIGIDP, {});
  appendItem(aby, PCLCLIENTCONFIGTLS, {});
  return aby;
}

std::optional<platform::Context> kelvorinConnection::logonExchangeContext(
    const platform::Context* pCtx, std::optional<BoundedContext>& bound) const {
  // Without a logon time limit, each of the database's replies is still waited for no longer
  // than an unanswered exchange may wait: a server that falls silent in the middle of a logon
  // must not hold connection creation for ever. (A logon time limit bounds the whole logon.)
  if (m_params.M_uLogonTimeout == 0) {
    bound.emplace(pCtx != nullptr ? *pCtx : platform::Context::Background(), UNANSWERED_EXCHANGE_LIMIT);
    return bound->ctx();
  }
  if (pCtx != nullptr) return *pCtx;
  return std::nullopt;
}

platform::Result<Bytes> kelvorinConnection::configMessageHandshake(
    const std::shared_ptr<platform::Socket>& pSocket, const platform::Context* pCtx,
    std::uint64_t uConfigCryptoNonce) {
  KV_TRACE_SCOPE(hasTraceLog(), "configMessageHandshake ", *this);
  Bytes abyBody = makeClientConfigBody(m_params.M_uRedrive);
  Bytes abyParcel = makeParcelEx(false, PCLCLIENTCONFIG, {ByteSpan(abyBody)});
  NetworkIO nio;
  nio.socket = pSocket.get();
  std::optional<BoundedContext> bound;
  nio.ctx = logonExchangeContext(pCtx, bound);
  nio.abyMsgToSend = makeRequestMessage(MESSAGE_KIND_CONFIG, uConfigCryptoNonce, 0,
                                        ParcelList{ByteSpan(abyParcel)});
  NetworkResult result = sendAndReceive(nio);
  if (result.err) return result.err;
  return std::move(result.abyResponseMsg);
}

platform::Error kelvorinConnection::processConfigResponse(ByteSpan abyResponse,
                                                          bool bTLSSocket) {
  KV_TRACE_SCOPE(hasTraceLog(), "processConfigResponse ", *this);
  auto noConfigResponse = [&] {
    return makeDriverError(platform::Error(), 0,
                           "The Kelvorin Database did not provide the expected Config Response "
                           "parcel");
  };
  if (abyResponse.size() < MESSAGE_HEADER_LENGTH) {
    return internalFailure(
        formatV("Config response of %v bytes is shorter than a message header", abyResponse.size()));
  }
  ByteSpan abyParcels = abyResponse.subspan(MESSAGE_HEADER_LENGTH);
  if (abyParcels.empty()) return noConfigResponse();
  auto aParcels = getParcelHeadersFromCurrent(abyParcels);
  if (!aParcels) return aParcels.err();
  auto first = readParcelHeader(aParcels->front());
  if (!first) return first.err();
  if (first->uFlavor != PCLCONFIGRESP) return noConfigResponse();
  auto abyConfigBody = constrainedParcelBody(aParcels->front());
  if (!abyConfigBody) return abyConfigBody.err();
  auto pConfig = parseConfigResponse(*this, *abyConfigBody);
  if (!pConfig) return pConfig.err();
  m_config = *pConfig;

  const std::size_t nCount = aParcels->size();
  for (std::size_t i = 0; i < nCount; ++i) {
    ByteSpan abyParcel = (*aParcels)[i];
    auto header = readParcelHeader(abyParcel);
    if (!header) return header.err();
    if (hasDebugLog()) {
      debugLog(formatV("Parcel %v of %v %v %v", i + 1, nCount, flavorName(header->uFlavor),
                       header->uFlavor));
    }
    if (header->uFlavor == PCLGTWCONFIG) {
      auto pGtw = parseGtwConfig(*this, abyParcel);
      if (!pGtw) return pGtw.err();
      m_gtwConfig = *pGtw;
    } else if (header->uFlavor == PCLAUTHMECH) {
      if (!m_pSecurity) {
        return internalFailure("the connection has no security facade");
      }
      kelvgss::QjgssStatus status;
      {
        std::lock_guard<std::mutex> lock(mutexAppendMech);
        status = m_pSecurity->GssAppendCommonMechsList(abyParcel, bTLSSocket);
      }
      if (status.Major != 0) return makeChainedSecurityError(status);
      if (hasDebugLog()) debugLog("GssAppendCommonMechsList SUCCESS");
    }
  }
  return platform::Error();
}

platform::Error kelvorinConnection::logonController(const std::shared_ptr<platform::Socket>& pSocket,
                                                    const platform::Context* pCtx,
                                                    const Reconnect* pReconnect) {
  KV_TRACE_SCOPE(hasTraceLog(), "logonController ", *this);
  std::int64_t nStartTimeMs = currentTimeMillis();
  // A resumed session's Config carries the nonce the session stood at; a first logon's takes
  // the next one.
  std::uint64_t uConfigCryptoNonce = pReconnect != nullptr ? pReconnect->uCryptoNonce : NEXT_NONCE;
  bool bHaveHostname = m_params.M_sHostName != "-none";
  if (bHaveHostname) {
    const std::shared_ptr<platform::Socket>& pUsed = pSocket ? pSocket : m_socket;
    auto abyResponse = configMessageHandshake(pSocket, pCtx, uConfigCryptoNonce);
    if (!abyResponse) return abyResponse.err();
    bool bTLSSocket = pUsed != nullptr && pUsed->AsTls() != nullptr;
    if (platform::Error err = processConfigResponse(*abyResponse, bTLSSocket)) return err;
  }
  // A connect attempt's socket: the configuration was all that was asked for.
  if (pSocket) return platform::Error();
  return logonAfterConfiguration(pCtx, bHaveHostname, nStartTimeMs, pReconnect);
}

// ---- The logon after the configuration handshake -------------------------------------------------

Error kelvorinConnection::logonAfterConfiguration(const platform::Context* pCtx, bool bHaveHostname,
                                                  std::int64_t nStartTimeMs,
                                                  const Reconnect* pReconnect) {
  const ConParams& params = m_params;
  // A resumed session sends Reassign and Reconnect: the Reassign with the record's nonce (as its
  // Config), the Reconnect with the record's request number.
  const std::uint64_t uConfigCryptoNonce =
      pReconnect != nullptr ? pReconnect->uCryptoNonce : NEXT_NONCE;
  const std::uint32_t uConnectRequestNumber = pReconnect != nullptr ? pReconnect->uRequestNumber : 0;
  const std::uint8_t uAssignKind = pReconnect != nullptr ? MESSAGE_KIND_REASSIGN : MESSAGE_KIND_ASSIGN;
  const std::uint8_t uConnectKind =
      pReconnect != nullptr ? MESSAGE_KIND_RECONNECT : MESSAGE_KIND_CONNECT;
  auto exchange = [&](Bytes abyMsg) {
    NetworkIO nio;
    std::optional<BoundedContext> bound;
    nio.ctx = logonExchangeContext(pCtx, bound);
    nio.abyMsgToSend = std::move(abyMsg);
    NetworkResult result = sendAndReceive(nio);
    // The Connect message holds the credentials; no copy outlives its exchange.
    OPENSSL_cleanse(nio.abyMsgToSend.data(), nio.abyMsgToSend.size());
    return result;
  };
  auto debugParcels = [&](const std::vector<ByteSpan>& aabyParcels) {
    if (!hasDebugLog()) return;
    for (std::size_t i = 0; i < aabyParcels.size(); ++i) {
      std::uint16_t uFlavor = getShort(aabyParcels[i].data()) & ~PARCEL_FLAVOR_APH & 0xFFFF;
      debugLog(formatV("Parcel %v of %v %v %v", i + 1, aabyParcels.size(), flavorName(uFlavor),
                       uFlavor));
    }
  };
  // The parcels of a response; none for a response without a body.
  auto parcelsOf = [](ByteSpan abyMsg) -> Result<std::vector<ByteSpan>> {
    if (abyMsg.size() < MESSAGE_HEADER_LENGTH) {
      return internalFailure(formatV("a response of %v bytes is shorter than its header",
                                     abyMsg.size()));
    }
    if (abyMsg.size() == MESSAGE_HEADER_LENGTH) return std::vector<ByteSpan>();
    return getParcelHeadersFromCurrent(abyMsg.subspan(MESSAGE_HEADER_LENGTH));
  };
  auto cookedFlavor = [](ByteSpan abyParcel) {
    return static_cast<std::uint16_t>(getShort(abyParcel.data()) & ~PARCEL_FLAVOR_APH & 0xFFFF);
  };
  const Error errNoSsoResponse =
      makeDriverError(Error(), 0, "The Kelvorin Database did not provide the expected SSO Response parcel");
  // The server's token of an Assign or SSO answer (the last SSO Response parcel's), each SSO
  // Response parcel counted in nResponses. A Failure or an Error parcel refuses the logon:
  // passing over it would go on with a logon that the database has turned down.
  auto serverToken = [&](ByteSpan abyResponse, std::int64_t& nResponses) -> Result<ByteSpan> {
    auto parcels = parcelsOf(abyResponse);
    if (!parcels) return parcels.err();
    debugParcels(*parcels);
    std::optional<ByteSpan> abyToken;
    for (ByteSpan abyParcel : *parcels) {
      std::uint16_t uFlavor = cookedFlavor(abyParcel);
      if (uFlavor == PCLFAILURE || uFlavor == PCLERROR) {
        return makeChainedDatabaseError(Error(), abyParcel);
      }
      if (uFlavor == PCLSSORESP) {
        auto token = ssoResponseToken(abyParcel);
        if (!token) return token.err();
        ++nResponses;
        abyToken = *token;
      }
    }
    if (!abyToken) return errNoSsoResponse;
    return *abyToken;
  };

  // The server's mechanism offers of a Config answer, fed to the facade with whether the
  // connection's socket is TLS.
  auto feedAuthMechParcels = [&](ByteSpan abyResponse) -> Error {
    auto parcels = parcelsOf(abyResponse);
    if (!parcels) return parcels.err();
    bool bTLSSocket = m_socket != nullptr && m_socket->AsTls() != nullptr;
    for (ByteSpan abyParcel : *parcels) {
      if (cookedFlavor(abyParcel) != PCLAUTHMECH) continue;
      kelvgss::QjgssStatus status;
      {
        std::lock_guard<std::mutex> lock(mutexAppendMech);
        status = m_pSecurity->GssAppendCommonMechsList(abyParcel, bTLSSocket);
      }
      if (status.Major != 0) return makeChainedSecurityError(status);
      if (hasDebugLog()) debugLog("GssAppendCommonMechsList SUCCESS");
    }
    return {};
  };

  if (hasDebugLog()) debugLog(formatV("Available mechs %v", m_pSecurity->FormatAvailableMechs()));
  m_sLogMechForQJGSS = params.M_sLogMech;
  m_sLogDataForQJGSS = params.M_sLogData;

  if (Error err = doAllNeededOIDCFlows(pCtx)) return err;

  if (bHaveHostname) {
    std::int64_t nDeltaMs = currentTimeMillis() - nStartTimeMs -
                            static_cast<std::int64_t>(params.M_uGatewayDeadline) * 1000;
    if (nDeltaMs > 0) {
      // The gateway gives up on a socket that stays in its logon for too long: the logon goes on
      // over a new one, whose Config answer adds nothing to what the first one said.
      std::int64_t nDeadlineMs = static_cast<std::int64_t>(params.M_uGatewayDeadline) * 1000;
      if (hasTimingLog()) {
        std::string sPort = m_socket ? portFromAddr(m_socket->LocalAddr()) : "none";
        timingLog(formatV("Gateway deadline %v ms exceeded by %v ms, will close socket on local port "
                          "%v and reconnect",
                          nDeadlineMs, nDeltaMs, sPort));
      }
      closeSocket(false, IGNORE_ERROR);
      SteadyTime t0 = std::chrono::steady_clock::now();
      if (Error err = connectToHost(pCtx != nullptr ? *pCtx : platform::Context::Background(), nullptr)) {
        return err;
      }
      if (hasTimingLog()) {
        std::string sPort = m_socket ? portFromAddr(m_socket->LocalAddr()) : "none";
        timingLog(formatV("Reconnecting socket on local port %v took %v", sPort, formatElapsed(t0)));
      }
      auto abyResponse = configMessageHandshake(nullptr, pCtx, uConfigCryptoNonce);
      if (!abyResponse) return abyResponse.err();
      // The configuration and gateway facts of the first answer stay in force, but the
      // mechanisms are fed again from this socket's answer: whether a mechanism may skip its key
      // exchange depends on the socket the logon goes over, and the new one may not be TLS.
      if (Error err = feedAuthMechParcels(*abyResponse)) return err;
    }
  }

  if (m_sLogMechForQJGSS == "NONE" || params.M_bTokenMode) return {};
  if (hasDebugLog()) debugJWTParts();

  kelvgss::QjgssStatus status = m_pSecurity->GssSetUserMechInfo(m_sLogMechForQJGSS, m_sLogDataForQJGSS);
  if (status.Major != 0) return makeChainedSecurityError(status);
  if (hasDebugLog()) debugLog("GssSetUserMechInfo SUCCESS");
  status = m_pSecurity->GssSetMechCharSet(SESSION_CHARSET_CODE);
  if (status.Major != 0) return makeChainedSecurityError(status);
  if (hasDebugLog()) debugLog("GssSetMechCharSet SUCCESS");
  status = m_pSecurity->GssSetGtwNegomechLevel(m_gtwConfig->M_uNegoMech);
  if (status.Major != 0) return makeChainedSecurityError(status);
  if (hasDebugLog()) debugLog("GssSetGtwNegomechLevel SUCCESS");

  std::string sHostName = params.M_sHostName;
  if ((m_sLogMechForQJGSS == kelvgss::MECH_NAME_KRB5 ||
       m_sLogMechForQJGSS == kelvgss::MECH_NAME_QJNEGO) &&
      m_socket != nullptr) {
    std::string sAddress = hostFromAddr(m_socket->RemoteAddr());
    SteadyTime t0 = std::chrono::steady_clock::now();
    auto names = platform::LookupAddr(sAddress);
    if (hasTimingLog()) {
      timingLog(formatV("Reverse lookup for %v took %v and returned %v", sAddress, formatElapsed(t0),
                        names.ok() ? formatV("%v address(es) %v", names->size(), joinNames(*names))
                                   : formatV("error %v", names.err())));
    }
    if (names.ok() && !names->empty()) {
      std::string sName = names->front();
      while (!sName.empty() && sName.back() == '.') sName.pop_back();
      sHostName = sName;
    }
  }
  if (hasDebugLog()) debugLog(formatV("Using hostname %v", sHostName));

  std::string sQuotedUser = quoteForFacade(params.M_sUserName);
  std::string sQuotedPassword = quoteForFacade(params.M_sPassword);
  WipedOnExit wipeQuotedPassword{sQuotedPassword};
  if (m_sLogMechForQJGSS == kelvgss::MECH_NAME_QJ2 &&
      (sQuotedUser.empty() || sQuotedPassword.empty())) {
    return makeDriverError(Error(), 544, "QJ2 logon mechanism requires username and password");
  }
  if (m_sLogMechForQJGSS == kelvgss::MECH_NAME_LDAP &&
      (sQuotedUser.empty() || sQuotedPassword.empty()) && m_sLogDataForQJGSS.empty()) {
    return makeDriverError(Error(), 545,
                           "LDAP logon mechanism requires username and password, or logdata");
  }

  const bool bTLSSocket = m_socket != nullptr && m_socket->AsTls() != nullptr;
  kelvgss::GssInitResult init = m_pSecurity->GssInit(sHostName, sQuotedUser, sQuotedPassword, bTLSSocket);
  if (init.status.Major != 0) return makeChainedSecurityError(init.status);
  if (hasDebugLog()) debugLog("GssInit SUCCESS");

  GssStep step = doGssCall({});
  if (step.err) return step.err;

  // Assign: the mechanism's first token; the answer names the session and carries the server's
  // first token.
  Bytes abyAssign(ASSIGN_PARCEL_LENGTH, 0);
  Bytes abySsoReq = makeParcelEx(false, PCLSSOREQ,
                                 {ByteSpan(u16Bytes(0)), ByteSpan(u16Bytes(step.abyToken.size())),
                                  ByteSpan(step.abyToken)});
  Bytes abyAssignParcel = makeParcelEx(false, PCLASSIGN, {ByteSpan(abyAssign)});
  NetworkResult assign = exchange(makeMessage(MESSAGE_CLASS_REQUEST, uAssignKind, uConfigCryptoNonce,
                                              0, {abyAssignParcel, abySsoReq}));
  if (assign.err) return assign.err;
  if (Error err = parseAssignResponse(assign.abyResponseMsg)) return err;
  std::int64_t nSsoResponses = 0;
  auto abyServerToken = serverToken(assign.abyResponseMsg, nSsoResponses);
  if (!abyServerToken) return abyServerToken.err();

  // The SSO trips, until the mechanism completes or has nothing more to send. The server's token
  // of the last trip is not used once the mechanism has completed.
  m_nDHKE = 0;
  if (!step.bComplete) {
    step = doGssCall(*abyServerToken);
    std::uint32_t uTrip = SSO_FIRST_TRIP;
    for (std::uint32_t nTrips = 0;; ++nTrips) {
      if (step.err) return step.err;
      if (step.abyToken.empty()) break;
      if (nTrips == SSO_TRIP_LIMIT) {
        return makeDriverError(Error(), 0,
                               formatV("The %v logon mechanism did not complete within %v SSO trips",
                                       m_sLogMechForQJGSS, SSO_TRIP_LIMIT));
      }
      Bytes abyReq = makeParcelEx(false, PCLSSOREQ,
                                  {ByteSpan(Bytes{0, static_cast<std::uint8_t>(uTrip)}),
                                   ByteSpan(u16Bytes(step.abyToken.size())), ByteSpan(step.abyToken)});
      NetworkResult sso = exchange(makeMessage(MESSAGE_CLASS_REQUEST, MESSAGE_KIND_SSO, NEXT_NONCE, 0,
                                               {abyReq}));
      if (sso.err) return sso.err;
      auto abyTripToken = serverToken(sso.abyResponseMsg, m_nDHKE);
      if (!abyTripToken) return abyTripToken.err();
      if (step.bComplete) break;
      step = doGssCall(*abyTripToken);
      uTrip += SSO_TRIP_STEP;
    }
  }
  if (hasDebugLog()) debugLog(formatV("con.m_nDHKE=%v", m_nDHKE));

  kelvgss::GssMechNameResult mechName = m_pSecurity->GssGetActualMechName();
  if (mechName.status.Major != 0) return makeChainedSecurityError(mechName.status);
  if (hasDebugLog()) debugLog(formatV("GssGetActualMechName SUCCESS sMechName=%v", mechName.sMechName));

  // Connect: the credentials, the session options, the partition and logon sequence number, and
  // what the server asks to learn about the client.
  const config& cfg = *m_config;
  std::string sCredentials = composeCredString();
  WipedOnExit wipeCredentials{sCredentials};
  Bytes abyLogon = makeParcelEx(false, PCLLOGON, {textBytes(sCredentials)});
  Bytes abySessOpt = {static_cast<std::uint8_t>(params.M_sTMode.empty() ? 0 : params.M_sTMode[0]),
                      'N',
                      'N',
                      'D',
                      'E',
                      static_cast<std::uint8_t>(cfg.M_uCheckWorkloadSupport != 0 ? 0x31 : 0),
                      static_cast<std::uint8_t>(
                          params.M_uRedrive >= 4 && databaseCapableOfRedriveLevel() >= 3 ? 'Y' : 0),
                      0,
                      1,
                      0};
  if (cfg.M_uVSDSupport != 0) abySessOpt.push_back(params.M_bLocalCatalog ? 'Y' : 'N');
  Bytes abySessOptParcel = makeParcelEx(false, PCLSESSOPT, {ByteSpan(abySessOpt)});
  Bytes abyPartition = fixedWidthBytes(params.M_sPartition, CONNECT_PARTITION_WIDTH, ' ');
  Bytes abyConnect = makeParcelEx(false, PCLCONNECT,
                                  {ByteSpan(abyPartition), ByteSpan(u32Bytes(params.M_uLogonSequenceNumber)),
                                   ByteSpan(u16Bytes(params.M_uConnectFunction)), ByteSpan(u16Bytes(0))});
  // Moved in one by one: a braced list would copy the Logon parcel and free that copy unwiped.
  std::vector<Bytes> aabyParcels;
  aabyParcels.reserve(5);
  aabyParcels.push_back(std::move(abyLogon));
  aabyParcels.push_back(std::move(abySessOptParcel));
  aabyParcels.push_back(std::move(abyConnect));
  if (cfg.M_uClientAttributesParcelSupport < 2) {
    std::string sSource = std::string(limitWidthUTF8(params.M_sHostName, 30)) + " " +
                          getOSProcessID() + " " + std::string(limitWidthUTF8(getOSUserName(), 20)) +
                          " " + std::string(limitWidthUTF8(getOSProgramBaseName(*this), 32)) +
                          " 01 LSS";
    aabyParcels.push_back(makeParcelEx(false, PCLDATA, {textBytes(sSource)}));
  }
  if (cfg.M_uClientAttributesParcelSupport != 0) {
    aabyParcels.push_back(composeClientAttributesParcel(*this));
  }
  Bytes abyConnectMsg =
      makeMessage(MESSAGE_CLASS_REQUEST, uConnectKind, NEXT_NONCE, uConnectRequestNumber, aabyParcels);
  OPENSSL_cleanse(sCredentials.data(), sCredentials.size());
  for (Bytes& aby : aabyParcels) OPENSSL_cleanse(aby.data(), aby.size());
  NetworkResult connect = exchange(std::move(abyConnectMsg));
  if (connect.err) return connect.err;
  if (Error err = processMessageSuccessOrError(connect.abyResponseMsg, true)) return err;

  m_uLogonSequenceNumber = params.M_uLogonSequenceNumber;
  auto connectParcels = parcelsOf(connect.abyResponseMsg);
  if (!connectParcels) return connectParcels.err();
  for (ByteSpan abyParcel : *connectParcels) {
    if (cookedFlavor(abyParcel) == PCLLSN) {
      if (Error err = processLSNParcel(abyParcel)) return err;
    }
  }
  m_bLoggedOn = true;
  refreshRecoveryFlags();
  return {};
}

// ---- Pieces of the logon -------------------------------------------------------------------------

// A JSON Web Token as logon data shows its header and claims (never its signature) in the debug
// log, to tell which identity the logon presents.
void kelvorinConnection::debugJWTParts() {
  static constexpr std::string_view TOKEN_PREFIX = "token=";
  if (!m_sLogDataForQJGSS.starts_with(TOKEN_PREFIX)) return;
  std::string_view sToken = std::string_view(m_sLogDataForQJGSS).substr(TOKEN_PREFIX.size());
  if (std::count(sToken.begin(), sToken.end(), '.') != 2) return;
  std::size_t nDot = sToken.find('.');
  std::string_view asParts[] = {sToken.substr(0, nDot),
                                sToken.substr(nDot + 1, sToken.find('.', nDot + 1) - nDot - 1)};
  const char* asTitles[] = {"JWTHeader", "JWTPayload"};
  for (std::size_t i = 0; i < 2; ++i) {
    auto aby = smartDecodeBase64(asParts[i]);
    if (!aby) {
      debugLog(formatV("LOGMECH=%v cannot decode %v: %v", m_sLogMechForQJGSS, asTitles[i], aby.err()));
      continue;
    }
    const std::string_view sText(reinterpret_cast<const char*>(aby->data()), aby->size());
    std::string sShown;
    if (sText.size() <= JWT_LOG_MAX_PARSED_BYTES && jsonNestsWithin(sText, JWT_LOG_MAX_DEPTH)) {
      auto json = nlohmann::ordered_json::parse(sText.begin(), sText.end(), nullptr, false);
      if (json.is_discarded()) {
        debugLog(formatV("LOGMECH=%v cannot decode %v: not a JSON text", m_sLogMechForQJGSS,
                         asTitles[i]));
        continue;
      }
      maskSecretMembers(json, m_params.M_sOIDCToken);
      sShown = json.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } else {
      // Too long or too deep to lay out: the text as it came, its members masked by a scan.
      sShown = std::string(sText);
    }
    // Masked before the cut, so that the cut bounds what is shown: a mask is longer than a short
    // value, and a text of many short secrets would grow past the bound.
    sShown = maskHttpSecrets(sShown, m_params.M_sOIDCToken);
    const bool bCut = sShown.size() > JWT_LOG_MAX_SHOWN_BYTES;
    sShown.resize(limitWidthUTF8(sShown, JWT_LOG_MAX_SHOWN_BYTES).size());
    if (bCut) sShown += formatV("\n(cut to %v of %v bytes)", sShown.size(), sText.size());
    debugLog(std::string(asTitles[i]) + "\n" + sShown);
  }
}

kelvorinConnection::GssStep kelvorinConnection::doGssCall(ByteSpan abyInputToken) {
  if (hasDebugLog()) {
    if (abyInputToken.empty()) {
      debugLog("doGssCall input token is nil");
    } else {
      debugLogHexDump("doGssCall input token:", abyInputToken);
    }
  }
  kelvgss::GssCallResult call = m_pSecurity->GssCall(abyInputToken);
  GssStep step;
  step.abyToken = std::move(call.abyOut);
  if (call.status.Major == kelvgss::GSS_S_COMPLETE) {
    step.bComplete = true;
    if (hasDebugLog()) debugLog("GssCall SUCCESS - Complete");
  } else if (call.status.Major == kelvgss::GSS_S_CONTINUE_NEEDED) {
    if (hasDebugLog()) debugLog("GssCall SUCCESS - Continue needed");
  } else {
    step.err = makeChainedSecurityError(call.status);
    return step;
  }
  if (hasDebugLog()) {
    debugLog(formatV("doGssCall abyOutputToken length=%v", step.abyToken.size()));
    if (step.abyToken.empty()) {
      debugLog("doGssCall output token is zero bytes");
    } else {
      // The token may carry a bearer token or a Kerberos ticket in the clear: only its length
      // is shown.
      debugLogHexDump("doGssCall output token:", maskByteRange(step.abyToken, 0, step.abyToken.size()));
    }
  }
  return step;
}

Error kelvorinConnection::parseAssignResponse(ByteSpan abyMsg) {
  if (abyMsg.size() < MESSAGE_HEADER_LENGTH) {
    return internalFailure(formatV("an Assign response of %v bytes is shorter than its header",
                                   abyMsg.size()));
  }
  m_uSessionNumber = getInt(abyMsg.data() + MSG_OFFSET_SESSION_NUMBER);
  if (hasDebugLog()) debugLog(formatV("Session Number = %v", m_uSessionNumber));
  if (abyMsg.size() == MESSAGE_HEADER_LENGTH) return {};
  ByteSpan abyParcel = abyMsg.subspan(MESSAGE_HEADER_LENGTH);
  auto header = readParcelHeader(abyParcel);
  if (!header) return header.err();
  if (header->uFlavor != PCLASSIGNRSP) return {};
  auto body = constrainedParcelBody(abyParcel);
  if (!body) return body.err();
  if (body->size() < ASSIGN_RESPONSE_HOST_ID_OFFSET + 2) {
    return internalFailure(formatV("Assign Response parcel body of %v bytes is shorter than %v",
                                   body->size(), ASSIGN_RESPONSE_HOST_ID_OFFSET + 2));
  }
  m_uHostID = getShort(body->data() + ASSIGN_RESPONSE_HOST_ID_OFFSET);
  return {};
}

std::string kelvorinConnection::composeCredString() {
  // Read in place and written into one buffer of the final size: no other copy of the password.
  const bool bOmit = m_bNoTransmitCredentials || m_pSecurity->GssGenCredFromLogon();
  const std::string_view sUser = bOmit ? std::string_view() : std::string_view(m_params.M_sUserName);
  const std::string_view sPassword = bOmit ? std::string_view() : std::string_view(m_params.M_sPassword);
  const std::string_view sAccount = m_params.M_sAccount;
  std::string sOut;
  sOut.reserve(quotedRoom(sUser) + quotedRoom(sPassword) + quotedRoom(sAccount) + 2);
  if (!sUser.empty()) appendQuoted(sOut, sUser, '"');
  if (!sPassword.empty() || !sAccount.empty()) sOut += ',';
  if (!sPassword.empty()) appendQuoted(sOut, sPassword, '"');
  if (!sAccount.empty()) {
    sOut += ',';
    appendQuoted(sOut, sAccount, '\'');
  }
  return sOut;
}

}  // namespace kelvorinsql
