// A bulk-export job: the result of a SELECT request (one statement or several) travels through
// the server's export protocol. A control session begins the export and runs the SELECT; data
// sessions (partition "export") fetch its rows in numbered blocks, each asked for without
// waiting and collected afterwards, so the server prepares the blocks of all sessions at once
// while the application reads. The application reads the control rows, whose cursor walks the
// blocks in cyclic order over the data sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/KelvorinConnection.h"
#include "core/RequestServices.h"
#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/SqlDriver.h"
#include "requests/ColumnMetadata.h"
#include "requests/KelvorinRows.h"

namespace kelvorinsql {

// The block count that stands for an open end: without spool, blocks are fetched until every
// data session is finished.
inline constexpr std::uint64_t NO_SPOOL_BLOCK_COUNT = 0x7ffffffffffffffeULL;
// The database error of a data session whose rows are exhausted (no-spool mode).
inline constexpr std::int64_t ERROR_RAPIDPULL_SESSION_FINISHED = 9112;

// The raw block request of a data session: the statement number alone without spool (4 bytes),
// else the statement number and the block number (8 bytes), big-endian.
std::string rapidpullBlockRequest(bool bNoSpool, std::uint32_t uStatement, std::uint64_t uBlock);

class rapidpullManagerBase : public rapidpullManager {
 public:
  rapidpullManagerBase(std::shared_ptr<KelvorinRows> appRows);
  ~rapidpullManagerBase() override;

  // "rapidpullManager %p sql=%v %v": identity, the application's request text and rows.
  std::string String() const override;

  rapidpullManager& Value() override { return *this; }
  platform::Error closeRapidpull(const platform::Context& ctx) override;
  void copyColMDToControlRows() override;
  platform::Error executeSelect(std::vector<platform::sql::NamedValue>& aArgs,
                                const platform::Context& ctx) override;
  kelvorinConnection* getAppCon() override { return m_appCon; }
  std::shared_ptr<KelvorinRows> getAppRows() override { return m_appRows; }
  std::uint64_t getBlkCount() override { return m_uBlkCount; }
  std::uint64_t getBlkNumberReceive() override { return m_uBlkNumberReceive; }
  std::shared_ptr<KelvorinRows> getControlRows() override { return m_controlRows; }
  kelvorinConnection* getControlSession() override { return m_controlSession.get(); }
  std::shared_ptr<KelvorinRows> getRapidpullRows() override;
  int getRapidpullRowsIndex() override { return m_nRapidpullRowsIndex; }
  std::shared_ptr<fileExporter> getFileExporter() override { return m_fileExporter; }
  int getFileExporterType() override { return m_nFileExporterType; }
  std::shared_ptr<KelvorinRows> getNextRapidpullRows() override;
  std::uint32_t getStatementNumber() override { return m_uStmtNumber; }
  const std::vector<std::string>& getWarnings() override { return m_asWarnings; }
  bool hadWarningsAtNew() override { return m_bWarningsAtNew; }
  void initBindMetadata() override;
  void initStatementBlock() override;
  bool isConnected() override { return m_bConnected; }
  platform::Error blockExchangeError() const override { return m_errBlockExchange; }
  platform::Error nextExportResultSet(const platform::Context& ctx) override;
  platform::Error receiveResults(const platform::Context& ctx) override;
  platform::Error requestResults(const platform::Context& ctx) override;
  void setFileExportPath(std::string sPath) override { m_sExportPathName = std::move(sPath); }
  void setFileExporter(std::shared_ptr<fileExporter> p) override { m_fileExporter = std::move(p); }
  void setWarnings(std::vector<std::string> as) override { m_asWarnings = std::move(as); }
  void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }
  platform::Error writeExportedData(const platform::Context& ctx) override;

  // ---- Set-up steps ----
  // The describe-only request of the application's text on the application connection.
  platform::Error prepareInsert(const platform::Context& ctx);
  // The column check of the prepared rows' current statement: warning 535 (try form) or
  // error 533 (require form) for the first column of an unsupported type.
  platform::Error isKelvorinTypeSupported();
  platform::Result<std::uint32_t> getSessionsCount(std::uint32_t uRequestedSessions,
                                                   const platform::Context& ctx);
  // bCSV: the sessions of an export to CSV files, which carry fewer session numbers.
  platform::Error connectRapidpull(const platform::Context& ctx, bool bCSV = false);
  platform::Error beginRapidpull(std::vector<platform::sql::NamedValue>& aArgs,
                                 const platform::Context& ctx);
  platform::Error endRapidpull(const platform::Context& ctx);
  // Every data session in use is finished (also when none is in use).
  bool finishedNoSpoolMode() const;
  // The number of data sessions in use for the current statement.
  std::size_t rapidpullConnectionCount() const;
  // The number of statements the prepare step described.
  std::size_t preparedStatementCount() const { return m_aColumnMetadata.size(); }
  bool isRapidpulling() const { return m_bRapidpulling; }
  std::size_t dataSessionCount() const { return m_rapidpullCon.size(); }

