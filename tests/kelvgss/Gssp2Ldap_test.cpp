/*
 * Checks the LDAP logon mechanism, from the first offer through the server's keys and the client's
 * login token to the user properties that end the exchange. A scripted peer plays the server; the
 * test opens a session in it by id and carries each token across. Both the facade and a bare
 * ldapSecContext are driven, and further cases damage the key token or the property token to see
 * which check refuses it and what state the context keeps. The steps must come in this order,
 * because the context interprets its input by its completionStatus.
 */
#include "kelvgss/Gssp2Ldap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kelvgss/Dezuvad.h"
#include "kelvgss/GsspQop.h"
#include "kelvgss/QjgssStatus.h"
#include "tests/kelvgss/CryptoTestUtil.h"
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

std::shared_ptr<mechanismInfo> ldapRecord() {
  return makeMechanismInfoMap().at(std::string(LDAP_MECH_OID));
}

// Keeps the peer's column order in one place: mode, key bits, digest, level. The level is 0 unless
// given.
json qopSpec(std::uint32_t uMode, std::uint32_t uBits, std::uint32_t uDigest, std::uint32_t uLevel = 0) {
  return json::array({uMode, uBits, uDigest, uLevel});
}

// Two suites that differ in mode, key size and digest, so a message protected under the wrong one
// can't be read by accident. The second has level 1 and is used where the message header can name
// it.
const json kQops = json::array({qopSpec(QJGSS_MODE_AEADGCM, 256, QJGSS_ALG_NAME_SHA256),
                                qopSpec(QJGSS_MODE_CBC, 128, QJGSS_ALG_NAME_SHA1, 1)});

// A user-property token: the 16-byte header with the length of what follows, then the bytes.
Bytes propertyToken(const Bytes& abyRecords, std::int64_t nLengthDelta = 0) {
  // The delta changes only the length that the header declares, not the bytes that follow: an
  // 11-byte record with a delta of -1 is announced as 10. The sum is made in signed 64 bits so
  // that a negative delta works.
  const auto uLength = static_cast<std::uint32_t>(static_cast<std::int64_t>(abyRecords.size()) + nLengthDelta);
  // Byte 0 is the version and byte 1 the message type; the length stands in bytes 4 to 7, high
  // byte first, and doesn't count these 16 bytes.
  Bytes aby = {3, 9, 0, 0, static_cast<std::uint8_t>(uLength >> 24), static_cast<std::uint8_t>(uLength >> 16),
               static_cast<std::uint8_t>(uLength >> 8), static_cast<std::uint8_t>(uLength), 0, 0, 0, 0, 0, 0, 0, 0};
  aby.insert(aby.end(), abyRecords.begin(), abyRecords.end());
  return aby;
}

// One record: data id, frame length, name length, the name, then filler up to the frame.
Bytes propertyRecord(std::uint16_t uId, std::string_view sName, std::size_t uPadding, int nFrame = -1) {
  // The frame length counts the six bytes of the head, the name and the filler: "grp" with two
  // bytes of filler gives 11. A value of 0 or more in nFrame replaces it, which allows a record
  // that contradicts itself.
  const std::uint16_t uFrame = nFrame >= 0 ? static_cast<std::uint16_t>(nFrame)
                                           : static_cast<std::uint16_t>(6 + sName.size() + uPadding);
  Bytes aby = {static_cast<std::uint8_t>(uId >> 8), static_cast<std::uint8_t>(uId),
               static_cast<std::uint8_t>(uFrame >> 8), static_cast<std::uint8_t>(uFrame),
               static_cast<std::uint8_t>(sName.size() >> 8), static_cast<std::uint8_t>(sName.size())};
  aby.insert(aby.end(), sName.begin(), sName.end());
  // The filler isn't zero, so a parser that failed to skip it would read a wrong record head
  // instead of harmless zeros.
  aby.insert(aby.end(), uPadding, 0xA5);
  return aby;
}

