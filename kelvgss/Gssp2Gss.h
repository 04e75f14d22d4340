// KRB5: Kerberos V5 through the system GSS-API library, which is opened at run time once per
// process. Every token carries a 16-byte header of this mechanism in front of the library's token;
// after the Kerberos exchange the server may ask for the extra logon data (user, profile), which
// the client then sends protected by the library's wrap. Message bodies are protected by the
// library's wrap and unwrap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvgss/Gssp.h"
#include "kelvgss/Gssp2GssUtil.h"
#include "kelvgss/KvorUtil.h"
#include "kelvgss/Mechanism.h"
#include "kelvgss/Qjgss.h"

namespace kelvgss {

// Context states.
inline constexpr std::uint8_t GSS_CTX_NEW = 0;
inline constexpr std::uint8_t GSS_CTX_SETUP_PARTIAL = 1;
inline constexpr std::uint8_t GSS_CTX_SETUP_COMPLETE = 4;

// The places where the system library is looked for when QJGSS_KRB5_KRB5LIB names none that opens,
// in order.
std::span<const char* const> krb5LibDefaultPaths();

// Opens the system library once per process and fills the function pointers; sObject names the
// context in debug lines. A library found by path gives a success with a note; the process's
// global symbol table serves only when it holds all nine functions. When nothing serves, the
// configure fails and the next one tries again.
QjgssStatus gssLoadLibrary(QjgssLogger& logger, std::string_view sObject,
                           std::span<const char* const> apcDefaultPaths);

class gssSecContext final : public gssp {
 public:
  gssSecContext(QjgssLogger& logger, std::shared_ptr<mechanismInfo> pMechInfo);
  // Releases a context and a credential that no release step has ended.
  ~gssSecContext() override;
  gssSecContext(const gssSecContext&) = delete;
  gssSecContext& operator=(const gssSecContext&) = delete;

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
  std::uint8_t completionStatus = GSS_CTX_NEW;
  std::string extraLogdata;
  std::unique_ptr<qjgssCredId> gssCred;
  std::unique_ptr<qjgssCtxId> gssCtx;
  // The library has reported the Kerberos exchange complete (and so has checked the server's
  // reply): only then does the server's confirmation complete the context.
  bool bLibraryComplete = false;

 private:
  GsspInitSecContextResult fail(std::uint32_t uMajor, std::uint32_t uMinor,
                                const platform::Error& errCause = {}, bool bNeedTrailer = false);
};

// The factory's constructor of a KRB5 context.
NewSecContextResult newGssSecContext(QjgssLogger& logger, const std::shared_ptr<mechanismInfo>& pMi);

}  // namespace kelvgss
