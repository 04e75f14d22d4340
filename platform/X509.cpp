/*
 * Reads certificates, CRLs and OCSP responses through OpenSSL and verifies certificate chains.
 * Input runs from PEM text to DER to a native object, whose fields are then copied into standard
 * types, so results outlive the native data they came from. The certificate accessors use the
 * native object without a null test, so an empty Certificate must be ruled out first. OpenSSL's
 * error queue is state shared by the calls of a thread: the parsing and verifying functions empty
 * it before they start, so that QueuedCryptoErrors reports just their own failures.
 */
#include "platform/X509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace platform {

namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// A missing or unreadable time gives the default SystemTime. timegm reads the fields as UTC, where
// mktime would apply the local time zone.
SystemTime fromAsn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return SystemTime{};
  // Seconds count up to year 9999 without overflow; the clock's own time points would not.
  return SystemTime{std::chrono::seconds(timegm(&tm))};
}

std::time_t toTimeT(SystemTime t) {
  return static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Keeps an absent optional field apart from a present one; a present but unreadable time still
// comes back as the default SystemTime.
std::optional<SystemTime> fromAsn1TimeOpt(const ASN1_TIME* t) {
  if (t == nullptr) return std::nullopt;
  return fromAsn1Time(t);
}

// Gives the big-endian bytes without sign or padding: the content 00 80 becomes the single byte
// 80, and zero becomes an empty vector. Certificate and CRL serials both pass through here, so
// they can be compared byte for byte.
std::vector<std::uint8_t> integerMagnitude(const ASN1_INTEGER* p) {
  if (p == nullptr) return {};
  BIGNUM* bn = ASN1_INTEGER_to_BN(p, nullptr);
  if (bn == nullptr) return {};
  std::vector<std::uint8_t> aby(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, aby.data());
  BN_free(bn);
  return aby;
}

// The last argument asks for dotted digits instead of a name from OpenSSL's table. The call
// returns the full length even when the text was cut, so the length is capped at the 255
// characters the buffer can hold.
std::string oidText(const ASN1_OBJECT* obj) {
  char buf[256];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1))) : std::string();
}

// Copies by length, so a zero byte inside the string does not end it early.
std::string asn1String(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// Four bytes are read as IPv4 and sixteen as IPv6. Any other length is shown in hex, so 0a 00 01
// gives "0a0001" and a malformed address stays visible.
std::string ipText(const unsigned char* p, int n) {
  char buf[INET6_ADDRSTRLEN];
  if (n == 4 && inet_ntop(AF_INET, p, buf, sizeof buf)) return buf;
  if (n == 16 && inet_ntop(AF_INET6, p, buf, sizeof buf)) return buf;
  std::string s;
  for (int i = 0; i < n; ++i) {
    char ac[4];
    std::snprintf(ac, sizeof ac, "%02x", p[i]);
    s += ac;
  }
  return s;
}

// An address with a mask as address/prefix length.
std::string ipRangeText(const ASN1_OCTET_STRING* s) {
  const unsigned char* p = ASN1_STRING_get0_data(s);
  int n = ASN1_STRING_length(s);
  // A range is the address followed by a mask of equal size: 4 + 4 bytes for IPv4, 16 + 16 for
  // IPv6. Other lengths carry no such pair and are printed whole.
  if (n != 8 && n != 32) return ipText(p, n);
  int nHalf = n / 2;
  int nPrefix = 0;
  for (int i = nHalf; i < n; ++i) {
    for (int b = 7; b >= 0 && (p[i] >> b) & 1; --b) ++nPrefix;
  }
  return ipText(p, nHalf) + "/" + std::to_string(nPrefix);
}

// The names of one kind (GEN_DNS, GEN_EMAIL, GEN_URI, GEN_IPADD) of a name list, in order.
std::vector<std::string> generalNames(const GENERAL_NAMES* pNames, int nType) {
  std::vector<std::string> as;
  for (int i = 0; pNames != nullptr && i < sk_GENERAL_NAME_num(pNames); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(pNames, i);
    if (g->type != nType) continue;
    if (nType == GEN_IPADD) {
      as.push_back(ipText(ASN1_STRING_get0_data(g->d.iPAddress), ASN1_STRING_length(g->d.iPAddress)));
    } else {
      // DNS names, mail addresses and URIs are all IA5 strings in the same union, so one member
      // serves the three kinds.
      as.push_back(asn1String(g->d.ia5));
    }
  }
  return as;
}

std::string nameText(const X509_NAME* pName) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // Dropping the ESC_MSB flag leaves non-ASCII letters as UTF-8 instead of backslash escapes. The
  // RFC 2253 form lists the name's parts in reverse of their encoded order.
  X509_NAME_print_ex(b.get(), pName, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return bioText(b.get());
}

// The system trust store, loaded once for each value of the variables that locate it.
struct SystemStore {
  // Guards the two fields below, which change together: sKey records the variable values pStore
  // was loaded for, and pStore holds the cache's own reference.
  std::mutex mutex;
  std::string sKey;
  X509_STORE* pStore = nullptr;
};

// The caller gets a reference of its own and must release it with X509_STORE_free. A reload drops
// only the cache's reference, so a verification still running in another thread keeps its store.
X509_STORE* systemStore() {
  static SystemStore s;
  auto env = [](const char* pName) {
    const char* p = std::getenv(pName);
    // The marker keeps an unset variable apart from one set to empty text, so a change between the
    // two reloads the store.
    return p ? std::string(p) : std::string("\x01");
  };
  std::string sKey = env(X509_get_default_cert_file_env()) + "\n" + env(X509_get_default_cert_dir_env());
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.pStore == nullptr || s.sKey != sKey) {
    X509_STORE* p = X509_STORE_new();
    if (p == nullptr) return nullptr;
    // Missing default locations do not fail here; they leave a store without anchors. The errors
    // they queue are cleared so that they don't turn up in a later message.
    X509_STORE_set_default_paths(p);
    ERR_clear_error();
    if (s.pStore != nullptr) X509_STORE_free(s.pStore);
    s.pStore = p;
    s.sKey = sKey;
  }
  X509_STORE_up_ref(s.pStore);
  return s.pStore;
}

