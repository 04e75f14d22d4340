// The Client Attributes parcel that the Connect message carries for servers that take it.
#pragma once

#include "base/ByteSliceUtil.h"

namespace kelvorinsql {

class kelvorinConnection;

// The whole parcel (flavor 189), header included.
Bytes composeClientAttributesParcel(const kelvorinConnection& con);

}  // namespace kelvorinsql
