/*
 * Runs a bulk export in which one control session executes the SELECT and several data sessions
 * fetch its result in numbered blocks. The SQL is first prepared to check its statements and
 * column types and to record the metadata per statement. Execution then connects, begins the
 * export and alternates between sending block requests and receiving the replies in the same
 * session order. The base job leaves the received rows to be read by its caller, the CSV job
 * writes files before its execute call returns. A connected flag and a remembered block error,
 * shared by the steps, decide whether a later call still does anything.
 */
#include "bulk/RapidpullManager.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "bulk/BulkSessions.h"
#include "requests/FileExporterCSV.h"
#include "core/Config.h"
#include "core/KelvorinDriver.h"
#include "requests/ExportMetadata.h"
#include "requests/KelvorinStatement.h"
#include "values/DataType.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;
using platform::sql::NamedValue;
namespace drv = platform::sql::driver;

namespace {

constexpr std::int64_t ERROR_NOT_SELECT = 532;
constexpr std::uint16_t WARNING_NOT_SELECT = 534;
constexpr std::int64_t ERROR_TYPE_NOT_SUPPORTED = 533;
constexpr std::int64_t ERROR_SAME_QUOTE_AND_SEPARATOR = 550;
constexpr std::uint16_t WARNING_TYPE_NOT_SUPPORTED = 535;
constexpr std::uint16_t WARNING_WORKLOAD_SESSIONS = 569;
constexpr std::uint16_t WARNING_AMP_SESSIONS = 511;
// Applies only when the application asked for no particular count and the workload check gave
// none; an explicit request may exceed it.
constexpr std::uint32_t DEFAULT_MAX_SESSIONS = 8;
constexpr std::uint16_t ACTIVITY_SELECT = 1;
constexpr std::uint16_t ACTIVITY_RAPIDPULL_NO_SPOOL = 196;
// Zero-based positions in the HELP SESSION row. The second one is the fallback for a blank or
// absent first one.
constexpr std::size_t HELP_SESSION_CURRENT_DATABASE = 75;
constexpr std::size_t HELP_SESSION_DEFAULT_DATABASE = 5;
constexpr std::string_view NOT_SELECT_TEXT = "Cannot Rapidpull because statement is not a SELECT";

// Works as a list of permitted codes, so an unlisted code is refused. In the closing range only
// each fourth code passes: 780 is accepted, 778 is not.
bool isSupportedType(std::uint16_t uCooked) {
  switch (uCooked) {
    case 448: case 452: case 456:                          // VARCHAR, CHAR, LONG VARCHAR
    case 480: case 484: case 496: case 500: case 600: case 604:
    case 688: case 692: case 696:                          // VARBYTE, BYTE, LONG VARBYTE
    case 748: case 752: case 756:                          // DATE (both), BYTEINT
    case 760: case 764: case 768: case 772:                // TIME and TIMESTAMP forms
    case 832: case 836: case 840: case 844: case 848:      // PERIOD types
      return true;
    default:
      return uCooked >= 776 && uCooked <= 824 && uCooked % 4 == 0;  // the INTERVAL types
  }
}

// A row that is too short and a value that is not text both read as an empty string, so callers
// need a single test for "not given".
std::string textAt(const std::vector<platform::sql::Value>& aRow, std::size_t i) {
  if (i >= aRow.size()) return {};
  const std::string* ps = aRow[i].TextIf();
  return ps ? *ps : std::string();
}

// Narrows the driver's generic rows to KelvorinRows. When a query fails, a rows object that came
// with the error is passed on beside it. Success without the expected type becomes an internal
// failure, so after success callers use the pointer without a null test.
Result<std::shared_ptr<KelvorinRows>> queryOn(kelvorinConnection& con, const platform::Context& ctx,
                                              std::string_view sQuery,
                                              std::vector<NamedValue>& aArgs) {
  auto rows = con.QueryContext(ctx, sQuery, aArgs);
  auto p = rows.has_value() ? std::dynamic_pointer_cast<KelvorinRows>(rows.value()) : nullptr;
  if (!rows.ok()) return Result<std::shared_ptr<KelvorinRows>>(std::move(p), rows.err());
  if (!p) return internalFailure("a session query gave no request object");
  return p;
}

}  // namespace

// Encodes the request most significant byte first. Statement 1, block 2 becomes 00 00 00 01 00 00
// 00 02; in no-spool mode only 00 00 00 01 is sent, since no particular block is named there.
std::string rapidpullBlockRequest(bool bNoSpool, std::uint32_t uStatement, std::uint64_t uBlock) {
  const std::uint64_t u = bNoSpool ? uStatement : (std::uint64_t{uStatement} << 32) + uBlock;
  const int nBytes = bNoSpool ? 4 : 8;
  std::string s(static_cast<std::size_t>(nBytes), '\0');
  for (int i = 0; i < nBytes; ++i) {
    s[static_cast<std::size_t>(i)] = static_cast<char>(u >> (8 * (nBytes - 1 - i)));
  }
  return s;
}

// ---- The job ---------------------------------------------------------------------------------

rapidpullManagerBase::rapidpullManagerBase(std::shared_ptr<KelvorinRows> appRows)
    : m_appRows(std::move(appRows)), m_appCon(&m_appRows->con()) {}

rapidpullManagerBase::~rapidpullManagerBase() = default;

std::string rapidpullManagerBase::String() const {
  return formatV("rapidpullManager %v sql=%v %v", static_cast<const void*>(this), m_sSelectStmt,
                 m_appRows ? m_appRows->String() : std::string("<nil>"));
}

