// Entry points on a result: its metadata, the date-time-list flag, fetching rows, stepping to
// the next result and closing it.
#include <cstdlib>
#include <cstring>

#include "base/ByteSliceUtil.h"
#include "bridge/BindBuffer.h"
#include "bridge/Bridge.h"
#include "bridge/HostRecords.h"
#include "bridge/Registry.h"
#include "bridge/kelvorinsql.h"
#include "requests/KelvorinRows.h"

using namespace bridge;
using kelvorinsql::formatV;
using platform::Error;

namespace {

// Resolves a rows handle to a shared activeRow, runs one operation on it and hands the outcome to
// the host through out-parameters. The entry points differ in calling style and encoding but lean
// on the same helpers: writeActivity and binaryMetaData for metadata, nextRow or fetchBatch for
// rows, nextResult and closeRows for the rest. Fetch calls build their output in a buffer kept per
// thread, or directly in the host's buffer, and copy scratch bytes out before releasing them. A
// handle must still be registered when a call begins; closeRows takes it out of the registry
// before it closes the result, so later calls with it fail. Exceptions are turned into error texts
// at the C boundary.
std::string pointerText(const void* p) { return formatV("%v", p); }

// The registered result itself, shared for the duration of the call (no copy, and no lock while
// the calling thread keeps working on the same result).
std::shared_ptr<const activeRow> pinRows(std::uint64_t uRowsHandle) { return rowsHandles().pin(uRowsHandle); }

// The function name goes to the debug log alone. The host's text comes from
// notValidRowsHandleText, which closeRows also uses when another close got there first, so both
// cases read the same.
Error notValidRows(std::uint64_t uLog, const char* pcName, std::uint64_t uRowsHandle) {
  if (hasDebug(uLog)) debugLog(formatV("%v %v is not a valid rows handle", pcName, uRowsHandle));
  return Error::New(notValidRowsHandleText(uRowsHandle));
}

// The asynchronous state of the connection that owns a result: -1 when it is no longer
// registered.
int ownerAsyncState(std::uint64_t uLog, const char* pcName, const activeRow& row) {
  // The start value survives when read finds no connection and the callback does not run. As -1 is
  // neither 1 nor 2, the callers carry on, so a result whose connection is no longer registered
  // can still be read and closed.
  int nState = -1;
  // The callback copies the state out, and the caller decides on that copy. It is a snapshot taken
  // at this moment of the call.
  connHandles().read(row.m_uConnHandle, [&](const leasedConnection& e) { nState = e.m_asyncExecuteState; });
  if (hasDebug(uLog)) {
    debugLog(formatV("%v uConnHandle=%v savedAsyncExecuteState=%v", pcName, row.m_uConnHandle, nState));
    // 1 and 2 are the states in which the jsnem entry points refuse to touch the result; they test
    // the returned value against the same pair.
    if (nState == 1 || nState == 2) debugLog(formatV("%v A SQL request is still executing", pcName));
  }
  return nState;
}

// The code is used twice: to pick the text and to tag it. Metadata, fetch and next-result calls
// pass NODE_REFUSAL_SUBMIT, the close passes NODE_REFUSAL_CLOSE_ROWS.
std::string nodeRefusal(std::uint64_t uLog, int nCode) {
  return jsnemMakeDriverErrorCode(uLog, nCode, nodeRefusalText(nCode));
}

// Buffers reused by the fetch calls of one thread; a very large batch does not stay allocated.
constexpr std::size_t KEPT_BUFFER_BYTES = 1 << 20;
// aby takes binary records and also the JSON that rustnemFetchRow writes on its short path; s
// takes JSON from the general path. Whatever points into either must be copied to the host before
// release() or the next scratch() on the same thread.
struct FetchScratch {
  RecordBuffer aby;
  std::string s;
  RowEncoder encoder;
  // Call it once the host's copy has been made. Clearing a string keeps its capacity, so s is
  // swapped with an empty temporary to give memory back: a capacity of 3 MiB is freed, one of 200
  // KiB or of exactly 1048576 bytes is kept for the next fetch.
  void release() {
    aby.clear(KEPT_BUFFER_BYTES);
    if (s.capacity() > KEPT_BUFFER_BYTES) std::string().swap(s);
  }
};
// One instance per thread, so fetches on different threads do not share bytes. It is emptied on
// entry because some error paths return without release() and may leave part of a record behind. A
// second call on the same thread wipes what the first one was holding.
FetchScratch& scratch() {
  thread_local FetchScratch t_scratch;
  t_scratch.aby.clear();
  t_scratch.s.clear();
  return t_scratch;
}

// What the result reports: a cancel that closed it is told as the connection's interrupt error.
Error reported(const activeRow& row, Error err) {
  // err may be empty, since callers pass on whatever Err() gave them and test the outcome
  // afterwards. An empty error has to come back empty, or a normal end of data would be taken for
  // a failure.
  return row.m_kelvorinRows ? toldAsInterrupt(*row.m_kelvorinRows, std::move(err)) : err;
}

// A result that is already closed fetches nothing. One that a cancel or a failure cut short
// says so; one that ran to its end reports nothing.
bool closedResult(const activeRow& row, Error& err) {
  if (!row.m_kelvorinRows->IsClosed()) return false;
  // True with an empty err means the rows simply ran out. nextRow treats that as the end; the
  // batch calls test err as well and let fetchBatch produce the empty batch.
  err = reported(row, row.m_rows.Err());
  return true;
}

// The row that a successful Next made current: its fields as the cursor found them when it kept
// them for us (the short path: written straight into the record), else its values.
struct CurrentRow {
  // A view, not a copy: the row has to be encoded before the result is stepped again or let go.
  std::span<const platform::sql::Value> aValues;
  kelvorinsql::KelvorinRows::FieldRow fields;
  // Decides which of the two forms the encoders read. When it is true aValues has been set too,
  // but the record is made from fields.
  bool bFields = false;
};

// Asks the cursor to keep the fields of the rows the next steps read, unless DEBUG lines want the
// values themselves.
void useFieldRows(const activeRow& row, bool bDebug) {
  // Has to run before Next, because the choice applies to rows read afterwards. It is set again by
  // each fetch call, so turning DEBUG on or off between calls takes effect on the next one.
  if (row.m_kelvorinRows) row.m_kelvorinRows->SetFieldRows(!bDebug);
}

// After Next answered true. Values() is asked in either case: it reports a result that a cancel
// closed in between, as it always did.
Error currentRow(const activeRow& row, CurrentRow& out) {
  auto values = row.m_rows.Values();
  // An error here wins even if the cursor has kept the fields, so a row of a cancelled result is
  // not delivered.
  if (!values) return reported(row, values.err());
  out.aValues = *values;
  // Assigned afresh for each row: fetchBatch reuses one CurrentRow for its whole loop, and a true
  // left from the row before would pair this row with old fields. Without m_kelvorinRows it is
  // false and the values are used.
  out.bFields = row.m_kelvorinRows && row.m_kelvorinRows->CurrentFieldRow(out.fields);
  return Error();
}

// Both encoders add to the end of aby, which is how fetchBatch lines up several records in one
// buffer. bDebug goes to the values path alone, as useFieldRows asks for no field rows while DEBUG
// is on.
Error appendRecord(RowEncoder& encoder, RecordBuffer& aby, const CurrentRow& r, bool bDebug, bool bLittleEndian) {
  return r.bFields ? encoder.serializeFieldRow(aby, r.fields, bLittleEndian)
                   : encoder.serializeRow(aby, r.aValues, bDebug, bLittleEndian);
}

// The first steps of the one-row fetch calls: the next row, or false when the call is done (an
// error written, or no row left and the output set to null).
template <class Out>
bool nextRow(std::uint64_t uLog, const char* pcName, std::uint64_t uRowsHandle, char** ppcError, Out** ppOut,
             std::shared_ptr<const activeRow>& pRow, CurrentRow& current) {
  // The share is stored in the caller's pointer, not in a local one, because current holds views
  // that the caller encodes after this function has returned. The result must stay alive until
  // then, even if another thread closes the handle.
  pRow = pinRows(uRowsHandle);
  if (!pRow) {
    setError(ppcError, notValidRows(uLog, pcName, uRowsHandle));
    return false;
  }
  const activeRow& row = *pRow;
  useFieldRows(row, hasDebug(uLog));
  Error err;
  // The order matters: a closed result is not stepped, and Next runs just when closedResult
  // answered false.
  if (closedResult(row, err) || !row.m_rows.Next()) {
    // err is already filled when the result was closed with an error. Otherwise Next returned
    // false, or the closed result had run out, and Err() tells a failure from the plain end of
    // data.
    if (!err) err = reported(row, row.m_rows.Err());
    if (err) {
      setError(ppcError, err);
    } else if (ppOut != nullptr) {
      *ppOut = nullptr;
    }
    return false;
  }
  // Next has already moved on by now, so a row that fails here is not delivered by a repeated
  // call.
  if (Error errRow = currentRow(row, current)) {
    setError(ppcError, errRow);
    return false;
  }
  return true;
}

// ---- Metadata -----------------------------------------------------------------------------------

Error binaryMetaData(std::uint64_t uLog, const char* pcName, const activeRow& row,
                     std::int32_t* pnByteCount, void** ppcColumnMetaData) {
  auto columns = row.m_rows.ColumnTypes();
  if (!columns) {
    if (hasDebug(uLog)) debugLog(formatV("%v rows.ColumnTypes returned error %v", pcName, columns.err()));
    return reported(row, columns.err());
  }
  RecordBuffer aby;
  appendMetadataRecord(aby, *columns);
  // The host's count is a signed 32-bit number, so 2147483647 bytes pass and 2147483648 are
  // refused. The test comes before either output is written, so a refusal leaves both as they
  // were.
  if (aby.size() > static_cast<std::size_t>(INT32_MAX)) {
    return Error::New(formatV("Column metadata of %v bytes exceeds the limit of %v bytes", aby.size(), INT32_MAX));
  }
  // aby ends with this function, so the host gets its own copy. With a null pointer output no copy
  // is made that nobody could free, while the byte count is still reported.
  if (ppcColumnMetaData != nullptr) *ppcColumnMetaData = copyToCBuffer(aby.bytes());
  if (pnByteCount != nullptr) *pnByteCount = static_cast<std::int32_t>(aby.size());
  return Error();
}

// Each output is optional, and the name is copied only if there is somewhere to put it, so no
// allocation is left without an owner. jsnemResultMetaData passes null for the type and the name.
void writeActivity(std::uint64_t uLog, const char* pcName, std::uint64_t uRowsHandle, const activeRow& row,
                   std::uint64_t* puActivityCount, std::uint16_t* puActivityType, char** ppcActivityName) {
  kelvorinsql::rowsActivity a = row.m_kelvorinRows->ActivityCount();
  if (hasDebug(uLog)) {
    debugLog(formatV("%v uRowsHandle=%v rows=%v kelvorinRows=%v activity count=%v type=%v name=%v", pcName,
                     uRowsHandle, pointerText(&row.m_rows), pointerText(row.m_kelvorinRows.get()),
                     a.uActivityCount, a.uActivityType, a.sActivityName));
  }
  if (puActivityCount != nullptr) *puActivityCount = a.uActivityCount;
  if (puActivityType != nullptr) *puActivityType = a.uActivityType;
  if (ppcActivityName != nullptr) *ppcActivityName = copyToCString(a.sActivityName);
}

// ---- Fetching -----------------------------------------------------------------------------------

// A batch of up to nDesired rows (-1: all that are left) in the family's byte order. A batch
// that holds no row because the data had ended is left empty; otherwise the closing Z follows.
Error fetchBatch(const activeRow& row, std::int64_t nDesired, bool bLittleEndian, bool bDebug,
                 FetchScratch& s, std::int64_t& nRows) {
  nRows = 0;
  bool bEnded = false;
  useFieldRows(row, bDebug);
  CurrentRow current;
  // With 2 rows left and nDesired 3, two records are added, the third Next ends the loop and the
  // closing tag follows; the next call then gets an empty buffer. With nDesired 2 the loop stops
  // on the count without asking for more, so the end shows up in the call after.
  while (nDesired == -1 || nRows < nDesired) {
    if (!row.m_rows.Next()) {
      // Rows encoded earlier in this batch are dropped along with the error: both callers copy aby
      // to the host only when no error came back.
      if (Error err = reported(row, row.m_rows.Err())) return err;
      bEnded = true;
      break;
    }
    if (Error err = currentRow(row, current)) return err;
    if (Error err = appendRecord(s.encoder, s.aby, current, bDebug, bLittleEndian)) return err;
    // Counted after encoding succeeded, so nRows agrees with the number of records in aby.
    ++nRows;
  }
  // An empty aby is how the callers recognise the end of data, so the tag must not be added here.
  // A batch cut short by the end but holding rows still gets its tag.
  if (bEnded && nRows == 0) return Error();
  s.aby.push(TAG_END);
  return Error();
}

// ---- Next result, close ------------------------------------------------------------------------

// Steps to the next result; on success *pcAvail gets Y or N.
Error nextResult(std::uint64_t uLog, const char* pcName, const activeRow& row, std::uint64_t uRowsHandle,
                 char* pcAvail) {
  if (hasDebug(uLog)) debugLog(formatV("%v uRowsHandle=%v rows=%v", pcName, uRowsHandle, pointerText(&row.m_rows)));
  if (row.m_rows.NextResultSet()) {
    if (pcAvail != nullptr) *pcAvail = 'Y';
    return Error();
  }
  // False from NextResultSet means either no further result or a failure, and Err() tells which.
  // On a failure *pcAvail stays unwritten.
  if (Error err = row.m_rows.Err()) {
    if (hasDebug(uLog)) debugLog(formatV("%v rows.Err returned error %v", pcName, err));
    return reported(row, err);
  }
  if (pcAvail != nullptr) *pcAvail = 'N';
  return Error();
}

// row must be pinned by the caller. Once remove has taken the handle out of the registry, that
// share is what keeps the result alive for the Close and for the log lines.
Error closeRows(std::uint64_t uLog, const char* pcName, std::uint64_t uRowsHandle, const activeRow& row) {
  if (hasDebug(uLog)) {
    debugLog(formatV("%v delete from map uRowsHandle=%v rows=%v", pcName, uRowsHandle, pointerText(&row.m_rows)));
  }
  // Retired from here on, whatever the close yields; a concurrent close of the same handle has
  // already retired it.
  if (!rowsHandles().remove(uRowsHandle)) return Error::New(notValidRowsHandleText(uRowsHandle));
  if (hasDebug(uLog)) {
    debugLog(formatV("%v calling rows.Close uRowsHandle=%v rows=%v", pcName, uRowsHandle, pointerText(&row.m_rows)));
  }
  // Reached by the one call whose remove succeeded, so two closes of a handle do not both get
  // here. An error from Close does not bring the handle back: a second try is told the handle is
  // not valid. The error is returned as it is, without reported().
  Error err = row.m_rows.Close();
  if (err && hasDebug(uLog)) debugLog(formatV("%v rows.Close returned error %v", pcName, err));
  return err;
}

}  // namespace

