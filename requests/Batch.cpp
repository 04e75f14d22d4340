// A batch of bound rows: the rows are cut into segments that each fit one request message and
// sent one segment after the other. After a failed segment the transaction mode decides whether
// the rest can still run. The outcome is reported twice: one error for the caller, and one text
// per failed or unexecuted row, stored on the connection under the request text, where
// {fn kelvorin_nativesql}{fn kelvorin_get_errors} finds it.
#include <iterator>
#include <utility>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "core/KelvorinConnection.h"
#include "requests/BindValues.h"
#include "requests/ColumnEncoders.h"
#include "requests/KelvorinRows.h"
#include "requests/RequestMessage.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {

using platform::Error;
using platform::sql::List;
using platform::sql::NamedValue;
using platform::sql::Value;

namespace {

constexpr std::int64_t ERROR_BATCH_ROWS_FAILED = 528;
constexpr std::int64_t ERROR_BATCH_ROW_NOT_EXECUTED = 529;
// A segment holds at most this many rows (the statement numbers of a response are 16-bit).
constexpr std::size_t MAX_SEGMENT_ROWS = 16383;

std::uint64_t rowSize(const Value& row) {
  std::uint64_t u = 0;
  for (const Value& v : *row.ListIf()) {
    const KelvorinValue* p = v.CustomIf<KelvorinValue>();
    if (p != nullptr) u += p->byteCount();
  }
  return u;
}

}  // namespace

std::vector<std::size_t> KelvorinRows::calculateBatchSegmentSizes(const List& aRows) const {
  const std::uint64_t uMax = con().m_params.M_uMaxMessageBodySize;
  std::vector<std::size_t> aBoundaries{0};
  std::uint64_t uRunning = 0;
  for (std::size_t r = 0; r < aRows.size(); ++r) {
    const std::uint64_t uRow = m_pBatchColumns != nullptr ? m_pBatchColumns->auRowSizes[r] : rowSize(aRows[r]);
    uRunning += uRow;
    if (r > 0 && uRunning > uMax) {
      aBoundaries.push_back(r);
      uRunning = uRow;
    } else if (r % MAX_SEGMENT_ROWS == MAX_SEGMENT_ROWS - 1) {
      aBoundaries.push_back(r + 1);
      uRunning = 0;
    }
  }
  if (aBoundaries.back() != aRows.size()) aBoundaries.push_back(aRows.size());
  return aBoundaries;
}

Error KelvorinRows::generateBatchErrors(std::uint32_t uFirst, std::uint32_t uLast, const Error& errBase) {
  for (std::uint32_t n = uFirst; n <= uLast && n != 0; ++n) {
    if (m_batchStatementErrorMap.count(n) != 0) continue;
    m_batchStatementErrorMap[n] = std::make_shared<batchStatementError>(batchStatementError{
        static_cast<std::uint16_t>(ERROR_BATCH_ROW_NOT_EXECUTED),
        formatV("An failure occurred while executing a batch request. The statement %v was not "
                "executed.",
                n)});
    if (n == uLast) break;
  }
  return batchRowsFailed(uFirst, uLast, errBase);
}

// Also a bulk load that fell back to this batch reports the failure: a caller that is told
// nothing would take the failed rows as loaded.
Error KelvorinRows::batchRowsFailed(std::uint32_t uFirst, std::uint32_t uLast, const Error& errBase) {
  return con().makeDriverError(
      errBase, ERROR_BATCH_ROWS_FAILED,
      formatV("A failure occurred while executing rows %v through %v of a batch request. Details "
              "of the failure can be found in the error string that is accessible using the "
              "escape functions {fn kelvorin_nativesql}{fn kelvorin_get_errors}.",
              uFirst, uLast));
}

