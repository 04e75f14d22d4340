// Opening one socket to one destination (TCP with a time limit, an optional HTTP proxy tunnel,
// the TLS client handshake), the destinations themselves, and the small network helpers that
// other layers share: the full-buffer read, TLS version and suite names, address splitting, and
// the HTTP header reader and status-line parser.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ConParams.h"
#include "transport/TlsTables.h"  // TLSVersionName
#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Socket.h"

namespace kelvorinsql {

// One connection candidate.
struct socketAddress {
  std::string m_sScheme;  // "socket", "https" or "http"
  bool m_bUseHTTPS = false;
  std::string m_sAddress;  // never in brackets
  std::uint32_t m_uPort = 0;
  std::string m_sAddressAndPort;  // an IPv6 address in brackets
  bool m_bLiteralIP = false;
  std::string m_sOriginalHostName;
  std::string m_sResolvedHostName;

  // scheme ":" [resolved name "/"] address-and-port
  std::string String() const;
  // The resolved name when there is one, else the address.
  std::string getHostString() const;
};

socketAddress newSocketAddress(std::string_view sScheme, std::string_view sAddress,
                               std::uint32_t uPort, bool bLiteralIP,
                               std::string_view sOriginalHostName,
                               std::string_view sResolvedHostName);
// An IP address gives a literal destination with no names; anything else is taken as a name.
socketAddress parseSocketAddress(std::string_view sScheme, std::string_view sAddress,
                                 std::uint32_t uPort);
// A database destination from a discovered (name, address) pair: "https" on the HTTPS port,
// else "socket"; literal when the name is the address.
socketAddress makeDatabaseSocketAddress(const ConParams& params, std::string_view sHostName,
                                        std::string_view sAddress, std::uint32_t uPort);

bool isLiteralIpAddress(std::string_view s);

// The result of connectSocket: never a socket together with an error. sProxyUsed is the
// proxy's address and port when a tunnel was used, on failure too.
struct ConnectedSocket {
  std::shared_ptr<platform::Socket> sock;
  std::string sProxyUsed;
  platform::Error err;
};

// Opens the socket to addrDest: TCP within nTimeoutMs (0: no limit), through the proxy that the
// parameters name for the destination's scheme unless the host is on the bypass list, then TLS
// for "https" destinations. The time limit and ctx bound the whole attempt, the proxy exchange
// and the handshake included.
ConnectedSocket connectSocket(const ConParams& params, const socketAddress& addrDest,
                              std::uint32_t nTimeoutMs, const platform::Context& ctxConnect);

// Reads until the buffer is full; on the first failing read, the bytes of the earlier reads and
// its error.
platform::Result<std::size_t> socketRead(platform::Socket& sock, std::span<std::uint8_t> aby);

// ("plain", "") for a socket without TLS; else the version name and the suite's standard name.
std::pair<std::string, std::string> getTLSProtocol(const platform::Socket* pSocket);

// The host or port part of a "host:port" address text; "none" without an address, empty when
// the text does not split.
std::string hostFromAddr(const std::optional<std::string>& a);
std::string portFromAddr(const std::optional<std::string>& a);

// ---- HTTP ----

// A socket read through a buffer; writes, deadlines and closing go to the socket beneath.
class BufferedSocket final : public platform::Socket {
 public:
  // Owns the socket when pOwner is given; otherwise the socket must outlive the reader.
  BufferedSocket(platform::Socket& inner, std::shared_ptr<platform::Socket> pOwner,
                 std::size_t nSize = 4096);

  platform::Result<std::size_t> Read(std::span<std::uint8_t> aby) override;
  platform::Result<std::size_t> Write(std::span<const std::uint8_t> aby) override {
    return m_inner.Write(aby);
  }
  void SetReadDeadline(platform::SocketClock::time_point tp) override { m_inner.SetReadDeadline(tp); }
  void SetWriteDeadline(platform::SocketClock::time_point tp) override {
    m_inner.SetWriteDeadline(tp);
  }
  platform::Error Close() override { return m_inner.Close(); }
  platform::Error CloseAbortive() override { return m_inner.CloseAbortive(); }
  bool IsClosed() const override { return m_inner.IsClosed(); }
  std::string LocalAddr() const override { return m_inner.LocalAddr(); }
  std::string RemoteAddr() const override { return m_inner.RemoteAddr(); }
  platform::TlsConn* AsTls() override { return m_inner.AsTls(); }
  const platform::TlsConn* AsTls() const override { return m_inner.AsTls(); }

  // Reads up to and including the next line feed. A line longer than nMaxBytes (line feed
  // included) fails without reading further. On a failure the partial line is dropped.
  platform::Result<std::string> ReadLine(std::size_t nMaxBytes = SIZE_MAX);
  std::size_t Size() const { return m_aby.size(); }
  std::size_t Buffered() const { return m_nEnd - m_nStart; }

