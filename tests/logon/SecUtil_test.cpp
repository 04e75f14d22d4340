#include "logon/SecUtil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/StringUtil.h"
#include "platform/NetTestUtil.h"
#include "tests/logon/IdpPeers.h"

namespace kelvorinsql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string COOKBOOK = std::string(KV_TEST_DATA_DIR) + "/jose-cookbook";

std::string textOf(const std::vector<std::uint8_t>& aby) { return std::string(aby.begin(), aby.end()); }

std::string unb64url(std::string_view s) {
  auto r = decodeRawURLBase64(s);
  return r.ok() ? textOf(*r) : std::string("<bad>");
}

nlohmann::json readJSON(const std::string& sPath) { return nlohmann::json::parse(nettest::readFile(sPath)); }

// The RFC 7520 examples: every RSASSA-PKCS1-v1_5 signature is reproduced byte for byte from the
// example's JWK, and the example keys of other kinds are refused as the key file rules say.
TEST(JwsSigning, CookbookVectors) {
  nettest::TempDir dir;
  DetachedErrorSource src;
  int nSigned = 0;
  for (const auto& entry : std::filesystem::directory_iterator(COOKBOOK + "/jws")) {
    nlohmann::json j = readJSON(entry.path().string());
    const nlohmann::json& input = j["input"];
    nlohmann::json aSigning = j["signing"].is_array() ? j["signing"] : nlohmann::json::array({j["signing"]});
    nlohmann::json aKeys = input["key"].is_array() ? input["key"] : nlohmann::json::array({input["key"]});
    for (const nlohmann::json& signing : aSigning) {
      std::string sAlg = signing.value("protected", nlohmann::json::object()).value("alg", "");
      if (sAlg.empty()) sAlg = signing.value("unprotected", nlohmann::json::object()).value("alg", "");
      if (sAlg != "RS256" && sAlg != "RS384" && sAlg != "RS512") continue;
      const nlohmann::json* pKey = nullptr;
      for (const nlohmann::json& k : aKeys) {
        if (k.value("kty", "") == "RSA") pKey = &k;
      }
      ASSERT_NE(pKey, nullptr) << entry.path();
      const std::string sKeyFile = dir.file("cookbook.jwk");
      nettest::writeFile(sKeyFile, pKey->dump());
      auto key = loadPrivateKeyFromFile(src, "RSA", sKeyFile);
      ASSERT_TRUE(key.ok()) << key.err().Text();
      EXPECT_EQ(key->sKeyID, pKey->value("kid", ""));
      const std::string sHeader = unb64url(signing.value("protected_b64u", ""));
      auto jwt = makeJWT(sHeader, input["payload"].get<std::string>(), sAlg, key->key);
      ASSERT_TRUE(jwt.ok()) << jwt.err().Text();
      EXPECT_EQ(*jwt, signing["sig-input"].get<std::string>() + "." + signing["sig"].get<std::string>())
          << entry.path();
      if (j["output"].contains("compact") && aSigning.size() == 1) {
        EXPECT_EQ(*jwt, j["output"]["compact"]);
      }
      ++nSigned;
    }
  }
  EXPECT_GE(nSigned, 2);  // 4.1 and the RSA signature of 4.8

  for (const auto& entry : std::filesystem::directory_iterator(COOKBOOK + "/jwk")) {
    nlohmann::json jwk = readJSON(entry.path().string());
    const std::string sFile = dir.file("key.jwk");
    nettest::writeFile(sFile, jwk.dump());
    auto key = loadPrivateKeyFromJWKFile(src, "RSA", sFile);
    if (jwk["kty"] == "RSA" && jwk.contains("d")) {
      EXPECT_TRUE(key.ok()) << entry.path() << key.err().Text();
    } else {
      // Another key type fails on its missing modulus; a public RSA key on its private exponent.
      ASSERT_FALSE(key.ok()) << entry.path();
      EXPECT_THAT(key.err().Text(), HasSubstr("File " + sFile + " does not contain required " +
                                              (jwk["kty"] == "RSA" ? "d" : "n") + " value"));
    }
  }
}

class KeyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = std::make_unique<nettest::TempDir>();
    const nettest::TempDir& d = *s_pDir;
    s_bMade = nettest::runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                              d.file("rsa.pem")}) &&
              nettest::runOk({"openssl", "pkey", "-in", d.file("rsa.pem"), "-pubout", "-out", d.file("rsa-pub.pem")}) &&
              nettest::runOk({"openssl", "pkey", "-in", d.file("rsa.pem"), "-traditional", "-out",
                              d.file("pkcs1.pem")}) &&
              nettest::runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                              d.file("ec.pem")}) &&
              nettest::runOk({"openssl", "req", "-x509", "-key", d.file("rsa.pem"), "-subj", "/CN=kv client", "-days",
                              "2", "-out", d.file("cert.pem")});
    if (s_bMade) {
      auto jwk = test::jwkOfPem(d.file("rsa.pem"), "k1");
      s_bMade = jwk.has_value();
      if (jwk) s_jwk = *jwk;
    }
  }
  static void TearDownTestSuite() { s_pDir.reset(); }
  void SetUp() override { ASSERT_TRUE(s_bMade) << "openssl or python3-cryptography failed"; }

  static std::string file(const std::string& sName) { return s_pDir->file(sName); }
  // A JWK file of the key with members changed (a null value removes the member).
  static std::string jwkFile(const nlohmann::json& jChanges, const std::string& sName = "k.jwk") {
    nlohmann::json j = s_jwk;
    for (const auto& [sKey, v] : jChanges.items()) {
      if (v.is_null()) {
        j.erase(sKey);
      } else {
        j[sKey] = v;
      }
    }
    nettest::writeFile(file(sName), j.dump());
    return file(sName);
  }

  static inline std::unique_ptr<nettest::TempDir> s_pDir;
  static inline bool s_bMade = false;
  static inline nlohmann::json s_jwk;
};

// Signatures of all three algorithms verify with openssl dgst against the public key, and a key
// from the JWK gives the same (deterministic) signature as the PEM key it was written from.
TEST_F(KeyFiles, SignaturesVerifyWithOpenssl) {
  DetachedErrorSource src;
  auto pem = loadPrivateKeyFromFile(src, "RSA", file("rsa.pem"));
  ASSERT_TRUE(pem.ok()) << pem.err().Text();
  EXPECT_EQ(pem->sKeyID, "");
  auto jwk = loadPrivateKeyFromFile(src, "RSA", jwkFile({}));
  ASSERT_TRUE(jwk.ok()) << jwk.err().Text();
  EXPECT_EQ(jwk->sKeyID, "k1");
  for (const char* pcAlg : {"RS256", "RS384", "RS512"}) {
    auto token = makeJWT(R"({"alg": ")" + std::string(pcAlg) + R"("})", R"({"iss": "c"})", pcAlg, pem->key);
    ASSERT_TRUE(token.ok()) << token.err().Text();
    EXPECT_EQ(std::count(token->begin(), token->end(), '.'), 2);
    const std::size_t iDot = token->rfind('.');
    const std::string sSig = token->substr(iDot + 1);
    EXPECT_EQ(sSig.size(), 342u);
    auto sig = decodeRawURLBase64(sSig);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(sig->size(), 256u);
    nettest::writeFile(file("input.txt"), token->substr(0, iDot));
    nettest::writeFile(file("sig.bin"), textOf(*sig));
    std::string sOut;
    const std::string sDigest = std::string("-sha") + (pcAlg + 2);
    EXPECT_TRUE(nettest::runOk({"openssl", "dgst", sDigest, "-verify", file("rsa-pub.pem"), "-signature",
                                file("sig.bin"), file("input.txt")},
                               &sOut))
        << pcAlg << ": " << sOut;
    auto tokenJWK = makeJWT(R"({"alg": ")" + std::string(pcAlg) + R"("})", R"({"iss": "c"})", pcAlg, jwk->key);
    ASSERT_TRUE(tokenJWK.ok());
    EXPECT_EQ(*tokenJWK, *token);
  }
  EXPECT_EQ(hashBytesSHA256({}).size(), 32u);
  EXPECT_EQ(hashBytesSHA384({}).size(), 48u);
  EXPECT_EQ(hashBytesSHA512({}).size(), 64u);
  EXPECT_EQ(randomBase64URL(32).value().size(), 43u);
}

