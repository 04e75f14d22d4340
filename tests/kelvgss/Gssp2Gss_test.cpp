/*
 * Exercises the client side of a Kerberos logon over GSS-API: token headers, the steps of the
 * exchange, protected messages and the loading of the provider library. A context is configured,
 * acquires its credential and makes a first step with no input. That token plus a trailer goes to
 * a peer, whose reply feeds the second step, after which wrap and unwrap work. The tests drive
 * this through gssSecContext directly or through the facade, which adds the trailer itself. One
 * realm and one peer serve the whole fixture suite, while the loaded library belongs to the
 * process, so the loading tests run in child processes.
 */
#include "kelvgss/Gssp2Gss.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvgss/Dezuvad.h"
#include "kelvgss/QjgssStatus.h"
#include "base/Log.h"
#include "tests/kelvgss/CryptoTestUtil.h"
#include "tests/kelvgss/Krb5Realm.h"
#include "tests/kelvgss/RecordingLogger.h"

namespace kelvgss {
namespace {

using nlohmann::json;
using test::Bytes;
using test::hex;
using test::unhex;
using testing::HasSubstr;
using testing::Not;

// The two constants lie in different bit fields of a GSS major status, the calling error and the
// routine error, so one value carries both. An equality check against it demands the two together.
constexpr std::uint32_t kNoContext = GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT;
// The library's minor for a principal the KDC does not know.
constexpr std::uint32_t kKrb5ServerNotFound = 0x96C73A07;
// Seventeen bytes, 16 in the first literal and one in the second. The facade test subtracts that
// 17 as a plain number to find the length of the library's token, so the two have to change
// together.
const std::string kTrailerHex = "06092a864886f7120102020000000011" "01";

// Searches by mechanism name, as the map is keyed by something else. The returned shared pointer
// keeps the record alive after the temporary map is gone. The result is null if no entry carries
// the name.
std::shared_ptr<mechanismInfo> krb5Record() {
  for (auto& [sOid, pMi] : makeMechanismInfoMap()) {
    if (pMi->mechName == MECH_NAME_KRB5) return pMi;
  }
  return nullptr;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The pattern repeats after 251 bytes, not 256, so data shifted by a power of two does not compare
// equal: index 250 holds 250, index 251 holds 0 and index 256 holds 5. Size 0 gives an empty body.
Bytes fillBytes(std::size_t uSize) {
  Bytes aby(uSize);
  for (std::size_t i = 0; i < uSize; ++i) aby[i] = static_cast<std::uint8_t>(i % 251);
  return aby;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* pcName, const std::string& sValue) : m_pcName(pcName) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the environment. An unset variable leaves the optional empty, which keeps it
    // apart from a variable set to an empty text.
    if (const char* pcOld = std::getenv(pcName)) m_sOld = pcOld;
    setenv(pcName, sValue.c_str(), 1);
  }
  // Restoring an unset variable means removing it; setting it to an empty text would leave it
  // visible to getenv.
  ~ScopedEnv() {
    if (m_sOld) {
      setenv(m_pcName, m_sOld->c_str(), 1);
    } else {
      unsetenv(m_pcName);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* m_pcName;
  std::optional<std::string> m_sOld;
};

// ---- The token header ------------------------------------------------------------------------

TEST(Krb5TokenHeader, BuildsTheClientsHeaders) {
  struct Case {
    std::uint8_t uType, uVar;
    int nConf;
    std::uint32_t uLength, uCaps;
    const char* pcHex;
  };
  // The length fills bytes 4 to 7, high byte first: 1234 is 000004d2 and 70000 is 00011170. Byte 8
  // is 07 for a confidentiality argument of 1 and 03 for 0 or 255. Byte 12 carries the
  // capabilities for the first row, yet stays 00 in the third although 255 is passed.
  const Case aCases[] = {
      {INITCTXMSG, INITMSG, 255, 1234, CAP_LOGDATA, "02010100000004d20300000002000000"},
      {INITCTXMSG, LOGDATAMSG, 255, 70000, 0, "02010500000111700300000000000000"},
      {ENCRYPTMSG, NOTAPPLICABLE, 255, 5, 255, "0203ff00000000050300000000000000"},
      {ENCRYPTMSG, NOTAPPLICABLE, 1, 5, 0, "0203ff00000000050700000000000000"},
      {ENCRYPTMSG, NOTAPPLICABLE, 0, 5, 0, "0203ff00000000050300000000000000"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcHex);
    gssTokenHeaderBytes aby = gssIntBuildTokenHdr(c.uType, c.uVar, c.nConf, c.uLength, c.uCaps);
    EXPECT_EQ(hex(aby), c.pcHex);
  }
}

TEST(Krb5TokenHeader, ReadsTheServersHeaderAndRefusesShortOrOldOnes) {
  test::RecordingLogger logger(false, false);
  gssV2TokenHeader header;
  // Seventeen bytes, one more than a header, so the closing 99 must not leak into the last field,
  // which takes the three bytes abcdef. The length field says 16 while one byte follows: reading a
  // header does not compare the two.
  Bytes abyGood = unhex("0202040100000010ff00000002abcdef99");
  ASSERT_EQ(gssIntRetrieveHeader(logger, abyGood, header).Major, GSS_S_COMPLETE);
  EXPECT_EQ(header.MsgType, 2);
  EXPECT_EQ(header.ByteVar, CONFMSG);
  EXPECT_EQ(header.ClientOrServer, 1);
  EXPECT_EQ(header.MsgLength, 16u);
  EXPECT_EQ(header.Flags, 0xFF);
  EXPECT_EQ(header.Capabilities, CAP_LOGDATA);
  EXPECT_EQ(header.ResForExp, 0xABCDEFu);

  struct Case {
    Bytes aby;
    std::uint32_t uMinor;
  };
  // The first input is 15 bytes, one short of a header. The second has the full 16 but begins with
  // 01 where the accepted header begins with 02.
  const Case aCases[] = {
      {Bytes(abyGood.begin(), abyGood.begin() + 15), GSSP2GSS_ERR_INVALID_INPUT},
      {unhex("0101040100000010ff00000002abcdef"), GSSP2GSS_ERR_NOT_SUPPORTED_VERSION},
  };
  for (const Case& c : aCases) {
    QjgssStatus st = gssIntRetrieveHeader(logger, c.aby, header);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, c.uMinor);
    EXPECT_THAT(st.Err.Text(), HasSubstr(std::string(minorStatusText(c.uMinor))));
  }
}

// ---- Steps that fail before the library is asked ----------------------------------------------

TEST(Krb5Context, RefusesForeignLogonDataAndOutOfOrderSteps) {
  test::RecordingLogger logger(true, false);
  // No call to gsspConfigure follows in this test, so the refusals below have to come from checks
  // that work on an unconfigured context.
  gssSecContext ctx(logger, krb5Record());

  // Properties of the LDAP mechanism's logon data, a password in any of the forms the server
  // reads (refused before the parse, whose debug lines would show it), and logon data that does
  // not parse.
  for (const char* pcName : {"user=alice password=secret", "authcid=alice", "alice PASSWORD=secret",
                             "alice\tPassword = secret", "user=alice;password=secret", "'password'=secret",
                             "\"password\"=secret", "alice pass\\word=secret", "alice password\xC2\xA0=secret",
                             "alice,\"password\"=se@@cret"}) {
    GsspAcquireCredResult acquired = ctx.gsspAcquireCred("KRB5", GSS_C_INITIATE, pcName);
    EXPECT_EQ(acquired.status.Major, GSS_S_FAILURE);
    EXPECT_EQ(acquired.status.Minor, KVOR_LDAP_ERR_UNKNOWN_PROPERTY);
  }
  // The opening quote is not closed, which the parser rejects. The outer status reports the
  // credential failure, and the parser's own reason appears as text behind "Caused by
  // majorStatus", so both levels are checked.
  GsspAcquireCredResult unparsed = ctx.gsspAcquireCred("KRB5", GSS_C_INITIATE, "alice user=\"bob");
  EXPECT_EQ(unparsed.status.Major, GSS_S_FAILURE);
  EXPECT_EQ(unparsed.status.Minor, GSSP2GSS_ERR_CANT_INQUIRE_CRED);
  EXPECT_THAT(unparsed.status.Err.Text(), HasSubstr("Caused by majorStatus"));
  EXPECT_THAT(unparsed.status.Err.Text(), HasSubstr(std::string(minorStatusText(GSSP2GSS_ERR_INVALID_INPUT))));
  EXPECT_THAT(logger.all(), Not(HasSubstr("secret")));

  // Nothing to protect with before the first step.
  EXPECT_EQ(ctx.gsspWrap(1, 0, bytesOf("x")).status.Major, kNoContext);
  GssUnwrapResult unwrapped = ctx.gsspUnwrap(bytesOf("x"));
  EXPECT_EQ(unwrapped.status.Major, kNoContext);
  EXPECT_EQ(unwrapped.status.Minor, GSSP2GSS_ERR_INVALID_HANDLE);

  // The first step takes no input, and still asks for the trailer.
  GsspInitSecContextResult first = ctx.gsspInitSecContext("KELVORIN/localhost", bytesOf("unexpected"));
  EXPECT_EQ(first.status.Major, GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(first.status.Minor, GSSP2GSS_ERR_INVALID_TOKEN);
  // The trailer flag is set on this failure too, so it says which step was made and not whether
  // the step succeeded.
  EXPECT_TRUE(first.bNeedTrailer);
  EXPECT_FALSE(ctx.gsspIsEstablished());
}

// ---- Against a real KDC and acceptor ---------------------------------------------------------

class Krb5Exchange : public testing::Test {
 protected:
  // Built once for the suite and torn down in reverse order, so the peer does not outlive the
  // realm. As the peer is shared, the tests give their sessions different ids.
  static void SetUpTestSuite() {
    s_pRealm = new test::Krb5Realm();
    s_pPeer = new test::Krb5Peer();
  }
  static void TearDownTestSuite() {
    delete s_pPeer;
    s_pPeer = nullptr;
    delete s_pRealm;
    s_pRealm = nullptr;
  }

  test::Krb5Peer& peer() { return *s_pPeer; }
  test::Krb5Realm& realm() { return *s_pRealm; }
  std::string userPrincipal() { return realm().user() + "@" + realm().realm(); }

  // A peer session and a configured context with its credential.
  std::unique_ptr<gssSecContext> start(const std::string& sId, std::string_view sLogdata, bool bServerLogdata,
                                       std::uint8_t uReplyVar = INITMSG) {
    peer().ok({{"op", "new"}, {"id", sId}, {"logdata", bServerLogdata}, {"reply_var", uReplyVar}});
    auto pCtx = std::make_unique<gssSecContext>(m_logger, krb5Record());
    // EXPECT is used because an ASSERT returns without a value, which does not compile in a
    // function that returns a context. A failure here is recorded and the calling test carries on
    // with the context it gets.
    EXPECT_EQ(pCtx->gsspConfigure().Major, GSS_S_COMPLETE);
    GsspAcquireCredResult acquired = pCtx->gsspAcquireCred("KRB5", GSS_C_INITIATE, sLogdata);
    EXPECT_EQ(acquired.status.Major, GSS_S_COMPLETE) << acquired.status.Err.Text();
    return pCtx;
  }

  // The first token with its trailer, as the facade sends it, answered by the peer.
  Bytes firstReply(gssSecContext& ctx, const std::string& sId, const std::string& sTarget = "KELVORIN/localhost") {
    // Empty input marks the first step. Its output is the header and the library's token without
    // the trailer, which has to be appended below before the peer sees it.
    GsspInitSecContextResult first = ctx.gsspInitSecContext(sTarget, {});
    EXPECT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED) << first.status.Err.Text();
    EXPECT_TRUE(first.bNeedTrailer);
    Bytes aby = first.abyOut;
    TrailerResult trailer = buildTrailer(ctx.gsspGetMechInfo(), m_logger);
    aby.insert(aby.end(), trailer.abyTrailer.begin(), trailer.abyTrailer.end());
    json accepted = peer().ok({{"op", "accept"}, {"id", sId}, {"token", hex(aby)}});
    // A key that is absent from the reply yields the given default, so the comparison fails with a
    // readable message instead of an exception.
    EXPECT_EQ(accepted.value("initiator", ""), userPrincipal());
    return unhex(accepted.value("token", ""));
  }

  // Leaves a context ready for wrap and unwrap. The session is opened with a server that does not
  // ask for logon data, so a non-empty sLogdata would make the second step fail with
  // GSSP2GSS_ERR_NO_LOGDATA_CAPABILITIES.
  std::unique_ptr<gssSecContext> establish(const std::string& sId, std::string_view sLogdata = "") {
    auto pCtx = start(sId, sLogdata, false);
    // Two steps in one statement: the argument is evaluated before the call, so firstReply makes
    // the first step and this call is the second one on the same context.
    GsspInitSecContextResult last = pCtx->gsspInitSecContext("KELVORIN/localhost", firstReply(*pCtx, sId));
    EXPECT_EQ(last.status.Major, GSS_S_COMPLETE) << last.status.Err.Text();
    EXPECT_TRUE(last.abyOut.empty());
    EXPECT_TRUE(pCtx->gsspIsEstablished());
    return pCtx;
  }

  // Made anew for each test, so a check on its text covers the current test alone, including the
  // earlier rows of a table.
  test::RecordingLogger m_logger{true, false};
  static test::Krb5Realm* s_pRealm;
  static test::Krb5Peer* s_pPeer;
};

test::Krb5Realm* Krb5Exchange::s_pRealm = nullptr;
test::Krb5Peer* Krb5Exchange::s_pPeer = nullptr;

TEST_F(Krb5Exchange, LogsOnThroughTheFacadeAndProtectsMessagesBothWays) {
  peer().ok({{"op", "new"}, {"id", "facade"}});
  std::unique_ptr<dezuvadSecurity> pSec = newDezuvadSecurity(m_logger);
  // The server offers KRB5: its AuthMech parcel carries the mechanism identifier alone.
  Bytes abyParcel = unhex("00a700150000000000000009" "2a864886f712010202");
  // The order matters to the scenario: the server's offer is recorded, the user's mechanism is
  // chosen, and then GssInit builds the target name from the host.
  ASSERT_EQ(pSec->GssAppendCommonMechsList(abyParcel, false).Major, GSS_S_COMPLETE);
  ASSERT_EQ(pSec->GssSetUserMechInfo("KRB5", "").Major, GSS_S_COMPLETE);
  GssInitResult init = pSec->GssInit("localhost", "", "", false);
  ASSERT_EQ(init.status.Major, GSS_S_COMPLETE) << init.status.Err.Text();
  EXPECT_EQ(pSec->targetName(), "KELVORIN/localhost");

  GssCallResult first = pSec->GssCall({});
  ASSERT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED) << first.status.Err.Text();
  // Header, the library's token, the trailer; the header counts the library's token only.
  ASSERT_GT(first.abyOut.size(), 16u + 17u);
  // The assertion before this keeps the unsigned subtraction from wrapping around. With 1033 bytes
  // of output the library's token is 1000 bytes long, and the header must then read 000003e8 at
  // bytes 4 to 7.
  const std::size_t uKrbLength = first.abyOut.size() - 16 - 17;
  EXPECT_EQ(hex(Bytes(first.abyOut.begin(), first.abyOut.begin() + 16)),
            "02010100" + hex(Bytes{static_cast<std::uint8_t>(uKrbLength >> 24), static_cast<std::uint8_t>(uKrbLength >> 16),
                                   static_cast<std::uint8_t>(uKrbLength >> 8), static_cast<std::uint8_t>(uKrbLength)}) +
                "0300000002000000");
  EXPECT_EQ(hex(Bytes(first.abyOut.end() - 17, first.abyOut.end())), kTrailerHex);
  // The library's token (a ticket and an authenticator) never shows in a debug line.
  {
    const std::string sDump = kelvorinsql::hexDump(first.abyOut);
    // The first row of the dump must be in the log and the second must not. The second row lies
    // past the line break found here, and its text runs up to the next break.
    const std::size_t uSecond = sDump.find('\n') + 1;
    EXPECT_THAT(m_logger.all(), HasSubstr(sDump.substr(0, uSecond)));
    EXPECT_THAT(m_logger.all(), Not(HasSubstr(sDump.substr(uSecond, sDump.find('\n', uSecond) - uSecond))));
  }

