/*
 * Checks the table of mechanism records and the code that depends on it: the trailer built from a
 * record, the security context made for one, and the identifiers shared with the Python test
 * server. Most tests call makeMechanismInfoMap() for fresh records, then pass one to
 * buildTrailer() or newSecContext() with a recording logger. They check the returned status
 * together with the exact log lines, so a change of log wording fails here too. The last test runs
 * a Python script and compares its output with the compiled identifiers.
 */
#include "kelvgss/Mechanism.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include "kelvgss/QjgssStatus.h"
#include "platform/Asn1.h"
#include "tests/kelvgss/RecordingLogger.h"

namespace kelvgss {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order with nothing between them, so an expected trailer can be written as
// identifier, legacy part and closing bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Searches by name because the map is keyed by dotted identifier. The reference points into a
// record owned by the map, so the map must outlive it. An unknown name throws, which fails the
// calling test instead of handing it a wrong record.
const mechanismInfo& byName(const MechanismInfoMap& map, std::string_view sName) {
  for (const auto& [sOid, pMi] : map) {
    if (pMi->mechName == sName) return *pMi;
  }
  throw std::runtime_error("no record " + std::string(sName));
}

TEST(MechanismRegistry, FiveRecordsKeyedByIdentifierWithTheirProperties) {
  MechanismInfoMap map = makeMechanismInfoMap();
  ASSERT_EQ(map.size(), 5u);
  struct Expect {
    std::string_view sName, sOid;
    std::uint32_t uServices;
    bool bGenCred, bCIBypass, bAuthorization;
    std::uint8_t uLegacy;
  };
  const Expect aExpect[] = {
      {"QJ2", QJ2_MECH_OID, 0x3E, false, true, false, 1},
      {"LDAP", LDAP_MECH_OID, 0x3E, true, false, false, 1},
      {"JWT", JWT_MECH_OID, 0x3C, true, true, false, 0},
      {"KRB5", "1.2.840.113554.1.2.2", 0x3F, true, false, false, 0},
      {"QJNEGO", QJNEGO_MECH_OID, 0x3E, true, false, true, 0},
  };
  for (const Expect& e : aExpect) {
    SCOPED_TRACE(e.sName);
    // Checked before at(), which would throw on a missing key and hide which identifier was
    // absent.
    ASSERT_EQ(map.count(e.sOid), 1u);
    const mechanismInfo& mi = *map.at(std::string(e.sOid));
    EXPECT_EQ(mi.mechName, e.sName);
    EXPECT_EQ(mi.mechOid, e.sOid);
    EXPECT_EQ(mechNameForOid(e.sOid), e.sName);
    EXPECT_EQ(mi.desiredServices, e.uServices);
    EXPECT_EQ(mi.mechProperties.GenerateCredentialFromLogon, e.bGenCred);
    EXPECT_EQ(mi.mechProperties.CIBypassSupported, e.bCIBypass);
    EXPECT_EQ(mi.mechProperties.AuthorizationSupported, e.bAuthorization);
    EXPECT_EQ(mi.legacyQopCount, e.uLegacy);
    // The legacy pointer is set exactly when the count is nonzero, so code that reads algQop can
    // rely on legacyQopCount.
    EXPECT_EQ(mi.legacyQopInfo.algQop != nullptr, e.uLegacy != 0);
  }
  EXPECT_EQ(byName(map, "QJ2").defaultQOPs.size(), 9u);
  EXPECT_EQ(byName(map, "LDAP").defaultQOPs.size(), 12u);
  EXPECT_EQ(byName(map, "JWT").defaultQOPs.size(), 12u);
  EXPECT_TRUE(byName(map, "KRB5").defaultQOPs.empty());
  // An unknown identifier gives an empty name, not an error.
  EXPECT_EQ(mechNameForOid("1.2.3"), "");
}

// Records are shared within one map but not between two. A flag set on the QJ2 record of the first
// map must show through that map's QJNEGO candidates and leave the second map alone.
TEST(MechanismRegistry, EachCallGivesItsOwnRecordsAndNegotiationSharesThem) {
  MechanismInfoMap first = makeMechanismInfoMap();
  MechanismInfoMap second = makeMechanismInfoMap();
  std::shared_ptr<mechanismInfo> pQj2 = first.at(std::string(QJ2_MECH_OID));
  pQj2->desiredServices |= QJGSS_C_CI_BYPASS_FLAG;

  EXPECT_EQ(second.at(std::string(QJ2_MECH_OID))->desiredServices, 0x3Eu);
  // The order is part of the check: KRB5, LDAP, then QJ2. JWT is not a candidate.
  const auto& aCandidates = first.at(std::string(QJNEGO_MECH_OID))->negotiatedMechs;
  ASSERT_EQ(aCandidates.size(), 3u);
  EXPECT_EQ(aCandidates[0], first.at(std::string(KRB5_MECH_OID)));
  EXPECT_EQ(aCandidates[1], first.at(std::string(LDAP_MECH_OID)));
  EXPECT_EQ(aCandidates[2], pQj2);
  // 0x3E with the bypass flag added gives 0x8000003E, seen here through the candidate list
  // although it was set through pQj2.
  EXPECT_EQ(aCandidates[2]->desiredServices, 0x8000003Eu);
}

TEST(MechanismTrailer, EachMechanismsFirstTokenTrailer) {
  const Bytes abyQj2Oid = {0x06, 0x0D, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xBF,
                           0x30, 0x01, 0x02, 0x01, 0x01, 0x01};
  const Bytes abyLdapOid = {0x06, 0x0C, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x83,
                            0xBF, 0x30, 0x01, 0x02, 0x02, 0x01};
  const Bytes abyJwtOid = {0x06, 0x0C, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x83,
                           0xBF, 0x31, 0x01, 0x02, 0x03, 0x01};
  const Bytes abyNegoOid = {0x06, 0x0C, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x83,
                            0xBF, 0x31, 0x01, 0x02, 0x04, 0x01};
  // Tag 0x46, length 8, then the arcs 0.0.2.128.4.4.4.0. The arc 128 needs two bytes, 81 00, and
  // the last arc is the record's mechQop.
  const Bytes abyQj2Legacy = {0x46, 0x08, 0x00, 0x02, 0x81, 0x00, 0x04, 0x04, 0x04, 0x00};
  const Bytes abyLdapLegacy = {0x46, 0x08, 0x00, 0x01, 0x81, 0x00, 0x03, 0x00, 0x00, 0x00};
  struct Case {
    std::string_view sName;
    Bytes abyExpected;
  };
  // After the identifier and any legacy part come six bytes: the legacy count, the length of the
  // whole trailer as four big-endian bytes, and 01. For QJ2 that is 15 + 10 + 6 = 31, hence 1F;
  // for KRB5, with no legacy part, 11 + 6 = 17, hence 11.
  const Case aCases[] = {
      {"KRB5", {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02,
                0x00, 0x00, 0x00, 0x00, 0x11, 0x01}},
      {"QJ2", cat({abyQj2Oid, abyQj2Legacy, {0x01, 0x00, 0x00, 0x00, 0x1F, 0x01}})},
      {"LDAP", cat({abyLdapOid, abyLdapLegacy, {0x01, 0x00, 0x00, 0x00, 0x1E, 0x01}})},
      {"JWT", cat({abyJwtOid, {0x00, 0x00, 0x00, 0x00, 0x14, 0x01}})},
      {"QJNEGO", cat({abyNegoOid, {0x00, 0x00, 0x00, 0x00, 0x14, 0x01}})},
  };
  MechanismInfoMap map = makeMechanismInfoMap();
  test::RecordingLogger logger;
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    TrailerResult trailer = buildTrailer(byName(map, c.sName), logger);
    EXPECT_EQ(trailer.status.Major, GSS_S_COMPLETE);
    EXPECT_EQ(trailer.status.Minor, QJGSS_S_COMPLETE);
    EXPECT_FALSE(trailer.status.Err);
    EXPECT_EQ(trailer.abyTrailer, c.abyExpected);
  }
  // One logger serves all the cases, so this proves that no successful build logs anything.
  EXPECT_TRUE(logger.lines().empty());
}

