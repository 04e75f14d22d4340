/*
 * Checks how errors and warnings are worded, how a cause's text and identities carry over into a
 * new error, and how an error code is read back out of finished text. A fixed source supplies the
 * session number that the expected texts contain, and small helpers split a text into its first
 * line and its frame lines or build database error parcels byte by byte. Functions in two further
 * namespaces give the frame tests a known call chain. The version text is shared by the whole
 * process, so the test that replaces it puts the old value back at its end.
 */
#include "base/ErrorUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/Log.h"

namespace alpha {
// Innermost link of the chain f, g, h. The stack is read here, while the frames of all three
// functions are still active.
std::string h() {
  KV_FRAME();
  return kelvorinsql::simpleNemStack(" ");
}
}  // namespace alpha
namespace beta {
std::string g() {
  KV_FRAME();
  return alpha::h();
}
}  // namespace beta
namespace alpha {
std::string f() {
  KV_FRAME();
  return beta::g();
}
// Takes the frame lines at the deepest level, before any level returns, and hands them out through
// sOut. With nLevels = 2 there is one nested call, so two frames of this function are active at
// that moment.
void recurse(int nLevels, std::string& sOut) {
  KV_FRAME();
  if (nLevels > 1) {
    recurse(nLevels - 1, sOut);
  } else {
    sOut = kelvorinsql::frameLines();
  }
}
}  // namespace alpha

namespace kelvorinsql {
namespace {

using platform::ErrorKind;

// The least an error source needs. Session number 4711 is fixed because the expected texts spell
// it out as "[Session 4711]".
class TestSource final : public ErrorSource {
 public:
  explicit TestSource(std::uint64_t uLog = 0) : m_uLog(uLog) {}
  std::uint64_t logMask() const override { return m_uLog; }
  std::uint64_t sessionNumber() const override { return 4711; }
  std::string String() const override { return "kelvorinConnection#7"; }