// The strict checks refuse malformed certificates (an empty issuer or subject name, an empty
// SAN, inconsistent signature algorithms, key identifiers marked critical and the like). Four of
// their findings are only the certificate profile's advice and play no part in path validation
// (RFC 5280, section 6); chains from private authorities, such as the default CA certificate of
// "openssl req -x509", often show them, so they do not refuse a chain: a missing authority or
// subject key identifier, a CA certificate without key usage, and a CA's basic constraints not
// marked critical.
// Nor does path validation process the trust anchor's own extensions: a private root of version
// 1, or one with the key usage to sign certificates but without basic constraints, is accepted
// as the anchor (as the default checks do), as long as it could sign certificates at all. The
// same certificate anywhere below the anchor is still refused.
bool isTrustAnchorThatMaySign(X509_STORE_CTX* pCtx) {
  STACK_OF(X509)* pChain = X509_STORE_CTX_get0_chain(pCtx);
  const int nDepth = X509_STORE_CTX_get_error_depth(pCtx);
  // Depth counts from the leaf at 0, so in a chain of three only a finding at depth 2 concerns the
  // anchor.
  if (pChain == nullptr || nDepth != sk_X509_num(pChain) - 1) return false;
  // The certificates above the untrusted ones came from the trust store.
  if (nDepth < X509_STORE_CTX_get_num_untrusted(pCtx)) return false;
  X509* pAnchor = sk_X509_value(pChain, nDepth);
  // X509_check_ca gives 0 for a certificate that cannot act as an authority. Its other results
  // include self-signed version 1 roots and certificates with only the signing key usage.
  return pAnchor != nullptr && X509_check_ca(pAnchor) != 0;
}

// OpenSSL calls this with nOk 0 for each finding, and the answer decides whether verification goes
// on (1) or stops (0). A call with nOk already set reports no problem and is passed through.
int strictVerifyCallback(int nOk, X509_STORE_CTX* pCtx) {
  if (nOk != 0) return nOk;
  switch (X509_STORE_CTX_get_error(pCtx)) {
    case X509_V_ERR_MISSING_AUTHORITY_KEY_IDENTIFIER:
    case X509_V_ERR_MISSING_SUBJECT_KEY_IDENTIFIER:
    case X509_V_ERR_CA_CERT_MISSING_KEY_USAGE:
    case X509_V_ERR_CA_BCONS_NOT_CRITICAL:
      // Returning 1 alone would leave the overruled code in the context, where it would still read
      // as the outcome.
      X509_STORE_CTX_set_error(pCtx, X509_V_OK);
      return 1;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KU_KEY_CERT_SIGN_INVALID_FOR_NON_CA:
      // nOk is 0 at this point, so returning it refuses the chain with the error code untouched.
      if (!isTrustAnchorThatMaySign(pCtx)) return nOk;
      X509_STORE_CTX_set_error(pCtx, X509_V_OK);
      return 1;
    default:
      return nOk;
  }
}

}  // namespace

// Takes the errors out oldest first and joins them as "a: b", which leaves the queue empty. The
// fallback is used only when nothing was queued, so call this before any ERR_clear_error.
std::string QueuedCryptoErrors(std::string_view sFallback) {
  std::string s;
  while (unsigned long e = ERR_get_error()) {
    const char* pReason = ERR_reason_error_string(e);
    if (!s.empty()) s += ": ";
    if (pReason != nullptr) {
      // Some codes, such as system errors, may have no reason text; the general form with the
      // number is used for them.
      s += pReason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      s += buf;
    }
  }
  return s.empty() ? std::string(sFallback) : s;
}

