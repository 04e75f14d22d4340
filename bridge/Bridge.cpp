#include "bridge/Bridge.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/ByteSliceUtil.h"
#include "bridge/Registry.h"
#include "core/KelvorinDriver.h"
#include "bridge/kelvorinsql.h"
#include "base/ErrorUtil.h"

namespace bridge {

using kelvorinsql::PRODUCT_BRIDGE;

std::atomic<std::uint64_t> g_uConnHandleCount{0};
std::atomic<std::uint64_t> g_uRowsHandleCount{0};

// ---- Log lines ----------------------------------------------------------------------------------

void traceLog(std::string_view sText, std::source_location loc) {
  kelvorinsql::logMsg(PRODUCT_BRIDGE, "TRACE", sText, loc);
}

void debugLog(std::string_view sText, std::source_location loc) {
  kelvorinsql::logMsg(PRODUCT_BRIDGE, "DEBUG", sText, loc);
}

void timingLog(std::string_view sText, std::source_location loc) {
  kelvorinsql::logMsg(PRODUCT_BRIDGE, "TIMING", sText, loc);
}

void debugLogHexDump(std::string_view sTitle, std::span<const std::uint8_t> aby,
                     std::source_location loc) {
  kelvorinsql::logMsg(PRODUCT_BRIDGE, "DEBUG", sTitle, loc);
  kelvorinsql::writeStdout(kelvorinsql::hexDump(aby));
}

// ---- Entry glue ---------------------------------------------------------------------------------

namespace {
bool initializeLibrary() {
  // The bridge's two empty registries; the counters are constant-initialised, and the driver's
  // own tables are built by their modules' initialisers, which the loader runs first.
  connHandles();
  rowsHandles();
  kelvorinsql::registerKelvorinDriver();
  return true;
}
}  // namespace

void enterLibrary() {
  // A thread that arrives while another runs the initialisation blocks here until it is done.
  static const bool bInitialized = initializeLibrary();
  (void)bInitialized;
}

// ---- Recovery -----------------------------------------------------------------------------------

std::string currentFailureText() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  return "unknown failure";
}

namespace {
char* recoveredErrorText(std::uint64_t uLog, std::string_view sPrefix) noexcept {
  try {
    kelvorinsql::DetachedErrorSource src(uLog);
    return copyToCString(src.makeRecoveredError(platform::Error(), sPrefix, currentFailureText()).Text());
  } catch (...) {
    // Building the text failed as well (out of memory): the prefix alone still tells the host.
    return copyToCString(sPrefix);
  }
}
}  // namespace

void recoverInto(char** ppcError, std::uint64_t uLog, std::string_view sPrefix) noexcept {
  if (ppcError != nullptr) *ppcError = recoveredErrorText(uLog, sPrefix);
}

void recoverIntoR(std::int32_t* pnErrorByteCount, std::uint64_t* puErrorPtr, std::uint64_t uLog,
                  std::string_view sPrefix) noexcept {
  marshalOutputString(recoveredErrorText(uLog, sPrefix), pnErrorByteCount, puErrorPtr);
}

// ---- Memory -------------------------------------------------------------------------------------

void* allocateCBuffer(std::size_t nBytes) {
  void* p = std::malloc(nBytes == 0 ? 1 : nBytes);
  if (p == nullptr) std::abort();
  return p;
}

namespace {

// Larger buffers are freed at once: a thread never holds more than this for the next row.
constexpr std::size_t KEPT_ROW_BUFFER_BYTES = 64 * 1024;

// One buffer the host gave back, kept for the thread's next row record. Plain data, so that the
// row path reads it without a thread-local wrapper call; the buffer is freed at the thread's
// end by a separate object armed when the first one is kept.
struct SpareBuffer {
  void* p;
  std::size_t nCapacity;  // what the allocator says the block holds
  bool bCleanupArmed;
};
constinit thread_local SpareBuffer t_spare{};

struct SpareBufferCleanup {
  ~SpareBufferCleanup() {
    std::free(t_spare.p);
    t_spare.p = nullptr;
  }
};

}  // namespace

void* takeRowBuffer(std::size_t nBytes) {
  SpareBuffer& t = t_spare;
  if (t.p != nullptr && t.nCapacity >= nBytes) {
    void* p = t.p;
    t.p = nullptr;
    return p;
  }
  return allocateCBuffer(nBytes);
}

