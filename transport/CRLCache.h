// Revocation checking of verified certificate chains (OCSP first, then CRLs) and the
// process-wide cache of downloaded CRLs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ConParams.h"
#include "platform/Error.h"
#include "platform/X509.h"

namespace kelvorinsql {

// Times that certificates, CRLs and OCSP answers carry, and the checks' current time, which is
// compared with them.
using CertTime = platform::SystemTime;
// The current time as the certificate checks see it; tests pass their own.
using CertClock = std::function<std::chrono::system_clock::time_point()>;
CertTime certNow(const CertClock& clock);

// The outcome of revocation checking for one certificate check, shared by all trust sources.
struct certRevStatus {
  bool bGood = false;
  bool bRevoked = false;
  std::vector<platform::Error> errs;
};

// Bounds on what distribution points can make us hold (bodies are bounded by the HTTP client).
inline constexpr std::size_t CRL_CACHE_MAX_ENTRIES = 256;
inline constexpr std::chrono::seconds CRL_CACHE_TTL{60};
// How far an OCSP response's thisUpdate may lie ahead of our clock.
inline constexpr std::chrono::seconds OCSP_CLOCK_SKEW{300};
// How old an OCSP response without nextUpdate may be: without that bound a captured "good"
// answer could be replayed for ever.
inline constexpr std::chrono::hours OCSP_MAX_AGE_WITHOUT_NEXT_UPDATE{24 * 7};

class crlCache {
 public:
  using CrlRef = std::shared_ptr<const platform::Crl>;
  // Entries expire a short while after they were stored, so the clock's own time serves.
  using CacheTime = std::chrono::system_clock::time_point;
  // The list cached for the URL, or none.
  CrlRef readCache(const std::string& sURL, CacheTime tNow);
  // Stores (or replaces) the list for the URL until tNow + durTTL. When the cache is full, the
  // entry that expires first makes room.
  void addToCache(const std::string& sURL, CrlRef revocationList, std::chrono::seconds durTTL,
                  CacheTime tNow);
  void deleteExpiredEntries(CacheTime tNow);
  std::size_t size() const;

 private:
  struct crlCacheEntry {
    CacheTime m_timeExpire;
    CrlRef m_revocationList;
  };
  mutable std::shared_mutex m_mutex;
  std::unordered_map<std::string, crlCacheEntry> m_entries;
};

extern crlCache g_crlCache;

// The chain without its last certificate when that one is self-signed and the chain has two or
// more.
platform::CertChain getIssuedChain(const platform::CertChain& verifiedChain);
// Issuer and subject have the same text form (no signature is checked).
bool isSelfSigned(const platform::Certificate& cert);

// Asks the OCSP responders and then, when still undecided, the CRL distribution points of the
// chains one source verified, as sslocsp and sslcrl allow; updates the record.
void checkRevocationStatus(const ConParams& params, certRevStatus& status, std::string_view sTitle,
                           const std::vector<platform::CertChain>& verifiedChains,
                           const CertClock& clock = {});
void verifyOCSP(const ConParams& params, certRevStatus& status, std::string_view sTitle,
                const std::vector<platform::CertChain>& verifiedChains, const CertClock& clock = {});
void verifyCRL(const ConParams& params, certRevStatus& status, std::string_view sTitle,
               const std::vector<platform::CertChain>& verifiedChains, const CertClock& clock = {});

struct DownloadedCRL {
  crlCache::CrlRef revocationList;
  platform::Error err;
};
// From g_crlCache, else downloaded (GET) and cached for a minute.
DownloadedCRL downloadCRL(const ConParams& params, const std::string& sURL, const CertClock& clock = {});

}  // namespace kelvorinsql