// ---- PEM ----

std::optional<PemBlock> DecodePem(std::span<const std::uint8_t>& aby) {
  // The span is both input and output: after a success it starts behind the block, so repeated
  // calls walk through a bundle. Each failed attempt drops at least the 11 characters of this
  // marker, so the loop comes to an end.
  static constexpr std::string_view kBegin = "-----BEGIN ";
  for (;;) {
    std::string_view s(reinterpret_cast<const char*>(aby.data()), aby.size());
    // A block starts at the beginning of a line.
    std::size_t i = s.find(kBegin);
    while (i != std::string_view::npos && i > 0 && s[i - 1] != '\n') i = s.find(kBegin, i + 1);
    if (i == std::string_view::npos) return std::nullopt;
    // The BIO reads the caller's bytes in place, without a copy.
    BioPtr b(BIO_new_mem_buf(s.data() + i, static_cast<int>(s.size() - i)));
    char* pName = nullptr;
    char* pHeader = nullptr;
    unsigned char* pData = nullptr;
    long nLen = 0;
    // A false start is normal while searching, so its errors are cleared on both sides of the
    // attempt.
    ERR_clear_error();
    int r = PEM_read_bio(b.get(), &pName, &pHeader, &pData, &nLen);
    ERR_clear_error();
    if (r != 1) {
      // Not a whole block here: look for one after this start.
      aby = aby.subspan(i + kBegin.size());
      continue;
    }
    PemBlock block;
    block.sType = pName;
    // Without header lines the header text is empty, not absent, so the first character is tested
    // too.
    block.bHeaders = pHeader != nullptr && pHeader[0] != '\0';
    block.abyDer.assign(pData, pData + nLen);
    OPENSSL_free(pName);
    OPENSSL_free(pHeader);
    OPENSSL_free(pData);
    // What the BIO has not consumed follows the block: with 1000 bytes in the span and 300
    // pending, the first 700 are dropped, including any text skipped before the block.
    std::size_t nLeft = static_cast<std::size_t>(BIO_pending(b.get()));
    aby = aby.subspan(aby.size() - nLeft);
    return block;
  }
}

// ---- certificates ----

Result<Certificate> Certificate::ParseDer(std::span<const std::uint8_t> abyDer) {
  ERR_clear_error();
  const unsigned char* p = abyDer.data();
  X509* pCert = d2i_X509(nullptr, &p, static_cast<long>(abyDer.size()));
  if (pCert == nullptr) return Error::New("x509: malformed certificate: " + QueuedCryptoErrors("parse error"));
  // d2i_X509 moves p past the bytes it used, so p short of the end means that something follows
  // the certificate.
  if (p != abyDer.data() + abyDer.size()) {
    X509_free(pCert);
    return Error::New("x509: trailing data after the certificate");
  }
  Certificate c;
  // Copies of a Certificate share this one native object, and the last of them frees it.
  c.m_p.reset(pCert, X509_free);
  return c;
}

// Takes a reference of its own, so the caller still owns the one passed in. A null pointer gives
// an empty Certificate.
Certificate Certificate::FromNative(x509_st* p) {
  Certificate c;
  if (p != nullptr && X509_up_ref(p) == 1) c.m_p.reset(p, X509_free);
  return c;
}

// Two empty certificates are the same, and an empty one differs from a loaded one. Otherwise the
// contents decide, so separately parsed copies match.
bool Certificate::SameAs(const Certificate& other) const {
  if (!m_p || !other.m_p) return m_p == other.m_p;
  return X509_cmp(m_p.get(), other.m_p.get()) == 0;
}

// The encoding counts from zero: a version 3 certificate holds 2.
int Certificate::Version() const { return static_cast<int>(X509_get_version(m_p.get())) + 1; }

std::string Certificate::Subject() const { return nameText(X509_get_subject_name(m_p.get())); }
std::string Certificate::Issuer() const { return nameText(X509_get_issuer_name(m_p.get())); }

std::string Certificate::CommonName() const {
  const X509_NAME* pName = X509_get_subject_name(m_p.get());
  // The search resumes after index i, so -1 starts at the first entry and the loop ends with the
  // last common name when there are several.
  int i = -1, iLast = -1;
  while ((i = X509_NAME_get_index_by_NID(pName, NID_commonName, i)) >= 0) iLast = i;
  if (iLast < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(pName, iLast));
  unsigned char* pUtf8 = nullptr;
  // The name may be in another encoding, such as BMPString, so it is converted into a newly
  // allocated buffer that must be freed here. A failed conversion looks the same as no common
  // name.
  int n = ASN1_STRING_to_UTF8(&pUtf8, s);
  if (n < 0) return {};
  std::string sCN(reinterpret_cast<char*>(pUtf8), static_cast<std::size_t>(n));
  OPENSSL_free(pUtf8);
  return sCN;
}

