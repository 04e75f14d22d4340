/*
 * Turns status codes into text and failures into error values. The formatting functions look codes
 * up in the sorted tables through findStatusText, and qjgssFailure combines their output with a
 * cause and the calling frames. QjgssTraceScope supplies such a frame for the length of an
 * operation and writes its trace lines.
 */
#include "kelvgss/QjgssStatus.h"

#include <algorithm>
#include <cstdio>

#include "base/Log.h"
#include "base/StringUtil.h"

namespace kelvgss {
namespace {

// The precision argument is needed because a view need not end in a null character. The result
// ends in a blank so that text can follow directly: 0xD0000 gives "majorStatus=851968 (0xD0000) ".
std::string decimalAndHex(std::string_view sLabel, std::uint32_t u) {
  char ach[64];
  std::snprintf(ach, sizeof ach, "%.*s=%u (0x%X) ", static_cast<int>(sLabel.size()), sLabel.data(),
                u, u);
  return ach;
}

}  // namespace

std::string_view findStatusText(std::span<const StatusText> aTable, std::uint32_t uCode) {
  auto it = std::lower_bound(aTable.begin(), aTable.end(), uCode,
                             [](const StatusText& e, std::uint32_t u) { return e.uCode < u; });
  // The search stops at the first code that is not smaller, which may be a different one. Looking
  // up 0x3 in the major table lands on 0x4, so the codes are compared again and the result is
  // empty.
  return it != aTable.end() && it->uCode == uCode ? it->sText : std::string_view();
}

std::string_view majorStatusText(std::uint32_t uMajor) {
  return findStatusText(majorStatusCodes(), uMajor);
}

// Splits the status into its calling error, routine error and supplementary bits and adds one
// bracket for each part found. 0xD0001 ends in "[Failure][Continue needed]".
std::string formatMajorStatusErrOnly(const QjgssStatus& status) {
  std::string s = decimalAndHex("majorStatus", status.Major);
  auto bracket = [&s](std::string_view sText, std::string_view sUnknown) {
    s += '[';
    s += sText.empty() ? sUnknown : sText;
    s += ']';
  };
  // A calling part of zero is skipped, as it would otherwise be looked up as code 0 and print
  // "Successful". The routine part is always printed, which gives a status of 0 its
  // "[Successful]".
  if (std::uint32_t uCalling = status.Major & CALLING_ERROR_MASK; uCalling != 0) {
    bracket(majorStatusText(uCalling), "UNKNOWN CALLING ERROR");
  }
  bracket(majorStatusText(status.Major & ROUTINE_ERROR_MASK), "UNKNOWN MAJORSTATUS ERROR");
  // Each of the sixteen low bits has its own table entry, the unused ones included, so the empty
  // fallback text does not show up.
  for (std::uint32_t uBit = 1; uBit <= 0x8000; uBit <<= 1) {
    if ((status.Major & uBit) != 0) bracket(majorStatusText(uBit), "");
  }
  return s;
}

// A code without a text stays "ERROR" whatever its severity nibble says. For known codes the test
// against 0x40000000 covers the 0x2 nibble as well as the small generic codes that have no nibble.
std::string formatMinorStatusErrOnly(const QjgssStatus& status) {
  std::string_view sText = minorStatusText(status.Minor);
  std::string_view sSeverity = "ERROR";
  if (sText.empty()) {
    sText = "UNKNOWN MINORSTATUS CODE";
  } else if (status.Minor < 0x40000000) {
    sSeverity = "SUCCESS";
  } else if ((status.Minor >> 28) == 0xA) {
    sSeverity = "WARNING";
  }
  std::string s = decimalAndHex("minorStatus", status.Minor);
  s += sSeverity;
  s += ": ";
  s += sText;
  return s;
}

std::string formatQjgssStatusErrOnly(const QjgssStatus& status) {
  return formatMajorStatusErrOnly(status) + " " + formatMinorStatusErrOnly(status);
}

std::string formatQjgssStatus(const QjgssStatus& status, std::source_location loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + " " +
         formatQjgssStatusErrOnly(status);
}

platform::Error qjgssError(const platform::Error& errCause, std::string_view sMessage,
                           std::source_location loc) {
  // Must exist before frameLines() runs and stay alive during it, so that the calling statement
  // heads the frame lines.
  kelvorinsql::CallSite site(loc);
  std::string s(sMessage);
  s += kelvorinsql::frameLines();
  if (errCause) {
    s += "\nCaused by ";
    s += errCause.Text();
  }
  return platform::Error::New(std::move(s));
}

QjgssStatus qjgssFailure(QjgssLogger& logger, std::uint32_t uMajor, std::uint32_t uMinor,
                         const platform::Error& errCause, std::source_location loc) {
  QjgssStatus status{uMajor, uMinor, {}};
  if (logger.HasDebugLog()) logger.DebugLog(formatMajorStatusErrOnly(status));
  // Passes loc on explicitly; the default argument would name this line instead of the place that
  // reported the failure. The error text holds both the major and minor parts, while the debug
  // line above has the major part only.
  status.Err = qjgssError(errCause, formatQjgssStatusErrOnly(status), loc);
  return status;
}

QjgssTraceScope::QjgssTraceScope(QjgssLogger& logger, std::string_view sOperation,
                                 std::string_view sObject, std::source_location loc)
    : m_frame(loc), m_logger(logger) {
  // The frame member is already set up at this point, so error values get their frame even when
  // tracing is off. Only the text is skipped.
  if (!m_logger.HasTraceLog()) return;
  m_sWhat = sOperation;
  if (!sObject.empty()) {
    m_sWhat += ' ';
    m_sWhat += sObject;
  }
  m_logger.TraceLog("> enter " + m_sWhat);
}

QjgssTraceScope::~QjgssTraceScope() {
  // Tests the stored text and not the logger, so an operation that logged its entry also logs its
  // exit if tracing is switched off in between.
  if (!m_sWhat.empty()) m_logger.TraceLog("< leave " + m_sWhat);
}

std::string pointerText(const void* p) {
  std::string s;
  kelvorinsql::appendPointerV(s, p);
  return s;
}

}  // namespace kelvgss
