// JWT, the logon mechanism that proves the user's identity with a JSON Web Token found behind
// "token=" in the logon data. The mechanism never inspects the token; the server validates it.
// Two ways to run:
// - Diffie-Hellman: the client offers its cipher suites, the server answers with its key-exchange
//   parameters and chosen QOPs, and the client finishes with its public key and the JWT
//   encrypted under the new keys; every later message body is protected.
// - TLS bypass: on a TLS connection whose server allows it, the JWT travels in the client's first
//   token inside TLS, the server confirms, and there is no key exchange and no protection.
// Every token is a BER element with private-class tags.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvgss/Gssp.h"
#include "kelvgss/GsspQop.h"
#include "kelvgss/KvorUtil.h"
#include "kelvgss/Mechanism.h"
#include "kelvgss/Qjgss.h"

namespace kelvgss {

// Context states; 2 is never entered.
inline constexpr std::uint8_t JWT_CTX_NEW = 0;
inline constexpr std::uint8_t JWT_CTX_SEND_KEYS = 1;
inline constexpr std::uint8_t JWT_CTX_COMPUTE_KEY = 2;
inline constexpr std::uint8_t JWT_CTX_SETUP_COMPLETE = 3;

// Tag numbers of the tokens (all private class).
inline constexpr std::uint8_t CLIENT_INFO_TOKEN_TAG = 0;
inline constexpr std::uint8_t SERVER_INFO_TOKEN_TAG = 1;
inline constexpr std::uint8_t ENCRYPTED_JWT_TAG = 2;
inline constexpr std::uint8_t CLIENT_INFO_TOKEN_TOKENHEADER_TAG = 0;
inline constexpr std::uint8_t SERVER_INFO_TOKEN_TOKENHEADER_TAG = 0;
inline constexpr std::uint8_t ENCRYPTED_JWT_TOKENHEADER_TAG = 0;
inline constexpr std::uint8_t CLIENT_INFO_TOKEN_CIPHERSUITE_TAG = 1;
inline constexpr std::uint8_t CLIENT_INFO_TOKEN_JWTTOKEN_TAG = 2;
inline constexpr std::uint8_t SERVER_INFO_KEYEXCHANGE_PARAMS_TAG = 1;
inline constexpr std::uint8_t ENCRYPTED_JWT_KEYEXCHANGE_PARAMS_TAG = 1;
inline constexpr std::uint8_t SERVER_INFO_QOPPARCEL_TAG = 2;
inline constexpr std::uint8_t ENCRYPTED_PAYLOAD_TAG = 2;
inline constexpr std::uint8_t JWT_TOKENHEADER_VERSION_TAG = 0;
inline constexpr std::uint8_t JWT_TOKENHEADER_MSGTYPE_TAG = 1;
inline constexpr std::uint8_t JWT_TOKENHEADER_CLIENTORSERVER_TAG = 2;
inline constexpr std::uint8_t JWT_TOKENHEADER_CAPABILITY_TAG = 3;
inline constexpr std::uint8_t JWT_TOKENHEADER_REQUESTFLAGS_TAG = 4;
inline constexpr std::uint8_t JWT_TOKENHEADER_NEWCAPABILITY_TAG = 5;
inline constexpr std::uint8_t KEYEXCHANGE_PARAMS_TYPE_TAG = 0;
inline constexpr std::uint8_t DH_KEYEXCHANGE_PARAMS_TAG = 1;
inline constexpr std::uint8_t DH_KEYEXCHANGE_PARAMS_P_TAG = 0;
inline constexpr std::uint8_t DH_KEYEXCHANGE_PARAMS_G_TAG = 1;
inline constexpr std::uint8_t DH_KEYEXCHANGE_PARAMS_PEERPUBLICKEY_TAG = 2;
inline constexpr std::uint8_t JWT_ENCRYPTEDPAYLOAD_TAG = 0;
inline constexpr std::uint8_t ENCRYPTEDPAYLOAD_PARAMS_JWTTOKEN_TAG = 0;
inline constexpr std::uint8_t ENCRYPTEDPAYLOAD_PARAMS_EXTLOGDATA_TAG = 1;

// The one key-exchange type.
inline constexpr std::uint8_t DIFFIE_HELLMAN = 0;

// The header carried in every token of this mechanism.
struct jwtTokenHeader {
  std::uint8_t version = 0;
  std::uint8_t msgType = 0;
  std::uint8_t clientOrServer = 0;
  std::uint32_t capabilities = 0;
  std::uint8_t requestFlags = 0;
  std::uint32_t newCapabilities = 0;
};

// The server's token on the Diffie-Hellman path; the views point into the token.
struct jwtServerInfo {
  jwtTokenHeader header;
  std::span<const std::uint8_t> abyP;
  std::span<const std::uint8_t> abyG;
  std::span<const std::uint8_t> abyPeerPublicKey;
  std::span<const std::uint8_t> abyQops;
};

// The shared layer's generic minor as JWT's own code; a code without a row passes unchanged.
std::uint32_t getJwtMinorStatus(std::uint32_t uMinor);

// The token behind the first "token=" of the text, up to the first blank. Fails when there is no
// marker or more than one.
QjgssStatus jwtParseToken(QjgssLogger& logger, std::string_view sText, std::string& sToken);

// Encoders. Each refuses an empty part with QJGSS_ERR_INVALID_ARGUMENT.
std::vector<std::uint8_t> jwtEncodeHdr(const jwtTokenHeader& header);
QjgssStatus jwtEncodeClientInfo(const jwtTokenHeader& header, std::span<const std::uint8_t> abyCipherSuites,
                                std::vector<std::uint8_t>& abyOut);
QjgssStatus jwtEncodeClientInfoTls(const jwtTokenHeader& header, std::span<const std::uint8_t> abyJwt,
                                   std::vector<std::uint8_t>& abyOut);
QjgssStatus jwtEncodeKeyExchange(std::span<const std::uint8_t> abyPublicKey, std::vector<std::uint8_t>& abyOut);
QjgssStatus jwtEncodeJWT(std::span<const std::uint8_t> abyJwt, std::vector<std::uint8_t>& abyOut);
QjgssStatus jwtEncodeEncryptedJWT(const jwtTokenHeader& header, std::span<const std::uint8_t> abyPublicKey,
                                  std::span<const std::uint8_t> abyPayload, std::vector<std::uint8_t>& abyOut);

// Decoders of the server's tokens.
QjgssStatus jwtDecodeHdr(const asn1Value& value, jwtTokenHeader& header);
QjgssStatus jwtDecodeKeyExchange(const asn1Value& value, jwtServerInfo& info);
QjgssStatus jwtDecodeServerInfo(std::span<const std::uint8_t> abyToken, jwtServerInfo& info);
QjgssStatus jwtDecodeServerInfoTls(std::span<const std::uint8_t> abyToken, jwtTokenHeader& header);

class jwtSecContext final : public gssp {
 public:
  jwtSecContext(QjgssLogger& logger, std::shared_ptr<mechanismInfo> pMechInfo);
  ~jwtSecContext() override;
  jwtSecContext(const jwtSecContext&) = delete;
  jwtSecContext& operator=(const jwtSecContext&) = delete;