SystemTime Certificate::NotBefore() const { return fromAsn1Time(X509_get0_notBefore(m_p.get())); }
SystemTime Certificate::NotAfter() const { return fromAsn1Time(X509_get0_notAfter(m_p.get())); }

std::vector<std::uint8_t> Certificate::SerialBytes() const {
  return integerMagnitude(X509_get0_serialNumber(m_p.get()));
}

namespace {
// Decodes the extension afresh on each call and frees it before returning. A missing or unreadable
// one gives null, which generalNames turns into an empty list and the free function accepts.
std::vector<std::string> altNames(X509* p, int nType) {
  auto* pNames = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(p, NID_subject_alt_name, nullptr, nullptr));
  std::vector<std::string> as = generalNames(pNames, nType);
  GENERAL_NAMES_free(pNames);
  return as;
}
}  // namespace

std::vector<std::string> Certificate::DNSNames() const { return altNames(m_p.get(), GEN_DNS); }
std::vector<std::string> Certificate::EmailAddresses() const { return altNames(m_p.get(), GEN_EMAIL); }
std::vector<std::string> Certificate::IPAddresses() const { return altNames(m_p.get(), GEN_IPADD); }
std::vector<std::string> Certificate::URIs() const { return altNames(m_p.get(), GEN_URI); }

std::vector<std::string> Certificate::OCSPServers() const {
  std::vector<std::string> as;
  auto* pInfo = static_cast<AUTHORITY_INFO_ACCESS*>(
      X509_get_ext_d2i(m_p.get(), NID_info_access, nullptr, nullptr));
  for (int i = 0; pInfo != nullptr && i < sk_ACCESS_DESCRIPTION_num(pInfo); ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(pInfo, i);
    // The extension also lists other access methods, such as where to fetch the issuer's
    // certificate, so both the method and the name type are tested.
    if (OBJ_obj2nid(ad->method) == NID_ad_OCSP && ad->location->type == GEN_URI) {
      as.push_back(asn1String(ad->location->d.uniformResourceIdentifier));
    }
  }
  AUTHORITY_INFO_ACCESS_free(pInfo);
  return as;
}

std::vector<std::string> Certificate::CRLDistributionPoints() const {
  std::vector<std::string> as;
  auto* pPoints = static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(m_p.get(), NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; pPoints != nullptr && i < sk_DIST_POINT_num(pPoints); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(pPoints, i);
    // Type 0 is a list of full names. The other form is a name relative to the issuer, which has
    // no URI and uses a different union member.
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    std::vector<std::string> asUris = generalNames(dp->distpoint->name.fullname, GEN_URI);
    as.insert(as.end(), asUris.begin(), asUris.end());
  }
  CRL_DIST_POINTS_free(pPoints);
  return as;
}

std::vector<std::string> Certificate::PolicyIdentifiers() const {
  std::vector<std::string> as;
  auto* pPolicies = static_cast<CERTIFICATEPOLICIES*>(
      X509_get_ext_d2i(m_p.get(), NID_certificate_policies, nullptr, nullptr));
  for (int i = 0; pPolicies != nullptr && i < sk_POLICYINFO_num(pPolicies); ++i) {
    // Only the policy's identifier is kept; its qualifiers are left out.
    as.push_back(oidText(sk_POLICYINFO_value(pPolicies, i)->policyid));
  }
  CERTIFICATEPOLICIES_free(pPolicies);
  return as;
}

// Callers must keep nullopt apart from an empty list: the first means no restriction, the second
// that no purpose is allowed. An extension that occurs twice sets nCrit to -2 and so gives the
// empty list.
std::optional<std::vector<std::string>> Certificate::ExtendedKeyUsages() const {
  int nCrit = 0;
  auto* pEku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(m_p.get(), NID_ext_key_usage, &nCrit, nullptr));
  if (pEku == nullptr) {
    ERR_clear_error();
    // -1: no such extension; anything else: present but unreadable, which allows no purpose.
    if (nCrit == -1) return std::nullopt;
    return std::vector<std::string>();
  }
  std::vector<std::string> as;
  for (int i = 0; i < sk_ASN1_OBJECT_num(pEku); ++i) as.push_back(oidText(sk_ASN1_OBJECT_value(pEku, i)));
  EXTENDED_KEY_USAGE_free(pEku);
  return as;
}

// Renumbers OpenSSL's mask so that bit n is the standard's key usage bit n. Digital signature,
// 0x80, becomes 1 << 0, and certificate signing, 0x04, is met at i = 5 and becomes 1 << 5 = 32.
std::uint32_t Certificate::KeyUsageBits() const {
  std::uint32_t uKU = X509_get_key_usage(m_p.get());
  // This value means that there is no key usage extension; without the test it would turn into all
  // nine bits set. A result of 0 thus covers both an absent extension and one with no bits.
  if (uKU == UINT32_MAX) return 0;
  std::uint32_t u = 0;
  for (int i = 0; i < 8; ++i) {
    if (uKU & (0x80u >> i)) u |= 1u << i;
  }
  // The ninth bit lies outside the first byte of the mask, so the loop cannot reach it.
  if (uKU & KU_DECIPHER_ONLY) u |= 1u << 8;
  return u;
}

