// The cursor over a request's response: reading rows (joining multi-part rows across Continue
// requests), the fake result set ahead of each statement's result, stepping from one statement's
// result to the next, the column reports, and the small questions the host bridge asks.
#include <array>
#include <chrono>
#include <exception>
#include <optional>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "requests/FileImporterCSV.h"
#include "core/KelvorinConnection.h"
#include "core/RequestServices.h"
#include "requests/BindValues.h"
#include "requests/FakeResultSet.h"
#include "requests/KelvorinRows.h"
#include "requests/RowDecoder.h"
#include "transport/NetworkIO.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;
using platform::sql::NamedValue;
namespace drv = platform::sql::driver;

namespace {

constexpr std::array<std::string_view, 251> ACTIVITY = {
    "",  // 0
    "Select",  // 1
    "Insert",  // 2
    "Update",  // 3
    "Update...Retrieving",  // 4
    "Delete",  // 5
    "Create Table",  // 6
    "Modify Table",  // 7
    "Create View",  // 8
    "Create Macro",  // 9
    "Drop Table",  // 10
    "Drop View",  // 11
    "Drop Macro",  // 12
    "Drop Index",  // 13
    "Rename Table",  // 14
    "Rename View",  // 15
    "Rename Macro",  // 16
    "Create Index",  // 17
    "Create Database",  // 18
    "Create User",  // 19
    "Grant",  // 20
    "Revoke",  // 21
    "Give",  // 22
    "Drop Database",  // 23
    "Modify Database",  // 24
    "Database",  // 25
    "BT",  // 26
    "ET",  // 27
    "Abort",  // 28
    "Null",  // 29
    "Execute",  // 30
    "Comment Set",  // 31
    "Comment Returning",  // 32
    "Echo",  // 33
    "Replace View",  // 34
    "Replace Macro",  // 35
    "Checkpoint",  // 36
    "Delete Journal",  // 37
    "RollBack",  // 38
    "Release Lock",  // 39
    "HUT Config",  // 40
    "Verify Checkpoint",  // 41
    "Dump Journal",  // 42
    "Dump",  // 43
    "Restore",  // 44
    "RollForward",  // 45
    "Delete Database",  // 46
    "Clear Dump",  // 47
    "Save Dump",  // 48
    "Show",  // 49
    "Help",  // 50
    "Begin Loading",  // 51
    "Checkpoint Loading",  // 52
    "End Loading",  // 53
    "Lin",  // 54
    "Grant Logon",  // 55
    "Revoke Logon",  // 56
    "Begin Acc Log",  // 57
    "End Acc Log",  // 58
    "Collect Statistics",  // 59
    "Drop Statistics",  // 60
    "Set Session/Set Time Zone",  // 61
    "Begin Plurastow",  // 62
    "Plurastow",  // 63
    "Exec Plurastow",  // 64
    "End Plurastow",  // 65
    "Release Plurastow",  // 66
    "Plurastow Delete",  // 67
    "Plurastow Insert",  // 68
    "Plurastow Update",  // 69
    "Begin Delete Plurastow",  // 70
    "Data Status",  // 71
    "",  // 72
    "",  // 73
    "Begin Rapidpull",  // 74
    "End Rapidpull",  // 75
    "2PC Vote Request",  // 76
    "2PC Vote and Terminate Request",  // 77
    "2PC Commit",  // 78
    "2PC Abort",  // 79
    "2PC Forget",  // 80
    "",  // 81
    "",  // 82
    "Set Session Rate",  // 83
    "Monitor Session",  // 84
    "Identify",  // 85
    "Abort Session",  // 86
    "Set Resource Rate",  // 87
    "",  // 88
    "",  // 89
    "Commit Work",  // 90
    "Monitor Virtual Config",  // 91
    "Monitor Physical Config",  // 92
    "Monitor Virtual Summary",  // 93
    "Monitor Physical Summary",  // 94
    "Monitor Virtual Resource",  // 95
    "Monitor Physical Resource",  // 96
    "Create Trigger",  // 97
    "Drop Trigger",  // 98
    "Rename Trigger",  // 99
    "Replace Trigger",  // 100
    "Alter Trigger",  // 101
    "",  // 102
    "Drop Procedure",  // 103
    "Create Procedure",  // 104
    "Call",  // 105
    "Rename Procedure",  // 106
    "Replace Procedure",  // 107
    "",  // 108
    "Locking Logger",  // 109
    "Monitor SQL",  // 110
    "Monitor Version",  // 111
    "Begin DBQL",  // 112
    "End DBQL",  // 113
    "Create Role",  // 114
    "Drop Role",  // 115
    "Grant Role",  // 116
    "Revoke Role",  // 117
    "Create Profile",  // 118
    "Modify Profile",  // 119
    "Drop Profile",  // 120
    "Set Role",  // 121
    "Create Function",  // 122
    "Replace Function",  // 123
    "Drop Function",  // 124
    "Alter Function",  // 125
    "Rename Function",  // 126
    "Merge Mixed",  // 127
    "Merge Update",  // 128
    "Merge Insert",  // 129
    "Alter Procedure",  // 130
    "QJWM Enable",  // 131
    "QJWM Statistics",  // 132
    "QJWM PerfGroups",  // 133
    "Create Type",  // 134
    "Drop Type",  // 135
    "Alter Type",  // 136
    "Replace Type",  // 137
    "Create Method",  // 138
    "Alter Method",  // 139
    "Replace Method",  // 140
    "Create Cast",  // 141
    "Replace Cast",  // 142
    "Drop Cast",  // 143
    "Create Ordering",  // 144
    "Replace Ordering",  // 145
    "Drop Ordering",  // 146
    "Create Transform",  // 147
    "Replace Transform",  // 148
    "Drop Transform",  // 149
    "Create Authorization",  // 150
    "Drop Authorization",  // 151
    "Create Replication Group",  // 152
    "Alter Replication Group",  // 153
    "Drop Replication Group",  // 154
    "QJWM Delay Request Change",  // 155
    "QJWM Summary",  // 156
    "QJWM Dyn Rules",  // 157
    "QJWM Dyn Obj",  // 158
    "QJWM WD Assignment",  // 159
    "QJWM Dyn Build",  // 160
    "QJWM List WD",  // 161
    "Set Session Characteristics As Transaction Isolation Level",  // 162
    "Initiate Index Analysis",  // 163
    "Replace Authorization",  // 164
    "Set Query_Band",  // 165
    "Logging Online Archive On",  // 166
    "Logging Online Archive Off",  // 167
    "Monitor QueryBand",  // 168
    "Create Correlation",  // 169
    "Replace Correlation",  // 170
    "Drop Correlation",  // 171
    "Alter Correlation",  // 172
    "User Event Control",  // 173
    "Event Status",  // 174
    "Monitor AWT Resource",  // 175
    "SP Dynamic Result Set",  // 176
    "Create Replication Rule Set",  // 177
    "Replace Replication Rule Set",  // 178
    "Drop Replication Rule Set",  // 179
    "Create Operator",  // 180
    "Replace Operator",  // 181
    "Rename Operator",  // 182
    "Drop Operator",  // 183
    "Grant Connect Through",  // 184
    "Revoke Connect Through",  // 185
    "Create GLOP Set",  // 186
    "Drop GLOP Set",  // 187
    "Create Security Constraint",  // 188
    "Alter Security Constraint",  // 189
    "Drop Security Constraint",  // 190
    "Create Index Type",  // 191
    "Drop Index Type",  // 192
    "Replace Index Type",  // 193
    "Alter Index",  // 194
    "Check Workload For",  // 195
    "Rapidpull No Spooling",  // 196
    "Check Workload End",  // 197
    "Flush DBQL Cache",  // 198
    "QJWM Exceptions",  // 199
    "QJWM Test",  // 200
    "Monitor QJWM Resource",  // 201
    "Monitor WD Resource",  // 202
    "",  // 203
    "Set Session Calendar",  // 204
    "Monitor Request",  // 205
    "Merge Delete",  // 206
    "Begin Query Capture",  // 207
    "End Query Capture",  // 208
    "Show In XML",  // 209
    "",  // 210
    "",  // 211
    "",  // 212
    "Set Session Characteristics VeryHot",  // 213
    "Braidlink SQL Statement",  // 214
    "Set Session SearchUIFDBPath",  // 215
    "Create Zone",  // 216
    "Alter Zone",  // 217
    "Drop Zone",  // 218
    "Create Foreign Server",  // 219
    "Alter Foreign Server",  // 220
    "Drop Foreign Server",  // 221
    "Begin Isolated Load",  // 222
    "Checkpoint Isolated Load",  // 223
    "End Isolated Load",  // 224
    "Set Session For Load",  // 225
    "Grant Zone",  // 226
    "Revoke Zone",  // 227
    "ForWatchdeck",  // 228
    "Set Session JSON Ignore",  // 229
    "Initiate Check",  // 230
    "Create Map",  // 231
    "Set Session Character Set Unicode Pass Through",  // 232
    "Drop Map",  // 233
    "Grant Map ",  // 234
    "Revoke Map",  // 235
    "Set Session Dot Notation",  // 236
    "Create Dataset Schema",  // 237
    "Drop Dataset Schema",  // 238
    "Set Session Debug",  // 239
    "Set Foreign Server",  // 240
    "Set Transform Group",  // 241
    "Create Function Mapping",  // 242
    "Replace Function Mapping",  // 243
    "Drop Function Mapping",  // 244
    "Incremental Restore Allow Write",  // 245
    "Execute Function Into",  // 246
    "Set Session UDFSearchPath",  // 247
    "Select Out Table",  // 248
    "Insert Select Out Table",  // 249
    "Execute Function",  // 250
};

constexpr std::uint16_t CONNECT_FUNCTION_BULK_CONTROL = 1;
constexpr std::int64_t ERROR_EXPORT_DATA_TYPE = 546;

// Byte values have no text form in a CSV file: BLOB and BYTE values are refused whenever a CSV
// export is asked for; byte locators and VARBYTE values once a writer is attached.
bool refusedByExport(std::uint16_t uCode, bool bWriterAttached) {
  if (uCode == DT_BLOB || uCode == DT_BYTE) return true;
  return bWriterAttached &&
         (uCode == DT_BLOB_LOCATOR || uCode == DT_VARBYTE || uCode == DT_LONG_VARBYTE);
}

bool isTextLocator(std::uint16_t uCode) {
  return uCode == DT_CLOB_LOCATOR || uCode == DT_XML_LOCATOR || uCode == DT_JSON_LOCATOR;
}

// An internal failure becomes the entry point's driver error; other errors stay as they are.
inline void recover(const kelvorinConnection& con, Error& err, std::string_view sPrefix) {
  if (err && err.Is(platform::ErrorKind::InternalFailure)) err = con.makeRecoveredError(Error(), sPrefix, err.Text());
}

// The flavor of the parcel the cursor is at; 0 when the cursor is empty.
platform::Result<std::uint16_t> currentFlavor(ByteSpan abyCurrent) {
  if (abyCurrent.empty()) return std::uint16_t{0};
  if (std::size_t nLength; plainShortParcelHeader(abyCurrent, nLength)) return getShort(abyCurrent.data());
  auto header = readParcelHeader(abyCurrent);
  if (!header) return header.err();
  return header->uFlavor;
}

// The body of the parcel the cursor is at.
platform::Result<ByteSpan> currentBody(ByteSpan abyCurrent) {
  if (std::size_t nLength; plainShortParcelHeader(abyCurrent, nLength) && nLength <= abyCurrent.size()) {
    return abyCurrent.subspan(PARCEL_HEADER_SHORT, nLength - PARCEL_HEADER_SHORT);
  }
  auto header = readParcelHeader(abyCurrent);
  if (!header) return header.err();
  if (header->uLength < header->nHeaderLength || header->uLength > abyCurrent.size()) {
    return internalFailure(formatV("malformed row parcel: length %v in a buffer of %v bytes",
                                   header->uLength, abyCurrent.size()));
  }
  return abyCurrent.subspan(header->nHeaderLength, header->uLength - header->nHeaderLength);
}

// The DEBUG lines that describe each column field of a row. They walk the fields on their own,
// stopping quietly at the first one that does not fit: the decoder reports that fault.
void debugLogColumns(const KelvorinRows& rows, const RowLayout& layout, ByteSpan abyRow) {
  const std::size_t nIndicators = layout.indicatorBytes();
  if (abyRow.size() < nIndicators) return;
  ByteSpan abyIndicators = abyRow.first(nIndicators);
  ByteSpan abyFields = abyRow.subspan(nIndicators);
  for (std::size_t i = 0; i < layout.aColumns.size(); ++i) {
    const ColumnLayout& col = layout.aColumns[i];
    const bool bPresent =
        layout.bConsole || (abyIndicators[i / 8] & (0x80u >> (i % 8))) == 0;
    debugLog(formatV("Rows.Next: iColumn=%v uCookedDataType=%v uColumnByteCount=%v "
                     "uColumnScale=%v bPresent=%v len(abyColumnValues)=%v",
                     i, col.uCookedDataType, rows.m_aColumnMetadata[i]->M_uByteCount,
                     rows.m_aColumnMetadata[i]->M_uScale, bPresent, abyFields.size()));
    std::uint64_t uField = 0;
    switch (col.kind) {
      case FieldKind::Fixed:
        uField = col.uByteCount;
        break;
      case FieldKind::Length1:
        if (abyFields.empty()) return;
        uField = 1 + abyFields[0];
        break;
      case FieldKind::Length2:
        if (abyFields.size() < 2) return;
        uField = 2 + (std::uint64_t{abyFields[0]} << 8 | abyFields[1]);
        break;
      case FieldKind::Length8: {
        if (abyFields.size() < 8) return;
        std::uint64_t uLen = 0;
        for (int k = 0; k < 8; ++k) uLen = uLen << 8 | abyFields[static_cast<std::size_t>(k)];
        uField = 8 + (bPresent ? uLen : 0);
        break;
      }
      case FieldKind::Unsupported:
        return;
    }
    if (uField > abyFields.size()) return;
    abyFields = abyFields.subspan(static_cast<std::size_t>(uField));
  }
}

const std::vector<std::string>& fakeColumnNames() {
  static const std::vector<std::string> s_asNames(s_asFakeColumnNames.begin(),
                                                  s_asFakeColumnNames.end());
  return s_asNames;
}

const std::vector<std::string>& nativeSQLColumnNames() {
  static const std::vector<std::string> s_asNames{std::string(s_asFakeColumnNames[0])};
  return s_asNames;
}

}  // namespace

