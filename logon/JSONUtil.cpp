// Reading single members out of the providers' JSON texts (token responses, token payloads,
// metadata documents). The text is parsed, so escapes are decoded and a member of a nested
// object never stands in for the top-level one.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/JSONText.h"
#include "base/StringUtil.h"
#include "logon/TokenCache.h"

namespace kelvorinsql {

namespace {

// The member, or null when the text is no JSON object or lacks it.
const nlohmann::json* findMember(const nlohmann::json& j, std::string_view sKey) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(sKey));
  return it == j.end() ? nullptr : &*it;
}

nlohmann::json parseText(std::string_view sJSON) { return parseJSONText(sJSON); }

}  // namespace

platform::Result<std::string> getStringFromJSON(const ErrorSource& src, std::string_view sKey,
                                                std::string_view sJSON, std::int64_t nErrorCode,
                                                std::string_view sErrorMsg) {
  nlohmann::json j = parseText(sJSON);
  const nlohmann::json* p = findMember(j, sKey);
  if (p != nullptr && p->is_string()) return p->get<std::string>();
  if (!sErrorMsg.empty()) return src.makeDriverError(platform::Error(), nErrorCode, sErrorMsg);
  return std::string();
}

platform::Result<std::int64_t> getIntFromJSON(const ErrorSource& src, std::string_view sKey,
                                              std::string_view sJSON, std::int64_t nErrorCode,
                                              std::string_view sErrorMsg, std::int64_t nDefault) {
  nlohmann::json j = parseText(sJSON);
  const nlohmann::json* p = findMember(j, sKey);
  if (p != nullptr) {
    if (p->is_number_unsigned()) {
      std::uint64_t u = p->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return src.makeDriverError(platform::Error(), 0,
                                   formatV("JSON key %v has non-numeric value %v", sKey, p->dump()));
      }
      return static_cast<std::int64_t>(u);
    }
    if (p->is_number_integer() && p->get<std::int64_t>() >= 0) return p->get<std::int64_t>();
    if (p->is_number_float() && p->get<double>() >= 0) {
      double d = std::trunc(p->get<double>());
      if (!(d < 9223372036854775808.0)) {
        return src.makeDriverError(platform::Error(), 0,
                                   formatV("JSON key %v has non-numeric value %v", sKey, p->dump()));
      }
      return static_cast<std::int64_t>(d);
    }
  }
  if (!sErrorMsg.empty()) return src.makeDriverError(platform::Error(), nErrorCode, sErrorMsg);
  return nDefault;
}

std::string jsonString(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvorinsql
