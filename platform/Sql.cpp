#include "platform/Sql.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::sql {

const Error& ErrSkip() {
  static const Error& err = KeepForever(Error::New("driver: skip fast-path; continue as if unimplemented"));
  return err;
}

const Error& ErrDatabaseClosed() {
  static const Error& err = KeepForever(Error::New("sql: database is closed"));
  return err;
}

const Error& ErrRowsClosed() {
  static const Error& err = KeepForever(Error::New("sql: Rows are closed"));
  return err;
}

const Error& ErrNoRow() {
  static const Error& err = KeepForever(Error::New("sql: Scan called without calling Next"));
  return err;
}

namespace {

// ---- driver registry ---------------------------------------------------------------------

std::mutex& registryMutex() {
  static std::mutex mtx;
  return mtx;
}

std::map<std::string, std::shared_ptr<driver::Driver>, std::less<>>& registry() {
  static std::map<std::string, std::shared_ptr<driver::Driver>, std::less<>> map;
  return map;
}

std::shared_ptr<driver::Driver> lookupDriver(std::string_view sName) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(sName);
  return it == registry().end() ? nullptr : it->second;
}

// ---- argument checks ---------------------------------------------------------------------

// The layer's own check: the plain kinds pass, smaller integers widen to 64 bits.
Error defaultCheck(NamedValue& nv) {
  switch (nv.value.GetKind()) {
    case Kind::Null:
    case Kind::Int64:
    case Kind::Double:
    case Kind::Bool:
    case Kind::Text:
    case Kind::Bytes:
    case Kind::Time:
      return Error();
    case Kind::Int32:
      nv.value.SetInt64(*nv.value.Int32If());
      return Error();
    case Kind::Int16:
      nv.value.SetInt64(*nv.value.Int16If());
      return Error();
    case Kind::Int8:
      nv.value.SetInt64(*nv.value.Int8If());
      return Error();
    case Kind::List:
    case Kind::Custom:
      break;
  }
  return Error::New("unsupported type " + std::string(nv.value.TypeName()));
}

std::string describeArgument(const NamedValue& nv) {
  if (nv.sName.empty()) return "$" + std::to_string(nv.nOrdinal);
  return "with name \"" + nv.sName + "\"";
}

std::vector<NamedValue> namedValues(std::vector<Value> aArgs) {
  std::vector<NamedValue> a;
  a.reserve(aArgs.size());
  int nOrdinal = 0;
  for (Value& v : aArgs) a.push_back(NamedValue{std::string(), ++nOrdinal, std::move(v)});
  return a;
}

Error checkArguments(driver::Conn& conn, std::vector<NamedValue>& aArgs) {
  for (NamedValue& nv : aArgs) {
    Error err = conn.CheckNamedValue(nv);
    if (err.SameAs(ErrSkip())) err = defaultCheck(nv);
    if (err) {
      return Error::Wrap("sql: converting argument " + describeArgument(nv) + " type: " + err.Text(),
                         err);
    }
  }
  return Error();
}

Error checkInputCount(driver::Stmt& stmt, std::size_t uArgs) {
  const int nWant = stmt.NumInput();
  if (nWant >= 0 && static_cast<std::size_t>(nWant) != uArgs) {
    return Error::New("sql: expected " + std::to_string(nWant) + " arguments, got " +
                      std::to_string(uArgs));
  }
  return Error();
}

}  // namespace

Error Register(std::string_view sName, std::shared_ptr<driver::Driver> pDriver) {
  if (!pDriver) return Error::New("sql: Register driver is nil");
  std::lock_guard<std::mutex> lock(registryMutex());
  if (registry().count(sName) != 0) {
    return Error::New("sql: Register called twice for driver " + std::string(sName));
  }
  registry().emplace(std::string(sName), std::move(pDriver));
  return Error();
}