std::optional<std::vector<std::uint8_t>> Certificate::SubjectKeyId() const {
  const ASN1_OCTET_STRING* s = X509_get0_subject_key_id(m_p.get());
  if (s == nullptr) return std::nullopt;
  const unsigned char* p = ASN1_STRING_get0_data(s);
  return std::vector<std::uint8_t>(p, p + ASN1_STRING_length(s));
}

// Reads only the key identifier. An extension that names the issuer by name and serial alone gives
// nullopt.
std::optional<std::vector<std::uint8_t>> Certificate::AuthorityKeyId() const {
  const ASN1_OCTET_STRING* s = X509_get0_authority_key_id(m_p.get());
  if (s == nullptr) return std::nullopt;
  const unsigned char* p = ASN1_STRING_get0_data(s);
  return std::vector<std::uint8_t>(p, p + ASN1_STRING_length(s));
}

// An unreadable extension gives nullopt, just like an absent one.
std::optional<CertBasicConstraints> Certificate::BasicConstraints() const {
  auto* pBC = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(m_p.get(), NID_basic_constraints, nullptr, nullptr));
  if (pBC == nullptr) return std::nullopt;
  CertBasicConstraints bc;
  bc.bIsCA = pBC->ca != 0;
  if (pBC->pathlen != nullptr) {
    long n = ASN1_INTEGER_get(pBC->pathlen);
    bc.nMaxPathLen = static_cast<int>(n);
    // Flags a limit that is present and zero, meaning that no further intermediate authority may
    // follow below this one.
    bc.bMaxPathLenZero = n == 0;
  }
  BASIC_CONSTRAINTS_free(pBC);
  return bc;
}

CertNameConstraints Certificate::NameConstraints() const {
  CertNameConstraints nc;
  int nCrit = 0;
  auto* pNC = static_cast<NAME_CONSTRAINTS*>(
      X509_get_ext_d2i(m_p.get(), NID_name_constraints, &nCrit, nullptr));
  if (pNC == nullptr) return nc;
  nc.bCritical = nCrit == 1;
  // Serves both the permitted and the excluded list, either of which may be null. Kinds without an
  // output list, such as directory names, are passed over.
  auto fill = [](STACK_OF(GENERAL_SUBTREE)* pTrees, std::vector<std::string>& asDNS,
                 std::vector<std::string>& asIP, std::vector<std::string>& asEmail,
                 std::vector<std::string>& asURI) {
    for (int i = 0; pTrees != nullptr && i < sk_GENERAL_SUBTREE_num(pTrees); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_SUBTREE_value(pTrees, i)->base;
      switch (g->type) {
        case GEN_DNS: asDNS.push_back(asn1String(g->d.dNSName)); break;
        case GEN_IPADD: asIP.push_back(ipRangeText(g->d.iPAddress)); break;
        case GEN_EMAIL: asEmail.push_back(asn1String(g->d.rfc822Name)); break;
        case GEN_URI: asURI.push_back(asn1String(g->d.uniformResourceIdentifier)); break;
        default: break;
      }
    }
  };
  fill(pNC->permittedSubtrees, nc.asPermittedDNS, nc.asPermittedIP, nc.asPermittedEmail, nc.asPermittedURI);
  fill(pNC->excludedSubtrees, nc.asExcludedDNS, nc.asExcludedIP, nc.asExcludedEmail, nc.asExcludedURI);
  NAME_CONSTRAINTS_free(pNC);
  return nc;
}

std::vector<CertExtension> Certificate::Extensions() const {
  std::vector<CertExtension> a;
  for (int i = 0; i < X509_get_ext_count(m_p.get()); ++i) {
    X509_EXTENSION* pExt = X509_get_ext(m_p.get(), i);
    CertExtension e;
    e.sOid = oidText(X509_EXTENSION_get_object(pExt));
    e.bCritical = X509_EXTENSION_get_critical(pExt) != 0;
    // The value is the content of the extension's octet string, still DER-encoded, without the
    // outer wrapper.
    const ASN1_OCTET_STRING* s = X509_EXTENSION_get_data(pExt);
    const unsigned char* p = ASN1_STRING_get0_data(s);
    e.abyValue.assign(p, p + ASN1_STRING_length(s));
    a.push_back(std::move(e));
  }
  return a;
}

// Lists the extensions that are marked critical but unknown to OpenSSL. It only reports them and
// refuses nothing.
std::vector<std::string> Certificate::UnhandledCriticalExtensions() const {
  std::vector<std::string> as;
  for (int i = 0; i < X509_get_ext_count(m_p.get()); ++i) {
    X509_EXTENSION* pExt = X509_get_ext(m_p.get(), i);
    if (X509_EXTENSION_get_critical(pExt) && !X509_supported_extension(pExt)) {
      as.push_back(oidText(X509_EXTENSION_get_object(pExt)));
    }
  }
  return as;
}

