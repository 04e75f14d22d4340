#include "kelvgss/Gssp2Qjnego.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <memory>
#include <string>

#include "kelvgss/Dezuvad.h"
#include "kelvgss/QjgssStatus.h"
#include "tests/kelvgss/CryptoTestUtil.h"
#include "tests/kelvgss/Krb5Realm.h"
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
using testing::Not;

// ---- Candidates with scripted steps, for the negotiation's own decisions ----------------------

struct Script {
  bool bCreateFails = false;
  std::deque<GsspInitSecContextResult> steps;
  std::vector<Bytes> inputs;
  bool bEstablished = false;
};

GsspInitSecContextResult scripted(std::uint32_t uMajor, std::string_view sOut) {
  GsspInitSecContextResult r;
  r.status = {uMajor, 0, uMajor > 1 ? platform::Error::New("scripted failure\nmore") : platform::Error()};
  r.abyOut.assign(sOut.begin(), sOut.end());
  r.bNeedTrailer = true;  // never passed on by the negotiation
  return r;
}

class ScriptedMech final : public gssp {
 public:
  ScriptedMech(std::shared_ptr<mechanismInfo> pMi, Script& script) : m_pMi(std::move(pMi)), m_script(script) {}
  GsspAcquireCredResult gsspAcquireCred(std::string_view, int, std::string_view sName) override {
    m_sName = sName;
    return {};
  }
  QjgssStatus gsspConfigure() override { return {}; }
  QjgssStatus gsspDeleteContext() override { return {}; }
  mechanismInfo& gsspGetMechInfo() override { return *m_pMi; }
  GsspInitSecContextResult gsspInitSecContext(std::string_view, std::span<const std::uint8_t> abyIn) override {
    m_script.inputs.emplace_back(abyIn.begin(), abyIn.end());
    if (m_script.steps.empty()) return scripted(GSS_S_FAILURE, "");
    GsspInitSecContextResult r = std::move(m_script.steps.front());
    m_script.steps.pop_front();
    if (r.status.Major == GSS_S_COMPLETE) m_script.bEstablished = true;
    return r;
  }
  bool gsspIsEstablished() override { return m_script.bEstablished; }
  QjgssStatus gsspReleaseCred() override { return {}; }
  GssUnwrapResult gsspUnwrap(std::span<const std::uint8_t> abyIn) override {
    return {{}, 1, 0, Bytes(abyIn.begin() + 1, abyIn.end())};
  }
  GssWrapResult gsspWrap(int, std::uint32_t, std::span<const std::uint8_t> abyIn) override {
    Bytes aby = {'W'};
    aby.insert(aby.end(), abyIn.begin(), abyIn.end());
    return {{}, 1, aby};
  }

 private:
  std::shared_ptr<mechanismInfo> m_pMi;
  Script& m_script;
  std::string m_sName;
};

// Hex element with a short-form length.
std::string el(std::string_view sTag, const std::string& sBody) {
  char ac[3];
  std::snprintf(ac, sizeof ac, "%02x", static_cast<unsigned>(sBody.size() / 2));
  return std::string(sTag) + ac + sBody;
}
std::string oidHex(std::string_view sDotted) { return hex(*platform::asn1::ObjectIdentifierToContents(sDotted)); }
std::string textHex(std::string_view s) { return hex(Bytes(s.begin(), s.end())); }
// A server's candidate entry: identifier, state and, when given, a token.
std::string entry(std::string_view sOid, int nState, const char* pcToken = nullptr) {
  std::string s = el("c0", oidHex(sOid)) + el("c1", hex(Bytes{static_cast<std::uint8_t>(nState)}));
  if (pcToken != nullptr) s += el("c6", textHex(pcToken));
  return el("e0", s);
}
std::string response(int nState, const std::string& sEntries, std::string_view sSelected = {}) {
  std::string s = el("e0", sEntries) + el("c1", hex(Bytes{static_cast<std::uint8_t>(nState)}));
  if (!sSelected.empty()) s += el("c2", oidHex(sSelected));
  return el("e1", s);
}

class QjnegoContext : public testing::Test {
 protected:
  // A negotiation whose candidates are scripted by name; a name without a script cannot be made.
  std::unique_ptr<qjnegoSecContext> make() {
    auto maker = [this](QjgssLogger&, const std::shared_ptr<mechanismInfo>& pMi) -> NewSecContextResult {
      auto it = m_scripts.find(pMi->mechName);
      if (it == m_scripts.end() || it->second.bCreateFails) {
        return {failureStatus(GSS_S_UNAVAILABLE, QJGSS_ERR_FTN_NOT_AVAIL_FOR_MECH), nullptr};
      }
      return {{}, std::make_unique<ScriptedMech>(pMi, it->second)};
    };
    return std::make_unique<qjnegoSecContext>(m_logger, m_mechs.at(std::string(QJNEGO_MECH_OID)), maker);
  }
  // The initial token of a context for the desired name; every scripted candidate offers "<name>1".
  std::unique_ptr<qjnegoSecContext> started(std::string_view sDesired, GsspInitSecContextResult* pFirst = nullptr) {
    for (auto& [sName, script] : m_scripts) script.steps.push_back(scripted(GSS_S_CONTINUE_NEEDED, sName + "1"));
    auto pCtx = make();
    EXPECT_EQ(pCtx->gsspAcquireCred("QJNEGO", GSS_C_INITIATE, sDesired).status.Major, 0u);
    GsspInitSecContextResult first = pCtx->gsspInitSecContext("KELVORIN/db", {});
    EXPECT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED) << first.status.Err.String();
    if (pFirst != nullptr) *pFirst = std::move(first);
    return pCtx;
  }

  test::RecordingLogger m_logger{true, false};
  MechanismInfoMap m_mechs = makeMechanismInfoMap();
  std::map<std::string, Script> m_scripts{{"LDAP", {}}, {"QJ2", {}}};
};

