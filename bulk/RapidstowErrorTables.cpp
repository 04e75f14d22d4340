// The bulk-load job's error tables: the first holds the rows the server rejected while loading,
// the second the rows that broke a unique index when the load ended. Their rows become the
// request's error texts; the job drops both tables when it is done with them.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "base/TimeUtil.h"
#include "bulk/BulkSessions.h"
#include "bulk/RapidstowManager.h"
#include "bulk/RapidstowShared.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;
using SqlValue = platform::sql::Value;
using namespace rapidstow;

namespace {

constexpr std::int64_t DATABASE_RETRYABLE_DDL = 2631;
constexpr std::int64_t DATABASE_OBJECT_DOES_NOT_EXIST = 3807;
// With five attempts and a pause only between two of them, a statement that keeps failing with the
// retryable error costs four pauses, 20 seconds in all, before its error is returned.
constexpr int DDL_ATTEMPTS = 5;
constexpr std::chrono::seconds DDL_RETRY_PAUSE{5};
// The limit holds for each column value by itself, not for a whole row, so the text of a row with
// several long columns can be much larger.
constexpr std::size_t ERROR_TABLE_2_TEXT_LIMIT = 64000;

// Pads with zeros to at least eight lowercase hex digits: 255 becomes 000000ff. The queries below
// put the result into a byte literal that is compared with a BYTE(4) value, so the number has to
// fit in 32 bits; a larger one would print more digits and make the literal longer than four
// bytes.
std::string hex8(std::uint64_t u) {
  char ac[24];
  std::snprintf(ac, sizeof ac, "%08llx", static_cast<unsigned long long>(u));
  return ac;
}

// The plain text form of a result value for the texts of the second error table.
std::string valueText(const SqlValue& v) {
  // Byte values have no case of their own here, because the caller dumps them as hex before it
  // gets to this function. A null becomes the text <nil>, so it stays distinct from an empty
  // string.
  switch (v.GetKind()) {
    case platform::sql::Kind::Null: return "<nil>";
    case platform::sql::Kind::Int64: return formatV("%v", *v.Int64If());
    case platform::sql::Kind::Int32: return formatV("%v", *v.Int32If());
    case platform::sql::Kind::Int16: return formatV("%v", *v.Int16If());
    case platform::sql::Kind::Int8: return formatV("%v", *v.Int8If());
    case platform::sql::Kind::Double: return formatV("%v", *v.DoubleIf());
    case platform::sql::Kind::Bool: return formatV("%v", *v.BoolIf());
    case platform::sql::Kind::Text: return *v.TextIf();
    case platform::sql::Kind::Time: {
      const platform::sql::Time& t = *v.TimeIf();
      // The offset is added to the time point first and the sum is then broken down as UTC, which
      // gives the value's own wall-clock time whatever time zone the process runs in. A time point
      // of 10:00:00 with an offset of 3600 seconds prints as 11:00:00. Fractions of a second are
      // rounded down, and the offset itself does not appear in the text.
      const std::time_t tt = std::chrono::system_clock::to_time_t(
          std::chrono::floor<std::chrono::seconds>(t.tp + std::chrono::seconds(t.nOffsetSeconds)));
      std::tm tm{};
      gmtime_r(&tt, &tm);
      char ac[40];
      std::strftime(ac, sizeof ac, "%Y-%m-%d %H:%M:%S", &tm);
      return ac;
    }
    // A kind not listed above prints through KelvorinValue when it holds one; otherwise only its
    // type name appears, so the error text still shows that the column had a value.
    default:
      if (const KelvorinValue* p = v.CustomIf<KelvorinValue>()) return p->String();
      return std::string(v.TypeName());
  }
}

}  // namespace