std::string_view activityName(std::uint16_t uActivityType) {
  if (uActivityType >= ACTIVITY.size() || ACTIVITY[uActivityType].empty()) return "unknown";
  return ACTIVITY[uActivityType];
}

// What decoding keeps between rows: the layout of the current result set (rebuilt when the
// metadata changes) and the value slots that rows are decoded into.
struct KelvorinRows::RowCursorState {
  ColumnMetadataList aLayoutFor;  // held, so that a new list can never match by address
  RowLayout layout;
  std::vector<KelvorinValue> aValues;
  std::vector<NemValue> aHost;
  std::shared_ptr<const void> pOwner;  // the response the last row was read from
  std::vector<FieldView> aFields;      // the last row's fields, when it was scanned
  std::size_t nFieldRowBytes = 0;      // and the length of that row
  bool bFieldRow = false;              // the last Next scanned its row instead of decoding it
  SpareValueStorage spares;  // storage of texts and byte arrays a NULL replaced in the caller's rows
  bool bByteColumns = false;     // a column whose values CSV export may refuse
  bool bLocatorColumns = false;  // a CLOB, XML or JSON locator column

  // The same columns as the layout's, by identity: asked for every row.
  bool sameColumns(const ColumnMetadataList& aMetadata) const {
    const std::shared_ptr<columnMetadata>* pHeld = aLayoutFor.data();
    const std::shared_ptr<columnMetadata>* p = aMetadata.data();
    for (std::size_t i = 0, n = aMetadata.size(); i < n; ++i) {
      if (pHeld[i].get() != p[i].get()) return false;
    }
    return true;
  }

