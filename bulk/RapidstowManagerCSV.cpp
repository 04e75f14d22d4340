// The bulk load of a CSV file: the job's own creation steps, its VARCHAR casts, and the reading,
// checking and dealing of the file segment by segment.
#include <algorithm>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "bulk/BulkSessions.h"
#include "bulk/RapidstowManager.h"
#include "bulk/RapidstowShared.h"
#include "requests/ColumnEncoders.h"
#include "values/DataType.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;
using platform::sql::List;
using platform::sql::NamedValue;
using SqlValue = platform::sql::Value;
using namespace rapidstow;

namespace {

// Travels through deliverEncoded as its untyped source pointer. It borrows the segment, so the
// spans must stay unchanged until the delivery returns. uFirstRowNumber is the load-wide number of
// the segment's row 0.
struct SpanRows {
  const CsvSpans* pSpans;
  std::uint32_t uFirstRowNumber;
};
// Matches RowEncoder. The row number comes from the row's place in the segment, not from the order
// of the calls, so dealing rows over several sessions cannot disturb it: with uFirstRowNumber 501,
// row 3 is numbered 504.
std::size_t encodeSpanRow(const void* pSource, std::size_t nRow, Bytes& abyOut) {
  const auto& src = *static_cast<const SpanRows*>(pSource);
  return appendNumberedCsvRecord(*src.pSpans, nRow, src.uFirstRowNumber + static_cast<std::uint32_t>(nRow), abyOut);
}

constexpr std::int64_t ERROR_CSV_READ = 543;
constexpr std::uint64_t CSV_MAX_TEXT_LENGTH = 32000;

}  // namespace

// Walks the target columns once, growing the row estimate, the bind metadata and the three name
// lists together, then assembles the USING INSERT, the error table names and the BEGIN LOADING
// text. An oversized row is reported last, when all of these are already set in the job.
Error newRapidstowManagerCSV(rapidstowManagerCSV& job) {
  KelvorinRows& prep = *job.m_preparedRows;
  kelvorinConnection& app = *job.m_appCon;
  const std::size_t n = prep.m_aParamMetadata.size();
  // Begins with one bit per field, the row number included, rounded up to whole bytes, and 4 bytes
  // for the INTEGER row number. With 10 columns that is 18 / 8 + 4 = 6; getCSVTypeCast adds each
  // column's share.
  std::uint64_t uEstimate = (n + 8) / 8 + 4;
  job.m_aBindMetadata.assign(n, bindMetadata{});
  std::string sDatabase, sObject, sUsing, sColumns, sValues;
  const std::vector<NamedValue> aNoValues;
  for (std::size_t i = 0; i < n; ++i) {
    // A copy, because patchColumnMetadata takes the column by non-const reference and the prepared
    // request's own metadata should stay as it is.
    columnMetadata col = *prep.m_aParamMetadata[i];
    if (i == 0) {
      sDatabase = col.M_sDatabaseName;
      sObject = col.M_sObjectName;
      job.m_sTableName = qualifiedSQLName(sDatabase, sObject);
    }
    job.patchColumnMetadata(col, i, aNoValues);
    auto cast = job.getCSVTypeCast(i + 1, col, uEstimate);
    if (!cast) return cast.err();
    // This exit reports no error although the USING, error table and BEGIN LOADING texts have not
    // been assigned; the reason is in the job's m_asWarnings.
    if (cast->empty()) return {};  // the try form's warning; the request runs the ordinary way
    // The prefix keeps the USING fields apart from the unprefixed RowNumber field added below: a
    // table column that is itself called RowNumber travels as F_RowNumber.
    const std::string sField = quoteSQLName("F_" + col.M_sName);
    if (i != 0) {
      sUsing += ", ";
      sColumns += ", ";
      sValues += ", ";
    }
    sUsing += sField + " (" + *cast + ")";
    sColumns += quoteSQLName(col.M_sName);
    sValues += ":" + sField;
  }
  // The row number is declared in USING but is missing from the column list and VALUES, so it
  // reaches the server without being stored in the table. It must stay the last field, since
  // distributeCSVRows appends it after the file's fields.
  sUsing += ", " + quoteSQLName("RowNumber") + " (INTEGER)";
  job.m_sUsingInsertValues = "USING " + sUsing + " INSERT INTO " + job.m_sTableName + " ( " + sColumns +
                             " )" + " VALUES ( " + sValues + " )";
  Error err;
  if (!(app.m_config->M_uMaxUsingDataSizeInBytes > UNLIMITED_USING_SIZE_ABOVE) && uEstimate > MAX_ROW_ESTIMATE) {
    // Unlike bound rows, whose values could be sent the ordinary way, a file is refused in both forms.
    err = app.makeDriverError(
        Error(), 509,
        formatV("Cannot Rapidstow because the potential row data size of %v bytes exceeds 64000 bytes", uEstimate));
  }
  // Without a configured error table database, the error tables go beside the target table.
  const std::string sErrDatabase =
      job.m_appRows->m_sErrorTableDatabase.empty() ? sDatabase : job.m_appRows->m_sErrorTableDatabase;
  job.m_sTableNameErr1 = qualifiedSQLName(sErrDatabase, sObject + job.m_appRows->m_sErrorTable1Suffix);
  job.m_sTableNameErr2 = qualifiedSQLName(sErrDatabase, sObject + job.m_appRows->m_sErrorTable2Suffix);
  job.m_sBeginLoading = "BEGIN LOADING " + job.m_sTableName + " ERRORFILES " + job.m_sTableNameErr1 + ", " +
                        job.m_sTableNameErr2 + " WITH INTERVAL";
  return err;
}