extern "C" {

// ---- Metadata -----------------------------------------------------------------------------------

void nemResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                       uint64_t* puActivityCount, uint16_t* puActivityType,
                       char** ppcActivityName, int32_t* pnColumnMetaDataByteCount,
                       void** ppcColumnMetaData) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "nemResultMetaData uRowsHandle=", uRowsHandle);
  const std::shared_ptr<const activeRow> pRow = pinRows(uRowsHandle);
  if (!pRow) {
    setError(ppcError, notValidRows(uLog, "nemResultMetaData", uRowsHandle));
    return;
  }
  const activeRow& row = *pRow;
  writeActivity(uLog, "nemResultMetaData", uRowsHandle, row, puActivityCount, puActivityType, ppcActivityName);
  // One call serves both outcomes, since binaryMetaData returns an empty Error on success.
  setError(ppcError, binaryMetaData(uLog, "nemResultMetaData", row, pnColumnMetaDataByteCount, ppcColumnMetaData));
} catch (...) {
  // The try block spans the whole function because a C++ exception must not travel into a C host.
  // The locals are destroyed before this handler runs, so the pinned share is already released,
  // while the parameters can still be used.
  recoverInto(ppcError, uLog, RECOVER_METADATA);
}

// Differs from nemResultMetaData in refusing while the owning connection has a request in
// progress, and in having no outputs for activity type and name.
void jsnemResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                         uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount,
                         void** ppcColumnMetaData) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemResultMetaData");
  const std::shared_ptr<const activeRow> pRow = pinRows(uRowsHandle);
  if (!pRow) {
    setError(ppcError, notValidRows(uLog, "jsnemResultMetaData", uRowsHandle));
    return;
  }
  const activeRow& row = *pRow;
  // The connection handle is stored in the result, so the pin has to come before this check.
  const int nState = ownerAsyncState(uLog, "jsnemResultMetaData", row);
  if (nState == 1 || nState == 2) {
    setError(ppcError, nodeRefusal(uLog, NODE_REFUSAL_SUBMIT));
    return;
  }
  writeActivity(uLog, "jsnemResultMetaData", uRowsHandle, row, puActivityCount, nullptr, nullptr);
  setError(ppcError, binaryMetaData(uLog, "jsnemResultMetaData", row, pnColumnMetaDataByteCount, ppcColumnMetaData));
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_METADATA);
}

