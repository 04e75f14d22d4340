// The logon-data grammar: a principal (user, domain, password) and the requested extras.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelvgss/KvorUtil.h"
#include "kelvgss/QjgssStatus.h"
#include "tests/kelvgss/RecordingLogger.h"

namespace kelvgss {
namespace {

// The only property names the parser accepts in these tests. They are compared exactly: User and
// users are refused further down.
const std::vector<std::string> kKeys = {"user", "profile"};

struct parsed {
  QjgssStatus status;
  std::string sUser, sDomain, sPassword;
  std::map<std::string, std::string> mapExtra;
};

// Collects the output arguments of kvorParseLogData, with new empty strings and an empty map for
// each call.
parsed parse(QjgssLogger& logger, std::string_view sInput) {
  parsed p;
  p.status = kvorParseLogData(logger, sInput, kKeys, p.sUser, p.sDomain, p.sPassword, p.mapExtra);
  return p;
}

TEST(LogonData, Grammar) {
  struct grammarCase {
    const char* pcInput;
    const char* pcUser;
    const char* pcDomain;
    const char* pcPassword;
    std::map<std::string, std::string> mapExtra;
  };
  // The password is what follows "@@"; the first "@" before it parts user and domain, so a@b@c@@x
  // gives the domain b@c. Quotes let a principal hold blanks, and a property may follow the
  // closing quote directly. Input that opens with a property has no principal. When a key is
  // repeated the last value stays. Backslash escapes become their character, an unknown one such
  // as \d loses its backslash, and a lone backslash at the end is kept.
  const grammarCase aCases[] = {
      {"", "", "", "", {}},
      {"   \t ", "", "", "", {}},
      {"u@d@@p", "u", "d", "p", {}},
      {"a@b@c@@x", "a", "b@c", "x", {}},
      {"alice@@", "alice", "", "", {}},
      {"  alice   profile=p1  ", "alice", "", "", {{"profile", "p1"}}},
      {R"("al ice@@p w" profile=p1)", "al ice", "", "p w", {{"profile", "p1"}}},
      {R"("a""b")", "a\"b", "", "", {}},
      {R"("x@D@@p""q")", "x", "D", "p\"q", {}},  // splits apply after the quote pairs are resolved
      {R"(user="x y" profile=p)", "", "", "", {{"user", "x y"}, {"profile", "p"}}},
      {R"("alice"user=bob)", "alice", "", "", {{"user", "bob"}}},
      {"user=a user=b", "", "", "", {{"user", "b"}}},
      {R"(bob profile="a""b" user=)", "bob", "", "", {{"profile", "a\"b"}, {"user", ""}}},
      {R"(u@@a\tb\\c\d\)", "u", "", "a\tb\\cd\\", {}},
      {R"(u@@\b\n\")", "u", "", "\b\n\"", {}},
      {"profile=p", "", "", "", {{"profile", "p"}}},
      {"alice\tprofile=p", "alice\tprofile=p", "", "", {}},  // only a blank ends a bare principal
  };
  test::RecordingLogger logger(false, false);
  for (const grammarCase& c : aCases) {
    SCOPED_TRACE(c.pcInput);
    parsed p = parse(logger, c.pcInput);
    ASSERT_EQ(p.status.Major, GSS_S_COMPLETE) << p.status.Err.String();
    EXPECT_EQ(p.sUser, c.pcUser);
    EXPECT_EQ(p.sDomain, c.pcDomain);
    EXPECT_EQ(p.sPassword, c.pcPassword);
    // The whole map is compared, so a property that was not asked for fails the case too.
    EXPECT_EQ(p.mapExtra, c.mapExtra);
  }
}

TEST(LogonData, Refusals) {
  struct refusalCase {
    // A null pcDebug means that the debug text of the case is not checked.
    const char* pcInput;
    std::uint32_t uMinor;
    const char* pcDebug;
  };
  // An unclosed quote and an unknown key have different minor codes. In the first row the two
  // quotes at the end count as a pair, so nothing closes the principal. A valid property earlier
  // in the input does not save a later unknown one.
  const refusalCase aCases[] = {
      {R"("abc"")", KVOR_INVALID_ARGUMENT,
       "Initial token containing User Principal Name (UPN) and password was started but not "
       "terminated by a double-quote character"},
      {R"("alice)", KVOR_INVALID_ARGUMENT, nullptr},
      {R"(alice user="bob)", KVOR_INVALID_ARGUMENT,
       "Property user value was started but not terminated by a double-quote character"},
      {"alice foo=1", KVOR_LDAP_ERR_UNKNOWN_PROPERTY, "Unexpected property ********"},
      {"alice User=x", KVOR_LDAP_ERR_UNKNOWN_PROPERTY, nullptr},
      {"alice profile=1 users=2", KVOR_LDAP_ERR_UNKNOWN_PROPERTY, nullptr},
  };
  for (const refusalCase& c : aCases) {
    SCOPED_TRACE(c.pcInput);
    // A new logger for each case makes the first and last lines belong to this call, which shows
    // that the trace is closed on the refusal paths too.
    test::RecordingLogger logger(true, true);
    parsed p = parse(logger, c.pcInput);
    EXPECT_EQ(p.status.Major, GSS_S_FAILURE);
    EXPECT_EQ(p.status.Minor, c.uMinor);
    EXPECT_EQ(p.status.Err.Text().find("Caused by"), std::string::npos);
    if (c.pcDebug != nullptr) {
      EXPECT_NE(logger.all().find("DEBUG " + std::string(c.pcDebug) + "\n"), std::string::npos)
          << logger.all();
    }
    EXPECT_EQ(logger.lines().front(), "TRACE > enter kvorParseLogData");
    EXPECT_EQ(logger.lines().back(), "TRACE < leave kvorParseLogData");
  }
}

