#include "kelvgss/Gssp2QjnegoUtil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelvgss/Mechanism.h"

namespace kelvgss {
namespace {

using namespace std::chrono_literals;
using testing::MatchesRegex;

TEST(QjnegoNames, TakesPropertiesFromTheLogonDataOnly) {
  struct Case {
    const char* pcDesired;
    const char* pcAuth;
    const char* pcProfile;
    const char* pcUser;
  };
  const Case aCases[] = {
      {"", "", "", ""},
      {"alice@@secret", "alice", "", ""},
      {"authcid=bob profile=p", "bob", "p", ""},
      {"user=u profile=p authcid=a", "a", "p", "u"},
      {"user=u", "", "", "u"},
      {"user='a b' profile=p", "", "p", "'a b'"},
      {"user=\"a b\"", "", "", "\"a b\""},
      {"user='a b", "b", "", "'a"},  // no closing quote: up to the blank, the rest is left
      {"bob profile=p", "bob", "p", ""},
      {"bob authcid=x", "bob", "", ""},  // what is left replaces authcid=
      {"profile=", "", "", ""},
      {"alice@@pw authcid=", "alice", "", ""},
      {"\"alice@@pw\"", "\"alice", "", ""},
      {"\"alice@@pw\" profile=night", "\"alice", "night", ""},
      {"\"al ice@@p w\"\"x\" user=u", "\"al ice", "", "u"},
      // Property keys inside a password are never read, quoted or not.
      {"\"alice@@x user=leak profile=leak2\" profile=p", "\"alice", "p", ""},
      {"alice@@user=leak", "alice", "", ""},
      {"alice@@pw authcid=leak", "alice", "", ""},
      {"\"alice@@pw user=leak", "\"alice", "", ""},  // unterminated: all of it may be password
      // Keys search the property's own text too.
      {"user=xprofile=y", "", "y", "xprofile=y"},
      // A bare principal stays the id; a password= property of the logon data, quoted or not,
      // wherever it stands, becomes no identity.
      {"alice", "alice", "", ""},
      {"authcid=alice password=S3cretPw", "alice", "", ""},
      {"authcid=alice password=\"S3cret Pw\" profile=p", "alice", "p", ""},
      {"password='S3cret Pw' authcid=alice", "alice", "", ""},
      {"alice PASSWORD=S3cretPw", "alice", "", ""},
      {"user=u password=S3cretPw", "", "", "u"},
      {"password=user=S3cret profile=p authcid=alice", "alice", "p", ""},
      {"authcid=alice password=\"S3cret Pw", "alice", "", ""},  // unterminated: all of it
      {"alice@@pw password=S3cretPw", "alice", "", ""},
      {"authcid=alice password=\"S3\"\" user=x\" profile=p", "alice", "p", ""},
      // Keys after a comma, a semicolon or other white space, in any letter case, blanks around
      // the "="; a bare value runs to the next blank, whatever else it holds.
      {"authcid=alice,password=S3cret;profile=p", "alice", "", ""},
      {"authcid=alice password=Summer;2024", "alice", "", ""},
      {"authcid=alice password=ab,user=mallory", "alice", "", ""},
      {"authcid=alice password=ab\tcd profile=p", "alice", "p", ""},
      {"authcid=alice;Password = S3cret", "alice", "", ""},
      {"authcid=alice password='it''s S3cret' profile=p", "alice", "p", ""},
      {"alice\tpassword=S3cret", "alice", "", ""},
      {"alice,password=S3cret", "alice", "", ""},
      {"password =S3cret authcid=alice", "alice", "", ""},
      {"authcid= password=S3cret", "", "", ""},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcDesired);
    const qjnegoNames names = qjnegoIntProcessNames(c.pcDesired);
    EXPECT_EQ(names.sAuthID, c.pcAuth);
    EXPECT_EQ(names.sProfileID, c.pcProfile);
    EXPECT_EQ(names.sUserID, c.pcUser);
    EXPECT_EQ(names.sUnreadable, "");
  }
  // Where the password cannot be told apart for sure, nothing is taken.
  for (const char* pcDesired :
       {"authcid=alice password=\"S3\\\" cret\"", "authcid=\"x password=S3cret\"", "profile=a\\,password=S3cret",
        "alice\\ password=S3cret", "\"al password=S3cret@@pw\"", "authcid=\"alice\"password=S3cret profile=p",
        "\"alice\"password=S3cret", "authcid=alice password=S3\\ cret profile=p", "\"password\"=S3cret authcid=alice",
        "'password'=S3cret authcid=alice", "alice,\"password\"=S3@@cret", "alice,pass\\word=S3@@cret",
        "authcid=alice password\xC2\xA0=S3cret", "authcid=alice k=\"\\\" password=\"x password=\"S3cret\""}) {
    SCOPED_TRACE(pcDesired);
    const qjnegoNames names = qjnegoIntProcessNames(pcDesired);
    EXPECT_NE(names.sUnreadable, "");
    EXPECT_EQ(names.sAuthID + names.sProfileID + names.sUserID, "");
  }
}

// The password properties of logon data: each span runs from the key through the value, under
// every separator and quoting the server reads.
TEST(QjnegoNames, FindsEveryPasswordPropertyOfTheLogonData) {
  struct Case {
    const char* pcData;
    std::vector<std::string> asSpans;
    bool bUnreadable;
  };
  const Case aCases[] = {
      {"", {}, false},
      {"authcid=alice profile=p", {}, false},
      {"mypassword=x passwords=y", {}, false},
      {"password=S3cret", {"password=S3cret"}, false},
      {"authcid=alice,password=S3cret;profile=p", {"password=S3cret;profile=p"}, false},
      {"authcid=alice\tPASSWORD\t=\tS3cret\tprofile=p x", {"PASSWORD\t=\tS3cret\tprofile=p"}, false},
      {"password=Pa,ss x", {"password=Pa,ss"}, false},
      {"password = S3cret", {"password = S3cret"}, false},
      {"password='it''s S3cret' x", {"password='it''s S3cret'"}, false},
      {"password=\"say \"\"hi\"\"\" x", {"password=\"say \"\"hi\"\"\""}, false},
      {"password=a\\", {"password=a\\"}, false},
      {"password='a b' x", {"password='a b'"}, false},
      {"authcid= password=y", {"password=y"}, false},
      {"password=\"S3cret x", {"password=\"S3cret x"}, false},  // never closes: the rest
      {"password=a password=b", {"password=a", "password=b"}, false},
      {"password=", {"password="}, false},
      {"password=\"a\\\"b\"", {}, true},      // \" may escape the quote or not
      {"password='a\\'' b'", {}, true},
      {"password=ab\"c d\"", {}, true},      // a quote inside a bare value
      {"authcid=\"x password=y\"", {}, true},  // inside another value
      {"authcid=a\\;password=y", {}, true},
      {"authcid=\"x password=y", {}, true},
      {"password=S3\\ cret x", {}, true},   // the backslash may escape the blank
      {"\"password\"=S3cret x", {}, true},  // quoted or escaped keys
      {"'password'=S3cret x", {}, true},
      {"pass\\word=S3cret x", {}, true},
      {"\\password=S3cret x", {}, true},
      {"password\xC2\xA0=S3cret", {}, true},  // Unicode blanks around the "="
      {"password=\xE3\x80\x80S3cret", {}, true},
      {"x\xC2\xA0password=S3cret", {}, true},
      {"password=\"ab\"cd", {}, true},  // text glued to a closing quote
      {"password='ab'cd", {}, true},
      {"k=\"v\",password=S3cret", {}, true},
      {"k=\"\\\" password=\"x password=\"S3cret\"", {}, true},  // a backslash before a quote
      {"k='a\\' password=S3cret", {}, true},
      {"user='x password=S3cret'", {}, true},  // inside a quoted value
      {"xuser=\"a password=b\"", {}, true},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcData);
    const std::string_view sData = c.pcData;
    const logonDataPasswords found = findLogonDataPasswords(sData);
    EXPECT_EQ(!found.sUnreadable.empty(), c.bUnreadable) << found.sUnreadable;
    if (c.bUnreadable) continue;
    std::vector<std::string> asSpans;
    for (const auto& [uStart, uEnd] : found.aSpans) asSpans.emplace_back(sData.substr(uStart, uEnd - uStart));
    EXPECT_EQ(asSpans, c.asSpans);
  }
}

// Long runs of the characters the readers step over (quotes, backslashes, keys) are read in
// linear time: each input below would take far longer than the test's time limit if a reader
// went back over the run for each of its characters.
TEST(QjnegoNames, LongRunsAreReadInOnePass) {
  struct Case {
    const char* pcBefore;
    const char* pcRun;
    const char* pcAfter;
    bool bRefused;
    const char* pcSecondRun = "";  // then 100,000 bytes of this, and a profile
  };
  const Case aCases[] = {
      {"authcid=alice password=x", "\"", "", true},
      {"authcid=alice password=x", "\\", "", false},
      {"authcid=alice password=x", "'", "", true},
      {"authcid=alice password=x ", "\"", "password=y", true},
      {"authcid=alice password=x,", "password=", "", false},
      {"authcid=alice password=x", ",password=a", " profile=p", false},
      {"authcid=alice password=x ", "user='", "", true},
      {"authcid=alice password=x ", "\t", "\"password\"=y", true},
      {"alice@@", "\"\"", " profile=p", false},
      // Many passwords that end behind one long run of blanks.
      {"alice", "@@", " junk", true, "\t"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(std::string(c.pcBefore) + "<run of " + c.pcRun + ">" + c.pcAfter);
    std::string sDesired = c.pcBefore;
    while (sDesired.size() < 200000) sDesired += c.pcRun;
    sDesired += c.pcAfter;
    if (*c.pcSecondRun != '\0') {
      for (const std::size_t uEnd = sDesired.size() + 100000; sDesired.size() < uEnd;) sDesired += c.pcSecondRun;
      sDesired += " profile=p";
    }
    const qjnegoNames names = qjnegoIntProcessNames(sDesired);
    EXPECT_EQ(!names.sUnreadable.empty(), c.bRefused) << names.sUnreadable;
    if (!c.bRefused) {
      EXPECT_EQ(names.sAuthID, "alice");
    }
  }
}

TEST(QjnegoLog, DurationsAndHeader) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* pcText;
  };
  for (const Case& c : {Case{0ns, "0s"}, Case{999ns, "999ns"}, Case{1500ns, "1.5µs"}, Case{2500us, "2.5ms"},
                        Case{1ms, "1ms"}, Case{1s, "1s"}, Case{62500ms, "1m2.5s"}, Case{3600s, "1h0m0s"},
                        Case{3723004ms, "1h2m3.004s"}, Case{1000000001ns, "1.000000001s"}}) {
    EXPECT_EQ(formatQjnegoDuration(c.d), c.pcText);
  }
  EXPECT_EQ(qjnegoVersionText(), "20.00.00.00");
  EXPECT_THAT(qjnegoLocalTimeText(1765765391),
              MatchesRegex("[A-Z][a-z][a-z] [A-Z][a-z][a-z] [1-9][0-9]? [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [^ ]+ 20[0-9][0-9]"));
  EXPECT_EQ(qjnegoLogHeader("20.00.00.00", "", "Tue Dec 15 02:23:11 UTC 2026"),
            "\nQJNEGO Negotiation Log\n\n\nPackage:  VERAZIROZER\nversion:  20.00.00.00\nRun on:   \n"
            "Run at:   Tue Dec 15 02:23:11 UTC 2026\n\n");
}

