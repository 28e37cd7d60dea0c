/*
 * Splits texts into NFC grapheme clusters and hands the lists to the header's generic edit
 * distance, so composed and decomposed é differ by 0.
 */
#include "Norvox/Vocabulary/StringUtils.hpp"

#include "platform/core/Unicode.hpp"

#include <string>

namespace norvox {

std::vector<std::string> StringUtils::characters(std::string_view text) {
    auto clusters = platform::unicode::graphemeClusters(text);
    for (auto& cluster : clusters)
        cluster = platform::unicode::nfc(cluster);
    return clusters;
}

int StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(characters(a), characters(b));
}

} // namespace norvox
