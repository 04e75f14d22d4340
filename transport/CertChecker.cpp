/*
 * Decides whether the certificate chain a TLS peer presented is acceptable for a connection, and
 * records the findings in a short status text. checkCert copies what is needed from the connection
 * and hands it to checkPeerCerts, which loads the configured trust sources into pools, verifies
 * the chain against each of them and the system store, then weighs validity dates, revocation and
 * host names. The SSL mode level decides whether a bad finding becomes an error. Problems travel
 * as Error values, where an empty Error means success. The formatting functions at the end turn
 * certificates into text for the debug log and feed nothing back into the verdict.
 */
#include "transport/CertChecker.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "transport/OIDUtil.h"
#include "transport/TlsTables.h"

namespace kelvorinsql {

using platform::Certificate;
using platform::CertChain;
using platform::CertPool;
using platform::Error;

namespace {

// Starts each line of the formatCert dump. Values that span several lines must repeat it after
// each of their own line breaks to keep the left border unbroken.
constexpr std::string_view LINE_PREFIX = "  |  ";

// Pads to four lowercase digits, so 771 gives "0x0303". The result has at most six characters plus
// the terminator, which fits the eight-byte buffer.
std::string hex4(std::uint16_t u) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(u));
  return buf;
}

// Writes two digits per byte and keeps leading zeros, so the bytes 10 and 255 give "0aff". Empty
// input gives an empty string.
std::string hexText(std::span<const std::uint8_t> aby) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(aby.size() * 2);
  for (std::uint8_t b : aby) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Rounds down instead of toward zero, which matters before 1970: a quarter second before the epoch