// Each way a key file can be wrong, with its text; private values never show.
TEST_F(KeyFiles, RefusedKeyFiles) {
  DetachedErrorSource src;
  nettest::writeFile(file("junk-before.pem"), "some text first\n" + nettest::readFile(file("rsa.pem")));
  nettest::writeFile(file("nopem.pem"), "no block here\n");
  nettest::writeFile(file("notjson.jwk"), "{\"d\": \"" + s_jwk["d"].get<std::string>() + "\" oops");
  nettest::writeFile(file("array.jwk"), "[1, 2]");
  std::filesystem::copy_file(file("rsa.pem"), file("upper.PEM"), std::filesystem::copy_options::overwrite_existing);
  const std::string sPad = s_jwk["d"].get<std::string>() + std::string(4 - s_jwk["d"].get<std::string>().size() % 4, '=');
  // A file, or changes to the JWK, which are written to k.jwk for the case.
  struct Case {
    std::string sFile;
    std::string sExpect;  // empty: loads
    nlohmann::json jChanges = nullptr;
  };
  const std::string sJWK = file("k.jwk");
  const Case aCases[] = {
      {file("junk-before.pem"), ""},
      {file("upper.PEM"), "Private key file " + file("upper.PEM") + " is missing a supported file extension .pem or .jwk"},
      {file("rsa"), "is missing a supported file extension"},
      {file("missing.pem"), "Unable to read private key from PEM file " + file("missing.pem")},
      {file("nopem.pem"), "Unable to parse private key from PEM file " + file("nopem.pem")},
      {file("pkcs1.pem"), "Unable to parse private key from PEM file " + file("pkcs1.pem")},
      {file("ec.pem"), "Cannot obtain RSA private key from PEM file " + file("ec.pem")},
      {file("missing.jwk"), "Unable to read private key from JWK file " + file("missing.jwk")},
      {file("notjson.jwk"), "Unable to parse JWK file " + file("notjson.jwk")},
      {file("array.jwk"), "Unable to parse JWK file"},
      {sJWK, "Unable to parse JWK file", {{"kty", 5}}},
      {sJWK, "", {{"kid", nullptr}}},
      {sJWK, "does not contain required n value", {{"kty", "EC"}, {"n", nullptr}}},
      {sJWK, "Private key file " + sJWK + " has unsupported key type rsa", {{"kty", "rsa"}}},
      {sJWK, "", {{"Kty", "RSA"}, {"kty", nullptr}}},
      {sJWK, "File " + sJWK + " does not contain required qi value", {{"qi", nullptr}}},
      {sJWK, "File " + sJWK + " contains invalid e value AQAB=", {{"e", "AQAB="}}},
      {sJWK, "contains invalid e value AQAAAAAAAAAAAA", {{"e", "AQAAAAAAAAAAAA"}}},
      {sJWK, "File " + sJWK + " contains non-string n value 5", {{"n", 5}}},
      {sJWK, "contains non-string d value ********", {{"d", 5}}},
      {sJWK, "contains invalid d value ********", {{"d", sPad}}},
      {sJWK, "contains invalid p value ********", {{"p", "a+b/"}}},
  };
  for (const Case& c : aCases) {
    if (!c.jChanges.is_null()) jwkFile(c.jChanges);
    auto key = loadPrivateKeyFromFile(src, "RSA", c.sFile);
    if (c.sExpect.empty()) {
      EXPECT_TRUE(key.ok()) << c.sFile << c.jChanges.dump() << ": " << key.err().Text();
      continue;
    }
    ASSERT_FALSE(key.ok()) << c.sFile << c.jChanges.dump();
    EXPECT_THAT(key.err().Text(), HasSubstr(c.sExpect));
    EXPECT_THAT(key.err().Text(), Not(HasSubstr(s_jwk["d"].get<std::string>().substr(0, 20)))) << c.sFile;
  }
  jwkFile({{"kid", nullptr}}, "nokid.jwk");
  EXPECT_EQ(loadPrivateKeyFromFile(src, "RSA", file("nokid.jwk")).value().sKeyID, "");
}

TEST_F(KeyFiles, CertificateThumbprint) {
  DetachedErrorSource src;
  std::string sOut;
  ASSERT_TRUE(nettest::runOk({"openssl", "x509", "-in", file("cert.pem"), "-noout", "-fingerprint", "-sha1"}, &sOut));
  // "SHA1 Fingerprint=AB:CD:..." as bytes, then base64url.
  std::vector<std::uint8_t> aby;
  const std::string sHex = sOut.substr(sOut.find('=') + 1);
  for (std::size_t i = 0; i + 1 < sHex.size(); i += 3) aby.push_back(static_cast<std::uint8_t>(std::stoi(sHex.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(aby.size(), 20u);
  auto thumbprint = loadX509Thumbprint(src, file("cert.pem"));
  ASSERT_TRUE(thumbprint.ok()) << thumbprint.err().Text();
  EXPECT_EQ(*thumbprint, encodeRawURLBase64(aby));
  EXPECT_EQ(thumbprint->size(), 27u);

  EXPECT_THAT(loadX509Thumbprint(src, file("none.pem")).err().Text(),
              HasSubstr("Unable to read X.509 certificate from file " + file("none.pem")));
  EXPECT_THAT(loadX509Thumbprint(src, file("rsa.pem")).err().Text(),
              HasSubstr("Unable to parse X.509 certificate from file " + file("rsa.pem")));
  nettest::writeFile(file("empty.pem"), "");
  EXPECT_THAT(loadX509Thumbprint(src, file("empty.pem")).err().Text(), HasSubstr("Unable to parse X.509 certificate"));
}

}  // namespace
}  // namespace kelvorinsql