namespace detail {

// ---- per-connection call serialisation ---------------------------------------------------

// Lets one thread at a time call into a driver connection. The owning thread may enter again
// (a close that a call makes of its own result, or of the lease). Work that another thread
// wants done while the gate is taken can be handed to the owner, which runs it before it lets
// the next caller in; so a cancellation never waits for a running request.
//
// Entering and leaving a free gate cost one atomic exchange each and no lock: a row fetch passes
// the gate once per row. The mutex and the condition variable come in only when a second thread
// waits or hands over work; that thread marks the gate contended, and the owner then leaves
// through the locked path that runs the handed-over work and wakes the waiters.
class Gate {
 public:
  void Enter() {
    const std::thread::id me = std::this_thread::get_id();
    if (m_owner.load(std::memory_order_relaxed) == me) {
      ++m_nDepth;
      return;
    }
    std::uint32_t u = FREE;
    if (!m_uState.compare_exchange_strong(u, TAKEN, std::memory_order_acquire, std::memory_order_relaxed)) {
      std::unique_lock<std::mutex> lock(m_mtx);
      for (;;) {
        u = m_uState.load(std::memory_order_relaxed);
        if (u == FREE) {
          // Taken as contended: other waiters may still sleep, and the leave must wake them.
          if (m_uState.compare_exchange_weak(u, CONTENDED, std::memory_order_acquire, std::memory_order_relaxed)) break;
          continue;
        }
        if (u == TAKEN &&
            !m_uState.compare_exchange_weak(u, CONTENDED, std::memory_order_relaxed, std::memory_order_relaxed)) {
          continue;
        }
        m_cv.wait(lock);
      }
    }
    m_owner.store(me, std::memory_order_relaxed);
    m_nDepth = 1;
  }

  // Enters when the gate is free (true: the caller runs its work and leaves); otherwise hands
  // fn to the current owner (false). Never waits.
  bool EnterOrDefer(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_mtx);
    for (;;) {
      std::uint32_t u = m_uState.load(std::memory_order_relaxed);
      if (u == FREE) {
        if (!m_uState.compare_exchange_weak(u, TAKEN, std::memory_order_acquire, std::memory_order_relaxed)) continue;
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        m_nDepth = 1;
        return true;
      }
      // The owner leaves through the locked path, which runs the work.
      if (u == TAKEN &&
          !m_uState.compare_exchange_weak(u, CONTENDED, std::memory_order_relaxed, std::memory_order_relaxed)) {
        continue;
      }
      m_aDeferred.push_back(std::move(fn));
      return false;
    }
  }

  void Leave() {
    if (m_nDepth > 1) {
      --m_nDepth;
      return;
    }
    const std::thread::id me = m_owner.load(std::memory_order_relaxed);
    // The owner mark is cleared while the gate is still held, so that no thread can take the
    // gate and find a stale mark of this one; it is put back when the gate turns out contended.
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_nDepth = 0;
    std::uint32_t u = TAKEN;
    if (m_uState.compare_exchange_strong(u, FREE, std::memory_order_release, std::memory_order_relaxed)) return;
    m_owner.store(me, std::memory_order_relaxed);
    m_nDepth = 1;
    std::unique_lock<std::mutex> lock(m_mtx);
    while (!m_aDeferred.empty()) {
      std::vector<std::function<void()>> aWork;
      aWork.swap(m_aDeferred);
      lock.unlock();
      for (auto& fn : aWork) fn();
      aWork.clear();
      lock.lock();
    }
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_nDepth = 0;
    m_uState.store(FREE, std::memory_order_release);
    lock.unlock();
    m_cv.notify_all();
  }

  class Guard {
   public:
    explicit Guard(Gate& gate) : m_gate(gate) { m_gate.Enter(); }
    ~Guard() { m_gate.Leave(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Gate& m_gate;
  };

 private:
  static constexpr std::uint32_t FREE = 0;
  static constexpr std::uint32_t TAKEN = 1;      // held, nobody waits and no work was handed over
  static constexpr std::uint32_t CONTENDED = 2;  // held, and the leave must take the locked path

  std::atomic<std::uint32_t> m_uState{FREE};
  std::atomic<std::thread::id> m_owner{};  // compared only with the reader's own id
  int m_nDepth = 0;                        // the owner's alone
  std::mutex m_mtx;
  std::condition_variable m_cv;
  std::vector<std::function<void()>> m_aDeferred;  // under m_mtx
};

// ---- one driver connection ---------------------------------------------------------------

struct ConnCore {
  explicit ConnCore(std::unique_ptr<driver::Conn> p) : pDriver(std::move(p)) {}
  ~ConnCore() { CloseDriver(); }

