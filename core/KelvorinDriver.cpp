#include "core/KelvorinDriver.h"

#include <cctype>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "kelvgss/Dezuvad.h"
#include "platform/Sql.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;
namespace drv = platform::sql::driver;

namespace {

// Until request execution installs its services, every request is refused with a clear error.
class UnavailableRequests final : public RequestServices {
 public:
  Result<std::unique_ptr<drv::Stmt>> newKelvorinStatement(kelvorinConnection& con,
                                                          const platform::Context*,
                                                          std::string_view) override {
    return con.makeDriverError(Error(), 0, "Running requests is not available in this build");
  }
};

std::atomic<RequestServices*> g_pRequestServices{nullptr};

// Turns an internal failure into the entry point's driver error; other errors pass unchanged.
Error recover(const kelvorinConnection& con, const Error& err, std::string_view sPrefix) {
  if (!err || !err.Is(platform::ErrorKind::InternalFailure)) return err;
  return con.makeRecoveredError(Error(), sPrefix, err.Text());
}

// While it lives, an Abort on the connection ends no later than the context does.
class AbortDeadlineScope {
 public:
  AbortDeadlineScope(kelvorinConnection& con, const platform::Context& ctx) : m_con(con) {
    m_con.m_abortDeadline = ctx.Deadline();
  }
  ~AbortDeadlineScope() { m_con.m_abortDeadline.reset(); }
  AbortDeadlineScope(const AbortDeadlineScope&) = delete;
  AbortDeadlineScope& operator=(const AbortDeadlineScope&) = delete;

 private:
  kelvorinConnection& m_con;
};

struct DriverRegistration {
  DriverRegistration() {
    platform::sql::Register(DRIVER_NAME, std::make_shared<kelvorinDriver>());
  }
};

}  // namespace

RequestServices& requestServices() {
  static UnavailableRequests unavailable;
  RequestServices* p = g_pRequestServices.load();
  return p != nullptr ? *p : unavailable;
}

void setRequestServices(RequestServices* pServices) { g_pRequestServices.store(pServices); }

void registerKelvorinDriver() { static DriverRegistration registration; }

// The driver registers itself when the library loads, before any exported function can run.
namespace {
const bool g_bRegistered = (registerKelvorinDriver(), true);
}

Result<std::unique_ptr<drv::Conn>> kelvorinDriver::Open(std::string_view sConnectionString) {
  auto params = ParseConParams(sConnectionString);
  if (!params) return params.err();
  const bool bTrace = (params->M_uLog & LOG_TRACE) != 0;
  if (bTrace) traceLog("> enter Driver.Open");
  NewConnectionResult result = newKelvorinConnection(std::move(params.value()));
  if (bTrace) {
    traceLog(formatV("< leave Driver.Open %v err=%v",
                     result.pConnection ? result.pConnection->String() : std::string("<nil>"),
                     result.err));
  }
  std::unique_ptr<drv::Conn> pConn(std::move(result.pConnection));
  if (result.err) return Result<std::unique_ptr<drv::Conn>>(std::move(pConn), result.err);
  return pConn;
}

std::string composeDatabaseCommand(std::string_view sDatabase, bool bAnsiMode) {
  std::string s = "DATABASE \"";
  for (char c : sDatabase) {
    if (c == '"') s += '"';
    s += c;
  }
  s += '"';
  if (bAnsiMode) s += " ; COMMIT";
  return s;
}

