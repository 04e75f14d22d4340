// What bulk-load and bulk-export jobs share: opening the extra sessions of a job with the
// application connection's logon settings, and the way names and query bands are written into
// the SQL the jobs send.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/KelvorinConnection.h"
#include "core/KelvorinDriver.h"
#include "core/RequestServices.h"
#include "platform/Context.h"
#include "platform/Error.h"
#include "requests/BulkJobs.h"

namespace kelvorinsql {

// ---- Sessions of a job ------------------------------------------------------------------------

// Parameter values a job sets on top of the application connection's delegated parameters.
using SessionOverrides = std::map<std::string, std::string>;

// The control session's settings: transaction mode KELV, connect function 1, and the
// application session's number.
SessionOverrides controlSessionOverrides(const kelvorinConnection& appCon);
// A data or second SQL session's settings: connect function 2, the application and control
// session numbers, the control session's database logon sequence number and its own logon
// sequence number. A non-empty sPartition becomes the `partition` (data sessions); an empty one
// gives transaction mode KELV instead (the second SQL session).
SessionOverrides dataSessionOverrides(const kelvorinConnection& appCon,
                                      const kelvorinConnection& controlSession,
                                      std::uint32_t uDatabaseLSN, std::string_view sPartition);

// The parameters of a job session: the application connection's delegated parameters with the
// overrides replacing entries of the same name, written as JSON and parsed again.
platform::Result<ConParams> bulkSessionParams(const kelvorinConnection& appCon,
                                              const SessionOverrides& overrides);

// Opens one job session. A connection that logged on comes back also when a later step of its
// opening failed, so that the job's clean-up logs it off.
NewConnectionResult openBulkSession(const ConParams& params);

// Logs off and drops the session when there is one; its error, none for no session.
platform::Error closeBulkSession(std::unique_ptr<kelvorinConnection>& pSession);

// The prefix of the statements a job runs for itself on the application connection (its
// describe-only prepare): they open, end or bracket no transaction and end no bulk load.
inline constexpr std::string_view BULK_OWN_REQUEST = "{fn kelvorin_bypass_tx_commands}";

// The context of a job's clean-up after a failure, a cancel or a time-out: a fresh one, since
// the caller's may have ended, bounded by the connection's request_timeout but by no less than
// BULK_CLEANUP_SECONDS, so that a clean-up of several requests on a busy server completes.
inline constexpr std::uint32_t BULK_CLEANUP_SECONDS = 120;
class BulkCleanupContext {
 public:
  explicit BulkCleanupContext(const kelvorinConnection& appCon);
  ~BulkCleanupContext();
  BulkCleanupContext(const BulkCleanupContext&) = delete;
  BulkCleanupContext& operator=(const BulkCleanupContext&) = delete;
  const platform::Context& ctx() const { return m_ctx; }

 private:
  platform::Context m_ctx;
  platform::CancelFunc m_cancel;
};

// Marks a job busy for the time of one of its operations. A job is used by one caller at a
// time; an operation reached again while another runs (through a nested request on the
// application connection) is refused instead of working on sessions the outer one is using.
class BulkJobEntry {
 public:
  explicit BulkJobEntry(bool& bBusy) : m_bBusy(bBusy), m_bEntered(!bBusy) { m_bBusy = true; }
  ~BulkJobEntry() {
    if (m_bEntered) m_bBusy = false;
  }
  BulkJobEntry(const BulkJobEntry&) = delete;
  BulkJobEntry& operator=(const BulkJobEntry&) = delete;
  // False when the job was busy already.
  bool entered() const { return m_bEntered; }

 private:
  bool& m_bBusy;
  bool m_bEntered;
};
// The driver error of an operation refused because the job is busy.
platform::Error bulkJobBusyError(const kelvorinConnection& appCon, std::string_view sKind);

// ---- SQL text ---------------------------------------------------------------------------------

// A database, table or column name in double quotes, inner double quotes doubled.
std::string quoteSQLName(std::string_view sName);
// "db"."table".
std::string qualifiedSQLName(std::string_view sDatabase, std::string_view sObject);

// The session query band as an SQL string literal for SET QUERY_BAND: the band must be a series
// of name=value pairs each ended by ";" (names and values without "=" or ";"), and every single
// quote in it is doubled. A band of another shape is refused, so that it cannot change the
// statement it is written into.
platform::Result<std::string> queryBandLiteral(const kelvorinConnection& con, std::string_view sBand);

}  // namespace kelvorinsql
