// The logon controller: turns an open socket into a logged-on database session.
#include <mutex>

#include "base/Log.h"
#include "base/StringUtil.h"
#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "logon/LogonController.h"
#include "kelvgss/Dezuvad.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {

namespace {

// Feeding the server's mechanism list into a security facade is serialised across the process;
// it is never held across network traffic.
std::mutex mutexAppendMech;

// The security layer's version as the client announces it.
constexpr std::uint8_t NemKelvGSSMajorVersion = 20;
constexpr std::uint8_t NemKelvGSSMinorVersion = 0;
constexpr std::uint8_t NemKelvGSSMaintVersion = 0;
constexpr std::uint8_t NemKelvGSSEfixVersion = 0;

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

}  // namespace

Bytes makeClientConfigBody(std::uint32_t uRedrive) {
  Bytes aby = {0, 0, 0, 1};
  appendItem(aby, PCLCLIENTCONFIGQJGSS, {NemKelvGSSMajorVersion, NemKelvGSSMinorVersion,
                                         NemKelvGSSMaintVersion, NemKelvGSSEfixVersion});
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

platform::Result<Bytes> kelvorinConnection::configMessageHandshake(
    const std::shared_ptr<platform::Socket>& pSocket, const platform::Context* pCtx,
    std::uint64_t uConfigCryptoNonce) {
  KV_TRACE_SCOPE(hasTraceLog(), "configMessageHandshake ", *this);
  Bytes abyBody = makeClientConfigBody(m_params.M_uRedrive);
  Bytes abyParcel = makeParcelEx(false, PCLCLIENTCONFIG, {ByteSpan(abyBody)});
  NetworkIO nio;
  nio.socket = pSocket.get();
  if (pCtx != nullptr) nio.ctx = *pCtx;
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
  // The full logon and the resumption of a session are not built yet.
  if (!pSocket || pReconnect != nullptr) {
    return makeDriverError(platform::Error(), 0, "Logon is not available in this build");
  }
  if (m_params.M_sHostName == "-none") return platform::Error();
  auto abyResponse = configMessageHandshake(pSocket, pCtx, NEXT_NONCE);
  if (!abyResponse) return abyResponse.err();
  return processConfigResponse(*abyResponse, pSocket->AsTls() != nullptr);
}

}  // namespace kelvorinsql
