// Stand-in until connecting to a host lands: no connection can be made.
#include "core/KelvorinConnection.h"

namespace kelvorinsql {

platform::Error kelvorinConnection::connectToHost(const platform::Context&, const Reconnect*) {
  return makeDriverError(platform::Error(), 0, "Connecting is not available in this build");
}

}  // namespace kelvorinsql
