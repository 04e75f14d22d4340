// Reading single members out of the providers' JSON texts (token responses, token payloads,
// metadata documents). The text is parsed, so escapes are decoded and a member of a nested
// object never stands in for the top-level one.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/StringUtil.h"
#include "logon/JSONUtil.h"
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

// Learns why a text that the reader refused is no JSON: the library hands its finding to the
// handler instead of throwing it. Every value event is accepted; only the fault is kept.
class FaultFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t nByte, const std::string&,
                   const nlohmann::detail::exception& e) override {
    m_nId = e.id;
    m_nByte = nByte;
    return false;
  }

  platform::Error error() const {
    // 406: a number that the library could not hold (beyond the range of a double).
    if (m_nId == 406) return platform::Error::New("json: a number beyond the range of a double");
    if (m_nId >= 100 && m_nId < 200) return platform::Error::New(formatV("json: syntax error at byte %v", m_nByte));
    return platform::Error::New(formatV("json: the text cannot be read (error %v)", m_nId));
  }

 private:
  int m_nId = 0;
  std::size_t m_nByte = 0;
};

}  // namespace

platform::Result<nlohmann::json> readJSONText(std::string_view sJSON) {
  nlohmann::json j = nlohmann::json::parse(sJSON.begin(), sJSON.end(), nullptr, false);
  if (!j.is_discarded()) return j;
  FaultFinder finder;
  nlohmann::json::sax_parse(sJSON.begin(), sJSON.end(), &finder);
  return finder.error();
}

nlohmann::json parseJSONText(std::string_view sJSON) {
  auto r = readJSONText(sJSON);
  if (!r.ok()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(r).value();
}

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
