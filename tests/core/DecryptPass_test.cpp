// The key and password files are made at test time with the openssl command line: it encrypts,
// pads, DER-encodes the IV and computes the HMAC, so the driver is checked against an
// independent implementation of every step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/KelvorinConnection.h"
#include "base/Log.h"

namespace kelvorinsql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Props = std::vector<std::pair<std::string, std::string>>;

// Runs a shell command and returns its standard output without trailing line ends, so a digest
// line can be used directly. A popen failure gives an empty string.
std::string run(const std::string& sCommand) {
  std::string sOut;
  FILE* p = popen(sCommand.c_str(), "r");
  if (p == nullptr) return sOut;
  char ac[256];
  std::size_t n;
  while ((n = fread(ac, 1, sizeof ac, p)) > 0) sOut.append(ac, n);
  // The status is 0 when the command ended normally with exit code 0. EXPECT rather than ASSERT,
  // since a fatal assertion returns without a value and does not compile in a function that
  // returns a string.
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << sCommand;
  while (!sOut.empty() && (sOut.back() == '\n' || sOut.back() == '\r')) sOut.pop_back();
  return sOut;
}

// Binary mode keeps ciphertext and DER bytes unchanged on platforms that translate line ends. A
// file that cannot be opened reads as an empty string.
std::string readFile(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces an existing file. The stream closes when the function returns, so the bytes are on file
// before openssl or the driver opens it.
void writeFile(const std::string& sPath, std::string_view sContent) {
  std::ofstream out(sPath, std::ios::binary);
  out << sContent;
}

// Two lower-case digits per byte, high half first: 0xDF becomes "df". The loop variable is
// unsigned because a negative char would index outside kDigits.
std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string sOut;
  for (unsigned char c : s) {
    sOut.push_back(kDigits[c >> 4]);
    sOut.push_back(kDigits[c & 15]);
  }
  return sOut;
}

// The result has 2 * nBytes digits, so 16 bytes give the 32 digits of an AES-128 key or an IV.
std::string randomHex(int nBytes) {
  static std::random_device rd;
  std::string s;
  for (int i = 0; i < nBytes; ++i) s.push_back(static_cast<char>(rd() & 0xFF));
  return hex(s);
}

// Keeps the order and any duplicates of the list and writes an empty value as "key=", which lets a
// test tell an empty entry from an absent one.
std::string propsText(const Props& props) {
  std::string s;
  for (const auto& [sKey, sValue] : props) s += sKey + "=" + sValue + "\n";
  return s;
}

// The message of a driver error: between the product tag and the first calling-frame line.
std::string messageOf(const platform::Error& err) {
  const std::string& s = err.Text();
  std::size_t nStart = s.find("[Kelvorin SQL Driver] ");
  // The tag with its trailing space is 22 characters long. Text without the tag is taken from its
  // start.
  nStart = nStart == std::string::npos ? 0 : nStart + 22;
  // When no frame line follows, find gives npos, the count becomes very large, and substr stops at
  // the end of the text.
  return s.substr(nStart, s.find("\n at ") - nStart);
}

// Describes one pair of files. The defaults form a valid AES-128 CBC case, so a test sets just the
// fields it is about.
struct FileCase {
  std::string sMode = "CBC";
  std::string sPadding = "PKCS5Padding";
  std::string sMac = "HmacSHA256";
  int nKeyBytes = 16;
  // When false, the key file gets no mackey line and the HMAC is computed with an empty key.
  bool bMacKey = true;
  std::string sIVHex;  // random when empty
  std::string sDeclared;  // the transformation the key file states, when it differs
};

