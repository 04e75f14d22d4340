/*
 * Holds the TLS names and numbers that let settings and logs speak of suites, groups and versions
 * by name. The suite list is the source for the version list, and the name maps are derived from
 * these lists and the two naming functions. All of it is filled during static initialization, in
 * the order of definition within this file, so a table must stay below the ones it reads.
 */
#include "transport/TlsTables.h"

#include <algorithm>
#include <cstdio>

namespace kelvorinsql {

namespace {

constexpr std::uint16_t TLS10 = 0x0301;
constexpr std::uint16_t TLS11 = 0x0302;
constexpr std::uint16_t TLS12 = 0x0303;
constexpr std::uint16_t TLS13 = 0x0304;

// These lists are copied into the suites, so they must be defined before g_aCiphers; placed below
// it, they would still be empty when copied.
const std::vector<std::uint16_t> kOnly13{TLS13};
const std::vector<std::uint16_t> kUpTo12{TLS10, TLS11, TLS12};
const std::vector<std::uint16_t> kOnly12{TLS12};

std::vector<std::uint16_t> collectVersions() {
  std::vector<std::uint16_t> au;
  for (const auto& suite : g_aCiphers) {
    for (std::uint16_t u : suite.auVersions) {
      // The linear search keeps first-appearance order, which a set would lose; the list has only
      // a handful of entries.
      if (std::find(au.begin(), au.end(), u) == au.end()) au.push_back(u);
    }
  }
  return au;
}

std::map<std::string, std::uint16_t> cipherMap() {
  std::map<std::string, std::uint16_t> m;
  // emplace keeps the first entry when a name occurs twice, so a repeated suite name would not
  // replace the earlier id.
  for (const auto& suite : g_aCiphers) m.emplace(suite.sName, suite.uID);
  return m;
}

std::map<std::string, std::uint16_t> groupMap() {
  std::map<std::string, std::uint16_t> m;
  // Keys come from CurveName, so a group added to g_aCurveIDs without a case there would be listed
  // under its "CurveID(...)" text.
  for (std::uint16_t u : g_aCurveIDs) m.emplace(CurveName(u), u);
  return m;
}

std::map<std::string, std::uint16_t> versionMap() {
  std::map<std::string, std::uint16_t> m;
  for (std::uint16_t u : g_auTLSVersions) m.emplace(TLSVersionName(u), u);
  return m;
}

}  // namespace

// The order carries through to g_auTLSVersions, and bSecure must agree with the half a suite
// stands in: secure ones first.
const std::vector<TlsCipherSuite> g_aCiphers{
    {"TLS_AES_128_GCM_SHA256", 0x1301, true, kOnly13},
    {"TLS_AES_256_GCM_SHA384", 0x1302, true, kOnly13},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, true, kOnly13},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, true, kUpTo12},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, true, kUpTo12},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, true, kUpTo12},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, true, kUpTo12},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, true, kOnly12},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, true, kOnly12},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, true, kOnly12},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, true, kOnly12},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, true, kOnly12},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, true, kOnly12},
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005, false, kUpTo12},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A, false, kUpTo12},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F, false, kUpTo12},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, false, kUpTo12},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C, false, kOnly12},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, false, kOnly12},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, false, kOnly12},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007, false, kUpTo12},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011, false, kUpTo12},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012, false, kUpTo12},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023, false, kOnly12},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027, false, kOnly12},
};

// The first suite contributes 0x0304 and the first kUpTo12 suite then adds 0x0301, 0x0302 and
// 0x0303, so TLS 1.3 comes first and the order is not numeric.
const std::vector<std::uint16_t> g_auTLSVersions = collectVersions();
const std::vector<std::uint16_t> g_aCurveIDs{23, 24, 25, 29, 4588};

const std::map<std::string, std::uint16_t> g_mapCipherNameToID = cipherMap();
const std::map<std::string, std::uint16_t> g_mapNamedGroupToCurveID = groupMap();
// No suite lists 0x0300, so "SSLv3" is not a key here although TLSVersionName can produce it.
const std::map<std::string, std::uint16_t> g_mapTLSVersionNameToID = versionMap();

std::string TLSVersionName(std::uint16_t uID) {
  switch (uID) {
    case 0x0300: return "SSLv3";
    case TLS10: return "TLSv1.0";
    case TLS11: return "TLSv1.1";
    case TLS12: return "TLSv1.2";
    case TLS13: return "TLSv1.3";
    default: break;
  }
  // "0x", four hex digits and the terminator take 7 bytes; a 16-bit id never needs more digits.
  char ac[8];
  std::snprintf(ac, sizeof ac, "0x%04X", uID);
  return ac;
}

std::string CurveName(std::uint16_t uID) {
  switch (uID) {
    case 23: return "CurveP256";
    case 24: return "CurveP384";
    case 25: return "CurveP521";
    case 29: return "X25519";
    case 4588: return "X25519MLKEM768";
    default: return "CurveID(" + std::to_string(uID) + ")";
  }
}

}  // namespace kelvorinsql
