/*
 * Writes log lines and hex dumps to standard output, masks secrets in texts meant for the log, and
 * keeps the per-thread stack of calling frames that error texts print. The log routines meet in
 * logMsg, which builds a complete line and passes it to writeStdout. It writes the text as given,
 * so callers must mask secrets beforehand. CallSite objects change the frame stack as they are
 * built and destroyed, and currentFrames and frameLines read it from the innermost frame outwards.
 */
#include "base/Log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/StringUtil.h"

namespace kelvorinsql {

// Each thread has its own stack, so CallSite needs no lock. Constant initialization means that no
// run-time code has to set it up first.
constinit thread_local detail::FrameStack detail::t_frames{};

namespace {

using detail::FrameStack;
using detail::MAX_FRAMES;
using detail::t_frames;

std::atomic<std::uint64_t> g_uTaskCount{0};
// 0 means that the thread has no number yet. TaskName gives it the next one on first use, so
// numbers start at 1 and follow the order of first use, not the system's thread ids.
thread_local std::uint64_t t_uTaskNumber = 0;

void appendTwoDigits(std::string& s, int n) {
  s.push_back(static_cast<char>('0' + (n / 10) % 10));
  s.push_back(static_cast<char>('0' + n % 10));
}

}  // namespace

// ---- Log lines --------------------------------------------------------------------------------

std::string TaskName() {
  if (t_uTaskNumber == 0) t_uTaskNumber = ++g_uTaskCount;
  return catV("thread ", t_uTaskNumber);
}

std::string formatLogTime(const std::tm& tm, int nMillis) {
  std::string s;
  s.reserve(24);
  // tm_year counts from 1900 and tm_mon from 0, so the values 125, 0 and 9 for year, month and day
  // give "2025-01-09".
  appendV(s, tm.tm_year + 1900);
  s.push_back('-');
  appendTwoDigits(s, tm.tm_mon + 1);
  s.push_back('-');
  appendTwoDigits(s, tm.tm_mday);
  s.push_back('.');
  appendTwoDigits(s, tm.tm_hour);
  s.push_back(':');
  appendTwoDigits(s, tm.tm_min);
  s.push_back(':');
  appendTwoDigits(s, tm.tm_sec);
  s.push_back('.');
  // The milliseconds always fill three digits: 7 gives "0" and then "07".
  s.push_back(static_cast<char>('0' + (nMillis / 100) % 10));
  appendTwoDigits(s, nMillis % 100);
  return s;
}

std::string currentLogTime() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  int nMillis = static_cast<int>(ms % 1000);
  // Division rounds towards zero, so a time before the epoch leaves a negative rest. At -1 ms, t
  // is 0 and the rest -1; this makes them -1 and 999.
  if (nMillis < 0) {
    nMillis += 1000;
    --t;
  }
  std::tm tm{};
  // Fills the caller's own tm, where localtime would use a buffer shared by all threads.
  localtime_r(&t, &tm);
  return formatLogTime(tm, nMillis);
}

void writeStdout(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n > 0) {
    // write may take only part of the bytes, so the loop goes on with the rest. An interrupted
    // call is repeated; after any other error the rest is dropped.
    ssize_t nWritten = ::write(STDOUT_FILENO, p, n);
    if (nWritten < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing standard output
    }
    p += nWritten;
    n -= static_cast<std::size_t>(nWritten);
  }
}

void logMsg(std::string_view sProduct, std::string_view sCategory, std::string_view sText,
            const std::source_location& loc) {
  std::string sFile;
  std::uint32_t uLine = loc.line();
  if (loc.file_name() != nullptr && loc.file_name()[0] != '\0') {
    sFile = baseName(loc.file_name());
  } else {
    // Without a file name the line number would mean nothing, so the position reads ".:0".
    sFile = ".";
    uLine = 0;
  }
  std::string s;
  s.reserve(64 + sText.size());
  s.append(currentLogTime());
  s.append(" [");
  s.append(TaskName());
  s.append("] ");
  s.append(sProduct);
  s.push_back('-');
  s.append(sCategory);
  s.push_back(' ');
  s.append(sFile);
  s.push_back(':');
  appendV(s, uLine);
  s.push_back(' ');
  s.append(sText);
  s.push_back('\n');
  // The line goes out with its line break in one call, so lines of other threads do not land
  // between its pieces as they could with a call for each piece.
  writeStdout(s);
}

void traceLog(std::string_view sText, std::source_location loc) {
  logMsg(PRODUCT_DRIVER, "TRACE", sText, loc);
}

void debugLog(std::string_view sText, std::source_location loc) {
  logMsg(PRODUCT_DRIVER, "DEBUG", sText, loc);
}

void timingLog(std::string_view sText, std::source_location loc) {
  logMsg(PRODUCT_DRIVER, "TIMING", sText, loc);
}

void debugLogHexDump(std::string_view sTitle, std::span<const std::uint8_t> abyData,
                     std::source_location loc) {
  logMsg(PRODUCT_DRIVER, "DEBUG", sTitle, loc);
  // The dump is a separate write, so a line of another thread may come between the title and the
  // dump.
  writeStdout(hexDump(abyData));
}