  void prepare(const ColumnMetadataList& aMetadata, bool bConsole) {
    if (aLayoutFor.size() == aMetadata.size() && layout.bConsole == bConsole && sameColumns(aMetadata)) return;
    rebuild(aMetadata, bConsole);
  }

  [[gnu::noinline]] void rebuild(const ColumnMetadataList& aMetadata, bool bConsole) {
    aLayoutFor = aMetadata;
    layout = RowLayout::of(aMetadata, bConsole);
    aValues.assign(aMetadata.size(), KelvorinValue());
    aFields.assign(aMetadata.size(), FieldView());
    aHost.assign(aMetadata.size(), NemValue());
    bByteColumns = bLocatorColumns = false;
    for (const ColumnLayout& col : layout.aColumns) {
      bByteColumns = bByteColumns || refusedByExport(col.uCookedDataType, true);
      bLocatorColumns = bLocatorColumns || isTextLocator(col.uCookedDataType);
    }
  }
};

// The context of the exchanges that Next makes on its own (the console's next bundle, a
// locator's text): request_timeout bounds them. Made when first needed, released when Next
// returns.
class KelvorinRows::NextContext {
 public:
  explicit NextContext(std::uint32_t uSeconds) : m_uSeconds(uSeconds) {}
  ~NextContext() {
    if (m_cancel) (*m_cancel)();
  }
  NextContext(const NextContext&) = delete;
  NextContext& operator=(const NextContext&) = delete;

