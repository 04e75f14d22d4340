// Log lines on standard output: "%v [%v] %v-%v %v:%v %v" (local time, task name, product word,
// category, source base name and line, text), and the hex-dump block that follows a dump line.
// Callers test the category bit first so that nothing is formatted when it is clear.
//
// Calling frames. C++ gives no portable way to walk the caller's stack with function names, so
// the driver keeps its own: every traced function starts with one of the scope guards below,
// which pushes {function, file, line} on a thread-local stack (64 levels are kept; deeper levels
// still nest correctly but only the innermost 64 are remembered) and pops it on every way out.
// Error texts list these frames ("\n at function file:line", innermost first), and the client
// attributes name the components found on it.
//
//   KV_FRAME();
//       Records the frame only; writes nothing.
//   KV_TRACE_SCOPE(bTrace, pieces...);
//       Records the frame and, when bTrace is true, writes the TRACE line "> enter " + pieces at
//       once and "< leave " + pieces on every way out (returns and exceptions alike). The pieces
//       are joined by catV and evaluated only when bTrace is true, again at the leave line, so
//       the leave line shows their values at that time.
//   KV_TRACE_ENTER_LEAVE(bTrace, (enter pieces...), (leave pieces...));
//       The same with a different text for the leave line (for example with a result). The leave
//       pieces are captured by reference: name only variables that outlive the guard (declare
//       them before it) and that are not moved from by the return statement.
//   The product word of these lines is the driver's; the bridge and the security layer use
//   KV_TRACE_SCOPE_AS / KV_TRACE_ENTER_LEAVE_AS with their own word first.
//
// The frame's line is the guard's line. Error builders also take the caller's position and show
// it as the caller's line, so the frame that asked for an error always names the exact line.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/StringUtil.h"

namespace kelvorinsql {

inline constexpr std::string_view PRODUCT_DRIVER = "ZEVEDO";
inline constexpr std::string_view PRODUCT_SECURITY = "KELVGSS";
inline constexpr std::string_view PRODUCT_BRIDGE = "ZUROZOV";

// Writes one line unconditionally, with the position of the statement that logs.
void logMsg(std::string_view sProduct, std::string_view sCategory, std::string_view sText,
            const std::source_location& loc);

void traceLog(std::string_view sText, std::source_location loc = std::source_location::current());
void debugLog(std::string_view sText, std::source_location loc = std::source_location::current());
void timingLog(std::string_view sText, std::source_location loc = std::source_location::current());
void debugLogHexDump(std::string_view sTitle, std::span<const std::uint8_t> abyData,
                     std::source_location loc = std::source_location::current());
void dumpLogHexDump(std::string_view sTitle, std::span<const std::uint8_t> abyData,
                    std::source_location loc = std::source_location::current());

// The hex-dump block of some bytes (empty for no bytes).
std::string hexDump(std::span<const std::uint8_t> abyData);
// Writes a text to standard output with one write (used for the hex-dump block).
void writeStdout(std::string_view s);

// The calling task's name: a fixed word, a blank and a process-unique number.
std::string TaskName();

// The time field of a log line: "2006-01-02.15:04:05.000" in local time.
std::string formatLogTime(const std::tm& tm, int nMillis);
std::string currentLogTime();

// ---- Secrets ---------------------------------------------------------------------------------
// The one mask shown in place of every secret in log lines, dumps and error texts.
inline constexpr std::string_view SECRET_MASK = "********";

// A secret value as it may be shown: the mask, or empty for an empty value.
std::string_view maskSecret(std::string_view sSecret);
// A URL (or "user:password@host..." text) with the password of its user information masked; the
// rest is unchanged. Text without a password comes back unchanged.
std::string maskURLPassword(std::string_view sURL);
// Whether a connection-parameter key names a secret: whether the parameter parser would store its
// value in a secret field (keys matched as it matches them, paramKeyFoldEquals).
bool isSecretParamKey(std::string_view sKey);
// The connection-parameter JSON text with every secret value masked and passwords inside proxy
// URLs masked. Text that is not a JSON object is shown as the mask alone, since where its secrets
// are cannot be told.
std::string maskConnectParams(std::string_view sJSON);
// A copy of bytes with [nBegin, nEnd) replaced by '*' bytes, for dumps of credential-carrying data.
std::vector<std::uint8_t> maskByteRange(std::span<const std::uint8_t> aby, std::size_t nBegin,
                                        std::size_t nEnd);

// ---- Calling frames --------------------------------------------------------------------------

struct FrameRecord {
  const char* pcFunction;  // source_location::function_name(): the signature as the compiler writes it
  const char* pcFile;
  std::uint32_t uLine;
};

// The frames of the calling thread, innermost first (at most 64).
std::vector<FrameRecord> currentFrames();
// "\n at %v %v:%v" for every frame of the calling thread, innermost first.
std::string frameLines();
// The qualified function name from a compiler signature ("ns::Class::method").
std::string qualifiedFunctionName(std::string_view sSignature);
// The base name of a source path.
std::string_view baseName(std::string_view sPath);

namespace detail {
constexpr std::size_t MAX_FRAMES = 64;
// A ring of the innermost frames; nDepth counts every level, recorded or not. Plain data, so
// that a frame costs a few stores and no thread-local wrapper call (entry points and row reads
// record one each).
struct FrameStack {
  FrameRecord a[MAX_FRAMES];
  std::size_t nDepth;
};
extern constinit thread_local FrameStack t_frames;
}  // namespace detail

class CallFrame {
 public:
  explicit CallFrame(std::source_location loc = std::source_location::current()) noexcept {
    detail::FrameStack& fs = detail::t_frames;
    FrameRecord& slot = fs.a[fs.nDepth % detail::MAX_FRAMES];
    // Below the ring's size the slot holds no outer frame, so there is nothing to keep.
    if (fs.nDepth >= detail::MAX_FRAMES) m_saved = slot;
    slot = FrameRecord{loc.function_name(), loc.file_name(), loc.line()};
    ++fs.nDepth;
  }
  ~CallFrame() {
    detail::FrameStack& fs = detail::t_frames;
    --fs.nDepth;
    if (fs.nDepth >= detail::MAX_FRAMES) fs.a[fs.nDepth % detail::MAX_FRAMES] = m_saved;
  }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

