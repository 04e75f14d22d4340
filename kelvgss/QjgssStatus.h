// Status codes of the security layer and their texts: the GSS-API major codes (RFC 2744 layout),
// the layer's own major codes, the two process-wide text tables, the formatting of a status, the
// layer's error value and the failure-report convention every operation of the layer follows.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "kelvgss/MinorStatusConst.h"
#include "kelvgss/Qjgss.h"
#include "base/Log.h"
#include "platform/Error.h"

namespace kelvgss {

// Major status layout.
inline constexpr std::uint32_t GSS_C_CALLING_ERROR_OFFSET = 24;
inline constexpr std::uint32_t GSS_C_ROUTINE_ERROR_OFFSET = 16;
inline constexpr std::uint32_t CALLING_ERROR_MASK = 0xFF000000;
inline constexpr std::uint32_t ROUTINE_ERROR_MASK = 0x00FF0000;
inline constexpr std::uint32_t SUPPLEMENTAL_BITS_MASK = 0x0000FFFF;
inline constexpr std::uint32_t GSS_ERROR_MASK = 0xFFFF0000;

inline constexpr std::uint32_t GSS_S_COMPLETE = 0x0;
inline constexpr std::uint32_t GSS_S_BAD_MECH = 0x10000;
inline constexpr std::uint32_t GSS_S_BAD_NAME = 0x20000;
inline constexpr std::uint32_t GSS_S_BAD_NAMETYPE = 0x30000;
inline constexpr std::uint32_t GSS_S_BAD_BINDINGS = 0x40000;
inline constexpr std::uint32_t GSS_S_BAD_STATUS = 0x50000;
inline constexpr std::uint32_t GSS_S_BAD_MIC = 0x60000;
inline constexpr std::uint32_t GSS_S_BAD_SIG = GSS_S_BAD_MIC;
inline constexpr std::uint32_t GSS_S_NO_CRED = 0x70000;
inline constexpr std::uint32_t GSS_S_NO_CONTEXT = 0x80000;
inline constexpr std::uint32_t GSS_S_DEFECTIVE_TOKEN = 0x90000;
inline constexpr std::uint32_t GSS_S_DEFECTIVE_CREDENTIAL = 0xA0000;
inline constexpr std::uint32_t GSS_S_CREDENTIALS_EXPIRED = 0xB0000;
inline constexpr std::uint32_t GSS_S_CONTEXT_EXPIRED = 0xC0000;
inline constexpr std::uint32_t GSS_S_FAILURE = 0xD0000;
inline constexpr std::uint32_t GSS_S_BAD_QOP = 0xE0000;
inline constexpr std::uint32_t GSS_S_UNAUTHORIZED = 0xF0000;
inline constexpr std::uint32_t GSS_S_UNAVAILABLE = 0x100000;
inline constexpr std::uint32_t GSS_S_DUPLICATE_ELEMENT = 0x110000;
inline constexpr std::uint32_t GSS_S_NAME_NOT_MN = 0x120000;
inline constexpr std::uint32_t GSS_S_CONTINUE = 0x130000;
inline constexpr std::uint32_t GSS_S_CALL_INACCESSIBLE_READ = 0x1000000;
inline constexpr std::uint32_t GSS_S_CALL_INACCESSIBLE_WRITE = 0x2000000;
inline constexpr std::uint32_t GSS_S_CALL_BAD_STRUCTURE = 0x3000000;
inline constexpr std::uint32_t GSS_S_CONTINUE_NEEDED = 0x1;
inline constexpr std::uint32_t GSS_S_DUPLICATE_TOKEN = 0x2;
inline constexpr std::uint32_t GSS_S_OLD_TOKEN = 0x4;
inline constexpr std::uint32_t GSS_S_UNSEQ_TOKEN = 0x8;
inline constexpr std::uint32_t GSS_S_GAP_TOKEN = 0x10;

// The layer's own major codes; they share the major field with the GSS-API codes.
inline constexpr std::uint32_t DEZUVAD_SUCCESS = 0;
inline constexpr std::uint32_t DEZUVAD_MEM_FAIL = 1200;
inline constexpr std::uint32_t DEZUVAD_BADPARM_FAIL = 1201;
inline constexpr std::uint32_t DEZUVAD_ENUMSECPKG_FAIL = 1205;
inline constexpr std::uint32_t DEZUVAD_SECPKGMATCH_FAIL = 1206;
inline constexpr std::uint32_t DEZUVAD_BADSEQ_FAIL = 1208;
inline constexpr std::uint32_t DEZUVAD_INITSECCNTXT_FAIL = 1209;
inline constexpr std::uint32_t DEZUVAD_COMPAUTHTKN_FAIL = 1210;
inline constexpr std::uint32_t DEZUVAD_FREEBUFCNTXT_FAIL = 1211;
inline constexpr std::uint32_t DEZUVAD_BADAUTHRESP_FAIL = 1212;
inline constexpr std::uint32_t KVOR_LOADSECDLL_FAIL = 1213;
inline constexpr std::uint32_t KVOR_PROCSECDLL_FAIL = 1214;
inline constexpr std::uint32_t DEZUVAD_MECHUNAVAILABLE = 1215;
inline constexpr std::uint32_t DEZUVAD_CHARSETNOTSUPP = 1216;

// One (code, text) pair of a status table.
struct StatusText {
  std::uint32_t uCode;
  std::string_view sText;
};

// `gMajorStatusCodes`: the 39 major texts, sorted by code. Read-only, shared without a lock.
std::span<const StatusText> majorStatusCodes();
// `gMinorStatusCodes`: every known minor code with its text, sorted by code.
std::span<const StatusText> minorStatusCodes();
// The text of a code in a sorted table; empty when the table has none.
std::string_view findStatusText(std::span<const StatusText> aTable, std::uint32_t uCode);
// The text of one major code (a single calling error, routine error or supplementary bit);
// empty when the table has none.
std::string_view majorStatusText(std::uint32_t uMajor);

std::string formatMajorStatusErrOnly(const QjgssStatus& status);
std::string formatMinorStatusErrOnly(const QjgssStatus& status);
// The major part, one blank, the minor part.
std::string formatQjgssStatusErrOnly(const QjgssStatus& status);
// "file:line " of the calling statement followed by formatQjgssStatusErrOnly.
std::string formatQjgssStatus(const QjgssStatus& status,
                              std::source_location loc = std::source_location::current());

// The layer's error value: the message, a line "\n at <function> <file>:<line>" for each frame
// of the calling thread (the calling statement first), and "\nCaused by " with the cause's whole text when there is a cause.
platform::Error qjgssError(const platform::Error& errCause, std::string_view sMessage,
                           std::source_location loc = std::source_location::current());

// The failure-report convention: with debug logging on, the major part of the status as one debug
// line; the status comes back with its error value built from the cause (or none) and the
// status text.
QjgssStatus qjgssFailure(QjgssLogger& logger, std::uint32_t uMajor, std::uint32_t uMinor,
                         const platform::Error& errCause = platform::Error(),
                         std::source_location loc = std::source_location::current());

// One operation of the layer: a calling frame for error values, and the trace lines
// "> enter <name>[ <object>]" now and "< leave ..." on every way out, each only when the logger
// has trace logging on.
class QjgssTraceScope {
 public:
  QjgssTraceScope(QjgssLogger& logger, std::string_view sOperation, std::string_view sObject = {},
                  std::source_location loc = std::source_location::current());
  ~QjgssTraceScope();
  QjgssTraceScope(const QjgssTraceScope&) = delete;
  QjgssTraceScope& operator=(const QjgssTraceScope&) = delete;

 private:
  kelvorinsql::CallFrame m_frame;
  QjgssLogger& m_logger;
  std::string m_sWhat;  // empty when tracing is off
};

// The "%p" form of an object's address, for the text forms of the layer's objects.
std::string pointerText(const void* p);

}  // namespace kelvgss