void releaseCBuffer(void* p) {
  SpareBuffer& t = t_spare;
  // The kept block given back again is the host's double free; freeing it would leave the next
  // record written into freed memory, so it stays kept as it is.
  if (p == nullptr || p == t.p) return;
  // The allocator's own size of the block: right whichever call allocated it. The larger of
  // two blocks is kept, so that a short text given back cannot keep records from being reused.
  const std::size_t n = malloc_usable_size(p);
  if (n > KEPT_ROW_BUFFER_BYTES || (t.p != nullptr && n <= t.nCapacity)) {
    std::free(p);
    return;
  }
  if (!t.bCleanupArmed) {
    thread_local SpareBufferCleanup t_cleanup;
    (void)t_cleanup;
    t.bCleanupArmed = true;
  }
  std::free(t.p);
  t.p = p;
  t.nCapacity = n;
}

char* copyToCString(std::string_view s) {
  char* pc = static_cast<char*>(allocateCBuffer(s.size() + 1));
  if (!s.empty()) std::memcpy(pc, s.data(), s.size());
  pc[s.size()] = '\0';
  return pc;
}

void* copyToCBuffer(std::span<const std::uint8_t> aby) {
  void* p = allocateCBuffer(aby.size());
  if (!aby.empty()) std::memcpy(p, aby.data(), aby.size());
  return p;
}

void setError(char** ppcError, std::string_view sError) {
  if (ppcError != nullptr) *ppcError = copyToCString(sError);
}

void marshalOutputString(char* pc, std::int32_t* pnByteCount, std::uint64_t* puPtr) {
  std::int32_t nByteCount = 0;
  std::uint64_t uPtr = 0;
  if (pc != nullptr) {
    nByteCount = static_cast<std::int32_t>(std::strlen(pc) + 1);
    uPtr = reinterpret_cast<std::uintptr_t>(pc);
  }
  if (pnByteCount != nullptr) *pnByteCount = nByteCount;
  if (puPtr != nullptr) {
    *puPtr = uPtr;
  } else {
    std::free(pc);  // no address output: the text cannot be handed over, so it is not kept either
  }
}

// ---- Node.js refusals ---------------------------------------------------------------------------

std::string_view nodeRefusalText(int nErrorCode) {
  switch (nErrorCode) {
    case NODE_REFUSAL_SUBMIT:
      return "A SQL request is still executing. Please submit the new request later.";
    case NODE_REFUSAL_CLOSE_CONNECTION:
      return "A SQL request is still executing. Please close the connection later.";
    case NODE_REFUSAL_CLOSE_ROWS:
      return "A SQL request is still executing. Please close rows later.";
    default:
      return {};
  }
}

std::string jsnemMakeDriverErrorCode(std::uint64_t uLog, int nErrorCode,
                                     std::string_view sMessage) {
  KV_BRIDGE_TRACE(uLog, "jsnemMakeDriverErrorCode nErrorCode=", nErrorCode);
  std::string s = kelvorinsql::formatV("[Version %v] [Kelvorin Node.js Driver] [Error %v] %v",
                                       kelvorinsql::versionNumber(), nErrorCode, sMessage);
  if (hasDebug(uLog)) debugLog("makeDriverErrorCode: " + s);
  return s;
}

// ---- JSON ---------------------------------------------------------------------------------------

void appendJSONNumber(std::string& s, double d) {
  if (!std::isfinite(d)) {
    s.append("null");  // unreachable for parsed JSON; keeps the output valid JSON
    return;
  }
  double dAbs = std::fabs(d);
  if (dAbs == 0 || (dAbs >= 1e-6 && dAbs < 1e21)) {
    kelvorinsql::appendShortestPlain(s, d);
    return;
  }
  char ac[40];
  auto r = std::to_chars(ac, ac + sizeof ac, d, std::chars_format::scientific);
  std::string_view sNumber(ac, r.ptr - ac);
  {
    // "1e-07" -> "1e-7", as the shortest form writes exponents.
    std::size_t nE = sNumber.find('e');
    if (nE != std::string_view::npos && nE + 3 < sNumber.size() && sNumber[nE + 2] == '0') {
      s.append(sNumber.substr(0, nE + 2));
      s.append(sNumber.substr(nE + 3));
      return;
    }
  }
  s.append(sNumber);
}