TEST_F(QjnegoContext, CredentialAndFirstStepRules) {
  auto pCtx = make();
  EXPECT_THAT(pCtx->String(), testing::MatchesRegex("qjNegoSecContext:0x[0-9a-f]+"));
  GsspAcquireCredResult bad = pCtx->gsspAcquireCred("QJNEGO", 3, "u@@p");
  EXPECT_EQ(bad.status.Major, GSS_S_FAILURE);
  EXPECT_EQ(bad.status.Minor, QJNEGO_ERR_INVALID_INPUT);
  EXPECT_EQ(bad.uTimeRec, 0u);
  EXPECT_THAT(bad.status.Err.Text(), HasSubstr("Gssp2Qjnego.cpp:"));
  GsspAcquireCredResult good = pCtx->gsspAcquireCred("QJNEGO", GSS_C_INITIATE, "u@@p authcid=a");
  EXPECT_EQ(good.status.Major, 0u);
  EXPECT_EQ(good.uTimeRec, 0xFFFFFFFFu);
  EXPECT_EQ(pCtx->m_qjnegoCred.principalName, "u@@p authcid=a");
  EXPECT_EQ(pCtx->m_sAuthID, "u");
  // The stored desired name holds the password: deleting the context clears it.
  {
    auto pDeleted = make();
    ASSERT_EQ(pDeleted->gsspAcquireCred("QJNEGO", GSS_C_INITIATE, "u@@S3cret").status.Major, 0u);
    EXPECT_EQ(pDeleted->gsspDeleteContext().Major, 0u);
    EXPECT_EQ(pDeleted->m_qjnegoCred.principalName, "");
  }
  // The authentication id is cut before the password; no byte of the password stays in its
  // buffer past that length either.
  {
    auto pCut = make();
    ASSERT_EQ(pCut->gsspAcquireCred("QJNEGO", GSS_C_INITIATE, "alice@@S3cretPassw0rd-long-enough profile=p").status.Major,
              0u);
    EXPECT_EQ(pCut->m_sAuthID, "alice");
    const std::string_view sBuffer(pCut->m_sAuthID.data(), pCut->m_sAuthID.capacity());
    EXPECT_EQ(sBuffer.find("S3cret"), std::string_view::npos);
  }

  GsspInitSecContextResult withInput = pCtx->gsspInitSecContext("", Bytes{1});
  EXPECT_EQ(withInput.status.Major, GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(withInput.status.Minor, SSPI_ERR_INVALID_TOKEN);
  EXPECT_EQ(pCtx->m_completionStatus, QJNEGO_CTX_NEW);
  EXPECT_EQ(pCtx->m_nInitCall, 1);
  EXPECT_EQ(pCtx->gsspWrap(1, 0, Bytes{1}).status.Minor, QJNEGO_ERR_NO_CONTEXT);
  EXPECT_EQ(pCtx->gsspUnwrap(Bytes{1}).status.Minor, QJNEGO_ERR_NO_CONTEXT);

  // Every candidate fails its first token.
  m_scripts["LDAP"].steps.push_back(scripted(GSS_S_FAILURE, ""));
  m_scripts["QJ2"].steps.push_back(scripted(GSS_S_DEFECTIVE_TOKEN, ""));
  m_logger.clear();
  GsspInitSecContextResult none = pCtx->gsspInitSecContext("", {});
  EXPECT_EQ(none.status.Major, GSS_S_FAILURE);
  EXPECT_EQ(none.status.Minor, QJNEGO_ERR_NO_MECHS_AVAILABLE);
  EXPECT_THAT(none.status.Err.Text(), HasSubstr(std::string(minorStatusText(QJNEGO_ERR_NO_MECHS_AVAILABLE))));
  EXPECT_EQ(pCtx->m_completionStatus, QJNEGO_CTX_NEW);
  const std::string sLog = m_logger.all();
  EXPECT_THAT(sLog, HasSubstr("DEBUG InitSecContext:1 failed for QJ2. It was rejected because it failed to generate a "
                              "token. Error is scripted failure\n"));
  EXPECT_THAT(sLog, HasSubstr("Text:                 BuildInitToken() Mechanism is rejected because it failed to "
                              "generate a token\n    Mechanism:            LDAP\n    MechState:            Rejected\n"
                              "    MechReason:           GSSAPI Error\n    MajorStatus:          d0000\n"
                              "    MinorStatus:          0\n    MinorStatusText:      scripted failure\n"));
  EXPECT_THAT(sLog, HasSubstr("DEBUG \nRecord:1 InitSecContext() 1\n    Text:                 initMechData(): Mechanism "
                              "is rejected at client\n    Mechanism:            KRB5\n"));
  EXPECT_THAT(sLog, HasSubstr("    NegState:             Incomplete\n    NegStateFromPeer:     Incomplete\n"));

  // No candidates listed at all.
  m_mechs.at(std::string(QJNEGO_MECH_OID))->negotiatedMechs.clear();
  auto pEmpty = make();
  GsspInitSecContextResult noList = pEmpty->gsspInitSecContext("", {});
  EXPECT_EQ(noList.status.Major, GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(noList.status.Minor, GSSP2GSS_ERR_INVALID_TOKEN);
  EXPECT_FALSE(noList.status.Err);
}

// Single sign-on offers Kerberos alone; without a Kerberos context the step fails at once.
TEST_F(QjnegoContext, SingleSignOnOffersKerberosAlone) {
  m_scripts["KRB5"] = {};
  GsspInitSecContextResult first;
  auto pCtx = started("", &first);
  EXPECT_TRUE(pCtx->m_bIsSSO);
  EXPECT_TRUE(first.bNeedTrailer);
  EXPECT_EQ(first.uRetFlags, 0u);
  const std::string sKrb = el("e0", el("c0", oidHex(KRB5_MECH_OID)) + "c10101c20101" + el("c6", textHex("KRB51")) + "c700");
  EXPECT_EQ(hex(first.abyOut), el("e0", el("e0", sKrb) + "c10102c200c30101"));
  EXPECT_TRUE(m_scripts["LDAP"].inputs.empty());
  const std::string sLog = m_logger.all();
  for (const char* pcName : {"LDAP", "QJ2"}) {
    EXPECT_THAT(sLog, HasSubstr("Text:                 rejectNonSSOmechs() NonSSO Mechanism is rejected based on "
                                "credential\n    Mechanism:            " + std::string(pcName) +
                                "\n    MechState:            Rejected\n    MechReason:           Single Sign-On "
                                "Required\n    IsContextEstablished: false\n"));
  }
  // The candidate's token is masked in the debug dump.
  EXPECT_THAT(sLog, HasSubstr("DEBUG gsspInitSecContext Initial token:\n"));
  EXPECT_THAT(sLog, Not(HasSubstr("4b 52 42 35 31")));

  // The server selects Kerberos and sends its last token.
  m_scripts["KRB5"].steps.push_back(scripted(GSS_S_COMPLETE, ""));
  GsspInitSecContextResult done =
      pCtx->gsspInitSecContext("KELVORIN/db", unhex(response(1, entry(KRB5_MECH_OID, 2, "ap-rep"), KRB5_MECH_OID)));
  EXPECT_EQ(done.status.Major, 0u) << done.status.Err.String();
  EXPECT_EQ(done.status.Minor, QJNEGO_S_COMPLETE);
  EXPECT_EQ(m_scripts["KRB5"].inputs.back(), Bytes({'a', 'p', '-', 'r', 'e', 'p'}));
  EXPECT_TRUE(pCtx->gsspIsEstablished());
  ASSERT_NE(pCtx->gsspSelectedMechInfo(), nullptr);
  EXPECT_EQ(pCtx->gsspSelectedMechInfo()->mechName, "KRB5");
  EXPECT_EQ(pCtx->gsspWrap(1, 0, Bytes{7}).abyOut, (Bytes{'W', 7}));

  // Without a Kerberos context single sign-on cannot start.
  m_scripts.erase("KRB5");
  auto pNoKrb = make();
  ASSERT_EQ(pNoKrb->gsspAcquireCred("QJNEGO", GSS_C_INITIATE, "user=u").status.Major, 0u);
  GsspInitSecContextResult refused = pNoKrb->gsspInitSecContext("", {});
  EXPECT_EQ(refused.status.Major, GSS_S_DEFECTIVE_CREDENTIAL);
  EXPECT_EQ(refused.status.Minor, QJNEGO_ERR_BAD_CRED_USAGE);
  EXPECT_THAT(refused.status.Err.Text(), HasSubstr("Caused by "));
}

// Generated desired names drawn from both grammars: a principal holding "@@" (bare, quoted as
// the facade writes it, or starting with a key), a password property under every key spelling,
// other properties (blanks after their "=" too), both quotes, runs of backslashes, and every
// byte 0x00-0x20 and 0x7F as separator or glue. Only password text holds the letters Q, Z and
// 7: the principal's password, a password value, and words that follow one before any other
// key. Two variants differ only in those letters, never in structure; whatever is not refused
// must send the same initial token and write the same log lines.
TEST_F(QjnegoContext, NothingSentDependsOnThePasswordValue) {
  std::vector<std::string> asSeparators = {" ", " ", " ", " ", ",", ";", "\xC2\xA0", "\xE3\x80\x80", "\\ ", ""};
  for (int c = 0; c <= 0x20; ++c) asSeparators.emplace_back(1, static_cast<char>(c));
  asSeparators.emplace_back("\x7F");
  const std::vector<std::string> asItems = {"authcid=alice", "profile=p", "user=u", "alice", "\"alice\"", "'al ice'",
                                            "k=\"a b\"", "k=\"\\\"", "authcid=\"bob\"", "user='x y'", "k=v\\",
                                            "o'brien", "\"", "'", "k=\"a", "user= u", "authcid=  bob", "d=",
                                            "profile= ", "k=\\\\\\", "\\\\"};
  const std::vector<std::string> asKeys = {"password=", "password=", "password=", "Password=", "PASSWORD =",
                                           "password= ", "password=  ", "password\t=\t", "\"password\"=",
                                           "'password'=", "pass\\word=", "password\xC2\xA0=", "password=\xE3\x80\x80",
                                           "\\password=", "password\x01=", "password=\x0b", "pAsSwOrD\r=\n"};
  const std::vector<std::string> asValueParts = {"Q", "Z", "7", "QZ", "7Q", ",", ";", "\t", "'", "\"", "\\",
                                                 "\\\\\\", "=", "\xC2\xA0", "user=", "profile=", "authcid=",
                                                 "password=", ",password=", "@@", "\x01", "\x7F", "\r\n"};
  std::mt19937 rng(60);
  auto pick = [&](const std::vector<std::string>& a) -> const std::string& { return a[rng() % a.size()]; };
  auto items = [&] {
    std::string s;
    for (unsigned n = rng() % 3; n > 0; --n) {
      s += pick(asItems);
      s += pick(asSeparators);
    }
    return s;
  };
  // Password text: bare (no 0x20, which ends it), or in quotes of the kind given, where blanks
  // and keys may stand and the quote inside is doubled.
  auto secret = [&](const std::string& sQuote) {
    std::string s = "Q";
    for (unsigned n = rng() % 6; n > 0; --n) {
      std::string sPart = rng() % 4 == 0 && !sQuote.empty() ? std::string(" ") : pick(asValueParts);
      if (!sQuote.empty() && sPart == sQuote) sPart += sQuote;
      if (sQuote.empty() && sPart == "\"") sPart = "\"\"";  // an open quote would take what follows
      s += sPart + (rng() % 2 == 0 ? "Z7" : "");
    }
    return s;
  };
  auto quoted = [&](const std::string& sQuote) { return sQuote + secret(sQuote) + (rng() % 8 == 0 ? "" : sQuote); };
  // Words that follow a password before any other key.
  auto trailing = [&] { return rng() % 4 == 0 ? pick(asSeparators) + "7Q" : std::string(); };
  auto head = [&]() -> std::string {
    switch (rng() % 6) {
      case 0: return "";
      case 1: return "al";
      case 2: return "al@@" + secret("") + (rng() % 3 == 0 ? quoted("\"") : "") + trailing();
      case 3: return "\"al@@" + secret("\"") + (rng() % 8 == 0 ? "" : "\"");
      case 4: return pick({"authcid=al@@", "user=u@@", "profile=p@@"}) + secret("") + trailing();
      default: return "al@d";
    }
  };
  auto value = [&] {
    const unsigned uKind = rng() % 3;
    return (uKind == 0 ? secret("") : quoted(uKind == 1 ? "\"" : "'")) + trailing();
  };
  auto variant = [](std::string s) {
    for (char& c : s) c = c == 'Q' ? 'X' : c == 'Z' ? 'Y' : c == '7' ? '8' : c;
    return s;
  };
  // The log without what differs between two runs anyway.
  auto stable = [](const std::vector<std::string>& asLines) {
    std::string sOut;
    for (const std::string& sLine : asLines) {
      std::size_t uFrom = 0;
      while (uFrom <= sLine.size()) {
        const std::size_t uEnd = std::min(sLine.find('\n', uFrom), sLine.size());
        const std::string_view sPart = std::string_view(sLine).substr(uFrom, uEnd - uFrom);
        if (sPart.find("Elapsed Time:") == std::string_view::npos && !sPart.starts_with("Run at:")) {
          sOut.append(sPart);
          sOut += '\n';
        }
        uFrom = uEnd + 1;
      }
    }
    return sOut;
  };
  // Control bytes and backslashes written as \xNN, so that a failing case can be read.
  auto printable = [](const std::string& s) {
    std::string sOut;
    for (unsigned char c : s) {
      char ac[8];
      std::snprintf(ac, sizeof ac, c < 0x20 || c >= 0x7F || c == '\\' ? "\\x%02x" : "%c", c);
      sOut += ac;
    }
    return sOut;
  };
  // What the initial token carries, or the refusal, and the log lines.
  auto sent = [&](const std::string& sDesired) -> std::string {
    for (auto& [sName, script] : m_scripts) {
      script.steps.clear();
      script.steps.push_back(scripted(GSS_S_CONTINUE_NEEDED, sName + "1"));
    }
    m_logger.clear();
    auto pCtx = make();
    GsspAcquireCredResult acquired = pCtx->gsspAcquireCred("QJNEGO", GSS_C_INITIATE, sDesired);
    if (acquired.status.Major != 0) return "refused " + acquired.status.Err.Text() + "\n" + stable(m_logger.lines());
    GsspInitSecContextResult first = pCtx->gsspInitSecContext("KELVORIN/db", {});
    return std::to_string(first.status.Major) + " " + hex(first.abyOut) + "\n" + stable(m_logger.lines());
  };
  int nSent = 0;
  int nRefused = 0;
  for (int nCase = 0; nCase < 3000; ++nCase) {
    std::string sHead = head();
    std::string sBefore = sHead.empty() ? items() : sHead + pick(asSeparators) + items();
    std::string sSeparator = pick(asSeparators);
    // A key that runs on from a word is no key for any reader.
    if (sSeparator.empty() && !sBefore.empty() && std::isalnum(static_cast<unsigned char>(sBefore.back()))) {
      sSeparator = " ";
    }
    const bool bPassword = rng() % 4 != 0;
    const std::string sProperty = bPassword ? pick(asKeys) + value() : std::string();
    const std::string sAfter = pick({" ", " ", "\t", ",", ";", ""}) + items();
    const std::string sDesired = sBefore + sSeparator + sProperty + sAfter;
    if (sDesired.find_first_of("QZ7") == std::string::npos) continue;
    SCOPED_TRACE(printable(sDesired));
    const std::string sOne = sent(sDesired);
    EXPECT_EQ(sOne, sent(variant(sDesired)));
    (sOne.starts_with("refused") ? nRefused : nSent) += 1;
    // The Kerberos mechanism refuses every password property before it reads the data; one
    // inside a quoted principal belongs to the principal's password.
    const long nClose = sHead.starts_with('"') ? findCloseQuote(sDesired, 1) : 0;
    if (bPassword && nClose >= 0 && static_cast<std::size_t>(nClose) < sBefore.size() + sSeparator.size()) {
      EXPECT_TRUE(logonDataMayHoldPassword(sDesired));
    }
    if (HasFailure()) break;
  }
  // The data generated takes both ways.
  EXPECT_GT(nSent, 0);
  EXPECT_GT(nRefused, 0);
}

// Logon data given without user and password: the initial token (and its DEBUG dump) carries
// no byte of a password that any reader of the data finds. Forms that readers take differently
// are refused; ordinary ones log on with the identities expected.
TEST_F(QjnegoContext, NoPasswordInTheClearInitialToken) {
  struct Case {
    const char* pcDesired;
    const char* pcSecret;
    const char* pcAuth;  // nullptr: refused
    const char* pcProfile;
  };
  const Case aCases[] = {
      // Refused: an id or profile would carry a piece of a password.
      {"authcid=alice@@S3cretPw profile=p1", "S3cretPw", nullptr, nullptr},
      {"authcid=alice password='ab'\tS3cretPw", "S3cretPw", nullptr, nullptr},
      {"authcid=alice password=my S3cretPw", "S3cretPw", nullptr, nullptr},
      {"alice@@x,password=S3\\ profile=cret", "cret", nullptr, nullptr},
      {"d= password= password= pcd", "pcd", nullptr, nullptr},
      {"alice@@\"S3cret ab profile=p2\"", "p2\"", nullptr, nullptr},
      {"u@@x;password=\"a b profile=p\"", "p\"", nullptr, nullptr},
      {"ali,password=S4re,password=  spBp", "spBp", nullptr, nullptr},
      // Ordinary logon data still logs on.
      {"authcid=alice password=S3cretPw", "S3cretPw", "alice", ""},
      {"authcid=alice password=\"two S3cretPw\" profile=p", "S3cretPw", "alice", "p"},
      {"authcid=alice password=Summer;S3cretPw profile=p", "S3cretPw", "alice", "p"},
      {"authcid=alice password=Pa,S3cretPw profile=p", "S3cretPw", "alice", "p"},
      {"authcid=alice password='it''s S3cretPw' profile=p", "S3cretPw", "alice", "p"},
      {"password='S3cretPw two' authcid=alice", "S3cretPw", "alice", ""},
      {"authcid=alice\tpassword=S3cretPw profile=p", "S3cretPw", "alice", "p"},
      {"\"alice@@S3cretPw\" profile=p", "S3cretPw", "\"alice", "p"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcDesired);
    for (auto& [sName, script] : m_scripts) {
      script.steps.clear();
      script.steps.push_back(scripted(GSS_S_CONTINUE_NEEDED, sName + "1"));
    }
    m_logger.clear();
    auto pCtx = make();
    GsspAcquireCredResult acquired = pCtx->gsspAcquireCred("QJNEGO", GSS_C_INITIATE, c.pcDesired);
    std::string sOut = acquired.status.Err.String() + m_logger.all();
    if (c.pcAuth == nullptr) {
      EXPECT_EQ(acquired.status.Major, GSS_S_FAILURE);
      EXPECT_EQ(acquired.status.Minor, QJNEGO_ERR_INVALID_INPUT);
      EXPECT_THAT(acquired.status.Err.String(), HasSubstr("QJNEGO cannot read the logon data unambiguously"));
    } else {
      ASSERT_EQ(acquired.status.Major, 0u) << acquired.status.Err.String();
      GsspInitSecContextResult first = pCtx->gsspInitSecContext("KELVORIN/db", {});
      ASSERT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED);
      EXPECT_EQ(pCtx->m_sAuthID, c.pcAuth);
      EXPECT_EQ(pCtx->m_sProfileID, c.pcProfile);
      sOut += std::string(first.abyOut.begin(), first.abyOut.end()) + hex(first.abyOut) + m_logger.all();
    }
    EXPECT_EQ(sOut.find(c.pcSecret), std::string::npos);
    const Bytes abySecret(c.pcSecret, c.pcSecret + std::strlen(c.pcSecret));
    std::string sSpaced;
    for (std::uint8_t b : abySecret) sSpaced += hex(Bytes{b}) + " ";
    sSpaced.pop_back();
    EXPECT_EQ(sOut.find(hex(abySecret)), std::string::npos);
    EXPECT_EQ(sOut.find(sSpaced), std::string::npos);
  }
}

TEST_F(QjnegoContext, AnswersToServerResponses) {
  const std::string sQj2Selected = response(1, entry(QJ2_MECH_OID, 2, "srv"), QJ2_MECH_OID);
  struct Case {
    const char* pcName;
    std::string sResponse;
    GsspInitSecContextResult qj2Step;  // what QJ2 answers when it is fed
    std::uint32_t uMajor;
    std::uint32_t uMinor;
    const char* pcOutHex;  // nullptr: not checked
    bool bEstablished;
  };
  const Case aCases[] = {
      {"selection, last token", sQj2Selected, scripted(0, "fin"), 0, QJNEGO_S_COMPLETE, "66696e", true},
      {"selection, candidate continues", sQj2Selected, scripted(1, "more"), 1, 0, "6d6f7265", false},
      {"selection, candidate fails", sQj2Selected, scripted(GSS_S_DEFECTIVE_TOKEN, "x"), GSS_S_DEFECTIVE_TOKEN, 0,
       nullptr, false},
      // A candidate that has not finished its own exchange cannot end the negotiation.
      {"selection without a token", response(1, entry(QJ2_MECH_OID, 2), QJ2_MECH_OID), scripted(0, ""),
       GSS_S_FAILURE, QJNEGO_ERR_SELECT_MECHANISM, "", false},
      {"completed without a selection", response(1, entry(QJ2_MECH_OID, 2, "srv")), scripted(0, ""), GSS_S_FAILURE,
       QJNEGO_ERR_SELECT_MECHANISM, "", false},
      {"request for a MIC", response(4, entry(QJ2_MECH_OID, 1, "srv"), QJ2_MECH_OID), scripted(0, ""), GSS_S_FAILURE,
       QJNEGO_ERR_NEG_STATE_NOT_SUPPORTED, "", false},
      {"selection of no candidate", response(1, entry(JWT_MECH_OID, 2, "srv"), JWT_MECH_OID), scripted(0, ""),
       GSS_S_FAILURE, QJNEGO_ERR_SELECTED_MECH_OID_NOT_FOUND, "", false},
      {"selection of a client-rejected candidate", response(1, entry(KRB5_MECH_OID, 2, "srv"), KRB5_MECH_OID),
       scripted(0, ""), GSS_S_FAILURE, QJNEGO_ERR_SELECTED_MECH_OID_NOT_FOUND, "", false},
      {"reject", response(3, entry(QJ2_MECH_OID, 3)), scripted(0, ""), GSS_S_FAILURE, QJNEGO_ERR_NO_MECH_SELECTED, "",
       false},
      {"empty list", response(1, "", QJ2_MECH_OID), scripted(0, ""), GSS_S_FAILURE, QJNEGO_ERR_NEGMECHLIST_EMPTY, "",
       false},
      {"empty input", "", scripted(0, ""), GSS_S_FAILURE, QJ2_ERR_INVALID_ARGUMENT, "", false},
      {"initial token as response", "e005e000c10102", scripted(0, ""), GSS_S_FAILURE, QJGSS_ERR_ASN_TAG_INVALID, "",
       false},
      // One incomplete round: QJ2 is fed and offered again with its new token, LDAP is refused by
      // the server, and KRB5, which the client could not make, is not fed although listed.
      {"incomplete round",
       response(2, entry(QJ2_MECH_OID, 1, "srv") + entry(LDAP_MECH_OID, 3) + entry(KRB5_MECH_OID, 1, "tkt")),
       scripted(1, "keys"), GSS_S_CONTINUE_NEEDED, QJNEGO_S_CONTINUE_NEEDED, nullptr, false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    m_logger.clear();
    m_scripts = {{"LDAP", {}}, {"QJ2", {}}};
    auto pCtx = started("alice@@pw profile=p");
    m_scripts["QJ2"].steps.push_back(c.qj2Step);
    const int nRecords = pCtx->m_nRecordNumber;
    GsspInitSecContextResult step = pCtx->gsspInitSecContext("KELVORIN/db", unhex(c.sResponse));
    EXPECT_EQ(step.status.Major, c.uMajor);
    if (c.uMinor != 0) {
      EXPECT_EQ(step.status.Minor, c.uMinor);
    }
    if (c.pcOutHex != nullptr) {
      EXPECT_EQ(hex(step.abyOut), c.pcOutHex);
    }
    EXPECT_FALSE(step.bNeedTrailer);
    EXPECT_EQ(pCtx->gsspIsEstablished(), c.bEstablished);
    EXPECT_EQ(pCtx->m_cI.protReady, c.bEstablished);
    EXPECT_EQ(pCtx->gsspWrap(1, 0, Bytes{5}).status.Major, c.bEstablished ? 0u : GSS_S_FAILURE);
    EXPECT_EQ(pCtx->m_nTokenNumber, 2);  // every response step counts
    EXPECT_EQ(pCtx->m_nInitCall, 3);
    const std::string sLog = m_logger.all();
    if (!c.sResponse.empty() && c.uMinor != QJGSS_ERR_ASN_TAG_INVALID && c.uMinor != QJNEGO_ERR_NEGMECHLIST_EMPTY) {
      EXPECT_THAT(sLog, HasSubstr("\nRecord:" + std::to_string(nRecords + 1) +
                                  " InitSecContext() 2\n    Text:                 BuildRespToken(): Mechanism Data "
                                  "sent by server\n"));
    }
    if (c.uMajor == GSS_S_FAILURE && c.uMinor != QJ2_ERR_INVALID_ARGUMENT && c.uMinor != QJGSS_ERR_ASN_TAG_INVALID &&
        c.uMinor != QJNEGO_ERR_NEGMECHLIST_EMPTY) {
      EXPECT_THAT(sLog, HasSubstr("DEBUG Negotiation context establishment failed\nDEBUG \nQJNEGO Negotiation Log\n"));
      EXPECT_EQ(static_cast<bool>(step.status.Err), c.uMinor != QJNEGO_ERR_NO_MECH_SELECTED);
    }
    if (c.bEstablished) {
      EXPECT_EQ(pCtx->gsspSelectedMechInfo()->mechName, "QJ2");
      EXPECT_THAT(sLog, HasSubstr("Text:                 BuildRespToken() Negotiation State set to Completed due to "
                                  "Server selection\n    Mechanism:            QJ2\n    MechState:            "
                                  "Available\n    MechReason:           Available\n    IsContextEstablished: true\n"
                                  "    IsPolicyApplied:      false\n    NegState:             Completed\n"
                                  "    NegStateFromPeer:     Completed\n"));
      // That record is shown only within the whole log.
      EXPECT_THAT(sLog, Not(HasSubstr("DEBUG \nRecord:" + std::to_string(pCtx->m_nRecordNumber) + " ")));
    }
    if (std::string(c.pcName) == "incomplete round") {
      EXPECT_EQ(hex(step.abyOut), response(2, el("e0", el("c0", oidHex(QJ2_MECH_OID)) + "c10101c20101" +
                                                           el("c6", textHex("keys")))));
      EXPECT_EQ(pCtx->m_initMechHT->get(LDAP_MECH_OID)->m_nMechReason, NEG_MECH_REASON_NOT_AVAIL_AT_SERVER);
      EXPECT_EQ(m_scripts["QJ2"].inputs.back(), (Bytes{'s', 'r', 'v'}));
      EXPECT_EQ(m_scripts["LDAP"].inputs.size(), 1u);
      EXPECT_THAT(sLog, HasSubstr("DEBUG gsspInitSecContext: 2\n"));
      // The server then selects the candidate that is still negotiating.
      m_scripts["QJ2"].steps.push_back(scripted(0, ""));
      GsspInitSecContextResult done = pCtx->gsspInitSecContext("", unhex(sQj2Selected));
      EXPECT_EQ(done.status.Major, 0u);
      EXPECT_TRUE(done.abyOut.empty());
      EXPECT_TRUE(pCtx->gsspIsEstablished());
    }
  }

  // A candidate that finished its exchange in an incomplete round may be selected without a token.
  m_scripts = {{"LDAP", {}}, {"QJ2", {}}};
  auto pCtx = started("alice@@pw");
  m_scripts["QJ2"].steps.push_back(scripted(0, "last"));
  ASSERT_EQ(pCtx->gsspInitSecContext("", unhex(response(2, entry(QJ2_MECH_OID, 1, "srv")))).status.Major,
            GSS_S_CONTINUE_NEEDED);
  GsspInitSecContextResult done = pCtx->gsspInitSecContext("", unhex(response(1, entry(QJ2_MECH_OID, 2), QJ2_MECH_OID)));
  EXPECT_EQ(done.status.Major, 0u);
  EXPECT_TRUE(done.abyOut.empty());
  EXPECT_TRUE(pCtx->gsspIsEstablished());
}

// ---- Logons through the facade against the negotiation responder ------------------------------

constexpr std::uint32_t kQj2Caps = UNIQUEIVKEYEDMIC | ENHANCEDQOP | ASN1WRAPTOKEN;
constexpr std::uint32_t kLdapCaps = UNIQUEIVKEYEDMIC | ENHANCEDQOP | ELIMINATETOKEN | ASN1WRAPTOKEN;

class QjnegoLogon : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No Kerberos credential, whatever the machine's user has: the Kerberos candidate then
    // always drops out the same way.
    setenv("KRB5CCNAME", "FILE:/nonexistent/kv-no-credential-cache", 1);
    s_pPeer = new test::Qj2Peer("nego_cli.py");
  }
  static void TearDownTestSuite() {
    delete s_pPeer;
    s_pPeer = nullptr;
  }
  test::Qj2Peer& peer() { return *s_pPeer; }

  std::unique_ptr<dezuvadSecurity> facade(std::string_view sLogData, std::string_view sUser, std::string_view sPassword,
                                          QjgssLogger* pLogger = nullptr) {
    auto pFacade = newDezuvadSecurity(pLogger != nullptr ? *pLogger : m_logger);
    EXPECT_EQ(pFacade->GssAppendCommonMechsList(test::authMechParcel(QJNEGO_MECH_OID), false).Major, 0u);
    EXPECT_EQ(pFacade->GssSetUserMechInfo("QJNEGO", sLogData).Major, 0u);
    GssInitResult init = pFacade->GssInit("dbhost", sUser, sPassword, false);
    EXPECT_EQ(init.status.Major, 0u) << init.status.Err.String();
    return pFacade;
  }

  // Runs the exchange until the client is done or fails; the last server answer. Every client
  // token is kept in m_aabySent.
  json exchange(Dezuvad& sec, const std::string& sId, GssCallResult& last) {
    json answer;
    Bytes abyIn;
    m_aabySent.clear();
    for (int nRound = 0; nRound < 8; ++nRound) {
      last = sec.GssCall(abyIn);
      m_aabySent.push_back(last.abyOut);
      if (last.status.Major != GSS_S_CONTINUE_NEEDED && (last.status.Major != 0 || last.abyOut.empty())) break;
      answer = peer().call({{"op", "nego_step"}, {"id", sId}, {"token", hex(last.abyOut)}});
      if (answer.contains("error") || last.status.Major == 0) break;
      abyIn = unhex(answer["token"].get<std::string>());
    }
    return answer;
  }

  test::RecordingLogger m_logger{true, false};
  std::vector<Bytes> m_aabySent;
  static test::Qj2Peer* s_pPeer;
};

