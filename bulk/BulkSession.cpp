/*
 * Opens an extra session from the application connection's delegated parameters with the caller's
 * keys laid over them, passing the merged set through JSON text and the ordinary parser. The
 * parsed parameters go to a replaceable opener or, when none is set, to newKelvorinConnection.
 */
#include "bulk/BulkSession.h"

#include <mutex>

#include <nlohmann/json.hpp>

namespace kelvorinsql {

namespace {

std::mutex g_mutexOpener;
BulkSessionOpener g_fnOpener;

}  // namespace

void setBulkSessionOpener(BulkSessionOpener fnOpener) {
  std::lock_guard lock(g_mutexOpener);
  g_fnOpener = std::move(fnOpener);
}

NewConnectionResult openBulkSession(const kelvorinConnection& appCon,
                                    const std::map<std::string, std::string>& mapKeys) {
  std::map<std::string, std::string> mapParams = appCon.m_params.getDelegatedConParams();
  for (const auto& [sKey, sValue] : mapKeys) mapParams[sKey] = sValue;
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [sKey, sValue] : mapParams) j[sKey] = sValue;
  NewConnectionResult result;
  auto params = ParseConParams(j.dump());
  if (!params) {
    result.err = params.err();
    return result;
  }
  // Copied under the lock but called outside it, so a slow logon holds up no other caller and an
  // opener may itself call setBulkSessionOpener without deadlock.
  BulkSessionOpener fnOpener;
  {
    std::lock_guard lock(g_mutexOpener);
    fnOpener = g_fnOpener;
  }
  return fnOpener ? fnOpener(std::move(params.value())) : newKelvorinConnection(std::move(params.value()));
}

}  // namespace kelvorinsql