// Shares one peer process among its tests, so the session ids must differ. The logger is new for
// each test.
class LdapExchange : public testing::Test {
 protected:
  static void SetUpTestSuite() { s_pPeer = new test::Qj2Peer("ldap_jwt_cli.py"); }
  static void TearDownTestSuite() {
    delete s_pPeer;
    s_pPeer = nullptr;
  }
  test::Qj2Peer& peer() { return *s_pPeer; }

  // A peer session and the server's answer to a fresh context's first token.
  Bytes serverKeys(ldapSecContext& ctx, const std::string& sId, std::uint32_t uCaps, const json& qops = kQops) {
    // The peer's message version has to match its capabilities: 3 with the unique IV, otherwise 1.
    // Takes a context that has not begun and leaves it waiting for the keys. The checks are EXPECT
    // because the function returns a value.
    EXPECT_FALSE(peer().call({{"op", "ldap_new"}, {"id", sId}, {"caps", uCaps}, {"qops", qops},
                              {"version", (uCaps & UNIQUEIVKEYEDMIC) ? 3 : 1}})
                     .contains("error"));
    EXPECT_EQ(ctx.gsspAcquireCred("LDAP", GSS_C_INITIATE, "\"alice@@secret\"").status.Major, 0u);
    GsspInitSecContextResult first = ctx.gsspInitSecContext("", {});
    EXPECT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED);
    return peer().bytes({{"op", "ldap_accept"}, {"id", sId}, {"token", hex(first.abyOut)}});
  }

  test::RecordingLogger m_logger{true, true};
  static test::Qj2Peer* s_pPeer;
};

test::Qj2Peer* LdapExchange::s_pPeer = nullptr;

// Sets out which usage and name pairs give a credential, then compares the first token with its
// full expected bytes.
TEST_F(LdapExchange, CredentialRulesAndTheFirstToken) {
  struct Case {
    int nUsage;
    const char* pcName;
    std::uint32_t uMajor;
    std::uint32_t uMinor;
  };
  // The usage is checked as well as the name: 3 and -1 are refused even with a good name.
  // Initiating, alone or in GSS_C_BOTH, needs a name; accepting doesn't.
  const Case aCases[] = {
      {3, "u@@p", GSS_S_FAILURE, LDAPV3_ERR_INVALID_INPUT},
      {-1, "u@@p", GSS_S_FAILURE, LDAPV3_ERR_INVALID_INPUT},
      {GSS_C_INITIATE, "", GSS_S_FAILURE, LDAPV3_ERR_NO_NAME},
      {GSS_C_BOTH, "", GSS_S_FAILURE, LDAPV3_ERR_NO_NAME},
      {GSS_C_ACCEPT, "", GSS_S_COMPLETE, 0},
      {GSS_C_INITIATE, "u@@p", GSS_S_COMPLETE, 0},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(testing::Message() << c.nUsage << " [" << c.pcName << "]");
    ldapSecContext ctx(m_logger, ldapRecord());
    GsspAcquireCredResult cred = ctx.gsspAcquireCred("LDAP", c.nUsage, c.pcName);
    EXPECT_EQ(cred.status.Major, c.uMajor);
    EXPECT_EQ(cred.status.Minor, c.uMinor);
    // A refusal of any kind gives 0 here, unlike the JWT context, which keeps 0xFFFFFFFF when only
    // the name is wrong.
    EXPECT_EQ(cred.uTimeRec, c.uMajor == 0 ? 0xFFFFFFFFu : 0u);
    GsspInitSecContextResult first = ctx.gsspInitSecContext("", {});
    // Asks for the empty name and not for the failed status, because GSS_C_ACCEPT succeeds without
    // a name and its first step must be refused all the same.
    if (*c.pcName == '\0') {
      // No credential: every step is refused.
      EXPECT_EQ(first.status.Major, GSS_S_FAILURE);
      EXPECT_EQ(first.status.Minor, LDAPV3_ERR_DEFECTIVE_CREDENTIAL);
      EXPECT_EQ(first.uRetFlags, 0u);
      EXPECT_TRUE(first.abyOut.empty());
      continue;
    }
    // Leaves out the rows with a bad usage but a good name; what their first step does is not
    // pinned here.
    if (c.uMajor != 0) continue;
    EXPECT_THAT(ctx.String(), testing::MatchesRegex("ldapSecContext: 0x[0-9a-f]+"));
    EXPECT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(first.status.Minor, LDAPV3_S_COMPLETE);
    EXPECT_EQ(first.uRetFlags, 0x3Eu);
    EXPECT_EQ(first.uTimeRec, 0xFFFFFFFFu);
    EXPECT_TRUE(first.bNeedTrailer);
    // Header (length 64 + 70, capabilities 0x1D), init message (version 20.0.0.0, cipher-suites
    // length 70), then the 70-byte offer.
    const Bytes abyExpected = unhex(
        "01 01 01 00 00 00 00 86 00 00 00 1D 00 00 00 00"
        "14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 46" +
        std::string(80, '0') +
        "E1 44 E2 2A D0 01 02 D3 01 01 D3 01 03 D3 01 04 D3 01 02 D3 01 05 D3 01 07 D3 01 08 D3 01 09"
        " D4 01 04 D5 02 00 80 D5 02 00 C0 D5 02 01 00 E2 03 D1 01 04 E2 03 D1 01 06 E2 03 D1 01 07"
        " E2 07 D2 01 05 D6 02 08 00");
    // 16 bytes of header, 64 of init message and 70 of offer. The eighty zero digits in the
    // literal are the last 40 bytes of the init message.
    ASSERT_EQ(abyExpected.size(), 150u);
    EXPECT_EQ(hex(first.abyOut), hex(abyExpected));
    EXPECT_EQ(ctx.completionStatus, LDAP_CTX_SEND_KEYS);
    EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG gsspInitSecContext Initial token:\n00000000  01 01 01 00"));
  }
}

