// What the connection uses of request execution and of bulk jobs, which sit in higher layers:
// they install their implementations when the library loads, and tests install doubles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/SqlDriver.h"
#include "platform/SqlValue.h"

namespace kelvorinsql {

class kelvorinConnection;

// Makes the statements through which every request of a connection runs.
class RequestServices {
 public:
  virtual ~RequestServices() = default;
  // A statement that holds the connection and the request text; pCtx, when given, is the
  // context the statement was prepared under.
  virtual platform::Result<std::unique_ptr<platform::sql::driver::Stmt>> newKelvorinStatement(
      kelvorinConnection& con, const platform::Context* pCtx, std::string_view sQuery) = 0;
};

// The installed services (a stand-in that refuses every request until request execution is
// installed). Installing replaces the earlier services for the whole process; the object must
// outlive every connection.
RequestServices& requestServices();
void setRequestServices(RequestServices* pServices);

struct bindMetadata;
class fileImporter;

// A bulk-load job filed on the connection: what the connection, the dispatcher and the escape
// functions reach of it.
class rapidstowManager {
 public:
  virtual ~rapidstowManager() = default;
  // The job itself as this interface.
  virtual rapidstowManager& Value() = 0;
  // The job has committed its load itself already (auto-commit mode).
  virtual bool alreadyAutoCommitted() const = 0;
  // Closes the job's sessions; their errors chained.
  virtual platform::Error closeRapidstow() = 0;
  // Ends the load ahead of an auto-commit request, and closes the job.
  virtual platform::Error endRapidstow(const platform::Context& ctx) = 0;
  // Loads the rows of one execution and stores the rows loaded in *puActivityCount.
  virtual platform::Error executeInsert(std::uint64_t* puActivityCount,
                                        std::vector<platform::sql::NamedValue>& aArgs,
                                        const platform::Context& ctx) = 0;
  // True while a load has begun and not ended.
  virtual bool rapidstowing() const = 0;
  virtual kelvorinConnection* getAppCon() const = 0;
  // The bind types of the latest execution.
  virtual const std::vector<bindMetadata>& getBindMetadata() const = 0;
  virtual kelvorinConnection* getControlSession() const = 0;
  // The job's warnings (the list itself).
  virtual std::vector<std::string>& getWarnings() = 0;
  virtual const std::vector<std::string>& getWarningsAtTypeCast() const = 0;
  // The creation checks turned the request down with warnings.
  virtual bool hadWarningsAtNew() const = 0;
  // The latest execution bound a batch.
  virtual bool isBatchInsert() const = 0;
  virtual bool isConnected() const = 0;
  // Aborts the load (when connected and loading) and closes the job; the first failure.
  virtual platform::Error rollbackRapidstow(const platform::Context& ctx) = 0;
  // The job keeps its errors and warnings for a later request to read.
  virtual bool saveErrorsAndWarnings() const = 0;
  // The CSV reader whose records are the rows (only a job that loads a file keeps it).
  virtual void setFileImporter(std::shared_ptr<fileImporter> importer) = 0;
  virtual void setWarnings(std::vector<std::string> asWarnings) = 0;
  virtual void setWarningsAtNew(bool bWarningsAtNew) = 0;
};

// A bulk-export job filed on the connection.
class rapidpullManager {
 public:
  virtual ~rapidpullManager() = default;
  // Ends the export and closes the job's sessions; their errors chained.
  virtual platform::Error closeRapidpull(const platform::Context& ctx) = 0;
};

}  // namespace kelvorinsql
