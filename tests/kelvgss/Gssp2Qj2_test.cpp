/*
 * Drives the client side of the QJ2 security context against a separate test peer, checking exact
 * handshake bytes, the codes of failing steps, and wrapped data in both directions. The helper
 * start hands the client's first token to the peer and keeps the reply in m_abyAccept; the next
 * gsspInitSecContext call turns that reply into a keys token, which the peer takes before wrapped
 * data is exchanged. One peer object serves the whole suite and tells sessions apart by id, so the
 * tests use distinct ids. Later tests vary token format, order and content while watching the
 * counters mySeqNum and peerSeqNum.
 */
#include "kelvgss/Gssp2Qj2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kelvgss/GsspQop.h"
#include "kelvgss/KvorCrypto.h"
#include "kelvgss/QjgssStatus.h"
#include "tests/kelvgss/CryptoTestUtil.h"
#include "tests/kelvgss/Qj2Peer.h"
#include "tests/kelvgss/RecordingLogger.h"

namespace kelvgss {
namespace {

using nlohmann::json;
using test::Bytes;
using test::hex;
using test::unhex;

constexpr std::uint32_t kServerCaps = UNIQUEIVKEYEDMIC | ENHANCEDQOP | ASN1WRAPTOKEN;

// Looks the mechanism up by name and returns shared ownership, so the record outlives the map it
// was found in. The result is null if no entry matches, and the callers use it without checking.
std::shared_ptr<mechanismInfo> qj2Record() {
  for (auto& [sOid, pMi] : makeMechanismInfoMap()) {
    if (pMi->mechName == MECH_NAME_QJ2) return pMi;
  }
  return nullptr;
}

// QOPs as the peer selects them: mode, key bits, digest, level.
json qopSpec(std::uint32_t uMode, std::uint32_t uBits, std::uint32_t uDigest, std::uint32_t uLevel = 0) {
  // The position of a spec in the list given to the peer is the QOP number later passed to
  // gsspWrap and peerWrap: the first spec is 0, the second is 1.
  return json::array({uMode, uBits, uDigest, uLevel});
}

// Contexts and the logger are fresh for each test, but the peer is static and keeps its sessions
// from one test to the next. A new test should therefore choose session ids that no other test
// uses.
class Qj2Exchange : public testing::Test {
 protected:
  static void SetUpTestSuite() { s_pPeer = new test::Qj2Peer(); }
  static void TearDownTestSuite() {
    delete s_pPeer;
    s_pPeer = nullptr;
  }

  test::Qj2Peer& peer() { return *s_pPeer; }

  // A peer session and a fresh client context; the client's first token is answered by the peer.
  // peerOptions: further settings of the peer session.
  std::unique_ptr<qj2SecContext> start(const std::string& sId, std::uint32_t uCaps, const json& qops,
                                       bool bVerify = false, bool bWrongVerify = false,
                                       const json& peerOptions = json::object()) {
    // The peer's header version follows from the capabilities: with UNIQUEIVKEYEDMIC the session
    // uses version 3, without it version 1. The two settings must agree, so they are derived from
    // one argument here.
    json request = {{"op", "new"}, {"id", sId}, {"caps", uCaps}, {"qops", qops},
                    {"verify", bVerify}, {"wrong_verify", bWrongVerify},
                    {"version", (uCaps & UNIQUEIVKEYEDMIC) ? 3 : 1}};
    // Merged last, so a key in peerOptions replaces a default of the same name as well as adding
    // new ones.
    request.update(peerOptions);
    // EXPECT is used because the fatal ASSERT macros need a function that returns void. After a
    // failure here the helper goes on, and later checks may fail as a consequence.
    EXPECT_FALSE(peer().call(request).contains("error"));
    auto pCtx = std::make_unique<qj2SecContext>(m_logger, qj2Record());
    // An empty input token on a fresh context begins the exchange.
    GsspInitSecContextResult first = pCtx->gsspInitSecContext("", {});
    EXPECT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED);
    // The trailer is built separately from the context's token, so it is appended here before the
    // whole is sent to the peer as a single message.
    Bytes abyFirst = first.abyOut;
    const TrailerResult trailer = buildTrailer(pCtx->gsspGetMechInfo(), m_logger);
    abyFirst.insert(abyFirst.end(), trailer.abyTrailer.begin(), trailer.abyTrailer.end());
    m_abyAccept = peer().bytes({{"op", "accept"}, {"id", sId}, {"token", hex(abyFirst)}});
    return pCtx;
  }