// Gives each test its own directory and connection. makeFiles fills the directory with a matching
// pair of files, and tests then either decrypt them as they are or rewrite them from the returned
// properties.
class DecryptPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, which is why the path is a local, writable
    // string and not a temporary.
    std::string sTemplate = ::testing::TempDir() + "decryptpass-XXXXXX";
    ASSERT_NE(mkdtemp(sTemplate.data()), nullptr);
    // The trailing slash lets tests build paths as m_sDir + name.
    m_sDir = sTemplate + "/";
  }
  void TearDown() override { std::filesystem::remove_all(m_sDir); }

  // Writes a key file and a password file for the password; returns the reference text.
  std::string makeFiles(const std::string& sName, const std::string& sPassword, const FileCase& fileCase,
                        Props* pKeyProps = nullptr, Props* pPassProps = nullptr) {
    // The working files and the two results share this base and differ by extension, so two calls
    // in one test need different names or the second overwrites the first.
    std::string sBase = m_sDir + sName;
    std::string sKeyHex = randomHex(fileCase.nKeyBytes);
    std::string sIVHex = fileCase.sIVHex.empty() ? randomHex(16) : fileCase.sIVHex;
    std::string sMacKeyHex = fileCase.bMacKey ? randomHex(32) : "";
    // The declared transformation goes into both the key file and the HMAC input. A case that
    // declares something other than what openssl did therefore still passes the hash check and
    // fails later, in decryption.
    std::string sTransformation =
        fileCase.sDeclared.empty() ? "AES/" + fileCase.sMode + "/" + fileCase.sPadding : fileCase.sDeclared;

    // The plaintext as the preparing tool lays it out: PKCS#5 padding, or zero bytes that fill
    // up the last CBC block. openssl pads CBC itself; the stream modes get their padding here.
    std::string sPlain = sPassword;
    // openssl enc pads by default, which is wanted in just this combination. Elsewhere the
    // plaintext is already laid out as it should be encrypted, and -nopad is passed.
    bool bOpensslPads = fileCase.sMode == "CBC" && fileCase.sPadding == "PKCS5Padding";
    if (fileCase.sPadding == "PKCS5Padding" && !bOpensslPads) {
      // Each added byte holds the number of added bytes: 5 characters get 11 bytes of value 11. A
      // length that is a multiple of 16 gets a whole extra block of value 16, so the last byte is
      // a padding length in every case.
      sPlain.append(16 - sPlain.size() % 16, static_cast<char>(16 - sPlain.size() % 16));
    } else if (fileCase.sMode == "CBC" && fileCase.sPadding == "NoPadding" && sPlain.size() % 16 != 0) {
      // 27 characters get 5 zero bytes to reach 32, while 16 characters get none. The round-trip
      // test expects the password back without these zeros.
      sPlain.append(16 - sPlain.size() % 16, '\0');
    }
    writeFile(sBase + ".plain", sPlain);
    // 24 key bytes in CBC mode give "aes-192-cbc". A mode other than CBC and CFB is encrypted as
    // OFB.
    std::string sCipher = "aes-" + std::to_string(fileCase.nKeyBytes * 8) + "-" +
                          (fileCase.sMode == "CBC" ? "cbc" : fileCase.sMode == "CFB" ? "cfb" : "ofb");
    // -K and -iv hand over the raw key and IV in hex, so openssl derives nothing from a passphrase
    // and writes no salt header before the ciphertext.
    run("openssl enc -" + sCipher + " -K " + sKeyHex + " -iv " + sIVHex +
        (bOpensslPads ? "" : " -nopad") + " -in " + sBase + ".plain -out " + sBase + ".ct 2>/dev/null");
    // Writes the IV as a DER OCTET STRING: a tag byte, a length byte and the content, so a 16-byte
    // IV makes an 18-byte file.
    run("openssl asn1parse -genstr FORMAT:HEX,OCTETSTRING:" + sIVHex + " -noout -out " + sBase +
        ".der");
    std::string sCipherText = readFile(sBase + ".ct");
    std::string sDer = readFile(sBase + ".der");
    // The HMAC input is ciphertext, transformation text and DER parameters, joined in this order
    // with no separators. The AES key is not part of it, which a later test makes use of.
    writeFile(sBase + ".mac", sCipherText + sTransformation + sDer);
    std::string sDigest = fileCase.sMac == "HmacSHA1" ? "-sha1" : "-sha256";
    // The quoted empty argument keeps the shell from dropping it, so openssl really receives an
    // empty HMAC key.
    std::string sKeyOption =
        fileCase.bMacKey ? " -mac HMAC -macopt hexkey:" + sMacKeyHex : " -hmac ''";
    // With -r the digest comes first on the line, followed by a space and the file name, so
    // cutting at the first space leaves the bare lower-case digits: 40 for SHA-1, 64 for SHA-256.
    std::string sHash = run("openssl dgst " + sDigest + sKeyOption + " -r " + sBase + ".mac");
    sHash = sHash.substr(0, sHash.find(' '));

    // Both files carry the same match value, made from the name. The driver compares the two and
    // rejects a pair that differs.
    Props keyProps = {{"version", "1"},       {"match", "m-" + sName},
                      {"algorithm", "AES"},   {"transformation", sTransformation},
                      {"key", sKeyHex},       {"mac", fileCase.sMac}};
    if (fileCase.bMacKey) keyProps.emplace_back("mackey", sMacKeyHex);
    Props passProps = {{"version", "1"},
                       {"match", "m-" + sName},
                       {"password", hex(sCipherText)},
                       {"params", hex(sDer)},
                       {"hash", sHash}};
    // The copies let a test change a single entry and write the files again around the same
    // ciphertext and hash.
    if (pKeyProps != nullptr) *pKeyProps = keyProps;
    if (pPassProps != nullptr) *pPassProps = passProps;
    writeFile(sBase + ".key", propsText(keyProps));
    writeFile(sBase + ".pass", propsText(passProps));
    return reference(sName);
  }

  // Paths are written without whitespace around the comma, because the driver rejects it at the
  // edges of a resource name.
  std::string reference(const std::string& sName) const {
    return "ENCRYPTED_PASSWORD(file:" + m_sDir + sName + ".key,file:" + m_sDir + sName + ".pass)";
  }

  // Built from default parameters. The tests call its methods directly, with no logon before them.
  kelvorinConnection m_con{ConParams()};
  std::string m_sDir;
};

