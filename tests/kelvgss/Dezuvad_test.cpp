/*
 * Tests the reader for AuthMech parcels and the dezuvadSecurity facade that uses it to learn which
 * mechanisms a server offers. Byte builders at the top assemble parcels, which the parcel tests
 * read directly and the facade tests feed in through offer. The facade runs against
 * ScriptedContext, a fake mechanism that returns the results stored in a Script and records there
 * what it was asked. A typical facade test offers mechanisms, names one, calls GssInit, and then
 * exchanges tokens, wraps data or ends the context. The remaining tests cover setters, log
 * masking, separate records per facade and the escaping of direct sign-on names.
 */
#include "kelvgss/Dezuvad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kelvgss/QjgssStatus.h"
#include "tests/kelvgss/RecordingLogger.h"

namespace kelvgss {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ElementsAre;
using testing::HasSubstr;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Big-endian: 0x00A7 is appended as 00 A7. Tests that patch a length through index 3 rely on this,
// because that index holds the low byte.
void put16(Bytes& aby, std::uint16_t u) {
  aby.push_back(static_cast<std::uint8_t>(u >> 8));
  aby.push_back(static_cast<std::uint8_t>(u));
}
void put32(Bytes& aby, std::uint32_t u) {
  // High half first, so 1 becomes 00 00 00 01.
  put16(aby, static_cast<std::uint16_t>(u >> 16));
  put16(aby, static_cast<std::uint16_t>(u));
}

// One property record: id, whole length, data type, value, and length - 12 filler bytes.
Bytes property(std::uint16_t uId, std::uint32_t uValue, std::uint16_t uLength = 12) {
  Bytes aby;
  put16(aby, uId);
  // The length is written as given, even when it does not match the bytes that follow.
  // property(16, 1, 8) still appends 12 bytes and merely claims 8, which is how tests build bad
  // records.
  put16(aby, uLength);
  put32(aby, 7);
  put32(aby, uValue);
  // Only lengths above 12 add filler: 16 gives four extra bytes. Without the comparison, a length
  // of 8 would cut four bytes off the record instead.
  aby.resize(aby.size() + (uLength > 12 ? uLength - 12 : 0), 0xEE);
  return aby;
}

// These hold only the encoded content of the identifiers, without a tag or length byte. Several
// expected numbers below depend on this one being 13 bytes long.
const Bytes kQj2Oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xBF, 0x30, 0x01, 0x02, 0x01, 0x01, 0x01};
const Bytes kLdapOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xBF, 0x30, 0x01, 0x02, 0x02, 0x01};
const Bytes kKrb5Oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};

// A whole AuthMech parcel for a mechanism identifier and its property records.
Bytes authMech(const Bytes& abyOid, std::initializer_list<Bytes> aProperties = {},
               std::uint32_t uExtension = 1) {
  Bytes abyBody;
  put32(abyBody, uExtension);
  put32(abyBody, static_cast<std::uint32_t>(abyOid.size()));
  abyBody.insert(abyBody.end(), abyOid.begin(), abyOid.end());
  for (const Bytes& p : aProperties) abyBody.insert(abyBody.end(), p.begin(), p.end());
  Bytes aby;
  put16(aby, PCLAUTHMECH);
  // The length field counts its own 4-byte header. For kQj2Oid the body is 4 + 4 + 13 = 21 bytes,
  // so the parcel is 25 bytes long, or 37 with one plain property record.
  put16(aby, static_cast<std::uint16_t>(abyBody.size() + 4));
  aby.insert(aby.end(), abyBody.begin(), abyBody.end());
  return aby;
}

// The first argument is taken by value, so the caller's bytes stay as they were.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- The AuthMech parcel reader ---------------------------------------------------------------

