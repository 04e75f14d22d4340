// The interface of one mechanism's security context, and the result records of its steps (the
// facade hands the same records on to its callers).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kelvgss/Qjgss.h"

namespace kelvgss {

struct mechanismInfo;

// GSS-API credential usage.
inline constexpr int GSS_C_BOTH = 0;
inline constexpr int GSS_C_INITIATE = 1;
inline constexpr int GSS_C_ACCEPT = 2;

struct GsspAcquireCredResult {
  QjgssStatus status;
  std::uint32_t uTimeRec = 0;
};

// One step of a token exchange. With bNeedTrailer the caller appends the mechanism's trailer to
// abyOut (the first token of a context).
struct GsspInitSecContextResult {
  QjgssStatus status;
  std::uint32_t uRetFlags = 0;
  std::uint32_t uTimeRec = 0;
  bool bNeedTrailer = false;
  std::vector<std::uint8_t> abyOut;
};

struct GssWrapResult {
  QjgssStatus status;
  int nConfState = 0;
  std::vector<std::uint8_t> abyOut;
};

struct GssUnwrapResult {
  QjgssStatus status;
  int nConfState = 0;
  std::uint32_t uQopState = 0;
  std::vector<std::uint8_t> abyOut;
};

class gssp {
 public:
  virtual ~gssp() = default;

  virtual GsspAcquireCredResult gsspAcquireCred(std::string_view sUserLgnMechName, int nCredUsage,
                                                std::string_view sDesiredName) = 0;
  virtual QjgssStatus gsspConfigure() = 0;
  virtual QjgssStatus gsspDeleteContext() = 0;
  virtual mechanismInfo& gsspGetMechInfo() = 0;
  virtual GsspInitSecContextResult gsspInitSecContext(std::string_view sTargetName,
                                                      std::span<const std::uint8_t> abyIn) = 0;
  virtual bool gsspIsEstablished() = 0;
  virtual QjgssStatus gsspReleaseCred() = 0;
  virtual GssUnwrapResult gsspUnwrap(std::span<const std::uint8_t> abyIn) = 0;
  virtual GssWrapResult gsspWrap(int nConfReqFlag, std::uint32_t uQopReq,
                                 std::span<const std::uint8_t> abyIn) = 0;

  // The record of the mechanism that a negotiating context has selected; none for every other
  // context and before a selection.
  virtual const mechanismInfo* gsspSelectedMechInfo() const { return nullptr; }
};

}  // namespace kelvgss