test::Qj2Peer* QjnegoLogon::s_pPeer = nullptr;

// LDAP-style logon data with a password: a bare value runs to the next blank whatever else it
// holds, a quoted one to its closing quote, and the identities of the initial token leave it
// out; no client token or log line, at the most verbose level, carries it in the clear (LDAP's
// own login token carries it wrapped). Logon data that readers could split differently around a
// password is refused before anything is sent, with a reason that does not show it.
TEST_F(QjnegoLogon, PasswordInTheLogonDataStaysSecret) {
  struct Case {
    const char* pcLogData;
    const char* pcAuthID;  // nullptr: refused
    const char* pcSecret;  // a piece of the password that must not show
  };
  const Case aCases[] = {
      {"authcid=alice password=S3cretPw", "alice", "S3cretPw"},
      {"password=\"S3cretPw x\" authcid=alice", "alice", "S3cretPw"},
      {"alice password='S3cretPw'", "alice", "S3cretPw"},
      {"authcid=alice,password=S3cretPw", "alice", "S3cretPw"},
      {"authcid=alice;password=S3cretPw", "alice", "S3cretPw"},
      {"authcid=alice password = S3cretPw", "alice", "S3cretPw"},
      {"authcid=alice password='it''s S3cretPw'", "alice", "S3cretPw"},
      {"authcid=alice\tpassword=S3cretPw", "alice", "S3cretPw"},
      {"alice\tPassword=S3cretPw", "alice", "S3cretPw"},
      {"alice PASSWORD=S3cretPw", "alice", "S3cretPw"},
      {"authcid=alice password=Summer;S3cretPw", "alice", "S3cretPw"},
      {"authcid=alice password=Pa,S3cretPw", "alice", "S3cretPw"},
      {"authcid=alice password=ab\tS3cretPw", "alice", "S3cretPw"},
      {"authcid=alice password=ab,user=S3cretPw", "alice", "S3cretPw"},
      {"authcid=alice password=\"ab\"S3cretPw", nullptr, "S3cretPw"},
      {"authcid=alice password='ab'S3cretPw", nullptr, "S3cretPw"},
      {"\"password\"=S3cretPw authcid=alice", nullptr, "S3cretPw"},
      {"'password'=S3cretPw authcid=alice", nullptr, "S3cretPw"},
      {"alice,\"password\"=S3cretPw@@x", nullptr, "S3cretPw"},
      {"alice,pass\\word=S3cretPw@@x", nullptr, "S3cretPw"},
      {"authcid=alice k=\"\\\" password=\"x password=\"S3cretPw\"", nullptr, "S3cretPw"},
      {"authcid=alice password\xC2\xA0=S3cretPw", nullptr, "S3cretPw"},
      {"authcid=alice password=\xE3\x80\x80S3cretPw", nullptr, "S3cretPw"},
      {"authcid=alice password=\"S3\\\" cretPw\"", nullptr, "cretPw"},
      {"authcid=\"alice password=S3cretPw\"", nullptr, "S3cretPw"},
      {"authcid=alice\\,password=S3cretPw", nullptr, "S3cretPw"},
      {"authcid=alice password=S3\\ cretPw", nullptr, "cretPw"},
      {"authcid=\"alice\"password=S3cretPw", nullptr, "S3cretPw"},
  };
  test::RecordingLogger verbose{true, true};
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcLogData);
    const std::string sId = std::string("secret ") + c.pcLogData;
    verbose.clear();
    if (c.pcAuthID == nullptr) {
      auto pFacade = newDezuvadSecurity(verbose);
      ASSERT_EQ(pFacade->GssAppendCommonMechsList(test::authMechParcel(QJNEGO_MECH_OID), false).Major, 0u);
      ASSERT_EQ(pFacade->GssSetUserMechInfo("QJNEGO", c.pcLogData).Major, 0u);
      GssInitResult init = pFacade->GssInit("dbhost", "", "", false);
      EXPECT_EQ(init.status.Major, GSS_S_FAILURE);
      EXPECT_EQ(init.status.Minor, QJNEGO_ERR_INVALID_INPUT);
      EXPECT_THAT(init.status.Err.String(), HasSubstr("QJNEGO cannot read the logon data unambiguously"));
      test::expectSecretAbsent(init.status.Err.String() + verbose.all(), c.pcSecret, "the password");
      continue;
    }
    auto pFacade = facade(c.pcLogData, "", "", &verbose);
    ASSERT_FALSE(peer().call({{"op", "nego_new"}, {"id", sId}, {"choose", "LDAP"}, {"caps", kLdapCaps},
                              {"qops", json::array({json::array({QJGSS_MODE_AEADGCM, 256, QJGSS_ALG_NAME_SHA256, 0})})},
                              {"version", 3}, {"properties", json::array({json::array({1, "alice", 0})})}})
                     .contains("error"));
    GssCallResult last;
    const json answer = exchange(*pFacade, sId, last);
    ASSERT_FALSE(answer.contains("error")) << answer.dump();
    ASSERT_EQ(last.status.Major, 0u) << last.status.Err.String();
    EXPECT_EQ(answer["init"]["auth_id"], c.pcAuthID);
    EXPECT_EQ(answer["init"]["profile"], "");
    EXPECT_FALSE(answer["init"].contains("user"));
    // The server, having unwrapped LDAP's login token, read the whole logon data.
    EXPECT_EQ(answer["principal"], c.pcLogData);
    std::string sSent;
    for (const Bytes& aby : m_aabySent) sSent += std::string(aby.begin(), aby.end()) + hex(aby);
    test::expectSecretAbsent(sSent, c.pcSecret, "the password");
    test::expectSecretAbsent(verbose.all(), c.pcSecret, "the password");
    EXPECT_EQ(pFacade->GssTerm().Major, 0u);
  }
}