  // ---- Fields, in their declared order ----
  std::shared_ptr<KelvorinRows> m_appRows;
  kelvorinConnection* m_appCon;  // the application connection outlives its jobs
  std::shared_ptr<KelvorinRows> m_preparedRows;
  int m_nColumnMetadataIndex = 0;
  std::vector<ColumnMetadataList> m_aColumnMetadata;
  std::vector<std::vector<std::string>> m_asColumnNames;
  std::vector<std::vector<platform::sql::ScanType>> m_atColumnScanTypes;
  std::shared_ptr<kelvorinConnection> m_controlSession;
  std::shared_ptr<KelvorinRows> m_controlRows;
  std::vector<std::shared_ptr<kelvorinConnection>> m_rapidpullCon;
  std::vector<std::shared_ptr<KelvorinRows>> m_rapidpullRows;
  std::vector<bool> m_rapidpullRowsSkip;
  std::vector<platform::sql::NamedValue> m_aBindMetadata;
  int m_nRapidpullRowsIndex = 0;
  std::vector<std::string> m_asWarnings;
  bool m_bWarningsAtNew = false;
  std::string m_sBeginRapidpull;
  std::string m_sSelectStmt;
  bool m_bConnected = false;
  bool m_bRapidpulling = false;
  bool m_noSpoolEnabled = false;
  std::uint32_t m_uStmtNumber = 0;
  std::uint64_t m_uBlkNumberSend = 0;
  std::uint64_t m_uBlkNumberReceive = 0;
  std::uint64_t m_uBlkCount = 0;
  std::shared_ptr<fileExporter> m_fileExporter;
  std::string m_sExportPathName;
  int m_nFileExporterType = 0;
  platform::Error m_errBlockExchange;  // the first failed block exchange
  bool m_bBusy = false;                // executeSelect or closeRapidpull is running

 protected:
  // closeRapidpull for the job's own use while it is busy.
  platform::Error closeJob(const platform::Context& ctx);
  // After a failure: the job is closed under a clean-up context of its own (the caller's may
  // have ended). The failure comes back followed by the close's.
  platform::Error closeAfter(const platform::Error& err);
  // Collects the outstanding block of every data session in use with the request text.
  // paExtra: bound values sent beside the three column values (the CSV writer).
  platform::Error receiveBlocks(const platform::Context& ctx, const std::string& sRequest,
                                const std::vector<platform::sql::NamedValue>* paExtra = nullptr);
  // Skips the rest of the current result of every data session that holds a block.
  platform::Error skipBlocks();
  bool trace() const;
  bool debug() const;
  bool tryForm() const;
  void addWarning(std::string sWarning);

 private:
  // Runs a request on the control session and drops its result.
  platform::Error controlCommand(const platform::Context& ctx, std::string_view sQuery);
};

// A bulk export written to CSV files: the data sessions write the rows of their blocks into
// one file per statement through the job's writer, and the application gets the control rows
// once every statement is written.
class rapidpullManagerCSV final : public rapidpullManagerBase {
 public:
  using rapidpullManagerBase::rapidpullManagerBase;
  platform::Error executeSelect(std::vector<platform::sql::NamedValue>& aArgs,
                                const platform::Context& ctx) override;
  platform::Error nextExportResultSet(const platform::Context& ctx) override;
  platform::Error receiveResults(const platform::Context& ctx) override;
  platform::Error writeExportedData(const platform::Context& ctx) override;

  // Byte columns are refused in both forms; other columns as for any export.
  platform::Error isKelvorinTypeSupportedCSV();
  platform::Error connectRapidpullCSV(const platform::Context& ctx);

  int m_nStmtIndex = 0;

 private:
  // One statement into its file; end of data when the export is over.
  platform::Error exportStatement(const platform::Context& ctx);
};

struct NewRapidpullResult {
  std::shared_ptr<rapidpullManagerBase> job;  // also when there is an error
  platform::Error err;
};

// Makes the job of the application rows (a request with try or require Rapidpull): the
// describe-only prepare and the checks. In the try form every reason against the export is a
// warning of the job and no error.
NewRapidpullResult newRapidpullManager(const std::shared_ptr<KelvorinRows>& appRows,
                                       const platform::Context& ctx);

}  // namespace kelvorinsql
