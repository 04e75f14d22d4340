// Translation of a request text into the server's own SQL: the escape-syntax lexer, the escape
// clauses ({d}, {t}, {ts}, {fn}, {oj}, {call}, {escape}), the standard scalar functions, the
// driver escape functions that steer the request or the connection, typed parameters, and the
// checks made once the whole text is translated.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/KelvorinConnection.h"
#include "requests/KelvorinRows.h"
#include "platform/Error.h"

namespace kelvorinsql {

// Translates the statement's request text into m_sNativeSQL and runs the checks after the walk.
// Escape functions leave their switches on the request (and some on the connection) also when
// an error is returned.
platform::Error toNativeSQL(KelvorinRows& rows);

// The native SQL as a log line may show it: masked when it carries an access token.
std::string nativeSQLForLog(const KelvorinRows& rows);

// The written form of a CSV field separator or quote: a character between two equal quotes
// (or four quotes for the quote itself). Gives (false, the text) when it is not of that form or
// the character is CR, LF, U+FFFD or no Unicode scalar value.
std::pair<bool, std::string> validateFieldDelimiter(std::string_view s);

// A bind type text such as VARCHAR(100), DECIMAL(18,2) or TIMESTAMP(3) WITH TIME ZONE split into
// its numbers and its base type (upper case expected; compared case-sensitively).
struct ParsedParameterType {
  std::uint8_t uPrecision = 0;
  std::uint8_t uScale = 0;
  std::uint16_t uIntervalDigits = 0;
  std::uint64_t uByteCount = 0;
  std::string sBaseType;
  // The byte count's digits when they do not fit 64 bits (uByteCount is then 0).
  std::string sByteCountTooLarge;
};
ParsedParameterType parseEscapeParameterMetadata(std::string_view sType);

// Compact JSON text with <, > and & escaped as \u003c, \u003e and \u0026; the empty text (and a
// DEBUG line) when the value cannot be written.
std::string safeMarshal(const ErrorSource& src, const nlohmann::ordered_json& value);

// What the token-mode escape functions and the bulk-job look-ups need from layers that are
// built elsewhere. The default implementation knows no bulk job and refuses the token-mode calls
// on a connection outside token mode; installed services replace it process-wide.
class EscapeServices {
 public:
  virtual ~EscapeServices() = default;

  // {fn kelvorin_web_service(method, url, body)}: the JSON text of the response.
  virtual platform::Result<std::string> webService(KelvorinRows& rows, std::string_view sMethod,
                                                   std::string_view sURL,
                                                   std::string_view sRequestBody);
  // The provide keyword TOKEN: the access token, empty without token finders.
  virtual platform::Result<std::string> provideToken(KelvorinRows& rows);

  // A bulk job filed on the connection, as the information functions see it.
  struct BulkJobFacts {
    bool bExport = false;     // a bulk export (else a bulk load)
    bool bConnected = false;  // its sessions are open
    std::uint32_t uControlLogonSequenceNumber = 0;
    std::vector<std::string> asWarnings;
  };
  // Nothing for a job of unknown kind.
  virtual std::optional<BulkJobFacts> bulkJobFacts(const bulkManager& job);
  // Hands a bulk export's CSV writer to the request (m_fileExporter, m_nFileExporterType).
  virtual void takeFileExporter(KelvorinRows& rows, const bulkManager& job);
};

// The services in use; never null.
std::shared_ptr<EscapeServices> escapeServices();
// Replaces the services (null restores the default). Meant for start-up, before requests run.
void setEscapeServices(std::shared_ptr<EscapeServices> pServices);

// The run-time description reported by {fn kelvorin_runtime_version}.
std::string nemRuntimeText();

}  // namespace kelvorinsql
