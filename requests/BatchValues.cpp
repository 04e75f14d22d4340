// The rows of a batch, or of one segment of a CSV file, as wire values of one type per column:
// the server takes all rows of a request with a single description of the parameters, so a
// column whose rows disagree is widened where the types allow it (NULLs take the column's type,
// long texts and byte strings turn the whole column into deferred LOBs) and refused otherwise.
// The rows are rewritten in place; nothing is copied that does not change.
#include <algorithm>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "core/KelvorinConnection.h"
#include "requests/BindValues.h"
#include "requests/KelvorinRows.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;
using platform::sql::Kind;
using platform::sql::List;
using platform::sql::NamedValue;
using platform::sql::Value;

namespace {

constexpr std::int64_t ERROR_EMPTY_BATCH = 500;
constexpr std::int64_t ERROR_BATCH_ROW_LENGTH = 501;
constexpr std::int64_t ERROR_BATCH_TYPE = 502;

const escParamDataTypeMetadata& declaredFor(const std::map<int, escParamDataTypeMetadata>& map,
                                            std::size_t iColumn) {
  static const escParamDataTypeMetadata s_none;
  auto it = map.find(static_cast<int>(iColumn + 1));
  return it != map.end() ? it->second : s_none;
}

// The wire value at column c of a converted row.
KelvorinValue& cell(Value& row, std::size_t iColumn) {
  return *(*row.ListIf())[iColumn].CustomIf<KelvorinValue>();
}

std::uint64_t lengthOf(const KelvorinValue& kv) {
  return kv.m_bPresent ? kv.m_abyValue.size() : kv.m_uByteCount;
}

bool widenedToColumnWidth(std::uint16_t uCode) {
  return uCode == DT_CHAR || uCode == DT_BYTE || isTimeOrIntervalText(uCode);
}

// The column's rows before row r no longer agree with v, a value of another type: NULLs take
// v's type and values of v's base type become deferred LOBs when v is one. True when the walk
// reached row 1 (the column's metadata then starts again from v); false at the first earlier
// value that cannot follow.
bool walkBack(kelvorinConnection& c, std::string_view sCaller, List& aRows, std::size_t r,
              std::size_t iColumn, const KelvorinValue& v) {
  const bool bDebug = c.hasDebugLog();
  for (std::size_t j = r; j-- > 0;) {
    KelvorinValue& e = cell(aRows[j], iColumn);
    if (!e.m_bPresent) {
      const std::uint64_t uByteCount = v.m_bPresent ? v.m_abyValue.size() : v.m_uByteCount;
      if (bDebug) {
        debugLog(formatV("%v: Updating null value: row=%v col=%v new uCookedDataType=%v "
                         "old uCookedDataType=%v new uByteCount %v new uScale %v",
                         sCaller, j, iColumn + 1, v.m_uCookedDataType, e.m_uCookedDataType,
                         uByteCount, v.Scale()));
      }
      e = newKelvorinBoundNull(v.m_uCookedDataType, 0, 0, v.Scale(), uByteCount);
      continue;
    }
    if (isDeferredLobType(v.m_uCookedDataType) && !isDeferredLobType(e.m_uCookedDataType) &&
        deferredLobTypeOf(e.m_uCookedDataType) == v.m_uCookedDataType) {
      if (bDebug) {
        debugLog(formatV("%v: Updating data type: row=%v col=%v new uCookedDataType=%v "
                         "old uCookedDataType=%v new uByteCount %v new uScale %v",
                         sCaller, j, iColumn + 1, v.m_uCookedDataType, e.m_uCookedDataType,
                         e.m_abyValue.size(), v.Scale()));
      }
      e = makeDeferredLob(c, v.m_uCookedDataType, e.m_abyValue);
      continue;
    }
    return false;
  }
  return true;
}

// A value of a base type in a column whose previous row already went to the server as a
// deferred LOB follows it: its bytes are registered too, or it becomes a NULL of the LOB type.
void followDeferredColumn(kelvorinConnection& c, KelvorinValue& v, std::uint16_t uDeferred) {
  if (v.m_bPresent) {
    v = makeDeferredLob(c, uDeferred, v.m_abyValue);
  } else {
    v = newKelvorinBoundNull(uDeferred, 0, 0, 0, 0);
  }
}

}  // namespace

