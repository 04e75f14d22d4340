// The request object of one SQL request: the statement that made it, the switches that the
// request text's escape functions set, the sizes and options of the request message, and the
// cursor state over its response. One request, one object; it is used by one caller at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Context.h"
#include "platform/SqlDriver.h"
#include "platform/SqlValue.h"

namespace kelvorinsql {

class kelvorinConnection;
class rapidpullManager;
class fileImporter;
class fileExporter;
struct RowLayout;
struct FieldView;
struct columnMetadata;
struct batchStatementError;
struct config;
struct bindMetadata;
struct BatchColumns;
struct KelvorinValue;
struct NetworkIO;
struct NetworkResult;
class NemValue;

// A prepared statement: it only remembers its connection and the request text.
class kelvorinStatement {
 public:
  kelvorinStatement(kelvorinConnection* pCon, std::string sRequestText)
      : m_con(pCon), m_sRequestText(std::move(sRequestText)) {}

  // "%v stmt=%p sql=%v": the connection, this address, and the request text cut to at most
  // 100 bytes on a character boundary with "..." appended when it was longer.
  std::string String() const;

  kelvorinConnection* m_con;  // not owned: the connection outlives its statements
  std::string m_sRequestText;
};

// A bind type forced on one parameter by the escape function kelvorin_parameter.
struct escParamDataTypeMetadata {
  std::uint16_t m_uCookedDataType = 0;
  std::uint16_t m_uIntervalDigits = 0;
  std::uint64_t m_uByteCount = 0;
  std::uint8_t m_uPrecision = 0;
  std::uint8_t m_uScale = 0;

  bool operator==(const escParamDataTypeMetadata&) const = default;
};

// The session partition named by the `partition` parameter, compared ignoring case.
enum class SessionPartition { Other, Console, Monitor, Rapidstow, Export };
SessionPartition sessionPartitionOf(std::string_view sPartition);

// The activity of a request's current statement: its count, kind and the kind's name.
struct rowsActivity {
  std::uint64_t uActivityCount = 0;
  std::uint16_t uActivityType = 0;
  std::string sActivityName;
};

// The context that Close, NextResultSet and the reading of exported rows use: a fresh one that
// no caller can cancel, with a deadline of the request timeout when that is set. The deadline is
// released when the object goes.
class RequestTimeoutContext {
 public:
  explicit RequestTimeoutContext(std::uint32_t uRequestTimeoutSeconds);
  ~RequestTimeoutContext();
  RequestTimeoutContext(const RequestTimeoutContext&) = delete;
  RequestTimeoutContext& operator=(const RequestTimeoutContext&) = delete;
  const platform::Context& ctx() const { return m_ctx; }

 private:
  platform::Context m_ctx;
  platform::CancelFunc m_cancel;
};

// The context of one exchange of a request after its Start, made before the exchange's message:
// it bounds the token lookup of that message and the wait for its answer alike. The request's
// context takes part unless it has ended already, so that the closing message of an interrupted
// request still goes out; a non-zero limit bounds it in any case. Released when the object goes.
class ExchangeContext {
 public:
  ExchangeContext(const platform::Context& ctxRequest, std::chrono::seconds limit);
  ~ExchangeContext();
  ExchangeContext(const ExchangeContext&) = delete;
  ExchangeContext& operator=(const ExchangeContext&) = delete;
  const platform::Context& ctx() const { return m_ctx; }

 private:
  platform::Context m_ctx;
  platform::CancelFunc m_cancel;
};

// The name of a statement kind; "unknown" outside the table or for an unnamed kind.
std::string_view activityName(std::uint16_t uActivityType);
// The statement kinds after which a statement has a result set that CSV export writes.
bool resultProducingActivity(std::uint16_t uActivityType);

// A whole response message, kept alive for the views into it, and its parcels.
struct HeldResponse {
  std::shared_ptr<const std::vector<std::uint8_t>> pMessage;
  std::vector<std::span<const std::uint8_t>> aParcels;  // never empty
  // The cooked flavor of the first parcel.
  std::uint16_t firstFlavor() const;
  // The request number of the message header.
  std::uint32_t requestNumber() const;
};

// The request object is also the cursor over its results that the SQL access layer reads.
class KelvorinRows final : public platform::sql::driver::Rows {
 public:
  // The initial values: the connection's parameters and the server settings, and the values
  // computed from them for this request (bResultSetExpected: the caller asks for rows).
  KelvorinRows(std::shared_ptr<kelvorinStatement> stmt, bool bResultSetExpected);
  ~KelvorinRows() override;
  KelvorinRows(const KelvorinRows&) = delete;
  KelvorinRows& operator=(const KelvorinRows&) = delete;