  json accepted = peer().ok({{"op", "accept"}, {"id", "facade"}, {"token", hex(first.abyOut)}});
  // The peer takes the length from what it received, so this agrees with the client's header only
  // if the trailer was left out of the count on both sides.
  EXPECT_EQ(accepted.value("krb_length", 0u), uKrbLength);
  EXPECT_EQ(accepted.value("initiator", ""), userPrincipal());
  EXPECT_TRUE(accepted.value("complete", false));
  // The peer is already complete, but the client is not until it has processed the reply, which is
  // how it authenticates the server in turn.
  GssCallResult last = pSec->GssCall(unhex(accepted.value("token", "")));
  ASSERT_EQ(last.status.Major, GSS_S_COMPLETE) << last.status.Err.Text();
  EXPECT_TRUE(last.abyOut.empty());

  struct Case {
    int nConf;
    std::size_t uSize;
  };
  // The sizes cover an empty body, a single byte, an unencrypted message and one of 70000 bytes,
  // whose length no longer fits in 16 bits.
  for (const Case& c : {Case{1, 0}, Case{1, 1}, Case{0, 33}, Case{1, 70000}}) {
    SCOPED_TRACE(std::to_string(c.nConf) + "/" + std::to_string(c.uSize));
    const Bytes abyBody = fillBytes(c.uSize);
    GssWrapResult wrapped = pSec->GssWrap(c.nConf, 0, abyBody);
    ASSERT_EQ(wrapped.status.Major, GSS_S_COMPLETE) << wrapped.status.Err.Text();
    EXPECT_EQ(wrapped.nConfState, c.nConf);
    EXPECT_EQ(hex(Bytes(wrapped.abyOut.begin(), wrapped.abyOut.begin() + 4)), "0203ff00");
    // The flag byte is 3 for encrypted and unencrypted messages alike. Whether a body was
    // encrypted is seen from the state that wrap and unwrap report, not from this byte.
    EXPECT_EQ(wrapped.abyOut[8], 3);
    json unwrappedByPeer = peer().ok({{"op", "unwrap"}, {"id", "facade"}, {"token", hex(wrapped.abyOut)}});
    // The default is "?" because the empty body has an empty hex text: with an empty default, a
    // reply without data would pass the first row.
    EXPECT_EQ(unwrappedByPeer.value("data", "?"), hex(abyBody));
    EXPECT_EQ(unwrappedByPeer.value("conf", false), c.nConf == 1);

    Bytes abyFromPeer =
        peer().token({{"op", "wrap"}, {"id", "facade"}, {"data", hex(abyBody)}, {"conf", c.nConf == 1}});
    GssUnwrapResult unwrapped = pSec->GssUnwrap(abyFromPeer);
    ASSERT_EQ(unwrapped.status.Major, GSS_S_COMPLETE) << unwrapped.status.Err.Text();
    EXPECT_EQ(unwrapped.abyOut, abyBody);
    EXPECT_EQ(unwrapped.nConfState, c.nConf);
  }

