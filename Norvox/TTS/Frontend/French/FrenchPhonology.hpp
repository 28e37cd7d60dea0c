#pragma once

#include "Norvox/TTS/Frontend/Common/KokoroAneLexicon.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// French text to the phoneme string the French Kokoro voice expects: espeak-style IPA, words one
// blank apart, punctuation kept, "ˈ" or "ˌ" before the stressed vowel and "ː" where a circumflex
// asks for it. It has no letter-to-sound rules for ordinary words: pronunciations come from the
// caller's lookup. It splits the text into words, handles elision ("l'", "qu'", "jusqu'"),
// fixed phrases, hyphenated compounds, spelled acronyms and stress, adapts IPA from other
// sources to the espeak symbols, and links words by liaison. Unknown words and digits drop out
// of the output. Pure functions over constant tables made once; any thread may call them.
namespace norvox::FrenchPhonology {

// One piece of the input: a run of letters (through inner "'" and "-") or one other character.
struct Token {
    std::string text;         // as written
    bool isWord = false;      // a run of letters
    bool spaceBefore = false; // white space stood between this piece and the one before
};

// One piece of the output.
struct Item {
    bool isWord = false;      // word or punctuation
    std::string phonemes;     // of a word; the character itself for punctuation
    std::string word;         // the lower-case word (elided prefix removed); empty for punctuation
    bool hAspire = false;     // begins with an aspirated h: no liaison into it
    bool spaceBefore = false; // from the token
};

// What a lookup found for a word.
struct Pronunciation {
    enum class Source {
        lexicon, // already in the target symbols
        ipa,     // IPA of another source (a citation form, a fallback model), adapted before use
    };
    Source source = Source::lexicon;
    std::string text;
    bool hAspire = false; // lexicon entries only; an IPA text marks it with a leading "ʼ"
};

enum class Stress { primary, secondary, none };

using Lookup = std::function<std::optional<Pronunciation>(const std::string& word)>;
// Whether a word holding an apostrophe is a lexicon entry of its own ("aujourd'hui").
using LexiconEntryTest = std::function<bool(const std::string& word)>;

// The phonemes of `text`; calls `lookup` for every word piece in turn. Never fails.
std::string phonemize(std::string_view text, const LexiconEntryTest& isLexiconEntry, const Lookup& lookup);

// A citation form of the fixed table (as `ipa`), else the lexicon's entry for the word as written
// or lower-cased (as `lexicon`, h-aspiré from `hAspireWords`), else none.
std::optional<Pronunciation> lookup(const std::string& word, const KokoroAneLexicon& lexicon);

// The steps phonemize uses, for their own tests.
std::vector<Token> tokenize(std::string_view text);
// IPA of another source in the espeak French symbols, corrected by the spelling `word`.
std::string mapToEspeak(std::string_view ipa, std::string_view word);
// The phonemes of `word` with the consonant it sounds before a vowel, when it has one.
std::string applyLiaison(std::string_view word, std::string_view phonemes);
std::string join(const std::vector<Item>& items);

} // namespace norvox::FrenchPhonology