Result<std::vector<bindMetadata>> KelvorinRows::validateBatchValues(std::vector<NamedValue>& aArgs) {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "validateBatchValues ", String());
  const bool bDebug = c.hasDebugLog();
  // The converted rows replace the host rows in place, so the caller reads them from aArgs[0]
  // whatever happens below.
  aArgs.front().sName.clear();
  aArgs.front().nOrdinal = 1;
  List* pRows = aArgs.front().value.ListIf();
  if (pRows == nullptr) return internalFailure("the batch is not a list of rows");
  List& aRows = *pRows;
  if (aRows.empty()) return c.makeDriverError(Error(), ERROR_EMPTY_BATCH, "Empty batch contains no rows");
  const List* pFirst = aRows.front().ListIf();
  if (pFirst == nullptr) return internalFailure("a row of the batch is not a list of values");
  const std::size_t n = pFirst->size();
  std::vector<bindMetadata> aMetadata(n);
  if (n > MAX_BIND_VALUES) {
    return c.makeDriverError(Error(), 0, formatV("Too many bound parameter values: %v", n));
  }

  for (std::size_t r = 0; r < aRows.size(); ++r) {
    List* pRow = aRows[r].ListIf();
    if (pRow == nullptr) return internalFailure("a row of the batch is not a list of values");
    List& aRow = *pRow;
    if (aRow.size() != n) {
      return c.makeDriverError(
          Error(), ERROR_BATCH_ROW_LENGTH,
          formatV("Batch row 1 bound parameter count %v differs from batch row %v bound parameter "
                  "count %v",
                  n, r + 1, aRow.size()));
    }
    for (const auto& [nParam, declared] : m_mapParameterDataTypes) {
      if (Error err = checkTypedParameterNumber(c, nParam, aRow.size())) return err;
      const std::size_t k = static_cast<std::size_t>(nParam) - 1;
      Value& hv = aRow[k];
      if (Error err = validateMappedValue(nParam, declared.m_uCookedDataType, hv)) return err;
      KelvorinValue kv = convertMappedValue(declared, aMetadata[k], hv);
      hv.SetCustom<KelvorinValue>(std::move(kv));
    }
    for (std::size_t iCol = 0; iCol < n; ++iCol) {
      Value& hv = aRow[iCol];
      bindMetadata& bm = aMetadata[iCol];
      if (bDebug) {
        debugLog(formatV("validateBatchValues: iParam=%v TypeOf=%v", iCol,
                         hv.IsNull() ? std::string("nil") : std::string(hv.TypeName())));
      }
      KelvorinValue kv;
      if (!hv.IsNull()) {
        auto converted = convertHostValue(hv, iCol);
        if (!converted) return converted.err();
        kv = std::move(converted.value());
      } else if (r == 0) {
        kv = newKelvorinBoundNull(DT_VARCHAR, 0, 0, 0, 0);
      } else {
        kv = newKelvorinBoundNull(bm.m_uCookedDataType, bm.m_uPrecision, 0, bm.m_uScale,
                                  bm.m_uByteCount);
      }
      KelvorinValue& v = hv.SetCustom<KelvorinValue>(std::move(kv));

      // Deferred-LOB promotion: a long value, or any value of a column that went LOB already.
      const std::uint16_t uDeferred = deferredLobTypeOf(v.m_uCookedDataType);
      if (uDeferred != v.m_uCookedDataType && !promoteToDeferredLob(c, v) && r != 0 &&
          cell(aRows[r - 1], iCol).m_uCookedDataType == uDeferred) {
        if (bDebug) {
          debugLog(formatV("validateBatchValues: Updating data type %v to %v: row=%v col=%v new "
                           "uCookedDataType=%v old uCookedDataType=%v new uByteCount %v",
                           v.m_uCookedDataType, uDeferred, r, iCol + 1, v.m_uCookedDataType,
                           cell(aRows[r - 1], iCol).m_uCookedDataType, lengthOf(v)));
        }
        followDeferredColumn(c, v, uDeferred);
      }

      if (r != 0 && v.m_uCookedDataType != bm.m_uCookedDataType) {
        if (!walkBack(c, "validateBatchValues", aRows, r, iCol, v)) {
          return c.makeDriverError(
              Error(), ERROR_BATCH_TYPE,
              formatV("Batch row %v bound parameter %v type %v (%v) differs from batch row 1 type "
                      "%v (%v)",
                      r + 1, iCol + 1, dataTypeInfo(v.m_uCookedDataType).sName, v.m_uCookedDataType,
                      dataTypeInfo(bm.m_uCookedDataType).sName, bm.m_uCookedDataType));
        }
        bm = bindMetadata();
      }
      if (Error err = validateKelvorinValue(v, iCol)) return err;
      setBindMetadata(bm, declaredFor(m_mapParameterDataTypes, iCol), v);
    }
  }

  // Values narrower than their column are widened to it; only some types have a width to match.
  for (std::size_t iCol = 0; iCol < n; ++iCol) {
    const bindMetadata& m = aMetadata[iCol];
    const bool bDecimal = m.m_uCookedDataType == DT_DECIMAL;
    if (!bDecimal && !widenedToColumnWidth(m.m_uCookedDataType)) continue;
    for (std::size_t r = 0; r < aRows.size(); ++r) {
      KelvorinValue& v = cell(aRows[r], iCol);
      if (bDecimal && v.m_bPresent && v.Scale() < m.m_uScale) {
        v.adjustDecimalScale(m.m_uPrecision, m.m_uScale);
        if (v.m_err) {
          return c.makeDriverError(
              v.m_err, 0,
              formatV("Batch row %v bound parameter %v is an invalid value", r + 1, iCol + 1));
        }
      } else if (lengthOf(v) < m.m_uByteCount) {
        v = v.adjustByteLength(m.m_uByteCount, bDecimal ? m.m_uPrecision : 0);
      }
    }
  }
  return aMetadata;
}

