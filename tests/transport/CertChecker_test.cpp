/*
 * Checks the server certificate verification from three sides. Fixture tests start a TLS peer for
 * a chosen leaf of a generated PKI, connect to it, and compare the status string and the error
 * text that the check returns. Others hand DER chains straight to checkPeerCerts for chains that a
 * peer of that PKI would not present, and plain tests cover the host name patterns and dump
 * formatters without a peer. The PKI and the environment overrides that replace the system trust
 * store are static and live for the whole suite, while connection parameters are new for each
 * test. A test therefore changes m_params freely, but must leave the shared PKI files as they are.
 */
#include "transport/CertChecker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "core/KelvorinConnection.h"
#include "transport/LCC.h"
#include "transport/TestPki.h"

using namespace kelvorinsql;
using platform::Certificate;

namespace {

// Encodes without '=' padding, which is the form sslbase64 takes: a value with "==" appended is
// among the refused sources below. Bits gather in uAcc and leave six at a time. For the one byte
// "a" (0x61, 01100001) the loop emits 011000 = 24, 'Y', and keeps 2 bits.
std::string base64Url(const std::string& s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string sOut;
  std::uint32_t uAcc = 0;
  int nBits = 0;
  for (unsigned char c : s) {
    uAcc = (uAcc << 8) | c;
    nBits += 8;
    // After this loop fewer than 6 bits are pending, so the next byte makes at most 13. Bits
    // shifted out at the top of uAcc have been emitted already, and the mask of 63 hides those
    // still there.
    while (nBits >= 6) {
      nBits -= 6;
      sOut.push_back(kAlphabet[(uAcc >> nBits) & 63]);
    }
  }
  // Two or four bits are left when the length is not a multiple of 3; they are padded with zeros
  // on the right. In the example the remaining 01 becomes 010000 = 16, 'Q', so "a" gives "YQ".
  if (nBits > 0) sOut.push_back(kAlphabet[(uAcc << (6 - nBits)) & 63]);
  return sOut;
}

// Gives a default Certificate both when the file holds no PEM block and when its DER does not
// parse, so a broken file shows up in the caller's comparisons and not here.
Certificate loadCert(const std::string& sPath) {
  std::string sPem = nettest::readFile(sPath);
  std::span<const std::uint8_t> aby(reinterpret_cast<const std::uint8_t*>(sPem.data()), sPem.size());
  auto block = platform::DecodePem(aby);
  if (!block) return {};
  auto r = Certificate::ParseDer(block->abyDer);
  return r.ok() ? r.value() : Certificate();
}

// The destination as the connect phase makes it: a literal address, or a host name that
// resolved to 127.0.0.1.
socketAddress dest(const std::string& sHost, std::uint16_t uPort) {
  if (sHost == "127.0.0.1") return parseSocketAddress("https", sHost, uPort);
  return newSocketAddress("https", "127.0.0.1", uPort, false, sHost, sHost);
}

// Sets an environment variable for the life of the object and then puts the former state back, so
// overrides nest: TrustSources sets SSL_CERT_FILE over the suite's own value, and the suite's
// value returns when that test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* pName, const std::string& sValue) : m_sName(pName) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // good once the variable is changed.
    if (const char* p = std::getenv(pName)) m_old = p;
    ::setenv(pName, sValue.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_sName.c_str(), m_old->c_str(), 1);
    } else {
      ::unsetenv(m_sName.c_str());
    }
  }

 private:
  std::string m_sName;
  // Empty when the variable was not set at all, which is different from set to an empty string:
  // the destructor unsets it in the first case and writes the empty string back in the second.
  std::optional<std::string> m_old;
};

}  // namespace

