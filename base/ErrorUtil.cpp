/*
 * Builds the driver's error and warning texts and joins several errors into one. Most builders
 * format a line of bracketed tags and hand it to formatError, which appends the thread's frame
 * lines and the cause's text and then carries over the special identities through
 * preserveSpecialError. Database parcels are decoded first, and one that does not parse is turned
 * into a driver error by makeRecoveredError. The version text is the only mutable state shared
 * between threads here, and it is read and replaced under one lock.
 */
#include "base/ErrorUtil.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/Log.h"
#include "base/SpecialError.h"

namespace kelvorinsql {

namespace {

std::mutex g_mutexVersionNumber;
std::string G_sVersionNumber(DRIVER_VERSION);

const RE2& regexErrorCode() {
  // Compiled once, on the first call, and then shared. The group captures only the digits, which
  // getErrorCode converts.
  static const RE2 re(R"(\[Error (\d+)\])");
  return re;
}

// Does no bounds check: the caller must have made sure that n + 1 is inside the span.
std::uint16_t readU16(std::span<const std::uint8_t> aby, std::size_t n) {
  return static_cast<std::uint16_t>((aby[n] << 8) | aby[n + 1]);
}

// The names of the two parcel flavors that carry a database error. Error values sit below the
// wire layer, so its full flavor table is out of reach here.
std::string_view errorParcelName(unsigned uFlavor) {
  switch (uFlavor) {
    case 9: return "PCLFAILURE";
    case 49: return "PCLERROR";
    default: return "unknown";
  }
}

}  // namespace

bool answeredByDatabase(const Error& err) {
  const std::string sText = err.Text();
  // Without a line break find gives npos, and substr then takes the whole text.
  const std::string_view sFirstLine = std::string_view(sText).substr(0, sText.find('\n'));
  // Only the first line counts, because a cause's text starts on a later line. A driver error that
  // was caused by a database error therefore gives false. The leading "] " is the end of the
  // session tag, so a database warning, which has no such tag before it, does not match either.
  return sFirstLine.find("] [Kelvorin Database] [Error ") != std::string_view::npos;
}

std::string versionNumber() {
  // The returned copy is made under the lock, so it stays intact when setVersionNumber replaces
  // the text right afterwards.
  std::lock_guard<std::mutex> lock(g_mutexVersionNumber);
  return G_sVersionNumber;
}

void setVersionNumber(std::string sVersion) {
  std::lock_guard<std::mutex> lock(g_mutexVersionNumber);
  G_sVersionNumber = std::move(sVersion);
}

// ---- Package-level builders -------------------------------------------------------------------

std::string formatStackTrace(std::string_view sCauseText, std::string_view sMessage,
                             std::source_location loc) {
  // Records the caller's position before frameLines reads the stack; its destructor takes the
  // entry back on return.
  CallSite site(loc);
  KV_FRAME();
  std::string s(sMessage);
  s.append(frameLines());
  // The cause's text comes after the new frame lines, so each message is followed directly by its
  // own frames.
  if (!sCauseText.empty()) {
    s.append("\n");
    s.append(CAUSED_BY);
    s.append(sCauseText);
  }
  return s;
}

Error formatError(const Error& errCause, std::string sMessage, std::source_location loc) {
  CallSite site(loc);
  KV_FRAME();
  Error err = Error::New(formatStackTrace(errCause.Text(), sMessage));
  // The new error goes first because its text is the one to keep; the cause only adds its
  // identities.
  return preserveSpecialError({err, errCause});
}

std::string formatRecover(std::string_view sPrefix, std::string_view sFailure,
                          std::source_location loc) {
  CallSite site(loc);
  KV_FRAME();
  std::string s = catV(sPrefix, ": ", sFailure);
  s.append(frameLines());
  return s;
}

Error concatErrors(const Error& errFirst, std::string_view sTransition, const Error& errSecond) {
  if (!errFirst) return errSecond;
  if (!errSecond) return errFirst;
  Error err = Error::New(catV(errFirst.Text(), "\n", sTransition, errSecond.Text()));
  return preserveSpecialError({err, errFirst, errSecond});
}

Error enumerateErrors(const std::vector<Error>& aErrors) {
  if (aErrors.empty()) return Error();
  std::string s;
  for (std::size_t i = 0; i < aErrors.size(); ++i) {
    if (i > 0) s.push_back('\n');
    // A single error stays without a number. With two entries the lines start with "Error 1 of 2:
    // " and "Error 2 of 2: ".
    if (aErrors.size() > 1) s.append(formatV("Error %v of %v: ", i + 1, aErrors.size()));
    s.append(aErrors[i].String());
  }
  std::vector<Error> aList;
  aList.reserve(aErrors.size() + 1);
  // The joined text must be the first entry, since that is the one preserveSpecialError returns
  // with the others' identities.
  aList.push_back(Error::New(std::move(s)));
  aList.insert(aList.end(), aErrors.begin(), aErrors.end());
  return preserveSpecialError(aList);
}

std::string simpleNemStack(std::string_view sSeparator) {
  std::vector<std::string> aComponents;  // outermost first
  for (const FrameRecord& f : currentFrames()) {
    if (f.pcFunction == nullptr) continue;
    std::string sComponent;
    std::string_view sFile = f.pcFile != nullptr ? std::string_view(f.pcFile) : "";
    // Code in a bridge directory is named by its source file; other code is named by the part of
    // the function name before the first "::", or by the whole name if there is none.
    if (sFile.find("/bridge/") != std::string_view::npos || sFile.starts_with("bridge/")) {
      sComponent = baseName(sFile);
    } else {
      std::string sName = qualifiedFunctionName(f.pcFunction);
      sComponent = sName.substr(0, sName.find("::"));
    }
    // Keeps at most the last two path parts: "a/b/c" has its last slashes at 3 and 1 and becomes
    // "b/c", while "b/c" stays whole. The test for nLast == 0 keeps nLast - 1 from wrapping round.
    if (std::size_t nLast = sComponent.rfind('/'); nLast != std::string::npos) {
      std::size_t nPrev = nLast == 0 ? std::string::npos : sComponent.rfind('/', nLast - 1);
      sComponent = sComponent.substr(nPrev == std::string::npos ? 0 : nPrev + 1);
    }
    if (sComponent.empty()) continue;
    // Frames arrive innermost first, so inserting at the front turns the order round. A component
    // that occurs twice keeps the place of its innermost frame: A, B, A read from the inside gives
    // B, A.
    if (std::find(aComponents.begin(), aComponents.end(), sComponent) == aComponents.end()) {
      aComponents.insert(aComponents.begin(), std::move(sComponent));
    }
  }
  std::string s;
  for (std::size_t i = 0; i < aComponents.size(); ++i) {
    if (i > 0) s.append(sSeparator);
    s.append(aComponents[i]);
  }
  return s;
}

// ---- Builders of the connection ---------------------------------------------------------------

std::int64_t ErrorSource::getErrorCode(const Error& err) const {
  std::string sText = err.String();
  re2::StringPiece sDigits;
  // sDigits points into sText, which must therefore live until the conversion is done. A security
  // tag such as [Error 0x1A/0x2] does not match, because its digits are not followed directly by
  // "]".
  if (!RE2::PartialMatch(sText, regexErrorCode(), &sDigits)) return 0;
  std::int64_t nCode = 0;
  auto r = std::from_chars(sDigits.data(), sDigits.data() + sDigits.size(), nCode);
  // A number too large for 64 bits ends here as 0, the same answer as for a text with no tag.
  if (r.ec != std::errc() || r.ptr != sDigits.data() + sDigits.size()) return 0;
  return nCode;
}

Error ErrorSource::makeDriverError(const Error& errCause, std::int64_t nErrorCode,
                                   std::string_view sMessage, Loc loc) const {
  CallSite site(loc);
  KV_TRACE_SCOPE(hasTraceLog(), "makeDriverError nErrorCode=", nErrorCode, " ", String());
  Error err;
  // Code 0 means that the driver has no number for this failure, so the text gets no tag that
  // getErrorCode could match.
  if (nErrorCode != 0) {
    err = formatError(errCause,
                      formatV("[Version %v] [Session %v] [Kelvorin SQL Driver] [Error %v] %v",
                              versionNumber(), sessionNumber(), nErrorCode, sMessage));
  } else {
    err = formatError(errCause, formatV("[Version %v] [Session %v] [Kelvorin SQL Driver] %v",
                                        versionNumber(), sessionNumber(), sMessage));
  }
  if (hasDebugLog()) debugLog(formatV("makeDriverError: %v %v", String(), err));
  return err;
}

std::string ErrorSource::makeDriverWarning(std::uint16_t uWarningCode, std::string_view sMessage,
                                           Loc loc) const {
  CallSite site(loc);
  KV_FRAME();
  // The empty cause text leaves out the "Caused by" part, so a warning ends with its frame lines.
  return formatStackTrace(
      "", formatV("[Version %v] [Session %v] [Kelvorin SQL Driver] [Warning %v] %v",
                  versionNumber(), sessionNumber(), uWarningCode, sMessage));
}

Error ErrorSource::makeBadConnectionError(const Error& errCause, std::int64_t nErrorCode,
                                          std::string_view sMessage, Loc loc) const {
  CallSite site(loc);
  Error err;
  KV_TRACE_ENTER_LEAVE(hasTraceLog(),
                       ("makeBadConnectionError ", String(), " nErrorCode=", nErrorCode),
                       ("makeBadConnectionError ", String(), " err=", err));
  // The driver error comes first and supplies the text; the second entry supplies only the
  // identity that callers test for.
  err = preserveSpecialError(
      {makeDriverError(errCause, nErrorCode, sMessage), platform::ErrBadConnection()});
  return Error(err);  // a copy: the leave line still reads err
}

Error ErrorSource::formatDatabaseError(const Error& errCause, std::uint16_t uCode,
                                       std::string_view sMessage, Loc loc) const {
  CallSite site(loc);
  KV_FRAME();
  return formatError(errCause,
                     formatV("[Version %v] [Session %v] [Kelvorin Database] [Error %v] %v",
                             versionNumber(), sessionNumber(), uCode, sMessage));
}

std::string ErrorSource::formatDatabaseWarning(std::uint16_t uCode,
                                               std::string_view sMessage) const {
  return formatV("[Kelvorin Database] [Warning %v] %v", uCode, sMessage);
}

Error ErrorSource::makeChainedDatabaseError(const Error& errCause,
                                            std::span<const std::uint8_t> abyParcel,
                                            Loc loc) const {
  CallSite site(loc);
  KV_TRACE_SCOPE(hasTraceLog(), "makeChainedDatabaseError ", String());
  // Every malformed case keeps errCause as its cause, so the earlier error is not lost with the
  // unreadable parcel.
  auto malformed = [&](std::string_view sWhy) {
    return makeRecoveredError(errCause, "Malformed database error parcel", sWhy);
  };
  if (abyParcel.size() < 4) {
    return malformed(formatV("parcel of %v bytes has no header", abyParcel.size()));
  }
  std::uint16_t uFlavor = readU16(abyParcel, 0);
  std::size_t nHeader = 4;
  std::size_t nLength = readU16(abyParcel, 2);
  // The high bit of the flavor selects the long header. The length is then the four bytes at
  // offset 4, and the two-byte length read above is dropped.
  if ((uFlavor & 0x8000) != 0) {
    if (abyParcel.size() < 8) {
      return malformed(formatV("parcel of %v bytes has no long header", abyParcel.size()));
    }
    nHeader = 8;
    nLength = (std::size_t{abyParcel[4]} << 24) | (std::size_t{abyParcel[5]} << 16) |
              (std::size_t{abyParcel[6]} << 8) | std::size_t{abyParcel[7]};
  }
  // With the bit cleared, 0x8031 becomes 49 and errorParcelName can recognize it.
  uFlavor &= 0x7FFF;
  // The length includes the header. A smaller value would make the subtraction for the body wrap
  // round, and a larger one would run past the bytes given; bytes after the stated length are
  // ignored.
  if (nLength < nHeader || nLength > abyParcel.size()) {
    return malformed(formatV("parcel length %v does not fit %v bytes", nLength, abyParcel.size()));
  }
  std::span<const std::uint8_t> abyBody = abyParcel.subspan(nHeader, nLength - nHeader);
  if (abyBody.size() < 8) {
    return malformed(formatV("parcel body of %v bytes is shorter than 8", abyBody.size()));
  }
  // In the body the code is at offset 4, the message length at 6 and the text at 8; the first four
  // bytes are not used. A body of 16 bytes thus holds at most 8 bytes of text.
  std::uint16_t uCode = readU16(abyBody, 4);
  std::size_t nMessageLength = readU16(abyBody, 6);
  if (8 + nMessageLength > abyBody.size()) {
    return malformed(formatV("message length %v runs past the parcel body of %v bytes",
                             nMessageLength, abyBody.size()));
  }
  std::string_view sMessage(reinterpret_cast<const char*>(abyBody.data()) + 8, nMessageLength);
  Error err = formatError(errCause,
                          formatV("[Version %v] [Session %v] [Kelvorin Database] [Error %v] %v",
                                  versionNumber(), sessionNumber(), uCode, sMessage));
  // The flavor matters only for this line: the body is decoded the same way whatever the flavor
  // is.
  if (hasDebugLog()) {
    debugLog(formatV("makeChainedDatabaseError: %v %v %v", String(), errorParcelName(uFlavor), err));
  }
  return err;
}

Error ErrorSource::makeDatabaseError(std::span<const std::uint8_t> abyParcel, Loc loc) const {
  CallSite site(loc);
  KV_FRAME();
  return makeChainedDatabaseError(Error(), abyParcel);
}

Error ErrorSource::makeInterruptError(const Error& errContext, bool bAbortSent, Loc loc) const {
  CallSite site(loc);
  KV_FRAME();
  // bAbortSent changes only the wording for an expired deadline; a cancelled context has a single
  // text.
  if (errContext.Is(platform::ErrorKind::DeadlineExceeded)) {
    return makeDriverError(
        errContext, ERROR_CONTEXT_TIMEOUT,
        bAbortSent ? "The context timeout expired while the SQL request was being executed, so an "
                     "Abort Request was sent to the Kelvorin Database."
                   : "The context timeout expired while the SQL request was being executed.");
  }
  if (errContext.Is(platform::ErrorKind::Canceled)) {
    return makeDriverError(
        errContext, ERROR_CONTEXT_CANCELED,
        "The context associated with this SQL request has been canceled by another thread.");
  }
  // Callers must expect no error here when the context ended for neither of the two reasons, or
  // has not ended.
  return Error();
}

Error ErrorSource::makeChainedSecurityError(std::uint32_t uMajor, std::uint32_t uMinor,
                                            std::string_view sMinorText, const Error& errCause,
                                            Loc loc) const {
  CallSite site(loc);
  KV_TRACE_SCOPE(hasTraceLog(), "makeChainedSecurityError ", String());
  if (sMinorText.empty()) sMinorText = "UNKNOWN MINORSTATUS CODE";
  return formatError(
      errCause, formatV("[Version %v] [Session %v] [Kelvorin Security] [Error 0x%X/0x%X] %v",
                        versionNumber(), sessionNumber(), uMajor, uMinor, sMinorText));
}

Error ErrorSource::makeRecoveredError(const Error& errKept, std::string_view sPrefix,
                                      std::string_view sFailure, Loc loc) const {
  CallSite site(loc);
  KV_FRAME();
  // formatRecover has already put frame lines into the message, and makeDriverError adds its own
  // after them.
  return makeDriverError(errKept, 0, formatRecover(sPrefix, sFailure));
}

}  // namespace kelvorinsql