NewConnectionResult newKelvorinConnection(ConParams params) {
  auto pCon = std::make_unique<kelvorinConnection>(std::move(params));
  kelvorinConnection& con = *pCon;
  const bool bTrace = con.hasTraceLog();
  if (bTrace) traceLog("> enter newKelvorinConnection " + con.String());
  bool bReturnConnection = false;
  auto leave = [&](Error err) {
    err = recover(con, err, "Cannot open database connection");
    if (bTrace) traceLog(formatV("< leave newKelvorinConnection %v err=%v", con.String(), err));
    NewConnectionResult result;
    if (bReturnConnection) result.pConnection = std::move(pCon);
    result.err = std::move(err);
    return result;
  };

  // Password references: the whole value for passwords, anywhere in the logon data.
  struct Secret {
    std::string* ps;
    bool bWhole;
  };
  const Secret aSecrets[] = {{&con.m_params.M_sPassword, true},
                             {&con.m_params.M_sLogData, false},
                             {&con.m_params.M_sHTTPProxyPassword, true},
                             {&con.m_params.M_sHTTPSProxyPassword, true}};
  for (const Secret& secret : aSecrets) {
    auto decrypted = con.DecryptPass(*secret.ps, secret.bWhole);
    if (!decrypted) return leave(decrypted.err());
    *secret.ps = std::move(decrypted.value());
  }

  con.m_pSecurity = kelvgss::newDezuvadSecurity(con);
  if (con.hasDebugLog()) {
    debugLog(formatV("KelvGSS version %v %v %v %v", kelvgss::NemKelvGSSMajorVersion,
                     kelvgss::NemKelvGSSMinorVersion, kelvgss::NemKelvGSSMaintVersion,
                     kelvgss::NemKelvGSSEfixVersion));
    debugLog("con.m_params=" + con.m_params.String());
  }

  platform::Context ctxLogon = platform::Context::Background();
  std::optional<platform::CancelFunc> cancelLogon;
  if (con.m_params.M_uLogonTimeout != 0) {
    auto [ctx, cancel] = platform::WithDeadline(
        ctxLogon, platform::Context::Clock::now() + std::chrono::seconds(con.m_params.M_uLogonTimeout));
    ctxLogon = ctx;
    cancelLogon.emplace(std::move(cancel));
  }
  struct CancelOnExit {
    std::optional<platform::CancelFunc>& cancel;
    ~CancelOnExit() {
      if (cancel) (*cancel)();
    }
  } cancelOnExit{cancelLogon};

  if (Error err = con.connectToHost(ctxLogon, nullptr)) return leave(err);
  auto closeOnFailure = [&](Error err) {
    if (err) con.closeSocket(false, IGNORE_ERROR);
    return leave(err);
  };
  if (Error err = con.logonController(nullptr, &ctxLogon, nullptr)) return closeOnFailure(err);
  bReturnConnection = true;
  if (!con.m_bLoggedOn) return leave(Error());
  // The startup request and the DATABASE command belong to the logon, and the host has no handle
  // yet to cancel them with: each ends within the logon's time limit, or without one, as a ping
  // does, within request_timeout (else the limit of an unanswered exchange). Its Abort may use only
  // what is left of that time: a connection that fails here is closed anyway.
  auto runSessionCommand = [&](std::string_view sCommand) {
    std::optional<BoundedContext> bound;
    if (con.m_params.M_uLogonTimeout == 0) bound.emplace(ctxLogon, con.unansweredExchangeLimit());
    const platform::Context& ctx = bound ? bound->ctx() : ctxLogon;
    const AbortDeadlineScope abortDeadline(con, ctx);
    Error err = con.executeSessionCommand(ctx, sCommand);
    // A command that ran out of that time gives the connection up, but that must not make the
    // access layer open new connections in its place: each would spend the whole time again.
    if (err && ctx.Err() && err.Is(platform::ErrorKind::BadConnection)) err = Error::New(err.Text());
    return err;
  };
  if (con.m_params.M_bRunStartup) {
    if (Error err = runSessionCommand("{fn kelvorin_send_run_startup_parcel}")) return closeOnFailure(err);
  }
  if (!con.m_params.M_sDatabase.empty()) {
    std::string sCommand = composeDatabaseCommand(con.m_params.M_sDatabase, con.isAnsiMode());
    if (Error err = runSessionCommand(sCommand)) return closeOnFailure(err);
  }
  return leave(Error());
}

// ---- The access layer's operations ----------------------------------------------------------

namespace {

Error connectionIsClosed(const kelvorinConnection& con) {
  return con.makeBadConnectionError(Error(), ERROR_CONNECTION_CLOSED_CODE, "Connection is closed");
}

}  // namespace

Result<std::unique_ptr<drv::Stmt>> kelvorinConnection::Prepare(const platform::Context& ctx,
                                                               std::string_view sQuery) {
  KV_TRACE_SCOPE(hasTraceLog(), "ConnPrepareContext.PrepareContext ", *this);
  if (!m_socket) return connectionIsClosed(*this);
  return requestServices().newKelvorinStatement(*this, &ctx, sQuery);
}

