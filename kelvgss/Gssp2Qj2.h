// QJ2, the built-in default logon mechanism: its tokens carry no credentials. It agrees a
// Diffie-Hellman secret and a list of qualities of protection with the server, and protects every
// later message body with keys cut from that secret. On a TLS connection whose server offers the
// bypass, it instead runs a single formal exchange with no key agreement and no protection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvgss/Gssp.h"
#include "kelvgss/KvorUtil.h"
#include "kelvgss/Mechanism.h"
#include "kelvgss/Qjgss.h"

namespace kelvgss {

// Context states.
inline constexpr std::uint8_t QJ2_CTX_NEW = 0;
inline constexpr std::uint8_t QJ2_CTX_SEND_KEYS = 1;
inline constexpr std::uint8_t QJ2_CTX_COMPUTE_KEY = 2;  // never entered
inline constexpr std::uint8_t QJ2_CTX_VERIFY_KEY = 3;
inline constexpr std::uint8_t QJ2_CTX_SETUP_COMPLETE = 4;

// First byte of the server's verification token when it derived the same secret.
inline constexpr std::uint8_t SECRETKEY_MATCHED = 0;

// GSS-API return flags (RFC 2744) the context reports.
inline constexpr std::uint32_t GSS_C_PROT_READY_FLAG = 128;
inline constexpr std::uint32_t GSS_C_TRANS_FLAG = 256;
inline constexpr std::uint32_t GSS_C_INDEFINITE = 0xFFFFFFFF;

// The shared layer's generic minor as QJ2's own code; a code without a row passes unchanged.
std::uint32_t qj2MapMinor(std::uint32_t uMinor);

class qj2SecContext final : public gssp {
 public:
  qj2SecContext(QjgssLogger& logger, std::shared_ptr<mechanismInfo> pMechInfo);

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

  // The bypass variant, run instead of the exchange when desiredServices asks for it.
  GsspInitSecContextResult gsspInitSecContextTls(std::string_view sTargetName,
                                                 std::span<const std::uint8_t> abyIn);

  std::string String() const;

  std::shared_ptr<mechanismInfo> mechInfo;
  QjgssLogger& logger;
  confInteg cI;
  std::uint8_t completionStatus = QJ2_CTX_NEW;
  std::uint32_t peerCapabilities = 0;
  std::vector<std::uint8_t> userProperties;
  kvorCred qj2Cred;
  bool bCIBypass = false;

 private:
  // The first token: header, init message and the offer (none in the bypass variant).
  GsspInitSecContextResult firstToken(std::string_view sOperation, std::uint32_t uCapabilities, ByteView abyOffer);
  // Reads the server's reply header and init message and keeps its capabilities; a failed read
  // comes back as the step's result.
  std::optional<GsspInitSecContextResult> readReply(std::string_view sOperation, std::span<const std::uint8_t> abyIn,
                                                    kvorInitMessage& initMsg);
  GsspInitSecContextResult initDiffieHellman(std::span<const std::uint8_t> abyIn);
  GsspInitSecContextResult sendKeys(std::span<const std::uint8_t> abyIn);
  GsspInitSecContextResult verifyKey(std::span<const std::uint8_t> abyIn);
  // A finished step: the status with the return flags and indefinite time.
  GsspInitSecContextResult step(QjgssStatus status, std::vector<std::uint8_t> abyOut = {},
                                bool bNeedTrailer = false) const;
  // A failed step with its debug line.
  GsspInitSecContextResult fail(std::string_view sDebugLine, std::uint32_t uMajor,
                                std::uint32_t uMinor, const platform::Error& errCause = {}) const;
  std::uint32_t qj2IntClientReturns(std::uint32_t uMinor) const;
};

// The factory's constructor of a QJ2 context.
NewSecContextResult newQj2SecContext(QjgssLogger& logger, const std::shared_ptr<mechanismInfo>& pMi);

}  // namespace kelvgss
