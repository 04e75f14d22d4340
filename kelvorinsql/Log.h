// Log lines on standard output: "%v [%v] %v-%v %v:%v %v" (local time, task name, product word,
// category, source base name and line, text), and the hex-dump block that follows a dump line.
// Callers test the category bit first so that nothing is formatted when it is clear.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace kelvorinsql {

inline constexpr std::string_view PRODUCT_DRIVER = "ZEVEDO";
inline constexpr std::string_view PRODUCT_SECURITY = "KELVGSS";
inline constexpr std::string_view PRODUCT_BRIDGE = "ZUROZOV";

// Writes one line unconditionally, with the position of the statement that logs.
void logMsg(std::string_view sProduct, std::string_view sCategory, std::string_view sText,
            const std::source_location& loc);

void traceLog(std::string_view sText, std::source_location loc = std::source_location::current());
void debugLog(std::string_view sText, std::source_location loc = std::source_location::current());
void timingLog(std::string_view sText, std::source_location loc = std::source_location::current());
void debugLogHexDump(std::string_view sTitle, std::span<const std::uint8_t> abyData,
                     std::source_location loc = std::source_location::current());
void dumpLogHexDump(std::string_view sTitle, std::span<const std::uint8_t> abyData,
                    std::source_location loc = std::source_location::current());

// The hex-dump block of some bytes (empty for no bytes).
std::string hexDump(std::span<const std::uint8_t> abyData);

// The calling task's name: a fixed word, a blank and a process-unique number.
std::string TaskName();

// The one mask shown in place of every secret in log lines, dumps and error texts.
inline constexpr std::string_view SECRET_MASK = "********";

}  // namespace kelvorinsql