Result<std::unique_ptr<drv::ExecResult>> kelvorinConnection::ExecContext(
    const platform::Context& ctx, std::string_view sQuery,
    std::vector<platform::sql::NamedValue>& aArgs) {
  KV_TRACE_SCOPE(hasTraceLog(), "ExecerContext.ExecContext ", *this);
  if (!m_socket) return connectionIsClosed(*this);
  auto stmt = requestServices().newKelvorinStatement(*this, nullptr, sQuery);
  if (!stmt) return stmt.err();
  return (*stmt)->ExecContext(ctx, aArgs);
}

Result<std::shared_ptr<drv::Rows>> kelvorinConnection::QueryContext(
    const platform::Context& ctx, std::string_view sQuery,
    std::vector<platform::sql::NamedValue>& aArgs) {
  const bool bTrace = hasTraceLog();
  if (bTrace) traceLog(formatV("> enter Conn.QueryContext %v sql=%v", *this, sQuery));
  auto leave = [&](Result<std::shared_ptr<drv::Rows>> result) {
    if (bTrace) {
      traceLog(formatV("< leave Conn.QueryContext %v sql=%v ErrBadConn=%v err=%v", *this, sQuery,
                       result.err().Is(platform::ErrorKind::BadConnection), result.err()));
    }
    return result;
  };
  if (!m_socket && m_params.M_sHostName != "-none") return leave(connectionIsClosed(*this));
  auto stmt = requestServices().newKelvorinStatement(*this, nullptr, sQuery);
  if (!stmt) return leave(stmt.err());
  return leave((*stmt)->QueryContext(ctx, aArgs));
}

Error kelvorinConnection::CheckNamedValue(platform::sql::NamedValue& nv) {
  KV_TRACE_SCOPE(hasTraceLog(), "NamedValueChecker.CheckNamedValue ", *this);
  if (!m_socket) return connectionIsClosed(*this);
  if (hasDebugLog()) {
    debugLog(formatV("CheckNamedValue: Ordinal=%v TypeOf=%v", nv.nOrdinal, nv.value.TypeName()));
  }
  return Error();
}

Error kelvorinConnection::Ping(const platform::Context& ctx) {
  KV_TRACE_SCOPE(hasTraceLog(), "Pinger.Ping ", *this);
  if (!m_socket) return connectionIsClosed(*this);
  // A health check must not hang on a silent server: it ends within request_timeout (else the
  // fixed limit) in all. Its Abort shares that limit, so a ping that runs out of time sends none
  // and gives the connection up: a server that did not answer it is not one to keep.
  BoundedContext bound(ctx, unansweredExchangeLimit());
  const AbortDeadlineScope abortDeadline(*this, bound.ctx());
  return executeSessionCommand(bound.ctx(), "{fn kelvorin_bypass_tx_commands}--ping");
}

void kelvorinConnection::freeGssMemory(Error* perrKept) {
  KV_TRACE_SCOPE(hasTraceLog(), "freeGssMemory ", *this);
  if (!m_pSecurity) return;
  kelvgss::QjgssStatus status = m_pSecurity->GssTerm();
  if (status.Major != 0) {
    if (perrKept != nullptr && !*perrKept) *perrKept = status.Err;
    if (hasDebugLog()) debugLog(formatV("Failure freeing GSS memory: %v", status.Err));
  } else if (hasDebugLog()) {
    debugLog("GssTerm SUCCESS");
  }
}

