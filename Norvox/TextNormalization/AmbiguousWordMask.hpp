#pragma once

#include "platform/naturallanguage/LexicalClassTagger.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace norvox {

// Hides the words that name punctuation marks ("period", "dash", ...) from the sentence
// normaliser where they are used as ordinary words, so it does not turn them into symbols.
// A hidden word becomes a private-use character that the input does not hold (U+E000 on),
// and comes back on restore. A plain value; safe to share once made.
class AmbiguousWordMask {
public:
    // Splits `text` at spaces; when a piece (lower-cased) is one of the ambiguous words and
    // the tagger classes it as a noun, verb, adjective or adverb, it is hidden. A text of one
    // piece, or without an ambiguous word, is kept exactly as given; otherwise the pieces are
    // joined with single spaces.
    static AmbiguousWordMask apply(std::string_view text, const platform::naturallanguage::LexicalClassTagger& tagger);

    // The text to normalise.
    const std::string& text() const { return text_; }
    // `normalized` with every placeholder replaced by the word it hides.
    std::string restore(std::string normalized) const;

private:
    std::string text_;
    std::unordered_map<char32_t, std::string> hidden_; // placeholder, word
};

} // namespace norvox