// The peers of the test PKI, shared by the tests of one process. The system trust store is an
// unrelated CA, so that only the configured sources can trust the test chains.
class CertCheckPeers : public testing::Test {
 protected:
  // The PKI comes first because SSL_CERT_FILE needs the path of its "other" certificate.
  // SSL_CERT_DIR points to an empty directory so that the machine's own certificates cannot add a
  // trusted root and turn an expected TR into TA.
  static void SetUpTestSuite() {
    s_pPki = new testpki::Pki();
    s_pEmptyDir = new nettest::TempDir();
    s_pCertFile = new ScopedEnv("SSL_CERT_FILE", s_pPki->leaf("other").sCert);
    s_pCertDir = new ScopedEnv("SSL_CERT_DIR", s_pEmptyDir->path().string());
  }
  // Runs in the reverse order of creation: the environment stops naming the files and the
  // directory before the objects that own them go away.
  static void TearDownTestSuite() {
    delete s_pCertDir;
    delete s_pCertFile;
    delete s_pEmptyDir;
    delete s_pPki;
  }
  // A PKI that could not be built fails here with its log, and a fatal failure in SetUp keeps the
  // test body from running. The purge of the CRL cache is given a time one year ahead, so that
  // CRLs still current today count as expired.
  void SetUp() override {
    ASSERT_TRUE(s_pPki->ok()) << s_pPki->log();
    // 0x0303 is TLS 1.2. It does not cap the version: DebugDumps uses the same setting and expects
    // 0x0304, TLS 1.3, to be negotiated.
    m_params.m_uTLSVersion = 0x0303;
    m_params.M_sSSLCAFile = s_pPki->root();
    // Every test starts without cached CRLs.
    g_crlCache.deleteExpiredEntries(std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
  }

  CertCheckResult checkPeer(const std::string& sLeaf, int nLevel, const std::string& sHost,
                            const CertCheckOptions& opts = {}) {
    std::uint16_t uPort = s_pPki->serve(sLeaf);
    if (uPort == 0) return {"", platform::Error::New("cannot start s_server for " + sLeaf)};
    ConnectedSocket cs = connectSocket(m_params, parseSocketAddress("https", "127.0.0.1", uPort), 10000,
                                       platform::Context::Background());
    if (cs.err) return {"", cs.err};
    // The check works on the live TLS socket, so closing comes after it.
    CertCheckResult r = checkCert(m_params, nLevel, *cs.sock->AsTls(), dest(sHost, uPort), platform::Context::Background(), opts);
    cs.sock->Close();
    return r;
  }

  // Static and raw so that the suite hooks, not static initialisation or a single test, decide
  // when the PKI is built and removed. The pointers are valid from SetUpTestSuite to
  // TearDownTestSuite.
  static testpki::Pki* s_pPki;
  static nettest::TempDir* s_pEmptyDir;
  static ScopedEnv* s_pCertFile;
  static ScopedEnv* s_pCertDir;
  // GoogleTest makes a new fixture object for each test, so changes made here by one test do not
  // reach the next one. Within a test they stay until they are overwritten.
  ConParams m_params;
};
testpki::Pki* CertCheckPeers::s_pPki = nullptr;
nettest::TempDir* CertCheckPeers::s_pEmptyDir = nullptr;
ScopedEnv* CertCheckPeers::s_pCertFile = nullptr;
ScopedEnv* CertCheckPeers::s_pCertDir = nullptr;

// Certificate case x level x sslcrc, with the test root in sslca and OCSP and CRLs on. A row's
// error is given by its start and a piece of its problem list; empty: no error.
TEST_F(CertCheckPeers, StatusAndVerdictTable) {
  struct Row {
    const char* pLeaf;
    const char* pHost;
    // Each character is one level, so "1234" runs the row four times. Levels 5 and 6 are VERIFY-CA
    // and VERIFY-FULL, as the error texts of the rows show.
    const char* pLevels;
    const char* pCRC;
    const char* pStatus;
    const char* pError;
    const char* pProblem;
  };
  const std::string sRoot = s_pPki->root();
  const Row aRows[] = {
      {"good", "localhost", "1234", "ALLOW", "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SU", "", ""},
      {"good", "localhost", "1234", "PREFER", "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG", "", ""},
      {"good", "localhost", "1234", "REQUIRE", "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG", "", ""},
      {"good", "localhost", "56", "ALLOW", "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG", "", ""},
      {"good", "localhost", "56", "REQUIRE", "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG", "", ""},
      // Revoked: unseen below VERIFY-CA with ALLOW, shown with PREFER, refused with REQUIRE at
      // every level.
      {"revoked", "localhost", "1234", "ALLOW", "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SU", "", ""},
      {"revoked", "localhost", "1234", "PREFER", "V,BU,PA,DU,TR,CN,HY,RY,IY,FN,SR", "", ""},
      {"revoked", "localhost", "1234", "REQUIRE", "V,BU,PA,DU,TR,CN,HY,RY,IY,FN,SR",
       "TLS certificate verification failed for sslcrc REQUIRE", "revoked by OCSP response from"},
      {"revoked", "localhost", "5", "ALLOW", "V,BU,PA,DU,TR,CN,HY,RY,IY,FN,SR",
       "TLS certificate verification failed for VERIFY-CA", "revoked by OCSP response from"},
      {"revoked", "localhost", "6", "PREFER", "V,BU,PA,DU,TR,CN,HY,RY,IY,FN,SR",
       "TLS certificate verification failed for VERIFY-FULL", "revoked by OCSP response from"},
      // The intermediate's responder does not know it; the CRL decides.
      {"unknown", "localhost", "56", "REQUIRE", "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG", "", ""},
      {"expired", "localhost", "1234", "ALLOW", "I,BU,PR,DU,TR,CN,HY,RY,IY,FN,SU", "", ""},
      {"expired", "localhost", "1234", "REQUIRE", "I,BU,PR,DU,TR,CN,HY,RY,IY,FN,SU",
       "TLS certificate verification failed for sslcrc REQUIRE", "CertPool rejected certificate"},
      {"expired", "localhost", "5", "ALLOW", "I,BU,PR,DU,TR,CN,HY,RY,IY,FN,SU",
       "TLS certificate verification failed for VERIFY-CA", "certificate has expired"},
      {"notyet", "localhost", "1234", "PREFER", "I,BU,PR,DU,TR,CN,HY,RY,IY,FN,SU", "", ""},
      {"notyet", "localhost", "6", "ALLOW", "I,BU,PR,DU,TR,CN,HY,RY,IY,FN,SU",
       "TLS certificate verification failed for VERIFY-FULL", "certificate is not yet valid"},
      {"wronghost", "localhost", "1234", "ALLOW", "V,BU,PA,DU,TR,CY,HN,RN,IN,FN,SU", "", ""},
      {"wronghost", "localhost", "5", "ALLOW", "V,BU,PA,DU,TR,CY,HN,RN,IN,FN,SG", "", ""},
      {"wronghost", "localhost", "6", "ALLOW", "V,BU,PA,DU,TR,CY,HN,RN,IN,FN,SG",
       "TLS certificate verification failed for VERIFY-FULL", "Hostname localhost does not match Subject CN other.example"},
      {"wildcard", "db.localtest", "6", "ALLOW", "V,BU,PA,DU,TR,CY,HY,RY,IN,FY,SG", "", ""},
      {"wildcard", "a.b.localtest", "6", "ALLOW", "V,BU,PA,DU,TR,CY,HN,RN,IN,FN,SG",
       "TLS certificate verification failed for VERIFY-FULL",
       "Hostname a.b.localtest does not match any SANs from certificate: [*.localtest]"},
      {"ipsan", "127.0.0.1", "6", "ALLOW", "V,BU,PA,DU,TR,CY,HU,RU,IY,FY,SG", "", ""},
      // The address counts only for a host given as an address: a certificate for the address
      // alone does not serve a host name.
      {"ipsan", "localhost", "6", "ALLOW", "V,BU,PA,DU,TR,CY,HN,RN,IY,FN,SG",
       "TLS certificate verification failed for VERIFY-FULL", "Hostname localhost does not match any SANs from certificate: [127.0.0.1]"},
      {"ipsan", "localhost", "5", "ALLOW", "V,BU,PA,DU,TR,CY,HN,RN,IY,FN,SG", "", ""},
      // A certificate that does not expire (RFC 5280's 9999-12-31).
      {"forever", "localhost", "56", "REQUIRE", "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG", "", ""},
      // The leaf's extended key usage must allow server authentication, when it names any.
      {"clientonly", "localhost", "5", "ALLOW", "V,BU,PR,DU,TR,CN,HY,RY,IY,FN,SU",
       "TLS certificate verification failed for VERIFY-CA",
       "does not include the purpose KeyPurpose-ServerAuth 1.3.6.1.5.5.7.3.1"},
      {"clientonly", "localhost", "1234", "ALLOW", "V,BU,PR,DU,TR,CN,HY,RY,IY,FN,SU", "", ""},
      {"anypurpose", "localhost", "56", "ALLOW", "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG", "", ""},
      {"nopurpose", "localhost", "56", "ALLOW", "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG", "", ""},
      {"cnonly", "localhost", "6", "ALLOW", "V,BU,PA,DU,TR,CY,HY,RY,IN,FY,SG", "", ""},
      {"cnonly", "127.0.0.1", "6", "ALLOW", "V,BU,PA,DU,TR,CY,HU,RU,IN,FN,SG",
       "TLS certificate verification failed for VERIFY-FULL", "IP Address 127.0.0.1 does not match Subject CN localhost"},
      // A CN does not count when there are SANs.
      {"cnsan", "localhost", "6", "ALLOW", "V,BU,PA,DU,TR,CY,HN,RN,IN,FN,SG",
       "TLS certificate verification failed for VERIFY-FULL",
       "Hostname localhost matches Subject CN localhost, which is not used because the certificate has SANs"},
      {"selfsigned", "localhost", "1234", "ALLOW", "V,BU,PR,DU,TR,CN,HY,RY,IY,FN,SU", "", ""},
      {"selfsigned", "localhost", "5", "ALLOW", "V,BU,PR,DU,TR,CN,HY,RY,IY,FN,SU",
       "TLS certificate verification failed for VERIFY-CA", "System CertPool rejected certificate"},
  };
  for (const Row& row : aRows) {
    // Level digits are taken one by one: "56" gives 5 and then 6, each with a new peer connection.
    for (const char* pLevel = row.pLevels; *pLevel != '\0'; ++pLevel) {
      int nLevel = *pLevel - '0';
      SCOPED_TRACE(testing::Message() << row.pLeaf << " " << row.pHost << " level " << nLevel << " " << row.pCRC);
      // Only sslcrc changes between rows. The CRL cache is emptied in SetUp and not here, so later
      // rows may find CRLs that earlier rows fetched.
      m_params.M_sSSLCRC = row.pCRC;
      CertCheckResult r = checkPeer(row.pLeaf, nLevel, row.pHost);
      // The status is compared for refused connections too, since the check reports its findings
      // along with the error.
      EXPECT_EQ(r.sCertStatus, row.pStatus) << r.err.Text();
      if (*row.pError == '\0') {
        EXPECT_FALSE(r.err) << r.err.Text();
      } else {
        // The start names the rule that refused the connection, a level or sslcrc REQUIRE; the
        // search then makes sure that the refusal has the expected cause and not just some other
        // problem.
        EXPECT_TRUE(r.err.Text().starts_with(row.pError)) << r.err.Text();
        EXPECT_NE(r.err.Text().find(row.pProblem), std::string::npos) << r.err.Text();
      }
    }
  }
}

// Each source is tried alone and then together with others. At level 4 an untrusted chain is no
// error, so the status string is what proves which source accepted the chain.
TEST_F(CertCheckPeers, TrustSources) {
  const std::string sRootPem = nettest::readFile(s_pPki->root());
  nettest::TempDir dir;
  std::filesystem::create_directories(dir.file("cas"));
  nettest::writeFile(dir.file("cas/b-root.pem"), sRootPem);
  // This unrelated certificate comes before the root by name, and the text file is no certificate
  // at all. The expected DA shows that neither keeps the directory from supplying the root.
  nettest::writeFile(dir.file("cas/a-other.pem"), nettest::readFile(s_pPki->leaf("other").sCert));
  nettest::writeFile(dir.file("cas/notes.txt"), "not a certificate");
  // A key and a certificate in one file: the key is passed over.
  nettest::writeFile(dir.file("keyandcert.pem"), nettest::readFile(s_pPki->leaf("good").sKey) + sRootPem);
  // SetUp has put the root into sslca. Without clearing it, the base64 and directory cases would
  // be accepted through that file as well.
  m_params.M_sSSLCAFile.clear();
  struct Case {
    std::string sBase64, sCAFile, sCAPath;
    const char* pStatus;
  };
  // In the last case sslbase64 holds an unrelated CA. It gets BR, yet the connection is accepted,
  // because one source that verifies the chain is enough.
  const Case aCases[] = {
      {base64Url(sRootPem), "", "", "V,BA,PU,DU,TR,CY,HY,RY,IY,FY,SU"},
      {"", dir.file("keyandcert.pem"), "", "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SU"},
      {"", "", dir.file("cas"), "V,BU,PU,DA,TR,CY,HY,RY,IY,FY,SU"},
      {base64Url(nettest::readFile(s_pPki->leaf("other").sCert)), s_pPki->root(), dir.file("cas"),
       "V,BR,PA,DA,TR,CY,HY,RY,IY,FY,SU"},
  };
  for (const Case& c : aCases) {
    m_params.M_sSSLBase64 = c.sBase64;
    m_params.M_sSSLCAFile = c.sCAFile;
    m_params.M_sSSLCAPath = c.sCAPath;
    CertCheckResult r = checkPeer("good", 4, "localhost");
    EXPECT_EQ(r.sCertStatus, c.pStatus) << c.sCAFile << c.sCAPath;
    EXPECT_FALSE(r.err) << r.err.Text();
  }

  // The system store alone; revocation is then checked on the chains it verified.
  m_params.M_sSSLBase64.clear();
  m_params.M_sSSLCAFile.clear();
  m_params.M_sSSLCAPath.clear();
  // Replaces the suite's unrelated CA for the rest of this test. The checks above already used the
  // system store under the old value, so the expected TA also proves that the variable is read
  // again for a later check.
  ScopedEnv env("SSL_CERT_FILE", s_pPki->root());
  CertCheckResult r = checkPeer("good", 5, "localhost");
  EXPECT_EQ(r.sCertStatus, "V,BU,PU,DU,TA,CY,HY,RY,IY,FY,SG");
  EXPECT_FALSE(r.err) << r.err.Text();
  r = checkPeer("revoked", 5, "localhost");
  EXPECT_EQ(r.sCertStatus, "V,BU,PU,DU,TA,CN,HY,RY,IY,FN,SR");
  // The chain is leaf, intermediate, root. The root has no issuer above it, which leaves two
  // issued certificates, and the revoked leaf is the first of them.
  EXPECT_NE(r.err.Text().find("System certificate chain 1 of 1 issued certificate 1 of 2 revoked by OCSP"),
            std::string::npos)
      << r.err.Text();
}

// A source that fails to load differs from one that loads and does not verify the chain. The
// latter gives an R code and may be tolerated at low levels; the former stops the check before
// there is any status, even at level 1.
TEST_F(CertCheckPeers, TrustSourceThatCannotBeLoadedEndsTheCheckAtEveryLevel) {
  nettest::TempDir dir;
  const std::string sRootPem = nettest::readFile(s_pPki->root());
  // Readable PEM without a certificate block, for the "Found no certificate" message. bad.pem has
  // a certificate block whose body is just three zero bytes, so it reaches the parser and gives
  // "Could not obtain certificate" instead.
  nettest::writeFile(dir.file("key.pem"), nettest::readFile(s_pPki->leaf("good").sKey));
  nettest::writeFile(dir.file("bad.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  nettest::writeFile(dir.file("file"), "x");
  std::filesystem::create_directories(dir.file("nopem"));
  // One good and one unusable .pem file: the good root does not make up for the bad neighbour, and
  // the message names the bad one.
  std::filesystem::create_directories(dir.file("onebad"));
  nettest::writeFile(dir.file("onebad/a.pem"), sRootPem);
  nettest::writeFile(dir.file("onebad/b.pem"), nettest::readFile(dir.file("bad.pem")));
  // Valid base64url once encoded, so it passes the decoder and fails at the search for
  // certificates. The text is 18 bytes long, which is the count in the expected message, and its
  // 24 encoded characters are short enough to be shown uncut.
  const std::string sText = "plain text, no PEM";
  struct Case {
    std::string sBase64, sCAFile, sCAPath, sError;
  };
  // The first row is refused for its "==" padding and the second for '+' and '/', which belong to
  // the standard base64 alphabet and not to the URL one. A long value appears in the message as
  // its first 50 characters and "...".
  const std::vector<Case> aCases = {
      {base64Url(sRootPem) + "==", "", "", "sslbase64=" + base64Url(sRootPem).substr(0, 50) + "... Could not decode base64url value"},
      {"ab+/", "", "", "sslbase64=ab+/ Could not decode base64url value"},
      {base64Url(sText), "", "", "sslbase64=" + base64Url(sText) + " Found no certificate in 18 decoded bytes"},
      {"", dir.file("missing.pem"), "", "sslca=" + dir.file("missing.pem") + " Unable to read PEM file " + dir.file("missing.pem")},
      {"", dir.file("key.pem"), "", "sslca=" + dir.file("key.pem") + " Found no certificate in file " + dir.file("key.pem")},
      {"", dir.file("bad.pem"), "", "sslca=" + dir.file("bad.pem") + " Could not obtain certificate from file " + dir.file("bad.pem")},
      {"", "", dir.file("missing"), "sslcapath=" + dir.file("missing") + " Unable to access directory " + dir.file("missing")},
      {"", "", dir.file("file"), dir.file("file") + " is not a directory"},
      {"", "", dir.file("nopem"), "sslcapath=" + dir.file("nopem") + " No .pem files found in directory " + dir.file("nopem")},
      {"", "", dir.file("onebad"), "sslcapath=" + dir.file("onebad") + " Could not obtain certificate from file " + dir.file("onebad/b.pem")},
      // The first source that fails is the one reported.
      {"ab=", dir.file("missing.pem"), "", "sslbase64=ab= Could not decode base64url value"},
  };
  for (const Case& c : aCases) {
    m_params.M_sSSLBase64 = c.sBase64;
    m_params.M_sSSLCAFile = c.sCAFile;
    m_params.M_sSSLCAPath = c.sCAPath;
    for (int nLevel = 1; nLevel <= 6; ++nLevel) {
      SCOPED_TRACE(testing::Message() << c.sError << " level " << nLevel);
      CertCheckResult r = checkPeer("good", nLevel, "localhost");
      EXPECT_EQ(r.sCertStatus, "");
      // The line break after the expected text pins the end of the message, so additional words
      // behind it would fail the comparison.
      EXPECT_TRUE(r.err.Text().starts_with(c.sError + "\n at ")) << r.err.Text();
    }
  }
}

// Checks without a peer: no certificate sent, and an expired extra certificate that no chain uses,
// which does not refuse the valid chain.
TEST_F(CertCheckPeers, ChainsThatNoHandshakeGives) {
  // The state starts with no certificates at all. The first code is still V, since there are no
  // dates to object to, while the host name and address codes become N.
  PeerTlsState state;
  state.sPeerIP = "127.0.0.1";
  CertCheckResult r = checkPeerCerts(m_params, 6, state, dest("localhost", 1), platform::Context::Background());
  EXPECT_EQ(r.sCertStatus, "V,BU,PR,DU,TR,CN,HN,RN,IN,FN,SU");
  // All three texts must be in the one error: the check collects the problems of the configured
  // source, the system store and the host name instead of stopping at the first.
  for (const char* p : {"sslca=", "System CertPool cannot check server certificate validity because server certificate is missing",
                        "Peer certificate is not available to match Subject CN or SANs"}) {
    EXPECT_NE(r.err.Text().find(p), std::string::npos) << p << "\n" << r.err.Text();
  }

  // The path must name a file with a PEM block, as the decoded result is used without a test.
  auto der = [](const std::string& sPath) {
    std::string sPem = nettest::readFile(sPath);
    std::span<const std::uint8_t> aby(reinterpret_cast<const std::uint8_t*>(sPem.data()), sPem.size());
    return platform::DecodePem(aby)->abyDer;
  };
  state.aabyChainDer = {der(s_pPki->leaf("good").sCert), der(s_pPki->inter()), der(s_pPki->leaf("expired").sCert)};
  for (int nLevel : {5, 6}) {
    r = checkPeerCerts(m_params, nLevel, state, dest("localhost", 1), platform::Context::Background());
    EXPECT_EQ(r.sCertStatus, "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG");
    EXPECT_FALSE(r.err) << r.err.Text();
  }
  // Without the intermediate no chain is verified: the certificates sent show their findings.
  state.aabyChainDer = {der(s_pPki->leaf("good").sCert), der(s_pPki->leaf("expired").sCert)};
  // The names still match here (HY,IY) because they are read from the first certificate, even
  // though no chain leads to the root.
  r = checkPeerCerts(m_params, 5, state, dest("localhost", 1), platform::Context::Background());
  EXPECT_EQ(r.sCertStatus, "I,BU,PR,DU,TR,CN,HY,RY,IY,FN,SU");
  EXPECT_TRUE(r.err.Text().starts_with("TLS certificate verification failed for VERIFY-CA")) << r.err.Text();
}

// The strict X.509 checks refuse a malformed chain that the default checks let pass: here a leaf
// whose issuer name is empty, under a CA with an empty subject.
TEST_F(CertCheckPeers, MalformedCertificateIsRefused) {
  // Builds its own small CAs with the openssl program, because the shared PKI has well-formed
  // chains. The first half expects a refusal, the second half reuses the leaf's request under a
  // plain CA and expects acceptance.
  nettest::TempDir dir;
  nettest::writeFile(dir.file("c.cnf"), "[req]\ndistinguished_name=dn\n[dn]\n");
  nettest::writeFile(dir.file("leaf.ext"), "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n");
  // Options for a new unencrypted P-256 key, shared by the commands that create a CA or a request.
  const std::vector<std::string> asKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  std::vector<std::string> asCa = {"openssl", "req", "-x509", "-subj", "/", "-keyout", dir.file("ca.key"), "-out",
                                   dir.file("ca.pem"), "-days", "30", "-config", dir.file("c.cnf"), "-addext",
                                   "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign",
                                   "-addext", "subjectAltName=DNS:ca.example"};
  // Position 3 is just after "openssl req -x509", and after "openssl req -new" for the request
  // below. One place further would separate -subj from its value.
  asCa.insert(asCa.begin() + 3, asKey.begin(), asKey.end());
  std::vector<std::string> asCsr = {"openssl", "req", "-new", "-subj", "/CN=localhost", "-keyout", dir.file("leaf.key"),
                                    "-out", dir.file("leaf.csr"), "-config", dir.file("c.cnf")};
  asCsr.insert(asCsr.begin() + 3, asKey.begin(), asKey.end());
  // Fatal on failure, since the following commands read the files this one writes.
  ASSERT_TRUE(nettest::runOk(asCa));
  ASSERT_TRUE(nettest::runOk(asCsr));
  ASSERT_TRUE(nettest::runOk({"openssl", "x509", "-req", "-in", dir.file("leaf.csr"), "-CA", dir.file("ca.pem"), "-CAkey",
                              dir.file("ca.key"), "-CAcreateserial", "-days", "10", "-extfile", dir.file("leaf.ext"),
                              "-out", dir.file("leaf.pem")}));
  std::string sPem = nettest::readFile(dir.file("leaf.pem"));
  std::span<const std::uint8_t> aby(reinterpret_cast<const std::uint8_t*>(sPem.data()), sPem.size());
  PeerTlsState state;
  state.sPeerIP = "127.0.0.1";
  state.aabyChainDer = {platform::DecodePem(aby)->abyDer};
  m_params.M_sSSLCAFile = dir.file("ca.pem");
  CertCheckResult r = checkPeerCerts(m_params, 5, state, dest("localhost", 1), platform::Context::Background());
  // PR with a leading V: the dates are good and the CA is the configured one, so the strict checks
  // alone account for the refusal. IN follows from a SAN list that holds a DNS name and no
  // address.
  EXPECT_EQ(r.sCertStatus, "V,BU,PR,DU,TR,CN,HY,RY,IN,FN,SU");
  EXPECT_NE(r.err.Text().find("Issuer name empty"), std::string::npos) << r.err.Text();

  // What the strict checks only advise against passes: here a CA certificate as "openssl req
  // -x509" makes it by default, without key usage, whose leaf has no key identifiers.
  asCa = {"openssl", "req", "-x509", "-subj", "/CN=Plain CA", "-keyout", dir.file("plain.key"), "-out",
          dir.file("plain.pem"), "-days", "30"};
  asCa.insert(asCa.begin() + 3, asKey.begin(), asKey.end());
  ASSERT_TRUE(nettest::runOk(asCa));
  // Overwrites the earlier extension file. With both identifiers off, the issuer can be found by
  // name and signature only.
  nettest::writeFile(dir.file("leaf.ext"), "subjectAltName=DNS:localhost\nsubjectKeyIdentifier=none\n"
                                           "authorityKeyIdentifier=none\n");
  ASSERT_TRUE(nettest::runOk({"openssl", "x509", "-req", "-in", dir.file("leaf.csr"), "-CA", dir.file("plain.pem"),
                              "-CAkey", dir.file("plain.key"), "-CAcreateserial", "-days", "10", "-extfile",
                              dir.file("leaf.ext"), "-out", dir.file("plain-leaf.pem")}));
  sPem = nettest::readFile(dir.file("plain-leaf.pem"));
  // The span has to be made again: assigning the new file to sPem may move its buffer, and the old
  // span would still point to the former one.
  aby = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sPem.data()), sPem.size());
  state.aabyChainDer = {platform::DecodePem(aby)->abyDer};
  m_params.M_sSSLCAFile = dir.file("plain.pem");
  // With ALLOW alone, level 5 would still look at revocation. Neither certificate is given
  // revocation addresses here, so OCSP and CRLs are switched off and the accepted chain ends with
  // SU.
  m_params.M_sSSLCRC = "ALLOW";
  m_params.M_bSSLOCSP = false;
  m_params.M_bSSLCRL = false;
  r = checkPeerCerts(m_params, 5, state, dest("localhost", 1), platform::Context::Background());
  EXPECT_EQ(r.sCertStatus, "V,BU,PA,DU,TR,CY,HY,RY,IN,FY,SU");
  EXPECT_FALSE(r.err) << r.err.Text();
}

// A private root of version 1, or one without basic constraints, is accepted as the chain's trust
// anchor, whose own extensions path validation does not judge; the same root's key and name in a
// certificate below the anchor (here issued by another root) is still refused.
TEST_F(CertCheckPeers, TrustAnchorOfAnOldProfileIsAccepted) {
  // Each root is made as a key and request first and then signed, so that the same request can be
  // signed by different issuers. That is how one key and name can appear both as an anchor and
  // below another root.
  nettest::TempDir dir;
  auto file = [&](const std::string& s) { return dir.file(s); };
  nettest::writeFile(file("c.cnf"), "[req]\ndistinguished_name=dn\n[dn]\n");
  nettest::writeFile(file("leaf.ext"), "subjectAltName=DNS:localhost\nsubjectKeyIdentifier=none\n"
                                       "authorityKeyIdentifier=none\n");
  nettest::writeFile(file("nobc.ext"), "subjectKeyIdentifier=hash\nkeyUsage=critical,keyCertSign\n");
  // Writes the key and the signing request for one name; sign() turns the request into a
  // certificate and so must come after it.
  auto newKey = [&](const std::string& sSubject, const std::string& sName) {
    return nettest::runOk({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-subj", sSubject, "-keyout", file(sName + ".key"), "-out", file(sName + ".csr"),
                           "-config", file("c.cnf")});
  };
  // Signs the request of sName with sCa, or with its own key when both names are equal. An empty
  // sExt passes no extension file, which is how v1 gets no extensions. The output name depends on
  // sName alone, so signing the same name again replaces the earlier certificate.
  auto sign = [&](const std::string& sName, const std::string& sCa, const std::string& sExt) {
    std::vector<std::string> as = {"openssl", "x509", "-req", "-in", file(sName + ".csr"), "-days", "10",
                                   "-out", file(sName + ".pem")};
    if (sCa == sName) {
      as.insert(as.end(), {"-signkey", file(sName + ".key")});
    } else {
      as.insert(as.end(), {"-CA", file(sCa + ".pem"), "-CAkey", file(sCa + ".key"), "-CAcreateserial"});
    }
    if (!sExt.empty()) as.insert(as.end(), {"-extfile", file(sExt)});
    return nettest::runOk(as);
  };
  // v1: version 1, no extensions; nobc: keyCertSign but no basic constraints; top: a usual CA
  // that issues a version-1 certificate for v1's key and name.
  ASSERT_TRUE(newKey("/CN=Old Root", "v1") && sign("v1", "v1", ""));
  ASSERT_TRUE(newKey("/CN=Root Without Constraints", "nobc") && sign("nobc", "nobc", "nobc.ext"));
  ASSERT_TRUE(nettest::runOk({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                              "-nodes", "-subj", "/CN=Top", "-keyout", file("top.key"), "-out", file("top.pem"),
                              "-days", "10", "-config", file("c.cnf"), "-addext",
                              "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign"}));
  // Has the same subject and key as v1.pem, so the leaf signed by v1 also chains through this
  // certificate up to top.
  ASSERT_TRUE(nettest::runOk({"openssl", "x509", "-req", "-in", file("v1.csr"), "-CA", file("top.pem"), "-CAkey",
                              file("top.key"), "-CAcreateserial", "-days", "10", "-out", file("v1-by-top.pem")}));
  ASSERT_TRUE(newKey("/CN=localhost", "leaf"));
  ASSERT_TRUE(sign("leaf", "v1", "leaf.ext"));
  // Kept under another name at once, because the next sign("leaf", ...) writes leaf.pem again.
  ASSERT_TRUE(nettest::runOk({"cp", file("leaf.pem"), file("v1-leaf.pem")}));
  ASSERT_TRUE(sign("leaf", "nobc", "leaf.ext"));
  ASSERT_TRUE(nettest::runOk({"cp", file("leaf.pem"), file("nobc-leaf.pem")}));
  auto der = [&](const std::string& sName) {
    std::string sPem = nettest::readFile(file(sName));
    std::span<const std::uint8_t> aby(reinterpret_cast<const std::uint8_t*>(sPem.data()), sPem.size());
    return platform::DecodePem(aby)->abyDer;
  };
  // sTrusted becomes sslca and asSent is the chain as the peer would send it, leaf first. The last
  // case sends the version-1 certificate as an intermediate while trusting top, so the leniency
  // for anchors must not apply to it.
  struct Case {
    const char* sName;
    const char* sTrusted;
    std::vector<const char*> asSent;
    const char* sError;  // empty: accepted
  } aCases[] = {
      {"version-1 root as the anchor", "v1.pem", {"v1-leaf.pem"}, ""},
      {"root without basic constraints as the anchor", "nobc.pem", {"nobc-leaf.pem"}, ""},
      {"version-1 certificate below the anchor", "top.pem", {"v1-leaf.pem", "v1-by-top.pem"},
       "invalid CA certificate"},
  };
  // These chains are made without revocation addresses, and level 5 would otherwise check
  // revocation. Switching it off leaves the path validation as the only thing judged.
  m_params.M_sSSLCRC = "ALLOW";
  m_params.M_bSSLOCSP = false;
  m_params.M_bSSLCRL = false;
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    // New for each case, since the certificates are appended and those of an earlier case would
    // otherwise stay in the chain.
    PeerTlsState state;
    state.sPeerIP = "127.0.0.1";
    for (const char* p : c.asSent) state.aabyChainDer.push_back(der(p));
    m_params.M_sSSLCAFile = file(c.sTrusted);
    CertCheckResult r = checkPeerCerts(m_params, 5, state, dest("localhost", 1), platform::Context::Background());
    if (*c.sError == '\0') {
      EXPECT_FALSE(r.err) << r.err.Text();
    } else {
      EXPECT_TRUE(r.err.Text().starts_with("TLS certificate verification failed for VERIFY-CA")) << r.err.Text();
      EXPECT_NE(r.err.Text().find(c.sError), std::string::npos) << r.err.Text();
    }
  }
}

