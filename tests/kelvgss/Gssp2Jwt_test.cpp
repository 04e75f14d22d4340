/*
 * Checks the JWT logon mechanism at three levels: its token parser, encoders and decoders on bytes
 * built by hand, a jwtSecContext driven step by step, and the dezuvadSecurity facade that chooses
 * and runs the context. In the exchange tests the client code never talks to the server itself;
 * the test carries hex tokens between it and a scripted peer. A peer session must be opened with
 * newServer before any token is handed to it, and the same id then names it in each later request.
 * The peer and the token issuer are shared by the whole suite, so ids have to differ between
 * tests, while the recording logger belongs to one test.
 */
#include "kelvgss/Gssp2Jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <string>

#include "kelvgss/Dezuvad.h"
#include "kelvgss/QjgssStatus.h"
#include "tests/kelvgss/CryptoTestUtil.h"
#include "tests/kelvgss/JwtTestIssuer.h"
#include "tests/kelvgss/MechanismLogon.h"
#include "tests/kelvgss/Qj2Peer.h"
#include "tests/kelvgss/RecordingLogger.h"

namespace kelvgss {
namespace {

using nlohmann::json;
using test::Bytes;
using test::hex;
using test::unhex;
using testing::HasSubstr;

// The lookup uses at(), which throws when the map has no entry for the OID, so a mechanism that
// isn't registered stops the test instead of yielding a null record.
std::shared_ptr<mechanismInfo> jwtRecord() { return makeMechanismInfoMap().at(std::string(JWT_MECH_OID)); }

// One BER element with a definite length in its shortest form.
Bytes el(std::uint8_t uTag, const Bytes& abyContent) {
  // The length form follows from the content size: 18 bytes give the length 12, 200 bytes give 81
  // C8 and 256 bytes give 82 01 00. At most two length bytes are written, so the content must stay
  // below 65536 bytes.
  Bytes aby = {uTag};
  const std::size_t n = abyContent.size();
  // Below 0x80 the length byte is the length itself; from 0x80 on, its top bit would be read as
  // the long form.
  if (n < 0x80) {
    aby.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    // 0x81 announces one length byte, needed for sizes from 128 to 255.
    aby.insert(aby.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    // 0x82 announces two length bytes, the high one first.
    aby.insert(aby.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  aby.insert(aby.end(), abyContent.begin(), abyContent.end());
  return aby;
}

// Joins elements in the order given, so a case can reorder or drop parts of a token by changing
// its list. An empty part adds nothing.
Bytes cat(std::initializer_list<Bytes> aParts) {
  Bytes aby;
  for (const Bytes& p : aParts) aby.insert(aby.end(), p.begin(), p.end());
  return aby;
}

// Takes the characters without a terminating zero, so the result can be compared with, or searched
// for in, a token.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The suites the peer is told to offer, one row each. There are two because the Diffie-Hellman
// test has the peer wrap under QOP 1 while the client wraps under QOP 0.
const json kQops = json::array({json::array({QJGSS_MODE_AEADGCM, 256, QJGSS_ALG_NAME_SHA256, 0}),
                                json::array({QJGSS_MODE_GCM96, 128, QJGSS_ALG_NAME_SHA256, 1})});

// Splits its state by lifetime: the static peer and issuer serve all tests of the suite, whereas
// GoogleTest builds a new fixture object, and with it an empty logger, for each test.
class JwtExchange : public testing::Test {
 protected:
  // Runs once before the first test of the suite. Sessions of different tests therefore live in
  // the same peer, which is why the ids are spelled apart: "dh 1", "tls 1", "direct", "tls flags".
  static void SetUpTestSuite() {
    s_pPeer = new test::Qj2Peer("ldap_jwt_cli.py");
    s_pIssuer = new kvtest::JwtTestIssuer();
  }
  // The pointers are reset after the delete so that a repeated run of the suite starts from null
  // and not from dangling addresses.
  static void TearDownTestSuite() {
    delete s_pPeer;
    delete s_pIssuer;
    s_pPeer = nullptr;
    s_pIssuer = nullptr;
  }
  // Usable only between the suite's setup and teardown, since it dereferences the static pointer
  // without a check.
  test::Qj2Peer& peer() { return *s_pPeer; }
  const kvtest::JwtTestIssuer& issuer() { return *s_pIssuer; }

  // Opens the peer session that later requests name by sId. It passes the issuer's public key,
  // with which the peer can verify the JWT it receives. An error answer is recorded as a failure,
  // but the calling test goes on.
  void newServer(const std::string& sId, std::uint32_t uCaps, const json& options = json::object()) {
    json request = {{"op", "jwt_new"}, {"id", sId}, {"caps", uCaps}, {"qops", kQops},
                    {"public_key", issuer().publicKeyPem()}};
    // A key in options replaces the default of the same name and other keys are added:
    // {"caps_form": "le4"} leaves caps, qops and public_key as they were.
    request.update(options);
    const json answer = peer().call(request);
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
  }

  // A facade on a connection whose server offers JWT (with the bypass when asked), prepared for
  // a logon with the token.
  std::unique_ptr<dezuvadSecurity> facadeFor(const std::string& sJwt, bool bTls, bool bBypass) {
    // The offers and the token must both be in place before GssInit; which of these two comes
    // first doesn't matter, as the per-logon test sets the token before any offer. The checks are
    // EXPECT because GoogleTest's ASSERT macros can't be used in a function that returns a value.
    auto pFacade = newDezuvadSecurity(m_logger);
    EXPECT_EQ(pFacade->GssAppendCommonMechsList(test::authMechParcel(JWT_MECH_OID, bBypass), bTls).Major, 0u);
    EXPECT_EQ(pFacade->GssSetUserMechInfo("JWT", "token=" + sJwt).Major, 0u);
    EXPECT_EQ(pFacade->GssInit("dbhost", "", "", bTls).status.Major, 0u);
    return pFacade;
  }

  // Neither the token nor its signature shows in any line written, nor in the error texts.
  void expectTokenAbsent(const std::string& sJwt, const std::string& sErrors = {}) {
    // Log lines and error texts are joined so that one pair of searches covers both.
    const std::string sText = m_logger.all() + sErrors;
    // The last dot separates the signature from the rest: "h.c.s" is searched for as "s" and as
    // "h.c". Looking for the halves apart also catches a line that shows just one of them. Without
    // a dot, rfind gives npos, npos + 1 wraps to 0, and both searches use the whole token.
    test::expectSecretAbsent(sText, sJwt.substr(sJwt.rfind('.') + 1), "the token's signature");
    test::expectSecretAbsent(sText, sJwt.substr(0, sJwt.rfind('.')), "the token's claims");
  }

  // Gathers lines over the whole test, so a test that looks for a line of one particular case has
  // to clear it first.
  test::RecordingLogger m_logger{true, true};
  static test::Qj2Peer* s_pPeer;
  static kvtest::JwtTestIssuer* s_pIssuer;
};

test::Qj2Peer* JwtExchange::s_pPeer = nullptr;
kvtest::JwtTestIssuer* JwtExchange::s_pIssuer = nullptr;

// Pins the parser's rules: the marker counts wherever it stands, the token runs from there to the
// next space or the end, and a second marker is an error even with no space before it. In "token=
// abc" the space follows at once, so the token is empty, and that still counts as found.
TEST(JwtParseToken, FindsTheOneTokenBehindTheMarker) {
  struct Case {
    const char* pcInput;
    std::uint32_t uMinor;  // 0: found
    const char* pcToken;
    // The first line expected in the log; empty for the cases that succeed, which skips the log
    // and text checks below.
    const char* pcLine;
  };
  const Case aCases[] = {
      {"token=abc def", 0, "abc", ""},
      {"user@@pw token=abc def", 0, "abc", ""},
      {"token=abc", 0, "abc", ""},
      {"xtoken=abc", 0, "abc", ""},  // inside a longer word it still counts
      {"token=", 0, "", ""},
      {"token= abc", 0, "", ""},
      {"no marker here", KVOR_LDAP_ERR_UNKNOWN_PROPERTY, "", "DEBUG jwtParseToken: token missing from content"},
      {"", KVOR_LDAP_ERR_UNKNOWN_PROPERTY, "", "DEBUG jwtParseToken: token missing from content"},
      {"token=a token=b", KVOR_LDAP_ERR_DUPLICATE_TOKEN, "", "DEBUG jwtParseToken: multiple tokens found"},
      {"token=atoken=b", KVOR_LDAP_ERR_DUPLICATE_TOKEN, "", "DEBUG jwtParseToken: multiple tokens found"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcInput);
    // A logger for each case makes lines()[0] the first line of this very call.
    test::RecordingLogger logger(true, false);
    // Starts with other text to show that the output is overwritten in failing cases too, where it
    // must end up empty.
    std::string sToken = "left over";
    QjgssStatus st = jwtParseToken(logger, c.pcInput, sToken);
    EXPECT_EQ(st.Minor, c.uMinor);
    EXPECT_EQ(st.Major, c.uMinor == 0 ? GSS_S_COMPLETE : GSS_S_FAILURE);
    EXPECT_EQ(sToken, c.pcToken);
    if (*c.pcLine != '\0') {
      // Has to stop the test here, because the next line indexes the first element of the list.
      ASSERT_FALSE(logger.lines().empty());
      EXPECT_EQ(logger.lines()[0], c.pcLine);
      EXPECT_THAT(minorStatusText(c.uMinor), HasSubstr("The user's principal name contains"));
    }
  }
}

// Shows that acquiring a credential and being able to use it are separate. An accepting usage with
// no name, and a name whose token is empty, both acquire with GSS_S_COMPLETE, yet the first
// context step answers GSS_S_NO_CRED. Of the rows here only the last, with exactly one nonempty
// token and a valid usage, gets to GSS_S_CONTINUE_NEEDED.
TEST_F(JwtExchange, CredentialRules) {
  struct Case {
    int nUsage;
    const char* pcName;
    std::uint32_t uMajor;
    std::uint32_t uMinor;
    // An unknown usage such as 7 gives 0. The other rows give 0xFFFFFFFF, including those that
    // fail over the name, so this value doesn't tell success from failure.
    std::uint32_t uTimeRec;
    std::uint32_t uFirstMajor;  // of the first context step
  };
  const Case aCases[] = {
      {7, "token=abc", GSS_S_FAILURE, JWT_ERR_INVALID_INPUT, 0, GSS_S_NO_CRED},
      {GSS_C_INITIATE, "", GSS_S_FAILURE, JWT_ERR_NO_JWT_TOKEN, 0xFFFFFFFF, GSS_S_NO_CRED},
      {GSS_C_ACCEPT, "", GSS_S_COMPLETE, 0, 0xFFFFFFFF, GSS_S_NO_CRED},
      {GSS_C_INITIATE, "token=", GSS_S_COMPLETE, 0, 0xFFFFFFFF, GSS_S_NO_CRED},
      {GSS_C_INITIATE, "logon token=a token=b", GSS_S_FAILURE, KVOR_LDAP_ERR_DUPLICATE_TOKEN, 0xFFFFFFFF, GSS_S_NO_CRED},
      {GSS_C_INITIATE, "u@@p token=abc", GSS_S_COMPLETE, 0, 0xFFFFFFFF, GSS_S_CONTINUE_NEEDED},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    // A new context for each row keeps a token accepted in one case from serving the next.
    jwtSecContext ctx(m_logger, jwtRecord());
    GsspAcquireCredResult cred = ctx.gsspAcquireCred("JWT", c.nUsage, c.pcName);
    EXPECT_EQ(cred.status.Major, c.uMajor);
    EXPECT_EQ(cred.status.Minor, c.uMinor);
    EXPECT_EQ(cred.uTimeRec, c.uTimeRec);
    // Run after a refused acquire as well: the row with usage 7 has a good token in its name, and
    // this step shows that the refused call left none behind.
    GsspInitSecContextResult first = ctx.gsspInitSecContext("", {});
    EXPECT_EQ(first.status.Major, c.uFirstMajor);
    if (c.uFirstMajor == GSS_S_NO_CRED) {
      EXPECT_EQ(first.status.Minor, JWT_ERR_NO_CRED);
      EXPECT_EQ(first.uRetFlags, 0u);
      // A step refused for want of a credential must not advance the state.
      EXPECT_EQ(ctx.completionStatus, JWT_CTX_NEW);
    }
  }
  // The log is never cleared in this test, so these checks cover all rows together. A nonempty
  // name is logged as a fixed run of stars and an empty one as empty brackets; "abc" is the token
  // of two rows and must not appear.
  EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG principleName[********]\n"));
  EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG principleName[]\n"));
  EXPECT_THAT(m_logger.all(), testing::Not(HasSubstr("abc")));
}

// Fixes the client's tokens byte for byte, first the header alone, then the first token of the
// Diffie-Hellman path and that of the TLS path. A change in any encoding shows here before a peer
// is involved.
TEST(JwtTokens, ClientTokensAreByteExact) {
  struct HeaderCase {
    std::uint32_t uCaps;
    std::uint32_t uNewCaps;
    const char* pcCaps;
    const char* pcNewCaps;
  };
  // The two capability words follow different rules. C3 takes the fewest bytes but gains a leading
  // zero when the top bit would be set: 0x80 becomes 00 80, and 0x80000000 becomes five bytes. C5
  // has no such zero: 0x8000 becomes 80 00, and 0x80000000 stays at four bytes. Zero takes one
  // byte in both.
  const HeaderCase aHeaders[] = {
      {0x15, 0, "c30115", "c50100"},
      {0, 0x80000000, "c30100", "c50480000000"},
      {0x80, 0x15, "c3020080", "c50115"},
      {0x80000000, 0x8000, "c3050080000000", "c5028000"},
  };
  for (const HeaderCase& h : aHeaders) {
    const std::string sHeader = hex(jwtEncodeHdr({1, 2, 0, h.uCaps, 0x3C, h.uNewCaps}));
    // The first four hex digits are the header's tag and its length. The length changes with the
    // size of the capability words, so the comparison starts after them.
    EXPECT_EQ(sHeader.substr(4), std::string("c00101c10102c20100") + h.pcCaps + "c4013c" + h.pcNewCaps);
  }

  test::RecordingLogger logger(true, false);
  jwtSecContext dh(logger, jwtRecord());
  // Any nonempty token will do, since the Diffie-Hellman first token doesn't contain it; it
  // appears nowhere in the expected bytes.
  ASSERT_EQ(dh.gsspAcquireCred("JWT", GSS_C_INITIATE, "token=abc.def.ghi").status.Major, 0u);
  GsspInitSecContextResult first = dh.gsspInitSecContext("", {});
  EXPECT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(first.status.Minor, JWT_S_CONTINUE_NEEDED);
  EXPECT_EQ(first.uRetFlags, 48u);
  EXPECT_EQ(first.uTimeRec, 0xFFFFFFFFu);
  // The context leaves the trailer to its caller, so the bytes compared below end with the offer.
  EXPECT_TRUE(first.bNeedTrailer);
  // E0 5C, the header (capabilities 0x15, request flags 0x3C), then C1 46 and the 70-byte offer.
  const Bytes abyExpected = unhex(
      "E0 5C E0 12 C0 01 01 C1 01 01 C2 01 00 C3 01 15 C4 01 3C C5 01 00 C1 46"
      " E1 44 E2 2A D0 01 02 D3 01 01 D3 01 03 D3 01 04 D3 01 02 D3 01 05 D3 01 07 D3 01 08 D3 01 09"
      " D4 01 04 D5 02 00 80 D5 02 00 C0 D5 02 01 00 E2 03 D1 01 04 E2 03 D1 01 06 E2 03 D1 01 07"
      " E2 07 D2 01 05 D6 02 08 00");
  // Checks the literal itself before it is compared: 2 bytes of outer tag and length, 20 of header
  // element, 2 for C1 46 and 70 of offer make 94.
  ASSERT_EQ(abyExpected.size(), 94u);
  EXPECT_EQ(hex(first.abyOut), hex(abyExpected));
  // The number after the colon isn't predictable, so only its form is matched.
  EXPECT_THAT(dh.String(), testing::MatchesRegex("jwtSecContext:0x[0-9a-f]+"));

  auto pMi = jwtRecord();
  // This bit in the record is what sends the context down the TLS path; it is set before the
  // context is built from the record.
  pMi->desiredServices |= QJGSS_C_CI_BYPASS_FLAG;
  jwtSecContext tls(logger, pMi);
  // 200 bytes force the long length form twice. The JWT's own length is 81 C8, and the outer one
  // is 81 E2, since 23 bytes of header element, 3 of tag and length and 200 of token make 226.
  // Repeating one letter makes a leak easy to find in the log.
  const std::string sJwt(200, 'J');
  ASSERT_EQ(tls.gsspAcquireCred("JWT", GSS_C_INITIATE, "token=" + sJwt).status.Major, 0u);
  GsspInitSecContextResult tlsFirst = tls.gsspInitSecContext("", {});
  EXPECT_EQ(tlsFirst.status.Major, GSS_S_CONTINUE_NEEDED);
  // On this path the flags hold the bypass bit alone, without the 48 of the Diffie-Hellman step.
  EXPECT_EQ(tlsFirst.uRetFlags, 0x80000000u);
  EXPECT_TRUE(tlsFirst.bNeedTrailer);
  EXPECT_TRUE(tls.bCIBypass);
  // The TLS header (capabilities 0, new capabilities 0x80000000), then the JWT as C2.
  EXPECT_EQ(hex(tlsFirst.abyOut), hex(unhex("E0 81 E2 E0 15 C0 01 01 C1 01 01 C2 01 00 C3 01 00 C4 01 3C C5 04 80 00 00 00"
                                            " C2 81 C8")) +
                                      hex(bytesOf(sJwt)));
  // The dump of the first token shows the token masked.
  EXPECT_THAT(logger.all(), HasSubstr("DEBUG JWT gsspInitSecContext Initial token:\n00000000  e0 81 e2 e0 15"));
  EXPECT_THAT(logger.all(), testing::Not(HasSubstr("JJJJ")));
  // Sixteen stars fill the text column of one full dump row, so at least one row lies wholly
  // inside the masked part.
  EXPECT_THAT(logger.all(), HasSubstr("|****************|"));

  // An encoder given an empty part refuses it.
  Bytes abyOut;
  // The five refusals share one output buffer, and the last check shows that none of them left
  // bytes in it.
  EXPECT_EQ(jwtEncodeClientInfo({}, {}, abyOut).Minor, QJGSS_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(jwtEncodeClientInfoTls({}, {}, abyOut).Minor, QJGSS_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(jwtEncodeJWT({}, abyOut).Minor, QJGSS_ERR_INVALID_ARGUMENT);
  // The two calls leave out one of the last two inputs each, so having one of them isn't enough.
  EXPECT_EQ(jwtEncodeEncryptedJWT({}, {}, Bytes{1}, abyOut).Minor, QJGSS_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(jwtEncodeEncryptedJWT({}, Bytes{1}, {}, abyOut).Major, GSS_S_FAILURE);
  EXPECT_TRUE(abyOut.empty());
}

// Feeds the decoders tokens assembled from el and cat, where a failing case as a rule differs from
// the good token in one place. The expected code thus shows which check has refused it.
TEST(JwtTokens, ServerTokensDecodeOrFail) {
  // Only the two capability words vary. Version 1 and message type 2 are fixed and are read back
  // at the end of the loop.
  auto header = [](const Bytes& abyCaps, const Bytes& abyNewCaps) {
    return el(0xE0, cat({el(0xC0, {1}), el(0xC1, {2}), el(0xC2, {1}), el(0xC3, abyCaps), el(0xC4, {0}),
                         el(0xC5, abyNewCaps)}));
  };
  // A key exchange with a 256-byte P, the generator 2 and a 256-byte public key. The values are
  // mere filler: the decoder is expected to take them, so it looks at their structure and not at
  // whether they form a usable group.
  auto exchange = [](std::uint8_t uType) {
    return el(0xE1, cat({el(0xC0, {uType}), el(0xE1, cat({el(0xC0, Bytes(256, 0xFF)), el(0xC1, {2}),
                                                          el(0xC2, Bytes(256, 0x42))}))}));
  };
  const Bytes abyHeader = header({0x15}, {0});
  const Bytes abyExchange = exchange(0);
  // The suites travel as a primitive C2 element whose content is handed on undecoded, so the
  // successful cases expect exactly E3 00 back.
  const Bytes abyQops = el(0xC2, unhex("e300"));
  struct Case {
    const char* pcName;
    Bytes abyToken;
    // Selects the decoder. The TLS one wants a single part, the header, and refuses the three
    // parts that the other one requires.
    bool bTls;
    std::uint32_t uMinor;  // 0: decoded
    std::uint32_t uCaps;
    std::uint32_t uNewCaps;
  };
  // A four-byte capability word is accepted in both byte orders: 00 00 00 15 and 15 00 00 00 both
  // mean 0x15, and the bypass may come as 80 00 00 00 or 00 00 00 80. The form 01 00 00 80 is
  // refused, as is a word of two bytes. The parts of the plain token may come in any order, as the
  // row starting with the QOP block shows. The "not BER" row announces five content bytes but
  // holds one.
  const Case aCases[] = {
      {"one-byte capabilities", el(0xE1, cat({abyHeader, abyExchange, abyQops})), false, 0, 0x15, 0},
      {"big-endian capabilities", el(0xE1, cat({header({0, 0, 0, 0x15}, {0}), abyExchange, abyQops})), false, 0, 0x15, 0},
      {"little-endian capabilities", el(0xE1, cat({header({0x15, 0, 0, 0}, {0, 0, 0, 0}), abyExchange, abyQops})), false, 0, 0x15, 0},
      {"parts in another order", el(0xE1, cat({abyQops, abyHeader, abyExchange})), false, 0, 0x15, 0},
      {"little-endian capabilities with the top bit", el(0xE1, cat({header({1, 0, 0, 0x80}, {0}), abyExchange, abyQops})),
       false, JWT_ERR_INVALID_INPUT, 0, 0},
      {"two-byte capabilities", el(0xE1, cat({header({0, 0x15}, {0}), abyExchange, abyQops})), false, JWT_ERR_INVALID_INPUT, 0, 0},
      {"header of four fields", el(0xE1, cat({el(0xE0, cat({el(0xC0, {1}), el(0xC1, {2}), el(0xC2, {1}), el(0xC3, {0x15})})),
                                              abyExchange, abyQops})), false, JWT_ERR_INVALID_ARGUMENT, 0, 0},
      {"empty header field", el(0xE1, cat({header({}, {0}), abyExchange, abyQops})), false, QJGSS_ERR_ASN_TAG_INVALID, 0, 0},
      {"empty token", {}, false, JWT_ERR_INVALID_ARGUMENT, 0, 0},
      {"not BER", {0xE1, 0x05, 0x00}, false, QJGSS_ERR_ASN_TAG_INVALID, 0, 0},
      {"client's tag", el(0xE0, cat({abyHeader, abyExchange, abyQops})), false, QJGSS_ERR_ASN_TAG_INVALID, 0, 0},
      {"two parts", el(0xE1, cat({abyHeader, abyExchange})), false, JWT_ERR_SERVERINFOTOKEN_EMPTY, 0, 0},
      {"constructed QOP block", el(0xE1, cat({abyHeader, abyExchange, el(0xE2, unhex("c000"))})), false,
       QJGSS_ERR_ASN_TAG_INVALID, 0, 0},
      {"key exchange type 01", el(0xE1, cat({abyHeader, exchange(1), abyQops})), false, JWT_ERR_INVALID_KEY_EXCHANGE, 0, 0},
      {"key exchange of three parts", el(0xE1, cat({abyHeader, el(0xE1, cat({el(0xC0, {0}), el(0xE1, el(0xC0, {7})), el(0xC3, {1})})),
                                                    abyQops})), false, JWT_ERR_KEYEXCHANGEPARAMS_EMPTY, 0, 0},
      {"no parameters", el(0xE1, cat({abyHeader, el(0xE1, cat({el(0xC0, {0}), el(0xE1, {})})), abyQops})), false,
       JWT_ERR_DHPARAMS_EMPTY, 0, 0},
      {"unknown parameter", el(0xE1, cat({abyHeader, el(0xE1, cat({el(0xC0, {0}), el(0xE1, el(0xC3, {1}))})), abyQops})),
       false, QJGSS_ERR_ASN_TAG_INVALID, 0, 0},
      {"TLS, big-endian bypass", el(0xE1, header({0x15}, {0x80, 0, 0, 0})), true, 0, 0x15, 0x80000000},
      {"TLS, little-endian bypass", el(0xE1, header({0x15}, {0, 0, 0, 0x80})), true, 0, 0x15, 0x80000000},
      {"TLS, no bypass", el(0xE1, header({0x15}, {0})), true, 0, 0x15, 0},
      {"TLS, three parts", el(0xE1, cat({abyHeader, abyExchange, abyQops})), true, JWT_ERR_SERVERINFOTOKEN_EMPTY, 0, 0},
      {"TLS, primitive header", el(0xE1, el(0xC0, {1})), true, QJGSS_ERR_ASN_TAG_INVALID, 0, 0},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    QjgssStatus st;
    jwtTokenHeader hdr;
    jwtServerInfo info;
    if (c.bTls) {
      st = jwtDecodeServerInfoTls(c.abyToken, hdr);
    } else {
      st = jwtDecodeServerInfo(c.abyToken, info);
      // The TLS decoder fills a header only. Copying the header out of the other result lets the
      // common checks below serve both.
      hdr = info.header;
    }
    EXPECT_EQ(st.Minor, c.uMinor);
    EXPECT_EQ(st.Major, c.uMinor == 0 ? GSS_S_COMPLETE : GSS_S_FAILURE);
    // After a failure the outputs carry no promise, so they are not looked at.
    if (c.uMinor != 0) continue;
    EXPECT_EQ(hdr.capabilities, c.uCaps);
    EXPECT_EQ(hdr.newCapabilities, c.uNewCaps);
    EXPECT_EQ(hdr.version, 1);
    EXPECT_EQ(hdr.msgType, 2);
    // A TLS answer has no key exchange and no suites, so info was never filled.
    if (c.bTls) continue;
    EXPECT_EQ(info.abyP.size(), 256u);
    // Rebuilt from its iterators so that both sides of the comparison have the same type.
    EXPECT_EQ(Bytes(info.abyG.begin(), info.abyG.end()), Bytes{2});
    EXPECT_EQ(info.abyPeerPublicKey.size(), 256u);
    EXPECT_EQ(hex(info.abyQops), "e300");
  }
}

// The Diffie-Hellman logon as the facade runs it on plain TCP: the server reads the encrypted
// token, unwraps the JWT and verifies its signature with the key the test made, whatever form its
// capability word takes; then messages are protected both ways.
TEST_F(JwtExchange, DiffieHellmanLogonThroughTheFacade) {
  // The options go unchanged into the peer's jwt_new request, so a row can alter how the server
  // writes its answer without altering the client.
  struct Case {
    const char* pcName;
    std::uint32_t uCaps;
    json options;
  };
  // The first three rows mean the same 0x15 in different wire forms and must lead to the same
  // logon. The last differs from it in the lowest bit alone and stands for a server without the
  // unique IV.
  const Case aCases[] = {
      {"one-byte capabilities", 0x15, {{"caps_form", "short"}}},
      {"four bytes big-endian", 0x15, {{"caps_form", "be4"}, {"newcaps_form", "be4"}}},
      {"four bytes little-endian, parts reordered", 0x15, {{"caps_form", "le4"}, {"order", {2, 0, 1}}}},
      {"no unique IV", 0x14, {{"caps_form", "le4"}}},
  };
  int nRun = 0;
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    // The id serves twice: it names the peer session and goes into the token as the claim "run".
    // Finding it again in the verified claims proves that the peer read this run's token and not
    // an earlier one.
    const std::string sId = "dh " + std::to_string(++nRun);
    const std::string sJwt = issuer().token({{"sub", "alice"}, {"iss", "kv-test"}, {"run", sId}});
    // Without this, the capability line of an earlier run could satisfy the check at the end of
    // the loop.
    m_logger.clear();
    auto pFacade = facadeFor(sJwt, false, true);  // a bypass offer on plain TCP changes nothing
    newServer(sId, c.uCaps, c.options);
    // An empty input starts the exchange; afterwards each call takes the peer's latest token.
    GssCallResult first = pFacade->GssCall({});
    ASSERT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(first.abyOut[0], 0xE0);
    const json info = peer().call({{"op", "jwt_client_info"}, {"id", sId}, {"token", hex(first.abyOut)}});
    ASSERT_FALSE(info.contains("error")) << info.dump();
    // The first token of this path only offers suites, so the peer can't have any claims yet. On
    // TLS the same request returns them.
    EXPECT_TRUE(info["claims"].is_null());

    GssCallResult last = pFacade->GssCall(unhex(info["token"].get<std::string>()));
    // The client is finished here although its last token has not been delivered. A caller has to
    // send abyOut even when the status is GSS_S_COMPLETE, or the server never sees the JWT.
    ASSERT_EQ(last.status.Major, GSS_S_COMPLETE) << last.status.Err.String();
    ASSERT_FALSE(last.abyOut.empty());
    const json verified = peer().call({{"op", "jwt_encrypted"}, {"id", sId}, {"token", hex(last.abyOut)}});
    ASSERT_FALSE(verified.contains("error")) << verified.dump();
    EXPECT_EQ(verified["claims"]["sub"], "alice");
    EXPECT_EQ(verified["claims"]["run"], sId);

    const Bytes abyBody = bytesOf("SELECT secret_column FROM t");
    // Wraps under QOP 0, the client-to-server direction; the peer has to recover the same bytes
    // with the keys of its own session.
    GssWrapResult w = pFacade->GssWrap(1, 0, abyBody);
    ASSERT_EQ(w.status.Major, 0u) << w.status.Err.String();
    EXPECT_EQ(w.status.Minor, JWT_S_COMPLETE);
    const json unwrapped = peer().call({{"op", "unwrap"}, {"id", sId}, {"token", hex(w.abyOut)}});
    ASSERT_FALSE(unwrapped.contains("error")) << unwrapped.dump();
    EXPECT_EQ(unwrapped["data"], hex(abyBody));
    // The server-to-client direction is tried only when the server has the unique IV capability;
    // the row with 0x14 stops after the client's message.
    if (c.uCaps & UNIQUEIVKEYEDMIC) {
      // The peer picks QOP 1, not the one the client used, so uQopState must come from the
      // received message and not from the client's own last choice.
      const Bytes abyToken = peer().bytes({{"op", "wrap"}, {"id", sId}, {"data", hex(abyBody)}, {"conf", true}, {"qop", 1}});
      GssUnwrapResult u = pFacade->GssUnwrap(abyToken);
      ASSERT_EQ(u.status.Major, 0u) << u.status.Err.String();
      EXPECT_EQ(u.status.Minor, JWT_S_COMPLETE);
      EXPECT_EQ(u.abyOut, abyBody);
      EXPECT_EQ(u.uQopState, 1u);
    }
    // The capability word is logged in hexadecimal without a prefix and after decoding, so the
    // three wire forms of 0x15 all show as "15".
    EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG gsspInitSecContext peerCapabilities " +
                                          std::string(c.uCaps == 0x15 ? "15" : "14") + "\n"));
    // Comes last so that the lines written while wrapping and unwrapping are searched too.
    expectTokenAbsent(sJwt);
  }
}

// Drives the context without the facade to see what the facade hides: flags, sequence numbers, the
// state after a failed step and the answer to calls made after completion.
TEST_F(JwtExchange, DirectDiffieHellmanStepsAndFailures) {
  const std::string sJwt = issuer().token({{"sub", "bob"}});
  jwtSecContext ctx(m_logger, jwtRecord());
  ASSERT_EQ(ctx.gsspAcquireCred("JWT", GSS_C_INITIATE, "token=" + sJwt).status.Major, 0u);
  newServer("direct", 0x15);
  GsspInitSecContextResult first = ctx.gsspInitSecContext("", {});
  // The first step asked for a trailer, and with no facade to add it the test appends it. Joining
  // the two hex strings on the next line equals joining the bytes.
  Bytes abyTrailer = buildTrailer(*jwtRecord(), m_logger).abyTrailer;
  const json info = peer().call({{"op", "jwt_client_info"}, {"id", "direct"}, {"token", hex(first.abyOut) + hex(abyTrailer)}});
  ASSERT_FALSE(info.contains("error")) << info.dump();
  // Kept whole because it is used twice: cut by one byte in a failing step, then complete in the
  // step that succeeds.
  const Bytes abyServerInfo = unhex(info["token"].get<std::string>());

  // Failed second steps leave the state where it was.
  struct Case {
    const char* pcName;
    Bytes abyIn;
    std::uint32_t uMajor;
    std::uint32_t uMinor;
    const char* pcLine;
  };
  // Missing input and damaged input are told apart: the empty token is a GSS_S_DEFECTIVE_TOKEN,
  // the cut one a GSS_S_FAILURE with the decoder's own code. Dropping the last byte makes the
  // outer length larger than the data left.
  const Case aCases[] = {
      {"empty", {}, GSS_S_DEFECTIVE_TOKEN, JWT_ERR_INVALID_TOKEN, "JWT gsspInitSecContext Bad input data!"},
      {"cut", Bytes(abyServerInfo.begin(), abyServerInfo.end() - 1), GSS_S_FAILURE, QJGSS_ERR_ASN_TAG_INVALID,
       "JWT gsspInitSecContext Unable to retrieve P, G, Server public key, and qops!"},
  };
  // Both failures hit the same context, one after the other, and the good step that follows uses
  // it as well.
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    m_logger.clear();
    GsspInitSecContextResult step = ctx.gsspInitSecContext("", c.abyIn);
    EXPECT_EQ(step.status.Major, c.uMajor);
    EXPECT_EQ(step.status.Minor, c.uMinor);
    EXPECT_EQ(step.uRetFlags, 0u);
    EXPECT_TRUE(step.abyOut.empty());
    // Still waiting for the server's keys, which is what lets the complete token succeed
    // afterwards.
    EXPECT_EQ(ctx.completionStatus, JWT_CTX_SEND_KEYS);
    EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG " + std::string(c.pcLine) + "\n"));
  }

  GsspInitSecContextResult last = ctx.gsspInitSecContext("", abyServerInfo);
  ASSERT_EQ(last.status.Major, GSS_S_COMPLETE) << last.status.Err.String();
  EXPECT_EQ(last.status.Minor, JWT_S_COMPLETE);
  // 176 is the 48 of the first step plus 128, added now that the keys are in place.
  EXPECT_EQ(last.uRetFlags, 176u);
  EXPECT_FALSE(last.bNeedTrailer);
  EXPECT_TRUE(ctx.gsspIsEstablished());
  EXPECT_TRUE(ctx.cI.protReady);
  // The client's counter has moved from 1 to 2 although the test has not wrapped anything: the
  // encrypted JWT took a number. The peer's counter is still 1, as no protected message has come
  // from it.
  EXPECT_EQ(ctx.cI.mySeqNum, 2u);
  EXPECT_EQ(ctx.cI.peerSeqNum, 1u);
  // The last token: E2 with the header (3, 1, 0, 1, request flags, 0), the key exchange and the payload.
  EXPECT_EQ(hex(std::span(last.abyOut).subspan(4, 20)), "e012c00103c10101c20100c30101c4013cc50100");
  const json verified = peer().call({{"op", "jwt_encrypted"}, {"id", "direct"}, {"token", hex(last.abyOut)}});
  EXPECT_EQ(verified["claims"]["sub"], "bob") << verified.dump();

  // Once established, another call changes nothing: it reports the same flags and gives no token
  // to send.
  GsspInitSecContextResult again = ctx.gsspInitSecContext("", {});
  EXPECT_EQ(again.status.Major, GSS_S_COMPLETE);
  EXPECT_EQ(again.uRetFlags, 176u);
  EXPECT_TRUE(again.abyOut.empty());
  // Forces a state in which a step can't be taken; the context must answer with an internal
  // failure. It comes at the end because the context is of no use afterwards.
  ctx.completionStatus = JWT_CTX_COMPUTE_KEY;
  EXPECT_EQ(ctx.gsspInitSecContext("", {}).status.Minor, JWT_ERR_INT_FAILURE);
  expectTokenAbsent(sJwt);
}

// On TLS the token travels inside the first token; the server verifies it and must confirm the
// bypass. Afterwards the context protects nothing.
TEST_F(JwtExchange, TlsBypassThroughTheFacade) {
  struct Case {
    const char* pcName;
    json options;
    bool bConfirmed;
  };
  // The first two rows confirm the bypass in different forms and must both complete. The third
  // leaves the confirmation out, and the client must then fail rather than go on without it.
  const Case aCases[] = {
      {"confirmed, big-endian word", {{"newcaps_form", "short"}}, true},
      {"confirmed, little-endian word", {{"newcaps_form", "le4"}}, true},
      {"not confirmed", {{"confirm", false}}, false},
  };
  int nRun = 0;
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    const std::string sId = "tls " + std::to_string(++nRun);
    const std::string sJwt = issuer().token({{"sub", "carol"}, {"run", sId}});
    m_logger.clear();
    auto pFacade = facadeFor(sJwt, true, true);
    newServer(sId, 0x15, c.options);
    GssCallResult first = pFacade->GssCall({});
    ASSERT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED);
    const json info = peer().call({{"op", "jwt_client_info"}, {"id", sId}, {"token", hex(first.abyOut)}});
    ASSERT_FALSE(info.contains("error")) << info.dump();
    // The claims are known after the first token already, because on this path the JWT travels in
    // it.
    EXPECT_EQ(info["claims"]["sub"], "carol");

    GssCallResult last = pFacade->GssCall(unhex(info["token"].get<std::string>()));
    // The client has nothing more to send in either outcome; the server's answer ends the
    // exchange.
    EXPECT_TRUE(last.abyOut.empty());
    // Error texts can reach a user, so they are collected and searched for the token together with
    // the log.
    std::string sErrors = last.status.Err.Text();
    if (c.bConfirmed) {
      EXPECT_EQ(last.status.Major, GSS_S_COMPLETE) << last.status.Err.String();
      EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG gsspInitSecContext peerCapabilities 15\n"));
    } else {
      EXPECT_EQ(last.status.Major, GSS_S_FAILURE);
      EXPECT_EQ(last.status.Minor, JWT_ERR_CIBYPASSFAIL);
      EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG JWT gsspInitSecContextTls Server does not support DHCIBYPASS!\n"));
    }
    // Message protection is refused in all three rows, confirmed or not. The one-byte input is
    // never judged as a message: the code says that protection isn't available, not that the token
    // is bad.
    GssWrapResult w = pFacade->GssWrap(1, 0, Bytes{1});
    EXPECT_EQ(w.status.Major, GSS_S_FAILURE);
    EXPECT_EQ(w.status.Minor, JWT_ERR_CONF_INTEG_NOT_AVAILABLE);
    EXPECT_EQ(pFacade->GssUnwrap(Bytes{1}).status.Minor, JWT_ERR_CONF_INTEG_NOT_AVAILABLE);
    sErrors += w.status.Err.Text();
    expectTokenAbsent(sJwt, sErrors);
  }

  // The flags of both steps name the bypass alone.
  auto pMi = jwtRecord();
  pMi->desiredServices |= QJGSS_C_CI_BYPASS_FLAG;
  jwtSecContext ctx(m_logger, pMi);
  ASSERT_EQ(ctx.gsspAcquireCred("JWT", GSS_C_INITIATE, "token=" + issuer().token({{"sub", "dan"}})).status.Major, 0u);
  newServer("tls flags", 0x15);
  GsspInitSecContextResult first = ctx.gsspInitSecContext("", {});
  EXPECT_EQ(first.uRetFlags, 0x80000000u);
  // Built from the record with the bypass flag, the same one the context holds, and not from a
  // fresh one.
  const Bytes abyTrailer = buildTrailer(*pMi, m_logger).abyTrailer;
  const json info = peer().call({{"op", "jwt_client_info"}, {"id", "tls flags"}, {"token", hex(first.abyOut) + hex(abyTrailer)}});
  GsspInitSecContextResult last = ctx.gsspInitSecContext("", unhex(info["token"].get<std::string>()));
  EXPECT_EQ(last.status.Major, GSS_S_COMPLETE);
  EXPECT_EQ(last.uRetFlags, 0x80000000u);
  EXPECT_TRUE(ctx.gsspIsEstablished());
  // The repeated call after completion reports the same single flag as the two steps before.
  EXPECT_EQ(ctx.gsspInitSecContext("", {}).uRetFlags, 0x80000000u);
}

// The bypass is decided at each logon from the socket the logon runs on: once a session moves to
// a plain socket, the JWT goes encrypted again, even when the plain server's offer claims the
// bypass, does not mention JWT, or the configuration answer carries no offers at all.
TEST_F(JwtExchange, BypassIsDecidedPerLogonFromTheSocket) {
  const std::string sJwt = issuer().token({{"sub", "erin"}});
  const Bytes abyJwt = bytesOf(sJwt);
  // One facade goes through all the logons, as a reconnecting session does. With a new one for
  // each row, a bypass left over from an earlier logon could not show.
  auto pFacade = newDezuvadSecurity(m_logger);
  // Set once and never repeated, so each later GssInit has to work with the token stored here.
  ASSERT_EQ(pFacade->GssSetUserMechInfo("JWT", "token=" + sJwt).Major, 0u);
  struct Logon {
    const char* pcName;
    bool bTls;
    bool bAnyOffer;
    bool bOfferJwt;
    bool bOfferBypass;
    bool bExpectBypass;
  };
  // Each logon on a plain socket comes right after one on TLS that used the bypass, so a stale
  // decision would put the JWT in the clear and fail the row. The three plain rows differ in what
  // the server offers: JWT with the bypass, another mechanism only, or nothing. The last row shows
  // that TLS alone isn't enough without the offer.
  const Logon aLogons[] = {
      {"TLS with the bypass", true, true, true, true, true},
      {"reconnect over plain TCP, offer claims the bypass", false, true, true, true, false},
      {"TLS with the bypass again", true, true, true, true, true},
      {"reconnect over plain TCP, no JWT offer", false, true, false, false, false},
      {"TLS with the bypass once more", true, true, true, true, true},
      {"reconnect over plain TCP, no offers at all", false, false, false, false, false},
      {"TLS without the bypass", true, true, true, false, false},
  };
  for (const Logon& l : aLogons) {
    SCOPED_TRACE(l.pcName);
    if (l.bAnyOffer) {
      // An offer of another mechanism, so that a row can have offers without naming JWT.
      ASSERT_EQ(pFacade->GssAppendCommonMechsList(test::authMechParcel(QJ2_MECH_OID), l.bTls).Major, 0u);
    }
    if (l.bOfferJwt) {
      ASSERT_EQ(pFacade->GssAppendCommonMechsList(test::authMechParcel(JWT_MECH_OID, l.bOfferBypass), l.bTls).Major, 0u);
    }
    ASSERT_EQ(pFacade->GssInit("dbhost", "", "", l.bTls).status.Major, 0u);
    // Only the first step is run, since it already shows which path was chosen; no peer session is
    // needed.
    GssCallResult first = pFacade->GssCall({});
    ASSERT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED);
    // Searches the raw token bytes; std::search returns the end when the JWT isn't inside.
    const bool bJwtInside = std::search(first.abyOut.begin(), first.abyOut.end(), abyJwt.begin(), abyJwt.end()) !=
                            first.abyOut.end();
    EXPECT_EQ(bJwtInside, l.bExpectBypass);
    // After the header element: the cipher suites (C1) of the Diffie-Hellman path, or the JWT (C2).
    const std::size_t uHeader = first.abyOut[1] >= 0x80 ? 2u + (first.abyOut[1] & 0x7F) : 2u;
    // Skips the header element by its own length byte. With an outer start of E0 5C, uHeader is 2
    // and the header holds 18 bytes, so index 22 is read; with E0 81 E2 and a header of 21 bytes,
    // it is 3 + 2 + 21 = 26.
    EXPECT_EQ(first.abyOut[uHeader + 2 + first.abyOut[uHeader + 1]], l.bExpectBypass ? 0xC2 : 0xC1);
    // The record must be put right in both directions, as the flag stays in the facade between
    // logons and the next context would read it there.
    EXPECT_EQ((pFacade->allMechs().at(std::string(JWT_MECH_OID))->desiredServices & QJGSS_C_CI_BYPASS_FLAG) != 0,
              l.bExpectBypass);
  }
  expectTokenAbsent(sJwt);
}

TEST(JwtMinorStatus, MapsTheSharedCodes) {
  struct Row {
    std::uint32_t uShared;
    std::uint32_t uJwt;
  };
  // Most shared codes turn into a JWT code. The disabled legacy QOP and the AES code have to come
  // back unchanged, so their own message isn't lost.
  const Row aRows[] = {
      {KVOR_S_COMPLETE, JWT_S_COMPLETE}, {KVOR_S_CONTINUE_NEEDED, JWT_S_CONTINUE_NEEDED},
      {KVOR_ERR_INT_FAILURE, JWT_ERR_INT_FAILURE}, {KVOR_ERR_ALG_NO_CONTEXT, JWT_ERR_NO_CONTEXT},
      {KVOR_ERR_LEGACY_QOP_DISABLED, KVOR_ERR_LEGACY_QOP_DISABLED}, {KVOR_ERR_INVALID_INPUT, JWT_ERR_INVALID_INPUT},
      {KVOR_ERR_CONF_INTEG_NOT_AVAILABLE, JWT_ERR_CONF_INTEG_NOT_AVAILABLE}, {KVOR_ERR_CIBYPASSFAIL, JWT_ERR_CIBYPASSFAIL},
      {ALG_ERR_AES_INVALID_QOP, ALG_ERR_AES_INVALID_QOP},
  };
  for (const Row& r : aRows) EXPECT_EQ(getJwtMinorStatus(r.uShared), r.uJwt) << r.uShared;
}

}  // namespace
}  // namespace kelvgss