bool rapidpullManagerBase::trace() const { return m_appCon->hasTraceLog(); }
bool rapidpullManagerBase::debug() const { return m_appCon->hasDebugLog(); }
// As for a bulk load, a request that asks for both forms follows the try form.
bool rapidpullManagerBase::tryForm() const {
  // False only when a Rapidpull is required and not merely tried. A request with neither flag
  // therefore also gets warnings where the required form gets errors.
  return m_appRows->m_bTryRapidpull || !m_appRows->m_bRequireRapidpull;
}
void rapidpullManagerBase::addWarning(std::string sWarning) { m_asWarnings.push_back(std::move(sWarning)); }

// Expands to member names and so works only inside the job's own methods.
#define KV_JOB_TRACE(sName)                                                                        \
  KV_TRACE_SCOPE(trace(), sName, " ", String(), " connected=", m_bConnected,                       \
                 " rapidpulling=", m_bRapidpulling, " sessions=", m_rapidpullCon.size(),           \
                 " stmt=", m_uStmtNumber, " send=", m_uBlkNumberSend,                              \
                 " receive=", m_uBlkNumberReceive, " count=", m_uBlkCount,                         \
                 " warnings=", m_asWarnings.size())

// Creates the job and vets the SQL, but opens no control or data session. out.job is set even when
// out.err is. In the try form a refusal shows up only in the job's warnings with no error, so a
// caller has to look at both.
NewRapidpullResult newRapidpullManager(const std::shared_ptr<KelvorinRows>& appRows,
                                       const platform::Context& ctx) {
  NewRapidpullResult out;
  const bool bCSV = !appRows->m_sExportPathName.empty() && appRows->m_nFileExporterType == 1;
  if (bCSV) {
    out.job = std::make_shared<rapidpullManagerCSV>(appRows);
  } else {
    out.job = std::make_shared<rapidpullManagerBase>(appRows);
  }
  rapidpullManagerBase& job = *out.job;
  KV_TRACE_SCOPE(job.m_appCon->hasTraceLog(), "newRapidpullManager ", job.String());
  // Comes first because everything below reads m_preparedRows, which this call fills.
  if ((out.err = job.prepareInsert(ctx))) return out;
  job.m_aColumnMetadata.clear();
  job.m_asColumnNames.clear();
  job.m_atColumnScanTypes.clear();
  job.m_sSelectStmt = appRows->m_sNativeSQL;
  if (bCSV) {
    KelvorinRows& app = *appRows;
    const ConParams& params = job.m_appCon->m_params;
    // The connection's defaults are filled in before the comparison, so a quote given with the
    // request is also checked against a separator that comes from the connection.
    if (app.m_sFieldQuote.empty()) app.m_sFieldQuote = params.M_sFieldQuote;
    if (app.m_sFieldSeparator.empty()) app.m_sFieldSeparator = params.M_sFieldSeparator;
    if (app.m_sFieldQuote == app.m_sFieldSeparator) {
      out.err = job.m_appCon->makeDriverError(
          Error(), ERROR_SAME_QUOTE_AND_SEPARATOR,
          formatV("Different values must be specified for the field quote and field separator characters, but the "
                  "same value %v was used",
                  app.m_sFieldQuote));
      return out;
    }
  }
  KelvorinRows& prepared = *job.m_preparedRows;
  // Each pass handles one statement and adds one entry to each of the three metadata lists, so
  // entry 0 belongs to the first statement. A statement that is not a SELECT, at whatever
  // position, ends the loop and leads to the refusal below.
  while (prepared.m_uActivityType == ACTIVITY_SELECT) {
    if (bCSV) {
      if ((out.err = static_cast<rapidpullManagerCSV&>(job).isKelvorinTypeSupportedCSV())) return out;
      if (!job.m_asWarnings.empty()) return out;
    }
    if ((out.err = job.isKelvorinTypeSupported())) return out;
    job.m_aColumnMetadata.push_back(prepared.m_aColumnMetadata);
    job.m_asColumnNames.push_back(prepared.m_asColumnNames);
    job.m_atColumnScanTypes.push_back(prepared.m_atColumnScanTypes);
    Error err = prepared.NextResultSet();
    // The successful way out: every statement was a SELECT and there is no further one.
    if (err.Is(platform::ErrorKind::EndOfData)) return out;
    if (err) {
      out.err = err;
      return out;
    }
  }
  if (job.m_appRows->m_bRequireRapidpull && !job.m_appRows->m_bTryRapidpull) {
    out.err = job.m_appCon->makeDriverError(Error(), ERROR_NOT_SELECT, NOT_SELECT_TEXT);
  } else {
    job.m_asWarnings.push_back(job.m_appCon->makeDriverWarning(WARNING_NOT_SELECT, NOT_SELECT_TEXT));
  }
  return out;
}

// Sends the application's SQL for description only. The rows are closed at once but stay in
// m_preparedRows, because newRapidpullManager still reads their metadata and steps through their
// result sets.
Error rapidpullManagerBase::prepareInsert(const platform::Context& ctx) {
  KV_JOB_TRACE("prepareInsert");
  // The describe-only request runs without fake result sets: each statement is then exactly one
  // result set, so the per-statement lists stay in step with the statement numbers.
  auto stmt = std::make_shared<kelvorinStatement>(
      m_appCon, std::string(BULK_OWN_REQUEST) + "{fn kelvorin_rpo(S)}{fn kelvorin_fake_result_sets_off}" +
                    m_appRows->m_sNativeSQL);
  std::vector<NamedValue> aNoArgs;
  NewRowsResult r = newKelvorinRows(stmt, ctx, aNoArgs, true);
  if (r.err) return r.err;
  m_preparedRows = r.rows;
  return m_preparedRows->Close();
}