TEST_F(QjnegoLogon, SelectsQj2OrLdap) {
  const std::string sPassword = "Pa55 user=leak@w0rd";
  struct Case {
    const char* pcName;
    const char* pcChoose;
    bool bVerify;
    bool bIncompleteRound;
  };
  const Case aCases[] = {
      {"QJ2", "QJ2", false, false},
      {"QJ2 with key verification", "QJ2", true, false},
      {"QJ2 after an incomplete round", "QJ2", false, true},
      {"QJ2 with key verification after an incomplete round", "QJ2", true, true},
      {"LDAP", "LDAP", false, false},
      {"LDAP after an incomplete round", "LDAP", false, true},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    const std::string sId = std::string("logon ") + c.pcName;
    const bool bLdap = std::string(c.pcChoose) == "LDAP";
    m_logger.clear();
    // The user and password as the logon controller hands them on: quoted.
    auto pFacade = facade("profile=night", "\"alice\"", "\"" + sPassword + "\"");
    ASSERT_FALSE(peer().call({{"op", "nego_new"}, {"id", sId}, {"choose", c.pcChoose},
                              {"caps", bLdap ? kLdapCaps : kQj2Caps},
                              {"qops", json::array({json::array({QJGSS_MODE_AEADGCM, 256, QJGSS_ALG_NAME_SHA256, 0})})},
                              {"verify", c.bVerify}, {"version", 3}, {"incomplete_round", c.bIncompleteRound},
                              {"properties", json::array({json::array({1, "alice", 0})})}})
                     .contains("error"));
    GssCallResult last;
    const json answer = exchange(*pFacade, sId, last);
    ASSERT_FALSE(answer.contains("error")) << answer.dump();
    ASSERT_EQ(last.status.Major, 0u) << last.status.Err.String();
    EXPECT_TRUE(answer["done"].get<bool>());
    EXPECT_TRUE(answer["token"].is_null() || last.abyOut.empty());

    // What the server read in the initial token: the two candidates that could start, the
    // identities from the logon data, no piece of the password.
    const json& init = answer["init"];
    EXPECT_EQ(init["state"], 2);
    EXPECT_EQ(init["auth_id"], "\"alice");
    EXPECT_EQ(init["profile"], "night");
    EXPECT_FALSE(init.contains("user"));
    EXPECT_FALSE(init.contains("sso"));
    EXPECT_EQ(init["mechs"].size(), 2u);
    for (const char* pcName : {"LDAP", "QJ2"}) {
      EXPECT_EQ(init["mechs"][pcName]["state"], 1);
      EXPECT_EQ(init["mechs"][pcName]["reason"], 1);
    }
    EXPECT_EQ(answer["rounds"].size(), c.bIncompleteRound ? 1u : 0u);
    test::expectSecretAbsent(init.dump() + answer["rounds"].dump(), "user=leak", "the password");
    if (bLdap) {
      // The password as the facade escapes it.
      EXPECT_EQ(answer["principal"], "\"alice@@Pa55 user=leak\\@w0rd\" profile=night");
    }

    EXPECT_EQ(pFacade->GssGenCredFromLogon(), bLdap);
    const Bytes abyBody(100, 0x42);
    GssWrapResult w = pFacade->GssWrap(1, 0, abyBody);
    ASSERT_EQ(w.status.Major, 0u) << w.status.Err.String();
    const json unwrapped = peer().call({{"op", "unwrap"}, {"id", sId}, {"token", hex(w.abyOut)}});
    ASSERT_FALSE(unwrapped.contains("error")) << unwrapped.dump();
    EXPECT_EQ(unwrapped["data"], hex(abyBody));
    const Bytes abyToken = peer().bytes({{"op", "wrap"}, {"id", sId}, {"data", hex(abyBody)}, {"conf", true}, {"qop", 0}});
    GssUnwrapResult u = pFacade->GssUnwrap(abyToken);
    ASSERT_EQ(u.status.Major, 0u) << u.status.Err.String();
    EXPECT_EQ(u.abyOut, abyBody);
    EXPECT_EQ(pFacade->GssTerm().Major, 0u);

    // The negotiation log in the debug output, and no secret in any line.
    const std::string sLog = m_logger.all();
    EXPECT_THAT(sLog, HasSubstr("DEBUG \nQJNEGO Negotiation Log\n\n\nPackage:  VERAZIROZER\nversion:  20.00.00.00\n"));
    // Without a Kerberos credential the Kerberos candidate is never offered.
    EXPECT_THAT(sLog, HasSubstr("gsspAcquireCred failed for mechanism: KRB5\n"));
    EXPECT_THAT(sLog, testing::Not(HasSubstr("available for negotiation\n    Mechanism:            KRB5\n")));
    EXPECT_THAT(sLog, HasSubstr("BuildRespToken() Negotiation State set to Completed due to Server selection\n"
                                "    Mechanism:            " + std::string(c.pcChoose) + "\n"));
    if (c.bIncompleteRound) {
      EXPECT_THAT(sLog, HasSubstr("Text:                 BuildRespToken(): Mechanism Data sent by server\n"
                                  "    Mechanism:            " + std::string(bLdap ? "QJ2" : "LDAP") +
                                  "\n    MechState:            Rejected\n    MechReason:           Not Available at Server\n"));
    }
    EXPECT_THAT(sLog, HasSubstr("DEBUG gsspInitSecContext Initial token:\n"));
    test::expectSecretAbsent(sLog, sPassword, "the password");
  }
}

