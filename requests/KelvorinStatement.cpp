#include "requests/KelvorinStatement.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "requests/FileImporterCSV.h"
#include "core/KelvorinConnection.h"
#include "requests/BindValues.h"
#include "requests/BulkJobs.h"
#include "requests/ColumnEncoders.h"
#include "requests/ExportMetadata.h"
#include "requests/NativeSQL.h"
#include "transport/NetworkIO.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;
using platform::sql::NamedValue;
namespace drv = platform::sql::driver;

namespace {

constexpr std::int64_t ERROR_BIND_WITH_READ_CSV = 540;
constexpr std::int64_t ERROR_READ_CSV_INACCESSIBLE = 542;
// A server that keeps reporting an open transaction after this many ends is not followed
// further: the request would otherwise never return.
constexpr int MAX_TRANSACTION_ENDS = 64;

std::shared_mutex g_mutexRowsHandles;
std::map<std::uint64_t, std::shared_ptr<KelvorinRows>> g_mapRowsHandles;

// An internal failure becomes the entry point's driver error; other errors pass unchanged.
Error recover(const kelvorinConnection& con, const Error& err, std::string_view sPrefix) {
  if (!err || !err.Is(platform::ErrorKind::InternalFailure)) return err;
  return con.makeRecoveredError(Error(), sPrefix, err.Text());
}

std::string bindText(const std::vector<NamedValue>& aArgs) {
  std::string s = "[";
  for (std::size_t i = 0; i < aArgs.size(); ++i) {
    if (i != 0) s += ' ';
    s += aArgs[i].value.TypeName();
  }
  return s + "]";
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A batch of bound rows: its values unified per column, then sent segment by segment.
Error executeBatch(KelvorinRows& rows, const platform::Context& ctx, std::vector<NamedValue>& aArgs) {
  if (rows.con().hasDebugLog()) {
    debugLog(formatV("newKelvorinRows: bBatchInsert m_uRowsHandle=%v", rows.m_uRowsHandle));
  }
  rows.m_bProcessingBatchRequest = true;
  // The common batch goes through its column encoders; the logs that show every value, declared
  // parameter types and batches the encoders do not take go the general way.
  const kelvorinConnection& c = rows.con();
  if (!c.hasDebugLog() && !c.hasTraceLog() && rows.m_mapParameterDataTypes.empty() && aArgs.size() == 1) {
    if (std::optional<BatchColumns> columns = planBatchColumns(*aArgs.front().value.ListIf())) {
      aArgs.front().sName.clear();
      aArgs.front().nOrdinal = 1;
      rows.m_pBatchColumns = &*columns;
      Error err = rows.executeBatchRequest(ctx, aArgs, columns->aMetadata);
      rows.m_pBatchColumns = nullptr;
      return err;
    }
  }
  auto metadata = rows.validateBatchValues(aArgs);
  if (!metadata) return metadata.err();
  return rows.executeBatchRequest(ctx, aArgs, *metadata);
}

// The request itself, by what it carries: no values, a data session's values, a bulk load's
// converted values, a CSV file, a batch, or one row.
Error executeRequestItself(KelvorinRows& rows, const platform::Context& ctx, std::vector<NamedValue>& aArgs,
                           const std::vector<bindMetadata>* pJobBindMetadata, bool bJobBatch) {
  kelvorinConnection& c = rows.con();
  const SessionPartition part = rows.partition();
  Error errRequest;
  if (aArgs.empty() && !rows.m_fileImporter) {
    if (c.hasDebugLog()) debugLog(formatV("newKelvorinRows: m_uRowsHandle=%v", rows.m_uRowsHandle));
    errRequest = rows.executeSQLRequest(&ctx, aArgs, {});
  } else if (part == SessionPartition::Rapidstow && c.m_rapidstowBindMetadata) {
    // The job's context bounds a data session's wait: a silent server must not hold the load.
    errRequest = rows.executeSQLRequest(&ctx, aArgs, *c.m_rapidstowBindMetadata);
  } else if (part == SessionPartition::Export) {
    errRequest = applyExportMetadata(rows, aArgs);
    if (!errRequest) {
      std::vector<NamedValue> aNoArgs;
      errRequest = rows.executeSQLRequest(&ctx, aNoArgs, {});
    }
  } else if (pJobBindMetadata != nullptr && bJobBatch) {
    // The bulk load converted the batch already; it runs with the load's bind types.
    if (c.hasDebugLog()) {
      debugLog(formatV("newKelvorinRows: bBatchInsert m_uRowsHandle=%v", rows.m_uRowsHandle));
    }
    rows.m_bProcessingBatchRequest = true;
    errRequest = rows.executeBatchRequest(ctx, aArgs, *pJobBindMetadata);
  } else if (pJobBindMetadata != nullptr) {
    if (c.hasDebugLog()) {
      debugLog(formatV("newKelvorinRows: not bBatchInsert m_uRowsHandle=%v", rows.m_uRowsHandle));
    }
    errRequest = rows.executeSQLRequest(&ctx, aArgs, *pJobBindMetadata);
  } else if (rows.m_fileImporter) {
    errRequest = rows.executeCSVImport(ctx);
  } else if (aArgs.front().value.ListIf() != nullptr) {
    errRequest = executeBatch(rows, ctx, aArgs);
  } else {
    if (c.hasDebugLog()) {
      debugLog(formatV("newKelvorinRows: not bBatchInsert m_uRowsHandle=%v", rows.m_uRowsHandle));
    }
    auto metadata = rows.validateBindValues(aArgs);
    errRequest = metadata ? rows.executeSQLRequest(&ctx, aArgs, *metadata) : metadata.err();
  }
  return errRequest;
}

// The ordinary execution of a request: ending or rolling back open bulk loads, the transaction
// bracket, and the request itself.
// pJobBindMetadata: the bind types of a bulk load that turned the request back after converting
// its values (bJobBatch: it bound a batch); the values are not converted again.
Error executeOrdinary(KelvorinRows& rows, const platform::Context& ctx, std::vector<NamedValue>& aArgs,
                      const std::vector<bindMetadata>* pJobBindMetadata = nullptr, bool bJobBatch = false) {
  kelvorinConnection& c = rows.con();
  const SessionPartition part = rows.partition();
  if (c.hasDebugLog()) debugLog(formatV("newKelvorinRows: m_uRowsHandle=%v", rows.m_uRowsHandle));
  Error errJobs;
  const bool bRollback = equalsIgnoreCase(rows.m_sNativeSQL, "ABORT") ||
                         equalsIgnoreCase(rows.m_sNativeSQL, "ROLLBACK");
  // The jobs are taken out of the map first: ending one runs requests of its own, and no entry
  // of the map is held across them.
  std::vector<std::shared_ptr<rapidstowManager>> aLoads;
  for (auto& [sKey, job] : c.m_mapRequestToManager) {
    auto* pLoad = std::get_if<std::shared_ptr<rapidstowManager>>(&job);
    // Only a job with an open load has anything to end; an idle one keeps its warnings (those of
    // a try form that turned this very request down among them) for the application to fetch.
    if (pLoad != nullptr && *pLoad && (*pLoad)->rapidstowing()) aLoads.push_back(*pLoad);
  }
  for (const std::shared_ptr<rapidstowManager>& pLoad : aLoads) {
    if (!pLoad->rapidstowing()) continue;
    if (rows.m_bCommitRequest && !rows.m_bBypassTxCommands && !pLoad->alreadyAutoCommitted() &&
        !pLoad->saveErrorsAndWarnings()) {
      c.m_mapRequestToErrors.erase(rows.m_sNativeSQL);
      pLoad->setWarnings({});
      errJobs = concatErrors(errJobs, FOLLOWED_BY, pLoad->endRapidstow(ctx));
    } else if (bRollback) {
      c.m_mapRequestToErrors.erase(rows.m_sNativeSQL);
      pLoad->setWarnings({});
      errJobs = concatErrors(errJobs, FOLLOWED_BY, pLoad->rollbackRapidstow(ctx));
    }
  }
  auto leave = [&](const Error& err) { return concatErrors(errJobs, FOLLOWED_BY, err); };

  if (!rows.m_bCommitRequest && !rows.m_bBypassTxCommands && !c.isAnsiMode() && !c.m_bInTransaction) {
    if (Error err = c.executeSessionCommand(ctx, "{fn kelvorin_bypass_tx_commands}BT")) return leave(err);
  }

  Error errRequest;
  if (c.hasDebugLog()) debugLog(formatV("newKelvorinRows: m_uRowsHandle=%v", rows.m_uRowsHandle));
  if (rows.m_bCommitRequest && rows.m_sNativeSQL.empty() && !rows.m_bSendRunStartupParcel &&
      !rows.m_bSendOnly && !rows.m_bReceiveOnly && part != SessionPartition::Rapidstow &&
      part != SessionPartition::Export) {
    if (c.hasDebugLog()) {
      debugLog(formatV("newKelvorinRows: m_bFreedSpool m_uRowsHandle=%v", rows.m_uRowsHandle));
    }
    rows.m_bFreedSpool = true;
  } else if (rows.isCreateProcedure()) {
    if (c.hasDebugLog()) {
      debugLog(formatV("newKelvorinRows: isCreateProcedure m_uRowsHandle=%v", rows.m_uRowsHandle));
    }
    errRequest = rows.executeCreateProcedure(ctx);
  } else {
    if (c.hasDebugLog()) {
      debugLog(formatV("newKelvorinRows: not m_rapidpullManager m_uRowsHandle=%v", rows.m_uRowsHandle));
    }
    errRequest = executeRequestItself(rows, ctx, aArgs, pJobBindMetadata, bJobBatch);
  }

  if (c.hasDebugLog()) debugLog(formatV("newKelvorinRows: m_uRowsHandle=%v", rows.m_uRowsHandle));
  if (rows.m_bCommitRequest && !rows.m_bBypassTxCommands) {
    const std::string sCommand =
        std::string("{fn kelvorin_bypass_tx_commands}") + (c.isAnsiMode() ? "COMMIT" : "ET");
    // The transaction state is read from the replies of a logged-on session only: once the
    // session is logging off (its bulk jobs are being ended) it is no longer tracked, and the
    // loop would run without end.
    for (int n = 0; c.m_bInTransaction && c.m_bLoggedOn; ++n) {
      if (n == MAX_TRANSACTION_ENDS) {
        errRequest = concatErrors(
            errRequest, FOLLOWED_BY,
            c.makeDriverError(Error(), 0,
                              formatV("The Kelvorin Database still reports an open transaction "
                                      "after %v attempts to end it",
                                      MAX_TRANSACTION_ENDS)));
        break;
      }
      if (Error err = c.executeSessionCommand(ctx, sCommand)) {
        errRequest = concatErrors(errRequest, FOLLOWED_BY, err);
        break;
      }
    }
  }
  return leave(errRequest);
}

// A request with try or require Rapidpull: a new job of the request text is made, checked and
// started, and its control rows become the request's result. Gives no rows and no error when
// the job turned the request down with warnings: the request then runs the ordinary way.
NewRowsResult dispatchExport(const std::shared_ptr<KelvorinRows>& appRows, const platform::Context& ctx,
                             std::vector<NamedValue>& aArgs) {
  KelvorinRows& rows = *appRows;
  kelvorinConnection& c = rows.con();
  const bool bDebug = c.hasDebugLog();
  NewRowsResult out;
  if (bDebug) debugLog("m_mapRequestToManager=" + bulkManagerMapText(c));
  const std::string sKey = bulkJobKey(rows.m_sNativeSQL);
  // A job still open belongs to an earlier result of the same text that is being read: it stays
  // filed under a key of its own (no request text holds a NUL), so that closing the connection
  // still ends it, and this request gets a job of its own.
  if (std::shared_ptr<rapidpullManager> found = findRapidpullManager(c, sKey); found && found->isConnected()) {
    static std::atomic<std::uint64_t> s_uDisplaced{0};
    std::string sDisplaced = sKey;
    sDisplaced += '\0';
    sDisplaced += std::to_string(++s_uDisplaced);
    fileBulkManager(c, sDisplaced, found);
  }
  if (bDebug) debugLog(formatV("m_mapRequestToManager[%v]=%v", nativeSQLForLog(rows), "new"));
  // On every failure the request object goes back with the error, as for any other request.
  NewBulkJob<rapidpullManager> made = bulkJobFactory().newExport(appRows, ctx);
  if (made.err) {
    out.rows = appRows;
    out.err = made.err;
    return out;
  }
  std::shared_ptr<rapidpullManager> job = made.job;
  job->setWarningsAtNew(!job->getWarnings().empty());
  fileBulkManager(c, sKey, job);
  if (!rows.m_sExportPathName.empty()) job->setFileExportPath(rows.m_sExportPathName);
  if (job->hadWarningsAtNew()) return out;
  job->getAppCon()->m_mapRequestToErrors.erase(rows.m_sNativeSQL);
  job->setWarnings({});
  if (bDebug) debugLog(formatV("m_mapRequestToManager[%v]=%v", rows.m_sNativeSQL, job->String()));
  rows.m_rapidpullManager = job;
  if (Error err = job->executeSelect(aArgs, ctx)) {
    // The job has closed itself; the request object is dropped by the caller.
    rows.m_rapidpullManager.reset();
    out.rows = appRows;
    out.err = err;
    return out;
  }
  out.rows = job->getControlRows();
  out.rows->m_rapidpullManager = job;
  if (bDebug) debugLog(formatV("m_rapidpullManager=%v", job->String()));
  return out;
}

NewRowsResult dispatch(const std::shared_ptr<kelvorinStatement>& stmt, const platform::Context& ctxCaller,
                       std::vector<NamedValue>& aArgs, bool bResultSetExpected) {
  NewRowsResult out;
  out.rows = std::make_shared<KelvorinRows>(stmt, bResultSetExpected);
  KelvorinRows& rows = *out.rows;
  rows.m_ctxRequest = ctxCaller;
  kelvorinConnection& c = rows.con();
  if (c.hasDebugLog()) {
    debugLog(formatV("newKelvorinRows: m_bUseLOB=%v m_bWantSIP=%v m_bSendSIP=%v m_uResponseLimit=%v",
                     rows.m_bUseLOB, rows.m_bWantSIP, rows.m_bSendSIP, rows.m_uResponseLimit));
  }
  if (Error err = toNativeSQL(rows)) {
    out.err = err;
    return out;
  }
  if (!aArgs.empty()) {
    if (rows.partition() == SessionPartition::Console) {
      out.err = c.makeDriverError(
          Error(), 0, "Bound parameter values cannot be specified when using the ZRQCONS partition");
      return out;
    }
    if (!rows.m_sCSVPathName.empty()) {
      out.err = c.makeDriverError(
          Error(), ERROR_BIND_WITH_READ_CSV,
          "Bound parameter values cannot be specified when using escape function KELVORIN_READ_CSV");
      return out;
    }
  }
  if (c.hasDebugLog()) {
    debugLog(formatV(
        "newKelvorinRows: m_uRowsHandle=%v m_uRequestTimeout=%v m_bUseLOB=%v m_bWantSIP=%v "
        "m_byRPO=%v m_byLOBSelect=%v m_sNativeSQL=%v",
        rows.m_uRowsHandle, rows.m_uRequestTimeout, rows.m_bUseLOB, rows.m_bWantSIP,
        static_cast<char>(rows.m_byRPO), static_cast<char>(rows.m_byLOBSelect), nativeSQLForLog(rows)));
  }
  // A request text can name any handle, also one that a request in flight on another thread
  // holds: taking that entry over would pair the other request's result with this object.
  if (rows.m_uRowsHandle != 0 && !fileRowsHandle(out.rows)) {
    out.err = c.makeDriverError(
        Error(), 0, formatV("Rows handle %v is already in use by another request", rows.m_uRowsHandle));
    return out;
  }
  if (rows.m_bNoExecute) {
    rows.m_bFreedSpool = true;
    rows.m_nFakeState = 1;
    return out;
  }
  platform::Context ctx = ctxCaller;
  std::optional<platform::CancelFunc> cancel;
  if (rows.m_uRequestTimeout != 0) {
    auto [ctxDeadline, cancelDeadline] = platform::WithDeadline(
        ctxCaller, platform::Context::Clock::now() + std::chrono::seconds(rows.m_uRequestTimeout));
    ctx = ctxDeadline;
    cancel.emplace(std::move(cancelDeadline));
  }
  struct CancelOnExit {
    std::optional<platform::CancelFunc>& cancel;
    ~CancelOnExit() {
      if (cancel) (*cancel)();
    }
  } cancelOnExit{cancel};
  // The reader of a CSV file named by the request; closed whatever the outcome.
  struct CloseReaderOnExit {
    KelvorinRows& rows;
    ~CloseReaderOnExit() {
      if (rows.m_fileImporter) {
        (void)rows.m_fileImporter->close();
        rows.m_fileImporter.reset();
      }
    }
  } closeReaderOnExit{rows};
  if (!rows.m_sCSVPathName.empty()) {
    auto reader = newFileImporter(rows.m_sCSVPathName, FILE_TYPE_CSV, rows.m_sFieldSeparator,
                                  rows.m_sFieldQuote);
    if (!reader) {
      out.err = c.makeDriverError(
          reader.err(), ERROR_READ_CSV_INACCESSIBLE,
          formatV("Escape function KELVORIN_READ_CSV specifies an inaccessible file %v",
                  rows.m_sCSVPathName));
      return out;
    }
    rows.m_fileImporter = std::move(reader.value());
  }
  if (rows.m_bTryRapidstow || rows.m_bRequireRapidstow) {
    if (c.hasDebugLog()) debugLog("m_mapRequestToManager=" + bulkManagerMapText(c));
    const std::string sKey = bulkJobKey(rows.m_sNativeSQL);
    std::shared_ptr<rapidstowManager> job = findRapidstowManager(c, sKey);
    if (!job || job->hadWarningsAtNew() || !job->isConnected()) {
      if (c.hasDebugLog()) {
        debugLog(formatV("m_mapRequestToManager[%v]=%v", nativeSQLForLog(rows),
                         static_cast<const void*>(job.get())));
      }
      NewBulkJob<rapidstowManager> made = bulkJobFactory().newLoad(out.rows, ctx, aArgs);
      if (made.err) {
        out.err = made.err;
        return out;
      }
      made.job->setWarningsAtNew(!made.job->getWarnings().empty());
      job = made.job;
      fileBulkManager(c, sKey, job);
    }
    if (job->hadWarningsAtNew()) {
      out.err = executeOrdinary(rows, ctx, aArgs);
      return out;
    }
    job->getAppCon()->m_mapRequestToErrors.erase(rows.m_sNativeSQL);
    job->setWarnings({});
    if (c.hasDebugLog()) {
      debugLog(formatV("m_mapRequestToManager[%v]=%v", nativeSQLForLog(rows), static_cast<const void*>(job.get())));
    }
    if (rows.m_fileImporter) job->setFileImporter(rows.m_fileImporter);
    if (Error err = job->executeInsert(&rows.m_uActivityCount, aArgs, ctx)) {
      out.err = err;
      return out;
    }
    if (!job->getWarningsAtTypeCast().empty()) {
      out.err = executeOrdinary(rows, ctx, aArgs, &job->getBindMetadata(), job->isBatchInsert());
      return out;
    }
    rows.m_bFreedSpool = true;
    return out;
  }
  if (rows.m_bTryRapidpull || rows.m_bRequireRapidpull) {
    NewRowsResult exported = dispatchExport(out.rows, ctx, aArgs);
    if (exported.err || exported.rows) return exported;
  }
  out.err = executeOrdinary(rows, ctx, aArgs);
  return out;
}

// A receive-only request read the response to the send-only request numbered uRequestNumber:
// however it went on, the server asks for none of that request's values any more. Nor for those
// of send-only requests sent before it, whose responses come first and were read or passed over.
// A receive-only request that ended before it read anything (a cancel, its timeout) releases
// nothing: the response is still due, and the receive-only request that reads it answers its
// asks.
void releaseAnsweredSendOnlyLobs(kelvorinConnection& c, std::uint32_t uRequestNumber) {
  auto& aWaiting = c.m_aSendOnlyLobTokens;
  const auto itAnswered = std::find_if(aWaiting.begin(), aWaiting.end(), [&](const auto& e) {
    return e.uRequestNumber == uRequestNumber;
  });
  if (itAnswered == aWaiting.end()) return;
  const auto itEnd = std::next(itAnswered);
  for (auto it = aWaiting.begin(); it != itEnd; ++it) {
    (void)c.releaseDeferredLobsBetween(it->nAfter, it->nUpTo);
  }
  aWaiting.erase(aWaiting.begin(), itEnd);
}

}  // namespace

bool fileRowsHandle(const std::shared_ptr<KelvorinRows>& rows) {
  std::unique_lock lock(g_mutexRowsHandles);
  auto [it, bFiled] = g_mapRowsHandles.try_emplace(rows->m_uRowsHandle, rows);
  return bFiled || it->second == rows;
}

void removeRowsHandle(const KelvorinRows& rows) {
  if (rows.m_uRowsHandle == 0) return;
  std::unique_lock lock(g_mutexRowsHandles);
  auto it = g_mapRowsHandles.find(rows.m_uRowsHandle);
  if (it != g_mapRowsHandles.end() && it->second.get() == &rows) g_mapRowsHandles.erase(it);
}

std::shared_ptr<KelvorinRows> KelvorinRowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle) {
  const bool bTrace = (uLog & LOG_TRACE) != 0;
  if (bTrace) traceLog(formatV("> enter KelvorinRowsFromHandle uRowsHandle=%v", uRowsHandle));
  std::shared_ptr<KelvorinRows> rows;
  {
    std::shared_lock lock(g_mutexRowsHandles);
    auto it = g_mapRowsHandles.find(uRowsHandle);
    if (it != g_mapRowsHandles.end()) rows = it->second;
  }
  if (bTrace) traceLog(formatV("< leave KelvorinRowsFromHandle uRowsHandle=%v", uRowsHandle));
  return rows;
}

