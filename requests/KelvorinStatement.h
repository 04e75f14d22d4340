// Statements, execution results and the request dispatcher: how a request of the connection
// becomes one request object (KelvorinRows) that is translated, filed under its rows handle,
// bracketed by transaction commands, sent, and then read as the request's result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/RequestServices.h"
#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/SqlDriver.h"
#include "requests/KelvorinRows.h"

namespace kelvorinsql {

// The access layer's statement over a kelvorinStatement.
class kelvorinStmt final : public platform::sql::driver::Stmt {
 public:
  explicit kelvorinStmt(std::shared_ptr<kelvorinStatement> stmt) : m_stmt(std::move(stmt)) {}
  platform::Error Close() override;
  int NumInput() override { return -1; }
  platform::Result<std::unique_ptr<platform::sql::driver::ExecResult>> ExecContext(
      const platform::Context& ctx, std::vector<platform::sql::NamedValue>& aArgs) override;
  platform::Result<std::shared_ptr<platform::sql::driver::Rows>> QueryContext(
      const platform::Context& ctx, std::vector<platform::sql::NamedValue>& aArgs) override;
  const std::shared_ptr<kelvorinStatement>& statement() const { return m_stmt; }

 private:
  std::shared_ptr<kelvorinStatement> m_stmt;
};

// The outcome of an execution: its request object, closed unless the request was send-only.
class kelvorinResult final : public platform::sql::driver::ExecResult {
 public:
  explicit kelvorinResult(std::shared_ptr<KelvorinRows> rows) : m_rows(std::move(rows)) {}
  // The activity count of the request's (first) statement.
  platform::Result<std::int64_t> RowsAffected() override;
  // "%v res=%p".
  std::string String() const;
  std::shared_ptr<KelvorinRows> m_rows;
};

struct NewRowsResult {
  std::shared_ptr<KelvorinRows> rows;  // also when there is an error
  platform::Error err;
};

// The dispatcher: runs one request of the statement and returns its request object.
NewRowsResult newKelvorinRows(const std::shared_ptr<kelvorinStatement>& stmt,
                              const platform::Context& ctx,
                              std::vector<platform::sql::NamedValue>& aArgs,
                              bool bResultSetExpected);

// Runs the request and closes its request object (unless it is send-only).
platform::Result<std::unique_ptr<kelvorinResult>> newKelvorinResult(
    const std::shared_ptr<kelvorinStatement>& stmt, const platform::Context& ctx,
    std::vector<platform::sql::NamedValue>& aArgs);

// The driver's registry of request objects by rows handle, under its own lock. A handle that
// another request object holds is not taken over: false, and nothing is filed.
bool fileRowsHandle(const std::shared_ptr<KelvorinRows>& rows);
// Removes the entry only while it is this request object.
void removeRowsHandle(const KelvorinRows& rows);
std::shared_ptr<KelvorinRows> KelvorinRowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle);

// The request services of this layer, which the library installs when it loads.
RequestServices& kelvorinRequestServices();

}  // namespace kelvorinsql
