/*
 * Accepts text as ready-made phonemes only if it is nonempty, valid UTF-8 and made entirely of
 * allowed code points.
 */
#include "Norvox/TTS/Frontend/Japanese/JapanesePhonemeText.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace norvox::JapanesePhonemeText {
namespace {

// ASCII digits are excluded, and kana and kanji lie outside these ranges, so one such character
// rejects the text.
bool isPhonemeScalar(char32_t s) {
    return (s >= 0x20 && s <= 0x7E && !(s >= 0x30 && s <= 0x39)) || s == 0xAB || s == 0xBB ||
           (s >= 0xC0 && s <= 0x3FF) || (s >= 0x1D00 && s <= 0x1DBF) || (s >= 0x2010 && s <= 0x2027) || s == 0x2039 ||
           s == 0x203A;
}

} // namespace

bool looksLikePrecomputedJapaneseIPA(std::string_view text) {
    if (text.empty() || !platform::unicode::isValidUtf8(text)) return false;
    return std::ranges::all_of(platform::unicode::codePoints(text), isPhonemeScalar);
}

} // namespace norvox::JapanesePhonemeText