NewRowsResult newKelvorinRows(const std::shared_ptr<kelvorinStatement>& stmt,
                              const platform::Context& ctx, std::vector<NamedValue>& aArgs,
                              bool bResultSetExpected) {
  kelvorinConnection& c = *stmt->m_con;
  const bool bTrace = c.hasTraceLog();
  if (bTrace) traceLog(formatV("> enter newKelvorinRows %v bind=%v", stmt->String(), bindText(aArgs)));
  NewRowsResult out;
  // Deferred LOBs that this request registers and the server does not ask for would otherwise
  // stay on the connection for its life. The request's own tokens are the ones issued while it
  // runs (a connection serves one request at a time). A send-only request's values stay: the
  // receive-only request that reads its response answers the server's asks.
  const std::int32_t nLastTokenBefore = c.lastDeferredLobToken();
  try {
    out = dispatch(stmt, ctx, aArgs, bResultSetExpected);
  } catch (const std::exception& e) {
    out.err = internalFailure(e.what());
  }
  if (out.rows && !out.err && out.rows->m_bSendOnly) {
    // Only requests that hold values wait: a bulk job's sessions, which send their rows this way
    // but never as deferred values, keep no list.
    const std::int32_t nLastToken = c.lastDeferredLobToken();
    if (nLastToken != nLastTokenBefore) {
      c.m_aSendOnlyLobTokens.push_back(
          {out.rows->m_uSentRequestNumber, nLastTokenBefore, nLastToken});
    }
  } else {
    (void)c.releaseDeferredLobsAfter(nLastTokenBefore);
  }
  if (out.rows && out.rows->m_bReceiveOnly && out.rows->m_bResponseRead) {
    releaseAnsweredSendOnlyLobs(c, out.rows->m_uRequestNumber);
  }
  // A connection given up (its socket closed, or an error that makes the caller discard it) gets
  // no more asks.
  if (c.m_socket == nullptr || out.err.Is(platform::ErrorKind::BadConnection)) {
    c.releaseAllDeferredLobs();
  }
  out.err = recover(c, out.err, "Cannot initiate database request");
  // A request object that failed is dropped by its caller and never closed: its registry entry
  // goes with it.
  if (out.err && out.rows) removeRowsHandle(*out.rows);
  if (bTrace) {
    traceLog(formatV("< leave newKelvorinRows %v err=%v",
                     out.rows ? out.rows->String() : std::string("<nil>"), out.err));
  }
  return out;
}

