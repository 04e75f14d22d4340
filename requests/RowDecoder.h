// Decoding result rows: the null indicators and column fields of one row's bytes into wire
// values, the joining of a row that arrives in several parcels, and the host form a row's values
// are delivered in. Pure functions over byte spans; the cursor that walks the response parcels
// calls them.
//
// Values refer to the row bytes without copying (bodies short enough to sit inside the value are
// copied there), so decoding a row into a reused list of values takes no heap allocation.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/ByteSliceUtil.h"
#include "base/ErrorUtil.h"
#include "platform/SqlValue.h"
#include "requests/ColumnMetadata.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {

// How a column's field is framed in a row.
enum class FieldKind : std::uint8_t {
  Fixed,        // exactly the column's byte count
  Length2,      // u16 length, then that many bytes
  Length8,      // u64 length, then that many bytes; a NULL occupies only the length
  Length1,      // one length byte, then that many bytes (NUMBER)
  Unsupported,  // a type no row carries
};

// The host form a column's values take (the same as KelvorinValue::AsNemType gives), known per
// column so that converting a row needs no per-value look-up of the type.
enum class HostForm : std::uint8_t {
  BytesView,  // the body as a byte array
  TextView,   // the body as text
  Float64,
  Int8,
  Int16,
  Int32,
  Int64,
  Decimal,      // the DECIMAL text
  DateInteger,  // the text of an integer DATE
  Formatted,    // another text made from the body (NUMBER, periods, ...)
};

// What decoding needs of one column, taken once from its metadata.
struct ColumnLayout {
  std::uint16_t uCookedDataType = 0;
  FieldKind kind = FieldKind::Unsupported;
  HostForm host = HostForm::Formatted;
  std::uint8_t uValueScale = 0;     // scale of a present value
  std::uint8_t uNullScale = 0;      // scale of a NULL
  std::uint64_t uByteCount = 0;     // the column's byte count (the width of a fixed field)
  std::uint64_t uNullByteCount = 0; // byte count of a NULL
};

// The layout of the rows of one result set.
struct RowLayout {
  std::vector<ColumnLayout> aColumns;
  bool bConsole = false;  // console rows carry no null indicators and every column is present
  // Tells layouts apart (no two made by of() share it), so that what a reader derives from a
  // layout can be kept until the layout changes, even when a new one takes the old one's place.
  std::uint64_t uSerial = 0;

  static RowLayout of(const ColumnMetadataList& aColumnMetadata, bool bConsole);
  // The null-indicator bytes that lead a row: one bit per column, at least one byte.
  std::size_t indicatorBytes() const {
    return bConsole ? 0 : (aColumns.empty() ? 1 : (aColumns.size() - 1) / 8 + 1);
  }
};

// Decodes one row into aOut[0 .. column count). pOwner keeps the row bytes alive for the values
// that refer to them. A field or indicator run past the end of the row, bytes left over after the
// last column and fewer slots than columns are internal failures (the caller reports them as
// "Cannot read row from the database"); a column type no row carries is the driver error
// "Column %v unsupported data type %v". Slots filled before a failure keep their values.
Error decodeRow(const ErrorSource& src, const RowLayout& layout, ByteSpan abyRow,
                const std::shared_ptr<const void>& pOwner, std::span<KelvorinValue> aOut);

// The same straight into a row of the SQL access layer's values, each slot holding the wire value
// itself (a slot that holds something else is given one): the one copy a value makes on its way
// to the caller, with no row of wire values in between. A failure may leave the slots before it
// changed.
Error decodeRowToValues(const ErrorSource& src, const RowLayout& layout, ByteSpan abyRow,
                        const std::shared_ptr<const void>& pOwner,
                        std::span<platform::sql::Value> aDest);

// Where one column's field lies in a row's bytes (a NULL has no body).
struct FieldView {
  const std::uint8_t* pBody = nullptr;
  std::size_t nBody = 0;
  bool bNull = true;
};

// Checks a row as decodeRow does, with the same failures and DEBUG lines, and records where each
// column's field lies instead of making values: for a caller that writes the fields straight into
// its own form. The views are valid as long as the row bytes are.
Error scanRow(const ErrorSource& src, const RowLayout& layout, ByteSpan abyRow,
              std::span<FieldView> aOut);
// The wire value of a scanned field, the same as decodeRow makes it.
void fieldValue(const ColumnLayout& c, const FieldView& f, const std::shared_ptr<const void>& pOwner,
                KelvorinValue& v);

// The host forms of a decoded row, into host values reused from row to row: the same results as
// AsNemType of each value. Texts and byte arrays refer to the values' bodies. A malformed body is
// an internal failure.
Error hostForms(const RowLayout& layout, std::span<const KelvorinValue> aValues,
                std::span<NemValue> aOut);

// The storage of texts and byte arrays whose values a NULL replaced, kept for the next present
// value of the kind so that a column flipping between NULL and a value allocates nothing.
struct SpareValueStorage {
  std::vector<std::string> asText;
  std::vector<platform::sql::Bytes> aabyBytes;
};

// Decodes one row straight into host values of the SQL access layer: the same values, failures
// and DEBUG lines as decodeRow then storeOutboundRow without value objects, with no wire or host
// value in between for the columns whose host form is the field itself (a number, a text or a
// byte array). The other columns go through aValues and aHost (one per column). No destination
// changes when the row fails.
Error decodeRowToHost(const ErrorSource& src, const RowLayout& layout, ByteSpan abyRow,
                      const std::shared_ptr<const void>& pOwner, std::span<FieldView> aFields,
                      std::span<KelvorinValue> aValues, std::span<NemValue> aHost,
                      SpareValueStorage& spares, std::span<platform::sql::Value> aDest);

// The bytes of one row: the body of its row parcel, viewed in place, and of every multi-part
// parcel that follows. The first part is copied, once, when the second arrives; later parts are
// appended to that copy.
class RowBytes {
 public:
  RowBytes(ByteSpan abyFirst, std::shared_ptr<const void> pOwner)
      : m_aby(abyFirst), m_pOwner(std::move(pOwner)) {}
  void append(ByteSpan abyPart);
  ByteSpan bytes() const noexcept { return m_aby; }
  const std::shared_ptr<const void>& owner() const noexcept { return m_pOwner; }
  // Hands the owner back (to a caller that keeps it from row to row); the bytes must no longer
  // be used.
  std::shared_ptr<const void> releaseOwner() noexcept { return std::move(m_pOwner); }

 private:
  ByteSpan m_aby;
  std::shared_ptr<const void> m_pOwner;
  std::shared_ptr<Bytes> m_pJoined;
};

// Stores one value into a destination of the SQL access layer: the wire value itself when value
// objects are wanted, else its host form (a destination of the same kind keeps its storage). A
// malformed body is an internal failure.
Error storeOutbound(platform::sql::Value& dest, const KelvorinValue& v, bool bValueObject);
// The same for a whole decoded row, through the row-wise host forms (aHost: one reused host value
// per column).
Error storeOutboundRow(const RowLayout& layout, std::span<const KelvorinValue> aValues,
                       std::span<NemValue> aHost, std::span<platform::sql::Value> aDest,
                       bool bValueObject);

}  // namespace kelvorinsql