  kelvorinConnection& con() const { return *m_stmt->m_con; }
  // The server settings; an empty record while the connection has none.
  const config& serverConfig() const;
  SessionPartition partition() const { return m_partition; }

  // "%v rows=%p noex=%v fake=%v freed=%v closed=%v req=%v stmt=%v acttype=%v actcnt=%v
  // params=%v cols=%v".
  std::string String() const;

  // Metadata parcels (ColumnMetadata.cpp): each takes the parcel from its header on and appends
  // to m_aColumnMetadata, m_asColumnNames and m_atColumnScanTypes (statement information also to
  // m_aParamMetadata); none clears them.
  platform::Error parseDataInfoParcel(std::uint16_t uFlavor, std::span<const std::uint8_t> abyParcel);
  platform::Error parsePrepInfoParcel(std::uint16_t uFlavor, std::span<const std::uint8_t> abyParcel);
  platform::Error parseStatementInfoParcel(std::span<const std::uint8_t> abyParcel);
  // The one output column of the console partition.
  void setSingleVarcharColumnMetadata();

  // The host bridge's short path. With field rows on, Next leaves the caller's values as they
  // were for a plain result row of wire values and keeps where its fields lie instead (checked as
  // decoding checks them); CurrentFieldRow then gives them, until the next call of Next. Rows that
  // are made otherwise (fake results, exports, file writers) fill the values, and
  // CurrentFieldRow answers false for them.
  struct FieldRow {
    const RowLayout* pLayout = nullptr;
    const FieldView* pFields = nullptr;  // one per column of the layout
    const std::shared_ptr<const void>* pOwner = nullptr;  // keeps the fields' bytes alive
    std::size_t nRowBytes = 0;  // the row's bytes: no more than that lies in its fields' bodies
  };
  void SetFieldRows(bool bOn) { m_bFieldRows = bOn; }
  bool CurrentFieldRow(FieldRow& out) const;

  // ---- Fields, in their declared order ----
  std::shared_ptr<kelvorinStatement> m_stmt;
  bool m_bFakeResultSets = false;
  bool m_bSendRunStartupParcel = false;
  bool m_bColumnName = false;
  bool m_bPOSIXlt = false;
  std::string m_sNativeSQL;
  std::uint32_t m_uRequestTimeout = 0;  // seconds
  std::uint64_t m_uRowsHandle = 0;
  std::uint8_t m_byRPO = 'B';
  std::uint8_t m_byLOBSelect = 'I';
  std::uint8_t m_byCLOBTranslate = 'L';
  std::uint8_t m_byAGKR = 0;
  bool m_bFailFast = false;
  bool m_bUntrusted = false;
  bool m_bFreedSpool = false;
  // Read by the host bridge while a cancel on another thread may be closing the result.
  std::atomic<bool> m_bClosed = false;
  bool m_bUseLOB = false;
  bool m_bWantSIP = false;
  bool m_bSendSIP = false;
  bool m_bUseUDTTransforms = true;
  bool m_bUseArrayTransform = true;
  bool m_bWantBigRows = false;
  std::map<int, escParamDataTypeMetadata> m_mapParameterDataTypes;
  std::uint32_t m_uRequestLimit = 0;
  std::uint32_t m_uResponseLimit = 0;
  std::uint32_t m_uRequestNumber = 0;
  std::uint32_t m_uErrorQueryCount = 0;
  std::uint32_t m_uErrorQueryInterval = 0;  // milliseconds
  std::string m_sErrorTable1Suffix;
  std::string m_sErrorTable2Suffix;
  std::string m_sErrorTableDatabase;
  bool m_bManageErrorTables = false;
  bool m_bGetErrors = false;
  bool m_bGetWarnings = false;
  bool m_bLSN = false;
  std::uint32_t m_uSessions = 0;
  bool m_bRequireRapidstow = false;
  bool m_bTryRapidstow = false;
  bool m_bRequireRapidpull = false;
  bool m_bTryRapidpull = false;
  std::shared_ptr<rapidpullManager> m_rapidpullManager;
  bool m_bReceiveOnly = false;
  bool m_bSendOnly = false;
  // A send-only request: the request number its message carries, which the response that a later
  // receive-only request reads carries too. A receive-only request: whether it read a response.
  std::uint32_t m_uSentRequestNumber = 0;
  bool m_bResponseRead = false;
  std::string m_sCSVPathName;
  std::shared_ptr<fileImporter> m_fileImporter;
  std::string m_sExportPathName;
  std::shared_ptr<fileExporter> m_fileExporter;
  int m_nFileExporterType = 0;
  std::string m_sFieldSeparator;
  std::string m_sFieldQuote;
  bool m_bIsGoverned = false;
  bool m_bKelvorinValues = false;
  std::uint32_t m_uStatementNumber = 0;
  std::uint16_t m_uActivityType = 0;
  std::uint64_t m_uActivityCount = 0;
  std::uint16_t m_uWarningCode = 0;
  std::string m_sRawWarningMsg;
  std::string m_sWarningMsg;
  std::vector<std::shared_ptr<columnMetadata>> m_aParamMetadata;
  std::vector<std::shared_ptr<columnMetadata>> m_aColumnMetadata;
  std::vector<std::string> m_asColumnNames;
  std::vector<platform::sql::ScanType> m_atColumnScanTypes;
  bool m_bNoExecute = false;
  int m_nFakeState = 0;
  bool m_bCommitRequest = false;
  bool m_bBypassTxCommands = false;
  bool m_bProcessingBatchRequest = false;
  // Set while a batch of host rows goes out through its column encoders: the rows of the
  // segments are then the host rows themselves, not wire values.
  const BatchColumns* m_pBatchColumns = nullptr;
  // Set by a CSV export while it reads: Next leaves the destinations alone for a row whose host
  // forms it can hand over as they are (m_pHostRow, one per column, valid until the next read)
  // and says so in m_bHostRowReady.
  bool m_bHostRowOnly = false;
  bool m_bHostRowReady = false;
  const NemValue* m_pHostRow = nullptr;
  // Row numbers of a batch are 32-bit: a batch may hold more than 65535 rows, and a 16-bit
  // number would file the errors of its later rows under earlier ones.
  std::uint32_t m_uBatchSegmentStartRow = 0;
  std::map<std::uint32_t, std::shared_ptr<batchStatementError>> m_batchStatementErrorMap;
  bool m_bAbortSent = false;
  // The context the request ran under: a cancel of it also ends the waits of the request's
  // later exchanges.
  platform::Context m_ctxRequest;
  std::vector<std::uint8_t> m_abyContinueContextBody;
  std::span<const std::uint8_t> m_abyCurrentParcelHeader;  // a view into the held response

