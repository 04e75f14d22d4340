// The logon controller: turns an open socket into a logged-on database session.
#include "core/KelvorinConnection.h"

namespace kelvorinsql {

platform::Error kelvorinConnection::logonController(const std::shared_ptr<platform::Socket>&,
                                                    const platform::Context*, const Reconnect*) {
  return makeDriverError(platform::Error(), 0, "Logon is not available in this build");
}

}  // namespace kelvorinsql
