/*
 * Loads the rows of a parameterised INSERT into one table over several database sessions at once.
 * Creation prepares the INSERT, checks that it qualifies and builds the BEGIN LOADING text. An
 * execution opens the sessions if needed, deals the rows round-robin, starts the load when none is
 * running, then sends and reads the sessions' requests. A batch is encoded straight into messages
 * when it can be, otherwise it takes the ordinary request path. Ending or rolling back runs its
 * statements on the control session. The flags m_bConnected and m_bRapidstowing decide which of
 * these steps still have work to do.
 */
#include "bulk/RapidstowManager.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "base/TimeUtil.h"
#include "bulk/BulkSessions.h"
#include "bulk/RapidstowShared.h"
#include "core/KelvorinDriver.h"
#include "requests/ColumnEncoders.h"
#include "requests/KelvorinStatement.h"
#include "requests/RequestMessage.h"
#include "transport/NetworkIO.h"
#include "transport/WireProtocol.h"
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

// Error code of the probe SELECT in abortRapidstow when a load holds the table; another code there
// is reported as a plain failure.
constexpr std::int64_t DATABASE_TABLE_LOCKED_BY_LOAD = 2652;
// BEGIN LOADING refused: the table is not (or no longer) being loaded and cannot start a load.
constexpr std::int64_t DATABASE_TABLE_NOT_LOADING = 2636;
// Applies when no session count was requested and the database gave none: 4 AMPs give 4 sessions,
// 100 AMPs give 8.
constexpr std::uint32_t DEFAULT_SESSIONS_CAP = 8;
// A load whose END LOADING succeeded, with a failure in the steps after it.
constexpr std::uint16_t WARNING_LOADED_THEN_FAILED = 557;

// SEND_ONLY and RECEIVE_ONLY are the two halves of one request. Splitting it lets deliverRows hand
// a request to every session with rows before it waits for the first answer.
const char* const SEND_ONLY = "{fn kelvorin_provide(request_scope_send_only)}";
const char* const RECEIVE_ONLY = "{fn kelvorin_provide(request_scope_receive_only)}";
const char* const AUTOCOMMIT_ON = "{fn kelvorin_nativesql}{fn kelvorin_autocommit_on}";
const char* const AUTOCOMMIT_OFF = "{fn kelvorin_nativesql}{fn kelvorin_autocommit_off}";
const char* const COMMIT = "{fn kelvorin_commit}";

// The parenthesised value list may hold question marks, commas and white space and nothing else,
// so VALUES (?, ?) matches while VALUES (?, 1) does not. The database name, the column list and
// the word VALUES are optional. The pattern is compiled on the first call and kept for the life of
// the process.
const RE2& insertPattern() {
  static const RE2 s_re(
      R"((?is)\s*INSERT\s+INTO\s+(?:([^"][^\s.]*|"(?:""|[^"])*")\s*\.\s*)?([^"][^\s]*|"(?:""|[^"])*")\s*(?:\((.*)\))?\s*(?:VALUES)?\s*\([\s?,]+\)\s*(?:;\s*)?)");
  return s_re;
}

// Runs a statement and returns its activity count.
Result<std::int64_t> execCount(kelvorinConnection& con, const platform::Context& ctx,
                               std::string_view sSQL, std::vector<NamedValue>& aArgs) {
  auto result = con.ExecContext(ctx, sSQL, aArgs);
  if (!result) return result.err();
  return (*result)->RowsAffected();
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, so a char goes through
           // unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isTextBinding(std::uint16_t u) { return u == DT_VARCHAR || u == DT_CHAR || u == DT_LONG_VARCHAR; }
// Tests a range, so it relies on the period type codes lying next to each other from
// DT_PERIOD_DATE to DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE.
bool isPeriodColumn(std::uint16_t u) { return u >= DT_PERIOD_DATE && u <= DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE; }

// One data session's messages as the load writes them: one buffer, sized once to the session's
// request budget, that each message of the session reuses. The message header's place is
// reserved, the rows' data parcels follow it as they are encoded, and the response-size parcel
// closes the message, as the session's request path frames a data request.
class SessionMessages {
 public:
  // Size of the closing parcel: its short header and a two-byte value. add() keeps this much of
  // the budget free so that send() can append the parcel without passing the budget.
  static constexpr std::size_t RESPONSE_SIZE_PARCEL = PARCEL_HEADER_SHORT + 2;

  // abyBuffer is the session's buffer, kept by the job and reused by every message.
  SessionMessages(kelvorinConnection& con, Bytes& abyBuffer)
      : m_con(con),
        m_nBudget(std::min(con.m_params.M_uMaxMessageBodySize, con.m_config->M_uMaxRequestSizeInBytes)),
        m_abyMessage(abyBuffer) {
    // Room for the header, a full budget and the closing parcel, so ordinary messages are written
    // without reallocating. A single row larger than the budget can still make the buffer grow.
    m_abyMessage.reserve(MESSAGE_HEADER_LENGTH + m_nBudget + RESPONSE_SIZE_PARCEL);
  }

  // Must run before the rows of each message are added. Cutting the buffer back to the header's
  // length drops the previous message but keeps the capacity.
  void start() {
    m_abyMessage.resize(MESSAGE_HEADER_LENGTH);
    m_nLeft = m_nBudget;
    m_nRows = 0;
  }

  // Adds a row's parcel; false, and the row left out, when it would overrun the budget. A row
  // that does not fit even alone still goes, alone.
  bool add(std::size_t (*encodeRow)(const void*, std::size_t, Bytes&), const void* pSource, std::size_t nRow) {
    // The size of a row is known only once it has been encoded, so the parcel is written first and
    // taken back if it turns out not to fit.
    const std::size_t nBefore = m_abyMessage.size();
    const std::size_t nParcel = encodeRow(pSource, nRow, m_abyMessage);
    // The closing parcel is counted with the row. With 100 bytes left, a parcel of 100 -
    // RESPONSE_SIZE_PARCEL bytes still fits and one byte more does not. The test on m_nRows lets
    // the first row through whatever its size; without it the delivery loop would offer an
    // oversized row for ever.
    if (nParcel + RESPONSE_SIZE_PARCEL > m_nLeft && m_nRows > 0) {
      m_abyMessage.resize(nBefore);
      return false;
    }
    // The minimum stops the unsigned subtraction from wrapping when a lone row is larger than the
    // budget. The budget then stands at 0, which refuses the next row and closes the message.
    m_nLeft -= std::min(m_nLeft, nParcel);
    ++m_nRows;
    return true;
  }

  bool empty() const { return m_nRows == 0; }

  // Sends the message: the connection numbers it (nonce, request number) as any request it sends.
  // The job's context bounds the write, so a session that stops reading does not hold the load.
  Error send(const platform::Context& ctx) {
    const std::size_t nEnd = m_abyMessage.size();
    // The closing parcel goes straight after the last row: kind, length, then the response size.
    m_abyMessage.resize(nEnd + RESPONSE_SIZE_PARCEL);
    putShort(m_abyMessage.data() + nEnd, PCLRESP);
    putShort(m_abyMessage.data() + nEnd + 2, static_cast<std::uint16_t>(RESPONSE_SIZE_PARCEL));
    putShort(m_abyMessage.data() + nEnd + 4, PCLRESP_SIZE);
    // An empty parcel list yields just a header, with the connection's next nonce and request
    // number in it. The rows already lie in the buffer, so the header is copied into the reserved
    // place and its body length is set afterwards to what was really written.
    const Bytes abyHeader = m_con.makeMessage(MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START, kelvorinConnection::NEXT_NONCE,
                                              kelvorinConnection::NEXT_REQUEST_NUMBER, ParcelList());
    std::copy_n(abyHeader.begin(), MESSAGE_HEADER_LENGTH, m_abyMessage.begin());
    setMessageBodyLength(m_abyMessage.data(), static_cast<std::uint32_t>(m_abyMessage.size() - MESSAGE_HEADER_LENGTH));
    // The message carries no control data. messagesCanBeEncoded() keeps sessions that would need
    // some away from this path.
    setControlDataLength(m_abyMessage.data(), 0);
    NetworkIO nio;
    // The buffer is lent to the NetworkIO and taken back after the call, on failure too, so its
    // capacity serves the session's next message. No copy of the rows is made here.
    nio.abyMsgToSend = std::move(m_abyMessage);
    // A context that cannot end is not passed on; nio keeps the one it was built with.
    if (ctx.CanEnd()) nio.ctx = ctx;
    nio.bReplyLater = true;  // read by receive()
    Error err = m_con.sendMessage(nio);
    m_abyMessage = std::move(nio.abyMsgToSend);
    return err;
  }

  // Reads the reply of the message sent; the number of rows the session took.
  Result<std::int64_t> receive(const platform::Context& ctx) {
    // Must follow a send() that succeeded, once for each message, because the reply is still
    // waiting on the session until it is read here.
    std::vector<NamedValue> aNone;
    return execCount(m_con, ctx, RECEIVE_ONLY, aNone);
  }

 private:
  kelvorinConnection& m_con;
  std::size_t m_nBudget;
  std::size_t m_nLeft = 0;
  std::size_t m_nRows = 0;
  Bytes& m_abyMessage;
};

// The column types of a batch, planned in one pass over its rows.
std::optional<BatchColumns> planColumns(const List& aRows) {
  // The planner works on parts that are merged afterwards; here a single part covers all rows. An
  // empty result means the batch cannot be encoded directly, and insertRowsEncoded() then leaves
  // it to the general way.
  std::vector<ColumnsPart> aParts(1);
  aParts[0] = planColumnsPart(aRows, 0, aRows.size());
  return mergeColumnsParts(aParts);
}

// The row encoders of the load: a bound row of a batch, and a record of a CSV segment.
struct BoundRows {
  // Both pointers are borrowed from the caller's stack and arguments, so they must outlive
  // deliverEncoded().
  const BatchColumns* pColumns;
  const List* pRows;
  // Number of the batch's first row within the load. Row r of the batch, counted from 0, gets
  // uFirstRowNumber + r, so with a first number of 101 row 3 is numbered 104.
  std::uint32_t uFirstRowNumber;
  std::size_t nStride;  // the rows between two rows of one session: the number of sessions
};
// Has the RowEncoder shape, in which the source arrives untyped; pSource must point to a
// BoundRows.
std::size_t encodeBoundRow(const void* pSource, std::size_t nRow, Bytes& abyOut) {
  const auto& src = *static_cast<const BoundRows*>(pSource);
  const List& aRows = *src.pRows;
  // Every row's values lie in a block of their own, and a session takes every n-th row: the
  // values of a row some rows ahead are fetched into the cache while this one is written.
  constexpr std::size_t ROWS_AHEAD = 8;
  // The distance is counted in rows of the same session. With 4 sessions, writing row 10 fetches
  // row 10 + 8 * 4 = 42, which session 2 of the dealing also takes. Near the end of the batch
  // there is no such row and nothing is fetched.
  if (const std::size_t nAhead = nRow + ROWS_AHEAD * src.nStride; nAhead < aRows.size()) {
    if (const List* pAhead = aRows[nAhead].ListIf(); pAhead != nullptr && !pAhead->empty()) {
      const char* pc = reinterpret_cast<const char*>(pAhead->data());
      const std::size_t nBytes = pAhead->size() * sizeof(platform::sql::Value);
      for (std::size_t i = 0; i < nBytes; i += 64) __builtin_prefetch(pc + i);
    }
  }
  return src.pColumns->appendNumberedRow(*aRows[nRow].ListIf(), src.uFirstRowNumber + static_cast<std::uint32_t>(nRow),
                                         abyOut);
}
}  // namespace

