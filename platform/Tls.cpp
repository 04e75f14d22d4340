/*
 * Runs a TLS client over a non-blocking TcpConn by giving OpenSSL a custom BIO whose callbacks try
 * the socket once and return. When a try would block, the retry flag comes back through
 * SSL_get_error as WANT_READ or WANT_WRITE, and the caller's loop waits in TcpConn and repeats the
 * call. Real failures are noted in the BioState attached to the BIO, from which sslError builds
 * the error. TlsClient applies the settings before the handshake starts and hands out a connection
 * once it has succeeded. OpenSSL's error queue belongs to the thread, so it is cleared around
 * calls to keep old entries out of later results.
 */
#include "platform/Tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

#include <cstdio>

#include "platform/X509.h"

namespace platform {

namespace {

// What the BIO under the TLS layer saw: the end of the stream, or a system error.
struct BioState {
  // Borrowed: the TlsConn owns the socket and frees the SSL, and with it this state, before the
  // socket goes.
  TcpConn* pTcp;
  // Stays set once the stream has ended.
  bool bEnd = false;
  // Holds the socket's error until sslError reports it and resets it to 0.
  int nErrno = 0;
};

// A positive count is progress, 0 means the socket would block, and a negative result is an error.
// Without the retry flag, OpenSSL would take the 0 case for a failure instead of asking for a
// wait.
int bioWrite(BIO* b, const char* data, std::size_t len, std::size_t* pWritten) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  long n = st->pTcp->TryWrite({reinterpret_cast<const std::uint8_t*>(data), len});
  if (n > 0) {
    *pWritten = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) {
    BIO_set_retry_write(b);
  } else {
    st->nErrno = st->pTcp->LastSysError();
  }
  return 0;
}

int bioRead(BIO* b, char* data, std::size_t len, std::size_t* pRead) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  long n = st->pTcp->TryRead({reinterpret_cast<std::uint8_t*>(data), len});
  if (n > 0) {
    *pRead = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) {
    // Leads to SSL_ERROR_WANT_READ, on which the calling loop waits and tries again.
    BIO_set_retry_read(b);
  } else if (n == -2) {
    st->bEnd = true;
  } else {
    st->nErrno = st->pTcp->LastSysError();
  }
  return 0;
}

// OpenSSL flushes the BIO during the handshake and treats 0 as failure. Nothing is buffered here,
// so a flush has succeeded already.
long bioCtrl(BIO*, int nCmd, long, void*) { return nCmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised. The BioState
  // is attached afterwards, by TlsClient.
  BIO_set_init(b, 1);
  return 1;
}

// Called when SSL_free releases the BIO; frees the state but not the socket it points to.
int bioDestroy(BIO* b) {
  delete static_cast<BioState*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* bioMethod() {
  // Built once, on first use, and kept for the life of the process, since the BIOs made from it
  // refer to it.
  static BIO_METHOD* pMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tcp stream");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return pMethod;
}

std::string hex4(std::uint16_t u) {
  // The text needs 7 bytes: "0x", four digits and the terminator.
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(u));
  return buf;
}

bool isIpLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

struct GroupName {
  std::uint16_t uId;
  const char* pName;
};
constexpr GroupName kGroups[] = {
    {23, "P-256"}, {24, "P-384"}, {25, "P-521"}, {29, "X25519"}, {30, "X448"},
    {256, "ffdhe2048"}, {257, "ffdhe3072"}, {4588, "X25519MLKEM768"},
};

