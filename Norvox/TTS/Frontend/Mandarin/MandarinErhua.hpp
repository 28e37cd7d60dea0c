#pragma once

#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinNormalizer.hpp"

#include <string>
#include <vector>

// The r-colouring suffix 儿: whether a word's final 儿 merges into the syllable before it (小院儿)
// or is a syllable of its own (女儿), and the merge itself. Pure functions over two constant word
// sets; any thread.
namespace norvox::MandarinErhua {

// Whether the last character of `word` (characters as grapheme clusters) is an erhua suffix;
// `preceding` holds the characters before the word in the current run.
bool isSuffix(const std::vector<std::string>& word, const std::vector<std::string>& preceding);

// Folds every syllable "er" flagged as a suffix into the syllable before it (which keeps its
// own tone and becomes r-coloured), unless that one is empty or "er" itself.
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

} // namespace norvox::MandarinErhua