// nColumn is 1-based, and m_aBindMetadata must already have an entry for it. On success the
// column's entry is overwritten and uEstimate grows; a refused column changes neither.
Result<std::string> rapidstowManagerCSV::getCSVTypeCast(std::size_t nColumn, const columnMetadata& col,
                                                        std::uint64_t& uEstimate) {
  const std::uint16_t uCol = col.M_uCookedDataType;
  const std::uint64_t uBytes = col.M_uByteCount;
  // Extra room for fractional seconds in a period, which has a beginning and an end: each needs
  // its digits and a decimal point. Scale 6 gives 14, making a PERIOD(TIMESTAMP) 60 long; scale 0
  // adds nothing.
  const std::uint64_t d = col.M_uScale != 0 ? 2u * col.M_uScale + 2u : 0u;
  std::uint64_t uLength = 0;
  if (uCol == DT_VARCHAR || uCol == DT_CHAR || uCol == DT_LONG_VARCHAR) {
    // A wider column is still loadable, but through VARCHAR(32000): a column of 64000 bytes takes
    // fields up to 32000, and a longer one ends in error 543 instead of being cut.
    uLength = std::min(uBytes, CSV_MAX_TEXT_LENGTH);
  } else if (isNumericColumn(uCol)) {
    uLength = preferredVarCharLength(uCol, col.M_uPrecision, col.M_uScale);
  } else if (uCol == DT_DATE_ANSI || uCol == DT_DATE_INTEGER) {
    uLength = 10;
  } else if (isTimeOrIntervalColumn(uCol)) {
    uLength = uBytes;
  } else if (uCol == DT_PERIOD_DATE) {
    uLength = 28;
  } else if (uCol == DT_PERIOD_TIME) {
    uLength = d + 24;
  } else if (uCol == DT_PERIOD_TIME_WITH_TIME_ZONE) {
    uLength = d + 36;
  } else if (uCol == DT_PERIOD_TIMESTAMP) {
    uLength = d + 46;
  } else if (uCol == DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE) {
    uLength = d + 58;
  } else {
    const std::string sText = formatV(
        "Cannot Rapidstow because a data type of %v in column %v of the destination database table is not supported",
        col.M_sTypeName, nColumn);
    // Under the try form err is empty and the empty cast text alone tells the caller that the
    // column was refused; under the require form the same text arrives as driver error 510.
    Error err = refuse(526, 510, sText, &m_asWarnings);
    return Result<std::string>(std::string(), err);
  }
  // The 2 bytes are the length sent before each field, so a VARCHAR(10) counts as 12.
  uEstimate += uLength + 2;
  bindMetadata& bm = m_aBindMetadata[nColumn - 1];
  bm = bindMetadata{};
  bm.m_uCookedDataType = DT_VARCHAR;
  bm.m_uNullableDataType = DT_VARCHAR + 1;
  // This becomes the limit that distributeCSVRows and checkCsvSpans hold each field to, so it must
  // equal the length in the cast text.
  bm.m_uByteCount = uLength;
  if (m_appCon->hasTraceLog()) {
    traceLog(formatV("< leave RapidstowManagerCSV.getKelvorinTypeCast m_sTableName=%v col=%v colTypeCast=VARCHAR(%v) "
                     "anMaxDataParcelSize[0]=%v",
                     m_sTableName, nColumn, uLength, uEstimate));
  }
  return formatV("VARCHAR(%v)", uLength);
}