// Applies the cipher suites, versions and groups; an error names the setting that cannot be had.
Error configure(SSL* ssl, const TlsSettings& settings) {
  // Both limits may be changed by the choice of suites below; 0 leaves the library's own limit in
  // place.
  int nMin = settings.uMinVersion;
  int nMax = 0;
  if (!settings.auCipherSuites.empty()) {
    std::string s13, s12;
    for (std::uint16_t uId : settings.auCipherSuites) {
      // SSL_CIPHER_find takes the id as its two bytes on the wire, high byte first: 0x1301 becomes
      // 13 01.
      const unsigned char aby[2] = {static_cast<unsigned char>(uId >> 8),
                                    static_cast<unsigned char>(uId & 0xFF)};
      const SSL_CIPHER* pCipher = SSL_CIPHER_find(ssl, aby);
      if (pCipher == nullptr) {
        return Error::New("tls: cipher suite " + hex4(uId) + " is not available");
      }
      // TLS 1.3 suites have the high byte 0x13 and are set through a separate call, so 0x1301 goes
      // to s13 and 0xC02F to s12.
      std::string& sList = (uId >> 8) == 0x13 ? s13 : s12;
      if (!sList.empty()) sList += ':';
      sList += SSL_CIPHER_get_name(pCipher);
    }
    // Offer exactly the chosen suites: without suites of one protocol generation, that
    // generation is not offered either.
    if (SSL_set_ciphersuites(ssl, s13.c_str()) != 1) {
      ERR_clear_error();
      return Error::New("tls: cipher suites " + s13 + " are not available");
    }
    if (s12.empty()) {
      // With 0x1301 as the sole suite and uMinVersion 0, the minimum becomes 0x0304. A higher
      // configured minimum is kept.
      if (nMin < TLS1_3_VERSION) nMin = TLS1_3_VERSION;
    } else {
      if (SSL_set_cipher_list(ssl, s12.c_str()) != 1) {
        ERR_clear_error();
        return Error::New("tls: cipher suites " + s12 + " are not available");
      }
      if (s13.empty()) nMax = TLS1_2_VERSION;
    }
  }
  if (nMin != 0 && SSL_set_min_proto_version(ssl, nMin) != 1) {
    ERR_clear_error();
    return Error::New("tls: minimum protocol version " + hex4(static_cast<std::uint16_t>(nMin)) +
                      " is not supported");
  }
  if (nMax != 0) SSL_set_max_proto_version(ssl, nMax);
  if (!settings.auGroups.empty()) {
    std::string sList, sMissing;
    for (std::uint16_t uId : settings.auGroups) {
      std::string sName = TlsGroupName(uId);
      // Tries each group alone to learn whether the library has it. This overwrites the SSL's
      // group list every time, so the full list has to be set after the loop. For {29, 9999},
      // sList ends as "X25519" and sMissing as "0x270F (9999)".
      if (!sName.empty() && SSL_set1_groups_list(ssl, sName.c_str()) == 1) {
        if (!sList.empty()) sList += ':';
        sList += sName;
      } else {
        ERR_clear_error();
        if (!sMissing.empty()) sMissing += ", ";
        sMissing += (sName.empty() ? hex4(uId) : sName) + " (" + std::to_string(uId) + ")";
      }
    }
    // A group this library lacks is left out of the preferences; with none left, fail clearly.
    if (sList.empty()) {
      return Error::New("tls: no configured key-exchange group is available in this TLS library: " +
                        sMissing);
    }
    if (SSL_set1_groups_list(ssl, sList.c_str()) != 1) {
      ERR_clear_error();
      return Error::New("tls: key-exchange groups " + sList + " are not available");
    }
  }
  return Error();
}

}  // namespace

std::string TlsLibraryVersion() { return OpenSSL_version(OPENSSL_VERSION); }

namespace {
struct ClientProbe {
  // Must stay declared before pSsl, whose initialiser uses it. Either may be null, which the free
  // functions accept.
  SSL_CTX* pCtx = SSL_CTX_new(TLS_client_method());
  SSL* pSsl = pCtx != nullptr ? SSL_new(pCtx) : nullptr;
  ~ClientProbe() {
    SSL_free(pSsl);
    SSL_CTX_free(pCtx);
  }
};
}  // namespace

int TlsDefaultSecurityLevel() {
  ClientProbe probe;
  // 0 is also the answer when no client could be created.
  int n = probe.pSsl != nullptr ? SSL_get_security_level(probe.pSsl) : 0;
  ERR_clear_error();
  return n;
}

// Sets the suite on a throwaway client, then looks for it in the list that client would really
// offer, since a name can be accepted and still be filtered out.
bool TlsCipherSuiteUsable(std::uint16_t uId) {
  ClientProbe probe;
  if (probe.pSsl == nullptr) {
    ERR_clear_error();
    return false;
  }
  const unsigned char aby[2] = {static_cast<unsigned char>(uId >> 8),
                                static_cast<unsigned char>(uId & 0xFF)};
  const SSL_CIPHER* pCipher = SSL_CIPHER_find(probe.pSsl, aby);
  bool bUsable = false;
  if (pCipher != nullptr) {
    const char* pcName = SSL_CIPHER_get_name(pCipher);
    bUsable = (uId >> 8) == 0x13 ? SSL_set_ciphersuites(probe.pSsl, pcName) == 1
                                 : SSL_set_cipher_list(probe.pSsl, pcName) == 1;
    if (bUsable) {
      // What a client would offer, after the security level and the versions are applied.
      STACK_OF(SSL_CIPHER)* pList = SSL_get1_supported_ciphers(probe.pSsl);
      bUsable = false;
      for (int i = 0; pList != nullptr && i < sk_SSL_CIPHER_num(pList); ++i) {
        // Compares ids, as the list can hold other suites: setting a TLS 1.2 suite leaves the
        // default TLS 1.3 ones in place.
        if (SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(pList, i)) == uId) bUsable = true;
      }
      // Frees the list itself; the ciphers in it belong to the library.
      sk_SSL_CIPHER_free(pList);
    }
  }
  ERR_clear_error();
  return bUsable;
}

