/*
 * Decides whether certificates in verified chains have been revoked, asking OCSP responders first
 * and CRLs second, and keeps downloaded CRLs in memory for a short time. checkRevocationStatus
 * hands one certRevStatus to verifyOCSP and then, while neither flag is set, to verifyCRL; both
 * walk chain by chain, certificate by certificate, URL by URL. A revoked certificate ends the walk
 * at once, as does a chain whose issued certificates are all good, while failures are added to
 * errs and the walk goes on. verifyCRL gets its lists from downloadCRL, which looks in g_crlCache
 * before using the network. The cache does its own locking, so threads can share it.
 */
#include "transport/CRLCache.h"

#include <ctime>
#include <mutex>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "platform/Url.h"
#include "transport/NetUtil.h"

namespace kelvorinsql {

using platform::Certificate;
using platform::CertChain;
using platform::Error;

crlCache g_crlCache;

// An empty clock falls back to the system clock; calling an empty std::function would throw. The
// result is cut to whole milliseconds.
CertTime certNow(const CertClock& clock) {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(clock ? clock() : std::chrono::system_clock::now());
}

namespace {

// A point in time as "2006-01-02 15:04:05 +0000 UTC".
std::string timeText(CertTime t) {
  // floor, not a plain cast, keeps times before 1970 right: -0.5 s becomes -1 and prints as
  // 23:59:59, where truncation would give 0.
  std::time_t tt = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  // gmtime_r fills the local tm, so threads don't share a static buffer. It yields UTC, which is
  // why the offset in the format below can be literal text.
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

std::string optTimeText(const std::optional<CertTime>& t) {
  return t ? timeText(*t) : std::string("0001-01-01 00:00:00 +0000 UTC");
}

}  // namespace

// ---- the cache ----

void crlCache::deleteExpiredEntries(CacheTime tNow) {
  // Takes the exclusive lock itself, and the mutex is not recursive, so callers must not hold it:
  // readCache and addToCache call this before they lock.
  std::unique_lock lock(m_mutex);
  // The comparison is strict: an entry stored at 12:00:00 for 60 seconds is still served at
  // 12:01:00 and goes at the first call after that.
  std::erase_if(m_entries, [&](const auto& kv) { return kv.second.m_timeExpire < tNow; });
}

// Looking up also purges, so a stale list is dropped before the search. The lock is released
// between the two steps; an entry another thread adds or removes meanwhile is simply found or not.
crlCache::CrlRef crlCache::readCache(const std::string& sURL, CacheTime tNow) {
  deleteExpiredEntries(tNow);
  std::shared_lock lock(m_mutex);
  auto it = m_entries.find(sURL);
  // The shared_ptr is copied while the lock is held, so the caller's list stays alive even if the
  // entry is erased or replaced later.
  return it == m_entries.end() ? nullptr : it->second.m_revocationList;
}

void crlCache::addToCache(const std::string& sURL, CrlRef revocationList, std::chrono::seconds durTTL,
                          CacheTime tNow) {
  deleteExpiredEntries(tNow);
  std::unique_lock lock(m_mutex);
  // Replacing a URL that is already present doesn't grow the map, so nothing is evicted for it.
  // With 256 live entries, a new URL pushes one out and the size stays at 256.
  if (m_entries.size() >= CRL_CACHE_MAX_ENTRIES && !m_entries.contains(sURL)) {
    // begin() is valid here because the map is full, hence not empty. The scan is linear, which
    // the entry limit keeps short.
    auto itFirst = m_entries.begin();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (it->second.m_timeExpire < itFirst->second.m_timeExpire) itFirst = it;
    }
    m_entries.erase(itFirst);
  }
  m_entries[sURL] = crlCacheEntry{tNow + durTTL, std::move(revocationList)};
}

// Counts what is stored, including entries that have expired but have not been purged yet.
std::size_t crlCache::size() const {
  std::shared_lock lock(m_mutex);
  return m_entries.size();
}

// ---- chains ----

bool isSelfSigned(const Certificate& cert) { return cert.Issuer() == cert.Subject(); }

CertChain getIssuedChain(const CertChain& verifiedChain) {
  // The size test comes first so that back() is never called on an empty chain. Leaf,
  // intermediate, root gives leaf, intermediate; a lone self-signed certificate is kept. Since
  // only the end is cut, index i means the same certificate in both chains, which the issuer
  // lookups rely on.
  if (verifiedChain.size() >= 2 && isSelfSigned(verifiedChain.back())) {
    return CertChain(verifiedChain.begin(), verifiedChain.end() - 1);
  }
  return verifiedChain;
}

// ---- OCSP ----

void verifyOCSP(const ConParams& params, certRevStatus& status, std::string_view sTitle,
                const std::vector<CertChain>& verifiedChains, const CertClock& clock) {
  KV_TRACE_ENTER_LEAVE(params.hasTraceLog(), ("verifyOCSP sTitle=", sTitle),
                       ("verifyOCSP sTitle=", sTitle, " status.bGood=", status.bGood,
                        " status.bRevoked=", status.bRevoked));
  const bool bDebug = params.hasDebugLog();
  const std::size_t nChains = verifiedChains.size();
  if (bDebug) debugLog(formatV("verifyOCSP: len(verifiedChains)=%v", nChains));
  // Chains are alternatives: one fully good chain is enough, and the next is tried only when the
  // current one stays undecided.
  for (std::size_t iChain = 0; iChain < nChains; ++iChain) {
    const CertChain& chain = verifiedChains[iChain];
    const std::string sChain = formatV("%v certificate chain %v of %v", sTitle, iChain + 1, nChains);
    if (bDebug) debugLog(formatV("verifyOCSP: %v has %v certificate(s)", sChain, chain.size()));
    CertChain issued = getIssuedChain(chain);
    const std::size_t nIssued = issued.size();
    if (bDebug) debugLog(formatV("verifyOCSP: %v has %v issued certificate(s)", sChain, nIssued));
    std::size_t nGood = 0;
    for (std::size_t iCert = 0; iCert < nIssued; ++iCert) {
      const Certificate& cert = issued[iCert];
      // The issuer is looked up in the full chain, not in the shortened one. With three
      // certificates of which two are issued, the second finds the root at index 2; a last
      // certificate that was not cut off has no issuer here.
      const Certificate* pIssuer = iCert + 1 < chain.size() ? &chain[iCert + 1] : nullptr;
      const std::string sCert = formatV("%v issued certificate %v of %v", sChain, iCert + 1, nIssued);
      std::vector<std::string> asURLs = cert.OCSPServers();
      if (bDebug) debugLog(formatV("verifyOCSP: %v has %v OCSP responder(s)", sCert, asURLs.size()));
      // Without a responder this certificate can't be counted as good, so neither can the chain.
      // The loop still goes on, because a later certificate may turn out to be revoked.
      if (asURLs.empty()) {
        status.errs.push_back(formatError(Error(), formatV("verifyOCSP: %v missing OCSP responder", sCert)));
        continue;
      }
      auto rReq = platform::NewOcspRequest(cert, pIssuer);
      if (!rReq.ok()) {
        status.errs.push_back(formatError(rReq.err(), formatV("verifyOCSP: %v unable to create OCSP request", sCert)));
        continue;
      }
      // Responders are tried in order with the same request until one gives a good or revoked
      // answer; a failed one only adds an error.
      for (std::size_t iURL = 0; iURL < asURLs.size(); ++iURL) {
        const std::string& sURL = asURLs[iURL];
        const std::string sResponder = formatV("OCSP responder %v of %v: %v", iURL + 1, asURLs.size(), sURL);
        if (bDebug) debugLog(formatV("verifyOCSP: %v %v", sCert, sResponder));
        HttpResult r = DoHttpRequest(params, "POST", sURL,
                                     {{"Content-Type", "application/ocsp-request"},
                                      {"Accept", "application/ocsp-response"}},
                                     rReq.value(), HttpPurpose::RevocationFetch);
        if (r.err) {
          status.errs.push_back(formatError(r.err, formatV("verifyOCSP: %v OCSP request failure for %v", sCert, sURL)));
          continue;
        }
        const HttpResponse& resp = *r.pResponse;
        if (resp.M_nCode != 200) {
          status.errs.push_back(formatError(Error(), formatV("verifyOCSP: %v OCSP request error %v %v from %v", sCert,
                                                             resp.M_nCode, resp.M_sMessage, sURL)));
          continue;
        }
        // Read after the request returns, so the time spent waiting counts towards the age of the
        // answer.
        CertTime tNow = certNow(clock);
        auto rResp = platform::ParseOcspResponse(resp.M_abyBody, cert, *pIssuer, tNow);
        Error errFresh;
        if (rResp.ok()) {
          // A replayed old answer must not pass for a current one.
          const platform::OcspResponse& o = rResp.value();
          // With the clock at 12:00:00, a thisUpdate of 12:05:00 is still accepted and 12:05:01 is
          // not.
          if (o.tThisUpdate > tNow + OCSP_CLOCK_SKEW) {
            errFresh = Error::New("ocsp: thisUpdate " + timeText(o.tThisUpdate) + " lies in the future");
          } else if (o.tNextUpdate && *o.tNextUpdate + OCSP_CLOCK_SKEW < tNow) {
            // The same tolerance applies the other way: at 12:00:00 a nextUpdate of 11:55:00 still
            // passes, 11:54:59 does not.
            errFresh = Error::New("ocsp: nextUpdate " + timeText(*o.tNextUpdate) + " has passed");
          } else if (!o.tNextUpdate && o.tThisUpdate + OCSP_MAX_AGE_WITHOUT_NEXT_UPDATE < tNow) {
            // The limit is held in hours, 168 of them, so dividing by 24 prints 7 days. No clock
            // tolerance is added in this case.
            errFresh = Error::New(formatV("ocsp: thisUpdate %v is more than %v days old and the response has no "
                                          "nextUpdate",
                                          timeText(o.tThisUpdate), OCSP_MAX_AGE_WITHOUT_NEXT_UPDATE.count() / 24));
          }
        }
        if (!rResp.ok() || errFresh) {
          status.errs.push_back(formatError(rResp.ok() ? errFresh : rResp.err(),
                                            formatV("verifyOCSP: %v invalid OCSP response from %v", sCert, sURL)));
          continue;
        }
        const platform::OcspResponse& o = rResp.value();
        if (bDebug) {
          debugLog(formatV("verifyOCSP: %v %v -> OCSP response: Status=%v ProducedAt=%v RevokedAt=%v "
                           "RevocationReason=%v",
                           sCert, sResponder, o.nStatus, timeText(o.tProducedAt), optTimeText(o.tRevokedAt),
                           o.nRevocationReason));
        }
        // Revocation is final: the return leaves the remaining responders, certificates and chains
        // unasked.
        if (o.nStatus == 1) {
          status.errs.push_back(formatError(Error(), formatV("verifyOCSP: %v revoked by OCSP response from %v", sCert, sURL)));
          status.bRevoked = true;
          return;
        }
        // Any status other than 0 or 1 settles nothing and records no error; the next responder is
        // tried.
        if (o.nStatus == 0) {
          if (bDebug) debugLog(formatV("verifyOCSP: %v good OCSP status from %v", sCert, sURL));
          ++nGood;
          break;
        }
      }
    }
    if (bDebug) {
      debugLog(formatV("verifyOCSP: %v has %v issued certificate(s) and %v good OCSP response(s)", sChain, nIssued, nGood));
    }
    if (nIssued == 0) {
      status.errs.push_back(
          formatError(Error(), formatV("verifyOCSP: %v OCSP response not available for self-signed certificate", sChain)));
    } else if (nGood == nIssued) {
      if (bDebug) debugLog(formatV("verifyOCSP: %v has good status", sChain));
      // Errors collected on the way stay in errs, so a good result can come with a non-empty error
      // list.
      status.bGood = true;
      return;
    }
  }
}

// ---- CRLs ----

DownloadedCRL downloadCRL(const ConParams& params, const std::string& sURL, const CertClock& clock) {
  KV_TRACE_SCOPE(params.hasTraceLog(), "downloadCRL sURL=", sURL);
  DownloadedCRL result;
  // A null pointer means a miss. A hit is returned as stored, so the caller must check signature
  // and nextUpdate on every use, not just after a download.
  if (auto cached = g_crlCache.readCache(sURL, certNow(clock))) {
    if (params.hasDebugLog()) debugLog(formatV("downloadCRL: cache hit for CRL from %v", sURL));
    result.revocationList = std::move(cached);
    return result;
  }
  if (params.hasDebugLog()) debugLog(formatV("downloadCRL: cache miss, must download CRL from %v", sURL));
  HttpResult r = DoHttpRequest(params, "GET", sURL, {}, std::nullopt, HttpPurpose::RevocationFetch);
  // The error has to be tested before pResponse is dereferenced. Failures here and below are not
  // cached, so the next call for the URL tries again.
  if (r.err) {
    result.err = formatError(r.err, formatV("Unable to download CRL from %v", sURL));
    return result;
  }
  const HttpResponse& resp = *r.pResponse;
  if (resp.M_nCode != 200) {
    result.err = formatError(Error(), formatV("Download CRL error %v %v from %v", resp.M_nCode, resp.M_sMessage, sURL));
    return result;
  }
  auto rCrl = platform::Crl::ParseDer(resp.M_abyBody);
  if (!rCrl.ok()) {
    result.err = formatError(rCrl.err(), formatV("Unable to parse CRL from %v", sURL));
    return result;
  }
  // The clock is read again so that the lifetime runs from the moment of storing, not from before
  // the download. Two threads that miss together may both download; the later store replaces the
  // earlier.
  g_crlCache.addToCache(sURL, rCrl.value(), CRL_CACHE_TTL, certNow(clock));
  result.revocationList = rCrl.value();
  return result;
}

// Walks the chains as verifyOCSP does, but judges a certificate by finding a usable list and
// searching it for the serial number. A certificate counts as good only if such a list was found
// and doesn't name it.
void verifyCRL(const ConParams& params, certRevStatus& status, std::string_view sTitle,
               const std::vector<CertChain>& verifiedChains, const CertClock& clock) {
  KV_TRACE_ENTER_LEAVE(params.hasTraceLog(), ("verifyCRL sTitle=", sTitle),
                       ("verifyCRL sTitle=", sTitle, " status.bGood=", status.bGood,
                        " status.bRevoked=", status.bRevoked));
  const bool bDebug = params.hasDebugLog();
  const std::size_t nChains = verifiedChains.size();
  if (bDebug) debugLog(formatV("verifyCRL: len(verifiedChains)=%v", nChains));
  for (std::size_t iChain = 0; iChain < nChains; ++iChain) {
    const CertChain& chain = verifiedChains[iChain];
    const std::string sChain = formatV("%v certificate chain %v of %v", sTitle, iChain + 1, nChains);
    if (bDebug) debugLog(formatV("verifyCRL: %v has %v certificate(s)", sChain, chain.size()));
    CertChain issued = getIssuedChain(chain);
    const std::size_t nIssued = issued.size();
    if (bDebug) debugLog(formatV("verifyCRL: %v has %v issued certificate(s)", sChain, nIssued));
    std::size_t nGood = 0;
    for (std::size_t iCert = 0; iCert < nIssued; ++iCert) {
      const Certificate& cert = issued[iCert];
      const Certificate* pIssuer = iCert + 1 < chain.size() ? &chain[iCert + 1] : nullptr;
      const std::string sCert = formatV("%v issued certificate %v of %v", sChain, iCert + 1, nIssued);
      std::vector<std::string> asURLs = cert.CRLDistributionPoints();
      if (bDebug) debugLog(formatV("verifyCRL: %v has %v CRL distribution point(s)", sCert, asURLs.size()));
      // A certificate without distribution points skips this loop: it isn't counted as good, and
      // no error is recorded for it.
      for (std::size_t iURL = 0; iURL < asURLs.size(); ++iURL) {
        const std::string& sURL = asURLs[iURL];
        auto rUrl = platform::ParseUrl(sURL);
        std::string sScheme = rUrl.ok() ? rUrl.value().sScheme : "";
        // The scheme is compared in lower case, so "HTTP" works too. The cast matters because
        // tolower is undefined for negative char values.
        for (char& c : sScheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool bUse = rUrl.ok() && sScheme == "http";
        if (bDebug) {
          debugLog(formatV("verifyCRL: %v CRL distribution point %v of %v: %v --> %v", sCert, iURL + 1,
                           asURLs.size(), sURL, bUse ? "download" : "skip"));
        }
        // URLs that don't parse or have another scheme, such as ldap or https, are passed over
        // without an entry in errs.
        if (!bUse) continue;
        DownloadedCRL dl = downloadCRL(params, sURL, clock);
        if (dl.err) {
          status.errs.push_back(formatError(dl.err, formatV("verifyCRL: %v unable to download CRL from %v", sCert, sURL)));
          continue;
        }
        // Must come before the entries are used: serial numbers are unique only per issuer, so a
        // match means something only in a list signed by this certificate's issuer. Without an
        // issuer in the chain, the list is refused.
        Error errSig = pIssuer ? dl.revocationList->CheckSignatureFrom(*pIssuer)
                               : Error::New("x509: the issuer of the certificate is not in its chain");
        if (errSig) {
          status.errs.push_back(formatError(errSig, formatV("verifyCRL: %v invalid CRL signature from %v", sCert, sURL)));
          continue;
        }
        auto tNext = dl.revocationList->NextUpdate();
        // Checked on cached lists too, since one can run out while it is stored. A list without
        // nextUpdate is accepted, and no clock tolerance is given.
        if (tNext && *tNext < certNow(clock)) {
          status.errs.push_back(formatError(Error(), formatV("verifyCRL: %v outdated CRL from %v", sCert, sURL)));
          continue;
        }
        const auto& aEntries = dl.revocationList->Entries();
        if (bDebug) {
          debugLog(formatV("verifyCRL: %v CRL distribution point %v of %v: %v has %v revoked certificate(s) --> stop",
                           sCert, iURL + 1, asURLs.size(), sURL, aEntries.size()));
        }
        std::vector<std::uint8_t> abySerial = cert.SerialBytes();
        // Any entry with the same serial bytes counts as revoked; the reason code only goes into
        // the message.
        for (const platform::Crl::Entry& e : aEntries) {
          if (e.abySerial == abySerial) {
            status.errs.push_back(formatError(
                Error(), formatV("verifyCRL: %v revoked by CRL from %v for reason code %v", sCert, sURL, e.nReason)));
            status.bRevoked = true;
            return;
          }
        }
        // The first usable list settles the certificate, so its remaining distribution points
        // aren't fetched.
        ++nGood;
        break;
      }
    }
    if (bDebug) {
      debugLog(formatV("verifyCRL: %v has %v issued certificate(s) and %v good CRL response(s)", sChain, nIssued, nGood));
    }
    // With two issued certificates and one good, the chain stays undecided and the next one is
    // tried.
    if (nGood == nIssued) {
      if (bDebug) debugLog(formatV("verifyCRL: %v has good status", sChain));
      status.bGood = true;
      return;
    }
  }
}

void checkRevocationStatus(const ConParams& params, certRevStatus& status, std::string_view sTitle,
                           const std::vector<CertChain>& verifiedChains, const CertClock& clock) {
  KV_TRACE_ENTER_LEAVE(params.hasTraceLog(), ("checkRevocationStatus sTitle=", sTitle),
                       ("checkRevocationStatus sTitle=", sTitle, " status.bGood=", status.bGood,
                        " status.bRevoked=", status.bRevoked));
  const bool bDebug = params.hasDebugLog();
  if (bDebug) debugLog(formatV("checkRevocationStatus: M_bSSLCRL=%v M_bSSLOCSP=%v", params.M_bSSLCRL, params.M_bSSLOCSP));
  // Neither flag is cleared here, so results from earlier calls with the same record carry over.
  // With both options off the record is left as it came.
  if (params.M_bSSLOCSP) verifyOCSP(params, status, sTitle, verifiedChains, clock);
  // CRLs are consulted only while the outcome is open, so they can't overturn a revocation and
  // aren't downloaded after a good result.
  if (!status.bGood && !status.bRevoked && params.M_bSSLCRL) verifyCRL(params, status, sTitle, verifiedChains, clock);
  if (bDebug) {
    debugLog(formatV("checkRevocationStatus: len(status.errs)=%v", status.errs.size()));
    for (std::size_t i = 0; i < status.errs.size(); ++i) {
      debugLog(formatV("checkRevocationStatus: status.errs[%v]=%v", i, status.errs[i]));
    }
  }
}

}  // namespace kelvorinsql