TEST(CertChecker, HostNamePatterns) {
  struct Case {
    const char* pName;
    const char* pHost;
    bool bMatch;
  };
  // A wildcard counts only as the whole leftmost label of a longer name, so "db*", "a.*", "*.*"
  // and a lone "*" give no match. It stands for exactly one non-empty label: "a.b.example.com" has
  // one too many and ".example.com" an empty one. "dbxexample.com" checks that a dot is taken
  // literally.
  const Case aCases[] = {
      {"*.example.com", "db.example.com", true},  {"*.example.com", "DB.EXAMPLE.COM", true},
      {"*.example.com", "a.b.example.com", false}, {"*.example.com", "example.com", false},
      {"*.example.com", ".example.com", false},   {"db*.example.com", "db12.example.com", false},
      {"*db.example.com", "xdb.example.com", false}, {"a.*.example.com", "a.b.example.com", false},
      {"*.*.example.com", "a.b.example.com", false}, {"*", "localhost", false},
      {"db.example.com", "db.example.com", true}, {"db.example.com", "dbxexample.com", false},
      {"db-1.example.com", "DB-1.Example.Com", true},
  };
  for (const Case& c : aCases) {
    std::string sPattern = convertHostNamePatternToRegexPattern(c.pName);
    // An empty pattern means that the name cannot be used for matching. It counts as no match here
    // and is not passed to the matcher.
    bool bMatch = !sPattern.empty() && matchesPatternIgnoreCase(c.pHost, sPattern);
    EXPECT_EQ(bMatch, c.bMatch) << c.pName << " " << c.pHost << " " << sPattern;
  }
  // "[^.]+" is what keeps the wildcard inside one label, and the escaped dots are what refuse any
  // other character in their place.
  EXPECT_EQ(convertHostNamePatternToRegexPattern("*.example.com"), "[^.]+\\.example\\.com");
}