bool matchesRapidstowInsert(std::string_view sNativeSQL) {
  // The StringPiece refers to the caller's characters, so no copy of the request text is made for
  // the match.
  return RE2::PartialMatch(re2::StringPiece(sNativeSQL.data(), sNativeSQL.size()), insertPattern());
}

// Width of the VARCHAR in which a number bound as text travels; getKelvorinTypeCast() puts it into
// the USING clause. A type that is not listed gives 0, so callers must ask for numeric columns
// only.
std::uint16_t preferredVarCharLength(std::uint16_t uColumnType, std::uint8_t uPrecision,
                                     std::uint8_t uScale) {
  switch (uColumnType) {
    case DT_FLOAT:
      return 24;
    case DT_DECIMAL:
    case DT_NUMBER: {
      // A precision of 40 is treated as 130 digits. One character is added to the digits, and a
      // second when there is a scale for the decimal point: DECIMAL(10,2) gives 12, DECIMAL(10,0)
      // gives 11.
      const std::uint16_t q = uPrecision == 40 ? 130 : uPrecision;
      return static_cast<std::uint16_t>(uScale != 0 ? q + 2 : q + 1);
    }
    case DT_INTEGER:
    case DT_SMALLINT:
    case DT_BIGINT:
    case DT_BYTEINT:
      return static_cast<std::uint16_t>(uPrecision + 1);
    default:
      return 0;
  }
}

// m_appCon is taken from the member m_appRows, since the parameter has been moved from by then.
// This needs m_appRows to be declared before m_appCon. The connection pointer is borrowed; the
// shared rows are what the job holds on to.
rapidstowManagerBase::rapidstowManagerBase(std::shared_ptr<KelvorinRows> appRows)
    : m_appRows(std::move(appRows)), m_appCon(&m_appRows->con()) {}

rapidstowManagerBase::~rapidstowManagerBase() = default;

std::string rapidstowManagerBase::String() const {
  return formatV("fldManager=%v key=%v %v", static_cast<const void*>(this), m_appRows->m_sNativeSQL,
                 m_appRows->String());
}

// In the try form, a statement that does not qualify for the load yields a warning; otherwise it
// yields an error.
bool rapidstowManagerBase::tryForm() const { return m_appRows->m_bTryRapidstow; }

// In the try form the returned Error is empty although the load was refused, so a caller must not
// read it as success. newRapidstowManager() learns of the refusal from its check helper, and
// getKelvorinTypeCast() shows it through an empty cast.
Error rapidstowManagerBase::refuse(std::uint16_t uWarningCode, std::int64_t nErrorCode,
                                   std::string_view sText, std::vector<std::string>* pasWarnings) {
  if (tryForm()) {
    pasWarnings->push_back(m_appCon->makeDriverWarning(uWarningCode, sText));
    return {};
  }
  return m_appCon->makeDriverError(Error(), nErrorCode, sText);
}

// Forgets the load but leaves the sessions, the dealing cursor and the warnings alone. With the
// row number back at 0, the first row of the next load is numbered 1.
void rapidstowManagerBase::clearLoadState() {
  m_bRapidstowing = false;
  m_uNumTotalRowsSent = 0;
  m_nCurrentRowNumber = 0;
  m_bCheckRapidstowErrorTable2 = false;
}

// ---- Creation ---------------------------------------------------------------------------------

NewRapidstowManagerResult newRapidstowManager(const std::shared_ptr<KelvorinRows>& appRows,
                                              const platform::Context& ctx,
                                              std::vector<NamedValue>& aArgs) {
  // The job is handed back on every path. A hard refusal also sets err; a refusal in the try form
  // leaves err empty, adds a warning and returns before m_sBeginLoading is built. Callers have to
  // look at both.
  NewRapidstowManagerResult out;
  // The class chosen here is what makes the later static_cast to rapidstowManagerCSV valid; both
  // depend on the same m_fileImporter test.
  if (appRows->m_fileImporter) {
    out.job = std::make_shared<rapidstowManagerCSV>(appRows);
  } else {
    out.job = std::make_shared<rapidstowManagerBase>(appRows);
  }
  rapidstowManagerBase& job = *out.job;
  kelvorinConnection& app = *job.m_appCon;
  const bool bTrace = app.hasTraceLog();
  if (bTrace) traceLog(formatV("> enter RapidstowManager.newRapidstowManager %v", appRows->String()));
  auto leave = [&]() -> NewRapidstowManagerResult& {
    if (bTrace) {
      traceLog(formatV("< leave RapidstowManager.newRapidstowManager m_sTableName=%v %v sWarning=%v",
                       job.m_sTableName, job.String(),
                       job.m_asWarnings.empty() ? std::string() : job.m_asWarnings.back()));
    }
    return out;
  };
  // The result is the reverse of bOk: true means refused, and the caller must leave. The error, if
  // there is one, has already been stored in out.err.
  auto check = [&](bool bOk, std::uint16_t uWarning, std::int64_t nError, std::string_view sText) {
    if (bOk) return false;
    out.err = job.refuse(uWarning, nError, sText, &job.m_asWarnings);
    return true;
  };

  if (check(appRows->m_bWantSIP && appRows->m_bSendSIP, 520, 504,
            "Cannot Rapidstow because StatementInfo parcel support is not available")) {
    return leave();
  }
  auto prepared = job.prepareInsert(ctx);
  // prepareInsert() can return rows together with an error, when the request ran but closing it
  // failed. The rows are therefore kept before the error is looked at.
  if (prepared.has_value()) job.m_preparedRows = prepared.value();
  if (!prepared) {
    out.err = prepared.err();
    return leave();
  }
  KelvorinRows& prep = *job.m_preparedRows;
  if (check(prep.m_uActivityType == 2, 521, 505, "Cannot Rapidstow because statement is not an INSERT")) {
    return leave();
  }
  // A single-statement request has no further result set, so the end of data is the wanted answer
  // here. Success means a second statement follows and is refused below, and a different error is
  // passed on.
  Error errNext = prep.NextResultSet();
  if (errNext && !errNext.Is(platform::ErrorKind::EndOfData)) {
    out.err = errNext;
    return leave();
  }
  // By now errNext is either empty or the end of data, so turning it into a bool asks whether the
  // request had just one statement.
  if (check(static_cast<bool>(errNext), 522, 506, "Cannot Rapidstow a multi-statement request")) return leave();
  if (check(!prep.m_aParamMetadata.empty(), 523, 507, "Cannot Rapidstow because no metadata is available")) {
    return leave();
  }
  if (check(matchesRapidstowInsert(appRows->m_sNativeSQL), 524, 508,
            "Cannot Rapidstow because the INSERT statement does not match the required syntax")) {
    return leave();
  }
  // From here a CSV job finishes its own creation, and the column checks below are for bound
  // values.
  if (appRows->m_fileImporter) {
    out.err = newRapidstowManagerCSV(static_cast<rapidstowManagerCSV&>(job));
    return leave();
  }
  const std::size_t n = prep.m_aParamMetadata.size();
  // Starts the estimate with what a row carries besides its values. (n + 8) / 8 is one bit for
  // each of the n parameters and the row number, rounded up to bytes, and 4 bytes are added as for
  // the INTEGER RowNumber. With n = 3 this is 1 + 4 = 5, with n = 8 it is 2 + 4 = 6.
  std::uint64_t uEstimate = (n + 8) / 8 + 4;
  std::string sDatabase, sObject;
  for (std::size_t i = 0; i < n; ++i) {
    // A copy, because patchColumnMetadata() rewrites the type of Vector columns and the prepared
    // metadata has to stay as the server described it. getUsingInsertValues() patches afresh from
    // the same source.
    columnMetadata col = *prep.m_aParamMetadata[i];
    if (i == 0) {
      sDatabase = col.M_sDatabaseName;
      sObject = col.M_sObjectName;
      job.m_sTableName = qualifiedSQLName(sDatabase, sObject);
    }
    job.patchColumnMetadata(col, i, aArgs);
    // This early check assumes that values are bound with the column's own type, moved to the
    // variant that getKelvorinTypeCast() accepts. A CHAR column is checked as if bound with
    // VARCHAR, a DECIMAL one with NUMBER, a BYTE one with VARBYTE. The real bound types are
    // checked again at the first execution.
    std::uint16_t uAssumed = col.M_uCookedDataType;
    if (uAssumed == DT_CHAR || uAssumed == DT_LONG_VARCHAR) uAssumed = DT_VARCHAR;
    if (uAssumed == DT_DECIMAL) uAssumed = DT_NUMBER;
    if (uAssumed == DT_BYTE || uAssumed == DT_LONG_VARBYTE) uAssumed = DT_VARBYTE;
    auto cast = job.getKelvorinTypeCast(i + 1, uAssumed, col.M_uByteCount, uEstimate, col);
    if (!cast) {
      out.err = cast.err();
      return leave();
    }
    // An empty cast without an error is a refusal in the try form, whose warning has been recorded
    // already.
    if (cast->empty()) return leave();
  }
  // connectRapidstow() picks one transform group for the type VECTOR on the control session, so a
  // single load cannot take Vector values as bytes in one column and as text in another.
  if (job.m_nVectorColumnBoundVarbyte != 0 && job.m_nVectorColumnBoundVarchar != 0 &&
      check(false, 571, 572,
            formatV("Cannot Rapidstow %v Vector column %v with bound VARBYTE value and Vector column %v "
                    "with bound VARCHAR value",
                    job.m_sTableName, job.m_nVectorColumnBoundVarbyte, job.m_nVectorColumnBoundVarchar))) {
    return leave();
  }
  // The limit on the row estimate is applied only while the server's own limit for USING data is
  // not above UNLIMITED_USING_SIZE_ABOVE.
  if (!(app.m_config->M_uMaxUsingDataSizeInBytes > UNLIMITED_USING_SIZE_ABOVE) &&
      check(uEstimate <= MAX_ROW_ESTIMATE, 525, 509,
            formatV("Cannot Rapidstow because the potential row data size of %v bytes exceeds 64000 bytes",
                    uEstimate))) {
    return leave();
  }
  // Unless another database is named, the error tables go beside the target table. Their names are
  // the table's name plus the two suffixes.
  const std::string sErrDatabase =
      appRows->m_sErrorTableDatabase.empty() ? sDatabase : appRows->m_sErrorTableDatabase;
  job.m_sTableNameErr1 = qualifiedSQLName(sErrDatabase, sObject + appRows->m_sErrorTable1Suffix);
  job.m_sTableNameErr2 = qualifiedSQLName(sErrDatabase, sObject + appRows->m_sErrorTable2Suffix);
  // The same text starts the load, describes it in CHECK WORKLOAD FOR, and takes up an unfinished
  // load again in abortRapidstow(). It is built last, after the checks have passed.
  job.m_sBeginLoading = "BEGIN LOADING " + job.m_sTableName + " ERRORFILES " + job.m_sTableNameErr1 +
                        ", " + job.m_sTableNameErr2 + " WITH INTERVAL";
  return leave();
}

