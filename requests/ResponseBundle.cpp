// Reading a response: the head of each statement's bundle (status, warnings, errors, metadata),
// the parcel cursor with its Continue requests for more of the response, the end of the request,
// and "messages" result sets folded into the warning text.
#include <algorithm>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "core/KelvorinConnection.h"
#include "requests/KelvorinRows.h"
#include "requests/RequestMessage.h"
#include "transport/NetworkIO.h"
#include "transport/WireProtocol.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;
using ParcelViews = std::span<const ByteSpan>;

namespace {

// An index past the end gives flavor 0 rather than an error, so a caller can look ahead without
// checking the count. With two parcels, index 2 gives 0. A header that cannot be read is still an
// error.
Result<std::uint16_t> flavorAt(ParcelViews aParcels, std::size_t i) {
  if (i >= aParcels.size()) return std::uint16_t{0};
  auto header = readParcelHeader(aParcels[i]);
  if (!header) return header.err();
  return header->uFlavor;
}

// Plain short headers are compared directly and the others go through the full header reader. A
// parcel whose header cannot be read counts as no match, so a malformed parcel is not reported
// from here.
bool containsFlavor(ParcelViews aParcels, std::uint16_t uFlavor) {
  return std::any_of(aParcels.begin(), aParcels.end(), [&](ByteSpan aby) {
    if (std::size_t nLength; plainShortParcelHeader(aby, nLength)) return getShort(aby.data()) == uFlavor;
    auto header = readParcelHeader(aby);
    return header && header->uFlavor == uFlavor;
  });
}

// Strips spaces only; tabs and line breaks stay. The result is a view into the caller's text, so
// that text must outlive it.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// Parcels are numbered from 1. A header that cannot be read is logged with flavor 0 instead of
// stopping the log.
void debugLogParcelHeaders(std::string_view sTitle, ParcelViews aParcels) {
  for (std::size_t i = 0; i < aParcels.size(); ++i) {
    auto header = readParcelHeader(aParcels[i]);
    std::uint16_t uFlavor = header ? header->uFlavor : 0;
    debugLog(formatV("%v: Parcel %v of %v %v %v", sTitle, i + 1, aParcels.size(),
                     flavorName(uFlavor), uFlavor));
  }
}

// The line break goes in front of a line only when text is already there, so "a" followed by "b"
// gives "a\nb" with no break at either end.
void KelvorinRows::appendLineToWarningMsg(std::string_view sLine) {
  if (!m_sWarningMsg.empty()) m_sWarningMsg += '\n';
  m_sWarningMsg += sLine;
}

// An end-of-request parcel marks the spool as freed, except for a console session or a kept
// response, where the flag stays as it was.
void KelvorinRows::processEndRequest(ParcelViews aParcels) {
  KV_TRACE_SCOPE(con().hasTraceLog(), "processEndRequest ", String());
  if (partition() == SessionPartition::Console || keepResponse()) return;
  if (containsFlavor(aParcels, PCLENDREQUEST)) m_bFreedSpool = true;
}

// Walks the whole response of a batch, so that one pass records each failed row. The parcel cursor
// is not moved. A status parcel's own error is held back until the walk ends, because returning at
// once would lose the row errors behind it.
Error KelvorinRows::gatherBatchStatementErrors(ParcelViews aParcels) {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "gatherBatchStatementErrors ", String());
  Error errStatus;
  for (ByteSpan aby : aParcels) {
    auto header = readParcelHeader(aby);
    if (!header) return header.err();
    // The zero check makes the first status with a nonzero statement number supply the activity
    // and warning fields; later ones leave them alone.
    if (header->uFlavor == PCLSUCCESS && m_uStatementNumber == 0) {
      auto outcome = c.processSuccessParcel(aby);
      if (!outcome) return outcome.err();
      m_uStatementNumber = outcome->uStatementNumber;
      m_uActivityType = outcome->uActivityType;
      m_uActivityCount = outcome->uActivityCount;
      m_uWarningCode = outcome->uWarningCode;
      m_sRawWarningMsg = outcome->sRawWarningMsg;
      m_sWarningMsg = outcome->sWarningMsg;
    } else if (header->uFlavor == PCLSTMTERROR) {
      auto details = c.retrieveErrorParcelDetails(aby);
      if (!details) return details.err();
      // Statement numbers count within the request, so the start row of the batch segment is added
      // to get the row in the whole batch: statement 3 with start row 100 is stored under 103.
      const std::uint32_t uRow = details->uStatementNumber + m_uBatchSegmentStartRow;
      m_batchStatementErrorMap[uRow] = std::make_shared<batchStatementError>(
          batchStatementError{details->uErrorCode, details->sErrorMsg});
    } else if (header->uFlavor == PCLSTMTSTATUS && m_uStatementNumber == 0) {
      auto outcome = c.processStatementStatusParcel(aby);
      // A status parcel can give an outcome and an error together. Only a missing outcome ends the
      // walk here; an error beside an outcome is kept for the return.
      if (!outcome.has_value()) return outcome.err();
      m_uStatementNumber = outcome->uStatementNumber;
      m_uActivityType = outcome->uActivityType;
      m_uActivityCount = outcome->uActivityCount;
      m_uWarningCode = outcome->uWarningCode;
      m_sRawWarningMsg = outcome->sRawWarningMsg;
      m_sWarningMsg = outcome->sWarningMsg;
      errStatus = outcome.err();
    }
  }
  return errStatus;
}

