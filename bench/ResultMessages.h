// The result the row benchmarks read: a million rows of nine typical columns (INTEGER, BIGINT,
// DECIMAL(18,2), FLOAT, VARCHAR(32), DATE, TIMESTAMP(6), BYTE(16), CHAR(10), about a tenth NULL)
// held as response messages in memory, each ending its rows with an end-of-statement parcel.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/ErrorUtil.h"
#include "requests/ColumnMetadata.h"
#include "requests/RowDecoder.h"
#include "transport/WireProtocol.h"

namespace kvbench {

using namespace kelvorinsql;

constexpr std::size_t ROW_COUNT = 1000000;
constexpr std::size_t COLUMN_COUNT = 9;
constexpr std::size_t MESSAGE_BODY_LIMIT = 1000000;  // a typical response size

struct ResultMessages {
  std::vector<std::shared_ptr<const Bytes>> aMessages;  // each a whole response message
  RowLayout layout;
  ColumnMetadataList aColumns;
  std::vector<std::string> asNames;                  // as the cursor reports them
  std::vector<platform::sql::ScanType> atScanTypes;  // wire values, as hosts receive them
  std::size_t nRows = 0;
  std::size_t nBytes = 0;

  ResultMessages() {
    // The columns as the server describes them in a data-info parcel.
    Bytes abyInfo;
    appendShort(abyInfo, COLUMN_COUNT);
    const std::uint16_t aTypes[COLUMN_COUNT][2] = {
        {DT_INTEGER, 4}, {DT_BIGINT, 8},  {DT_DECIMAL, 0x1202}, {DT_FLOAT, 8},    {DT_VARCHAR, 32},
        {DT_DATE_INTEGER, 4}, {DT_TIMESTAMP, 26}, {DT_BYTE, 16}, {DT_CHAR, 10}};
    for (const auto& t : aTypes) {
      appendShort(abyInfo, static_cast<std::uint16_t>(t[0] + 1));
      appendShort(abyInfo, t[1]);
    }
    ColumnMetadataList aParams;
    MetadataLists out{aColumns, asNames, atScanTypes, aParams};
    out.bKelvorinValues = true;
    DetachedErrorSource src;
    Bytes abyParcel = makeParcelEx(false, PCLDATAINFO, {ByteSpan(abyInfo)});
    if (parseDataInfo(src, out, PCLDATAINFO, abyParcel)) std::abort();
    layout = RowLayout::of(aColumns, false);

    std::mt19937_64 rng(22);
    const char* const apcNames[] = {"Modesto", "Stanislaus County", "Turlock", "Oakdale",
                                    "a name of thirty-two characters!", "Riverbank", ""};
    Bytes abyBody;
    Bytes abyRow;
    // Each message ends its rows with an end-of-statement parcel, so that the cursor stops at
    // the end of the buffered response without asking for more.
    const Bytes abyEnd = makeParcelEx(false, PCLENDSTATEMENT, {});
    auto flush = [&] {
      abyBody.insert(abyBody.end(), abyEnd.begin(), abyEnd.end());
      Bytes abyMessage = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_START, 1, 0, 1,
                                     SESSION_CHARSET_CODE, {ByteSpan(abyBody)});
      nBytes += abyMessage.size();
      aMessages.push_back(std::make_shared<const Bytes>(std::move(abyMessage)));
      abyBody.clear();
    };
    for (nRows = 0; nRows < ROW_COUNT; ++nRows) {
      abyRow.assign(2, 0);  // null indicators
      for (std::size_t i = 0; i < COLUMN_COUNT; ++i) {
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
      Bytes abyRecord = makeParcelEx(false, PCLRECORD, {ByteSpan(abyRow)});
      if (abyBody.size() + abyRecord.size() + abyEnd.size() > MESSAGE_BODY_LIMIT) flush();
      abyBody.insert(abyBody.end(), abyRecord.begin(), abyRecord.end());
    }
    flush();
  }

  // Calls f(row body, owner) for every row parcel of every message.
  template <class F>
  void forEachRow(F&& f) const {
    for (const auto& pMessage : aMessages) {
      ByteSpan aby = ByteSpan(*pMessage).subspan(MESSAGE_HEADER_LENGTH);
      while (!aby.empty()) {
        auto header = readParcelHeader(aby);
        if (!header || header->uLength > aby.size()) std::abort();
        if (header->uFlavor == PCLRECORD)
          f(aby.subspan(header->nHeaderLength, header->uLength - header->nHeaderLength), pMessage);
        aby = aby.subspan(header->uLength);
      }
    }
  }
};

inline const ResultMessages& messages() {
  static const ResultMessages s_messages;
  return s_messages;
}

inline std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace kvbench