 private:
  platform::Error fill();
  platform::Socket& m_inner;
  std::shared_ptr<platform::Socket> m_pOwner;
  std::vector<std::uint8_t> m_aby;
  std::size_t m_nStart = 0;
  std::size_t m_nEnd = 0;
};

struct HttpHeaders {
  std::vector<std::uint8_t> abyRaw;     // as received, the empty line included
  std::vector<std::string> asLines;     // without line ends; the first is the status line
  std::shared_ptr<BufferedSocket> reader;  // the rest of the stream
  platform::Error err;
};

// The longest header line and the largest header block (the empty line included) that
// readHttpHeaders takes from a peer.
inline constexpr std::size_t MAX_HTTP_HEADER_LINE = 8 * 1024;
inline constexpr std::size_t MAX_HTTP_HEADER_BLOCK = 64 * 1024;

// Reads lines up to the line that is exactly CR LF; a longer line or block than the bounds above
// fails with an error that names the bound. A socket that already is a reader with at
// least 4096 bytes of buffer is read directly; otherwise a new reader wraps it (and shares its
// ownership). On a failure, what was read so far and the error.
HttpHeaders readHttpHeaders(const std::shared_ptr<platform::Socket>& pSocket);
// For a socket owned elsewhere, which must outlive the returned reader.
HttpHeaders readHttpHeaders(platform::Socket& sock);

struct HttpStatus {
  std::int64_t nCode = 0;
  std::string sMessage;
  bool bMatched = false;
};
// Splits "HTTP/x.y code reason" into code and trimmed reason; (0, "", false) without a match.
HttpStatus parseHttpHeader(std::string_view sLine);


// The result of one HTTP exchange, filled as far as the exchange got.
struct HttpResponse {
  std::int64_t M_nCode = 0;  // 0 when the status line does not have the expected form
  std::string M_sMessage;    // reason phrase, white space trimmed
  std::vector<std::uint8_t> M_abyBody;
  std::string M_sProxyUsed;  // the proxy's address and port when tunnelled
  std::string M_sProtocol;   // "plain" or the TLS version name
  std::string M_sCipher;     // the TLS suite's standard name; empty for plain HTTP
  std::string M_sCertStatus; // the certificate check's status text for https
};

struct HttpResult {
  std::shared_ptr<HttpResponse> pResponse;  // present on failure too
  platform::Error err;
};

// What an exchange is for, which also bounds the response body it takes. A fetch of revocation
// data (an OCSP response or a CRL) checks the certificate of an https peer without revocation
// checking of its own, so that the checks cannot recurse. General exchanges (provider documents
// and token answers) are small; a web-service call may answer with more.
enum class HttpPurpose { General, RevocationFetch, WebService };
inline constexpr std::size_t MAX_GENERAL_BODY_BYTES = 1u << 20;
inline constexpr std::size_t MAX_REVOCATION_BODY_BYTES = 4u << 20;
inline constexpr std::size_t MAX_WEB_SERVICE_RESPONSE_BYTES = 16u << 20;
// The most body bytes an exchange of the purpose reads; a longer body fails the exchange with
// the error that httpBodyTooLarge makes, and nothing of it is kept.
std::size_t maxHttpBodyBytes(HttpPurpose ePurpose);
// "HTTP response body from <URL> is larger than <n> bytes"
platform::Error httpBodyTooLarge(std::string_view sURL, std::size_t nMaxBytes);

// The time limit of a whole HTTP exchange when the caller gives none: a peer that neither answers
// nor closes must not hold its caller for ever.
inline constexpr std::uint32_t DEFAULT_HTTP_TIMEOUT_MS = 60000;

// One HTTP/1.0 exchange on a socket of its own (15000 ms connect limit, the parameters' proxy
// and TLS settings); the body is read to the end of the stream. The whole exchange ends with an
// error once nTimeoutMs have passed or ctx has ended, whichever comes first. abyBody absent: no body and no
// Content-Length line; present (even empty): both. For https the server's certificate is checked
// at the oidc_sslmode level after the handshake and before the request is sent; the check's
// status text is kept in the response, and its error ends the exchange.
HttpResult DoHttpRequest(const ConParams& params, std::string_view sMethod, std::string_view sURL,
                         const std::vector<std::pair<std::string, std::string>>& aasHeaders,
                         const std::optional<std::vector<std::uint8_t>>& abyRequestBody,
                         HttpPurpose ePurpose = HttpPurpose::General,
                         const platform::Context& ctx = platform::Context::Background(),
                         std::uint32_t nTimeoutMs = DEFAULT_HTTP_TIMEOUT_MS);

// Undoes form encoding ("+" is a blank, "%" and two hex digits a byte); a text with a malformed
// escape comes back unchanged.
std::string decodeURLParameter(std::string_view s);
// Form data as a map: pieces split at "&", name and value at the first "=", pieces without "="
// skipped, a later name replacing an earlier one.
std::map<std::string, std::string> parseFormData(std::string_view s);
// Form encoding of one value: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte "%" and two upper-case hex digits.
std::string formEncode(std::string_view s);

// HTTP text with the secrets of the identity-provider exchanges masked: credential headers,
// secret form fields and the values of secret JSON members (a string's contents; any other value
// whole, shown as the masked string).
std::string maskHttpSecrets(std::string_view sText);
// The same, and also the string value of every JSON member named sTokenMember (the member that
// holds a provider's token, whatever the connection calls it); nothing more when it is empty.
std::string maskHttpSecrets(std::string_view sText, std::string_view sTokenMember);
// Whether the value of a JSON member of that name is masked by maskHttpSecrets(sText, sTokenMember).
bool isSecretJSONMember(std::string_view sName, std::string_view sTokenMember);
// The values of the JSON members named sName masked.
std::string maskJSONMember(std::string_view sText, std::string_view sName);
// Form data with every value masked except those of grant_type, client_id and scope: a form that
// the user writes (client credentials) may carry a secret under any name.
std::string maskFormValues(std::string_view sForm);

}  // namespace kelvorinsql
