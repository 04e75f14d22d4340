#include "transport/ProxySupport.h"

#include "base/Log.h"

#include <gtest/gtest.h>

using namespace kelvorinsql;

TEST(ProxyBypass, PatternConversionAndMatching) {
  EXPECT_EQ(convertProxyBypassHostsToRegex("localhost|127.*|[::1]"), "localhost|127\\..+|\\[::1\\]");

  struct Case {
    const char* sList;
    const char* sHost;
    bool bBypass;
  } aCases[] = {
      {"", "localhost", true},
      {"", "LOCALHOST", true},
      {"", "127.0.0.1", true},
      {"", "[::1]", true},
      {"", "10.0.127.1", false},
      {"", "localhost.example", false},
      {"", "127.", false},
      {"*.example.com|db1", "api.EXAMPLE.com", true},
      {"*.example.com|db1", "example.com", false},
      {"*.example.com|db1", "db12", false},
      {"(", "(", false},  // a list that does not compile never matches
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(isProxyBypassed(c.sList, c.sHost), c.bBypass) << c.sList << " / " << c.sHost;
  }
}

TEST(ProxyTunnel, ConnectRequestAndItsMaskedForm) {
  EXPECT_EQ(makeProxyConnectRequest("db.example.com", 443, ""), "CONNECT db.example.com:443 HTTP/1.0\r\n\r\n");
  std::string sReq = makeProxyConnectRequest("[fe80::1]", 8443, "Aladdin:open sesame");
  EXPECT_EQ(sReq,
            "CONNECT [fe80::1]:8443 HTTP/1.0\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  EXPECT_EQ(maskProxyConnectRequest(sReq),
            "CONNECT [fe80::1]:8443 HTTP/1.0\r\nProxy-Authorization: Basic " + std::string(SECRET_MASK) +
                "\r\n\r\n");
}

TEST(ProxyTunnel, StatusLinesThatOpenTheTunnel) {
  struct Case {
    const char* sLine;
    bool bOpen;
  } aCases[] = {
      {"HTTP/1.1 200 Connection established", true},
      {"HTTP/1.0 200", true},
      {"HTTP/1.0 204 No Content", true},
      {"HTTP/1.1 407 Proxy Authentication Required", false},
      {"HTTP/1.1 2000 Odd", false},
      {"garbage", false},
      {"", false},
  };
  for (const Case& c : aCases) EXPECT_EQ(isProxyTunnelEstablished(c.sLine), c.bOpen) << c.sLine;
  // A reason of any length is matched without recursion.
  EXPECT_TRUE(isProxyTunnelEstablished("HTTP/1.1 200 " + std::string(1 << 20, 'r')));
  EXPECT_FALSE(isProxyTunnelEstablished("HTTP/1.1 200 " + std::string(1 << 20, 'r') + "\n"));
}
