#pragma once

#include <string_view>

namespace parlix {

// The built-in main string table (Resources/strings.json), a JSON document: "languages" lists
// the interface languages in the order they are offered ({"code", "name"} objects) and
// "strings" maps each key to its texts by language code.
extern const std::string_view parlixStringsJSON;

// The built-in second string table (Resources/pending-strings.json): each key the main table
// lacks, mapped to its "en" and "ru" texts.
extern const std::string_view pendingStringsJSON;

} // namespace parlix
