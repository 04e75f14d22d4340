#include "core/ClientAttributes.h"

#include "core/KelvorinConnection.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {

namespace {
// Ends the attribute list.
constexpr std::uint8_t END_MARKER[] = {0x7F, 0xFF, 0x00, 0x00};
}  // namespace

// The attributes themselves are not reported yet: the parcel carries only the end of its list,
// which a server reads as a client that states nothing about itself.
Bytes composeClientAttributesParcel(const kelvorinConnection& /*con*/) {
  return makeParcelEx(false, PCLCLIENTATTRIBUTES, {ByteSpan(END_MARKER)});
}

}  // namespace kelvorinsql