  const platform::Context& get() {
    if (!m_ctx) {
      if (m_uSeconds == 0) {
        m_ctx = platform::Context::Background();
      } else {
        auto [ctx, cancel] = platform::WithDeadline(
            platform::Context::Background(),
            platform::Context::Clock::now() + std::chrono::seconds(m_uSeconds));
        m_ctx = std::move(ctx);
        m_cancel.emplace(std::move(cancel));
      }
    }
    return *m_ctx;
  }

 private:
  std::uint32_t m_uSeconds;
  std::optional<platform::Context> m_ctx;
  std::optional<platform::CancelFunc> m_cancel;
};

// ---- Rows -----------------------------------------------------------------------------------

Error KelvorinRows::Next(std::vector<platform::sql::Value>& dest) {
  kelvorinConnection& c = con();
  if (m_pCursor) m_pCursor->bFieldRow = false;
  Error err;
  KV_TRACE_ENTER_LEAVE(c.hasTraceLog(), ("Rows.Next ", String()), ("Rows.Next ", String(), " err=", err));
  try {
    err = nextRow(dest);
  } catch (const std::exception& e) {
    err = internalFailure(e.what());
  }
  recover(c, err, "Cannot read row from the database");
  return err;
}

Error KelvorinRows::nextRow(std::vector<platform::sql::Value>& dest) {
  kelvorinConnection& c = con();
  const bool bDebug = c.hasDebugLog();
  if (m_nFakeState == 1) {
    FakeRowSource src;
    src.sNativeSQL = m_sNativeSQL;
    src.bNoExecute = m_bNoExecute;
    src.uRequestNumber = m_uRequestNumber;
    src.uStatementNumber = m_uStatementNumber;
    src.uActivityType = m_uActivityType;
    src.uActivityCount = m_uActivityCount;
    src.uWarningCode = m_uWarningCode;
    src.sWarningMsg = m_sWarningMsg;
    src.paColumnMetadata = &m_aColumnMetadata;
    src.paParamMetadata = &m_aParamMetadata;
    if (Error err = fillFakeRow(c, src, dest)) return err;
    m_nFakeState = 2;
    return {};
  }
  if (m_nFakeState == 2) return platform::ErrEndOfData();
  if (m_rapidpullManager && c.m_params.M_uConnectFunction == CONNECT_FUNCTION_BULK_CONTROL) {
    return nextExportRow(dest);
  }
  if (m_abyCurrentParcelHeader.empty()) return platform::ErrEndOfData();
  if (kelvorinConnection::errorIsReallyWarning(m_uWarningCode)) return platform::ErrEndOfData();
  if (m_bFieldRows && m_pCursor && !c.hasTraceLog() && !bDebug) {
    if (Error err; nextFieldRowInPlace(err)) return err;
  }

  auto flavor = currentFlavor(m_abyCurrentParcelHeader);
  if (!flavor) return flavor.err();
  if (*flavor == PCLENDMULTIPARTRECORD) {
    if (Error err = fetchNextParcel()) return err;
    flavor = currentFlavor(m_abyCurrentParcelHeader);
    if (!flavor) return flavor.err();
  }
  NextContext ctx(m_uRequestTimeout);
  for (;;) {
    switch (*flavor) {
      case PCLENDREQUEST:
        if (bDebug) debugLog("Rows.Next: got PCLENDREQUEST after consumed messagesResultSet");
        return platform::ErrEndOfData();
      case PCLSTMTSTATUS:
        if (bDebug) debugLog("Rows.Next: at PCLSTMTSTATUS so returning end of data");
        return platform::ErrEndOfData();
      case PCLRECORD:
      case PCLMULTIPARTRECORD:
        return decodeCurrentRow(dest, ctx);
      case PCLENDSTATEMENT: {
        if (partition() == SessionPartition::Console) {
          // The console's output continues in its next bundle; a prompt there ends this result.
          auto next = nextConsoleBundle(ctx.get());
          if (!next) return next.err();
          if (!*next) return platform::ErrEndOfData();
          flavor = currentFlavor(m_abyCurrentParcelHeader);
          if (!flavor) return flavor.err();
          continue;
        }
        if (bDebug) debugLog("Rows.Next: at PCLENDSTATEMENT so returning end of data");
        auto next = peekNextCookedParcelFlavor(m_abyCurrentParcelHeader);
        if (!next) return next.err();
        if (*next == PCLENDREQUEST) {
          if (bDebug)
            debugLog("Rows.Next: consuming final PCLENDSTATEMENT and advancing to PCLENDREQUEST");
          if (Error err = fetchNextParcel()) return err;
        } else if (bDebug) {
          debugLog(
              "Rows.Next: remain positioned at PCLENDSTATEMENT because another statement bundle "
              "follows");
        }
        return platform::ErrEndOfData();
      }
      default:
        return c.makeDriverError(
            Error(), 0,
            formatV("The Kelvorin Database provided unexpected data parcel %v %v",
                    flavorName(*flavor), *flavor));
    }
  }
}