TEST(MechanismTrailer, UnencodableIdentifiersFailNamingThePart) {
  MechanismInfoMap map = makeMechanismInfoMap();
  // Both bad records are copies, so spoiling one field leaves the map's own records intact.
  mechanismInfo badMech = byName(map, "KRB5");
  badMech.mechOid = "1.2.x";
  mechanismInfo badQop = byName(map, "QJ2");
  // A negative arc cannot be encoded. It ends up last in the legacy identifier, which is why the
  // expected text ends in .-1.
  badQop.legacyQopInfo.mechQop = -1;

  for (auto [pMi, sPart] : {std::pair{&badMech, "mechanism identifier 1.2.x"},
                            std::pair{&badQop, "legacy QOP identifier 0.0.2.128.4.4.4.-1"}}) {
    test::RecordingLogger logger;
    TrailerResult trailer = buildTrailer(*pMi, logger);
    EXPECT_EQ(trailer.status.Major, GSS_S_FAILURE);
    EXPECT_EQ(trailer.status.Minor, QJ2_ERR_TRAILERERROR);
    EXPECT_TRUE(trailer.abyTrailer.empty());
    // The encoder's own error must survive as the cause beneath the trailer error.
    EXPECT_THAT(trailer.status.Err.Text(), testing::HasSubstr("\nCaused by "));
    ASSERT_EQ(logger.lines().size(), 2u);
    EXPECT_THAT(logger.lines()[0], testing::StartsWith(std::string("DEBUG buildTrailer: cannot encode the ") + sPart + ": "));
    EXPECT_EQ(logger.lines()[1], "DEBUG majorStatus=851968 (0xD0000) [Failure]");
  }
}

