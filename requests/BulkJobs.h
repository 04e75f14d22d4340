// How the dispatcher reaches bulk-load and bulk-export jobs, which sit in the layer above: the
// jobs filed on the application connection (through the job interfaces of the connection), and
// the making of a new job, which the bulk layer installs when the library loads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/KelvorinConnection.h"
#include "core/RequestServices.h"
#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/SqlValue.h"

namespace kelvorinsql {

// ---- The job map ------------------------------------------------------------------------------

// The key of a request in m_mapRequestToManager: its native SQL trimmed at both ends.
std::string bulkJobKey(std::string_view sNativeSQL);
// The job of each kind filed under the key; none for a missing entry or one of the other kind.
std::shared_ptr<rapidstowManager> findRapidstowManager(const kelvorinConnection& con,
                                                       const std::string& sKey);
std::shared_ptr<rapidpullManager> findRapidpullManager(const kelvorinConnection& con,
                                                       const std::string& sKey);
// Files the job under the key, replacing what was there.
void fileBulkManager(kelvorinConnection& con, const std::string& sKey, bulkManager job);
// The map's keys and job kinds, for log lines: "map[key1:load key2:export]".
std::string bulkManagerMapText(const kelvorinConnection& con);

// ---- Making jobs ------------------------------------------------------------------------------

// A new job, also when its checks failed (err then says why).
template <typename Job>
struct NewBulkJob {
  std::shared_ptr<Job> job;
  platform::Error err;
};

class BulkJobFactory {
 public:
  virtual ~BulkJobFactory() = default;
  // The load job of an INSERT with try or require Rapidstow, and the checks that decide whether
  // the request can be loaded this way.
  virtual NewBulkJob<rapidstowManager> newLoad(const std::shared_ptr<KelvorinRows>& appRows,
                                               const platform::Context& ctx,
                                               std::vector<platform::sql::NamedValue>& aArgs) = 0;
  // The export job of a request with try or require Rapidpull: the describe-only prepare and the
  // checks.
  virtual NewBulkJob<rapidpullManager> newExport(const std::shared_ptr<KelvorinRows>& appRows,
                                                 const platform::Context& ctx) = 0;
};

// The installed factory (a stand-in that refuses every job until the bulk layer is installed).
// Installing replaces the earlier factory for the whole process; the object must outlive every
// connection.
BulkJobFactory& bulkJobFactory();
void setBulkJobFactory(BulkJobFactory* pFactory);

}  // namespace kelvorinsql