  // The translated text holds an access token (provide keyword TOKEN): log lines show the
  // native SQL masked.
  bool m_bNativeSQLHoldsToken = false;

  // ---- Token mode ----
  // {fn kelvorin_web_service(method, url, body)}: one HTTPS request with the connection's token
  // as bearer token, to the ws_endpoint or a path below it; the response as the JSON text
  // {"code":N,"message":"...","body":...}.
  platform::Result<std::string> webService(std::string_view sMethod, std::string_view sURL,
                                           std::string_view sRequestBody);
  // The provide keyword TOKEN: the connection's access token, empty without token finders.
  platform::Result<std::string> provideToken();

  // ---- Running the request ----
  // Sends the request (Start message) and reads the head of its response.
  platform::Error executeSQLRequest(const platform::Context* pCtx,
                                    std::vector<platform::sql::NamedValue>& aArgs,
                                    const std::vector<bindMetadata>& aBindMetadata);
  // The message of the given kind (5 Start, 6 Continue) made of the parcels and the control data
  // that the session calls for; a token-lookup failure comes with the message built so far. ctx
  // bounds the token lookup (which may ask the identity provider): pass the context that bounds
  // the exchange the message is for.
  platform::Result<std::vector<std::uint8_t>> initControlData(
      const platform::Context& ctx, std::uint8_t uMessageKind, std::uint32_t uRequestNumber,
      const std::vector<std::vector<std::uint8_t>>& aabyParcels);
  std::vector<std::uint8_t> composeOptionsParcelBody() const;

  // ---- The response ----
  platform::Error processResponseBundle(const platform::Error& errCause,
                                        std::span<const std::span<const std::uint8_t>> aParcels);
  void processEndRequest(std::span<const std::span<const std::uint8_t>> aParcels);
  platform::Error gatherBatchStatementErrors(
      std::span<const std::span<const std::uint8_t>> aParcels);
  platform::Error fetchNextParcel();
  // An exchange of this request after its Start (a fetch, the close of its results, an upload
  // chunk, a piece of a CREATE PROCEDURE text), its wait bounded by the exchange's context. When
  // the wait ends after the message went out, its reply is still due and would be read as the
  // answer to a later message: the connection is given up.
  NetworkResult boundedExchange(NetworkIO& nio, const ExchangeContext& exchange);
  platform::Error fetchMessagesFromResultSet();
  bool keepResponse() const { return m_bUseLOB && m_byLOBSelect != 'I'; }
  void appendLineToWarningMsg(std::string_view sLine);