Error KelvorinRows::executeBatchRequest(const platform::Context& ctx, std::vector<NamedValue>& aArgs,
                                        const std::vector<bindMetadata>& aBindMetadata) {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "executeBatchRequest ", String());
  List* pRows = aArgs.empty() ? nullptr : aArgs.front().value.ListIf();
  if (pRows == nullptr) return internalFailure("the batch is not a list of rows");
  List& aRows = *pRows;
  const std::vector<std::size_t> aBoundaries = calculateBatchSegmentSizes(aRows);
  const std::size_t nSegments = aBoundaries.size() - 1;
  const auto uRows = static_cast<std::uint32_t>(aRows.size());
  const bool bAnsi = c.isAnsiMode();

  Error errBatch;
  std::vector<NamedValue> aSegment(1);
  aSegment[0].nOrdinal = 1;
  for (std::size_t k = 0; k < nSegments; ++k) {
    const std::size_t s = aBoundaries[k];
    const std::size_t e = aBoundaries[k + 1];
    m_uBatchSegmentStartRow = static_cast<std::uint32_t>(s);
    // The column encoders read the segment's rows where they stand; otherwise the rows move out
    // for the request and back after it. Nothing is copied either way.
    List aSegmentRows;
    if (m_pBatchColumns != nullptr) {
      m_pBatchColumns->aSegment = std::span<const Value>(aRows.data() + s, e - s);
    } else {
      aSegmentRows.reserve(e - s);
      for (std::size_t r = s; r < e; ++r) aSegmentRows.push_back(std::move(aRows[r]));
    }
    aSegment[0].value = Value::List(std::move(aSegmentRows));
    // Each segment's response is read afresh: the statement outcome of the segment before must
    // not keep this segment's status (and so its failure) from being taken.
    m_uStatementNumber = 0;
    Error errSegment = executeSQLRequest(&ctx, aSegment, aBindMetadata);
    if (m_pBatchColumns == nullptr) {
      List& aBack = *aSegment[0].value.ListIf();
      for (std::size_t r = s; r < e; ++r) aRows[r] = std::move(aBack[r - s]);
    }

    if (!errSegment) {
      if (m_bAbortSent && k + 1 < nSegments) {
        Error errInterrupt = c.makeInterruptError(ctx.Err(), true);
        const std::uint32_t uFirst = m_bCommitRequest ? static_cast<std::uint32_t>(e) + 1 : 1;
        errBatch = generateBatchErrors(uFirst, uRows, errInterrupt);
        break;
      }
      // A response can file row errors under a successful statement status: those rows failed
      // though the segment as a whole ran, so the other rows count as executed and get no entry.
      auto itFirst = m_batchStatementErrorMap.upper_bound(static_cast<std::uint32_t>(s));
      auto itEnd = m_batchStatementErrorMap.upper_bound(static_cast<std::uint32_t>(e));
      if (itFirst != itEnd) errBatch = batchRowsFailed(itFirst->first, std::prev(itEnd)->first, Error());
      continue;
    }
    const bool bDone = ctx.IsDone();
    if (c.hasDebugLog()) {
      debugLog(formatV("Batch request failed while executing segment %v of %v before row %v "
                       "(m_bTryRapidstow = %v, isAnsiMode = %v, m_bCommitRequest = %v, "
                       "wasInterrupted = %v & m_bAbortSent = %v).",
                       k + 1, nSegments, s + 1, m_bTryRapidstow, bAnsi, m_bCommitRequest, bDone,
                       m_bAbortSent));
    }
    if ((bDone && m_bAbortSent && bAnsi) || (!bAnsi && !m_bCommitRequest)) {
      errBatch = generateBatchErrors(1, uRows, errSegment);
      break;
    }
    if (bDone || m_bAbortSent) {
      if (c.hasDebugLog()) {
        debugLog(formatV("Interrupted while processing batch segment starting at row %v", s + 1));
      }
      errBatch = generateBatchErrors(static_cast<std::uint32_t>(s) + 1, uRows, errSegment);
      break;
    }
    errBatch = generateBatchErrors(static_cast<std::uint32_t>(s) + 1, static_cast<std::uint32_t>(e),
                                   errSegment);
  }

  // One text per row that failed or was not executed, in row order.
  std::vector<std::string> asTexts;
  asTexts.reserve(m_batchStatementErrorMap.size());
  const std::size_t nFailed = m_batchStatementErrorMap.size();
  for (const auto& [uRow, pError] : m_batchStatementErrorMap) {
    if (uRow < 1 || uRow > uRows) continue;
    if (pError->m_uErrorCode == ERROR_BATCH_ROW_NOT_EXECUTED) {
      asTexts.push_back(
          c.makeDriverError(Error(), ERROR_BATCH_ROW_NOT_EXECUTED,
                            formatV("Batch request failed to execute %v of %v batched statements. "
                                    "Batched statement %v failed to execute because of Kelvorin "
                                    "SQL Driver error %v, %v",
                                    nFailed, uRows, uRow, ERROR_BATCH_ROW_NOT_EXECUTED,
                                    pError->m_sErrorMsg))
              .Text());
    } else {
      asTexts.push_back(
          c.formatDatabaseError(Error(), pError->m_uErrorCode,
                                formatV("Batch request failed to execute %v of %v batched "
                                        "statements. Batched statement %v failed to execute "
                                        "because of Kelvorin Database error %v, %v",
                                        nFailed, uRows, uRow, pError->m_uErrorCode,
                                        pError->m_sErrorMsg))
              .Text());
    }
  }
  c.m_mapRequestToErrors[m_sNativeSQL] = std::move(asTexts);
  return errBatch;
}

}  // namespace kelvorinsql
