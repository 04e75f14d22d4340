// Helpers for the cryptographic tests: hex conversion, the public test vectors, and an
// independent peer in Python (the `cryptography` package) that a test feeds JSON and reads JSON.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kelvgss::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes unhex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  Bytes aby;
  std::string sDigits;
  for (char c : s) {
    if (c != ' ' && c != '\n') sDigits += c;
  }
  if (sDigits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  for (std::size_t i = 0; i < sDigits.size(); i += 2) {
    aby.push_back(static_cast<std::uint8_t>(nibble(sDigits[i]) * 16 + nibble(sDigits[i + 1])));
  }
  return aby;
}

inline std::string hex(std::span<const std::uint8_t> aby, bool bUpper = false) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* pDigits = bUpper ? kUpper : kLower;
  std::string s;
  for (std::uint8_t b : aby) {
    s += pDigits[b >> 4];
    s += pDigits[b & 15];
  }
  return s;
}

// The 2048-bit group of RFC 7919 (ffdhe2048), whose generator is 2.
inline const Bytes kFfdhe2048 = unhex(
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9"
    "7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD65612433F51F5F066ED0856365553DED1AF3B557135E7F57C935"
    "984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE73530ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB"
    "B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB190B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61"
    "9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD733BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA"
    "886B423861285C97FFFFFFFFFFFFFFFF");

inline nlohmann::json loadVectors(const std::string& sFile) {
  std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/wycheproof/" + sFile);
  if (!in) throw std::runtime_error("cannot open " + sFile);
  return nlohmann::json::parse(in);
}

// Runs one of the Python peers next to this file with the JSON as its standard input and gives
// back the JSON it prints.
inline nlohmann::json runPythonPeer(const std::string& sScript, const nlohmann::json& input) {
  char acPath[] = "/tmp/kv_crypto_peer_XXXXXX";
  const int fd = mkstemp(acPath);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  const std::string sInput = input.dump();
  const bool bWritten = write(fd, sInput.data(), sInput.size()) == static_cast<ssize_t>(sInput.size());
  close(fd);
  const std::string sCommand = std::string(KV_PYTHON) + " " + KV_SOURCE_DIR + "/tests/kelvgss/" +
                               sScript + " < " + acPath;
  std::string sOutput;
  int nStatus = -1;
  if (bWritten) {
    if (FILE* pPipe = popen(sCommand.c_str(), "r")) {
      char acBuf[4096];
      std::size_t n = 0;
      while ((n = fread(acBuf, 1, sizeof acBuf, pPipe)) > 0) sOutput.append(acBuf, n);
      nStatus = pclose(pPipe);
    }
  }
  unlink(acPath);
  if (nStatus != 0) throw std::runtime_error("python peer " + sScript + " failed: " + sOutput);
  return nlohmann::json::parse(sOutput);
}

// Key material must not show in captured log text: no 6-byte window of it may appear as hex,
// contiguous in either case or spaced as in a hex dump.
inline void expectNotInLog(const std::string& sLog, std::span<const std::uint8_t> abySecret,
                           const std::string& sWhat) {
  constexpr std::size_t kWindow = 6;
  for (std::size_t i = 0; i + kWindow <= abySecret.size(); ++i) {
    const auto window = abySecret.subspan(i, kWindow);
    std::string sSpaced;
    for (std::uint8_t b : window) sSpaced += hex(std::span(&b, 1)) + " ";
    sSpaced.pop_back();
    for (const std::string& sForm : {hex(window), hex(window, true), sSpaced}) {
      ASSERT_EQ(sLog.find(sForm), std::string::npos) << sWhat << " bytes " << i << ".. appear in the log";
    }
  }
}

}  // namespace kelvgss::test