// The key is borrowed from the certificate and must not be freed. It is null when OpenSSL cannot
// decode it, which gives "unknown".
std::string Certificate::PublicKeyAlgorithm() const {
  EVP_PKEY* pKey = X509_get0_pubkey(m_p.get());
  const char* p = pKey ? EVP_PKEY_get0_type_name(pKey) : nullptr;
  return p ? p : "unknown";
}

std::optional<Certificate::RsaKey> Certificate::RsaPublicKey() const {
  EVP_PKEY* pKey = X509_get0_pubkey(m_p.get());
  // Keys restricted to RSA-PSS have a different id and give nullopt as well.
  if (pKey == nullptr || EVP_PKEY_get_base_id(pKey) != EVP_PKEY_RSA) return std::nullopt;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    // The modulus may have been allocated before the exponent failed; BN_free accepts null for the
    // case where it was not.
    BN_free(n);
    ERR_clear_error();
    return std::nullopt;
  }
  RsaKey k;
  // Rounds up to whole bytes: a modulus of 2047 bits gives 2054 / 8 = 256 bytes and so 2048.
  k.nBits = (BN_num_bits(n) + 7) / 8 * 8;
  char* pN = BN_bn2dec(n);
  char* pE = BN_bn2dec(e);
  k.sModulus = pN ? pN : "";
  k.sExponent = pE ? pE : "";
  OPENSSL_free(pN);
  OPENSSL_free(pE);
  BN_free(n);
  BN_free(e);
  return k;
}

// Prints the key in OpenSSL's readable form and trims the line end, so the text can be placed
// inside other output.
std::string Certificate::PublicKeyText() const {
  EVP_PKEY* pKey = X509_get0_pubkey(m_p.get());
  if (pKey == nullptr) return "unknown";
  BioPtr b(BIO_new(BIO_s_mem()));
  EVP_PKEY_print_public(b.get(), pKey, 0, nullptr);
  ERR_clear_error();
  std::string s = bioText(b.get());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Certificate::SignatureAlgorithm() const {
  int nNid = X509_get_signature_nid(m_p.get());
  // The long name is used, for example sha256WithRSAEncryption.
  const char* p = OBJ_nid2ln(nNid);
  return p ? p : "unknown";
}

std::vector<std::uint8_t> Certificate::Signature() const {
  const ASN1_BIT_STRING* pSig = nullptr;
  X509_get0_signature(&pSig, nullptr, m_p.get());
  if (pSig == nullptr) return {};
  const unsigned char* p = ASN1_STRING_get0_data(pSig);
  return std::vector<std::uint8_t>(p, p + ASN1_STRING_length(pSig));
}

// ---- chain verification ----

Result<std::vector<CertChain>> VerifyChain(const Certificate& leaf,
                                           const std::vector<Certificate>& aIntermediates,
                                           const CertPool* pRoots, SystemTime tNow) {
  ERR_clear_error();
  X509_STORE* pStore = nullptr;
  // A null pool selects the system store. An empty pool is different: it makes a store without
  // anchors, so no chain can succeed.
  if (pRoots == nullptr) {
    pStore = systemStore();
  } else {
    pStore = X509_STORE_new();
    // The store takes its own reference to each certificate, so the pool keeps its own.
    for (const Certificate& c : pRoots->Certs()) X509_STORE_add_cert(pStore, c.Native());
    ERR_clear_error();  // a certificate added twice
  }
  if (pStore == nullptr) return Error::New("x509: cannot create a certificate store");
  STACK_OF(X509)* pUntrusted = sk_X509_new_null();
  // The stack only borrows these pointers. That is why it is freed below with sk_X509_free, which
  // leaves the certificates alone.
  for (const Certificate& c : aIntermediates) sk_X509_push(pUntrusted, c.Native());
  X509_STORE_CTX* pCtx = X509_STORE_CTX_new();
  Result<std::vector<CertChain>> result = Error::New("x509: cannot create a verification context");
  if (pCtx != nullptr && X509_STORE_CTX_init(pCtx, pStore, leaf.Native(), pUntrusted) == 1) {
    // PARTIAL_CHAIN lets a chain end at any certificate in the store, even an intermediate that is
    // not self-signed. The strict checks are then relaxed by the callback.
    X509_STORE_CTX_set_flags(pCtx, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_X509_STRICT);
    X509_STORE_CTX_set_verify_cb(pCtx, strictVerifyCallback);
    // Validity is judged at tNow instead of the current clock. No host name, purpose or CRL is
    // given to the context, so success says nothing about those.
    X509_STORE_CTX_set_time(pCtx, 0, toTimeT(tNow));
    if (X509_verify_cert(pCtx) == 1) {
      CertChain chain;
      STACK_OF(X509)* pChain = X509_STORE_CTX_get0_chain(pCtx);
      for (int i = 0; i < sk_X509_num(pChain); ++i) {
        // The chain runs from the leaf to the anchor. FromNative takes a reference to each
        // certificate, so the result survives the release of the context.
        chain.push_back(Certificate::FromNative(sk_X509_value(pChain, i)));
      }
      // OpenSSL stops at the first chain that verifies, so the list holds exactly one.
      result = std::vector<CertChain>{std::move(chain)};
    } else {
      int nErr = X509_STORE_CTX_get_error(pCtx);
      result = Error::New(std::string("x509: ") + X509_verify_cert_error_string(nErr));
    }
  }
  ERR_clear_error();
  // The context refers to the store and the stack, so it goes first. Freeing the store drops just
  // this call's reference; the system store lives on in its cache.
  X509_STORE_CTX_free(pCtx);
  sk_X509_free(pUntrusted);
  X509_STORE_free(pStore);
  return result;
}

// ---- CRLs ----

Crl::~Crl() { X509_CRL_free(m_p); }

Result<std::shared_ptr<const Crl>> Crl::ParseDer(std::span<const std::uint8_t> abyDer) {
  ERR_clear_error();
  const unsigned char* p = abyDer.data();
  X509_CRL* pCrl = d2i_X509_CRL(nullptr, &p, static_cast<long>(abyDer.size()));
  if (pCrl == nullptr) return Error::New("x509: malformed CRL: " + QueuedCryptoErrors("parse error"));
  std::shared_ptr<Crl> crl(new Crl());
  // The object owns the CRL from here on, so its destructor also frees it on the trailing data
  // return below.
  crl->m_p = pCrl;
  if (p != abyDer.data() + abyDer.size()) return Error::New("x509: trailing data after CRL");
  crl->m_tNextUpdate = fromAsn1TimeOpt(X509_CRL_get0_nextUpdate(pCrl));
  STACK_OF(X509_REVOKED)* pRevoked = X509_CRL_get_REVOKED(pCrl);
  for (int i = 0; pRevoked != nullptr && i < sk_X509_REVOKED_num(pRevoked); ++i) {
    X509_REVOKED* r = sk_X509_REVOKED_value(pRevoked, i);
    Entry e;
    e.abySerial = integerMagnitude(X509_REVOKED_get0_serialNumber(r));
    // The reason is an optional extension of the entry. Without it nReason keeps its initial
    // value.
    auto* pReason = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(r, NID_crl_reason, nullptr, nullptr));
    if (pReason != nullptr) {
      e.nReason = static_cast<int>(ASN1_ENUMERATED_get(pReason));
      ASN1_ENUMERATED_free(pReason);
    }
    crl->m_aEntries.push_back(std::move(e));
  }
  ERR_clear_error();
  return std::shared_ptr<const Crl>(std::move(crl));
}

