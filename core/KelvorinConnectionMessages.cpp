// The connection's messages: building them with its session number, nonces and request numbers,
// and reading the parcels with which the server reports an outcome.
#include "core/KelvorinConnection.h"

#include <algorithm>

#include "base/Log.h"
#include "base/StringUtil.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;

namespace {

// Error number given to a statement whose Statement Status parcel carries a non-zero status byte.
constexpr std::int64_t ERROR_STATEMENT_STATUS = 549;

// The cooked flavor and the body of the parcel at the front of the view, or the failure.
struct Parcel {
  std::uint16_t uFlavor = 0;
  // A view into the caller's bytes, not a copy, so it is valid only while the parcel passed to
  // splitParcel stays alive.
  ByteSpan abyBody;
};

// The body is cut to the parcel's own length first, so bytes of later parcels in the same message
// are never read as part of this one. The header is dereferenced without a test of its own; this
// relies on the body check having succeeded. sWhat only names the parcel in the failure text.
Result<Parcel> splitParcel(ByteSpan abyParcel, std::string_view sWhat) {
  auto body = constrainedParcelBody(abyParcel);
  if (!body) return internalFailure("malformed " + std::string(sWhat) + ": " + body.err().Text());
  return Parcel{readParcelHeader(abyParcel)->uFlavor, *body};
}

// The fields of a Failure, Error or statement-error body: statement number at 0, code at 4,
// message length at 6 and the message from 8.
Result<ErrorParcelDetails> readErrorBody(ByteSpan abyBody, std::string_view sWhat) {
  // The reads are not checked one by one; the single r.ok() after the last of them decides. No
  // field may be acted on before that check.
  ByteReader r(abyBody);
  ErrorParcelDetails details;
  details.uStatementNumber = r.consumeShort();
  // Steps over the two bytes at offset 2. Without this the code would be taken from there and the
  // message length from the code.
  r.skipShort();
  details.uErrorCode = r.consumeShort();
  details.sErrorMsg = r.consumeVarcharUTF8();
  if (!r.ok()) return r.err(sWhat);
  return details;
}

}  // namespace

// Replaces the two "next value" markers by freshly issued numbers, then has the free makeMessage
// lay out the bytes. The parameters themselves are overwritten, so the closing trace line shows
// the request number really sent. Any other value is used as given and leaves its counter alone.
std::vector<std::uint8_t> kelvorinConnection::makeMessage(std::uint8_t uMessageClass,
                                                          std::uint8_t uMessageKind,
                                                          std::uint64_t uCryptoNonce,
                                                          std::uint32_t uRequestNumber,
                                                          const ParcelList& aabyParcels) {
  std::size_t nLength = 0;
  KV_TRACE_ENTER_LEAVE(
      hasTraceLog(),
      ("makeMessage ", *this, " ", messageKindName(uMessageKind), " ",
       messageClassName(uMessageClass)),
      ("makeMessage ", *this, " req=", uRequestNumber, " ", messageKindName(uMessageKind), " ",
       messageClassName(uMessageClass), " len=", nLength));
  // fetch_add returns the value before the increment, so 1 is added to get the number just issued:
  // with the counter at 0 the message carries 1 and the field holds 1. Concurrent callers
  // therefore get different nonces.
  if (uCryptoNonce == NEXT_NONCE) uCryptoNonce = m_uCryptoNonce.fetch_add(1) + 1;
  // Passing an explicit number lets a message refer to an earlier request, as the Abort does; the
  // counter then still names the last request issued.
  if (uRequestNumber == NEXT_REQUEST_NUMBER) {
    uRequestNumber = m_uCurrentRequestNumber.fetch_add(1) + 1;
  }
  // The namespace qualifier is needed: a plain makeMessage here would find this member function
  // instead of the free one.
  std::vector<std::uint8_t> abyMessage =
      kelvorinsql::makeMessage(uMessageClass, uMessageKind, m_uSessionNumber, uCryptoNonce,
                               uRequestNumber, SESSION_CHARSET_CODE, aabyParcels);
  nLength = abyMessage.size();
  return abyMessage;
}

// Only fixes the message class. Nonce and request number are passed on untouched, so the "next
// value" markers are resolved once, in makeMessage.
std::vector<std::uint8_t> kelvorinConnection::makeRequestMessage(std::uint8_t uMessageKind,
                                                                 std::uint64_t uCryptoNonce,
                                                                 std::uint32_t uRequestNumber,
                                                                 const ParcelList& aabyParcels) {
  return makeMessage(MESSAGE_CLASS_REQUEST, uMessageKind, uCryptoNonce, uRequestNumber,
                     aabyParcels);
}

