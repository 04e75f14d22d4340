// The identity providers from the npm registry (tests/logon/idp/peers.mjs), started once per test
// process on 127.0.0.1: oidc-provider and oauth2-mock-server over https with a certificate from a
// test authority, and an RSA key pair of the private_key_jwt client made with openssl.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/StringUtil.h"
#include "core/ConParams.h"
#include "platform/NetTestUtil.h"

namespace kelvorinsql::test {

// The members of a PEM private RSA key as a JWK (written with python3-cryptography), with the
// key id when one is given; none when the key cannot be read.
inline std::optional<nlohmann::json> jwkOfPem(const std::string& sPemFile, const std::string& sKid) {
  std::string sJWK;
  if (!nettest::runOk({KV_PYTHON, "-c", R"(
import base64, json, sys
from cryptography.hazmat.primitives import serialization
k = serialization.load_pem_private_key(open(sys.argv[1], "rb").read(), None)
n = k.private_numbers()
b = lambda i: base64.urlsafe_b64encode(i.to_bytes((i.bit_length() + 7) // 8 or 1, "big")).rstrip(b"=").decode()
print(json.dumps({"kty": "RSA", "n": b(n.public_numbers.n), "e": b(n.public_numbers.e), "d": b(n.d),
                  "p": b(n.p), "q": b(n.q), "dp": b(n.dmp1), "dq": b(n.dmq1), "qi": b(n.iqmp)}))
)",
                       sPemFile},
                      &sJWK)) {
    return std::nullopt;
  }
  nlohmann::json j = nlohmann::json::parse(sJWK, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  if (!sKid.empty()) j["kid"] = sKid;
  return j;
}

struct IdpPeers {
  // Both providers load many npm modules: on a loaded machine that takes a while.
  static constexpr int START_MS = 180000;

  nettest::TempDir dir;
  std::optional<nettest::TestCerts> certs;
  std::unique_ptr<nettest::Child> pChild;
  std::string sOidc, sMock, sMockKeyPem;
  std::string sBearerKey;     // the private_key_jwt client's key, PKCS#8 PEM
  std::string sBearerPublic;  // its public key, PEM

  IdpPeers() {
    certs = nettest::makeTestCerts(dir, "ec");
    if (!certs) return;
    sBearerKey = dir.file("bearer.pem");
    sBearerPublic = dir.file("bearer-public.pem");
    if (!nettest::runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                         sBearerKey}) ||
        !nettest::runOk({"openssl", "pkey", "-in", sBearerKey, "-pubout", "-out", sBearerPublic})) {
      return;
    }
    pChild = std::make_unique<nettest::Child>(std::vector<std::string>{
        "node", std::string(KV_SOURCE_DIR) + "/tests/logon/idp/peers.mjs", certs->sCert, certs->sKey, sBearerPublic});
    static const RE2 reOidc("^OIDC ([0-9]+)"), reMock("^MOCK ([0-9]+)"), reKey("^MOCKKEY ([A-Za-z0-9+/=]+)");
    if (auto s = pChild->waitFor(reOidc, START_MS)) sOidc = "https://127.0.0.1:" + *s;
    if (auto s = pChild->waitFor(reMock, START_MS)) sMock = "https://127.0.0.1:" + *s;
    if (auto s = pChild->waitFor(reKey, START_MS)) {
      auto r = smartDecodeBase64(*s);
      if (r.ok()) sMockKeyPem.assign(r->begin(), r->end());
    }
  }
  bool ok() const { return !sMock.empty() && !sOidc.empty(); }
  std::string seen() const { return pChild ? pChild->seen() : std::string(); }

  // Parameters of an identity-provider step with no database, the provider's certificate
  // checked in full against the test authority.
  ConParams params(std::string_view sMech, const std::string& sMetadata) const {
    ConParams p;
    p.M_sHostName = "-none";
    p.M_sLogMech = std::string(sMech);
    p.M_sOIDCMetadata = sMetadata;
    p.m_nOIDCSSLModeLevel = 6;
    p.M_sSSLCAFile = certs->sCaCert;
    return p;
  }
};

}  // namespace kelvorinsql::test