Result<std::unique_ptr<kelvorinResult>> newKelvorinResult(const std::shared_ptr<kelvorinStatement>& stmt,
                                                          const platform::Context& ctx,
                                                          std::vector<NamedValue>& aArgs) {
  NewRowsResult r = newKelvorinRows(stmt, ctx, aArgs, false);
  auto pResult = std::make_unique<kelvorinResult>(r.rows);
  if (r.err) return Result<std::unique_ptr<kelvorinResult>>(std::move(pResult), r.err);
  if (r.rows->m_bSendOnly) return pResult;
  Error err = r.rows->Close();
  return Result<std::unique_ptr<kelvorinResult>>(std::move(pResult), err);
}

Error KelvorinRows::Close() {
  kelvorinConnection& c = con();
  Error err;
  KV_TRACE_ENTER_LEAVE(c.hasTraceLog(), ("Rows.Close ", String()), ("Rows.Close ", String(), " err=", err));
  // The statement of a bulk export's control session stays open while the export uses it.
  if (!m_rapidpullManager && c.m_params.M_uConnectFunction == 1 && m_byLOBSelect == 'S') {
    if (c.hasDebugLog()) debugLog("Avoiding close because this Rapidpull is still in use");
    return {};
  }
  if (m_bClosed.exchange(true)) return {};
  // Nothing looks the entry up after the request ran, so no closed rows keep theirs.
  removeRowsHandle(*this);
  if (partition() == SessionPartition::Console) return {};
  if (m_rapidpullManager) {
    // Held here: emptying the field may drop the last other reference to the job.
    std::shared_ptr<rapidpullManager> job = std::move(m_rapidpullManager);
    const bool bDebug = c.hasDebugLog();
    if (bDebug) debugLog(formatV("found rows.m_rapidpullManager=%v", static_cast<const void*>(job.get())));
    Error errJob;
    Error errApp;
    try {
      RequestTimeoutContext timeout(m_uRequestTimeout);
      errJob = job->closeRapidpull(timeout.ctx());
      if (bDebug) debugLog(formatV("delete rows.m_rapidpullManager=%v", static_cast<const void*>(job.get())));
      std::shared_ptr<KelvorinRows> appRows = job->getAppRows();
      if (bDebug) debugLog("delete from rows.m_stmt.m_con.m_mapRequestToManager key=" + m_sNativeSQL);
      // The entry that holds this job, wherever it is filed: a newer job of the same text keeps
      // its own entry.
      auto& mapJobs = appRows->con().m_mapRequestToManager;
      for (auto it = mapJobs.begin(); it != mapJobs.end(); ++it) {
        auto* p = std::get_if<std::shared_ptr<rapidpullManager>>(&it->second);
        if (p != nullptr && p->get() == job.get()) {
          mapJobs.erase(it);
          break;
        }
      }
      appRows->m_bFreedSpool = true;
      if (appRows.get() != this) errApp = appRows->Close();
    } catch (const std::exception& e) {
      errApp = concatErrors(errApp, FOLLOWED_BY, internalFailure(e.what()));
    }
    err = recover(c, concatErrors(errJob, FOLLOWED_BY, errApp), "Cannot close database response");
    return err;
  }
  // A send-only request reads no response: the response to it belongs to the receive-only
  // request that reads it, which also answers the server's asks on it. The send-only result holds
  // no spool to release, and it has no request number of its own to send a cancel under.
  if (m_bFreedSpool || m_bSendOnly) {
    m_bFreedSpool = true;
    return {};
  }
  m_bFreedSpool = true;
  Bytes abyCancel = newParcel(false, PCLCANCEL, 0);
  // Closing must not hang on a silent server (nor on a silent identity provider), also when no
  // request_timeout is set.
  const ExchangeContext exchange(m_ctxRequest, c.unansweredExchangeLimit());
  auto message = initControlData(exchange.ctx(), MESSAGE_KIND_CONTINUE, m_uRequestNumber, {abyCancel});
  if (!message.ok() && c.hasDebugLog()) {
    debugLog(formatV("Rows.Close ignoring OIDC/OAuth token error: %v", message.err()));
  }
  NetworkIO nio;
  nio.abyMsgToSend = std::move(message.value());
  nio.rows = this;
  nio.pabyContinueContext = &m_abyContinueContextBody;
  NetworkResult result = boundedExchange(nio, exchange);
  err = result.err;
  if (!err && c.hasDebugLog() && result.abyResponseMsg.size() > MESSAGE_HEADER_LENGTH) {
    auto parcels = getParcelHeadersFromCurrent(
        ByteSpan(result.abyResponseMsg).subspan(MESSAGE_HEADER_LENGTH));
    if (parcels) {
      for (std::size_t i = 0; i < parcels->size(); ++i) {
        auto header = readParcelHeader((*parcels)[i]);
        std::uint16_t uFlavor = header ? header->uFlavor : 0;
        debugLog(formatV("Rows.Close: Parcel %v of %v %v %v", i + 1, parcels->size(),
                         flavorName(uFlavor), uFlavor));
      }
    }
  }
  if (!err) err = c.processMessageSuccessOrError(result.abyResponseMsg, false);
  err = recover(c, err, "Cannot close database response");
  return err;
}

