/*
 * Guesses a word's class from the word before it, using two fixed lists and the possessive
 * endings. The text is split by the words:: functions; nothing is kept between calls.
 */
#include "platform/naturallanguage/RuleBasedEnglishTagger.hpp"

#include "platform/naturallanguage/Words.hpp"

#include <algorithm>
#include <array>

namespace platform::naturallanguage {
namespace {

constexpr std::array<std::string_view, 26> determiners{
    "a",     "an",   "the",   "this", "that", "these", "those",   "my",  "your",  "his",  "her",   "its",  "our",
    "their", "each", "every", "some", "any",  "no",    "another", "one", "which", "what", "whose", "such", "either"};
constexpr std::array<std::string_view, 10> verbLeaders{"to",    "can",    "could", "will",  "would",
                                                       "shall", "should", "may",   "might", "must"};

template <std::size_t n> bool contains(const std::array<std::string_view, n>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The length test rejects a bare "'s". The last ending covers plurals such as "players'".
bool isPossessive(std::string_view word) {
    return word.size() > 2 && (word.ends_with("'s") || word.ends_with("\u2019s") || word.ends_with("s'"));
}

} // namespace

std::optional<LexicalClass> RuleBasedEnglishTagger::tagOfWordAt(std::string_view text, std::size_t offset) const {
    // An offset in the middle of a word, on a space or past the end gives no tag.
    if (words::wordAt(text, offset).empty()) return std::nullopt;
    // The lists hold lower-case words, so "The" matches only because the word arrives lower-cased.
    // Punctuation between the words is skipped. At the start of the text the result is empty and
    // matches no rule.
    const auto previous = words::previousWordLowercased(text, offset);
    if (contains(determiners, previous) || isPossessive(previous)) return LexicalClass::noun;
    if (contains(verbLeaders, previous)) return LexicalClass::verb;
    return std::nullopt;
}

} // namespace platform::naturallanguage