// Looks at the current statement's columns and stops at the first unsupported one. In the try form
// that gives a warning and an empty error, so an empty result alone does not mean that the types
// are supported.
Error rapidpullManagerBase::isKelvorinTypeSupported() {
  KV_JOB_TRACE("isKelvorinTypeSupported");
  const ColumnMetadataList& aColumns = m_preparedRows->m_aColumnMetadata;
  for (std::size_t i = 0; i < aColumns.size(); ++i) {
    const columnMetadata& m = *aColumns[i];
    if (isSupportedType(m.M_uCookedDataType)) continue;
    std::string sMessage = formatV(
        "Cannot Rapidpull because a data type of %v (%v) in column %v of the selected table %v.%v "
        "is not supported",
        m.M_sTypeName, m.M_uCookedDataType, i + 1, m.M_sDatabaseName, m.M_sObjectName);
    if (!tryForm()) return m_appCon->makeDriverError(Error(), ERROR_TYPE_NOT_SUPPORTED, sMessage);
    addWarning(m_appCon->makeDriverWarning(WARNING_TYPE_NOT_SUPPORTED, sMessage));
    return {};
  }
  return {};
}

Error rapidpullManagerBase::controlCommand(const platform::Context& ctx, std::string_view sQuery) {
  std::vector<NamedValue> aNoArgs;
  return m_controlSession->ExecContext(ctx, sQuery, aNoArgs).err();
}

// Settles how many data sessions to open, and on the way gives the control session the application
// session's database, pass-through setting and query band. Any error closes the job in here, so
// the caller must return it without closing again. The warnings about a lowered count go to the
// job.
Result<std::uint32_t> rapidpullManagerBase::getSessionsCount(std::uint32_t uRequested,
                                                             const platform::Context& ctx) {
  KV_JOB_TRACE("getSessionsCount");
  auto failed = [&](const Error& err) -> Result<std::uint32_t> {
    Error errClose = closeJob(ctx);
    return Result<std::uint32_t>(0u, concatErrors(err, FOLLOWED_BY, errClose));
  };
  // Without a configuration the AMP count is 0. Unless the workload check supplies a count, the
  // result is then 0 as well, which connectRapidpull refuses.
  const std::uint32_t uAMPCount = m_controlSession->m_config ? m_controlSession->m_config->M_uAMPCount : 0;
  auto help = executeHelpSession(*m_appCon, ctx);
  if (!help) return failed(help.err());
  std::string sDatabase = textAt(*help, HELP_SESSION_CURRENT_DATABASE);
  if (trimSpace(sDatabase).empty()) sDatabase = textAt(*help, HELP_SESSION_DEFAULT_DATABASE);
  sDatabase = std::string(trimSpace(sDatabase));
  std::vector<std::string> asBands = getQueryBandFromHelpSessionResult(*help);
  if (getUnicodePassThroughFromHelpSessionResult(*help)) {
    if (Error err = controlCommand(ctx, "{fn kelvorin_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON")) {
      return failed(err);
    }
  }
  if (!sDatabase.empty()) {
    if (Error err = controlCommand(ctx, "{fn kelvorin_rpo(E)}DATABASE " + quoteSQLName(sDatabase))) {
      return failed(err);
    }
  }
  const config& appConfig = *m_appCon->m_config;
  // The database must support the workload check, and in addition the request must be governed or
  // the fail-fast feature present. Otherwise the count depends on the request and the AMP count
  // alone.
  if (appConfig.M_uCheckWorkloadSupport != 0 &&
      (m_appRows->m_bIsGoverned || appConfig.M_uQJWMFailFastSupport != 0)) {
    if (Error err = controlCommand(ctx, "{fn kelvorin_rpo(E)}SET QUERY_BAND='UtilityName=ZQNRE;' FOR SESSION")) {
      return failed(err);
    }
    if (!asBands[1].empty()) {
      // Written into SQL only in the shape of name=value; pairs, its quotes doubled.
      auto band = queryBandLiteral(*m_appCon, asBands[1]);
      if (!band) return failed(band.err());
      if (Error err = controlCommand(ctx, formatV("{fn kelvorin_rpo(E)}SET QUERY_BAND=%v UPDATE FOR SESSION", *band))) {
        return failed(err);
      }
    }
    // The check is a sequence on one session: the BEGIN text, then the SELECT, then the closing
    // command. Only the reply to the closing command is read, so errors of the first two are
    // caught here or not at all.
    if (Error err = controlCommand(ctx, "{fn kelvorin_rpo(E)}CHECK WORKLOAD FOR " + m_sBeginRapidpull)) {
      return failed(err);
    }
    if (Error err = controlCommand(ctx, "{fn kelvorin_rpo(E)}CHECK WORKLOAD FOR " + m_sSelectStmt)) {
      return failed(err);
    }
    std::string sEnd = m_appRows->m_bIsGoverned ? "" : "{fn kelvorin_failfast}";
    sEnd += "{fn kelvorin_values_off}CHECK WORKLOAD END";
    std::vector<NamedValue> aNoArgs;
    auto reply = queryOn(*m_controlSession, ctx, sEnd, aNoArgs);
    if (!reply) return failed(reply.err());
    KelvorinRows& rows = **reply;
    const std::vector<std::string> asNames = rows.Columns();
    std::vector<platform::sql::Value> aRow(asNames.size());
    Error errRow = rows.Next(aRow);
    Error errClose = rows.Close();
    // End of data just means that the reply had no row and leads to the default count; other
    // errors end the job. The rows were closed before this test, so no path leaves them open.
    if (errRow && !errRow.Is(platform::ErrorKind::EndOfData)) return failed(errRow);
    if (errClose) return failed(errClose);
    // A reply without a row, or with values of other types, counts as no valid count.
    if (!errRow && asNames.size() >= 2 && !asNames[1].empty()) {
      const std::string* psAnswer = aRow[0].TextIf();
      const std::int32_t* pnMax = aRow[1].Int32If();
      std::string sAnswer(psAnswer ? trimSpace(*psAnswer) : std::string_view());
      if (psAnswer && pnMax && sAnswer.size() == 1 && (sAnswer[0] == 'Y' || sAnswer[0] == 'y')) {
        const auto uMax = static_cast<std::uint32_t>(*pnMax);
        if (uMax != 0) {
          // With 10 requested and 4 allowed the result is 4 plus a warning. With no request the
          // allowed number is taken as it is, and a request of 3 stays 3.
          std::uint32_t uPermitted = uRequested == 0 ? uMax : std::min(uRequested, uMax);
          if (uPermitted < uRequested) {
            addWarning(m_controlSession->makeDriverWarning(
                WARNING_WORKLOAD_SESSIONS,
                formatV("Requested SESSIONS=%v was overridden by a Workload Management rule as a "
                        "session count of %v for statement %v",
                        uRequested, uPermitted, m_sBeginRapidpull)));
          }
          if (trace()) traceLog(formatV("Permitted Rapidpull sessions count: %v", uPermitted));
          return uPermitted;
        }
        if (trace()) {
          traceLog("Rapidpull received no valid SESSIONS count from " + sEnd +
                   ", thus assuming default SESSIONS count.");
        }
      } else if (trace()) {
        traceLog(formatV("Rapidpull was told to assume default SESSIONS count by %v.",
                         psAnswer ? *psAnswer : std::string()));
      }
    }
  }
  // Reached when the workload check did not run or named no usable count. A request for 12 on 4
  // AMPs gives 4 and a warning; no request on 100 AMPs gives 8, on 4 AMPs it gives 4.
  if (uRequested != 0) {
    std::uint32_t uPermitted = std::min(uRequested, uAMPCount);
    if (uPermitted < uRequested) {
      addWarning(m_controlSession->makeDriverWarning(
          WARNING_AMP_SESSIONS,
          formatV("Requested SESSIONS=%v was overridden by the Kelvorin Database AMP limit as a "
                  "session count of %v for statement %v",
                  uRequested, uPermitted, m_sSelectStmt)));
    }
    return uPermitted;
  }
  return std::min(uAMPCount, DEFAULT_MAX_SESSIONS);
}