// Checks the signature against the key alone and compares neither the issuer's name nor the update
// times. An empty Error means success.
Error Crl::CheckSignatureFrom(const Certificate& cert) const {
  ERR_clear_error();
  EVP_PKEY* pKey = cert.IsNull() ? nullptr : X509_get0_pubkey(cert.Native());
  if (pKey == nullptr) return Error::New("x509: no public key to check the CRL signature");
  if (X509_CRL_verify(m_p, pKey) != 1) {
    return Error::New("x509: CRL signature verification failed: " + QueuedCryptoErrors("bad signature"));
  }
  return Error();
}

// ---- OCSP ----

namespace {
// SHA-1 serves here to identify the issuer's name and key, not to sign anything. Request and
// response lookup share this function, so both look for the same identifier.
OCSP_CERTID* certId(const Certificate& cert, const Certificate& issuer) {
  return OCSP_cert_to_id(EVP_sha1(), cert.Native(), issuer.Native());
}
}  // namespace

Result<std::vector<std::uint8_t>> NewOcspRequest(const Certificate& cert, const Certificate* pIssuer) {
  if (pIssuer == nullptr || pIssuer->IsNull()) {
    return Error::New("ocsp: the issuer of the certificate is not in its chain");
  }
  ERR_clear_error();
  OCSP_REQUEST* pReq = OCSP_REQUEST_new();
  OCSP_CERTID* pId = certId(cert, *pIssuer);
  // On success the request takes over pId, so freeing the request frees both. Only in this branch
  // does pId still need a free of its own.
  if (pReq == nullptr || pId == nullptr || OCSP_request_add0_id(pReq, pId) == nullptr) {
    OCSP_CERTID_free(pId);
    OCSP_REQUEST_free(pReq);
    return Error::New("ocsp: cannot build the request: " + QueuedCryptoErrors("error"));
  }
  // The first call only measures. The second writes and moves the pointer it is given, so it gets
  // a copy and not the vector's own.
  int nLen = i2d_OCSP_REQUEST(pReq, nullptr);
  std::vector<std::uint8_t> aby(static_cast<std::size_t>(nLen > 0 ? nLen : 0));
  unsigned char* p = aby.data();
  if (nLen > 0) i2d_OCSP_REQUEST(pReq, &p);
  OCSP_REQUEST_free(pReq);
  if (nLen <= 0) return Error::New("ocsp: cannot encode the request");
  return aby;
}