// Runs one DDL statement on the given session and repeats it only for the retryable error; success
// or a different error ends the loop at once. An object that does not exist counts as success,
// which lets a caller drop a table that was never created or is already gone.
Error rapidstowManagerBase::executeCreateOrDrop(kelvorinConnection& con, std::string_view sDDL,
                                                const platform::Context& ctx) {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog(formatV("> enter RapidstowManager.executeCreateOrDrop ddl=%v", sDDL));
  Error err;
  for (int nAttempt = 1; nAttempt <= DDL_ATTEMPTS; ++nAttempt) {
    err = exec(con, ctx, sDDL);
    if (!err || con.getErrorCode(err) != DATABASE_RETRYABLE_DDL) break;
    // The last failure is returned at once: a pause after it would only delay the caller.
    if (nAttempt == DDL_ATTEMPTS) break;
    if (m_appCon->hasDebugLog()) {
      debugLog(formatV("RapidstowManager.retryExecuteCreateOrDrop ddl=%v is ignoring retryable error %v. Now "
                       "sleeping for 5 seconds to allow error condition to clear...",
                       sDDL, DATABASE_RETRYABLE_DDL));
    }
    threadSleep(m_appCon->hasTimingLog(), DDL_RETRY_PAUSE);
  }
  // Tested after the loop, on the outcome of the last attempt, so a missing object is also
  // accepted when an earlier attempt met the retryable error.
  const bool bIgnored = err && con.getErrorCode(err) == DATABASE_OBJECT_DOES_NOT_EXIST;
  if (bTrace) {
    traceLog(formatV("< leave RapidstowManager.executeCreateOrDrop ddl=%v%v", sDDL,
                     bIgnored ? formatV(" ignoring error %v", err) : std::string()));
  }
  return bIgnored ? Error() : err;
}

// Drops the first table, then the second, on the control session. On failure psLeft, which may be
// null, receives the names of the tables that may still exist; on success it is not written. A
// table that is already missing counts as dropped, so the call can be repeated.
Error rapidstowManagerBase::dropRapidstowErrorTables(const platform::Context& ctx, std::string* psLeft) {
  auto left = [&](std::string s) {
    if (psLeft != nullptr) *psLeft = std::move(s);
  };
  auto pControl = control();
  if (!pControl) {
    left(m_sTableNameErr1 + " and " + m_sTableNameErr2);
    return pControl.err();
  }
  kelvorinConnection& ctl = **pControl;
  // After this failure the second drop is not tried, hence both names are reported as left.
  if (Error err = executeCreateOrDrop(ctl, "DROP TABLE " + m_sTableNameErr1, ctx)) {
    left(m_sTableNameErr1 + " and " + m_sTableNameErr2);
    return err;
  }
  Error err = executeCreateOrDrop(ctl, "DROP TABLE " + m_sTableNameErr2, ctx);
  if (err) left(m_sTableNameErr2);
  return err;
}

// Polls the first error table until it shows the expected number of rows from uFirstRowNumber on.
// An expected count of 0 matches the starting value of uActual, so it returns without a query. Any
// other count, too high as well as too low, leads to another attempt until m_uErrorQueryCount is
// used up, and then error 517 reports the last count seen.
Error rapidstowManagerBase::verifyRapidstowErrorTable1RowCount(std::uint64_t uExpected,
                                                               std::uint64_t uFirstRowNumber,
                                                               const platform::Context& ctx) {
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) {
    traceLog(formatV("> enter RapidstowManager.verifyRapidstowErrorTable1RowCount m_sTableNameErr1=%v "
                     "uExpectedRowCount=%v uFirstRowNumber=%v",
                     m_sTableNameErr1, uExpected, uFirstRowNumber));
  }
  // The row number is read from the last four bytes of DataParcel: for a parcel of 20 bytes the
  // substring starts at 17. The filter leaves out rows numbered below uFirstRowNumber. The cast to
  // BIGINT makes the count arrive as the 64-bit integer that the check below insists on.
  const std::string sQuery = std::string(VALUES_OFF) + "LOCKING " + m_sTableNameErr1 + " FOR ACCESS " +
                             "SELECT CAST(COUNT(*) AS BIGINT) FROM " + m_sTableNameErr1 +
                             " WHERE CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= '" +
                             hex8(uFirstRowNumber) + "'xb";
  std::uint64_t uActual = 0;
  Error err;
  for (std::uint32_t uAttempt = 1; uActual != uExpected; ++uAttempt) {
    if (uAttempt > m_appRows->m_uErrorQueryCount) {
      err = m_kelvCon->makeDriverError(
          Error(), 517,
          formatV("Expected row count %v but obtained row count %v from Rapidstow error table %v", uExpected, uActual,
                  m_sTableNameErr1));
      break;
    }
    // The pause comes before each repeat and not after the last query: with m_uErrorQueryCount at
    // 3 there are three queries and two pauses.
    if (uAttempt > 1) {
      threadSleep(m_appCon->hasTimingLog(), std::chrono::milliseconds(m_appRows->m_uErrorQueryInterval));
    }
    if (m_appCon->hasDebugLog()) {
      debugLog(formatV("RapidstowManager.verifyRapidstowErrorTable1RowCount m_sTableNameErr1=%v uAttempt=%v",
                       m_sTableNameErr1, uAttempt));
    }
    auto reply = queryAll(*m_kelvCon, ctx, sQuery);
    if (!reply) {
      err = reply.err();
      break;
    }
    for (const auto& aRow : reply->aaRows) {
      const std::int64_t* pn = aRow.empty() ? nullptr : aRow[0].Int64If();
      if (pn == nullptr) {
        err = internalFailure("the error table's row count is not a 64-bit integer");
        break;
      }
      uActual = static_cast<std::uint64_t>(*pn);
    }
    // The break inside the row loop leaves only that loop; this one ends the polling.
    if (err) break;
  }
  if (bTrace) {
    traceLog(formatV("< leave RapidstowManager.verifyRapidstowErrorTable1RowCount m_sTableNameErr1=%v "
                     "uExpectedRowCount=%v uActualRowCount=%v",
                     m_sTableNameErr1, uExpected, uActual));
  }
  return err;
}