// Reads the status parcel, then any metadata, and leaves the cursor on the last parcel consumed so
// that fetchNextParcel steps to the first one after it. The status fields are stored before the
// metadata is parsed, so they hold even when the metadata fails.
Error KelvorinRows::processResponseBundle(const Error& errCause, ParcelViews aParcels) {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "processResponseBundle ", String());
  const bool bConsole = partition() == SessionPartition::Console;
  const bool bExport = partition() == SessionPartition::Export;
  // An export session keeps the metadata it already has, since its later bundles may come without
  // any and are accepted that way below.
  if (!bExport) {
    m_aParamMetadata.clear();
    m_aColumnMetadata.clear();
    m_asColumnNames.clear();
    m_atColumnScanTypes.clear();
  }
  if (m_bFakeResultSets) m_nFakeState = 1;
  // A batch response with statement errors needs every parcel examined, not just the head, so it
  // is handled apart and no cursor is set up.
  if (m_bProcessingBatchRequest && containsFlavor(aParcels, PCLSTMTERROR)) {
    return gatherBatchStatementErrors(aParcels);
  }
  auto first = flavorAt(aParcels, 0);
  if (!first) return first.err();
  Error errBundle;
  auto store = [&](const StatementOutcome& o) {
    m_uStatementNumber = o.uStatementNumber;
    m_uActivityType = o.uActivityType;
    m_uActivityCount = o.uActivityCount;
    m_uWarningCode = o.uWarningCode;
    m_sRawWarningMsg = o.sRawWarningMsg;
    m_sWarningMsg = o.sWarningMsg;
  };
  switch (*first) {
    case PCLSUCCESS: {
      auto outcome = c.processSuccessParcel(aParcels[0]);
      if (!outcome) return outcome.err();
      store(*outcome);
      break;
    }
    case PCLFAILURE:
    case PCLERROR: {
      auto details = c.retrieveErrorParcelDetails(aParcels[0]);
      if (!details) return details.err();
      if (bConsole) c.m_bPromptMode = false;
      if (m_bProcessingBatchRequest) {
        const std::uint32_t uRow = details->uStatementNumber + m_uBatchSegmentStartRow;
        m_batchStatementErrorMap[uRow] = std::make_shared<batchStatementError>(
            batchStatementError{details->uErrorCode, details->sErrorMsg});
      }
      // The result may carry a warning, an error or both. The warning fields are stored first, and
      // the error, possibly none, becomes the result of the bundle.
      auto warning = c.processErrorParcel(errCause, aParcels[0]);
      if (warning.has_value()) {
        m_uWarningCode = warning->uWarningCode;
        m_sRawWarningMsg = warning->sRawWarningMsg;
        m_sWarningMsg = warning->sWarningMsg;
      }
      // After a failure the spool counts as freed in every partition, unlike in processEndRequest.
      m_bFreedSpool = true;
      return warning.err();
    }
    case PCLSTMTSTATUS: {
      auto outcome = c.processStatementStatusParcel(aParcels[0]);
      if (!outcome.has_value()) return outcome.err();
      store(*outcome);
      errBundle = outcome.err();
      break;
    }
    default:
      return c.makeDriverError(Error(), 0,
                               formatV("The Kelvorin Database provided unexpected response parcel %v %v",
                                       flavorName(*first), *first));
  }
  // Dropping the status parcel puts the result-set parcel at index 0, so the metadata is at index
  // 1 in both layouts: status, result set, data info becomes result set, data info. A header that
  // cannot be read is passed over here and reported by the next lookup of the same index.
  if (auto second = flavorAt(aParcels, 1); second && *second == PCLRESULTSET) {
    aParcels = aParcels.subspan(1);
  }
  auto second = flavorAt(aParcels, 1);
  if (!second) return concatErrors(errBundle, FOLLOWED_BY, second.err());
  auto third = flavorAt(aParcels, 2);
  if (!third) return concatErrors(errBundle, FOLLOWED_BY, third.err());
  // A failed statement status stays the bundle's error also when metadata follows it; what the
  // metadata and the cursor then report comes after it.
  auto withStatus = [&](const Error& err) { return concatErrors(errBundle, FOLLOWED_BY, err); };
  switch (*second) {
    case PCLENDSTATEMENT:
      m_abyCurrentParcelHeader = aParcels[1];
      return errBundle;
    case PCLENDREQUEST:
      // A later statement's bundle (the cursor rests in the response): the cursor moves to the
      // end of the request, or it would stay on this status parcel and a next result would read
      // the same bundle again and again. The first bundle leaves an empty cursor empty.
      if (!m_abyCurrentParcelHeader.empty()) m_abyCurrentParcelHeader = aParcels[1];
      return errBundle;
    case PCLDATAINFO:
    case PCLDATAINFOX:
      if (Error err = parseDataInfoParcel(*second, aParcels[1])) return withStatus(err);
      m_abyCurrentParcelHeader = aParcels[1];
      break;
    case PCLPREPINFO:
    case PCLPREPINFOX:
      if (Error err = parsePrepInfoParcel(*second, aParcels[1])) return withStatus(err);
      // When a data-info parcel follows the prepare info, the cursor rests on it instead, so that
      // the closing fetchNextParcel steps over both.
      m_abyCurrentParcelHeader =
          (*third == PCLDATAINFO || *third == PCLDATAINFOX) ? aParcels[2] : aParcels[1];
      break;
    default:
      // Statement info is accepted only with its end parcel directly behind it, and the cursor
      // then rests on that end parcel.
      if (*second == PCLSTATEMENTINFO && *third == PCLSTATEMENTINFOEND) {
        if (Error err = parseStatementInfoParcel(aParcels[1])) return withStatus(err);
        m_abyCurrentParcelHeader = aParcels[2];
      } else if (bConsole) {
        setSingleVarcharColumnMetadata();
        // Here the parcel at index 1 is already content, not metadata. The cursor stays one parcel
        // before it, and the step at the end lands on it.
        m_abyCurrentParcelHeader = aParcels[0];
      } else if (bExport) {
        m_abyCurrentParcelHeader = aParcels[0];
      } else {
        return withStatus(c.makeDriverError(
            Error(), 0,
            formatV("The Kelvorin Database provided unexpected metadata parcel %v %v",
                    flavorName(*second), *second)));
      }
      break;
  }
  return withStatus(fetchNextParcel());
}

