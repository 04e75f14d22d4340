// A bulk-load job: the rows of an INSERT of bound values travel to the server over several data
// sessions at once, with a control session that opens and ends the load and a second SQL session
// that reads the first error table while the load runs. The job outlives the request that made
// it: every execution of the same request text on the connection adds rows to one load until a
// commit ends it, ABORT or ROLLBACK abandons it, or the connection closes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/KelvorinConnection.h"
#include "core/RequestServices.h"
#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/SqlDriver.h"
#include "requests/FileImporterCSV.h"
#include "requests/BindValues.h"
#include "requests/ColumnMetadata.h"
#include "requests/KelvorinRows.h"

namespace kelvorinsql {

class rapidstowManagerBase : public rapidstowManager {
 public:
  rapidstowManagerBase(std::shared_ptr<KelvorinRows> appRows);
  ~rapidstowManagerBase() override;

  // ---- The interface ----
  rapidstowManager& Value() override { return *this; }
  bool alreadyAutoCommitted() const override { return m_bAlreadyAutoCommitted; }
  platform::Error closeRapidstow() override;
  platform::Error endRapidstow(const platform::Context& ctx) override;
  platform::Error executeInsert(std::uint64_t* puActivityCount,
                                std::vector<platform::sql::NamedValue>& aArgs,
                                const platform::Context& ctx) final;
  bool rapidstowing() const override { return m_bRapidstowing; }
  kelvorinConnection* getAppCon() const override { return m_appCon; }
  const std::vector<bindMetadata>& getBindMetadata() const override { return m_aBindMetadata; }
  kelvorinConnection* getControlSession() const override { return m_controlSession.get(); }
  std::vector<std::string>& getWarnings() override { return m_asWarnings; }
  const std::vector<std::string>& getWarningsAtTypeCast() const override {
    return m_asWarningsAtTypeCast;
  }
  bool hadWarningsAtNew() const override { return m_bWarningsAtNew; }
  bool isBatchInsert() const override { return m_bBatchInsert; }
  bool isConnected() const override { return m_bConnected; }
  platform::Error rollbackRapidstow(const platform::Context& ctx) override;
  bool saveErrorsAndWarnings() const override { return m_bSaveErrorsWarnings; }
  void setFileImporter(std::shared_ptr<fileImporter>) override {}
  void setWarnings(std::vector<std::string> asWarnings) override { m_asWarnings = std::move(asWarnings); }
  void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }

  // "fldManager=%p key=%v %v".
  std::string String() const;

  // ---- Set-up ----
  platform::Result<std::shared_ptr<KelvorinRows>> prepareInsert(const platform::Context& ctx);
  platform::Result<std::uint32_t> getSessionsCount(std::uint32_t uRequested,
                                                   const platform::Context& ctx,
                                                   std::span<const platform::sql::Value> aHelpSession);
  platform::Error connectRapidstow(const platform::Context& ctx);

  // ---- Casts ----
  void patchColumnMetadata(columnMetadata& col, std::size_t i,
                           const std::vector<platform::sql::NamedValue>& aArgs);
  // The cast text (empty when the column cannot be loaded) and an error.
  platform::Result<std::string> getKelvorinTypeCast(std::size_t nColumn, std::uint16_t uBoundType,
                                                    std::uint64_t uBoundByteCount,
                                                    std::uint64_t& uEstimate,
                                                    const columnMetadata& col);
  platform::Result<std::string> getUsingInsertValues(const std::vector<platform::sql::NamedValue>& aArgs);