  // ---- Binding one row ----
  platform::Result<std::vector<bindMetadata>> validateBindValues(
      std::vector<platform::sql::NamedValue>& aArgs);
  // One host value that is not NULL as a wire value (iParam counts from 0); an unsupported host
  // type or a wire value that carries a failure is refused.
  platform::Result<KelvorinValue> convertHostValue(platform::sql::Value& v, std::size_t iParam) const;

  // ---- Batches ----
  // The first bound value holds the batch: a list of rows, each a list of host values. The rows
  // are rewritten in place into wire values of one type per column (aArgs[0] then holds them,
  // name empty, ordinal 1), and the bind metadata of the columns comes back.
  platform::Result<std::vector<bindMetadata>> validateBatchValues(
      std::vector<platform::sql::NamedValue>& aArgs);
  // The same for one segment of a CSV file, whose rows (aArgs[0], a list of rows, each a list
  // of VARCHAR values) are wire values already: long fields become deferred CLOBs.
  platform::Result<std::vector<bindMetadata>> validateImportedFileValues(
      std::vector<platform::sql::NamedValue>& aArgs);
  // Row indexes at which the rows (each a list of wire values, or of host values while
  // m_pBatchColumns is set) are cut into segments that each fit one request: starts with 0, ends
  // with the number of rows.
  std::vector<std::size_t> calculateBatchSegmentSizes(const platform::sql::List& aRows) const;
  // Sends a batch of bound rows that validateBatchValues converted (aArgs[0]) segment by
  // segment, decides after a failed segment whether the rest can run, and stores one error
  // text per failed or unexecuted row for kelvorin_get_errors. Returns the batch's error.
  platform::Error executeBatchRequest(const platform::Context& ctx,
                                      std::vector<platform::sql::NamedValue>& aArgs,
                                      const std::vector<bindMetadata>& aBindMetadata);
  // Inserts the rows of the CSV file that m_fileImporter reads, segment by segment; returns
  // every segment's failure in one chain (nothing is stored for kelvorin_get_errors).
  platform::Error executeCSVImport(const platform::Context& ctx);
  // Driver error 528 for the rows first to last (from 1), caused by errBase; files a 529 entry
  // for each of them that has no entry of its own yet.
  platform::Error generateBatchErrors(std::uint32_t uFirst, std::uint32_t uLast,
                                      const platform::Error& errBase);
  // Driver error 528 for the rows first to last, caused by errBase; files nothing.
  platform::Error batchRowsFailed(std::uint32_t uFirst, std::uint32_t uLast,
                                  const platform::Error& errBase);

  // ---- Uploads the server asks for while a request runs ----
  struct ElicitReply {
    HeldResponse response;    // the server's last reply
    platform::Error errFile;  // a client-side file failure: the cause of the reply's error
    platform::Error errCon;   // a failure that ends the request
  };
  // Sends the deferred value that the elicit-data parcel names, in acknowledged chunks.
  ElicitReply processElicitDataParcel(const platform::Context* pCtx,
                                      std::span<const std::uint8_t> abyParcel);
  // Sends the client file that the elicit-file parcel names, when the request names it.
  ElicitReply processElicitFileParcel(const platform::Context* pCtx,
                                      std::span<const std::uint8_t> abyParcel);
  // One Elicit message with a chunk (after the prefix) and, when bLast, the end of the data.
  ElicitReply sendElicitedChunk(const platform::Context* pCtx, std::span<const std::uint8_t> abyChunk,
                                std::span<const std::uint8_t> abyPrefix, bool bLast);
  ElicitReply sendElicitedFileChunk(const platform::Context* pCtx, std::span<const std::uint8_t> abyChunk,
                                    bool bLast);
  platform::Error abortUploadWhenDone(const platform::Context* pCtx);

  // ---- CREATE PROCEDURE in pieces ----
  // The request text begins CREATE PROCEDURE or REPLACE PROCEDURE and a third word.
  bool isCreateProcedure() const;
  // Sends the request text in pieces, each its own Start message, and reads the last response.
  platform::Error executeCreateProcedure(const platform::Context& ctx);
  platform::Result<std::vector<std::uint8_t>> composeTSRStartRequestMessage(
      const platform::Context& ctx, std::string_view sTSRBuffer, std::uint16_t uTSRSequenceNumber, bool bLastPass,
      bool bForceAPH);
  platform::Error validateMappedValue(int nParam, std::uint16_t uDeclaredCode,
                                      const platform::sql::Value& value) const;
  KelvorinValue convertMappedValue(const escParamDataTypeMetadata& declared, bindMetadata& bm,
                                   platform::sql::Value& value);
  platform::Error validateKelvorinValue(const KelvorinValue& kv, std::size_t iParam) const;
  void setBindMetadata(bindMetadata& bm, const escParamDataTypeMetadata& declared,
                       const KelvorinValue& kv) const;

