#include "transport/NetUtil.h"

#include "base/ErrorUtil.h"
#include "base/Log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/NetTestUtil.h"
#include "platform/Tls.h"

using namespace kelvorinsql;
using namespace std::chrono_literals;
using platform::Context;

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

platform::Url proxyUrl(const std::string& sHostPort) {
  platform::Url u;
  u.sScheme = "http";
  u.sHost = sHostPort;
  return u;
}

// A peer on the loopback address that accepts one connection, and for each scripted reply reads
// a request (header block and Content-Length body) and writes the reply; then it closes, keeps
// silent, or echoes.
class ScriptedPeer {
 public:
  enum class After { Close, Silent, Echo };
  ScriptedPeer(std::string sReply, After after) : ScriptedPeer(std::vector<std::string>{std::move(sReply)}, after) {}
  ScriptedPeer(std::vector<std::string> asReplies, After after) {
    m_pListener = std::move(platform::TcpListener::Listen(0).value());
    m_thread = std::thread([this, asReplies = std::move(asReplies), after] {
      auto c = m_pListener->Accept();
      if (!c.ok()) return;
      std::shared_ptr<platform::Socket> pSock = std::move(c.value());
      pSock->SetDeadline(platform::SocketClock::now() + 10s);
      std::shared_ptr<platform::Socket> pReader = pSock;
      for (const std::string& sReply : asReplies) {
        HttpHeaders hdr = readHttpHeaders(pReader);
        pReader = hdr.reader;
        m_sRequest.append(hdr.abyRaw.begin(), hdr.abyRaw.end());
        for (const std::string& sLine : hdr.asLines) {
          if (sLine.starts_with("Content-Length: ")) {
            std::vector<std::uint8_t> aby(std::stoul(sLine.substr(16)));
            socketRead(*hdr.reader, aby);
            m_sRequest.append(aby.begin(), aby.end());
          }
        }
        pSock->Write(bytes(sReply));
      }
      std::uint8_t b[256];
      if (after == After::Silent) {
        while (pReader->Read(b).ok()) {
        }  // until the client goes away
      } else if (after == After::Echo) {
        for (;;) {
          auto n = pReader->Read(b);
          if (!n.ok() || !pSock->Write(std::span<const std::uint8_t>(b, *n)).ok()) break;
        }
      }
      pSock->Close();
    });
  }
  ~ScriptedPeer() {
    m_pListener->SetAcceptDeadline(platform::SocketClock::now());
    if (m_thread.joinable()) m_thread.join();
  }
  std::string addr() const { return m_pListener->Addr(); }
  std::uint16_t port() const { return m_pListener->Port(); }
  // Everything the peer read, once it has finished.
  std::string request() {
    m_pListener->SetAcceptDeadline(platform::SocketClock::now());
    if (m_thread.joinable()) m_thread.join();
    return m_sRequest;
  }

 private:
  std::unique_ptr<platform::TcpListener> m_pListener;
  std::thread m_thread;
  std::string m_sRequest;
};

}  // namespace

TEST(SocketAddress, TextFormsAndDatabaseAddresses) {
  socketAddress a = parseSocketAddress("https", "::1", 443);
  EXPECT_TRUE(a.m_bLiteralIP);
  EXPECT_TRUE(a.m_bUseHTTPS);
  EXPECT_EQ(a.m_sOriginalHostName, "");
  EXPECT_EQ(a.m_sResolvedHostName, "");
  EXPECT_EQ(a.m_sAddressAndPort, "[::1]:443");
  EXPECT_EQ(a.String(), "https:[::1]:443");
  EXPECT_EQ(a.getHostString(), "::1");

  socketAddress p = parseSocketAddress("socket", "proxy1", 80);
  EXPECT_FALSE(p.m_bLiteralIP);
  EXPECT_FALSE(p.m_bUseHTTPS);
  EXPECT_EQ(p.m_sOriginalHostName, "proxy1");
  EXPECT_EQ(p.String(), "socket:proxy1/proxy1:80");
  EXPECT_FALSE(parseSocketAddress("HTTPS", "h", 1).m_bUseHTTPS);

  ConParams params;
  params.M_sHostName = "db.example.com";
  socketAddress d = makeDatabaseSocketAddress(params, "10.1.2.3", "10.1.2.3", 1025);
  EXPECT_EQ(d.String(), "socket:10.1.2.3:1025");
  EXPECT_TRUE(d.m_bLiteralIP);
  d = makeDatabaseSocketAddress(params, "dbcop1", "10.1.2.3", 443);
  EXPECT_EQ(d.m_sScheme, "https");
  EXPECT_EQ(d.m_sResolvedHostName, "dbcop1");
  EXPECT_EQ(d.m_sOriginalHostName, "db.example.com");
  EXPECT_EQ(d.String(), "https:dbcop1/10.1.2.3:443");
  EXPECT_EQ(d.getHostString(), "dbcop1");
}

