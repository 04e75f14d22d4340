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
class KelvorinRows;
class fileExporter;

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

// A bulk-export job filed on the connection: the control session that runs the SELECT, the data
// sessions that fetch its rows in numbered blocks, and the rows objects through which the
// application reads them. The dispatcher, the result cursor and the connection reach a job
// through this interface only.
class rapidpullManager {
 public:
  virtual ~rapidpullManager() = default;
  // The job itself as this interface.
  virtual rapidpullManager& Value() = 0;
  // Ends the export and closes the job's sessions; their errors chained.
  virtual platform::Error closeRapidpull(const platform::Context& ctx) = 0;
  // Shows the current statement's column description (from the prepare step) on the control
  // rows.
  virtual void copyColMDToControlRows() = 0;
  // Opens the sessions, begins the export, runs the SELECT and exchanges the first blocks.
  virtual platform::Error executeSelect(std::vector<platform::sql::NamedValue>& aArgs,
                                        const platform::Context& ctx) = 0;
  virtual kelvorinConnection* getAppCon() = 0;
  virtual std::shared_ptr<KelvorinRows> getAppRows() = 0;
  virtual std::uint64_t getBlkCount() = 0;
  virtual std::uint64_t getBlkNumberReceive() = 0;
  virtual std::shared_ptr<KelvorinRows> getControlRows() = 0;
  virtual kelvorinConnection* getControlSession() = 0;
  // The rows of the block being read (may be none).
  virtual std::shared_ptr<KelvorinRows> getRapidpullRows() = 0;
  virtual int getRapidpullRowsIndex() = 0;
  virtual std::shared_ptr<fileExporter> getFileExporter() = 0;
  virtual int getFileExporterType() = 0;
  // Moves to the next data session in use that holds a block; none after a whole round.
  virtual std::shared_ptr<KelvorinRows> getNextRapidpullRows() = 0;
  virtual std::uint32_t getStatementNumber() = 0;
  virtual const std::vector<std::string>& getWarnings() = 0;
  virtual bool hadWarningsAtNew() = 0;
  // The three metadata arrays that tell a data session how to decode its blocks.
  virtual void initBindMetadata() = 0;
  // Starts the block stream of the control rows' current statement.
  virtual void initStatementBlock() = 0;
  virtual bool isConnected() = 0;
  // The failure of a block exchange, kept once it happened: the data sessions are no longer in
  // step, so every later read and move to the next result reports it. None while they are.
  virtual platform::Error blockExchangeError() const { return {}; }
  // Moves the data sessions past the rest of the current statement.
  virtual platform::Error nextExportResultSet(const platform::Context& ctx) = 0;
  // Collects one block per data session in use.
  virtual platform::Error receiveResults(const platform::Context& ctx) = 0;
  // Asks each data session in use for its next block, without waiting.
  virtual platform::Error requestResults(const platform::Context& ctx) = 0;
  virtual void setFileExportPath(std::string sPath) = 0;
  virtual void setFileExporter(std::shared_ptr<fileExporter> pExporter) = 0;
  virtual void setWarnings(std::vector<std::string> asWarnings) = 0;
  virtual void setWarningsAtNew(bool b) = 0;
  virtual platform::Error writeExportedData(const platform::Context& ctx) = 0;
  // The job's state, for log lines.
  virtual std::string String() const = 0;
};

}  // namespace kelvorinsql
