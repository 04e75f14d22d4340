/*
 * Gives each connection its identity for the log, keeps the large values whose sending is
 * deferred, answers which session modes are in force, and converts text to and from its wire form.
 * A deferred value is stored under a rising token; the server later asks for it by that token,
 * which removes it, and the release methods drop what was never asked for. The token counter and
 * the table share one mutex. The mode questions combine the connection parameters with what the
 * database and the session reported.
 */
#include "core/KelvorinConnection.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

#include "base/Log.h"
#include "base/StringUtil.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;

// Shared by all connections of the process. The atomic increment gives each one its own number,
// written in hexadecimal as its ID: the first is "1", the tenth "a".
std::atomic<std::uint64_t> g_uConnectionCount{0};

namespace {

std::string hexText(std::uint64_t u) {
  char ac[24];
  std::snprintf(ac, sizeof ac, "%llx", static_cast<unsigned long long>(u));
  return ac;
}

}  // namespace

// Both configurations start as default records, not null, so methods such as isAnsiMode can read
// them before the database has replied.
kelvorinConnection::kelvorinConnection(ConParams params)
    : m_sConnectionID(hexText(++g_uConnectionCount)),
      m_params(std::move(params)),
      m_config(std::make_shared<const config>()),
      m_gtwConfig(std::make_shared<const gtwConfig>()),
      m_setTokenFinders(makeSynchronizedListSet<std::string>()) {}

kelvorinConnection::~kelvorinConnection() = default;

std::string kelvorinConnection::String() const {
  char acAddress[32];
  std::snprintf(acAddress, sizeof acAddress, "%p", static_cast<const void*>(this));
  std::string sAddress = acAddress;
  // The form of %p is left to the C library, and some leave out the 0x; adding it keeps the log
  // text alike on all platforms.
  if (!sAddress.starts_with("0x")) sAddress = "0x" + sAddress;
  return versionNumber() + " con=" + sAddress + " host=" + m_params.M_sHostName +
         " sess=" + std::to_string(m_uSessionNumber);
}

// The security layer's interface carries no source position, so its lines show this file's.
void kelvorinConnection::DebugLog(std::string_view sText) {
  logMsg(PRODUCT_SECURITY, "DEBUG", sText, std::source_location::current());
}

void kelvorinConnection::TraceLog(std::string_view sText) {
  logMsg(PRODUCT_SECURITY, "TRACE", sText, std::source_location::current());
}

void kelvorinConnection::TimingLog(std::string_view sText) {
  logMsg(PRODUCT_SECURITY, "TIMING", sText, std::source_location::current());
}

// Takes over the value and returns its token. The counter isn't set back when values are released,
// so the order of tokens is the order of registration, which the range releases below rely on.
std::int32_t kelvorinConnection::registerDeferredLob(std::vector<std::uint8_t> abyValue) {
  if (hasTraceLog()) traceLog("> enter registerDeferredLob " + String());
  std::int32_t nToken;
  {
    std::lock_guard lock(m_mutexDeferredLobs);
    nToken = ++m_nDeferredLobToken;
    m_mapDeferredLobs[nToken] = std::move(abyValue);
  }
  if (hasTraceLog()) {
    traceLog("< leave registerDeferredLob " + String() + " token=" + std::to_string(nToken));
  }
  return nToken;
}

// A token the server names that was never issued here, or was already taken, would otherwise
// send empty bytes in place of the value: it is refused.
Result<std::vector<std::uint8_t>> kelvorinConnection::unRegisterDeferredLob(std::int32_t nToken) {
  if (hasTraceLog()) {
    traceLog("> enter unRegisterDeferredLob " + String() + " token=" + std::to_string(nToken));
  }
  // The optional keeps a stored value of zero bytes, which is a valid answer, apart from a token
  // that isn't held. The value is moved out and its entry erased under one lock, so two callers
  // can't both get it.
  std::optional<std::vector<std::uint8_t>> oValue;
  {
    std::lock_guard lock(m_mutexDeferredLobs);
    auto it = m_mapDeferredLobs.find(nToken);
    if (it != m_mapDeferredLobs.end()) {
      oValue = std::move(it->second);
      m_mapDeferredLobs.erase(it);
    }
  }
  Result<std::vector<std::uint8_t>> result =
      oValue ? Result<std::vector<std::uint8_t>>(std::move(*oValue))
             : Result<std::vector<std::uint8_t>>(makeDriverError(
                   Error(), 0,
                   "The database asked for deferred LOB token " + std::to_string(nToken) +
                       ", which this connection does not hold"));
  if (hasTraceLog()) {
    traceLog("< leave unRegisterDeferredLob " + String() + " token=" + std::to_string(nToken));
  }
  return result;
}

std::int32_t kelvorinConnection::lastDeferredLobToken() {
  std::lock_guard lock(m_mutexDeferredLobs);
  return m_nDeferredLobToken;
}

