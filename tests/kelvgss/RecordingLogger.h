// A security-layer logger for tests: keeps every line as "TRACE text" or "DEBUG text".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvgss/Qjgss.h"

namespace kelvgss::test {

// The two flags only set what HasDebugLog and HasTraceLog answer. The recording methods never look
// at them, so a line logged without asking first is still kept.
class RecordingLogger final : public QjgssLogger {
 public:
  explicit RecordingLogger(bool bDebug = true, bool bTrace = true)
      : m_bDebug(bDebug), m_bTrace(bTrace) {}
  void DebugLog(std::string_view sText) override { m_asLines.push_back("DEBUG " + std::string(sText)); }
  bool HasDebugLog() const override { return m_bDebug; }
  bool HasTimingLog() const override { return false; }
  bool HasTraceLog() const override { return m_bTrace; }
  // The text is dropped, so a timing line shows only that the call was made.
  void TimingLog(std::string_view) override { m_asLines.push_back("TIMING"); }
  void TraceLog(std::string_view sText) override { m_asLines.push_back("TRACE " + std::string(sText)); }

  const std::vector<std::string>& lines() const { return m_asLines; }
  void clear() { m_asLines.clear(); }
  // Every line joined, for searching.
  std::string all() const {
    // Each line ends with a newline, the last one too: "DEBUG a" and "TRACE b" give "DEBUG
    // a\nTRACE b\n", and no lines give an empty string.
    std::string s;
    for (const std::string& sLine : m_asLines) s += sLine + "\n";
    return s;
  }

 private:
  bool m_bDebug;
  bool m_bTrace;
  std::vector<std::string> m_asLines;
};

}  // namespace kelvgss::test
