#include "kelvgss/Qjgss.h"

namespace kelvgss {

// The status-text table comes with the security layer's status codes.
std::string_view minorStatusText(std::uint32_t) { return {}; }

}  // namespace kelvgss
