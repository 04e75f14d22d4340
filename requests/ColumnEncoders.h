// Column encoders for a batch of host rows. One pass over the batch fixes every column's wire type
// (the one type all its values take, NULLs included) and with it the encoder that writes the
// column's host values straight into a data parcel: no wire value object and no allocation per
// value. The bytes, the parameter description and the segment sizes are exactly those of the
// general way, which converts every value into a wire value first.
//
// The encoders take the common batch: each column holds NULLs and values of one host type among
// the integers, floats, texts and byte arrays, with no value long enough to travel as a deferred
// LOB. Anything else (mixed host types in a column, long values, wire values, declared parameter
// types) goes the general way, which also makes its errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/ByteSliceUtil.h"
#include "platform/SqlValue.h"
#include "requests/BindValues.h"
#include "requests/FileImporterCSV.h"

namespace kelvorinsql {

// The host values of a column, as the encoder writes them.
enum class ColumnForm : std::uint8_t { Null, Int8, Int16, Int32, Int64, Float64, Text, Bytes };

struct ColumnEncoder {
  ColumnForm form = ColumnForm::Null;
  std::uint16_t uCookedDataType = 0;
  std::uint8_t nPrefixWidth = 0;    // 2 for a body with a length, 0 for a fixed-width one
  std::uint8_t nFixedWidth = 0;     // bytes of a fixed-width value (and of its NULL)
  std::uint64_t uFirstLength = 0;   // length of the column's first value (texts, byte arrays)
};

// The encoders of one batch and the parameter description that goes with them.
struct BatchColumns {
  std::vector<ColumnEncoder> aColumns;
  std::vector<bindMetadata> aMetadata;

  // The byte count the general way counts for each row when it cuts the batch into segments: the
  // sum of its values' byte counts, where a NULL of a text or byte column counts the longest
  // value of the column before it.
  std::vector<std::uint64_t> auRowSizes;
  // The rows of the segment being sent, set by the batch for each segment in turn.
  mutable std::span<const platform::sql::Value> aSegment;

  // The bytes that the data parcels of the rows [nFirst, nFirst + nRows) take at most, each row
  // followed by its end parcel with bMultipart: the rows' counted sizes and each row's framing.
  std::uint64_t segmentBytes(std::size_t nFirst, std::size_t nRows, bool bMultipart) const;
  // Appends the data parcel of one row (PCLINDICDATA, or PCLMULTIPARTINDICDATA with bMultipart)
  // and returns its length.
  std::size_t appendRow(bool bMultipart, const platform::sql::List& aRow, Bytes& abyOut) const;
  // The PCLINDICDATA parcel of one bulk-load row: the row's values followed by its row number as
  // a present INTEGER, as if the number were one more column. Its length.
  std::size_t appendNumberedRow(const platform::sql::List& aRow, std::uint32_t uRowNumber, Bytes& abyOut) const;

 private:
  std::size_t appendParcel(bool bMultipart, const platform::sql::List& aRow, const std::uint32_t* puRowNumber,
                           Bytes& abyOut) const;
};

// The PCLINDICDATA parcel of one record of a CSV segment, its fields as VARCHAR values (an empty
// unquoted field NULL), followed by its row number as a present INTEGER, appended to abyOut; its
// length.
std::size_t appendNumberedCsvRecord(const CsvSpans& spans, std::size_t nRecord, std::uint32_t uRowNumber,
                                    Bytes& abyOut);

// The encoders of a batch of host rows (each a list of values), or none when the batch has to go
// the general way.
std::optional<BatchColumns> planBatchColumns(const platform::sql::List& aRows);

// A batch planned in parts of consecutive rows: the column types of the rows [nBegin, nEnd),
// then all parts merged in order. The merged encoders and parameter description
// are those of planBatchColumns; the row sizes are not counted.
struct ColumnsPart {
  std::vector<ColumnEncoder> aColumns;
  std::vector<std::uint64_t> auLongest;
  bool bTaken = false;  // every row of the part fits the encoders
};
ColumnsPart planColumnsPart(const platform::sql::List& aRows, std::size_t nBegin, std::size_t nEnd);
std::optional<BatchColumns> mergeColumnsParts(std::span<const ColumnsPart> aParts);

}  // namespace kelvorinsql