// The general path, for values instead of spans. Each session's result is either empty or one
// argument whose list holds that session's rows. The values are moved out of aRows, which cannot
// be dealt a second time.
Result<rapidstowManagerBase::SessionArgs> rapidstowManagerCSV::distributeCSVRows(std::vector<ImportedRow>& aRows,
                                                                                  int nLastRecord) {
  const std::size_t n = m_preparedRows->m_aParamMetadata.size();
  const std::size_t nSessions = m_rapidstowCon.size();
  if (Error err = checkRowNumbers(aRows.size())) return err;
  auto pControl = control();
  if (!pControl) return pControl.err();
  kelvorinConnection& ctl = **pControl;
  // A field travels with a 2-byte length and is declared VARCHAR(n): a longer one is refused
  // here, before any row of the segment is dealt, instead of reaching the server cut short.
  const int nFirstRecord = nLastRecord - static_cast<int>(aRows.size()) + 1;
  // The bounds on j are needed because the field count is checked later, in the dealing loop. A
  // value may be a KelvorinValue or plain text; an absent one counts as length 0 and fits any
  // column.
  for (std::size_t r = 0; r < aRows.size(); ++r) {
    const ImportedRow& row = aRows[r];
    for (std::size_t j = 0; j < row.size() && j < n && j < m_aBindMetadata.size(); ++j) {
      const KelvorinValue* pv = row[j].value.CustomIf<KelvorinValue>();
      const std::string* ps = row[j].value.TextIf();
      const std::size_t nLength = pv != nullptr ? (pv->m_bPresent ? pv->m_abyValue.size() : 0)
                                                : (ps != nullptr ? ps->size() : 0);
      if (nLength > m_aBindMetadata[j].m_uByteCount) return fieldTooLong(nFirstRecord + static_cast<int>(r), j, nLength);
    }
  }
  m_preparedRows->m_bSendSIP = false;
  SessionArgs lists(nSessions);
  // The index carries over from segment to segment so that the dealing continues where it stopped;
  // it restarts at 0 if it lies beyond the present number of sessions.
  if (m_nRapidstowConIndex >= static_cast<int>(nSessions)) m_nRapidstowConIndex = 0;
  // Capacity only: 10 rows over 4 sessions reserve 3 places each, enough for the fullest session.
  const std::size_t nPerSession = aRows.size() / nSessions + 1;
  for (std::size_t r = 0; r < aRows.size(); ++r) {
    ImportedRow& row = aRows[r];
    // The row named is its position in this segment, not its record in the file. Earlier rows may
    // already have been moved and numbered by now; insertRows answers the error by abandoning the
    // load.
    if (row.size() != n) {
      return ctl.makeDriverError(
          Error(), 513,
          formatV("Batched row %v actual bound parameter count %v differs from expected bound parameter count %v",
                  r + 1, row.size(), n));
    }
    // Done once per segment, before any row is placed: the types are settled and each session gets
    // the outer list that its rows are pushed into.
    if (r == 0) {
      if (Error err = csvBindTypes()) return err;
      for (auto& list : lists) {
        list.push_back(NamedValue{"", 1, SqlValue::List({})});
        list.front().value.ListIf()->reserve(nPerSession);
      }
    }
    // The file's values move into the session's row, followed by the row number.
    List aRow;
    aRow.reserve(n + 1);
    for (NamedValue& field : row) aRow.push_back(std::move(field.value));
    // Incremented before use, so the first row of a new load is number 1 and numbering runs on
    // across segments and executions.
    aRow.push_back(rowNumberValue(++m_nCurrentRowNumber));
    lists[static_cast<std::size_t>(m_nRapidstowConIndex)].front().value.ListIf()->push_back(
        SqlValue::List(std::move(aRow)));
    if (++m_nRapidstowConIndex >= static_cast<int>(nSessions)) m_nRapidstowConIndex = 0;
  }
  for (auto& list : lists) {
    // With fewer rows than sessions, some outer lists stay empty: 2 rows over 4 sessions leave
    // two. Clearing them makes an empty argument list mean that the session has nothing to send.
    if (!list.empty() && list.front().value.ListIf()->empty()) list.clear();
  }
  return lists;
}

