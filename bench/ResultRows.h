// The result rows of the row benchmarks: a million rows of nine typical columns (INTEGER, BIGINT,
// DECIMAL(18,2), FLOAT, VARCHAR(32), DATE, TIMESTAMP(6), BYTE(16), CHAR(10), about a tenth NULL),
// the same rows in every run. The CSV benchmark leaves the BYTE column out, since a CSV export
// refuses byte values; the other columns keep their values.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Smoke.h"
#include "base/ErrorUtil.h"
#include "requests/ColumnMetadata.h"
#include "transport/WireProtocol.h"
#include "values/KelvorinValue.h"

namespace benchrows {

using namespace kelvorinsql;

inline const std::size_t ROW_COUNT = kvbench::sized<std::size_t>(1000000, 4000);
inline constexpr std::size_t BYTE_COLUMN = 7;

// The data-info parcel that describes the columns, as the server sends it.
inline Bytes dataInfoParcel(bool bWithByteColumn) {
  const std::uint16_t aTypes[][2] = {
      {DT_INTEGER, 4},       {DT_BIGINT, 8},      {DT_DECIMAL, 0x1202}, {DT_FLOAT, 8}, {DT_VARCHAR, 32},
      {DT_DATE_INTEGER, 4},  {DT_TIMESTAMP, 26},  {DT_BYTE, 16},        {DT_CHAR, 10}};
  Bytes abyInfo;
  appendShort(abyInfo, static_cast<std::uint16_t>(bWithByteColumn ? 9 : 8));
  for (std::size_t i = 0; i < 9; ++i) {
    if (i == BYTE_COLUMN && !bWithByteColumn) continue;
    appendShort(abyInfo, static_cast<std::uint16_t>(aTypes[i][0] + 1));
    appendShort(abyInfo, aTypes[i][1]);
  }
  return makeParcelEx(false, PCLDATAINFO, {ByteSpan(abyInfo)});
}

// The columns as the server describes them in a data-info parcel.
inline ColumnMetadataList columns(bool bWithByteColumn) {
  ColumnMetadataList aColumns;
  ColumnMetadataList aParams;
  std::vector<std::string> asNames;
  std::vector<platform::sql::ScanType> atScanTypes;
  MetadataLists out{aColumns, asNames, atScanTypes, aParams};
  DetachedErrorSource src;
  if (parseDataInfo(src, out, PCLDATAINFO, dataInfoParcel(bWithByteColumn))) std::abort();
  return aColumns;
}

// The next row's bytes (null indicators, then the fields) into abyRow; every run draws the same
// rows from a generator seeded with 22.
inline void nextRow(std::mt19937_64& rng, Bytes& abyRow, bool bWithByteColumn) {
  static const char* const apcNames[] = {"Modesto", "Stanislaus County", "Turlock", "Oakdale",
                                         "a name of thirty-two characters!", "Riverbank", ""};
  const std::size_t nColumns = bWithByteColumn ? 9 : 8;
  abyRow.assign((nColumns - 1) / 8 + 1, 0);  // null indicators
  std::size_t iOut = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    bool bNull = rng() % 10 == 0;
    std::uint64_t u = rng();
    if (i == BYTE_COLUMN && !bWithByteColumn) continue;
    if (bNull) abyRow[iOut / 8] |= static_cast<std::uint8_t>(0x80 >> (iOut % 8));
    ++iOut;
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

// ---- The libpq comparison table -----------------------------------------------------------
// The rows of the table the libpq anchor reads (../shared/perf), for n = 1 .. ROW_COUNT: id
// INTEGER n, first_name VARCHAR 'Adam', last_name VARCHAR 'Smith <n>', gender VARCHAR 'male',
// birth_date DATE 1950-01-01 + n % 20000 days, n1 INTEGER n % 100, n2 INTEGER (n * 37) % 100000,
// created_at TIMESTAMP(0) WITH TIME ZONE 2020-01-01 00:00:00+00:00 + n seconds, amount
// DECIMAL(12,2) ((n * 13) % 1000000) / 100. No NULLs.

inline Bytes anchorDataInfoParcel() {
  const std::uint16_t aTypes[][2] = {
      {DT_INTEGER, 4}, {DT_VARCHAR, 32}, {DT_VARCHAR, 32}, {DT_VARCHAR, 32}, {DT_DATE_INTEGER, 4},
      {DT_INTEGER, 4}, {DT_INTEGER, 4},  {DT_TIMESTAMP_WITH_TIME_ZONE, 25},   {DT_DECIMAL, 0x0C02}};
  Bytes abyInfo;
  appendShort(abyInfo, 9);
  for (const auto& a : aTypes) {
    appendShort(abyInfo, static_cast<std::uint16_t>(a[0] + 1));
    appendShort(abyInfo, a[1]);
  }
  return makeParcelEx(false, PCLDATAINFO, {ByteSpan(abyInfo)});
}

// Row n's bytes (null indicators, then the fields) into abyRow.
inline void anchorRow(std::uint64_t n, Bytes& abyRow) {
  using namespace std::chrono;
  abyRow.assign(2, 0);
  auto text = [&](std::string_view s) {
    appendShort(abyRow, static_cast<std::uint16_t>(s.size()));
    abyRow.insert(abyRow.end(), s.begin(), s.end());
  };
  appendInt(abyRow, static_cast<std::uint32_t>(n));
  text("Adam");
  char ac[40];
  text(std::string_view(ac, static_cast<std::size_t>(std::snprintf(ac, sizeof ac, "Smith %llu",
                                                                    static_cast<unsigned long long>(n)))));
  text("male");
  const year_month_day birth{sys_days{year{1950} / 1 / 1} + days{n % 20000}};
  appendInt(abyRow, static_cast<std::uint32_t>((static_cast<int>(birth.year()) - 1900) * 10000 +
                                               static_cast<int>(static_cast<unsigned>(birth.month())) * 100 +
                                               static_cast<int>(static_cast<unsigned>(birth.day()))));
  appendInt(abyRow, static_cast<std::uint32_t>(n % 100));
  appendInt(abyRow, static_cast<std::uint32_t>(n * 37 % 100000));
  const year_month_day created{sys_days{year{2020} / 1 / 1} + days{n / 86400}};
  const std::uint64_t uSeconds = n % 86400;
  std::snprintf(ac, sizeof ac, "%04d-%02u-%02u %02u:%02u:%02u+00:00", static_cast<int>(created.year()),
                static_cast<unsigned>(created.month()), static_cast<unsigned>(created.day()),
                static_cast<unsigned>(uSeconds / 3600), static_cast<unsigned>(uSeconds / 60 % 60),
                static_cast<unsigned>(uSeconds % 60));
  abyRow.insert(abyRow.end(), ac, ac + 25);
  appendLong(abyRow, n * 13 % 1000000);
}

// Calls f(record parcel) for each of the ROW_COUNT rows, in order.
template <class F>
void forEachRowParcel(bool bWithByteColumn, F&& f) {
  std::mt19937_64 rng(22);
  Bytes abyRow;
  for (std::size_t nRow = 0; nRow < ROW_COUNT; ++nRow) {
    nextRow(rng, abyRow, bWithByteColumn);
    f(makeParcelEx(false, PCLRECORD, {ByteSpan(abyRow)}));
  }
}

// Calls f(record parcel) for each of the ROW_COUNT rows of the libpq comparison table, in order.
template <class F>
void forEachAnchorRowParcel(F&& f) {
  Bytes abyRow;
  for (std::uint64_t n = 1; n <= ROW_COUNT; ++n) {
    anchorRow(n, abyRow);
    f(makeParcelEx(false, PCLRECORD, {ByteSpan(abyRow)}));
  }
}

}  // namespace benchrows
