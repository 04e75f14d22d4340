// Error values of the driver: the text layouts of driver, database and security errors and of
// warnings, their calling-frame lines, chaining, and reading a code back out of a text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace kelvgss {
struct QjgssStatus;
}

namespace kelvorinsql {

using platform::Error;

// The log categories of the `log` connection parameter.
inline constexpr std::uint64_t LOG_TRACE = 1;
inline constexpr std::uint64_t LOG_DEBUG = 2;
inline constexpr std::uint64_t LOG_DUMP = 4;
inline constexpr std::uint64_t LOG_TIMING = 8;

// What the error builders and log routines read of a connection: its log mask, its session
// number and its text form. The connection derives from this; code that runs before a
// connection exists uses a detached source (log 0, session 0).
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::uint64_t logMask() const = 0;
  virtual std::uint64_t sessionNumber() const = 0;
  virtual std::string String() const = 0;

  bool hasTraceLog() const { return (logMask() & LOG_TRACE) != 0; }
  bool hasDebugLog() const { return (logMask() & LOG_DEBUG) != 0; }
  bool hasDumpLog() const { return (logMask() & LOG_DUMP) != 0; }
  bool hasTimingLog() const { return (logMask() & LOG_TIMING) != 0; }

  std::int64_t getErrorCode(const Error& err) const;
  Error makeDriverError(const Error& errCause, std::int64_t nErrorCode,
                        std::string_view sMessage) const;
  std::string makeDriverWarning(std::uint16_t uWarningCode, std::string_view sMessage) const;
  Error makeBadConnectionError(const Error& errCause, std::int64_t nErrorCode,
                               std::string_view sMessage) const;
  Error formatDatabaseError(const Error& errCause, std::uint16_t uCode,
                            std::string_view sMessage) const;
  std::string formatDatabaseWarning(std::uint16_t uCode, std::string_view sMessage) const;
  // From a whole Failure (9) or Error (49) parcel, header included.
  Error makeChainedDatabaseError(const Error& errCause, std::span<const std::uint8_t> abyParcel) const;
  Error makeDatabaseError(std::span<const std::uint8_t> abyParcel) const;
  Error makeInterruptError(const Error& errContext, bool bAbortSent) const;
  Error makeChainedSecurityError(const kelvgss::QjgssStatus& status) const;
};

// A source with no connection behind it: log mask as given, session 0.
class DetachedErrorSource final : public ErrorSource {
 public:
  explicit DetachedErrorSource(std::uint64_t uLog = 0) : m_uLog(uLog) {}
  std::uint64_t logMask() const override { return m_uLog; }
  std::uint64_t sessionNumber() const override { return 0; }
  std::string String() const override { return "<nil>"; }

 private:
  std::uint64_t m_uLog;
};

Error formatError(const Error& errCause, std::string sMessage);
std::string formatStackTrace(std::string_view sCauseText, std::string_view sMessage);
std::string formatRecover(std::string_view sPrefix, std::string_view sFailure);
Error concatErrors(const Error& errFirst, std::string_view sTransition, const Error& errSecond);
Error enumerateErrors(const std::vector<Error>& aErrors);
Error preserveSpecialError(const std::vector<Error>& aErrors);
std::string simpleNemStack(std::string_view sSeparator);

// The process-wide driver version text; a binding may replace it when it creates a connection.
std::string versionNumber();
void setVersionNumber(std::string sVersion);

}  // namespace kelvorinsql