TEST(AuthMechParcel, ReadsOrNamesTheMissingField) {
  const Bytes abyGood = authMech(kQj2Oid, {property(16, 1)});
  struct Case {
    const char* pcName;
    Bytes abyInput;
    const char* pcError;  // empty: read
  };
  // The failing rows mostly end one field later each time, so each error text is tied to the first
  // field that cannot be read. A length of 2, smaller than the header, shares its message with a
  // length beyond the input. The identifier length 0xFFFFFFFF must fail like the merely short one,
  // which guards against a bounds check that wraps around.
  const Case aCases[] = {
      {"empty", {}, "The input authentication mechanism parcel is empty."},
      {"one byte", {0x00},
       "Unable to retrieve the parcel flavor contained in the authentication mechanism parcel."},
      {"flavor only", {0x00, 0xA7}, "Unable to retrieve the authentication mechanism parcel's length."},
      {"length beyond input", Bytes(abyGood.begin(), abyGood.end() - 1),
       "length of authparcel is larger than buffer."},
      {"length below header", {0x00, 0xA7, 0x00, 0x02, 0x00, 0x00},
       "length of authparcel is larger than buffer."},
      {"extension cut", {0x00, 0xA7, 0x00, 0x06, 0x00, 0x00},
       "Unable to retrieve the mechanism configuration extension contained in the authentication "
       "mechanism parcel."},
      {"identifier length cut", {0x00, 0xA7, 0x00, 0x0A, 0, 0, 0, 1, 0, 0},
       "Unable to retrieve the length of the mechanism OID contained in the authentication "
       "mechanism parcel."},
      {"identifier cut", {0x00, 0xA7, 0x00, 0x0E, 0, 0, 0, 1, 0, 0, 0, 9, 0x2A, 0x86},
       "Unable to retrieve the mechanism OID contained in the authentication mechanism parcel."},
      {"identifier length huge", {0x00, 0xA7, 0x00, 0x0E, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2},
       "Unable to retrieve the mechanism OID contained in the authentication mechanism parcel."},
      {"whole parcel", abyGood, ""},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    auto parcel = readAuthMechParcel(c.abyInput);
    if (*c.pcError != '\0') {
      ASSERT_FALSE(parcel.ok());
      EXPECT_EQ(parcel.err().Text(), c.pcError);
      // A failed result holds no parcel, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(parcel.ok()) << parcel.err().Text();
    EXPECT_TRUE(parcel->bAuthMech);
    EXPECT_EQ(parcel->uConfigExtension, 1u);
    EXPECT_EQ(Bytes(parcel->abyMechOid.begin(), parcel->abyMechOid.end()), kQj2Oid);
    // The 37 bytes less 4 for the header, 8 for the extension and identifier length, and 13 for
    // the identifier leave one 12-byte record.
    EXPECT_EQ(parcel->nRemaining, 12);
  }
}

TEST(AuthMechParcel, OtherFlavorsAreNotRead) {
  // The flavor alone decides here. The last input has no length field at all and still succeeds,
  // whereas 00 A7 on its own is an error, so the flavor is compared before a length is required.
  // 0x80A7 differs from 0x00A7 only in its top bit and counts as another flavor.
  for (Bytes aby : {Bytes{0x00, 0xA8, 0x00, 0x04}, Bytes{0x80, 0xA7, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10},
                    Bytes{0x00, 0xA8}}) {
    auto parcel = readAuthMechParcel(aby);
    ASSERT_TRUE(parcel.ok());
    EXPECT_FALSE(parcel->bAuthMech);
  }
}

TEST(AuthMechParcel, PropertyRecordsUseUpTheParcelAndNothingBeyond) {
  // A record of 16 bytes is skipped past its 4 extra bytes; the next parcel is not read.
  Bytes abyInput = concat(authMech(kQj2Oid, {property(16, 1), property(200, 5, 16), property(129, 1)}),
                          authMech(kLdapOid, {property(16, 1)}));
  auto parcel = readAuthMechParcel(abyInput);
  ASSERT_TRUE(parcel.ok());
  auto aProps = readAuthMechProperties(*parcel);
  ASSERT_TRUE(aProps.ok()) << aProps.err().Text();
  // A fourth entry would mean that reading had run on into the LDAP parcel that follows.
  ASSERT_EQ(aProps->size(), 3u);
  EXPECT_EQ((*aProps)[0].PropDataId, 16);
  EXPECT_EQ((*aProps)[1].PropDataId, 200);
  EXPECT_EQ((*aProps)[1].PropLength, 16);
  // The values of records 2 and 3 are right only if the filler was skipped by the record's own
  // length, not by a fixed 12 bytes.
  EXPECT_EQ((*aProps)[1].PropValue, 5u);
  EXPECT_EQ((*aProps)[1].PropDataType, 7u);
  EXPECT_EQ((*aProps)[2].PropDataId, 129);

  struct Case {
    const char* pcName;
    Bytes abyInput;
    const char* pcError;
  };
  Bytes abyCut = authMech(kQj2Oid, {property(16, 1)});
  // The length goes from 37 to 43 and six zero bytes are added, so 6 bytes remain after the first
  // record where a second would need 12.
  abyCut[3] += 6;  // the parcel ends in half a record, and so does the input
  abyCut.resize(abyCut.size() + 6);
  Bytes abyOverrun = authMech(kQj2Oid, {property(16, 1)});
  Bytes abyLong = property(16, 1);
  abyLong[3] = 24;  // claims more than the parcel holds
  // Header, extension, identifier length and identifier take 25 bytes. A claimed length of 10
  // therefore puts the end of the identifier 15 bytes past the parcel.
  abyOverrun[3] = 10;  // shorter than its own identifier
  // Zero bytes are appended to two rows so that the input itself is long enough. The errors must
  // come from the parcel's length, not from the end of the buffer.
  const Case aBad[] = {
      {"record shorter than 12", authMech(kQj2Oid, {property(16, 1, 8), Bytes(4, 0)}),
       "property record 1 has length 8 with 16 bytes left in the parcel"},
      {"record beyond the parcel", concat(authMech(kQj2Oid, {abyLong}), Bytes(12, 0)),
       "property record 1 has length 24 with 12 bytes left in the parcel"},
      {"record cut", abyCut, "property record 2 is truncated: 6 bytes left, 12 needed"},
      {"identifier beyond the parcel", concat(abyOverrun, Bytes(4, 0)),
       "the mechanism identifier runs 15 bytes beyond the parcel length"},
  };
  for (const Case& c : aBad) {
    SCOPED_TRACE(c.pcName);
    auto head = readAuthMechParcel(c.abyInput);
    // Reading the head succeeds for all of these, even when the identifier overruns the parcel.
    // Such faults surface only when the properties are read.
    ASSERT_TRUE(head.ok()) << head.err().Text();
    auto props = readAuthMechProperties(*head);
    ASSERT_FALSE(props.ok());
    EXPECT_EQ(props.err().Text(), c.pcError);
  }
}

// ---- A scripted mechanism ---------------------------------------------------------------------

struct Script {
  // The four statuses are handed back unchanged by the matching ScriptedContext calls. Left at
  // their defaults they mean success, so a test sets only the ones it wants to fail.
  QjgssStatus configure;
  QjgssStatus acquire;
  QjgssStatus deleteContext;
  QjgssStatus release;
  // Each gsspInitSecContext call uses up one entry from the front. A test must queue an entry
  // before each GssCall that reaches the context, because taking the front of an empty deque is
  // undefined.
  std::deque<GsspInitSecContextResult> steps;
  // Null until a test sets it, which stands for a negotiation that has not selected a mechanism.
  const mechanismInfo* pSelected = nullptr;
  // What the mechanism saw.
  std::vector<std::string> asCalls;
  std::string sDesiredName;
  std::string sAcquireMechName;
  // -1 shows that no credential was requested yet.
  int nCredUsage = -1;
  std::vector<std::string> asTargetNames;
  std::vector<Bytes> aInputs;
};

// Keeps its script by reference, so what it recorded can still be read after the facade has
// destroyed the context. The Script must outlive every context made from it.
class ScriptedContext final : public gssp {
 public:
  ScriptedContext(Script& script, std::shared_ptr<mechanismInfo> pMi)
      : m_script(script), m_pMi(std::move(pMi)) {}

  GsspAcquireCredResult gsspAcquireCred(std::string_view sMech, int nUsage,
                                        std::string_view sDesiredName) override {
    m_script.asCalls.push_back("acquire");
    m_script.sAcquireMechName = sMech;
    m_script.nCredUsage = nUsage;
    m_script.sDesiredName = sDesiredName;
    return {m_script.acquire, 77};
  }
  QjgssStatus gsspConfigure() override {
    m_script.asCalls.push_back("configure");
    return m_script.configure;
  }
  QjgssStatus gsspDeleteContext() override {
    m_script.asCalls.push_back("delete");
    return m_script.deleteContext;
  }
  mechanismInfo& gsspGetMechInfo() override { return *m_pMi; }
  GsspInitSecContextResult gsspInitSecContext(std::string_view sTarget,
                                              std::span<const std::uint8_t> abyIn) override {
    m_script.asCalls.push_back("init");
    m_script.asTargetNames.emplace_back(sTarget);
    m_script.aInputs.emplace_back(abyIn.begin(), abyIn.end());
    // The entry is moved out before pop_front destroys it.
    GsspInitSecContextResult step = std::move(m_script.steps.front());
    m_script.steps.pop_front();
    return step;
  }
  // The context counts as established once the script has run out, which is also the case when no
  // steps were queued.
  bool gsspIsEstablished() override { return m_script.steps.empty(); }
  QjgssStatus gsspReleaseCred() override {
    m_script.asCalls.push_back("release");
    return m_script.release;
  }
  GssUnwrapResult gsspUnwrap(std::span<const std::uint8_t> abyIn) override {
    m_script.asCalls.push_back("unwrap");
    Bytes aby(abyIn.begin(), abyIn.end());
    // XOR with the same byte undoes itself, so unwrap restores what gsspWrap produced: 'a' (0x61)
    // becomes 0x3B and then 0x61 again.
    for (auto& b : aby) b ^= 0x5A;
    // The confidentiality state 1 and QOP state 3 are fixed, so a test can tell values passed
    // through from the context apart from those it sent in.
    return {{}, 1, 3, aby};
  }
  GssWrapResult gsspWrap(int nConf, std::uint32_t uQop, std::span<const std::uint8_t> abyIn) override {
    // The arguments go into the recorded text, so the call list also proves that they arrived
    // unchanged, as in "wrap 1 2".
    m_script.asCalls.push_back("wrap " + std::to_string(nConf) + " " + std::to_string(uQop));
    Bytes aby(abyIn.begin(), abyIn.end());
    for (auto& b : aby) b ^= 0x5A;
    return {{}, nConf, aby};
  }
  const mechanismInfo* gsspSelectedMechInfo() const override { return m_script.pSelected; }

 private:
  Script& m_script;
  std::shared_ptr<mechanismInfo> m_pMi;
};

// Builds a facade whose mechanism contexts all come from a factory inside the fixture. The factory
// notes the mechanism name, then either fails with m_factoryFailure or returns a ScriptedContext
// on m_script. Both members are read when a context is made, so a test can change them after
// construction. The second, empty map means that no mechanism is common until offer adds one.
class DezuvadFacade : public testing::Test {
 protected:
  DezuvadFacade()
      : m_facade(m_logger, GSS_C_NT_KVOR_MECHDATA, 0xFFFFFFFF, makeMechanismInfoMap(),
                 MechanismInfoMap(),
                 [this](QjgssLogger&, const std::shared_ptr<mechanismInfo>& pMi) -> NewSecContextResult {
                   m_asMade.push_back(pMi->mechName);
                   if (m_factoryFailure.Major != 0) return {m_factoryFailure, nullptr};
                   return {{}, std::make_unique<ScriptedContext>(m_script, pMi)};
                 }) {}

  // Feeds one parcel to the facade and expects success. The ASSERT ends only this helper, so a
  // failed offer is reported but the calling test carries on.
  void offer(const Bytes& abyOid, std::initializer_list<Bytes> aProps = {}, bool bTLS = false) {
    QjgssStatus status = m_facade.GssAppendCommonMechsList(authMech(abyOid, aProps), bTLS);
    ASSERT_EQ(status.Major, 0u) << status.Err.Text();
  }

  // Gives the facade's own record, not a copy, so it shows changes made by later offers. An
  // unknown identifier makes at() throw.
  mechanismInfo& record(std::string_view sOid) { return *m_facade.allMechs().at(std::string(sOid)); }

  // The order of the members matters. m_facade comes last because it is built with m_logger and
  // its factory uses the other members; it is also destroyed first, while they still exist.
  test::RecordingLogger m_logger;
  Script m_script;
  QjgssStatus m_factoryFailure;
  std::vector<std::string> m_asMade;
  dezuvadSecurity m_facade;
};

TEST_F(DezuvadFacade, DrivesAMechanismThroughInitTokensWrapAndTerm) {
  offer(kKrb5Oid);
  offer(kQj2Oid);
  // Spaces and lower case are ignored when the mechanism is looked up, so the factory sees KRB5.
  // The name is still stored and passed to gsspAcquireCred exactly as typed.
  ASSERT_EQ(m_facade.GssSetUserMechInfo(" krb5 ", "").Major, 0u);
  ASSERT_EQ(m_facade.GssSetMechCharSet(DEZUVAD_CS_UTF8_CODE).Major, 0u);
  ASSERT_EQ(m_facade.GssSetGtwNegomechLevel(2).Major, 0u);

  GssInitResult init = m_facade.GssInit("dbhost", "\"user\"", "\"pw\"", false);
  EXPECT_EQ(init.status.Major, 0u);
  EXPECT_EQ(init.uMaxTokenSize, 0u);
  EXPECT_THAT(m_asMade, ElementsAre("KRB5"));
  EXPECT_EQ(m_facade.targetName(), "KELVORIN/dbhost");
  // The quotes around user and password are removed and one pair is put around the joined name.
  EXPECT_EQ(m_script.sDesiredName, "\"user@@pw\"");
  EXPECT_EQ(m_script.sAcquireMechName, " krb5 ");
  EXPECT_EQ(m_script.nCredUsage, GSS_C_INITIATE);
  EXPECT_EQ(m_facade.GssGetActualMechName().sMechName, " krb5 ");
  EXPECT_TRUE(m_facade.GssGenCredFromLogon());

  // The first token carries the trailer; the exchange runs until the context completes.
  m_script.steps.push_back({{GSS_S_CONTINUE_NEEDED, 5, {}}, 0, 0, true, bytesOf("first")});
  m_script.steps.push_back({{GSS_S_COMPLETE, 6, {}}, 0, 0, false, bytesOf("last")});
  GssCallResult first = m_facade.GssCall({});
  EXPECT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(first.status.Minor, 5u);
  Bytes abyExpected = bytesOf("first");
  // The expected trailer is built from the same KRB5 record the facade uses, so the test checks
  // that it is appended without fixing its bytes.
  TrailerResult trailer = buildTrailer(record(KRB5_MECH_OID), m_logger);
  abyExpected.insert(abyExpected.end(), trailer.abyTrailer.begin(), trailer.abyTrailer.end());
  EXPECT_EQ(first.abyOut, abyExpected);
  GssCallResult last = m_facade.GssCall(bytesOf("answer"));
  EXPECT_EQ(last.status.Major, GSS_S_COMPLETE);
  // The closing token is handed back without a trailer.
  EXPECT_EQ(last.abyOut, bytesOf("last"));
  EXPECT_THAT(m_script.asTargetNames, ElementsAre("KELVORIN/dbhost", "KELVORIN/dbhost"));
  EXPECT_THAT(m_script.aInputs, ElementsAre(Bytes(), bytesOf("answer")));

  GssWrapResult wrapped = m_facade.GssWrap(1, 2, bytesOf("abc"));
  EXPECT_EQ(wrapped.status.Major, 0u);
  EXPECT_EQ(wrapped.nConfState, 1);
  GssUnwrapResult unwrapped = m_facade.GssUnwrap(wrapped.abyOut);
  EXPECT_EQ(unwrapped.abyOut, bytesOf("abc"));
  // 3 comes from the scripted unwrap, while 2 was the QOP requested for wrapping.
  EXPECT_EQ(unwrapped.uQopState, 3u);

  // Both closing calls are made to fail. The release must still run after the failed delete, and
  // its status is the one GssTerm returns; the delete failure appears only in the log.
  m_script.release = {GSS_S_NO_CRED, 9, platform::Error::New("release failed")};
  m_script.deleteContext = {GSS_S_NO_CONTEXT, 8, {}};
  QjgssStatus term = m_facade.GssTerm();
  EXPECT_EQ(term.Major, GSS_S_NO_CRED);
  EXPECT_EQ(term.Minor, 9u);
  EXPECT_EQ(term.Err.Text(), "release failed");
  EXPECT_THAT(m_script.asCalls, ElementsAre("configure", "acquire", "init", "init", "wrap 1 2",
                                            "unwrap", "delete", "release"));
  EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG majorStatus=524288 (0x80000) [No context]\n"));
  EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG majorStatus=458752 (0x70000) [No credential]\n"));
  // The address differs on each run, so these lines are matched by pattern.
  EXPECT_THAT(m_logger.all(), testing::ContainsRegex("TRACE > enter GssInit dezuvadSecurity:0x[0-9a-f]+\n"));
  EXPECT_THAT(m_logger.all(), testing::ContainsRegex("TRACE < leave GssTerm dezuvadSecurity:0x[0-9a-f]+\n"));
}

TEST_F(DezuvadFacade, WithoutAContextEveryStepFailsAsInvalidContext) {
  // No GssInit has run, so there is no context. All four calls must report this through their
  // status, and the wrap results must stay empty.
  GssWrapResult wrapped = m_facade.GssWrap(1, 0, bytesOf("x"));
  GssUnwrapResult unwrapped = m_facade.GssUnwrap(bytesOf("x"));
  GssCallResult called = m_facade.GssCall({});
  QjgssStatus term = m_facade.GssTerm();
  for (const QjgssStatus* p : {&wrapped.status, &unwrapped.status, &called.status, &term}) {
    EXPECT_EQ(p->Major, GSS_S_FAILURE);
    EXPECT_EQ(p->Minor, QJGSS_ERR_INVALID_CONTEXT);
    // Only the start is compared, up to the " at " that opens the next line. The decimal and
    // hexadecimal forms are the same number: 3774873867 is 0xE100010B.
    EXPECT_THAT(p->Err.Text(),
                testing::StartsWith("majorStatus=851968 (0xD0000) [Failure] minorStatus=3774873867 "
                                    "(0xE100010B) ERROR: Invalid or null security context.\n at "));
    // Nothing underneath failed, so there is no earlier error to attach as a cause.
    EXPECT_THAT(p->Err.Text(), testing::Not(HasSubstr("Caused by")));
  }
  EXPECT_TRUE(wrapped.abyOut.empty());
  EXPECT_TRUE(unwrapped.abyOut.empty());
}

TEST_F(DezuvadFacade, InitPicksTheMechanismOrReportsItUnavailable) {
  offer(kQj2Oid);
  // Tabs are trimmed just like spaces.
  m_facade.GssSetUserMechInfo("  qj2\t", "");
  GssInitResult init = m_facade.GssInit("dbhost", "", "", false);
  EXPECT_EQ(init.status.Major, 0u);
  EXPECT_THAT(m_asMade, ElementsAre("QJ2"));
  // QJ2 gets no target name even though a host was given, unlike KRB5 in the test above.
  EXPECT_EQ(m_facade.targetName(), "");
  EXPECT_EQ(m_script.sDesiredName, "");
  EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG GssInit: desiredName not initialized\n"));
  EXPECT_FALSE(m_facade.GssGenCredFromLogon());

  // Not among the common mechanisms.
  m_facade.GssSetUserMechInfo("LDAP", "");
  init = m_facade.GssInit("dbhost", "u", "p", false);
  EXPECT_EQ(init.status.Major, DEZUVAD_MECHUNAVAILABLE);
  EXPECT_EQ(init.status.Minor, 0u);
  EXPECT_THAT(init.status.Err.Text(), testing::Not(HasSubstr("Caused by")));
  EXPECT_FALSE(m_facade.hasSecContext());
  // The context left from the first logon was ended before it was dropped.
  EXPECT_THAT(m_script.asCalls, ElementsAre("configure", "acquire", "delete", "release"));

  // The factory has no context for the mechanism.
  m_facade.GssSetUserMechInfo("QJ2", "");
  // The mechanism is offered this time, so the minor code and the error text must come from the
  // factory's failure. Only the major code is replaced.
  m_factoryFailure = qjgssFailure(m_logger, GSS_S_UNAVAILABLE, QJGSS_ERR_FTN_NOT_AVAIL_FOR_MECH);
  init = m_facade.GssInit("dbhost", "u", "p", false);
  EXPECT_EQ(init.status.Major, DEZUVAD_MECHUNAVAILABLE);
  EXPECT_EQ(init.status.Minor, QJGSS_ERR_FTN_NOT_AVAIL_FOR_MECH);
  EXPECT_THAT(init.status.Err.Text(), HasSubstr("\nCaused by " + m_factoryFailure.Err.Text()));
  EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG GssInit: Failed to create security context for mech = QJ2\n"));
  EXPECT_FALSE(m_facade.hasSecContext());
  // A failed GssInit leaves no context behind, so later calls fail as if none had ever been made.
  EXPECT_EQ(m_facade.GssWrap(1, 0, bytesOf("x")).status.Minor, QJGSS_ERR_INVALID_CONTEXT);
}

TEST_F(DezuvadFacade, InitReportsConfigureAndCredentialFailures) {
  offer(kQj2Oid);
  offer(kKrb5Oid);
  m_facade.GssSetUserMechInfo("QJ2", "");
  // A configure failure is reported as an unavailable mechanism, with the minor code kept and the
  // error text attached as the cause.
  m_script.configure = {GSS_S_FAILURE, QJ2_ERR_INT_FAILURE, platform::Error::New("no config")};
  GssInitResult init = m_facade.GssInit("h", "", "", false);
  EXPECT_EQ(init.status.Major, DEZUVAD_MECHUNAVAILABLE);
  EXPECT_EQ(init.status.Minor, QJ2_ERR_INT_FAILURE);
  EXPECT_THAT(init.status.Err.Text(), HasSubstr("\nCaused by no config"));
  EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG GssInit: configure failed for mech = QJ2\n"));

  // A configure note on success is kept; a refused credential keeps the target name.
  m_script.configure = {GSS_S_COMPLETE, 0, platform::Error::New("ConfigureWarning: note")};
  m_script.acquire = {GSS_S_NO_CRED, 0x96C73A06, platform::Error::New("no ticket")};
  m_facade.GssSetUserMechInfo("KRB5", "");
  // Drops the lines of the QJ2 attempt so that the log check below can match only the KRB5 logon.
  m_logger.clear();
  init = m_facade.GssInit("dbhost", "", "", false);
  // Unlike a configure failure, a refused credential keeps its own major code.
  EXPECT_EQ(init.status.Major, GSS_S_NO_CRED);
  EXPECT_EQ(init.status.Minor, 0x96C73A06u);
  EXPECT_THAT(init.status.Err.Text(), HasSubstr("\nCaused by no ticket"));
  EXPECT_EQ(m_facade.targetName(), "KELVORIN/dbhost");
  // The same codes in decimal: 0x70000 is 458752 and 0x96C73A06 is 2529638918.
  EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG GssInit: status.Major = 458752, status.Minor = 2529638918\n"));
}

TEST_F(DezuvadFacade, TokenStepFailuresBecomeFailure) {
  offer(kQj2Oid);
  m_facade.GssSetUserMechInfo("QJ2", "");
  ASSERT_EQ(m_facade.GssInit("", "u", "p", false).status.Major, 0u);
  // The step fails but also carries output. The facade must turn the major code into
  // GSS_S_FAILURE, keep the minor code, and still hand the partial token back.
  m_script.steps.push_back({{GSS_S_DEFECTIVE_TOKEN, QJ2_ERR_INVALID_TOKEN, platform::Error::New("bad")},
                            0, 0, false, bytesOf("partial")});
  GssCallResult step = m_facade.GssCall(bytesOf("in"));
  EXPECT_EQ(step.status.Major, GSS_S_FAILURE);
  EXPECT_EQ(step.status.Minor, QJ2_ERR_INVALID_TOKEN);
  EXPECT_THAT(step.status.Err.Text(), HasSubstr("\nCaused by bad"));
  EXPECT_EQ(step.abyOut, bytesOf("partial"));
}

TEST_F(DezuvadFacade, AuthMechParcelsFillTheCommonMechanisms) {
  // Unknown identifiers and other flavors change nothing.
  offer({0x2B, 0x06, 0x01, 0x04, 0x01, 0x01}, {property(16, 1)});
  EXPECT_EQ(m_facade.GssAppendCommonMechsList(Bytes{0x00, 0xA8, 0x00, 0x04}, true).Major, 0u);
  EXPECT_TRUE(m_facade.commonMechs().empty());
  EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG GssAppendCommonMechsList mechOidString: 1.3.6.1.4.1.1 exists: false\n"));
  EXPECT_EQ(m_facade.FormatAvailableMechs(), "default= mechs=map[]");

  // Property values of zero, a plain connection, or a mechanism without the bypass: no bypass.
  offer(kQj2Oid, {property(129, 0), property(112, 0)}, true);
  offer(kQj2Oid, {property(129, 1)}, false);
  offer(kLdapOid, {property(129, 1), property(16, 0)}, true);
  offer(kKrb5Oid, {property(129, 1), property(112, 1)}, true);
  EXPECT_EQ(record(QJ2_MECH_OID).desiredServices, 0x3Eu);
  EXPECT_EQ(record(LDAP_MECH_OID).desiredServices, 0x3Eu);
  EXPECT_EQ(record(KRB5_MECH_OID).desiredServices, 0x3Fu);
  EXPECT_EQ(m_facade.serverDefaultMechName(), "");
  // Property 112 with value 1 came with KRB5 and names it the negotiating default. The zero value
  // sent with QJ2 did not.
  EXPECT_EQ(m_facade.serverDefaultNegoMechName(), "KRB5");

  // QJ2 on TLS with the bypass and the default mark; the negotiating record sees the same QJ2.
  offer(kQj2Oid, {property(16, 1), property(129, 1)}, true);
  // With TLS and property 129 set, bit 0x80000000 joins the mask: 0x3E becomes 0x8000003E.
  // Property 16 with value 1 also makes QJ2 the server default.
  EXPECT_EQ(record(QJ2_MECH_OID).desiredServices, 0x8000003Eu);
  // The negotiating record refers to the same QJ2 record, so the change must show there without
  // being copied.
  EXPECT_EQ(record(QJNEGO_MECH_OID).negotiatedMechs[2]->desiredServices, 0x8000003Eu);
  EXPECT_EQ(m_facade.serverDefaultMechName(), "QJ2");
  std::vector<std::string> asNames;
  for (const auto& [sName, pMi] : m_facade.commonMechs()) asNames.push_back(sName);
  // QJ2 was offered three more times after the first and still appears once. The order is by name,
  // not by arrival.
  EXPECT_THAT(asNames, ElementsAre("KRB5", "LDAP", "QJ2"));
  EXPECT_THAT(m_facade.FormatAvailableMechs(),
              testing::MatchesRegex("default=QJ2 mechs=map\\[KRB5:0x[0-9a-f]+ LDAP:0x[0-9a-f]+ QJ2:0x[0-9a-f]+\\]"));

  // Without the extension no record is read, however the bytes look.
  ASSERT_EQ(m_facade.GssAppendCommonMechsList(authMech(kLdapOid, {property(16, 1)}, 0), true).Major, 0u);
  ASSERT_EQ(m_facade.GssAppendCommonMechsList(authMech(kLdapOid, {Bytes{1, 2, 3}}, 2), true).Major, 0u);
  EXPECT_EQ(m_facade.serverDefaultMechName(), "QJ2");
}

TEST_F(DezuvadFacade, MalformedAuthMechParcelsFail) {
  m_logger.clear();
  // The flavor matches but no length follows, so this is a broken AuthMech parcel, not another
  // flavor to skip.
  QjgssStatus status = m_facade.GssAppendCommonMechsList(Bytes{0x00, 0xA7}, false);
  EXPECT_EQ(status.Major, GSS_S_FAILURE);
  EXPECT_EQ(status.Minor, DEZUVAD_BADPARM_FAIL);
  EXPECT_THAT(status.Err.Text(), testing::Not(HasSubstr("Caused by")));
  EXPECT_THAT(m_logger.lines(),
              testing::IsSupersetOf({"DEBUG GssAppendCommonMechsList failed: Unable to retrieve the "
                                     "authentication mechanism parcel's length.",
                                     "DEBUG majorStatus=851968 (0xD0000) [Failure]"}));

  // An identifier that does not decode: minor 0 with the decoder's error.
  status = m_facade.GssAppendCommonMechsList(authMech({0x2B, 0x86}), false);
  EXPECT_EQ(status.Major, GSS_S_FAILURE);
  EXPECT_EQ(status.Minor, 0u);
  EXPECT_THAT(status.Err.Text(), HasSubstr("\nCaused by "));
  EXPECT_THAT(m_logger.all(), HasSubstr("DEBUG GssAppendCommonMechsList failed: Unable to unmarshal the mechanism OID.\n"));

  // A property record that cannot be read: the mechanism is filed, the failure carries the cause.
  Bytes abyLong = property(16, 1);
  // The record claims 40 bytes where 12 are left.
  abyLong[3] = 40;
  status = m_facade.GssAppendCommonMechsList(authMech(kQj2Oid, {abyLong}), true);
  EXPECT_EQ(status.Major, GSS_S_FAILURE);
  EXPECT_EQ(status.Minor, DEZUVAD_BADPARM_FAIL);
  EXPECT_THAT(status.Err.Text(), HasSubstr("\nCaused by property record 1 has length 40"));
  // QJ2 stays in the common list because it is added before its properties are read. The default
  // name stays empty because the record that would have set it was never accepted.
  EXPECT_EQ(m_facade.commonMechs().count("QJ2"), 1u);
  EXPECT_EQ(m_facade.serverDefaultMechName(), "");
}

TEST_F(DezuvadFacade, SettersKeepTheirValues) {
  // Exactly the maximum length is accepted, and one character more is refused.
  std::string sLongest(MAX_LOGMECH_DATA_LEN, 'd');
  EXPECT_EQ(m_facade.GssSetUserMechInfo("JWT", sLongest).Major, 0u);
  QjgssStatus status = m_facade.GssSetUserMechInfo("LDAP", sLongest + "d");
  EXPECT_EQ(status.Major, DEZUVAD_BADPARM_FAIL);
  EXPECT_EQ(status.Minor, 0u);
  EXPECT_TRUE(status.Err);
  // The call fails because of its data, yet the new name has already replaced JWT.
  EXPECT_EQ(m_facade.GssGetActualMechName().sMechName, "LDAP");

  // The earlier logon data is kept: it becomes the desired name.
  offer(kLdapOid);
  // With no user and no password, the stored logon data becomes the desired name. It must be the
  // text from the first call, since the refused one was not stored.
  ASSERT_EQ(m_facade.GssInit("", "", "", false).status.Major, 0u);
  EXPECT_EQ(m_script.sDesiredName, sLongest);

  EXPECT_EQ(m_facade.desiredCharSet(), GSS_C_NT_KVOR_MECHDATA);
  EXPECT_EQ(m_facade.GssSetMechCharSet(DEZUVAD_CS_UTF16_CODE).Major, 0u);
  EXPECT_EQ(m_facade.desiredCharSet(), GSS_C_NT_KVOR_MECHDATA_UTF16);
  // An unknown code is refused without an error text, and the UTF-16 setting from before must
  // survive it.
  status = m_facade.GssSetMechCharSet(5);
  EXPECT_EQ(status.Major, DEZUVAD_CHARSETNOTSUPP);
  EXPECT_FALSE(status.Err);
  EXPECT_EQ(m_facade.desiredCharSet(), GSS_C_NT_KVOR_MECHDATA_UTF16);
  // Raw data selects the same name type that the facade started with, which undoes the UTF-16
  // choice.
  EXPECT_EQ(m_facade.GssSetMechCharSet(DEZUVAD_CS_RAWDATA_CODE).Major, 0u);
  EXPECT_EQ(m_facade.desiredCharSet(), GSS_C_NT_KVOR_MECHDATA);
  EXPECT_EQ(m_facade.GssSetGtwNegomechLevel(3).Major, 0u);
  EXPECT_EQ(m_facade.gtwNegomechLevel(), 3u);
}

TEST_F(DezuvadFacade, NegotiationAnswersForTheSelectedMechanism) {
  offer({0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xBF, 0x31, 0x01, 0x02, 0x04, 0x01});
  m_facade.GssSetUserMechInfo("qjnego", "");
  EXPECT_TRUE(m_facade.GssGenCredFromLogon());  // no context yet: QJNEGO's own property
  ASSERT_EQ(m_facade.GssInit("db", "", "", false).status.Major, 0u);
  EXPECT_EQ(m_facade.targetName(), "KELVORIN/db");
  EXPECT_TRUE(m_facade.GssGenCredFromLogon());
  // Once the context reports a selected mechanism, the answer follows that one. QJ2 does not
  // generate credentials from the logon, so true turns into false.
  m_script.pSelected = &record(QJ2_MECH_OID);
  EXPECT_FALSE(m_facade.GssGenCredFromLogon());
  m_facade.GssSetUserMechInfo("SOMETHING", "");
  EXPECT_FALSE(m_facade.GssGenCredFromLogon());
}

TEST_F(DezuvadFacade, NoSecretReachesALogLine) {
  offer(kQj2Oid);
  m_facade.GssSetUserMechInfo("QJ2", "authcid=SecretLogonData");
  ASSERT_EQ(m_facade.GssInit("", "alice", "Pa/ssWord9", false).status.Major, 0u);
  // The slash in the password is escaped on the way to the mechanism. The search below therefore
  // looks for "ssWord9", the part that reads the same escaped or not.
  EXPECT_EQ(m_script.sDesiredName, "alice@@Pa\\/ssWord9 authcid=SecretLogonData");
  // A token that must continue goes through the path that dumps the initial token and its trailer
  // to the log.
  m_script.steps.push_back({{GSS_S_CONTINUE_NEEDED, 0, {}}, 0, 0, true, bytesOf("eyJTokenBody")});
  ASSERT_EQ(m_facade.GssCall({}).status.Major, GSS_S_CONTINUE_NEEDED);

  m_facade.GssInit("", "", "", false);  // the logon data alone: an externally authenticated name
  // Taken after the second logon, so that both ways of forming the name are covered.
  const std::string sLog = m_logger.all();
  // The last entry is "eyJ" as spaced hex, the form the token's start would take in a dump.
  for (const char* pcSecret : {"SecretLogonData", "ssWord9", "eyJToken", "65 79 4a"}) {
    EXPECT_THAT(sLog, testing::Not(HasSubstr(pcSecret))) << pcSecret;
  }
  // These lines must be present with their masks. Without them, the search above would also pass
  // if nothing had been logged. The user name stays readable; password and logon data do not.
  EXPECT_THAT(sLog, HasSubstr("DEBUG GssSetUserMechInfo: userLgnMechName = QJ2, userLgnData = ********\n"));
  EXPECT_THAT(sLog, HasSubstr("DEBUG GssInit: direct sign-on spn = [alice@@******** ********]\n"));
  EXPECT_THAT(sLog, HasSubstr("DEBUG GssInit: externally authenticated logon spn = [********]\n"));
  EXPECT_THAT(sLog, HasSubstr("DEBUG Initial token with trailer:\n"));
}

TEST(DezuvadSeed, NewFacadeHoldsTheConnectionsOwnRecords) {
  test::RecordingLogger logger;
  auto pFirst = newDezuvadSecurity(logger);
  auto pSecond = newDezuvadSecurity(logger);
  EXPECT_EQ(pFirst->allMechs().size(), 5u);
  EXPECT_TRUE(pFirst->commonMechs().empty());
  EXPECT_EQ(pFirst->desiredCharSet(), GSS_C_NT_KVOR_MECHDATA);
  EXPECT_EQ(pFirst->desiredServicesMask(), 0xFFFFFFFFu);
  // Compares pointers: each facade has its own record objects, so an offer that changes a service
  // mask on one connection cannot change it on another.
  EXPECT_NE(pFirst->allMechs().begin()->second, pSecond->allMechs().begin()->second);
  EXPECT_THAT(pFirst->String(), testing::MatchesRegex("dezuvadSecurity:0x[0-9a-f]+"));
}

TEST(DezuvadSPN, DirectSignOnNames) {
  struct Case {
    const char* pcUser;
    const char* pcPassword;
    const char* pcLogData;
    const char* pcSPN;
  };
  // Quotes around either part are stripped and put back once around the whole name. In the
  // password, slash, at sign, backslash and control characters are escaped, so its text cannot be
  // confused with the @@ separator. Logon data follows after a space. If user or password is
  // missing the name is empty, even when logon data is present.
  const Case aCases[] = {
      {"user", "pa/ss", "", "user@@pa\\/ss"},
      {"user", "pa/ss", "x=1", "user@@pa\\/ss x=1"},
      {"\"user\"", "\"p@w\"", "", "\"user@@p\\@w\""},
      {"\"u\"", "pw", "", "\"u@@pw\""},
      {"u", "\"pw\"", "", "\"u@@pw\""},
      {"u", "a\\b\bc\nd\te", "", "u@@a\\\\b\\bc\\nd\\te"},
      {"user", "", "data", ""},
      {"", "pw", "data", ""},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(getSPN(c.pcUser, c.pcPassword, c.pcLogData), c.pcSPN) << c.pcUser << " " << c.pcPassword;
  }
}

}  // namespace
}  // namespace kelvgss
