// Encrypted password references: ENCRYPTED_PASSWORD(file:KEYFILE,file:PASSWORDFILE) names a key
// file and an encrypted-password file, both properties files made beforehand by a separate tool.
// The password is AES-decrypted after an HMAC over the file contents has been verified.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>

#include "core/KelvorinConnection.h"
#include "base/Log.h"
#include "platform/Asn1.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;

namespace {

constexpr std::string_view kPrefix = "ENCRYPTED_PASSWORD(";
constexpr std::string_view kSuffix = ")";
constexpr std::string_view kFileScheme = "file:";
constexpr std::size_t kBlockSize = 16;

using Properties = std::map<std::string, std::string>;

// An absent key and a key with an empty value both come back as the empty text, so the "is
// missing" checks in DecryptPass cover both cases with one test.
std::string get(const Properties& props, const std::string& sKey) {
  auto it = props.find(sKey);
  return it == props.end() ? std::string() : it->second;
}

// Pairs are decoded first and the length is judged last, so a bad character is reported ahead of
// an odd length: "4g1" fails on 'g', while "abc" decodes ab, finds that c is a valid digit and
// fails as odd length. Empty input gives an empty vector, not an error, so a caller that needs
// bytes has to test for that itself.
Result<std::vector<std::uint8_t>> decodeHex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> aby;
  aby.reserve(s.size() / 2);
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    int nHigh = nibble(s[i]);
    int nLow = nibble(s[i + 1]);
    if (nHigh < 0 || nLow < 0) {
      char cBad = nHigh < 0 ? s[i] : s[i + 1];
      return Error::New("encoding/hex: invalid byte: '" + std::string(1, cBad) + "'");
    }
    aby.push_back(static_cast<std::uint8_t>(nHigh * 16 + nLow));
  }
  if (s.size() % 2 != 0) {
    if (nibble(s.back()) < 0) {
      return Error::New("encoding/hex: invalid byte: '" + std::string(1, s.back()) + "'");
    }
    return Error::New("encoding/hex: odd length hex string");
  }
  return aby;
}

// The digits are lower case because DecryptPass compares this text byte for byte with the hash
// value in the password file; a hash written in upper case would not match.
std::string encodeHexLower(std::span<const std::uint8_t> aby) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(aby.size() * 2);
  for (std::uint8_t b : aby) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0x0F]);
  }
  return s;
}

// Empty pieces are kept and the result has at least one element: "a,b" gives two, "a," gives "a"
// and an empty text, and an empty input gives one empty text. The callers' checks on the number of
// parts depend on this.
std::vector<std::string> split(std::string_view s, char cSep) {
  std::vector<std::string> a;
  for (;;) {
    std::size_t n = s.find(cSep);
    a.emplace_back(s.substr(0, n));
    if (n == std::string_view::npos) return a;
    s.remove_prefix(n + 1);
  }
}

// Only 128 and 192 bits, CBC and CFB are tested by name; any other length falls to the 256-bit
// cipher and any other mode to OFB. DecryptPass must therefore have limited the key to 16, 24 or
// 32 bytes and the mode to the three names before it calls this.
const EVP_CIPHER* aesCipher(std::string_view sMode, std::size_t nKeyLen) {
  int nBits = static_cast<int>(nKeyLen * 8);
  if (sMode == "CBC") {
    return nBits == 128 ? EVP_aes_128_cbc() : nBits == 192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  }
  if (sMode == "CFB") {
    return nBits == 128 ? EVP_aes_128_cfb128()
           : nBits == 192 ? EVP_aes_192_cfb128()
                          : EVP_aes_256_cfb128();
  }
  return nBits == 128 ? EVP_aes_128_ofb() : nBits == 192 ? EVP_aes_192_ofb() : EVP_aes_256_ofb();
}

