// The driver's own check of a server's certificate chain after the TLS handshake: trust sources,
// validity, chain verification, host names, revocation, the status text, and the certificate
// dumps of the DEBUG log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ConParams.h"
#include "platform/Error.h"
#include "platform/Tls.h"
#include "platform/X509.h"
#include "transport/CRLCache.h"
#include "transport/NetUtil.h"

namespace kelvorinsql {

struct CertCheckResult {
  std::string sCertStatus;  // the fixed-layout status text
  platform::Error err;      // set when the level's verdict rejects the chain
};

struct CertCheckOptions {
  // The exchange fetches revocation data: its peer's chain is not itself checked for revocation
  // (which could recurse), and the unchecked status counts as acceptable.
  bool bRevocationFetch = false;
  CertClock clock;  // the current time; the system clock when empty
};

// Checks the chain the peer of sock presented for addrDest at sslmode level nSSLModeLevel
// (1 DISABLE .. 6 VERIFY-FULL).
CertCheckResult checkCert(const ConParams& params, int nSSLModeLevel, platform::TlsConn& sock,
                          const socketAddress& addrDest);
CertCheckResult checkCert(const ConParams& params, int nSSLModeLevel, platform::TlsConn& sock,
                          const socketAddress& addrDest, const CertCheckOptions& opts);

// What the check reads of a TLS connection.
struct PeerTlsState {
  std::uint16_t uVersion = 0;
  std::uint16_t uCipherSuite = 0;
  std::string sCipherSuiteName;
  std::vector<std::vector<std::uint8_t>> aabyChainDer;  // as sent, leaf first
  std::string sPeerIP;
};
CertCheckResult checkPeerCerts(const ConParams& params, int nSSLModeLevel, const PeerTlsState& state,
                               const socketAddress& addrDest, const CertCheckOptions& opts = {});

// ---- trust sources ----

// A source's pool; no pool and no error when the source is not configured.
struct CertPoolResult {
  std::optional<platform::CertPool> pool;
  platform::Error err;
};
CertPoolResult createCertPoolFromBase64(const ConParams& params, std::string_view sBase64, std::string_view sTitle);
CertPoolResult createCertPoolFromPEMFile(const ConParams& params, const std::string& sPEMFile, std::string_view sTitle);
CertPoolResult createCertPoolFromPEMDirectory(const ConParams& params, const std::string& sPEMDirectory,
                                              std::string_view sTitle);
CertPoolResult createCertPoolFromPEMFiles(const ConParams& params, const std::vector<std::string>& asPathNames,
                                          std::string_view sTitle);
platform::Result<std::vector<platform::Certificate>> loadCertificatesFromPEMFile(const ConParams& params,
                                                                                 const std::string& sPathName,
                                                                                 std::string_view sTitle);
// sPathName empty for decoded base64 contents.
platform::Result<std::vector<platform::Certificate>> loadCertificates(const ConParams& params,
                                                                      const std::string& sPathName,
                                                                      std::span<const std::uint8_t> abyContents,
                                                                      std::string_view sTitle);
// The title of the sslbase64 source: the value itself up to 50 bytes, else its longest prefix
// of whole UTF-8 characters within 50 bytes and "...".
std::string abbreviateBase64Title(std::string_view sBase64);

// The pool that stands for the operating system's trust store.
const platform::CertPool& certpoolSystem();

struct ServerCertProblems {
  std::vector<platform::CertChain> verifiedChains;
  platform::Error err;
};
// No pool: no chains, no error (the source takes no part). A chain whose leaf names purposes in
// its extended key usage without server authentication (or any purpose) is rejected.
ServerCertProblems getServerCertProblems(std::string_view sTitle, const platform::CertPool* pCertPool,
                                         const std::vector<platform::Certificate>& certs, CertTime tNow);

// ---- validity and names ----

platform::Error checkValidity(const platform::Certificate& cert, CertTime tNow);
// Empty when the host name matches the certificate: its DNS or IP-address SANs when it has any,
// else its subject CN. A wildcard stands only as the whole left-most label.
std::vector<platform::Error> getCertHostNameProblems(const ConParams& params, const platform::Certificate* pCert,
                                                     std::string_view sTitle, std::string_view sHostName);
// The pattern a CN or DNS SAN stands for; empty when it can match no host name.
std::string convertHostNamePatternToRegexPattern(std::string_view s);
std::string formatDateRange(const platform::Certificate* pCert);
// DNS names in certificate order, then IP addresses in text form.
std::vector<std::string> extractSANsFromCert(const platform::Certificate& cert);

// ---- dumps ----

// The DEBUG line of certificate i of n (counting from 1).
std::string formatPeerCertificate(std::size_t i, std::size_t n, const platform::Certificate& cert, CertTime tNow);
std::string formatCert(const platform::Certificate* pCert);
std::string formatValidity(const platform::Certificate* pCert, CertTime tNow);
std::string formatSANs(const platform::Certificate* pCert);
std::string formatKeyUsage(std::uint32_t uBits);
std::string formatIndentedList(std::string_view sPrefix, const std::vector<std::string>& as);
std::string formatExtensions(std::string_view sPrefix, const std::vector<platform::CertExtension>& exts,
                             const std::vector<std::string>& unhandled);
// "2006-01-02.15:04:05.000" and "Mon Jan 02 15:04:05 UTC 2006", both in UTC.
std::string formatShortDate(CertTime t);
std::string formatLongDate(CertTime t);

}  // namespace kelvorinsql