  // The whole exchange; the client must come out established.
  std::unique_ptr<qj2SecContext> establish(const std::string& sId, std::uint32_t uCaps, const json& qops,
                                           const json& peerOptions = json::object()) {
    // Verification is left off, so the client completes on its second call and needs no answer to
    // its keys token.
    auto pCtx = start(sId, uCaps, qops, false, false, peerOptions);
    // Uses the reply that start just stored. Another start in between would overwrite m_abyAccept
    // with a different session's reply.
    GsspInitSecContextResult keys = pCtx->gsspInitSecContext("", m_abyAccept);
    EXPECT_EQ(keys.status.Major, GSS_S_COMPLETE) << keys.status.Err.String();
    // The peer needs this token to finish its own side before it can wrap or unwrap for the
    // session. Its reply is ignored, because without verification it is empty.
    peer().bytes({{"op", "keys"}, {"id", sId}, {"token", hex(keys.abyOut)}});
    EXPECT_TRUE(pCtx->gsspIsEstablished());
    return pCtx;
  }

  // Each call uses up the peer's next sequence number for the session, starting at 1, so the order
  // of calls fixes the order in which the client expects the tokens.
  Bytes peerWrap(const std::string& sId, const Bytes& abyBody, bool bConf, std::uint32_t uQop) {
    return peer().bytes({{"op", "wrap"}, {"id", sId}, {"data", hex(abyBody)}, {"conf", bConf}, {"qop", uQop}});
  }