// Decrypts without padding removal; padding is judged by the caller.
Result<std::vector<std::uint8_t>> aesDecrypt(const EVP_CIPHER* pCipher,
                                             std::span<const std::uint8_t> abyKey,
                                             std::span<const std::uint8_t> abyIV,
                                             std::span<const std::uint8_t> abyCipherText) {
  // The context is freed on every return path by its deleter. Its allocation may fail, which the
  // first test of the condition below catches before any call uses the pointer.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // EVP_DecryptUpdate may need room for up to one block beyond its input, so the buffer starts one
  // block larger and is cut to the bytes really written at the end.
  std::vector<std::uint8_t> abyPlain(abyCipherText.size() + kBlockSize);
  int nOut = 0;
  int nFinal = 0;
  // The calls depend on one another and run in this order, and the first failure ends the chain.
  // With padding switched off, the final call strips nothing and fails if a block cipher mode is
  // left with a partial block.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), pCipher, nullptr, abyKey.data(), abyIV.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), abyPlain.data(), &nOut, abyCipherText.data(),
                        static_cast<int>(abyCipherText.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), abyPlain.data() + nOut, &nFinal) != 1) {
    return Error::New("AES decryption failed");
  }
  abyPlain.resize(static_cast<std::size_t>(nOut + nFinal));
  return abyPlain;
}

}  // namespace

// Reads the whole file, then takes it line by line as name=value pairs. A file that can't be
// opened or read gives a driver error naming it; a line of unexpected form is not an error here,
// so DecryptPass has to check the values it needs.
Result<Properties> kelvorinConnection::loadPropertiesFile(const std::string& sFileName) const {
  if (hasTraceLog()) traceLog("> enter loadPropertiesFile sFileName=" + sFileName + " " + String());
  auto leave = [&](Result<Properties> result) {
    if (hasTraceLog()) {
      traceLog("< leave loadPropertiesFile sFileName=" + sFileName + " " + String());
    }
    return result;
  };
  std::string sContent;
  std::FILE* pFile = std::fopen(sFileName.c_str(), "rb");
  // errno is saved at once because later library calls may change it. It counts only if the open
  // failed; after a successful open the read result below replaces it.
  int nErrno = errno;
  if (pFile != nullptr) {
    char acBuffer[4096];
    std::size_t nRead;
    while ((nRead = std::fread(acBuffer, 1, sizeof acBuffer, pFile)) > 0) {
      sContent.append(acBuffer, nRead);
    }
    // fread returns 0 both at the end of the file and on an error, so ferror tells them apart.
    // This must come before fclose, after which the stream can't be asked.
    nErrno = std::ferror(pFile) != 0 ? errno : 0;
    std::fclose(pFile);
  }
  if (pFile == nullptr || nErrno != 0) {
    return leave(makeDriverError(Error::New("open " + sFileName + ": " + std::strerror(nErrno)), 0,
                                 "Unable to load properties file " + sFileName));
  }
  Properties props;
  for (const std::string& sRaw : split(sContent, '\n')) {
    std::string sLine = trimUnicodeSpace(sRaw);
    // Blank lines and lines whose first character after trimming is '#' are skipped. A '#' further
    // along is part of the value.
    if (sLine.empty() || sLine[0] == '#') continue;
    std::size_t nEq = sLine.find('=');
    if (nEq == std::string::npos) {
      // A line without '=' is stored as a name with an empty value, which the lookups in
      // DecryptPass treat like a missing one.
      props[sLine] = "";
    } else {
      // Only the first '=' separates, so "key=a=b" gives the value "a=b". Both sides are trimmed,
      // and a name that occurs again replaces the earlier value.
      props[trimUnicodeSpace(std::string_view(sLine).substr(0, nEq))] =
          trimUnicodeSpace(std::string_view(sLine).substr(nEq + 1));
    }
  }
  return leave(std::move(props));
}

