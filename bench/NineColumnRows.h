// The nine typical result columns of the row benchmarks (INTEGER, BIGINT, DECIMAL(18,2), FLOAT,
// VARCHAR(32), DATE, TIMESTAMP(6), BYTE(16), CHAR(10)) and their rows, about a tenth NULL, drawn
// from a seeded generator so that every run reads the same bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/ByteSliceUtil.h"
#include "base/ErrorUtil.h"
#include "requests/ColumnMetadata.h"
#include "transport/WireProtocol.h"
#include "values/DataType.h"

namespace kvbench {

inline constexpr std::size_t NINE_COLUMNS = 9;

// The columns as the server describes them in a data-info parcel.
inline kelvorinsql::ColumnMetadataList nineColumns() {
  using namespace kelvorinsql;
  Bytes abyInfo;
  appendShort(abyInfo, NINE_COLUMNS);
  const std::uint16_t aTypes[NINE_COLUMNS][2] = {
      {DT_INTEGER, 4}, {DT_BIGINT, 8},  {DT_DECIMAL, 0x1202}, {DT_FLOAT, 8},    {DT_VARCHAR, 32},
      {DT_DATE_INTEGER, 4}, {DT_TIMESTAMP, 26}, {DT_BYTE, 16}, {DT_CHAR, 10}};
  for (const auto& t : aTypes) {
    appendShort(abyInfo, static_cast<std::uint16_t>(t[0] + 1));
    appendShort(abyInfo, t[1]);
  }
  ColumnMetadataList aColumns;
  ColumnMetadataList aParams;
  std::vector<std::string> asNames;
  std::vector<platform::sql::ScanType> atScanTypes;
  MetadataLists out{aColumns, asNames, atScanTypes, aParams};
  DetachedErrorSource src;
  Bytes abyParcel = makeParcelEx(false, PCLDATAINFO, {ByteSpan(abyInfo)});
  if (parseDataInfo(src, out, PCLDATAINFO, abyParcel)) std::abort();
  return aColumns;
}

// The next row's bytes (null indicators, then the fields) into abyRow.
inline void nextNineColumnRow(std::mt19937_64& rng, kelvorinsql::Bytes& abyRow) {
  using namespace kelvorinsql;
  static const char* const apcNames[] = {"Modesto", "Stanislaus County", "Turlock", "Oakdale",
                                         "a name of thirty-two characters!", "Riverbank", ""};
  abyRow.assign(2, 0);  // null indicators
  for (std::size_t i = 0; i < NINE_COLUMNS; ++i) {
    bool bNull = rng() % 10 == 0;
    if (bNull) abyRow[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    std::uint64_t u = rng();
    switch (i) {
      case 0: appendInt(abyRow, bNull ? 0 : static_cast<std::uint32_t>(u % 2000000) - 1000000); break;
      case 1: appendLong(abyRow, bNull ? 0 : u); break;
      case 2: appendLong(abyRow, bNull ? 0 : u % 100000000000); break;
      case 3: {
        double d = bNull ? 0 : static_cast<double>(u % 1000000) / 64.0;
        std::uint64_t uBits;
        std::memcpy(&uBits, &d, sizeof d);
        appendLong(abyRow, uBits);
        break;
      }
      case 4: {
        std::string_view s = bNull ? "" : apcNames[u % 7];
        appendShort(abyRow, static_cast<std::uint16_t>(s.size()));
        abyRow.insert(abyRow.end(), s.begin(), s.end());
        break;
      }
      case 5: appendInt(abyRow, bNull ? 0 : 1240101 + static_cast<std::uint32_t>(u % 28)); break;
      case 6: {
        char ac[32] = {};
        if (!bNull) {
          std::snprintf(ac, sizeof ac, "2024-02-%02u 10:11:12.%06u",
                        static_cast<unsigned>(10 + u % 19), static_cast<unsigned>(u % 1000000));
        }
        abyRow.insert(abyRow.end(), ac, ac + 26);
        break;
      }
      case 7:
        for (int k = 0; k < 16; ++k) abyRow.push_back(bNull ? 0 : static_cast<std::uint8_t>(u >> (k * 4)));
        break;
      case 8: {
        char ac[16] = {};
        if (!bNull) std::snprintf(ac, sizeof ac, "CODE-%05u", static_cast<unsigned>(u % 100000));
        abyRow.insert(abyRow.end(), ac, ac + 10);
        break;
      }
    }
  }
}

}  // namespace kvbench