// Covers 3 modes, 2 paddings and 2 MACs, 12 cases in all. The key length and the password length
// vary with the case number instead of adding more loops.
TEST_F(DecryptPassTest, RoundTripsEveryTransformationMacAndPadding) {
  int nCase = 0;
  for (const char* sMode : {"CBC", "CFB", "OFB"}) {
    for (const char* sPadding : {"NoPadding", "PKCS5Padding"}) {
      for (const char* sMac : {"HmacSHA1", "HmacSHA256"}) {
        FileCase fileCase;
        fileCase.sMode = sMode;
        fileCase.sPadding = sPadding;
        fileCase.sMac = sMac;
        // Cycles through 16, 24 and 32 bytes, the three AES key sizes.
        fileCase.nKeyBytes = 16 + 8 * (nCase % 3);
        // Lengths below, at and above a block, so padding covers partial and whole blocks.
        std::string sPassword = std::string("pw-") + sMode + sPadding + sMac;
        // The remainder is taken before 5 is added, so cases 0 to 4 have lengths 5, 16, 27, 38 and
        // 9. resize cuts a longer text ("pw-CB" in case 0) or fills a shorter one with '#'.
        sPassword.resize(static_cast<std::size_t>(5 + 11 * nCase % 40), '#');
        std::string sRef = makeFiles("c" + std::to_string(nCase), sPassword, fileCase);
        SCOPED_TRACE(std::string(sMode) + "/" + sPadding + " " + sMac);
        auto out = m_con.DecryptPass(sRef, true);
        // Stops at the first failing combination, which the scoped trace names in the output.
        ASSERT_TRUE(out.ok()) << out.err().Text();
        EXPECT_EQ(out.value(), sPassword);
        ++nCase;
      }
    }
  }
}

// 16 characters are padded with a full block of sixteen 16s, so the second block decrypts to
// nothing but padding and has to disappear entirely.
TEST_F(DecryptPassTest, PaddingOfAWholeBlockIsStripped) {
  std::string sRef = makeFiles("block", "exactly16bytes!!", FileCase{});
  EXPECT_EQ(m_con.DecryptPass(sRef, true).value(), "exactly16bytes!!");
}

// A key file without a mackey line is valid: the hash must verify under an empty HMAC key.
TEST_F(DecryptPassTest, EmptyMacKeyVerifies) {
  FileCase fileCase;
  fileCase.bMacKey = false;
  fileCase.sMac = "HmacSHA1";
  std::string sRef = makeFiles("nomac", "secret-without-mackey", fileCase);
  auto out = m_con.DecryptPass(sRef, true);
  ASSERT_TRUE(out.ok()) << out.err().Text();
  EXPECT_EQ(out.value(), "secret-without-mackey");
}

