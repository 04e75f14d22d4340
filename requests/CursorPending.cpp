// Stand-in until the result cursor lands: rows cannot be read.
#include "core/KelvorinConnection.h"
#include "requests/KelvorinRows.h"

namespace kelvorinsql {

platform::Error KelvorinRows::Next(std::vector<platform::sql::Value>&) {
  return con().makeDriverError(platform::Error(), 0, "Reading rows is not available in this build");
}

}  // namespace kelvorinsql