TEST(MechanismFactory, MatchesNamesExactly) {
  MechanismInfoMap map = makeMechanismInfoMap();
  // Wrong case, a trailing space and a foreign name: the factory neither folds case nor trims.
  for (const char* pcName : {"qj2", "QJ2 ", "SPNEGO"}) {
    SCOPED_TRACE(pcName);
    // A copy again, since newSecContext() takes a shared pointer and renaming the map's record
    // would spoil the loop below.
    auto pMi = std::make_shared<mechanismInfo>(byName(map, "QJ2"));
    pMi->mechName = pcName;
    test::RecordingLogger logger;
    NewSecContextResult made = newSecContext(logger, pMi);
    EXPECT_EQ(made.pContext, nullptr);
    EXPECT_EQ(made.status.Major, GSS_S_BAD_MECH);
    EXPECT_EQ(made.status.Minor, QJGSS_ERR_BAD_MECH);
    EXPECT_THAT(logger.lines(),
                testing::ElementsAre("DEBUG newSecContext() unsupported mechanism " + std::string(pcName),
                                     "DEBUG majorStatus=65536 (0x10000) [Bad mechanism]"));
  }
  // A known name gives its context, or reports the mechanism as unavailable when its context is
  // not part of this build.
  for (const auto& [sOid, pMi] : map) {
    SCOPED_TRACE(pMi->mechName);
    test::RecordingLogger logger;
    NewSecContextResult made = newSecContext(logger, pMi);
    ASSERT_FALSE(logger.lines().empty());
    EXPECT_EQ(logger.lines()[0], "DEBUG newSecContext() supported mechanism " + pMi->mechName);
    if (made.pContext) {
      EXPECT_EQ(made.status.Major, GSS_S_COMPLETE);
      // Compares addresses: the context must refer to the very record it was given, not to a copy.
      EXPECT_EQ(&made.pContext->gsspGetMechInfo(), pMi.get());
      EXPECT_FALSE(made.pContext->gsspIsEstablished());
    } else {
      EXPECT_EQ(made.status.Major, GSS_S_UNAVAILABLE);
      EXPECT_EQ(made.status.Minor, QJGSS_ERR_FTN_NOT_AVAIL_FOR_MECH);
    }
  }
}