  Error CloseDriver() {
    Gate::Guard guard(gate);
    if (bClosed) return Error();
    bClosed = true;
    return pDriver->Close();
  }

  std::unique_ptr<driver::Conn> pDriver;
  Gate gate;
  bool bClosed = false;  // under the gate
};

// ---- the pool ----------------------------------------------------------------------------

struct DBCore {
  static constexpr std::size_t kMaxIdle = 2;

  DBCore(std::shared_ptr<driver::Driver> p, std::string sDsnIn)
      : pDriver(std::move(p)), sDsn(std::move(sDsnIn)) {}
  ~DBCore() { Close(); }

  // One attempt at a connection: an idle one unless bAlwaysNew, else a new one.
  platform::Result<std::shared_ptr<ConnCore>> Take(const Context& ctx, bool bAlwaysNew) {
    {
      std::lock_guard<std::mutex> lock(mtx);
      if (bClosed) return ErrDatabaseClosed();
    }
    if (Error err = ctx.Err()) return err;
    {
      std::lock_guard<std::mutex> lock(mtx);
      if (!bAlwaysNew && !aIdle.empty()) {
        std::shared_ptr<ConnCore> p = std::move(aIdle.back());
        aIdle.pop_back();
        return p;
      }
    }
    platform::Result<std::unique_ptr<driver::Conn>> r = pDriver->Open(sDsn);
    if (!r.ok()) {
      // A connection handed back with the error is of no use: close it and drop it.
      if (r.has_value() && r.value()) r.value()->Close();
      return r.err();
    }
    if (!r.value()) return Error::New("sql: driver returned no connection");
    auto pConn = std::make_shared<ConnCore>(std::move(r.value()));
    {
      std::lock_guard<std::mutex> lock(mtx);
      if (!bClosed) return pConn;
    }
    pConn->CloseDriver();
    return ErrDatabaseClosed();
  }

  // Takes back a connection whose lease ended in good order.
  void Put(std::shared_ptr<ConnCore> pConn) {
    {
      std::lock_guard<std::mutex> lock(mtx);
      if (!bClosed && aIdle.size() < kMaxIdle) {
        aIdle.push_back(std::move(pConn));
        return;
      }
    }
    pConn->CloseDriver();
  }

  Error Close() {
    std::vector<std::shared_ptr<ConnCore>> aClose;
    {
      std::lock_guard<std::mutex> lock(mtx);
      if (bClosed) return Error();
      bClosed = true;
      aClose.swap(aIdle);
    }
    Error errFirst;
    for (auto& p : aClose) {
      Error err = p->CloseDriver();
      if (err && !errFirst) errFirst = err;
    }
    return errFirst;
  }

  const std::shared_ptr<driver::Driver> pDriver;
  const std::string sDsn;
  std::mutex mtx;
  bool bClosed = false;
  std::vector<std::shared_ptr<ConnCore>> aIdle;
};

// ---- a lease -----------------------------------------------------------------------------

// The lease stays in use while a call runs on it or a result of it is open. It ends (the
// connection goes back to the pool, or is closed when it went bad) once it is closed or
// discarded and nothing uses it any more.
struct LeaseCore {
  LeaseCore(std::shared_ptr<DBCore> pDBIn, std::shared_ptr<ConnCore> pConnIn)
      : pDB(std::move(pDBIn)), pConn(std::move(pConnIn)) {}
  ~LeaseCore() {
    bool bRelease = false;
    {
      std::lock_guard<std::mutex> lock(mtx);
      bRelease = !bReleased;
      bReleased = true;
    }
    if (bRelease) Release();
  }

  Error Acquire() {
    std::lock_guard<std::mutex> lock(mtx);
    if (bDone) return ErrConnectionClosed();
    ++nInUse;
    return Error();
  }

