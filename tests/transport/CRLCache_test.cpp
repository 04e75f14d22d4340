/*
 * Checks certificate revocation end to end: leaves from a generated test PKI are verified into
 * chains, and checkRevocationStatus then asks a local HTTP server for OCSP answers and CRLs.
 * Expected results are the good and revoked flags plus the exact error texts. Expiry is tested by
 * passing a shifted clock instead of sleeping. The fixture tests share one PKI and the global CRL
 * cache, so a test that alters a published list puts it back, and the cache is emptied around each
 * of them. The last test uses a cache of its own and covers expiry, eviction and concurrent use.
 */
#include "transport/CRLCache.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "transport/NetUtil.h"
#include "transport/TestPki.h"

using namespace kelvorinsql;
using namespace std::chrono_literals;
using platform::Certificate;
using platform::CertChain;

namespace {

// Input without a PEM block, or with DER that does not parse, gives a default Certificate and
// records no failure here, so a broken test file only shows up in whatever uses the result.
Certificate loadCert(const std::string& sPath) {
  std::string sPem = nettest::readFile(sPath);
  std::span<const std::uint8_t> aby(reinterpret_cast<const std::uint8_t*>(sPem.data()), sPem.size());
  auto block = platform::DecodePem(aby);
  if (!block) return {};
  auto r = Certificate::ParseDer(block->abyDer);
  return r.ok() ? r.value() : Certificate();
}

std::vector<std::string> texts(const std::vector<platform::Error>& errs) {
  std::vector<std::string> as;
  for (const auto& e : errs) as.push_back(e.Text());
  return as;
}

bool anyHas(const std::vector<platform::Error>& errs, const std::string& s) {
  for (const auto& e : errs) {
    if (e.Text().find(s) != std::string::npos) return true;
  }
  return false;
}

// Expiry is judged against the time passed in, so a clock a year ahead makes the entries count as
// expired, including those stored by tests whose own clock ran days ahead.
void clearCrlCache() { g_crlCache.deleteExpiredEntries(std::chrono::system_clock::now() + 24h * 365); }

}  // namespace

// GoogleTest builds a new fixture object per test, so m_params starts from its defaults in each
// one, while s_pPki and its published files carry over from test to test.
class RevocationPeers : public testing::Test {
 protected:
  static void SetUpTestSuite() { s_pPki = new testpki::Pki(); }
  static void TearDownTestSuite() { delete s_pPki; }
  void SetUp() override {
    // A fatal failure here skips the test body, so no test runs against a PKI that was not
    // generated.
    ASSERT_TRUE(s_pPki->ok()) << s_pPki->log();
    clearCrlCache();
  }
  void TearDown() override { clearCrlCache(); }

  // The chains the test root verifies for a leaf sent with the intermediate.
  std::vector<CertChain> chains(const std::string& sLeaf, const std::string& sAnchor = "") {
    platform::CertPool pool;
    pool.Add(loadCert(sAnchor.empty() ? s_pPki->root() : sAnchor));
    // Verification uses the real time even when the test gives check() a shifted clock. A shift of
    // eight days therefore reaches only the revocation logic and cannot make the chain itself
    // fail.
    auto r = platform::VerifyChain(loadCert(s_pPki->leaf(sLeaf).sCert), {loadCert(s_pPki->inter())}, &pool,
                                   platform::SystemTimeNow());
    EXPECT_TRUE(r.ok()) << r.err().Text();
    return r.ok() ? r.value() : std::vector<CertChain>{};
  }

  // The "T" passed here is the name that reappears in the expected messages ("verifyOCSP: T
  // certificate chain ..."). Set the flags in m_params before calling, as they choose which checks
  // run.
  certRevStatus check(const std::string& sLeaf, const CertClock& clock = {}) {
    certRevStatus st;
    checkRevocationStatus(m_params, st, "T", chains(sLeaf), clock);
    return st;
  }