namespace {
// The bytes that a JSON string holds as they are: printable ASCII but the quote and the
// backslash (and, when HTML is escaped, <, > and &).
constexpr std::array<bool, 256> plainJSONBytes(bool bEscapeHTML) {
  std::array<bool, 256> ab{};
  for (int c = 0x20; c < 0x80; ++c) {
    ab[static_cast<std::size_t>(c)] =
        c != '"' && c != '\\' && !(bEscapeHTML && (c == '<' || c == '>' || c == '&'));
  }
  return ab;
}
constexpr std::array<bool, 256> s_abPlain = plainJSONBytes(false);
constexpr std::array<bool, 256> s_abPlainHTML = plainJSONBytes(true);
}  // namespace

namespace {
// Whether the 8 bytes at p all stand for themselves in a JSON string without HTML escapes: none
// is below 0x20 or from 0x80 on, a quote or a backslash (word-wide tests for such a byte).
bool plainJSONWord(const char* p) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  auto hasZero = [](std::uint64_t v) { return ((v - ONES) & ~v & HIGHS) != 0; };
  const bool bBelow20 = ((x - ONES * 0x20) & ~x & HIGHS) != 0;
  return (x & HIGHS) == 0 && !bBelow20 && !hasZero(x ^ (ONES * '"')) && !hasZero(x ^ (ONES * '\\'));
}