 private:
  std::uint64_t m_uLog;
};

// Without a newline find gives npos and substr returns the whole text, so this also works on texts
// that have no frame lines.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The text after the first line up to an optional "\nCaused by ", which must be frame lines only.
void expectFrameLines(const std::string& sText) {
  // A text without a newline fails here, so at least one frame line is required. The ASSERT macros
  // return from this helper only; the calling test goes on.
  std::size_t nStart = sText.find('\n');
  ASSERT_NE(nStart, std::string::npos) << sText;
  std::string sFrames = sText.substr(nStart);
  // Without a cause find gives npos and everything up to the end is kept.
  sFrames = sFrames.substr(0, sFrames.find("\nCaused by "));
  std::size_t nPos = 0;
  while (nPos < sFrames.size()) {
    ASSERT_EQ(sFrames.compare(nPos, 5, "\n at "), 0) << sFrames;
    std::size_t nNext = sFrames.find('\n', nPos + 1);
    // The 5 skips "\n at ". On the last line nNext is npos, so the count comes out far too large
    // and substr cuts it at the end of the string.
    std::string sLine = sFrames.substr(nPos + 5, nNext - nPos - 5);
    // "function file:line"
    std::size_t nBlank = sLine.rfind(' ');
    ASSERT_NE(nBlank, std::string::npos) << sLine;
    std::string sPos = sLine.substr(nBlank + 1);
    ASSERT_NE(sPos.find(".cpp:"), std::string::npos) << sLine;
    // Moves to the newline that begins the next frame line, which the prefix check at the top of
    // the loop expects to find there.
    nPos = nNext == std::string::npos ? sFrames.size() : nNext;
  }
}

std::string versionText() { return versionNumber(); }

TEST(ErrorUtil, TextLayouts) {
  TestSource src;
  const std::string sV = "[Version " + versionText() + "] [Session 4711] ";
  struct Case {
    std::string sText;
    std::string sFirst;
  };
  // Each case pairs a full text with its expected first line. Code 0 leaves out the "[Error n]"
  // part altogether, and an empty security message is replaced by a fixed text. Both security
  // codes are written in hexadecimal.
  const Case aCases[] = {
      {src.makeDriverError(Error(), 512, "Something failed").Text(),
       sV + "[Kelvorin SQL Driver] [Error 512] Something failed"},
      {src.makeDriverError(Error(), 0, "No code here").Text(),
       sV + "[Kelvorin SQL Driver] No code here"},
      {src.makeDriverWarning(561, "Be careful"),
       sV + "[Kelvorin SQL Driver] [Warning 561] Be careful"},
      {src.formatDatabaseError(Error(), 3807, "Object 'x' does not exist.").Text(),
       sV + "[Kelvorin Database] [Error 3807] Object 'x' does not exist."},
      {src.makeChainedSecurityError(0xD0000, 0x1234ABCD, "", Error()).Text(),
       sV + "[Kelvorin Security] [Error 0xD0000/0x1234ABCD] UNKNOWN MINORSTATUS CODE"},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(firstLine(c.sText), c.sFirst);
    expectFrameLines(c.sText);
    // Every case was built without a cause, so an empty Error must leave no trace in the text.
    EXPECT_EQ(c.sText.find("Caused by"), std::string::npos) << c.sText;
  }
  // A database warning has no version, session or frame lines.
  EXPECT_EQ(src.formatDatabaseWarning(3747, "No data found."),
            "[Kelvorin Database] [Warning 3747] No data found.");
}

TEST(ErrorUtil, FramesStartAtTheBuilderAndNameTheCallerLine) {
  TestSource src;
  // The call must stay on the line directly below this one, or the expected line number no longer
  // matches.
  int nLine = __LINE__ + 1;
  Error err = src.makeDriverError(Error(), 512, "x");
  const std::string& s = err.Text();
  std::size_t nFormat = s.find("\n at kelvorinsql::formatStackTrace ErrorUtil.cpp:");
  std::size_t nError = s.find("\n at kelvorinsql::formatError ErrorUtil.cpp:");
  std::size_t nBuilder = s.find("\n at kelvorinsql::ErrorSource::makeDriverError ErrorUtil.cpp:");
  std::size_t nCaller = s.find(" ErrorUtil_test.cpp:" + std::to_string(nLine));
  // The first newline of the text has to be the one that starts the formatStackTrace frame, which
  // makes that function the innermost frame. The comparisons below then require formatError, the
  // builder and the caller in this order.
  EXPECT_EQ(nFormat, s.find('\n')) << s;
  EXPECT_LT(nFormat, nError);
  EXPECT_LT(nError, nBuilder);
  EXPECT_LT(nBuilder, nCaller) << s;
  // The caller's frame also has to be the last thing in the text: no outer frame and no cause may
  // follow it.
  EXPECT_TRUE(
      s.ends_with("_FramesStartAtTheBuilderAndNameTheCallerLine_Test::TestBody "
                  "ErrorUtil_test.cpp:" +
                  std::to_string(nLine)))
      << s;
}

TEST(ErrorUtil, CausesAndIdentities) {
  TestSource src;
  // A cause follows after "Caused by "; a cause with an empty text adds nothing.
  Error err = src.makeDriverError(Error::New("socket reset"), 503, "Lost");
  // The cause survives only as text at the end. Cause() on the new error is empty, so code that
  // needs the cause's nature must use the identities instead.
  EXPECT_TRUE(err.Text().ends_with("\nCaused by socket reset")) << err.Text();
  EXPECT_EQ(err.Cause().Text(), "") << "new errors keep no reference to their cause";
  Error errEmpty = src.makeDriverError(Error::New(""), 503, "Lost");
  EXPECT_EQ(errEmpty.Text().find("Caused by"), std::string::npos);

  // End of data survives formatError; a bad-connection wrap adds its identity after it.
  Error errEOD = formatError(platform::ErrEndOfData(), "reading");
  EXPECT_TRUE(errEOD.Is(ErrorKind::EndOfData));
  EXPECT_FALSE(errEOD.Is(ErrorKind::BadConnection));
  EXPECT_TRUE(errEOD.Text().ends_with("\nCaused by EOF"));
  // errEOD already carries EndOfData, so the wrap must give both kinds, the inherited one first.
  // The order matters because the vectors are compared element by element.
  Error errBoth = src.makeBadConnectionError(errEOD, 503, "gone");
  ASSERT_EQ(errBoth.Kinds(),
            (std::vector<ErrorKind>{ErrorKind::EndOfData, ErrorKind::BadConnection}));
  EXPECT_EQ(
      firstLine(errBoth.Text()),
      "[Version " + versionText() + "] [Session 4711] [Kelvorin SQL Driver] [Error 503] gone");
  // A platform error that wraps an identity is that identity too.
  Error errWrapped =
      src.makeDriverError(Error::Wrap("read: EOF", platform::ErrEndOfData()), 0, "x");
  EXPECT_TRUE(errWrapped.Is(ErrorKind::EndOfData));
  // A plain driver error is no special identity.
  EXPECT_TRUE(src.makeDriverError(Error::New("plain"), 1, "x").Kinds().empty());
  // makeBadConnectionError is always the identity, even without a cause.
  EXPECT_TRUE(src.makeBadConnectionError(Error(), 503, "x").Is(ErrorKind::BadConnection));
}

TEST(ErrorUtil, ConcatAndEnumerate) {
  Error errA = Error::New("first");
  Error errB = Error::WithKinds("second", {ErrorKind::BadConnection});
  // With one side empty the result is the other error itself, not a copy with new text, which is
  // why SameAs is used and not a text comparison. No "Followed by" is added.
  EXPECT_TRUE(concatErrors(errA, FOLLOWED_BY, Error()).SameAs(errA));
  EXPECT_TRUE(concatErrors(Error(), FOLLOWED_BY, errB).SameAs(errB));
  EXPECT_FALSE(concatErrors(Error(), FOLLOWED_BY, Error()));
  Error err = concatErrors(errA, FOLLOWED_BY, errB);
  EXPECT_EQ(err.Text(), "first\nFollowed by second");
  // The identity comes from the second error alone, so joining must collect the kinds of both
  // sides.
  EXPECT_TRUE(err.Is(ErrorKind::BadConnection));
  EXPECT_EQ(concatErrors(errA, CAUSED_BY, errB).Text(), "first\nCaused by second");

  // A single error is not numbered; the "Error 1 of 2: " prefixes start with two.
  EXPECT_EQ(enumerateErrors({errA}).Text(), "first");
  Error errList = enumerateErrors({errA, errB});
  EXPECT_EQ(errList.Text(), "Error 1 of 2: first\nError 2 of 2: second");
  EXPECT_TRUE(errList.Is(ErrorKind::BadConnection));
}

TEST(ErrorUtil, PreserveSpecialError) {
  Error errPlain = Error::New("new");
  EXPECT_FALSE(preserveSpecialError({}));
  // When no error in the list has an identity, the first one is returned unchanged.
  EXPECT_TRUE(preserveSpecialError({errPlain, Error::New("x")}).SameAs(errPlain));
  EXPECT_TRUE(preserveSpecialError({errPlain, Error()}).SameAs(errPlain));
  // Held identities first (in table order), then the needed ones in the order found.
  Error errEOD = Error::WithKinds("e", {ErrorKind::EndOfData});
  Error errHeld = Error::WithKinds("held", {ErrorKind::EndOfData});
  // The first error supplies the text "held" and its own EndOfData. BadConnection is added from
  // the second, and the third brings nothing new, so EndOfData appears once.
  Error err = preserveSpecialError({errHeld, platform::ErrBadConnection(), errEOD});
  EXPECT_EQ(err.Text(), "held");
  EXPECT_EQ(err.Kinds(), (std::vector<ErrorKind>{ErrorKind::EndOfData, ErrorKind::BadConnection}));
  // errPlain holds no identity, so both kinds are added in list order: EndOfData from errEOD, then
  // BadConnection.
  Error err2 = preserveSpecialError({errPlain, errEOD, platform::ErrBadConnection()});
  EXPECT_EQ(err2.Kinds(), (std::vector<ErrorKind>{ErrorKind::EndOfData, ErrorKind::BadConnection}));
}

TEST(ErrorUtil, GetErrorCode) {
  TestSource src;
  struct Case {
    Error err;
    std::int64_t nCode;
  };
  Error errDb = src.formatDatabaseError(Error(), 3807, "missing");
  // The code is the first "[Error n]" in the text with a decimal number that fits. "[Error x]" is
  // passed over in favour of the 7 behind it, a warning's number does not count, and a number of
  // twenty nines gives 0. A hexadecimal security code does not count either, but the search goes
  // on into the cause's text, which is how 3807 is found behind it.
  const Case aCases[] = {
      {src.makeDriverError(Error(), 530, "x"), 530},
      {src.makeDriverError(Error(), 0, "x"), 0},
      {src.makeDriverError(errDb, 0, "no code of its own"), 3807},
      {src.makeChainedSecurityError(0x10000, 5, "", Error()), 0},
      {src.makeChainedSecurityError(0x10000, 5, "", errDb), 3807},
      {Error::New(src.makeDriverWarning(561, "w")), 0},
      {Error::New("[Error 99999999999999999999] too big"), 0},
      {Error::New("a [Error 12] b [Error 34]"), 12},
      {Error::New("[Error x] [Error 7]"), 7},
      {Error(), 0},
  };
  for (const Case& c : aCases) EXPECT_EQ(src.getErrorCode(c.err), c.nCode) << c.err.String();
}

TEST(ErrorUtil, InterruptErrors) {
  TestSource src;
  const std::string sV = "[Version " + versionText() + "] [Session 4711] [Kelvorin SQL Driver] ";
  // The flag tells whether an abort was sent. It changes the wording for a timeout only; the
  // cancel text below is complete without it, although true is passed there too.
  Error errTimeout = src.makeInterruptError(platform::ErrDeadlineExceeded(), false);
  EXPECT_EQ(firstLine(errTimeout.Text()),
            sV + "[Error 531] The context timeout expired while the SQL request was being "
                 "executed.");
  EXPECT_TRUE(errTimeout.Text().ends_with("\nCaused by context deadline exceeded"));
  Error errAbort = src.makeInterruptError(platform::ErrDeadlineExceeded(), true);
  EXPECT_EQ(firstLine(errAbort.Text()),
            sV + "[Error 531] The context timeout expired while the SQL request was being "
                 "executed, so an Abort Request was sent to the Kelvorin Database.");
  Error errCancel = src.makeInterruptError(platform::ErrCanceled(), true);
  EXPECT_EQ(firstLine(errCancel.Text()),
            sV + "[Error 530] The context associated with this SQL request has been canceled by "
                 "another thread.");
  EXPECT_TRUE(errCancel.Text().ends_with("\nCaused by context canceled"));
  EXPECT_EQ(src.getErrorCode(errCancel), 530);
  // Neither an empty error nor one that is not a timeout or a cancel produces an interrupt error,
  // so the result is empty.
  EXPECT_FALSE(src.makeInterruptError(Error(), true));
  EXPECT_FALSE(src.makeInterruptError(Error::New("other"), true));
}

// Builds a database error parcel with a short or a long header. nExtraLength raises the declared
// length without adding bytes, to make a parcel that claims more than it holds.
std::vector<std::uint8_t> parcel(bool bLong, std::uint16_t uFlavor, std::uint16_t uCode,
                                 std::string_view sMessage, std::size_t nExtraLength = 0) {
  // The body has four leading bytes, then the code and the message length as big-endian u16
  // values, then the message. Code 3807 is written as 0x0E 0xDF.
  std::vector<std::uint8_t> abyBody = {0,
                                       0,
                                       0,
                                       1,
                                       static_cast<std::uint8_t>(uCode >> 8),
                                       static_cast<std::uint8_t>(uCode),
                                       static_cast<std::uint8_t>(sMessage.size() >> 8),
                                       static_cast<std::uint8_t>(sMessage.size())};
  abyBody.insert(abyBody.end(), sMessage.begin(), sMessage.end());
  std::vector<std::uint8_t> aby;
  // The length in the header counts the header itself: the one-letter message "m" gives a body of
  // 9 bytes, so a short parcel declares 13 and a long one 17.
  std::size_t nLength = abyBody.size() + (bLong ? 8 : 4) + nExtraLength;
  if (bLong) {
    // The top bit of the flavor marks the long header, in which two zero bytes and a u32 length
    // follow the flavor. The short header has a u16 length directly after it.
    aby = {static_cast<std::uint8_t>((uFlavor >> 8) | 0x80),
           static_cast<std::uint8_t>(uFlavor),
           0,
           0,
           static_cast<std::uint8_t>(nLength >> 24),
           static_cast<std::uint8_t>(nLength >> 16),
           static_cast<std::uint8_t>(nLength >> 8),
           static_cast<std::uint8_t>(nLength)};
  } else {
    aby = {static_cast<std::uint8_t>(uFlavor >> 8), static_cast<std::uint8_t>(uFlavor),
           static_cast<std::uint8_t>(nLength >> 8), static_cast<std::uint8_t>(nLength)};
  }
  aby.insert(aby.end(), abyBody.begin(), abyBody.end());
  return aby;
}

TEST(ErrorUtil, DatabaseErrorFromParcel) {
  TestSource src;
  const std::string sV = "[Version " + versionText() + "] [Session 4711] ";
  Error errShort = src.makeDatabaseError(parcel(false, 9, 3807, "Object 'T1' does not exist."));
  EXPECT_EQ(firstLine(errShort.Text()),
            sV + "[Kelvorin Database] [Error 3807] Object 'T1' does not exist.");
  Error errLong = src.makeChainedDatabaseError(Error::New("cause"), parcel(true, 49, 2631, "busy"));
  EXPECT_EQ(firstLine(errLong.Text()), sV + "[Kelvorin Database] [Error 2631] busy");
  EXPECT_TRUE(errLong.Text().ends_with("\nCaused by cause"));
  EXPECT_EQ(src.getErrorCode(errLong), 2631);
  // Bytes after the parcel's own length are not part of it.
  auto abyTrailing = parcel(false, 9, 1, "m");
  // The declared length stays at 13 while the vector now has 14 bytes, so the message must still
  // be "m" and not "mX".
  abyTrailing.push_back('X');
  EXPECT_EQ(firstLine(src.makeDatabaseError(abyTrailing).Text()),
            sV + "[Kelvorin Database] [Error 1] m");

  // Malformed parcels become driver errors with code 0 instead of reading past the bytes.
  auto abyPastEnd = parcel(false, 9, 1, "message");
  // Index 11 is the low byte of the message length: 4 header bytes, 4 leading body bytes and 2
  // code bytes come before the length at 10 and 11. The message really has 7 bytes.
  abyPastEnd[11] = 40;  // message length beyond the body
  // The cases go from no bytes at all, through headers cut short, to lengths that disagree with
  // the bytes present. The fourth declares 18 bytes but holds 13.
  const std::vector<std::uint8_t> aabyBad[] = {
      {},
      {0, 9, 0},
      {0x80, 9, 0, 0, 0},
      parcel(false, 9, 1, "m", 5),
      abyPastEnd,
      {0, 9, 0, 8, 0, 0, 0, 0},  // body of 4 bytes
      {0, 9, 0, 2, 0, 0, 0, 0},  // length shorter than the header
  };
  for (const auto& aby : aabyBad) {
    Error err = src.makeDatabaseError(aby);
    EXPECT_TRUE(firstLine(err.Text())
                    .starts_with(sV + "[Kelvorin SQL Driver] Malformed database error parcel: "))
        << err.String();
    // The malformed text has no "[Error n]" part, so reading the code back gives 0.
    EXPECT_EQ(src.getErrorCode(err), 0);
  }
}

TEST(ErrorUtil, RecoverText) {
  // The prefix and the recovered text are joined by ": ", and the frame lines follow as they do
  // for an error.
  std::string s = formatRecover("Cannot open database connection", "index 9 out of range");
  EXPECT_EQ(firstLine(s), "Cannot open database connection: index 9 out of range");
  expectFrameLines(s);
}

TEST(ErrorUtil, VersionReplacementIsSharedAndSafe) {
  const std::string sOld = versionNumber();
  EXPECT_EQ(sOld, "20.0.50");
  // Errors built from now on must show the new text, so it may not be cached in the source or at
  // first use.
  setVersionNumber("20.0.50;binding 1.2");
  TestSource src;
  EXPECT_EQ(firstLine(src.makeDriverError(Error(), 0, "m").Text()),
            "[Version 20.0.50;binding 1.2] [Session 4711] [Kelvorin SQL Driver] m");
  // Readers and a writer at once: every read sees one whole value.
  std::atomic<bool> bStop{false};
  // Alternates between a very short value and one of 300 characters, so a read that mixed two
  // values would match none of the accepted strings.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) setVersionNumber(i % 2 ? std::string(300, 'a') : "b");
    bStop = true;
  });
  while (!bStop) {
    std::string s = versionNumber();
    ASSERT_TRUE(s == std::string(300, 'a') || s == "b" || s == "20.0.50;binding 1.2") << s;
  }
  writer.join();
  // The writer's last pass has i = 1999 and leaves the 300 letters in place. Without this line
  // later tests in the same process would run with them.
  setVersionNumber(sOld);
}