// Turns the rejected rows from uFirstRowNumber on into error texts, in row order, and stores them
// under the request's native SQL. A returned error means only that the table could not be read or
// understood; the rejected rows themselves are reported through the map. In the batch form
// uRowsSent must not exceed uRowsToSend, as the difference is unsigned.
Error rapidstowManagerBase::selectRapidstowErrorTable1Rows(std::uint64_t uRowsToSend, std::uint64_t uRowsSent,
                                                           std::uint64_t uFirstRowNumber,
                                                           const platform::Context& ctx) {
  const std::string sQuery =
      std::string(VALUES_OFF) + "LOCKING " + m_sTableNameErr1 + " FOR ACCESS" + " SELECT ErrorCode" +
      ", ErrorFieldName" + ", CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) AS RowNumber" +
      " FROM " + m_sTableNameErr1 + " WHERE RowNumber >= '" + hex8(uFirstRowNumber) + "'xb" + " ORDER BY RowNumber";
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog("> enter RapidstowManager.selectRapidstowErrorTable1Rows sQuery=" + sQuery);
  auto reply = queryAll(*m_kelvCon, ctx, sQuery);
  if (!reply) return reply.err();
  std::vector<std::string> asErrors;
  for (const auto& aRow : reply->aaRows) {
    // A row without exactly three columns leaves all three pointers null. The null pnCode then
    // ends the condition below before aRow[1] is touched, so a short row is refused and not read
    // out of bounds. A null field name is accepted.
    const std::int32_t* pnCode = aRow.size() == 3 ? aRow[0].Int32If() : nullptr;
    const std::string* psField = aRow.size() == 3 ? aRow[1].TextIf() : nullptr;
    const platform::sql::Bytes* pabyRow = aRow.size() == 3 ? aRow[2].BytesIf() : nullptr;
    if (pnCode == nullptr || (psField == nullptr && !aRow[1].IsNull()) || pabyRow == nullptr ||
        pabyRow->size() != 4) {
      return internalFailure("a row of the first Rapidstow error table has an unexpected shape");
    }
    // The four bytes are big-endian: 00 00 01 02 gives row 258.
    const std::uint32_t uRow = (std::uint32_t{(*pabyRow)[0]} << 24) | (std::uint32_t{(*pabyRow)[1]} << 16) |
                               (std::uint32_t{(*pabyRow)[2]} << 8) | std::uint32_t{(*pabyRow)[3]};
    // The first two characters of the field name are cut off; a null or shorter name gives an
    // empty one.
    std::string sField = psField != nullptr && psField->size() >= 2 ? psField->substr(2) : std::string();
    const std::string sPlace = m_sTableName + "." + quoteSQLName(sField);
    const std::uint16_t uCode = static_cast<std::uint16_t>(*pnCode);
    // The batched row counts from 1 within the batch: with uFirstRowNumber 101, table row 103 is
    // reported as batched row 3.
    std::string sMessage =
        m_bBatchInsert
            ? formatV("Rapidstow failed to insert %v of %v batched rows. Batched row %v failed to insert because "
                      "of Kelvorin Database error %v in %v",
                      uRowsToSend - uRowsSent, uRowsToSend, static_cast<std::int64_t>(uRow) -
                      static_cast<std::int64_t>(uFirstRowNumber) + 1, uCode, sPlace)
            : formatV("Rapidstow failed to insert row because of Kelvorin Database error %v in %v", uCode, sPlace);
    asErrors.push_back(m_kelvCon->formatDatabaseError(Error(), uCode, sMessage).Text());
  }
  if (bTrace) {
    traceLog(formatV("< leave RapidstowManager.selectRapidstowErrorTable1Rows count=%v", asErrors.size()));
  }
  // Replaces whatever was stored for this request, with an empty list if no row was found. The
  // early returns above leave the former entry as it was.
  m_appCon->m_mapRequestToErrors[m_appRows->m_sNativeSQL] = std::move(asErrors);
  return {};
}