// ---- Statement, result ---------------------------------------------------------------------

Error kelvorinStmt::Close() {
  KV_TRACE_SCOPE(m_stmt->m_con->hasTraceLog(), "Stmt.Close ", m_stmt->String());
  return {};
}

Result<std::unique_ptr<drv::ExecResult>> kelvorinStmt::ExecContext(const platform::Context& ctx,
                                                                   std::vector<NamedValue>& aArgs) {
  const bool bTrace = m_stmt->m_con->hasTraceLog();
  if (bTrace) traceLog(formatV("> enter Stmt.ExecContext %v bind=%v", m_stmt->String(), bindText(aArgs)));
  auto result = newKelvorinResult(m_stmt, ctx, aArgs);
  if (bTrace) traceLog(formatV("< leave Stmt.ExecContext %v", m_stmt->String()));
  std::unique_ptr<drv::ExecResult> p;
  if (result.has_value()) p = std::move(result.value());
  return Result<std::unique_ptr<drv::ExecResult>>(std::move(p), result.err());
}

Result<std::shared_ptr<drv::Rows>> kelvorinStmt::QueryContext(const platform::Context& ctx,
                                                              std::vector<NamedValue>& aArgs) {
  const bool bTrace = m_stmt->m_con->hasTraceLog();
  if (bTrace) traceLog(formatV("> enter Stmt.QueryContext %v bind=%v", m_stmt->String(), bindText(aArgs)));
  NewRowsResult r = newKelvorinRows(m_stmt, ctx, aArgs, true);
  if (bTrace) traceLog(formatV("< leave Stmt.QueryContext %v", m_stmt->String()));
  std::shared_ptr<drv::Rows> p = r.rows;
  return Result<std::shared_ptr<drv::Rows>>(std::move(p), r.err);
}

