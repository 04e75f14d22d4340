// The extra sessions of a bulk job: opened with the application connection's delegated
// parameters plus the job's own keys (connect function, partition, the numbers that tie the
// sessions together), through the ordinary connection path.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/ConParams.h"
#include "core/KelvorinConnection.h"
#include "core/KelvorinDriver.h"

namespace kelvorinsql {

// Writes the delegated parameters of appCon with mapKeys set over them as one JSON object of
// texts, parses it, and opens the session. A parameter text that does not parse gives no
// connection and the parser's error; a session that fails after its logon comes back with the
// error so that the job can close it.
NewConnectionResult openBulkSession(const kelvorinConnection& appCon,
                                    const std::map<std::string, std::string>& mapKeys);

// How parsed parameters become a session; newKelvorinConnection unless replaced (benchmarks
// serve sessions from memory). An empty function restores the default.
using BulkSessionOpener = std::function<NewConnectionResult(ConParams)>;
void setBulkSessionOpener(BulkSessionOpener fnOpener);

}  // namespace kelvorinsql