// Opens the control session, settles the session count and then opens the data sessions, whose
// parameters are derived from the control session. A job that is already connected is left as it
// is. Every failure after that test closes what was opened, so the caller never gets a
// half-connected job.
Error rapidpullManagerBase::connectRapidpull(const platform::Context& ctx, bool bCSV) {
  KV_JOB_TRACE("connectRapidpull");
  if (m_bConnected) return {};
  const std::uint32_t uRequested = m_appRows->m_uSessions;
  // Set before any session exists because closeJob does nothing while it is false: a failure
  // further down would otherwise leave the opened sessions logged on.
  m_bConnected = true;
  auto failed = [&](const Error& err) { return concatErrors(err, FOLLOWED_BY, closeJob(ctx)); };

  // An export to CSV files opens its control session without the application session's number.
  SessionOverrides controlOverrides = controlSessionOverrides(*m_appCon);
  if (bCSV) controlOverrides.erase("application_esn");
  auto controlParams = bulkSessionParams(*m_appCon, controlOverrides);
  if (!controlParams) return failed(controlParams.err());
  NewConnectionResult control = openBulkSession(*controlParams);
  // Stored before the error is examined, so that closeJob also closes a session that came back
  // together with an error.
  m_controlSession = std::move(control.pConnection);
  if (control.err) return failed(control.err);
  if (!m_controlSession) return failed(internalFailure("the control session was not opened"));

  // An export to CSV files does not ask for the database logon sequence number.
  std::uint32_t uLSN = 0;
  if (!bCSV) {
    auto lsn = m_controlSession->queryDatabaseLSN(ctx);
    if (!lsn) return failed(lsn.err());
    uLSN = *lsn;
  }
  m_sBeginRapidpull = "BEGIN RAPIDPULL";
  if (m_controlSession->m_config && m_controlSession->m_config->M_uRapidpullNoSpoolSupport != 0) {
    m_sBeginRapidpull += " WITH NO SPOOL";
  }
  // A failure of the count has closed the job already.
  auto count = getSessionsCount(uRequested, ctx);
  if (!count) return count.err();
  if (*count == 0) {
    // With no data session there is nobody to fetch the rows: the export would read as empty.
    return failed(m_appCon->makeDriverError(
        Error(), 0, "Cannot Rapidpull because the Kelvorin Database permits no data sessions"));
  }

  SessionOverrides dataOverrides = dataSessionOverrides(*m_appCon, *m_controlSession, uLSN, "export");
  if (bCSV) {
    // Only the partition, the connect function and the control session's logon sequence number.
    dataOverrides.erase("application_esn");
    dataOverrides.erase("control_esn");
    dataOverrides.erase("database_lsn");
  }
  auto dataParams = bulkSessionParams(*m_appCon, dataOverrides);
  if (!dataParams) return failed(dataParams.err());
  // Filled with nulls up front, which closeJob skips. If the third of eight sessions fails, the
  // ones already stored are closed and the other slots ignored.
  m_rapidpullCon.assign(*count, nullptr);
  for (std::uint32_t i = 0; i < *count; ++i) {
    NewConnectionResult data = openBulkSession(*dataParams);
    m_rapidpullCon[i] = std::move(data.pConnection);
    if (data.err) return failed(data.err);
    if (!m_rapidpullCon[i]) return failed(internalFailure("a data session was not opened"));
  }
  // These two lists run parallel to m_rapidpullCon: index i means the same data session in all
  // three.
  m_rapidpullRows.assign(m_rapidpullCon.size(), nullptr);
  m_rapidpullRowsSkip.assign(m_rapidpullCon.size(), false);
  return {};
}