  // The leaf must name at least one responder, because back() on an empty list is undefined.
  std::string ocspURL(const std::string& sLeaf) { return loadCert(s_pPki->leaf(sLeaf).sCert).OCSPServers().back(); }

  static testpki::Pki* s_pPki;
  ConParams m_params;
};
testpki::Pki* RevocationPeers::s_pPki = nullptr;

TEST_F(RevocationPeers, OcspAndCrlAnswers) {
  struct Case {
    const char* pLeaf;
    bool bOCSP, bCRL;
    bool bGood, bRevoked;
    std::vector<std::string> asErrs;  // each error's start, in order
  };
  const std::string sInterCrl = s_pPki->crlURL("inter");
  // bGood cannot be derived from the errors: the ocsp404 row records one and stays good, while the
  // OCSP-only unknown row records none and is not good.
  const std::vector<Case> aCases = {
      {"good", true, false, true, false, {}},
      {"revoked", true, false, false, true,
       {"verifyOCSP: T certificate chain 1 of 1 issued certificate 1 of 2 revoked by OCSP response from " + ocspURL("revoked")}},
      // "unknown" records nothing and counts nothing.
      {"unknown", true, false, false, false, {}},
      {"ocsp404", true, false, true, false,
       {"verifyOCSP: T certificate chain 1 of 1 issued certificate 1 of 2 OCSP request error 404 Not Found from http://127.0.0.1:" +
        std::to_string(s_pPki->httpPort()) + "/no-responder"}},
      {"good", false, true, true, false, {}},
      {"revoked", false, true, false, true,
       {"verifyCRL: T certificate chain 1 of 1 issued certificate 1 of 2 revoked by CRL from " + sInterCrl + " for reason code 1"}},
      {"unknown", false, true, true, false, {}},
      // OCSP undecided, the CRLs decide.
      {"unknown", true, true, true, false, {}},
      // A revoked finding by OCSP ends the check before the CRLs.
      {"revoked", true, true, false, true,
       {"verifyOCSP: T certificate chain 1 of 1 issued certificate 1 of 2 revoked by OCSP response from " + ocspURL("revoked")}},
  };
  // The CRL cache is not cleared between rows, so a later CRL row may be served the list that an
  // earlier one fetched.
  for (const Case& c : aCases) {
    SCOPED_TRACE(testing::Message() << c.pLeaf << " ocsp=" << c.bOCSP << " crl=" << c.bCRL);
    m_params.M_bSSLOCSP = c.bOCSP;
    m_params.M_bSSLCRL = c.bCRL;
    certRevStatus st = check(c.pLeaf);
    EXPECT_EQ(st.bGood, c.bGood);
    EXPECT_EQ(st.bRevoked, c.bRevoked);
    std::vector<std::string> as = texts(st.errs);
    // The count must match before the loop below indexes both lists in step; a mismatch ends the
    // test, including the remaining rows.
    ASSERT_EQ(as.size(), c.asErrs.size()) << testing::PrintToString(as);
    // Appending the start of the stack trace pins the end of the message too, so extra words after
    // the expected text fail the comparison.
    for (std::size_t i = 0; i < as.size(); ++i) EXPECT_TRUE(as[i].starts_with(c.asErrs[i] + "\n at ")) << as[i];
  }
}

