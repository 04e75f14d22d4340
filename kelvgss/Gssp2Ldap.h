// LDAP, the logon mechanism for users whose password the server checks against a directory. The
// client agrees a Diffie-Hellman secret and the qualities of protection with the server, sends
// the user name and password encrypted under those keys in a login token, and reads the user's
// property records from the server's last token. Every later message body is protected with
// the shared wrap format; there is no bypass.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvgss/Gssp.h"
#include "kelvgss/KvorUtil.h"
#include "kelvgss/Mechanism.h"
#include "kelvgss/Qjgss.h"

namespace kelvgss {

// Context states; 2 and 3 are never entered.
inline constexpr std::uint8_t LDAP_CTX_NEW = 0;
inline constexpr std::uint8_t LDAP_CTX_SEND_KEYS = 1;
inline constexpr std::uint8_t LDAP_CTX_COMPUTE_KEY = 2;
inline constexpr std::uint8_t LDAP_CTX_BINDABLE = 3;
inline constexpr std::uint8_t LDAP_CTX_USER_PROPERTIES = 4;
inline constexpr std::uint8_t LDAP_CTX_SETUP_COMPLETE = 5;

// Request flag of the login token's header when credentials are to be delegated.
inline constexpr std::uint8_t DELEGATION = 0x10;

// The head of one user-property record on the wire.
inline constexpr std::size_t LDAP_PROPERTY_HEAD_LENGTH = 6;

// One user-property record of the server's last token.
struct ldapProperty {
  std::uint16_t dataId = 0;
  std::uint16_t frameLength = 0;  // head, user name and padding
  std::uint16_t userNameLength = 0;
  std::string userName;
};

// The shared layer's generic minor as LDAP's own code; a code without a row passes unchanged.
std::uint32_t getLdapMinorStatus(std::uint32_t uMinor);

// The records of a property list until its bytes are used up. On failure the records decoded
// before the bad one come back with the failure, whose error says what was short.
QjgssStatus ldapIntNormalizeProps(QjgssLogger& logger, std::span<const std::uint8_t> abyProps,
                                  std::vector<ldapProperty>& aProps);

class ldapSecContext final : public gssp {
 public:
  ldapSecContext(QjgssLogger& logger, std::shared_ptr<mechanismInfo> pMechInfo);
  ~ldapSecContext() override;
  ldapSecContext(const ldapSecContext&) = delete;
  ldapSecContext& operator=(const ldapSecContext&) = delete;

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

  std::string String() const;

  std::shared_ptr<mechanismInfo> mechInfo;
  QjgssLogger& logger;
  confInteg cI;
  std::uint32_t peerCapabilities = 0;
  bool deleg = false;
  bool mutual = false;
  bool trans = false;
  std::uint8_t completionStatus = LDAP_CTX_NEW;
  std::vector<ldapProperty> userProperties;
  kvorCred ldapCred;  // principalName holds the user name and password

 private:
  GsspInitSecContextResult initialToken();
  GsspInitSecContextResult sendKeys(std::span<const std::uint8_t> abyIn);
  GsspInitSecContextResult userPropertiesStep(std::span<const std::uint8_t> abyIn);
  GsspInitSecContextResult step(QjgssStatus status, std::vector<std::uint8_t> abyOut = {},
                                bool bNeedTrailer = false) const;
  GsspInitSecContextResult fail(std::string_view sDebugLine, std::uint32_t uMinor,
                                const platform::Error& errCause = {}) const;
  std::uint32_t ldapIntClientReturns() const;
};

// The factory's constructor of an LDAP context.
NewSecContextResult newLdapSecContext(QjgssLogger& logger, const std::shared_ptr<mechanismInfo>& pMi);

}  // namespace kelvgss