std::vector<std::uint8_t> kelvorinConnection::makeResponseMessage(std::uint8_t uMessageKind,
                                                                  std::uint64_t uCryptoNonce,
                                                                  std::uint32_t uRequestNumber,
                                                                  const ParcelList& aabyParcels) {
  return makeMessage(MESSAGE_CLASS_RESPONSE, uMessageKind, uCryptoNonce, uRequestNumber,
                     aabyParcels);
}

std::vector<std::uint8_t> kelvorinConnection::makeAsynchronousAbortMessage(bool bUseUCAbort,
                                                                          std::uint32_t uRequestNumber) {
  // The parcel has an empty body; its flavor alone tells the two sorts of abort apart. The request
  // to end is named by the message header.
  Bytes abyParcel = makeParcelEx(false, bUseUCAbort ? PCLUCABORT : PCLABORT, {});
  // The nonce is new but the request number is reused. If 9 was issued last and request 7 is
  // aborted, the message carries 7 and the counter stays at 9.
  return makeRequestMessage(MESSAGE_KIND_ABORT, NEXT_NONCE, uRequestNumber, {abyParcel});
}

// Builds the Abort, notes the request as aborted, runs one ordinary exchange and then reads the
// outcome from the message that came back. The order matters: the request has to be noted before
// the exchange, so that its stray messages are already recognised as leftovers.
kelvorinConnection::AbortOutcome kelvorinConnection::executeAsynchronousAbort(bool bUseUCAbort, std::uint32_t uRequestNumber) {
  KV_TRACE_ENTER_LEAVE(hasTraceLog(),
                       ("executeAsynchronousAbort ", String(), " bUseUCAbort=", bUseUCAbort),
                       ("executeAsynchronousAbort ", String()));
  AbortOutcome outcome;
  // A server that never answers the Abort must not hold the cancelled call.
  std::chrono::steady_clock::duration limit = unansweredExchangeLimit();
  // The nearer limit wins: with 30 seconds allowed and a deadline 4 seconds away, the Abort gets
  // about 4. The limit is declared as a steady_clock duration because std::min needs both
  // arguments to be of the same type.
  if (m_abortDeadline) limit = std::min(limit, *m_abortDeadline - std::chrono::steady_clock::now());
  // Starts from the background context, not from the interrupted call's: that one may have ended
  // already, and an exchange whose context has ended sends nothing.
  BoundedContext bound(platform::Context::Background(), limit);
  NetworkIO nio;
  nio.abyMsgToSend = makeAsynchronousAbortMessage(bUseUCAbort, uRequestNumber);
  nio.ctx = bound.ctx();
  // The request's own reply may have crossed the Abort on the wire, and then the Abort's answer
  // follows it; or the database answers only one of the two. Whichever comes first ends the
  // request (the exchange takes the first message of its request number); whatever of the
  // request comes after it is read past by the exchanges it meets, so that it is never read as
  // the reply to a later message.
  noteAbortedRequest(uRequestNumber);
  NetworkResult result = sendAndReceive(nio);
  // Copied before any error is looked at, so the caller learns whether the Abort went out even
  // when the wait for its answer failed.
  outcome.bSent = nio.bSent;
  outcome.abyResponse = std::move(result.abyResponseMsg);
  if (!result.err && hasDebugLog()) {
    debugLog(formatV("executeAsynchronousAbort: the %v message of request %v ends the aborted request",
                     MessageTitle(outcome.abyResponse, false), uRequestNumber));
  }
  // An error of the exchange takes precedence, and the response is then not parsed. Otherwise its
  // first parcel decides; with false as the second argument, a parcel that is neither a success
  // nor a failure report counts as no error.
  outcome.err = result.err ? result.err : processMessageSuccessOrError(outcome.abyResponse, false);
  return outcome;
}

// Only reads the fields. It does not sort out the codes that count as warnings; processErrorParcel
// does that.
Result<ErrorParcelDetails> kelvorinConnection::retrieveErrorParcelDetails(
    std::span<const std::uint8_t> abyParcel) const {
  auto parcel = splitParcel(abyParcel, "error parcel");
  if (!parcel) return parcel.err();
  return readErrorBody(parcel->abyBody, "error parcel");
}

bool kelvorinConnection::errorIsReallyWarning(std::uint16_t uCode) {
  return uCode == 3187 || uCode == 3514 || uCode == 3747;
}

