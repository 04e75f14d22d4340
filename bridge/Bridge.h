// The host bridge's own frame: its log line, the memory it hands to hosts, the R output pair, its
// JSON writer, the handle counters and the handle registries' locking discipline.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "platform/Error.h"

namespace bridge {

// ---- Log lines ("ZUROZOV") ---------------------------------------------------------------------
// Callers test the bit of the host's log mask first.

inline bool hasTrace(std::uint64_t uLog) { return (uLog & 1) != 0; }
inline bool hasDebug(std::uint64_t uLog) { return (uLog & 2) != 0; }
inline bool hasTiming(std::uint64_t uLog) { return (uLog & 8) != 0; }

void traceLog(std::string_view sText, std::source_location loc = std::source_location::current());
void debugLog(std::string_view sText, std::source_location loc = std::source_location::current());
void timingLog(std::string_view sText, std::source_location loc = std::source_location::current());
// A DEBUG line followed by the hex-dump block of a buffer.
void debugLogHexDump(std::string_view sTitle, std::span<const std::uint8_t> aby,
                     std::source_location loc = std::source_location::current());

// The entry point's "> enter " line now and its "< leave " line on every way out, after the
// results have been written; see Log.h for the frame this also records.
#define KV_BRIDGE_TRACE(uLog, ...) \
  KV_TRACE_SCOPE_AS(::kelvorinsql::PRODUCT_BRIDGE, ::bridge::hasTrace(uLog), __VA_ARGS__)
#define KV_BRIDGE_TRACE_ENTER_LEAVE(uLog, ENTER, LEAVE) \
  KV_TRACE_ENTER_LEAVE_AS(::kelvorinsql::PRODUCT_BRIDGE, ::bridge::hasTrace(uLog), ENTER, LEAVE)

// ---- Entry glue ---------------------------------------------------------------------------------

// Waits until the library's load-time initialisation has finished (runs it on first use).
void enterLibrary();

// A host text input: null reads as the empty text.
inline std::string_view inputText(const char* pc) { return pc != nullptr ? pc : ""; }
// An R host's text input (char **): null at either level reads as the empty text.
inline std::string_view inputText(char* const* ppc) {
  return ppc != nullptr ? inputText(*ppc) : std::string_view();
}
// An R host's text argument as the general family's (null stays null).
inline char* inputPointer(char* const* ppc) { return ppc != nullptr ? *ppc : nullptr; }
// An R host's pointed-to scalar; 0 for a null pointer.
template <class T>
T inputValue(const T* p) {
  return p != nullptr ? *p : T{};
}

// ---- Recovery -----------------------------------------------------------------------------------
// Every exported function is a function-try-block whose handler calls one of these, so that no
// exception ever leaves the library: the failure becomes the driver error of the entry point,
// makeRecoveredError(none, sPrefix, failure). Call them only inside a catch handler.

// The prefixes of the entry points' recovery steps.
inline constexpr std::string_view RECOVER_RANDOM = "Cannot return random bytes";
inline constexpr std::string_view RECOVER_COMBINE = "Cannot combine JSON connection parameters";
inline constexpr std::string_view RECOVER_PARSE = "Unable to parse JSON connection parameters";
inline constexpr std::string_view RECOVER_OPEN = "Cannot open database connection";
inline constexpr std::string_view RECOVER_CLOSE = "Cannot close database connection";
inline constexpr std::string_view RECOVER_CANCEL = "Cannot cancel database request";
inline constexpr std::string_view RECOVER_REQUEST = "Cannot initiate database request";
inline constexpr std::string_view RECOVER_METADATA = "Cannot read result metadata";
inline constexpr std::string_view RECOVER_ROW = "Cannot read row from the database";
inline constexpr std::string_view RECOVER_NEXT = "Cannot advance to next result from the database";
inline constexpr std::string_view RECOVER_CLOSE_ROWS = "Cannot close database response";

// The text of the exception being handled.
std::string currentFailureText() noexcept;
// Writes the recovered error to *ppcError (when ppcError is not null).
void recoverInto(char** ppcError, std::uint64_t uLog, std::string_view sPrefix) noexcept;
// The same for an R host's error pair.
void recoverIntoR(std::int32_t* pnErrorByteCount, std::uint64_t* puErrorPtr, std::uint64_t uLog,
                  std::string_view sPrefix) noexcept;

// ---- Memory handed to the host ----------------------------------------------------------------
// Fresh copies from the C allocator; a failing allocator ends the process.

char* copyToCString(std::string_view s);
// At least one byte is allocated, so an empty buffer is still a non-null pointer.
void* copyToCBuffer(std::span<const std::uint8_t> aby);
void* allocateCBuffer(std::size_t nBytes);
// Row records without an allocation per row: a buffer the host frees (releaseCBuffer, behind
// nemFreePointer) stays with the thread, and takeRowBuffer gives it out again when it is large
// enough for the next record (else a fresh one). releaseCBuffer frees everything else.
void* takeRowBuffer(std::size_t nBytes);
void releaseCBuffer(void* p);

// Writes a fresh copy of the text to *ppcError when ppcError is not null.
void setError(char** ppcError, std::string_view sError);
inline void setError(char** ppcError, const platform::Error& err) {
  if (err) {
    setError(ppcError, err.Text());
  } else if (ppcError != nullptr) {
    *ppcError = nullptr;
  }
}
inline void clearError(char** ppcError) {
  if (ppcError != nullptr) *ppcError = nullptr;
}

// For an R host: a text becomes (length + 1, address); null becomes (0, 0). Ownership of the
// text passes with the address; without an address output the text is freed.
void marshalOutputString(char* pc, std::int32_t* pnByteCount, std::uint64_t* puPtr);

// ---- Node.js refusals ---------------------------------------------------------------------------
// While an asynchronous Node.js request is pending on a connection, the other Node.js entry points
// refuse to work on it with one of these.

inline constexpr int NODE_REFUSAL_SUBMIT = 751;
inline constexpr int NODE_REFUSAL_CLOSE_CONNECTION = 752;
inline constexpr int NODE_REFUSAL_CLOSE_ROWS = 753;
// The refusal's message for its code (empty for another code).
std::string_view nodeRefusalText(int nErrorCode);
// "[Version %v] [Kelvorin Node.js Driver] [Error %v] %v" (version, code, message).
std::string jsnemMakeDriverErrorCode(std::uint64_t uLog, int nErrorCode, std::string_view sMessage);

// ---- JSON ---------------------------------------------------------------------------------------

// JSON text of a value: object keys in ascending byte order, numbers in their shortest
// double-precision form, no white space, <, > and & escaped only when bEscapeHTML is true.
platform::Result<std::string> jsonMarshal(const nlohmann::json& o, bool bEscapeHTML);
// The JSON writer's number and string forms: numbers in their shortest double-precision digits
// (plain from 1e-6 to below 1e21, else with an exponent); a non-finite number writes null.
void appendJSONNumber(std::string& s, double d);
void appendJSONString(std::string& s, std::string_view sText, bool bEscapeHTML);
// The most bytes the JSON string of a text of n bytes takes: every byte may become a six-byte
// escape, and the quotes.
constexpr std::size_t jsonStringBound(std::size_t n) { return 6 * n + 2; }
// Writes the JSON string of sText at p, which has room for jsonStringBound(sText.size()) bytes,
// as appendJSONString does; gives the end of what it wrote.
char* writeJSONString(char* p, std::string_view sText, bool bEscapeHTML);
// Decodes a JSON object's members into the map; the text's keys replace the map's. A text that
// the parameter parser cannot read fails with its error text, one that only the JSON library
// cannot read with that reader's text (both name at most an offset), and so does a text that is
// not an object.
platform::Error decodeObjectInto(std::string_view sJSON, nlohmann::json& map);

// ---- Handles ------------------------------------------------------------------------------------

extern std::atomic<std::uint64_t> g_uConnHandleCount;
extern std::atomic<std::uint64_t> g_uRowsHandleCount;
inline std::uint64_t nextConnHandle() { return ++g_uConnHandleCount; }
inline std::uint64_t nextRowsHandle() { return ++g_uRowsHandleCount; }

inline std::string notValidConnHandleText(std::uint64_t uConnHandle) {
  return kelvorinsql::formatV("%v is not a valid connection pool handle", uConnHandle);
}
inline std::string notValidRowsHandleText(std::uint64_t uRowsHandle) {
  return kelvorinsql::formatV("%v is not a valid rows handle", uRowsHandle);
}
// A handle output the host left null: the handle could never reach the host, so whatever it would
// name could never be closed. The entry point refuses with this text before it opens or runs
// anything.
inline std::string nullHandleOutputText(std::string_view sEntryPoint, std::string_view sOutput) {
  return kelvorinsql::formatV("%v: %v is null; nothing was done", sEntryPoint, sOutput);
}

// A process-wide map from handle to record under one reader-writer lock. Lookups copy the record
// under the read lock and work on the copy after the lock is released; changes take the write
// lock only for the change itself. Callers never hold two registries' locks at once, nor a lock
// across a call into the access layer or the driver.
//
// A registered record is never changed in place: an update files a changed copy, and removals
// hand out copies. So a record can also be pinned (pin): the caller shares the registered record
// itself, as it stood when it was looked up, for as long as it works on it. Every change counts up
// the registry's generation; each thread remembers the last record it pinned with the generation
// it saw, and while nothing has changed since, pinning that handle again takes no lock (the
// common case of a host fetching row after row of one result).
template <class Record>
class HandleRegistry {
 public:
  // A copy of the record, or false when the handle is not registered.
  bool lookup(std::uint64_t uHandle, Record& record) const {
    std::shared_lock lock(m_mutex);
    auto it = m_map.find(uHandle);
    if (it == m_map.end()) return false;
    record = *it->second;
    return true;
  }
  // The registered record, shared; null when the handle is not registered.
  std::shared_ptr<const Record> pin(std::uint64_t uHandle) const {
    PinCache& t = t_pinCache;
    if (t.uRegistry == m_uId && t.uHandle == uHandle &&
        t.uGeneration == m_uGeneration.load(std::memory_order_acquire)) {
      if (std::shared_ptr<const Record> p = t.wpRecord.lock()) return p;
    }
    std::shared_lock lock(m_mutex);
    auto it = m_map.find(uHandle);
    if (it == m_map.end()) return nullptr;
    // Only a weak reference stays behind: a record removed later is not kept alive by it.
    t.uRegistry = m_uId;
    t.uHandle = uHandle;
    t.uGeneration = m_uGeneration.load(std::memory_order_relaxed);
    t.wpRecord = it->second;
    return it->second;
  }
  bool contains(std::uint64_t uHandle) const {
    std::shared_lock lock(m_mutex);
    return m_map.count(uHandle) != 0;
  }
  // Reads the record under the read lock: fn(const Record&) for a registered handle.
  template <class F>
  bool read(std::uint64_t uHandle, F&& fn) const {
    std::shared_lock lock(m_mutex);
    auto it = m_map.find(uHandle);
    if (it == m_map.end()) return false;
    fn(static_cast<const Record&>(*it->second));
    return true;
  }
  // Changes the record under the write lock: fn(Record&) for a registered handle (on a copy that
  // then replaces the registered record).
  template <class F>
  bool update(std::uint64_t uHandle, F&& fn) {
    std::unique_lock lock(m_mutex);
    auto it = m_map.find(uHandle);
    if (it == m_map.end()) return false;
    auto p = std::make_shared<Record>(*it->second);
    fn(*p);
    it->second = std::move(p);
    changed();
    return true;
  }
  void file(std::uint64_t uHandle, Record record) {
    auto p = std::make_shared<Record>(std::move(record));
    std::unique_lock lock(m_mutex);
    m_map.insert_or_assign(uHandle, std::move(p));
    changed();
  }
  // Removes and returns the record; false when the handle is not registered.
  bool remove(std::uint64_t uHandle, Record* pRecord = nullptr) {
    std::shared_ptr<Record> p;
    {
      std::unique_lock lock(m_mutex);
      auto it = m_map.find(uHandle);
      if (it == m_map.end()) return false;
      p = std::move(it->second);
      m_map.erase(it);
      changed();
    }
    if (pRecord != nullptr) *pRecord = *p;
    return true;
  }
  // Removes every record for which pred(handle, record) holds and returns them with their
  // handles, in the map's walking order.
  template <class Pred>
  std::vector<std::pair<std::uint64_t, Record>> removeIf(Pred&& pred) {
    std::vector<std::pair<std::uint64_t, Record>> aRemoved;
    std::unique_lock lock(m_mutex);
    for (auto it = m_map.begin(); it != m_map.end();) {
      if (pred(it->first, static_cast<const Record&>(*it->second))) {
        aRemoved.emplace_back(it->first, *it->second);
        it = m_map.erase(it);
      } else {
        ++it;
      }
    }
    if (!aRemoved.empty()) changed();
    return aRemoved;
  }
  std::size_t size() const {
    std::shared_lock lock(m_mutex);
    return m_map.size();
  }

 private:
  // Under the write lock.
  void changed() { m_uGeneration.fetch_add(1, std::memory_order_release); }

  struct PinCache {
    std::uint64_t uRegistry = 0;  // m_uId of the registry
    std::uint64_t uHandle = 0;
    std::uint64_t uGeneration = 0;
    std::weak_ptr<const Record> wpRecord;
  };
  static thread_local PinCache t_pinCache;

  mutable std::shared_mutex m_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<Record>> m_map;
  std::atomic<std::uint64_t> m_uGeneration{0};
  // Tells registries apart even when one lives where another one was.
  const std::uint64_t m_uId = ++s_uRegistries;
  static inline std::atomic<std::uint64_t> s_uRegistries{0};
};

template <class Record>
thread_local typename HandleRegistry<Record>::PinCache HandleRegistry<Record>::t_pinCache;

}  // namespace bridge
