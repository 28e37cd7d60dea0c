/*
 * Tries two readings of a span in turn: single letters closed by one number word, then a number
 * with a punctuation mark attached to its end. A span that fits neither gives nothing.
 */
#include "Lextide/src/itn/en/word.hpp"

#include "Lextide/src/itn/en/cardinal.hpp"
#include "Lextide/src/lib/text.hpp"

namespace lextide::itn::en::word {
namespace {

bool isAsciiPunctuation(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// "b twelve" to "b12": single ASCII letters, then a number word.
std::optional<std::string> lettersAndNumber(std::string_view text) {
    const auto words = splitWords(text);
    if (words.size() < 2) return std::nullopt;
    // Only the last word is read as the number, so "b twenty five" fails in the loop below, where
    // "twenty" is not a single letter.
    auto number = cardinal::words_to_int64(words.back());
    if (!number) return std::nullopt;
    std::string letters;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i].size() != 1 || !isAsciiLetter(words[i][0])) return std::nullopt;
        letters += words[i];
    }
    return letters + toDecimal(*number);
}

} // namespace

std::optional<std::string> parse(std::string_view text) {
    if (auto joined = lettersAndNumber(text)) return joined;
    // The size check leaves at least one character before the mark to read as a number.
    if (text.size() > 1 && isAsciiPunctuation(text.back())) {
        auto number = cardinal::parse_with_reading(text.substr(0, text.size() - 1), cardinal::words_to_number);
        if (number) return *number + " " + text.back();
    }
    return std::nullopt;
}

} // namespace lextide::itn::en::word