// The whole logon as the facade runs it: the factory makes the context, the first token carries
// the trailer, the server unwraps the login token into the quoted user and password, and the
// session's messages are protected in both directions. No credential shows in any line.
TEST_F(LdapExchange, LogsOnThroughTheFacade) {
  // The user and password as the logon controller hands them on: quoted, inner quotes doubled.
  const std::string sPassword = "Pa55@w0rd/\"\"Dir";
  struct Case {
    const char* pcName;
    std::uint32_t uCaps;
    bool bDeleg;
    const char* pcLogData;
    const char* pcHeaderStart;
    const char* pcPrincipal;
  };
  // In the expected principal the user and password are joined by @@ inside one pair of quotes. An
  // @ or a slash that belongs to the password gets a backslash, so it can't be taken for the
  // separator; doubled quotes stay doubled. Logon data follows after a space, outside the quotes.
  // The header starts with version 3 and type 5 when the server has the unique IV, and with
  // version 1 and type 2 when it has not.
  const Case aCases[] = {
      {"unique IV", 0x1D, false, "", "03050200", "\"alice@@Pa55\\@w0rd\\/\"\"Dir\""},
      {"no unique IV", 0x1C, false, "", "01020200", "\"alice@@Pa55\\@w0rd\\/\"\"Dir\""},
      {"delegation and logon data", 0x1D, true, "profile=night", "03050200",
       "\"alice@@Pa55\\@w0rd\\/\"\"Dir\" profile=night"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    const std::string sId = std::string("facade ") + c.pcName;
    m_logger.clear();
    auto pFacade = newDezuvadSecurity(m_logger);
    // Changes the record held by this facade, before GssInit, so that the login token made later
    // carries the delegation flag.
    pFacade->allMechs().at(std::string(LDAP_MECH_OID))->mechProperties.DelegateCredentials = c.bDeleg;
    ASSERT_EQ(pFacade->GssAppendCommonMechsList(test::authMechParcel(LDAP_MECH_OID), false).Major, 0u);
    ASSERT_EQ(pFacade->GssSetUserMechInfo("LDAP", c.pcLogData).Major, 0u);
    GssInitResult init = pFacade->GssInit("dbhost", "\"alice\"", "\"" + sPassword + "\"", false);
    ASSERT_EQ(init.status.Major, 0u) << init.status.Err.String();
    EXPECT_TRUE(pFacade->GssGenCredFromLogon());

    ASSERT_FALSE(peer().call({{"op", "ldap_new"}, {"id", sId}, {"caps", c.uCaps}, {"qops", kQops},
                              {"version", (c.uCaps & UNIQUEIVKEYEDMIC) ? 3 : 1}})
                     .contains("error"));
    GssCallResult first = pFacade->GssCall({});
    ASSERT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED);
    const TrailerResult trailer = buildTrailer(*ldapRecord(), m_logger);
    // 80 is the 16-byte header plus the 64-byte init message. What follows the offer must be
    // exactly the trailer, which is built again here from a fresh record.
    const std::size_t uToken = 80 + composeCipherSuites().size();
    ASSERT_EQ(first.abyOut.size(), uToken + trailer.abyTrailer.size());
    EXPECT_EQ(Bytes(first.abyOut.begin() + static_cast<std::ptrdiff_t>(uToken), first.abyOut.end()), trailer.abyTrailer);
    const Bytes abyKeys = peer().bytes({{"op", "ldap_accept"}, {"id", sId}, {"token", hex(first.abyOut)}});

    GssCallResult login = pFacade->GssCall(abyKeys);
    // Unlike the JWT logon, this one isn't over when the client has sent its credential: it still
    // waits for the server's property token.
    ASSERT_EQ(login.status.Major, GSS_S_CONTINUE_NEEDED) << login.status.Err.String();
    EXPECT_EQ(hex(std::span(login.abyOut).first(4)), c.pcHeaderStart);
    // The delegation flag sits in the header's fifth 4-byte word position, at byte 12; the peer
    // reads the same value back as "flags" below.
    EXPECT_EQ(login.abyOut[12], c.bDeleg ? 0x10 : 0x00);
    const json got = peer().call({{"op", "ldap_login"}, {"id", sId}, {"token", hex(login.abyOut)}});
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["principal"], c.pcPrincipal);
    EXPECT_EQ(got["flags"], c.bDeleg ? 0x10 : 0);

    // Each record is given as id, name and number of filler bytes; the second has two, so the
    // padding is exercised through the facade as well.
    const Bytes abyProps = peer().bytes({{"op", "ldap_props"}, {"id", sId},
                                         {"records", json::array({json::array({1, "alice", 0}),
                                                                  json::array({7, "DBA_ROLE", 2})})}});
    GssCallResult done = pFacade->GssCall(abyProps);
    EXPECT_EQ(done.status.Major, GSS_S_COMPLETE) << done.status.Err.String();
    EXPECT_TRUE(done.abyOut.empty());

    // Protected messages both ways, under the second QOP too where the header can name it.
    const bool bV3 = (c.uCaps & UNIQUEIVKEYEDMIC) != 0;
    for (std::uint32_t uQop : {0u, 1u}) {
      // A version 1 header has no place for the QOP number, so the receiver could not tell that
      // suite 1 was used.
      if (uQop == 1 && !bV3) continue;
      // The fill byte depends on the QOP, 0x30 or 0x31, so a result left from the first round
      // can't pass for the second.
      const Bytes abyBody(300, static_cast<std::uint8_t>(0x30 + uQop));
      GssWrapResult w = pFacade->GssWrap(1, uQop, abyBody);
      ASSERT_EQ(w.status.Major, 0u) << w.status.Err.String();
      EXPECT_EQ(w.status.Minor, LDAPV3_S_COMPLETE);
      const json unwrapped = peer().call({{"op", "unwrap"}, {"id", sId}, {"token", hex(w.abyOut)}});
      ASSERT_FALSE(unwrapped.contains("error")) << unwrapped.dump();
      EXPECT_EQ(unwrapped["data"], hex(abyBody));
      const Bytes abyToken = peer().bytes({{"op", "wrap"}, {"id", sId}, {"data", hex(abyBody)}, {"conf", true}, {"qop", uQop}});
      GssUnwrapResult u = pFacade->GssUnwrap(abyToken);
      if (bV3) {
        ASSERT_EQ(u.status.Major, 0u) << u.status.Err.String();
        EXPECT_EQ(u.abyOut, abyBody);
        EXPECT_EQ(u.uQopState, uQop);
      } else {
        // A V1 header carries no QOP number and no sequence number; the client accepts V3 only.
        EXPECT_EQ(u.status.Minor, LDAPV3_ERR_INVALID_TOKEN);
      }
    }
    // Ends the session before the log is read, so that the lines written while closing are
    // searched too.
    EXPECT_EQ(pFacade->GssTerm().Major, 0u);

    const std::string sLog = m_logger.all();
    EXPECT_THAT(sLog, HasSubstr("DEBUG gsspInitSecContext send keys output token:\n"));
    test::expectSecretAbsent(sLog, sPassword, "the password");
    // The login token contains the escaped form, which a search for the plain password would miss.
    test::expectSecretAbsent(sLog, "Pa55\\@w0rd\\/", "the escaped password");
  }
}