TEST(QjnegoLog, RecordsShowTheCandidateAndTheNegotiation) {
  const auto tStart = std::chrono::steady_clock::now();
  negMech failed;
  failed.setMechType(std::string(LDAP_MECH_OID));
  failed.setNegMechState(NEG_MECH_STATE_REJECTED);
  failed.recordFailure({GSS_S_FAILURE, QJNEGO_ERR_NO_MECHS_AVAILABLE, platform::Error::New("first line\nsecond")});
  const std::string sFailed =
      qjnegoLogRecord(&failed, "InitSecContext()", 1, 1, "the event", false, NEG_STATE_INCOMPLETE,
                      NEG_STATE_INCOMPLETE, tStart)
          .String();
  EXPECT_THAT(sFailed, MatchesRegex("\nRecord:1 InitSecContext\\(\\) 1\n"
                                    "    Text:                 the event\n"
                                    "    Mechanism:            LDAP\n"
                                    "    MechState:            Rejected\n"
                                    "    MechReason:           GSSAPI Error\n"
                                    "    MajorStatus:          d0000\n"
                                    "    MinorStatus:          e3000406\n"
                                    "    MinorStatusText:      first line\n"
                                    "    IsContextEstablished: false\n"
                                    "    IsPolicyApplied:      false\n"
                                    "    NegState:             Incomplete\n"
                                    "    NegStateFromPeer:     Incomplete\n"
                                    "    Elapsed Time:         [0-9.]+(ns|µs|ms|s)\n"));

  // Statuses show only for a GSS-API error; no reason, no reason line; no candidate, no block.
  negMech server;
  server.setMechType(std::string(KRB5_MECH_OID));
  server.setNegMechState(NEG_MECH_STATE_SELECTED);
  server.setNegMechReason(NEG_MECH_REASON_NOT_AVAIL_AT_SERVER);
  server.setMajorStatus(1);
  server.setMinorStatus(2);
  server.m_bIsContextEstablished = true;
  const std::string sServer =
      qjnegoLogRecord(&server, "InitSecContext()", 3, 7, "x", true, NEG_STATE_COMPLETED, NEG_STATE_REQUEST_MIC, tStart)
          .String();
  EXPECT_THAT(sServer, testing::StartsWith("\nRecord:7 InitSecContext() 3\n    Text:                 x\n"
                                           "    Mechanism:            KRB5\n    MechState:            Selected\n"
                                           "    MechReason:           Not Available at Server\n"
                                           "    IsContextEstablished: true\n    IsPolicyApplied:      true\n"
                                           "    NegState:             Completed\n    NegStateFromPeer:     Request MIC\n"));
  negMech bare;
  bare.setMechType(std::string(QJ2_MECH_OID));
  bare.setNegMechState(NEG_MECH_STATE_AVAILABLE);
  EXPECT_THAT(qjnegoLogRecord(&bare, "InitSecContext()", 1, 2, "y", false, 2, 2, tStart).String(),
              testing::HasSubstr("MechState:            Available\n    IsContextEstablished: false\n"));
  EXPECT_THAT(qjnegoLogRecord(nullptr, "InitSecContext()", 1, 3, "z", false, 3, 0, tStart).String(),
              testing::StartsWith("\nRecord:3 InitSecContext() 1\n    Text:                 z\n"
                                  "    IsPolicyApplied:      false\n    NegState:             Reject\n"
                                  "    NegStateFromPeer:     Invalid\n"));
}

}  // namespace
}  // namespace kelvgss
