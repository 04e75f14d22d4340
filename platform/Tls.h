// TLS client connections over a TCP connection (OpenSSL). The TLS library verifies nothing:
// the peer's chain is handed to the caller, which does its own checking after the handshake.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/Socket.h"

namespace platform {

struct TlsSettings {
  std::string sServerName;                // sent as the server name unless it is an IP address
  std::vector<std::uint16_t> auCipherSuites;  // IANA ids, offered alone; empty: library default
  std::uint16_t uMinVersion = 0;          // e.g. 0x0303; 0: library default
  std::vector<std::uint16_t> auGroups;    // key-exchange group ids in order; empty: default
};

// The TLS library's own name for a key-exchange group id, or empty when it has none.
std::string TlsGroupName(std::uint16_t uId);

// The TLS library and its version ("OpenSSL 3.0.19 27 Jan 2026").
std::string TlsLibraryVersion();
// The security level a client of this library gets by default (its configuration's).
int TlsDefaultSecurityLevel();
// Whether a client of this library can offer the suite (IANA id) at its default security level.
bool TlsCipherSuiteUsable(std::uint16_t uId);

class TlsConn final : public Socket {
 public:
  ~TlsConn() override;

  Result<std::size_t> Read(std::span<std::uint8_t> aby) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> aby) override;
  void SetReadDeadline(SocketClock::time_point tp) override { m_pTcp->SetReadDeadline(tp); }
  void SetWriteDeadline(SocketClock::time_point tp) override { m_pTcp->SetWriteDeadline(tp); }
  Error Close() override;
  Error CloseAbortive() override;
  bool IsClosed() const override { return m_pTcp->IsClosed(); }
  std::string LocalAddr() const override { return m_pTcp->LocalAddr(); }
  std::string RemoteAddr() const override { return m_pTcp->RemoteAddr(); }
  TlsConn* AsTls() override { return this; }
  const TlsConn* AsTls() const override { return this; }

  TcpConn& Tcp() { return *m_pTcp; }
  // The negotiated protocol version (e.g. 0x0304) and cipher suite (IANA id and name; the name
  // is empty when the library knows none).
  std::uint16_t Version() const;
  std::uint16_t CipherSuite() const;
  std::string CipherSuiteName() const;
  // The peer's chain as sent, leaf first, each certificate in DER.
  std::vector<std::vector<std::uint8_t>> PeerChainDer() const;

 private:
  friend Result<std::unique_ptr<TlsConn>> TlsClient(std::unique_ptr<TcpConn>, const TlsSettings&);
  TlsConn(std::unique_ptr<TcpConn> pTcp, void* pCtx, void* pSsl)
      : m_pTcp(std::move(pTcp)), m_pCtx(pCtx), m_pSsl(pSsl) {}
  Error sslError(std::string_view sOp, int nRet);
  std::unique_ptr<TcpConn> m_pTcp;
  void* m_pCtx;  // SSL_CTX
  void* m_pSsl;  // SSL
};

// Runs the client handshake on pTcp under the deadlines and context set on it. On failure the
// connection is closed and the handshake's error returned.
Result<std::unique_ptr<TlsConn>> TlsClient(std::unique_ptr<TcpConn> pTcp, const TlsSettings& settings);

}  // namespace platform