// becomes second -1, not 0. The millisecond arithmetic in the date formatters depends on this.
std::time_t timeT(CertTime t) {
  return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Same layout as formatShortDate but in the local time zone. checkValidity uses it for the current
// time, while the certificate range beside it in the message is in UTC.
std::string formatLocalShortDate(CertTime t) {
  std::time_t tt = timeT(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The remainder is negative for times before 1970. At -250 ms it is -250, and adding 1000 gives
  // 750, which together with second -1 from timeT names the right instant.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return formatLogTime(tm, static_cast<int>(ms < 0 ? ms + 1000 : ms));
}

// Both texts are IP addresses and name the same address.
bool sameIPAddress(std::string_view a, std::string_view b) {
  // Returns the number of address bytes written, 4 or 16, which also tells the two address
  // families apart; 0 means the text is no address. The copy into a string supplies the terminator
  // inet_pton needs.
  auto parse = [](std::string_view s, unsigned char* buf) -> int {
    std::string sz(s);
    if (inet_pton(AF_INET, sz.c_str(), buf) == 1) return 4;
    if (inet_pton(AF_INET6, sz.c_str(), buf) == 1) return 16;
    return 0;
  };
  unsigned char abyA[16], abyB[16];
  int nA = parse(a, abyA);
  // Comparing bytes instead of text lets "::1" equal "0:0:0:0:0:0:0:1". The lengths must agree
  // first, so an IPv4 address does not equal its IPv6-mapped form, and two texts that both fail to
  // parse are not equal.
  return nA != 0 && nA == parse(b, abyB) && std::equal(abyA, abyA + nA, abyB);
}

// An empty pattern is how convertHostNamePatternToRegexPattern reports a name that can match
// nothing, so it has to be refused here before it reaches the regex matcher.
bool nameMatchesPattern(std::string_view sHostName, std::string_view sPattern) {
  return !sPattern.empty() && matchesPatternIgnoreCase(sHostName, sPattern);
}

}  // namespace

// ---- dates ----

std::string formatShortDate(CertTime t) {
  std::time_t tt = timeT(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return formatLogTime(tm, static_cast<int>(ms < 0 ? ms + 1000 : ms));
}

std::string formatLongDate(CertTime t) {
  std::time_t tt = timeT(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S UTC %Y", &tm);
  return buf;
}

std::string formatDateRange(const Certificate* pCert) {
  if (pCert == nullptr || pCert->IsNull()) return "not available";
  return formatShortDate(pCert->NotBefore()) + " to " + formatShortDate(pCert->NotAfter());
}

// Both ends of the range are inclusive: a time equal to NotBefore or NotAfter passes. The empty
// Error returned in that case tests as false, which callers use to tell success from failure.
Error checkValidity(const Certificate& cert, CertTime tNow) {
  std::string sText;
  if (tNow < cert.NotBefore()) {
    sText = formatV("Certificate is not valid yet because the current time %v is before the certificate date range %v",
                    formatLocalShortDate(tNow), formatDateRange(&cert));
  } else if (tNow > cert.NotAfter()) {
    sText = formatV("Certificate is expired because the current time %v is after the certificate date range %v",
                    formatLocalShortDate(tNow), formatDateRange(&cert));
  } else {
    return Error();
  }
  return Error::New("x509: certificate has expired or is not yet valid: " + sText);
}

// ---- host names ----

std::vector<std::string> extractSANsFromCert(const Certificate& cert) {
  // E-mail and URI names are left out, so a certificate that carries no other alternative names
  // yields an empty list. getCertHostNameProblems takes an empty list as leave to use the subject
  // CN.
  std::vector<std::string> as = cert.DNSNames();
  std::vector<std::string> asIP = cert.IPAddresses();
  as.insert(as.end(), asIP.begin(), asIP.end());
  return as;
}

// Turns "*.example.com" into "[^.]+\.example\.com", which accepts "db.example.com" but not
// "a.db.example.com" or "example.com". "*", "*.", "a*.example.com" and "*.*.com" all give an empty
// result.
std::string convertHostNamePatternToRegexPattern(std::string_view s) {
  // One asterisk, as the whole left-most label, stands for exactly one label; an asterisk
  // anywhere else makes a name that matches nothing.
  std::string_view sRest = s;
  std::string sPattern;
  if (s.starts_with("*.")) {
    sRest = s.substr(2);
    sPattern = "[^.]+\\.";
    if (sRest.empty()) return {};
  }
  if (sRest.empty() || sRest.find('*') != std::string_view::npos) return {};
  // Quoting makes each dot of the name match a dot only; unquoted, "db.example.com" would also
  // accept "dbxexample.com".
  return sPattern + RE2::QuoteMeta(re2::StringPiece(sRest.data(), sRest.size()));
}

// Each way of failing adds its own entry, and an empty list is the only sign of a match. A missing
// certificate and a missing host name are both reported before the early return, so a caller sees
// the two together. sTitle labels the messages, because checkPeerCerts runs this for the host
// name, the resolved name and the peer address.
std::vector<Error> getCertHostNameProblems(const ConParams& params, const Certificate* pCert,
                                           std::string_view sTitle, std::string_view sHostName) {
  std::vector<Error> errs;
  const bool bCert = pCert != nullptr && !pCert->IsNull();
  if (!bCert) errs.push_back(Error::New("Peer certificate is not available to match Subject CN or SANs"));
  if (sHostName.empty()) errs.push_back(Error::New(catV(sTitle, " is not available to match Subject CN or SANs")));
  if (!bCert || sHostName.empty()) return errs;

  const bool bDebug = params.hasDebugLog();
  const bool bHostIsIP = isLiteralIpAddress(sHostName);
  // A host name with an asterisk of its own matches no pattern.
  const bool bHostUsable = sHostName.find('*') == std::string_view::npos;
  auto matches = [&](const std::string& sName, bool bNameIsIP) {
    if (!bHostUsable || bHostIsIP != bNameIsIP) return false;
    if (bHostIsIP) return sameIPAddress(sHostName, sName);
    return nameMatchesPattern(sHostName, convertHostNamePatternToRegexPattern(sName));
  };

  std::string sCN = pCert->CommonName();
  std::vector<std::string> asDNS = pCert->DNSNames();
  std::vector<std::string> asIP = pCert->IPAddresses();
  std::vector<std::string> asSANs = extractSANsFromCert(*pCert);
  // The subject CN names the host only when the certificate has no SANs.
  const bool bCNWouldMatch = !sCN.empty() && matches(sCN, isLiteralIpAddress(sCN));
  // The unrestricted result stays in bCNWouldMatch so that the messages below can explain a CN
  // that fits but is passed over because of SANs.
  const bool bCNMatch = asSANs.empty() && bCNWouldMatch;
  if (bDebug) {
    std::string sLine = catV(sTitle, " ", sHostName, " ", bCNMatch ? "matches" : "does not match", " Subject CN");
    if (!sCN.empty()) sLine += " " + sCN;
    if (!asSANs.empty() && bCNWouldMatch) sLine += " (not used because the certificate has SANs)";
    debugLog(sLine);
  }
  // Collects the entries that matched, DNS ones as their regex patterns. The verdict needs only
  // whether the list is empty; the contents go to the debug log.
  std::vector<std::string> asMatching;
  for (const std::string& s : asDNS) {
    if (matches(s, false)) asMatching.push_back(convertHostNamePatternToRegexPattern(s));
  }
  for (const std::string& s : asIP) {
    if (matches(s, true)) asMatching.push_back(s);
  }
  if (bDebug) {
    debugLog(asMatching.empty() ? catV(sTitle, " ", sHostName, " does not match any SANs")
                                : formatV("%v %v matches SANs %v", sTitle, sHostName, asMatching));
  }
  // One match, by CN or by a SAN, is enough. Without one, the list gets two entries, the first
  // saying why the CN did not serve and the second showing the SANs.
  if (!bCNMatch && asMatching.empty()) {
    if (sCN.empty()) {
      errs.push_back(Error::New(catV(sTitle, " ", sHostName, " cannnot match missing Subject CN")));
    } else if (bCNWouldMatch) {
      errs.push_back(Error::New(catV(sTitle, " ", sHostName, " matches Subject CN ", sCN,
                                     ", which is not used because the certificate has SANs")));
    } else {
      errs.push_back(Error::New(catV(sTitle, " ", sHostName, " does not match Subject CN ", sCN)));
    }
    errs.push_back(Error::New(formatV("%v %v does not match any SANs from certificate: %v", sTitle, sHostName, asSANs)));
  }
  return errs;
}

// ---- trust sources ----

const CertPool& certpoolSystem() {
  // Nothing is added to this pool here. Its address is what counts: getServerCertProblems compares
  // pointers to recognize the system store, so a copy of it would be treated as an ordinary pool.
  // The static gives the same address on each call.
  static const CertPool pool;
  return pool;
}

// A value of exactly 50 bytes is returned whole; at 51 the shortened form with the dots begins.
std::string abbreviateBase64Title(std::string_view sBase64) {
  if (sBase64.size() <= 50) return std::string(sBase64);
  return std::string(limitWidthUTF8(sBase64, 50)) + "...";
}

// Reads PEM text and is all or nothing: one certificate that cannot be parsed fails the whole
// source, whereas checkPeerCerts merely drops such a certificate from the peer's chain. An empty
// sPathName makes the messages speak of decoded bytes instead of a file.
platform::Result<std::vector<Certificate>> loadCertificates(const ConParams& params, const std::string& sPathName,
                                                            std::span<const std::uint8_t> abyContents,
                                                            std::string_view sTitle) {
  std::string sDescription = sPathName.empty() ? catV(abyContents.size(), " decoded bytes") : "file " + sPathName;
  if (params.hasDebugLog()) debugLog(catV("loadCertificates: ", sTitle, " ", sDescription));
  std::vector<Certificate> certs;
  std::span<const std::uint8_t> aby = abyContents;
  while (!aby.empty()) {
    // The loop relies on DecodePem moving aby past the block it returns, since nothing else here
    // advances it. Without that, the continue below would repeat forever.
    std::optional<platform::PemBlock> block = platform::DecodePem(aby);
    if (!block) break;
    // Other kinds of block, such as a private key kept in the same file, are passed over without
    // an error, and so are certificate blocks that carry PEM headers.
    if (block->sType != "CERTIFICATE" || block->bHeaders) continue;
    auto rCert = Certificate::ParseDer(block->abyDer);
    if (!rCert.ok()) {
      return formatError(rCert.err(), catV(sTitle, " Could not obtain certificate from ", sDescription));
    }
    certs.push_back(rCert.value());
  }
  if (params.hasDebugLog()) {
    debugLog(catV("loadCertificates: ", sTitle, " loaded ", certs.size(), " cert(s) from ", sDescription));
  }
  // A configured source without a single certificate is an error, so a wrong file does not quietly
  // become an empty pool.
  if (certs.empty()) return formatError(Error(), catV(sTitle, " Found no certificate in ", sDescription));
  return certs;
}

platform::Result<std::vector<Certificate>> loadCertificatesFromPEMFile(const ConParams& params,
                                                                       const std::string& sPathName,
                                                                       std::string_view sTitle) {
  std::error_code ec;
  // A trust file is small; a bound keeps a wrong path (a device, a huge file) from being read whole.
  constexpr std::uintmax_t kMaxBytes = 16u << 20;
  std::ifstream in(sPathName, std::ios::binary);
  std::vector<std::uint8_t> aby;
  Error errRead;
  // The failures share errRead so that they get the same title and wording below. A directory is
  // tested separately because opening one as a stream can succeed, and the message should then
  // name the real cause.
  if (!in) {
    errRead = Error::New(catV("open ", sPathName, ": ", std::strerror(errno)));
  } else if (std::filesystem::is_directory(sPathName, ec)) {
    errRead = Error::New(catV("read ", sPathName, ": is a directory"));
  } else {
    char buf[65536];
    // The last read usually comes up short and sets the fail state, so gcount decides whether
    // bytes are still to be taken. A file of 70000 bytes arrives as 65536, then 4464, and the
    // third read returns nothing and ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      aby.insert(aby.end(), buf, buf + in.gcount());
      // Tested after each block, so at most one buffer beyond the limit is held in memory. A file
      // of exactly 16777216 bytes is still accepted.
      if (aby.size() > kMaxBytes) {
        errRead = Error::New(catV("read ", sPathName, ": file is larger than ", kMaxBytes, " bytes"));
        break;
      }
    }
    // Reaching the end of the file also stops the loop; bad() singles out a real read failure,
    // which would otherwise pass as a complete but shorter file. An error already set for size is
    // kept.
    if (!errRead && in.bad()) errRead = Error::New(catV("read ", sPathName, ": read error"));
  }
  if (errRead) return formatError(errRead, catV(sTitle, " Unable to read PEM file ", sPathName));
  return loadCertificates(params, sPathName, aby, sTitle);
}

// Gathers the certificates of all files into one pool. The pool is built locally and moved into
// the result after the last file has loaded, so a failure returns the error without a partial
// pool. An empty list counts as a source that is not configured.
CertPoolResult createCertPoolFromPEMFiles(const ConParams& params, const std::vector<std::string>& asPathNames,
                                          std::string_view sTitle) {
  CertPoolResult result;
  if (asPathNames.empty()) return result;
  CertPool pool;
  for (const std::string& sPath : asPathNames) {
    auto r = loadCertificatesFromPEMFile(params, sPath, sTitle);
    if (!r.ok()) {
      result.err = r.err();
      return result;
    }
    for (Certificate& c : r.value()) pool.Add(std::move(c));
  }
  result.pool = std::move(pool);
  return result;
}

CertPoolResult createCertPoolFromPEMFile(const ConParams& params, const std::string& sPEMFile, std::string_view sTitle) {
  if (sPEMFile.empty()) return {};
  return createCertPoolFromPEMFiles(params, {sPEMFile}, sTitle);
}

// Takes the files directly in the directory, without descending into subdirectories. An empty name
// means not configured, but once a name is given, a missing directory, a path that is no
// directory, and a directory without .pem files are all errors.
CertPoolResult createCertPoolFromPEMDirectory(const ConParams& params, const std::string& sPEMDirectory,
                                              std::string_view sTitle) {
  CertPoolResult result;
  if (sPEMDirectory.empty()) return result;
  std::error_code ec;
  auto st = std::filesystem::status(sPEMDirectory, ec);
  if (ec || !std::filesystem::exists(st)) {
    // An absent path may be reported through the status alone with ec left clear, and ec.message()
    // would then describe success; the fixed text covers that case.
    Error errCause = Error::New(catV("stat ", sPEMDirectory, ": ",
                                     ec ? ec.message() : std::string("no such file or directory")));
    result.err = formatError(errCause, catV(sTitle, " Unable to access directory ", sPEMDirectory));
    return result;
  }
  if (!std::filesystem::is_directory(st)) {
    result.err = formatError(Error(), catV(sPEMDirectory, " is not a directory"));
    return result;
  }
  std::vector<std::string> asFiles;
  std::filesystem::directory_iterator it(sPEMDirectory, ec);
  // The increment that takes ec reports a failure instead of throwing. It also ends the loop, so
  // ec must be tested afterwards to tell a broken listing from a finished one.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string sName = it->path().filename().string();
    // The length test leaves out a file named just ".pem". The suffix is case-sensitive, so
    // "ca.PEM" is not loaded.
    if (sName.size() > 4 && sName.ends_with(".pem")) asFiles.push_back(it->path().string());
  }
  if (ec) {
    result.err = formatError(Error::New(catV("open ", sPEMDirectory, ": ", ec.message())),
                             catV(sTitle, " Unable to read directory ", sPEMDirectory));
    return result;
  }
  if (asFiles.empty()) {
    result.err = formatError(Error(), catV(sTitle, " No .pem files found in directory ", sPEMDirectory));
    return result;
  }
  // Directory iteration has no specified order. Sorting makes the load order, and with it the file
  // named in the first error, the same on each run.
  std::sort(asFiles.begin(), asFiles.end());
  return createCertPoolFromPEMFiles(params, asFiles, sTitle);
}

// The decoded bytes must themselves be PEM text, because loadCertificates searches them for PEM
// blocks; bare DER would end in the error that no certificate was found.
CertPoolResult createCertPoolFromBase64(const ConParams& params, std::string_view sBase64, std::string_view sTitle) {
  CertPoolResult result;
  if (sBase64.empty()) return result;
  auto rBytes = decodeRawURLBase64(sBase64);
  if (!rBytes.ok()) {
    result.err = formatError(rBytes.err(), catV(sTitle, " Could not decode base64url value"));
    return result;
  }
  auto rCerts = loadCertificates(params, "", rBytes.value(), sTitle);
  if (!rCerts.ok()) {
    result.err = rCerts.err();
    return result;
  }
  CertPool pool;
  for (Certificate& c : rCerts.value()) pool.Add(std::move(c));
  result.pool = std::move(pool);
  return result;
}

// ---- chain verification ----

namespace {

// A leaf that names its purposes must name server authentication (or any purpose), as every TLS
// client requires: a certificate issued to a client must not pass for a server's. A leaf without
// the extension may serve any purpose.
Error checkServerPurpose(const Certificate& cert) {
  static constexpr std::string_view SERVER_AUTH = "1.3.6.1.5.5.7.3.1";
  static constexpr std::string_view ANY_EXTENDED_KEY_USAGE = "2.5.29.37.0";
  // No list means the extension is absent and the leaf passes. A list that is present but empty
  // names no acceptable purpose and falls through to the error.
  std::optional<std::vector<std::string>> asPurposes = cert.ExtendedKeyUsages();
  if (!asPurposes) return Error();
  for (const std::string& s : *asPurposes) {
    if (s == SERVER_AUTH || s == ANY_EXTENDED_KEY_USAGE) return Error();
  }
  std::vector<std::string> asNames;
  for (const std::string& s : *asPurposes) asNames.push_back(formatOID(s));
  return Error::New(formatV("x509: certificate specifies an incompatible key usage: its extended key usage %v "
                            "does not include the purpose KeyPurpose-ServerAuth 1.3.6.1.5.5.7.3.1",
                            asNames));
}

}  // namespace

// Checks the chain against one trust source. Callers must keep "took no part" apart from
// "accepted", because both come back without an error: a null pool leaves verifiedChains empty as
// well.
ServerCertProblems getServerCertProblems(std::string_view sTitle, const CertPool* pCertPool,
                                         const std::vector<Certificate>& certs, CertTime tNow) {
  ServerCertProblems result;
  if (pCertPool == nullptr) return result;
  if (certs.empty()) {
    result.err = formatError(Error(), catV(sTitle, " CertPool cannot check server certificate validity because "
                                                   "server certificate is missing"));
    return result;
  }
  // The first certificate is the leaf and the rest merely help to build a path; being sent by the
  // peer does not make them roots. The range starting at begin() + 1 is valid because an empty
  // list has already returned.
  std::vector<Certificate> aIntermediates(certs.begin() + 1, certs.end());
  // A null root pool is how the system store is requested from VerifyChain. The test is on the
  // pool's address, not its contents.
  const CertPool* pRoots = pCertPool == &certpoolSystem() ? nullptr : pCertPool;
  auto r = platform::VerifyChain(certs.front(), aIntermediates, pRoots, tNow);
  // The purpose of the leaf is looked at once a chain has been found. An empty err therefore
  // implies that r holds a value, which the move below depends on.
  Error err = r.ok() ? checkServerPurpose(certs.front()) : r.err();
  if (err) {
    result.err = formatError(err, catV(sTitle, " CertPool rejected certificate"));
    return result;
  }
  result.verifiedChains = std::move(r.value());
  return result;
}

// ---- the check ----

CertCheckResult checkCert(const ConParams& params, int nSSLModeLevel, platform::TlsConn& sock,
                          const socketAddress& addrDest) {
  // Default options mean an ordinary connection, not a revocation fetch, and the system clock.
  return checkCert(params, nSSLModeLevel, sock, addrDest, CertCheckOptions{});
}

CertCheckResult checkCert(const ConParams& params, int nSSLModeLevel, platform::TlsConn& sock,
                          const socketAddress& addrDest, const CertCheckOptions& opts) {
  // Copies out all that the check needs, so checkPeerCerts works on plain data without a live
  // connection. The peer address comes from the connection itself, not from addrDest.
  PeerTlsState state;
  state.uVersion = sock.Version();
  state.uCipherSuite = sock.CipherSuite();
  state.sCipherSuiteName = sock.CipherSuiteName();
  state.aabyChainDer = sock.PeerChainDer();
  state.sPeerIP = hostFromAddr(sock.RemoteAddr());
  return checkPeerCerts(params, nSSLModeLevel, state, addrDest, opts);
}

// Most findings are worked out at every level so that the status text is complete; the level
// decides whether revocation is checked and whether a bad finding sets err. A trust source that
// cannot be loaded is different: it sets err at any level and leaves the status text empty.
CertCheckResult checkPeerCerts(const ConParams& params, int nSSLModeLevel, const PeerTlsState& state,
                               const socketAddress& addrDest, const CertCheckOptions& opts) {
  KV_TRACE_SCOPE(params.hasTraceLog(), "checkCert nSSLModeLevel=", nSSLModeLevel, " addrDest=", addrDest);
  const bool bDebug = params.hasDebugLog();
  // Read once, so that chain verification, the validity test and the log all judge the
  // certificates at the same instant.
  const CertTime tNow = certNow(opts.clock);
  CertCheckResult result;

  // The chain as sent; a certificate that does not parse is left out, so it can support no chain.
  std::vector<Certificate> certs;
  for (const auto& abyDer : state.aabyChainDer) {
    auto r = Certificate::ParseDer(abyDer);
    if (r.ok()) certs.push_back(r.value());
  }
  if (bDebug) {
    debugLog(formatV("ConnectionState.Version=%v %v CipherSuite=%v %v", hex4(state.uVersion),
                     TLSVersionName(state.uVersion), hex4(state.uCipherSuite), state.sCipherSuiteName));
    for (std::size_t i = 0; i < certs.size(); ++i) debugLog(formatPeerCertificate(i + 1, certs.size(), certs[i], tNow));
  }

  // Trust sources, in their fixed order; the first that cannot be loaded ends the check.
  const std::string sTitleBase64 = "sslbase64=" + abbreviateBase64Title(params.M_sSSLBase64);
  const std::string sTitleCAFile = "sslca=" + params.M_sSSLCAFile;
  const std::string sTitleCAPath = "sslcapath=" + params.M_sSSLCAPath;
  const std::string sTitleSystem = "System";
  // The index is shared by apTitles, sources and abTrusted below: 0 is base64, 1 the CA file, 2
  // the CA directory, and 3, which has no entry here, the system store. A new source has to be
  // added to all of them and to the status text.
  CertPoolResult pools[3];
  pools[0] = createCertPoolFromBase64(params, params.M_sSSLBase64, sTitleBase64);
  if (!pools[0].err) pools[1] = createCertPoolFromPEMFile(params, params.M_sSSLCAFile, sTitleCAFile);
  if (!pools[0].err && !pools[1].err) pools[2] = createCertPoolFromPEMDirectory(params, params.M_sSSLCAPath, sTitleCAPath);
  for (const CertPoolResult& p : pools) {
    if (p.err) {
      result.err = p.err;
      return result;
    }
  }

  const std::string* apTitles[4] = {&sTitleBase64, &sTitleCAFile, &sTitleCAPath, &sTitleSystem};
  ServerCertProblems sources[4];
  for (int i = 0; i < 3; ++i) {
    sources[i] = getServerCertProblems(*apTitles[i], pools[i].pool ? &*pools[i].pool : nullptr, certs, tNow);
  }
  // The system store takes part whether or not other sources are configured, and acceptance by a
  // single source is enough for the chain to count as trusted.
  sources[3] = getServerCertProblems(sTitleSystem, &certpoolSystem(), certs, tNow);
  bool abTrusted[4];
  bool bAnyTrusted = false;
  for (int i = 0; i < 4; ++i) {
    // A source that is not configured has no error either, so the presence of its pool must be
    // tested too; otherwise each unused setting would count as trust.
    abTrusted[i] = (i == 3 || pools[i].pool) && !sources[i].err;
    bAnyTrusted = bAnyTrusted || abTrusted[i];
  }

  // Validity counts for the certificates of the chains that were verified: an extra certificate
  // the server sent that no chain uses (an old intermediate, say) must not refuse a valid chain.
  // With no verified chain the verdict rejects anyway; the certificates sent then show their
  // own findings.
  std::vector<Certificate> aChecked;
  for (int i = 0; i < 4; ++i) {
    if (!abTrusted[i]) continue;
    for (const CertChain& chain : sources[i].verifiedChains) {
      for (const Certificate& c : chain) {
        // The same certificate turns up in several chains, the leaf in particular. If two sources
        // each verify the same three certificates, three are kept instead of six, and an expired
        // one is reported once.
        auto same = [&](const Certificate& x) { return x.SameAs(c); };
        if (std::find_if(aChecked.begin(), aChecked.end(), same) == aChecked.end()) aChecked.push_back(c);
      }
    }
  }
  if (!bAnyTrusted) aChecked = certs;
  std::vector<Error> aValidityProblems;
  for (const Certificate& c : aChecked) {
    if (Error err = checkValidity(c, tNow)) aValidityProblems.push_back(err);
  }

  if (bDebug) {
    debugLog("getValidityProblems " + (aValidityProblems.empty()
                                           ? std::string("accepted certificate")
                                           : formatV("found %v certificate problem(s): %v", aValidityProblems.size(),
                                                     aValidityProblems)));
    const std::string asNames[3] = {"createCertPoolFromBase64(" + abbreviateBase64Title(params.M_sSSLBase64) + ") ",
                                    "createCertPoolFromPEMFile(" + params.M_sSSLCAFile + ") ",
                                    "createCertPoolFromPEMDirectory(" + params.M_sSSLCAPath + ") "};
    for (int i = 0; i < 3; ++i) {
      debugLog(asNames[i] + (!pools[i].pool      ? std::string("is not available")
                             : sources[i].err ? formatV("found certificate problem: %v", sources[i].err)
                                              : std::string("accepted certificate")));
    }
    debugLog("System verifier " + (sources[3].err ? formatV("found certificate problem: %v", sources[3].err)
                                                  : std::string("accepted certificate")));
  }

  // Revocation: checked at the verifying levels or when sslcrc asks for it; never for the peer
  // of a revocation fetch, which would check itself again.
  const std::string& sCRC = params.M_sSSLCRC;
  // At level 5 or 6 the check runs even when sslcrc is unset; at lower levels PREFER or REQUIRE
  // turns it on.
  const bool bPerformCRC = !opts.bRevocationFetch && (nSSLModeLevel >= 5 || sCRC == "PREFER" || sCRC == "REQUIRE");
  // Soft failure lets an undecided status pass, which is the case for everything but REQUIRE. A
  // revocation fetch is soft even under REQUIRE, since no check runs for it and its status could
  // not become good.
  const bool bCRCSoftFail = opts.bRevocationFetch || sCRC != "REQUIRE";
  if (bDebug) {
    debugLog(formatV("checkCert: nSSLModeLevel=%v M_sSSLCRC=%v bPerformCRC=%v bCRCSoftFail=%v", nSSLModeLevel, sCRC,
                     bPerformCRC, bCRCSoftFail));
  }
  certRevStatus status;
  if (bPerformCRC) {
    // Trusted sources are asked in order until one gives a definite answer, good or revoked. An
    // undecided answer moves on to the next source, and the same status object is handed along.
    for (int i = 0; i < 4 && !status.bGood && !status.bRevoked; ++i) {
      if (abTrusted[i]) checkRevocationStatus(params, status, *apTitles[i], sources[i].verifiedChains, opts.clock);
    }
  }
  // With an undecided status, PREFER accepts and REQUIRE rejects. A revoked certificate is
  // rejected under both.
  const bool bStatusOkay = bCRCSoftFail ? !status.bRevoked : status.bGood;

  const bool bVerifyCA = aValidityProblems.empty() && bAnyTrusted && bStatusOkay;
  if (bDebug) debugLog(catV("VERIFY-CA would ", bVerifyCA ? "accept" : "reject", " this connection"));

  const Certificate* pLeaf = certs.empty() ? nullptr : &certs.front();
  // When the user gave an address, the two name checks get an empty name and report it as not
  // available. Those errors stay out of the verdict, which then uses errsIP, and the status text
  // shows U for both names.
  std::vector<Error> errsHost = getCertHostNameProblems(
      params, pLeaf, "Hostname", addrDest.m_bLiteralIP ? std::string_view() : std::string_view(addrDest.m_sOriginalHostName));
  // The resolved name is reported in the log and under R in the status text, but it takes no part
  // in the verdict.
  std::vector<Error> errsResolved = getCertHostNameProblems(
      params, pLeaf, "Resolved", addrDest.m_bLiteralIP ? std::string_view() : std::string_view(addrDest.m_sResolvedHostName));
  std::vector<Error> errsIP = getCertHostNameProblems(params, pLeaf, "IP Address", state.sPeerIP);
  // The address counts only when the user named the host by its address: otherwise whoever can
  // redirect a name would pass with any trusted certificate issued for an address of their own.
  const bool bVerifyFull = bVerifyCA && (addrDest.m_bLiteralIP ? errsIP.empty() : errsHost.empty());
  if (bDebug) debugLog(catV("VERIFY-FULL would ", bVerifyFull ? "accept" : "reject", " this connection"));

  // U is a source that is not configured, R one that rejected the chain and A one that accepted
  // it. The pool is tested first because an unused source has no error and would otherwise show as
  // A. The system store, index 3, is never U.
  auto sourceLetter = [&](int i) { return (i < 3 && !pools[i].pool) ? 'U' : sources[i].err ? 'R' : 'A'; };
  auto nameLetter = [&](const std::vector<Error>& errs) {
    return addrDest.m_bLiteralIP ? 'U' : errs.empty() ? 'Y' : 'N';
  };
  std::string& s = result.sCertStatus;
  // The length is fixed: one letter plus ten groups of three characters make 31. For example,
  // "V,BU,PA,DU,TR,CY,HY,RN,IN,FY,SG" is a valid chain accepted through the CA file and rejected
  // by the system store, with a matching host name and a good revocation status.
  s.reserve(31);
  s += aValidityProblems.empty() ? 'V' : 'I';
  s += ",B";
  s += sourceLetter(0);
  s += ",P";
  s += sourceLetter(1);
  s += ",D";
  s += sourceLetter(2);
  s += ",T";
  s += sourceLetter(3);
  s += ",C";
  s += bVerifyCA ? 'Y' : 'N';
  s += ",H";
  s += nameLetter(errsHost);
  s += ",R";
  s += nameLetter(errsResolved);
  s += ",I";
  s += errsIP.empty() ? 'Y' : 'N';
  s += ",F";
  s += bVerifyFull ? 'Y' : 'N';
  s += ",S";
  // U covers both a check that was not made and one that reached no decision.
  s += status.bGood ? 'G' : status.bRevoked ? 'R' : 'U';
  if (bDebug) debugLog("sCertStatus=" + s);

  // With sslcrc REQUIRE a revoked or undecided certificate fails at every level, not only at
  // the verifying ones.
  const bool bRequireFails = bPerformCRC && !bCRCSoftFail && !bStatusOkay;
  std::string_view sFailedFor;
  // Each level is held to its own verdict: 6 needs the host match as well, 5 only the trusted
  // chain. Below 5 a failed check shows in the status text alone, unless sslcrc REQUIRE is not
  // met.
  if (nSSLModeLevel == 6 && !bVerifyFull) {
    sFailedFor = "VERIFY-FULL";
  } else if (nSSLModeLevel == 5 && !bVerifyCA) {
    sFailedFor = "VERIFY-CA";
  } else if (nSSLModeLevel < 5 && bRequireFails) {
    sFailedFor = "sslcrc REQUIRE";
  }
  if (!sFailedFor.empty()) {
    std::vector<Error> aProblems;
    // Rejections by single sources are listed only if no source accepted the chain. Once one has
    // accepted it, the others did not cause the failure and would mislead the reader.
    if (!bAnyTrusted) {
      for (const ServerCertProblems& src : sources) {
        if (src.err) aProblems.push_back(src.err);
      }
    }
    if (!bStatusOkay) aProblems.insert(aProblems.end(), status.errs.begin(), status.errs.end());
    if (nSSLModeLevel == 6) {
      aProblems.insert(aProblems.end(), errsHost.begin(), errsHost.end());
      aProblems.insert(aProblems.end(), errsIP.begin(), errsIP.end());
    }
    result.err = formatError(enumerateErrors(aProblems), catV("TLS certificate verification failed for ", sFailedFor));
  }
  return result;
}

// ---- dumps ----

std::string formatKeyUsage(std::uint32_t uBits) {
  // The position in the table is the bit number, so the order must not change. The value 33 has
  // bits 0 and 5 set and gives "DigitalSignature(0), CertSign(5)". Bits above 8 are ignored.
  static constexpr const char* kNames[] = {"DigitalSignature(0)", "ContentCommitment(1)", "KeyEncipherment(2)",
                                           "DataEncipherment(3)", "KeyAgreement(4)",       "CertSign(5)",
                                           "CRLSign(6)",          "EncipherOnly(7)",       "DecipherOnly(8)"};
  std::string s;
  for (int i = 0; i < 9; ++i) {
    if ((uBits >> i) & 1) {
      if (!s.empty()) s += ", ";
      s += kNames[i];
    }
  }
  return s.empty() ? "not present" : s;
}

std::string formatValidity(const Certificate* pCert, CertTime tNow) {
  if (pCert == nullptr || pCert->IsNull()) return "validity is not available";
  Error err = checkValidity(*pCert, tNow);
  return err ? formatV("is invalid due to %v", err) : std::string("is valid");
}

std::string formatSANs(const Certificate* pCert) {
  if (pCert == nullptr || pCert->IsNull()) return "not available";
  std::vector<std::string> as = extractSANsFromCert(*pCert);
  if (as.empty()) return "not present";
  std::string s;
  for (const std::string& x : as) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// The opening bracket has no prefix because it follows a label on the same line; the items and the
// closing bracket start new lines and carry it. With the prefix "> ", a single item "a" gives "[",
// then ">   a", then "> ]".
std::string formatIndentedList(std::string_view sPrefix, const std::vector<std::string>& as) {
  if (as.empty()) return "not present";
  std::string s = "[\n";
  for (const std::string& x : as) s += catV(sPrefix, "  ", x, "\n");
  return s + std::string(sPrefix) + "]";
}

std::string formatExtensions(std::string_view sPrefix, const std::vector<platform::CertExtension>& exts,
                             const std::vector<std::string>& unhandled) {
  if (exts.empty()) return "not present";
  std::string s = "[\n";
  const std::string sInner = std::string(sPrefix) + "    ";
  for (const platform::CertExtension& e : exts) {
    s += catV(sPrefix, "  ", formatOID(e.sOid));
    if (e.bCritical) s += " Critical";
    // Marks the extensions whose identifier is in the unhandled list; formatCert passes the
    // critical ones that were not handled.
    if (std::find(unhandled.begin(), unhandled.end(), e.sOid) != unhandled.end()) s += " Unhandled";
    s += " [\n";
    s += sInner + formatByteSliceAsHexDump(std::span<const std::uint8_t>(e.abyValue), sInner, "not present") + "\n";
    s += catV(sPrefix, "  ]\n");
  }
  return s + std::string(sPrefix) + "]";
}

// Builds a block framed by two dashed rules, with no line break after the last one, so the caller
// decides what follows.
std::string formatCert(const Certificate* pCert) {
  if (pCert == nullptr || pCert->IsNull()) return "not available";
  const Certificate& c = *pCert;
  const std::string P(LINE_PREFIX);
  const std::string sRule = "  " + std::string(46, '-');
  std::string s = sRule + "\n";
  // Puts the prefix before the first line of the text only. Entries that contain line breaks, such
  // as the key and validity blocks, have to insert P themselves.
  auto line = [&](std::string_view sText) { s += P + std::string(sText) + "\n"; };
  line(catV("Version: V", c.Version()));
  line("Subject: " + c.Subject());
  line("PublicKeyAlgorithm: " + c.PublicKeyAlgorithm());
  if (auto rsa = c.RsaPublicKey()) {
    line(catV("PublicKey: [\n", P, "  size: ", rsa->nBits, " bits\n", P, "  modulus: ", rsa->sModulus, "\n", P,
              "  public exponent: ", rsa->sExponent, "\n", P, "]"));
  } else {
    std::string sKey = c.PublicKeyText();
    std::string sIndented;
    // Key text may run over several lines; adding the prefix after each line break keeps the
    // continuation lines inside the border.
    for (char ch : sKey) {
      sIndented.push_back(ch);
      if (ch == '\n') sIndented += P + "  ";
    }
    line(catV("PublicKey: ", c.PublicKeyAlgorithm(), " ", sIndented));
  }
  line(catV("Validity: [\n", P, "  From: ", formatLongDate(c.NotBefore()), "\n", P, "  To:   ",
            formatLongDate(c.NotAfter()), "\n", P, "]"));
  line("Issuer: " + c.Issuer());
  line("SerialNumber: " + hexText(c.SerialBytes()));
  // An absent identifier reads "not present", while one that is present but has no bytes prints as
  // an empty string.
  auto keyId = [](const std::optional<std::vector<std::uint8_t>>& aby) {
    return aby ? hexText(*aby) : std::string("not present");
  };
  line("SubjectKeyId:   " + keyId(c.SubjectKeyId()));
  line("AuthorityKeyId: " + keyId(c.AuthorityKeyId()));
  if (auto bc = c.BasicConstraints()) {
    line(catV("BasicConstraints: [\n", P, "  IsCA: ", bc->bIsCA, "\n", P, "  MaxPathLen: ", bc->nMaxPathLen, "\n", P,
              "  MaxPathLenZero: ", bc->bMaxPathLenZero, "\n", P, "]"));
  } else {
    line("BasicConstraints: not present");
  }
  line("DNSNames: " + formatIndentedList(P, c.DNSNames()));
  line("EmailAddresses: " + formatIndentedList(P, c.EmailAddresses()));
  line("IPAddresses: " + formatIndentedList(P, c.IPAddresses()));
  line("URIs: " + formatIndentedList(P, c.URIs()));
  line("OCSPServer: " + formatIndentedList(P, c.OCSPServers()));
  line("CRLDistributionPoints: " + formatIndentedList(P, c.CRLDistributionPoints()));
  line("PolicyIdentifiers: " + formatIndentedList(P, c.PolicyIdentifiers()));
  platform::CertNameConstraints nc = c.NameConstraints();
  line(catV("PermittedDNSDomainsCritical: ", nc.bCritical));
  line("PermittedDNSDomains: " + formatIndentedList(P, nc.asPermittedDNS));
  line("ExcludedDNSDomains: " + formatIndentedList(P, nc.asExcludedDNS));
  line("PermittedIPRanges: " + formatIndentedList(P, nc.asPermittedIP));
  line("ExcludedIPRanges: " + formatIndentedList(P, nc.asExcludedIP));
  line("PermittedEmailAddresses: " + formatIndentedList(P, nc.asPermittedEmail));
  line("ExcludedEmailAddresses: " + formatIndentedList(P, nc.asExcludedEmail));
  line("PermittedURIDomains: " + formatIndentedList(P, nc.asPermittedURI));
  line("ExcludedURIDomains: " + formatIndentedList(P, nc.asExcludedURI));
  line("Extensions: " + formatExtensions(P, c.Extensions(), c.UnhandledCriticalExtensions()));
  line("SignatureAlgorithm: " + c.SignatureAlgorithm());
  std::vector<std::uint8_t> abySig = c.Signature();
  line(catV("Signature: [\n", P, "  ", formatByteSliceAsHexDump(std::span<const std::uint8_t>(abySig), P + "  ", "not present"),
            "\n", P, "]"));
  return s + sRule;
}

// Puts a short summary ahead of the full formatCert dump. The count starts at 1, so checkPeerCerts
// passes its index plus one, and number 1 is the certificate it treats as the leaf.
std::string formatPeerCertificate(std::size_t i, std::size_t n, const Certificate& cert, CertTime tNow) {
  std::string s = catV("state.PeerCertificates ", i, " of ", n);
  if (i == 1) s += " which is the peer certificate";
  s += "\n  Certificate date range is " + formatDateRange(&cert);
  s += "\n  Certificate " + formatValidity(&cert, tNow);
  s += "\n  Certificate purpose is " + formatKeyUsage(cert.KeyUsageBits());
  s += "\n  Subject Distinguished Name (DN) is " + cert.Subject();
  s += "\n  Subject Common Name (CN) is " + cert.CommonName();
  s += "\n  Subject Alternative Names (SANs) are " + formatSANs(&cert);
  s += "\n" + formatCert(&cert);
  return s;
}

}  // namespace kelvorinsql