  EXPECT_EQ(pSec->GssTerm().Major, GSS_S_COMPLETE);
  // Ending a session that has already ended must succeed again, so a caller may clean up twice.
  EXPECT_EQ(pSec->GssTerm().Major, GSS_S_COMPLETE);
}

TEST_F(Krb5Exchange, SendsTheLogonDataOnlyWhenTheServerAsksForIt) {
  struct Case {
    const char* pcLogdata;
    bool bServerAsks;
    std::vector<std::string> asPairs;  // what the server receives; none when the step fails
  };
  // Quotes group a value with a space and are not sent on. Each pair arrives with one closing
  // space, so the first row makes "user=alice " and "profile=p1 ", 11 bytes each and 22 in total.
  const Case aCases[] = {
      {"user=alice profile=p1", true, {"user=alice ", "profile=p1 "}},
      {"user=\"al ice\"", true, {"user=al ice "}},
      {"", true, {}},
      {"user=alice", false, {}},
      {"", false, {}},
  };
  int nSession = 0;
  for (const Case& c : aCases) {
    SCOPED_TRACE(std::string(c.pcLogdata) + (c.bServerAsks ? " asked" : " not asked"));
    const std::string sId = "logdata" + std::to_string(nSession++);
    auto pCtx = start(sId, c.pcLogdata, c.bServerAsks);
    GsspInitSecContextResult step = pCtx->gsspInitSecContext("KELVORIN/localhost", firstReply(*pCtx, sId));
    // The credential was acquired without complaint in start. The failure comes in this step
    // because the server's reply is what tells whether it takes logon data.
    if (!c.bServerAsks && c.pcLogdata[0] != '\0') {
      EXPECT_EQ(step.status.Major, GSS_S_FAILURE);
      EXPECT_EQ(step.status.Minor, GSSP2GSS_ERR_NO_LOGDATA_CAPABILITIES);
      // The status carries its code alone here, with no error text attached.
      EXPECT_FALSE(step.status.Err);
      EXPECT_FALSE(pCtx->gsspIsEstablished());
      continue;
    }
    ASSERT_EQ(step.status.Major, GSS_S_COMPLETE) << step.status.Err.Text();
    EXPECT_TRUE(pCtx->gsspIsEstablished());
    if (!c.bServerAsks) {
      EXPECT_TRUE(step.abyOut.empty());
      continue;
    }
    // A logon-data token, also when there is no logon data: it then protects no bytes.
    ASSERT_GE(step.abyOut.size(), 32u);
    EXPECT_EQ(hex(Bytes(step.abyOut.begin(), step.abyOut.begin() + 4)), "02010500");
    // Two headers follow each other: the outer one marks a logon-data token, and at byte 16 begins
    // a protected message with a header of its own. That is why at least 32 bytes are required
    // above.
    EXPECT_EQ(hex(Bytes(step.abyOut.begin() + 16, step.abyOut.begin() + 20)), "0203ff00");
    json received = peer().ok({{"op", "logdata"}, {"id", sId}, {"token", hex(step.abyOut)}});
    EXPECT_TRUE(received.value("conf", false));
    std::string sData = received.value("data", "?");
    std::size_t uTotal = 0;
    for (const std::string& sPair : c.asPairs) {
      EXPECT_THAT(sData, HasSubstr(sPair));
      uTotal += sPair.size();
    }
    // The pairs are looked up singly, so their order is left open. The equal total length then
    // proves that nothing else was sent. For the row without logon data the total is 0, which the
    // default "?" would not meet.
    EXPECT_EQ(sData.size(), uTotal) << sData;
    EXPECT_THAT(m_logger.all(), Not(HasSubstr("alice")));
  }
}

TEST_F(Krb5Exchange, TakesThePrincipalFromTheLogonDataAndFailsWithoutCredentials) {
  // A named principal, the domain in any case; a principal without credentials.
  struct Case {
    const char* pcLogdata;
    bool bHasCredentials;
  };
  const Case aCases[] = {
      {"user", true},
      {"user@kelvorin.test profile=p", true},
      {"nobody@KELVORIN.TEST", false},
  };
  int nSession = 0;
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcLogdata);
    gssSecContext ctx(m_logger, krb5Record());
    ASSERT_EQ(ctx.gsspConfigure().Major, GSS_S_COMPLETE);
    GsspAcquireCredResult acquired = ctx.gsspAcquireCred("KRB5", GSS_C_INITIATE, c.pcLogdata);
    if (!c.bHasCredentials) {
      EXPECT_EQ(acquired.status.Major, GSS_S_FAILURE);
      EXPECT_EQ(acquired.status.Minor, GSSP2GSS_ERR_CANT_INQUIRE_CRED);
      EXPECT_THAT(acquired.status.Err.Text(), HasSubstr("Caused by majorStatus"));
      continue;
    }
    ASSERT_EQ(acquired.status.Major, GSS_S_COMPLETE) << acquired.status.Err.Text();
    // Numbered after the credential check, so the row without credentials uses no session id and
    // opens none at the peer.
    const std::string sId = "principal" + std::to_string(nSession++);
    peer().ok({{"op", "new"}, {"id", sId}, {"logdata", true}});
    // The peer asks for logon data because the second row carries a profile, which would otherwise
    // be refused. firstReply also compares the initiator with the realm's principal, so the domain
    // in small letters must have led to the same credential.
    EXPECT_EQ(ctx.gsspInitSecContext("KELVORIN/localhost", firstReply(ctx, sId)).status.Major, GSS_S_COMPLETE);
  }

  // An empty credential cache and no name: the default credential is missing, and a first step
  // tried anyway fails in the library.
  ScopedEnv emptyCache("KRB5CCNAME", realm().emptyCcache());
  // The cache setting changed above is put back when the test ends, so later tests in this process
  // find the usual cache again.
  gssSecContext ctx(m_logger, krb5Record());
  ASSERT_EQ(ctx.gsspConfigure().Major, GSS_S_COMPLETE);
  GsspAcquireCredResult acquired = ctx.gsspAcquireCred("KRB5", GSS_C_INITIATE, "");
  EXPECT_EQ(acquired.status.Major, GSS_S_FAILURE);
  EXPECT_EQ(acquired.status.Minor, GSSP2GSS_ERR_CANT_INQUIRE_CRED);
  GsspInitSecContextResult first = ctx.gsspInitSecContext("KELVORIN/localhost", {});
  EXPECT_EQ(first.status.Major, GSS_S_FAILURE);
  // The library chooses this minor code, so the test asks only that there is one.
  EXPECT_NE(first.status.Minor, 0u);
  EXPECT_TRUE(first.abyOut.empty());
  EXPECT_FALSE(ctx.gsspIsEstablished());
}