TEST_F(QjnegoLogon, ServerRejectAndSingleSignOn) {
  auto pFacade = facade("authcid=bob", "", "");
  ASSERT_FALSE(peer().call({{"op", "nego_new"}, {"id", "reject"}, {"choose", "QJ2"}, {"caps", kQj2Caps},
                            {"qops", json::array()}, {"reject", true}})
                   .contains("error"));
  m_logger.clear();
  GssCallResult last;
  const json answer = exchange(*pFacade, "reject", last);
  EXPECT_EQ(answer["init"]["auth_id"], "bob");
  EXPECT_EQ(answer["init"]["profile"], "");
  EXPECT_EQ(last.status.Major, GSS_S_FAILURE);
  EXPECT_EQ(last.status.Minor, QJNEGO_ERR_NO_MECH_SELECTED);
  EXPECT_THAT(formatMinorStatusErrOnly(last.status), HasSubstr("Error while trying to access an unavailable mechanism."));
  const std::string sLog = m_logger.all();
  EXPECT_THAT(sLog, HasSubstr("DEBUG Negotiation context establishment failed\nDEBUG \nQJNEGO Negotiation Log\n"));
  EXPECT_THAT(sLog, HasSubstr("    Mechanism:            QJ2\n    MechState:            Rejected\n"
                              "    MechReason:           Due to Policy\n"));
  EXPECT_THAT(sLog, HasSubstr("NegStateFromPeer:     Reject\n"));
  EXPECT_EQ(pFacade->GssWrap(1, 0, Bytes{1}).status.Minor, QJNEGO_ERR_NO_CONTEXT);

  // No user, password or logon data: single sign-on, which needs the Kerberos candidate; without
  // a Kerberos credential nothing is left to negotiate.
  auto pSso = facade("", "", "");
  GssCallResult sso = pSso->GssCall({});
  EXPECT_EQ(sso.status.Major, GSS_S_FAILURE);
  EXPECT_EQ(sso.status.Minor, QJNEGO_ERR_NO_MECHS_AVAILABLE);
  EXPECT_TRUE(sso.abyOut.empty());
}