Result<std::shared_ptr<KelvorinRows>> rapidstowManagerBase::prepareInsert(const platform::Context& ctx) {
  // The request is built from the application's INSERT text behind a prefix of driver escapes and
  // runs on the application connection, not on a session of the load.
  const std::string sQuery = std::string(BULK_OWN_REQUEST) + "{fn kelvorin_rpo(S)}{fn kelvorin_fake_result_sets_off}" +
                            m_appRows->m_sNativeSQL;
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog(formatV("> enter RapidstowManager.prepareInsert sQuery=%v", sQuery));
  auto stmt = std::make_shared<kelvorinStatement>(m_appCon, sQuery);
  std::vector<NamedValue> aNone;
  NewRowsResult r = newKelvorinRows(stmt, ctx, aNone, true);
  Error err = r.err;
  // The request is closed at once, since just its metadata is wanted; the rows object stays with
  // the job for m_aParamMetadata.
  if (!err && r.rows) err = r.rows->Close();
  if (bTrace) {
    traceLog(formatV("< leave RapidstowManager.prepareInsert sQuery=%v %v", sQuery,
                     r.rows ? r.rows->String() : std::string("<nil>")));
  }
  if (r.err) return r.err;
  // Hands back the rows and the error from Close() together. The caller stores the rows even when
  // that error is set.
  return Result<std::shared_ptr<KelvorinRows>>(r.rows, err);
}

// ---- Sessions ---------------------------------------------------------------------------------

Error rapidstowManagerBase::connectRapidstow(const platform::Context& ctx) {
  auto sessionsText = [&]() {
    std::string s = "[";
    for (std::size_t i = 0; i < m_rapidstowCon.size(); ++i) {
      if (i != 0) s += ' ';
      s += m_rapidstowCon[i] ? m_rapidstowCon[i]->String() : std::string("<nil>");
    }
    return s + "]";
  };
  auto fields = [&]() {
    return formatV("m_sTableName=%v m_bConnected=%v m_controlSession=%v m_kelvCon=%v m_rapidstowCon=%v",
                   m_sTableName, m_bConnected,
                   m_controlSession ? m_controlSession->String() : std::string("<nil>"),
                   m_kelvCon ? m_kelvCon->String() : std::string("<nil>"), sessionsText());
  };
  const bool bTrace = m_appCon->hasTraceLog();
  const bool bDebug = m_appCon->hasDebugLog();
  if (bTrace) traceLog("> enter RapidstowManager.connectRapidstow " + fields());
  // A failure on the way closes whatever has been opened so far, so the job ends up either with
  // its full set of sessions or with none. Errors from closing are appended to the one that caused
  // it.
  auto leave = [&](Error err) {
    if (err) err = concatErrors(err, FOLLOWED_BY, closeSessions());
    if (bTrace) traceLog("< leave RapidstowManager.connectRapidstow " + fields());
    return err;
  };
  // Later executions of a load arrive here with the sessions open and keep them.
  if (m_bConnected) {
    if (bTrace) traceLog("< leave RapidstowManager.connectRapidstow " + fields());
    return {};
  }
  const std::uint32_t uRequested = m_appRows->m_uSessions;
  // Set before the first session is opened because closeSessions() closes nothing while the flag
  // is false. Setting it at the end would leave sessions open after a failure halfway.
  m_bConnected = true;

  auto controlParams = bulkSessionParams(*m_appCon, controlSessionOverrides(*m_appCon));
  if (!controlParams) return leave(controlParams.err());
  NewConnectionResult opened = openBulkSession(controlParams.value());
  // The session is taken over before the error is tested, so that leave() can close it if the
  // opening came back with both.
  m_controlSession = std::move(opened.pConnection);
  if (opened.err) return leave(opened.err);
  if (!m_controlSession) return leave(internalFailure("the control session was not opened"));

  // The LSN is read from the control session and given to the sessions opened after it, which is
  // why the control session comes first.
  auto lsn = m_controlSession->queryDatabaseLSN(ctx);
  if (!lsn) return leave(lsn.err());

  auto secondParams =
      bulkSessionParams(*m_appCon, dataSessionOverrides(*m_appCon, *m_controlSession, *lsn, ""));
  if (!secondParams) return leave(secondParams.err());
  NewConnectionResult second = openBulkSession(secondParams.value());
  m_kelvCon = std::move(second.pConnection);
  if (second.err) return leave(second.err);

  // HELP SESSION is a request on the application connection; no session reference is held
  // across it.
  auto helpSession = executeHelpSession(*m_appCon, ctx);
  if (!helpSession) return leave(helpSession.err());
  auto pControl = control();
  if (!pControl) return leave(pControl.err());
  kelvorinConnection& ctl = **pControl;

  // The load's statements run on the control session, so the pass-through setting found on the
  // application's session is repeated there.
  if (getUnicodePassThroughFromHelpSessionResult(*helpSession)) {
    if (bDebug) {
      debugLog("RapidstowManager.connectRapidstow enabling Unicode Pass Through m_sTableName=" + m_sTableName);
    }
    if (Error err = exec(ctl, ctx, "{fn kelvorin_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON")) {
      return leave(err);
    }
  }
  auto permitted = getSessionsCount(uRequested, ctx, *helpSession);
  if (!permitted) return leave(permitted.err());
  if (*permitted == 0) {
    // A server that permits no data session cannot take a load; dealing rows over none of them
    // would fail with no row sent.
    return leave(m_appCon->makeDriverError(
        Error(), 0,
        formatV("Cannot Rapidstow because the Kelvorin Database permits no data sessions for table %v",
                m_sTableName)));
  }
  if (bDebug) debugLog("RapidstowManager.connectRapidstow setting session DateForm m_sTableName=" + m_sTableName);
  // DateForm and the transform groups below are settings of the control session. They are made
  // here, before beginRapidstow() sends the USING INSERT on that session.
  if (Error err = exec(ctl, ctx, "{fn kelvorin_rpo(E)}SET SESSION DateForm = IntegerDate")) return leave(err);
  // The numbers are 1-based column positions and 0 means no such column. Creation refuses a table
  // that would need both groups, so at most the first of each kind matters here.
  if (m_nVectorColumnBoundVarbyte != 0) {
    if (bDebug) {
      debugLog(formatV("RapidstowManager.connectRapidstow m_sTableName=%v m_nVectorColumnBoundVarbyte=%v "
                       "setting transform Vector_IO (for VARBYTE)",
                       m_sTableName, m_nVectorColumnBoundVarbyte));
    }
    if (Error err = exec(ctl, ctx, "{fn kelvorin_rpo(E)}SET TRANSFORM GROUP FOR TYPE VECTOR Vector_IO")) {
      return leave(err);
    }
  }
  if (m_nVectorColumnBoundVarchar != 0) {
    if (bDebug) {
      debugLog(formatV("RapidstowManager.connectRapidstow m_sTableName=%v m_nVectorColumnBoundVarchar=%v "
                       "setting transform Vector_IO_VARCHAR",
                       m_sTableName, m_nVectorColumnBoundVarchar));
    }
    if (Error err = exec(ctl, ctx, "{fn kelvorin_rpo(E)}SET TRANSFORM GROUP FOR TYPE VECTOR Vector_IO_VARCHAR")) {
      return leave(err);
    }
  }

  auto dataParams = bulkSessionParams(*m_appCon, dataSessionOverrides(*m_appCon, ctl, *lsn, "rapidstow"));
  if (!dataParams) return leave(dataParams.err());
  m_rapidstowCon.clear();
  // The list gets its final size first and is filled by index. If a session fails to open, the
  // entries after it are still null when closeSessions() walks the list.
  m_rapidstowCon.resize(*permitted);
  for (std::uint32_t i = 0; i < *permitted; ++i) {
    NewConnectionResult data = openBulkSession(dataParams.value());
    m_rapidstowCon[i] = std::move(data.pConnection);
    if (data.err) return leave(data.err);
  }
  // The cursor outlives the sessions, and a new set may be smaller than the last: a cursor of 5
  // with 4 sessions goes back to 0.
  if (m_nRapidstowConIndex >= static_cast<int>(m_rapidstowCon.size())) m_nRapidstowConIndex = 0;
  return leave(Error());
}

// Settles the number of data sessions. A count from the database's workload check comes first,
// then the requested count limited to the number of AMPs, then the default. When a request is cut
// down, a warning is stored with the job and the load goes on.
Result<std::uint32_t> rapidstowManagerBase::getSessionsCount(std::uint32_t uRequested,
                                                             const platform::Context& ctx,
                                                             std::span<const SqlValue> aHelpSession) {
  kelvorinConnection& ctl = *m_controlSession;
  const std::uint32_t uAmps = ctl.m_config->M_uAMPCount;
  const bool bTrace = m_appCon->hasTraceLog();
  std::string sWarning;
  if (bTrace) {
    traceLog(formatV("> enter RapidstowManager.getSessionsCount m_sTableName=%v ampCnt=%v requestedSessions=%v",
                     m_sTableName, uAmps, uRequested));
  }
  auto leave = [&](std::uint32_t uPermitted) {
    if (bTrace) {
      traceLog(formatV("< leave RapidstowManager.getSessionsCount m_sTableName=%v permittedSessions=%v sWarning=%v",
                       m_sTableName, uPermitted, sWarning));
    }
    return uPermitted;
  };
  const config& appConfig = *m_appCon->m_config;
  const bool bGoverned = m_appRows->m_bIsGoverned;
  if (appConfig.M_uCheckWorkloadSupport != 0 && (bGoverned || appConfig.M_uQJWMFailFastSupport != 0)) {
    if (Error err = exec(ctl, ctx, "{fn kelvorin_rpo(E)}SET QUERY_BAND='UtilityName=ZQNRL;' FOR SESSION")) {
      return err;
    }
    const std::string sBand = getQueryBandFromHelpSessionResult(aHelpSession)[1];
    if (!sBand.empty()) {
      // The application's query band goes into a statement as text, so it is first turned into an
      // SQL literal; if that fails, the load fails.
      auto literal = queryBandLiteral(*m_appCon, sBand);
      if (!literal) return literal.err();
      if (Error err = exec(ctl, ctx, "{fn kelvorin_rpo(E)}SET QUERY_BAND=" + *literal + " UPDATE FOR SESSION")) {
        return err;
      }
    }
    // The check is made of two statements: this one names the load, and CHECK WORKLOAD END brings
    // the answer that is read below.
    if (Error err = exec(ctl, ctx, "{fn kelvorin_rpo(E)}CHECK WORKLOAD FOR " + m_sBeginLoading)) return err;
    const std::string sEnd =
        std::string(bGoverned ? "" : "{fn kelvorin_failfast}") + VALUES_OFF + "CHECK WORKLOAD END";
    auto reply = queryAll(ctl, ctx, sEnd, 1);
    if (!reply) return reply.err();
    // The answer counts only if it has a named second column, the one that holds the session
    // count. Otherwise the count is chosen below as if no check had been made.
    if (reply->asColumns.size() >= 2 && !reply->asColumns[1].empty()) {
      const std::string* psFirst = nullptr;
      std::uint32_t uMax = 0;
      if (!reply->aaRows.empty()) {
        const std::vector<SqlValue>& aRow = reply->aaRows[0];
        psFirst = aRow[0].TextIf();
        // A NULL or a value that is not a 32-bit integer leaves uMax at 0, which is treated as no
        // count given.
        if (const std::int32_t* pn = aRow[1].Int32If()) uMax = static_cast<std::uint32_t>(*pn);
      }
      if (psFirst != nullptr && equalsIgnoreCase(trimSpace(*psFirst), "Y")) {
        if (uMax != 0) {
          // With a maximum of 6, a request for 16 gives 6 and a warning, a request for 4 gives 4,
          // and no request (0) gives 6 without a warning, because 6 is not below 0.
          const std::uint32_t uPermitted = uRequested == 0 ? uMax : std::min(uRequested, uMax);
          if (uPermitted < uRequested) {
            sWarning = ctl.makeDriverWarning(
                569, formatV("Requested SESSIONS=%v was overridden by the Kelvorin Database as a session "
                             "count of %v for statement %v",
                             uRequested, uPermitted, m_sBeginLoading));
            m_asWarnings.push_back(sWarning);
          }
          if (bTrace) traceLog(formatV("Permitted Rapidstow sessions count: %v", uPermitted));
          return leave(uPermitted);
        }
        if (bTrace) {
          traceLog("Rapidstow received no valid SESSIONS count from " + sEnd +
                   ", thus assuming default SESSIONS count.");
        }
      } else if (bTrace) {
        traceLog(formatV("Rapidstow was told to assume default SESSIONS count by %v.", sEnd));
      }
    }
  }
  // Reached when no workload check was made or it gave no usable count. With 4 AMPs, a request for
  // 10 gives 4 and a warning.
  if (uRequested != 0) {
    const std::uint32_t uPermitted = std::min(uRequested, static_cast<std::uint32_t>(uAmps));
    if (uPermitted < uRequested) {
      sWarning = ctl.makeDriverWarning(
          511, formatV("Requested SESSIONS=%v was overridden by the Kelvorin Database AMP limit as a session "
                       "count of %v for statement %v",
                       uRequested, uPermitted, m_sBeginLoading));
      m_asWarnings.push_back(sWarning);
    }
    return leave(uPermitted);
  }
  return leave(std::min(static_cast<std::uint32_t>(uAmps), DEFAULT_SESSIONS_CAP));
}

