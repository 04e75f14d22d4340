/*
 * Carries the column descriptions of one result to another request as bound values, and rebuilds
 * them there. makeExportMetadata splits the columns into three parallel lists (raw types, byte
 * counts, scales), where index i of each list describes column i. applyExportMetadata takes such
 * values, sets aside a CSV writer bound beside them, checks the rest and refills the column lists
 * of the rows object. Only those three properties travel; the cooked type, type name and scan type
 * are derived again from the raw type on arrival.
 */
#include "requests/ExportMetadata.h"

#include <memory>

#include "base/StringUtil.h"
#include "requests/FileImporterCSV.h"
#include "core/KelvorinConnection.h"
#include "requests/ColumnMetadata.h"
#include "requests/KelvorinRows.h"
#include "values/DataType.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {

using platform::Error;
using platform::sql::NamedValue;
using platform::sql::Value;

namespace {

// One code for each check in applyExportMetadata, in the order the checks run; the first check
// that fails decides the error.
constexpr std::int64_t ERROR_BATCHED_METADATA = 536;
constexpr std::int64_t ERROR_METADATA_COUNT = 537;
constexpr std::int64_t ERROR_METADATA_TYPE = 538;
constexpr std::int64_t ERROR_METADATA_LENGTHS = 539;

// Widening each element makes bytes print as numbers rather than characters: the bytes 1, 2, 3
// give "[1 2 3]", and an empty list gives "[]".
template <class T>
std::string listText(const std::vector<T>& a) {
  std::string s = "[";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i != 0) s += ' ';
    s += std::to_string(static_cast<std::uint64_t>(a[i]));
  }
  return s + "]";
}

// A value's plain text form, as an error text shows it.
std::string valueText(const Value& v) {
  if (const KelvorinValue* p = v.CustomIf<KelvorinValue>()) return p->String();
  if (const std::string* p = v.TextIf()) return *p;
  if (const std::int64_t* p = v.Int64If()) return std::to_string(*p);
  if (const std::int32_t* p = v.Int32If()) return std::to_string(*p);
  if (const std::int16_t* p = v.Int16If()) return std::to_string(*p);
  if (const std::int8_t* p = v.Int8If()) return std::to_string(*p);
  if (const double* p = v.DoubleIf()) return formatV("%v", *p);
  if (const bool* p = v.BoolIf()) return *p ? "true" : "false";
  if (const auto* p = v.BytesIf()) return listText(*p);
  if (const auto* p = v.CustomIf<ExportRawDataTypes>()) return listText(p->a);
  if (const auto* p = v.CustomIf<ExportByteCounts>()) return listText(p->a);
  if (v.IsNull()) return "<nil>";
  return std::string(v.TypeName());
}

}  // namespace

// The pointers are dereferenced unchecked, so no entry may be null. No columns give three values
// holding empty lists, which applyExportMetadata accepts.
std::vector<NamedValue> makeExportMetadata(const std::vector<std::shared_ptr<columnMetadata>>& aColumns) {
  ExportRawDataTypes types;
  ExportByteCounts counts;
  platform::sql::Bytes abyScales;
  types.a.reserve(aColumns.size());
  counts.a.reserve(aColumns.size());
  abyScales.reserve(aColumns.size());
  for (const auto& p : aColumns) {
    types.a.push_back(p->M_uRawDataType);
    counts.a.push_back(p->M_uByteCount);
    abyScales.push_back(p->M_uScale);
  }
  std::vector<NamedValue> aArgs;
  aArgs.push_back(NamedValue{"", 1, Value::Custom<ExportRawDataTypes>(std::move(types))});
  aArgs.push_back(NamedValue{"", 2, Value::Custom<ExportByteCounts>(std::move(counts))});
  aArgs.push_back(NamedValue{"", 3, Value::Bytes(std::move(abyScales))});
  return aArgs;
}