TEST(NetHelpers, VersionNamesProtocolAndAddressParts) {
  EXPECT_EQ(TLSVersionName(0x0300), "SSLv3");
  EXPECT_EQ(TLSVersionName(0x0301), "TLSv1.0");
  EXPECT_EQ(TLSVersionName(0x0304), "TLSv1.3");
  EXPECT_EQ(TLSVersionName(0x7F1C), "0x7F1C");
  EXPECT_EQ(getTLSProtocol(nullptr), (std::pair<std::string, std::string>{"plain", ""}));

  EXPECT_EQ(hostFromAddr(std::nullopt), "none");
  EXPECT_EQ(portFromAddr(std::nullopt), "none");
  EXPECT_EQ(hostFromAddr("[::1]:8443"), "::1");
  EXPECT_EQ(portFromAddr("127.0.0.1:80"), "80");
  EXPECT_EQ(hostFromAddr("junk"), "");
  EXPECT_EQ(portFromAddr("junk"), "");
}

TEST(HttpHeaders, StatusLineParsing) {
  struct Case {
    const char* sLine;
    std::int64_t nCode;
    const char* sMessage;
    bool bMatched;
  } aCases[] = {
      {"HTTP/1.1 200 OK", 200, "OK", true},
      {"HTTP/1.0 407  Proxy Authentication Required  ", 407, "Proxy Authentication Required", true},
      {"HTTP/1.1 200 ", 200, "", true},
      {"HTTP/1.0 200", 0, "", false},
      {"HTTP/1.1 99999999999999999999 Big", 0, "Big", true},
      {"SSH-2.0-OpenSSH", 0, "", false},
  };
  for (const Case& c : aCases) {
    HttpStatus st = parseHttpHeader(c.sLine);
    EXPECT_EQ(st.nCode, c.nCode) << c.sLine;
    EXPECT_EQ(st.sMessage, c.sMessage) << c.sLine;
    EXPECT_EQ(st.bMatched, c.bMatched) << c.sLine;
  }
}

// A peer cannot make the reader hold more than a bounded line or block, however long it talks.
TEST(HttpHeaders, BoundsTheLineAndTheBlock) {
  const std::string sFiller = "X-Filler: " + std::string(4000, 'f') + "\r\n";
  std::string sManyLines;
  for (int i = 0; i < 20; ++i) sManyLines += sFiller;
  struct Case {
    std::string sSent;
    const char* pcError;  // null: read in full
  } aCases[] = {
      {"HTTP/1.1 200 " + std::string(1 << 20, 'x') + "\r\n\r\n", "HTTP header line longer than 8192 bytes"},
      {"HTTP/1.1 200 OK\r\n" + sManyLines + "\r\n", "HTTP headers longer than 65536 bytes"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(MAX_HTTP_HEADER_LINE - 5, 'y') + "\r\n\r\n", nullptr},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(MAX_HTTP_HEADER_LINE - 4, 'y') + "\r\n\r\n",
       "HTTP header line longer than 8192 bytes"},
  };
  for (const Case& c : aCases) {
    auto lis = std::move(platform::TcpListener::Listen(0).value());
    std::thread t([&] {
      auto s = lis->Accept();
      (void)s.value()->Write(bytes(c.sSent));  // fails once the reader has given up
      s.value()->Close();
    });
    std::shared_ptr<platform::Socket> pSock =
        std::move(platform::DialTcp(lis->Addr(), 1000, Context::Background()).value());
    HttpHeaders hdr = readHttpHeaders(pSock);
    pSock->Close();
    t.join();
    if (c.pcError == nullptr) {
      EXPECT_FALSE(hdr.err) << hdr.err.Text();
      EXPECT_EQ(hdr.abyRaw.size(), c.sSent.size());
    } else {
      EXPECT_EQ(hdr.err.Text(), c.pcError);
      EXPECT_LE(hdr.abyRaw.size(), MAX_HTTP_HEADER_BLOCK);
    }
  }
  // Status lines of any length parse in linear time, without recursion.
  const std::string sLong = "HTTP/1.1 200 " + std::string(1 << 20, 'r');
  HttpStatus st = parseHttpHeader(sLong);
  EXPECT_EQ(st.nCode, 200);
  EXPECT_EQ(st.sMessage.size(), std::size_t{1} << 20);
}

TEST(HttpHeaders, ReadsHeaderBlockAndKeepsTheRestInTheReader) {
  struct Case {
    std::string sSent;
    std::vector<std::string> asLines;
    std::size_t nRaw;  // raw bytes expected
    bool bError;
    std::string sRest;
  } aCases[] = {
      {"HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\n\r\nBODY", {"HTTP/1.1 101 Switching", "Upgrade: websocket"},
       46, false, "BODY"},
      // A bare line feed does not end the block; only CR LF does.
      {"A\n\nB\r\n\r\n", {"A", "", "B"}, 8, false, ""},
      // The stream ends first: the lines so far and the error; the last partial line is dropped.
      {"HTTP/1.1 200 OK\r\nPart", {"HTTP/1.1 200 OK"}, 17, true, ""},
      {"\r\n", {}, 2, false, ""},
  };
  for (const Case& c : aCases) {
    auto lis = std::move(platform::TcpListener::Listen(0).value());
    std::thread t([&] {
      auto s = lis->Accept();
      s.value()->Write(bytes(c.sSent));
      s.value()->Close();
    });
    std::shared_ptr<platform::Socket> pSock =
        std::move(platform::DialTcp(lis->Addr(), 1000, Context::Background()).value());
    HttpHeaders hdr = readHttpHeaders(pSock);
    t.join();
    EXPECT_EQ(hdr.asLines, c.asLines) << c.sSent;
    EXPECT_EQ(hdr.abyRaw.size(), c.nRaw) << c.sSent;
    EXPECT_EQ(static_cast<bool>(hdr.err), c.bError) << c.sSent;
    if (c.bError) {
      EXPECT_TRUE(hdr.err.Is(platform::ErrorKind::EndOfFile));
      continue;
    }
    std::vector<std::uint8_t> aby(c.sRest.size());
    auto n = socketRead(*hdr.reader, aby);
    EXPECT_EQ(std::string(aby.begin(), aby.end()), c.sRest);
    // A reader passed in again is read directly.
    EXPECT_EQ(readHttpHeaders(std::shared_ptr<platform::Socket>(hdr.reader)).reader, hdr.reader);
  }
}

