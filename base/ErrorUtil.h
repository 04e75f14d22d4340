// Error values of the driver: the text layouts of driver, database and security errors and of
// warnings, their calling-frame lines, chaining, and reading a code back out of a text.
//
// Every error text except a database warning ends with the calling-frame lines of the thread
// ("\n at function file:line", innermost first, see Log.h for how frames are recorded) and, for a
// cause with a non-empty text, "\nCaused by " and the cause's text. New errors never keep a
// reference to their cause; they keep only the identities callers test for (bad connection, end
// of data), see SpecialError.h.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace kelvorinsql {

using platform::Error;

// The log categories of the `log` connection parameter.
inline constexpr std::uint64_t LOG_TRACE = 1;
inline constexpr std::uint64_t LOG_DEBUG = 2;
inline constexpr std::uint64_t LOG_DUMP = 4;
inline constexpr std::uint64_t LOG_TIMING = 8;

// The codes this module issues itself.
inline constexpr std::int64_t ERROR_CONTEXT_CANCELED = 530;
inline constexpr std::int64_t ERROR_CONTEXT_TIMEOUT = 531;

// What the error builders and log routines read of a connection: its log mask, its session
// number and its text form. The connection derives from this; code that runs before a
// connection exists uses a detached source (log 0, session 0).
//
// The builders take the caller's source position (defaulted), so the caller's frame line names
// the exact statement that asked for the error.
class ErrorSource {
 public:
  using Loc = std::source_location;

  virtual ~ErrorSource() = default;
  virtual std::uint64_t logMask() const = 0;
  virtual std::uint64_t sessionNumber() const = 0;
  virtual std::string String() const = 0;

  bool hasTraceLog() const { return (logMask() & LOG_TRACE) != 0; }
  bool hasDebugLog() const { return (logMask() & LOG_DEBUG) != 0; }
  bool hasDumpLog() const { return (logMask() & LOG_DUMP) != 0; }
  bool hasTimingLog() const { return (logMask() & LOG_TIMING) != 0; }

  // The decimal number of the first "[Error " tag of the error's text; 0 when there is none.
  std::int64_t getErrorCode(const Error& err) const;
  // "[Version %v] [Session %v] [Kelvorin SQL Driver] [Error %v] %v", without the code tag for 0.
  Error makeDriverError(const Error& errCause, std::int64_t nErrorCode, std::string_view sMessage,
                        Loc loc = Loc::current()) const;
  // "[Version %v] [Session %v] [Kelvorin SQL Driver] [Warning %v] %v" with frame lines.
  std::string makeDriverWarning(std::uint16_t uWarningCode, std::string_view sMessage,
                                Loc loc = Loc::current()) const;
  // A driver error that also is the bad-connection identity.
  Error makeBadConnectionError(const Error& errCause, std::int64_t nErrorCode,
                               std::string_view sMessage, Loc loc = Loc::current()) const;
  // "[Version %v] [Session %v] [Kelvorin Database] [Error %v] %v".
  Error formatDatabaseError(const Error& errCause, std::uint16_t uCode, std::string_view sMessage,
                            Loc loc = Loc::current()) const;
  // "[Kelvorin Database] [Warning %v] %v", no frame lines.
  std::string formatDatabaseWarning(std::uint16_t uCode, std::string_view sMessage) const;
  // From a whole Failure (9) or Error (49) parcel, header included. A malformed parcel (body
  // shorter than 8 bytes, a length that runs past the bytes) gives a driver error with code 0
  // whose text names the failure.
  Error makeChainedDatabaseError(const Error& errCause, std::span<const std::uint8_t> abyParcel,
                                 Loc loc = Loc::current()) const;
  Error makeDatabaseError(std::span<const std::uint8_t> abyParcel, Loc loc = Loc::current()) const;
  // Driver error 531 for the deadline-passed context error, 530 for the cancelled one, none
  // otherwise.
  Error makeInterruptError(const Error& errContext, bool bAbortSent,
                           Loc loc = Loc::current()) const;
  // "[Version %v] [Session %v] [Kelvorin Security] [Error 0x%X/0x%X] %v" from the parts of a
  // security-layer status; the layer above supplies the minor code's text (empty for an unknown
  // code), since error values sit below the security layer.
  Error makeChainedSecurityError(std::uint32_t uMajor, std::uint32_t uMinor,
                                 std::string_view sMinorText, const Error& errCause,
                                 Loc loc = Loc::current()) const;
  // The recovery of an internal failure inside a public entry point: driver error 0 with the
  // text formatRecover(sPrefix, sFailure) and errKept as cause.
  Error makeRecoveredError(const Error& errKept, std::string_view sPrefix,
                           std::string_view sFailure, Loc loc = Loc::current()) const;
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

// The message with frame lines and, for a cause with a non-empty text, "\nCaused by " + cause;
// keeps the cause's special identities.
Error formatError(const Error& errCause, std::string sMessage,
                  std::source_location loc = std::source_location::current());
std::string formatStackTrace(std::string_view sCauseText, std::string_view sMessage,
                             std::source_location loc = std::source_location::current());
// "%v: %v" (prefix, failure) and the frame lines of the recovery point.
std::string formatRecover(std::string_view sPrefix, std::string_view sFailure,
                          std::source_location loc = std::source_location::current());
// first + "\n" + transition + second, keeping the identities of both; one side missing gives
// the other unchanged.
Error concatErrors(const Error& errFirst, std::string_view sTransition, const Error& errSecond);
inline constexpr std::string_view FOLLOWED_BY = "Followed by ";
inline constexpr std::string_view CAUSED_BY = "Caused by ";
// Every entry's text on its own line, each preceded by "Error %v of %v: " when there are more
// than one; keeps the identities of every entry.
Error enumerateErrors(const std::vector<Error>& aErrors);
// The first entry, made to carry the special identities of the later ones (see SpecialError.h).
Error preserveSpecialError(const std::vector<Error>& aErrors);
// The components on the calling thread's frame stack, outermost first, each once.
std::string simpleNemStack(std::string_view sSeparator);
// Whether the error's first text is the database's own error (as formatDatabaseError writes it):
// the database answered and refused, rather than a cancel, a time limit or a lost connection
// ending the wait.
bool answeredByDatabase(const Error& err);

// The process-wide driver version text ("20.0.50" unless a binding replaced it). Reads and the
// replacement are guarded by a lock, so a binding may replace it while other threads build
// error texts.
std::string versionNumber();
void setVersionNumber(std::string sVersion);
inline constexpr std::string_view DRIVER_VERSION = "20.0.50";

}  // namespace kelvorinsql