std::string TlsGroupName(std::uint16_t uId) {
  for (const GroupName& g : kGroups) {
    if (g.uId == uId) return g.pName;
  }
  return {};
}

TlsConn::~TlsConn() {
  // Also frees the BIO and its BioState. No closing alert is sent here; that is done by Close.
  SSL_free(static_cast<SSL*>(m_pSsl));
  SSL_CTX_free(static_cast<SSL_CTX*>(m_pCtx));
}

// Picks the most specific cause: the peer's closing alert, then a socket error, then the end of
// the stream, and last the queued OpenSSL text. Call it straight after the failed operation, with
// that operation's return value.
Error TlsConn::sslError(std::string_view sOp, int nRet) {
  SSL* ssl = static_cast<SSL*>(m_pSsl);
  // Has to run before the queue is read out, because SSL_get_error looks at the queue itself.
  int nErr = SSL_get_error(ssl, nRet);
  auto* st = static_cast<BioState*>(BIO_get_data(SSL_get_rbio(ssl)));
  std::string sQueued = QueuedCryptoErrors();
  if (nErr == SSL_ERROR_ZERO_RETURN) return ErrStreamEnd();
  if (st->nErrno != 0) {
    int e = st->nErrno;
    st->nErrno = 0;
    return m_pTcp->SysError(sOp, e);
  }
  // Tested before the queued text, since OpenSSL 3 may queue an error of its own for the same
  // event.
  if (st->bEnd) return ErrStreamEnd();
  if (sQueued.empty()) sQueued = "error " + std::to_string(nErr);
  return Error::New(std::string(sOp) + " tcp " + m_pTcp->LocalAddr() + "->" + m_pTcp->RemoteAddr() +
                    ": tls: " + sQueued);
}

Result<std::size_t> TlsConn::Read(std::span<std::uint8_t> aby) {
  if (m_pTcp->IsClosed()) return m_pTcp->Read(aby);
  if (aby.empty()) return std::size_t{0};
  SSL* ssl = static_cast<SSL*>(m_pSsl);
  for (;;) {
    // An old entry in the queue could make SSL_get_error report a failure where the call merely
    // needs to wait.
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_read_ex(ssl, aby.data(), aby.size(), &n);
    if (r == 1) return n;
    int nErr = SSL_get_error(ssl, r);
    if (nErr == SSL_ERROR_WANT_READ || nErr == SSL_ERROR_WANT_WRITE) {
      // The direction to wait for is OpenSSL's choice: a read may first have to send protocol
      // data, and a write may have to receive some.
      if (Error err = m_pTcp->WaitReady(nErr == SSL_ERROR_WANT_WRITE, "read")) return err;
      continue;
    }
    return sslError("read", r);
  }
}

Result<std::size_t> TlsConn::Write(std::span<const std::uint8_t> aby) {
  if (m_pTcp->IsClosed()) return m_pTcp->Write(aby);
  SSL* ssl = static_cast<SSL*>(m_pSsl);
  std::size_t nDone = 0;
  while (nDone < aby.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    // After a wait nDone is unchanged, so the call is repeated with the same pointer and length,
    // as OpenSSL requires for a retried write.
    int r = SSL_write_ex(ssl, aby.data() + nDone, aby.size() - nDone, &n);
    if (r == 1) {
      nDone += n;
      continue;
    }
    int nErr = SSL_get_error(ssl, r);
    if (nErr == SSL_ERROR_WANT_READ || nErr == SSL_ERROR_WANT_WRITE) {
      // The count goes back with the error, so the caller learns how much was accepted before the
      // failure.
      if (Error err = m_pTcp->WaitReady(nErr == SSL_ERROR_WANT_WRITE, "write")) return {nDone, err};
      continue;
    }
    return {nDone, sslError("write", r)};
  }
  return nDone;
}