Result<bool> KelvorinRows::nextConsoleBundle(const platform::Context& ctx) {
  kelvorinConnection& c = con();
  const bool bDebug = c.hasDebugLog();
  if (bDebug) debugLog("Rows.Next: ZRQCONS fetching next bundle");
  m_sNativeSQL = " ";
  // The cursor views the response that the next bundle replaces.
  m_abyCurrentParcelHeader = {};
  std::vector<NamedValue> aNoArgs;
  m_bReadingConsoleBundle = true;
  Error err = executeSQLRequest(&ctx, aNoArgs, {});
  m_bReadingConsoleBundle = false;
  if (err) return err;
  auto flavor = currentFlavor(m_abyCurrentParcelHeader);
  if (!flavor) return flavor.err();
  if (bDebug) {
    debugLog(formatV("Rows.Next: ZRQCONS fetched bundle and now at parcel %v", flavorName(*flavor)));
  }
  if (m_abyCurrentParcelHeader.empty()) return false;
  if (*flavor != PCLPROMPT) return true;
  auto next = peekNextCookedParcelFlavor(m_abyCurrentParcelHeader);
  if (!next) return next.err();
  if (*next == PCLENDSTATEMENT) {
    if (bDebug) debugLog("Rows.Next: ZRQCONS advancing to PCLENDSTATEMENT");
    if (Error errNext = fetchNextParcel()) return errNext;
    next = peekNextCookedParcelFlavor(m_abyCurrentParcelHeader);
    if (!next) return next.err();
  }
  if (*next == PCLENDREQUEST) {
    if (bDebug) debugLog("Rows.Next: ZRQCONS advancing to PCLENDREQUEST");
    if (Error errNext = fetchNextParcel()) return errNext;
  }
  if (bDebug) debugLog("Rows.Next: ZRQCONS at PCLPROMPT so setting prompt mode and returning end of data");
  c.m_bPromptMode = true;
  return false;
}

// The rows of a bulk export come from the block of the data session being read. A block is
// used up when its rows report end of data (whether the block ends at its end of statement or
// at the end of request); reading then moves to the next session's block, and when the round
// over the sessions wraps, collects the next blocks and asks for the ones after them, until the
// statement's blocks (or, without spool, its sessions) are exhausted.
Error KelvorinRows::nextExportRow(std::vector<platform::sql::Value>& dest) {
  std::shared_ptr<rapidpullManager> job = m_rapidpullManager;
  // A failed exchange left the data sessions out of step: it is reported on every later read.
  if (Error err = job->blockExchangeError()) return err;
  // A job closed under these rows (its application connection closed) delivers no more rows; a
  // block still in memory would make a cut-off export read as complete.
  if (!job->isConnected()) {
    return con().makeBadConnectionError(Error(), ERROR_CONNECTION_IS_CLOSED, "Connection is closed");
  }
  std::optional<RequestTimeoutContext> timeout;
  auto ctx = [&]() -> const platform::Context& {
    if (!timeout) timeout.emplace(m_uRequestTimeout);
    return timeout->ctx();
  };
  for (;;) {
    std::shared_ptr<KelvorinRows> block = job->getRapidpullRows();
    if (!block) block = job->getNextRapidpullRows();
    if (block) {
      Error err = block->nextRow(dest);
      if (!err.Is(platform::ErrorKind::EndOfData)) return err;
    }
    std::shared_ptr<KelvorinRows> control = job->getControlRows();
    if (!control) {
      return con().makeBadConnectionError(Error(), ERROR_CONNECTION_IS_CLOSED, "Connection is closed");
    }
    // Without a block the statement is over, unless the control rows have moved on to the next
    // statement (after one without blocks, for one): its block stream starts here.
    if (job->getStatementNumber() == control->m_uStatementNumber) {
      if (!block) return platform::ErrEndOfData();
      const int nIndex = job->getRapidpullRowsIndex();
      if (!job->getNextRapidpullRows()) return platform::ErrEndOfData();
      if (job->getRapidpullRowsIndex() > nIndex) continue;
    } else {
      job->initStatementBlock();
      job->initBindMetadata();
      if (Error errRequest = job->requestResults(ctx())) return errRequest;
    }
    if (job->getBlkCount() < job->getBlkNumberReceive()) {
      if (con().hasDebugLog()) debugLog("Rows.Next: got PCLENDREQUEST after consumed messagesResultSet");
      return platform::ErrEndOfData();
    }
    if (Error errReceive = job->receiveResults(ctx())) return errReceive;
    if (Error errRequest = job->requestResults(ctx())) return errRequest;
  }
}