bool kelvorinConnection::warningIsReallyError(std::uint16_t uWarningCode) {
  return uWarningCode == 5526 || uWarningCode == 5603 || uWarningCode == 7980;
}

Error kelvorinConnection::makeWarningIsReallyError(std::uint16_t uWarningCode,
                                                   std::string_view sRawWarningMsg,
                                                   std::string_view sWarningMsg) const {
  // An empty Error means the code stays a warning, so a caller can pass any warning code and test
  // the result. For example, 5526 gives an error, 3187 gives none.
  if (!warningIsReallyError(uWarningCode)) return {};
  Error errCause = sWarningMsg.empty() ? Error() : Error::New(std::string(sWarningMsg));
  return formatDatabaseError(errCause, uWarningCode, sRawWarningMsg);
}

// There are three outcomes: an internal failure for a malformed parcel, an empty warning together
// with the database error for a real error, and a filled warning without an error for the codes in
// errorIsReallyWarning.
Result<ParcelWarning> kelvorinConnection::processErrorParcel(
    const Error& errCause, std::span<const std::uint8_t> abyParcel) const {
  KV_TRACE_SCOPE(hasTraceLog(), "processErrorParcel ", *this);
  auto parcel = splitParcel(abyParcel, "error parcel");
  if (!parcel) return parcel.err();
  // The whole body is checked first, so that a malformed parcel is never taken for an error.
  auto details = readErrorBody(parcel->abyBody, "error parcel");
  if (!details) return details.err();
  if (!errorIsReallyWarning(details->uErrorCode)) {
    // The result carries a value and an error at once, so the caller has to look at the error; the
    // empty warning has no meaning of its own.
    return Result<ParcelWarning>(ParcelWarning{}, makeChainedDatabaseError(errCause, abyParcel));
  }
  ParcelWarning warning;
  warning.uWarningCode = details->uErrorCode;
  warning.sRawWarningMsg = std::move(details->sErrorMsg);
  // Also without a message the warning is reported, so that it does not vanish.
  warning.sWarningMsg = formatDatabaseWarning(warning.uWarningCode, warning.sRawWarningMsg);
  if (hasDebugLog()) {
    debugLog(formatV("processErrorParcel %v errorIsReallyWarning %v %v", *this,
                     warning.uWarningCode, warning.sRawWarningMsg));
  }
  return warning;
}

// The fixed part takes 14 bytes: statement number 2, activity count 4, warning code 2, field count
// 2, activity type 2 and message length 2. A shorter body fails even when there is no warning.
Result<StatementOutcome> kelvorinConnection::processSuccessParcel(
    std::span<const std::uint8_t> abyParcel) const {
  auto parcel = splitParcel(abyParcel, "Success parcel");
  if (!parcel) return parcel.err();
  ByteReader r(parcel->abyBody);
  StatementOutcome outcome;
  outcome.uStatementNumber = r.consumeShort();
  outcome.uActivityCount = r.consumeInt();
  outcome.uWarningCode = r.consumeShort();
  // Used only in the debug line, but it has to be consumed to reach the activity type behind it.
  std::uint16_t uFieldCount = r.consumeShort();
  outcome.uActivityType = r.consumeShort();
  outcome.sRawWarningMsg = r.consumeVarcharUTF8();
  if (!r.ok()) return r.err("Success parcel");
  // Here the message decides, not the code: a warning code without text is kept in uWarningCode,
  // but sWarningMsg stays empty.
  if (!outcome.sRawWarningMsg.empty()) {
    outcome.sWarningMsg = formatDatabaseWarning(outcome.uWarningCode, outcome.sRawWarningMsg);
  }
  if (hasDebugLog()) {
    debugLog(formatV(
        "processSuccessParcel: %v %v uStatementNumber=%v uActivityCount=%v uWarningCode=%v "
        "uFieldCount=%v uActivityType=%v sWarningMsg=%v",
        *this, flavorName(parcel->uFlavor), outcome.uStatementNumber, outcome.uActivityCount,
        outcome.uWarningCode, uFieldCount, outcome.uActivityType, outcome.sWarningMsg));
  }
  return outcome;
}