TEST_F(Krb5Exchange, AnUnknownServicePrincipalFailsTheFirstStep) {
  auto pCtx = start("unknown", "", false);
  // The client needs a service ticket from the KDC before it can form a token, so an unknown name
  // fails here and the peer session is not used. Names under .invalid are reserved and do not
  // resolve.
  GsspInitSecContextResult first = pCtx->gsspInitSecContext("KELVORIN/nohost.invalid", {});
  EXPECT_EQ(first.status.Major, GSS_S_FAILURE);
  EXPECT_EQ(first.status.Minor, kKrb5ServerNotFound);
  EXPECT_THAT(first.status.Err.Text(), HasSubstr(std::string(minorStatusText(kKrb5ServerNotFound))));
  EXPECT_TRUE(first.abyOut.empty());
  EXPECT_FALSE(pCtx->gsspIsEstablished());
}

TEST_F(Krb5Exchange, TheServersConfirmationCountsOnlyAfterTheKerberosExchange) {
  // Before the library has seen the server's reply, a confirmation would skip mutual
  // authentication: it is refused.
  {
    auto pCtx = start("early", "", false);
    GsspInitSecContextResult first = pCtx->gsspInitSecContext("KELVORIN/localhost", {});
    ASSERT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED);
    // The first token was not passed to the peer, so the client has no Kerberos reply when this
    // confirmation arrives.
    GsspInitSecContextResult confirmed =
        pCtx->gsspInitSecContext("KELVORIN/localhost", peer().token({{"op", "confirm"}, {"id", "early"}}));
    EXPECT_EQ(confirmed.status.Major, GSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(confirmed.status.Minor, GSSP2GSS_ERR_INVALID_TOKEN);
    EXPECT_FALSE(pCtx->gsspIsEstablished());
  }
  // A reply under another variant completes the library's exchange but not the context; the
  // confirmation then does.
  auto pCtx = start("late", "", false, CONTMSG);
  GsspInitSecContextResult step = pCtx->gsspInitSecContext("KELVORIN/localhost", firstReply(*pCtx, "late"));
  EXPECT_EQ(step.status.Major, GSS_S_COMPLETE);
  // The step returned GSS_S_COMPLETE just above, so the major status alone does not tell that the
  // logon is finished. Code that goes on to protect messages has to ask gsspIsEstablished.
  EXPECT_FALSE(pCtx->gsspIsEstablished());
  GsspInitSecContextResult confirmed =
      pCtx->gsspInitSecContext("KELVORIN/localhost", peer().token({{"op", "confirm"}, {"id", "late"}}));
  EXPECT_EQ(confirmed.status.Major, GSS_S_COMPLETE);
  EXPECT_EQ(confirmed.status.Minor, GSSP2GSS_S_COMPLETE);
  EXPECT_TRUE(pCtx->gsspIsEstablished());
  // Once complete, an empty input asks nothing of the library.
  EXPECT_EQ(pCtx->gsspInitSecContext("KELVORIN/localhost", {}).status.Minor, GSSP2GSS_S_COMPLETE);
}

