// Reading the JSON texts that identity providers and key files supply. Such a text is read
// without letting any exception of the JSON library out: a text that is no JSON, and a number
// beyond the range of a double (1e999), are reported as errors.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Error.h"

namespace kelvorinsql {

// The value of a JSON text, or an error that names only the place of the fault (the library's
// own texts quote what they read, which may be a secret).
platform::Result<nlohmann::json> readJSONText(std::string_view sJSON);

// The same, the error dropped: a discarded value when the text cannot be read.
nlohmann::json parseJSONText(std::string_view sJSON);

}  // namespace kelvorinsql