  // Ends one use; a bad-connection error discards the lease.
  void Unref(const Error& err) {
    bool bRelease = false;
    {
      std::lock_guard<std::mutex> lock(mtx);
      if (err.Is(ErrorKind::BadConnection)) {
        bDone = true;
        bBad = true;
      }
      --nInUse;
      bRelease = bDone && nInUse == 0 && !bReleased;
      if (bRelease) bReleased = true;
    }
    if (bRelease) Release();
  }

  Error Close() {
    bool bRelease = false;
    {
      std::lock_guard<std::mutex> lock(mtx);
      if (bDone) return ErrConnectionClosed();
      bDone = true;
      bRelease = nInUse == 0 && !bReleased;
      if (bRelease) bReleased = true;
    }
    if (bRelease) Release();
    return Error();
  }

  void Release() {
    bool bDiscard = false;
    {
      std::lock_guard<std::mutex> lock(mtx);
      bDiscard = bBad;
    }
    if (bDiscard) {
      pConn->CloseDriver();  // discarded: its close error has no one to go to
    } else {
      pDB->Put(pConn);
    }
  }

  const std::shared_ptr<DBCore> pDB;
  const std::shared_ptr<ConnCore> pConn;
  std::mutex mtx;
  bool bDone = false;  // no new calls: closed by the caller or discarded
  bool bBad = false;   // discarded after a bad-connection error
  bool bReleased = false;
  int nInUse = 0;
};

// ---- results -----------------------------------------------------------------------------

struct RowsCore : std::enable_shared_from_this<RowsCore> {
  RowsCore(std::shared_ptr<LeaseCore> pLeaseIn, std::shared_ptr<driver::Rows> pRowsIn,
           std::unique_ptr<driver::Stmt> pStmtIn, Context ctxIn)
      : pLease(std::move(pLeaseIn)),
        pConn(pLease->pConn.get()),
        pRows(std::move(pRowsIn)),
        pStmt(std::move(pStmtIn)),
        ctx(std::move(ctxIn)) {}

  ~RowsCore() { CloseNow(); }

  // Closes the result when the request's context ends.
  void Watch() {
    if (!ctx.CanEnd()) return;
    std::weak_ptr<RowsCore> wp = weak_from_this();
    const std::uint64_t uId = ctx.OnDone([wp] {
      if (auto p = wp.lock()) p->OnContextDone();
    });
    bool bStale = false;
    {
      std::lock_guard<std::mutex> lock(mtx);
      if (bClosed) {
        bStale = true;
      } else {
        uWatchId = uId;
      }
    }
    if (bStale) ctx.RemoveOnDone(uId);
  }

  // Runs on the thread that ended the context. Closes at once when no call runs on the
  // connection; otherwise the close runs as soon as the running call returns.
  void OnContextDone() {
    if (!NoteContextEnd()) return;
    std::shared_ptr<RowsCore> self = shared_from_this();
    if (pConn->gate.EnterOrDefer([self] { self->CloseNow(); })) {
      CloseNow();
      pConn->gate.Leave();
    }
  }

  // Records the end of the request's context on an open result; true when it has ended.
  bool NoteContextEnd() {
    if (!ctx.Ended()) return false;
    Error err = ctx.Err();
    if (!err) return false;
    std::lock_guard<std::mutex> lock(mtx);
    if (bClosed) return false;
    if (!errCtx) errCtx = err;
    return true;
  }

  // Closes the result when its context has ended; true when it did (or it was closed). An open
  // result with a live context takes no lock here (the context's Err() takes none either).
  bool CloseIfContextEnded() {
    if (NoteContextEnd()) CloseNow();
    return IsClosed();
  }

  Error CloseNow() {
    Gate::Guard guard(pConn->gate);
    {
      std::lock_guard<std::mutex> lock(mtx);
      if (bClosed.load(std::memory_order_relaxed)) return Error();
      bClosed.store(true, std::memory_order_release);
    }
    Error err = pRows->Close();
    if (pStmt) pStmt->Close();
    std::uint64_t uId = 0;
    {
      std::lock_guard<std::mutex> lock(mtx);
      // A failed close is what the result reports when nothing else went wrong before.
      if (err && (!errLast || errLast.Is(ErrorKind::EndOfData))) SetLastError(err);
      uId = uWatchId;
      uWatchId = 0;
    }
    if (uId != 0) ctx.RemoveOnDone(uId);
    pLease->Unref(err);
    return err;
  }

