// X.509 certificate services (OpenSSL): PEM blocks, certificates and their fields, certificate
// pools, chain verification against a pool or the system trust store, CRLs and OCSP.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

struct x509_st;
struct X509_crl_st;

namespace platform {

// Certificate times in milliseconds since the epoch: RFC 5280 gives certificates that do not
// expire the notAfter 9999-12-31, which the clock's own nanosecond time points cannot hold.
using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;
// The current time as a certificate time.
inline SystemTime SystemTimeNow() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// The texts of the crypto library's queued errors, joined with ": " (the queue is emptied);
// sFallback when none is queued.
std::string QueuedCryptoErrors(std::string_view sFallback = {});

// One PEM block: its type ("CERTIFICATE"), whether it had header lines, and its decoded bytes.
struct PemBlock {
  std::string sType;
  bool bHeaders = false;
  std::vector<std::uint8_t> abyDer;
};
// The next PEM block at the front of the bytes, and the bytes after it; none when no whole
// block is left.
std::optional<PemBlock> DecodePem(std::span<const std::uint8_t>& aby);

struct CertExtension {
  std::string sOid;  // dotted
  bool bCritical = false;
  std::vector<std::uint8_t> abyValue;
};

struct CertBasicConstraints {
  bool bIsCA = false;
  int nMaxPathLen = -1;  // -1 when absent
  bool bMaxPathLenZero = false;
};

struct CertNameConstraints {
  bool bCritical = false;
  std::vector<std::string> asPermittedDNS, asExcludedDNS, asPermittedIP, asExcludedIP,
      asPermittedEmail, asExcludedEmail, asPermittedURI, asExcludedURI;
};

// A parsed certificate, immutable and cheap to copy (shared).
class Certificate {
 public:
  Certificate() = default;
  static Result<Certificate> ParseDer(std::span<const std::uint8_t> abyDer);

  // Shares a certificate the library holds (takes a reference of its own).
  static Certificate FromNative(x509_st* p);

  bool IsNull() const { return !m_p; }
  x509_st* Native() const { return m_p.get(); }
  bool SameAs(const Certificate& other) const;  // same DER

  int Version() const;  // 1 to 3
  std::string Subject() const;  // distinguished name text
  std::string Issuer() const;
  std::string CommonName() const;  // the last CN of the subject, or empty
  SystemTime NotBefore() const;
  SystemTime NotAfter() const;
  std::vector<std::uint8_t> SerialBytes() const;  // magnitude, big-endian
  std::vector<std::string> DNSNames() const;
  std::vector<std::string> EmailAddresses() const;
  std::vector<std::string> IPAddresses() const;  // text form
  std::vector<std::string> URIs() const;
  std::vector<std::string> OCSPServers() const;
  std::vector<std::string> CRLDistributionPoints() const;  // full-name URIs
  std::vector<std::string> PolicyIdentifiers() const;  // dotted
  // The key purposes of the extended-key-usage extension (dotted); none without the extension.
  std::optional<std::vector<std::string>> ExtendedKeyUsages() const;
  // The key-usage bits, bit 0 (digital signature) to 8 (decipher only); 0 without the field.
  std::uint32_t KeyUsageBits() const;
  std::optional<std::vector<std::uint8_t>> SubjectKeyId() const;
  std::optional<std::vector<std::uint8_t>> AuthorityKeyId() const;
  std::optional<CertBasicConstraints> BasicConstraints() const;  // none without the extension
  CertNameConstraints NameConstraints() const;
  std::vector<CertExtension> Extensions() const;
  std::vector<std::string> UnhandledCriticalExtensions() const;  // dotted
  std::string PublicKeyAlgorithm() const;
  // RSA modulus bits, modulus (decimal) and exponent; none for other keys.
  struct RsaKey {
    int nBits;
    std::string sModulus;
    std::string sExponent;
  };
  std::optional<RsaKey> RsaPublicKey() const;
  std::string PublicKeyText() const;  // the library's text of a non-RSA key
  std::string SignatureAlgorithm() const;
  std::vector<std::uint8_t> Signature() const;

 private:
  std::shared_ptr<x509_st> m_p;
};

using CertChain = std::vector<Certificate>;

// A set of trusted certificates.
class CertPool {
 public:
  void Add(Certificate cert) { m_aCerts.push_back(std::move(cert)); }
  const std::vector<Certificate>& Certs() const { return m_aCerts; }

 private:
  std::vector<Certificate> m_aCerts;
};

// Verifies leaf with the intermediates against the roots (the system trust store when pRoots is
// null) at the given time, with the strict X.509 checks (malformed certificates such as one with
// an empty issuer are refused; the profile's advice on key identifiers, a CA's key usage and the
// criticality of its basic constraints is not enforced), any extended key usage, no host name. Any certificate of the
// roots may end a chain. The chains run from the leaf to a root.
Result<std::vector<CertChain>> VerifyChain(const Certificate& leaf,
                                           const std::vector<Certificate>& aIntermediates,
                                           const CertPool* pRoots, SystemTime tNow);

// A certificate revocation list: its entries are read once at parse time.
class Crl {
 public:
  struct Entry {
    std::vector<std::uint8_t> abySerial;  // magnitude, big-endian
    int nReason = 0;  // the entry's reason code; 0 without one
  };
  static Result<std::shared_ptr<const Crl>> ParseDer(std::span<const std::uint8_t> abyDer);
  ~Crl();
  Crl(const Crl&) = delete;
  Crl& operator=(const Crl&) = delete;

  const std::vector<Entry>& Entries() const { return m_aEntries; }
  std::optional<SystemTime> NextUpdate() const { return m_tNextUpdate; }
  // Checks the list's signature with the key of cert.
  Error CheckSignatureFrom(const Certificate& cert) const;

 private:
  Crl() = default;
  X509_crl_st* m_p = nullptr;
  std::vector<Entry> m_aEntries;
  std::optional<SystemTime> m_tNextUpdate;
};

// An OCSP request for one certificate: unsigned, SHA-1 certificate id, no extensions. Fails
// without an issuer.
Result<std::vector<std::uint8_t>> NewOcspRequest(const Certificate& cert, const Certificate* pIssuer);

struct OcspResponse {
  int nStatus = 2;  // 0 good, 1 revoked, 2 unknown
  SystemTime tProducedAt{};
  std::optional<SystemTime> tRevokedAt;
  int nRevocationReason = 0;
  SystemTime tThisUpdate{};
  std::optional<SystemTime> tNextUpdate;
};
// Parses an OCSP response for cert: it must be successful, signed by the issuer or by a
// responder certificate for OCSP signing that the issuer signed, and hold an entry for cert.
// tNow bounds the responder certificate's validity.
Result<OcspResponse> ParseOcspResponse(std::span<const std::uint8_t> abyDer, const Certificate& cert,
                                       const Certificate& issuer, SystemTime tNow);

}  // namespace platform