// The outer door to closing: it marks the job busy and refuses if the job is busy already. Steps
// inside a running call use closeSessions() directly, since they run while the mark is held.
Error rapidstowManagerBase::closeRapidstow() {
  BulkJobEntry entry(m_bBusy);
  if (!entry.entered()) return bulkJobBusyError(*m_appCon, "bulk load");
  return closeSessions();
}

// The pointer is borrowed and ends with closeSessions(). Code that may have reconnected, such as
// abortRapidstow(), must ask for it again and not keep an earlier one.
Result<kelvorinConnection*> rapidstowManagerBase::control() const {
  if (!m_controlSession) {
    return m_appCon->makeDriverError(
        Error(), 0, formatV("The bulk load job of table %v has no control session", m_sTableName));
  }
  return m_controlSession.get();
}

Error rapidstowManagerBase::checkRowNumbers(std::uint64_t uRowsToSend) const {
  // Every row carries its number as a 32-bit INTEGER; the numbers of a load must not wrap.
  constexpr std::uint64_t MAX_ROW_NUMBER = static_cast<std::uint64_t>(INT32_MAX);
  // Clamped at 0 so that a negative count cannot turn into a huge unsigned one.
  const std::uint64_t uGiven = static_cast<std::uint64_t>(std::max<std::int32_t>(m_nCurrentRowNumber, 0));
  // Compares with what is left instead of adding, so a very large uRowsToSend cannot wrap. After
  // 2147483600 rows another 47 are accepted and 48 are refused.
  if (uRowsToSend <= MAX_ROW_NUMBER - uGiven) return {};
  return m_appCon->makeDriverError(
      Error(), 0,
      formatV("Cannot Rapidstow %v more rows into table %v: the load has numbered %v rows and a load "
              "numbers at most %v",
              uRowsToSend, m_sTableName, uGiven, MAX_ROW_NUMBER));
}

// Closes the sessions and goes on after a failure, collecting the errors, and ends unconnected in
// each case. The control session is closed last. m_bRapidstowing is deliberately left as it is:
// abortRapidstow() closes and reopens the sessions and then still has to know that a load was
// running.
Error rapidstowManagerBase::closeSessions() {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(formatV("> enter RapidstowManager.closeRapidstow m_sTableName=%v m_bConnected=%v", m_sTableName,
                     m_bConnected));
  }
  Error err;
  if (m_bConnected) {
    err = closeBulkSession(m_kelvCon);
    for (auto& pSession : m_rapidstowCon) err = concatErrors(err, FOLLOWED_BY, closeBulkSession(pSession));
    err = concatErrors(err, FOLLOWED_BY, closeBulkSession(m_controlSession));
  }
  m_bConnected = false;
  m_kelvCon.reset();
  m_rapidstowCon.clear();
  m_controlSession.reset();
  // The message buffers serve the executions of one load; a closed job stays filed under its
  // request text for the connection's life and must not keep a request budget per session.
  std::vector<Bytes>().swap(m_aMessageBuffers);
  if (bTrace) {
    traceLog(formatV("< leave RapidstowManager.closeRapidstow m_sTableName=%v m_bConnected=%v", m_sTableName,
                     m_bConnected));
  }
  return err;
}

// ---- Casts ------------------------------------------------------------------------------------

void rapidstowManagerBase::patchColumnMetadata(columnMetadata& col, std::size_t i,
                                               const std::vector<NamedValue>& aArgs) {
  if (m_appCon->hasDebugLog()) debugLog(formatV("patchColumnMetadata: len(aBindValues)=%v", aArgs.size()));
  // Other columns keep the type the server reported. For a Vector column the type has to follow
  // the values, because it travels either as bytes or as text.
  if (!(col.M_uUDTKind == 3 && equalsIgnoreCase(col.M_sUDTName, "SYSUDTLIB.Vector"))) return;
  bool bBytes = false;
  if (!aArgs.empty()) {
    // The first row decides for the column. It may hold raw values or converted KelvorinValue
    // ones, and both are understood. No rows, a row that is too short or a single-row binding
    // leaves bBytes false, so VARCHAR is taken.
    if (const List* pRows = aArgs.front().value.ListIf(); pRows != nullptr && !pRows->empty()) {
      if (const List* pRow = pRows->front().ListIf(); pRow != nullptr && pRow->size() > i) {
        const SqlValue& v = (*pRow)[i];
        if (const KelvorinValue* p = v.CustomIf<KelvorinValue>()) {
          bBytes = p->m_uCookedDataType == DT_VARBYTE;
        } else {
          bBytes = v.BytesIf() != nullptr;
        }
      }
    }
  }
  if (bBytes) {
    col.M_uCookedDataType = DT_VARBYTE;
    col.M_uByteCount = 64000;
    // Records the first such column, counted from 1. connectRapidstow() chooses the transform
    // group by it, and the error messages name it.
    if (m_nVectorColumnBoundVarbyte == 0) m_nVectorColumnBoundVarbyte = static_cast<int>(i + 1);
  } else {
    col.M_uCookedDataType = DT_VARCHAR;
    col.M_uByteCount = 32000;
    if (m_nVectorColumnBoundVarchar == 0) m_nVectorColumnBoundVarchar = static_cast<int>(i + 1);
  }
  col.M_sTypeName = std::string(typeName(col.M_uCookedDataType));
}

// Gives the type under which a bound value is declared in the USING clause and adds its largest
// size to uEstimate. An empty cast means the pair of column and bound type is refused: with an
// error, or with just a warning in the try form. The estimate does not grow then.
Result<std::string> rapidstowManagerBase::getKelvorinTypeCast(std::size_t nColumn, std::uint16_t uBound,
                                                              std::uint64_t uBoundBytes,
                                                              std::uint64_t& uEstimate,
                                                              const columnMetadata& col) {
  const std::uint16_t uCol = col.M_uCookedDataType;
  const std::uint64_t n = col.M_uByteCount;
  const std::uint8_t s = col.M_uScale;
  std::string sCast;
  std::uint64_t uAdd = 0;
  bool bKnownColumn = true;
  if (uCol == DT_VARCHAR || uCol == DT_CHAR || uCol == DT_LONG_VARCHAR) {
    if (uBound == DT_VARCHAR) {
      // A character column bound as VARCHAR(100) gives VARCHAR(100) and adds 102 bytes, two of
      // them for the length. The declared length stops at 32000.
      const std::uint64_t m = std::min<std::uint64_t>(n, 32000);
      sCast = formatV("VARCHAR(%v)", m);
      uAdd = m + 2;
    }
  } else if (isNumericColumn(uCol)) {
    if (isTextBinding(uBound)) {
      // A number bound as text is declared just wide enough for the column: DECIMAL(10,2) gives
      // VARCHAR(12) and adds 14 bytes.
      const std::uint16_t L = preferredVarCharLength(uCol, col.M_uPrecision, s);
      sCast = formatV("VARCHAR(%v)", L);
      uAdd = L + 2u;
    } else if (uBound == DT_FLOAT || uBound == DT_INTEGER || uBound == DT_SMALLINT || uBound == DT_BIGINT ||
               uBound == DT_NUMBER || uBound == DT_BYTEINT) {
      // A number bound as a number keeps its bound type, so the size added is that of the binding
      // and not that of the column.
      sCast = std::string(typeName(uBound));
      uAdd = uBoundBytes;
    }
  } else if (uCol == DT_VARBYTE || uCol == DT_BYTE || uCol == DT_LONG_VARBYTE) {
    if (uBound == DT_VARBYTE || isTextBinding(uBound)) {
      sCast = formatV("VARBYTE(%v)", n);
      uAdd = n + 2;
    }
  } else if (uCol == DT_DATE_ANSI || uCol == DT_DATE_INTEGER) {
    // A date sent as text has the 10 characters of a form such as 2024-01-31. The fixed CHAR needs
    // no length, while the VARCHAR adds two bytes for it.
    if (uBound == DT_DATE_ANSI) {
      sCast = "CHAR(10)";
      uAdd = 10;
    } else if (uBound == DT_DATE_INTEGER) {
      sCast = std::string(typeName(uBound));
      uAdd = uBoundBytes;
    } else if (uBound == DT_VARCHAR) {
      sCast = "VARCHAR(10)";
      uAdd = 12;
    }
  } else if (isTimeOrIntervalColumn(uCol)) {
    if (uBound == uCol) {
      // Values bound with the column's own type still travel as text, here in the fixed width that
      // the column metadata gives.
      sCast = formatV("CHAR(%v)", n);
      uAdd = n;
    } else if (uBound == DT_VARCHAR) {
      sCast = formatV("VARCHAR(%v)", n);
      uAdd = n + 2;
    }
  } else if (isPeriodColumn(uCol)) {
    // A period has two ends, and each has its own fraction with a decimal point. A scale of 6
    // gives d = 2 * 6 + 2 = 14, so a PERIOD(TIMESTAMP(6)) bound as text becomes VARCHAR(60) and
    // adds 62 bytes. A scale of 0 adds nothing.
    const std::uint64_t d = s > 0 ? 2u * s + 2u : 0u;
    if (uBound == uCol) {
      sCast = std::string(typeName(uBound));
      uAdd = uBoundBytes;
    } else if (uBound == DT_VARCHAR) {
      std::uint64_t m = 0;
      switch (uCol) {
        case DT_PERIOD_DATE: m = 28; break;
        case DT_PERIOD_TIME: m = d + 24; break;
        case DT_PERIOD_TIME_WITH_TIME_ZONE: m = d + 36; break;
        case DT_PERIOD_TIMESTAMP: m = d + 46; break;
        default: m = d + 58; break;
      }
      sCast = formatV("VARCHAR(%v)", m);
      uAdd = m + 2;
    }
  } else {
    bKnownColumn = false;
  }
  const bool bTrace = m_appCon->hasTraceLog();
  std::string sWarning;
  Error err;
  // The two refusals go to different lists. An unsupported column type is a plain warning of the
  // job. An unsupported bound type goes to m_asWarningsAtTypeCast, which firstExecutionStep() and
  // the insert methods test to stop before a load is begun.
  if (!bKnownColumn) {
    const std::string sText = formatV(
        "Cannot Rapidstow because a data type of %v in column %v of the destination database table is not supported",
        col.M_sTypeName, nColumn);
    err = refuse(526, 510, sText, &m_asWarnings);
    if (!err) sWarning = m_asWarnings.back();
  } else if (sCast.empty()) {
    const std::string sText =
        formatV("Bound parameter %v type %v (%v) is not supported with target column type %v (%v)", nColumn,
                typeName(uBound), uBound, col.M_sTypeName, uCol);
    err = refuse(527, 516, sText, &m_asWarningsAtTypeCast);
    if (!err) sWarning = m_asWarningsAtTypeCast.back();
  } else {
    uEstimate += uAdd;
  }
  if (bTrace) {
    traceLog(formatV("< leave RapidstowManager.getKelvorinTypeCast m_sTableName=%v col=%v colTypeCast=%v "
                     "anMaxDataParcelSize[0]=%v sWarning=%v",
                     m_sTableName, nColumn, sCast, uEstimate, sWarning));
  }
  if (err) return Result<std::string>(std::string(), err);
  return sCast;
}