// The step of almost every row when the caller writes the fields itself and no DEBUG or TRACE
// line is due: a row parcel with a plain short header, followed in the same response by a plain
// short header that is no further part of this row. It does what decodeCurrentRow does for such
// a row, without the parcel walk's general steps; false (nothing done) for anything else.
bool KelvorinRows::nextFieldRowInPlace(Error& err) {
  const ByteSpan abyCurrent = m_abyCurrentParcelHeader;
  std::size_t nLength = 0;
  if (!plainShortParcelHeader(abyCurrent, nLength) || getShort(abyCurrent.data()) != PCLRECORD ||
      nLength >= abyCurrent.size()) {
    return false;
  }
  const ByteSpan abyNext = abyCurrent.subspan(nLength);
  if (std::size_t nNext; !plainShortParcelHeader(abyNext, nNext) || getShort(abyNext.data()) == PCLMULTIPARTRECORD) {
    return false;
  }
  if (!m_bKelvorinValues || !m_sExportPathName.empty() || m_fileExporter || m_nFileExporterType == FILE_TYPE_CSV) {
    return false;
  }
  RowCursorState& st = *m_pCursor;
  if (st.pOwner.get() != m_pResponse.get()) st.pOwner = m_pResponse;
  m_abyCurrentParcelHeader = abyNext;
  st.prepare(m_aColumnMetadata, partition() == SessionPartition::Console);
  const ByteSpan abyRow = abyCurrent.subspan(PARCEL_HEADER_SHORT, nLength - PARCEL_HEADER_SHORT);
  err = scanRow(con(), st.layout, abyRow, st.aFields);
  if (!err) {
    st.nFieldRowBytes = abyRow.size();
    st.bFieldRow = true;
  }
  return true;
}

Error KelvorinRows::decodeCurrentRow(std::vector<platform::sql::Value>& dest, NextContext& ctx) {
  kelvorinConnection& c = con();
  auto body = currentBody(m_abyCurrentParcelHeader);
  if (!body) return body.err();
  if (!m_pCursor) m_pCursor = std::make_shared<RowCursorState>();
  RowCursorState& st = *m_pCursor;
  // The row parcel is consumed before its values are handed out; the response that holds it
  // stays alive through the row's owner when a Continue replaces the buffered one. The owner
  // is kept from row to row and lent to each row, so a row costs no reference counting.
  if (st.pOwner.get() != m_pResponse.get()) st.pOwner = m_pResponse;
  RowBytes row(*body, std::move(st.pOwner));
  struct OwnerBack {
    std::shared_ptr<const void>& pSlot;
    RowBytes& row;
    ~OwnerBack() { pSlot = row.releaseOwner(); }
  } ownerBack{st.pOwner, row};
  if (Error err = fetchNextParcel()) return err;
  for (;;) {
    auto flavor = currentFlavor(m_abyCurrentParcelHeader);
    if (!flavor) return flavor.err();
    if (*flavor != PCLMULTIPARTRECORD) break;
    auto part = currentBody(m_abyCurrentParcelHeader);
    if (!part) return part.err();
    row.append(*part);
    if (Error err = fetchNextParcel()) return err;
  }
  st.prepare(m_aColumnMetadata, partition() == SessionPartition::Console);
  if (c.hasDebugLog()) debugLogColumns(*this, st.layout, row.bytes());
  const bool bValueObject = m_bKelvorinValues && m_sExportPathName.empty();
  const bool bCheckBytes = m_nFileExporterType == FILE_TYPE_CSV && st.bByteColumns;
  if (bValueObject && !bCheckBytes && !m_fileExporter) {
    if (m_bFieldRows) {
      // The caller writes the fields itself: checked here, where they lie kept for it.
      if (Error err = scanRow(c, st.layout, row.bytes(), st.aFields)) return err;
      st.nFieldRowBytes = row.bytes().size();
      st.bFieldRow = true;
      return {};
    }
    // Wire values for the caller and nothing that reads the row afterwards: decoded in place.
    return decodeRowToValues(c, st.layout, row.bytes(), row.owner(), dest);
  }
  if (!bValueObject && !bCheckBytes && !m_fileExporter && !m_bHostRowOnly) {
    // Host values for the caller and nothing that reads the row afterwards: stored straight
    // from the row's fields.
    return decodeRowToHost(c, st.layout, row.bytes(), row.owner(), st.aFields, st.aValues, st.aHost,
                           st.spares, dest);
  }
  if (Error err = decodeRow(c, st.layout, row.bytes(), row.owner(), st.aValues)) return err;
  if (bCheckBytes) {
    if (Error err = refuseByteValues(st)) return err;
  }
  if (m_bHostRowOnly && !bValueObject && !st.bLocatorColumns && dest.size() == st.layout.aColumns.size()) {
    // A CSV export writes the host forms as they are: no value of the access layer in between.
    if (Error err = hostForms(st.layout, st.aValues, st.aHost)) return err;
    m_pHostRow = st.aHost.data();
    m_bHostRowReady = true;
    return {};
  }
  if (Error err = storeOutboundRow(st.layout, st.aValues, st.aHost, dest, bValueObject)) return err;
  if (!m_fileExporter || !st.bLocatorColumns) return {};
  // A locator is the server's handle of the value; the file gets the text behind it. The first
  // failure ends the row: a later column's success must not hide it.
  for (std::size_t i = 0; i < st.layout.aColumns.size(); ++i) {
    const KelvorinValue& v = st.aValues[i];
    if (!v.m_bPresent || !isTextLocator(v.m_uCookedDataType)) continue;
    auto text = fetchClobForExport(ctx.get(), v.m_abyValue.span(), v.m_uCookedDataType,
                                   static_cast<int>(i));
    if (!text.ok()) return text.err();
    dest[i].SetText(text.value());
  }
  return {};
}