Error applyExportMetadata(KelvorinRows& rows, const std::vector<NamedValue>& aArgsGiven) {
  kelvorinConnection& c = rows.con();
  // A bound writer travels beside the column values and is not one of them.
  std::vector<NamedValue> aWithoutWriter;
  bool bWriter = false;
  for (const NamedValue& nv : aArgsGiven) {
    // If several writers are bound, the last one is kept, and none of them counts towards the
    // three metadata values.
    if (const auto* pWriter = nv.value.CustomIf<ExportCsvWriter>()) {
      rows.m_fileExporter = pWriter->writer;
      rows.m_nFileExporterType = FILE_TYPE_CSV;
      rows.m_sExportPathName = pWriter->sPath;
      bWriter = true;
    }
  }
  if (bWriter) {
    for (const NamedValue& nv : aArgsGiven) {
      if (nv.value.CustomIf<ExportCsvWriter>() == nullptr) aWithoutWriter.push_back(nv);
    }
  }
  // The list pointers taken below point into this vector, so it has to outlive the loop that fills
  // the columns.
  const std::vector<NamedValue>& aArgs = bWriter ? aWithoutWriter : aArgsGiven;
  // Only the first value is tested here; a list in a later position is reported as an unexpected
  // type instead.
  if (!aArgs.empty() && aArgs.front().value.ListIf() != nullptr) {
    return c.makeDriverError(Error(), ERROR_BATCHED_METADATA,
                             "Cannot Rapidpull batched metadata parameters");
  }
  if (aArgs.size() != 3) {
    return c.makeDriverError(Error(), ERROR_METADATA_COUNT,
                             formatV("Rapidpull expected metadata parameter count 3, got %v", aArgs.size()));
  }
  const std::vector<std::uint16_t>* pauTypes = nullptr;
  const std::vector<std::uint64_t>* pauCounts = nullptr;
  const platform::sql::Bytes* pauScales = nullptr;
  Error errType;
  // Values are recognised by type, not by position or ordinal, so the three lists may come in any
  // order. When a type appears twice, the later value replaces the earlier one.
  for (std::size_t i = 0; i < aArgs.size(); ++i) {
    const Value& v = aArgs[i].value;
    if (const auto* p = v.CustomIf<ExportRawDataTypes>()) {
      pauTypes = &p->a;
    } else if (const auto* p = v.CustomIf<ExportByteCounts>()) {
      pauCounts = &p->a;
    } else if (const auto* p = v.BytesIf()) {
      pauScales = p;
    } else {
      // Every value is examined; the last unexpected one is reported.
      std::string sDescription;
      if (const KelvorinValue* pkv = v.CustomIf<KelvorinValue>()) {
        sDescription = formatV("(%v)", dataTypeInfo(pkv->m_uCookedDataType).sName);
      }
      errType = c.makeDriverError(
          Error(), ERROR_METADATA_TYPE,
          formatV("Rapidpull found unexpected metadata parameter %v type %v %v value %v", i + 1,
                  v.TypeName(), sDescription, valueText(v)));
    }
  }
  if (errType) return errType;
  const std::size_t nScales = pauScales ? pauScales->size() : 0;
  const std::size_t nTypes = pauTypes ? pauTypes->size() : 0;
  const std::size_t nCounts = pauCounts ? pauCounts->size() : 0;
  // This also catches a missing list, which counts as length 0: two raw type lists and one byte
  // count list for 2 columns give scales 0, types 2, counts 2, and fail. Past this point a null
  // pointer is possible only when the lengths are all 0, and then the loop below never
  // dereferences it.
  if (nScales != nTypes || nTypes != nCounts) {
    return c.makeDriverError(
        Error(), ERROR_METADATA_LENGTHS,
        formatV("Rapidpull expected equal lengths for metadata parameters, got len(uaScale)=%v, "
                "len(uaRawDataType)=%v, len(uaByteCount)=%v",
                nScales, nTypes, nCounts));
  }
  // The old columns are dropped only once the checks have passed, so a rejected call leaves them
  // as they were.
  rows.m_aColumnMetadata.clear();
  rows.m_asColumnNames.clear();
  rows.m_atColumnScanTypes.clear();
  const bool bKelvorinValues = c.m_params.M_bKelvorinValues;
  for (std::size_t j = 0; j < nTypes; ++j) {
    auto pm = std::make_shared<columnMetadata>();
    pm->M_uRawDataType = (*pauTypes)[j];
    pm->M_uCookedDataType = cookedDataType(pm->M_uRawDataType);
    pm->M_sTypeName = std::string(dataTypeInfo(pm->M_uCookedDataType).sName);
    pm->M_uByteCount = (*pauCounts)[j];
    pm->M_uScale = (*pauScales)[j];
    rows.m_atColumnScanTypes.push_back(outboundType(pm->M_uCookedDataType, bKelvorinValues));
    rows.m_aColumnMetadata.push_back(std::move(pm));
    // No names travel with the metadata; an empty one keeps this list the same length as the other
    // two.
    rows.m_asColumnNames.emplace_back();
  }
  return {};
}

}  // namespace kelvorinsql