// Unpacks the pointer arguments and leaves the work to nemResultMetaData, which catches its own
// exceptions; a failure therefore normally arrives through pcError and not through the handler
// below. Activity type and name have no place in this signature and are passed as null.
void rnemResultMetaData(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                        uint64_t* puErrorPtr, uint64_t* puActivityCount,
                        int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) try {
  enterLibrary();
  std::uint64_t uLog = inputValue(puLog);
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(uLog, "rnemResultMetaData uRowsHandle=", uRowsHandle);
  char* pcError = nullptr;
  nemResultMetaData(uLog, uRowsHandle, &pcError, puActivityCount, nullptr, nullptr, pnColumnMetaDataByteCount,
                    ppcColumnMetaData);
  // Turns the error text into the pair of byte count and address. It runs on success too, so that
  // the pair is written for a null text as well.
  marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
} catch (...) {
  // uLog belongs to the body and is out of scope in the handler, so the value is read again from
  // its pointer.
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_METADATA);
}

// Same path as nemResultMetaData up to the columns, which are then given as JSON text. The text
// ends in a NUL, so there is no byte count and no 32-bit limit to check.
void rustnemResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                           uint64_t* puActivityCount, uint16_t* puActivityType,
                           char** ppcActivityName, char** ppcColumnMetaData) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "rustnemResultMetaData uRowsHandle=", uRowsHandle);
  const std::shared_ptr<const activeRow> pRow = pinRows(uRowsHandle);
  if (!pRow) {
    setError(ppcError, notValidRows(uLog, "rustnemResultMetaData", uRowsHandle));
    return;
  }
  const activeRow& row = *pRow;
  writeActivity(uLog, "rustnemResultMetaData", uRowsHandle, row, puActivityCount, puActivityType, ppcActivityName);
  auto columns = row.m_rows.ColumnTypes();
  if (!columns) {
    setError(ppcError, reported(row, columns.err()));
    return;
  }
  auto sJSON = metadataJSON(*columns);
  if (!sJSON) {
    // This error comes from building the JSON and not from the result, so it is not passed through
    // reported().
    setError(ppcError, sJSON.err());
    return;
  }
  if (ppcColumnMetaData != nullptr) *ppcColumnMetaData = copyToCString(*sJSON);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_METADATA);
}

