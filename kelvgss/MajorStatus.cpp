// The process-wide table of major status texts (`gMajorStatusCodes`).
#include <algorithm>
#include <array>

#include "kelvgss/QjgssStatus.h"

namespace kelvgss {
namespace {

// Built at compile time by a lambda that is called on the spot, so the entries can stay grouped by
// kind here and still end up in code order. The array size must match the list: one entry too many
// does not compile, and one too few leaves a zeroed element whose code 0 repeats GSS_S_COMPLETE
// and trips the assertion below.
constexpr auto kMajorStatusCodes = [] {
  std::array<StatusText, 39> a{{
      {GSS_S_COMPLETE, "Successful"},
      {GSS_S_BAD_MECH, "Bad mechanism"},
      {GSS_S_BAD_NAME, "Bad name"},
      {GSS_S_BAD_NAMETYPE, "Bad name type"},
      {GSS_S_BAD_BINDINGS, "Bad bindings"},
      {GSS_S_BAD_STATUS, "Bad status"},
      {GSS_S_BAD_MIC, "Bad MIC"},
      {GSS_S_NO_CRED, "No credential"},
      {GSS_S_NO_CONTEXT, "No context"},
      {GSS_S_DEFECTIVE_TOKEN, "Defective token"},
      {GSS_S_DEFECTIVE_CREDENTIAL, "Defective credential"},
      {GSS_S_CREDENTIALS_EXPIRED, "Credentials expired"},
      {GSS_S_CONTEXT_EXPIRED, "Context expired"},
      {GSS_S_FAILURE, "Failure"},
      {GSS_S_BAD_QOP, "Bad QoP"},
      {GSS_S_UNAUTHORIZED, "Unauthorized"},
      {GSS_S_UNAVAILABLE, "Unavailable"},
      {GSS_S_DUPLICATE_ELEMENT, "Duplicate element"},
      {GSS_S_NAME_NOT_MN, "Name not mechanism name"},
      {GSS_S_CONTINUE, "Continue"},
      {GSS_S_CALL_INACCESSIBLE_READ, "Inaccessible read"},
      {GSS_S_CALL_INACCESSIBLE_WRITE, "Inaccessible write"},
      {GSS_S_CALL_BAD_STRUCTURE, "Bad structure"},
      {GSS_S_CONTINUE_NEEDED, "Continue needed"},
      {GSS_S_DUPLICATE_TOKEN, "Duplicate token"},
      {GSS_S_OLD_TOKEN, "Old token"},
      {GSS_S_UNSEQ_TOKEN, "Unsequenced token"},
      {GSS_S_GAP_TOKEN, "Gap token"},
      {0x20, "UNUSED SUPPLEMENTAL BIT 5"},
      {0x40, "UNUSED SUPPLEMENTAL BIT 6"},
      {0x80, "UNUSED SUPPLEMENTAL BIT 7"},
      {0x100, "UNUSED SUPPLEMENTAL BIT 8"},
      {0x200, "UNUSED SUPPLEMENTAL BIT 9"},
      {0x400, "UNUSED SUPPLEMENTAL BIT 10"},
      {0x800, "UNUSED SUPPLEMENTAL BIT 11"},
      {0x1000, "UNUSED SUPPLEMENTAL BIT 12"},
      {0x2000, "UNUSED SUPPLEMENTAL BIT 13"},
      {0x4000, "UNUSED SUPPLEMENTAL BIT 14"},
      {0x8000, "UNUSED SUPPLEMENTAL BIT 15"},
  }};
  // findStatusText searches by halving, so the table must be in code order. The list above is not:
  // GSS_S_CONTINUE_NEEDED (0x1) follows 0x3000000 and moves to second place, right after code 0.
  std::sort(a.begin(), a.end(), [](const StatusText& x, const StatusText& y) { return x.uCode < y.uCode; });
  return a;
}();

// Comparing neighbours is enough because equal codes are adjacent after the sort. An entry for
// GSS_S_BAD_SIG, for example, would stop the build, since it has the same value as GSS_S_BAD_MIC.
static_assert(std::adjacent_find(kMajorStatusCodes.begin(), kMajorStatusCodes.end(),
                                 [](const StatusText& x, const StatusText& y) {
                                   return x.uCode == y.uCode;
                                 }) == kMajorStatusCodes.end(),
              "each major code has one text");

}  // namespace

// The span points at a constant with static storage, so callers may keep it and the text views for
// as long as the process runs.
std::span<const StatusText> majorStatusCodes() { return kMajorStatusCodes; }

}  // namespace kelvgss