 private:
  FrameRecord m_saved;  // the ring slot this frame overwrote, restored on the way out
};

// Shows a caller's exact position: when the innermost frame is that function, its line is set
// to the position for the guard's lifetime; otherwise a frame for the position is pushed.
class CallSite {
 public:
  explicit CallSite(const std::source_location& loc) noexcept;
  ~CallSite();
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

 private:
  bool m_bPushed = false;
  std::uint32_t m_uOldLine = 0;
  FrameRecord m_saved{};
};

template <class FEnter, class FLeave>
class TraceScope {
 public:
  TraceScope(std::string_view sProduct, bool bTrace, FEnter fEnter, FLeave fLeave,
             std::source_location loc = std::source_location::current())
      : m_frame(loc), m_sProduct(sProduct), m_bTrace(bTrace), m_fLeave(fLeave), m_loc(loc) {
    if (m_bTrace) logMsg(m_sProduct, "TRACE", "> enter " + fEnter(), m_loc);
  }
  ~TraceScope() {
    if (m_bTrace) logMsg(m_sProduct, "TRACE", "< leave " + m_fLeave(), m_loc);
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  CallFrame m_frame;
  std::string_view m_sProduct;
  bool m_bTrace;
  FLeave m_fLeave;
  std::source_location m_loc;
};

#define KV_CAT_INNER_(a, b) a##b
#define KV_CAT_(a, b) KV_CAT_INNER_(a, b)

#define KV_FRAME() ::kelvorinsql::CallFrame KV_CAT_(kvFrame_, __LINE__) {}

#define KV_TRACE_SCOPE_AS(sProduct, bTrace, ...)                                          \
  auto KV_CAT_(kvTraceText_, __LINE__) = [&]() -> std::string {                           \
    return ::kelvorinsql::catV(__VA_ARGS__);                                              \
  };                                                                                      \
  ::kelvorinsql::TraceScope KV_CAT_(kvTrace_, __LINE__) {                                 \
    (sProduct), (bTrace), KV_CAT_(kvTraceText_, __LINE__), KV_CAT_(kvTraceText_, __LINE__) \
  }

#define KV_TRACE_ENTER_LEAVE_AS(sProduct, bTrace, ENTER, LEAVE)                                    \
  ::kelvorinsql::TraceScope KV_CAT_(kvTrace_, __LINE__) {                                          \
    (sProduct), (bTrace), [&]() -> std::string { return ::kelvorinsql::catV ENTER; },              \
        [&]() -> std::string { return ::kelvorinsql::catV LEAVE; }                                 \
  }

#define KV_TRACE_SCOPE(bTrace, ...) \
  KV_TRACE_SCOPE_AS(::kelvorinsql::PRODUCT_DRIVER, bTrace, __VA_ARGS__)
#define KV_TRACE_ENTER_LEAVE(bTrace, ENTER, LEAVE) \
  KV_TRACE_ENTER_LEAVE_AS(::kelvorinsql::PRODUCT_DRIVER, bTrace, ENTER, LEAVE)

}  // namespace kelvorinsql