Result<std::int64_t> kelvorinResult::RowsAffected() {
  KV_TRACE_SCOPE(m_rows->con().hasTraceLog(), "Result.RowsAffected ", String());
  return static_cast<std::int64_t>(m_rows->m_uActivityCount);
}

std::string kelvorinResult::String() const {
  return formatV("%v res=%v", m_rows->String(), static_cast<const void*>(this));
}

// ---- Installation --------------------------------------------------------------------------

namespace {

class KelvorinRequestServices final : public RequestServices {
 public:
  Result<std::unique_ptr<drv::Stmt>> newKelvorinStatement(kelvorinConnection& con,
                                                          const platform::Context*,
                                                          std::string_view sQuery) override {
    const bool bTrace = con.hasTraceLog();
    if (bTrace) traceLog(formatV("> enter newKelvorinStatement %v", con));
    auto stmt = std::make_shared<kelvorinStatement>(&con, std::string(sQuery));
    if (bTrace) traceLog(formatV("< leave newKelvorinStatement %v", stmt->String()));
    return std::unique_ptr<drv::Stmt>(std::make_unique<kelvorinStmt>(std::move(stmt)));
  }
};

}  // namespace

RequestServices& kelvorinRequestServices() {
  static KelvorinRequestServices s_services;
  return s_services;
}

// Requests run through this layer from the moment the library is loaded.
namespace {
const bool g_bRequestServicesInstalled = (setRequestServices(&kelvorinRequestServices()), true);
}

}  // namespace kelvorinsql
