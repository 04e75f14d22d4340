// The driver's own check of a server's certificate chain after the TLS handshake.
#pragma once

#include <string>

#include "core/ConParams.h"
#include "platform/Error.h"
#include "platform/Tls.h"
#include "transport/NetUtil.h"

namespace kelvorinsql {

struct CertCheckResult {
  std::string sCertStatus;  // the fixed-layout status text
  platform::Error err;      // set when the level's verdict rejects the chain
};

// Checks the chain the peer of sock presented for addrDest at sslmode level nSSLModeLevel
// (1 DISABLE .. 6 VERIFY-FULL).
CertCheckResult checkCert(const ConParams& params, int nSSLModeLevel, platform::TlsConn& sock,
                          const socketAddress& addrDest);

}  // namespace kelvorinsql