// Drops the values with tokens greater than nToken and returns how many. With 3, 5 and 6 held, a
// call with 4 drops 5 and 6 and returns 2. A token noted earlier from lastDeferredLobToken thus
// undoes the registrations made since.
std::size_t kelvorinConnection::releaseDeferredLobsAfter(std::int32_t nToken) {
  std::lock_guard lock(m_mutexDeferredLobs);
  auto it = m_mapDeferredLobs.upper_bound(nToken);
  const auto n = static_cast<std::size_t>(std::distance(it, m_mapDeferredLobs.end()));
  m_mapDeferredLobs.erase(it, m_mapDeferredLobs.end());
  return n;
}

std::size_t kelvorinConnection::releaseDeferredLobsBetween(std::int32_t nAfter, std::int32_t nUpTo) {
  std::lock_guard lock(m_mutexDeferredLobs);
  auto itFirst = m_mapDeferredLobs.upper_bound(nAfter);
  // The range excludes nAfter and includes nUpTo. The max guards against reversed bounds: for 7
  // and 4 both iterators are the same and nothing is erased, where an end before the start would
  // be undefined behavior.
  auto itEnd = m_mapDeferredLobs.upper_bound(std::max(nAfter, nUpTo));
  const auto n = static_cast<std::size_t>(std::distance(itFirst, itEnd));
  m_mapDeferredLobs.erase(itFirst, itEnd);
  return n;
}

void kelvorinConnection::releaseAllDeferredLobs() {
  m_aSendOnlyLobTokens.clear();
  std::lock_guard lock(m_mutexDeferredLobs);
  m_mapDeferredLobs.clear();
}

// DEFAULT leaves the choice to the database. Until its configuration has arrived the semantics
// text is empty, and the answer is false.
bool kelvorinConnection::isAnsiMode() const {
  return m_params.M_sTMode == "ANSI" ||
         (m_params.M_sTMode == "DEFAULT" && m_config->M_sDefaultTransactionSemantics == "A");
}

bool kelvorinConnection::isRNPActive() const {
  return m_bSessionSupportsRNP && m_params.M_uRedrive > 1;
}

// The threshold is one higher than in isRNPActive, so a setting of 2 can turn on that mode but not
// this one.
bool kelvorinConnection::isRedriveActive() const {
  return m_bSessionShouldUseRedrive && m_bSessionSupportsRedrive && m_params.M_uRedrive > 2;
}

std::vector<std::uint8_t> kelvorinConnection::serializeChar(std::string_view s) {
  return {s.begin(), s.end()};
}

// Writes the length as two bytes, high byte first, and then the text: 300 bytes start with 01 2C.
// Longer texts than 65535 bytes are refused, since the casts would silently cut the length.
Result<std::vector<std::uint8_t>> kelvorinConnection::serializeVarchar(std::string_view s) {
  if (s.size() > 0xFFFF) {
    return Error::New("text of " + std::to_string(s.size()) +
                      " bytes does not fit a 16-bit length");
  }
  std::vector<std::uint8_t> aby;
  aby.reserve(2 + s.size());
  aby.push_back(static_cast<std::uint8_t>(s.size() >> 8));
  aby.push_back(static_cast<std::uint8_t>(s.size()));
  aby.insert(aby.end(), s.begin(), s.end());
  return aby;
}

std::vector<std::uint8_t> kelvorinConnection::fixedWidthInSessionCharset(std::string_view s,
                                                                         std::size_t nWidth) {
  return fixedWidthBytes(s, nWidth, ' ');
}

Result<std::string> kelvorinConnection::deserializeChar(std::size_t nCount,
                                                        std::span<const std::uint8_t> aby) {
  if (aby.size() < nCount) {
    return Error::New("character field of " + std::to_string(nCount) + " bytes runs past " +
                      std::to_string(aby.size()) + " bytes");
  }
  return std::string(aby.begin(), aby.begin() + static_cast<std::ptrdiff_t>(nCount));
}

Result<std::string> kelvorinConnection::deserializeVarchar(std::span<const std::uint8_t> aby) {
  // consumeVarchar moves the view it is given, so it works on a copy here.
  std::span<const std::uint8_t> view = aby;
  return consumeVarchar(view);
}

// Reads one length-prefixed text and moves the view past it: from 00 03 61 62 63 7F it returns
// "abc" and leaves 7F. On failure the view stays where it was.
Result<std::string> kelvorinConnection::consumeVarchar(std::span<const std::uint8_t>& aby) {
  if (aby.size() < 2) return Error::New("varchar field length runs past the data");
  std::size_t nLen = (static_cast<std::size_t>(aby[0]) << 8) | aby[1];
  // This also checks that the stated length fits the remaining bytes, which the subspan below
  // requires.
  auto text = deserializeChar(nLen, aby.subspan(2));
  if (!text) return text.err();
  aby = aby.subspan(2 + nLen);
  return text;
}

}  // namespace kelvorinsql
