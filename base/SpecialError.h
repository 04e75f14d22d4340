// The identities that error wrapping keeps: a new error never holds a reference to its cause, so
// the identities callers test for travel as a list on the new error itself.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace kelvorinsql {

// The identities wrapping preserves, in this order: the SQL access layer's bad-connection error
// (on which the layer discards a pooled connection) and the end-of-data marker of a result.
std::span<const platform::ErrorKind> knownSpecialErrors();

// An error with a text and a list of special identities.
platform::Error makeSpecialError(std::string sMessage, std::vector<platform::ErrorKind> aSpecial);

}  // namespace kelvorinsql
