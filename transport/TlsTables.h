// The process-wide TLS lookup tables: cipher suites by name, key-exchange groups by name and
// protocol versions by name. Built once, read without locks afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelvorinsql {

struct TlsCipherSuite {
  const char* sName;  // IANA name
  std::uint16_t uID;
  bool bSecure;
  std::vector<std::uint16_t> auVersions;  // the protocol versions the suite may run under
};

// The TLS client's secure suites, then its insecure ones.
extern const std::vector<TlsCipherSuite> g_aCiphers;
// Every version some suite allows, in order of first appearance.
extern const std::vector<std::uint16_t> g_auTLSVersions;
// Key-exchange group ids: P-256, P-384, P-521, X25519, X25519MLKEM768.
extern const std::vector<std::uint16_t> g_aCurveIDs;

extern const std::map<std::string, std::uint16_t> g_mapCipherNameToID;
extern const std::map<std::string, std::uint16_t> g_mapNamedGroupToCurveID;
extern const std::map<std::string, std::uint16_t> g_mapTLSVersionNameToID;

// "TLSv1.0" .. "TLSv1.3", "SSLv3", else "0x%04X".
std::string TLSVersionName(std::uint16_t uID);
// The group's name ("CurveP256", "X25519", ...), else "CurveID(%d)".
std::string CurveName(std::uint16_t uID);

}  // namespace kelvorinsql