TEST_F(RevocationPeers, ChainsThatCannotBeChecked) {
  // The intermediate as the trust anchor: its issuer is not in the chain.
  certRevStatus st;
  // Both checks stay at their defaults here, and the two errors expected below need both of them
  // switched on.
  checkRevocationStatus(m_params, st, "T", chains("good", s_pPki->inter()), {});
  EXPECT_FALSE(st.bGood);
  EXPECT_FALSE(st.bRevoked);
  EXPECT_TRUE(anyHas(st.errs, "verifyOCSP: T certificate chain 1 of 1 issued certificate 2 of 2 unable to create OCSP request"));
  EXPECT_TRUE(anyHas(st.errs, "verifyCRL: T certificate chain 1 of 1 issued certificate 2 of 2 invalid CRL signature from " +
                                  s_pPki->crlURL("root")));
  // A lone self-signed certificate names no responder and no distribution point.
  st = certRevStatus{};
  checkRevocationStatus(m_params, st, "T", {CertChain{loadCert(s_pPki->root())}}, {});
  EXPECT_FALSE(st.bGood);
  // Exactly one error: the missing responder is reported, but the missing distribution point adds
  // nothing.
  EXPECT_EQ(texts(st.errs).size(), 1u);
  EXPECT_TRUE(anyHas(st.errs, "verifyOCSP: T certificate chain 1 of 1 issued certificate 1 of 1 missing OCSP responder"));
}

// An old answer is not taken for a current one.
TEST_F(RevocationPeers, StaleOrFutureOcspResponsesAreRejected) {
  // With CRLs on, a rejected OCSP answer could still be outvoted by a good CRL, and bGood would no
  // longer show the rejection.
  m_params.M_bSSLCRL = false;
  const auto tReal = std::chrono::system_clock::now();
  struct Case {
    std::chrono::seconds dShift;
    const char* pCause;
  };
  // At +25h the clock is an hour past a nextUpdate one day ahead; at -1h the answer's thisUpdate
  // is still an hour away. The two-minute shift further down is tolerated, so the allowed skew
  // lies between the two.
  for (const Case& c : {Case{25h, "has passed"}, Case{-1h, "lies in the future"}}) {
    certRevStatus st = check("good", [&] { return tReal + c.dShift; });
    EXPECT_FALSE(st.bGood);
    ASSERT_FALSE(st.errs.empty());
    EXPECT_TRUE(st.errs[0].Text().starts_with("verifyOCSP: T certificate chain 1 of 1 issued certificate 1 of 2 invalid OCSP response from "))
        << st.errs[0].Text();
    EXPECT_NE(st.errs[0].Text().find(c.pCause), std::string::npos) << st.errs[0].Text();
  }
  // Within the allowed skew the answer stands.
  EXPECT_TRUE(check("good", [&] { return tReal - 2min; }).bGood);

  // An answer without nextUpdate stands for a week after its thisUpdate, and no longer. (The
  // intermediate's own answer, with a nextUpdate a day ahead, has passed by then either way.)
  EXPECT_TRUE(check("ocspnonext").bGood);
  const std::string sLeafFailed = "verifyOCSP: T certificate chain 1 of 1 issued certificate 1 of 2 ";
  // Six days is inside the seven-day limit, but bGood is no help because the intermediate's answer
  // has expired, so only errors about certificate 1 of 2 count. Looping over a member of the
  // returned temporary is valid: the reference keeps the whole certRevStatus alive.
  for (const platform::Error& err : check("ocspnonext", [&] { return tReal + 24h * 6; }).errs) {
    EXPECT_FALSE(err.Text().starts_with(sLeafFailed)) << err.Text();
  }
  certRevStatus st = check("ocspnonext", [&] { return tReal + 24h * 8; });
  EXPECT_FALSE(st.bGood);
  ASSERT_FALSE(st.errs.empty());
  EXPECT_TRUE(st.errs[0].Text().starts_with("verifyOCSP: T certificate chain 1 of 1 issued certificate 1 of 2 invalid OCSP response from "))
      << st.errs[0].Text();
  EXPECT_NE(st.errs[0].Text().find("is more than 7 days old and the response has no nextUpdate"), std::string::npos)
      << st.errs[0].Text();
}