TEST_F(Krb5Exchange, RefusesShortAndTamperedProtectedMessages) {
  auto pCtx = establish("tamper");
  Bytes abyGood = peer().token({{"op", "wrap"}, {"id", "tamper"}, {"data", "68656c6c6f"}, {"conf", true}});
  ASSERT_GT(abyGood.size(), 16u);

  // A length beyond the bytes present, also one that would wrap around in 32 bits.
  for (std::uint32_t uLength : {static_cast<std::uint32_t>(abyGood.size() - 15), 0xFFFFFFF8u}) {
    Bytes aby = abyGood;
    // Overwrites the length in bytes 4 to 7, high byte first. For a 76-byte message with 60 bytes
    // behind the header the first value claims 61. The second, 0xFFFFFFF8 plus the 16 header
    // bytes, would come out as 8 in 32 bits and look short enough.
    for (int i = 0; i < 4; ++i) aby[4 + i] = static_cast<std::uint8_t>(uLength >> (24 - 8 * i));
    GssUnwrapResult unwrapped = pCtx->gsspUnwrap(aby);
    EXPECT_EQ(unwrapped.status.Major, GSS_S_FAILURE);
    EXPECT_EQ(unwrapped.status.Minor, 0u);
  }
  // One byte less than a header, and nothing at all, are refused with a different minor code than
  // a header whose length is wrong.
  for (const Bytes& aby : {Bytes(abyGood.begin(), abyGood.begin() + 15), Bytes()}) {
    EXPECT_EQ(pCtx->gsspUnwrap(aby).status.Minor, GSSP2GSS_ERR_INVALID_INPUT);
  }
  Bytes abyTampered = abyGood;
  // One flipped bit in the last byte leaves the header and its length intact, so the refusal has
  // to come from the library's integrity check.
  abyTampered.back() ^= 0x01;
  GssUnwrapResult unwrapped = pCtx->gsspUnwrap(abyTampered);
  EXPECT_EQ(unwrapped.status.Major, GSS_S_BAD_SIG);
  EXPECT_TRUE(unwrapped.abyOut.empty());

  // The untouched message still unwraps after the failed attempts, so a refused message does not
  // spoil the context.
  GssUnwrapResult good = pCtx->gsspUnwrap(abyGood);
  ASSERT_EQ(good.status.Major, GSS_S_COMPLETE) << good.status.Err.Text();
  EXPECT_EQ(good.abyOut, bytesOf("hello"));
  EXPECT_EQ(pCtx->gsspDeleteContext().Major, GSS_S_COMPLETE);
  EXPECT_EQ(pCtx->gsspReleaseCred().Major, GSS_S_COMPLETE);
  // A second delete, now also after the credential was released, has nothing left to do and must
  // still succeed.
  EXPECT_EQ(pCtx->gsspDeleteContext().Major, GSS_S_COMPLETE);
}

