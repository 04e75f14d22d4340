#include "base/JSONText.h"

#include "base/StringUtil.h"

namespace kelvorinsql {

namespace {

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

  platform::Error error() const { return jsonFaultText(m_nId, m_nByte); }

 private:
  int m_nId = 0;
  std::size_t m_nByte = 0;
};

}  // namespace

platform::Error jsonFaultText(int nId, std::size_t nByte) {
  // 406: a number that the library could not hold (beyond the range of a double).
  if (nId == 406) return platform::Error::New("json: a number beyond the range of a double");
  if (nId >= 100 && nId < 200) return platform::Error::New(formatV("json: syntax error at byte %v", nByte));
  return platform::Error::New(formatV("json: the text cannot be read (error %v)", nId));
}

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

}  // namespace kelvorinsql
