// The process-wide table of minor status texts (`gMinorStatusCodes`), fixed when the library is
// built: the named codes and the further codes that may arrive from outside, merged and sorted.
#include <algorithm>
#include <array>

#include "kelvgss/QjgssStatus.h"

namespace kelvgss {
namespace {

constexpr StatusText kNamedCodes[] = {
#define KV_MINOR(name, code, text) {name, text},
#include "kelvgss/MinorStatusConst.def"
#undef KV_MINOR
};

constexpr StatusText kFurtherCodes[] = {
#include "kelvgss/MinorStatusTexts.inc"
};

constexpr std::size_t kMinorCount = std::size(kNamedCodes) + std::size(kFurtherCodes);

constexpr auto kMinorStatusCodes = [] {
  std::array<StatusText, kMinorCount> a{};
  auto it = std::copy(std::begin(kNamedCodes), std::end(kNamedCodes), a.begin());
  std::copy(std::begin(kFurtherCodes), std::end(kFurtherCodes), it);
  std::sort(a.begin(), a.end(), [](const StatusText& x, const StatusText& y) { return x.uCode < y.uCode; });
  return a;
}();

static_assert(kMinorCount == 959);
static_assert(std::adjacent_find(kMinorStatusCodes.begin(), kMinorStatusCodes.end(),
                                 [](const StatusText& x, const StatusText& y) {
                                   return x.uCode == y.uCode;
                                 }) == kMinorStatusCodes.end(),
              "each minor code has one text");
static_assert(std::none_of(kMinorStatusCodes.begin(), kMinorStatusCodes.end(),
                           [](const StatusText& e) { return e.sText.empty(); }),
              "every minor code has a text");

}  // namespace

std::span<const StatusText> minorStatusCodes() { return kMinorStatusCodes; }

}  // namespace kelvgss