Error KelvorinRows::refuseByteValues(const RowCursorState& st) const {
  for (std::size_t i = 0; i < st.layout.aColumns.size(); ++i) {
    const KelvorinValue& v = st.aValues[i];
    if (!v.m_bPresent || !refusedByExport(v.m_uCookedDataType, m_fileExporter != nullptr)) continue;
    const columnMetadata& m = *m_aColumnMetadata[i];
    return con().makeDriverError(
        Error(), ERROR_EXPORT_DATA_TYPE,
        formatV("Cannot export result set to file %v because a data type of %v (%v) in column %v "
                "of the selected table %v.%v is not supported for CSV exports.",
                m_sExportPathName, dataTypeInfo(v.m_uCookedDataType).sName, v.m_uCookedDataType,
                i + 1, m.M_sDatabaseName, m.M_sObjectName));
  }
  return {};
}

const columnMetadata* KelvorinRows::columnAt(int iColumn) const {
  if (iColumn < 0 || static_cast<std::size_t>(iColumn) >= m_aColumnMetadata.size()) return nullptr;
  return m_aColumnMetadata[static_cast<std::size_t>(iColumn)].get();
}

namespace {
// A fake column index, or -1 outside the table.
int fakeColumn(int iColumn) {
  return iColumn >= 0 && static_cast<std::size_t>(iColumn) < FAKE_COLUMN_COUNT ? iColumn : -1;
}
}  // namespace

const std::vector<std::string>& KelvorinRows::Columns() {
  KV_TRACE_SCOPE(con().hasTraceLog(), "Rows.Columns ", String());
  if (m_rapidpullManager && con().m_params.M_uConnectFunction == CONNECT_FUNCTION_BULK_CONTROL) {
    m_rapidpullManager->copyColMDToControlRows();
  }
  if (m_bNoExecute) return nativeSQLColumnNames();
  if (m_nFakeState != 0) return fakeColumnNames();
  return m_asColumnNames;
}

// Column indexes outside the result answer as an unknown column: empty name, no length, not
// known to be nullable, no precision and scale, no scan type.
std::string KelvorinRows::ColumnTypeDatabaseTypeName(int iColumn) {
  std::string s;
  KV_TRACE_ENTER_LEAVE(con().hasTraceLog(),
                       ("RowsColumnTypeDatabaseTypeName.ColumnTypeDatabaseTypeName col=", iColumn, " ", String()),
                       ("RowsColumnTypeDatabaseTypeName.ColumnTypeDatabaseTypeName col=", iColumn, " ", String()));
  if (m_nFakeState != 0) {
    if (int i = fakeColumn(iColumn); i >= 0) s = s_asFakeColumnTypeNames[static_cast<std::size_t>(i)];
  } else if (const columnMetadata* p = columnAt(iColumn)) {
    s = p->M_sTypeName;
  }
  return s;
}

drv::ColumnLength KelvorinRows::ColumnTypeLength(int iColumn) {
  KV_TRACE_ENTER_LEAVE(con().hasTraceLog(),
                       ("RowsColumnTypeLength.ColumnTypeLength col=", iColumn, " ", String()),
                       ("RowsColumnTypeLength.ColumnTypeLength col=", iColumn, " ", String()));
  if (m_nFakeState != 0) {
    int i = fakeColumn(iColumn);
    if (i < 0) return {};
    return {s_anFakeColumnLengths[static_cast<std::size_t>(i)],
            s_anFakeColumnHasVarLen[static_cast<std::size_t>(i)]};
  }
  const columnMetadata* p = columnAt(iColumn);
  if (p == nullptr) return {};
  return {static_cast<std::int64_t>(p->M_uByteCount), p->m_bHasVarLength};
}

drv::ColumnNullable KelvorinRows::ColumnTypeNullable(int iColumn) {
  KV_TRACE_ENTER_LEAVE(con().hasTraceLog(),
                       ("RowsColumnTypeNullable.ColumnTypeNullable col=", iColumn, " ", String()),
                       ("RowsColumnTypeNullable.ColumnTypeNullable col=", iColumn, " ", String()));
  if (m_nFakeState != 0) return fakeColumn(iColumn) >= 0 ? drv::ColumnNullable{false, true} : drv::ColumnNullable{};
  const columnMetadata* p = columnAt(iColumn);
  if (p == nullptr) return {};
  return {p->M_bNullable, true};
}

drv::ColumnPrecisionScale KelvorinRows::ColumnTypePrecisionScale(int iColumn) {
  KV_TRACE_ENTER_LEAVE(con().hasTraceLog(),
                       ("RowsColumnTypePrecisionScale.ColumnTypePrecisionScale col=", iColumn, " ", String()),
                       ("RowsColumnTypePrecisionScale.ColumnTypePrecisionScale col=", iColumn, " ", String()));
  if (m_nFakeState != 0) return {};
  const columnMetadata* p = columnAt(iColumn);
  if (p == nullptr) return {};
  return {p->M_uPrecision, p->M_uScale, p->m_bHasPrecScale};
}

platform::sql::ScanType KelvorinRows::ColumnTypeScanType(int iColumn) {
  KV_TRACE_ENTER_LEAVE(con().hasTraceLog(),
                       ("RowsColumnTypeScanType.ColumnTypeScanType col=", iColumn, " ", String()),
                       ("RowsColumnTypeScanType.ColumnTypeScanType col=", iColumn, " ", String()));
  if (m_nFakeState != 0) {
    int i = fakeColumn(iColumn);
    return i < 0 ? platform::sql::ScanType() : s_atFakeColumnScanTypes[static_cast<std::size_t>(i)];
  }
  if (iColumn < 0 || static_cast<std::size_t>(iColumn) >= m_atColumnScanTypes.size()) return {};
  return m_atColumnScanTypes[static_cast<std::size_t>(iColumn)];
}