// Replaces the first encrypted password reference in the input with the password it stands for.
// Text without a reference is returned unchanged. The steps go from cheap to costly: the form of
// the reference, then the contents of both files, then the HMAC, and only then the decryption. The
// first check that fails decides the error.
Result<std::string> kelvorinConnection::DecryptPass(std::string_view sInput,
                                                    bool bMatchEntireString) const {
  if (hasTraceLog()) traceLog("> enter DecryptPass " + String());
  auto leave = [&](Result<std::string> result) {
    if (hasTraceLog()) traceLog("< leave DecryptPass " + String());
    return result;
  };
  // Wraps a message as a driver error and still writes the leave trace line. The cause stays empty
  // where the message itself says everything, and carries the underlying error where a decoder or
  // OpenSSL call failed.
  auto fail = [&](std::string sMessage, const Error& errCause = Error()) {
    return leave(makeDriverError(errCause, 0, sMessage));
  };
  if (hasDebugLog()) {
    debugLog(std::string("DecryptPass: bMatchEntireString=") +
             (bMatchEntireString ? "true" : "false") + " sInput=\"" + std::string(SECRET_MASK) +
             "\" length=" + std::to_string(sInput.size()));
  }

  std::size_t nPrefix = sInput.find(kPrefix);
  if (nPrefix == std::string_view::npos) {
    if (hasDebugLog()) {
      debugLog("DecryptPass: input string does not contain encrypted password prefix " +
               std::string(kPrefix));
    }
    return leave(std::string(sInput));
  }
  std::size_t nArgs = nPrefix + kPrefix.size();
  // The first closing parenthesis after the prefix ends the reference, so a file name can't
  // contain one.
  std::size_t nSuffix = sInput.find(kSuffix, nArgs);
  if (nSuffix == std::string_view::npos) {
    return fail("Encrypted password string contains prefix " + std::string(kPrefix) +
                " but is missing suffix " + std::string(kSuffix));
  }
  // For "xENCRYPTED_PASSWORD(file:k,file:p)y" the prefix is found at 1, the arguments start at 20
  // and the suffix is at 33 of 35 characters, which leaves 35 - 33 - 1 = 1 trailing character.
  // With bMatchEntireString the leading x or the trailing y is enough for a refusal.
  std::size_t nTrailing = sInput.size() - nSuffix - kSuffix.size();
  if (bMatchEntireString && (nPrefix != 0 || nTrailing != 0)) {
    return fail("The password must consist solely of an encrypted password string, but it "
                "contains " +
                std::to_string(nPrefix) + " leading character(s) and " +
                std::to_string(nTrailing) +
                " trailing character(s) outside the encrypted password string");
  }

  // A comma always separates, so a file name with a comma in it yields three names and is refused.
  // Empty parentheses yield one empty name and are reported as 1 resource name.
  std::vector<std::string> asNames = split(sInput.substr(nArgs, nSuffix - nArgs), ',');
  if (asNames.size() != 2) {
    return fail("The encrypted password string contains " + std::to_string(asNames.size()) +
                " resource name(s), but must contain 2 resource names");
  }
  static constexpr std::string_view kFirst =
      "The first argument of the encrypted password string (the password encryption key "
      "resource name)";
  static constexpr std::string_view kSecond =
      "The second argument of the encrypted password string (the encrypted password resource "
      "name)";
  const std::string_view asWhich[2] = {kFirst, kSecond};
  // Whitespace at the ends is refused, not removed. Both arguments pass this test before either is
  // tested for being empty, so an argument of a single blank is reported as whitespace and not as
  // missing.
  for (int i = 0; i < 2; ++i) {
    if (trimUnicodeSpace(asNames[i]) != asNames[i]) {
      return fail(std::string(asWhich[i]) + " contains non-permitted whitespace");
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (asNames[i].empty()) return fail(std::string(asWhich[i]) + " is missing");
  }
  if (hasDebugLog()) {
    debugLog("DecryptPass: sPasswordEncryptionKeyResourceName=" + asNames[0] +
             " sEncryptedPasswordResourceName=" + asNames[1]);
  }
  for (int i = 0; i < 2; ++i) {
    if (!asNames[i].starts_with(kFileScheme)) {
      return fail(std::string(asWhich[i]) + " does not start with the required prefix " +
                  std::string(kFileScheme));
    }
  }
  // An argument of just "file:" passes the prefix test and leaves an empty file name here, which
  // then fails when the file is opened.
  const std::string sKeyFile = asNames[0].substr(kFileScheme.size());
  const std::string sPassFile = asNames[1].substr(kFileScheme.size());
  if (hasDebugLog()) {
    debugLog("DecryptPass: sPasswordEncryptionKeyFileName=" + sKeyFile +
             " sEncryptedPasswordFileName=" + sPassFile);
  }

  // The key file is loaded first, so its error is the one reported when neither file can be read.
  // These errors are already driver errors naming the file, so they go out through leave and are
  // not wrapped again by fail.
  auto keyProps = loadPropertiesFile(sKeyFile);
  if (!keyProps) return leave(keyProps.err());
  auto passProps = loadPropertiesFile(sPassFile);
  if (!passProps) return leave(passProps.err());

  const std::string sKeyVersion = get(*keyProps, "version");
  const std::string sKeyMatch = get(*keyProps, "match");
  const std::string sAlgorithm = get(*keyProps, "algorithm");
  const std::string sTransformation = get(*keyProps, "transformation");
  const std::string sKeyHex = get(*keyProps, "key");
  const std::string sMac = get(*keyProps, "mac");
  const std::string sMacKeyHex = get(*keyProps, "mackey");
  const std::string sPassVersion = get(*passProps, "version");
  const std::string sPassMatch = get(*passProps, "match");
  const std::string sPasswordHex = get(*passProps, "password");
  const std::string sParamsHex = get(*passProps, "params");
  const std::string sHash = get(*passProps, "hash");

  const std::string sKeyFileText = "Password encryption key file " + sKeyFile;
  const std::string sPassFileText = "Encrypted password file " + sPassFile;
  // Both versions are tested for presence before either is tested for its value, and the match
  // values follow the same pattern. Only version 1 is accepted.
  if (sKeyVersion.empty()) return fail(sKeyFileText + " is missing a version value");
  if (sPassVersion.empty()) return fail(sPassFileText + " is missing a version value");
  if (sKeyVersion != "1") return fail(sKeyFileText + " contains unexpected version " + sKeyVersion);
  if (sPassVersion != "1") {
    return fail(sPassFileText + " contains unexpected version " + sPassVersion);
  }
  if (sKeyMatch.empty()) return fail(sKeyFileText + " is missing a match value");
  if (sPassMatch.empty()) return fail(sPassFileText + " is missing a match value");
  // The match value ties the two files together: a password file made with another key file is
  // reported here by name, before the hash check would reject it with a less exact message.
  if (sKeyMatch != sPassMatch) {
    return fail(sKeyFileText + " match value " + sKeyMatch + " differs from encrypted password file " +
                sPassFile + " match value " + sPassMatch);
  }
  if (sAlgorithm.empty()) return fail(sKeyFileText + " is missing an algorithm");
  if (sAlgorithm != "AES") return fail(sKeyFileText + " contains invalid algorithm " + sAlgorithm);
  if (sTransformation.empty()) return fail(sKeyFileText + " is missing a transformation");
  // The transformation has the form algorithm/mode/padding, for example AES/CBC/PKCS5Padding. Its
  // first part has to repeat the separate algorithm value exactly.
  std::vector<std::string> asParts = split(sTransformation, '/');
  if (asParts.size() != 3) {
    return fail(sKeyFileText + " contains invalid transformation " + sTransformation);
  }
  if (asParts[0] != sAlgorithm) {
    return fail(sKeyFileText + " algorithm " + sAlgorithm + " differs from transformation algorithm " +
                asParts[0]);
  }
  // These are references into asParts, which must stay unchanged as long as they are used, down to
  // the padding step.
  const std::string& sMode = asParts[1];
  const std::string& sPadding = asParts[2];
  // aesCipher takes a mode it doesn't know for OFB, so this is the place where any other mode is
  // stopped.
  if (sMode != "CBC" && sMode != "CFB" && sMode != "OFB") {
    return fail(sKeyFileText + " contains invalid mode " + sMode);
  }
  if (sPadding != "NoPadding" && sPadding != "PKCS5Padding") {
    return fail(sKeyFileText + " contains invalid padding " + sPadding);
  }
  if (sKeyHex.empty()) return fail(sKeyFileText + " is missing a key");
  auto abyKey = decodeHex(sKeyHex);
  if (!abyKey) {
    return fail(sKeyFileText + " contains an invalid key: " + abyKey.err().Text(), abyKey.err());
  }
  auto abyMacKey = decodeHex(sMacKeyHex);
  if (!abyMacKey) {
    return fail(sKeyFileText + " contains an invalid mackey: " + abyMacKey.err().Text(),
                abyMacKey.err());
  }
  if (sMac.empty()) return fail(sKeyFileText + " is missing a mac");
  if (sMac != "HmacSHA1" && sMac != "HmacSHA256") {
    return fail(sKeyFileText + " contains invalid mac " + sMac);
  }
  if (sPasswordHex.empty()) return fail(sPassFileText + " is missing a password");
  auto abyCipherText = decodeHex(sPasswordHex);
  if (!abyCipherText) {
    return fail(sPassFileText + " contains an invalid password: " + abyCipherText.err().Text(),
                abyCipherText.err());
  }
  if (sParamsHex.empty()) return fail(sPassFileText + " is missing params");
  auto abyParams = decodeHex(sParamsHex);
  if (!abyParams) {
    return fail(sPassFileText + " contains invalid hex-encoded params: " + abyParams.err().Text(),
                abyParams.err());
  }
  // The params are the DER encoding of an octet string whose content is the IV. Both forms stay in
  // use: the cipher takes the IV, while the HMAC covers the encoded bytes as they stand in the
  // file.
  auto abyIV = platform::ReadDerOctetString(*abyParams);
  if (!abyIV) {
    return fail(sPassFileText + " contains invalid ASN1-encoded params: " + abyIV.err().Text(),
                abyIV.err());
  }
  if (sHash.empty()) return fail(sPassFileText + " is missing hash");

  if (hasDebugLog()) {
    debugLog("DecryptPass: sPassKey_Transformation=" + sTransformation +
             " sPassKey_Algorithm=" + sAlgorithm + " len(abyKey)=" + std::to_string(abyKey->size()) +
             " sPassKey_Mac=" + sMac + " len(abyMacKey)=" + std::to_string(abyMacKey->size()) +
             " len(abyCipherText)=" + std::to_string(abyCipherText->size()) +
             " len(abyIV)=" + std::to_string(abyIV->size()) +
             " len(sEncPass_HashHexDigits)=" + std::to_string(sHash.size()));
  }

  // The integrity check: the HMAC of ciphertext, transformation text and params, compared in
  // constant time so that the comparison leaks nothing about the expected value.
  std::vector<std::uint8_t> abyMacInput(abyCipherText->begin(), abyCipherText->end());
  // The order of the three parts is fixed by the tool that made the files; another order gives
  // another digest. Since the transformation text is included, a changed mode or padding in the
  // key file also shows up as a mismatch.
  abyMacInput.insert(abyMacInput.end(), sTransformation.begin(), sTransformation.end());
  abyMacInput.insert(abyMacInput.end(), abyParams->begin(), abyParams->end());
  std::uint8_t abyDigest[EVP_MAX_MD_SIZE];
  unsigned int uDigestLen = 0;
  static const std::uint8_t kEmptyKey[1] = {0};
  // data() of an empty vector may be null, so a real address is passed instead; the length stays 0
  // and the byte behind it isn't read.
  if (HMAC(sMac == "HmacSHA1" ? EVP_sha1() : EVP_sha256(),
           abyMacKey->empty() ? kEmptyKey : abyMacKey->data(), static_cast<int>(abyMacKey->size()),
           abyMacInput.data(), abyMacInput.size(), abyDigest, &uDigestLen) == nullptr) {
    return fail("Unable to decrypt password file " + sPassFile, Error::New("HMAC failed"));
  }
  std::string sExpected = encodeHexLower(std::span(abyDigest, uDigestLen));
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. HmacSHA1 gives 20 bytes and so 40 digits, HmacSHA256 gives 32 bytes and 64 digits.
  if (sExpected.size() != sHash.size() ||
      CRYPTO_memcmp(sExpected.data(), sHash.data(), sHash.size()) != 0) {
    return fail("Hash mismatch indicates possible tampering with file " + sKeyFile +
                " and/or file " + sPassFile);
  }

  std::size_t nKeyLen = abyKey->size();
  if (nKeyLen != 16 && nKeyLen != 24 && nKeyLen != 32) {
    return fail("Unable to decrypt password file " + sPassFile,
                Error::New("crypto/aes: invalid key size " + std::to_string(nKeyLen)));
  }
  // Inputs no decryption can take: the connection reports them as an open failure.
  auto openFailure = [&](const std::string& sFault) {
    return leave(makeRecoveredError(Error(), "Cannot open database connection", sFault));
  };
  // OpenSSL reads a full block from the IV pointer without knowing how long the vector is, so a
  // shorter IV would be read past its end.
  if (abyIV->size() != kBlockSize) {
    return openFailure("IV length " + std::to_string(abyIV->size()) +
                       " must equal block size " + std::to_string(kBlockSize));
  }
  // CBC works on whole blocks only: 32 bytes pass, 20 don't. CFB and OFB act as stream ciphers and
  // take any length.
  if (sMode == "CBC" && abyCipherText->size() % kBlockSize != 0) {
    return openFailure("CBC ciphertext length " + std::to_string(abyCipherText->size()) +
                       " is not a multiple of the block size " + std::to_string(kBlockSize));
  }
  auto abyPlain = aesDecrypt(aesCipher(sMode, nKeyLen), *abyKey, *abyIV, *abyCipherText);
  if (!abyPlain) return fail("Unable to decrypt password file " + sPassFile, abyPlain.err());

  // A file written with PKCS#5 padding carries its padding bytes: they are not part of the
  // password. Padding that is not well formed means the file is damaged.
  if (sPadding == "PKCS5Padding") {
    // The last byte gives the number of padding bytes. A six-byte password is filled to 16 with
    // ten bytes of value 10, and a 16-byte password gets a whole extra block of 16s, so nPad may
    // equal the block size. An empty plaintext yields 0 and is refused.
    std::size_t nPad = abyPlain->empty() ? 0 : abyPlain->back();
    bool bValid = nPad >= 1 && nPad <= kBlockSize && nPad <= abyPlain->size();
    // The range test above comes first because it keeps the index below from going under zero.
    // Each of the last nPad bytes must hold nPad itself.
    for (std::size_t i = 0; bValid && i < nPad; ++i) {
      bValid = (*abyPlain)[abyPlain->size() - 1 - i] == nPad;
    }
    if (!bValid) {
      return fail("Unable to decrypt password file " + sPassFile,
                  Error::New("invalid PKCS#5 padding"));
    }
    abyPlain->resize(abyPlain->size() - nPad);
  }
  std::string sPassword(abyPlain->begin(), abyPlain->end());
  // The password ends at the first NUL, if there is one; otherwise find returns npos and the whole
  // text is kept.
  sPassword = sPassword.substr(0, sPassword.find('\0'));
  // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on a buffer that is
  // about to be destroyed.
  OPENSSL_cleanse(abyPlain->data(), abyPlain->size());

  // The text on either side of the reference is kept. With bMatchEntireString both sides are
  // empty, and a second reference further along is copied as it stands.
  std::string sOutput = std::string(sInput.substr(0, nPrefix)) + sPassword +
                        std::string(sInput.substr(nSuffix + kSuffix.size()));
  if (hasDebugLog()) {
    debugLog("DecryptPass: sDecryptedPassword=" + std::string(SECRET_MASK) +
             " (len=" + std::to_string(sPassword.size()) + ") sOutput=" + std::string(SECRET_MASK) +
             " (len=" + std::to_string(sOutput.size()) + ")");
  }
  // This has to wait until the output is built and the length logged. sOutput still holds the
  // password, as it is the result.
  OPENSSL_cleanse(sPassword.data(), sPassword.size());
  return leave(std::move(sOutput));
}

}  // namespace kelvorinsql
