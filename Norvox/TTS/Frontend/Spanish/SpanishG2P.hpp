#pragma once

#include "Norvox/TTS/Frontend/Common/KokoroAneLexicon.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Normalized Spanish text to the phoneme string of the Kokoro Spanish voices, by rules: at the
// sentence level (SpanishG2P.cpp) tokens, function-word stress, acronyms read letter by letter,
// lexicon look-up, the phone context carried from word to word and the placing of punctuation;
// at the word level (SpanishG2P+Phonology.cpp) letters to phones, syllables, stress and
// allophones. Never fails. Pure functions over tables made once; any thread.
namespace norvox::SpanishG2P {

// One piece of the input: a run of letters, or a single other character.
struct Token {
    std::string text;
    bool isWord = false;
};

// The requested stress of a whole word.
enum class Stress { primary, secondary, none };

enum class ItemKind { word, acronym, punctuation };

// One token after classification.
struct Item {
    ItemKind kind = ItemKind::word;
    std::string text;                // the lower-cased word, or the punctuation as written
    Stress stress = Stress::primary; // always primary for punctuation
};

enum class SegmentKind { consonant, vowel, glide };

// One phone of a word.
struct Segment {
    std::string phone; // one phone symbol; empty for a silent h inside the word
    SegmentKind kind = SegmentKind::consonant;
    bool accented = false; // a vowel letter written with an accent (á é í ó ú)
};

// Positions into a word's segment list; the nucleus is never empty.
struct Syllable {
    std::vector<std::size_t> onset, nucleus, coda;
};

// The phoneme text of `text` with the lexicon's words taken from it (caseSensitive, then lower).
std::string phonemize(std::string_view text, const KokoroAneLexicon& lexicon);

// The phonemes of one word with stress marks (ˈ U+02C8, ˌ U+02CC); empty for an empty word.
std::string phonemizeWord(std::string_view word, Stress stress);

// The allophones of a phoneme string given the last phone written before it (none at the start
// or after a pause): b d ɡ spirantized, n assimilated, p lengthened before t. With
// `firstPhoneOnly` only the first phone may change.
std::string applyAllophones(std::string_view phonemes, std::optional<char32_t> previous, bool firstPhoneOnly);

// Whether a character is one of the vowel letters a e i o u á é í ó ú ü.
bool isVowelLetter(std::string_view character);

} // namespace norvox::SpanishG2P
