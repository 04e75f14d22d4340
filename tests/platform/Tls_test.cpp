/*
 * Runs the TLS client against an openssl s_server child process, and against bare TCP listeners
 * for peers that stay silent or do not speak TLS. The fixture creates the certificates, serve()
 * starts the server and returns its address, and connect() dials TCP and moves the socket into
 * TlsClient, so serve() has to come first. Tests vary the s_server arguments and the TlsSettings,
 * whose braces hold the name, the cipher suites, the minimum version and the groups, in that
 * order.
 */
#include "platform/Tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <thread>

#include "platform/NetTestUtil.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = nettest::makeTestCerts(m_dir, "ec");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
    // unfilled m_certs.
    ASSERT_TRUE(c.has_value()) << "openssl could not make test certificates";
    m_certs = *c;
  }

  // Starts a server with extra s_server arguments; "-rev" makes it answer each line reversed.
  std::string serve(const std::vector<std::string>& asExtra) {
    std::uint16_t uPort = nettest::startSslServer(m_pServer, m_certs, asExtra);
    // Port 0 means that the server did not start. ASSERT_NE cannot be used here, because fatal
    // assertions need a function returning void, so the test goes on and fails again when it
    // dials.
    EXPECT_NE(uPort, 0) << (m_pServer ? m_pServer->seen() : "");
    return "127.0.0.1:" + std::to_string(uPort);
  }

  Result<std::unique_ptr<TlsConn>> connect(const std::string& sAddr, const TlsSettings& settings) {
    auto tcp = DialTcp(sAddr, 5000, Context::Background());
    if (!tcp.ok()) return tcp.err();
    // The deadline is one fixed point in time that covers the handshake and the reads and writes
    // after it, so a stuck server fails the test instead of hanging it.
    tcp.value()->SetDeadline(SocketClock::now() + 10s);
    return TlsClient(std::move(tcp.value()), settings);
  }

  std::vector<std::uint8_t> pemToDer(const std::string& sPath) {
    FILE* f = std::fopen(sPath.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // With a null output pointer i2d_X509 only returns the encoded length, which sizes the buffer
    // for the second call.
    int n = i2d_X509(x, nullptr);
    std::vector<std::uint8_t> aby(static_cast<std::size_t>(n));
    // i2d_X509 advances the pointer it is given past the written bytes, so it gets a copy.
    unsigned char* p = aby.data();
    i2d_X509(x, &p);
    X509_free(x);
    return aby;
  }

  nettest::TempDir m_dir;
  nettest::TestCerts m_certs;
  // Declared last and so destroyed first: the server goes away before the directory that its
  // certificates were made in.
  std::unique_ptr<nettest::Child> m_pServer;
};

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST_F(TlsTest, DefaultHandshakeCarriesDataAndHandsOverPeerChain) {
  std::string sAddr = serve({"-rev"});
  auto r = connect(sAddr, TlsSettings{"localhost", {}, 0x0303, {}});
  ASSERT_TRUE(r.ok()) << r.err().Text();
  TlsConn& tls = *r.value();
  // 0x0303 was only the minimum, so the two sides still settle on TLS 1.3 (0x0304).
  EXPECT_EQ(tls.Version(), 0x0304);
  EXPECT_FALSE(tls.CipherSuiteName().empty());
  EXPECT_EQ(tls.AsTls(), &tls);

  // The chain as sent, leaf first, although it is signed by a CA nobody trusts here.
  auto aChain = tls.PeerChainDer();
  ASSERT_EQ(aChain.size(), 2u);
  EXPECT_EQ(aChain[0], pemToDer(m_certs.sCert));
  EXPECT_EQ(aChain[1], pemToDer(m_certs.sCaCert));

  ASSERT_TRUE(tls.Write(bytes("abc\n")).ok());
  std::string sGot;
  std::uint8_t buf[64];
  // One Read may return only part of the reversed line, so pieces are collected until "cba" is
  // complete.
  while (sGot.find("cba") == std::string::npos) {
    auto n = tls.Read(buf);
    ASSERT_TRUE(n.ok()) << n.err().Text();
    sGot.append(reinterpret_cast<char*>(buf), *n);
  }

  // A blocked read ends when another thread moves the deadline.
  tls.SetReadDeadline(NoDeadline);
  // The read below has no deadline of its own, so only this thread can end it; the pause gives it
  // time to block first.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    tls.SetReadDeadline(SocketClock::now());
  });
  auto n = tls.Read(buf);
  t.join();
  EXPECT_TRUE(n.err().Is(ErrorKind::Timeout)) << n.err().Text();
  EXPECT_FALSE(tls.Close());
  EXPECT_TRUE(tls.IsClosed());
}