  // ---- Loading ----
  // One argument list per data session.
  using SessionArgs = std::vector<std::vector<platform::sql::NamedValue>>;
  platform::Result<SessionArgs> distributeRows(std::vector<platform::sql::NamedValue>& aArgs,
                                               std::uint64_t uRowsToSend,
                                               std::uint64_t uFirstRowNumber);
  platform::Error beginRapidstow(const platform::Context& ctx);
  platform::Error abortRapidstow(const platform::Context& ctx);
  // The operations behind the interface's, for the job's own use while it is busy.
  platform::Error closeSessions();
  platform::Error endLoad(const platform::Context& ctx);
  // The end of a load failed before the rows were known to be in: the load is rolled back. With
  // bOutcomeUnknown (END LOADING may have reached the server, and no answer of it came back) a
  // rollback that fails, or finds that the load had already ended, leaves it open whether the rows
  // were loaded, and the error says so.
  platform::Error abandonEnd(const platform::Error& err, bool bOutcomeUnknown);
  platform::Error rollbackLoad(const platform::Context& ctx);
  // After a failure once rows may have reached a data session: the load is rolled back under a
  // clean-up context of its own (the caller's may have ended), so that no row of a failed
  // execution is committed later. The failure comes back followed by the clean-up's.
  platform::Error abandonLoad(const platform::Error& err);
  // The rows of one execution; executeInsert runs it with the job marked busy.
  virtual platform::Error insertRows(std::uint64_t* puActivityCount,
                                     std::vector<platform::sql::NamedValue>& aArgs,
                                     const platform::Context& ctx);
  // The checks of the first row of an execution against the load's bind types (515), or at the
  // job's first execution the USING text; bStopped when the execution ends here (an error, or a
  // job that closed itself over type-cast warnings).
  platform::Error firstExecutionStep(const std::vector<platform::sql::NamedValue>& aArgs, bool& bStopped);
  // Whether the data sessions' messages can be encoded here exactly as their request path
  // writes them: no log that shows every value or request, no control data, a known budget.
  bool messagesCanBeEncoded() const;
  // Sends nRows rows over the data sessions, dealt round-robin from session nFirstSession on:
  // row r travels in the session (nFirstSession + r) % sessions, encoded by encodeRow(r, buffer)
  // straight into the session's message. As many rows as fit go in each message; every session
  // is sent its message before any reply is read, round after round, until every row is sent.
  // The end of the context stops the sending. The rows the sessions took are added to uRowsSent.
  using RowEncoder = std::size_t (*)(const void* pSource, std::size_t nRow, Bytes& abyOut);
  platform::Error deliverEncoded(std::size_t nRows, std::size_t nFirstSession, RowEncoder encodeRow,
                                 const void* pSource, std::uint64_t& uRowsSent, const platform::Context& ctx);
  // The rows of a batch that the column encoders take, encoded straight into the data sessions'
  // messages; false (and nothing done) when the batch goes the general way.
  platform::Result<bool> insertRowsEncoded(std::uint64_t* puActivityCount,
                                           std::vector<platform::sql::NamedValue>& aArgs,
                                           const platform::Context& ctx);
  // The control session, or an error when the job has none (it was closed under the caller).
  platform::Result<kelvorinConnection*> control() const;
  // A driver error when the row numbers of a load would pass the largest 32-bit integer.
  platform::Error checkRowNumbers(std::uint64_t uRowsToSend) const;

  // ---- Error tables ----
  platform::Error executeCreateOrDrop(kelvorinConnection& con, std::string_view sDDL,
                                      const platform::Context& ctx);
  // Drops both error tables, the second only after the first. On a failure, psLeft (when given)
  // names the tables that may still be on the server.
  platform::Error dropRapidstowErrorTables(const platform::Context& ctx, std::string* psLeft = nullptr);
  platform::Error verifyRapidstowErrorTable1RowCount(std::uint64_t uExpected,
                                                     std::uint64_t uFirstRowNumber,
                                                     const platform::Context& ctx);
  platform::Error selectRapidstowErrorTable1Rows(std::uint64_t uRowsToSend, std::uint64_t uRowsSent,
                                                 std::uint64_t uFirstRowNumber,
                                                 const platform::Context& ctx);
  platform::Error selectRapidstowErrorTable2(const platform::Context& ctx);

  // ---- Fields ----
  std::shared_ptr<KelvorinRows> m_appRows;
  kelvorinConnection* m_appCon = nullptr;
  std::shared_ptr<KelvorinRows> m_preparedRows;
  std::unique_ptr<kelvorinConnection> m_controlSession;
  std::unique_ptr<kelvorinConnection> m_kelvCon;
  std::vector<std::unique_ptr<kelvorinConnection>> m_rapidstowCon;
  std::vector<bindMetadata> m_aBindMetadata;
  int m_nRapidstowConIndex = 0;
  std::vector<std::string> m_asWarnings;
  bool m_bWarningsAtNew = false;
  std::vector<std::string> m_asWarningsAtTypeCast;
  bool m_bSaveErrorsWarnings = false;
  std::string m_sTableName;
  std::string m_sTableNameErr1;
  std::string m_sTableNameErr2;
  std::string m_sBeginLoading;
  std::string m_sUsingInsertValues;
  bool m_bConnected = false;
  bool m_bRapidstowing = false;
  bool m_bCheckRapidstowErrorTable2 = false;
  std::int32_t m_nCurrentRowNumber = 0;
  std::uint64_t m_uNumTotalRowsSent = 0;
  bool m_bAlreadyAutoCommitted = false;
  bool m_bBatchInsert = false;
  int m_nVectorColumnBoundVarbyte = 0;
  int m_nVectorColumnBoundVarchar = 0;
  bool m_bBusy = false;  // an operation of the interface is running
  // The latest abortRapidstow found the load it was to take over already ended (its BEGIN LOADING
  // was refused with 2636): an END LOADING whose answer was lost had run.
  bool m_bAbortFoundLoadEnded = false;
  // The latest abortRapidstow emptied the table (its DELETE ... ALL succeeded), and the error
  // tables its drop left on the server (empty when it dropped them or never reached the drop).
  bool m_bAbortEmptiedTable = false;
  std::string m_sAbortTablesLeft;
  // One message buffer per data session for the encoded load, kept from execution to execution
  // and segment to segment of a load so that its memory is taken once per load; closing the job
  // releases them.
  std::vector<Bytes> m_aMessageBuffers;

