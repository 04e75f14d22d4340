/*
 * Keeps bulk jobs in one map on the connection, under the trimmed SQL text, and hands out the
 * process-wide factory that makes them. Both kinds of job share that map, so a key holds either a
 * load or an export, and a lookup has to match the kind as well as the key.
 */
#include "requests/BulkJobs.h"

#include <atomic>

#include "base/StringUtil.h"

namespace kelvorinsql {

using platform::Error;

std::string bulkJobKey(std::string_view sNativeSQL) { return std::string(trimSpace(sNativeSQL)); }

std::shared_ptr<rapidstowManager> findRapidstowManager(const kelvorinConnection& con,
                                                       const std::string& sKey) {
  auto it = con.m_mapRequestToManager.find(sKey);
  if (it == con.m_mapRequestToManager.end()) return nullptr;
  // get_if gives null for the other kind instead of throwing; the shared_ptr copy returned keeps
  // the job alive even if its entry is replaced later.
  const auto* p = std::get_if<std::shared_ptr<rapidstowManager>>(&it->second);
  return p != nullptr ? *p : nullptr;
}

std::shared_ptr<rapidpullManager> findRapidpullManager(const kelvorinConnection& con,
                                                       const std::string& sKey) {
  auto it = con.m_mapRequestToManager.find(sKey);
  if (it == con.m_mapRequestToManager.end()) return nullptr;
  const auto* p = std::get_if<std::shared_ptr<rapidpullManager>>(&it->second);
  return p != nullptr ? *p : nullptr;
}

void fileBulkManager(kelvorinConnection& con, const std::string& sKey, bulkManager job) {
  // Filing an export over a load makes findRapidstowManager return null for that key from then on.
  con.m_mapRequestToManager[sKey] = std::move(job);
}

std::string bulkManagerMapText(const kelvorinConnection& con) {
  std::string s = "map[";
  bool bFirst = true;
  for (const auto& [sKey, job] : con.m_mapRequestToManager) {
    // The space goes before each entry but the first, so an empty map gives "map[]".
    if (!bFirst) s += ' ';
    bFirst = false;
    s += sKey;
    s += std::holds_alternative<std::shared_ptr<rapidstowManager>>(job) ? ":load" : ":export";
  }
  return s + "]";
}

namespace {

class NoBulkJobs final : public BulkJobFactory {
 public:
  NewBulkJob<rapidstowManager> newLoad(const std::shared_ptr<KelvorinRows>&, const platform::Context&,
                                       std::vector<platform::sql::NamedValue>&) override {
    // The job is null here, so a caller must look at err before using it.
    return {nullptr, Error::New("bulk loading is not available")};
  }
  NewBulkJob<rapidpullManager> newExport(const std::shared_ptr<KelvorinRows>&,
                                         const platform::Context&) override {
    return {nullptr, Error::New("bulk export is not available")};
  }
};

NoBulkJobs g_noBulkJobs;
// Never null, since setBulkJobFactory turns null back into the refusing object; bulkJobFactory
// dereferences it unchecked.
std::atomic<BulkJobFactory*> g_pBulkJobFactory{&g_noBulkJobs};

}  // namespace

BulkJobFactory& bulkJobFactory() { return *g_pBulkJobFactory.load(std::memory_order_acquire); }

void setBulkJobFactory(BulkJobFactory* pFactory) {
  // The release store pairs with the acquire load, so a thread that sees the new pointer also sees
  // the factory fully built.
  g_pBulkJobFactory.store(pFactory != nullptr ? pFactory : &g_noBulkJobs, std::memory_order_release);
}

}  // namespace kelvorinsql