TEST_F(TlsTest, ChosenSuiteIsTheOnlyOneOffered) {
  std::string sAddr = serve({});
  struct Case {
    std::uint16_t uSuite;
    std::uint16_t uVersion;
    // The version follows from the suite: 0xC02B exists only up to TLS 1.2, so it gives 0x0303
    // although the server could speak 1.3. The ECDSA suites also need the "ec" certificate from
    // SetUp.
    const char* sName;
  } aCases[] = {
      {0xC02B, 0x0303, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {0x1302, 0x0304, "TLS_AES_256_GCM_SHA384"},
      {0xCCA9, 0x0303, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
  };
  for (const Case& c : aCases) {
    // s_server serves one client at a time and goes on accepting.
    auto r = connect(sAddr, TlsSettings{"localhost", {c.uSuite}, 0x0301, {}});
    ASSERT_TRUE(r.ok()) << c.sName << ": " << r.err().Text();
    EXPECT_EQ(r.value()->CipherSuite(), c.uSuite);
    EXPECT_EQ(r.value()->CipherSuiteName(), c.sName);
    EXPECT_EQ(r.value()->Version(), c.uVersion) << c.sName;
    r.value()->Close();
  }
  // A suite this library cannot offer is refused clearly before anything is sent.
  auto r = connect(sAddr, TlsSettings{"localhost", {0x0005}, 0x0303, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().Text().find("0x0005"), std::string::npos) << r.err().Text();
}

TEST_F(TlsTest, MinimumVersionAboveServersFailsAndClosesSocket) {
  std::string sAddr = serve({"-tls1_2"});
  auto tcp = DialTcp(sAddr, 5000, Context::Background());
  ASSERT_TRUE(tcp.ok());
  // The number is noted now because the connection is moved away below. Nothing may open a
  // descriptor before the fcntl check, or the closed number could be in use again.
  int fd = tcp.value()->Fd();
  tcp.value()->SetDeadline(SocketClock::now() + 10s);
  auto r = TlsClient(std::move(tcp.value()), TlsSettings{"localhost", {}, 0x0304, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().Text().find("tls: "), std::string::npos) << r.err().Text();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the socket stayed open";

  // The same server with TLS 1.2 allowed.
  auto ok = connect(sAddr, TlsSettings{"localhost", {}, 0x0303, {}});
  ASSERT_TRUE(ok.ok()) << ok.err().Text();
  EXPECT_EQ(ok.value()->Version(), 0x0303);
}

TEST_F(TlsTest, GroupPreferencesAndUnavailableGroups) {
  std::string sAddr = serve({"-groups", "P-384"});
  auto bad = connect(sAddr, TlsSettings{"localhost", {}, 0x0303, {29}});
  // Group 29 alone shares nothing with this server; the next call adds 24, which is P-384, and
  // succeeds.
  EXPECT_FALSE(bad.ok()) << "the server accepts only P-384";
  auto ok = connect(sAddr, TlsSettings{"localhost", {}, 0x0303, {29, 24}});
  ASSERT_TRUE(ok.ok()) << ok.err().Text();
  ok.value()->Close();

  // The post-quantum hybrid is left out when this TLS library lacks it, and alone it fails
  // clearly, naming it.
  bool bHybrid = !TlsGroupName(4588).empty() && OPENSSL_VERSION_NUMBER >= 0x30500000L;
  // Where the hybrid exists, 4588 alone would not give this error, so both checks are skipped. In
  // the mixed list the missing group is dropped and P-384 carries the handshake.
  if (!bHybrid) {
    auto only = connect(sAddr, TlsSettings{"localhost", {}, 0x0303, {4588}});
    ASSERT_FALSE(only.ok());
    EXPECT_EQ(only.err().Text(),
              "tls: no configured key-exchange group is available in this TLS library: "
              "X25519MLKEM768 (4588)");
    auto mixed = connect(sAddr, TlsSettings{"localhost", {}, 0x0303, {4588, 24}});
    EXPECT_TRUE(mixed.ok()) << mixed.err().Text();
  }
}

TEST_F(TlsTest, HandshakeWithSilentPeerEndsOnCancelAndDeadline) {
  auto lis = std::move(TcpListener::Listen(0).value());  // accepts, never answers
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Accept is never called: the kernel completes the connection from the listen backlog, and the
  // client's first message then stays unanswered.
  auto tcp = DialTcp(lis->Addr(), 1000, Context::Background());
  ASSERT_TRUE(tcp.ok());
  tcp.value()->SetContext(&ctx);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(40ms);
    c();
  });
  auto r = TlsClient(std::move(tcp.value()), TlsSettings{"localhost", {}, 0x0303, {}});
  t.join();
  EXPECT_TRUE(r.err().Is(ErrorKind::Canceled)) << r.err().Text();

  tcp = DialTcp(lis->Addr(), 1000, Context::Background());
  tcp.value()->SetDeadline(SocketClock::now() + 50ms);
  // No context is set this time, so the deadline alone has to end the wait.
  r = TlsClient(std::move(tcp.value()), TlsSettings{"", {}, 0, {}});
  EXPECT_TRUE(r.err().Is(ErrorKind::Timeout)) << r.err().Text();
}

TEST_F(TlsTest, PeerThatIsNotTlsFailsHandshake) {
  auto lis = std::move(TcpListener::Listen(0).value());
  std::thread t([&] {
    auto c = lis->Accept();
    if (c.ok()) {
      c.value()->Write(bytes("HTTP/1.0 400 Bad Request\r\n\r\n"));
      c.value()->Close();
    }
  });
  auto r = connect(lis->Addr(), TlsSettings{"localhost", {}, 0x0303, {}});
  // Joined before the first fatal assertion, since returning with a joinable thread would
  // terminate the program.
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().Text().find("tls: "), std::string::npos) << r.err().Text();
}
