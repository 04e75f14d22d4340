// The driver as the SQL access layer sees it: registered under "kelvorin" when the library
// loads, it opens connections (decrypting passwords, connecting, logging on, running the
// startup request and the DATABASE command) that the layer then runs requests on.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "core/ConParams.h"
#include "core/KelvorinConnection.h"
#include "platform/SqlDriver.h"

namespace kelvorinsql {

inline constexpr std::string_view DRIVER_NAME = "kelvorin";
inline constexpr std::int64_t ERROR_CONNECTION_CLOSED_CODE = 570;

class kelvorinDriver final : public platform::sql::driver::Driver {
 public:
  platform::Result<std::unique_ptr<platform::sql::driver::Conn>> Open(
      std::string_view sConnectionString) override;
};

// What creating a connection gives: the connection once the logon succeeded (also together
// with the error of a failed startup request or DATABASE command, its socket then closed),
// and the error.
struct NewConnectionResult {
  std::unique_ptr<kelvorinConnection> pConnection;
  platform::Error err;
};
NewConnectionResult newKelvorinConnection(ConParams params);

// The DATABASE command for a database name, with " ; COMMIT" in ANSI mode.
std::string composeDatabaseCommand(std::string_view sDatabase, bool bAnsiMode);

// The HELP SESSION row of the connection's session, as plain values.
platform::Result<std::vector<platform::sql::Value>> executeHelpSession(kelvorinConnection& con,
                                                                       const platform::Context& ctx);
// The transaction query band, the session query band and an empty third entry, read from a
// HELP SESSION row; three empty texts when the row holds no query band.
std::vector<std::string> getQueryBandFromHelpSessionResult(std::span<const platform::sql::Value> aRow);
// Whether the HELP SESSION row says Unicode Pass Through is on for the session.
bool getUnicodePassThroughFromHelpSessionResult(std::span<const platform::sql::Value> aRow);

// Makes sure the driver is registered (it registers itself when the library loads).
void registerKelvorinDriver();

}  // namespace kelvorinsql