// The second argument of DecryptPass decides whether the reference must be the whole input (true)
// or may stand inside other text (false).
TEST_F(DecryptPassTest, PlacementOfTheReference) {
  std::string sRef = makeFiles("p", "s3cr3t", FileCase{});
  // Input without the prefix is not an error and comes back unchanged, the empty string included.
  EXPECT_EQ(m_con.DecryptPass("", true).value(), "");
  EXPECT_EQ(m_con.DecryptPass("plain password", true).value(), "plain password");

  auto leading = m_con.DecryptPass(" " + sRef, true);
  ASSERT_FALSE(leading.ok());
  EXPECT_EQ(messageOf(leading.err()),
            "The password must consist solely of an encrypted password string, but it contains 1 "
            "leading character(s) and 0 trailing character(s) outside the encrypted password "
            "string");
  // Errors of this kind carry no error number.
  EXPECT_FALSE(leading.err().Code().has_value());
  auto trailing = m_con.DecryptPass(sRef + "xy", true);
  ASSERT_FALSE(trailing.ok());
  EXPECT_THAT(messageOf(trailing.err()), HasSubstr("0 leading character(s) and 2 trailing"));

  // Inside logon data the text around the reference stays; only the first reference is replaced.
  EXPECT_EQ(m_con.DecryptPass("user=u " + sRef + " x", false).value(), "user=u s3cr3t x");
  // Two adjoining references show that the first one ends at the nearest closing parenthesis. Were
  // the last one taken, the text between would split into three names and be refused.
  EXPECT_EQ(m_con.DecryptPass(sRef + sRef, false).value(), "s3cr3t" + sRef);
}

// No file named a or b exists here, yet the faults in the second name are still the ones reported:
// both names are checked before either file is opened.
TEST_F(DecryptPassTest, ReferenceSyntaxMessages) {
  const std::string sFirst =
      "The first argument of the encrypted password string (the password encryption key resource "
      "name) ";
  const std::string sSecond =
      "The second argument of the encrypted password string (the encrypted password resource "
      "name) ";
  // An empty list counts as one name because splitting an empty text gives one empty piece. The
  // prefix is case-sensitive. In the last case the space after "file:" belongs to the path, which
  // is why the expected message has two spaces.
  const std::vector<std::pair<std::string, std::string>> aCases = {
      {"ENCRYPTED_PASSWORD(file:a,file:b",
       "Encrypted password string contains prefix ENCRYPTED_PASSWORD( but is missing suffix )"},
      {"ENCRYPTED_PASSWORD(file:a,file:b,file:c)",
       "The encrypted password string contains 3 resource name(s), but must contain 2 resource "
       "names"},
      {"ENCRYPTED_PASSWORD()",
       "The encrypted password string contains 1 resource name(s), but must contain 2 resource "
       "names"},
      {"ENCRYPTED_PASSWORD( file:a,file:b)", sFirst + "contains non-permitted whitespace"},
      {"ENCRYPTED_PASSWORD(file:a,file:b\t)", sSecond + "contains non-permitted whitespace"},
      {"ENCRYPTED_PASSWORD(,file:b)", sFirst + "is missing"},
      {"ENCRYPTED_PASSWORD(file:a,)", sSecond + "is missing"},
      {"ENCRYPTED_PASSWORD(a,file:b)", sFirst + "does not start with the required prefix file:"},
      {"ENCRYPTED_PASSWORD(file:a,FILE:b)",
       sSecond + "does not start with the required prefix file:"},
      {"ENCRYPTED_PASSWORD(file: " + m_sDir + "k,file:b)",
       "Unable to load properties file  " + m_sDir + "k"},
  };
  for (const auto& [sInput, sMessage] : aCases) {
    auto out = m_con.DecryptPass(sInput, true);
    ASSERT_FALSE(out.ok()) << sInput;
    EXPECT_EQ(messageOf(out.err()), sMessage) << sInput;
  }
}