TEST_F(RevocationPeers, OutdatedCrlIsNotUsed) {
  m_params.M_bSSLOCSP = false;
  ASSERT_TRUE(s_pPki->publishCrl("inter", 1));
  // Moving the clock 120 seconds ahead takes it past the end of the short-lived list just
  // published, without waiting.
  const auto t = std::chrono::system_clock::now() + 120s;
  certRevStatus st = check("good", [&] { return t; });
  // The normal list goes back before the expectations, since later tests use the same PKI.
  ASSERT_TRUE(s_pPki->publishCrl("inter"));
  EXPECT_FALSE(st.bGood);
  EXPECT_TRUE(anyHas(st.errs, "verifyCRL: T certificate chain 1 of 1 issued certificate 1 of 2 outdated CRL from " +
                                  s_pPki->crlURL("inter")))
      << testing::PrintToString(texts(st.errs));
}

TEST_F(RevocationPeers, CachedCrlServesForSixtySeconds) {
  m_params.M_bSSLOCSP = false;
  // Cache hits and misses are visible only in the debug log, which the test reads by capturing
  // stdout.
  m_params.M_uLog = LOG_DEBUG;
  // One fixed origin for the three checks: the list is stored at t0, so t0 + 59s falls within its
  // 60 seconds and t0 + 61s does not, however long the test really takes.
  const auto t0 = std::chrono::system_clock::now();
  testing::internal::CaptureStdout();
  certRevStatus st = check("good", [&] { return t0; });
  std::string sLog = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(st.bGood);
  EXPECT_NE(sLog.find("downloadCRL: cache miss, must download CRL from " + s_pPki->crlURL("inter")), std::string::npos);

  // Gone from the server: the cached copy serves within the minute, not after it.
  s_pPki->withdrawCrl("inter");
  testing::internal::CaptureStdout();
  st = check("good", [&] { return t0 + 59s; });
  sLog = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(st.bGood);
  EXPECT_NE(sLog.find("downloadCRL: cache hit for CRL from " + s_pPki->crlURL("inter")), std::string::npos);
  // Nothing captures stdout for the last check, so debug logging is switched off again.
  m_params.M_uLog = 0;
  st = check("good", [&] { return t0 + 61s; });
  ASSERT_TRUE(s_pPki->publishCrl("inter"));
  EXPECT_FALSE(st.bGood);
  EXPECT_TRUE(anyHas(st.errs, "unable to download CRL from " + s_pPki->crlURL("inter")));
  EXPECT_TRUE(anyHas(st.errs, "Caused by Download CRL error 404 Not Found from " + s_pPki->crlURL("inter")));
}

TEST_F(RevocationPeers, RevocationBodiesAreBounded) {
  // One byte over the limit of 4194304 (4 * 1024 * 1024), the smallest body that must be refused.
  nettest::writeFile(s_pPki->path("www/big.crl"), std::string(MAX_REVOCATION_BODY_BYTES + 1, 'x'));
  const std::string sURL = "http://127.0.0.1:" + std::to_string(s_pPki->httpPort()) + "/big.crl";
  HttpResult r = DoHttpRequest(m_params, "GET", sURL, {}, std::nullopt, HttpPurpose::RevocationFetch);
  EXPECT_TRUE(r.err.Text().starts_with("HTTP response body from " + sURL + " is larger than 4194304 bytes")) << r.err.Text();
  DownloadedCRL dl = downloadCRL(m_params, sURL);
  EXPECT_FALSE(dl.revocationList);
  EXPECT_TRUE(dl.err.Text().starts_with("Unable to download CRL from " + sURL)) << dl.err.Text();
  // A failed download must leave no entry behind. Zero is exact because SetUp emptied the cache
  // and nothing else was fetched in this test.
  EXPECT_EQ(g_crlCache.size(), 0u);
}