NetworkResult KelvorinRows::boundedExchange(NetworkIO& nio, const ExchangeContext& exchange) {
  kelvorinConnection& c = con();
  const platform::Context& ctxWait = exchange.ctx();
  if (ctxWait.CanEnd()) nio.ctx = ctxWait;
  // Taken before the exchange, because the context may end while waiting. A context that was
  // already done beforehand leaves the exchange's error as it is.
  const bool bSendable = !ctxWait.IsDone();
  NetworkResult result = c.sendAndReceive(nio);
  if (bSendable) result.err = c.giveUpAfterInterruptedWait(result.err);
  return result;
}

// The cursor is a view from the current parcel's header to the end of the buffered response. With
// 30 bytes left and a parcel of 10, it moves on to the remaining 20. When the parcel fills all 30,
// or the cursor is empty, a Continue request fetches more.
Error KelvorinRows::fetchNextParcel() {
  kelvorinConnection& c = con();
  // The common step, once per row: to the next parcel of the buffered response. A short header
  // whose length fits is taken here; anything else (a long header, a malformed one, the end of
  // the buffer) goes the whole way below, with its frame recorded for the errors it may build.
  if (std::size_t nLength; !c.hasTraceLog() && plainShortParcelHeader(m_abyCurrentParcelHeader, nLength) &&
                            nLength < m_abyCurrentParcelHeader.size()) {
    m_abyCurrentParcelHeader = m_abyCurrentParcelHeader.subspan(nLength);
    return {};
  }
  KV_TRACE_SCOPE(c.hasTraceLog(), "fetchNextParcel ", String());
  if (!m_abyCurrentParcelHeader.empty()) {
    auto header = readParcelHeader(m_abyCurrentParcelHeader);
    if (!header) return header.err();
    if (header->uLength > m_abyCurrentParcelHeader.size()) {
      return internalFailure("malformed parcel: the current parcel runs past the response");
    }
    if (m_abyCurrentParcelHeader.size() > header->uLength) {
      m_abyCurrentParcelHeader = m_abyCurrentParcelHeader.subspan(header->uLength);
      return {};
    }
  }
  Bytes abyParcel = newParcel(false, keepResponse() ? PCLBIGKEEPRESP : PCLBIGRESP, 4);
  putInt(abyParcel.data() + PARCEL_HEADER_SHORT, m_uResponseLimit);
  const ExchangeContext exchange(m_ctxRequest, std::chrono::seconds(m_uRequestTimeout));
  auto message = initControlData(exchange.ctx(), MESSAGE_KIND_CONTINUE, m_uRequestNumber, {abyParcel});
  // A token error does not stop the request: the message that comes with it is sent all the same.
  if (!message.ok() && c.hasDebugLog()) {
    debugLog(formatV("fetchNextParcel ignoring OIDC/OAuth token error: %v", message.err()));
  }
  NetworkIO nio;
  nio.abyMsgToSend = std::move(message.value());
  nio.rows = this;
  nio.pabyContinueContext = &m_abyContinueContextBody;
  NetworkResult result = boundedExchange(nio, exchange);
  if (result.err) return result.err;
  if (Error err = c.processMessageSuccessOrError(result.abyResponseMsg, false)) return err;
  // A reply of just the message header is refused too, as the cursor needs a first parcel to rest
  // on.
  if (result.abyResponseMsg.size() <= MESSAGE_HEADER_LENGTH) {
    return internalFailure("malformed response: a Continue reply without parcels");
  }
  auto pResponse = std::make_shared<const Bytes>(std::move(result.abyResponseMsg));
  auto parcels = getParcelHeadersFromCurrent(ByteSpan(*pResponse).subspan(MESSAGE_HEADER_LENGTH));
  if (!parcels) return parcels.err();
  if (c.hasDebugLog()) debugLogParcelHeaders("fetchNextParcel", *parcels);
  processEndRequest(*parcels);
  // The parcel views point into this buffer, so buffer and cursor must change together. Both are
  // replaced only after every check has passed; on an earlier return the old cursor still matches
  // the old buffer.
  m_pResponse = std::move(pResponse);
  m_abyCurrentParcelHeader = parcels->front();
  return {};
}