// Follows one exchange on a bare context and checks what the facade doesn't show: flags that grow
// with each step, the sequence numbers, the layout of the login token and the parsed records.
TEST_F(LdapExchange, FlagsStateAndPropertiesOfADirectExchange) {
  ldapSecContext ctx(m_logger, ldapRecord());
  const Bytes abyKeys = serverKeys(ctx, "direct", 0x1D);
  // Before the server's keys have been processed nothing can be protected, and the context has to
  // say so rather than wrap.
  EXPECT_EQ(ctx.gsspWrap(1, 0, Bytes{1}).status.Minor, LDAPV3_ERR_CONTEXT_NOT_READY);
  GsspInitSecContextResult login = ctx.gsspInitSecContext("", abyKeys);
  ASSERT_EQ(login.status.Major, GSS_S_CONTINUE_NEEDED) << login.status.Err.String();
  EXPECT_EQ(login.status.Minor, LDAPV3_S_COMPLETE);
  // The flags only gain bits: 0x3E after the first token, 0xBE with 0x80 added now, and 0x1BE with
  // 0x100 added once the properties are in.
  EXPECT_EQ(login.uRetFlags, 0xBEu);
  EXPECT_FALSE(login.bNeedTrailer);
  EXPECT_EQ(ctx.peerCapabilities, 0x1Du);
  EXPECT_EQ(ctx.cI.mySeqNum, 2u);  // the login token took the first number
  EXPECT_EQ(ctx.cI.peerSeqNum, 1u);
  EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG gsspInitSecContext peerCapabilities 1d\n"));
  // Init message: the public value's and the login token's lengths beside the version bytes.
  const Bytes abyInit(login.abyOut.begin() + 16, login.abyOut.begin() + 80);
  // Puts the big-endian length at offset 24 together. The first byte is widened to 32 unsigned
  // bits before the shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
  const std::uint32_t uLoginLength = (std::uint32_t{abyInit[24]} << 24) | (abyInit[25] << 16) | (abyInit[26] << 8) | abyInit[27];
  // Bytes 12 to 15 hold 0x100, the 256 bytes of the public value. The login token's length isn't
  // known beforehand, so it is copied from the message here and proved by the size check that
  // follows.
  EXPECT_EQ(hex(abyInit), "14000000" "00000000" "00000000" "00000100" "00000000" "00000000" +
                              hex(std::span(abyInit).subspan(24, 4)) + std::string(72, '0'));
  EXPECT_EQ(login.abyOut.size(), 80u + 256u + uLoginLength);
  const std::uint32_t uMsgLength = (std::uint32_t{login.abyOut[4]} << 24) | (login.abyOut[5] << 16) |
                                   (login.abyOut[6] << 8) | login.abyOut[7];
  // The header's length leaves out its own 16 bytes, so it is 16 less than the size of the token.
  EXPECT_EQ(uMsgLength, 64u + 256u + uLoginLength);
  ASSERT_FALSE(peer().call({{"op", "ldap_login"}, {"id", "direct"}, {"token", hex(login.abyOut)}}).contains("error"));

  // Two padding bytes after the second record are skipped before the third.
  const Bytes abyProps = peer().bytes({{"op", "ldap_props"}, {"id", "direct"},
                                       {"records", json::array({json::array({1, "alice", 0}), json::array({2, "grp", 2}),
                                                                json::array({3, "", 5})})}});
  GsspInitSecContextResult done = ctx.gsspInitSecContext("", abyProps);
  EXPECT_EQ(done.status.Major, GSS_S_COMPLETE);
  EXPECT_EQ(done.status.Minor, LDAPV3_S_COMPLETE);
  EXPECT_EQ(done.uRetFlags, 0x1BEu);
  EXPECT_TRUE(ctx.gsspIsEstablished());
  // Must stop the test on a wrong count, because the records are indexed below.
  ASSERT_EQ(ctx.userProperties.size(), 3u);
  const ldapProperty& grp = ctx.userProperties[1];
  EXPECT_EQ(grp.dataId, 2);
  // 6 bytes of head, 3 of name and 2 of filler.
  EXPECT_EQ(grp.frameLength, 11);
  EXPECT_EQ(grp.userNameLength, 3);
  EXPECT_EQ(grp.userName, "grp");
  EXPECT_EQ(ctx.userProperties[0].userName, "alice");
  // Also 11, but made of 6 bytes of head and 5 of filler: a record without a name is valid.
  EXPECT_EQ(ctx.userProperties[2].frameLength, 11);
  EXPECT_EQ(ctx.userProperties[2].userName, "");

  GsspInitSecContextResult again = ctx.gsspInitSecContext("", {});
  EXPECT_EQ(again.status.Major, GSS_S_COMPLETE);
  EXPECT_EQ(again.uRetFlags, 0x1BEu);
  EXPECT_TRUE(again.abyOut.empty());
  // No step can be taken from this state, so the call has to fail. Deleting the context and
  // releasing the credential must still succeed afterwards.
  ctx.completionStatus = LDAP_CTX_COMPUTE_KEY;
  GsspInitSecContextResult bad = ctx.gsspInitSecContext("", {});
  EXPECT_EQ(bad.status.Major, GSS_S_FAILURE);
  EXPECT_EQ(bad.status.Minor, LDAPV3_ERR_BAD_CONTEXT_STATE);
  EXPECT_EQ(ctx.gsspDeleteContext().Major, 0u);
  EXPECT_EQ(ctx.gsspReleaseCred().Major, 0u);
}

