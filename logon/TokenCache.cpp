// Identity-provider logons: the step of the logon that obtains a token from an identity provider
// and turns the logon into a JWT logon.
#include "core/KelvorinConnection.h"

namespace kelvorinsql {

// The mechanisms that log on with their own credentials need no token. The identity-provider
// mechanisms (BEARER, BROWSER, CODE, CRED, ROPC, SECRET) are not part of this build.
platform::Error kelvorinConnection::doAllNeededOIDCFlows() {
  static constexpr std::string_view OWN_CREDENTIALS[] = {"QJ2", "LDAP", "JWT", "KRB5", "QJNEGO",
                                                         "NONE"};
  const std::string& sLogMech = m_params.M_sLogMech;
  for (std::string_view s : OWN_CREDENTIALS) {
    if (sLogMech == s) return {};
  }
  return makeDriverError(platform::Error(), 0,
                         "The logon mechanism " + sLogMech + " is not available in this build");
}

}  // namespace kelvorinsql