// Writes the JSON form of the characters of sText that start in [i, nEnd) at p (6 bytes for
// each of them at most; the last may end past nEnd); i ends after them. Gives the end written.
char* writeJSONChars(char* p, std::string_view sText, std::size_t& iNext, std::size_t nEnd, bool bEscapeHTML) {
  std::size_t i = iNext;  // a local: the bytes written through p could otherwise be it
  static constexpr char HEX[] = "0123456789abcdef";
  const bool* const pbPlain = bEscapeHTML ? s_abPlainHTML.data() : s_abPlain.data();
  auto put = [&p](std::string_view sPart) {
    std::memcpy(p, sPart.data(), sPart.size());
    p += sPart.size();
  };
  while (i < nEnd) {
    // A run of characters that stand for themselves, the common case, is copied at once.
    std::size_t nRun = i;
    if (!bEscapeHTML) {
      while (nRun + 8 <= nEnd && plainJSONWord(sText.data() + nRun)) nRun += 8;
    }
    while (nRun < nEnd && pbPlain[static_cast<unsigned char>(sText[nRun])]) ++nRun;
    if (nRun != i) {
      kelvorinsql::copyBytes(reinterpret_cast<std::uint8_t*>(p), reinterpret_cast<const std::uint8_t*>(sText.data() + i),
                             nRun - i);
      p += nRun - i;
      i = nRun;
      continue;
    }
    auto c = static_cast<unsigned char>(sText[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        default:
          // A control character, or with bEscapeHTML one of < > &.
          put("\\u00");
          *p++ = HEX[c >> 4];
          *p++ = HEX[c & 0xF];
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copied as it is when valid, U+FFFD for an invalid byte. U+2028 and
    // U+2029 are escaped so that the text is also safe inside script source.
    std::string_view sRest = sText.substr(i);
    std::size_t nSeq = kelvorinsql::validUTF8SequenceLength(sRest);
    if (nSeq == 0) {
      put("\\ufffd");
      ++i;
      continue;
    }
    std::string_view sSeq = sRest.substr(0, nSeq);
    if (sSeq == "\xE2\x80\xA8") {
      put("\\u2028");
    } else if (sSeq == "\xE2\x80\xA9") {
      put("\\u2029");
    } else {
      put(sSeq);
    }
    i += nSeq;
  }
  iNext = i;
  return p;
}
}  // namespace

char* writeJSONString(char* p, std::string_view sText, bool bEscapeHTML) {
  *p++ = '"';
  std::size_t i = 0;
  p = writeJSONChars(p, sText, i, sText.size(), bEscapeHTML);
  *p++ = '"';
  return p;
}

void appendJSONString(std::string& s, std::string_view sText, bool bEscapeHTML) {
  // A piece at a time, so that a long text never needs room for six times its length.
  constexpr std::size_t PIECE = 4096;
  s.push_back('"');
  for (std::size_t i = 0; i < sText.size();) {
    const std::size_t nEnd = std::min(sText.size(), i + PIECE);
    const std::size_t nStart = s.size();
    s.resize(nStart + 6 * (nEnd - i));
    char* pEnd = writeJSONChars(s.data() + nStart, sText, i, nEnd, bEscapeHTML);
    s.resize(static_cast<std::size_t>(pEnd - s.data()));
  }
  s.push_back('"');
}

namespace {

void appendJSON(std::string& s, const nlohmann::json& o, bool bEscapeHTML) {
  switch (o.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      s.append("null");
      break;
    case nlohmann::json::value_t::boolean:
      s.append(o.get<bool>() ? "true" : "false");
      break;
    case nlohmann::json::value_t::number_integer:
      appendJSONNumber(s, static_cast<double>(o.get<std::int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      appendJSONNumber(s, static_cast<double>(o.get<std::uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      appendJSONNumber(s, o.get<double>());
      break;
    case nlohmann::json::value_t::string:
      appendJSONString(s, o.get_ref<const std::string&>(), bEscapeHTML);
      break;
    case nlohmann::json::value_t::array: {
      s.push_back('[');
      bool bFirst = true;
      for (const auto& v : o) {
        if (!bFirst) s.push_back(',');
        bFirst = false;
        appendJSON(s, v, bEscapeHTML);
      }
      s.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps object members in a std::map: ascending byte order of the keys.
      s.push_back('{');
      bool bFirst = true;
      for (auto it = o.begin(); it != o.end(); ++it) {
        if (!bFirst) s.push_back(',');
        bFirst = false;
        appendJSONString(s, it.key(), bEscapeHTML);
        s.push_back(':');
        appendJSON(s, it.value(), bEscapeHTML);
      }
      s.push_back('}');
      break;
    }
    case nlohmann::json::value_t::binary:
      s.append("null");
      break;
  }
}

}  // namespace

platform::Result<std::string> jsonMarshal(const nlohmann::json& o, bool bEscapeHTML) {
  std::string s;
  appendJSON(s, o, bEscapeHTML);
  return std::string(kelvorinsql::trimSpace(s));
}

}  // namespace bridge

// ---- Free functions -----------------------------------------------------------------------------

using bridge::enterLibrary;
using bridge::inputValue;

extern "C" {

void nemFreePointer(uint64_t uLog, void* p) try {
  enterLibrary();
  // Called once per fetched row. Nothing here can build an error, so without TRACE lines there
  // is no frame to record either.
  if (!bridge::hasTrace(uLog)) {
    bridge::releaseCBuffer(p);
    return;
  }
  KV_BRIDGE_TRACE(uLog, "nemFreePointer p=", p);
  bridge::releaseCBuffer(p);
} catch (...) {
  // nothing to report: a free has no outputs
}

void jsnemFreePointer(uint64_t uLog, void* p) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemFreePointer");
  nemFreePointer(uLog, p);
} catch (...) {
  // nothing to report: a free has no outputs
}

void rnemFreeCharPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr,
                         void** ppDest) try {
  enterLibrary();
  std::uint64_t uLog = inputValue(puLog);
  std::int32_t nByteCount = inputValue(pnByteCount);
  void* pSource = reinterpret_cast<void*>(static_cast<std::uintptr_t>(inputValue(puSourcePtr)));
  KV_BRIDGE_TRACE_ENTER_LEAVE(uLog,
                              ("rnemFreeCharPointer pSource=", pSource, " nByteCount=", nByteCount),
                              ("rnemFreeCharPointer"));
  void* pDest = ppDest != nullptr ? *ppDest : nullptr;
  if (nByteCount > 0 && pSource != nullptr && pDest != nullptr) {
    std::memcpy(pDest, pSource, static_cast<std::size_t>(nByteCount));
  }
  nemFreePointer(uLog, pSource);
} catch (...) {
  // nothing to report: a free has no outputs
}

void rnemFreeRawPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr,
                        void* pDest) try {
  enterLibrary();
  std::uint64_t uLog = inputValue(puLog);
  std::int32_t nByteCount = inputValue(pnByteCount);
  void* pSource = reinterpret_cast<void*>(static_cast<std::uintptr_t>(inputValue(puSourcePtr)));
  KV_BRIDGE_TRACE_ENTER_LEAVE(uLog,
                              ("rnemFreeRawPointer pSource=", pSource, " nByteCount=", nByteCount),
                              ("rnemFreeRawPointer"));
  if (nByteCount > 0 && pSource != nullptr && pDest != nullptr) {
    std::memcpy(pDest, pSource, static_cast<std::size_t>(nByteCount));
  }
  nemFreePointer(uLog, pSource);
} catch (...) {
  // nothing to report: a free has no outputs
}

}  // extern "C"