// Builds the statement that the load runs. For table d.t with columns a and b it reads, apart from
// quoting: USING F_a (INTEGER), F_b (VARCHAR(10)), RowNumber (INTEGER) INSERT INTO d.t ( a, b )
// VALUES ( :F_a, :F_b ).
Result<std::string> rapidstowManagerBase::getUsingInsertValues(const std::vector<NamedValue>& aArgs) {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog("> enter RapidstowManager.getUsingInsertValues m_sTableName=" + m_sTableName);
  const std::size_t n = m_preparedRows->m_aParamMetadata.size();
  std::uint64_t uEstimate = (n + 8) / 8 + 4;
  std::string sUsing = "USING ", sInsert = " INSERT INTO ", sValues = " VALUES ( ";
  // Needs firstExecutionStep() to have given the sessions their bind types; the first session
  // stands for all, as they share one list.
  const std::vector<bindMetadata>& aBound = *m_rapidstowCon.front()->m_rapidstowBindMetadata;
  for (std::size_t i = 0; i < n; ++i) {
    columnMetadata col = *m_preparedRows->m_aParamMetadata[i];
    patchColumnMetadata(col, i, aArgs);
    const bindMetadata& bm = aBound[i];
    auto cast = getKelvorinTypeCast(i + 1, bm.m_uCookedDataType, bm.m_uByteCount, uEstimate, col);
    if (!cast || cast->empty()) {
      // Without a text the sessions must not keep the bind types, or the next execution would take
      // the first step as done. The result is an empty text, with the error if there was one.
      for (auto& pSession : m_rapidstowCon) pSession->m_rapidstowBindMetadata.reset();
      return Result<std::string>(std::string(), cast.err());
    }
    const std::string sField = quoteSQLName("F_" + col.M_sName);
    if (i != 0) {
      sUsing += ", ";
      sInsert += ", ";
      sValues += ", ";
    } else {
      sInsert += qualifiedSQLName(col.M_sDatabaseName, col.M_sObjectName) + " ( ";
    }
    sUsing += sField + " (" + *cast + ")";
    sInsert += quoteSQLName(col.M_sName);
    sValues += ":" + sField;
  }
  // RowNumber is declared as the last field but not inserted. It has to come last because the
  // dealing appends each row's number after its n values.
  sUsing += ", " + quoteSQLName("RowNumber") + " (INTEGER)";
  sInsert += " )";
  sValues += " )";
  std::string sText = sUsing + sInsert + sValues;
  if (bTrace) traceLog("< leave RapidstowManager.getUsingInsertValues usingInsertValues=" + sText);
  // This repeats the size check from creation with the types really bound. Here it is an error in
  // the try form too.
  if (!(m_appCon->m_config->M_uMaxUsingDataSizeInBytes > UNLIMITED_USING_SIZE_ABOVE) &&
      uEstimate > MAX_ROW_ESTIMATE) {
    return Result<std::string>(
        std::move(sText),
        m_controlSession->makeDriverError(
            Error(), 509,
            formatV("Cannot Rapidstow because the potential row data size of %v bytes exceeds 64000 bytes",
                    uEstimate)));
  }
  return sText;
}

// ---- Loading ----------------------------------------------------------------------------------

Error rapidstowManagerBase::firstExecutionStep(const std::vector<NamedValue>& aArgs, bool& bStopped) {
  // The bind types stored on the sessions show whether this is the first execution on them.
  // Sessions that were closed and opened again have none, so the step then runs anew and rebuilds
  // the text.
  kelvorinConnection& first = *m_rapidstowCon.front();
  if (first.m_rapidstowBindMetadata) {
    const std::vector<bindMetadata>& aExpected = *first.m_rapidstowBindMetadata;
    // The running load's USING text is fixed, so later executions must bind the same types.
    // Binding an INTEGER first and a VARCHAR later is error 515. The sessions stay open in that
    // case, as they may hold rows of earlier executions.
    for (std::size_t j = 0; j < aExpected.size() && j < m_aBindMetadata.size(); ++j) {
      const std::uint16_t uNew = m_aBindMetadata[j].m_uCookedDataType;
      const std::uint16_t uOld = aExpected[j].m_uCookedDataType;
      if (uNew != uOld) {
        bStopped = true;
        return m_controlSession->makeDriverError(
            Error(), 515,
            formatV("Bound parameter %v type %v (%v) differs from expected type %v (%v)", j + 1, typeName(uNew),
                    uNew, typeName(uOld), uOld));
      }
    }
    return {};
  }
  // One list is shared by all data sessions, so they cannot come to differ in their bind types.
  auto pShared = std::make_shared<std::vector<bindMetadata>>(m_aBindMetadata);
  for (auto& pSession : m_rapidstowCon) pSession->m_rapidstowBindMetadata = pShared;
  auto text = getUsingInsertValues(aArgs);
  if (!text) {
    bStopped = true;
    return concatErrors(text.err(), FOLLOWED_BY, closeSessions());
  }
  m_sUsingInsertValues = std::move(text.value());
  // Stops without an error: the warnings are passed on to the job and the sessions closed, while
  // bStopped tells the caller that no rows may be sent. A caller that tested just the Error would
  // go on with closed sessions.
  if (!m_asWarningsAtTypeCast.empty()) {
    m_asWarnings.insert(m_asWarnings.end(), m_asWarningsAtTypeCast.begin(), m_asWarningsAtTypeCast.end());
    bStopped = true;
    return closeSessions();
  }
  return {};
}

// Deals the rows into one argument list per session. The cursor carries over between calls, so
// single-row executions spread over the sessions as well. With 3 sessions and the cursor at 1,
// four rows go to sessions 1, 2, 0 and 1. The rows of a batch are moved out of aArgs, so the
// caller cannot use them again.
Result<rapidstowManagerBase::SessionArgs> rapidstowManagerBase::distributeRows(std::vector<NamedValue>& aArgs,
                                                                               std::uint64_t uRowsToSend,
                                                                               std::uint64_t uFirstRowNumber) {
  const bool bTrace = m_appCon->hasTraceLog();
  const std::size_t n = m_preparedRows->m_aParamMetadata.size();
  const std::size_t nSessions = m_rapidstowCon.size();
  if (bTrace) {
    traceLog(formatV("> enter RapidstowManager.distributeRows m_sTableName=%v m_bBatchInsert=%v "
                     "numExpectedBoundParameterValues=%v len(m_rapidstowCon)=%v numRowsToSend=%v uFirstRowNumber=%v",
                     m_sTableName, m_bBatchInsert, n, nSessions, uRowsToSend, uFirstRowNumber));
  }
  // Checked before a number is given out, so a refused batch leaves the numbering as it was.
  if (Error err = checkRowNumbers(uRowsToSend)) return err;
  auto pControl = control();
  if (!pControl) return pControl.err();
  kelvorinConnection& ctl = **pControl;
  SessionArgs lists(nSessions);
  if (m_nRapidstowConIndex >= static_cast<int>(nSessions)) m_nRapidstowConIndex = 0;
  KelvorinRows& prep = *m_preparedRows;

  bool bStopped = false;
  auto advance = [&]() {
    if (++m_nRapidstowConIndex >= static_cast<int>(nSessions)) m_nRapidstowConIndex = 0;
  };

  std::vector<std::size_t> anRows(nSessions, 0);
  if (m_bBatchInsert) {
    prep.m_bSendSIP = false;
    auto metadata = prep.validateBatchValues(aArgs);
    if (!metadata) return metadata.err();
    List& aRows = *aArgs.front().value.ListIf();
    m_aBindMetadata = std::move(metadata.value());
    for (std::size_t r = 0; r < aRows.size(); ++r) {
      List& aRow = *aRows[r].ListIf();
      // Must come before the row number is appended below, which makes the row one value longer.
      if (aRow.size() != n) {
        return ctl.makeDriverError(
            Error(), 513,
            formatV("Batched row %v actual bound parameter count %v differs from expected bound parameter count %v",
                    r + 1, aRow.size(), n));
      }
      // Runs while the first row is still in aArgs: patchColumnMetadata() looks at its values to
      // choose the type of a Vector column, and further down the row is moved away. It is also the
      // first point at which the bind types are known.
      if (r == 0) {
        Error err = firstExecutionStep(aArgs, bStopped);
        if (bStopped) return Result<SessionArgs>(SessionArgs(), err);
        // Every session's batch is sized once, so appending does not reallocate.
        const std::size_t nPerSession = aRows.size() / nSessions + 1;
        for (auto& list : lists) {
          list.push_back(NamedValue{"", 1, SqlValue::List({})});
          list.front().value.ListIf()->reserve(nPerSession);
        }
      }
      List& aBatch = *lists[static_cast<std::size_t>(m_nRapidstowConIndex)].front().value.ListIf();
      // The number becomes value n + 1 of the row and so fills the RowNumber field of the USING
      // clause.
      aRow.push_back(rowNumberValue(++m_nCurrentRowNumber));
      aBatch.push_back(std::move(aRows[r]));
      ++anRows[static_cast<std::size_t>(m_nRapidstowConIndex)];
      advance();
    }
    // Sessions that received no row get an empty list.
    for (auto& list : lists) {
      if (!list.empty() && list.front().value.ListIf()->empty()) list.clear();
    }
  } else {
    prep.m_bSendSIP = false;
    auto metadata = prep.validateBindValues(aArgs);
    if (!metadata) return metadata.err();
    m_aBindMetadata = std::move(metadata.value());
    if (aArgs.size() != n) {
      return ctl.makeDriverError(
          Error(), 514,
          formatV("Actual bound parameter count %v differs from expected bound parameter count %v", aArgs.size(), n));
    }
    Error err = firstExecutionStep(aArgs, bStopped);
    if (bStopped) return Result<SessionArgs>(SessionArgs(), err);
    auto& list = lists[static_cast<std::size_t>(m_nRapidstowConIndex)];
    list = aArgs;
    // A single execution has no list of rows; its number is added as one more argument with
    // ordinal n + 1.
    list.push_back(NamedValue{"", static_cast<int>(n + 1), rowNumberValue(++m_nCurrentRowNumber)});
    ++anRows[static_cast<std::size_t>(m_nRapidstowConIndex)];
    advance();
  }
  if (bTrace) {
    std::size_t nUsed = 0;
    for (std::size_t c : anRows) nUsed += c != 0;
    traceLog(formatV("< leave RapidstowManager.distributeRows m_sTableName=%v numActualBoundParameterValues=%v "
                     "numRapidstowConsToBeUsed=%v numRowsInRapidstowCon=%v",
                     m_sTableName, m_aBindMetadata.size(), nUsed, anRows));
  }
  return lists;
}