// Builds two nested errors: the inner one names the record, column and sizes, and the outer one is
// 543 with the file name.
Error rapidstowManagerCSV::fieldTooLong(int nRecord, std::size_t nColumn, std::size_t nLength) const {
  Error errCause = m_appCon->makeDriverError(
      Error(), 0,
      formatV("record %v: the field of column %v (%v) holds %v bytes, more than its VARCHAR(%v)", nRecord,
              nColumn + 1, m_preparedRows->m_aParamMetadata[nColumn]->M_sName, nLength,
              m_aBindMetadata[nColumn].m_uByteCount));
  return m_appCon->makeDriverError(
      errCause, ERROR_CSV_READ,
      formatV("Cannot Rapidstow because an error occured while reading data from the file %v",
              m_fileImporter ? m_fileImporter->getFileName() : std::string()));
}

// The first data session's metadata pointer shows whether the load has types yet. If not, one
// snapshot of the job's types is shared by all data sessions; otherwise types are compared column
// by column, without their lengths. At least one data session must exist.
Error rapidstowManagerCSV::csvBindTypes() {
  kelvorinConnection& first = *m_rapidstowCon.front();
  if (!first.m_rapidstowBindMetadata) {
    auto pShared = std::make_shared<std::vector<bindMetadata>>(m_aBindMetadata);
    for (auto& pSession : m_rapidstowCon) pSession->m_rapidstowBindMetadata = pShared;
    return {};
  }
  const std::vector<bindMetadata>& aExpected = *first.m_rapidstowBindMetadata;
  for (std::size_t j = 0; j < aExpected.size() && j < m_aBindMetadata.size(); ++j) {
    const std::uint16_t uNew = m_aBindMetadata[j].m_uCookedDataType;
    const std::uint16_t uOld = aExpected[j].m_uCookedDataType;
    if (uNew != uOld) {
      // Dereferences the control session directly: both callers have returned already if control()
      // found none.
      return m_controlSession->makeDriverError(
          Error(), 515,
          formatV("Bound parameter %v type %v (%v) differs from expected type %v (%v)", j + 1, typeName(uNew), uNew,
                  typeName(uOld), uOld));
    }
  }
  return {};
}

