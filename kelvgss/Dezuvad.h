// The security facade: the one door of a connection into the security layer. It keeps the
// mechanisms both sides support, picks the logon mechanism's record, makes its security context,
// acquires the credential and forwards every later step (token exchange, wrap, unwrap, release)
// to that context. It has no task and no lock of its own; one caller uses it at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvgss/Gssp.h"
#include "kelvgss/Mechanism.h"
#include "kelvgss/Qjgss.h"
#include "platform/Error.h"

namespace kelvgss {

// ---- The AuthMech parcel (flavor 167): one mechanism that the server offers -------------------

inline constexpr std::uint16_t PCLAUTHMECH = 167;
inline constexpr std::size_t AUTH_MECH_PROPERTY_LENGTH = 12;
inline constexpr std::uint16_t MECHANISMPROPERTIES_DEFAULTMECHANISM_VALUE = 16;
inline constexpr std::uint16_t MECHANISMPROPERTIES_DEFAULTNEGOTIATINGMECHANISM_VALUE = 112;
inline constexpr std::uint16_t MECHANISMPROPERTIES_DHCIBYPASS_VALUE = 129;

struct authMechProperty {
  std::uint16_t PropDataId = 0;
  std::uint16_t PropLength = 0;  // the whole record, these 12 bytes included
  std::uint32_t PropDataType = 0;
  std::uint32_t PropValue = 0;
};

struct AuthMechParcel {
  bool bAuthMech = false;  // false: a parcel of another flavor, which the facade ignores
  std::uint32_t uConfigExtension = 0;  // 1: property records follow the identifier
  std::span<const std::uint8_t> abyMechOid;  // the identifier's DER contents
  // Bytes of the parcel that follow the identifier by its length field; negative when the fixed
  // fields already ran beyond that length.
  int nRemaining = 0;
  std::span<const std::uint8_t> abyAfterOid;  // the input from behind the identifier to its end
};

// Reads the fixed fields of an AuthMech parcel that starts at its header and may run on to the
// end of the message. The error text says which field is missing.
platform::Result<AuthMechParcel> readAuthMechParcel(std::span<const std::uint8_t> abyInput);
// Reads the property records of a parcel until its remaining count is used up.
platform::Result<std::vector<authMechProperty>> readAuthMechProperties(const AuthMechParcel& parcel);

// ---- The facade ---------------------------------------------------------------------------

// Character-set codes of GssSetMechCharSet.
inline constexpr std::uint8_t DEZUVAD_CS_RAWDATA_CODE = 0;
inline constexpr std::uint8_t DEZUVAD_CS_UTF16_CODE = 190;
inline constexpr std::uint8_t DEZUVAD_CS_UTF8_CODE = 191;

// The longest logon data in bytes that GssSetUserMechInfo accepts.
inline constexpr std::size_t MAX_LOGMECH_DATA_LEN = 65535;

struct GssCallResult {
  QjgssStatus status;  // Major 0: complete; 1: send abyOut and call again with the answer
  std::vector<std::uint8_t> abyOut;
};

struct GssInitResult {
  QjgssStatus status;
  std::uint32_t uMaxTokenSize = 0;
};

struct GssMechNameResult {
  QjgssStatus status;
  std::string sMechName;
};

class Dezuvad {
 public:
  virtual ~Dezuvad() = default;

  // "default=<server default mechanism> mechs=<common mechanisms>", for a debug line.
  virtual std::string FormatAvailableMechs() = 0;
  // Adds the parcel's mechanism to the common mechanisms when the client knows it, and applies
  // its properties. Parcels of another flavor and unknown mechanisms are ignored.
  virtual QjgssStatus GssAppendCommonMechsList(std::span<const std::uint8_t> abyAuthMechParcel,
                                               bool bTLSSocket) = 0;
  // One step of the context's token exchange (abyIn empty on the first call).
  virtual GssCallResult GssCall(std::span<const std::uint8_t> abyIn) = 0;
  // Whether the mechanism in use makes the credential from the logon, so that the connect
  // request leaves user and password out.
  virtual bool GssGenCredFromLogon() = 0;
  // The logon mechanism name exactly as GssSetUserMechInfo stored it.
  virtual GssMechNameResult GssGetActualMechName() = 0;
  // Prepares a logon: picks the record, makes the context, configures it, acquires the credential.
  // bTLSSocket tells whether the logon runs over TLS: only then may a mechanism skip its key
  // exchange, whatever the offers said.
  virtual GssInitResult GssInit(std::string_view sQJPid, std::string_view sUserName,
                                std::string_view sPassword, bool bTLSSocket) = 0;
  virtual QjgssStatus GssSetGtwNegomechLevel(std::uint32_t uGtwNegomechLevel) = 0;
  virtual QjgssStatus GssSetMechCharSet(std::uint8_t uMechCharSetCode) = 0;
  virtual QjgssStatus GssSetUserMechInfo(std::string_view sUserLgnMechName,
                                         std::string_view sUserLgnData) = 0;
  // Deletes the context and releases the credential; the status is that of the release.
  virtual QjgssStatus GssTerm() = 0;
  virtual GssUnwrapResult GssUnwrap(std::span<const std::uint8_t> abyIn) = 0;
  virtual GssWrapResult GssWrap(int nConfReqFlag, std::uint32_t uQopReq,
                                std::span<const std::uint8_t> abyIn) = 0;
};

// Makes the security context of a record; newSecContext unless a caller supplies its own.
using SecContextFactory =
    std::function<NewSecContextResult(QjgssLogger&, const std::shared_ptr<mechanismInfo>&)>;

class dezuvadSecurity final : public Dezuvad {
 public:
  dezuvadSecurity(QjgssLogger& logger, std::string_view sDesiredCharSet,
                  std::uint32_t uDesiredServicesMask, MechanismInfoMap allMechs,
                  MechanismInfoMap commonMechs, SecContextFactory factory = newSecContext);
  ~dezuvadSecurity() override;

