// What the bridge hands a host about a result: the binary column-metadata record with its type
// letters, the row records (one per row, or batches of them ending in an extra Z) in the
// family's byte order, and the Rust family's JSON forms of both.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Sql.h"
#include "platform/SqlValue.h"
#include "requests/KelvorinRows.h"
#include "requests/RowDecoder.h"
#include "values/KelvorinValue.h"

namespace bridge {

using Bytes = std::vector<std::uint8_t>;

// The bytes of records being built: it grows without first filling what is about to be written,
// and numbers go in with one store each.
class RecordBuffer {
 public:
  // Room for n more bytes at the end; advance() then counts what was written there.
  std::uint8_t* tail(std::size_t n) {
    if (m_nCapacity - m_nSize < n) grow(n);
    return m_p.get() + m_nSize;
  }
  void advance(std::size_t n) { m_nSize += n; }
  void push(std::uint8_t u) {
    *tail(1) = u;
    ++m_nSize;
  }
  void append(const void* p, std::size_t n);
  std::span<const std::uint8_t> bytes() const { return {m_p.get(), m_nSize}; }
  std::size_t size() const { return m_nSize; }
  bool empty() const { return m_nSize == 0; }
  void truncate(std::size_t n) { m_nSize = n; }
  // Empties the buffer, and gives its memory back when it holds more than nKeep bytes.
  void clear(std::size_t nKeep = SIZE_MAX);

 private:
  void grow(std::size_t n);
  std::unique_ptr<std::uint8_t[]> m_p;
  std::size_t m_nSize = 0;
  std::size_t m_nCapacity = 0;
};

// The letter that describes a column's values in the metadata record: the lower-case form of the
// tag its non-NULL values carry in row records.
char typeCode(const platform::sql::ColumnType& column);

// The metadata record: per column its name, type name, type letter, length, precision and scale
// (N when the type carries none) and T or F for nullable; then Z. Always big-endian.
void appendMetadataRecord(RecordBuffer& aby, std::span<const platform::sql::ColumnType> aColumns);

// The Rust family's metadata: an object of six column-wise arrays.
platform::Result<std::string> metadataJSON(std::span<const platform::sql::ColumnType> aColumns);

// Appends an L value: 8 bytes two's complement, or with bLittleEndian the R form (the length of
// the decimal text in 8 little-endian bytes, then the text).
void serializeLong(RecordBuffer& aby, std::int64_t n, bool bLittleEndian);

// Turns row values into host values and records, reusing their storage from row to row.
class RowEncoder {
 public:
  // Appends one row record (the values, then Z). A value whose host form has no tag, or whose
  // body is malformed, is an error; aby is then left as it was.
  platform::Error serializeRow(RecordBuffer& aby, std::span<const platform::sql::Value> aValues,
                               bool bDebugLog, bool bLittleEndian);
  // The Rust family's row: a JSON array of the values (64-bit integers as decimal strings, byte
  // arrays in base64). A float that JSON cannot hold is an error.
  platform::Error rowJSON(std::string& s, std::span<const platform::sql::Value> aValues);
  // The same two from a row's fields as the cursor found them (KelvorinRows::CurrentFieldRow):
  // byte for byte what the row's wire values give, without making them.
  platform::Error serializeFieldRow(RecordBuffer& aby, const kelvorinsql::KelvorinRows::FieldRow& row,
                                    bool bLittleEndian);
  platform::Error fieldRowJSON(std::string& s, const kelvorinsql::KelvorinRows::FieldRow& row);
  // The short path for a row's fields: when each column of its result is one the record can be
  // written for straight from its body, the most bytes the row's record can take (0 otherwise).
  std::size_t fieldRowBound(const kelvorinsql::KelvorinRows::FieldRow& row);
  // Writes the row's record at p, which has room for fieldRowBound(row) bytes, and gives its
  // length; 0 when a value turns out to need serializeFieldRow (its texts and errors), which
  // then writes the record instead.
  std::size_t writeFieldRow(std::uint8_t* p, const kelvorinsql::KelvorinRows::FieldRow& row, bool bLittleEndian);
  // The same two for the Rust family's JSON row.
  std::size_t fieldRowJSONBound(const kelvorinsql::KelvorinRows::FieldRow& row);
  std::size_t writeFieldRowJSON(char* p, const kelvorinsql::KelvorinRows::FieldRow& row);

 private:
  // How a column's present values go into the record, chosen once per result from its layout.
  enum class FieldOp : std::uint8_t { General, Int32, Int16, Int8, Int64, Float64, Run, Decimal, DateInteger };
  struct ColumnPlan {
    FieldOp op = FieldOp::General;
    std::uint8_t uTag = 0;    // of a Run, a Decimal or a DateInteger
    std::uint8_t uScale = 0;  // of a Decimal
  };
  struct RecordPlan {
    std::uint64_t uLayoutSerial = 0;  // the layout it was made for (0: none yet)
    std::vector<ColumnPlan> aColumns;
    std::size_t nBound = 0;  // the most a record needs besides its bodies' bytes
    bool bDirect = false;    // no column takes the general path
    std::size_t nJSONBound = 0;  // the same for a JSON row, besides six bytes per body byte
    bool bJSONDirect = false;    // and no float either (its text is the general path's)
  };
  void usePlanOf(const kelvorinsql::RowLayout& layout);
  RecordPlan m_plan;
  // The text of a Decimal or DateInteger field: the common bodies' written at pc (room for
  // NemValue::INLINE_TEXT_CAPACITY bytes), the others' through m_host; a null view for a body
  // that has none (the general path gives its error).
  std::string_view fieldText(const ColumnPlan& c, const kelvorinsql::FieldView& f, char* pc);

  // Appends a wire value of a common type as AsNemType and the tagging below would, straight from
  // its body; false (nothing appended) for any other value, or a body too short for its type.
  bool appendWireValue(RecordBuffer& aby, const kelvorinsql::KelvorinValue& v, bool bLittleEndian);
  bool appendWireBody(RecordBuffer& aby, std::uint16_t uCode, std::uint8_t uScale,
                      std::span<const std::uint8_t> body, bool bLittleEndian);
  // The same for the Rust family's JSON row.
  bool appendWireJSON(std::string& s, const kelvorinsql::KelvorinValue& v);
  bool appendWireBodyJSON(std::string& s, std::uint16_t uCode, std::uint8_t uScale,
                          std::span<const std::uint8_t> body);
  // Appends m_host, a text with the tag of the cooked code it came from.
  void appendHostValue(RecordBuffer& aby, std::uint16_t uCode, bool bLittleEndian);
  platform::Error appendHostJSON(std::string& s);
  // The host form of one value and the cooked code it came from (0 for a plain value).
  platform::Error hostForm(const platform::sql::Value& v, std::size_t iColumn, std::uint16_t& uCode);
  kelvorinsql::NemValue m_host;
  kelvorinsql::KelvorinValue m_wire;  // a field's wire value, for the types written from host forms
};

}  // namespace bridge