// Reads the rows through Next until the end of data, which uses them up. A column named "Note"
// with rows "a", blank and "b" adds "Note\na\nb" to the warning text.
Error KelvorinRows::fetchMessagesFromResultSet() {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "fetchMessagesFromResultSet ", String());
  const bool bMessages = messagesResultSet(m_uActivityType) && m_asColumnNames.size() == 1;
  if (c.hasDebugLog()) {
    debugLog(formatV("fetchMessagesFromResultSet: %v bIsMessagesResultSet=%v", String(), bMessages));
  }
  if (!bMessages) return {};
  // The message lines are read as values: neither the fake state nor the field rows that a host
  // fetch asked for may stand in the way, and both are the caller's again afterwards.
  struct RestoreCursorState {
    int& n;
    int nSaved;
    bool& b;
    bool bSaved;
    ~RestoreCursorState() { n = nSaved, b = bSaved; }
  } restore{m_nFakeState, m_nFakeState, m_bFieldRows, m_bFieldRows};
  m_nFakeState = 0;
  m_bFieldRows = false;
  std::string_view sName = trimBlanks(m_asColumnNames.front());
  if (!sName.empty()) appendLineToWarningMsg(sName);
  std::vector<platform::sql::Value> aRow(1);
  for (;;) {
    Error err = Next(aRow);
    if (err.Is(platform::ErrorKind::EndOfData)) break;
    if (err) return err;
    // A value of neither kind below leaves the text empty, and the row then adds no line.
    std::string sText;
    if (const KelvorinValue* p = aRow[0].CustomIf<KelvorinValue>()) {
      sText = p->String();
    } else if (const std::string* ps = aRow[0].TextIf()) {
      sText = *ps;
    }
    std::string_view sLine = trimBlanks(sText);
    if (!sLine.empty()) appendLineToWarningMsg(sLine);
  }
  if (c.hasDebugLog()) {
    debugLog(formatV("fetchMessagesFromResultSet: %v code=%v msg=%v", String(), m_uWarningCode,
                     m_sWarningMsg));
  }
  return {};
}

}  // namespace kelvorinsql