// ---- Loading the library, each case in a fresh process ----------------------------------------

// Runs the body in a child process of its own, where the library has not been loaded yet.
#define KV_IN_FRESH_PROCESS(body)                                                 \
  do {                                                                            \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                               \
    EXPECT_EXIT(                                                                  \
        {                                                                         \
          body;                                                                   \
          std::fflush(stdout);                                                    \
          std::_Exit(testing::Test::HasFailure() ? 1 : 0);                        \
        },                                                                        \
        testing::ExitedWithCode(0), "");                                          \
  } while (0)

// Handed to gssLoadLibrary as a whole list of paths, and its single entry also serves as a wrong
// value for the environment variable.
const char* const kMissingPaths[] = {"/nonexistent/libgssapi_krb5.so.2"};

// Lets eight contexts configure themselves at the same time. All must succeed, but exactly one may
// report that it loaded the library. It has to run in a process where no load has happened yet, or
// the count would be 0.
void loadsOncePerProcess() {
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<test::RecordingLogger>> apLoggers;
  // Sized before the threads start, so each thread writes its own element and the vector does not
  // move. The loggers are likewise all in place by then, one per thread, so that log lines can be
  // traced to the context that wrote them.
  std::vector<QjgssStatus> aStatus(kThreads);
  for (int i = 0; i < kThreads; ++i) apLoggers.push_back(std::make_unique<test::RecordingLogger>(true, false));
  {
    std::vector<std::thread> aThreads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      aThreads.emplace_back([&, i] {
        gssSecContext ctx(*apLoggers[i], krb5Record());
        aStatus[i] = ctx.gsspConfigure();
      });
    }
    for (std::thread& t : aThreads) t.join();
  }
  int nNotes = 0;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(aStatus[i].Major, GSS_S_COMPLETE);
    EXPECT_EQ(aStatus[i].Minor, GSSP2GSS_S_COMPLETE);
    // An error text may accompany a successful status: here it is the note of the one context that
    // did the loading.
    if (aStatus[i].Err) {
      ++nNotes;
      EXPECT_THAT(aStatus[i].Err.Text(), HasSubstr("ConfigureWarning: gssp2gss: Loaded Kerberos provider library"));
      EXPECT_THAT(apLoggers[i]->all(), HasSubstr("initialize_function_pointers fp_gss_wrap               = 0x"));
    } else {
      EXPECT_THAT(apLoggers[i]->all(), Not(HasSubstr("krb5LibDefaultPaths")));
    }
  }
  EXPECT_EQ(nNotes, 1);
}

