/*
 * Builds the parameters of a job's control and data sessions, opens and closes those sessions, and
 * writes names and query bands as SQL text. bulkSessionParams lays an override map over the
 * delegated parameters, and its parsed result is what openBulkSession takes. The control session
 * has to be open first, because the data sessions' overrides carry its session and logon sequence
 * numbers. Static initialisation also registers the factory that creates load and export jobs.
 */
#include "bulk/BulkSessions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "base/ErrorUtil.h"
#include "base/StringUtil.h"
#include "bulk/RapidpullManager.h"
#include "bulk/RapidstowManager.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;

SessionOverrides controlSessionOverrides(const kelvorinConnection& appCon) {
  return {{"tmode", "KELV"},
          {"connect_function", "1"},
          {"application_esn", std::to_string(appCon.m_uSessionNumber)}};
}

SessionOverrides dataSessionOverrides(const kelvorinConnection& appCon,
                                      const kelvorinConnection& controlSession,
                                      std::uint32_t uDatabaseLSN, std::string_view sPartition) {
  SessionOverrides overrides{
      {"connect_function", "2"},
      {"application_esn", std::to_string(appCon.m_uSessionNumber)},
      {"control_esn", std::to_string(controlSession.m_uSessionNumber)},
      {"database_lsn", std::to_string(uDatabaseLSN)},
      {"logon_sequence_number", std::to_string(controlSession.m_uLogonSequenceNumber)}};
  // With a partition no tmode is set here, so the data session keeps whatever the delegated
  // parameters say.
  if (sPartition.empty()) {
    overrides["tmode"] = "KELV";
  } else {
    overrides["partition"] = std::string(sPartition);
  }
  return overrides;
}

Result<ConParams> bulkSessionParams(const kelvorinConnection& appCon,
                                    const SessionOverrides& overrides) {
  std::map<std::string, std::string> mapParams = appCon.m_params.getDelegatedConParams();
  for (const auto& [sKey, sValue] : overrides) mapParams[sKey] = sValue;
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [sKey, sValue] : mapParams) json[sKey] = sValue;
  return ParseConParams(json.dump());
}

NewConnectionResult openBulkSession(const ConParams& params) { return newKelvorinConnection(params); }

Error closeBulkSession(std::unique_ptr<kelvorinConnection>& pSession) {
  if (!pSession) return {};
  // The session is dropped even when Close fails, so a second call finds null and returns no
  // error.
  Error err = pSession->Close();
  pSession.reset();
  return err;
}

BulkCleanupContext::BulkCleanupContext(const kelvorinConnection& appCon)
    : m_ctx(platform::Context::Background()) {
  // The larger value wins: a request timeout of 30 gives 120 seconds, one of 300 gives 300.
  const std::uint32_t uSeconds = std::max(appCon.m_params.M_uRequestTimeout, BULK_CLEANUP_SECONDS);
  auto [ctx, cancel] = platform::WithTimeout(m_ctx, std::chrono::seconds(uSeconds));
  m_ctx = std::move(ctx);
  m_cancel = std::move(cancel);
}

BulkCleanupContext::~BulkCleanupContext() {
  // Ends the context as soon as the clean-up is over instead of at its timeout, so nothing may go
  // on using ctx() after this object is gone.
  if (m_cancel) m_cancel();
}

Error bulkJobBusyError(const kelvorinConnection& appCon, std::string_view sKind) {
  return appCon.makeDriverError(
      Error(), 0, formatV("The %v job of this request is busy with another operation", sKind));
}

std::string quoteSQLName(std::string_view sName) {
  std::string s;
  s.reserve(sName.size() + 2);
  s += '"';
  // A name such as a"b comes out as "a""b"; without the doubling the inner quote would end the
  // identifier early.
  for (char c : sName) {
    if (c == '"') s += '"';
    s += c;
  }
  s += '"';
  return s;
}

std::string qualifiedSQLName(std::string_view sDatabase, std::string_view sObject) {
  // Each part is quoted on its own, so a dot inside a name stays part of that name: my.db and t
  // give "my.db"."t".
  return quoteSQLName(sDatabase) + "." + quoteSQLName(sObject);
}

Result<std::string> queryBandLiteral(const kelvorinConnection& con, std::string_view sBand) {
  // name=value; pairs: a name, "=", a value, ";" each time; neither part holds "=" or ";".
  bool bShape = !sBand.empty();
  std::string_view sRest = sBand;
  while (bShape && !sRest.empty()) {
    const std::size_t nSemi = sRest.find(';');
    // Text left over without a closing ";" refuses the whole band: a=1;b=2; passes, a=1;b=2 does
    // not.
    if (nSemi == std::string_view::npos) {
      bShape = false;
      break;
    }
    std::string_view sPair = sRest.substr(0, nSemi);
    const std::size_t nEq = sPair.find('=');
    // Exactly one "=" is allowed, after a name that is not blank. The value may be empty: a=;
    // passes, while =1; and a=b=c; are refused.
    bShape = nEq != std::string_view::npos && nEq != 0 &&
             sPair.find('=', nEq + 1) == std::string_view::npos &&
             !trimSpace(sPair.substr(0, nEq)).empty();
    sRest = trimSpace(sRest.substr(nSemi + 1));
  }
  if (!bShape) {
    return con.makeDriverError(
        Error(), 0,
        formatV("The session query band %v is not a list of name=value; pairs and cannot be "
                "passed on to a bulk job session",
                sBand));
  }
  // The literal is built from the band as given, not from the trimmed pieces, so spaces between
  // pairs are kept.
  std::string s;
  s.reserve(sBand.size() + 2);
  s += '\'';
  for (char c : sBand) {
    if (c == '\'') s += '\'';
    s += c;
  }
  s += '\'';
  return s;
}

namespace {

// The bulk layer's jobs, installed for the dispatcher when the library loads.
class BulkJobs final : public BulkJobFactory {
 public:
  NewBulkJob<rapidstowManager> newLoad(const std::shared_ptr<KelvorinRows>& appRows,
                                       const platform::Context& ctx,
                                       std::vector<platform::sql::NamedValue>& aArgs) override {
    NewRapidstowManagerResult made = newRapidstowManager(appRows, ctx, aArgs);
    return {std::move(made.job), std::move(made.err)};
  }
  NewBulkJob<rapidpullManager> newExport(const std::shared_ptr<KelvorinRows>& appRows,
                                         const platform::Context& ctx) override {
    NewRapidpullResult made = newRapidpullManager(appRows, ctx);
    return {std::move(made.job), std::move(made.err)};
  }
};

// Has to stay above the flag below: objects in one source file are initialised in order, so the
// factory is constructed before its address is handed over.
BulkJobs g_bulkJobs;
const bool g_bBulkJobsInstalled = (setBulkJobFactory(&g_bulkJobs), true);

}  // namespace

}  // namespace kelvorinsql