// ---- Kerberos behind the negotiation, against a real KDC --------------------------------------

class QjnegoKerberos : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pRealm = new test::Krb5Realm();
    // Started after the realm, whose environment the acceptor inherits.
    s_pPeer = new test::Qj2Peer("nego_cli.py");
  }
  static void TearDownTestSuite() {
    delete s_pPeer;
    s_pPeer = nullptr;
    delete s_pRealm;
    s_pRealm = nullptr;
  }
  test::Qj2Peer& peer() { return *s_pPeer; }

  test::RecordingLogger m_logger{true, false};
  static test::Krb5Realm* s_pRealm;
  static test::Qj2Peer* s_pPeer;
};

test::Krb5Realm* QjnegoKerberos::s_pRealm = nullptr;
test::Qj2Peer* QjnegoKerberos::s_pPeer = nullptr;

// Single sign-on, and the server selects Kerberos with the acceptor's reply. The reply may come
// under the header of a first reply or of a later one: either way the library has checked it
// (mutual authentication) once its step returns 0, and the negotiation completes, as the
// stand-alone Kerberos logon does. A selection before that step is still refused.
TEST_F(QjnegoKerberos, SelectedKerberosCountsAsDoneAfterItsOwnLastStep) {
  struct Case {
    const char* pcName;
    std::uint8_t uReplyVar;
    bool bWithoutReply;
  };
  const Case aCases[] = {
      {"reply under an init header", INITMSG, false},
      {"reply under a continuation header", CONTMSG, false},
      {"selection without the reply", INITMSG, true},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    const std::string sId = std::string("krb5 ") + c.pcName;
    ASSERT_FALSE(peer().call({{"op", "nego_new"}, {"id", sId}, {"choose", "KRB5"}, {"krb5", {{"reply_var", c.uReplyVar}}},
                              {"select_without_token", c.bWithoutReply}})
                     .contains("error"));
    auto pFacade = newDezuvadSecurity(m_logger);
    ASSERT_EQ(pFacade->GssAppendCommonMechsList(test::authMechParcel(QJNEGO_MECH_OID), false).Major, 0u);
    ASSERT_EQ(pFacade->GssSetUserMechInfo("QJNEGO", "").Major, 0u);
    GssInitResult init = pFacade->GssInit("localhost", "", "", false);
    ASSERT_EQ(init.status.Major, 0u) << init.status.Err.String();
    GssCallResult first = pFacade->GssCall({});
    ASSERT_EQ(first.status.Major, GSS_S_CONTINUE_NEEDED) << first.status.Err.String();
    const json answer = peer().call({{"op", "nego_step"}, {"id", sId}, {"token", hex(first.abyOut)}});
    ASSERT_FALSE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["init"]["mechs"].size(), 1u);
    GssCallResult last = pFacade->GssCall(unhex(answer["token"].get<std::string>()));
    if (c.bWithoutReply) {
      EXPECT_EQ(last.status.Major, GSS_S_FAILURE);
      EXPECT_EQ(last.status.Minor, QJNEGO_ERR_SELECT_MECHANISM);
      continue;
    }
    ASSERT_EQ(last.status.Major, 0u) << last.status.Err.String();
    EXPECT_TRUE(last.abyOut.empty());

    // The session is the Kerberos context's, both ways.
    const Bytes abyBody(40, 0x5A);
    GssWrapResult w = pFacade->GssWrap(1, 0, abyBody);
    ASSERT_EQ(w.status.Major, 0u) << w.status.Err.String();
    const json unwrapped = peer().call({{"op", "unwrap"}, {"id", sId}, {"token", hex(w.abyOut)}});
    ASSERT_FALSE(unwrapped.contains("error")) << unwrapped.dump();
    EXPECT_EQ(unwrapped["data"], hex(abyBody));
    GssUnwrapResult u =
        pFacade->GssUnwrap(peer().bytes({{"op", "wrap"}, {"id", sId}, {"data", hex(abyBody)}, {"conf", true}, {"qop", 0}}));
    ASSERT_EQ(u.status.Major, 0u) << u.status.Err.String();
    EXPECT_EQ(u.abyOut, abyBody);
    EXPECT_EQ(pFacade->GssTerm().Major, 0u);
  }
}

}  // namespace
}  // namespace kelvgss