// Does nothing for a job that is not connected or already exporting. BEGIN RAPIDPULL has to
// precede the SELECT on the same control session; the application's arguments are bound to the
// SELECT only.
Error rapidpullManagerBase::beginRapidpull(std::vector<NamedValue>& aArgs, const platform::Context& ctx) {
  KV_JOB_TRACE("beginRapidpull");
  if (!m_bConnected || m_bRapidpulling) return {};
  if (Error err = controlCommand(ctx, "{fn kelvorin_rpo(E)}" + m_sBeginRapidpull)) return err;
  std::string sSelect = m_appRows->m_bFakeResultSets ? "{fn kelvorin_fake_result_sets}" : "";
  sSelect += "{fn kelvorin_rpo(E)}{fn kelvorin_lobselect(S)}" + m_sSelectStmt;
  auto rows = queryOn(*m_controlSession, ctx, sSelect, aArgs);
  if (!rows) return rows.err();
  m_controlRows = *rows;
  // The rows hold a share in their session, which keeps it alive as long as the rows are in use.
  m_controlRows->m_pOwnedSession = m_controlSession;
  m_bRapidpulling = true;
  return {};
}

Error rapidpullManagerBase::endRapidpull(const platform::Context& ctx) {
  KV_JOB_TRACE("endRapidpull");
  if (!m_bConnected || !m_bRapidpulling) return {};
  Error err = controlCommand(ctx, "{fn kelvorin_rpo(E)}END RAPIDPULL");
  // Cleared even when the command failed, so that END RAPIDPULL is not sent a second time.
  m_bRapidpulling = false;
  return err;
}

// The entry point for callers outside the job. Code that already holds the busy flag has to use
// closeJob instead, since this one would turn it away with the busy error.
Error rapidpullManagerBase::closeRapidpull(const platform::Context& ctx) {
  BulkJobEntry entry(m_bBusy);
  if (!entry.entered()) return bulkJobBusyError(*m_appCon, "bulk export");
  return closeJob(ctx);
}

// Closes after a failure under a cleanup context of its own instead of the caller's ctx, so that
// an expired or cancelled call does not stop the logoff. The original error stays in front and
// close errors are appended.
Error rapidpullManagerBase::closeAfter(const Error& err) {
  BulkCleanupContext cleanup(*m_appCon);
  return concatErrors(err, FOLLOWED_BY, closeJob(cleanup.ctx()));
}

// Ends the export, closes the data sessions, then the control session, and goes on past errors,
// collecting them. A second call finds m_bConnected false and returns at once.
Error rapidpullManagerBase::closeJob(const platform::Context& ctx) {
  KV_JOB_TRACE("closeRapidpull");
  if (!m_bConnected) return {};
  // END RAPIDPULL needs the control session and a set m_bConnected, so it runs before any session
  // is closed and before the flags are cleared.
  Error err = m_controlSession ? endRapidpull(ctx) : Error();
  for (const auto& pSession : m_rapidpullCon) {
    if (!pSession) continue;
    // A data session's job map is emptied first, so that the session's close reaches no job.
    pSession->m_mapRequestToManager.clear();
    err = concatErrors(err, FOLLOWED_BY, pSession->Close());
  }
  if (m_controlSession) err = concatErrors(err, FOLLOWED_BY, m_controlSession->Close());
  m_bConnected = false;
  m_bRapidpulling = false;
  m_rapidpullCon.clear();
  m_controlSession.reset();
  // The control rows and the application rows refer to the job; a closed job lets go of them
  // in turn, so that neither pair keeps the other alive.
  m_controlRows.reset();
  if (m_appRows) m_appRows->m_rapidpullManager.reset();
  return err;
}

// Leaves the job with the first round of blocks received and the second already requested. With 4
// sessions and 10 blocks, blocks 1 to 4 are in, 5 to 8 are on order, and the send and receive
// counters stand at 9 and 5.
Error rapidpullManagerBase::executeSelect(std::vector<NamedValue>& aArgs, const platform::Context& ctx) {
  KV_JOB_TRACE("executeSelect");
  BulkJobEntry entry(m_bBusy);
  if (!entry.entered()) return bulkJobBusyError(*m_appCon, "bulk export");
  // The block error is kept from call to call and makes all block methods return early, so a new
  // execution must start without it.
  m_errBlockExchange = Error();
  Error err = connectRapidpull(ctx);
  if (!err) err = beginRapidpull(aArgs, ctx);
  if (!err) {
    initStatementBlock();
    initBindMetadata();
    err = requestResults(ctx);
  }
  if (!err) err = receiveResults(ctx);
  // Requests the next round ahead of need, so that the database can prepare those blocks while the
  // rows of this round are being read.
  if (!err) err = requestResults(ctx);
  // A job that failed half way holds no usable control rows: it is closed at once, so that its
  // sessions end and no later request is handed what is left of it.
  if (err) err = closeAfter(err);
  return err;
}

Error rapidpullManagerBase::writeExportedData(const platform::Context&) {
  return m_appCon->makeDriverError(Error(), 0, "This bulk export writes no files");
}

// ---- Block transfer ------------------------------------------------------------------------

std::size_t rapidpullManagerBase::rapidpullConnectionCount() const {
  const auto nCount = static_cast<std::int64_t>(m_uBlkCount);
  const auto nSessions = static_cast<std::int64_t>(m_rapidpullCon.size());
  return static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(nCount, nSessions)));
}