// Counts the rows first and reads them only if there are some, making one error 519 text per row
// with all its columns. Violations do not make the call fail: it returns no error, and the caller
// finds them in the map.
Error rapidstowManagerBase::selectRapidstowErrorTable2(const platform::Context& ctx) {
  auto pControl = control();
  if (!pControl) return pControl.err();
  kelvorinConnection& ctl = **pControl;
  const bool bTrace = m_appCon->hasTraceLog();
  if (bTrace) traceLog("> enter RapidstowManager.selectRapidstowErrorTable2 m_sTableNameErr2=" + m_sTableNameErr2);
  auto count = queryAll(ctl, ctx,
                        std::string(VALUES_OFF) + "LOCKING " + m_sTableNameErr2 +
                            " FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM " + m_sTableNameErr2);
  if (!count) return count.err();
  // The start value of -1 keeps a reply without rows from passing for a count of zero.
  std::int64_t nCount = -1;
  for (const auto& aRow : count->aaRows) {
    const std::int64_t* pn = aRow.empty() ? nullptr : aRow[0].Int64If();
    if (pn == nullptr) return internalFailure("the error table's row count is not a 64-bit integer");
    nCount = *pn;
  }
  // Returning here leaves the map alone, so texts stored earlier for the same request, such as
  // those from the first error table, survive.
  if (nCount == 0) return {};
  auto reply = queryAll(ctl, ctx,
                        std::string(VALUES_OFF) + "LOCKING " + m_sTableNameErr2 + " FOR ACCESS SELECT * FROM " +
                            m_sTableNameErr2);
  if (!reply) return reply.err();
  std::vector<std::string> asErrors;
  std::size_t nRow = 0;
  for (const auto& aRow : reply->aaRows) {
    std::string sData;
    bool bAfterBytes = false;
    for (std::size_t j = 0; j < aRow.size() && j < reply->asColumns.size(); ++j) {
      // Each column starts on a new line, except after a byte column, whose hex dump is followed
      // directly by the next name.
      if (!bAfterBytes) sData += '\n';
      const std::string& sName = reply->asColumns[j];
      if (const platform::sql::Bytes* pab = aRow[j].BytesIf()) {
        const std::size_t nDump = std::min(pab->size(), ERROR_TABLE_2_TEXT_LIMIT);
        sData += sName + formatV(": byte array length=%v bytes, dump length=%v bytes\n", pab->size(), nDump);
        sData += hexDump(std::span<const std::uint8_t>(pab->data(), nDump));
        bAfterBytes = true;
        continue;
      }
      bAfterBytes = false;
      std::string sText = valueText(aRow[j]);
      sData += sName + "=";
      // A text of 70000 is cut to its first 64000, followed by a note giving both lengths.
      if (sText.size() > ERROR_TABLE_2_TEXT_LIMIT && !aRow[j].IsNull()) {
        sData += std::string_view(sText).substr(0, ERROR_TABLE_2_TEXT_LIMIT);
        sData += formatV(" (only showing string length %v of %v)", ERROR_TABLE_2_TEXT_LIMIT, sText.size());
      } else {
        sData += sText;
      }
    }
    asErrors.push_back(
        ctl.makeDriverError(Error(), 519,
                            formatV("A row count of %v was found in Rapidstow table %v. A row count of 0 was "
                                    "expected. Row %v has Unique Primary Index violation for data: %v",
                                    nCount, m_sTableNameErr2, ++nRow, sData))
            .Text());
  }
  if (bTrace) traceLog(formatV("< leave RapidstowManager.selectRapidstowErrorTable2 count=%v", asErrors.size()));
  // Overwrites the entry for this request, including texts that selectRapidstowErrorTable1Rows
  // stored under the same key.
  m_appCon->m_mapRequestToErrors[m_appRows->m_sNativeSQL] = std::move(asErrors);
  return {};
}

}  // namespace kelvorinsql