// The flag goes out as a 32-bit 1 or 0. With a handle that is not valid *pnPOSIXlt keeps its old
// content.
void nemResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "nemResultPOSIXlt uRowsHandle=", uRowsHandle);
  const std::shared_ptr<const activeRow> pRow = pinRows(uRowsHandle);
  if (!pRow) {
    setError(ppcError, notValidRows(uLog, "nemResultPOSIXlt", uRowsHandle));
    return;
  }
  const activeRow& row = *pRow;
  const bool bPOSIXlt = row.m_kelvorinRows->ResultPOSIXlt();
  if (hasDebug(uLog)) debugLog(formatV("nemResultPOSIXlt uRowsHandle=%v POSIXlt=%v", uRowsHandle, bPOSIXlt));
  if (pnPOSIXlt != nullptr) *pnPOSIXlt = bPOSIXlt ? 1 : 0;
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_METADATA);
}

// Like the other wrappers of this family: read the inputs, call the nem function with a local
// error pointer, then turn that text into the pair.
void rnemResultPOSIXlt(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                       uint64_t* puErrorPtr, int32_t* pnPOSIXlt) try {
  enterLibrary();
  std::uint64_t uLog = inputValue(puLog);
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(uLog, "rnemResultPOSIXlt uRowsHandle=", uRowsHandle);
  char* pcError = nullptr;
  nemResultPOSIXlt(uLog, uRowsHandle, &pcError, pnPOSIXlt);
  marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_METADATA);
}

