#include "Norvox/TTS/Frontend/Common/TextCharacters.hpp"

#include "platform/core/Unicode.hpp"

namespace norvox::TextCharacters {
namespace {

// Scalars of the grapheme-break class Other (or Control, or Extended_Pictographic without a
// following ZWJ), so a cluster boundary lies on both sides of each of them when its neighbours
// are such scalars too. Combining marks (U+0300...), the kana sound marks U+3099/U+309A, the
// ideographic tone marks U+302A...U+302F, the half-width sound marks U+FF9E/U+FF9F, CR, LF and
// Hangul jamo all lie outside.
bool standsAlone(char32_t s) {
    return (s >= 0x20 && s <= 0x7E) || (s >= 0xA0 && s <= 0x2FF) || (s >= 0x2E80 && s <= 0x3029) ||
           (s >= 0x3030 && s <= 0x3098) || (s >= 0x309B && s <= 0x33FF) || (s >= 0x3400 && s <= 0x4DBF) ||
           (s >= 0x4E00 && s <= 0x9FFF) || (s >= 0xF900 && s <= 0xFAFF) || (s >= 0xFF01 && s <= 0xFF9D) ||
           (s >= 0x20000 && s <= 0x3134F);
}

} // namespace

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> characters;
    for (std::size_t at = 0; at < text.size();) {
        const auto start = at;
        // An invalid sequence reads as U+FFFD, which lies outside the ranges.
        if (!standsAlone(platform::unicode::nextCodePoint(text, at))) return platform::unicode::graphemeClusters(text);
        characters.emplace_back(text.substr(start, at - start));
    }
    return characters;
}

} // namespace norvox::TextCharacters