void dumpLogHexDump(std::string_view sTitle, std::span<const std::uint8_t> abyData,
                    std::source_location loc) {
  logMsg(PRODUCT_DRIVER, "DUMP", sTitle, loc);
  writeStdout(hexDump(abyData));
}

std::string hexDump(std::span<const std::uint8_t> aby) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s;
  // A full row takes 79 characters: 8 for the offset, 2 blanks, 48 for the bytes, 1 for the middle
  // gap, 2 for " |", 16 for the text and 2 for "|" with the line break. 20 bytes reserve two rows,
  // 158 characters.
  s.reserve((aby.size() + 15) / 16 * 79);
  for (std::size_t nOffset = 0; nOffset < aby.size(); nOffset += 16) {
    std::size_t n = std::min<std::size_t>(16, aby.size() - nOffset);
    for (int nShift = 28; nShift >= 0; nShift -= 4) {
      s.push_back(HEX[(nOffset >> nShift) & 0xF]);
    }
    s.append("  ");
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < n) {
        s.push_back(HEX[aby[nOffset + i] >> 4]);
        s.push_back(HEX[aby[nOffset + i] & 0xF]);
        s.push_back(' ');
      } else {
        // Fills up a short last row so that its text column lines up with the rows above.
        s.append("   ");
      }
      if (i == 7) s.push_back(' ');
    }
    s.append(" |");
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t by = aby[nOffset + i];
      s.push_back(by >= 32 && by <= 126 ? static_cast<char>(by) : '.');
    }
    s.append("|\n");
  }
  return s;
}

// ---- Secrets ----------------------------------------------------------------------------------

std::string_view maskSecret(std::string_view sSecret) {
  // An empty secret stays empty, so the log still shows whether one was set.
  return sSecret.empty() ? std::string_view() : SECRET_MASK;
}

std::string maskURLPassword(std::string_view sURL) {
  // The user information runs from after "scheme://" (or the start) to the last "@" before the
  // path; its password is what follows the first ":".
  std::size_t nStart = 0;
  std::size_t nScheme = sURL.find("://");
  if (nScheme != std::string_view::npos) nStart = nScheme + 3;
  std::size_t nAuthorityEnd = sURL.find_first_of("/?#", nStart);
  if (nAuthorityEnd == std::string_view::npos) nAuthorityEnd = sURL.size();
  std::string_view sAuthority = sURL.substr(nStart, nAuthorityEnd - nStart);
  std::size_t nAt = sAuthority.rfind('@');
  if (nAt == std::string_view::npos) return std::string(sURL);
  std::size_t nColon = sAuthority.substr(0, nAt).find(':');
  if (nColon == std::string_view::npos) return std::string(sURL);
  std::string s;
  s.append(sURL.substr(0, nStart + nColon + 1));
  s.append(SECRET_MASK);
  s.append(sURL.substr(nStart + nAt));
  return s;
}

bool isSecretParamKey(std::string_view sKey) {
  static constexpr std::string_view SECRET_KEYS[] = {
      "password", "http_proxy_password", "https_proxy_password", "logdata", "jws_private_key"};
  for (std::string_view s : SECRET_KEYS) {
    if (paramKeyFoldEquals(sKey, s)) return true;
  }
  return false;
}

std::string maskConnectParams(std::string_view sJSON) {
  // Writing the text out again walks it recursively: a text nested deeper than any parameter
  // reader takes is shown as the mask, unread.
  if (!jsonNestsWithin(sJSON, MAX_PARAMS_JSON_DEPTH)) return std::string(SECRET_MASK);
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(sJSON, nullptr, false);
  // A text that cannot be examined key by key may hold a secret anywhere, so nothing of it is
  // shown.
  if (j.is_discarded() || !j.is_object()) return std::string(SECRET_MASK);
  for (auto& [sKey, value] : j.items()) {
    if (!value.is_string()) {
      // A secret in an array or object ({"password":["..."]}) is refused later, but this line
      // is written first.
      if (isSecretParamKey(sKey) && !value.is_null()) value = std::string(SECRET_MASK);
      continue;
    }
    const std::string& sValue = value.get_ref<const std::string&>();
    if (isSecretParamKey(sKey)) {
      // sValue refers into value, but the masked copy is complete before the assignment replaces
      // the old string.
      value = std::string(maskSecret(sValue));
    } else if (sValue.find('@') != std::string::npos) {
      // A value under any other key may be a URL with user information, for which an "@" is the
      // sign.
      value = maskURLPassword(sValue);
    }
  }
  // Invalid UTF-8 is replaced in the output; the default handler would throw on it.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::uint8_t> maskByteRange(std::span<const std::uint8_t> aby, std::size_t nBegin,
                                        std::size_t nEnd) {
  std::vector<std::uint8_t> abyMasked(aby.begin(), aby.end());
  // The end is clamped, and a begin past the end masks nothing. The size stays the same, so
  // offsets in a dump still fit the original bytes.
  nEnd = std::min(nEnd, abyMasked.size());
  for (std::size_t i = nBegin; i < nEnd; ++i) abyMasked[i] = '*';
  return abyMasked;
}

