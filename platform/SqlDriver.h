// What a driver supplies to the generic SQL access layer: the driver that opens connections, the
// connection, its statements, execution results and result rows.
//
// The layer calls into one driver connection (and its statements and rows) from one thread at a
// time: it serialises every call per connection, including the close of a result that it makes
// by itself when the context of the request that produced the result ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/SqlValue.h"

namespace platform::sql {

// Returned by an optional driver operation to ask the layer for its own default behaviour:
// by QueryContext and ExecContext of a connection that only runs prepared statements, and by
// CheckNamedValue of a connection that leaves argument checking to the layer.
const Error& ErrSkip();  // "driver: skip fast-path; continue as if unimplemented"

// One bind argument: its 1-based position, an optional name, and its value.
struct NamedValue {
  std::string sName;
  int nOrdinal = 0;
  Value value;
};

namespace driver {

// The outcome of an execution.
class ExecResult {
 public:
  virtual ~ExecResult() = default;
  virtual platform::Result<std::int64_t> RowsAffected() = 0;
};

struct ColumnLength {
  std::int64_t nLength = 0;
  bool bOk = false;  // the type has a variable length
};
struct ColumnNullable {
  bool bNullable = false;
  bool bOk = false;  // nullability is known
};
struct ColumnPrecisionScale {
  std::int64_t nPrecision = 0;
  std::int64_t nScale = 0;
  bool bOk = false;  // the type carries precision and scale
};

// The cursor over the results of one request. Shared, because a driver may keep its own
// reference (for example in a registry of open results).
class Rows {
 public:
  virtual ~Rows() = default;
  // The names of the current result's columns.
  virtual const std::vector<std::string>& Columns() = 0;
  // Fills one value per column of the next row into dest, which the layer sizes to the column
  // count and keeps between rows (so values can reuse their storage). Returns ErrEndOfData()
  // (or an error that is EndOfData) when no row is left.
  virtual Error Next(std::vector<Value>& dest) = 0;
  virtual Error Close() = 0;

  // Whether a further result follows the current one; asked when the rows run out.
  virtual bool HasNextResultSet() { return false; }
  // Makes the next result current; ErrEndOfData() when there is none.
  virtual Error NextResultSet() { return ErrEndOfData(); }

  virtual std::string ColumnTypeDatabaseTypeName(int /*iColumn*/) { return std::string(); }
  virtual ColumnLength ColumnTypeLength(int /*iColumn*/) { return {}; }
  virtual ColumnNullable ColumnTypeNullable(int /*iColumn*/) { return {}; }
  virtual ColumnPrecisionScale ColumnTypePrecisionScale(int /*iColumn*/) { return {}; }
  virtual ScanType ColumnTypeScanType(int /*iColumn*/) { return ScanType(); }
};

// A prepared request.
class Stmt {
 public:
  virtual ~Stmt() = default;
  virtual Error Close() = 0;
  // The number of arguments the statement takes; -1 when the layer is not to check it.
  virtual int NumInput() { return -1; }
  // The driver may change or move the arguments.
  virtual platform::Result<std::unique_ptr<ExecResult>> ExecContext(const Context& ctx,
                                                                    std::vector<NamedValue>& aArgs) = 0;
  virtual platform::Result<std::shared_ptr<Rows>> QueryContext(const Context& ctx,
                                                               std::vector<NamedValue>& aArgs) = 0;
};

// One driver connection.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual platform::Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx,
                                                          std::string_view sQuery) = 0;
  // Runs a request without a prepared statement; ErrSkip() makes the layer prepare one.
  // A Result that holds rows together with an error is an error: the layer drops the rows.
  virtual platform::Result<std::unique_ptr<ExecResult>> ExecContext(
      const Context& /*ctx*/, std::string_view /*sQuery*/, std::vector<NamedValue>& /*aArgs*/) {
    return ErrSkip();
  }
  virtual platform::Result<std::shared_ptr<Rows>> QueryContext(
      const Context& /*ctx*/, std::string_view /*sQuery*/, std::vector<NamedValue>& /*aArgs*/) {
    return ErrSkip();
  }
  virtual Error Ping(const Context& /*ctx*/) { return Error(); }
  // Checks (and may convert) one argument before a request runs; ErrSkip() leaves the argument
  // to the layer's default check.
  virtual Error CheckNamedValue(NamedValue& /*nv*/) { return ErrSkip(); }
  virtual Error Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens a connection from the pool's connection string. A connection returned together with
  // an error is closed and dropped by the layer.
  virtual platform::Result<std::unique_ptr<Conn>> Open(std::string_view sConnectionString) = 0;
};

}  // namespace driver
}  // namespace platform::sql
