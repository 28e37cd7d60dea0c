/*
 * Looks up language codes in the table of supported languages, ignoring case, and joins that table
 * into one line of text in its own order.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxConstants.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace norvox {

bool ChatterboxConstants::isSupported(std::string_view language) {
    const auto lowered = platform::unicode::lowercased(language);
    return std::ranges::find(supportedLanguages, std::string_view(lowered)) != supportedLanguages.end();
}

std::string ChatterboxConstants::supportedLanguageList() {
    std::string list;
    for (const auto code : supportedLanguages) {
        if (!list.empty()) list += ", ";
        list += code;
    }
    return list;
}

} // namespace norvox
