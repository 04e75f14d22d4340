// The browser logon's one-shot loopback listener.
#include "logon/HttpServer.h"

#include <chrono>

#include "base/Log.h"
#include "base/StringUtil.h"
#include "base/TimeUtil.h"
#include "logon/TokenCache.h"
#include "transport/NetUtil.h"

namespace kelvorinsql {

using platform::Error;

namespace {

// Listens on a loopback port, takes a single connection on a thread of its own, reads the
// callback's parameters from the request line and answers with a small page. newHttpServer binds
// the port and starts run(); the owner then calls waitForRequestParams, which joins the thread and
// returns either the parameters or the error run() left. stop() may come from another thread at
// any point in between, so the stop flag, the connection pointer and the deadlines are handled
// under m_mutexConn. One deadline, fixed at construction, bounds both the accept and the request.
std::string withoutControlCharacters(std::string_view s) {
  std::string sOut;
  sOut.reserve(s.size());
  for (char c : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up would compare as negative and be dropped; as
    // unsigned they are kept. "a\r\nb" becomes "ab".
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) sOut += c;
  }
  return sOut;
}

std::span<const std::uint8_t> textBytes(std::string_view s) {
  // This is a view, not a copy: the text must stay alive while the span is used.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The page that tells the user how the logon went; with a tab time-out that is not negative it
// closes itself after that many milliseconds.
std::string answerPage(bool bError, std::int64_t nBrowserTabTimeoutInMs) {
  std::string sOnload;
  // A time-out of 0 still writes the handler and closes the tab at once; -1 leaves it out and the
  // page stays open.
  if (nBrowserTabTimeoutInMs >= 0) sOnload = formatV(" onload=\"setTimeout(window.close,%v);\"", nBrowserTabTimeoutInMs);
  return catV("<!DOCTYPE html>\r\n", "<html>\r\n", "<head>\r\n", "<title>Kelvorin Browser Authentication</title>\r\n",
              "</head>\r\n", "<body style=\"background-color:DimGray;\"", sOnload, ">\r\n",
              "<p style=\"border-radius:10pt;padding:22pt;background-color:DarkOrange;color:white;"
              "font-weight:bold;text-align:center;font-family:sans-serif;font-size:24pt;\">"
              "KELVORIN BROWSER AUTHENTICATION ",
              bError ? "FAILED" : "COMPLETED", "</p>\r\n", "</body>\r\n", "</html>\r\n");
}

}  // namespace

// The callback's parameters as a log line may show them: the authorization code masked.
std::string requestParamsForLog(const std::map<std::string, std::string>& mapParams) {
  std::string s = "map[";
  bool bFirst = true;
  // The map iterates in name order, so state=x and error=y print as map[error:y state:x].
  for (const auto& [sName, sValue] : mapParams) {
    if (!bFirst) s += ' ';
    bFirst = false;
    s += catV(withoutControlCharacters(sName), ":",
              sName == "code" ? maskSecret(sValue) : withoutControlCharacters(sValue));
  }
  return s + "]";
}

httpServer::httpServer(const ErrorSource& con, std::string sExpectedPrefix, std::int64_t nBrowserTimeoutInMs,
                       std::int64_t nBrowserTabTimeoutInMs, std::unique_ptr<platform::TcpListener> pListener)
    : m_con(con),
      m_sExpectedPrefix(std::move(sExpectedPrefix)),
      m_nBrowserTimeoutInMs(nBrowserTimeoutInMs),
      m_nBrowserTabTimeoutInMs(nBrowserTabTimeoutInMs),
      m_listener(std::move(pListener)),
      m_deadline(platform::SocketClock::now() + std::chrono::milliseconds(nBrowserTimeoutInMs)) {}

platform::Result<std::unique_ptr<httpServer>> httpServer::newHttpServer(const ErrorSource& con,
                                                                        std::array<int, 2> anPortRange,
                                                                        std::string sExpectedPrefix,
                                                                        std::int64_t nBrowserTimeoutInMs,
                                                                        std::int64_t nBrowserTabTimeoutInMs) {
  std::unique_ptr<platform::TcpListener> pListener;
  // A busy port is only logged while others remain: for 8000 to 8002, failures on 8000 and 8001
  // move on and one on 8002 is returned. A range starting at 0 lets the system choose the port.
  for (int nPort = anPortRange[0]; nPort <= anPortRange[1]; ++nPort) {
    auto r = platform::TcpListener::Listen(static_cast<std::uint16_t>(nPort));
    if (r.ok()) {
      pListener = std::move(r).value();
      break;
    }
    if (nPort < anPortRange[1]) {
      if (con.hasDebugLog()) debugLog(formatV("HttpServer could not bind to port %v due to %v", nPort, r.err()));
      continue;
    }
    return con.makeDriverError(r.err(), ERROR_BROWSER_LISTENER,
                               "Failed to create HTTP listener for Browser Authentication");
  }
  // Reached without a listener only when the first port is above the last, so that the loop never
  // ran.
  if (!pListener) {
    return con.makeDriverError(Error::New("empty port range"), ERROR_BROWSER_LISTENER,
                               "Failed to create HTTP listener for Browser Authentication");
  }
  std::unique_ptr<httpServer> pServer(new httpServer(con, std::move(sExpectedPrefix), nBrowserTimeoutInMs,
                                                     nBrowserTabTimeoutInMs, std::move(pListener)));
  if (con.hasDebugLog()) debugLog(formatV("httpServer listening on port %v", pServer->getLocalPort()));
  // The thread starts only once the object is complete. It holds a raw pointer, which stays valid
  // when the unique_ptr is moved, and the destructor joins before the object goes away.
  pServer->m_thread = std::thread([p = pServer.get()] { p->run(); });
  return pServer;
}

httpServer::~httpServer() {
  // Without the stop, the join could last until the browser deadline.
  stop();
  if (!m_bJoined && m_thread.joinable()) m_thread.join();
}

// Asks the listener rather than the configured range, so a port chosen by the system is reported
// too; doBrowserAuth builds the redirect URI from it.
std::string httpServer::getLocalPort() const { return portFromAddr(m_listener->Addr()); }

void httpServer::stop() {
  std::lock_guard lock(m_mutexConn);
  // The flag covers the moments when moving a deadline is not enough: before run() sets the accept
  // deadline, and between the accept and the publishing of m_pConn. In both places run() checks it
  // under the same lock.
  m_bStopped = true;
  m_listener->SetAcceptDeadline(platform::SocketClock::now());
  if (m_pConn != nullptr) m_pConn->SetDeadline(platform::SocketClock::now());
}

std::pair<std::map<std::string, std::string>, Error> httpServer::waitForRequestParams() {
  auto t0 = std::chrono::steady_clock::now();
  // The join also makes the thread's writes visible here, which is why m_err and the parameters
  // are read without a lock. A later call skips it and returns the same result.
  if (!m_bJoined && m_thread.joinable()) m_thread.join();
  m_bJoined = true;
  if (m_con.hasTimingLog()) timingLog(formatV("Waiting for httpServer took %v", formatElapsed(t0)));
  if (m_err) return {{}, m_err};
  return {m_mapRequestParams, Error()};
}

void httpServer::run() {
  const ErrorSource& con = m_con;
  {
    std::lock_guard lock(m_mutexConn);
    // A stop that came first must not be overwritten by the later browser deadline.
    m_listener->SetAcceptDeadline(m_bStopped ? platform::SocketClock::now() : m_deadline);
  }
  auto t0 = std::chrono::steady_clock::now();
  auto accepted = m_listener->Accept();
  if (con.hasTimingLog()) timingLog(formatV("Waiting for httpServer.m_listener.Accept took %v", formatElapsed(t0)));
  if (con.hasDebugLog()) {
    debugLog(formatV("httpServer.m_listener.Accept returned: %v", accepted.ok() ? Error() : accepted.err()));
  }
  if (!accepted.ok()) {
    m_err = con.makeDriverError(accepted.err(), ERROR_BROWSER_ACCEPT, "Failed to accept HTTP request from browser");
    // The Finish guard does not exist yet on this path, so the listener is closed by hand.
    m_listener->Close();
    return;
  }
  std::unique_ptr<platform::TcpConn> pConn = std::move(accepted).value();
  // The accept deadline does not cover the request itself: a local connection that sends
  // nothing would otherwise hold the browser logon, and with it every other one, for ever.
  {
    std::lock_guard lock(m_mutexConn);
    pConn->SetDeadline(m_bStopped ? platform::SocketClock::now() : m_deadline);
    m_pConn = pConn.get();
  }
  // Runs on every return from here on. It is declared after pConn and so destroyed before it, and
  // it clears m_pConn under the lock first, so that stop() cannot reach a connection that is going
  // away.
  struct Finish {
    httpServer& s;
    std::unique_ptr<platform::TcpConn>& p;
    ~Finish() {
      {
        std::lock_guard lock(s.m_mutexConn);
        s.m_pConn = nullptr;
      }
      p->Close();
      s.m_listener->Close();
    }
  } finish{*this, pConn};

  t0 = std::chrono::steady_clock::now();
  HttpHeaders hdr = readHttpHeaders(*pConn);
  if (con.hasTimingLog()) timingLog("Waiting to read HTTP headers took " + formatElapsed(t0));
  if (hdr.err) {
    m_err = con.makeDriverError(hdr.err, ERROR_BROWSER_READ_HEADERS, "Failed to read HTTP headers from browser");
    return;
  }
  if (con.hasDumpLog()) {
    dumpLogHexDump("Received HTTP response",
                   textBytes(maskHttpSecrets(std::string_view(reinterpret_cast<const char*>(hdr.abyRaw.data()),
                                                              hdr.abyRaw.size()))));
  }

  std::vector<std::string_view> asPieces;
  if (!hdr.asLines.empty()) {
    std::string_view sLine = hdr.asLines.front();
    std::size_t iStart = 0;
    // Splits at every single space: "GET /openid-callback?code=a HTTP/1.1" gives three pieces,
    // while a doubled space gives an empty piece that fails the prefix test below.
    for (;;) {
      std::size_t i = sLine.find(' ', iStart);
      asPieces.push_back(sLine.substr(iStart, i == std::string_view::npos ? std::string_view::npos : i - iStart));
      if (i == std::string_view::npos) break;
      iStart = i + 1;
    }
  }
  // The prefix passed by doBrowserAuth ends in "?", so the bare path without a query is answered
  // with 404. The parameters then stay empty and no error is set here; doBrowserAuth reports the
  // missing code.
  const bool bValidRequest = asPieces.size() >= 3 && asPieces[0] == "GET" &&
                             asPieces[1].starts_with(m_sExpectedPrefix) && asPieces[2].starts_with("HTTP/");
  if (bValidRequest) m_mapRequestParams = parseFormData(asPieces[1].substr(m_sExpectedPrefix.size()));
  if (con.hasDebugLog()) {
    debugLog(formatV("HttpServer bValidRequest=%v m_mapRequestParams=%v", bValidRequest,
                     requestParamsForLog(m_mapRequestParams)));
  }
  auto param = [this](const char* pcName) {
    auto it = m_mapRequestParams.find(pcName);
    return it == m_mapRequestParams.end() ? std::string() : it->second;
  };
  // Any local process can call back: what it says goes into an error text and the log only
  // without control characters, so that it cannot forge lines there.
  const std::string sError = withoutControlCharacters(param("error"));
  const std::string sErrorDesc = withoutControlCharacters(param("error_description"));
  // Either parameter alone marks a failure. The state and code are not judged here but by
  // doBrowserAuth after the wait.
  const bool bError = !sError.empty() || !sErrorDesc.empty();
  if (con.hasDebugLog()) debugLog(formatV("HttpServer bError=%v sError=%v sErrorDesc=%v", bError, sError, sErrorDesc));

  // No Content-Length is sent: the end of the body is the closing of the connection, which Finish
  // does.
  std::string sAnswer = catV("HTTP/1.1 ", bValidRequest ? "200 OK" : "404 Not Found", "\r\n",
                             "Content-Type: text/html; charset=utf-8\r\n", "Cache-Control: no-cache\r\n",
                             "Pragma: no-cache\r\n", "Connection: close\r\n", "\r\n");
  if (bValidRequest) sAnswer += answerPage(bError, m_nBrowserTabTimeoutInMs);
  // A failed write takes precedence: even with a code received, the waiter then gets this error
  // and no parameters.
  if (Error errWrite = pConn->Write(textBytes(sAnswer)).err()) {
    m_err = con.makeDriverError(errWrite, ERROR_BROWSER_WRITE, "Failed to transmit HTTP response to browser");
  } else if (bError) {
    // With error=access_denied alone the text reads "HttpServer received access_denied error with
    // no description".
    m_err = con.makeDriverError(Error(), 0,
                                catV("HttpServer received ", sError.empty() ? std::string("unspecified") : sError,
                                     " error ", sErrorDesc.empty() ? std::string("with no description") : sErrorDesc));
  }
  if (con.hasDebugLog()) {
    if (m_err) {
      debugLog(formatV("httpServer returned error: %v", m_err));
    } else {
      debugLog(formatV("httpServer returned: %v", requestParamsForLog(m_mapRequestParams)));
    }
  }
}

}  // namespace kelvorinsql
