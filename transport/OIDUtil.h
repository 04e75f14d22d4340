// Readable names of the object identifiers that certificate dumps show.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvorinsql {

// Dotted identifier text to its name; built once, read without locks.
const std::unordered_map<std::string, std::string>& g_mapOIDs();

// The dotted text, preceded by its name and a blank when the table has one.
std::string formatOID(std::string_view sOID);

}  // namespace kelvorinsql