TEST(Krb5Loading, LoadsOncePerProcessFromTheDefaultPaths) {
  // The child ends through _Exit, so its failed expectations reach the parent only as exit code 1,
  // and the output is flushed by hand first. The body is a single macro argument: a comma outside
  // round parentheses would split it.
  KV_IN_FRESH_PROCESS({
    unsetenv("QJGSS_KRB5_KRB5LIB");
    loadsOncePerProcess();
  });
}

TEST(Krb5Loading, AWrongPathFallsBackToTheDefaultPaths) {
  // The environment is changed in the child alone, so the wrong path does not reach the other
  // tests.
  KV_IN_FRESH_PROCESS({
    setenv("QJGSS_KRB5_KRB5LIB", kMissingPaths[0], 1);
    test::RecordingLogger logger(true, false);
    gssSecContext ctx(logger, krb5Record());
    QjgssStatus st = ctx.gsspConfigure();
    EXPECT_EQ(st.Major, GSS_S_COMPLETE);
    EXPECT_THAT(st.Err.Text(), HasSubstr("Loaded Kerberos provider library"));
    EXPECT_THAT(logger.all(), HasSubstr(std::string("QJGSS_KRB5_KRB5LIB=") + kMissingPaths[0] + " -> pLibHandle=<nil>"));
  });
}