// ---- Calling frames ---------------------------------------------------------------------------

CallSite::CallSite(const std::source_location& loc) noexcept {
  FrameStack& fs = t_frames;
  if (fs.nDepth > 0) {
    // nDepth is the true depth and may exceed MAX_FRAMES; the modulo makes the array a ring. If
    // the innermost frame is already this function, only its line is changed, so a function is not
    // listed twice in a row.
    FrameRecord& top = fs.a[(fs.nDepth - 1) % MAX_FRAMES];
    if (top.pcFunction != nullptr && loc.function_name() != nullptr &&
        std::strcmp(top.pcFunction, loc.function_name()) == 0) {
      m_uOldLine = top.uLine;
      top.uLine = loc.line();
      return;
    }
  }
  FrameRecord& slot = fs.a[fs.nDepth % MAX_FRAMES];
  // On a deep stack this slot may still hold an outer frame, so it is saved and put back by the
  // destructor. At depth MAX_FRAMES the new frame goes to slot 0, over the outermost one.
  m_saved = slot;
  slot = FrameRecord{loc.function_name(), loc.file_name(), loc.line()};
  ++fs.nDepth;
  m_bPushed = true;
}

CallSite::~CallSite() {
  // Undoes exactly what the constructor did, which works only if CallSite objects end in the
  // reverse order of their creation, as local variables do.
  FrameStack& fs = t_frames;
  if (m_bPushed) {
    --fs.nDepth;
    fs.a[fs.nDepth % MAX_FRAMES] = m_saved;
  } else {
    fs.a[(fs.nDepth - 1) % MAX_FRAMES].uLine = m_uOldLine;
  }
}

std::vector<FrameRecord> currentFrames() {
  const FrameStack& fs = t_frames;
  // Beyond MAX_FRAMES the outermost frames are overwritten, so only the innermost ones are
  // returned.
  std::size_t nCount = std::min(fs.nDepth, MAX_FRAMES);
  std::vector<FrameRecord> a;
  a.reserve(nCount);
  for (std::size_t i = 0; i < nCount; ++i) {
    a.push_back(fs.a[(fs.nDepth - 1 - i) % MAX_FRAMES]);
  }
  return a;
}

std::string_view baseName(std::string_view sPath) {
  std::size_t n = sPath.find_last_of('/');
  return n == std::string_view::npos ? sPath : sPath.substr(n + 1);
}

// Cuts a compiler's function text down to the name: "int ns::C::f(int) const" loses " const", then
// "(int)", then "int " and becomes "ns::C::f".
std::string qualifiedFunctionName(std::string_view s) {
  // Drop a template-argument note (" [with T = ...]").
  if (std::size_t n = s.find(" [with "); n != std::string_view::npos) s = s.substr(0, n);
  // Drop trailing qualifiers after the parameter list.
  for (;;) {
    // Qualifiers can be stacked, so passes repeat until one removes nothing: " const &&" needs one
    // pass for "&&" and another for "const".
    bool bTrimmed = false;
    for (std::string_view sQual : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (s.size() > sQual.size() && s.substr(s.size() - sQual.size()) == sQual) {
        s.remove_suffix(sQual.size());
        bTrimmed = true;
      }
    }
    if (!bTrimmed) break;
  }
  // Drop the parameter list: the parenthesised group that ends the text.
  if (!s.empty() && s.back() == ')') {
    int nDepth = 0;
    // Counting from the end finds the matching bracket even when a parameter has its own, as in
    // "f(void (*)(int))".
    for (std::size_t i = s.size(); i-- > 0;) {
      if (s[i] == ')') ++nDepth;
      if (s[i] == '(' && --nDepth == 0) {
        s = s.substr(0, i);
        break;
      }
    }
  }
  // Drop the return type: everything up to the last blank outside brackets.
  int nDepth = 0;
  // Blanks inside brackets do not count, so "int C<int, int>::f" gives "C<int, int>::f".
  for (std::size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == ')' || c == '>' || c == ']') ++nDepth;
    if (c == '(' || c == '<' || c == '[') --nDepth;
    if (c == ' ' && nDepth == 0) {
      // "operator new" and friends keep their blank.
      std::string_view sHead = s.substr(0, i);
      if (sHead.size() >= 8 && sHead.substr(sHead.size() - 8) == "operator") continue;
      return std::string(s.substr(i + 1));
    }
  }
  return std::string(s);
}

std::string frameLines() {
  std::string s;
  for (const FrameRecord& f : currentFrames()) {
    s.append("\n at ");
    s.append(f.pcFunction != nullptr ? qualifiedFunctionName(f.pcFunction) : std::string("?"));
    s.push_back(' ');
    s.append(f.pcFile != nullptr ? baseName(f.pcFile) : std::string_view("."));
    s.push_back(':');
    appendV(s, f.uLine);
  }
  return s;
}

}  // namespace kelvorinsql