// Damages a good key token in one way per row and checks by the logged line which test refused it,
// since most rows end in the same minor code.
TEST_F(LdapExchange, RefusesBadKeyTokens) {
  enum Change { None, Empty, Version2, Type1, CutTo80, CutTo100, CutLast };
  struct Case {
    const char* pcName;
    std::uint32_t uCaps;
    json qops;
    Change change;
    std::uint32_t uMinor;
    const char* pcLine;
  };
  // The capability values each lack one bit of 0x1D: 0x15 lacks 0x08, the short exchange, and 0x19
  // lacks 0x04, the enhanced QOPs. The cuts are chosen to show the order of the checks. At 80
  // bytes only header and init message remain, yet the complaint is about the exchange, not the
  // keys. At 100 bytes the keys are broken and that is reported before the legacy QOPs. Losing
  // just the last byte harms the QOPs at the end and leaves the keys readable.
  const Case aCases[] = {
      {"empty", 0x1D, kQops, Empty, LDAPV3_ERR_INVALID_ARGUMENT, "Bad input data!"},
      {"version 2", 0x1D, kQops, Version2, LDAPV3_ERR_INVALID_ARGUMENT, "Unable to retrieve header!"},
      {"message type 1", 0x1D, kQops, Type1, LDAPV3_ERR_INVALID_ARGUMENT, "Unable to retrieve header!"},
      {"short header", 0x1D, kQops, CutLast, LDAPV3_ERR_INVALID_ARGUMENT, "Unable to retrieve QOPs!"},
      // Without the short exchange the token is refused before its keys are looked at.
      {"six-token server", 0x15, kQops, CutTo80, LDAPV3_ERR_INVALID_ARGUMENT, "does not support 6 token exchange!"},
      // Without enhanced QOPs the keys are read first.
      {"legacy QOPs, keys cut", 0x19, kQops, CutTo100, LDAPV3_ERR_INVALID_ARGUMENT,
       "Unable to retrieve P, G, and Server public key!"},
      {"legacy QOPs", 0x19, kQops, None, LDAPV3_ERR_INVALID_ARGUMENT, "legacy Qops are not supported!"},
      {"no QOPs selected", 0x1D, json::array(), None, LDAPV3_ERR_INVALID_NO_QOPS, "kvorIntSetAlgCtx failed!"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    ldapSecContext ctx(m_logger, ldapRecord());
    Bytes abyKeys = serverKeys(ctx, std::string("refuse ") + c.pcName, c.uCaps, c.qops);
    // Makes sure that the resize calls below shorten the token; on a shorter one they would append
    // zeros.
    ASSERT_GT(abyKeys.size(), 100u);
    switch (c.change) {
      case None: break;
      case Empty: abyKeys.clear(); break;
      case Version2: abyKeys[0] = 2; break;
      case Type1: abyKeys[1] = 1; break;
      case CutTo80: abyKeys.resize(80); break;
      case CutTo100: abyKeys.resize(100); break;
      case CutLast: abyKeys.pop_back(); break;
    }
    // Drops the lines of the first step, so that the line found below was written by the refused
    // one.
    m_logger.clear();
    GsspInitSecContextResult step = ctx.gsspInitSecContext("", abyKeys);
    EXPECT_EQ(step.status.Major, GSS_S_FAILURE);
    EXPECT_EQ(step.status.Minor, c.uMinor);
    EXPECT_EQ(step.uRetFlags, 0u);
    EXPECT_EQ(step.uTimeRec, 0u);
    EXPECT_TRUE(step.abyOut.empty());
    // A refused key token leaves the context waiting for keys, with no protection switched on.
    EXPECT_EQ(ctx.completionStatus, LDAP_CTX_SEND_KEYS);
    EXPECT_FALSE(ctx.cI.protReady);
    EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG gsspInitSecContext " + std::string(c.pcLine) + "\n"));
  }
}

// Tries the property parser on tokens built by hand, from no token at all to records whose lengths
// contradict each other.
TEST_F(LdapExchange, RefusesBadPropertyTokens) {
  const Bytes abyGood = propertyRecord(1, "alice", 0);
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A frame length of 4 is less than the 6 bytes of the head, so the padding comes out as 4 - 6,
  // which is 65534 in 16 bits.
  Bytes abyHugeFrame = propertyRecord(4, "", 0, 4);
  struct Case {
    const char* pcName;
    Bytes abyToken;
    std::uint32_t uMajor;
    std::uint32_t uMinor;
    std::size_t uProps;  // records kept
    const char* pcLine;
  };
  // Records read before the fault are kept, so the rows that begin with the good record expect 1
  // even though the step fails. In "head cut" three of the six head bytes are there; in "name cut"
  // the head promises 14 characters and two follow. Faults found while decoding records carry a
  // minor code of 0, those in the token's header or length carry LDAPV3_ERR_INVALID_ARGUMENT.
  const Case aCases[] = {
      {"empty token", {}, GSS_S_FAILURE, LDAPV3_ERR_INVALID_ARGUMENT, 0, "gsspInitSecContext Bad input data!"},
      {"header cut", Bytes(10, 0), GSS_S_FAILURE, LDAPV3_ERR_INVALID_ARGUMENT, 0,
       "gsspInitSecContext Unable to read token header! unexpected EOF"},
      {"empty property list", propertyToken({}), GSS_S_FAILURE, 0, 0, "ldapIntNormalizeProps: empty aby provided"},
      {"length one short", propertyToken(abyGood, -1), GSS_S_FAILURE, LDAPV3_ERR_INVALID_ARGUMENT, 0,
       "gsspInitSecContext invalid user properties length!"},
      {"head cut", propertyToken(cat(abyGood, Bytes{0, 2, 0})), GSS_S_FAILURE, 0, 1,
       "Error with reading header of ldap property: "},
      {"name cut", propertyToken(cat(abyGood, Bytes{0, 2, 0, 20, 0, 14, 'b', 'o'})), GSS_S_FAILURE, 0, 1,
       "Error with reading userName of ldap property: "},
      // A frame shorter than its head asks for 65534 bytes of padding in 16-bit arithmetic.
      {"frame below its head", propertyToken(cat(abyGood, abyHugeFrame)), GSS_S_FAILURE, 0, 1,
       "Error with processing padding of ldap property: "},
      {"frame below its head, padding there", propertyToken(cat(abyHugeFrame, Bytes(65534, 0))), GSS_S_COMPLETE,
       LDAPV3_S_COMPLETE, 1, ""},
      {"records", propertyToken(cat(abyGood, propertyRecord(2, "grp", 2))), GSS_S_COMPLETE, LDAPV3_S_COMPLETE, 2, ""},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    ldapSecContext ctx(m_logger, ldapRecord());
    // Puts the context straight into the state that waits for properties, so no peer is needed.
    // The principal name has to be set as well, because a context without a credential refuses
    // each step before it looks at the token.
    ctx.ldapCred.principalName = "u@@p";
    ctx.completionStatus = LDAP_CTX_USER_PROPERTIES;
    m_logger.clear();
    GsspInitSecContextResult step = ctx.gsspInitSecContext("", c.abyToken);
    EXPECT_EQ(step.status.Major, c.uMajor);
    EXPECT_EQ(step.status.Minor, c.uMinor);
    EXPECT_EQ(ctx.userProperties.size(), c.uProps);
    EXPECT_EQ(ctx.gsspIsEstablished(), c.uMajor == GSS_S_COMPLETE);
    // trans becomes true only together with the established state; a failed step leaves both
    // unset.
    EXPECT_EQ(ctx.trans, c.uMajor == GSS_S_COMPLETE);
    if (c.uMajor == GSS_S_COMPLETE) continue;
    EXPECT_EQ(ctx.completionStatus, LDAP_CTX_USER_PROPERTIES);
    EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG " + std::string(c.pcLine)));
    if (c.uMinor == 0) {
      // The decoding error travels as the cause.
      EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG gsspInitSecContext Unable to retrieve user properties!\n"));
      // With a minor code of 0 the status itself doesn't say what went wrong, so the reason must
      // be found in the chained cause.
      EXPECT_THAT(step.status.Err.Text(), HasSubstr("\nCaused by "));
    }
  }
}

TEST(LdapMinorStatus, MapsTheSharedCodes) {
  struct Row {
    std::uint32_t uShared;
    std::uint32_t uLdap;
  };
  // Some distinctions are lost on purpose of the mapping: both success codes give
  // LDAPV3_S_COMPLETE, which is why the steps above report that minor code beside
  // GSS_S_CONTINUE_NEEDED, and an internal failure and a missing algorithm context both give
  // LDAPV3_ERR_LDAP. The last three codes pass through unchanged; two of them, unlike here, have a
  // JWT code of their own.
  const Row aRows[] = {
      {KVOR_S_COMPLETE, LDAPV3_S_COMPLETE}, {KVOR_S_CONTINUE_NEEDED, LDAPV3_S_COMPLETE},
      {KVOR_ERR_INT_FAILURE, LDAPV3_ERR_LDAP}, {KVOR_ERR_ALG_NO_CONTEXT, LDAPV3_ERR_LDAP},
      {KVOR_ERR_LEGACY_QOP_DISABLED, LDAPV3_ERR_LEGACY_QOP_DISABLED}, {KVOR_ERR_INVALID_INPUT, LDAPV3_ERR_INVALID_INPUT},
      {KVOR_ERR_CONF_INTEG_NOT_AVAILABLE, KVOR_ERR_CONF_INTEG_NOT_AVAILABLE},
      {KVOR_ERR_CIBYPASSFAIL, KVOR_ERR_CIBYPASSFAIL}, {ALG_ERR_AES_INVALID_QOP, ALG_ERR_AES_INVALID_QOP},
  };
  for (const Row& r : aRows) EXPECT_EQ(getLdapMinorStatus(r.uShared), r.uLdap) << r.uShared;
}

}  // namespace
}  // namespace kelvgss