  bool IsClosed() const { return bClosed.load(std::memory_order_acquire); }

  // Under mtx.
  void SetLastError(const Error& err) {
    errLast = err;
    bFailed.store(err && !err.Is(ErrorKind::EndOfData), std::memory_order_release);
  }

  // The error a closed result answers with: what ended it, else fallback.
  Error ClosedError(const Error& fallback) {
    std::lock_guard<std::mutex> lock(mtx);
    if (errLast && !errLast.Is(ErrorKind::EndOfData)) return errLast;
    if (errCtx && !bHitEnd) return errCtx;
    return fallback;
  }

  bool Next() {
    if (CloseIfContextEnded()) return false;
    Gate::Guard guard(pConn->gate);
    if (IsClosed()) return false;
    bHasRow = false;
    if (!bRowSized) {
      aRow.resize(pRows->Columns().size());
      bRowSized = true;
    }
    Error err = pRows->Next(aRow);
    if (!err) {
      bHasRow = true;
      return true;
    }
    // Rows that fail, or run out with no further result, close.
    const bool bClose = !err.Is(ErrorKind::EndOfData) || !pRows->HasNextResultSet();
    {
      std::lock_guard<std::mutex> lock(mtx);
      SetLastError(err);
      if (bClose) bHitEnd = true;
    }
    if (bClose) CloseNow();
    return false;
  }

  bool NextResultSet() {
    if (CloseIfContextEnded()) return false;
    Gate::Guard guard(pConn->gate);
    if (IsClosed()) return false;
    bHasRow = false;
    bRowSized = false;
    Error err = pRows->NextResultSet();
    {
      std::lock_guard<std::mutex> lock(mtx);
      SetLastError(err);
    }
    if (err) {
      CloseNow();
      return false;
    }
    return true;
  }

  platform::Result<std::span<const Value>> Values() {
    if (CloseIfContextEnded()) return ClosedError(ErrRowsClosed());
    if (bFailed.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mtx);
      if (errLast && !errLast.Is(ErrorKind::EndOfData)) return errLast;
    }
    if (IsClosed()) return ClosedError(ErrRowsClosed());
    if (!bHasRow) return ErrNoRow();
    return std::span<const Value>(aRow);
  }

  Error Err() {
    NoteContextEnd();
    std::lock_guard<std::mutex> lock(mtx);
    if (errCtx && !bHitEnd) return errCtx;
    if (errLast && !errLast.Is(ErrorKind::EndOfData)) return errLast;
    return Error();
  }

  const std::shared_ptr<LeaseCore> pLease;
  ConnCore* const pConn;
  const std::shared_ptr<driver::Rows> pRows;
  const std::unique_ptr<driver::Stmt> pStmt;  // closed with the result when the layer prepared it
  const Context ctx;

  std::mutex mtx;
  // Written under mtx; read without it on the row path.
  std::atomic<bool> bClosed{false};
  std::atomic<bool> bFailed{false};  // errLast holds a failure (not the end of data)
  bool bHitEnd = false;  // closed because the rows ran out or failed
  Error errLast;         // what the last driver step returned (set through SetLastError)
  Error errCtx;          // the context's error, once it ended while the result was open
  std::uint64_t uWatchId = 0;

  // Touched only by the caller's thread inside the gate.
  std::vector<Value> aRow;
  bool bRowSized = false;
  bool bHasRow = false;
};

struct ExecCore {
  std::shared_ptr<ConnCore> pConn;
  std::unique_ptr<driver::ExecResult> pResult;
};

}  // namespace detail

// ---- public entry points -----------------------------------------------------------------

platform::Result<DB> Open(std::string_view sDriverName, std::string_view sConnectionString) {
  std::shared_ptr<driver::Driver> pDriver = lookupDriver(sDriverName);
  if (!pDriver) return Error::New("sql: unknown driver \"" + std::string(sDriverName) + "\"");
  return DB(std::make_shared<detail::DBCore>(std::move(pDriver), std::string(sConnectionString)));
}

