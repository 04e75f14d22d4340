// The results the row benchmarks read, held as response messages in memory, each ending its rows
// with an end-of-statement parcel: a million rows of nine typical columns (INTEGER, BIGINT,
// DECIMAL(18,2), FLOAT, VARCHAR(32), DATE, TIMESTAMP(6), BYTE(16), CHAR(10), about a tenth NULL),
// and a million rows of the libpq comparison table (ResultRows.h).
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

#include "ResultRows.h"
#include "base/ErrorUtil.h"
#include "requests/ColumnMetadata.h"
#include "requests/RowDecoder.h"
#include "transport/WireProtocol.h"

namespace kvbench {

using namespace kelvorinsql;

using benchrows::ROW_COUNT;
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

  // The benchmark's own nine columns (with a tenth NULL), or with bAnchorTable the rows of the
  // libpq comparison table (ResultRows.h).
  explicit ResultMessages(bool bAnchorTable = false) {
    ColumnMetadataList aParams;
    MetadataLists out{aColumns, asNames, atScanTypes, aParams};
    out.bKelvorinValues = true;
    DetachedErrorSource src;
    if (parseDataInfo(src, out, PCLDATAINFO,
                      bAnchorTable ? benchrows::anchorDataInfoParcel() : benchrows::dataInfoParcel(true))) {
      std::abort();
    }
    layout = RowLayout::of(aColumns, false);

    Bytes abyBody;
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
    auto add = [&](const Bytes& abyRecord) {
      if (abyBody.size() + abyRecord.size() + abyEnd.size() > MESSAGE_BODY_LIMIT) flush();
      abyBody.insert(abyBody.end(), abyRecord.begin(), abyRecord.end());
      ++nRows;
    };
    if (bAnchorTable) {
      benchrows::forEachAnchorRowParcel(add);
    } else {
      benchrows::forEachRowParcel(true, add);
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

// The rows of the libpq comparison table.
inline const ResultMessages& anchorMessages() {
  static const ResultMessages s_messages(true);
  return s_messages;
}

inline std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace kvbench
