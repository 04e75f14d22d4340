/*
 * Checks that an error carries its kinds apart from its text, so that they survive wrapping and
 * can be tested whatever the message says.
 */
#include "platform/Error.h"

#include <gtest/gtest.h>

using platform::Error;
using platform::ErrorKind;

TEST(Error, NoErrorPrintsNil) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(err.String(), "<nil>");
  EXPECT_FALSE(err.Is(ErrorKind::BadConnection));
}

TEST(Error, IdentitiesSurviveWrappingButNotPlainText) {
  Error wrapped = Error::Wrap("read failed: EOF", platform::ErrEndOfData());
  EXPECT_TRUE(wrapped.Is(ErrorKind::EndOfData));
  EXPECT_FALSE(wrapped.Is(ErrorKind::BadConnection));
  // The text is the same but the kind is gone, so callers have to test with Is and not compare
  // messages.
  Error plain = Error::New(wrapped.Text());
  EXPECT_FALSE(plain.Is(ErrorKind::EndOfData));
  // One error may carry several kinds, and Is matches either of these.
  Error both = Error::WithKinds("x", {ErrorKind::EndOfData, ErrorKind::BadConnection});
  EXPECT_TRUE(both.Is(ErrorKind::BadConnection));
  EXPECT_TRUE(both.Is(ErrorKind::EndOfData));
}

TEST(Error, SentinelTexts) {
  EXPECT_EQ(platform::ErrCanceled().Text(), "context canceled");
  EXPECT_EQ(platform::ErrDeadlineExceeded().Text(), "context deadline exceeded");
  EXPECT_TRUE(platform::ErrBadConnection().Is(ErrorKind::BadConnection));
  EXPECT_TRUE(platform::ErrConnectionClosed().Is(ErrorKind::ConnectionClosed));
  EXPECT_EQ(Error::WithCode("x", 42).Code(), 42);
}