// Resets the per-statement state from the control rows and has to run again whenever these move to
// another statement. It does not touch the block error or the metadata index.
void rapidpullManagerBase::initStatementBlock() {
  KV_JOB_TRACE("initStatementBlock");
  if (!m_controlRows) return;
  m_nRapidpullRowsIndex = 0;
  m_noSpoolEnabled = m_controlRows->m_uActivityType == ACTIVITY_RAPIDPULL_NO_SPOOL;
  // Must agree with the number of bytes rapidpullBlockRequest produces for the same mode.
  const std::int64_t nReqMsgLen = m_noSpoolEnabled ? 4 : 8;
  for (const auto& pSession : m_rapidpullCon) pSession->m_nRapidpullReqMsgLen = nReqMsgLen;
  m_uStmtNumber = m_controlRows->m_uStatementNumber;
  m_uBlkNumberSend = 1;
  m_uBlkNumberReceive = 1;
  // In no-spool mode the number of blocks is not known beforehand, so a constant stands in for it
  // and the end is found by the sessions reporting that they are finished.
  m_uBlkCount = m_noSpoolEnabled ? NO_SPOOL_BLOCK_COUNT : m_controlRows->m_uActivityCount;
  // Each statement starts with every session unfinished and no block: a session that ran out
  // of one statement's rows still serves the next statement.
  std::fill(m_rapidpullRowsSkip.begin(), m_rapidpullRowsSkip.end(), false);
  std::fill(m_rapidpullRows.begin(), m_rapidpullRows.end(), nullptr);
}

void rapidpullManagerBase::initBindMetadata() {
  KV_JOB_TRACE("initBindMetadata");
  if (!m_controlRows) return;
  m_aBindMetadata = makeExportMetadata(m_controlRows->m_aColumnMetadata);
}

// Sends one block request to each participating session without waiting for data. Block numbers
// are handed out in session order, and receiveBlocks walks the sessions in the same order, which
// is what pairs a reply with its block. The loop stops early once all blocks are requested, so the
// last round may use fewer sessions.
Error rapidpullManagerBase::requestResults(const platform::Context& ctx) {
  KV_JOB_TRACE("requestResults");
  if (m_errBlockExchange) return m_errBlockExchange;
  const std::size_t n = rapidpullConnectionCount();
  bool bFirst = true;
  for (std::size_t i = 0; i < n && m_uBlkNumberSend <= m_uBlkCount; ++i) {
    if (m_rapidpullRowsSkip[i]) continue;
    const std::string sBlock = rapidpullBlockRequest(m_noSpoolEnabled, m_uStmtNumber, m_uBlkNumberSend);
    if (debug()) {
      std::string sShown;
      for (char c : sBlock) {
        // The character of that code as UTF-8, its bytes in hexadecimal.
        const auto b = static_cast<unsigned char>(c);
        const unsigned u = b < 0x80 ? b : ((0xC0u | (b >> 6)) << 8) | (0x80u | (b & 0x3Fu));
        char ac[12];
        std::snprintf(ac, sizeof ac, "\\u%04x", u);
        sShown += ac;
      }
      debugLog(formatV("requestResults i=%v m_uStmtNumber=%v m_uBlkNumberSend=%v m_uBlkCount=%v stmtBlk=%v",
                       i, m_uStmtNumber, m_uBlkNumberSend, m_uBlkCount, sShown));
    }
    std::vector<NamedValue> aNoArgs;
    auto rows = queryOn(*m_rapidpullCon[i], ctx,
                        "{fn kelvorin_provide(request_scope_send_only)}{fn kelvorin_rpo(E)}" + sBlock, aNoArgs);
    if (!rows) return m_errBlockExchange = rows.err();
    ++m_uBlkNumberSend;
    if (bFirst) {
      // Reading starts at the first session that got a request in this round. If nothing was sent,
      // the index keeps its old value.
      m_nRapidpullRowsIndex = static_cast<int>(i);
      bFirst = false;
    }
  }
  return {};
}

Error rapidpullManagerBase::receiveResults(const platform::Context& ctx) {
  KV_JOB_TRACE("receiveResults");
  return receiveBlocks(ctx, "{fn kelvorin_provide(request_scope_receive_only)}{fn kelvorin_rpo(E)}");
}

// Collects one reply per participating session and stores its rows under the session's index.
// paExtra holds arguments to append behind the bind metadata, which the CSV job uses for its
// writer. The first real error is remembered and stops all later block traffic until the next
// execution.
Error rapidpullManagerBase::receiveBlocks(const platform::Context& ctx, const std::string& sRequest,
                                          const std::vector<NamedValue>* paExtra) {
  if (m_errBlockExchange) return m_errBlockExchange;
  if (!m_controlRows) return {};
  const std::size_t n = rapidpullConnectionCount();
  for (std::size_t i = 0; i < n && m_uBlkNumberReceive <= m_uBlkCount; ++i) {
    if (m_rapidpullRowsSkip[i]) continue;
    if (debug()) {
      debugLog(formatV("receiveResults i=%v m_uStmtNumber=%v m_uBlkNumberReceive=%v m_uBlkCount=%v "
                       "len(m_aColumnMetadata)=%v m_aBindMetadata=%v",
                       i, m_uStmtNumber, m_uBlkNumberReceive, m_uBlkCount,
                       m_controlRows->m_aColumnMetadata.size(), m_aBindMetadata.size()));
    }
    // The arrays are reused for every block; the request takes its own copy of the list.
    std::vector<NamedValue> aArgs = m_aBindMetadata;
    if (paExtra != nullptr) aArgs.insert(aArgs.end(), paExtra->begin(), paExtra->end());
    auto rows = queryOn(*m_rapidpullCon[i], ctx, sRequest, aArgs);
    if (!rows) {
      // In no-spool mode this one error code is the normal sign that a session has no more rows.
      // With a spool, or with another code, it is a failure.
      if (!m_noSpoolEnabled ||
          m_rapidpullCon[i]->getErrorCode(rows.err()) != ERROR_RAPIDPULL_SESSION_FINISHED) {
        return m_errBlockExchange = rows.err();
      }
      // From here on the session gets no requests and is passed over when reading, until
      // initStatementBlock clears the mark for the next statement.
      m_rapidpullRowsSkip[i] = true;
    } else {
      (*rows)->m_pOwnedSession = m_rapidpullCon[i];
      // The application sees one running total over all blocks, as each reply reports just its own
      // number of rows.
      m_appRows->m_uActivityCount += (*rows)->m_uActivityCount;
      m_rapidpullRows[i] = std::move(rows.value());
    }
    ++m_uBlkNumberReceive;
  }
  return {};
}

