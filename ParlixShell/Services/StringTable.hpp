#pragma once

#include <functional>
#include <map>
#include <string>

namespace parlix {

// Interface texts by key, then by language code. Both levels accept string_view lookups.
using LocalizedTexts = std::map<std::string, std::string, std::less<>>;
using StringTable = std::map<std::string, LocalizedTexts, std::less<>>;

} // namespace parlix