bool KelvorinRows::HasNextResultSet() {
  const bool bDebug = con().hasDebugLog();
  bool b = false;
  KV_TRACE_ENTER_LEAVE(con().hasTraceLog(), ("RowsNextResultSet.HasNextResultSet ", String()),
                       ("RowsNextResultSet.HasNextResultSet ", String()));
  if (m_bNoExecute) {
    if (bDebug) debugLog("HasNextResultSet return false because m_bNoExecute is true");
    return b;
  }
  if (m_nFakeState != 0) {
    if (bDebug) debugLog("HasNextResultSet return true because m_nFakeState is not turnedOff");
    return b = true;
  }
  if (m_abyCurrentParcelHeader.empty()) {
    if (bDebug) {
      debugLog("HasNextResultSet return false: No parcels available because SQL request text was "
               "an empty string and therefore not executed");
    }
    return b;
  }
  if (kelvorinConnection::errorIsReallyWarning(m_uWarningCode)) {
    if (bDebug) {
      debugLog("HasNextResultSet return false: No more parcels because an error occurred that "
               "was converted to a warning");
    }
    return b;
  }
  // A cursor too short to hold a flavor has nothing further to offer.
  auto flavor = currentFlavor(m_abyCurrentParcelHeader);
  std::uint16_t uFlavor = flavor ? *flavor : 0;
  b = flavor.ok() && uFlavor != PCLENDREQUEST;
  if (bDebug) debugLog(formatV("HasNextResultSet return %v for parcel %v", b, flavorName(uFlavor)));
  return b;
}

Error KelvorinRows::NextResultSet() {
  kelvorinConnection& c = con();
  Error err;
  KV_TRACE_ENTER_LEAVE(c.hasTraceLog(), ("RowsNextResultSet.NextResultSet ", String()),
                       ("RowsNextResultSet.NextResultSet ", String(), " err=", err));
  try {
    if (m_nFakeState != 0) {
      m_nFakeState = 0;
      return err;
    }
    if (m_rapidpullManager && c.m_params.M_uConnectFunction == CONNECT_FUNCTION_BULK_CONTROL) {
      std::shared_ptr<rapidpullManager> job = m_rapidpullManager;
      if (!job->blockExchangeError() && !job->isConnected()) {
        err = c.makeBadConnectionError(Error(), ERROR_CONNECTION_IS_CLOSED, "Connection is closed");
      } else {
        RequestTimeoutContext timeout(m_uRequestTimeout);
        err = job->nextExportResultSet(timeout.ctx());
      }
    }
    if (!err && !(err = consumeCurrentResultSet())) {
      if (HasNextResultSet()) {
        auto parcels = getParcelHeadersFromCurrent(m_abyCurrentParcelHeader);
        err = parcels ? processResponseBundle(Error(), *parcels) : parcels.err();
      } else {
        err = platform::ErrEndOfData();
      }
    }
  } catch (const std::exception& e) {
    err = internalFailure(e.what());
  }
  recover(c, err, "Cannot advance to next result from the database");
  return err;
}

Error KelvorinRows::consumeCurrentResultSet() {
  KV_TRACE_SCOPE(con().hasTraceLog(), "consumeCurrentResultSet ", String());
  for (;;) {
    auto flavor = currentFlavor(m_abyCurrentParcelHeader);
    if (!flavor) return flavor.err();
    switch (*flavor) {
      case PCLRECORD:
      case PCLMULTIPARTRECORD:
      case PCLENDMULTIPARTRECORD:
        if (Error err = fetchNextParcel()) return err;
        break;
      case PCLENDSTATEMENT:
        return fetchNextParcel();
      default:
        return {};
    }
  }
}

bool KelvorinRows::CurrentFieldRow(FieldRow& out) const {
  if (!m_pCursor || !m_pCursor->bFieldRow) return false;
  out.pLayout = &m_pCursor->layout;
  out.pFields = m_pCursor->aFields.data();
  out.pOwner = &m_pCursor->pOwner;
  out.nRowBytes = m_pCursor->nFieldRowBytes;
  return true;
}

namespace {
// The traced form, out of line so that the untraced one needs no frame of its own.
[[gnu::noinline]] bool tracedIsClosed(const KelvorinRows& rows, const std::atomic<bool>& bClosed) {
  KV_TRACE_SCOPE(true, "IsClosed ", rows.String());
  return bClosed;
}
}  // namespace

bool KelvorinRows::IsClosed() {
  // Asked before every fetch: without TRACE lines to write there is nothing to record either, as
  // no error can arise here.
  if (!con().hasTraceLog()) return m_bClosed;
  return tracedIsClosed(*this, m_bClosed);
}

void KelvorinRows::AvoidFreeingSpool() {
  KV_TRACE_SCOPE(con().hasTraceLog(), "AvoidFreeingSpool ", String());
  m_bFreedSpool = true;
}

rowsActivity KelvorinRows::ActivityCount() {
  KV_TRACE_SCOPE(con().hasTraceLog(), "ActivityCount ", String());
  return {m_uActivityCount, m_uActivityType, std::string(activityName(m_uActivityType))};
}

bool KelvorinRows::ResultPOSIXlt() {
  KV_TRACE_SCOPE(con().hasTraceLog(), "ResultPOSIXlt ", String());
  return m_bPOSIXlt;
}

}  // namespace kelvorinsql