TEST(LogonData, NoPasswordOrLogonDataInTheLog) {
  // An unquoted password with a blank: its second half becomes an unknown property, and the log
  // must show neither half.
  test::RecordingLogger logger(true, true);
  parsed p = parse(logger, "alice@@Sesame1 Sesame2");
  EXPECT_EQ(p.status.Minor, KVOR_LDAP_ERR_UNKNOWN_PROPERTY);
  // Here the principal is complete and the property value lacks its closing quote, so the refusal
  // comes after the password was read.
  p = parse(logger, R"("alice@@Sesame3" profile="Sesame4)");
  EXPECT_EQ(p.status.Minor, KVOR_INVALID_ARGUMENT);
  p = parse(logger, "alice@@Sesame5 profile=x");
  EXPECT_EQ(p.status.Major, GSS_S_COMPLETE);
  // The logger has gathered the lines of the three parses by now, so one search of its text covers
  // the two refusals and the success.
  for (const char* pcSecret : {"Sesame1", "Sesame2", "Sesame3", "Sesame4", "Sesame5"}) {
    EXPECT_EQ(logger.all().find(pcSecret), std::string::npos) << pcSecret;
    EXPECT_EQ(p.status.Err.Text().find(pcSecret), std::string::npos) << pcSecret;
  }
}

// uPastQuote is the index where the search begins, normally just after the opening quote, and the
// result is the index of the closing quote or -1. Two quotes in a row are one literal quote: in
// "a""b" the pair at 2 and 3 is passed over and the quote at 5 is found.
TEST(FindCloseQuote, PairsAndEnds) {
  struct quoteCase {
    const char* pcInput;
    std::size_t uPastQuote;
    long nExpected;
  };
  const quoteCase aCases[] = {
      {R"("abc")", 1, 4},
      {R"("a""b")", 1, 5},
      {R"("a""")", 1, 4},   // a pair, then the closing quote at the end
      {R"("abc"")", 1, -1},  // ends with a pair: no closing quote
      {R"("abc)", 1, -1},
      {R"(")", 1, -1},
      {R"("")", 1, 1},
      {R"(x")", 0, 1},
      {R"("abc")", 9, -1},  // never looks before the start, nor past the end
      {R"(a"b)", 2, -1},
  };
  for (const quoteCase& c : aCases) {
    EXPECT_EQ(findCloseQuote(c.pcInput, c.uPastQuote), c.nExpected) << c.pcInput << " " << c.uPastQuote;
  }
}

}  // namespace
}  // namespace kelvgss