Error rapidstowManagerBase::beginRapidstow(const platform::Context& ctx) {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(formatV("> enter RapidstowManager.beginRapidstow m_bConnected=%v m_bRapidstowing=%v m_sBeginLoading=%v",
                     m_bConnected, m_bRapidstowing, m_sBeginLoading));
  }
  auto leave = [&](Error err) {
    // The caller's context may be the very thing that failed, so the clean-up runs under its own.
    // The abort comes before the sessions are closed because it works through them, and the state
    // is cleared last because the abort reads it.
    if (err) {
      BulkCleanupContext cleanup(*m_appCon);
      err = concatErrors(err, FOLLOWED_BY, abortRapidstow(cleanup.ctx()));
      err = concatErrors(err, FOLLOWED_BY, closeSessions());
      clearLoadState();
    }
    if (bTrace) {
      traceLog(formatV("< leave RapidstowManager.beginRapidstow m_sTableName=%v m_bConnected=%v m_bRapidstowing=%v "
                       "m_bCheckRapidstowErrorTable2=%v",
                       m_sTableName, m_bConnected, m_bRapidstowing, m_bCheckRapidstowErrorTable2));
    }
    return err;
  };
  // Executions after the first find the load running and have nothing to do here.
  if (!m_bConnected || m_bRapidstowing) return leave(Error());
  // With no load running, this clears the ground: it takes over an unfinished load that this
  // connection left on the table, and drops the error tables that BEGIN LOADING is about to name.
  if (Error err = abortRapidstow(ctx)) return leave(err);
  auto pControl = control();
  if (!pControl) return leave(pControl.err());
  kelvorinConnection& ctl = **pControl;
  if (Error err = exec(ctl, ctx, m_sBeginLoading)) return leave(err);
  // Both marks are made as soon as BEGIN LOADING has succeeded, so that a failure in the next two
  // statements is undone as a running load. The set on the connection outlives this job and lets a
  // later one recognise the load as its own.
  m_bRapidstowing = true;
  m_appCon->m_setRapidstowLoadsBegun.insert(m_sTableName);
  if (Error err = exec(ctl, ctx, AUTOCOMMIT_OFF)) return leave(err);
  if (Error err = exec(ctl, ctx, "{fn kelvorin_rpo(E)}" + m_sUsingInsertValues)) return leave(err);
  // Set once the INSERT has been accepted; before that, abort and end do not look into the second
  // error table.
  m_bCheckRapidstowErrorTable2 = true;
  return leave(Error());
}

// Entry point for one execution. If it stops over type-cast warnings, it returns no error and
// leaves *puActivityCount as the caller set it, so the caller must also look at the warnings.
Error rapidstowManagerBase::executeInsert(std::uint64_t* puActivityCount, std::vector<NamedValue>& aArgs,
                                          const platform::Context& ctx) {
  BulkJobEntry entry(m_bBusy);
  if (!entry.entered()) return bulkJobBusyError(*m_appCon, "bulk load");
  return insertRows(puActivityCount, aArgs, ctx);
}

Error rapidstowManagerBase::insertRows(std::uint64_t* puActivityCount, std::vector<NamedValue>& aArgs,
                                       const platform::Context& ctx) {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog("> enter RapidstowManager.executeInsert m_sTableName=" + m_sTableName);
  std::uint64_t uRowsToSend = 0, uRowsSent = 0, uFirstRowNumber = 0;
  auto leave = [&](Error err) {
    if (bTrace) {
      traceLog(formatV("< leave RapidstowManager.executeInsert m_sTableName=%v m_bAlreadyAutoCommitted=%v "
                       "m_bBatchInsert=%v numRowsToSend=%v uFirstRowNumber=%v numRowsSent=%v m_uNumTotalRowsSent=%v "
                       "len(m_asWarnings)=%v %v",
                       m_sTableName, m_bAlreadyAutoCommitted, m_bBatchInsert, uRowsToSend, uFirstRowNumber,
                       uRowsSent, m_uNumTotalRowsSent, m_asWarnings.size(), String()));
      traceLog(formatV("< leave RapidstowManager.executeInsert m_sTableName=%v err=%v", m_sTableName, err));
    }
    return err;
  };
  if (m_appCon->m_bAutoCommit) m_bSaveErrorsWarnings = true;
  if (aArgs.empty()) return leave(m_appCon->makeDriverError(Error(), 512, "No bound parameter values specified"));
  const List* pBatch = aArgs.front().value.ListIf();
  // A batch is recognised by its first argument being a list of rows; other arguments are the
  // values of a single row.
  m_bBatchInsert = pBatch != nullptr;
  uRowsToSend = m_bBatchInsert ? pBatch->size() : 1;
  uFirstRowNumber = static_cast<std::uint64_t>(m_nCurrentRowNumber) + 1;
  if (m_bBatchInsert && pBatch->empty()) {
    return leave(m_appCon->makeDriverError(Error(), 500, "Empty batch contains no rows"));
  }
  if (Error err = connectRapidstow(ctx)) return leave(err);
  if (m_bBatchInsert) {
    // The direct way is tried first. Its answer false means that nothing has been dealt, numbered
    // or sent yet, so the general way below can start from the same arguments.
    auto encoded = insertRowsEncoded(puActivityCount, aArgs, ctx);
    if (!encoded) return leave(encoded.err());
    if (*encoded) {
      uRowsSent = *puActivityCount;
      return leave(Error());
    }
  }
  auto dealt = distributeRows(aArgs, uRowsToSend, uFirstRowNumber);
  if (!dealt) return leave(dealt.err());
  // distributeRows() returns empty lists and no error when the job stopped over type casts.
  // Without this test a load would be begun on sessions that are closed.
  if (!m_asWarningsAtTypeCast.empty()) return leave(Error());
  if (Error err = beginRapidstow(ctx)) return leave(err);

  // From here on rows may have reached a data session: a failure abandons the load.
  if (Error err = deliverRows(dealt.value(), uRowsSent, ctx)) return leave(abandonLoad(err));
  return leave(finishExecution(puActivityCount, uRowsToSend, uRowsSent, uFirstRowNumber, ctx));
}

bool rapidstowManagerBase::messagesCanBeEncoded() const {
  // A log on the application connection also rules the direct way out, as its messages bypass the
  // request path that writes the log.
  if (m_appCon->hasTraceLog() || m_appCon->hasDebugLog() || m_rapidstowCon.empty()) return false;
  for (const auto& pSession : m_rapidstowCon) {
    const kelvorinConnection& c = *pSession;
    // The request path adds control data for these, and logs what it sends with these logs on.
    const bool bControlData = (c.m_setTokenFinders && c.m_setTokenFinders->Len() != 0) ||
                              (c.m_bSessionSupportsRNP && c.m_params.M_uRedrive >= 2);
    if (bControlData || c.hasTraceLog() || c.hasDebugLog() || !c.m_config) return false;
  }
  return true;
}

// Sends in rounds, with at most one message per session in a round. A session's rows are found by
// stepping through the batch, so nothing is dealt into lists beforehand. uRowsSent grows by what
// the sessions report as taken.
Error rapidstowManagerBase::deliverEncoded(std::size_t nRows, std::size_t nFirstSession, RowEncoder encodeRow,
                                           const void* pSource, std::uint64_t& uRowsSent,
                                           const platform::Context& ctx) {
  const std::size_t nSessions = m_rapidstowCon.size();
  // The list gets its size before the SessionMessages are made, since they hold references to its
  // elements that a later resize would break.
  m_aMessageBuffers.resize(nSessions);
  std::vector<SessionMessages> aMessages;
  aMessages.reserve(nSessions);
  for (std::size_t s = 0; s < nSessions; ++s) aMessages.emplace_back(*m_rapidstowCon[s], m_aMessageBuffers[s]);
  // The next row of each session: session s carries rows r with (nFirstSession + r) % n == s.
  std::vector<std::size_t> anNext(nSessions);
  // With 4 sessions and nFirstSession = 1, sessions 0 to 3 start at rows 3, 0, 1 and 2. Adding
  // nSessions before subtracting keeps the unsigned value from wrapping.
  for (std::size_t s = 0; s < nSessions; ++s) anNext[s] = (s + nSessions - nFirstSession) % nSessions;
  std::vector<bool> abSent(nSessions, false);
  for (;;) {
    // Every session is sent its request before any response is read, so they load at once. A
    // failure while sending still reads the responses of the requests already sent, so that no
    // session is left with an unread response.
    Error errSend;
    bool bAnySent = false;
    for (std::size_t s = 0; s < nSessions && !errSend; ++s) {
      std::size_t& r = anNext[s];
      if (r >= nRows) continue;
      // A cancelled context stops further sends but does not skip the receive loop below, which
      // still empties the sessions already served in this round.
      if (Error errCtx = ctx.Err()) {
        errSend = m_rapidstowCon[s]->makeInterruptError(errCtx, false);
        break;
      }
      SessionMessages& messages = aMessages[s];
      // Fills the message with rows r, r + nSessions and so on. A refused row leaves r where it
      // is, so it opens the session's next message in the following round.
      messages.start();
      while (r < nRows && messages.add(encodeRow, pSource, r)) r += nSessions;
      if (Error err = messages.send(ctx)) {
        errSend = err;
      } else {
        abSent[s] = true;
        bAnySent = true;
      }
    }
    Error errReceive;
    for (std::size_t s = 0; s < nSessions; ++s) {
      if (!abSent[s]) continue;
      abSent[s] = false;
      auto taken = aMessages[s].receive(ctx);
      if (!taken) {
        // The first failure is the one reported. The loop goes on to read the replies of the
        // remaining sessions.
        if (!errReceive) errReceive = taken.err();
        continue;
      }
      uRowsSent += static_cast<std::uint64_t>(*taken);
    }
    if (errSend || errReceive) return concatErrors(errSend, FOLLOWED_BY, errReceive);
    // A round in which no session had rows left ends the delivery.
    if (!bAnySent) return {};
  }
}