// ---- Rows ---------------------------------------------------------------------------------------

void rnemFetchRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                   uint64_t* puErrorPtr, int64_t* pnRowCount, void* pcDesiredRowCount,
                   int64_t* pnColumnValuesByteCount, void** ppcColumnValues) try {
  enterLibrary();
  const std::uint64_t uLog = inputValue(puLog);
  const std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  // The count arrives as eight raw bytes. They are copied into a local array first because a void
  // pointer promises no alignment for a 64-bit read. A null pointer leaves the count at 0, which
  // ends the call below.
  std::int64_t nDesired = 0;
  if (pcDesiredRowCount != nullptr) {
    std::uint8_t ab[8];
    std::memcpy(ab, pcDesiredRowCount, 8);
    nDesired = static_cast<std::int64_t>(kelvorinsql::getLong(ab));
  }
  KV_BRIDGE_TRACE_ENTER_LEAVE(uLog, ("rnemFetchRows uRowsHandle=", uRowsHandle),
                              ("rnemFetchRows uRowsHandle=", uRowsHandle, " nRowCount=", nDesired));
  // A request for no rows stops before the handle is looked up, whereas jsnemFetchRow checks the
  // handle and the connection first.
  if (nDesired == 0) return;
  // Set ahead of time so that an error or an empty batch leaves null in the output and not an old
  // address that the host might free again.
  if (ppcColumnValues != nullptr) *ppcColumnValues = nullptr;
  // From here on the normal exits go through finish, so the error pair is written on success and
  // failure alike. An empty err leaves pcError null.
  auto finish = [&](const Error& err) {
    char* pcError = nullptr;
    if (err) setError(&pcError, err);
    marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
  };
  const std::shared_ptr<const activeRow> pRow = pinRows(uRowsHandle);
  if (!pRow) return finish(notValidRows(uLog, "rnemFetchRows", uRowsHandle));
  const activeRow& row = *pRow;
  Error errClosed;
  // Both halves are needed: a closed result without an error simply ran out, and goes on to
  // fetchBatch to be reported as zero rows.
  if (closedResult(row, errClosed) && errClosed) return finish(errClosed);
  FetchScratch& s = scratch();
  std::int64_t nRows = 0;
  // This family gets its records in little-endian order; nemFetchRow and jsnemFetchRow pass false.
  Error err = fetchBatch(row, nDesired, true, hasDebug(uLog), s, nRows);
  if (!err) {
    if (!s.aby.empty()) {
      if (ppcColumnValues != nullptr) *ppcColumnValues = copyToCBuffer(s.aby.bytes());
      if (hasDebug(uLog)) debugLogHexDump(formatV("rnemFetchRows uRowsHandle=%v rows=%v bytes=%v", uRowsHandle, nRows, s.aby.size()), s.aby.bytes());
    }
    // At the end of data the host sees 0 bytes, 0 rows and a null pointer. The count has 64 bits,
    // so a batch needs no INT32_MAX test.
    if (pnColumnValuesByteCount != nullptr) *pnColumnValuesByteCount = static_cast<std::int64_t>(s.aby.size());
    if (pnRowCount != nullptr) *pnRowCount = nRows;
  }
  // Done on failure too, so a large batch that broke off does not stay allocated. The host's copy
  // was made above.
  s.release();
  finish(err);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_ROW);
}

