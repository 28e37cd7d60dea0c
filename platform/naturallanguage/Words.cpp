#include "platform/naturallanguage/Words.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace platform::naturallanguage::words {
namespace {

bool isWordCharacter(char32_t c) {
    return platform::unicode::isLetter(c) || (c >= U'0' && c <= U'9') || c == U'\'' || c == U'\u2019';
}

// The end of the word that starts at `offset` (== offset when none does).
std::size_t wordEnd(std::string_view text, std::size_t offset) {
    auto end = offset;
    while (end < text.size()) {
        auto next = end;
        if (!isWordCharacter(platform::unicode::nextCodePoint(text, next))) break;
        end = next;
    }
    return end;
}

bool startsWord(std::string_view text, std::size_t offset) {
    if (offset >= text.size() || wordEnd(text, offset) == offset) return false;
    // The character before must not be part of the same word.
    if (offset == 0) return true;
    return !isWordCharacter(platform::unicode::previousCodePoint(text, offset));
}

// `offset` moved back over the characters before it that are word characters, or that are not.
std::size_t backOver(std::string_view text, std::size_t offset, bool wordCharacters) {
    while (offset > 0) {
        auto start = offset;
        if (isWordCharacter(platform::unicode::previousCodePoint(text, start)) != wordCharacters) break;
        offset = start;
    }
    return offset;
}

} // namespace

std::string_view wordAt(std::string_view text, std::size_t offset) {
    if (!startsWord(text, offset)) return {};
    return text.substr(offset, wordEnd(text, offset) - offset);
}

std::string previousWordLowercased(std::string_view text, std::size_t offset) {
    // Walks back from the offset, so a question costs the distance to the word before, not the
    // length of the text before it.
    auto end = std::min(offset, text.size());
    if (end < text.size()) {
        // A word through the character at the offset runs on past it and does not count.
        auto start = end + 1;
        const bool insideWord = isWordCharacter(platform::unicode::previousCodePoint(text, start));
        end = insideWord ? backOver(text, start, true) : start;
    }
    end = backOver(text, end, false);
    const auto start = backOver(text, end, true);
    return platform::unicode::lowercased(text.substr(start, end - start));
}

} // namespace platform::naturallanguage::words