TEST(Krb5Loading, AMissingLibraryDisablesTheMechanismUntilALaterLoadFindsOne) {
  KV_IN_FRESH_PROCESS({
    setenv("QJGSS_KRB5_KRB5LIB", "/nonexistent/libgssapi_krb5.so", 1);
    for (int nTry = 0; nTry < 2; ++nTry) {
      // A new logger for each try shows that the second one searched again and did not just repeat
      // a remembered failure.
      test::RecordingLogger logger(true, false);
      QjgssStatus st = gssLoadLibrary(logger, "ctx", kMissingPaths);
      EXPECT_EQ(st.Major, GSS_S_FAILURE);
      // This minor code sets a library that cannot be found apart from a failed logon: the
      // mechanism is to be disabled.
      EXPECT_EQ(st.Minor, QJGSS_ERR_DISABLE_MECH);
      EXPECT_THAT(st.Err.Text(), HasSubstr(std::string("Caused by ConfigureWarning: gssp2gss: ") + kMissingPaths[0]));
      // The process's own symbols hold no GSS-API functions, so they do not stand in for a library.
      EXPECT_THAT(logger.all(), HasSubstr("global symbol table lacks gss_acquire_cred"));
      EXPECT_THAT(logger.all(), HasSubstr("krb5LibDefaultPaths[0]"));
    }
    // The wrappers stay unavailable, and say so.
    qjgss_uint32 uMinor = 0;
    EXPECT_EQ(qjgss_wrap_wrapper(&uMinor, nullptr, 1, 0, nullptr, nullptr, nullptr), GSS_S_UNAVAILABLE);
    EXPECT_EQ(uMinor, QJGSS_ERR_FTN_NOT_AVAIL_FOR_MECH);
    test::RecordingLogger logger(true, false);
    EXPECT_EQ(gssLoadLibrary(logger, "ctx", krb5LibDefaultPaths()).Major, GSS_S_COMPLETE);
  });
}

TEST(Krb5Loading, ALibraryWithoutWrapEstablishesButCannotProtect) {
  // The realm and peer are created inside the body because this test does not use the fixture. The
  // stub lacks the wrap function, and configuring still succeeds: its pointer stays 0x0, and the
  // error appears when something is to be wrapped.
  KV_IN_FRESH_PROCESS({
    test::Krb5Realm realm;
    test::Krb5Peer peer;
    setenv("QJGSS_KRB5_KRB5LIB", KV_GSS_STUB_PATH, 1);
    test::RecordingLogger logger(true, false);
    gssSecContext ctx(logger, krb5Record());
    QjgssStatus configured = ctx.gsspConfigure();
    EXPECT_EQ(configured.Major, GSS_S_COMPLETE);
    EXPECT_THAT(logger.all(), HasSubstr("initialize_function_pointers fp_gss_wrap               = 0x0"));
    EXPECT_EQ(ctx.gsspAcquireCred("KRB5", GSS_C_INITIATE, "").status.Major, GSS_S_COMPLETE);
    peer.ok({{"op", "new"}, {"id", "stub"}});
    GsspInitSecContextResult first = ctx.gsspInitSecContext("KELVORIN/localhost", {});
    Bytes aby = first.abyOut;
    TrailerResult trailer = buildTrailer(ctx.gsspGetMechInfo(), logger);
    aby.insert(aby.end(), trailer.abyTrailer.begin(), trailer.abyTrailer.end());
    Bytes abyReply = unhex(peer.ok({{"op", "accept"}, {"id", "stub"}, {"token", hex(aby)}}).value("token", ""));
    EXPECT_EQ(ctx.gsspInitSecContext("KELVORIN/localhost", abyReply).status.Major, GSS_S_COMPLETE);
    EXPECT_TRUE(ctx.gsspIsEstablished());
    GssWrapResult wrapped = ctx.gsspWrap(1, 0, bytesOf("body"));
    EXPECT_EQ(wrapped.status.Major, GSS_S_UNAVAILABLE);
    EXPECT_EQ(wrapped.status.Minor, QJGSS_ERR_FTN_NOT_AVAIL_FOR_MECH);
    EXPECT_TRUE(wrapped.abyOut.empty());
    // Unwrap is there.
    Bytes abyFromPeer = unhex(peer.ok({{"op", "wrap"}, {"id", "stub"}, {"data", "6869"}, {"conf", true}}).value("token", ""));
    EXPECT_EQ(ctx.gsspUnwrap(abyFromPeer).abyOut, bytesOf("hi"));
  });
}

}  // namespace
}  // namespace kelvgss