TEST(SocketReadFull, ReturnsEarlierBytesWithTheError) {
  auto lis = std::move(platform::TcpListener::Listen(0).value());
  std::thread t([&] {
    auto s = lis->Accept();
    s.value()->Write(bytes("abc"));
    std::this_thread::sleep_for(20ms);
    s.value()->Write(bytes("de"));
    s.value()->Close();
  });
  auto pSock = std::move(platform::DialTcp(lis->Addr(), 1000, Context::Background()).value());
  std::vector<std::uint8_t> aby(4);
  EXPECT_EQ(*socketRead(*pSock, std::span<std::uint8_t>(aby.data(), 0)), 0u);
  auto r = socketRead(*pSock, aby);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4u);
  r = socketRead(*pSock, aby);
  t.join();
  EXPECT_EQ(r.err().Text(), "EOF");
  EXPECT_EQ(*r, 1u);
}

class ConnectSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = nettest::makeTestCerts(m_dir, "ec");
    ASSERT_TRUE(c.has_value());
    m_certs = *c;
    std::uint16_t uPort = nettest::startSslServer(m_pServer, m_certs, {"-rev"});
    ASSERT_NE(uPort, 0);
    m_uTlsPort = uPort;
    m_params.M_sHostName = "localhost";
    m_params.m_uTLSVersion = 0x0303;
  }

  // Writes a line through the socket and expects it back reversed from s_server -rev.
  void expectReversed(platform::Socket& sock) {
    ASSERT_TRUE(sock.Write(bytes("tunnel\n")).ok());
    std::string sGot;
    std::uint8_t buf[64];
    sock.SetReadDeadline(platform::SocketClock::now() + 5s);
    while (sGot.find("lennut") == std::string::npos) {
      auto n = sock.Read(buf);
      ASSERT_TRUE(n.ok()) << n.err().Text() << " after " << sGot;
      sGot.append(reinterpret_cast<char*>(buf), *n);
    }
  }

  nettest::TempDir m_dir;
  nettest::TestCerts m_certs;
  std::unique_ptr<nettest::Child> m_pServer;
  std::uint16_t m_uTlsPort = 0;
  ConParams m_params;
};