// The function returns its findings as a list, where empty means a match. "T" is the caller's
// title for the host and begins each message about it.
TEST_F(CertCheckPeers, HostNameProblems) {
  struct Case {
    const char* pLeaf;
    const char* pHost;
    std::vector<std::string> asProblems;
  };
  // A mismatch gives two entries, one for the CN and one for the SANs. A CN that matches is still
  // reported when SANs exist ("by address") and is enough when there are none ("cnonly"). A host
  // spelled just like the wildcard is refused, although its text equals both the CN and the SAN.
  const std::vector<Case> aCases = {
      {"good", "localhost", {}},
      {"good", "LOCALHOST", {}},
      {"good", "127.0.0.1", {}},
      {"good", "::1", {"T ::1 does not match Subject CN localhost", "T ::1 does not match any SANs from certificate: [localhost 127.0.0.1]"}},
      {"ipsan", "by address", {"T by address matches Subject CN by address, which is not used because the certificate has SANs",
                               "T by address does not match any SANs from certificate: [127.0.0.1]"}},
      {"cnonly", "localhost", {}},
      {"cnonly", "other", {"T other does not match Subject CN localhost", "T other does not match any SANs from certificate: []"}},
      {"wildcard", "*.localtest", {"T *.localtest does not match Subject CN *.localtest",
                                   "T *.localtest does not match any SANs from certificate: [*.localtest]"}},
      {"good", "", {"T is not available to match Subject CN or SANs"}},
  };
  ConParams params;
  for (const Case& c : aCases) {
    Certificate cert = loadCert(s_pPki->leaf(c.pLeaf).sCert);
    std::vector<platform::Error> errs = getCertHostNameProblems(params, &cert, "T", c.pHost);
    std::vector<std::string> as;
    for (const auto& e : errs) as.push_back(e.Text());
    EXPECT_EQ(as, c.asProblems) << c.pLeaf << " " << c.pHost;
  }
  // A missing certificate and an empty host are separate findings, so both are reported and in
  // this order.
  std::vector<platform::Error> errs = getCertHostNameProblems(params, nullptr, "T", "");
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Text(), "Peer certificate is not available to match Subject CN or SANs");
  EXPECT_EQ(errs[1].Text(), "T is not available to match Subject CN or SANs");
}