Result<std::vector<bindMetadata>> KelvorinRows::validateImportedFileValues(
    std::vector<NamedValue>& aArgs) {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "validateImportedFileValues ", String());
  const bool bDebug = c.hasDebugLog();
  List* pRows = aArgs.empty() ? nullptr : aArgs.front().value.ListIf();
  if (pRows == nullptr || pRows->empty() || pRows->front().ListIf() == nullptr) {
    return internalFailure("a CSV segment without rows");
  }
  List& aRows = *pRows;
  const std::size_t n = aRows.front().ListIf()->size();
  std::vector<bindMetadata> aMetadata(n);
  if (n > MAX_BIND_VALUES) {
    return c.makeDriverError(Error(), 0, formatV("Too many bound parameter values: %v", n));
  }
  for (std::size_t r = 0; r < aRows.size(); ++r) {
    List* pRow = aRows[r].ListIf();
    // The reader makes every record as long as the first; anything else is a fault of ours.
    if (pRow == nullptr || pRow->size() != n) {
      return internalFailure("a CSV record of another length than the first");
    }
    for (std::size_t iCol = 0; iCol < n; ++iCol) {
      KelvorinValue* p = (*pRow)[iCol].CustomIf<KelvorinValue>();
      if (p == nullptr) return internalFailure("a CSV field that is not a wire value");
      KelvorinValue& v = *p;
      bindMetadata& bm = aMetadata[iCol];
      const std::uint16_t uOld = v.m_uCookedDataType;
      if (promoteToDeferredLob(c, v)) {
        if (bDebug) {
          debugLog(formatV("validateImportedFileValues: Updating data type: row=%v col=%v new "
                           "uCookedDataType=%v old uCookedDataType=%v",
                           r + 1, iCol + 1, v.m_uCookedDataType, uOld));
        }
      } else if (r != 0 && v.m_uCookedDataType == DT_VARCHAR &&
                 cell(aRows[r - 1], iCol).m_uCookedDataType == DT_CLOB_DEFERRED) {
        if (bDebug) {
          debugLog(formatV("validateImportedFileValues: Updating data type %v to %v: row=%v col=%v "
                           "new uCookedDataType=%v old uCookedDataType=%v new uByteCount %v",
                           uOld, DT_CLOB_DEFERRED, r, iCol + 1, uOld, DT_CLOB_DEFERRED, lengthOf(v)));
        }
        followDeferredColumn(c, v, DT_CLOB_DEFERRED);
      }
      if (r != 0 && v.m_uCookedDataType != bm.m_uCookedDataType) {
        // VARCHAR and CLOB values alone always unify; a walk that stops is a fault of ours.
        if (!walkBack(c, "validateImportedFileValues", aRows, r, iCol, v)) {
          return internalFailure("a CSV field of a type other than VARCHAR");
        }
        bm = bindMetadata();
      }
      setBindMetadata(bm, declaredFor(m_mapParameterDataTypes, iCol), v);
      if (bDebug) {
        debugLog(formatV("validateImportedFileValues: iBindRow=%v iParam=%v uCookedDataType=%v", r,
                         iCol, v.m_uCookedDataType));
      }
    }
  }
  return aMetadata;
}

}  // namespace kelvorinsql