// Tries to write the record directly into the host's buffer, and falls back to the scratch buffer
// and a copy when the fields are absent, have no bound or cannot be written.
void nemFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                 int32_t* pnColumnValuesByteCount, void** ppcColumnValues) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "nemFetchRow uRowsHandle=", uRowsHandle);
  std::shared_ptr<const activeRow> pRow;
  CurrentRow current;
  if (!nextRow(uLog, "nemFetchRow", uRowsHandle, ppcError, ppcColumnValues, pRow, current)) return;
  FetchScratch& s = scratch();
  // The short path: the record written straight into the buffer the host gets.
  if (current.bFields) {
    // A bound of 0 means the short path cannot be used for this row. Otherwise it is the room
    // reserved before the real length n is known.
    if (const std::size_t nBound = s.encoder.fieldRowBound(current.fields)) {
      // p must end up in one place: with the host through *ppcColumnValues, or back through
      // releaseCBuffer, both when the host gave no output and when the short path gives up.
      auto* p = static_cast<std::uint8_t*>(takeRowBuffer(nBound));
      const std::size_t n = s.encoder.writeFieldRow(p, current.fields, false);
      // n is 0 when the writer could not finish the record. A record that is too long is also sent
      // on to the general path, which makes the error text for it.
      if (n != 0 && n <= static_cast<std::size_t>(INT32_MAX)) {
        if (hasDebug(uLog)) debugLogHexDump(formatV("nemFetchRow uRowsHandle=%v bytes=%v", uRowsHandle, n), {p, n});
        if (ppcColumnValues != nullptr) {
          *ppcColumnValues = p;
        } else {
          releaseCBuffer(p);
        }
        clearError(ppcError);
        if (pnColumnValuesByteCount != nullptr) *pnColumnValuesByteCount = static_cast<std::int32_t>(n);
        return;
      }
      // A value that needs the general path (its text or error), or a record too long: below.
      releaseCBuffer(p);
    }
  }
  // The short path wrote to p alone, so aby is still empty and the record starts at its first
  // byte.
  if (Error errRow = appendRecord(s.encoder, s.aby, current, hasDebug(uLog), false)) {
    setError(ppcError, errRow);
    return;
  }
  if (hasDebug(uLog)) debugLogHexDump(formatV("nemFetchRow uRowsHandle=%v bytes=%v", uRowsHandle, s.aby.size()), s.aby.bytes());
  // Checked before the copy, as the count output has 32 bits: a record of 2147483648 bytes is
  // refused and no buffer is handed out.
  if (s.aby.size() > static_cast<std::size_t>(INT32_MAX)) {
    setError(ppcError, formatV("A row record of %v bytes exceeds the limit of %v bytes", s.aby.size(), INT32_MAX));
    s.release();
    return;
  }
  if (ppcColumnValues != nullptr) *ppcColumnValues = copyToCBuffer(s.aby.bytes());
  clearError(ppcError);
  if (pnColumnValuesByteCount != nullptr) *pnColumnValuesByteCount = static_cast<std::int32_t>(s.aby.size());
  s.release();
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_ROW);
}

