// The nine typical result columns of the row benchmarks and their rows, one at a time, for
// benchmarks that build their own blocks (the rows of ResultRows.h).
#pragma once

#include <random>

#include "ResultRows.h"

namespace kvbench {

inline constexpr std::size_t NINE_COLUMNS = 9;

inline kelvorinsql::ColumnMetadataList nineColumns() { return benchrows::columns(true); }

// The next row's bytes (null indicators, then the fields) into abyRow.
inline void nextNineColumnRow(std::mt19937_64& rng, kelvorinsql::Bytes& abyRow) {
  benchrows::nextRow(rng, abyRow, true);
}

}  // namespace kvbench