TEST_F(DecryptPassTest, PropertiesFiles) {
  // Covers the parsing rules: lines starting with '#' are skipped even when indented, '!' is an
  // ordinary character, the first '=' splits the line, a line without one gets an empty value, a
  // repeated key takes its last value, and the final line needs no line end.
  writeFile(m_sDir + "props",
            "# comment=ignored\r\n  a = 1 \r\n!bang=2\r\nnoequals\r\n\r\nb==x=\r\na=3\r\n  #x=y\n"
            "Case=c");
  auto props = m_con.loadPropertiesFile(m_sDir + "props");
  ASSERT_TRUE(props.ok()) << props.err().Text();
  EXPECT_EQ(props.value(), (std::map<std::string, std::string>{
                               {"a", "3"}, {"!bang", "2"}, {"noequals", ""}, {"b", "=x="},
                               {"Case", "c"}}));
  auto missing = m_con.loadPropertiesFile(m_sDir + "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(messageOf(missing.err()), "Unable to load properties file " + m_sDir + "absent");
  // The system's own reason follows as a cause, after the driver's message.
  EXPECT_THAT(missing.err().Text(), HasSubstr("\nCaused by "));
  EXPECT_FALSE(m_con.loadPropertiesFile(m_sDir).ok());  // a directory cannot be read
}

// Each case breaks one entry of a valid pair and leaves the stored hash as it was. Getting the
// specific message and not a hash mismatch shows that the content checks run before the HMAC
// comparison.
TEST_F(DecryptPassTest, FileContentMessages) {
  Props keyProps;
  Props passProps;
  std::string sRef = makeFiles("f", "pw", FileCase{}, &keyProps, &passProps);
  const std::string sKeyFile = m_sDir + "f.key";
  const std::string sPassFile = m_sDir + "f.pass";
  const std::string sK = "Password encryption key file " + sKeyFile;
  const std::string sP = "Encrypted password file " + sPassFile;

  struct Change {
    bool bKeyFile;
    std::string sKey;
    std::string sValue;  // "<drop>" removes the line
    // A text ending in ": " is matched as a part of the message, because parser details follow it.
    std::string sMessage;
  };
  const std::vector<Change> aChanges = {
      {true, "version", "<drop>", sK + " is missing a version value"},
      {false, "version", "", sP + " is missing a version value"},
      {true, "version", "2", sK + " contains unexpected version 2"},
      {false, "version", "1.0", sP + " contains unexpected version 1.0"},
      {true, "match", "", sK + " is missing a match value"},
      {false, "match", "<drop>", sP + " is missing a match value"},
      {false, "match", "other",
       sK + " match value m-f differs from encrypted password file " + sPassFile +
           " match value other"},
      {true, "algorithm", "", sK + " is missing an algorithm"},
      {true, "algorithm", "DES", sK + " contains invalid algorithm DES"},
      {true, "transformation", "", sK + " is missing a transformation"},
      {true, "transformation", "AES/CBC", sK + " contains invalid transformation AES/CBC"},
      {true, "transformation", "aes/CBC/NoPadding",
       sK + " algorithm AES differs from transformation algorithm aes"},
      {true, "transformation", "AES/GCM/NoPadding", sK + " contains invalid mode GCM"},
      {true, "transformation", "AES/CBC/PKCS7Padding", sK + " contains invalid padding PKCS7Padding"},
      {true, "key", "", sK + " is missing a key"},
      {true, "key", "0g", sK + " contains an invalid key: encoding/hex: invalid byte: 'g'"},
      {true, "key", "abc", sK + " contains an invalid key: encoding/hex: odd length hex string"},
      {true, "mackey", "zz", sK + " contains an invalid mackey: encoding/hex: invalid byte: 'z'"},
      {true, "mac", "<drop>", sK + " is missing a mac"},
      {true, "mac", "HmacMD5", sK + " contains invalid mac HmacMD5"},
      {false, "password", "", sP + " is missing a password"},
      {false, "password", "x1", sP + " contains an invalid password: encoding/hex: invalid byte: 'x'"},
      {false, "params", "", sP + " is missing params"},
      {false, "params", "0", sP + " contains invalid hex-encoded params: encoding/hex: odd length hex string"},
      {false, "params", "3003020101", sP + " contains invalid ASN1-encoded params: "},
      {false, "params", "0410aabb", sP + " contains invalid ASN1-encoded params: "},
      {false, "params", "048100", sP + " contains invalid ASN1-encoded params: "},
      {false, "hash", "<drop>", sP + " is missing hash"},
  };
  for (const Change& change : aChanges) {
    // Fresh copies per case keep one change from leaking into the next.
    Props key = keyProps;
    Props pass = passProps;
    Props& target = change.bKeyFile ? key : pass;
    // Removing the old line first avoids a duplicate key. The new line lands at the end of the
    // file, which is fine because entries are looked up by name.
    std::erase_if(target, [&](const auto& kv) { return kv.first == change.sKey; });
    if (change.sValue != "<drop>") target.emplace_back(change.sKey, change.sValue);
    writeFile(sKeyFile, propsText(key));
    writeFile(sPassFile, propsText(pass));
    auto out = m_con.DecryptPass(sRef, true);
    ASSERT_FALSE(out.ok()) << change.sKey << "=" << change.sValue;
    if (change.sMessage.ends_with(": ")) {
      EXPECT_THAT(messageOf(out.err()), HasSubstr(change.sMessage)) << change.sValue;
      EXPECT_THAT(out.err().Text(), HasSubstr("\nCaused by asn1: "));
    } else {
      EXPECT_EQ(messageOf(out.err()), change.sMessage) << change.sKey << "=" << change.sValue;
    }
  }
}

// The edits keep both files well formed, so the content checks pass and the HMAC comparison is
// what has to refuse them.
TEST_F(DecryptPassTest, TamperingIsDetected) {
  Props keyProps;
  Props passProps;
  std::string sRef = makeFiles("t", "pw", FileCase{}, &keyProps, &passProps);
  const std::string sMismatch = "Hash mismatch indicates possible tampering with file " + m_sDir +
                                "t.key and/or file " + m_sDir + "t.pass";
  auto tamper = [&](bool bKeyFile, const std::string& sKey, auto edit) {
    Props key = keyProps;
    Props pass = passProps;
    // The conditional yields a reference to one of the two copies, so the edit changes what is
    // written below.
    for (auto& [k, v] : bKeyFile ? key : pass) {
      if (k == sKey) edit(v);
    }
    writeFile(m_sDir + "t.key", propsText(key));
    writeFile(m_sDir + "t.pass", propsText(pass));
    auto out = m_con.DecryptPass(sRef, true);
    // A failure here leaves the lambda and not the test, so the remaining edits are still tried.
    ASSERT_FALSE(out.ok()) << sKey;
    EXPECT_EQ(messageOf(out.err()), sMismatch) << sKey;
  };
  // Swaps in a different but valid hex digit, otherwise decoding would fail before the hash is
  // compared.
  tamper(false, "password", [](std::string& v) { v[0] = v[0] == 'a' ? 'b' : 'a'; });
  // The last digit belongs to the last IV byte, so tag and length stay valid and the DER still
  // parses.
  tamper(false, "params", [](std::string& v) { v.back() = v.back() == '0' ? '1' : '0'; });
  // The same digits in upper case are refused: the hash is compared as text, not as decoded bytes.
  tamper(false, "hash", [](std::string& v) {
    for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  tamper(false, "hash", [](std::string& v) { v.pop_back(); });
  tamper(true, "mackey", [](std::string& v) { v[1] = v[1] == 'f' ? 'e' : 'f'; });
  tamper(true, "mac", [](std::string& v) { v = "HmacSHA1"; });
  // A permitted transformation, so it passes the name checks, but its text is part of the HMAC
  // input and changes the result.
  tamper(true, "transformation", [](std::string& v) { v = "AES/OFB/PKCS5Padding"; });
}

TEST_F(DecryptPassTest, InputsNoDecryptionCanTake) {
  Props keyProps;
  Props passProps;
  std::string sRef = makeFiles("k", "pw", FileCase{}, &keyProps, &passProps);
  // The HMAC does not cover the key, so a key of the wrong length reaches the cipher.
  for (auto& [k, v] : keyProps) {
    // 20 digits decode to 10 bytes, which is valid hex but no AES key length.
    if (k == "key") v = "00112233445566778899";
  }
  writeFile(m_sDir + "k.key", propsText(keyProps));
  auto badKey = m_con.DecryptPass(sRef, true);
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(messageOf(badKey.err()), "Unable to decrypt password file " + m_sDir + "k.pass");
  EXPECT_THAT(badKey.err().Text(), HasSubstr("\nCaused by "));

  FileCase shortIV;
  // Eight bytes make a valid OCTET STRING, and the HMAC covers them, so the wrong length first
  // matters when decryption starts.
  shortIV.sIVHex = "0011223344556677";
  std::string sShort = makeFiles("iv", "pw", shortIV);
  auto badIV = m_con.DecryptPass(sShort, true);
  ASSERT_FALSE(badIV.ok());
  EXPECT_THAT(messageOf(badIV.err()), HasSubstr("Cannot open database connection: "));

  // A CBC ciphertext that is no whole number of blocks, under a valid HMAC.
  FileCase partial;
  // CFB without padding keeps the length, so 21 characters give 21 ciphertext bytes. The key file
  // declares CBC, which needs a multiple of 16, and the HMAC agrees because it is computed over
  // the declared text.
  partial.sMode = "CFB";
  partial.sPadding = "NoPadding";
  partial.sDeclared = "AES/CBC/NoPadding";
  auto badCbc = m_con.DecryptPass(makeFiles("cut", "twenty-one characters", partial), true);
  ASSERT_FALSE(badCbc.ok());
  EXPECT_THAT(messageOf(badCbc.err()), HasSubstr("Cannot open database connection: "));
}

TEST_F(DecryptPassTest, BrokenPaddingIsRefused) {
  // Encrypted without padding but declared as padded: the last byte is no padding length.
  FileCase fileCase;
  // The stream mode decrypts back to "abc", whose last byte is 99. That exceeds both the block
  // size of 16 and the text itself, so it cannot be a padding length.
  fileCase.sMode = "OFB";
  fileCase.sPadding = "NoPadding";
  fileCase.sDeclared = "AES/OFB/PKCS5Padding";
  auto out = m_con.DecryptPass(makeFiles("pad", "abc", fileCase), true);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(messageOf(out.err()), "Unable to decrypt password file " + m_sDir + "pad.pass");
  EXPECT_THAT(out.err().Text(), HasSubstr("\nCaused by invalid PKCS#5 padding"));
}

TEST_F(DecryptPassTest, SecretsNeverReachTheLog) {
  // Uses its own connection, because the log setting comes in through the parameters. With this
  // value both the enter and leave lines and the detail lines checked below are printed.
  kelvorinConnection con{[] {
    ConParams params;
    params.M_uLog = 3;
    return params;
  }()};
  std::string sRef = makeFiles("log", "top-secret-pw", FileCase{});
  ::testing::internal::CaptureStdout();
  // Capturing began after makeFiles, so the text examined holds just what this call prints.
  auto out = con.DecryptPass("data " + sRef, false);
  std::string sLog = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out.ok()) << out.err().Text();
  EXPECT_EQ(out.value(), "data top-secret-pw");
  // Looks for a leading part of the password, so a shortened copy in the log would be noticed too.
  EXPECT_THAT(sLog, Not(HasSubstr("top-secret")));
  EXPECT_THAT(sLog, HasSubstr("> enter DecryptPass "));
  EXPECT_THAT(sLog, HasSubstr("< leave DecryptPass "));
  EXPECT_THAT(sLog, HasSubstr("> enter loadPropertiesFile sFileName=" + m_sDir + "log.key"));
  // The 5 is the length of "data ". The input is masked as a whole, and its length is logged in
  // its place.
  EXPECT_THAT(sLog, HasSubstr("DecryptPass: bMatchEntireString=false sInput=\"" +
                              std::string(SECRET_MASK) + "\" length=" +
                              std::to_string(5 + sRef.size())));
  // 13 password characters are padded to one 16-byte block, hence the ciphertext length. Keys, IV
  // and hash appear by length alone.
  EXPECT_THAT(sLog, HasSubstr("DecryptPass: sPassKey_Transformation=AES/CBC/PKCS5Padding "
                              "sPassKey_Algorithm=AES len(abyKey)=16 sPassKey_Mac=HmacSHA256 "
                              "len(abyMacKey)=32 len(abyCipherText)=16 len(abyIV)=16 "
                              "len(sEncPass_HashHexDigits)=64"));
  // 18 is the 5 characters of "data " plus the 13 of the password.
  EXPECT_THAT(sLog, HasSubstr("DecryptPass: sDecryptedPassword=" + std::string(SECRET_MASK) +
                              " (len=13) sOutput=" + std::string(SECRET_MASK) + " (len=18)"));

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(con.DecryptPass("plain", true).value(), "plain");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("DecryptPass: input string does not contain encrypted password prefix "
                        "ENCRYPTED_PASSWORD("));
}

}  // namespace
}  // namespace kelvorinsql
