/*
 * Answers minor code lookups from the sorted minor table.
 */
#include "kelvgss/Qjgss.h"

#include "kelvgss/QjgssStatus.h"

namespace kelvgss {

std::string_view minorStatusText(std::uint32_t uMinor) {
  return findStatusText(minorStatusCodes(), uMinor);
}

}  // namespace kelvgss