// Two requests with the same parameters differ just in their purpose. Fetching a CRL or OCSP
// answer over https must not ask for the revocation state of that server in turn, as this could
// lead to one fetch after another.
TEST_F(CertCheckPeers, HttpsFetchForRevocationDoesNotCheckRevocation) {
  std::uint16_t uPort = s_pPki->serve("good");
  ASSERT_NE(uPort, 0);
  m_params.M_sSSLCRC = "REQUIRE";
  // Level 6 makes the name check binding for these requests, which the refusal of the "wronghost"
  // server at the end relies on.
  m_params.m_nOIDCSSLModeLevel = 6;
  std::string sURL = "https://localhost:" + std::to_string(uPort) + "/";
  HttpResult r = DoHttpRequest(m_params, "GET", sURL, {}, std::nullopt);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.pResponse->M_sCertStatus, "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG");
  // REQUIRE is still set, yet SU is accepted here: the purpose alone switches the revocation check
  // off, while the chain codes stay the same.
  r = DoHttpRequest(m_params, "GET", sURL, {}, std::nullopt, HttpPurpose::RevocationFetch);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.pResponse->M_sCertStatus, "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SU");
  // Host names are still checked.
  std::uint16_t uWrong = s_pPki->serve("wronghost");
  ASSERT_NE(uWrong, 0);
  r = DoHttpRequest(m_params, "GET", "https://localhost:" + std::to_string(uWrong) + "/", {}, std::nullopt,
                    HttpPurpose::RevocationFetch);
  EXPECT_TRUE(r.err.Text().starts_with("TLS certificate verification failed for VERIFY-FULL")) << r.err.Text();
}