Error kelvorinConnection::Close() {
  const bool bTrace = hasTraceLog();
  if (bTrace) traceLog("> enter Conn.Close " + String());
  Error errFinal;
  auto leave = [&]() {
    errFinal = recover(*this, errFinal, "Cannot close database connection");
    if (bTrace) traceLog(formatV("< leave Conn.Close %v err=%v", *this, errFinal));
    return errFinal;
  };
  // Nothing asks for deferred values on a closed session.
  releaseAllDeferredLobs();
  // The bulk jobs run on sessions of their own: they are ended (their sessions logged off) also
  // when this session is gone, or the server would keep those sessions until it timed them out.
  // Undoing an open load needs this session (it reopens the job's sessions with its help), so
  // without it a loading job is only closed.
  const bool bSocket = m_socket != nullptr;
  const bool bLoggedOn = bSocket && m_bLoggedOn;
  m_bLoggedOn = false;

  Error errBulk;
  std::vector<platform::CancelFunc> aCancels;
  for (auto it = m_mapRequestToManager.begin(); it != m_mapRequestToManager.end();) {
    if (hasDebugLog()) debugLog("found in con.m_mapRequestToManager key=" + it->first);
    platform::Context ctx = platform::Context::Background();
    if (m_params.M_uRequestTimeout != 0) {
      auto [ctxJob, cancel] = platform::WithDeadline(
          ctx, platform::Context::Clock::now() + std::chrono::seconds(m_params.M_uRequestTimeout));
      ctx = ctxJob;
      aCancels.push_back(std::move(cancel));
    }
    Error errJob;
    if (auto* pLoad = std::get_if<std::shared_ptr<rapidstowManager>>(&it->second)) {
      if (*pLoad) {
        if (bLoggedOn && (*pLoad)->rapidstowing()) {
          errJob = concatErrors(errJob, FOLLOWED_BY, (*pLoad)->rollbackRapidstow(ctx));
        }
        errJob = concatErrors(errJob, FOLLOWED_BY, (*pLoad)->closeRapidstow());
      }
    } else if (auto* pExport = std::get_if<std::shared_ptr<rapidpullManager>>(&it->second)) {
      if (*pExport) errJob = (*pExport)->closeRapidpull(ctx);
    }
    errBulk = concatErrors(errBulk, FOLLOWED_BY, errJob);
    if (hasDebugLog()) debugLog("delete from con.m_mapRequestToManager key=" + it->first);
    it = m_mapRequestToManager.erase(it);
  }
  for (platform::CancelFunc& cancel : aCancels) cancel();
  if (!bSocket) {
    if (hasDebugLog()) debugLog("Conn.Close: Socket is already closed " + String());
    errFinal = errBulk;
    return leave();
  }
  if (!bLoggedOn) {
    if (hasDebugLog()) debugLog("Conn.Close: Session is already logged off " + String());
    errFinal = errBulk;
    closeSocket(false, &errFinal);
    return leave();
  }

  m_bSuppressReconnect = true;
  Bytes abyLogoff = makeParcelEx(false, PCLLOGOFF, {});
  // The Logoff's reply is waited for no longer than request_timeout (else the fixed limit): the
  // socket is closed after it either way.
  BoundedContext bound(platform::Context::Background(), unansweredExchangeLimit());
  NetworkIO nio;
  nio.abyMsgToSend = makeRequestMessage(MESSAGE_KIND_LOGOFF, NEXT_NONCE, NEXT_REQUEST_NUMBER,
                                        ParcelList{ByteSpan(abyLogoff)});
  nio.ctx = bound.ctx();
  NetworkResult result = sendAndReceive(nio);
  Error errLogoff = result.err;
  if (!errLogoff) errLogoff = processMessageSuccessOrError(result.abyResponseMsg, true);
  errFinal = concatErrors(errBulk, FOLLOWED_BY, errLogoff);
  freeGssMemory(&errFinal);
  closeSocket(false, &errFinal);
  return leave();
}

// ---- Internal SQL ---------------------------------------------------------------------------

Error kelvorinConnection::executeSessionCommand(const platform::Context& ctx,
                                                std::string_view sQuery) {
  const bool bTrace = hasTraceLog();
  if (bTrace) traceLog(formatV("> enter executeSessionCommand %v sql=%v", *this, sQuery));
  std::vector<platform::sql::NamedValue> aNoArgs;
  auto result = ExecContext(ctx, sQuery, aNoArgs);
  if (bTrace) traceLog(formatV("< leave executeSessionCommand %v sql=%v", *this, sQuery));
  return result.err();
}

Result<std::vector<platform::sql::Value>> kelvorinConnection::executeSessionQueryRow(
    const platform::Context& ctx, std::string_view sQuery) {
  const bool bTrace = hasTraceLog();
  if (bTrace) traceLog(formatV("> enter executeSessionQueryRow %v sql=%v", *this, sQuery));
  std::string sFull = "{fn kelvorin_rpo(E)}{fn kelvorin_fake_result_sets_off}{fn kelvorin_values_off}";
  sFull += sQuery;
  if (bTrace) traceLog(formatV("> enter executeSessionQueryRow %v sql=%v", *this, sFull));
  auto leave = [&](Result<std::vector<platform::sql::Value>> result) {
    if (bTrace) {
      traceLog(formatV("< leave executeSessionQueryRow %v sql=%v", *this, sFull));
      traceLog(formatV("< leave executeSessionQueryRow %v sql=%v", *this, sFull));
    }
    return result;
  };
  std::vector<platform::sql::NamedValue> aNoArgs;
  auto rows = QueryContext(ctx, sFull, aNoArgs);
  if (!rows) return leave(rows.err());
  std::vector<platform::sql::Value> aRow((*rows)->Columns().size());
  Error err = (*rows)->Next(aRow);
  (*rows)->Close();
  return leave(Result<std::vector<platform::sql::Value>>(std::move(aRow), err));
}

