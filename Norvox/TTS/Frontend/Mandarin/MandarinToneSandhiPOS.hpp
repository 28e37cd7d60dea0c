#pragma once

#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinNormalizer.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Tone sandhi that also knows the words of the run and their part-of-speech tags ("m" marks a
// numeral): the A 不 A question form keeps bu4, a one-syllable numeral 一 keeps yi1, and third
// tones change inside words and across word boundaries. Word ranges reaching past the syllables
// are clamped and a word without a tag counts as untagged, so no pass reads past either list.
// Pure; any thread.
namespace norvox::MandarinToneSandhiPOS {

// `words`: half-open ranges [first, second) of syllable indices, one per word in text order;
// `tags`: one tag per word.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
           const std::vector<std::pair<std::size_t, std::size_t>>& words, const std::vector<std::string>& tags);

} // namespace norvox::MandarinToneSandhiPOS