  test::RecordingLogger m_logger{true, false};
  // Reply to the latest start call only; one value is shared by all contexts in a test.
  Bytes m_abyAccept;
  static test::Qj2Peer* s_pPeer;
};

test::Qj2Peer* Qj2Exchange::s_pPeer = nullptr;

// Compares the opening token byte for byte, first with the normal offer and then with bypass
// requested. Any change to the offered algorithms, their order or the length fields shows up here.
TEST_F(Qj2Exchange, FirstTokensAreByteExact) {
  auto pCtx = std::make_unique<qj2SecContext>(m_logger, qj2Record());
  EXPECT_THAT(pCtx->String(), testing::MatchesRegex("qj2SecContext:0x[0-9a-f]+"));
  GsspInitSecContextResult first = pCtx->gsspInitSecContext("", {});
  EXPECT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(first.status.Minor, QJ2_S_CONTINUE_NEEDED);
  EXPECT_EQ(first.uRetFlags, 0x30u);
  EXPECT_EQ(first.uTimeRec, 0xFFFFFFFFu);
  EXPECT_TRUE(first.bNeedTrailer);
  // Header (length 64 + 70, capabilities 0x15), init message (version 20.0.0.0, cipher-suites
  // length 70), then the 70-byte offer.
  const Bytes abyExpected = unhex(
      "01 01 01 00 00 00 00 86 00 00 00 15 00 00 00 00"
      "14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 46" +
      std::string(80, '0') +
      "E1 44 E2 2A D0 01 02 D3 01 01 D3 01 03 D3 01 04 D3 01 02 D3 01 05 D3 01 07 D3 01 08 D3 01 09"
      " D4 01 04 D5 02 00 80 D5 02 00 C0 D5 02 01 00 E2 03 D1 01 04 E2 03 D1 01 06 E2 03 D1 01 07"
      " E2 07 D2 01 05 D6 02 08 00");
  // The total is a 16-byte header, a 64-byte init message and the 70-byte offer. The header's
  // length field counts what follows it: 64 + 70 = 134, or 0x86.
  ASSERT_EQ(abyExpected.size(), 150u);
  EXPECT_EQ(hex(first.abyOut), hex(abyExpected));
  EXPECT_THAT(m_logger.all(), testing::HasSubstr("DEBUG gsspInitSecContext Initial token:\n"));

  // A second record is fetched because the flag is set on the record itself, which the context
  // above shares if the same pointer is used.
  auto pMi = qj2Record();
  pMi->desiredServices |= QJGSS_C_CI_BYPASS_FLAG;
  qj2SecContext bypass(m_logger, pMi);
  GsspInitSecContextResult tls = bypass.gsspInitSecContext("", {});
  EXPECT_EQ(tls.status.Major, GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(tls.uRetFlags, 0x80000000u);
  EXPECT_TRUE(tls.bNeedTrailer);
  // With bypass there is no cipher offer: the header's length is 0x40, covering just the 64-byte
  // init message, and the capabilities field is 0x80000000. The token is 16 + 64 = 80 bytes.
  EXPECT_EQ(hex(tls.abyOut), "01010100000000408000000000000000" "14000000" + std::string(120, '0'));
  EXPECT_TRUE(bypass.bCIBypass);
}

// Bypass separates being established from being able to protect data: the context completes on its
// second call, yet protReady stays false, so both wrap and unwrap are refused.
TEST_F(Qj2Exchange, BypassCompletesWithoutKeysAndRefusesProtection) {
  auto pMi = qj2Record();
  pMi->desiredServices |= QJGSS_C_CI_BYPASS_FLAG;
  qj2SecContext ctx(m_logger, pMi);
  ASSERT_FALSE(peer().call({{"op", "new"}, {"id", "bypass"}, {"caps", kServerCaps}, {"qops", json::array()}}).contains("error"));
  // The first token goes to the peer without a trailer here, unlike in start.
  const Bytes abyAccept = peer().bytes({{"op", "accept"}, {"id", "bypass"}, {"token", hex(ctx.gsspInitSecContext("", {}).abyOut)}});
  GsspInitSecContextResult done = ctx.gsspInitSecContext("", abyAccept);
  EXPECT_EQ(done.status.Major, GSS_S_COMPLETE);
  EXPECT_EQ(done.status.Minor, QJ2_S_COMPLETE);
  // Completion adds 0x100 to the 0x80000000 that the first bypass step returns.
  EXPECT_EQ(done.uRetFlags, 0x80000100u);
  EXPECT_TRUE(done.abyOut.empty());
  EXPECT_TRUE(ctx.gsspIsEstablished());
  EXPECT_FALSE(ctx.cI.protReady);
  // The session was opened with kServerCaps, but after a bypass reply the client records the
  // bypass capability alone.
  EXPECT_EQ(ctx.peerCapabilities, DHCIBYPASS);
  EXPECT_EQ(ctx.gsspWrap(1, 0, Bytes{1}).status.Minor, QJ2_ERR_CONF_INTEG_NOT_AVAILABLE);
  EXPECT_EQ(ctx.gsspUnwrap(Bytes{1}).status.Minor, QJ2_ERR_CONF_INTEG_NOT_AVAILABLE);
  EXPECT_EQ(ctx.gsspInitSecContext("", {}).status.Major, GSS_S_COMPLETE);
}

// Covers the two ways to finish. Without verification the client is done once it has produced the
// keys token; with it, that same call asks to continue and a further call judges the peer's
// answer.
TEST_F(Qj2Exchange, FullExchangeWithAndWithoutKeyVerification) {
  const json qops = json::array({qopSpec(QJGSS_MODE_GCM, 128, QJGSS_ALG_NAME_SHA256)});
  // Without verification the second step completes with the keys token.
  {
    auto pCtx = start("plain", kServerCaps, qops);
    GsspInitSecContextResult keys = pCtx->gsspInitSecContext("", m_abyAccept);
    EXPECT_EQ(keys.status.Major, GSS_S_COMPLETE);
    EXPECT_EQ(keys.status.Minor, QJ2_S_COMPLETE);
    // The flags grow with progress: 0x30 after the first token, 0x3C once keys exist, and 0x1BC on
    // completion, which is 0x3C plus 0x180.
    EXPECT_EQ(keys.uRetFlags, 0x1BCu);
    EXPECT_FALSE(keys.bNeedTrailer);
    // A 16-byte header precedes a 256-byte body, and the header's length field below, 00000100, is
    // that 256 in big-endian order.
    ASSERT_EQ(keys.abyOut.size(), 16u + 256u);
    EXPECT_EQ(hex(std::span(keys.abyOut).first(16)), "03010200000001000000000000000000");
    EXPECT_TRUE(pCtx->gsspIsEstablished());
    // Numbering starts at 1, so the first token this client wraps carries 1.
    EXPECT_EQ(pCtx->cI.mySeqNum, 1u);
    EXPECT_TRUE(peer().bytes({{"op", "keys"}, {"id", "plain"}, {"token", hex(keys.abyOut)}}).empty());
    // Once complete, further calls complete again with nothing to send.
    GsspInitSecContextResult again = pCtx->gsspInitSecContext("", {});
    EXPECT_EQ(again.status.Major, GSS_S_COMPLETE);
    EXPECT_TRUE(again.abyOut.empty());
    EXPECT_THAT(m_logger.all(), testing::HasSubstr("DEBUG gsspInitSecContext peerCapabilities 15\n"));
  }
  // With verification: a third step reads the server's answer.
  struct Case {
    const char* pcName;
    bool bWrongVerify;
    bool bEmpty;
    std::uint32_t uMajor;
    std::uint32_t uMinor;
  };
  const Case aCases[] = {
      {"matched", false, false, GSS_S_COMPLETE, QJ2_S_COMPLETE},
      {"mismatched", true, false, GSS_S_FAILURE, QJ2_ERR_INT_FAILURE},
      {"empty answer", false, true, GSS_S_FAILURE, 0},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    const std::string sId = std::string("verify ") + c.pcName;
    auto pCtx = start(sId, kServerCaps, qops, true, c.bWrongVerify);
    GsspInitSecContextResult keys = pCtx->gsspInitSecContext("", m_abyAccept);
    EXPECT_EQ(keys.status.Major, GSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(keys.uRetFlags, 0x3Cu);
    // Keys are already usable at this point although the peer has not yet confirmed them, so
    // protReady turns true one step before gsspIsEstablished does.
    EXPECT_TRUE(pCtx->cI.protReady);
    EXPECT_FALSE(pCtx->gsspIsEstablished());
    Bytes abyAnswer = peer().bytes({{"op", "keys"}, {"id", sId}, {"token", hex(keys.abyOut)}});
    if (c.bEmpty) abyAnswer.clear();
    GsspInitSecContextResult verified = pCtx->gsspInitSecContext("", abyAnswer);
    EXPECT_EQ(verified.status.Major, c.uMajor);
    EXPECT_EQ(verified.status.Minor, c.uMinor);
    EXPECT_TRUE(verified.abyOut.empty());
    EXPECT_EQ(pCtx->gsspIsEstablished(), c.uMajor == GSS_S_COMPLETE);
    // An error object is expected only when both codes are nonzero. The mismatched case has one;
    // the empty answer fails with Minor 0 and carries none, so that failure is visible only in
    // Major.
    EXPECT_EQ(static_cast<bool>(verified.status.Err), c.uMinor != 0 && c.uMajor != 0);
  }
}

// Every row fails on the client's second call. The checks then require that nothing leaks out of
// the failed step: no flags, no output token, no ready keys, and a completion status left at the
// keys step.
TEST_F(Qj2Exchange, FailedStepsReportQj2Codes) {
  const json qops = json::array({qopSpec(QJGSS_MODE_CBC, 128, QJGSS_ALG_NAME_SHA1)});
  struct Case {
    const char* pcName;
    std::uint32_t uCaps;
    json qops;
    std::size_t uCut;  // bytes of the accept token given; 0 = all, npos = none
    std::uint32_t uMinor;
  };
  const Case aCases[] = {
      {"no enhanced QOP", UNIQUEIVKEYEDMIC | ASN1WRAPTOKEN, qops, 0, QJ2_ERR_INVALID_ARGUMENT},
      {"empty reply", kServerCaps, qops, std::string::npos, QJ2_ERR_INVALID_ARGUMENT},
      {"short header", kServerCaps, qops, 79, QJ2_ERR_INVALID_ARGUMENT},
      {"short keys", kServerCaps, qops, 200, QJ2_ERR_INVALID_ARGUMENT},
      {"no QOPs selected", kServerCaps, json::array(), 0, QJ2_ERR_INVALID_NO_QOPS},
      // CFB is offered but never used: its selection ends the logon before keys are made.
      {"CFB selected", kServerCaps, json::array({qopSpec(QJGSS_MODE_CFB, 128, QJGSS_ALG_NAME_SHA1)}), 0,
       ALG_ERR_AES_ERROR_INVALID_MODE},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    auto pCtx = start(std::string("fail ") + c.pcName, c.uCaps, c.qops);
    Bytes abyReply = m_abyAccept;
    // The npos case has to be tested first, since passing it to resize would throw. The resize
    // below shortens only because the accept token is longer than the cut; a shorter token would
    // be padded with zeros instead.
    if (c.uCut == std::string::npos) abyReply.clear();
    else if (c.uCut != 0) abyReply.resize(c.uCut);
    GsspInitSecContextResult keys = pCtx->gsspInitSecContext("", abyReply);
    EXPECT_EQ(keys.status.Major, GSS_S_FAILURE);
    EXPECT_EQ(keys.status.Minor, c.uMinor);
    EXPECT_TRUE(static_cast<bool>(keys.status.Err));
    EXPECT_EQ(keys.uRetFlags, 0u);
    EXPECT_TRUE(keys.abyOut.empty());
    EXPECT_EQ(pCtx->completionStatus, QJ2_CTX_SEND_KEYS);
    EXPECT_FALSE(pCtx->cI.protReady);
  }
  // The mapping translates some library codes to their QJ2 counterparts and passes others through
  // unchanged. This is why the CFB row above expects an ALG_ERR code while the row without QOPs
  // expects a QJ2 one.
  EXPECT_EQ(qj2MapMinor(KVOR_ERR_INVALID_NO_QOPS), QJ2_ERR_INVALID_NO_QOPS);
  EXPECT_EQ(qj2MapMinor(ALG_ERR_AES_INVALID_QOP), ALG_ERR_AES_INVALID_QOP);
  EXPECT_EQ(qj2MapMinor(KVOR_ERR_CIBYPASSFAIL), KVOR_ERR_CIBYPASSFAIL);

  qj2SecContext ctx(m_logger, qj2Record());
  // The usage value 3 is refused, and the refusal does not spoil the context: the next call with
  // GSS_C_INITIATE succeeds on the same object.
  EXPECT_EQ(ctx.gsspAcquireCred("QJ2", 3, "").status.Minor, QJ2_ERR_INVALID_INPUT);
  GsspAcquireCredResult cred = ctx.gsspAcquireCred("QJ2", GSS_C_INITIATE, "");
  EXPECT_EQ(cred.status.Major, GSS_S_COMPLETE);
  EXPECT_EQ(ctx.qj2Cred.lifeTime, 0xFFFFFFFFu);
  // A credential alone does not permit wrapping. Before the exchange the code is "context not
  // ready", which differs from the code a completed bypass context gives.
  EXPECT_EQ(ctx.gsspWrap(1, 0, Bytes{1}).status.Minor, QJ2_ERR_CONTEXT_NOT_READY);
}

// Every usable QOP in both token formats, both header layouts, with and without confidentiality,
// in both directions between the client and the independent peer.
TEST_F(Qj2Exchange, RoundTripsWithThePeer) {
  struct QopCase {
    std::uint32_t uMode;
    std::uint32_t uBits;
    std::uint32_t uDigest;
  };
  const QopCase aQops[] = {
      {QJGSS_MODE_GCM, 128, 6}, {QJGSS_MODE_CBC, 128, 4}, {QJGSS_MODE_GCM, 192, 6}, {QJGSS_MODE_CBC, 192, 4},
      {QJGSS_MODE_GCM, 256, 6}, {QJGSS_MODE_CBC, 256, 4}, {QJGSS_MODE_AEADGCM, 128, 6},
      {QJGSS_MODE_AEADGCM, 192, 6}, {QJGSS_MODE_AEADGCM, 256, 6}, {QJGSS_MODE_GCM96, 128, 6},
      {QJGSS_MODE_GCM96, 192, 6}, {QJGSS_MODE_GCM96, 256, 6}, {QJGSS_MODE_CTR, 128, 7},
      {QJGSS_MODE_OFB, 256, 7}, {QJGSS_MODE_ECB, 192, 6},
  };
  // One byte is less than a cipher block, 16 bytes are exactly one, and 1000 bytes are 62 blocks
  // plus 8 bytes, so partial and whole final blocks are both covered.
  const Bytes aBodies[] = {Bytes{'q'}, Bytes(16, 0x10), Bytes(1000, 0xC3)};
  int nSession = 0;
  // The 15 QOPs with two token formats and two header versions make 60 sessions, each with two
  // protection modes and three bodies.
  for (const QopCase& q : aQops) {
    for (bool bNew : {true, false}) {
      for (bool bV3 : {true, false}) {
        const std::uint32_t uCaps = ENHANCEDQOP | (bNew ? ASN1WRAPTOKEN : 0) | (bV3 ? UNIQUEIVKEYEDMIC : 0);
        SCOPED_TRACE(testing::Message() << "mode " << q.uMode << "/" << q.uBits << "/" << q.uDigest
                                        << (bNew ? " new" : " old") << (bV3 ? " V3" : " V1"));
        // A V1 header carries no QOP number, so there the QOP under test must be the first.
        const json filler = qopSpec(QJGSS_MODE_CBC, 128, QJGSS_ALG_NAME_SHA1, 1);
        const json qopDesc = qopSpec(q.uMode, q.uBits, q.uDigest);
        // With V3 headers the QOP under test goes second, so its number 1 has to travel in the
        // header; a reader that fell back on the first QOP would pick the filler and fail.
        const json qops = bV3 ? json::array({filler, qopDesc}) : json::array({qopDesc, filler});
        const std::uint32_t uQop = bV3 ? 1 : 0;
        const std::string sId = "table " + std::to_string(++nSession);
        auto pCtx = establish(sId, uCaps, qops);
        for (int nConf : {1, 0}) {
          SCOPED_TRACE(nConf ? "confidentiality" : "integrity");
          // The client refuses to wrap only when the old format meets V1 headers. For example,
          // capabilities of ENHANCEDQOP alone make every wrap in that session fail.
          const bool bClientWraps = bV3 || bNew;
          // GCM96 cannot give confidentiality in the old format, though its integrity-only tokens
          // still work there.
          const bool bNoNonce = !bNew && nConf && q.uMode == QJGSS_MODE_GCM96;
          for (const Bytes& abyBody : aBodies) {
            GssWrapResult w = pCtx->gsspWrap(nConf, uQop, abyBody);
            if (!bClientWraps || bNoNonce) {
              EXPECT_EQ(w.status.Major, GSS_S_FAILURE);
              EXPECT_EQ(w.status.Minor, QJ2_ERR_INVALID_INPUT);
              continue;
            }
            ASSERT_EQ(w.status.Major, 0u) << w.status.Err.String();
            EXPECT_EQ(w.status.Minor, QJ2_S_COMPLETE);
            EXPECT_EQ(w.nConfState, nConf);
            const json got = peer().call({{"op", "unwrap"}, {"id", sId}, {"token", hex(w.abyOut)}});
            ASSERT_FALSE(got.contains("error")) << got.dump();
            EXPECT_EQ(got["data"], hex(abyBody));
            EXPECT_EQ(got["conf"], nConf == 1);
            EXPECT_EQ(got["qop"], uQop);
            EXPECT_EQ(got["bits"], 0);

            if (!bV3) {
              // The peer speaks V1 headers here, which the client's unwrap never accepts.
              if (!bNew) continue;
              GssUnwrapResult u = pCtx->gsspUnwrap(peerWrap(sId, abyBody, nConf == 1, uQop));
              EXPECT_EQ(u.status.Minor, QJ2_ERR_INVALID_TOKEN);
              EXPECT_TRUE(u.abyOut.empty());
              continue;
            }
            GssUnwrapResult u = pCtx->gsspUnwrap(peerWrap(sId, abyBody, nConf == 1, uQop));
            ASSERT_EQ(u.status.Major, 0u) << u.status.Err.String();
            EXPECT_EQ(u.abyOut, abyBody);
            EXPECT_EQ(u.nConfState, nConf);
            EXPECT_EQ(u.uQopState, uQop);
          }
        }
      }
    }
  }
}

// Old format in the GCM family against a server that wraps without the tag (and unwraps
// expecting one): both directions work, and the keyed digest inside the token is what
// authenticates a tagless one.
TEST_F(Qj2Exchange, OldFormatGcmWithAServerThatSendsNoTag) {
  // Leaving out ASN1WRAPTOKEN selects the old token format, while UNIQUEIVKEYEDMIC keeps the V3
  // headers that the client's unwrap requires.
  constexpr std::uint32_t kOldCaps = UNIQUEIVKEYEDMIC | ENHANCEDQOP;
  // The nested braces make a JSON object with one key, which start merges into the request for the
  // new session.
  const json tagless = {{"old_gcm_tag", false}};
  struct QopCase {
    std::uint32_t uMode;
    std::uint32_t uBits;
    std::uint32_t uDigest;
  };
  // The last entry uses digest 4, whose output is 20 bytes rather than 32, so the digest must be
  // located by its real length.
  const QopCase aQops[] = {{QJGSS_MODE_GCM, 128, 6}, {QJGSS_MODE_AEADGCM, 256, 6}, {QJGSS_MODE_GCM, 192, 4}};
  const Bytes aBodies[] = {Bytes{'q'}, Bytes(16, 0x10), Bytes(1000, 0xC3)};
  int nSession = 0;
  for (const QopCase& q : aQops) {
    SCOPED_TRACE(testing::Message() << "mode " << q.uMode << "/" << q.uBits << "/" << q.uDigest);
    const std::string sId = "tagless " + std::to_string(++nSession);
    auto pCtx = establish(sId, kOldCaps,
                          json::array({qopSpec(QJGSS_MODE_CBC, 128, 4, 1), qopSpec(q.uMode, q.uBits, q.uDigest)}),
                          tagless);
    for (const Bytes& abyBody : aBodies) {
      GssWrapResult w = pCtx->gsspWrap(1, 1, abyBody);
      ASSERT_EQ(w.status.Major, 0u) << w.status.Err.String();
      const json got = peer().call({{"op", "unwrap"}, {"id", sId}, {"token", hex(w.abyOut)}});
      ASSERT_FALSE(got.contains("error")) << got.dump();
      EXPECT_EQ(got["data"], hex(abyBody));

      const Bytes abyToken = peerWrap(sId, abyBody, true, 1);
      // After the body come the digest, a 16-byte encrypted header copy and the 16-byte clear
      // header. One byte with digest 6 gives 1 + 32 + 32 = 65; 1000 bytes with digest 4 give 1052.
      // A tag would make the token longer.
      ASSERT_EQ(abyToken.size(), abyBody.size() + (q.uDigest == 4 ? 20u : 32u) + 32u);  // no tag
      GssUnwrapResult u = pCtx->gsspUnwrap(abyToken);
      ASSERT_EQ(u.status.Major, 0u) << u.status.Err.String();
      EXPECT_EQ(u.abyOut, abyBody);
      EXPECT_EQ(u.nConfState, 1);
      EXPECT_EQ(u.uQopState, 1u);
    }

    // Every change to a tagless token is refused; the genuine one still goes through after.
    const Bytes abyBody(40, 0x42);
    const Bytes abyToken = peerWrap(sId, abyBody, true, 1);
    const std::size_t uSize = abyToken.size();
    struct Forgery {
      const char* pcWhat;
      std::size_t uFlip;  // byte flipped; npos: see uCut
      std::size_t uCut;   // bytes dropped from the front
    };
    // Offsets follow that layout. With a 40-byte body and a 32-byte digest the token has 104
    // bytes: the digest starts at 40, the header copy at 72 and the clear header at 88. So uSize -
    // 20 is 84, inside the copy, and uSize - 14 is 90, the header's byte 2.
    const Forgery aForged[] = {
        {"body byte", 5, 0},
        {"digest byte", abyBody.size() + 3, 0},
        {"encrypted header copy", uSize - 20, 0},
        {"clear header sequence", uSize - 1, 0},
        {"clear header flags", uSize - 14, 0},
        {"first byte dropped", std::string::npos, 1},
    };
    // A refused token must not advance this counter; if it did, the genuine token sent last would
    // no longer arrive in order with Major 0.
    const std::uint64_t uExpected = pCtx->cI.peerSeqNum;
    for (const Forgery& f : aForged) {
      SCOPED_TRACE(f.pcWhat);
      Bytes abyForged(abyToken.begin() + static_cast<std::ptrdiff_t>(f.uCut), abyToken.end());
      // The guard matters for the dropped-byte case, where npos would index far outside the
      // buffer.
      if (f.uFlip != std::string::npos) abyForged[f.uFlip] ^= 0x01;
      GssUnwrapResult u = pCtx->gsspUnwrap(abyForged);
      EXPECT_EQ(u.status.Major, GSS_S_FAILURE);
      EXPECT_NE(u.status.Minor, 0u);
      EXPECT_TRUE(u.abyOut.empty());
      EXPECT_EQ(pCtx->cI.peerSeqNum, uExpected);
    }
    GssUnwrapResult u = pCtx->gsspUnwrap(abyToken);
    ASSERT_EQ(u.status.Major, 0u) << u.status.Err.String();
    EXPECT_EQ(u.abyOut, abyBody);
  }
}

// A V1 header carries no QOP number, so under the BER token format only the first QOP can be read
// by the peer: any other is refused as a bad QOP before anything is protected.
TEST_F(Qj2Exchange, V1HeadersRefuseQopsBeyondTheFirst) {
  auto pCtx = establish("v1 qop", ENHANCEDQOP | ASN1WRAPTOKEN,
                        json::array({qopSpec(QJGSS_MODE_CBC, 128, 4), qopSpec(QJGSS_MODE_GCM, 256, 6, 1)}));
  for (int nConf : {1, 0}) {
    SCOPED_TRACE(nConf ? "confidentiality" : "integrity");
    // Noted before the refused wrap to show that it uses up no sequence number. The peer then sees
    // the following valid token as the next in line.
    const std::uint64_t uSeq = pCtx->cI.mySeqNum;
    GssWrapResult w = pCtx->gsspWrap(nConf, 1, Bytes(10, 0x11));
    // Only Major tells this refusal apart from others: a wrap with the old format and V1 headers
    // gives the same Minor with GSS_S_FAILURE.
    EXPECT_EQ(w.status.Major, GSS_S_BAD_QOP);
    EXPECT_EQ(w.status.Minor, QJ2_ERR_INVALID_INPUT);
    EXPECT_TRUE(w.abyOut.empty());
    EXPECT_EQ(pCtx->cI.mySeqNum, uSeq);

    GssWrapResult first = pCtx->gsspWrap(nConf, 0, Bytes(10, 0x11));
    ASSERT_EQ(first.status.Major, 0u) << first.status.Err.String();
    const json got = peer().call({{"op", "unwrap"}, {"id", "v1 qop"}, {"token", hex(first.abyOut)}});
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_EQ(got["data"], hex(Bytes(10, 0x11)));
  }
}

TEST_F(Qj2Exchange, OutOfOrderAndReplayedTokensCarrySupplementaryBits) {
  auto pCtx = establish("sequence", kServerCaps, json::array({qopSpec(QJGSS_MODE_AEADGCM, 256, 6)}));
  std::vector<Bytes> aTokens;
  // All three tokens are wrapped before any is read, so they carry the numbers 1, 2 and 3 with
  // bodies a, b and c.
  for (int i = 0; i < 3; ++i) aTokens.push_back(peerWrap("sequence", Bytes{static_cast<std::uint8_t>('a' + i)}, true, 0));
  struct Step {
    int nToken;
    std::uint32_t uMajor;
  };
  // Expected numbers 1, 2, 3, 4 in turn: in order, a gap, a duplicate, then an old one.
  const Step aSteps[] = {{0, 0}, {2, GSS_S_GAP_TOKEN}, {1, GSS_S_DUPLICATE_TOKEN},
                         {0, GSS_S_OLD_TOKEN | GSS_S_UNSEQ_TOKEN}};
  // The number carried is compared with the number expected: 3 against 2 is a gap, 2 against 3 is
  // just one behind and counts as a duplicate, and 1 against 4 is old. The body is delivered in
  // each case, so a nonzero Major here does not mean that there is no data.
  for (const Step& s : aSteps) {
    GssUnwrapResult u = pCtx->gsspUnwrap(aTokens[s.nToken]);
    EXPECT_EQ(u.status.Major, s.uMajor);
    EXPECT_EQ(u.abyOut, Bytes{static_cast<std::uint8_t>('a' + s.nToken)});
    EXPECT_EQ(static_cast<bool>(u.status.Err), s.uMajor != 0);
  }
  // The expected number rises by one for each token accepted, whatever number it carried: four
  // tokens move it from 1 to 5.
  EXPECT_EQ(pCtx->cI.peerSeqNum, 5u);
}

TEST_F(Qj2Exchange, TamperingIsDetected) {
  // Changes to each part of a peer's token: which byte of which part is flipped.
  enum Part { Message, Hmac, Tag, HeaderSeq, HeaderFlags };
  struct Case {
    std::uint32_t uMode;
    bool bConf;
    Part part;
  };
  // A row may name only a part that its mode fills in; an empty part stops the test at the ASSERT
  // further down.
  const Case aCases[] = {
      {QJGSS_MODE_GCM, true, Message}, {QJGSS_MODE_GCM, true, Hmac}, {QJGSS_MODE_GCM, true, Tag},
      {QJGSS_MODE_GCM, true, HeaderSeq}, {QJGSS_MODE_CBC, true, Message}, {QJGSS_MODE_CBC, true, Hmac},
      {QJGSS_MODE_CBC, true, HeaderSeq}, {QJGSS_MODE_CBC, true, HeaderFlags},
      {QJGSS_MODE_AEADGCM, true, Message}, {QJGSS_MODE_AEADGCM, true, Tag},
      {QJGSS_MODE_AEADGCM, true, HeaderSeq}, {QJGSS_MODE_GCM96, true, HeaderSeq},
      {QJGSS_MODE_CTR, true, HeaderSeq}, {QJGSS_MODE_CBC, false, Message}, {QJGSS_MODE_CBC, false, Hmac},
      {QJGSS_MODE_CBC, false, HeaderSeq}, {QJGSS_MODE_CBC, false, HeaderFlags},
  };
  int nSession = 0;
  for (const Case& c : aCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.uMode << " conf " << c.bConf << " part " << c.part);
    const std::string sId = "tamper " + std::to_string(++nSession);
    auto pCtx = establish(sId, kServerCaps, json::array({qopSpec(c.uMode, 128, 6)}));
    const Bytes abyToken = peerWrap(sId, Bytes(48, 0x42), c.bConf, 0);
    ByteView abyMessage, abyHmac, abyTag;
    kvorTokenHeader abyHeader{};
    // Message, digest and tag come back as views into abyToken, so it must stay alive and
    // unchanged while they are used. The header is a separate copy.
    ASSERT_EQ(kvorCryptoASN1Decode(abyToken, abyMessage, abyHeader, abyHmac, abyTag).Major, 0u);
    Bytes abyForged;
    if (c.part == HeaderSeq || c.part == HeaderFlags) {
      // Byte 15 is the low byte of the sequence number, so the flip turns 1 into 3. An authentic
      // token with 3 would only be flagged as a gap; this one must fail outright.
      if (c.part == HeaderSeq) abyHeader[15] ^= 0x02;
      else abyHeader[2] ^= KVOR_CONF_FLAG;
      // Since the header is a copy, the change reaches the token only by encoding it again with
      // the other parts untouched.
      ASSERT_EQ(kvorCryptoASN1Encode(abyMessage, abyHeader, abyHmac, abyTag, abyForged).Major, 0u);
    } else {
      ByteView abyPart = c.part == Message ? abyMessage : c.part == Hmac ? abyHmac : abyTag;
      ASSERT_FALSE(abyPart.empty());
      abyForged = abyToken;
      // Subtracting the two pointers gives the part's offset within the token, which is then
      // applied to the copy. The byte flipped is the middle one, so a 32-byte part changes at its
      // byte 16.
      abyForged[static_cast<std::size_t>(abyPart.data() - abyToken.data()) + abyPart.size() / 2] ^= 0x01;
    }
    GssUnwrapResult u = pCtx->gsspUnwrap(abyForged);
    EXPECT_EQ(u.status.Major, GSS_S_FAILURE);
    EXPECT_NE(u.status.Minor, 0u);
    EXPECT_TRUE(u.abyOut.empty());
    // Still at its starting value, which lets the untouched token, numbered 1, pass below without
    // any supplementary bits.
    EXPECT_EQ(pCtx->cI.peerSeqNum, 1u);
    // The genuine token still goes through afterwards.
    EXPECT_EQ(pCtx->gsspUnwrap(abyToken).status.Major, 0u);
  }
}

}  // namespace
}  // namespace kelvgss
