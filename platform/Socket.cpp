/*
 * Gives non-blocking TCP sockets calls that wait. Read, Write and Accept try the system call
 * first; when it would block they poll the socket together with an eventfd that the deadline
 * setters poke, then start over with the deadline read afresh. DialTcp resolves a name, tries its
 * addresses through connectOne and, like Accept, hands the descriptor to a new TcpConn, which owns
 * it from then on. Deadlines are held as atomic nanosecond counts with 0 for none, so that other
 * threads can move them.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

std::int64_t toNs(SocketClock::time_point tp) {
  if (tp == NoDeadline) return 0;
  // A time point less than a nanosecond from zero would also truncate to 0 and read as "none"; it
  // becomes 1 instead.
  std::int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return n == 0 ? 1 : n;  // keep 0 for "none"
}

std::int64_t nowNs() { return toNs(SocketClock::now()); }

// Milliseconds for poll() until a deadline (rounded up so the deadline has passed when poll
// returns); -1 without one.
int pollTimeout(std::int64_t nDeadline) {
  if (nDeadline == 0) return -1;
  std::int64_t nLeft = nDeadline - nowNs();
  // A passed deadline makes poll() only look and return; the caller's next turn then reports the
  // timeout.
  if (nLeft <= 0) return 0;
  // 1'500'000 ns left gives 2 ms. Rounding down would give 1 ms, and under a millisecond it would
  // give 0, so the caller would spin until the deadline.
  std::int64_t nMs = (nLeft + 999'999) / 1'000'000;
  // The cap keeps the value within an int. Waking early at the cap does no harm, because the
  // callers loop and work out the time left again.
  return nMs > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(nMs);
}

// The system's text for an error number, in lower case as the lost-connection tests expect.
std::string sysReason(int nErrno) {
  std::string s = std::strerror(nErrno);
  // Only the first letter changes: "Connection reset by peer" becomes "connection reset by peer".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The first read takes the eventfd's whole count and resets it; the next fails because the
// descriptor is non-blocking, which ends the loop. Left undrained, the eventfd would make every
// later poll() return at once.
void drain(int fd) {
  std::uint64_t u;
  while (::read(fd, &u, sizeof u) > 0) {
  }
}

// Adds one to the eventfd's count, so several pokes before a drain merge into one wake-up. The
// result can be ignored: a write refused because the count is full means the descriptor is
// readable already.
void poke(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

int newWakeFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

std::string localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FormatSockAddr(&ss);
}

// Empty when the socket has no peer; opError then leaves out the "->" part.
std::string remoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FormatSockAddr(&ss);
}

Error ctxError(std::string sPrefix, const Context& ctx) {
  Error err = ctx.Err();
  // Without this fallback a context that reports no error would yield a text with no reason and an
  // error with no kind to test for.
  if (!err) err = ErrCanceled();
  return Error::Wrap(sPrefix + err.Text(), err);
}

}  // namespace

// Shares its text with ErrEndOfData and its kind with ErrEndOfFile, so neither text nor kind alone
// tells it from both.
const Error& ErrStreamEnd() {
  static const Error& err = KeepForever(Error::WithKinds("EOF", {ErrorKind::EndOfFile}));
  return err;
}

std::string FormatSockAddr(const void* pSockAddr) {
  const auto* sa = static_cast<const sockaddr*>(pSockAddr);
  // Sized for the longer IPv6 form, so it fits both families; zero-filled, so it is a valid empty
  // string before the conversion.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* sin = static_cast<const sockaddr_in*>(pSockAddr);
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = static_cast<const sockaddr_in6*>(pSockAddr);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(sin6->sin6_port));
  }
  return {};
}

// "[::1]:80" gives "::1" and "80". Both outputs stay untouched when the result is false; an empty
// host or port, as in ":80", is accepted.
bool SplitHostPort(std::string_view s, std::string& sHost, std::string& sPort) {
  if (!s.empty() && s.front() == '[') {
    std::size_t iEnd = s.find(']');
    if (iEnd == std::string_view::npos || iEnd + 1 >= s.size() || s[iEnd + 1] != ':') return false;
    sHost = std::string(s.substr(1, iEnd - 1));
    sPort = std::string(s.substr(iEnd + 2));
    return true;
  }
  std::size_t iColon = s.rfind(':');
  // A second colon outside brackets, as in "::1:80", is refused, since the host's end would be
  // ambiguous.
  if (iColon == std::string_view::npos || s.substr(0, iColon).find(':') != std::string_view::npos) {
    return false;
  }
  sHost = std::string(s.substr(0, iColon));
  sPort = std::string(s.substr(iColon + 1));
  return true;
}

// ---- TcpConn ----

TcpConn::TcpConn(int fd) : m_fd(fd) {
  int nFlags = ::fcntl(fd, F_GETFL, 0);
  if (nFlags >= 0) ::fcntl(fd, F_SETFL, nFlags | O_NONBLOCK);
  // Turns off the delay that gathers small writes, so a short request leaves at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Both addresses are read now and kept, because error texts still need them after the descriptor
  // is closed.
  m_sLocal = localOf(fd);
  m_sRemote = remoteOf(fd);
  // Each direction has its own eventfd, so the reader cannot drain a wake-up meant for the writer.
  m_read.fdWake = newWakeFd();
  m_write.fdWake = newWakeFd();
}

// m_fd is -1 after a Close, so it is not closed twice. The eventfds stay open until here because
// closeFd still pokes them.
TcpConn::~TcpConn() {
  if (m_fd >= 0) ::close(m_fd);
  if (m_read.fdWake >= 0) ::close(m_read.fdWake);
  if (m_write.fdWake >= 0) ::close(m_write.fdWake);
}

Error TcpConn::opError(std::string_view sOp, std::string_view sReason,
                       std::vector<ErrorKind> aKinds) const {
  std::string s(sOp);
  s += " tcp ";
  s += m_sLocal;
  if (!m_sRemote.empty()) {
    s += "->";
    s += m_sRemote;
  }
  s += ": ";
  s += sReason;
  // An error without kinds, such as one from SysError, can be told apart only by its text.
  return aKinds.empty() ? Error::New(std::move(s)) : Error::WithKinds(std::move(s), std::move(aKinds));
}

Error TcpConn::SysError(std::string_view sOp, int nErrno) const {
  return opError(sOp, sysReason(nErrno));
}

void TcpConn::setDeadline(Direction& dir, SocketClock::time_point tp) {
  // Store first, then poke: a waiter woken in the other order could drain the poke, read the old
  // deadline and sleep on it.
  dir.nDeadline.store(toNs(tp));
  if (dir.fdWake >= 0) poke(dir.fdWake);
}

void TcpConn::SetReadDeadline(SocketClock::time_point tp) { setDeadline(m_read, tp); }
void TcpConn::SetWriteDeadline(SocketClock::time_point tp) { setDeadline(m_write, tp); }

// Polls the socket, this direction's eventfd and, when a context is set, its descriptor. A poke or
// an expired poll() just starts another turn, whose deadline check decides.
Error TcpConn::WaitReady(bool bWrite, std::string_view sOp) {
  Direction& dir = bWrite ? m_write : m_read;
  for (;;) {
    if (m_fd < 0) return opError(sOp, "use of closed network connection");
    std::int64_t nDeadline = dir.nDeadline.load();
    if (nDeadline != 0 && nowNs() >= nDeadline) {
      return opError(sOp, "i/o timeout", {ErrorKind::Timeout});
    }
    pollfd afd[3];
    nfds_t n = 0;
    afd[n++] = pollfd{m_fd, static_cast<short>(bWrite ? POLLOUT : POLLIN), 0};
    afd[n++] = pollfd{dir.fdWake, POLLIN, 0};
    int fdDone = m_pCtx ? m_pCtx->DoneFd() : -1;
    if (fdDone >= 0) afd[n++] = pollfd{fdDone, POLLIN, 0};
    int rc = ::poll(afd, n, pollTimeout(nDeadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return SysError(sOp, errno);
    }
    // Looked at before the socket, so an ended context wins even when data is ready. The third
    // entry is filled only when fdDone is valid, hence the first test.
    if (fdDone >= 0 && (afd[2].revents & POLLIN)) {
      // The empty reason makes opError return just the prefix up to ": ", to which ctxError adds
      // the context's text.
      return ctxError(opError(sOp, "").Text(), *m_pCtx);
    }
    if (afd[1].revents & POLLIN) drain(dir.fdWake);
    // Error and hang-up events count as ready too; the next recv or send then reports the actual
    // failure.
    if (afd[0].revents != 0) return Error();
  }
}

long TcpConn::TryRead(std::span<std::uint8_t> aby) {
  for (;;) {
    ssize_t n = ::recv(m_fd, aby.data(), aby.size(), 0);
    if (n > 0) return static_cast<long>(n);
    // recv also gives 0 for an empty buffer, which is why Read turns that case away before it
    // comes here.
    if (n == 0) return -2;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // Saved at once, since later system calls may overwrite errno.
    m_nLastErrno = errno;
    return -1;
  }
}

long TcpConn::TryWrite(std::span<const std::uint8_t> aby) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; the default signal
    // would end the process.
    ssize_t n = ::send(m_fd, aby.data(), aby.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    m_nLastErrno = errno;
    return -1;
  }
}

Result<std::size_t> TcpConn::Read(std::span<std::uint8_t> aby) {
  if (m_fd < 0) return opError("read", "use of closed network connection");
  if (aby.empty()) return std::size_t{0};
  for (;;) {
    std::int64_t nDeadline = m_read.nDeadline.load();
    if (nDeadline != 0 && nowNs() >= nDeadline) {
      return opError("read", "i/o timeout", {ErrorKind::Timeout});
    }
    // Tried before any wait, so bytes that have already arrived need no poll(), and a context's
    // end is noticed only when the read would block.
    long n = TryRead(aby);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == -2) return ErrStreamEnd();
    if (n == -1) return SysError("read", m_nLastErrno);
    if (Error err = WaitReady(false, "read")) return err;
  }
}

Result<std::size_t> TcpConn::Write(std::span<const std::uint8_t> aby) {
  if (m_fd < 0) return opError("write", "use of closed network connection");
  std::size_t nDone = 0;
  while (nDone < aby.size()) {
    std::int64_t nDeadline = m_write.nDeadline.load();
    if (nDeadline != 0 && nowNs() >= nDeadline) {
      // Carries both count and error: if 4000 of 10000 bytes were taken when the deadline passes,
      // the value is 4000 and ok() is false.
      return {nDone, opError("write", "i/o timeout", {ErrorKind::Timeout})};
    }
    long n = TryWrite(aby.subspan(nDone));
    if (n > 0) {
      nDone += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0) return {nDone, SysError("write", m_nLastErrno)};
    if (Error err = WaitReady(true, "write")) return {nDone, err};
  }
  return nDone;
}

Error TcpConn::SetLingerZero() {
  if (m_fd < 0) return opError("set", "use of closed network connection");
  // Linger on with zero seconds makes close() drop unsent data and send a reset.
  linger lg{1, 0};
  if (::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
    return SysError("set", errno);
  }
  return Error();
}

Error TcpConn::closeFd(bool bAbortive) {
  if (m_fd < 0) return opError("close", "use of closed network connection");
  Error err;
  // Must come before close(), which acts on the option. If setting it fails, the close still goes
  // ahead and this first error is the one returned.
  if (bAbortive) err = SetLingerZero();
  int fd = m_fd;
  // Cleared before close(), because the system may give the freed number to another socket.
  m_fd = -1;
  if (::close(fd) != 0 && !err) err = SysError("close", errno);
  // Wake any wait so it sees the closed socket.
  if (m_read.fdWake >= 0) poke(m_read.fdWake);
  if (m_write.fdWake >= 0) poke(m_write.fdWake);
  return err;
}

Error TcpConn::Close() { return closeFd(false); }
Error TcpConn::CloseAbortive() { return closeFd(true); }

// ---- dialing ----

namespace {

// Connects one resolved address. An empty error with fdOut set on success.
Error connectOne(const addrinfo* ai, const std::string& sAddr, std::int64_t nDeadline,
                 const Context& ctx, int& fdOut) {
  fdOut = -1;
  // Non-blocking from the start, so connect() returns EINPROGRESS and the wait below can obey the
  // deadline and the context.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Error::New("dial tcp " + sAddr + ": socket: " + sysReason(errno));
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    // Kept before close(), which may change errno.
    int e = errno;
    ::close(fd);
    return Error::New("dial tcp " + sAddr + ": connect: " + sysReason(e));
  }
  if (rc != 0) {
    int fdDone = ctx.DoneFd();
    for (;;) {
      if (nDeadline != 0 && nowNs() >= nDeadline) {
        ::close(fd);
        return Error::WithKinds("dial tcp " + sAddr + ": i/o timeout", {ErrorKind::Timeout});
      }
      pollfd afd[2] = {{fd, POLLOUT, 0}, {fdDone, POLLIN, 0}};
      // Passing a count of 1 leaves out the context's entry when it has no descriptor.
      int n = ::poll(afd, fdDone >= 0 ? 2 : 1, pollTimeout(nDeadline));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return Error::New("dial tcp " + sAddr + ": poll: " + sysReason(e));
      }
      if (fdDone >= 0 && (afd[1].revents & POLLIN)) {
        ::close(fd);
        return ctxError("dial tcp " + sAddr + ": ", ctx);
      }
      if (afd[0].revents != 0) break;
    }
    // Poll ends the wait for a refused connection as well as a made one; SO_ERROR tells which,
    // with 0 for success.
    int nErr = 0;
    socklen_t len = sizeof nErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nErr, &len);
    if (nErr != 0) {
      ::close(fd);
      return Error::New("dial tcp " + sAddr + ": connect: " + sysReason(nErr));
    }
  }
  fdOut = fd;
  return Error();
}

}  // namespace

Result<std::unique_ptr<TcpConn>> DialTcp(std::string_view sAddressAndPort, std::uint32_t nTimeoutMs,
                                         const Context& ctx) {
  std::string sAddr(sAddressAndPort);
  if (ctx.IsDone()) return ctxError("dial tcp " + sAddr + ": ", ctx);
  std::int64_t nDeadline = 0;
  // One fixed end time for the whole attempt: with a limit of 3000 ms, a lookup that takes 1000
  // leaves 2000 for all the addresses together. Widening to 64 bits first keeps the product from
  // overflowing.
  if (nTimeoutMs != 0) nDeadline = nowNs() + std::int64_t{nTimeoutMs} * 1'000'000;

  std::string sHost, sPort;
  if (!SplitHostPort(sAddr, sHost, sPort)) {
    return Error::New("dial tcp: address " + sAddr + ": missing port in address");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; service names are not looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* pList = nullptr;
  int rc = ::getaddrinfo(sHost.c_str(), sPort.c_str(), &hints, &pList);
  if (rc != 0) {
    // EAI_SYSTEM only says that the reason is in errno.
    std::string sReason = rc == EAI_SYSTEM ? sysReason(errno) : ::gai_strerror(rc);
    return Error::New("dial tcp: lookup " + sHost + ": " + sReason);
  }
  Error errFirst;
  int fd = -1;
  for (const addrinfo* ai = pList; ai != nullptr; ai = ai->ai_next) {
    Error err = connectOne(ai, sAddr, nDeadline, ctx, fd);
    if (!err) break;
    // When every address fails, the first failure is reported. A connect timeout raised by the
    // system itself carries no Timeout kind, so the next address is still tried.
    if (!errFirst) errFirst = err;
    // A passed limit or an ended context ends the whole attempt.
    if (err.Is(ErrorKind::Timeout) || err.Is(ErrorKind::Canceled) ||
        err.Is(ErrorKind::DeadlineExceeded)) {
      errFirst = err;
      break;
    }
  }
  ::freeaddrinfo(pList);
  // connectOne resets fd to -1 on each try, so a negative value here means that no address
  // connected.
  if (fd < 0) {
    return errFirst ? errFirst : Error::New("dial tcp " + sAddr + ": no address");
  }
  return std::make_unique<TcpConn>(fd);
}

// ---- TcpListener ----

TcpListener::TcpListener(int fd, std::uint16_t uPort) : m_fd(fd), m_uPort(uPort), m_fdWake(newWakeFd()) {}

TcpListener::~TcpListener() {
  if (m_fd >= 0) ::close(m_fd);
  if (m_fdWake >= 0) ::close(m_fdWake);
}

std::string TcpListener::Addr() const { return "127.0.0.1:" + std::to_string(m_uPort); }

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::uint16_t uPort, int nBacklog) {
  std::string sAddr = "127.0.0.1:" + std::to_string(uPort);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New("listen tcp " + sAddr + ": socket: " + sysReason(errno));
  // Lets the port be bound again while connections of an earlier listener are still winding down.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uPort);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    int e = errno;
    ::close(fd);
    return Error::New("listen tcp " + sAddr + ": bind: " + sysReason(e));
  }
  if (::listen(fd, nBacklog) != 0) {
    int e = errno;
    ::close(fd);
    return Error::New("listen tcp " + sAddr + ": listen: " + sysReason(e));
  }
  // Reads the bound address back, since with port 0 only the system knows which port it chose.
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, ntohs(sin.sin_port)));
}

void TcpListener::SetAcceptDeadline(SocketClock::time_point tp) {
  // Stored before the poke, for the same reason as in TcpConn::setDeadline.
  m_nDeadline.store(toNs(tp));
  if (m_fdWake >= 0) poke(m_fdWake);
}

Result<std::unique_ptr<TcpConn>> TcpListener::Accept() {
  std::string sPrefix = "accept tcp " + Addr() + ": ";
  for (;;) {
    if (m_fd < 0) return Error::New(sPrefix + "use of closed network connection");
    std::int64_t nDeadline = m_nDeadline.load();
    if (nDeadline != 0 && nowNs() >= nDeadline) {
      return Error::WithKinds(sPrefix + "i/o timeout", {ErrorKind::Timeout});
    }
    // The flags are given again because an accepted socket does not inherit them from the
    // listener.
    int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<TcpConn>(fd);
    // ECONNABORTED means that a client gave up while queued; the listener is still good, so the
    // next one is awaited.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::New(sPrefix + sysReason(errno));
    pollfd afd[2] = {{m_fd, POLLIN, 0}, {m_fdWake, POLLIN, 0}};
    int n = ::poll(afd, 2, pollTimeout(nDeadline));
    if (n < 0 && errno != EINTR) return Error::New(sPrefix + sysReason(errno));
    if (n > 0 && (afd[1].revents & POLLIN)) drain(m_fdWake);
  }
}

Error TcpListener::Close() {
  if (m_fd < 0) return Error::New("close tcp " + Addr() + ": use of closed network connection");
  ::close(m_fd);
  m_fd = -1;
  if (m_fdWake >= 0) poke(m_fdWake);
  return Error();
}

Result<std::vector<std::string>> LookupAddr(const std::string& sAddress) {
  addrinfo hints{};
  // Accepts only a numeric address, so no forward name lookup takes place.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* pList = nullptr;
  int rc = ::getaddrinfo(sAddress.c_str(), nullptr, &hints, &pList);
  if (rc != 0) return Error::New("lookup " + sAddress + ": " + ::gai_strerror(rc));
  std::vector<std::string> asNames;
  for (addrinfo* p = pList; p != nullptr; p = p->ai_next) {
    char acHost[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; otherwise its numeric text would come back
    // as if it were a name.
    if (::getnameinfo(p->ai_addr, p->ai_addrlen, acHost, sizeof acHost, nullptr, 0,
                      NI_NAMEREQD) == 0) {
      asNames.emplace_back(acHost);
      // The first name found ends the search, so a successful result holds one entry.
      break;
    }
  }
  ::freeaddrinfo(pList);
  if (asNames.empty()) return Error::New("lookup " + sAddress + ": no host name known");
  return asNames;
}

}  // namespace platform