// Returns true when the batch has been dealt with, false when the general way must take it, or an
// error. The answer false is given only before the cursor, the row numbers or the sessions are
// touched; after that, failures are errors.
Result<bool> rapidstowManagerBase::insertRowsEncoded(std::uint64_t* puActivityCount, std::vector<NamedValue>& aArgs,
                                                       const platform::Context& ctx) {
  KelvorinRows& prep = *m_preparedRows;
  const std::size_t n = prep.m_aParamMetadata.size();
  if (aArgs.size() != 1 || !prep.m_mapParameterDataTypes.empty()) return false;
  // The USING text of a Vector column depends on the converted values: those go the general way.
  for (const auto& pCol : prep.m_aParamMetadata) {
    if (pCol->M_uUDTKind == 3) return false;
  }
  const List& aRows = *aArgs.front().value.ListIf();
  const List* pFirst = aRows.front().ListIf();
  if (pFirst == nullptr || pFirst->size() != n) return false;
  if (!messagesCanBeEncoded()) return false;
  std::optional<BatchColumns> columns = planColumns(aRows);
  if (!columns) return false;
  // Comes after the last exit to the general way, which makes the same check itself in
  // distributeRows().
  if (Error err = checkRowNumbers(aRows.size())) return err;
  auto pControl = control();
  if (!pControl) return pControl.err();

  // The dealing: the cursor and the row numbers move on as if every row had been dealt.
  const std::size_t nSessions = m_rapidstowCon.size();
  if (m_nRapidstowConIndex >= static_cast<int>(nSessions)) m_nRapidstowConIndex = 0;
  prep.m_bSendSIP = false;
  m_aBindMetadata = columns->aMetadata;
  bool bStopped = false;
  Error errFirst = firstExecutionStep(aArgs, bStopped);
  if (bStopped) {
    // A job that closed itself over type-cast warnings has the rows run the ordinary way, as
    // converted values with the job's bind types.
    if (!m_asWarningsAtTypeCast.empty()) {
      auto metadata = prep.validateBatchValues(aArgs);
      if (!metadata) return concatErrors(errFirst, FOLLOWED_BY, metadata.err());
      m_aBindMetadata = std::move(metadata.value());
      if (!errFirst) return true;
    }
    return errFirst;
  }
  // The start session and the first number are taken before the cursor and the count move on,
  // since delivery and error reporting need the values this batch began with.
  const std::size_t nFirstSession = static_cast<std::size_t>(m_nRapidstowConIndex);
  const std::uint64_t uRowsToSend = aRows.size();
  const std::uint64_t uFirstRowNumber = static_cast<std::uint64_t>(m_nCurrentRowNumber) + 1;
  m_nCurrentRowNumber += static_cast<std::int32_t>(uRowsToSend);
  // Gives the cursor that dealing row by row would leave: with 3 sessions, a start at 1 and 4 rows
  // it is (1 + 4) % 3 = 2.
  m_nRapidstowConIndex = static_cast<int>((nFirstSession + uRowsToSend) % nSessions);
  if (Error err = beginRapidstow(ctx)) return err;

  // From here on rows may have reached a data session: a failure abandons the load.
  std::uint64_t uRowsSent = 0;
  // Points to columns and aRows of this call, which last until deliverEncoded() returns.
  const BoundRows source{&*columns, &aRows, static_cast<std::uint32_t>(uFirstRowNumber), nSessions};
  if (Error err = deliverEncoded(aRows.size(), nFirstSession, encodeBoundRow, &source, uRowsSent, ctx)) {
    return abandonLoad(err);
  }
  // No abandonLoad() here, because finishExecution() abandons the load itself where that is
  // needed.
  if (Error err = finishExecution(puActivityCount, uRowsToSend, uRowsSent, uFirstRowNumber, ctx)) return err;
  return true;
}

// A session may take just part of its list in one request. The loop sends, reads, cuts off the
// rows that went, and repeats until the lists are empty.
Error rapidstowManagerBase::deliverRows(SessionArgs& lists, std::uint64_t& uRowsSent, const platform::Context& ctx) {
  const std::size_t nSessions = lists.size();
  std::vector<bool> abSent(nSessions, false);
  auto anyLeft = [&]() {
    return std::any_of(lists.begin(), lists.end(), [](const auto& l) { return !l.empty(); });
  };
  while (anyLeft()) {
    // Every session is sent its request before any response is read, so they load at once. A
    // failure while sending still reads the responses of the requests already sent, so that no
    // session is left with an unread response.
    Error errSend;
    for (std::size_t i = 0; i < nSessions && !errSend; ++i) {
      if (lists[i].empty()) continue;
      auto result = m_rapidstowCon[i]->ExecContext(ctx, SEND_ONLY, lists[i]);
      if (result.err()) {
        errSend = result.err();
      } else {
        abSent[i] = true;
      }
    }
    Error errReceive;
    for (std::size_t i = 0; i < nSessions; ++i) {
      if (!abSent[i]) continue;
      abSent[i] = false;
      std::vector<NamedValue> aNone;
      auto count = execCount(*m_rapidstowCon[i], ctx, RECEIVE_ONLY, aNone);
      if (!count) {
        if (!errReceive) errReceive = count.err();
        continue;
      }
      uRowsSent += static_cast<std::uint64_t>(*count);
    }
    if (errSend || errReceive) return concatErrors(errSend, FOLLOWED_BY, errReceive);
    for (std::size_t i = 0; i < nSessions; ++i) {
      auto& list = lists[i];
      if (list.empty()) continue;
      // The session reports how many rows of its list went into the request. With 100 rows of
      // which 40 fitted, the first 40 are erased and the next round offers the other 60.
      const std::int64_t nFitted = m_rapidstowCon[i]->m_nRapidstowCurrentRow;
      // A single row goes in one request, so its list is done. A count below 1 also empties the
      // list, which keeps the loop from running without progress.
      if (!m_bBatchInsert || nFitted < 1) {
        list.clear();
        continue;
      }
      List& aBatch = *list.front().value.ListIf();
      if (aBatch.size() <= 1) {
        list.clear();
        continue;
      }
      aBatch.erase(aBatch.begin(), aBatch.begin() + std::min<std::int64_t>(nFitted, static_cast<std::int64_t>(aBatch.size())));
      if (aBatch.empty()) list.clear();
    }
  }

  return {};
}

// Accounts for the rows once all have been answered. If 97 of 100 rows were taken, 3 are expected
// in error table 1: their number is checked first and their rows are then read, with
// uFirstRowNumber marking where this batch began. When error tables are not managed, the
// difference is accepted here.
Error rapidstowManagerBase::finishExecution(std::uint64_t* puActivityCount, std::uint64_t uRowsToSend,
                                            std::uint64_t uRowsSent, std::uint64_t uFirstRowNumber,
                                            const platform::Context& ctx) {
  if (uRowsSent != uRowsToSend && m_appRows->m_bManageErrorTables) {
    // The minimum keeps the difference at 0 if the sessions report more rows than were sent.
    Error err = verifyRapidstowErrorTable1RowCount(uRowsToSend - std::min(uRowsSent, uRowsToSend), uFirstRowNumber, ctx);
    if (!err) err = selectRapidstowErrorTable1Rows(uRowsToSend, uRowsSent, uFirstRowNumber, ctx);
    // The execution is reported as failed: its rows must not be committed after all.
    if (err) return abandonLoad(err);
  }
  // The running total over the executions of the load; endLoad() compares it with the count that
  // END LOADING returns.
  m_uNumTotalRowsSent += uRowsSent;
  *puActivityCount = uRowsSent;
  // With autocommit on, an execution is a complete load and is ended here. Otherwise the load
  // stays open for more rows until endRapidstow() or rollbackRapidstow().
  if (m_appCon->m_bAutoCommit) {
    m_bAlreadyAutoCommitted = true;
    return endLoad(ctx);
  }
  return {};
}

Error rapidstowManagerBase::endRapidstow(const platform::Context& ctx) {
  BulkJobEntry entry(m_bBusy);
  if (!entry.entered()) return bulkJobBusyError(*m_appCon, "bulk load");
  return endLoad(ctx);
}

// Takes no busy mark of its own because finishExecution() calls it in the middle of an execution
// that holds the mark.
Error rapidstowManagerBase::endLoad(const platform::Context& ctx) {
  const bool bTrace = m_appCon->hasTraceLog();
  std::string sWarning;
  if (bTrace) {
    traceLog(formatV("> enter RapidstowManager.endRapidstow m_sTableName=%v m_bConnected=%v m_bRapidstowing=%v "
                     "m_uNumTotalRowsSent=%v len(m_asWarnings)=%v",
                     m_sTableName, m_bConnected, m_bRapidstowing, m_uNumTotalRowsSent, m_asWarnings.size()));
  }
  auto leave = [&](Error err) {
    if (bTrace) {
      traceLog(formatV("< leave RapidstowManager.endRapidstow m_sTableName=%v m_bConnected=%v m_bRapidstowing=%v "
                       "len(m_asWarnings)=%v sWarning=%v",
                       m_sTableName, m_bConnected, m_bRapidstowing, m_asWarnings.size(), sWarning));
    }
    return err;
  };
  // With no load running there is nothing to end, and this is not an error.
  if (!m_bConnected || !m_bRapidstowing) return leave(Error());
  auto pControl = control();
  if (!pControl) {
    clearLoadState();
    return leave(pControl.err());
  }
  kelvorinConnection& ctl = **pControl;
  Error err = exec(ctl, ctx, "{fn kelvorin_rpo(E)}CHECKPOINT LOADING END");
  if (!err) err = exec(ctl, ctx, COMMIT);
  // END LOADING has not been sent yet, so the outcome is known: the rows are not loaded, and false
  // says so.
  if (err) return leave(abandonEnd(err, false));
  std::vector<NamedValue> aNone;
  auto received = execCount(ctl, ctx, "{fn kelvorin_rpo(E)}END LOADING", aNone);
  if (!received) {
    // Only the database's own refusal shows that END LOADING did not run. After any other
    // failure (an answer too late for a cancel or the time limit, a lost connection, a recovery
    // that found the request known to the database) it may have loaded the rows, and only the
    // rollback tells whether it did.
    return leave(abandonEnd(received.err(), !answeredByDatabase(received.err())));
  }
  // The table is no longer held by this load, so a later job must not treat it as one to take over
  // and empty.
  m_appCon->m_setRapidstowLoadsBegun.erase(m_sTableName);
  const std::uint64_t uReceived = static_cast<std::uint64_t>(*received);
  // Rows taken by the sessions can still be dropped at the end: 1000 sent and 998 counted give a
  // warning about 2 rows. The load still succeeds.
  if (uReceived != m_uNumTotalRowsSent) {
    sWarning = ctl.makeDriverWarning(
        518, formatV("Found %v duplicate or faulty row(s) while ending Rapidstow of database table %v: "
                     "expected a row count of %v, got a row count of %v",
                     static_cast<std::int64_t>(m_uNumTotalRowsSent - uReceived), m_sTableName,
                     m_uNumTotalRowsSent, uReceived));
    m_asWarnings.push_back(sWarning);
  }
  // END LOADING has moved the rows into the table: the load is not rolled back any more, and no
  // failure of what follows is reported as a failed request (a caller who retried would load
  // every row twice); it becomes a warning. END LOADING ran inside the load's transaction, so a
  // failed commit leaves the rows in doubt, and the warning says so.
  Error errCommit = exec(ctl, ctx, COMMIT);
  // The session leaves the load's transaction whatever the commit answered, and the error tables
  // are read and dropped as at any end: nothing after this job would drop them, and a failed
  // commit, or a session lost on it, must not leave them on the server unnamed.
  err = concatErrors(errCommit, FOLLOWED_BY, exec(ctl, ctx, AUTOCOMMIT_ON));
  if (m_appRows->m_bManageErrorTables) {
    err = concatErrors(err, FOLLOWED_BY, selectRapidstowErrorTable2(ctx));
    // A failed drop is tried once more; tables that still stay are named, since only the next
    // load of the table would drop them.
    std::string sLeft;
    Error errDrop = dropRapidstowErrorTables(ctx);
    // The names are collected on the second try alone, so sLeft lists the tables that survived
    // both.
    if (errDrop) errDrop = concatErrors(errDrop, FOLLOWED_BY, dropRapidstowErrorTables(ctx, &sLeft));
    if (!sLeft.empty()) {
      errDrop = concatErrors(
          errDrop, FOLLOWED_BY,
          m_appCon->makeDriverError(Error(), 0,
                                    formatV("Error tables left on the server after their drop failed twice: %v", sLeft)));
    } else {
      // No table is left after the second try, so the failure of the first is forgotten and causes
      // no warning.
      errDrop = Error();
    }
    err = concatErrors(err, FOLLOWED_BY, errDrop);
  }
  err = concatErrors(err, FOLLOWED_BY, closeSessions());
  if (err) {
    const std::string sText =
        errCommit ? formatV("Loaded %v row(s) into database table %v, but the commit after END LOADING failed, so the "
                            "rows may not be committed; count the table's rows to learn whether they were: %v",
                            uReceived, m_sTableName, err.Text())
                  : formatV("Loaded %v row(s) into database table %v, but the work after END LOADING failed: %v",
                            uReceived, m_sTableName, err.Text());
    sWarning = m_appCon->makeDriverWarning(WARNING_LOADED_THEN_FAILED, sText);
    m_asWarnings.push_back(sWarning);
  }
  clearLoadState();
  // Whatever went wrong after END LOADING is in the warnings by now, so the caller sees success.
  return leave(Error());
}

