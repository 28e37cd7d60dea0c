/*
 * Detects and removes one leading word-boundary mark, cutting three bytes for the U+2581 marker
 * and one for a blank; other text is copied unchanged.
 */
#include "Norvox/Vocabulary/WordBoundary.hpp"

namespace norvox {

bool isWordBoundary(std::string_view text) { return text.starts_with(wordBoundaryMarker) || text.starts_with(' '); }

std::string stripWordBoundaryPrefix(std::string_view text) {
    if (text.starts_with(wordBoundaryMarker)) return std::string(text.substr(wordBoundaryMarker.size()));
    if (text.starts_with(' ')) return std::string(text.substr(1));
    return std::string(text);
}

} // namespace norvox