TEST(ErrorUtil, FrameStackKeepsTheInnermost64Levels) {
  std::string sDeep;
  alpha::recurse(100, sDeep);
  std::size_t nLines = 0;
  // Each frame line begins with a newline, so counting newlines counts frames: 100 levels were
  // entered and 64 are reported.
  for (char c : sDeep) nLines += c == '\n';
  EXPECT_EQ(nLines, 64u);
  // Position 0 shows that the lines start with the innermost frame, so the levels given up are the
  // outer ones.
  EXPECT_EQ(sDeep.find("\n at alpha::recurse ErrorUtil_test.cpp:"), 0u) << sDeep.substr(0, 200);
  EXPECT_EQ(sDeep.find("TestBody"), std::string::npos);
  // After a deep call has unwound, the outer frames are intact again.
  KV_FRAME();
  std::string sShallow;
  // Two levels fit easily, so the test's own frame has to appear behind them.
  alpha::recurse(2, sShallow);
  EXPECT_NE(sShallow.find("FrameStackKeepsTheInnermost64Levels_Test::TestBody"), std::string::npos)
      << sShallow;
  // With the recursion finished, the test body is the innermost frame and its line must come
  // first.
  EXPECT_EQ(frameLines().find("\n at "
                              "kelvorinsql::{anonymous}::ErrorUtil_"
                              "FrameStackKeepsTheInnermost64Levels_Test::TestBody "),
            0u)
      << frameLines();
}

// The result lists the outermost component first, but a repeated one keeps its innermost place.
// Going outwards gives alpha, beta, alpha again (skipped) and kelvorinsql, which reversed is
// "kelvorinsql beta alpha"; dropping repeats from the outer end would give "kelvorinsql alpha
// beta".
TEST(ErrorUtil, SimpleNemStackNamesEachComponentOnce) {
  KV_FRAME();
  // Innermost first the frames are alpha, beta, alpha, kelvorinsql.
  EXPECT_EQ(alpha::f(), "kelvorinsql beta alpha");
}

}  // namespace
}  // namespace kelvorinsql
