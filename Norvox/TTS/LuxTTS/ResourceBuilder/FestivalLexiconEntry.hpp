#pragma once

#include <string>
#include <vector>

namespace norvox {

// One syllable of a Festival lexicon entry: its phones (lower-case ARPAbet names) and its
// lexical stress (0 unstressed, 1 primary, 2 secondary).
struct FestivalSyllable {
    std::vector<std::string> phones;
    int stress = 0;

    friend bool operator==(const FestivalSyllable&, const FestivalSyllable&) = default;
};

// One entry of a Festival lexicon file: the word as written, its part-of-speech tag ("nil" when
// the entry is for any use of the word) and its syllables in order.
struct FestivalLexiconEntry {
    std::string word;
    std::string partOfSpeech;
    std::vector<FestivalSyllable> syllables;

    friend bool operator==(const FestivalLexiconEntry&, const FestivalLexiconEntry&) = default;
};

} // namespace norvox