  GsspAcquireCredResult gsspAcquireCred(std::string_view sUserLgnMechName, int nCredUsage,
                                        std::string_view sDesiredName) override;
  QjgssStatus gsspConfigure() override;
  QjgssStatus gsspDeleteContext() override;
  mechanismInfo& gsspGetMechInfo() override;
  GsspInitSecContextResult gsspInitSecContext(std::string_view sTargetName,
                                              std::span<const std::uint8_t> abyIn) override;
  bool gsspIsEstablished() override;
  QjgssStatus gsspReleaseCred() override;
  GssUnwrapResult gsspUnwrap(std::span<const std::uint8_t> abyIn) override;
  GssWrapResult gsspWrap(int nConfReqFlag, std::uint32_t uQopReq,
                         std::span<const std::uint8_t> abyIn) override;

  // The bypass path, run instead of the exchange when desiredServices asks for it.
  GsspInitSecContextResult gsspInitSecContextTls(std::string_view sTargetName,
                                                 std::span<const std::uint8_t> abyIn);

  std::string String() const;

  std::shared_ptr<mechanismInfo> mechInfo;
  QjgssLogger& logger;
  confInteg cI;
  std::uint8_t completionStatus = JWT_CTX_NEW;
  std::uint32_t peerCapabilities = 0;
  kvorCred jwtCred;  // principalName holds the JWT
  bool bCIBypass = false;

 private:
  GsspInitSecContextResult clientInfo();
  GsspInitSecContextResult encryptedJwt(std::span<const std::uint8_t> abyIn);
  GsspInitSecContextResult step(QjgssStatus status, std::vector<std::uint8_t> abyOut = {},
                                bool bNeedTrailer = false) const;
  GsspInitSecContextResult fail(std::string_view sDebugLine, std::uint32_t uMajor, std::uint32_t uMinor,
                                const platform::Error& errCause = {}) const;
  std::uint32_t jwtIntClientReturns(std::uint32_t uMajor) const;
  std::uint8_t requestFlags() const { return static_cast<std::uint8_t>(mechInfo->desiredServices); }
};

// The factory's constructor of a JWT context.
NewSecContextResult newJwtSecContext(QjgssLogger& logger, const std::shared_ptr<mechanismInfo>& pMi);

}  // namespace kelvgss