TEST(CRLCache, ExpiresAndStaysBounded) {
  // Any parsed list will do for the cache.
  nettest::TempDir dir;
  const std::string sCnf = dir.file("ca.cnf");
  nettest::writeFile(sCnf, "[ca]\ndefault_ca=d\n[d]\ndatabase=" + dir.file("index.txt") +
                               "\ndefault_md=sha256\ndefault_crl_days=1\n[req]\ndistinguished_name=dn\n[dn]\n");
  // An empty database means no revoked certificates, hence the empty Entries() expected below;
  // default_crl_days gives the list its nextUpdate.
  nettest::writeFile(dir.file("index.txt"), "");
  // Each openssl step reads what the one before wrote (certificate and key, then the PEM list,
  // then DER for ParseDer), so a failure has to stop the test.
  ASSERT_TRUE(nettest::runOk({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                              "-subj", "/CN=c", "-keyout", dir.file("k.pem"), "-out", dir.file("c.pem"), "-config", sCnf}));
  ASSERT_TRUE(nettest::runOk({"openssl", "ca", "-gencrl", "-config", sCnf, "-cert", dir.file("c.pem"), "-keyfile",
                              dir.file("k.pem"), "-out", dir.file("crl.pem")}));
  ASSERT_TRUE(nettest::runOk({"openssl", "crl", "-in", dir.file("crl.pem"), "-outform", "DER", "-out", dir.file("crl.der")}));
  std::string sDer = nettest::readFile(dir.file("crl.der"));
  auto rCrl = platform::Crl::ParseDer(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sDer.data()), sDer.size()));
  ASSERT_TRUE(rCrl.ok()) << rCrl.err().Text();
  EXPECT_TRUE(rCrl.value()->Entries().empty());
  EXPECT_TRUE(rCrl.value()->NextUpdate().has_value());

  crlCache cache;
  const auto t0 = std::chrono::system_clock::now();
  cache.addToCache("u1", rCrl.value(), 60s, t0);
  EXPECT_EQ(cache.readCache("u1", t0 + 60s), rCrl.value());  // the expiry time itself still counts
  EXPECT_EQ(cache.readCache("u2", t0), nullptr);
  EXPECT_EQ(cache.readCache("u1", t0 + 61s), nullptr);
  // Reading an expired entry also removes it.
  EXPECT_EQ(cache.size(), 0u);

  // Full: the entry that expires first makes room; replacing an entry takes none.
  for (std::size_t i = 0; i < CRL_CACHE_MAX_ENTRIES; ++i) {
    // Entry i expires at t0 + 60s + i ms, which makes u0 the first to expire and u1 the next.
    cache.addToCache("u" + std::to_string(i), rCrl.value(), 60s, t0 + std::chrono::milliseconds(i));
  }
  cache.addToCache("u5", rCrl.value(), 60s, t0 + 1s);
  EXPECT_EQ(cache.size(), CRL_CACHE_MAX_ENTRIES);
  // At t0 + 2s nothing has expired yet, so u0 can only have gone by eviction, while u1, due one
  // millisecond later, stays.
  cache.addToCache("new", rCrl.value(), 60s, t0 + 2s);
  EXPECT_EQ(cache.size(), CRL_CACHE_MAX_ENTRIES);
  EXPECT_EQ(cache.readCache("u0", t0 + 2s), nullptr);
  EXPECT_NE(cache.readCache("u1", t0 + 2s), nullptr);
  EXPECT_NE(cache.readCache("new", t0 + 2s), nullptr);

  // Readers and writers of several connections at once.
  std::vector<std::thread> aThreads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is by
    // reference, which holds because the threads are joined before those objects go away.
    aThreads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The threads overlap on purpose: thread 0 uses c0 to c199 and thread 3 uses c21 to c220,
        // so they replace each other's entries as well as evicting.
        std::string sURL = "c" + std::to_string((t * 7 + i) % 300);
        cache.addToCache(sURL, rCrl.value(), 60s, t0 + std::chrono::milliseconds(i));
        // The result is ignored, since another thread may already have evicted the entry.
        cache.readCache(sURL, t0 + std::chrono::milliseconds(i));
      }
    });
  }
  for (auto& th : aThreads) th.join();
  // The cache was full at the start and no time used reaches an expiry, so each add either
  // replaced an entry or evicted one, and the size must be unchanged.
  EXPECT_EQ(cache.size(), CRL_CACHE_MAX_ENTRIES);
}
