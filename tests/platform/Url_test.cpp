/*
 * Pins down how ParseUrl splits a URL and what it refuses: user, password, path and fragment come
 * back percent-decoded, while the scheme and the raw query keep their written form.
 */
#include "platform/Url.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(UrlTest, PartsOfAUrl) {
  auto url = ParseUrl("HTTP://us%20er:p%40ss@[fe80::1]:3128/a%2Fb?x=1&y#frag%21");
  ASSERT_TRUE(url.ok()) << url.err().Text();
  EXPECT_EQ(url->sScheme, "HTTP");
  EXPECT_TRUE(url->bHasUser);
  EXPECT_EQ(url->sUser, "us er");
  EXPECT_TRUE(url->bHasPassword);
  EXPECT_EQ(url->sPassword, "p@ss");
  EXPECT_EQ(url->UserInfoMasked("***"), "us er:***");
  EXPECT_EQ(url->sHost, "[fe80::1]:3128");
  EXPECT_EQ(url->Hostname(), "fe80::1");
  EXPECT_EQ(url->Port(), "3128");
  EXPECT_EQ(url->sPath, "/a/b");
  EXPECT_EQ(url->sRawQuery, "x=1&y");
  EXPECT_EQ(url->sFragment, "frag!");

  // Dots are legal in a scheme, so host:port without "//" parses as a scheme and an opaque part,
  // and Port() stays empty.
  auto opaque = ParseUrl("proxy.example:3128");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->sScheme, "proxy.example");
  EXPECT_EQ(opaque->sOpaque, "3128");
  EXPECT_EQ(opaque->Port(), "");

  auto bare = ParseUrl("host/path");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->sScheme, "");
  EXPECT_EQ(bare->sPath, "host/path");

  auto noPort = ParseUrl("http://[::1]");
  ASSERT_TRUE(noPort.ok());
  EXPECT_EQ(noPort->Port(), "");
  EXPECT_EQ(noPort->Hostname(), "::1");
}

TEST(UrlTest, RefusesMalformedText) {
  // For example, "1a:b" has a scheme that starts with a digit, and "h%4" an escape that is one
  // digit short.
  for (const char* s : {"http://p:1\n", ":3128", "http://h%4/", "http://h:80x", "http://[::1",
                        "http://a b:1", "http://u{ser@h:1", "1a:b", "http://h/%zz"}) {
    EXPECT_FALSE(ParseUrl(s).ok()) << s;
  }
}

}  // namespace
}  // namespace platform
