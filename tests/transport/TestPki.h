// A test PKI made with the openssl command line, and the peers that serve it on the loopback
// address: OCSP responders (openssl ocsp), a plain HTTP server for CRLs (python3),
// and one openssl s_server per leaf certificate.
//
//   root (self-signed, OCSP answered by the root itself, CRL root.crl)
//    └ inter (OCSP answered by a delegated responder certificate, CRL inter.crl)
//       └ leaves: good, revoked, expired, notyet, wronghost, wildcard, ipsan, cnonly, cnsan,
//                 forever (notAfter 9999-12-31), clientonly (for client authentication only),
//                 anypurpose (any extended key usage), nopurpose (no extended key usage),
//                 unknown (not in the intermediate's database), ocsp404 (a first OCSP URL
//                 that answers 404), ocspnonext (its responder's answers carry no nextUpdate)
#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/NetTestUtil.h"

namespace testpki {

using nettest::Child;
using nettest::runOk;
using nettest::writeFile;

// "YYYYMMDDHHMMSSZ" for now + the given hours.
inline std::string caDate(int nHours) {
  // The hours are widened to time_t before the multiplication. Negative counts reach into the
  // past: -24 * 7 gives this moment one week ago, the usual start date below.
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(nHours) * 3600;
  std::tm tm{};
  // The result must be UTC, because the format ends in a literal Z. Local time would shift each
  // validity bound by the zone's offset.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

// Both strings are paths of PEM files in the Pki's directory, not the PEM text itself.
struct Leaf {
  std::string sCert, sKey;
};

// Construction does all the slow work: build() fixes the ports, signs the certificates that carry
// them in their URLs, revokes, publishes the CRLs and starts the responders. After that the object
// mostly hands out paths and ports, and serve() starts TLS servers on demand. Callers check ok()
// first, since a failed build may leave leaves or files missing.
class Pki {
 public:
  // Builds everything and starts the responders and the CRL server; ok() tells how it went.
  // The responders listen on ports probed free beforehand, which a parallel test may take in
  // between; a build that fails that way is tried again with fresh ports.
  Pki() {
    // The loop ends at the first success. A retry works in the same directory, sets up the CA
    // files anew and replaces the child processes and map entries of the attempt before.
    for (int i = 0; i < 3 && !m_bOk; ++i) m_bOk = build();
  }
  bool ok() const { return m_bOk; }
  // The text accumulates over the attempts and is not cleared, so it can be non-empty although
  // ok() is true.
  const std::string& log() const { return m_sLog; }

  std::string path(const std::string& sName) const { return m_dir.file(sName); }
  std::string root() const { return path("root/cert.pem"); }
  std::string inter() const { return path("inter/cert.pem"); }
  // The file holds the leaf followed by the intermediate, without the root. build() writes these
  // files near its end, after all leaves exist.
  std::string chain(const std::string& sLeaf) const { return path(sLeaf + ".chain.pem"); }
  // An unknown name throws std::out_of_range, as does any name that a failed build did not reach.
  const Leaf& leaf(const std::string& sName) const { return m_leaves.at(sName); }
  std::uint16_t httpPort() const { return m_uHttpPort; }
  // The result must match the distribution points that build() signs into the certificates, which
  // are the same host and port followed by /root.crl or /inter.crl.
  std::string crlURL(const std::string& sCa) const {
    return "http://127.0.0.1:" + std::to_string(m_uHttpPort) + "/" + sCa + ".crl";
  }
  // Serves a new CRL of the CA under its URL, whose next update lies the given seconds ahead
  // (tests move their clock past it rather than wait); or withdraws it.
  bool publishCrl(const std::string& sCa, int nSeconds = 86400) {
    // The HTTP server opens the file anew for each GET, so the next download sees the new CRL
    // without a restart.
    return genCrl(sCa, path("www/" + sCa + ".crl"), nSeconds);
  }
  // With the file gone, the server's open() fails and it answers 404. publishCrl() brings the CRL
  // back under the same URL.
  void withdrawCrl(const std::string& sCa) { std::remove(path("www/" + sCa + ".crl").c_str()); }
  // Starts an s_server presenting the leaf with the intermediate; the port, or 0.
  std::uint16_t serve(const std::string& sLeaf) {
    // One server per leaf is kept for the life of the Pki, so a second call returns the same port
    // without starting anything.
    auto it = m_servers.find(sLeaf);
    if (it != m_servers.end()) return it->second.second;
    // Port 0 lets the system choose a free port. The responders cannot do this, because their
    // ports are signed into certificates before they start.
    std::vector<std::string> as = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", leaf(sLeaf).sCert,
                                   "-key", leaf(sLeaf).sKey, "-www"};
    // The self-signed certificate was not issued by the intermediate, so it is presented alone.
    if (sLeaf != "selfsigned") as.insert(as.end(), {"-cert_chain", inter()});
    auto p = std::make_unique<Child>(as);
    // The ACCEPT line tells the chosen port, and waiting for it means the server is listening
    // before a test connects.
    auto sPort = p->waitFor(RE2("^ACCEPT .*:([0-9]+)"));
    // Nothing is stored on failure, so a later call for this leaf tries again.
    if (!sPort) return 0;
    std::uint16_t uPort = static_cast<std::uint16_t>(std::stoi(*sPort));
    // Moving the Child into the map keeps its ownership here; as a local it would be destroyed on
    // return.
    m_servers.emplace(sLeaf, std::make_pair(std::move(p), uPort));
    return uPort;
  }

 private:
  // Runs one command. Only a failing one leaves its command line and output in m_sLog, which is
  // how a broken build can be diagnosed.
  bool run(const std::vector<std::string>& as) {
    std::string sOut;
    bool b = runOk(as, &sOut);
    if (!b) {
      for (const auto& s : as) m_sLog += s + " ";
      m_sLog += "\n" + sOut + "\n";
    }
    return b;
  }

  // Arguments for a fresh P-256 key, shared by the "openssl req" calls. -nodes leaves the key file
  // unencrypted, so later commands can read it without a passphrase.
  std::vector<std::string> ecKey() { return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"}; }

  bool makeCaDir(const std::string& sCa) {
    // Creating the subdirectory "new" also creates the CA directory above it, which the following
    // files need.
    std::filesystem::create_directories(path(sCa + "/new"));
    // openssl ca expects the database to exist, so it starts out empty. caSign() and -revoke fill
    // it in, and the CRLs and responders draw on it.
    writeFile(path(sCa + "/index.txt"), "");
    writeFile(path(sCa + "/crlnumber"), "01\n");
    // unique_subject=no is needed because many leaves share the subject CN=localhost.
    // rand_serial=yes makes a serial file unnecessary. The empty [dn] section suffices for
    // requests, since csr() passes the subject on the command line.
    writeFile(path(sCa + "/ca.cnf"),
              "[ca]\ndefault_ca=d\n[d]\ndir=" + path(sCa) +
                  "\ndatabase=$dir/index.txt\nnew_certs_dir=$dir/new\nserial=$dir/serial\n"
                  "crlnumber=$dir/crlnumber\ndefault_md=sha256\npolicy=p\nunique_subject=no\n"
                  "default_crl_days=1\nrand_serial=yes\n[p]\ncommonName=supplied\n"
                  "[req]\ndistinguished_name=dn\n[dn]\n");
    return true;
  }

  // Signs a request with the CA's database (so its responder and CRL know it).
  // sEndDate, when given, in place of now + nEndHours.
  bool caSign(const std::string& sCa, const std::string& sCsr, const std::string& sOut, const std::string& sExt,
              int nStartHours, int nEndHours, bool bSelf = false, const std::string& sEndDate = "") {
    // The extensions go into a file beside the output, under the section name x that -extensions
    // selects below.
    writeFile(sOut + ".ext", "[x]\n" + sExt);
    // Explicit start and end dates make certificates possible that are already expired or not yet
    // valid. -batch keeps the command from asking for confirmation.
    std::vector<std::string> as = {"openssl", "ca", "-batch", "-notext", "-config", path(sCa + "/ca.cnf"),
                                   "-in", sCsr, "-out", sOut, "-extfile", sOut + ".ext", "-extensions", "x",
                                   "-startdate", caDate(nStartHours), "-enddate",
                                   sEndDate.empty() ? caDate(nEndHours) : sEndDate,
                                   "-keyfile", path(sCa + "/key.pem")};
    // The root has no certificate yet when it signs itself, so it cannot be named with -cert.
    if (bSelf) {
      as.push_back("-selfsign");
    } else {
      as.insert(as.end(), {"-cert", path(sCa + "/cert.pem")});
    }
    return run(as);
  }

  // Makes the key and the request in one command, writing the key to sKey. The root's
  // configuration serves all requests, so makeCaDir("root") must have run before, even for the
  // intermediate and the leaves.
  bool csr(const std::string& sSubject, const std::string& sKey, const std::string& sCsr) {
    std::vector<std::string> as = {"openssl", "req", "-new", "-subj", sSubject, "-keyout", sKey, "-out", sCsr,
                                   "-config", path("root/ca.cnf")};
    auto k = ecKey();
    // Offset 3 places the key arguments right after "openssl req -new", ahead of -subj.
    as.insert(as.begin() + 3, k.begin(), k.end());
    return run(as);
  }

  // openssl ca writes the CRL as PEM, while a distribution point serves DER, hence the second
  // command. If the first fails, the published file stays as it was.
  bool genCrl(const std::string& sCa, const std::string& sDer, int nSeconds) {
    std::string sPem = path(sCa + "/crl.pem");
    return run({"openssl", "ca", "-gencrl", "-config", path(sCa + "/ca.cnf"), "-cert", path(sCa + "/cert.pem"),
                "-keyfile", path(sCa + "/key.pem"), "-crlsec", std::to_string(nSeconds), "-out", sPem}) &&
           run({"openssl", "crl", "-in", sPem, "-outform", "DER", "-out", sDer});
  }

  // Without bNextUpdate the responder's answers carry no nextUpdate.
  std::uint16_t startOcsp(std::unique_ptr<Child>& p, const std::string& sCa, const std::string& sSigner,
                          const std::string& sSignerKey, std::uint16_t uPort, bool bNextUpdate = true) {
    // The index file supplies each certificate's status and -CA names the issuer asked about.
    // -ignore_err keeps the responder running after a request it cannot parse.
    std::vector<std::string> as = {"openssl", "ocsp", "-index", path(sCa + "/index.txt"), "-port", std::to_string(uPort),
                                   "-rsigner", sSigner, "-rkey", sSignerKey, "-CA", path(sCa + "/cert.pem"),
                                   "-ignore_err"};
    // -ndays 1 puts nextUpdate one day ahead; openssl leaves the field out when no such interval
    // is given.
    if (bNextUpdate) as.insert(as.end(), {"-ndays", "1"});
    p = std::make_unique<Child>(as);
    // Here the ACCEPT line only proves that the responder listens. The port is already known, so
    // the caller's value is returned, or 0 if the line never came.
    return p->waitFor(RE2("^ACCEPT .*:([0-9]+)")) ? uPort : 0;
  }

  // The order of steps is essential: server ports first, as they go into the certificates, then
  // the CAs, the leaves, the revocation, the CRLs and at last the responders. Any failing step
  // ends the attempt with false.
  bool build() {
    namespace fs = std::filesystem;
    fs::create_directories(path("www"));
    // Files by name for GET; 404 for anything else.
    writeFile(path("serve.py"),
              "import http.server, os, sys\n"
              "d = sys.argv[1]\n"
              "class H(http.server.BaseHTTPRequestHandler):\n"
              "    def do_GET(self):\n"
              "        try:\n"
              "            with open(os.path.join(d, os.path.basename(self.path)), 'rb') as f:\n"
              "                b = f.read()\n"
              "        except OSError:\n"
              "            self.send_error(404, 'Not Found')\n"
              "            return\n"
              "        self.send_response(200)\n"
              "        self.send_header('Content-Length', str(len(b)))\n"
              "        self.end_headers()\n"
              "        try:\n"
              "            self.wfile.write(b)\n"
              "        except OSError:\n"
              "            pass\n"
              "    def do_POST(self):\n"
              "        self.rfile.read(int(self.headers.get('Content-Length') or 0))\n"
              "        self.send_error(404, 'Not Found')\n"
              "    def log_message(self, *a):\n"
              "        pass\n"
              "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
              "print('port', s.server_address[1], flush=True)\n"
              "s.serve_forever()\n");
    // The script binds port 0 and prints the port it got. Its flush=True matters, since output to
    // a pipe would otherwise stay buffered and the wait below would miss it.
    m_pHttp = std::make_unique<Child>(std::vector<std::string>{"python3", path("serve.py"), path("www")});
    auto sHttp = m_pHttp->waitFor(RE2("port ([0-9]+)"));
    if (!sHttp) return false;
    m_uHttpPort = static_cast<std::uint16_t>(std::stoi(*sHttp));
    // These ports are needed now for the URLs in the certificates, long before startOcsp() binds
    // them.
    m_uOcspRoot = nettest::probeFreePort();
    m_uOcspInter = nettest::probeFreePort();
    m_uOcspNoNext = nettest::probeFreePort();
    const std::string sHttp0 = "http://127.0.0.1:" + std::to_string(m_uHttpPort);
    const std::string sOcspRoot = "http://127.0.0.1:" + std::to_string(m_uOcspRoot) + "/";
    const std::string sOcspInter = "http://127.0.0.1:" + std::to_string(m_uOcspInter) + "/";
    const std::string sOcspNoNext = "http://127.0.0.1:" + std::to_string(m_uOcspNoNext) + "/";

    makeCaDir("root");
    makeCaDir("inter");
    const std::string sCaExt = "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n"
                               "subjectKeyIdentifier=hash\n";
    // The end dates are nested: the root lasts 60 days, the intermediate 50, its responder 40 and
    // the usual leaf 30, so no issuer runs out before such a leaf.
    if (!csr("/CN=Test Root CA", path("root/key.pem"), path("root/req.csr")) ||
        !caSign("root", path("root/req.csr"), path("root/cert.pem"), sCaExt, -24 * 7, 24 * 60, true)) {
      return false;
    }
    // The revocation URLs in a certificate belong to its issuer, so the intermediate points to the
    // root's responder and CRL.
    if (!csr("/O=Test/CN=Test Intermediate CA", path("inter/key.pem"), path("inter/req.csr")) ||
        !caSign("root", path("inter/req.csr"), path("inter/cert.pem"),
                sCaExt + "authorityInfoAccess=OCSP;URI:" + sOcspRoot + "\ncrlDistributionPoints=URI:" + sHttp0 +
                    "/root.crl\n",
                -24 * 7, 24 * 50)) {
      return false;
    }
    // The intermediate's delegated OCSP responder.
    if (!csr("/CN=Test OCSP Responder", path("inter/ocsp.key"), path("inter/ocsp.csr")) ||
        !caSign("inter", path("inter/ocsp.csr"), path("inter/ocsp.pem"),
                "basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=OCSPSigning\n", -24 * 7,
                24 * 40)) {
      return false;
    }

    const std::string sRevocation =
        "authorityInfoAccess=OCSP;URI:" + sOcspInter + "\ncrlDistributionPoints=URI:" + sHttp0 + "/inter.crl\n";
    // Without extendedKeyUsage, so that plans which set their own, or none, can build on it.
    // sServer adds serverAuth for the others.
    const std::string sNoPurpose = "basicConstraints=CA:false\nkeyUsage=critical,digitalSignature,keyEncipherment\n";
    const std::string sServer = sNoPurpose + "extendedKeyUsage=serverAuth\n";
    // One leaf to issue. Start and end are hours from now, and the trailing strings may be
    // omitted, where empty means the usual choice.
    struct CertPlan {
      const char* pName;
      const char* pSubject;
      std::string sExt;
      int nStart, nEnd;
      std::string sBase = "";  // in place of the server extensions
      std::string sEndDate = "";
      std::string sRevocationExt = "";  // in place of the usual responder and distribution point
    };
    const std::string sLocal = "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // Each plan departs from "good" in the point it tests. "expired" ran from 30 days ago until
    // yesterday, and "notyet" begins tomorrow. "cnsan" has a matching common name but a foreign
    // alternative name. For "forever" the 0 hours are unused, because sEndDate takes their place.
    std::vector<CertPlan> aPlans = {
        {"good", "/CN=localhost", sLocal, -24 * 7, 24 * 30},
        {"revoked", "/CN=localhost", sLocal, -24 * 7, 24 * 30},
        {"expired", "/CN=localhost", sLocal, -24 * 30, -24},
        {"notyet", "/CN=localhost", sLocal, 24, 24 * 30},
        {"wronghost", "/CN=other.example", "subjectAltName=DNS:other.example\n", -24 * 7, 24 * 30},
        {"wildcard", "/CN=*.localtest", "subjectAltName=DNS:*.localtest\n", -24 * 7, 24 * 30},
        {"ipsan", "/CN=by address", "subjectAltName=IP:127.0.0.1\n1.2.3.4=ASN1:UTF8String:x\n", -24 * 7, 24 * 30},
        {"cnonly", "/CN=localhost", "", -24 * 7, 24 * 30},
        {"cnsan", "/CN=localhost", "subjectAltName=DNS:other.example\n", -24 * 7, 24 * 30},
        {"forever", "/CN=localhost", sLocal, -24 * 7, 0, "", "99991231235959Z"},
        {"clientonly", "/CN=localhost", sLocal + "extendedKeyUsage=clientAuth\n", -24 * 7, 24 * 30, sNoPurpose},
        {"anypurpose", "/CN=localhost", sLocal + "extendedKeyUsage=anyExtendedKeyUsage\n", -24 * 7, 24 * 30,
         sNoPurpose},
        {"nopurpose", "/CN=localhost", sLocal, -24 * 7, 24 * 30, sNoPurpose},
        {"ocspnonext", "/CN=localhost", sLocal, -24 * 7, 24 * 30, "", "", "authorityInfoAccess=OCSP;URI:" + sOcspNoNext + "\n"},
    };
    for (const CertPlan& s : aPlans) {
      std::string sBase = path(std::string("leaf-") + s.pName);
      // Three parts make up the extensions. For "clientonly" they are sNoPurpose, then its
      // alternative names with clientAuth, then sRevocation, so extendedKeyUsage occurs only once.
      std::string sExt = (s.sBase.empty() ? sServer : s.sBase) + s.sExt +
                         (s.sRevocationExt.empty() ? sRevocation : s.sRevocationExt);
      if (!csr(s.pSubject, sBase + ".key", sBase + ".csr") ||
          !caSign("inter", sBase + ".csr", sBase + ".pem", sExt, s.nStart, s.nEnd, false, s.sEndDate)) {
        return false;
      }
      m_leaves[s.pName] = {sBase + ".pem", sBase + ".key"};
    }
    // Issued outside the intermediate's database: its responder answers "unknown".
    {
      std::string sBase = path("leaf-unknown");
      // openssl x509 signs with the intermediate's key but does not write to index.txt, so the
      // extension file that caSign() would make is written here.
      writeFile(sBase + ".ext", "[x]\n" + sServer + sLocal + sRevocation);
      if (!csr("/CN=localhost", sBase + ".key", sBase + ".csr") ||
          !run({"openssl", "x509", "-req", "-in", sBase + ".csr", "-CA", inter(), "-CAkey", path("inter/key.pem"),
                "-CAcreateserial", "-days", "30", "-extfile", sBase + ".ext", "-extensions", "x", "-out",
                sBase + ".pem"})) {
        return false;
      }
      m_leaves["unknown"] = {sBase + ".pem", sBase + ".key"};
    }
    // Its first responder URL answers 404, its second one "good".
    {
      std::string sBase = path("leaf-ocsp404");
      // The comma yields two OCSP entries in this order. The certificate names no CRL, so its
      // status can come only from a responder.
      std::string sExt = sServer + sLocal + "authorityInfoAccess=OCSP;URI:" + sHttp0 + "/no-responder,OCSP;URI:" +
                         sOcspInter + "\n";
      if (!csr("/CN=localhost", sBase + ".key", sBase + ".csr") ||
          !caSign("inter", sBase + ".csr", sBase + ".pem", sExt, -24 * 7, 24 * 30)) {
        return false;
      }
      m_leaves["ocsp404"] = {sBase + ".pem", sBase + ".key"};
    }
    // A self-signed server certificate that no source trusts, and an unrelated CA.
    for (const char* pName : {"selfsigned", "other"}) {
      std::string sBase = path(std::string("leaf-") + pName);
      // -x509 makes a self-signed certificate directly, with no CA database involved. The first
      // letter picks the subject: "selfsigned" becomes localhost, "other" becomes Other CA.
      std::vector<std::string> as = {"openssl", "req", "-x509", "-subj", std::string("/CN=") + (pName[0] == 's' ? "localhost" : "Other CA"),
                                     "-days", "30", "-keyout", sBase + ".key", "-out", sBase + ".pem", "-config", path("root/ca.cnf"),
                                     "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"};
      auto k = ecKey();
      as.insert(as.begin() + 3, k.begin(), k.end());
      if (!run(as)) return false;
      m_leaves[pName] = {sBase + ".pem", sBase + ".key"};
    }
    // Revocation only changes the intermediate's index.txt. It has to come before the CRL is
    // generated and the responders start, so that both report it.
    if (!run({"openssl", "ca", "-config", path("inter/ca.cnf"), "-cert", inter(), "-keyfile", path("inter/key.pem"),
              "-revoke", leaf("revoked").sCert, "-crl_reason", "keyCompromise"})) {
      return false;
    }
    // The leaf comes first and its issuer after it, the order in which TLS sends a chain. The
    // self-signed entries get the intermediate appended as well.
    for (const auto& [sName, l] : m_leaves) {
      writeFile(chain(sName), nettest::readFile(l.sCert) + nettest::readFile(inter()));
    }
    if (!publishCrl("root") || !publishCrl("inter")) return false;
    if (!startOcsp(m_pOcspRoot, "root", root(), path("root/key.pem"), m_uOcspRoot)) return false;
    // The delegated certificate carries OCSPSigning and was issued by the intermediate itself,
    // which is what entitles it to answer for that CA.
    if (!startOcsp(m_pOcspInter, "inter", path("inter/ocsp.pem"), path("inter/ocsp.key"), m_uOcspInter)) return false;
    // Same database and signer as the responder before; only the missing nextUpdate sets it apart.
    if (!startOcsp(m_pOcspNoNext, "inter", path("inter/ocsp.pem"), path("inter/ocsp.key"), m_uOcspNoNext, false)) {
      return false;
    }
    return true;
  }

  // Declared first and so destroyed last: the Child objects below go before the directory that
  // their processes use.
  nettest::TempDir m_dir;
  bool m_bOk = false;
  std::string m_sLog;
  std::unique_ptr<Child> m_pHttp, m_pOcspRoot, m_pOcspInter, m_pOcspNoNext;
  std::uint16_t m_uHttpPort = 0, m_uOcspRoot = 0, m_uOcspInter = 0, m_uOcspNoNext = 0;
  std::map<std::string, Leaf> m_leaves;
  // Leaf name to the running s_server and its port; filled by serve() alone.
  std::map<std::string, std::pair<std::unique_ptr<Child>, std::uint16_t>> m_servers;
};

}  // namespace testpki
