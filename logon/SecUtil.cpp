// Digests, RSA signatures, JSON Web Tokens, key files and certificate thumbprints for the
// identity-provider logons, on OpenSSL 3.
#include "logon/SecUtil.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "base/JSONText.h"
#include "base/Log.h"
#include "base/OSUtil.h"
#include "base/StringUtil.h"
#include "kelvgss/Alg.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;

// Turns key files, certificates and text into OpenSSL keys, thumbprints, signatures and tokens.
// The key loaders read a file under a size bound, decode either a PKCS#8 block from PEM or the
// base64url numbers of a JWK, and return a key the caller owns. makeJWT passes such a key to
// signBytes, which picks the digest by algorithm name. Private file bytes and decoded values sit
// in holders that wipe themselves, so early returns wipe them too. Loading and signing report
// failure through their Result.
void EvpPkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
// The clearing variant, because these numbers include private exponents and primes as well as
// public values.
void BignumFree::operator()(BIGNUM* p) const { BN_clear_free(p); }

namespace {

// Key and certificate files are small; the bound keeps a wrong path (a device, a huge file)
// from being read whole.
constexpr std::size_t MAX_KEY_FILE_BYTES = 1u << 20;

// File contents that may hold key material, wiped when they go.
struct SecretBytes {
  std::vector<std::uint8_t> aby;
  ~SecretBytes() {
    // Runs before the vector's own destructor, so the bytes are overwritten while the buffer is
    // still allocated.
    if (!aby.empty()) OPENSSL_cleanse(aby.data(), aby.size());
  }
};

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
// Parameters that carry private key values: wiped before they are freed.
struct ParamsClearFree {
  void operator()(OSSL_PARAM* p) const {
    // An OSSL_PARAM array has no stored length; the entry with a null key ends it. The wipe has to
    // come before OSSL_PARAM_free, which releases the values along with the array.
    for (OSSL_PARAM* q = p; q != nullptr && q->key != nullptr; ++q) {
      if (q->data != nullptr) OPENSSL_cleanse(q->data, q->data_size);
    }
    OSSL_PARAM_free(p);
  }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

// Starts with room for the largest digest and shrinks to the length OpenSSL reports, for example
// from 64 bytes to 32 for SHA-256. A failure gives an empty vector, not an error, and clears the
// OpenSSL queue.
std::vector<std::uint8_t> digest(const EVP_MD* pMd, std::span<const std::uint8_t> aby) {
  std::vector<std::uint8_t> abyOut(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(aby.data(), aby.size(), abyOut.data(), &n, pMd, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  abyOut.resize(n);
  return abyOut;
}

// Names match exactly, letter case included; any other name gives null, which signBytes turns into
// an error before it touches the key.
const EVP_MD* digestOf(std::string_view sAlgorithm) {
  if (sAlgorithm == "RS256") return EVP_sha256();
  if (sAlgorithm == "RS384") return EVP_sha384();
  if (sAlgorithm == "RS512") return EVP_sha512();
  return nullptr;
}

// The first PEM block of the bytes, any label, text before it skipped. Its decoded bytes are
// wiped when they go. False when there is none.
struct PemBlock {
  std::unique_ptr<unsigned char, OpensslFree> pData;
  long nLength = 0;
  // Relies on nLength being set together with pData, as firstPemBlock does; a block that was never
  // filled holds null and is skipped.
  ~PemBlock() {
    if (pData) OPENSSL_cleanse(pData.get(), static_cast<std::size_t>(nLength));
  }
};

bool firstPemBlock(const std::vector<std::uint8_t>& aby, PemBlock& block) {
  // The BIO reads the vector's memory in place, so aby must outlive it. The cast to int holds for
  // files within MAX_KEY_FILE_BYTES.
  std::unique_ptr<BIO, BioFree> pBio(BIO_new_mem_buf(aby.data(), static_cast<int>(aby.size())));
  if (!pBio) return false;
  char* pcName = nullptr;
  char* pcHeader = nullptr;
  unsigned char* pData = nullptr;
  long nLength = 0;
  const int nOk = PEM_read_bio(pBio.get(), &pcName, &pcHeader, &pData, &nLength);
  OPENSSL_free(pcName);
  OPENSSL_free(pcHeader);
  // Finding no PEM block leaves an entry in OpenSSL's error queue; clearing it keeps a later
  // opensslError from reporting this stale cause.
  ERR_clear_error();
  if (nOk != 1) return false;
  // Ownership passes to the block only on success; the name and header were freed above in either
  // case.
  block.pData.reset(pData);
  block.nLength = nLength;
  return true;
}

// A JSON value as a member text may show it; the private members only masked.
std::string shownMemberValue(std::string_view sName, const nlohmann::json& j) {
  if (sName != "n" && sName != "e") return std::string(SECRET_MASK);
  // A string is shown without quotes, other values as JSON text, so the number 65537 appears as
  // 65537. Invalid UTF-8 is replaced, because dump would otherwise throw while an error message is
  // being built.
  return j.is_string() ? j.get<std::string>() : j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "kty" and "kid": exactly named first, else ignoring letter case. Absent members are empty; a
// member that is no string fails.
Result<std::string> jwkNameMember(const nlohmann::json& j, std::string_view sName) {
  auto it = j.find(std::string(sName));
  if (it == j.end()) {
    // The first match in the object's key order wins. nlohmann::json sorts keys by default, so
    // with both KTY and Kty present, and no kty, KTY is taken.
    for (auto i = j.begin(); i != j.end(); ++i) {
      const std::string& sKey = i.key();
      if (sKey.size() == sName.size() &&
          std::equal(sKey.begin(), sKey.end(), sName.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        it = i;
        break;
      }
    }
  }
  if (it == j.end()) return std::string();
  if (!it->is_string()) return Error::New(formatV("json: member %v is not a string", sName));
  return it->get<std::string>();
}

}  // namespace

std::vector<std::uint8_t> hashBytesSHA256(std::span<const std::uint8_t> aby) { return digest(EVP_sha256(), aby); }
std::vector<std::uint8_t> hashBytesSHA384(std::span<const std::uint8_t> aby) { return digest(EVP_sha384(), aby); }
std::vector<std::uint8_t> hashBytesSHA512(std::span<const std::uint8_t> aby) { return digest(EVP_sha512(), aby); }

// Makes an RSA signature with PKCS#1 v1.5 padding, the scheme the RS256, RS384 and RS512 names
// stand for. An unknown algorithm or an empty key is refused before any OpenSSL context is
// created.
Result<std::vector<std::uint8_t>> signBytes(std::string_view sAlgorithm, const RSAPrivateKey& key,
                                            std::span<const std::uint8_t> aby) {
  const EVP_MD* pMd = digestOf(sAlgorithm);
  if (pMd == nullptr) return Error::New(formatV("unsupported signature algorithm %v", sAlgorithm));
  if (!key) return Error::New("no private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> pCtx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pPkeyCtx = nullptr;  // owned by pCtx
  std::size_t nSig = 0;
  // The null output buffer makes EVP_DigestSign report only the size needed, for example 256 bytes
  // for a 2048-bit key; the second call does the signing.
  if (!pCtx || EVP_DigestSignInit(pCtx.get(), &pPkeyCtx, pMd, nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pPkeyCtx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(pCtx.get(), nullptr, &nSig, aby.data(), aby.size()) != 1) {
    return kelvgss::opensslError("RSA signature");
  }
  std::vector<std::uint8_t> abySig(nSig);
  if (EVP_DigestSign(pCtx.get(), abySig.data(), &nSig, aby.data(), aby.size()) != 1) {
    return kelvgss::opensslError("RSA signature");
  }
  // The second call writes the actual length to nSig, which may be below the size first reported.
  abySig.resize(nSig);
  return abySig;
}

// Header and payload are encoded as given, and sAlgorithm is not compared with the header, so the
// caller must name the same algorithm in both. The signature covers the encoded text with its dot:
// two {} inputs sign e30.e30, and the signature follows after another dot.
Result<std::string> makeJWT(std::string_view sHeader, std::string_view sPayload, std::string_view sAlgorithm,
                            const RSAPrivateKey& key) {
  std::string sInput = encodeRawURLBase64(sHeader) + "." + encodeRawURLBase64(sPayload);
  auto sig = signBytes(sAlgorithm, key,
                       std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sInput.data()),
                                                     sInput.size()));
  if (!sig.ok()) return sig.err();
  return sInput + "." + encodeRawURLBase64(*sig);
}

// The extension alone picks the format, and the match is case-sensitive, so key.PEM is refused. A
// PEM key comes back with an empty key ID, while a JWK brings its own kid if it has one.
Result<LoadedPrivateKey> loadPrivateKeyFromFile(const ErrorSource& src, std::string_view sKeyKind,
                                                const std::string& sFileName) {
  if (sFileName.ends_with(".pem")) {
    auto key = loadPrivateKeyFromPEMFile(src, sKeyKind, sFileName);
    if (!key.ok()) return key.err();
    return LoadedPrivateKey{std::move(key).value(), std::string()};
  }
  if (sFileName.ends_with(".jwk")) return loadPrivateKeyFromJWKFile(src, sKeyKind, sFileName);
  return src.makeDriverError(
      Error(), 0, formatV("Private key file %v is missing a supported file extension .pem or .jwk", sFileName));
}

Result<RSAPrivateKey> loadPrivateKeyFromPEMFile(const ErrorSource& src, std::string_view sKeyKind,
                                                const std::string& sFileName) {
  // Declared outside the inner block so that the bytes stay readable for the parsing below and are
  // wiped on every return after it.
  SecretBytes file;
  {
    auto r = readWholeFile(sFileName, MAX_KEY_FILE_BYTES);
    if (!r.ok()) {
      return src.makeDriverError(r.err(), 0, formatV("Unable to read private key from PEM file %v", sFileName));
    }
    file.aby = std::move(r).value();
  }
  const std::string sParseError = formatV("Unable to parse private key from PEM file %v", sFileName);
  PemBlock block;
  if (!firstPemBlock(file.aby, block)) return src.makeDriverError(Error(), 0, sParseError);
  const unsigned char* p = block.pData.get();
  // firstPemBlock accepts any label, so the contents decide here: only an unencrypted PKCS#8
  // structure decodes, and a PKCS#1 RSA block fails.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> pInfo(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, block.nLength));
  // The decoder moves p past what it consumed; stopping short of the block's end means trailing
  // bytes, which are refused as a parse error.
  if (!pInfo || p != block.pData.get() + block.nLength) {
    return src.makeDriverError(kelvgss::opensslError("PKCS#8 decoding"), 0, sParseError);
  }
  RSAPrivateKey key(EVP_PKCS82PKEY(pInfo.get()));
  if (!key) return src.makeDriverError(kelvgss::opensslError("PKCS#8 decoding"), 0, sParseError);
  // Both the requested kind and the key found must be RSA. An RSA-PSS key has a different base ID
  // and is refused as well.
  if (sKeyKind != KEY_KIND_RSA || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return src.makeDriverError(Error(), 0,
                               formatV("Cannot obtain %v private key from PEM file %v", sKeyKind, sFileName));
  }
  if (src.hasDebugLog()) {
    debugLog(formatV("loadPrivateKeyFromPEMFile: %v private key of %v bits from %v", sKeyKind,
                     EVP_PKEY_get_bits(key.get()), sFileName));
  }
  return key;
}

// Looks the member up by its exact name, unlike jwkNameMember, and demands a string of unpadded
// base64url. Error texts pass the value through shownMemberValue, so a malformed private member is
// reported only as the mask.
Result<std::vector<std::uint8_t>> getBytesBase64FromJSON(const ErrorSource& src, const nlohmann::json& jMembers,
                                                         std::string_view sName, std::string_view sFileName) {
  auto it = jMembers.find(std::string(sName));
  if (it == jMembers.end()) {
    return src.makeDriverError(Error(), 0,
                               formatV("File %v does not contain required %v value", sFileName, sName));
  }
  if (!it->is_string()) {
    return src.makeDriverError(Error(), 0,
                               formatV("File %v contains non-string %v value %v", sFileName, sName,
                                       shownMemberValue(sName, *it)));
  }
  // Takes the text by reference, which avoids one more copy of a private value that nothing would
  // wipe.
  auto r = decodeRawURLBase64(it->get_ref<const std::string&>());
  if (!r.ok()) {
    return src.makeDriverError(r.err(), 0,
                               formatV("File %v contains invalid %v value %v", sFileName, sName,
                                       shownMemberValue(sName, *it)));
  }
  return r;
}

Result<BigNum> getBigIntBase64FromJSON(const ErrorSource& src, const nlohmann::json& jMembers, std::string_view sName,
                                       std::string_view sFileName) {
  auto r = getBytesBase64FromJSON(src, jMembers, sName, sFileName);
  if (!r.ok()) return r.err();
  // Moving the vector hands its buffer to the wiping holder, so the decoded bytes are overwritten
  // once the number is built.
  SecretBytes bytes{std::move(r).value()};
  // The bytes are read as an unsigned big-endian number, so leading zero bytes do not change the
  // value.
  BigNum pBn(BN_bin2bn(bytes.aby.data(), static_cast<int>(bytes.aby.size()), nullptr));
  if (!pBn) return kelvgss::opensslError("big number");
  return pBn;
}

Result<std::int64_t> getIntBase64FromJSON(const ErrorSource& src, const nlohmann::json& jMembers,
                                          std::string_view sName, std::string_view sFileName) {
  auto r = getBigIntBase64FromJSON(src, jMembers, sName, sFileName);
  if (!r.ok()) return r.err();
  // 63 bits is the most a signed 64-bit result can hold without turning negative; a longer number
  // is refused, not truncated.
  if (BN_num_bits(r->get()) > 63) {
    return src.makeDriverError(Error(), 0,
                               formatV("File %v contains invalid %v value %v", sFileName, sName,
                                       shownMemberValue(sName, jMembers.at(std::string(sName)))));
  }
  std::int64_t n = 0;
  std::uint8_t aby[8] = {};
  // Pads on the left to eight bytes, so the loop can shift in a fixed count. AQAB decodes to 01 00
  // 01, is padded with five zero bytes and ends as 65537.
  BN_bn2binpad(r->get(), aby, sizeof aby);
  for (std::uint8_t b : aby) n = (n << 8) | b;
  return n;
}

// Parses the JSON, reads kty and kid, converts n, e and the six private members, then assembles an
// OpenSSL key from them. All eight numbers are required; a file holding only n, e and d is
// refused.
Result<LoadedPrivateKey> loadPrivateKeyFromJWKFile(const ErrorSource& src, std::string_view sKeyKind,
                                                   const std::string& sFileName) {
  SecretBytes file;
  {
    auto r = readWholeFile(sFileName, MAX_KEY_FILE_BYTES);
    if (!r.ok()) {
      return src.makeDriverError(r.err(), 0, formatV("Unable to read private key from JWK file %v", sFileName));
    }
    file.aby = std::move(r).value();
  }
  const std::string sParseError = formatV("Unable to parse JWK file %v", sFileName);
  // The reader's own texts quote what it read, which may be key material: only the place.
  auto read = readJSONText(std::string_view(reinterpret_cast<const char*>(file.aby.data()), file.aby.size()));
  if (!read.ok()) return src.makeDriverError(read.err(), 0, sParseError);
  nlohmann::json j = std::move(read).value();
  // The decoded members hold the private values too; they are wiped before they go.
  struct Wipe {
    nlohmann::json& j;
    // wipe is declared after j and so is destroyed before it, while the strings still exist. Only
    // strings directly in the top-level object are overwritten.
    ~Wipe() {
      if (!j.is_object()) return;
      for (auto& [sKey, v] : j.items()) {
        if (v.is_string()) {
          std::string& s = v.get_ref<std::string&>();
          OPENSSL_cleanse(s.data(), s.size());
        }
      }
    }
  } wipe{j};
  if (!j.is_object()) {
    return src.makeDriverError(Error::New("json: the file holds no JSON object"), 0, sParseError);
  }
  auto kty = jwkNameMember(j, "kty");
  if (!kty.ok()) return src.makeDriverError(kty.err(), 0, sParseError);
  auto kid = jwkNameMember(j, "kid");
  if (!kid.ok()) return src.makeDriverError(kid.err(), 0, sParseError);

  auto n = getBigIntBase64FromJSON(src, j, "n", sFileName);
  if (!n.ok()) return n.err();
  auto e = getIntBase64FromJSON(src, j, "e", sFileName);
  if (!e.ok()) return e.err();
  BigNum apPrivate[6];
  // The order must match PARAM_NAMES below, because both are walked with the same index: dp, at
  // index 3, has to meet the first CRT exponent.
  static constexpr std::string_view PRIVATE_MEMBERS[] = {"d", "p", "q", "dp", "dq", "qi"};
  for (std::size_t i = 0; i < std::size(PRIVATE_MEMBERS); ++i) {
    auto r = getBigIntBase64FromJSON(src, j, PRIVATE_MEMBERS[i], sFileName);
    if (!r.ok()) return r.err();
    apPrivate[i] = std::move(r).value();
  }
  // Compared only after the numbers are read, so an elliptic-curve file without n fails on the
  // missing member first. An absent kty is an empty string here and is reported as an unsupported
  // type.
  if (*kty != sKeyKind) {
    return src.makeDriverError(Error(), 0,
                               formatV("Private key file %v has unsupported key type %v", sFileName, *kty));
  }

  BigNum pE(BN_new());
  if (!pE || BN_set_word(pE.get(), static_cast<BN_ULONG>(*e)) != 1) return kelvgss::opensslError("big number");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> pBld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  static constexpr const char* PARAM_NAMES[] = {OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                                OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                                OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  // The builder keeps pointers to the numbers rather than copies, so n, pE and apPrivate must stay
  // alive until OSSL_PARAM_BLD_to_param has run.
  bool bOk = pBld && OSSL_PARAM_BLD_push_BN(pBld.get(), OSSL_PKEY_PARAM_RSA_N, n->get()) == 1 &&
             OSSL_PARAM_BLD_push_BN(pBld.get(), OSSL_PKEY_PARAM_RSA_E, pE.get()) == 1;
  for (std::size_t i = 0; bOk && i < std::size(PARAM_NAMES); ++i) {
    bOk = OSSL_PARAM_BLD_push_BN(pBld.get(), PARAM_NAMES[i], apPrivate[i].get()) == 1;
  }
  // Stays null if any push failed, which the check before the key assembly turns into an error.
  std::unique_ptr<OSSL_PARAM, ParamsClearFree> pParams(bOk ? OSSL_PARAM_BLD_to_param(pBld.get()) : nullptr);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pCtx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* pKey = nullptr;
  if (!pParams || !pCtx || EVP_PKEY_fromdata_init(pCtx.get()) != 1 ||
      EVP_PKEY_fromdata(pCtx.get(), &pKey, EVP_PKEY_KEYPAIR, pParams.get()) != 1) {
    return src.makeDriverError(kelvgss::opensslError("RSA key assembly"), 0, sParseError);
  }
  if (src.hasDebugLog()) {
    debugLog(formatV("loadPrivateKeyFromJWKFile: %v private key of %v bits kid=%v from %v", *kty,
                     EVP_PKEY_get_bits(pKey), *kid, sFileName));
  }
  // The raw key pointer gets its owner here; nothing between its creation and this line may return
  // without freeing it.
  return LoadedPrivateKey{RSAPrivateKey(pKey), std::move(kid).value()};
}

// Computes the unpadded base64url SHA-1 of the certificate's DER bytes, the form used for a JWT
// x5t header. Only the first PEM block counts, so in a chain file the certificate to identify must
// come first.
Result<std::string> loadX509Thumbprint(const ErrorSource& src, const std::string& sFileName) {
  auto r = readWholeFile(sFileName, MAX_KEY_FILE_BYTES);
  if (!r.ok()) {
    return src.makeDriverError(r.err(), 0, formatV("Unable to read X.509 certificate from file %v", sFileName));
  }
  const std::string sParseError = formatV("Unable to parse X.509 certificate from file %v", sFileName);
  PemBlock block;
  if (!firstPemBlock(*r, block)) return src.makeDriverError(Error(), 0, sParseError);
  const unsigned char* p = block.pData.get();
  std::unique_ptr<X509, X509Free> pCert(d2i_X509(nullptr, &p, block.nLength));
  // Refusing trailing bytes also ensures that the digest below covers exactly the certificate.
  if (!pCert || p != block.pData.get() + block.nLength) {
    return src.makeDriverError(kelvgss::opensslError("X.509 decoding"), 0, sParseError);
  }
  std::vector<std::uint8_t> abyDigest =
      digest(EVP_sha1(), std::span<const std::uint8_t>(block.pData.get(), static_cast<std::size_t>(block.nLength)));
  std::string sThumbprint = encodeRawURLBase64(abyDigest);
  if (src.hasDebugLog()) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string sHex;
    // Each byte gives two digits, high half first: 0xA7 becomes a7. The 20-byte digest is thus 40
    // hex digits in the log but 27 characters as x5t.
    for (std::uint8_t b : abyDigest) sHex += {HEX[b >> 4], HEX[b & 15]};
    debugLog(formatV("loadX509Thumbprint: %v SHA-1 %v x5t %v", sFileName, sHex, sThumbprint));
  }
  return sThumbprint;
}

// nBytes counts random bytes, not characters: 32 bytes give 43 characters without padding. If the
// generator fails, an error is returned instead of the zero-filled buffer.
Result<std::string> randomBase64URL(std::size_t nBytes) {
  std::vector<std::uint8_t> aby(nBytes);
  if (RAND_bytes(aby.data(), static_cast<int>(aby.size())) != 1) return kelvgss::opensslError("random bytes");
  return encodeRawURLBase64(aby);
}

}  // namespace kelvorinsql
