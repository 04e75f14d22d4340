// Host discovery: the database's nodes published under numbered alias names of the host
// ("cop" names: db.example.com → dbcop1.example.com, dbcop2.example.com, ...), looked up in turn,
// rotated so that successive connections of the process start at successive nodes, and
// flattened into distinct addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ConParams.h"
#include "base/ErrorUtil.h"
#include "platform/Error.h"

namespace kelvorinsql {

class kelvorinConnection;

// A forward look-up: the addresses of a name in the resolver's order, or the resolver's error.
using HostResolver = std::function<platform::Result<std::vector<std::string>>(const std::string&)>;

// The system's look-up (hosts file, DNS), addresses without repeats.
platform::Result<std::vector<std::string>> systemResolve(const std::string& sHostName);

// The longest alias walk: under wildcard DNS every cop name resolves, and the walk stops here.
inline constexpr int MAX_COP_NAMES = 256;

// One element of the result: the name that was looked up and one of its addresses. For an
// IP-literal host both hold the same text.
struct nameAddress {
  std::string m_sHostName;
  std::string m_sAddress;
  std::string String() const { return "{" + m_sHostName + " " + m_sAddress + "}"; }
};

// One looked-up name with its addresses.
struct lookupResult {
  std::string m_sHostName;
  std::vector<std::string> m_asAddresses;
};

// One host name, looked up at most once.
class nameLookup {
 public:
  nameLookup(const ErrorSource& con, const HostResolver& resolve, std::string sHostName)
      : m_con(con), m_resolve(resolve), m_sHostName(std::move(sHostName)) {}
  bool isLiteralIpAddress() const;
  // The name, its addresses and the error of the one look-up.
  const lookupResult& getAddresses(platform::Error& err);

 private:
  const ErrorSource& m_con;
  const HostResolver& m_resolve;
  std::string m_sHostName;
  bool m_bLookupDone = false;
  lookupResult m_result;
  platform::Error m_err;
};

// The ordered (name, address) pairs to try for the host parameter; never empty on success.
platform::Result<std::vector<nameAddress>> discoverCops(const ErrorSource& con, const ConParams& params,
                                                        const HostResolver& resolve);
platform::Result<std::vector<nameAddress>> discoverCops(const kelvorinConnection& con);

}  // namespace kelvorinsql
