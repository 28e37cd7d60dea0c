#pragma once

#include "Norvox/TTS/Frontend/Japanese/JapaneseMecabDictionary.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// Splits Japanese text into words by a minimum-cost lattice over the compiled dictionary: every
// dictionary word starting at a character becomes a node, characters the dictionary does not
// cover (or whose category asks for it) get unknown-word nodes from the category's templates,
// and the path with the lowest sum of word and connection costs wins. Positions are UTF-8 byte
// offsets so the double array is searched on the text's bytes directly; one prefix search runs
// per reachable position and each node keeps one best predecessor; exact ties go to the node
// made first. Reads only the immutable dictionary: any number of calls may run at once.
class JapaneseTokenizer {
public:
    // One word of the best path.
    struct Word {
        std::string surface;     // as written in the input
        std::string pron;        // second feature field; empty for unknown words
        std::string kana;        // third feature field; empty for unknown words
        std::int32_t charType{}; // the default category of the word's first character
        bool isUnknown = false;  // made from an unknown-word template
        bool operator==(const Word&) const = default;
    };

    explicit JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary);

    // The words of the best path in text order; empty when the text is empty or no path reaches its end.
    std::vector<Word> tokenize(std::string_view text) const;

    const JapaneseMecabDictionary& dictionary() const { return *dictionary_; }

private:
    std::shared_ptr<const JapaneseMecabDictionary> dictionary_;
};

} // namespace norvox
