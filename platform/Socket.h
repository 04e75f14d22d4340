// Stream sockets: TCP connections with a connect time limit and cancellation, read and write
// deadlines that any thread may move, abortive close, and a loopback listener with an accept
// deadline. TLS connections (platform/Tls.h) ride on the same interface.
//
// Error texts follow the usual "op tcp local->remote: reason" form, and the reasons are the
// lower-case system texts ("connection reset by peer", "broken pipe"), because callers tell a
// lost connection from other failures by them. A passed deadline is "i/o timeout" (kind
// Timeout); the end of the stream is the text "EOF" (kind EndOfFile).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"

namespace platform {

using SocketClock = Context::Clock;
// The zero time point: as a deadline it means "no deadline".
inline constexpr SocketClock::time_point NoDeadline{};

// The end of a stream: text "EOF", kind EndOfFile.
const Error& ErrStreamEnd();

class TlsConn;

// A connected byte stream. One reader and one writer at a time; the deadline setters may be
// called from any thread at any time.
class Socket {
 public:
  virtual ~Socket() = default;
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Reads at least one byte (none for an empty buffer). At the end of the stream: ErrStreamEnd().
  virtual Result<std::size_t> Read(std::span<std::uint8_t> aby) = 0;
  // Writes every byte; on failure the result holds the count written before it, and the error.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> aby) = 0;

  // Deadlines for blocked and later reads or writes; NoDeadline clears. A deadline moved while
  // a read waits takes effect at once (a deadline in the past ends the wait with a timeout).
  virtual void SetReadDeadline(SocketClock::time_point tp) = 0;
  virtual void SetWriteDeadline(SocketClock::time_point tp) = 0;
  void SetDeadline(SocketClock::time_point tp) {
    SetReadDeadline(tp);
    SetWriteDeadline(tp);
  }

  // Closes the stream; a second close fails with "use of closed network connection".
  virtual Error Close() = 0;
  // Closes with a zero linger time, so the peer sees a reset instead of an orderly end.
  virtual Error CloseAbortive() = 0;
  virtual bool IsClosed() const = 0;

  // "host:port" texts (an IPv6 host in brackets); empty when unknown.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // The TLS layer of this stream, or null for a plain stream.
  virtual TlsConn* AsTls() { return nullptr; }
  virtual const TlsConn* AsTls() const { return nullptr; }
};

// A TCP connection.
class TcpConn final : public Socket {
 public:
  // Takes a connected socket (made non-blocking here).
  explicit TcpConn(int fd);
  ~TcpConn() override;

  Result<std::size_t> Read(std::span<std::uint8_t> aby) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> aby) override;
  void SetReadDeadline(SocketClock::time_point tp) override;
  void SetWriteDeadline(SocketClock::time_point tp) override;
  Error Close() override;
  Error CloseAbortive() override;
  bool IsClosed() const override { return m_fd < 0; }
  std::string LocalAddr() const override { return m_sLocal; }
  std::string RemoteAddr() const override { return m_sRemote; }

  // While set, waits also end when the context ends, with the context's error. Set and cleared
  // by the owning thread only; the context must outlive the setting.
  void SetContext(const Context* pCtx) { m_pCtx = pCtx; }

  // Sets the zero linger time without closing.
  Error SetLingerZero();

  // For a layer above the stream (TLS): one non-blocking attempt, and the wait for readiness.
  // TryRead/TryWrite give the count, 0 for "would block", or -1 with LastSysError() set; TryRead
  // gives -2 at the end of the stream.
  long TryRead(std::span<std::uint8_t> aby);
  long TryWrite(std::span<const std::uint8_t> aby);
  int LastSysError() const { return m_nLastErrno; }
  // Waits until the socket is readable (bWrite false) or writable; the error of a passed
  // deadline, an ended context or a closed socket otherwise. sOp names the operation.
  Error WaitReady(bool bWrite, std::string_view sOp);
  // The error for a system error number in an operation.
  Error SysError(std::string_view sOp, int nErrno) const;
  int Fd() const { return m_fd; }

 private:
  struct Direction {
    std::atomic<std::int64_t> nDeadline{0};  // steady-clock nanoseconds; 0: none
    int fdWake = -1;                         // eventfd poked when the deadline moves
  };
  void setDeadline(Direction& dir, SocketClock::time_point tp);
  Error opError(std::string_view sOp, std::string_view sReason,
                std::vector<ErrorKind> aKinds = {}) const;
  Error closeFd(bool bAbortive);

  int m_fd;
  std::string m_sLocal;
  std::string m_sRemote;
  Direction m_read;
  Direction m_write;
  const Context* m_pCtx = nullptr;
  int m_nLastErrno = 0;
};

// The host names of an IP address by reverse name resolution (no deadline, no cancellation), in
// the order the resolver gives them; an error when the resolver knows no name.
Result<std::vector<std::string>> LookupAddr(const std::string& sAddress);

// Opens a TCP connection to "host:port" (a name, an IPv4 address, or an IPv6 address in
// brackets). Each address the name resolves to is tried in turn within the one time limit
// (nTimeoutMs 0: none of its own). Cancelling ctx ends the attempt at once with an error that
// is the context's error (Is(Canceled) or Is(DeadlineExceeded)); the limit passing gives
// "dial tcp <addr>: i/o timeout" (kind Timeout).
Result<std::unique_ptr<TcpConn>> DialTcp(std::string_view sAddressAndPort, std::uint32_t nTimeoutMs,
                                         const Context& ctx);

// A listening TCP socket on the IPv4 loopback address.
class TcpListener {
 public:
  // Port 0 lets the system choose.
  static Result<std::unique_ptr<TcpListener>> Listen(std::uint16_t uPort, int nBacklog = 16);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t Port() const { return m_uPort; }
  std::string Addr() const;  // "127.0.0.1:port"
  // Bounds Accept; NoDeadline clears. May be called from any thread.
  void SetAcceptDeadline(SocketClock::time_point tp);
  // Waits for one connection; "accept tcp 127.0.0.1:port: i/o timeout" once the deadline passes.
  Result<std::unique_ptr<TcpConn>> Accept();
  Error Close();

 private:
  TcpListener(int fd, std::uint16_t uPort);
  int m_fd;
  std::uint16_t m_uPort;
  std::atomic<std::int64_t> m_nDeadline{0};
  int m_fdWake = -1;
};

// "host:port" of a socket address structure (IPv6 in brackets).
std::string FormatSockAddr(const void* pSockAddr);
// Splits "host:port" or "[v6]:port"; false when the text has no port part.
bool SplitHostPort(std::string_view s, std::string& sHost, std::string& sPort);

}  // namespace platform