TEST(MechanismRegistry, FormatsAMapOfRecords) {
  MechanismInfoMap map;
  EXPECT_EQ(formatMechanismInfoMap(map), "map[]");
  MechanismInfoMap all = makeMechanismInfoMap();
  map["QJ2"] = all.at(std::string(QJ2_MECH_OID));
  map["JWT"] = all.at(std::string(JWT_MECH_OID));
  // JWT comes out before QJ2 although it was inserted second. The hex values are matched by
  // pattern only.
  EXPECT_THAT(formatMechanismInfoMap(map), testing::MatchesRegex("map\\[JWT:0x[0-9a-f]+ QJ2:0x[0-9a-f]+\\]"));
}

TEST(MechanismOids, TheTestServerReadsTheSameIdentifiers) {
  std::map<std::string, std::string> mapCompiled;
// Each KV_OID row of the included list becomes one assignment here. A name listed twice would
// collapse into one entry and make the size check below fail.
#define KV_OID(name, dotted) mapCompiled[#name] = dotted;
#include "kelvgss/MechanismOids.def"
#undef KV_OID
  ASSERT_EQ(mapCompiled.size(), 8u);

  std::string sCommand = std::string(KV_PYTHON) + " " + KV_TEST_SERVER_DIR + "/mechanism_oids.py";
  FILE* pPipe = popen(sCommand.c_str(), "r");
  ASSERT_NE(pPipe, nullptr);
  std::string sOut;
  char ach[256];
  while (std::fgets(ach, sizeof ach, pPipe) != nullptr) sOut += ach;
  // popen() starts a shell, so a non-null pipe does not prove that the script ran. The exit status
  // does, and it is read only after the output has been drained.
  ASSERT_EQ(pclose(pPipe), 0) << sOut;

  std::istringstream in(sOut);
  std::string sName, sDotted, sHex;
  std::size_t nLines = 0;
  while (in >> sName >> sDotted >> sHex) {
    ++nLines;
    // Must come before the operator[] below, which would insert an unknown name and so raise the
    // size that the final count is compared with.
    ASSERT_EQ(mapCompiled.count(sName), 1u) << sName;
    EXPECT_EQ(mapCompiled[sName], sDotted);
    auto contents = platform::asn1::ObjectIdentifierToContents(sDotted);
    ASSERT_TRUE(contents.ok()) << sDotted;
    std::string sOurHex;
    for (std::uint8_t b : *contents) {
      // Two digits per byte keep leading zeros, so 1 becomes 01 as in the script's hex.
      std::snprintf(ach, sizeof ach, "%02x", b);
      sOurHex += ach;
    }
    EXPECT_EQ(sOurHex, sHex) << sName;
  }
  // Without this count, empty output or a name the script left out would pass the loop unnoticed.
  EXPECT_EQ(nLines, mapCompiled.size());
  // The arcs under the maker's private-enterprise arcs as the two sides agree on them.
  for (std::string_view sOid : {QJ2_MECH_OID, GSS_C_NT_KVOR_MECHDATA, GSS_C_NT_KVOR_MECHDATA_UTF16,
                                GSS_C_NT_KVOR_MECHDATA_UTF8}) {
    // Eleven dots mean twelve arcs. In the QJ2 identifier the first two arcs share a byte and one
    // arc takes three, which gives the 13 content bytes (0D) expected in its trailer.
    EXPECT_EQ(std::count(sOid.begin(), sOid.end(), '.'), 11) << sOid;
  }
  for (std::string_view sOid : {LDAP_MECH_OID, JWT_MECH_OID, QJNEGO_MECH_OID}) {
    EXPECT_EQ(std::count(sOid.begin(), sOid.end(), '.'), 10) << sOid;
  }
}

}  // namespace
}  // namespace kelvgss