Error TlsConn::Close() {
  // The alert needs an open socket, so it goes before the TCP close; a repeated Close skips it.
  if (!m_pTcp->IsClosed()) {
    // One try at the closing alert; a peer that does not take it at once does not hold us.
    ERR_clear_error();
    SSL_shutdown(static_cast<SSL*>(m_pSsl));
    ERR_clear_error();
  }
  return m_pTcp->Close();
}

// Goes straight to the socket, without trying the closing alert.
Error TlsConn::CloseAbortive() { return m_pTcp->CloseAbortive(); }

std::uint16_t TlsConn::Version() const {
  return static_cast<std::uint16_t>(SSL_version(static_cast<const SSL*>(m_pSsl)));
}

std::uint16_t TlsConn::CipherSuite() const {
  const SSL_CIPHER* p = SSL_get_current_cipher(static_cast<const SSL*>(m_pSsl));
  // 0 means that no cipher has been negotiated.
  return p ? SSL_CIPHER_get_protocol_id(p) : 0;
}

std::string TlsConn::CipherSuiteName() const {
  const SSL_CIPHER* p = SSL_get_current_cipher(static_cast<const SSL*>(m_pSsl));
  const char* pName = p ? SSL_CIPHER_standard_name(p) : nullptr;
  return pName ? pName : "";
}

std::vector<std::vector<std::uint8_t>> TlsConn::PeerChainDer() const {
  std::vector<std::vector<std::uint8_t>> aChain;
  // On a client this list includes the leaf. It still belongs to the SSL, so it is not freed here.
  STACK_OF(X509)* pChain = SSL_get_peer_cert_chain(static_cast<const SSL*>(m_pSsl));
  if (pChain == nullptr) return aChain;
  for (int i = 0; i < sk_X509_num(pChain); ++i) {
    X509* pCert = sk_X509_value(pChain, i);
    // The first call just measures. The second writes the bytes and advances the pointer it is
    // given, hence the separate p.
    int nLen = i2d_X509(pCert, nullptr);
    if (nLen <= 0) continue;
    std::vector<std::uint8_t> aby(static_cast<std::size_t>(nLen));
    unsigned char* p = aby.data();
    i2d_X509(pCert, &p);
    aChain.push_back(std::move(aby));
  }
  return aChain;
}

Result<std::unique_ptr<TlsConn>> TlsClient(std::unique_ptr<TcpConn> pTcp, const TlsSettings& settings) {
  ERR_clear_error();
  SSL_CTX* pCtx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = pCtx ? SSL_new(pCtx) : nullptr;
  if (ssl == nullptr) {
    SSL_CTX_free(pCtx);
    pTcp->Close();
    return Error::New("tls: cannot create a client: " + QueuedCryptoErrors());
  }
  SSL_CTX_set_verify(pCtx, SSL_VERIFY_NONE, nullptr);
  SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  BIO* pBio = BIO_new(bioMethod());
  BIO_set_data(pBio, new BioState{pTcp.get()});
  // One BIO serves both directions, and the SSL takes over the single reference to it.
  SSL_set_bio(ssl, pBio, pBio);
  // From here pConn owns the socket, context and SSL, so every return below releases them.
  std::unique_ptr<TlsConn> pConn(new TlsConn(std::move(pTcp), pCtx, ssl));

  Error err = configure(ssl, settings);
  if (!err && !settings.sServerName.empty() && !isIpLiteral(settings.sServerName)) {
    SSL_set_tlsext_host_name(ssl, settings.sServerName.c_str());
  }
  // An error from configure skips the handshake and falls through to the close below.
  while (!err) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) return pConn;
    int nErr = SSL_get_error(ssl, r);
    if (nErr == SSL_ERROR_WANT_READ || nErr == SSL_ERROR_WANT_WRITE) {
      err = pConn->m_pTcp->WaitReady(nErr == SSL_ERROR_WANT_WRITE, "handshake");
    } else {
      err = pConn->sslError("handshake", r);
      // Replaces the bare end of stream with a text that names the peer, but keeps the EndOfFile
      // kind so that callers can still test for it.
      if (err.Is(ErrorKind::EndOfFile)) {
        err = Error::WithKinds("tls: handshake with " + pConn->RemoteAddr() +
                                   " failed: the peer closed the connection",
                               {ErrorKind::EndOfFile});
      }
    }
  }
  // Closes the socket directly, so no closing alert is tried on an unfinished handshake.
  pConn->m_pTcp->Close();
  return err;
}

}  // namespace platform