Error rapidstowManagerCSV::checkCsvSpans(const CsvSpans& spans) {
  const std::size_t n = m_preparedRows->m_aParamMetadata.size();
  const std::size_t nRecords = spans.records();
  if (Error err = checkRowNumbers(nRecords)) return err;
  auto pControl = control();
  if (!pControl) return pControl.err();
  // Turns the last record's number into the first's: a segment of 300 records ending at record
  // 1000 begins at 1000 - 300 + 1 = 701.
  const int nFirstRecord = spans.nLastRecordProcessed - static_cast<int>(nRecords) + 1;
  // The field count is compared with n only after the lengths, so the smallest of the three sizes
  // keeps the indexing in range until then.
  const std::size_t nChecked = std::min({spans.nFields, n, m_aBindMetadata.size()});
  for (std::size_t r = 0; r < nRecords; ++r) {
    for (std::size_t j = 0; j < nChecked; ++j) {
      const CsvSpans::Field& f = spans.at(r, j);
      const std::size_t nLength = f.bNull ? 0 : f.nLength;
      if (nLength > m_aBindMetadata[j].m_uByteCount) return fieldTooLong(nFirstRecord + static_cast<int>(r), j, nLength);
    }
  }
  m_preparedRows->m_bSendSIP = false;
  // An empty segment passes without its field count being tested or the load's bind types being
  // set.
  if (nRecords == 0) return {};
  // One count serves the whole segment, since all its records share nFields; that is why the
  // message names row 1.
  if (spans.nFields != n) {
    return (*pControl)->makeDriverError(
        Error(), 513,
        formatV("Batched row %v actual bound parameter count %v differs from expected bound parameter count %v", 1,
                spans.nFields, n));
  }
  return csvBindTypes();
}

namespace {

// The records of a segment as values, for sessions whose messages cannot be encoded directly: each
// field a VARCHAR, NULL for an empty unquoted field, as the reader's value segments hold them.
std::vector<ImportedRow> rowsOfSpans(const CsvSpans& spans) {
  const KelvorinValue nullValue = newKelvorinBoundNull(DT_VARCHAR, 0, 0, 0, 0);
  std::vector<ImportedRow> aRows(spans.records());
  for (std::size_t r = 0; r < aRows.size(); ++r) {
    aRows[r].resize(spans.nFields);
    for (std::size_t j = 0; j < spans.nFields; ++j) {
      const CsvSpans::Field& f = spans.at(r, j);
      NamedValue& field = aRows[r][j];
      field.nOrdinal = 1;
      KelvorinValue& value = field.value.SetCustom<KelvorinValue>();
      if (f.bNull) {
        value = nullValue;
        continue;
      }
      // An empty field that is not null, such as a quoted one, becomes a present value of zero
      // bytes and so stays distinct from NULL.
      value.m_bPresent = true;
      value.m_uCookedDataType = DT_VARCHAR;
      value.m_abyValue = ValueBody(spans.text(f));
    }
  }
  return aRows;
}

}  // namespace