platform::Result<Conn> DB::Lease(const Context& ctx) const {
  if (!m_p) return ErrDatabaseClosed();
  // Two attempts that may reuse an idle connection, then one with a new connection.
  constexpr int kAttempts = 3;
  Error err;
  for (int i = 0; i < kAttempts; ++i) {
    auto r = m_p->Take(ctx, i == kAttempts - 1);
    if (r.ok()) return Conn(std::make_shared<detail::LeaseCore>(m_p, std::move(r.value())));
    err = r.err();
    if (!err.Is(ErrorKind::BadConnection)) break;
  }
  return err;
}

Error DB::Close() const { return m_p ? m_p->Close() : Error(); }

namespace {

// Runs one request on the driver connection (inside its gate): directly when the connection
// can, else through a statement it prepares. On success out holds the driver's result, and
// pStmtOut the statement when one was prepared (the caller closes it when it is done).
template <class T, class Direct, class ViaStmt>
Error runRequest(driver::Conn& conn, const Context& ctx, std::string_view sQuery,
                 std::vector<Value> aArgs, Direct direct, ViaStmt viaStmt, T& out,
                 std::unique_ptr<driver::Stmt>& pStmtOut) {
  std::vector<NamedValue> aNamed = namedValues(std::move(aArgs));
  if (Error err = checkArguments(conn, aNamed)) return err;
  auto r = direct(aNamed);
  if (!r.err().SameAs(ErrSkip())) {
    if (!r.ok()) return r.err();
    out = std::move(r.value());
    return out ? Error() : Error::New("sql: driver returned no result");
  }
  auto rs = conn.Prepare(ctx, sQuery);
  if (!rs.ok()) return rs.err();
  if (!rs.value()) return Error::New("sql: driver returned no statement");
  std::unique_ptr<driver::Stmt> pStmt = std::move(rs.value());
  Error err = checkInputCount(*pStmt, aNamed.size());
  if (!err) {
    auto rq = viaStmt(*pStmt, aNamed);
    if (!rq.ok()) {
      err = rq.err();
    } else if (!rq.value()) {
      err = Error::New("sql: driver returned no result");
    } else {
      out = std::move(rq.value());
    }
  }
  if (err) {
    pStmt->Close();
  } else {
    pStmtOut = std::move(pStmt);
  }
  return err;
}

}  // namespace

platform::Result<Rows> Conn::QueryContext(const Context& ctx, std::string_view sQuery,
                                          std::vector<Value> aArgs) const {
  if (!m_p) return ErrConnectionClosed();
  if (Error err = m_p->Acquire()) return err;
  driver::Conn& conn = *m_p->pConn->pDriver;
  std::shared_ptr<driver::Rows> pRows;
  std::unique_ptr<driver::Stmt> pStmt;
  Error err;
  {
    detail::Gate::Guard guard(m_p->pConn->gate);
    err = runRequest(
        conn, ctx, sQuery, std::move(aArgs),
        [&](std::vector<NamedValue>& a) { return conn.QueryContext(ctx, sQuery, a); },
        [&](driver::Stmt& stmt, std::vector<NamedValue>& a) { return stmt.QueryContext(ctx, a); },
        pRows, pStmt);
  }
  if (err) {
    m_p->Unref(err);
    return err;
  }
  // The open result keeps the lease in use until it closes; a prepared statement lives as long.
  auto pCore = std::make_shared<detail::RowsCore>(m_p, std::move(pRows), std::move(pStmt), ctx);
  pCore->Watch();
  return Rows(std::move(pCore));
}

platform::Result<ExecResult> Conn::ExecContext(const Context& ctx, std::string_view sQuery,
                                               std::vector<Value> aArgs) const {
  if (!m_p) return ErrConnectionClosed();
  if (Error err = m_p->Acquire()) return err;
  driver::Conn& conn = *m_p->pConn->pDriver;
  std::unique_ptr<driver::ExecResult> pResult;
  Error err;
  {
    detail::Gate::Guard guard(m_p->pConn->gate);
    std::unique_ptr<driver::Stmt> pStmt;
    err = runRequest(
        conn, ctx, sQuery, std::move(aArgs),
        [&](std::vector<NamedValue>& a) { return conn.ExecContext(ctx, sQuery, a); },
        [&](driver::Stmt& stmt, std::vector<NamedValue>& a) { return stmt.ExecContext(ctx, a); },
        pResult, pStmt);
    if (pStmt) pStmt->Close();
  }
  m_p->Unref(err);
  if (err) return err;
  return ExecResult(
      std::make_shared<detail::ExecCore>(detail::ExecCore{m_p->pConn, std::move(pResult)}));
}