// A connect attempt whose certificate names revocation addresses that never answer: the check's
// fetches run under the attempt's context, so the logon time limit or a cancel ends the whole
// attempt, however long a fetch would otherwise wait.
TEST_F(CertCheckPeers, RevocationFetchesEndWithTheConnectAttemptsContext) {
  std::uint16_t uPort = s_pPki->serve("stalling");
  ASSERT_NE(uPort, 0);
  ConParams params = m_params;
  params.M_sHostName = "db";
  params.M_bCop = false;
  params.m_nSSLModeLevel = 5;  // VERIFY-CA: revocation is checked, OCSP first, then the CRL
  params.M_bSSLOCSP = true;
  params.M_bSSLCRL = true;
  params.M_uHTTPSPort = uPort;
  params.M_uDbsPort = 1;
  // Answers any name with the loopback address, so the host name "db" needs no DNS.
  const HostResolver resolve = [](const std::string&) -> platform::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  // Both ways of ending an attempt are tried against the same stalling peer, each with a new
  // connection object.
  for (bool bCancel : {false, true}) {
    SCOPED_TRACE(bCancel ? "cancel" : "logon time limit");
    kelvorinConnection con(params);
    // Five seconds as logon_timeout would give, or a cancel a second into the check.
    auto [ctx, cancel] = bCancel ? platform::WithCancel(platform::Context::Background())
                                 : platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(5));
    std::thread canceller;
    if (bCancel) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cancel();
      });
    }
    platform::Error err = connectToHost(con, ctx, nullptr, resolve);
    // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
    // ends the process. In the time limit round no thread was started, hence the test.
    if (canceller.joinable()) canceller.join();
    // Releases the timer in the time limit round. In the other round it repeats the call that the
    // thread has made.
    cancel();
    EXPECT_NE(err.Text().find("Failed to connect to db"), std::string::npos) << err.Text();
    // The text has to name the context's own reason, which tells an attempt ended by the context
    // from one that failed for another cause.
    EXPECT_NE(err.Text().find(bCancel ? "context canceled" : "context deadline exceeded"), std::string::npos)
        << err.Text();
    // A failed attempt must not leave a socket behind in the connection.
    EXPECT_EQ(con.m_socket, nullptr);
  }
}

