#pragma once

#include "Norvox/TTS/Frontend/Japanese/JapaneseTokenizer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

// Japanese kana readings to the phoneme text of the Kokoro Japanese voices: one short IPA-style
// string per kana, with rules for contracted syllables (a kana and a small kana), the geminate
// っ, the moraic nasal ん, the long-vowel mark ー and the iteration marks; and the half-width
// folding applied to Japanese input first. Pure functions over tables made once; any thread.
namespace norvox::JapaneseCutlet {

// One word ready for conversion.
struct Word {
    std::string surface;   // as written
    std::string hira;      // its reading in hiragana
    std::int32_t charType; // the category index: 3 symbols and punctuation, 6 words read by kana
};

// Katakana U+30A1 ... U+30F6 as the hiragana 0x60 below; everything else unchanged.
std::string katakanaToHiragana(std::string_view text);

// Runs of half-width katakana, sound marks and punctuation in their compatibility-composed
// full-width form (ｶﾞ becomes ガ); a full-width tilde before a decimal digit becomes the wave
// dash (～5 becomes 〜5). Never fails.
std::string foldingHalfWidthForms(std::string_view text);

// The word's phonemes: an all-ASCII surface unchanged; charType 3 each character by the table
// (kept when it has no entry); charType 6 its reading kana by kana; any other type nothing.
std::string romajiWord(const Word& word);

// Wave dashes before a digit read as から, small katakana extensions made full-size, NFKC, and
// every run of ASCII digits replaced by a space and its kana reading.
std::string normalize(std::string_view text);

// The byte length of the longest of `words` (0 for none).
std::size_t longestWordBytes(const std::unordered_set<std::string>& words);

// The phoneme text of `text`: normalized, tokenized, words grouped where their joined surface
// is in `words` (whose longest entry is `longestWordBytes` long: a group reaches no further),
// converted, laid out with single spaces around punctuation, parentheses as « ». Empty for an
// empty text; never fails. Linear in the text.
std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer,
                      const std::unordered_set<std::string>& words, std::size_t longestWordBytes);

} // namespace norvox::JapaneseCutlet