// Reads a fixed part of 28 bytes, then a run of typed extensions up to the end of the body.
// Statement number and activity count are wider here (4 and 8 bytes) than in a Success parcel (2
// and 4), which is why StatementOutcome holds the larger types.
Result<StatementOutcome> kelvorinConnection::processStatementStatusParcel(
    std::span<const std::uint8_t> abyParcel) const {
  auto parcel = splitParcel(abyParcel, "Statement Status parcel");
  if (!parcel) return parcel.err();
  ByteReader r(parcel->abyBody);
  StatementOutcome outcome;
  std::uint8_t uStatus = r.consumeByte();
  std::uint8_t uResponseMode = r.consumeByte();
  r.skipShort();
  outcome.uStatementNumber = r.consumeInt();
  std::uint16_t uErrorCode = r.consumeShort();
  outcome.uActivityType = r.consumeShort();
  outcome.uActivityCount = r.consumeLong();
  std::uint32_t uFieldCount = r.consumeInt();
  r.skipInt();
  if (!r.ok()) return r.err("Statement Status parcel");
  // Tested only after the fixed part proved complete. The extensions are not read for a failed
  // statement, so its warning fields stay empty.
  if (uStatus != 0) {
    return Result<StatementOutcome>(
        outcome,
        makeDriverError(Error(), ERROR_STATEMENT_STATUS,
                        formatV("The Kelvorin Database reported non-successful status code %v "
                                "for statement %v",
                                uStatus, outcome.uStatementNumber)));
  }
  // An extension starts with a 2-byte type and a 4-byte length, hence the 6. Fewer bytes than that
  // at the end are ignored, not reported.
  while (r.remaining() >= 6) {
    std::uint16_t uType = r.consumeShort();
    std::uint32_t uLength = r.consumeInt();
    // The data is consumed before the type is looked at, so that the reader stands at the next
    // extension even when this one is skipped.
    ByteSpan abyData = r.consumeBytes(uLength);
    if (!r.ok()) return r.err("Statement Status parcel");
    if (uType != 1) continue;
    // A reader of its own keeps the warning inside its extension. The warning's header takes 8
    // bytes, so an extension of 20 leaves room for 12 bytes of text; a larger text length fails
    // instead of running into the next extension.
    ByteReader rWarning(abyData);
    std::uint16_t uWarningCode = rWarning.consumeShort();
    std::uint16_t uComponentID = rWarning.consumeShort();
    std::uint32_t uTextLength = rWarning.consumeInt();
    ByteSpan abyText = rWarning.consumeBytes(uTextLength);
    if (!rWarning.ok()) return rWarning.err("Statement Status warning");
    outcome.uWarningCode = uWarningCode;
    if (uTextLength == 0) continue;
    outcome.sRawWarningMsg.assign(abyText.begin(), abyText.end());
    // Two warnings A and B give "A", a line feed and "B", with no line feed at either end, while
    // sRawWarningMsg holds the text of B alone.
    if (!outcome.sWarningMsg.empty()) outcome.sWarningMsg += '\n';
    outcome.sWarningMsg += formatDatabaseWarning(uWarningCode, outcome.sRawWarningMsg);
    if (hasDebugLog()) {
      debugLog(
          formatV("processStatementStatusParcel: warning code=%v ComponentID=%v warning msg=%v",
                  uWarningCode, uComponentID, outcome.sRawWarningMsg));
    }
  }
  if (hasDebugLog()) {
    debugLog(formatV(
        "processStatementStatusParcel: %v %v uStatementNumber=%v uActivityCount=%v "
        "uLastWarningCode=%v uFieldCount=%v uActivityType=%v sWarningMsg=%v, byResponseMode=%v, "
        "uErrorCode=%v",
        *this, flavorName(parcel->uFlavor), outcome.uStatementNumber, outcome.uActivityCount,
        outcome.uWarningCode, uFieldCount, outcome.uActivityType, outcome.sWarningMsg,
        uResponseMode, uErrorCode));
  }
  return outcome;
}

