// Reading JSON texts that come from outside (identity providers, key files, the hosts' parameter
// objects and bind values) without letting an exception of the JSON library out, and describing
// a fault without quoting the text: the library's own messages end with what it read last, which
// may be a password or a token.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Error.h"

namespace kelvorinsql {

// The value of a JSON text, or an error that names only the place of the fault. A number beyond
// the range of a double (1e999) is such a fault.
platform::Result<nlohmann::json> readJSONText(std::string_view sJSON);

// The same, the error dropped: a discarded value when the text cannot be read.
nlohmann::json parseJSONText(std::string_view sJSON);

// The text for a fault that the JSON library reports to a SAX handler (its exception id and the
// byte count it had read), naming only the place.
platform::Error jsonFaultText(int nId, std::size_t nByte);

}  // namespace kelvorinsql