  std::string FormatAvailableMechs() override;
  QjgssStatus GssAppendCommonMechsList(std::span<const std::uint8_t> abyAuthMechParcel,
                                       bool bTLSSocket) override;
  GssCallResult GssCall(std::span<const std::uint8_t> abyIn) override;
  bool GssGenCredFromLogon() override;
  GssMechNameResult GssGetActualMechName() override;
  GssInitResult GssInit(std::string_view sQJPid, std::string_view sUserName,
                        std::string_view sPassword, bool bTLSSocket) override;
  QjgssStatus GssSetGtwNegomechLevel(std::uint32_t uGtwNegomechLevel) override;
  QjgssStatus GssSetMechCharSet(std::uint8_t uMechCharSetCode) override;
  QjgssStatus GssSetUserMechInfo(std::string_view sUserLgnMechName,
                                 std::string_view sUserLgnData) override;
  QjgssStatus GssTerm() override;
  GssUnwrapResult GssUnwrap(std::span<const std::uint8_t> abyIn) override;
  GssWrapResult GssWrap(int nConfReqFlag, std::uint32_t uQopReq,
                        std::span<const std::uint8_t> abyIn) override;

  // "dezuvadSecurity:<address>", the text form in trace lines.
  std::string String() const;

  // Read access to the facade's state.
  const MechanismInfoMap& allMechs() const { return m_allMechs; }
  const MechanismInfoMap& commonMechs() const { return m_commonMechs; }
  const std::string& serverDefaultMechName() const { return m_sServerDefaultMechName; }
  const std::string& serverDefaultNegoMechName() const { return m_sServerDefaultNegoMechName; }
  const std::string& desiredCharSet() const { return m_sDesiredCharSet; }
  std::uint32_t desiredServicesMask() const { return m_uDesiredServicesMask; }
  std::uint32_t gtwNegomechLevel() const { return m_uGtwNegomechLevel; }
  const std::string& targetName() const { return m_sTargetName; }
  bool hasSecContext() const { return m_pSecContext != nullptr; }

 private:
  QjgssStatus qjgssConfigure();
  GssCallResult qjgssInitSecContext(std::span<const std::uint8_t> abyIn);
  GsspAcquireCredResult qjgssAcquireCred(std::string_view sDesiredName);
  QjgssStatus qjgssRelease();
  QjgssStatus invalidContext();
  void debug(std::string_view sText);

  QjgssLogger& m_logger;
  std::unique_ptr<gssp> m_pSecContext;
  std::string m_sTargetName;
  MechanismInfoMap m_allMechs;     // keyed by dotted identifier
  MechanismInfoMap m_commonMechs;  // keyed by mechanism name
  std::string m_sServerDefaultMechName;
  std::string m_sServerDefaultNegoMechName;
  std::string m_sDesiredCharSet;
  std::uint32_t m_uDesiredServicesMask;
  std::uint32_t m_uGtwNegomechLevel = 0;
  std::string m_sUserLgnMechName;
  std::string m_sUserLgnData;
  SecContextFactory m_factory;
  bool m_bContextReleased = false;  // GssTerm has run on the current context
};

// The facade as a new connection holds it: the connection as logger, raw mechanism data as the
// character set, every service bit in the mask, a fresh set of mechanism records and no common
// mechanisms yet.
std::unique_ptr<dezuvadSecurity> newDezuvadSecurity(QjgssLogger& logger);

// The desired name of a direct sign-on: user, "@@" and the escaped password (the pair in double
// quotes when either came quoted), then one blank and the logon data when there is any. Empty
// when the user or the password is empty.
std::string getSPN(std::string_view sUserName, std::string_view sPassword, std::string_view sLogData);

}  // namespace kelvgss
