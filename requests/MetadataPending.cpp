// Stand-in until column metadata parsing lands: metadata parcels are passed over and describe no
// column (rows cannot be read in this build either).
#include "requests/KelvorinRows.h"

namespace kelvorinsql {

platform::Error KelvorinRows::parseDataInfoParcel(std::uint16_t, std::span<const std::uint8_t>) {
  return {};
}
platform::Error KelvorinRows::parsePrepInfoParcel(std::uint16_t, std::span<const std::uint8_t>) {
  return {};
}
platform::Error KelvorinRows::parseStatementInfoParcel(std::span<const std::uint8_t>) { return {}; }
void KelvorinRows::setSingleVarcharColumnMetadata() {}

}  // namespace kelvorinsql
