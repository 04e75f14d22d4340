// Rows read from a CSV file (kelvorin_read_csv) inserted as a batch: the file is read in
// segments that each fit one request, each segment is sent as one request, and what went wrong
// with each segment (records that did not parse, a segment the server refused, an interruption,
// a file that cannot be read) is collected into one chain of errors for the caller, bounded
// however many segments fail.
#include <utility>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "requests/FileImporterCSV.h"
#include "core/KelvorinConnection.h"
#include "requests/BindValues.h"
#include "requests/KelvorinRows.h"

namespace kelvorinsql {

using platform::Error;
using platform::sql::List;
using platform::sql::NamedValue;
using platform::sql::Value;

namespace {

constexpr std::int64_t ERROR_BATCH_ROWS_FAILED = 528;
constexpr std::int64_t ERROR_FILE_READ = 541;
// The failed segments of one import whose errors are reported each in full.
constexpr int SHOWN_SEGMENT_ERRORS = 10;

// The segment's rows as the one bound value of a batch: a list of rows, each a list of values.
std::vector<NamedValue> segmentArgs(std::vector<ImportedRow>& aImported) {
  List aRows;
  aRows.reserve(aImported.size());
  for (ImportedRow& row : aImported) {
    List aValues;
    aValues.reserve(row.size());
    for (NamedValue& nv : row) aValues.push_back(std::move(nv.value));
    aRows.push_back(Value::List(std::move(aValues)));
  }
  std::vector<NamedValue> aArgs(1);
  aArgs[0].nOrdinal = 1;
  aArgs[0].value = Value::List(std::move(aRows));
  return aArgs;
}

// The errors of the failed segments after which an import goes on: the first
// SHOWN_SEGMENT_ERRORS each in full, then one line that counts the rest and names the rows they
// span. Chaining copies the chain, so chaining every segment's error would cost a file with a
// failure in each segment the square of their number, and a text that grows with the file.
class SegmentErrors {
 public:
  bool full() const noexcept { return m_nShown >= SHOWN_SEGMENT_ERRORS; }
  void add(const Error& err) {
    m_errShown = concatErrors(m_errShown, FOLLOWED_BY, err);
    ++m_nShown;
  }
  void count(int nFirstRow, int nLastRow) {
    if (m_uUnshown++ == 0) m_nUnshownFirstRow = nFirstRow;
    m_nUnshownLastRow = nLastRow;
  }
  Error take() {
    Error err = std::move(m_errShown);
    if (m_uUnshown != 0) {
      err = concatErrors(
          err, FOLLOWED_BY,
          formatError({}, formatV("%v more segments of the file, in rows %v through %v, "
                                  "had rows that were not inserted",
                                  m_uUnshown, m_nUnshownFirstRow, m_nUnshownLastRow)));
    }
    *this = SegmentErrors();
    return err;
  }

 private:
  Error m_errShown;
  int m_nShown = 0;
  std::uint64_t m_uUnshown = 0;
  int m_nUnshownFirstRow = 0;
  int m_nUnshownLastRow = 0;
};

}  // namespace

Error KelvorinRows::executeCSVImport(const platform::Context& ctx) {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "executeCSVImport ", String());
  if (!m_fileImporter) return internalFailure("a CSV import without a file reader");
  const std::uint32_t uMaxSegment = c.m_params.M_uMaxMessageBodySize;
  const bool bAnsi = c.isAnsiMode();
  auto error528 = [&](const Error& errCause, std::string sMessage) {
    return c.makeDriverError(errCause, ERROR_BATCH_ROWS_FAILED, sMessage);
  };

  // The reader stops between records once the request's context ends (a cancel, its
  // request_timeout): a long file must not hold the request past either.
  m_fileImporter->setContext(ctx);
  struct ForgetContext {
    fileImporter& reader;
    ~ForgetContext() { reader.setContext(platform::Context::Background()); }
  } forget{*m_fileImporter};

  // The errors of the segments the import went on after; what ends the import is added to them.
  SegmentErrors segmentErrors;
  int nFirstRow = 1;
  for (;;) {
    BatchSegment seg = m_fileImporter->getBatchSegment(uMaxSegment, false);
    if (c.hasDebugLog()) {
      debugLog(formatV("Reading bind values (%v): maxSegmentSize=%v, nLastRecordProcessed=%v, "
                       "startRow=%v, records returned=%v, readErr=%v",
                       m_fileImporter->String(), uMaxSegment, seg.nLastRecordProcessed, nFirstRow,
                       seg.aRows.size(), seg.err));
    }
    if (m_bAbortSent && !seg.aRows.empty()) {
      // What went wrong before the interruption stays in the report after it.
      return concatErrors(
          segmentErrors.take(), FOLLOWED_BY,
          error528(c.makeInterruptError(ctx.Err(), true),
                   formatV("A failure occurred while executing row %v of a batch request and the "
                           "remaining batch request failed.",
                           nFirstRow)));
    }
    if (seg.err && !seg.bParseError && ctx.Ended()) {
      // The reader stopped for the context. What went wrong before stays in the report after it.
      return concatErrors(c.makeInterruptError(ctx.Err(), m_bAbortSent), FOLLOWED_BY,
                          segmentErrors.take());
    }
    if (seg.err && !seg.bParseError) {
      const Error errCollected = segmentErrors.take();
      return concatErrors(
          errCollected, FOLLOWED_BY,
          c.makeDriverError(errCollected, ERROR_FILE_READ, formatV("Read error: %v", seg.err)));
    }
    if (seg.aRows.empty() && !seg.err) break;  // the whole file has been read

    Error errExecute;
    if (!seg.aRows.empty()) {
      std::vector<NamedValue> aArgs = segmentArgs(seg.aRows);
      auto metadata = validateImportedFileValues(aArgs);
      if (!metadata) return concatErrors(segmentErrors.take(), FOLLOWED_BY, metadata.err());
      errExecute = executeSQLRequest(&ctx, aArgs, *metadata);
    }
    if (errExecute || seg.bParseError) {
      const Error errCause = concatErrors(errExecute, FOLLOWED_BY, seg.bParseError ? seg.err : Error());
      const int nLastRow = seg.nLastRecordProcessed;
      const bool bDone = ctx.IsDone();
      if (errExecute && ((bDone && m_bAbortSent && bAnsi) || (!bAnsi && !m_bCommitRequest))) {
        return concatErrors(
            error528(errCause, formatV("A failure occurred while executing rows %v through %v and "
                                       "the entire batch request failed.",
                                       nFirstRow, nLastRow)),
            FOLLOWED_BY, segmentErrors.take());
      }
      if (bDone || m_bAbortSent) {
        return concatErrors(
            error528(errCause, formatV("A failure occurred while executing rows %v through %v and "
                                       "the remaining rows in the batch request failed",
                                       nFirstRow, nLastRow)),
            FOLLOWED_BY, segmentErrors.take());
      }
      if (!segmentErrors.full()) {
        segmentErrors.add(error528(
            errCause,
            errExecute ? formatV("A failure occurred while executing rows %v through %v of a batch "
                                 "request and none of these rows were inserted.",
                                 nFirstRow, nLastRow)
                       : formatV("A failure occurred while reading rows %v through %v from a batch "
                                 "file and one or more of these rows were not inserted. Details of "
                                 "the failures can be found in this error message.",
                                 nFirstRow, nLastRow)));
      } else {
        segmentErrors.count(nFirstRow, nLastRow);
      }
    }
    nFirstRow = seg.nLastRecordProcessed + 1;
  }
  return segmentErrors.take();
}

}  // namespace kelvorinsql