Result<OcspResponse> ParseOcspResponse(std::span<const std::uint8_t> abyDer, const Certificate& cert,
                                       const Certificate& issuer, SystemTime tNow) {
  ERR_clear_error();
  const unsigned char* p = abyDer.data();
  OCSP_RESPONSE* pResp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(abyDer.size()));
  if (pResp == nullptr) return Error::New("ocsp: malformed response: " + QueuedCryptoErrors("parse error"));
  // All of these start as null because the cleanup at the end runs on every path, including those
  // that leave before they are set.
  OCSP_BASICRESP* pBasic = nullptr;
  X509_STORE* pStore = nullptr;
  STACK_OF(X509)* pIssuers = nullptr;
  OCSP_CERTID* pId = nullptr;
  Result<OcspResponse> result = Error::New("ocsp: error");
  // Runs once; each break leads to the shared cleanup with result already holding the error.
  do {
    // This is the responder's answer to the request, such as "try later", not the state of the
    // certificate. Unless it is successful, there is no certificate status to read.
    int nStatus = OCSP_response_status(pResp);
    if (nStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
      result = Error::New(std::string("ocsp: error from server: ") + OCSP_response_status_str(nStatus));
      break;
    }
    pBasic = OCSP_response_get1_basic(pResp);
    if (pBasic == nullptr) {
      result = Error::New("ocsp: the response is not a basic response");
      break;
    }
    // The issuer signs directly, or a responder certificate for OCSP signing that it issued.
    pStore = X509_STORE_new();
    // The issuer is the only anchor, so a responder approved by another authority does not pass.
    X509_STORE_add_cert(pStore, issuer.Native());
    X509_VERIFY_PARAM* pParam = X509_STORE_get0_param(pStore);
    // The issuer is often an intermediate, so the chain must be allowed to end there without a
    // self-signed root. The check time makes a responder certificate's validity count at tNow.
    X509_VERIFY_PARAM_set_flags(pParam, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_USE_CHECK_TIME);
    X509_VERIFY_PARAM_set_time(pParam, toTimeT(tNow));
    pIssuers = sk_X509_new_null();
    sk_X509_push(pIssuers, issuer.Native());
    // TRUSTOTHER accepts a signature by the issuer in pIssuers without building a chain for it.
    // NOEXPLICIT stops a root's explicit trust setting for OCSP signing from being accepted in
    // place of the normal issuer check.
    if (OCSP_basic_verify(pBasic, pIssuers, pStore, OCSP_TRUSTOTHER | OCSP_NOEXPLICIT) != 1) {
      result = Error::New("ocsp: bad signature on the response: " + QueuedCryptoErrors("verification failed"));
      break;
    }
    pId = certId(cert, issuer);
    int nCertStatus = 0, nReason = 0;
    ASN1_GENERALIZEDTIME *pRev = nullptr, *pThis = nullptr, *pNext = nullptr;
    if (pId == nullptr ||
        OCSP_resp_find_status(pBasic, pId, &nCertStatus, &nReason, &pRev, &pThis, &pNext) != 1) {
      result = Error::New("ocsp: no response for the certificate's serial number");
      break;
    }
    OcspResponse r;
    // Good becomes 0, revoked 1 and everything else, which is unknown, 2.
    r.nStatus = nCertStatus == V_OCSP_CERTSTATUS_GOOD      ? 0
                : nCertStatus == V_OCSP_CERTSTATUS_REVOKED ? 1
                                                           : 2;
    r.tProducedAt = fromAsn1Time(OCSP_resp_get0_produced_at(pBasic));
    r.tRevokedAt = fromAsn1TimeOpt(pRev);
    // OpenSSL reports -1 for a revocation without a reason; it is passed on as 0, the code for
    // unspecified.
    r.nRevocationReason = nReason < 0 ? 0 : nReason;
    // The update times are handed over as they are and not compared with tNow, so a successful
    // result can still be out of date.
    r.tThisUpdate = fromAsn1Time(pThis);
    r.tNextUpdate = fromAsn1TimeOpt(pNext);
    result = r;
  } while (false);
  ERR_clear_error();
  OCSP_CERTID_free(pId);
  sk_X509_free(pIssuers);
  X509_STORE_free(pStore);
  OCSP_BASICRESP_free(pBasic);
  OCSP_RESPONSE_free(pResp);
  return result;
}

}  // namespace platform
