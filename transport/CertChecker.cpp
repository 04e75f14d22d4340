#include "transport/CertChecker.h"

namespace kelvorinsql {

// Until chain verification is built, the verifying levels refuse every chain rather than pass
// one they have not checked.
CertCheckResult checkCert(const ConParams&, int nSSLModeLevel, platform::TlsConn&,
                          const socketAddress&) {
  CertCheckResult result;
  if (nSSLModeLevel >= 5) {
    result.err = platform::Error::New("server certificate verification is not available in this build");
  }
  return result;
}

}  // namespace kelvorinsql