Error Conn::PingContext(const Context& ctx) const {
  if (!m_p) return ErrConnectionClosed();
  if (Error err = m_p->Acquire()) return err;
  Error err;
  {
    detail::Gate::Guard guard(m_p->pConn->gate);
    err = m_p->pConn->pDriver->Ping(ctx);
  }
  m_p->Unref(err);
  return err;
}

Error Conn::Close() const { return m_p ? m_p->Close() : ErrConnectionClosed(); }

platform::Result<std::vector<std::string>> Rows::Columns() const {
  if (!m_p) return ErrRowsClosed();
  if (m_p->CloseIfContextEnded()) return m_p->ClosedError(ErrRowsClosed());
  detail::Gate::Guard guard(m_p->pConn->gate);
  if (m_p->IsClosed()) return m_p->ClosedError(ErrRowsClosed());
  return m_p->pRows->Columns();
}

platform::Result<std::vector<ColumnType>> Rows::ColumnTypes() const {
  if (!m_p) return ErrRowsClosed();
  if (m_p->CloseIfContextEnded()) return m_p->ClosedError(ErrRowsClosed());
  detail::Gate::Guard guard(m_p->pConn->gate);
  if (m_p->IsClosed()) return m_p->ClosedError(ErrRowsClosed());
  driver::Rows& rows = *m_p->pRows;
  const std::vector<std::string>& asNames = rows.Columns();
  std::vector<ColumnType> aTypes(asNames.size());
  for (std::size_t u = 0; u < asNames.size(); ++u) {
    const int i = static_cast<int>(u);
    ColumnType& ct = aTypes[u];
    ct.sName = asNames[u];
    ct.sDatabaseTypeName = rows.ColumnTypeDatabaseTypeName(i);
    const driver::ColumnLength len = rows.ColumnTypeLength(i);
    ct.nLength = len.nLength;
    ct.bHasLength = len.bOk;
    const driver::ColumnNullable nul = rows.ColumnTypeNullable(i);
    ct.bNullable = nul.bNullable;
    ct.bHasNullable = nul.bOk;
    const driver::ColumnPrecisionScale ps = rows.ColumnTypePrecisionScale(i);
    ct.nPrecision = ps.nPrecision;
    ct.nScale = ps.nScale;
    ct.bHasPrecisionScale = ps.bOk;
    ct.scanType = rows.ColumnTypeScanType(i);
  }
  return aTypes;
}

bool Rows::Next() const { return m_p && m_p->Next(); }

platform::Result<std::span<const Value>> Rows::Values() const {
  if (!m_p) return ErrRowsClosed();
  return m_p->Values();
}

Error Rows::Scan(std::vector<Value>& aDest) const {
  if (!m_p) return ErrRowsClosed();
  auto r = m_p->Values();
  if (!r.ok()) return r.err();
  const std::span<const Value> aRow = r.value();
  aDest.resize(aRow.size());
  for (std::size_t u = 0; u < aRow.size(); ++u) aDest[u] = aRow[u];
  return Error();
}

bool Rows::NextResultSet() const { return m_p && m_p->NextResultSet(); }

Error Rows::Err() const { return m_p ? m_p->Err() : Error(); }

Error Rows::Close() const { return m_p ? m_p->CloseNow() : Error(); }

std::shared_ptr<driver::Rows> Rows::DriverRows() const { return m_p ? m_p->pRows : nullptr; }

platform::Result<std::int64_t> ExecResult::RowsAffected() const {
  if (!m_p) return Error::New("sql: no result");
  detail::Gate::Guard guard(m_p->pConn->gate);
  return m_p->pResult->RowsAffected();
}

}  // namespace platform::sql