  // The try form makes a warning of the text (filed in *pasWarnings) and no error; the require
  // form the driver error of nErrorCode.
  platform::Error refuse(std::uint16_t uWarningCode, std::int64_t nErrorCode, std::string_view sText,
                         std::vector<std::string>* pasWarnings);
  bool tryForm() const;
  // Sends every session its rows, first all send-only requests, then all receive-only ones, and
  // again for the rows a request did not fit; the rows the sessions took are added to uRowsSent.
  platform::Error deliverRows(SessionArgs& lists, std::uint64_t& uRowsSent, const platform::Context& ctx);
  // After the rows of an execution went out: the first error table when rows were lost, the
  // totals, and in auto-commit mode the end of the load.
  platform::Error finishExecution(std::uint64_t* puActivityCount, std::uint64_t uRowsToSend,
                                  std::uint64_t uRowsSent, std::uint64_t uFirstRowNumber,
                                  const platform::Context& ctx);

 private:
  void clearLoadState();
};

// A bulk load of a CSV file: every column travels as VARCHAR, and the file is read segment by
// segment, each dealt over the data sessions before the next is read. The rows carry a row
// number, as bound rows do, so that the first error table names the records it rejected.
class rapidstowManagerCSV final : public rapidstowManagerBase {
 public:
  using rapidstowManagerBase::rapidstowManagerBase;
  void setFileImporter(std::shared_ptr<fileImporter> importer) override { m_fileImporter = std::move(importer); }
  platform::Error insertRows(std::uint64_t* puActivityCount, std::vector<platform::sql::NamedValue>& aArgs,
                             const platform::Context& ctx) override;

  // The column's VARCHAR length by its type (its cast text, or empty with a warning filed when
  // the type cannot be loaded under the try form), and its bind metadata.
  platform::Result<std::string> getCSVTypeCast(std::size_t nColumn, const columnMetadata& col,
                                               std::uint64_t& uEstimate);
  // Deals a segment's rows over the data sessions, each row ended by its row number. Every
  // field must fit its column's VARCHAR length (543 naming the record and the column otherwise);
  // nLastRecord is the file's number of the segment's last record.
  platform::Result<SessionArgs> distributeCSVRows(std::vector<ImportedRow>& aRows, int nLastRecord);
  // A segment of spans checked as distributeCSVRows checks rows (543, 513, 515) before any of
  // its rows is dealt.
  platform::Error checkCsvSpans(const CsvSpans& spans);

  std::shared_ptr<fileImporter> m_fileImporter;

 private:
  // 543 for a field longer than its column's VARCHAR length (record of the file, 0-based column).
  platform::Error fieldTooLong(int nRecord, std::size_t nColumn, std::size_t nLength) const;
  // At a segment's first row: 515 when the load's bind types differ from the job's, or the job's
  // types given to every data session at the first segment of the load.
  platform::Error csvBindTypes();
};

// The CSV job's own creation steps, after the checks it shares with the bound-value job.
platform::Error newRapidstowManagerCSV(rapidstowManagerCSV& job);

struct NewRapidstowManagerResult {
  std::shared_ptr<rapidstowManagerBase> job;  // also when there is an error
  platform::Error err;
};

// Makes the job for the application's request and runs the checks that decide whether the
// request can be loaded this way.
NewRapidstowManagerResult newRapidstowManager(const std::shared_ptr<KelvorinRows>& appRows,
                                              const platform::Context& ctx,
                                              std::vector<platform::sql::NamedValue>& aArgs);

// The INSERT shape a bulk load accepts, searched anywhere in the text, ignoring case.
bool matchesRapidstowInsert(std::string_view sNativeSQL);

// The VARCHAR length that holds any value of a numeric column written as text.
std::uint16_t preferredVarCharLength(std::uint16_t uColumnType, std::uint8_t uPrecision,
                                     std::uint8_t uScale);

}  // namespace kelvorinsql