// The DEBUG dump of the peer's certificates, line by line.
TEST_F(CertCheckPeers, DebugDumps) {
  m_params.M_uLog = LOG_DEBUG;
  // Capture surrounds the check alone, so the log holds one handshake's output. The log level has
  // to be set before that.
  testing::internal::CaptureStdout();
  CertCheckResult r = checkPeer("ipsan", 4, "localhost");
  std::string sLog = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.err);
  // Log lines carry a time and a place in front of the text; the dump's own lines stand alone.
  std::vector<std::string> asLines;
  std::istringstream in(sLog);
  for (std::string s; std::getline(in, s);) asLines.push_back(s);
  // Gives the index of the first line from iFrom on that ends with sText. The end is compared
  // because log lines have a prefix. A miss is recorded as a failure that does not stop the test,
  // and the returned index is then past the last line.
  auto find = [&](const std::string& sText, std::size_t iFrom = 0) {
    for (std::size_t i = iFrom; i < asLines.size(); ++i) {
      if (asLines[i].ends_with(sText)) return i;
    }
    ADD_FAILURE() << "no line ends with: " << sText << "\n" << sLog;
    return asLines.size();
  };
  std::size_t i = find("state.PeerCertificates 1 of 2 which is the peer certificate");
  Certificate leaf = loadCert(s_pPki->leaf("ipsan").sCert);
  // The date line is built with the same formatter from the leaf on disk, since the PKI's dates
  // change from run to run. The remaining lines are fixed text.
  const std::vector<std::string> asExpected = {
      "  Certificate date range is " + formatDateRange(&leaf),
      "  Certificate is valid",
      "  Certificate purpose is DigitalSignature(0), KeyEncipherment(2)",
      "  Subject Distinguished Name (DN) is CN=by address",
      "  Subject Common Name (CN) is by address",
      "  Subject Alternative Names (SANs) are 127.0.0.1",
      "  ----------------------------------------------",
      "  |  Version: V3",
      "  |  Subject: CN=by address",
      "  |  PublicKeyAlgorithm: EC",
  };
  // The second condition covers a title that was not found: i is then the number of lines, and the
  // loop does not run.
  for (std::size_t k = 0; k < asExpected.size() && i + 1 + k < asLines.size(); ++k) {
    EXPECT_EQ(asLines[i + 1 + k], asExpected[k]);
  }
  std::size_t iValidity = find("  |  Validity: [", i);
  // Fatal, because the next comparisons read up to three lines further.
  ASSERT_LT(iValidity + 3, asLines.size());
  EXPECT_EQ(asLines[iValidity + 1], "  |    From: " + formatLongDate(leaf.NotBefore()));
  EXPECT_EQ(asLines[iValidity + 2], "  |    To:   " + formatLongDate(leaf.NotAfter()));
  EXPECT_EQ(asLines[iValidity + 3], "  |  ]");
  // find() accepts text at the end of a line; comparing the whole line adds that nothing stands in
  // front of it.
  EXPECT_EQ(asLines[find("  |  Issuer: CN=Test Intermediate CA", i)], "  |  Issuer: CN=Test Intermediate CA");
  std::size_t iBC = find("  |  BasicConstraints: [", i);
  EXPECT_EQ(asLines[iBC + 1], "  |    IsCA: false");
  EXPECT_EQ(asLines[iBC + 2], "  |    MaxPathLen: -1");
  EXPECT_EQ(asLines[iBC + 3], "  |    MaxPathLenZero: false");
  EXPECT_EQ(asLines[find("  |  DNSNames: not present", i) + 1], "  |  EmailAddresses: not present");
  std::size_t iIP = find("  |  IPAddresses: [", i);
  EXPECT_EQ(asLines[iIP + 1], "  |    127.0.0.1");
  EXPECT_EQ(asLines[iIP + 2], "  |  ]");
  // The result is not needed: find() itself reports a failure when no such line exists.
  find("  |  PermittedDNSDomainsCritical: false", i);
  std::size_t iKU = find("  |    CertificateExtension-KeyUsage 2.5.29.15 Critical [", i);
  // Only the indentation of the hex dump is compared. The closing bracket two lines below the
  // title shows that the dump takes a single line.
  EXPECT_TRUE(asLines[iKU + 1].starts_with("  |      ")) << asLines[iKU + 1];
  EXPECT_EQ(asLines[iKU + 2], "  |    ]");
  find("  |    1.2.3.4 [", i);  // not in the name table
  find("  |  SignatureAlgorithm: ecdsa-with-SHA256", i);
  // The search starts at the key usage because the same row of dashes also opens the dump, and a
  // search from i would stop there.
  std::size_t iEnd = find("  ----------------------------------------------", iKU);
  EXPECT_EQ(asLines[iEnd - 1], "  |  ]");

  std::size_t i2 = find("state.PeerCertificates 2 of 2", i + 1);
  // The summary lines keep the order they have for the leaf: the purpose is the third line after
  // the title and the SANs are the sixth.
  EXPECT_EQ(asLines[i2 + 3], "  Certificate purpose is CertSign(5), CRLSign(6)");
  EXPECT_EQ(asLines[i2 + 6], "  Subject Alternative Names (SANs) are not present");
  for (const char* p : {"ConnectionState.Version=0x0304 TLSv1.3 CipherSuite=0x", "getValidityProblems accepted certificate",
                        "createCertPoolFromBase64() is not available", "System verifier found certificate problem: ",
                        "checkCert: nSSLModeLevel=4 M_sSSLCRC=ALLOW bPerformCRC=false bCRCSoftFail=true",
                        "VERIFY-CA would accept this connection", "VERIFY-FULL would reject this connection",
                        "Hostname localhost does not match Subject CN by address", "IP Address 127.0.0.1 matches SANs [127.0.0.1]",
                        "sCertStatus=V,BU,PA,DU,TR,CY,HN,RN,IY,FN,SU"}) {
    EXPECT_NE(sLog.find(p), std::string::npos) << p;
  }
}