  // ---- The cursor ----
  // One row of the current result into dest; the end-of-data marker when none is left.
  platform::Error Next(std::vector<platform::sql::Value>& dest) override;
  // Releases the server's spool (unless freed) and takes the rows out of the registry; once.
  platform::Error Close() override;
  // The column names of the current result (the fake result set's while it is current).
  const std::vector<std::string>& Columns() override;
  std::string ColumnTypeDatabaseTypeName(int iColumn) override;
  platform::sql::driver::ColumnLength ColumnTypeLength(int iColumn) override;
  platform::sql::driver::ColumnNullable ColumnTypeNullable(int iColumn) override;
  platform::sql::driver::ColumnPrecisionScale ColumnTypePrecisionScale(int iColumn) override;
  platform::sql::ScanType ColumnTypeScanType(int iColumn) override;
  bool HasNextResultSet() override;
  // Moves from the fake result set to the real one, or past the rest of the current statement
  // to the next one; the end-of-data marker when none follows.
  platform::Error NextResultSet() override;
  // Skips the rest of the current statement's rows.
  platform::Error consumeCurrentResultSet();

  // ---- CSV export of results ----
  // Writes the current result set to its file (when it has one to write) and leaves the rows at
  // its end. bPartitionRapidpull: a bulk-export data session; nResultSet: the number of this
  // result set among the request's exported ones, 1 for the first.
  platform::Error exportResultSet(bool bPartitionRapidpull, int nResultSet);
  // Every result set of the request in turn, once its response has been read.
  platform::Error exportResultSets();
  // Creates or truncates the file and writes the header record of the column names; the writer
  // comes back also when the header cannot be written (error 548 when the file cannot be made).
  platform::Result<std::shared_ptr<fileExporter>> createFileExporter(
      const std::string& sExportPathName, const std::vector<std::string>& asColumnNames,
      std::string_view sFieldSeparator, std::string_view sFieldQuote);
  // The path itself for the first result set (number 0), else the number inserted before the
  // file name's extension: out.csv gives out_1.csv, out gives out_1.
  std::string getExportFilePathName(std::string_view sExportPathName,
                                    int nFileExporterResultSet) const;
  // The text behind a CLOB, XML or JSON locator, read with "SELECT ?" on the same connection.
  platform::Result<std::string> fetchClobForExport(const platform::Context& ctx,
                                                   std::span<const std::uint8_t> abyLocator,
                                                   std::uint16_t uCookedDataType, int iColumn);

  // ---- What the host bridge asks directly ----
  bool IsClosed();
  // Marks the spool as released, so that Close sends nothing to the server.
  void AvoidFreeingSpool();
  rowsActivity ActivityCount();
  bool ResultPOSIXlt();

  // The Start response the cursor reads from; m_abyCurrentParcelHeader views into it.
  std::shared_ptr<const std::vector<std::uint8_t>> m_pResponse;

  // A session that a bulk job opened and closes: rows made on it keep it alive, so that they
  // can still be read or closed after the job has closed its sessions.
  std::shared_ptr<kelvorinConnection> m_pOwnedSession;

 private:
  SessionPartition m_partition = SessionPartition::Other;
  // Decoding state, built once per result set and reused from row to row.
  struct RowCursorState;
  std::shared_ptr<RowCursorState> m_pCursor;
  bool m_bFieldRows = false;
  class NextContext;
  // The console's next bundle is being read: the request's own steps after the response (CSV
  // export) belong to the read that asked for it.
  bool m_bReadingConsoleBundle = false;
  platform::Error nextRow(std::vector<platform::sql::Value>& dest);
  platform::Error decodeCurrentRow(std::vector<platform::sql::Value>& dest, NextContext& ctx);
  bool nextFieldRowInPlace(platform::Error& err);
  // Error 546 for the first present value of the row that a CSV file cannot hold.
  platform::Error refuseByteValues(const RowCursorState& st) const;
  // Sends the console's next request (a blank) and reads its bundle: true with the cursor at
  // what follows, false at a prompt (prompt mode then on) or when nothing follows.
  platform::Result<bool> nextConsoleBundle(const platform::Context& ctx);
  // The next row of a bulk export, read from the blocks of its data sessions.
  platform::Error nextExportRow(std::vector<platform::sql::Value>& dest);
  const columnMetadata* columnAt(int iColumn) const;
};

}  // namespace kelvorinsql
