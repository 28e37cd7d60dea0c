#pragma once

#include <string_view>

namespace parlix {

// The built-in main string table, a JSON document: "languages" lists the interface languages
// in the order they are offered ({"code", "name"} objects) and "strings" maps each key to its
// texts by language code.
extern const std::string_view parlixStringsJSON;

} // namespace parlix