TEST_F(ConnectSocketTest, DirectTlsReportsProtocolAndSuite) {
  m_params.m_auTLSCiphers = {0xC02C};
  socketAddress dest = newSocketAddress("https", "127.0.0.1", m_uTlsPort, false, "localhost", "localhost");
  ConnectedSocket cs = connectSocket(m_params, dest, 5000, Context::Background());
  ASSERT_FALSE(cs.err) << cs.err.Text();
  EXPECT_EQ(cs.sProxyUsed, "");
  EXPECT_EQ(getTLSProtocol(cs.sock.get()),
            (std::pair<std::string, std::string>{"TLSv1.2", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"}));
  expectReversed(*cs.sock);
}

// RC4 and 3DES suites pass the parameters but OpenSSL 3 cannot offer them at its default
// security level: the connect fails with that reason before any connection is made.
TEST_F(ConnectSocketTest, SuitesTheLibraryCannotOfferFailBeforeConnecting) {
  auto lis = std::move(platform::TcpListener::Listen(0).value());
  socketAddress dest = newSocketAddress("https", "127.0.0.1", lis->Port(), false, "localhost", "localhost");
  for (const TlsCipherSuite& suite : g_aCiphers) {
    std::string_view sName = suite.sName;
    if (sName.find("_RC4_") == std::string_view::npos && sName.find("_3DES_") == std::string_view::npos) {
      continue;
    }
    m_params.m_auTLSCiphers = {suite.uID};
    ConnectedSocket cs = connectSocket(m_params, dest, 5000, Context::Background());
    ASSERT_TRUE(cs.err) << sName;
    EXPECT_EQ(cs.sock, nullptr);
    EXPECT_THAT(cs.err.Text(), testing::StartsWith("tls: cipher suite " + std::string(sName) + " (0x"));
    EXPECT_THAT(cs.err.Text(), testing::HasSubstr(") cannot be negotiated: RC4 and 3DES suites are "
                                                  "not offered by OpenSSL 3"));
    EXPECT_THAT(cs.err.Text(), testing::HasSubstr("at its default security level"));
  }
  lis->SetAcceptDeadline(platform::SocketClock::now());
  EXPECT_FALSE(lis->Accept().ok()) << "a connection was made";
}

// TLS 1.0 and 1.1 stay accepted as the lowest version (a newer server still works), but when only
// they would do, the handshake error says why they could not be had.
TEST_F(ConnectSocketTest, OldVersionsExplainTheFailedHandshake) {
  std::unique_ptr<nettest::Child> pOld;
  std::uint16_t uOld = nettest::startSslServer(pOld, m_certs, {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  ASSERT_NE(uOld, 0);
  socketAddress dest = newSocketAddress("https", "127.0.0.1", uOld, false, "localhost", "localhost");
  m_params.m_uTLSVersion = 0x0301;
  ConnectedSocket cs = connectSocket(m_params, dest, 5000, Context::Background());
  ASSERT_TRUE(cs.err);
  EXPECT_THAT(cs.err.Text(), testing::HasSubstr("; TLSv1.0 was asked for, but TLSv1.0 and TLSv1.1 "
                                                "cannot be negotiated with OpenSSL 3"));
  EXPECT_THAT(cs.err.Text(), testing::HasSubstr("the server must accept TLSv1.2 or later"));

  dest = newSocketAddress("https", "127.0.0.1", m_uTlsPort, false, "localhost", "localhost");
  cs = connectSocket(m_params, dest, 5000, Context::Background());
  ASSERT_FALSE(cs.err) << cs.err.Text();
  EXPECT_EQ(getTLSProtocol(cs.sock.get()).first, "TLSv1.3");
}

TEST_F(ConnectSocketTest, SocketSchemeNeverUsesAProxy) {
  m_params.m_urlHTTPProxy = proxyUrl("127.0.0.1:1");
  m_params.m_urlHTTPSProxy = proxyUrl("127.0.0.1:1");
  m_params.M_sProxyBypassHosts = "nothing";
  auto lis = std::move(platform::TcpListener::Listen(0).value());
  ConnectedSocket cs =
      connectSocket(m_params, parseSocketAddress("socket", "127.0.0.1", lis->Port()), 1000, Context::Background());
  ASSERT_FALSE(cs.err) << cs.err.Text();
  EXPECT_EQ(cs.sProxyUsed, "");
  EXPECT_EQ(getTLSProtocol(cs.sock.get()).first, "plain");
}

// Every socket probes a quiet peer, so that one that vanished without a word is noticed.
TEST_F(ConnectSocketTest, SocketsUseKeepAlive) {
  auto lis = std::move(platform::TcpListener::Listen(0).value());
  for (const socketAddress& dest : {parseSocketAddress("socket", "127.0.0.1", lis->Port()),
                                    newSocketAddress("https", "127.0.0.1", m_uTlsPort, false, "localhost", "localhost")}) {
    SCOPED_TRACE(dest.String());
    ConnectedSocket cs = connectSocket(m_params, dest, 5000, Context::Background());
    ASSERT_FALSE(cs.err) << cs.err.Text();
    platform::TcpConn* pTcp = cs.sock->AsTls() != nullptr ? &cs.sock->AsTls()->Tcp()
                                                          : dynamic_cast<platform::TcpConn*>(cs.sock.get());
    ASSERT_NE(pTcp, nullptr);
    auto option = [&](int nLevel, int nName) {
      int n = -1;
      socklen_t nSize = sizeof n;
      EXPECT_EQ(::getsockopt(pTcp->Fd(), nLevel, nName, &n, &nSize), 0);
      return n;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 6);
    cs.sock->Close();
  }
}

TEST_F(ConnectSocketTest, TunnelsThroughTinyproxyWithAndWithoutCredentials) {
  std::unique_ptr<nettest::Child> pProxy;
  std::uint16_t uProxy = nettest::startTinyproxy(pProxy, m_dir);
  ASSERT_NE(uProxy, 0) << "tinyproxy did not start";
  std::unique_ptr<nettest::Child> pAuthProxy;
  std::uint16_t uAuthProxy = nettest::startTinyproxy(pAuthProxy, m_dir, "kvuser", "s3cret-pw");
  ASSERT_NE(uAuthProxy, 0);

  socketAddress dest = parseSocketAddress("https", "127.0.0.1", m_uTlsPort);
  m_params.M_sProxyBypassHosts = "nothing.example";
  m_params.m_urlHTTPSProxy = proxyUrl("127.0.0.1:" + std::to_string(uProxy));
  ConnectedSocket cs = connectSocket(m_params, dest, 5000, Context::Background());
  ASSERT_FALSE(cs.err) << cs.err.Text();
  EXPECT_EQ(cs.sProxyUsed, "127.0.0.1:" + std::to_string(uProxy));
  EXPECT_EQ(getTLSProtocol(cs.sock.get()).first, "TLSv1.3");
  expectReversed(*cs.sock);
  cs.sock->Close();

  // The default bypass list sends the loopback address direct.
  m_params.M_sProxyBypassHosts = "";
  cs = connectSocket(m_params, dest, 5000, Context::Background());
  ASSERT_FALSE(cs.err) << cs.err.Text();
  EXPECT_EQ(cs.sProxyUsed, "");
  cs.sock->Close();

  m_params.M_sProxyBypassHosts = "nothing.example";
  m_params.m_urlHTTPSProxy = proxyUrl("127.0.0.1:" + std::to_string(uAuthProxy));
  cs = connectSocket(m_params, dest, 5000, Context::Background());
  ASSERT_TRUE(cs.err) << "no credentials";
  EXPECT_TRUE(cs.err.Text().starts_with("Unexpected response from proxy 127.0.0.1:" +
                                        std::to_string(uAuthProxy) + "\n"))
      << cs.err.Text();
  EXPECT_NE(cs.err.Text().find("407"), std::string::npos);
  EXPECT_EQ(cs.sProxyUsed, "127.0.0.1:" + std::to_string(uAuthProxy));

  m_params.M_sHTTPSProxyUser = "kvuser";
  m_params.M_sHTTPSProxyPassword = "wrong";
  EXPECT_TRUE(connectSocket(m_params, dest, 5000, Context::Background()).err);

  m_params.M_sHTTPSProxyPassword = "s3cret-pw";
  m_params.M_uLog = LOG_DEBUG | LOG_DUMP;
  testing::internal::CaptureStdout();
  cs = connectSocket(m_params, dest, 5000, Context::Background());
  std::string sLog = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(cs.err) << cs.err.Text();
  expectReversed(*cs.sock);
  // The password shows neither in the clear nor in its encoded form.
  EXPECT_EQ(sLog.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(sLog.find("a3Z1c2VyOnMzY3JldC1wdw"), std::string::npos);
  EXPECT_NE(sLog.find("sCredentials=kvuser:" + std::string(SECRET_MASK)), std::string::npos) << sLog;
  EXPECT_NE(sLog.find("Transmit HTTP request to proxy"), std::string::npos);
}

TEST_F(ConnectSocketTest, ScriptedProxyReplies) {
  m_params.M_sProxyBypassHosts = "nothing.example";
  m_params.M_sHTTPProxyUser = "u";
  m_params.M_sHTTPProxyPassword = "p";
  socketAddress dest = parseSocketAddress("http", "fe80::1", 8443);

  {
    // A bare 2xx status line opens the tunnel; the request names an IPv6 host in brackets.
    ScriptedPeer peer("HTTP/1.0 200\r\n\r\n", ScriptedPeer::After::Echo);
    m_params.m_urlHTTPProxy = proxyUrl(peer.addr());
    ConnectedSocket cs = connectSocket(m_params, dest, 2000, Context::Background());
    ASSERT_FALSE(cs.err) << cs.err.Text();
    ASSERT_TRUE(cs.sock->Write(bytes("ping")).ok());
    std::uint8_t buf[4];
    ASSERT_EQ(*socketRead(*cs.sock, buf), 4u);
    cs.sock->Close();
    EXPECT_EQ(peer.request(), "CONNECT [fe80::1]:8443 HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  }
  struct Case {
    std::string sReply;
    const char* sExpect;
  } aCases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "Unexpected response from proxy"},
      {"garbage\r\n\r\n", "Unexpected response from proxy"},
      {"\r\n", "Unexpected response from proxy"},
      {"HTTP/1.1 200 Connection", "EOF"},  // closed before the blank line
  };
  for (const Case& c : aCases) {
    ScriptedPeer peer(c.sReply, ScriptedPeer::After::Close);
    m_params.m_urlHTTPProxy = proxyUrl(peer.addr());
    ConnectedSocket cs = connectSocket(m_params, dest, 2000, Context::Background());
    ASSERT_TRUE(cs.err) << c.sReply;
    EXPECT_FALSE(cs.sock);
    EXPECT_TRUE(cs.err.Text().starts_with(c.sExpect)) << cs.err.Text();
  }
}

TEST_F(ConnectSocketTest, SilentProxyAndHandshakeAreBoundedByTheLimitAndTheContext) {
  m_params.M_sProxyBypassHosts = "nothing.example";
  socketAddress dest = parseSocketAddress("https", "127.0.0.1", m_uTlsPort);
  {
    ScriptedPeer peer("", ScriptedPeer::After::Silent);
    m_params.m_urlHTTPSProxy = proxyUrl(peer.addr());
    auto t0 = platform::SocketClock::now();
    ConnectedSocket cs = connectSocket(m_params, dest, 150, Context::Background());
    auto took = platform::SocketClock::now() - t0;
    ASSERT_TRUE(cs.err);
    EXPECT_TRUE(cs.err.Is(platform::ErrorKind::Timeout)) << cs.err.Text();
    EXPECT_GE(took, 140ms);
  }
  {
    ScriptedPeer peer("", ScriptedPeer::After::Silent);
    m_params.m_urlHTTPSProxy = proxyUrl(peer.addr());
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(50ms);
      c();
    });
    ConnectedSocket cs = connectSocket(m_params, dest, 0, ctx);
    t.join();
    EXPECT_TRUE(cs.err.Is(platform::ErrorKind::Canceled)) << cs.err.Text();
  }
  {
    // A TLS peer that accepts and never answers the handshake.
    ScriptedPeer peer("HTTP/1.1 200 Connection established\r\n\r\n", ScriptedPeer::After::Silent);
    m_params.m_urlHTTPSProxy = proxyUrl(peer.addr());
    ConnectedSocket cs = connectSocket(m_params, dest, 150, Context::Background());
    EXPECT_TRUE(cs.err.Is(platform::ErrorKind::Timeout)) << cs.err.Text();
    EXPECT_FALSE(cs.sock);
  }
}

TEST_F(ConnectSocketTest, ProxyWithoutPortAndFailedHandshake) {
  m_params.M_sProxyBypassHosts = "nothing.example";
  m_params.m_urlHTTPSProxy = proxyUrl("127.0.0.1");
  ConnectedSocket cs =
      connectSocket(m_params, parseSocketAddress("https", "127.0.0.1", m_uTlsPort), 1000, Context::Background());
  ASSERT_TRUE(cs.err);
  EXPECT_EQ(cs.sProxyUsed, "127.0.0.1:0");

  // A minimum version above what the server speaks: the handshake error, no socket.
  std::unique_ptr<nettest::Child> pOld;
  std::uint16_t uOld = nettest::startSslServer(pOld, m_certs, {"-tls1_2"});
  ASSERT_NE(uOld, 0);
  m_params.m_urlHTTPSProxy.reset();
  m_params.m_uTLSVersion = 0x0304;
  cs = connectSocket(m_params, parseSocketAddress("https", "127.0.0.1", uOld), 5000, Context::Background());
  ASSERT_TRUE(cs.err);
  EXPECT_FALSE(cs.sock);
  EXPECT_NE(cs.err.Text().find("tls: "), std::string::npos) << cs.err.Text();
}

namespace {

std::string userAgent() { return "User-Agent: kelvorinsql/" + versionNumber() + "\r\n"; }

HttpResult httpGet(const ConParams& params, const std::string& sURL) {
  return DoHttpRequest(params, "GET", sURL, {}, std::nullopt);
}

std::string bodyText(const HttpResponse& r) { return std::string(r.M_abyBody.begin(), r.M_abyBody.end()); }

}  // namespace

TEST(HttpClient, ComposesRequestsAndReadsResponses) {
  ConParams params;
  {
    ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", ScriptedPeer::After::Close);
    HttpResult r = httpGet(params, "http://" + peer.addr());
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(peer.request(), "GET / HTTP/1.0\r\nHost: " + peer.addr() + "\r\n" + userAgent() + "Accept: */*\r\n\r\n");
    EXPECT_EQ(r.pResponse->M_nCode, 200);
    EXPECT_EQ(r.pResponse->M_sMessage, "OK");
    EXPECT_EQ(bodyText(*r.pResponse), "hello");
    EXPECT_EQ(r.pResponse->M_sProtocol, "plain");
    EXPECT_EQ(r.pResponse->M_sCipher, "");
    EXPECT_EQ(r.pResponse->M_sProxyUsed, "");
  }
  {
    // Caller headers in order, a caller Accept in any case replaces the default one, an empty
    // body still has its length line, and the query follows the path.
    ScriptedPeer peer("HTTP/1.0 400  Bad Request \r\n\r\n{}", ScriptedPeer::After::Close);
    HttpResult r = DoHttpRequest(params, "POST", "http://" + peer.addr() + "/token/x?a=1&b=%20#frag",
                                 {{"Content-Type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}},
                                 std::vector<std::uint8_t>{});
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(peer.request(), "POST /token/x?a=1&b=%20 HTTP/1.0\r\nHost: " + peer.addr() + "\r\n" + userAgent() +
                                  "Content-Type: application/x-www-form-urlencoded\r\naccept: application/json\r\n"
                                  "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(r.pResponse->M_nCode, 400);
    EXPECT_EQ(r.pResponse->M_sMessage, "Bad Request");
    EXPECT_EQ(bodyText(*r.pResponse), "{}");
  }
  {
    // A status line without a reason does not parse: code 0, no error of the exchange itself.
    ScriptedPeer peer("HTTP/1.0 200\r\n\r\nX", ScriptedPeer::After::Close);
    HttpResult r = httpGet(params, "http://" + peer.addr() + "/");
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.pResponse->M_nCode, 0);
    EXPECT_EQ(r.pResponse->M_sMessage, "");
  }
  {
    // The stream ends before the empty line.
    ScriptedPeer peer("HTTP/1.0 200 OK\r\nServer: x\r\n", ScriptedPeer::After::Close);
    HttpResult r = httpGet(params, "http://" + peer.addr() + "/");
    EXPECT_TRUE(r.err.Is(platform::ErrorKind::EndOfFile)) << r.err.Text();
    EXPECT_EQ(r.pResponse->M_nCode, 0);
  }
}

TEST(HttpClient, RefusesBadURLsAndReportsConnectFailures) {
  ConParams params;
  HttpResult r = httpGet(params, "ftp://user:pw@files.example/x");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Text().starts_with("Invalid scheme ftp specified in URL ftp://user:" + std::string(SECRET_MASK) +
                                       "@files.example/x"))
      << r.err.Text();
  ASSERT_TRUE(r.pResponse);
  EXPECT_TRUE(httpGet(params, "http://bad host/").err);
  r = httpGet(params, "http://127.0.0.1:0/");
  EXPECT_NE(r.err.Text().find("dial tcp 127.0.0.1:0"), std::string::npos) << r.err.Text();
}

TEST(HttpClient, DefaultPortIsLeftOutOfTheHostLineAndProxyIsReported) {
  // Through a scripted proxy that tunnels to itself: the CONNECT names the default port, the
  // Host line does not.
  ScriptedPeer peer(std::vector<std::string>{"HTTP/1.0 200 Connection established\r\n\r\n", "HTTP/1.0 204 No Content\r\n\r\n"},
                    ScriptedPeer::After::Close);
  ConParams params;
  params.m_urlHTTPProxy = proxyUrl(peer.addr());
  params.M_sProxyBypassHosts = "nothing.example";
  HttpResult r = httpGet(params, "http://db.example:80/metadata");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.pResponse->M_nCode, 204);
  EXPECT_EQ(r.pResponse->M_sProxyUsed, peer.addr());
  EXPECT_EQ(peer.request(), "CONNECT db.example:80 HTTP/1.0\r\n\r\nGET /metadata HTTP/1.0\r\nHost: db.example\r\n" +
                                userAgent() + "Accept: */*\r\n\r\n");
}

TEST(HttpClient, HttpsRunsTheCertificateCheckAtTheOidcLevelBeforeSending) {
  nettest::TempDir dir;
  auto certs = nettest::makeTestCerts(dir, "ec");
  ASSERT_TRUE(certs);
  std::unique_ptr<nettest::Child> pServer;
  std::uint16_t uPort = nettest::startSslServer(pServer, *certs, {"-www"});
  ASSERT_NE(uPort, 0);
  ConParams params;
  params.m_uTLSVersion = 0x0303;
  std::string sURL = "https://localhost:" + std::to_string(uPort) + "/";

  // The test CA is known through sslca only: a full verification passes.
  params.M_sSSLCAFile = certs->sCaCert;
  params.m_nOIDCSSLModeLevel = 6;
  HttpResult r = httpGet(params, sURL);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.pResponse->M_nCode, 200);
  EXPECT_NE(bodyText(*r.pResponse).find("s_server"), std::string::npos);
  EXPECT_EQ(r.pResponse->M_sProtocol, "TLSv1.3");
  EXPECT_FALSE(r.pResponse->M_sCipher.empty());
  EXPECT_EQ(r.pResponse->M_sCertStatus, "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SU");

  // Without it the chain is untrusted: below VERIFY-CA only the status shows it, at VERIFY-CA
  // the exchange ends before the request is sent.
  params.M_sSSLCAFile.clear();
  params.m_nOIDCSSLModeLevel = 4;
  r = httpGet(params, sURL);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.pResponse->M_sCertStatus, "V,BU,PU,DU,TR,CN,HY,RY,IY,FN,SU");
  params.m_nOIDCSSLModeLevel = 5;
  r = httpGet(params, sURL);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Text().starts_with("TLS certificate verification failed for VERIFY-CA")) << r.err.Text();
  EXPECT_EQ(r.pResponse->M_sCertStatus, "V,BU,PU,DU,TR,CN,HY,RY,IY,FN,SU");
  EXPECT_EQ(r.pResponse->M_nCode, 0);
  EXPECT_TRUE(r.pResponse->M_abyBody.empty());
}

// On a text that parses, the members whose values are masked are exactly the parser's secret
// members, at every depth and of every kind, whatever strings full of quotes and colons stand
// around them; compact and laid-out texts alike.
TEST(HttpClient, MaskedJSONReadsAsTheParsedDocumentMasked) {
  std::mt19937 rng(55);
  const std::vector<std::string> asKeys = {"access_token", "password", "client_secret", "id_token", "a",
                                           ":", "b:", "\"", "x\\y", "\n", "access_token:", "jwt"};
  const std::vector<nlohmann::json> aScalars = {1, "s", ":", "\":", nullptr, true, "a\"b:c",
                                                nlohmann::json::array(), nlohmann::json::object(),
                                                "password", "\\", "{\"password\":\"p\"}"};
  auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::function<nlohmann::json(int)> gen = [&](int nDepth) -> nlohmann::json {
    const std::size_t nKind = pick(20);
    if (nDepth > 4 || nKind < 6) return aScalars[pick(aScalars.size())];
    nlohmann::json j = nKind < 13 ? nlohmann::json::object() : nlohmann::json::array();
    for (std::size_t n = pick(5); n > 0; --n) {
      if (j.is_object()) {
        j[asKeys[pick(asKeys.size())]] = gen(nDepth + 1);
      } else {
        j.push_back(gen(nDepth + 1));
      }
    }
    return j;
  };
  std::function<void(nlohmann::json&)> maskDocument = [&](nlohmann::json& j) {
    if (j.is_object()) {
      for (auto& [sKey, value] : j.items()) {
        if (isSecretJSONMember(sKey, "jwt")) {
          value = std::string(SECRET_MASK);
        } else {
          maskDocument(value);
        }
      }
    } else if (j.is_array()) {
      for (auto& value : j) maskDocument(value);
    }
  };
  for (int nRound = 0; nRound < 3000; ++nRound) {
    const nlohmann::json doc = {{"r", gen(0)}};
    nlohmann::json expected = doc;
    maskDocument(expected);
    for (int nIndent : {-1, 1}) {
      const std::string sText = doc.dump(nIndent);
      const nlohmann::json masked = nlohmann::json::parse(maskHttpSecrets(sText, "jwt"), nullptr, false);
      ASSERT_EQ(masked, expected) << sText;
    }
  }
}

TEST(HttpClient, DumpsMaskSecrets) {
  EXPECT_EQ(maskHttpSecrets("POST / HTTP/1.0\r\nAuthorization: Bearer abc.def\r\n\r\n"
                            "grant_type=password&username=u&password=p%40ss&client_secret=cs&code=c1"),
            "POST / HTTP/1.0\r\nAuthorization: ********\r\n\r\n"
            "grant_type=password&username=u&password=********&client_secret=********&code=********");
  EXPECT_EQ(maskHttpSecrets("{\"access_token\": \"a\\\"b\", \"token_type\":\"Bearer\",\"id_token\":\"x\"}"),
            "{\"access_token\": \"********\", \"token_type\":\"Bearer\",\"id_token\":\"********\"}");
  // Long credentials of every kind, and a JSON secret left open at the end of its line.
  const std::string sLong(200000, 'k');
  struct MaskCase {
    std::string sIn, sOut;
  } aMaskCases[] = {
      {"GET / HTTP/1.0\r\nproxy-authorization: Basic " + sLong + "\r\n\r\n",
       "GET / HTTP/1.0\r\nproxy-authorization: ********\r\n\r\n"},
      {"code_verifier=" + sLong + "&state=s", "code_verifier=********&state=s"},
      // A callback's request line carries the authorization code in its query.
      {"GET /openid-callback?code=c1&state=s HTTP/1.1\r\n", "GET /openid-callback?code=********&state=s HTTP/1.1\r\n"},
      {"{\"refresh_token\":\"" + sLong + "\\\"" + sLong + "\"}", "{\"refresh_token\":\"********\"}"},
      // A raw line break inside a string: no JSON, and readers part ways on where its strings
      // end, so everything from there on is masked.
      {"{\"password\":\"" + sLong + "\r\n{\"password\":\"p\"}", "{\"password\":\"********"},
      {"{\"x\":\"a\nb\",\"access_token\":\"SECRET\"}", "{\"x\":\"a********"},
      {"{\"access_token\":\"SEC\nRET\"}", "{\"access_token\":\"********"},
      {"{\"client_secret\":[\"a\n]\",\"SECRET\"]}", "{\"client_secret\":\"********\""},
      // Member names are read as a JSON reader reads them: escapes undone, the rest as written.
      {R"({"acc\u0065ss_token": "t1", "r\u0065fresh_tok\u0065n":"t2", "n":"access_token"})",
       R"({"acc\u0065ss_token": "********", "r\u0065fresh_tok\u0065n":"********", "n":"access_token"})"},
      {R"({"\u0069d_token" : "t3", "id\/token": "v", "id_token_hint": "v"})",
       R"({"\u0069d_token" : "********", "id\/token": "v", "id_token_hint": "v"})"},
      {R"({"pass\"word": "v", "a": ["password", "v"], "k": "\"", "password": "t4"})",
       R"({"pass\"word": "v", "a": ["password", "v"], "k": "\"", "password": "********"})"},
      // A colon inside a string never starts a member: every string literal is stepped over whole.
      {R"({"aud_list":[":"],"access_token":"t5"})", R"({"aud_list":[":"],"access_token":"********"})"},
      {R"({"o":{":":1},"refresh_token":"t6"})", R"({"o":{":":1},"refresh_token":"********"})"},
      {R"({"k":"a\":\"","n":"b:","id_token":"t7"})", R"({"k":"a\":\"","n":"b:","id_token":"********"})"},
      // A secret that is no string is masked whole, also when nested or cut.
      {R"({"password":["t8"],"client_secret":{"v":"t9", "w": [1, {"x": "]"}]}, "assertion": 123, "n": 1})",
       R"({"password":"********","client_secret":"********", "assertion": "********", "n": 1})"},
      {"{\n \"x\": \"a:\",\n \"device_code\"\n :\n [\n  \"t10\"\n ]\n}", "{\n \"x\": \"a:\",\n \"device_code\"\n :\n \"********\"\n}"},
      {R"({"client_secret":{"v":"t11", "w)", R"({"client_secret":"********")"},
  };
  for (const MaskCase& c : aMaskCases) EXPECT_EQ(maskHttpSecrets(c.sIn), c.sOut) << c.sOut;
  EXPECT_EQ(maskHttpSecrets(R"({"j\u0077t": "t5", "jw": "v"})", "jwt"), R"({"j\u0077t": "********", "jw": "v"})");

  ScriptedPeer peer("HTTP/1.0 200 OK\r\n\r\n{\"refresh_token\":\"rt-SECRET\"}", ScriptedPeer::After::Close);
  ConParams params;
  params.M_uLog = LOG_DUMP | LOG_TRACE | LOG_TIMING;
  std::string sBody = "client_id=app&client_secret=cs-SECRET";
  testing::internal::CaptureStdout();
  HttpResult r = DoHttpRequest(params, "POST", "http://" + peer.addr() + "/t",
                               {{"Authorization", "Basic YXBwOmNzLVNFQ1JFVA=="}},
                               std::vector<std::uint8_t>(sBody.begin(), sBody.end()));
  std::string sLog = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(sLog.find("SECRET"), std::string::npos) << sLog;
  EXPECT_EQ(sLog.find("YXBwOmNzLVNFQ1JFVA"), std::string::npos);
  for (const char* s : {"> enter DoHttpRequest sMethod=POST", "Transmit HTTP request http://", "Read HTTP response body",
                        "< leave DoHttpRequest"}) {
    EXPECT_NE(sLog.find(s), std::string::npos) << s;
  }
}
