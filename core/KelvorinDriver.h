// The driver as the SQL access layer sees it: registered under "kelvorin" when the library
// loads, it opens connections (decrypting passwords, connecting, logging on, running the
// startup request and the DATABASE command) that the layer then runs requests on.
#pragma once

#include <memory>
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

// Makes sure the driver is registered (it registers itself when the library loads).
void registerKelvorinDriver();

}  // namespace kelvorinsql