Result<std::uint32_t> kelvorinConnection::queryDatabaseLSN(const platform::Context& ctx) {
  KV_TRACE_SCOPE(hasTraceLog(), "queryDatabaseLSN ", *this);
  // The query of a bulk job for itself: it opens, ends or brackets no transaction.
  auto row = executeSessionQueryRow(
      ctx,
      "{fn kelvorin_bypass_tx_commands}select cast(from_bytes('00'xb || substring(LogonSequenceNo from 2 for 1) || "
      "substring(LogonSequenceNo from 1 for 1) || substring(LogonSequenceNo from 4 for 1) || "
      "substring(LogonSequenceNo from 3 for 1), 'base10') as integer) as LSN from "
      "ZRQ.SessionInfoV where SessionNo = session");
  if (!row) return row.err();
  const std::int32_t* pnLSN = row->empty() ? nullptr : (*row)[0].Int32If();
  if (pnLSN == nullptr) {
    return internalFailure("the logon sequence number query gave no 32-bit integer");
  }
  return static_cast<std::uint32_t>(*pnLSN);
}

Result<std::vector<platform::sql::Value>> executeHelpSession(kelvorinConnection& con,
                                                             const platform::Context& ctx) {
  KV_TRACE_SCOPE(con.hasTraceLog(), "executeHelpSession ", con);
  // Asked by a bulk job for itself: it must not end, roll back or bracket the application's work.
  return con.executeSessionQueryRow(ctx, "{fn kelvorin_bypass_tx_commands}HELP SESSION");
}

namespace {

constexpr std::size_t HELP_SESSION_QUERY_BAND = 43;
constexpr std::size_t HELP_SESSION_UNICODE_PASS_THROUGH = 124;

std::string_view textAt(std::span<const platform::sql::Value> aRow, std::size_t i) {
  if (i >= aRow.size()) return {};
  const std::string* ps = aRow[i].TextIf();
  return ps ? std::string_view(*ps) : std::string_view();
}

std::string trimmed(std::string_view s) {
  auto isSpace = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::vector<std::string> getQueryBandFromHelpSessionResult(std::span<const platform::sql::Value> aRow) {
  std::vector<std::string> asBands(3);
  std::string_view sBand = textAt(aRow, HELP_SESSION_QUERY_BAND);
  constexpr std::string_view TX = "=T> ", SESSION = "=S> ";
  const std::size_t t = sBand.find(TX), s = sBand.find(SESSION);
  const bool bT = t != std::string_view::npos, bS = s != std::string_view::npos;
  if (bT && !bS) {
    asBands[0] = trimmed(sBand.substr(t + TX.size()));
  } else if (bS && !bT) {
    asBands[1] = trimmed(sBand.substr(s + SESSION.size()));
  } else if (bT && bS && t > s) {
    asBands[0] = trimmed(sBand.substr(t + TX.size()));
    asBands[1] = trimmed(sBand.substr(s + SESSION.size(), t - (s + SESSION.size())));
  } else if (bT && bS) {
    // The markers cannot overlap, so the transaction band ends where the session marker starts.
    asBands[0] = trimmed(sBand.substr(t + TX.size(), s - (t + TX.size())));
    asBands[1] = trimmed(sBand.substr(s + SESSION.size()));
  }
  return asBands;
}

bool getUnicodePassThroughFromHelpSessionResult(std::span<const platform::sql::Value> aRow) {
  std::string s = trimmed(textAt(aRow, HELP_SESSION_UNICODE_PASS_THROUGH));
  return s.size() == 1 && (s[0] == 'S' || s[0] == 's');
}

}  // namespace kelvorinsql