// A date past 2262 (which a nanosecond clock cannot hold) reads and prints as it stands.
TEST_F(CertCheckPeers, DumpOfACertificateThatDoesNotExpire) {
  // Level 6 also makes the date matter for acceptance. A year 9999 that wrapped around in a
  // narrower clock would print another date and could make the certificate look expired.
  m_params.M_uLog = LOG_DEBUG;
  testing::internal::CaptureStdout();
  CertCheckResult r = checkPeer("forever", 6, "localhost");
  std::string sLog = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.err) << r.err.Text();
  Certificate leaf = loadCert(s_pPki->leaf("forever").sCert);
  EXPECT_TRUE(formatDateRange(&leaf).ends_with(" to 9999-12-31.23:59:59.000")) << formatDateRange(&leaf);
  // The first text spans two lines, so the verdict must directly follow the date range in the
  // dump.
  for (const char* p : {" to 9999-12-31.23:59:59.000\n  Certificate is valid\n", "  |    To:   Fri Dec 31 23:59:59 UTC 9999\n",
                        "getValidityProblems accepted certificate"}) {
    EXPECT_NE(sLog.find(p), std::string::npos) << p;
  }
}

TEST(CertChecker, DumpFormatters) {
  EXPECT_EQ(formatKeyUsage(0), "not present");
  // Bit n prints the name with (n) behind it, lowest bit first; 0x1FF has bits 0 to 8 set and so
  // lists all nine. In the same way 0x60, bits 5 and 6, gives "CertSign(5), CRLSign(6)".
  EXPECT_EQ(formatKeyUsage(0x1FF), "DigitalSignature(0), ContentCommitment(1), KeyEncipherment(2), DataEncipherment(3), "
                                   "KeyAgreement(4), CertSign(5), CRLSign(6), EncipherOnly(7), DecipherOnly(8)");
  EXPECT_EQ(formatIndentedList("P", {}), "not present");
  // The prefix goes before each item and the closing bracket but not before the opening one, which
  // continues the caller's line.
  EXPECT_EQ(formatIndentedList("P", {"a", "b"}), "[\nP  a\nP  b\nP]");
  EXPECT_EQ(formatExtensions("P", {}, {}), "not present");
  // An OID with a known name prints name and number, another one the number alone. "Unhandled"
  // comes from the second list and "Critical" from the extension itself. An extension with an
  // empty value still gets its brackets.
  EXPECT_EQ(formatExtensions("P", {{"2.5.29.19", true, {0x30, 0x00}}, {"1.2.3", false, {}}}, {"1.2.3"}),
            "[\nP  CertificateExtension-BasicConstraints 2.5.29.19 Critical [\nP    " +
                formatByteSliceAsHexDump(std::span<const std::uint8_t>(std::vector<std::uint8_t>{0x30, 0x00}), "P    ", "") +
                "\nP  ]\nP  1.2.3 Unhandled [\nP    " +
                formatByteSliceAsHexDump(std::span<const std::uint8_t>(), "P    ", "") + "\nP  ]\nP]");
  // The formatters take a null certificate and answer with a text, so a dump can be written when
  // the peer sent none.
  EXPECT_EQ(formatCert(nullptr), "not available");
  EXPECT_EQ(formatSANs(nullptr), "not available");
  EXPECT_EQ(formatValidity(nullptr, {}), "validity is not available");
  EXPECT_EQ(formatDateRange(nullptr), "not available");
  // 1709647387 seconds and 5 milliseconds after the epoch. The short form keeps the milliseconds
  // as ".005", the long form drops them, and both are in UTC.
  const platform::SystemTime t{std::chrono::milliseconds(1709647387005)};
  EXPECT_EQ(formatShortDate(t), "2024-03-05.14:03:07.005");
  EXPECT_EQ(formatLongDate(t), "Tue Mar 05 14:03:07 UTC 2024");
  EXPECT_EQ(abbreviateBase64Title(std::string(50, 'a')), std::string(50, 'a'));
  // 49 letters and a two-byte UTF-8 character make 51 bytes, one over the limit of 50. A cut at
  // byte 50 would split that character, so it is dropped whole and 49 letters remain. The line
  // above shows that exactly 50 bytes stay uncut.
  EXPECT_EQ(abbreviateBase64Title(std::string(49, 'a') + "\xC3\xA9"), std::string(49, 'a') + "...");
}

TEST(CertChecker, RsaKeySizeIsRoundedToBytes) {
  nettest::TempDir dir;
  // A 2047-bit modulus fills 256 bytes just as a 2048-bit one does, and 256 * 8 = 2048, so both
  // dumps show the same size.
  for (const char* pBits : {"2048", "2047"}) {
    std::string sCert = dir.file(std::string("rsa") + pBits + ".pem");
    ASSERT_TRUE(nettest::runOk({"openssl", "req", "-x509", "-newkey", std::string("rsa:") + pBits, "-nodes", "-subj",
                                "/CN=rsa", "-keyout", dir.file("k.pem"), "-out", sCert, "-days", "1"}));
    Certificate cert = loadCert(sCert);
    std::string sDump = formatCert(&cert);
    // The line breaks and indentation are part of the search text, so this also fixes the order of
    // the size and modulus lines within the block.
    EXPECT_NE(sDump.find("\n  |  PublicKey: [\n  |    size: 2048 bits\n  |    modulus: "), std::string::npos) << sDump;
    EXPECT_NE(sDump.find("\n  |    public exponent: 65537\n  |  ]\n"), std::string::npos) << sDump;
  }
}