// Null when the index lies outside the list, and also when that session has received no block yet.
std::shared_ptr<KelvorinRows> rapidpullManagerBase::getRapidpullRows() {
  const auto i = static_cast<std::size_t>(m_nRapidpullRowsIndex);
  return i < m_rapidpullRows.size() ? m_rapidpullRows[i] : nullptr;
}

// Goes round the participating sessions, starting behind the current one. With 3 sessions and
// index 2 it tries 0, 1 and then 2 itself, so a single remaining session is found again. Null
// means that none of them holds rows.
std::shared_ptr<KelvorinRows> rapidpullManagerBase::getNextRapidpullRows() {
  KV_JOB_TRACE("getNextRapidpullRows");
  const std::size_t n = rapidpullConnectionCount();
  for (std::size_t k = 0; k < n; ++k) {
    ++m_nRapidpullRowsIndex;
    if (static_cast<std::size_t>(m_nRapidpullRowsIndex) >= n) m_nRapidpullRowsIndex = 0;
    const auto i = static_cast<std::size_t>(m_nRapidpullRowsIndex);
    if (m_rapidpullRowsSkip[i]) continue;
    if (m_rapidpullRows[i]) return m_rapidpullRows[i];
  }
  return nullptr;
}

// One unfinished session is enough for false. If no session takes part the loop has nothing to
// check and the answer is true.
bool rapidpullManagerBase::finishedNoSpoolMode() const {
  const std::size_t n = rapidpullConnectionCount();
  for (std::size_t i = 0; i < n; ++i) {
    if (!m_rapidpullRowsSkip[i]) return false;
  }
  return true;
}

// Reads the remaining rows of the held blocks to their end, because the sessions cannot be used
// for the next statement with a reply half read. Slots without rows are passed over.
Error rapidpullManagerBase::skipBlocks() {
  const std::size_t n = rapidpullConnectionCount();
  for (std::size_t i = 0; i < n; ++i) {
    if (!m_rapidpullRows[i]) continue;
    if (Error err = m_rapidpullRows[i]->consumeCurrentResultSet()) return m_errBlockExchange = err;
  }
  return {};
}

// Abandons the rest of the current statement. Since executeSelect requests a round ahead, draining
// the held blocks is not enough: the round on order has to be received and drained as well, hence
// the two skips.
Error rapidpullManagerBase::nextExportResultSet(const platform::Context& ctx) {
  KV_JOB_TRACE("nextExportResultSet");
  if (m_errBlockExchange) return m_errBlockExchange;
  ++m_nColumnMetadataIndex;
  if (Error err = skipBlocks()) return err;
  if (Error err = receiveResults(ctx)) return err;
  return skipBlocks();
}

// Replaces the control rows' column description with the one recorded at preparation for the
// current index. Past the last recorded statement nothing changes.
void rapidpullManagerBase::copyColMDToControlRows() {
  KV_JOB_TRACE("copyColMDToControlRows");
  const auto i = static_cast<std::size_t>(m_nColumnMetadataIndex);
  if (!m_controlRows || i >= m_aColumnMetadata.size()) return;
  m_controlRows->m_aColumnMetadata = m_aColumnMetadata[i];
  m_controlRows->m_asColumnNames = m_asColumnNames[i];
  m_controlRows->m_atColumnScanTypes = m_atColumnScanTypes[i];
}

// ---- Export to CSV files ----------------------------------------------------------------------

Error rapidpullManagerCSV::isKelvorinTypeSupportedCSV() {
  KV_JOB_TRACE("isKelvorinTypeSupportedCSV");
  const ColumnMetadataList& aColumns = m_preparedRows->m_aColumnMetadata;
  for (std::size_t i = 0; i < aColumns.size(); ++i) {
    const columnMetadata& m = *aColumns[i];
    const std::uint16_t u = m.M_uCookedDataType;
    // Byte types pass the general check but are refused for CSV. This is an error even in the try
    // form, where isKelvorinTypeSupported would only warn.
    if (u != DT_VARBYTE && u != DT_BYTE && u != DT_LONG_VARBYTE) continue;
    return m_appCon->makeDriverError(
        Error(), ERROR_TYPE_NOT_SUPPORTED,
        formatV("Cannot Rapidpull because a data type of %v (%v) in column %v of the selected table %v.%v is not "
                "supported when exporting to a csv file",
                m.M_sTypeName, u, i + 1, m.M_sDatabaseName, m.M_sObjectName));
  }
  return {};
}

Error rapidpullManagerCSV::connectRapidpullCSV(const platform::Context& ctx) {
  KV_JOB_TRACE("connectRapidpullCSV");
  // The data sessions get the writer with each block request (a bound value), so they need no
  // job map: closing one reaches no job of the application connection.
  return connectRapidpull(ctx, true);
}

// Unlike the base version it returns after all statements have been written. It calls no block
// methods itself, because exportStatement does the requesting and receiving for each file. After
// success the sessions stay open until the job is closed.
Error rapidpullManagerCSV::executeSelect(std::vector<NamedValue>& aArgs, const platform::Context& ctx) {
  KV_JOB_TRACE("executeSelect");
  BulkJobEntry entry(m_bBusy);
  if (!entry.entered()) return bulkJobBusyError(*m_appCon, "bulk export");
  m_errBlockExchange = Error();
  Error err = connectRapidpullCSV(ctx);
  if (!err) err = beginRapidpull(aArgs, ctx);
  if (!err) err = writeExportedData(ctx);
  // The export runs whole inside this call: a failed one keeps no session logged on.
  if (err) err = closeAfter(err);
  return err;
}

