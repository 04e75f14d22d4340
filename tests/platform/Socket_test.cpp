/*
 * Exercises TCP connections, dialing and listening over real loopback sockets. Most tests start
 * from connectedPair, or from unansweredAddress when a connect must stay pending, then block in a
 * call and end it by a deadline, a context or the peer closing. The kind of the resulting error
 * tells which of these ended the wait, and the text names the operation and the addresses. Upper
 * limits on time are mostly left out and lower ones have some slack, so a loaded machine does not
 * fail them.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

namespace {

using Ms = std::chrono::milliseconds;

// Rounds down to whole milliseconds and counts all that f does, including any deadline it sets
// first.
template <class F>
Ms timed(F&& f) {
  auto t0 = SocketClock::now();
  f();
  return std::chrono::duration_cast<Ms>(SocketClock::now() - t0);
}

// Makes a view and no copy, so the text has to outlive the span, as string literals do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A connected pair over the loopback listener.
struct Pair {
  std::unique_ptr<TcpListener> pListener;
  std::unique_ptr<TcpConn> pClient;
  std::unique_ptr<TcpConn> pServer;
};

Pair connectedPair() {
  Pair p;
  auto lis = TcpListener::Listen(0);
  EXPECT_TRUE(lis.ok()) << lis.err().Text();
  p.pListener = std::move(lis.value());
  // Dialing before Accept works on a single thread because the kernel completes the connection and
  // queues it on the listener.
  auto cli = DialTcp(p.pListener->Addr(), 2000, Context::Background());
  EXPECT_TRUE(cli.ok()) << cli.err().Text();
  p.pClient = std::move(cli.value());
  auto srv = p.pListener->Accept();
  EXPECT_TRUE(srv.ok()) << srv.err().Text();
  p.pServer = std::move(srv.value());
  return p;
}

// A loopback listener whose accept queue is full, so that a further connect is never answered.
struct Unanswered {
  std::unique_ptr<TcpListener> pListener;
  std::vector<std::unique_ptr<TcpConn>> aFillers;
  std::string sAddr;
};

Unanswered unansweredAddress() {
  Unanswered u;
  u.pListener = std::move(TcpListener::Listen(0, 0).value());
  u.sAddr = u.pListener->Addr();
  // Nothing accepts here, so the connections pile up in the queue. The first dial without an
  // answer within 100 ms shows that it is full, and those made before it are kept open in
  // aFillers.
  for (int i = 0; i < 8; ++i) {
    auto r = DialTcp(u.sAddr, 100, Context::Background());
    if (!r.ok()) break;
    u.aFillers.push_back(std::move(r.value()));
  }
  return u;
}

}  // namespace

TEST(Socket, ExchangesBytesAndReportsAddressesAndStreamEnd) {
  Pair p = connectedPair();
  EXPECT_EQ(p.pClient->RemoteAddr(), p.pListener->Addr());
  EXPECT_EQ(p.pServer->RemoteAddr(), p.pClient->LocalAddr());
  EXPECT_EQ(p.pClient->AsTls(), nullptr);

  auto w = p.pClient->Write(bytes("hello"));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 5u);
  std::uint8_t buf[16];
  auto r = p.pServer->Read(buf);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "hello");
  // An empty buffer gives 0 bytes and no error, which keeps it distinct from the end of the
  // stream, reported as an error below.
  EXPECT_EQ(*p.pServer->Read(std::span<std::uint8_t>(buf, 0)), 0u);

  ASSERT_FALSE(p.pClient->Close());
  r = p.pServer->Read(buf);
  EXPECT_EQ(r.err().Text(), "EOF");
  EXPECT_TRUE(r.err().Is(ErrorKind::EndOfFile));

  // A second Close reports an error rather than passing silently, unlike a second cancel of a
  // context.
  EXPECT_EQ(p.pClient->Close().Text().find("use of closed network connection") != std::string::npos, true);
  EXPECT_NE(p.pClient->Read(buf).err().Text().find("use of closed network connection"),
            std::string::npos);
}

TEST(Socket, ReadDeadlineSetFromAnotherThreadEndsBlockedRead) {
  Pair p = connectedPair();
  std::uint8_t buf[8];
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    // The read is already blocked when this comes, so setting a deadline has to wake it and not
    // just apply to the next call.
    p.pServer->SetReadDeadline(SocketClock::now());
  });
  // Declared outside because timed returns the duration alone; the lambda stores its result here.
  Result<std::size_t> r = std::size_t{0};
  Ms ms = timed([&] { r = p.pServer->Read(buf); });
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err().Is(ErrorKind::Timeout));
  EXPECT_NE(r.err().Text().find("read tcp " + p.pServer->LocalAddr() + "->"), std::string::npos);
  EXPECT_NE(r.err().Text().find(": i/o timeout"), std::string::npos);

  // A deadline in the future bounds the read; clearing it lets the next read wait for data.
  ms = timed([&] {
    // Set inside the timed part, so the full 60 ms are measured; the check for 55 leaves some
    // slack.
    p.pServer->SetReadDeadline(SocketClock::now() + 60ms);
    r = p.pServer->Read(buf);
  });
  EXPECT_TRUE(r.err().Is(ErrorKind::Timeout));
  EXPECT_GE(ms, 55ms);
  // The old deadline has passed, and without this the next read would time out at once instead of
  // waiting for the byte sent after 30 ms.
  p.pServer->SetReadDeadline(NoDeadline);
  std::thread t2([&] {
    std::this_thread::sleep_for(30ms);
    p.pClient->Write(bytes("x"));
  });
  r = p.pServer->Read(buf);
  t2.join();
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(*r, 1u);
}

TEST(Socket, ContextEndsWaitWhileSet) {
  Pair p = connectedPair();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Passed by pointer, so ctx has to stay alive until SetContext(nullptr) below.
  p.pServer->SetContext(&ctx);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  std::uint8_t buf[4];
  auto r = p.pServer->Read(buf);
  t.join();
  EXPECT_TRUE(r.err().Is(ErrorKind::Canceled));
  EXPECT_NE(r.err().Text().find("context canceled"), std::string::npos);
  p.pServer->SetContext(nullptr);
  // ctx is still cancelled, so ending with Timeout shows that the connection no longer looks at
  // it.
  p.pServer->SetReadDeadline(SocketClock::now() + 10ms);
  EXPECT_TRUE(p.pServer->Read(buf).err().Is(ErrorKind::Timeout));
}

TEST(Socket, AbortiveCloseResetsPeerAndWritesFailWithoutSignal) {
  Pair p = connectedPair();
  // Ends the connection with a reset, so the peer's read fails with a connection error and not
  // with the EOF that follows a plain Close.
  ASSERT_FALSE(p.pClient->CloseAbortive());
  std::uint8_t buf[8];
  auto r = p.pServer->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().Text().find("connection reset by peer"), std::string::npos) << r.err().Text();

  // Writing to a peer that has gone away fails (reset or broken pipe) and raises no SIGPIPE.
  Pair q = connectedPair();
  q.pClient->CloseAbortive();
  std::vector<std::uint8_t> aby(65536, 1);
  Error err;
  // A write may still succeed before the reset is noticed, so up to 50 writes of 64 KiB are tried
  // until one fails. A SIGPIPE would by default end the whole test process here.
  for (int i = 0; i < 50 && !err; ++i) err = q.pServer->Write(aby).err();
  ASSERT_TRUE(err);
  bool bLost = err.Text().find("broken pipe") != std::string::npos ||
               err.Text().find("connection reset") != std::string::npos;
  EXPECT_TRUE(bLost) << err.Text();
}

TEST(Socket, DialFailuresNameTheAddress) {
  // A port bound without listening refuses connections, and no parallel test can take it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  // The bind left the port at 0, so the system picked one and getsockname filled it in.
  std::string sAddr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  auto r = DialTcp(sAddr, 1000, Context::Background());
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Text(), "dial tcp " + sAddr + ": connect: connection refused");

  // An address without a port is refused.
  EXPECT_FALSE(DialTcp("127.0.0.1", 1000, Context::Background()).ok());
  // Names under .invalid are reserved and never resolve, so the failure has to come from the
  // lookup and not from a connect.
  auto rName = DialTcp("no-such-host.invalid:80", 1000, Context::Background());
  ASSERT_FALSE(rName.ok());
  EXPECT_NE(rName.err().Text().find("lookup no-such-host.invalid"), std::string::npos);
}

TEST(Socket, ConnectToSilentAddressEndsOnCancelTimeoutOrDeadline) {
  Unanswered u = unansweredAddress();
  // At least one dial must have been answered, or a silent address would say nothing about a full
  // queue.
  ASSERT_FALSE(u.aFillers.empty());

  // The cancellation ends the attempt.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  // A timeout of 0 sets no limit of its own, so the cancel after 50 ms is what ends this dial.
  Result<std::unique_ptr<TcpConn>> r = DialTcp(u.sAddr, 0, ctx);
  t.join();
  ASSERT_FALSE(r.ok()) << "the full backlog answered";
  EXPECT_TRUE(r.err().Is(ErrorKind::Canceled)) << r.err().Text();
  Ms ms;

  ms = timed([&] { r = DialTcp(u.sAddr, 80, Context::Background()); });
  EXPECT_TRUE(r.err().Is(ErrorKind::Timeout));
  EXPECT_EQ(r.err().Text(), "dial tcp " + u.sAddr + ": i/o timeout");
  EXPECT_GE(ms, 75ms);

  // The same silence gives another kind here: DialTcp's own limit is a Timeout, while a deadline
  // of the context is DeadlineExceeded.
  auto [ctxDl, cancelDl] = WithTimeout(Context::Background(), 60ms);
  ms = timed([&] { r = DialTcp(u.sAddr, 0, ctxDl); });
  EXPECT_TRUE(r.err().Is(ErrorKind::DeadlineExceeded)) << r.err().Text();
  cancelDl();

  // An already ended context dials nothing.
  EXPECT_TRUE(DialTcp(u.sAddr, 0, ctx).err().Is(ErrorKind::Canceled));
}

TEST(Socket, ListenerAcceptDeadline) {
  auto lis = std::move(TcpListener::Listen(0).value());
  // A result needs a value or an error from the start; this text would show up in the checks if
  // Accept were never reached.
  Result<std::unique_ptr<TcpConn>> r = Error::New("not run");
  Ms ms = timed([&] {
    lis->SetAcceptDeadline(SocketClock::now() + 40ms);
    r = lis->Accept();
  });
  EXPECT_EQ(r.err().Text(), "accept tcp " + lis->Addr() + ": i/o timeout");
  EXPECT_TRUE(r.err().Is(ErrorKind::Timeout));
  EXPECT_GE(ms, 35ms);

  // Moved from another thread while Accept waits.
  lis->SetAcceptDeadline(NoDeadline);
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    // Accept has no deadline at this point, so without this call it would wait forever and the
    // join would not be reached.
    lis->SetAcceptDeadline(SocketClock::now());
  });
  ms = timed([&] { r = lis->Accept(); });
  t.join();
  EXPECT_TRUE(r.err().Is(ErrorKind::Timeout));

  // A port in use cannot be bound again.
  auto again = TcpListener::Listen(lis->Port());
  // lis is still open and holds the port, which is what makes the second bind fail.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.err().Text(), "listen tcp " + lis->Addr() + ": bind: address already in use");
}

TEST(Socket, SplitHostPort) {
  // An IPv6 host needs brackets, as the colons in ::1:443 do not show where the port begins. A
  // port may be empty after its colon, but the colon itself is required, even after a bracketed
  // host.
  struct Case {
    const char* s;
    bool bOk;
    const char* sHost;
    const char* sPort;
  } aCases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80"}, {"[::1]:443", true, "::1", "443"},
      {"host:", true, "host", ""},                {"host", false, "", ""},
      {"::1:443", false, "", ""},                  {"[::1]", false, "", ""},
  };
  for (const Case& c : aCases) {
    std::string sHost, sPort;
    EXPECT_EQ(SplitHostPort(c.s, sHost, sPort), c.bOk) << c.s;
    // The outputs are compared on success alone; what they hold after a refusal is left open.
    if (c.bOk) {
      EXPECT_EQ(sHost, c.sHost);
      EXPECT_EQ(sPort, c.sPort);
    }
  }
}
