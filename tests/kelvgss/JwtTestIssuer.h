// The identity provider of the JWT tests: an RSA key made for the run, and RS256 tokens signed
// with it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kvtest {

// Base64url without padding.
inline std::string base64url(std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string sOut;
  std::uint32_t uBits = 0;
  int nBits = 0;
  // Taking bytes as unsigned keeps values from 80 up from being sign-extended into the bits
  // already gathered.
  for (unsigned char c : s) {
    uBits = (uBits << 8) | c;
    nBits += 8;
    // Bits already written stay in uBits, but the mask with 63 hides them and the shift drops them
    // in time. At most 12 bits are pending here.
    while (nBits >= 6) {
      nBits -= 6;
      sOut += kAlphabet[(uBits >> nBits) & 63];
    }
  }
  // The two or four bits left over are padded with zeros on the right: "M" (4D) gives T, then 01
  // becomes 010000, so the result is "TQ".
  if (nBits > 0) sOut += kAlphabet[(uBits << (6 - nBits)) & 63];
  return sOut;
}

class JwtTestIssuer {
 public:
  JwtTestIssuer() : m_pKey(EVP_RSA_gen(2048)) {}
  ~JwtTestIssuer() { EVP_PKEY_free(m_pKey); }
  // The destructor frees the key, so a copy would free it twice.
  JwtTestIssuer(const JwtTestIssuer&) = delete;
  JwtTestIssuer& operator=(const JwtTestIssuer&) = delete;

  std::string publicKeyPem() const {
    BIO* pBio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(pBio, m_pKey);
    char* pc = nullptr;
    const long n = BIO_get_mem_data(pBio, &pc);
    // The memory belongs to the BIO, so the text is copied before the BIO is freed.
    std::string s(pc, static_cast<std::size_t>(n));
    BIO_free(pBio);
    return s;
  }

  // The claims are signed as given, so a test can issue expired or incomplete tokens too.
  std::string token(const nlohmann::json& claims) const {
    const std::string sInput = base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims.dump());
    EVP_MD_CTX* pCtx = EVP_MD_CTX_new();
    std::size_t uLength = 0;
    std::string sSignature;
    const auto* pIn = reinterpret_cast<const unsigned char*>(sInput.data());
    // The call without an output buffer asks for the signature's maximum size; the second call
    // signs and sets the real length.
    if (EVP_DigestSignInit(pCtx, nullptr, EVP_sha256(), nullptr, m_pKey) == 1 &&
        EVP_DigestSign(pCtx, nullptr, &uLength, pIn, sInput.size()) == 1) {
      sSignature.resize(uLength);
      EVP_DigestSign(pCtx, reinterpret_cast<unsigned char*>(sSignature.data()), &uLength, pIn, sInput.size());
      sSignature.resize(uLength);
    }
    EVP_MD_CTX_free(pCtx);
    return sInput + "." + base64url(sSignature);
  }

 private:
  EVP_PKEY* m_pKey;
};

}  // namespace kvtest
