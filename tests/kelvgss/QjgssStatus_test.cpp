/*
 * Pins down how status codes turn into text and into errors. The first two tests cover the
 * formatter and the tables of major and minor codes behind it. The other two cover qjgssError(),
 * which attaches the calling frame and a cause, and qjgssFailure(), which builds on the same text
 * to return a filled status and log part of it. Texts are compared exactly, so any change of
 * wording or spacing has to be made here as well.
 */
#include "kelvgss/QjgssStatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kelvgss/RecordingLogger.h"

namespace kelvgss {
namespace {

// One pair of codes and the complete line expected for it.
struct StatusCase {
  std::uint32_t uMajor;
  std::uint32_t uMinor;
  const char* pcText;
};

// The major code is read in three parts: calling error in the top byte, routine error in the next,
// supplementary bits in the low 16. So 0x10D0000 gives calling error 1 and routine error 13,
// [Inaccessible read][Failure]. A zero routine part prints [Successful], even beside a calling
// error. 1215 is 0x4BF, bits 0 to 5, 7 and 10, and each set bit adds its own bracket, named or
// UNUSED.
TEST(QjgssStatusText, FormatsMajorAndMinorExactly) {
  const StatusCase aCases[] = {
      {0xD0000, 0xE100010B,
       "majorStatus=851968 (0xD0000) [Failure] minorStatus=3774873867 (0xE100010B) ERROR: "
       "Invalid or null security context."},
      {1, 0x230001A4,
       "majorStatus=1 (0x1) [Successful][Continue needed] minorStatus=587202980 (0x230001A4) "
       "SUCCESS: Continue needed. Application needs to call this API again with a new input "
       "token."},
      // An own major code decodes like any GSS-API major; 1201 has no minor text.
      {1215, 1201,
       "majorStatus=1215 (0x4BF) [Successful][Continue needed][Duplicate token][Old token]"
       "[Unsequenced token][Gap token][UNUSED SUPPLEMENTAL BIT 5][UNUSED SUPPLEMENTAL BIT 7]"
       "[UNUSED SUPPLEMENTAL BIT 10] minorStatus=1201 (0x4B1) ERROR: UNKNOWN MINORSTATUS CODE"},
      {0x140000, 0,
       "majorStatus=1310720 (0x140000) [UNKNOWN MAJORSTATUS ERROR] minorStatus=0 (0x0) SUCCESS: "
       "Successful"},
      {0x10D0000, 0x96C73A01,
       "majorStatus=17629184 (0x10D0000) [Inaccessible read][Failure] minorStatus=2529638913 "
       "(0x96C73A01) ERROR: Client's entry in database has expired"},
      {0x4000000, 0xA100012B,
       "majorStatus=67108864 (0x4000000) [UNKNOWN CALLING ERROR][Successful] "
       "minorStatus=2701132075 (0xA100012B) WARNING: This mechanism has failed to initialize "
       "properly and will be disabled."},
      {0, 0x6100012C,
       "majorStatus=0 (0x0) [Successful] minorStatus=1627390252 (0x6100012C) ERROR: Security "
       "layer error 0x12C."},
      {0x30000, 0x240000C8,
       "majorStatus=196608 (0x30000) [Bad name type] minorStatus=603979976 (0x240000C8) SUCCESS: "
       "This algorithm function call was successful."},
      {0x8000, 0xFFFFFFFF,
       "majorStatus=32768 (0x8000) [Successful][UNUSED SUPPLEMENTAL BIT 15] "
       "minorStatus=4294967295 (0xFFFFFFFF) ERROR: UNKNOWN MINORSTATUS CODE"},
  };
  // The severity word cannot be told from the top two bits of the minor code alone: 0xA100012B is
  // a WARNING and 0x96C73A01 an ERROR, though both start with binary 10.
  for (const StatusCase& c : aCases) {
    EXPECT_EQ(formatQjgssStatusErrOnly({c.uMajor, c.uMinor, {}}), c.pcText)
        << std::hex << c.uMajor << "/" << c.uMinor;
  }
}

TEST(QjgssStatusText, MinorTableHoldsEveryGroupEdge) {
  // The exact sizes catch an entry dropped or added by accident; a deliberate change to a table
  // must update them.
  EXPECT_EQ(minorStatusCodes().size(), 959u);
  EXPECT_EQ(majorStatusCodes().size(), 39u);
  EXPECT_EQ(minorStatusText(QJGSS_ERR_INVALID_CONTEXT), "Invalid or null security context.");
  EXPECT_EQ(minorStatusText(QJ2_ERR_TRAILERERROR), "QJ2 Trailer Generation Failed.");
  EXPECT_EQ(minorStatusText(KVOR_INVALID_ARGUMENT), "An argument was not valid.");
  // The lookup returns an empty text for an unknown code. The words UNKNOWN MINORSTATUS CODE
  // appear only in the formatted line.
  EXPECT_EQ(minorStatusText(1201), "");
  EXPECT_EQ(minorStatusText(11), "");
  // The lowest and highest code of each group of codes that arrive only from outside.
  for (std::uint32_t u : {0x210000CEu, 0xE1000134u, 0x6100012Cu, 0xE300010Fu, 0xE3000115u,
                          0x24000129u, 0xE40001A4u, 0x230001A8u, 0xE30001B6u, 0xA3000229u,
                          0xE3000234u, 0x23000258u, 0xE3000290u, 0x230002BEu, 0xE3000301u,
                          0xA3000403u, 0xE300042Du, 0xA3000460u, 0xE300047Du, 0x96C73A01u,
                          0x96C73AFAu}) {
    EXPECT_FALSE(minorStatusText(u).empty()) << std::hex << u;
  }
}

TEST(QjgssError, CarriesTheCallingFrameAndTheWholeCause) {
  platform::Error errInner = qjgssError({}, "inner");
  // The frame named is this test body, not a helper inside qjgssError(). With an empty cause the
  // text stops after the line number, with no "Caused by" part.
  EXPECT_THAT(errInner.Text(),
              testing::MatchesRegex("inner\n at .*::TestBody QjgssStatus_test\\.cpp:[0-9]+"));

  platform::Error errOuter = qjgssError(errInner, "outer");
  std::string sOuter = errOuter.Text();
  ASSERT_TRUE(sOuter.starts_with("outer\n at "));
  // The inner error is appended whole, including its own frame, so a chain of errors keeps every
  // place it passed through.
  EXPECT_TRUE(sOuter.ends_with("\nCaused by " + errInner.Text()));
}

TEST(QjgssError, FailureConventionLogsOnlyTheMajorPart) {
  test::RecordingLogger logger;
  QjgssStatus status = qjgssFailure(logger, GSS_S_FAILURE, QJGSS_ERR_INVALID_CONTEXT);
  EXPECT_EQ(status.Major, GSS_S_FAILURE);
  EXPECT_EQ(status.Minor, QJGSS_ERR_INVALID_CONTEXT);
  // The error text carries both major and minor parts, while the log line below has the major part
  // alone.
  EXPECT_TRUE(status.Err.Text().starts_with(formatQjgssStatusErrOnly(status) + "\n at "));
  EXPECT_THAT(logger.lines(), testing::ElementsAre("DEBUG majorStatus=851968 (0xD0000) [Failure]"));

  // With both switches off nothing is recorded, yet the returned status must still hold the full
  // error and its cause.
  test::RecordingLogger quiet(false, false);
  platform::Error errCause = platform::Error::New("below");
  status = qjgssFailure(quiet, GSS_S_BAD_MECH, QJGSS_ERR_BAD_MECH, errCause);
  EXPECT_TRUE(status.Err.Text().ends_with("\nCaused by below"));
  EXPECT_TRUE(quiet.lines().empty());
}

}  // namespace
}  // namespace kelvgss