Error rapidpullManagerCSV::writeExportedData(const platform::Context& ctx) {
  KV_JOB_TRACE("writeExportedData");
  for (;;) {
    Error err = exportStatement(ctx);
    // End of data is how exportStatement reports that nothing is left to export, so it becomes
    // success here. Any other error goes to executeSelect, which closes the job.
    if (err.Is(platform::ErrorKind::EndOfData)) {
      if (debug()) debugLog("writeExportedData exiting loop due to EOF");
      return {};
    }
    if (err) {
      if (debug()) debugLog(formatV("writeExportedData exiting loop due to err=%v", err));
      return err;
    }
  }
}

// Writes the current statement to its own file and moves on to the next. An empty error means that
// another statement is waiting, end of data that the export is complete. The metadata index
// selects both the file path and the column names, so it must still belong to this statement when
// the method starts.
Error rapidpullManagerCSV::exportStatement(const platform::Context& ctx) {
  initStatementBlock();
  initBindMetadata();
  const std::size_t nIndex = static_cast<std::size_t>(m_nColumnMetadataIndex);
  const std::string sPath = m_appRows->getExportFilePathName(m_sExportPathName, m_nColumnMetadataIndex);
  const std::vector<std::string> asNames =
      nIndex < m_asColumnNames.size() ? m_asColumnNames[nIndex] : std::vector<std::string>();
  auto writer = m_controlRows->createFileExporter(sPath, asNames, m_appRows->m_sFieldSeparator,
                                                  m_appRows->m_sFieldQuote);
  if (!writer.ok()) {
    // A writer can come back together with an error. It is closed here and its own close error
    // dropped, since the first error is the one to report.
    if (writer.has_value() && writer.value()) (void)writer.value()->close();
    return writer.err();
  }
  m_fileExporter = writer.value();
  m_nFileExporterType = 1;
  // However the statement ends, its file is closed and nobody keeps its writer.
  Error err;
  {
    // Closing in a destructor covers the normal end of the block as well as both breaks. It writes
    // into err, which is why err is declared outside the block and returned only after it: a
    // return from inside would copy err before the close error was added.
    struct CloseWriter {
      rapidpullManagerCSV& job;
      Error& err;
      ~CloseWriter() {
        if (job.m_fileExporter) {
          // A file that did not close completely is a failure, also at the end of the export.
          if (Error errClose = job.m_fileExporter->close()) {
            // End of data has to give way to the close error, since writeExportedData would
            // otherwise turn it into success and hide an incomplete file. A real error is kept and
            // the close error is appended.
            err = err.Is(platform::ErrorKind::EndOfData) ? errClose : concatErrors(err, FOLLOWED_BY, errClose);
          }
        }
        job.m_fileExporter.reset();
        if (job.m_appRows) job.m_appRows->m_fileExporter.reset();
      }
    } closeWriter{*this, err};
    // One round per pass. The receive counter decides, not the send counter, so the loop does not
    // end with requested blocks still outstanding. In no-spool mode it can also end as soon as all
    // sessions are finished.
    while (m_uBlkNumberReceive <= m_uBlkCount && !(m_noSpoolEnabled && finishedNoSpoolMode())) {
      if ((err = requestResults(ctx))) break;
      if ((err = receiveResults(ctx))) break;
    }
    if (!err) {
      if (m_noSpoolEnabled && finishedNoSpoolMode()) {
        if (debug()) debugLog("writeExportedData finished NoSpool mode, loop condition EOF");
        // In no-spool mode a finished statement ends the whole export, as this result makes
        // writeExportedData leave its loop.
        err = platform::ErrEndOfData();
      }
    }
  }
  if (err) return err;
  // A statement without blocks (spool mode) leads on to the next statement like any other.
  m_controlRows->m_rapidpullManager = m_appRows->m_rapidpullManager;
  // Its end of data, when no further statement follows, is passed up unchanged and ends the loop
  // in writeExportedData.
  return m_controlRows->NextResultSet();
}

// Adds the file writer to each block request as one more argument, numbered behind the bind
// metadata: with 5 metadata entries it becomes argument 6. m_fileExporter must therefore be set
// before any block is received.
Error rapidpullManagerCSV::receiveResults(const platform::Context& ctx) {
  KV_JOB_TRACE("receiveResults");
  // The writer travels as a bound value, not as escape text: neither the path nor the
  // application's SQL is written into the request text.
  const std::vector<NamedValue> aWriter = {
      NamedValue{"", static_cast<int>(m_aBindMetadata.size() + 1),
                 platform::sql::Value::Custom<ExportCsvWriter>(
                     ExportCsvWriter{m_fileExporter, m_appRows->m_sExportPathName})}};
  return receiveBlocks(ctx, "{fn kelvorin_provide(request_scope_receive_only)}{fn kelvorin_rpo(E)}", &aWriter);
}

Error rapidpullManagerCSV::nextExportResultSet(const platform::Context& ctx) {
  KV_JOB_TRACE("nextExportResultSet");
  if (m_errBlockExchange) return m_errBlockExchange;
  copyColMDToControlRows();
  // Moves on to the entry that exportStatement will use for the next file's path and column names.
  ++m_nColumnMetadataIndex;
  // Comes before the draining: with all sessions finished there is no next statement to prepare
  // for.
  if (m_noSpoolEnabled && finishedNoSpoolMode()) {
    if (debug()) debugLog("nextExportResultSet finished NoSpool mode, returning EOF");
    return platform::ErrEndOfData();
  }
  // After a complete run of exportStatement's loop the receive counter is already past the block
  // count, so the middle call fetches nothing and only the blocks still held are drained.
  if (Error err = skipBlocks()) return err;
  if (Error err = receiveResults(ctx)) return err;
  return skipBlocks();
}

}  // namespace kelvorinsql
