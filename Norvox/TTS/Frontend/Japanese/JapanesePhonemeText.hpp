#pragma once

#include <string_view>

// Whether Japanese input is phonemes already, so the Japanese front end is skipped for it.
namespace norvox::JapanesePhonemeText {

// True for a non-empty text whose scalars all lie in the phoneme alphabet's ranges: printable
// ASCII but the digits, « and », U+00C0 ... U+03FF, U+1D00 ... U+1DBF, U+2010 ... U+2027, ‹ and
// ›. Control characters, digits, kana, kanji and invalid UTF-8 give false.
bool looksLikePrecomputedJapaneseIPA(std::string_view text);

} // namespace norvox::JapanesePhonemeText