// Judges the response by its first parcel alone; later parcels are not looked at. The readers'
// values are dropped and only their errors kept.
Error kelvorinConnection::processMessageSuccessOrError(std::span<const std::uint8_t> abyMessage,
                                                       bool bRequired) const {
  std::string sTitle = MessageTitle(abyMessage, false);
  KV_TRACE_SCOPE(hasTraceLog(), "processMessageSuccessOrError ", *this, " ", sTitle);
  // The 2 extra bytes are the parcel flavor, which is read below without a further bounds check.
  // The rest of the parcel is checked by the reader that the flavor selects.
  if (abyMessage.size() < MESSAGE_HEADER_LENGTH + 2) {
    return internalFailure("malformed response: " + std::to_string(abyMessage.size()) +
                           " bytes hold no message header and parcel flavor");
  }
  ByteSpan abyParcel = abyMessage.subspan(MESSAGE_HEADER_LENGTH);
  // Clears the flag bit in the flavor, so that a parcel with the flag set matches the same case
  // labels as one without it.
  std::uint16_t uFlavor = getShort(abyParcel.data()) & ~PARCEL_FLAVOR_APH & 0xFFFF;
  switch (uFlavor) {
    case PCLSUCCESS:
      // Fails only for a malformed parcel. A warning in it gives no error here, not even one of
      // the codes in warningIsReallyError.
      return processSuccessParcel(abyParcel).err();
    case PCLFAILURE:
    case PCLERROR: {
      // Read only to prove the parcel well formed, as makeDatabaseError takes the parcel itself.
      // The codes in errorIsReallyWarning get no special treatment here: 3187 comes back as an
      // error.
      auto details = retrieveErrorParcelDetails(abyParcel);
      if (!details) return details.err();
      return makeDatabaseError(abyParcel);
    }
    case PCLSTMTSTATUS:
      // A failed statement status is the response's error, as a Failure parcel would be.
      return processStatementStatusParcel(abyParcel).err();
    default:
      if (!bRequired) return {};
      return makeDriverError(Error(), 0,
                             formatV("%v message contains unexpected parcel %v %v", sTitle,
                                     flavorName(uFlavor), uFlavor));
  }
}

Error kelvorinConnection::processLSNParcel(std::span<const std::uint8_t> abyParcel) {
  auto parcel = splitParcel(abyParcel, "LSN parcel");
  if (!parcel) return parcel.err();
  ByteReader r(parcel->abyBody);
  std::uint32_t uLogonSequenceNumber = r.consumeInt();
  if (!r.ok()) return r.err("LSN parcel");
  // Stored only after the read succeeded, so a malformed parcel leaves the previous number in
  // place.
  m_uLogonSequenceNumber = uLogonSequenceNumber;
  if (hasDebugLog()) {
    debugLog(formatV("processLSNParcel: %v %v m_uLogonSequenceNumber=%v", *this,
                     flavorName(parcel->uFlavor), m_uLogonSequenceNumber));
  }
  return {};
}

Error kelvorinConnection::processSecurityPolicyParcel(std::span<const std::uint8_t> abyParcel) {
  auto parcel = splitParcel(abyParcel, "Security Policy parcel");
  if (!parcel) return parcel.err();
  ByteReader r(parcel->abyBody);
  std::uint8_t uSecurityRequired = r.consumeByte();
  std::uint8_t uConfidentialityRequired = r.consumeByte();
  std::uint32_t uSecurityLevel = r.consumeInt();
  if (!r.ok()) return r.err("Security Policy parcel");
  // The three fields, 6 bytes in the body, are read into locals and stored together, so a short
  // parcel never leaves a mix of old and new policy.
  m_uSecurityRequired = uSecurityRequired;
  m_uConfidentialityRequired = uConfidentialityRequired;
  m_uSecurityLevel = uSecurityLevel;
  if (hasDebugLog()) {
    debugLog(
        formatV("processSecurityPolicyParcel: %v %v con.m_uSecurityRequired=%v "
                "con.m_uConfidentialityRequired=%v con.m_uSecurityLevel=%v",
                *this, flavorName(parcel->uFlavor), m_uSecurityRequired, m_uConfidentialityRequired,
                m_uSecurityLevel));
  }
  return {};
}

std::uint32_t kelvorinConnection::databaseCapableOfRedriveLevel() const {
  // Declared ahead of the trace line, which reports its final value on leaving.
  std::uint32_t uOutput = 0;
  KV_TRACE_ENTER_LEAVE(hasTraceLog(), ("databaseCapableOfRedriveLevel ", *this),
                       ("databaseCapableOfRedriveLevel ", *this, " returning ", uOutput));
  static const config emptyConfig;
  static const gtwConfig emptyGtwConfig;
  const config& c = m_config ? *m_config : emptyConfig;
  const gtwConfig& g = m_gtwConfig ? *m_gtwConfig : emptyGtwConfig;
  const bool abLevels[] = {g.M_bControlData && c.M_uControlDataSupport != 0,
                           g.M_bRecoverableProtocol && c.M_uRNPSupport != 0,
                           g.M_bRedrive && c.M_uRedriveSupport != 0};
  for (bool bLevel : abLevels) {
    // Each level counts only when those before it hold. Control data and redrive without the
    // recoverable protocol give 1, not 2.
    if (!bLevel) break;
    ++uOutput;
  }
  return uOutput;
}

}  // namespace kelvorinsql
