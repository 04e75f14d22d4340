// What the connection uses of request execution and of bulk jobs, which sit in higher layers:
// they install their implementations when the library loads, and tests install doubles.
#pragma once

#include <memory>
#include <string_view>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/SqlDriver.h"

namespace kelvorinsql {

class kelvorinConnection;

// Makes the statements through which every request of a connection runs.
class RequestServices {
 public:
  virtual ~RequestServices() = default;
  // A statement that holds the connection and the request text; pCtx, when given, is the
  // context the statement was prepared under.
  virtual platform::Result<std::unique_ptr<platform::sql::driver::Stmt>> newKelvorinStatement(
      kelvorinConnection& con, const platform::Context* pCtx, std::string_view sQuery) = 0;
};

// The installed services (a stand-in that refuses every request until request execution is
// installed). Installing replaces the earlier services for the whole process; the object must
// outlive every connection.
RequestServices& requestServices();
void setRequestServices(RequestServices* pServices);

// A bulk-load job filed on the connection.
class rapidstowManager {
 public:
  virtual ~rapidstowManager() = default;
  // True while a load has begun and not ended.
  virtual bool rapidstowing() const = 0;
  // Aborts the load (when connected and loading) and closes the job; the first failure.
  virtual platform::Error rollbackRapidstow(const platform::Context& ctx) = 0;
  // Closes the job's sessions; their errors chained.
  virtual platform::Error closeRapidstow() = 0;
};

// A bulk-export job filed on the connection.
class rapidpullManager {
 public:
  virtual ~rapidpullManager() = default;
  // Ends the export and closes the job's sessions; their errors chained.
  virtual platform::Error closeRapidpull(const platform::Context& ctx) = 0;
};

}  // namespace kelvorinsql
