/*
 * Pins the exact octets that the negotiation tokens and their mechanism candidates encode to, and
 * checks how responses decode or fail. Expected messages are written as hex, where a leading e
 * marks a constructed context-specific element, a leading c a primitive one, and the low digit is
 * the field number. The encoding test works outwards from one candidate to the table of
 * candidates, then to the initial token (e0) and the response token (e1). The decoding test goes
 * the other way, nesting hex elements with the small helpers at the top and reading the filled
 * response back. The two tests share those helpers and no mutable state.
 */
#include "kelvgss/Gssp2QjnegoTokenResp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kelvgss/Gssp2QjnegoTokenInit.h"
#include "kelvgss/Mechanism.h"
#include "tests/kelvgss/CryptoTestUtil.h"

namespace kelvgss {
namespace {

using test::Bytes;
using test::hex;
using test::unhex;
using testing::HasSubstr;

// One element in hex: the tag, the short-form length and the contents.
std::string el(std::string_view sTag, const std::string& sBody) {
  // Two hex digits and the terminating NUL. The length is right for bodies of up to 127 octets;
  // beyond that the short form no longer applies, so longer elements have to be spelled out by
  // hand.
  char ac[3];
  std::snprintf(ac, sizeof ac, "%02x", static_cast<unsigned>(sBody.size() / 2));
  return std::string(sTag) + ac + sBody;
}

// Contents octets alone, so that the same digits can go under tag c0 as a candidate's type or
// under c2 as the selected mechanism. Its 18 digits are 9 octets, which makes kKrbType start with
// c009.
const std::string kKrbOid = "2a864886f712010202";
const std::string kKrbType = el("c0", kKrbOid);

// Writes the state straight into the field and raises its flag, so no range check of
// setNegMechState takes part. The token, statuses and texts stay unset for the caller to add.
std::unique_ptr<negMech> record(std::string_view sOid, int nState, bool bReason = true) {
  auto p = std::make_unique<negMech>();
  p->setMechType(std::string(sOid));
  p->m_nMechState = nState;
  p->m_bIsMechStateSet = true;
  if (bReason) p->setNegMechReason(NEG_MECH_REASON_AVAILABLE);
  return p;
}

// The conversion result is dereferenced without a check, so the argument must be a well-formed
// dotted identifier.
std::string oidHex(std::string_view sDotted) { return hex(*platform::asn1::ObjectIdentifierToContents(sDotted)); }

// Each block reuses records or tokens built earlier in the test, so the order of the steps
// matters.
TEST(QjnegoCodec, EncodesCandidatesAndTokens) {
  auto pKrb = record(KRB5_MECH_OID, NEG_MECH_STATE_AVAILABLE);
  // An empty token that was set is not the same as no token: it is written as c600. The candidate
  // length is then 11 + 3 + 3 + 2 = 19 octets, or 0x13.
  pKrb->setMechToken({});
  EXPECT_EQ(hex(pKrb->encodeNegMech()), "e013c0092a864886f712010202c10101c20101c600");

  // Every optional field in its order; statuses take the integer form with a leading zero octet
  // when the top bit is set, a long token the long length form.
  auto pFull = record(KRB5_MECH_OID, NEG_MECH_STATE_AVAILABLE);
  pFull->setMajorStatus(0xD0000);
  pFull->setMinorStatus(0xE3000408);
  pFull->setMinorText("bad");
  pFull->setMechToken(Bytes(300, 0x5A));
  pFull->setSsoAuthID("");
  const std::string sFull = hex(pFull->encodeNegMech());
  // 82 announces two length octets, and 0x0154 is 340: 17 for type, state and reason, 5 and 7 for
  // the statuses, 5 for the text, 304 for the token with its header, and 2 for the empty sign-on
  // id.
  EXPECT_EQ(sFull.substr(0, 8), "e0820154");
  EXPECT_EQ(sFull.substr(8), kKrbType + "c10101c20101" "c3030d0000" "c40500e3000408" "c503626164" "c682012c" +
                                 hex(Bytes(300, 0x5A)) + "c700");

  struct StatusCase {
    std::uint32_t u;
    const char* pcHex;
  };
  // The values sit on both sides of the sign-bit boundary: 0x7F fits one octet, while 0x80 needs
  // 0080 to stay positive. 0xFFFFFFFF gives the longest form, five octets.
  for (const StatusCase& c : {StatusCase{0, "00"}, StatusCase{0x7F, "7f"}, StatusCase{0x80, "0080"},
                              StatusCase{0xD0000, "0d0000"}, StatusCase{0xE3000408, "00e3000408"},
                              StatusCase{0xFFFFFFFF, "00ffffffff"}, StatusCase{0x1234, "1234"}}) {
    EXPECT_EQ(hex(encodeStatusField(c.u)), c.pcHex) << c.u;
    // Starts at 1 so that the case for 0 shows the decoder really stored its result.
    std::uint32_t uBack = 1;
    EXPECT_EQ(decodeStatusField(unhex(c.pcHex), uBack).Major, 0u);
    EXPECT_EQ(uBack, c.u);
  }

  // Rejected and selected records write nothing.
  negMechHashTable table;
  // pKrb gives up its record here and must not be used afterwards.
  table.put(std::string(KRB5_MECH_OID), std::move(pKrb));
  table.put(std::string(LDAP_MECH_OID), record(LDAP_MECH_OID, NEG_MECH_STATE_REJECTED));
  table.put(std::string(QJ2_MECH_OID), record(QJ2_MECH_OID, NEG_MECH_STATE_SELECTED));
  // All three records count towards the size although just one of them is encoded below. The list
  // encoding is the bare run of candidates; the enclosing e0 is added by the token, as the e015 in
  // the next block shows.
  EXPECT_EQ(table.size(), 3);
  EXPECT_EQ(hex(table.encodeNegMechList()), "e013c0092a864886f712010202c10101c20101c600");

  negTokenInit init;
  auto pK = record(KRB5_MECH_OID, NEG_MECH_STATE_AVAILABLE);
  pK->setMechToken({});
  init.m_negMechHashTable->put(std::string(KRB5_MECH_OID), std::move(pK));
  ASSERT_EQ(init.setNegState(NEG_STATE_INCOMPLETE).Major, 0u);
  init.m_sAuthenticationID = "joe";
  init.m_bIsAuthenticationIDSet = true;
  // 0x1f is 31 octets: 23 for the list with its header, 3 for the state and 5 for the name.
  EXPECT_EQ(hex(init.encodeNegTokenInit()),
            "e01fe015e013c0092a864886f712010202c10101c20101c600c10102c2036a6f65");
  // Single sign-on, user and profile names; an empty profile name is still written.
  init.m_sAuthenticationID.clear();
  // The authentication id was cleared but its flag is still raised, so it is written as c200.
  // Presence follows the flags, not the contents, giving 23 + 3 + 2 + 3 + 3 + 2 = 36 octets, or
  // 0x24.
  init.m_nIsSSO = 1;
  init.m_bIsSSOSet = true;
  init.m_sUserName = "u";
  init.m_bIsUserNameSet = true;
  init.m_bIsProfilenameSet = true;
  EXPECT_EQ(hex(init.encodeNegTokenInit()),
            "e024e015e013c0092a864886f712010202c10101c20101c600c10102c200c30101c40175c500");
  // 0 and 5 lie just outside the accepted states. A refused value must leave the earlier state in
  // place, which the check after the loop confirms.
  for (int n : {0, 5, -1}) {
    QjgssStatus bad = init.setNegState(n);
    EXPECT_EQ(bad.Minor, QJNEGO_ERR_INVALID_STATE);
    EXPECT_THAT(bad.Err.Text(), HasSubstr("Caused by Neg state is invalid"));
  }
  EXPECT_EQ(init.m_nNegState, NEG_STATE_INCOMPLETE);

  negTokenResp resp;
  resp.m_nNegState = NEG_STATE_INCOMPLETE;
  // The empty list is still written, as e000. The decoder depends on that, because it reports a
  // response without a list element as an error.
  EXPECT_EQ(hex(resp.encodeNegTokenResp()), "e105e000c10102");
  resp.m_nNegState = NEG_STATE_COMPLETED;
  resp.m_negMechSelected = KRB5_MECH_OID;
  resp.m_bIsNegMechSelected = true;
  resp.m_nNegPolicyApplied = 1;
  resp.m_bIsNegPolicyApplied = true;
  EXPECT_EQ(hex(resp.encodeNegTokenResp()), "e113e000c10101c2092a864886f712010202c30101");

  negMech setters;
  // A refused state or reason must not raise its flag either; otherwise the field would count as
  // set without a valid value.
  EXPECT_EQ(setters.setNegMechState(4).Minor, QJNEGO_ERR_INVALID_STATE);
  EXPECT_EQ(setters.setNegMechReason(10).Minor, QJNEGO_ERR_INVALID_REASON);
  EXPECT_THAT(setters.setNegMechReason(0).Err.Text(), HasSubstr("Caused by NegMechReason is invalid"));
  EXPECT_FALSE(setters.m_bIsMechStateSet || setters.m_bIsMechReasonSet);
  EXPECT_EQ(setters.getNegMechOidName(), "");
  setters.setMechType(std::string(QJ2_MECH_OID));
  EXPECT_EQ(setters.getNegMechOidName(), "QJ2");
}

TEST(QjnegoCodec, DecodesResponses) {
  // Identifier and state are the smallest candidate that decodes; the reason and the later fields
  // may be absent.
  const std::string sKrbCand = el("e0", kKrbType + "c10101");
  // pcCause is a substring of the error text, and an empty one matches any text. As 0 in uMinor
  // already means success, 0xFFFFFFFF stands for a failure whose minor status is 0.
  struct Case {
    const char* pcName;
    std::string sHex;
    std::uint32_t uMinor;  // 0: success
    const char* pcCause;
  };
  const std::string sList = el("e0", sKrbCand);
  // Most entries change one thing in a valid message. Octets after the top element are ignored if
  // they parse, as c100 does, but a lone 81 has no length and fails the whole input. With both
  // list and state absent, the list is the one reported. Reason 0a is 10, just past the range, and
  // a five-octet status is accepted only with a leading zero. Identifier contents of the single
  // octet 80 are refused.
  const Case aCases[] = {
      {"incomplete, empty list", "e105e000c10102", 0, ""},
      {"trailing elements ignored", "e105e000c10102c100", 0, ""},
      {"empty input", "", QJGSS_ERR_ASN_TAG_INVALID, ""},
      {"initial token", "e005e000c10102", QJGSS_ERR_ASN_TAG_INVALID, ""},
      {"primitive top", "c105e000c10102", QJGSS_ERR_ASN_TAG_INVALID, ""},
      {"length with a superfluous octet", "e18105e000c10102", QJGSS_ERR_ASN_TAG_INVALID, "Caused by "},
      {"truncated", "e106e000c10102", QJGSS_ERR_ASN_TAG_INVALID, "Caused by "},
      {"unparsable tail", "e105e000c1010281", QJGSS_ERR_ASN_TAG_INVALID, "Caused by "},
      {"state 0", "e105e000c10100", QJNEGO_ERR_INVALID_NEG_STATE, ""},
      {"state 5", "e105e000c10105", QJNEGO_ERR_INVALID_NEG_STATE, ""},
      {"state empty", "e104e000c100", QJNEGO_ERR_INVALID_NEG_STATE, ""},
      {"state constructed", "e104e000e100", QJGSS_ERR_ASN_TAG_INVALID, ""},
      {"list primitive", "e105c000c10102", QJGSS_ERR_ASN_TAG_INVALID, ""},
      {"selection constructed", "e107e000c10101e200", QJGSS_ERR_ASN_TAG_INVALID, ""},
      {"selection not an identifier", "e108e000c10101c20180", 0xFFFFFFFF, ""},
      {"policy empty", "e107e000c10101c300", QJGSS_ERR_ASN_TAG_INVALID, ""},
      {"universal child", "e1050400c10102", QJGSS_ERR_ASN_INVALID_CLASS_TAG, ""},
      {"child of tag 4", "e107e000c10102c400", QJGSS_ERR_ASN_INVALID_DECODE_TYPE, ""},
      {"no state", el("e1", sList), QJGSS_ERR_ASN_TAG_NOT_FOUND, "Caused by Token Response mechanism state tag not found"},
      {"no list", "e103c10102", QJGSS_ERR_ASN_TAG_NOT_FOUND, "Caused by Token Response mechanism list tag not found"},
      {"nothing", "e100", QJGSS_ERR_ASN_TAG_NOT_FOUND, "Caused by Token Response mechanism list tag not found"},
      {"candidate state 4", el("e1", el("e0", el("e0", kKrbType + "c10104")) + "c10102"), QJNEGO_ERR_INVALID_STATE,
       "Caused by NegMech state is invalid"},
      {"candidate state empty", el("e1", el("e0", el("e0", kKrbType + "c100")) + "c10102"), QJNEGO_ERR_INVALID_STATE, ""},
      {"candidate reason 10", el("e1", el("e0", el("e0", kKrbType + "c10101c2010a")) + "c10102"),
       QJNEGO_ERR_INVALID_REASON, "Caused by NegMechReason is invalid"},
      {"candidate reason empty", el("e1", el("e0", el("e0", kKrbType + "c10101c200")) + "c10102"),
       QJNEGO_ERR_INVALID_REASON, ""},
      {"candidate field of tag 8", el("e1", el("e0", el("e0", kKrbType + "c10101c800")) + "c10102"),
       QJGSS_ERR_ASN_TAG_INVALID, ""},
      {"candidate field constructed", el("e1", el("e0", el("e0", kKrbType + "c10101e600")) + "c10102"),
       QJGSS_ERR_ASN_TAG_INVALID, ""},
      {"candidate primitive", el("e1", el("e0", el("c0", kKrbType + "c10101")) + "c10102"), QJGSS_ERR_ASN_TAG_INVALID, ""},
      {"candidate of tag 1", el("e1", el("e0", el("e1", kKrbType + "c10101")) + "c10102"), QJGSS_ERR_ASN_TAG_INVALID, ""},
      {"candidate without identifier", el("e1", el("e0", el("e0", "c10101")) + "c10102"), QJGSS_ERR_ASN_TAG_NOT_FOUND,
       "Caused by Mechanism type tag not found"},
      {"candidate without state", el("e1", el("e0", el("e0", kKrbType)) + "c10102"), QJGSS_ERR_ASN_TAG_NOT_FOUND,
       "Caused by Mechanism state tag not found"},
      {"empty status", el("e1", el("e0", el("e0", kKrbType + "c10101c300")) + "c10102"), QJNEGO_ERR_INVALID_INPUT,
       "Caused by "},
      {"six-octet status", el("e1", el("e0", el("e0", kKrbType + "c10101c406000000000001")) + "c10102"),
       QJNEGO_ERR_INVALID_INPUT, "Caused by status field of 6 octets"},
      {"five octets, first not zero", el("e1", el("e0", el("e0", kKrbType + "c405ffe3000408c10101")) + "c10102"),
       QJNEGO_ERR_INVALID_INPUT, ""},
      {"bad candidate identifier", el("e1", el("e0", el("e0", "c00180c10101")) + "c10102"), 0xFFFFFFFF, ""},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    // A new response for each case, so nothing decoded earlier can satisfy a later check.
    negTokenResp resp;
    QjgssStatus status = resp.decodeNegTokenResp(unhex(c.sHex));
    if (c.uMinor == 0) {
      EXPECT_EQ(status.Major, 0u) << status.Err.String();
      EXPECT_EQ(resp.m_nNegState, NEG_STATE_INCOMPLETE);
      EXPECT_TRUE(resp.m_negMechHashTable->empty());
      continue;
    }
    EXPECT_EQ(status.Major, GSS_S_FAILURE);
    // The identifier readers fail with minor 0.
    EXPECT_EQ(status.Minor, c.uMinor == 0xFFFFFFFF ? 0u : c.uMinor);
    // Holds for each failing case, including those with an empty pcCause, where the text check
    // proves nothing.
    EXPECT_TRUE(status.Err);
    EXPECT_THAT(status.Err.Text(), HasSubstr(c.pcCause));
  }

  // A full response: the fields of each candidate, statuses in their short and five-octet forms,
  // the selection and the policy octet; a repeated identifier leaves the later record and a count
  // of two.
  const std::string sQj2 = el("c0", oidHex(QJ2_MECH_OID));
  // Every nested element here goes through el, so each must stay below 128 octets, the outermost
  // included. Add fields with that limit in mind.
  const std::string sResp =
      el("e1", el("e0", el("e0", kKrbType + "c10103c20102c3030d0000c40500e3000408" + el("c5", hex(Bytes{'o', 'h'})) +
                                     "c603010203c70161") +
                            el("e0", sQj2 + "c10101") + el("e0", sQj2 + "c10102c60109")) +
                   "c10101" + el("c2", oidHex(QJ2_MECH_OID)) + "c30107");
  negTokenResp resp;
  QjgssStatus status = resp.decodeNegTokenResp(unhex(sResp));
  ASSERT_EQ(status.Major, 0u) << status.Err.String();
  EXPECT_EQ(resp.m_nNegState, NEG_STATE_COMPLETED);
  EXPECT_TRUE(resp.m_bIsNegMechSelected);
  EXPECT_EQ(resp.m_negMechSelected, QJ2_MECH_OID);
  EXPECT_TRUE(resp.m_bIsNegPolicyApplied);
  EXPECT_EQ(resp.m_nNegPolicyApplied, 7);
  // One KRB5 record and two for QJ2 make 3, so the size is not the number of distinct identifiers.
  EXPECT_EQ(resp.m_negMechHashTable->size(), 3);
  const negMech* pKrb = resp.m_negMechHashTable->get(KRB5_MECH_OID);
  ASSERT_NE(pKrb, nullptr);
  EXPECT_EQ(pKrb->m_nMechState, NEG_MECH_STATE_REJECTED);
  EXPECT_EQ(pKrb->m_nMechReason, NEG_MECH_REASON_GSSAPI_ERROR);
  EXPECT_EQ(pKrb->m_uMajorStatus, 0xD0000u);
  // The fifth octet, the leading zero that keeps the value positive, is dropped again on reading.
  EXPECT_EQ(pKrb->m_uMinorStatus, 0xE3000408u);
  EXPECT_EQ(pKrb->m_sMinorText, "oh");
  EXPECT_EQ(pKrb->m_abyMechToken, (Bytes{1, 2, 3}));
  EXPECT_TRUE(pKrb->m_bIsSsoAuthID);
  EXPECT_EQ(pKrb->m_sSsoAuthID, "a");
  EXPECT_EQ(pKrb->getNegMechOidName(), "KRB5");
  const negMech* pQj2 = resp.m_negMechHashTable->get(QJ2_MECH_OID);
  ASSERT_NE(pQj2, nullptr);
  // State 2 and the token octet 9 come from the second QJ2 candidate; the first had state 1 and no
  // token.
  EXPECT_EQ(pQj2->m_nMechState, NEG_MECH_STATE_SELECTED);
  EXPECT_EQ(pQj2->m_abyMechToken, Bytes{9});
  // A decoded record encodes again only while it is available.
  EXPECT_TRUE(pQj2->encodeNegMech().empty());
}

}  // namespace
}  // namespace kelvgss
