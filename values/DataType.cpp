/*
 * Answers questions about a cooked type code from constant tables: how its field is framed, which
 * flags its columns report, and which text widths its time or interval form may have. A sparse
 * table of rows is turned at compile time into a dense slot index, so a lookup is a bounds check
 * and two array reads instead of a search. Width rules sit in a separate switch, from which the
 * fraction-digit calculation takes its starting width. Nothing here changes at run time, so calls
 * can come in any order, and unsupported codes yield default values instead of errors.
 */
#include "values/DataType.h"

#include <array>

namespace kelvorinsql {

namespace {

// Rows carry their own code because the table has gaps; a row's position says nothing about its
// code.
struct Entry {
  std::uint16_t uCode;
  DataTypeInfo info;
};

constexpr bool Y = true;
constexpr bool N = false;

// Prefix, variable, precision and scale, bindable, name. Note the irregular rows: 856 is
// variable but 888 is not; 844 and 848 carry a 2-byte prefix without being variable.
constexpr Entry s_aEntries[] = {
    {400, {8, Y, N, N, "BLOB"}},
    {404, {0, N, N, Y, "BLOB"}},
    {408, {2, Y, N, Y, "LOCATOR(BLOB)"}},
    {412, {0, Y, N, N, "BLOB"}},
    {416, {8, Y, N, N, "CLOB"}},
    {420, {0, N, N, Y, "CLOB"}},
    {424, {2, Y, N, Y, "LOCATOR(CLOB)"}},
    {428, {0, Y, N, N, "CLOB"}},
    {440, {0, Y, N, N, "STRUCT"}},
    {448, {2, Y, N, Y, "VARCHAR"}},
    {452, {0, N, N, Y, "CHAR"}},
    {456, {2, Y, N, Y, "LONG VARCHAR"}},
    {464, {2, Y, N, N, "VARGRAPHIC"}},
    {468, {0, N, N, N, "GRAPHIC"}},
    {472, {2, Y, N, N, "LONG VARGRAPHIC"}},
    {480, {0, N, N, Y, "FLOAT"}},
    {484, {0, N, Y, Y, "DECIMAL"}},
    {496, {0, N, N, Y, "INTEGER"}},
    {500, {0, N, N, Y, "SMALLINT"}},
    {504, {2, Y, N, N, "ARRAY"}},
    {508, {2, Y, N, N, "ARRAY"}},
    {512, {2, Y, N, N, "DATASET STORAGE FORMAT AVRO"}},
    {516, {2, Y, N, N, "DATASET STORAGE FORMAT CSV"}},
    {600, {0, N, N, Y, "BIGINT"}},
    {604, {1, Y, Y, Y, "NUMBER"}},
    {688, {2, Y, N, Y, "VARBYTE"}},
    {692, {0, N, N, Y, "BYTE"}},
    {696, {2, Y, N, Y, "LONG VARBYTE"}},
    {748, {0, N, N, Y, "DATE"}},
    {752, {0, N, N, Y, "DATE"}},
    {756, {0, N, N, Y, "BYTEINT"}},
    {760, {0, N, Y, Y, "TIME"}},
    {764, {0, N, Y, Y, "TIMESTAMP"}},
    {768, {0, N, Y, Y, "TIME WITH TIME ZONE"}},
    {772, {0, N, Y, Y, "TIMESTAMP WITH TIME ZONE"}},
    {776, {0, N, N, Y, "INTERVAL YEAR"}},
    {780, {0, N, N, Y, "INTERVAL YEAR TO MONTH"}},
    {784, {0, N, N, Y, "INTERVAL MONTH"}},
    {788, {0, N, N, Y, "INTERVAL DAY"}},
    {792, {0, N, N, Y, "INTERVAL DAY TO HOUR"}},
    {796, {0, N, N, Y, "INTERVAL DAY TO MINUTE"}},
    {800, {0, N, Y, Y, "INTERVAL DAY TO SECOND"}},
    {804, {0, N, N, Y, "INTERVAL HOUR"}},
    {808, {0, N, N, Y, "INTERVAL HOUR TO MINUTE"}},
    {812, {0, N, Y, Y, "INTERVAL HOUR TO SECOND"}},
    {816, {0, N, N, Y, "INTERVAL MINUTE"}},
    {820, {0, N, Y, Y, "INTERVAL MINUTE TO SECOND"}},
    {824, {0, N, Y, Y, "INTERVAL SECOND"}},
    {832, {0, N, N, Y, "PERIOD(DATE)"}},
    {836, {0, N, Y, Y, "PERIOD(TIME)"}},
    {840, {0, N, Y, Y, "PERIOD(TIME WITH TIME ZONE)"}},
    {844, {2, N, Y, Y, "PERIOD(TIMESTAMP)"}},
    {848, {2, N, Y, Y, "PERIOD(TIMESTAMP WITH TIME ZONE)"}},
    {852, {8, Y, N, Y, "XML"}},
    {856, {0, Y, N, Y, "XML"}},
    {860, {2, Y, N, Y, "LOCATOR(XML)"}},
    {880, {8, Y, N, Y, "JSON"}},
    {884, {2, Y, N, Y, "LOCATOR(JSON)"}},
    {888, {0, N, N, Y, "JSON"}},
};

// These bounds must match the lowest and highest codes in the table. A row beyond LAST_CODE would
// index past the slot array and stop the build, since the slots are computed in a constant
// expression.
constexpr std::uint16_t FIRST_CODE = 400;
constexpr std::uint16_t LAST_CODE = 888;
// (888 - 400) / 4 + 1 = 123; the 1 makes room for the last code itself.
constexpr std::size_t SLOT_COUNT = (LAST_CODE - FIRST_CODE) / 4 + 1;

// Slot (code - 400) / 4 holds the entry's index + 1, 0 for a code outside the table.
constexpr std::array<std::uint8_t, SLOT_COUNT> makeSlots() {
  std::array<std::uint8_t, SLOT_COUNT> a{};
  for (std::size_t i = 0; i < std::size(s_aEntries); ++i) {
    // Storing i + 1 keeps 0 free to mean no entry, and a byte suffices while the table has at most
    // 255 rows. VARCHAR, code 448 at index 9, puts 10 in slot 12. Two rows with one code would
    // leave only the later one reachable.
    a[(s_aEntries[i].uCode - FIRST_CODE) / 4] = static_cast<std::uint8_t>(i + 1);
  }
  return a;
}

constexpr std::array<std::uint8_t, SLOT_COUNT> s_aSlots = makeSlots();

}  // namespace

DataTypeInfo dataTypeInfo(std::uint16_t uCode) noexcept {
  // The flag-bit test matters because the division drops the remainder: 449 would otherwise land
  // in slot 12 and pass for VARCHAR.
  if (uCode < FIRST_CODE || uCode > LAST_CODE || (uCode & 3) != 0) return DataTypeInfo{};
  std::uint8_t uSlot = s_aSlots[(uCode - FIRST_CODE) / 4];
  // Gaps inside the range end here, such as 432, whose slot 8 stays 0.
  if (uSlot == 0) return DataTypeInfo{};
  return s_aEntries[uSlot - 1].info;
}

// Where a fraction is possible, the scaled minimum is the plain minimum plus 2, for the point and
// one digit, and the scaled maximum is the plain maximum plus 7, for the point and six digits.
// TIME goes from 8 to 10 and 15.
TimeRanges timeRanges(std::uint16_t uCode) noexcept {
  switch (uCode) {
    case DT_TIME:
      return {8, 8, true, 10, 15};
    case DT_TIMESTAMP:
      return {19, 19, true, 21, 26};
    case DT_TIME_WITH_TIME_ZONE:
      return {14, 14, true, 16, 21};
    case DT_TIMESTAMP_WITH_TIME_ZONE:
      return {25, 25, true, 27, 32};
    case DT_INTERVAL_YEAR:
    case DT_INTERVAL_MONTH:
    case DT_INTERVAL_DAY:
    case DT_INTERVAL_HOUR:
    case DT_INTERVAL_MINUTE:
      return {2, 5, false, 0, 0};
    case DT_INTERVAL_YEAR_TO_MONTH:
    case DT_INTERVAL_DAY_TO_HOUR:
    case DT_INTERVAL_HOUR_TO_MINUTE:
      return {5, 8, false, 0, 0};
    case DT_INTERVAL_DAY_TO_MINUTE:
      return {8, 11, false, 0, 0};
    case DT_INTERVAL_DAY_TO_SECOND:
      // The plain and scaled ranges overlap at 13 and 14, so width alone cannot tell whether such
      // an interval has a fraction.
      return {11, 14, true, 13, 21};
    case DT_INTERVAL_HOUR_TO_SECOND:
      return {8, 11, true, 10, 18};
    case DT_INTERVAL_MINUTE_TO_SECOND:
      return {5, 8, true, 7, 15};
    case DT_INTERVAL_SECOND:
      return {2, 5, true, 4, 12};
    default:
      return {};
  }
}

std::uint8_t timeScale(std::uint16_t uCode, std::uint64_t uByteCount) noexcept {
  switch (uCode) {
    case DT_TIME:
    case DT_TIMESTAMP:
    case DT_TIME_WITH_TIME_ZONE:
    case DT_TIMESTAMP_WITH_TIME_ZONE: {
      std::uint64_t uMin = timeRanges(uCode).uMinScaledWidth;
      if (uByteCount < uMin) return 0;
      // The minimum already includes one fraction digit, hence the 1: a TIME of 15 characters
      // gives 15 - 10 + 1 = 6.
      return static_cast<std::uint8_t>(uByteCount - uMin + 1);
    }
    default:
      return 0;
  }
}

}  // namespace kelvorinsql
