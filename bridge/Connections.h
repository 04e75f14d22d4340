// The bodies of the connection entry points, shared by the host families.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/Error.h"

namespace bridge {

// Opens a pool for this connection alone, leases its one connection (which connects and logs
// on) and files it under a new handle. pcVersionNumber, when not empty, replaces the process's
// version text first.
platform::Error createConnection(std::uint64_t uLog, const char* pcVersionNumber,
                                 std::string_view sConnectParams, std::uint64_t& uConnHandle);
// Closes the connection's open results, releases the lease and closes the pool; the first
// failure. An unregistered handle gives its not-valid text.
platform::Error closeConnection(std::uint64_t uLog, std::uint64_t uConnHandle);
// Whether the connection answered a ping.
bool pingConnection(std::uint64_t uLog, std::uint64_t uConnHandle);
// Fires the context of the connection's requests and installs a fresh one.
platform::Error cancelRequest(std::uint64_t uLog, std::uint64_t uConnHandle);
// The Node.js asynchronous request state of the connection: -1 when the handle is unknown.
int asyncExecuteState(std::uint64_t uConnHandle);

}  // namespace bridge
