// The logon controller's pieces that need no connection; the controller itself is a method of
// the connection (see core/KelvorinConnection.h).
#pragma once

#include <cstdint>

#include "base/ByteSliceUtil.h"

namespace kelvorinsql {

// The body of the ClientConfig parcel: what the client supports, the items that depend on the
// redrive level included.
Bytes makeClientConfigBody(std::uint32_t uRedrive);

}  // namespace kelvorinsql