// Fetches a batch, in spite of the singular name: nDesiredRowCount rows at most, or all that are
// left for -1. The checks run in a fixed order: handle, state of the connection, then the count.
void jsnemFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                   int64_t* pnColumnValuesByteCount, void** ppcColumnValues,
                   int64_t nDesiredRowCount) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemFetchRow uRowsHandle=", uRowsHandle);
  const std::shared_ptr<const activeRow> pRow = pinRows(uRowsHandle);
  if (!pRow) {
    setError(ppcError, notValidRows(uLog, "jsnemFetchRow", uRowsHandle));
    return;
  }
  const activeRow& row = *pRow;
  const int nState = ownerAsyncState(uLog, "jsnemFetchRow", row);
  if (nState == 1 || nState == 2) {
    setError(ppcError, nodeRefusal(uLog, NODE_REFUSAL_SUBMIT));
    return;
  }
  // Comes after the checks, so a request for no rows still reports a bad handle or a connection
  // that is busy.
  if (nDesiredRowCount == 0) return;
  Error err;
  // A closed result that ran to its end delivers an empty batch below.
  if (closedResult(row, err) && err) {
    setError(ppcError, err);
    return;
  }
  FetchScratch& s = scratch();
  std::int64_t nRows = 0;
  err = fetchBatch(row, nDesiredRowCount, false, hasDebug(uLog), s, nRows);
  if (err) {
    // Nothing has been handed out yet, so the rows gathered before the failure are discarded with
    // the scratch bytes.
    s.release();
    setError(ppcError, err);
    return;
  }
  if (hasDebug(uLog)) {
    debugLogHexDump(formatV("jsnemFetchRow uRowsHandle=%v desired=%v rows=%v bytes=%v", uRowsHandle,
                            nDesiredRowCount, nRows, s.aby.size()),
                    s.aby.bytes());
  }
  // A null pointer with a byte count of 0 is the end of data. A batch with rows holds at least its
  // closing tag as well, so the two cannot be confused.
  if (ppcColumnValues != nullptr) *ppcColumnValues = s.aby.empty() ? nullptr : copyToCBuffer(s.aby.bytes());
  if (pnColumnValuesByteCount != nullptr) *pnColumnValuesByteCount = static_cast<std::int64_t>(s.aby.size());
  if (!s.aby.empty()) clearError(ppcError);
  s.release();
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_ROW);
}

// Delivers one row as JSON text. pRow has to live until the text is built, since current points
// into the result.
void rustnemFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                     char** ppcColumnValues) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "rustnemFetchRow uRowsHandle=", uRowsHandle);
  std::shared_ptr<const activeRow> pRow;
  CurrentRow current;
  if (!nextRow(uLog, "rustnemFetchRow", uRowsHandle, ppcError, ppcColumnValues, pRow, current)) return;
  FetchScratch& s = scratch();
  std::string_view sRow;
  // The short path: written into the scratch bytes at once, for the one copy the host gets.
  if (std::size_t nBound; current.bFields && (nBound = s.encoder.fieldRowJSONBound(current.fields)) != 0) {
    // p lies inside aby, so the JSON is built in place and sRow just refers to it; no string is
    // filled in between.
    char* p = reinterpret_cast<char*>(s.aby.tail(nBound));
    if (const std::size_t n = s.encoder.writeFieldRowJSON(p, current.fields)) sRow = std::string_view(p, n);
  }
  // An empty sRow marks that the short path was not taken or gave up. This works because a JSON
  // text has at least one character.
  if (sRow.empty()) {
    // A row kept as fields is encoded from its fields here as well; the values serve rows without
    // them. Either way the text lands in s.s.
    Error errRow = current.bFields ? s.encoder.fieldRowJSON(s.s, current.fields) : s.encoder.rowJSON(s.s, current.aValues);
    if (errRow) {
      setError(ppcError, errRow);
      return;
    }
    sRow = s.s;
  }
  if (hasDebug(uLog)) debugLog(formatV("rustnemFetchRow uRowsHandle=%v row=%v", uRowsHandle, sRow));
  // The copy must come before release(), which may free the bytes that sRow points to.
  if (ppcColumnValues != nullptr) *ppcColumnValues = copyToCString(sRow);
  s.release();
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_ROW);
}

