// The generic SQL access layer: drivers registered by name, pools opened from a connection
// string, connections leased from a pool, requests run under a cancellable context, and results
// read row by row and result by result.
//
// Behaviour that callers rely on:
// - Leasing opens a connection through the driver's Open; a lease that fails with the
//   bad-connection error is tried again, three attempts in all.
// - When a request, a ping or a result close fails with the bad-connection error, the lease is
//   discarded: every later call on the connection fails with ErrConnectionClosed().
// - A leased connection is not released while results opened on it are still open: closing it
//   ends the lease for new calls at once, and the connection goes back to the pool (or is
//   closed) when its last result closes.
// - A result closes by itself when stepping to the next result ends or fails, when its rows run
//   out (or fail) and no further result follows, and when the context of the request that
//   produced it ends; afterwards a next-row or next-result call answers false and Err() tells
//   why (the context's error after a cancellation). Closing again does nothing.
// - Calls into one driver connection never overlap, so a close made from a cancellation never
//   interleaves with a request on the same connection. When a call is running on the
//   connection, such a close waits until that call has returned and runs on its thread.
//
// The handle classes (DB, Conn, Rows, ExecResult) are cheap to copy; copies share one object.
// A handle is meant to be used by one thread at a time, except that any thread may end the
// context of a request while another waits in it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/SqlDriver.h"
#include "platform/SqlValue.h"

namespace platform::sql {

// The layer's own errors (each its own identity; compare with Error::SameAs).
const Error& ErrDatabaseClosed();  // "sql: database is closed"
const Error& ErrRowsClosed();      // "sql: Rows are closed"
const Error& ErrNoRow();           // "sql: Scan called without calling Next"

// Registers a driver under a name for the whole process. Fails when the name is taken or the
// driver is null.
Error Register(std::string_view sName, std::shared_ptr<driver::Driver> pDriver);

class Conn;
class Rows;
class ExecResult;

namespace detail {
struct DBCore;
struct LeaseCore;
struct RowsCore;
struct ExecCore;
}  // namespace detail

// A pool of connections to one data source. Opening it connects nothing yet.
class DB {
 public:
  DB() = default;
  explicit operator bool() const noexcept { return static_cast<bool>(m_p); }

  // Leases one connection (opening one through the driver when none is idle).
  platform::Result<Conn> Lease(const Context& ctx) const;
  // Closes the idle connections and refuses new leases; a connection still leased is closed
  // when its lease ends. Returns the first close error. A second call does nothing.
  Error Close() const;

 private:
  friend platform::Result<DB> Open(std::string_view, std::string_view);
  explicit DB(std::shared_ptr<detail::DBCore> p) : m_p(std::move(p)) {}
  std::shared_ptr<detail::DBCore> m_p;
};

// Opens a pool for a registered driver. Fails only for an unknown driver name.
platform::Result<DB> Open(std::string_view sDriverName, std::string_view sConnectionString);

// The description of one result column.
struct ColumnType {
  std::string sName;
  std::string sDatabaseTypeName;
  std::int64_t nLength = 0;
  bool bHasLength = false;  // the type has a variable length
  bool bNullable = false;
  bool bHasNullable = false;  // nullability is known
  std::int64_t nPrecision = 0;
  std::int64_t nScale = 0;
  bool bHasPrecisionScale = false;
  ScanType scanType;
};

// One leased connection.
class Conn {
 public:
  Conn() = default;
  explicit operator bool() const noexcept { return static_cast<bool>(m_p); }

  // Runs a request that produces results. aArgs are its arguments in order: none, the values
  // of one row, or a single List value that holds all rows of a batch.
  platform::Result<Rows> QueryContext(const Context& ctx, std::string_view sQuery,
                                      std::vector<Value> aArgs = {}) const;
  // Runs a request and returns what it did.
  platform::Result<ExecResult> ExecContext(const Context& ctx, std::string_view sQuery,
                                           std::vector<Value> aArgs = {}) const;
  Error PingContext(const Context& ctx) const;
  // Ends the lease; ErrConnectionClosed() when it has ended already (closed or discarded).
  Error Close() const;

 private:
  friend class DB;
  explicit Conn(std::shared_ptr<detail::LeaseCore> p) : m_p(std::move(p)) {}
  std::shared_ptr<detail::LeaseCore> m_p;
};

// The results of one request: a cursor over its rows and result sets.
class Rows {
 public:
  Rows() = default;
  explicit operator bool() const noexcept { return static_cast<bool>(m_p); }

  // The column names of the current result.
  platform::Result<std::vector<std::string>> Columns() const;
  // The column descriptions of the current result.
  platform::Result<std::vector<ColumnType>> ColumnTypes() const;

  // Steps to the next row; false when there is none (see Err) or the result is closed.
  bool Next() const;
  // The values of the current row, without copying; valid until the next call of Next or
  // NextResultSet.
  platform::Result<std::span<const Value>> Values() const;
  // Copies the values of the current row into aDest (reusing its storage).
  Error Scan(std::vector<Value>& aDest) const;
  // Makes the next result current; false when there is none or stepping failed (see Err).
  bool NextResultSet() const;
  // Why the rows ended: none at the regular end, the driver's failure, or the context's error
  // when the request's context ended first.
  Error Err() const;
  Error Close() const;
  // The driver's own result behind this one, for a caller that knows its driver; it stays
  // reachable once the result is closed (null for an empty handle).
  std::shared_ptr<driver::Rows> DriverRows() const;

 private:
  friend class Conn;
  explicit Rows(std::shared_ptr<detail::RowsCore> p) : m_p(std::move(p)) {}
  std::shared_ptr<detail::RowsCore> m_p;
};

class ExecResult {
 public:
  ExecResult() = default;
  explicit operator bool() const noexcept { return static_cast<bool>(m_p); }
  platform::Result<std::int64_t> RowsAffected() const;

 private:
  friend class Conn;
  explicit ExecResult(std::shared_ptr<detail::ExecCore> p) : m_p(std::move(p)) {}
  std::shared_ptr<detail::ExecCore> m_p;
};

}  // namespace platform::sql