// Rolls back a load whose ending failed and says what became of its rows. The result starts with
// the original error, followed by a sentence on the outcome if needed, then the errors of the
// clean-up. If the rollback succeeds no such sentence is added, since the table has been emptied.
Error rapidstowManagerBase::abandonEnd(const Error& err, bool bOutcomeUnknown) {
  // The caller's context may be what ended the load: the clean-up gets one of its own.
  BulkCleanupContext cleanup(*m_appCon);
  // abortRapidstow() sets this flag only where its own BEGIN LOADING is refused, so an old value
  // has to be cleared first.
  m_bAbortFoundLoadEnded = false;
  Error errAbort = abortRapidstow(cleanup.ctx());
  Error errOut = err;
  if (bOutcomeUnknown && errAbort && m_bAbortEmptiedTable) {
    // The rollback emptied the table, so whatever END LOADING did, no row of the load stays; only
    // its error-table work failed after that, and what it left is named.
    const std::string sLeft = m_sAbortTablesLeft.empty()
                                  ? std::string("no error table was left on the server")
                                  : formatV("the error tables %v were left on the server", m_sAbortTablesLeft);
    errOut = concatErrors(
        errOut, FOLLOWED_BY,
        m_appCon->makeDriverError(Error(), 0,
                                  formatV("The Rapidstow of database table %v was rolled back: whatever END LOADING "
                                          "did, the rollback removed the rows of the load from the table, and %v",
                                          m_sTableName, sLeft)));
  } else if ((bOutcomeUnknown || m_bAbortFoundLoadEnded) && errAbort) {
    // A rollback whose BEGIN LOADING was refused because the table is loading no more shows that
    // END LOADING ran, whatever its own failure said (a warning raised as an error, for one).
    const char* pcRollback = m_bAbortFoundLoadEnded ? "the rollback found that the load had ended"
                                                    : "the load could not be rolled back";
    errOut = concatErrors(
        errOut, FOLLOWED_BY,
        m_appCon->makeDriverError(
            Error(), 0,
            formatV("The outcome of the Rapidstow of database table %v is unknown: END LOADING may have loaded "
                    "its rows, and %v; count the table's rows to learn whether they were loaded",
                    m_sTableName, pcRollback)));
  }
  if (m_bAbortFoundLoadEnded) {
    // The load is over: its error tables are read and dropped as at the end of any load.
    m_appCon->m_setRapidstowLoadsBegun.erase(m_sTableName);
    if (m_appRows->m_bManageErrorTables) {
      // The second error table is read only if this job's INSERT had been accepted. The drop
      // follows the reading, because it removes what is read.
      Error errTables = m_bCheckRapidstowErrorTable2 ? selectRapidstowErrorTable2(cleanup.ctx()) : Error();
      errTables = concatErrors(errTables, FOLLOWED_BY, dropRapidstowErrorTables(cleanup.ctx()));
      errAbort = concatErrors(errAbort, FOLLOWED_BY, errTables);
    }
  }
  clearLoadState();
  return concatErrors(errOut, FOLLOWED_BY, errAbort);
}

// Brings the table back to a state in which a load can begin. It works on this job's running load,
// or else on an unfinished one that the connection left behind. In both cases it ends that load,
// deletes the table's rows and drops the error tables. If there is no load, the error tables alone
// are dropped.
Error rapidstowManagerBase::abortRapidstow(const platform::Context& ctx) {
  const bool bTrace = m_appCon->hasTraceLog();
  bool bLocked = false;
  if (bTrace) {
    traceLog(formatV("> enter RapidstowManager.abortRapidstow m_sTableName=%v m_bConnected=%v m_bRapidstowing=%v "
                     "m_bCheckRapidstowErrorTable2=%v",
                     m_sTableName, m_bConnected, m_bRapidstowing, m_bCheckRapidstowErrorTable2));
  }
  auto leave = [&](Error err) {
    if (bTrace) {
      traceLog(formatV("< leave RapidstowManager.abortRapidstow m_sTableName=%v rapidstowTableLocked=%v",
                       m_sTableName, bLocked));
    }
    return err;
  };
  // Both results are reset before the first return, so abandonEnd() cannot read those of an
  // earlier abort.
  m_bAbortEmptiedTable = false;
  m_sAbortTablesLeft.clear();
  if (!m_bConnected) return leave(Error());
  if (m_bRapidstowing) {
    // The running load is first cut off by closing its sessions, then taken up again on new ones.
    // m_bRapidstowing stays true across this and leads into the block that ends the load.
    if (Error err = closeSessions()) return leave(err);
    if (Error err = connectRapidstow(ctx)) return leave(err);
  } else {
    auto pControl = control();
    if (!pControl) return leave(pControl.err());
    // The condition is false for every row, so nothing is fetched. The statement just shows
    // whether the table can be read or is held by a load.
    auto probe = queryAll(**pControl, ctx, "SELECT 1 FROM " + m_sTableName + " WHERE 1=2");
    if (!probe) {
      if ((*pControl)->getErrorCode(probe.err()) != DATABASE_TABLE_LOCKED_BY_LOAD) return leave(probe.err());
      bLocked = true;
      // A held table is taken over only when this connection began its load and no job of the
      // connection is still loading it: another's load is never emptied.
      bool bOurs = m_appCon->m_setRapidstowLoadsBegun.contains(m_sTableName);
      for (const auto& [sKey, job] : m_appCon->m_mapRequestToManager) {
        const auto* pLoad = std::get_if<std::shared_ptr<rapidstowManager>>(&job);
        if (pLoad == nullptr || !*pLoad || pLoad->get() == this) continue;
        const auto* pBase = dynamic_cast<const rapidstowManagerBase*>(pLoad->get());
        if (pBase != nullptr && pBase->m_bRapidstowing && pBase->m_sTableName == m_sTableName) bOurs = false;
      }
      if (!bOurs) {
        return leave(m_controlSession->makeDriverError(
            probe.err(), 0,
            formatV("Cannot Rapidstow into table %v because it is held by an unfinished load that this "
                    "connection did not start or still uses",
                    m_sTableName)));
      }
    }
  }
  Error errSaved;
  if (m_bRapidstowing || bLocked) {
    auto pControl = control();
    if (!pControl) return leave(pControl.err());
    kelvorinConnection& ctl = **pControl;
    if (Error err = exec(ctl, ctx, AUTOCOMMIT_ON)) return leave(err);
    // BEGIN LOADING with the same text takes up the unfinished load again, so that END LOADING can
    // close it. A refusal because the table is not loading is remembered: abandonEnd() concludes
    // from it that the earlier END LOADING did run.
    if (Error err = exec(ctl, ctx, m_sBeginLoading)) {
      m_bAbortFoundLoadEnded = ctl.getErrorCode(err) == DATABASE_TABLE_NOT_LOADING;
      return leave(err);
    }
    if (Error err = exec(ctl, ctx, AUTOCOMMIT_OFF)) return leave(err);
    if (Error err = exec(ctl, ctx, "{fn kelvorin_rpo(E)}END LOADING")) return leave(err);
    // The load is over once END LOADING has succeeded, even if a later step fails, so the
    // connection stops claiming the table here.
    m_appCon->m_setRapidstowLoadsBegun.erase(m_sTableName);
    if (Error err = exec(ctl, ctx, COMMIT)) return leave(err);
    if (Error err = exec(ctl, ctx, AUTOCOMMIT_ON)) return leave(err);
    // Read before the error tables are dropped at the end. A load taken over from an earlier job
    // is left out, as the flag speaks of this job's INSERT. The error is kept aside so that the
    // delete still runs.
    if (m_bCheckRapidstowErrorTable2 && !bLocked) errSaved = selectRapidstowErrorTable2(ctx);
    if (Error err = exec(ctl, ctx, "{fn kelvorin_rpo(E)}DELETE " + m_sTableName + " ALL")) {
      return leave(concatErrors(errSaved, FOLLOWED_BY, err));
    }
    // From here on no row of the load remains, which abandonEnd() can report even if dropping the
    // error tables fails.
    m_bAbortEmptiedTable = true;
  }
  // Runs also when no load was found, since an earlier load may have left its error tables. The
  // names of those that could not be dropped are kept for abandonEnd().
  return leave(concatErrors(errSaved, FOLLOWED_BY, dropRapidstowErrorTables(ctx, &m_sAbortTablesLeft)));
}

Error rapidstowManagerBase::rollbackRapidstow(const platform::Context& ctx) {
  BulkJobEntry entry(m_bBusy);
  if (!entry.entered()) return bulkJobBusyError(*m_appCon, "bulk load");
  return rollbackLoad(ctx);
}

// The common way out after a failed delivery or a failed row check. It rolls back under a context
// of its own and returns the original error first, with the clean-up's errors behind it. The job
// is then unconnected and without a load, so the next execution opens sessions and numbers rows
// from 1.
Error rapidstowManagerBase::abandonLoad(const Error& err) {
  if (m_appCon->hasDebugLog()) {
    debugLog(formatV("RapidstowManager.abandonLoad m_sTableName=%v after err=%v", m_sTableName, err));
  }
  BulkCleanupContext cleanup(*m_appCon);
  Error errRollback = rollbackLoad(cleanup.ctx());
  // A job whose rollback could not complete keeps no sessions: the next execution starts afresh.
  errRollback = concatErrors(errRollback, FOLLOWED_BY, closeSessions());
  clearLoadState();
  return concatErrors(err, FOLLOWED_BY, errRollback);
}

// Does nothing unless a load is running on open sessions. Otherwise the load is aborted, the
// sessions closed and the state cleared, even if the abort failed.
Error rapidstowManagerBase::rollbackLoad(const platform::Context& ctx) {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(formatV("> enter RapidstowManager.rollbackRapidstow m_sTableName=%v m_bConnected=%v m_bRapidstowing=%v "
                     "m_uNumTotalRowsSent=%v m_bCheckRapidstowErrorTable2=%v len(m_asWarnings)=%v",
                     m_sTableName, m_bConnected, m_bRapidstowing, m_uNumTotalRowsSent,
                     m_bCheckRapidstowErrorTable2, m_asWarnings.size()));
  }
  Error err;
  if (m_bConnected && m_bRapidstowing) {
    err = abortRapidstow(ctx);
    Error errClose = closeSessions();
    // An error from closing is reported only if the abort itself went through, so it cannot hide
    // the more important one.
    if (!err) err = errClose;
    clearLoadState();
  }
  if (bTrace) {
    traceLog(formatV("< leave RapidstowManager.rollbackRapidstow m_sTableName=%v m_bConnected=%v m_bRapidstowing=%v "
                     "len(m_asWarnings)=%v",
                     m_sTableName, m_bConnected, m_bRapidstowing, m_asWarnings.size()));
  }
  return err;
}

}  // namespace kelvorinsql