// ---- Next result, close -------------------------------------------------------------------------

void nemNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "nemNextResult uRowsHandle=", uRowsHandle);
  const std::shared_ptr<const activeRow> pRow = pinRows(uRowsHandle);
  if (!pRow) {
    setError(ppcError, notValidRows(uLog, "nemNextResult", uRowsHandle));
    return;
  }
  const activeRow& row = *pRow;
  // *pcAvail receives a single character with no NUL after it, and stays unwritten on an error.
  setError(ppcError, nextResult(uLog, "nemNextResult", row, uRowsHandle, pcAvail));
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_NEXT);
}

void jsnemNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemNextResult");
  const std::shared_ptr<const activeRow> pRow = pinRows(uRowsHandle);
  if (!pRow) {
    setError(ppcError, notValidRows(uLog, "jsnemNextResult", uRowsHandle));
    return;
  }
  const activeRow& row = *pRow;
  // Stepping is refused while a request is in progress, so the result stays where it is and the
  // host can ask again later.
  const int nState = ownerAsyncState(uLog, "jsnemNextResult", row);
  if (nState == 1 || nState == 2) {
    setError(ppcError, nodeRefusal(uLog, NODE_REFUSAL_SUBMIT));
    return;
  }
  setError(ppcError, nextResult(uLog, "jsnemNextResult", row, uRowsHandle, pcAvail));
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_NEXT);
}

void rnemNextResult(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                    uint64_t* puErrorPtr, char** ppcAvail) try {
  enterLibrary();
  std::uint64_t uLog = inputValue(puLog);
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(uLog, "rnemNextResult uRowsHandle=", uRowsHandle);
  char* pcError = nullptr;
  // The host passes the address of a text pointer; the pointer inside is what nemNextResult needs.
  // The Y or N then overwrites the first character of the host's own text, so there is nothing to
  // free.
  nemNextResult(uLog, uRowsHandle, &pcError, inputPointer(ppcAvail));
  marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_NEXT);
}

// Pins the result before closeRows removes the handle. A later close of the same handle fails at
// the pin and gets the error for a handle that is not valid.
void nemCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "nemCloseRows uRowsHandle=", uRowsHandle);
  const std::shared_ptr<const activeRow> pRow = pinRows(uRowsHandle);
  if (!pRow) {
    setError(ppcError, notValidRows(uLog, "nemCloseRows", uRowsHandle));
    return;
  }
  const activeRow& row = *pRow;
  setError(ppcError, closeRows(uLog, "nemCloseRows", uRowsHandle, row));
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_CLOSE_ROWS);
}

void jsnemCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemCloseRows");
  const std::shared_ptr<const activeRow> pRow = pinRows(uRowsHandle);
  if (!pRow) {
    setError(ppcError, notValidRows(uLog, "jsnemCloseRows", uRowsHandle));
    return;
  }
  const activeRow& row = *pRow;
  if (hasDebug(uLog)) {
    debugLog(formatV("jsnemCloseRows uRowsHandle=%v uConnHandle=%v", uRowsHandle, row.m_uConnHandle));
  }
  // Checked before closeRows, so a refused close leaves the handle registered and the host can
  // close the result once the request is done.
  const int nState = ownerAsyncState(uLog, "jsnemCloseRows", row);
  if (nState == 1 || nState == 2) {
    setError(ppcError, nodeRefusal(uLog, NODE_REFUSAL_CLOSE_ROWS));
    return;
  }
  setError(ppcError, closeRows(uLog, "jsnemCloseRows", uRowsHandle, row));
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_CLOSE_ROWS);
}

// Hands over to nemCloseRows, so an R host gets the same order of removal and close, and no check
// for a request in progress.
void rnemCloseRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                   uint64_t* puErrorPtr) try {
  enterLibrary();
  std::uint64_t uLog = inputValue(puLog);
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(uLog, "rnemCloseRows uRowsHandle=", uRowsHandle);
  char* pcError = nullptr;
  nemCloseRows(uLog, uRowsHandle, &pcError);
  marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_CLOSE_ROWS);
}

}  // extern "C"
