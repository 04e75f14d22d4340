// The security layer's shared interface types: the status every operation returns and the logger
// that the layer writes its lines through (the connection implements it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace kelvgss {

struct QjgssStatus {
  std::uint32_t Major = 0;  // 0 = success
  std::uint32_t Minor = 0;
  platform::Error Err;
};

class QjgssLogger {
 public:
  virtual ~QjgssLogger() = default;
  virtual void DebugLog(std::string_view sText) = 0;
  virtual bool HasDebugLog() const = 0;
  virtual bool HasTimingLog() const = 0;
  virtual bool HasTraceLog() const = 0;
  virtual void TimingLog(std::string_view sText) = 0;
  virtual void TraceLog(std::string_view sText) = 0;
};

// The security layer's version numbers; connection creation logs them.
inline constexpr std::uint8_t NemKelvGSSMajorVersion = 20;
inline constexpr std::uint8_t NemKelvGSSMinorVersion = 0;
inline constexpr std::uint8_t NemKelvGSSMaintVersion = 0;
inline constexpr std::uint8_t NemKelvGSSEfixVersion = 0;

// The text of a minor status from the process-wide table `gMinorStatusCodes`; empty when the
// code is not in the table.
std::string_view minorStatusText(std::uint32_t uMinor);

}  // namespace kelvgss
