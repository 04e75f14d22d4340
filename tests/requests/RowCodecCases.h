// The row and metadata cases of the test server's own encoder (tests/server/rowcodec.py), run
// once per test program.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ByteSliceUtil.h"

namespace kvtest {

// The JSON document a Python program prints (arguments included in sCommandLine, run with the
// tests' interpreter); a discarded value when it fails or prints no JSON.
inline nlohmann::json pythonJson(const std::string& sCommandLine) {
  std::string sCommand = std::string(KV_PYTHON) + " " + sCommandLine;
  FILE* pf = popen(sCommand.c_str(), "r");
  std::string sOut;
  if (pf != nullptr) {
    char ac[65536];
    std::size_t n;
    while ((n = fread(ac, 1, sizeof ac, pf)) > 0) sOut.append(ac, n);
    EXPECT_EQ(pclose(pf), 0) << sCommand;
  }
  return nlohmann::json::parse(sOut, nullptr, /*allow_exceptions=*/false);
}

inline const nlohmann::json& rowCodecCases() {
  static const nlohmann::json s_cases =
      pythonJson(std::string(KV_TEST_SERVER_DIR) + "/rowcodec.py cases");
  return s_cases;
}

inline kelvorinsql::Bytes fromHex(const std::string& s) {
  kelvorinsql::Bytes aby;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    aby.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return aby;
}

inline std::string toHex(kelvorinsql::ByteSpan aby) {
  static const char* const HEX = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : aby) {
    s.push_back(HEX[b >> 4]);
    s.push_back(HEX[b & 15]);
  }
  return s;
}

}  // namespace kvtest