// Bound arguments are ignored; the rows come from the file importer. Failures up to beginRapidstow
// return directly, while those in the loop go through abandonLoad.
Error rapidstowManagerCSV::insertRows(std::uint64_t* puActivityCount, std::vector<NamedValue>&,
                                      const platform::Context& ctx) {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog("> enter RapidstowManagerCSV.executeInsert m_sTableName=" + m_sTableName);
  std::uint64_t uRowsToSend = 0, uRowsSent = 0, uFirstRowNumber = 0;
  // Captures the counters by reference, so the trace shows their values at the moment of leaving.
  auto leave = [&](Error err) {
    if (bTrace) {
      traceLog(formatV("< leave RapidstowManagerCSV.executeInsert m_sTableName=%v numRowsToSend=%v numRowsSent=%v "
                       "m_uNumTotalRowsSent=%v err=%v",
                       m_sTableName, uRowsToSend, uRowsSent, m_uNumTotalRowsSent, err));
    }
    return err;
  };
  if (m_appCon->m_bAutoCommit) m_bSaveErrorsWarnings = true;
  if (!m_fileImporter) return leave(m_appCon->makeDriverError(Error(), 0, "No CSV file to load"));
  // The reader stops between records once the request's context ends (a cancel, its
  // request_timeout): a slow file, such as a pipe, must not hold the request past either.
  m_fileImporter->setContext(ctx);
  // The importer belongs to the job, which outlives this request. The guard runs on every return
  // and keeps the reader from holding on to a context that has ended.
  struct ForgetContext {
    fileImporter& reader;
    ~ForgetContext() { reader.setContext(platform::Context::Background()); }
  } forget{*m_fileImporter};
  // One segment at a time is read, dealt and delivered: the file is never held whole.
  const std::uint32_t nMaxSize = m_appCon->m_params.M_uMaxMessageBodySize;
  // One buffer, refilled for each segment. The encoders read from it, so the next read must wait
  // until the current segment is delivered.
  CsvSpans spans;
  auto readSegment = [&]() -> Error {
    m_fileImporter->getSpanSegment(nMaxSize, true, spans);
    if (!spans.err) return {};
    // A read stopped by the end of the context is reported as an interrupt, but a malformed record
    // keeps its 543 even if the context has ended meanwhile.
    if (!spans.bParseError && ctx.Ended()) return m_appCon->makeInterruptError(ctx.Err(), false);
    return m_appCon->makeDriverError(
        spans.err, ERROR_CSV_READ,
        formatV("Cannot Rapidstow because an error occured while reading data from the file %v",
                m_fileImporter->getFileName()));
  };
  // Reading comes before connecting, so a file that fails at its first segment opens no sessions.
  if (Error err = readSegment()) return leave(err);
  m_bBatchInsert = true;
  uRowsToSend = spans.records();
  // Taken before any row is numbered: if earlier executions of this load ended at row 500, this
  // one starts at 501.
  uFirstRowNumber = static_cast<std::uint64_t>(m_nCurrentRowNumber) + 1;
  if (Error err = connectRapidstow(ctx)) return leave(err);
  // Needs the connected sessions, because it consults their bind types, and precedes
  // beginRapidstow so that a bad first segment is refused without a load to abandon.
  if (Error err = checkCsvSpans(spans)) return leave(err);
  if (Error err = beginRapidstow(ctx)) return leave(err);
  // From here on rows may have reached a data session: a failure (of a session, or of a later
  // segment of the file) abandons the load, so that no row of the file is committed.
  const bool bEncode = !bTrace && messagesCanBeEncoded();
  const std::size_t nSessions = m_rapidstowCon.size();
  for (;;) {
    // Both branches advance the row number and the session index by the segment's record count, so
    // numbering and dealing come out the same either way.
    if (bEncode) {
      const std::size_t nRecords = spans.records();
      if (m_nRapidstowConIndex >= static_cast<int>(nSessions)) m_nRapidstowConIndex = 0;
      const std::size_t nFirstSession = static_cast<std::size_t>(m_nRapidstowConIndex);
      // Must read m_nCurrentRowNumber before the next line raises it. At 500, with 4 records and 3
      // sessions starting from session 2, the rows are 501 to 504, go to sessions 2, 0, 1, 2, and
      // the next segment starts at (2 + 4) % 3 = 0.
      const SpanRows source{&spans, static_cast<std::uint32_t>(m_nCurrentRowNumber) + 1};
      m_nCurrentRowNumber += static_cast<std::int32_t>(nRecords);
      m_nRapidstowConIndex = static_cast<int>((nFirstSession + nRecords) % nSessions);
      if (Error err = deliverEncoded(nRecords, nFirstSession, encodeSpanRow, &source, uRowsSent, ctx)) {
        return leave(abandonLoad(err));
      }
    } else {
      std::vector<ImportedRow> aRows = rowsOfSpans(spans);
      auto dealt = distributeCSVRows(aRows, spans.nLastRecordProcessed);
      if (!dealt) return leave(abandonLoad(dealt.err()));
      if (Error err = deliverRows(dealt.value(), uRowsSent, ctx)) return leave(abandonLoad(err));
    }
    if (Error err = readSegment()) return leave(abandonLoad(err));
    // A segment without records and without an error marks the end of the file.
    if (spans.records() == 0) break;
    // Later segments are checked only after earlier ones were sent, so a bad record here costs the
    // whole load.
    if (Error err = checkCsvSpans(spans)) return leave(abandonLoad(err));
    uRowsToSend += spans.records();
  }
  return leave(finishExecution(puActivityCount, uRowsToSend, uRowsSent, uFirstRowNumber, ctx));
}

}  // namespace kelvorinsql
