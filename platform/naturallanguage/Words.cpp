#include "platform/naturallanguage/Words.hpp"

#include "platform/core/Unicode.hpp"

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
    std::size_t start = 0;
    std::size_t previous = std::string_view::npos;
    while (start < offset) {
        previous = start;
        platform::unicode::nextCodePoint(text, start);
    }
    if (previous == std::string_view::npos) return true;
    auto at = previous;
    return !isWordCharacter(platform::unicode::nextCodePoint(text, at));
}

} // namespace

std::string_view wordAt(std::string_view text, std::size_t offset) {
    if (!startsWord(text, offset)) return {};
    return text.substr(offset, wordEnd(text, offset) - offset);
}

std::string previousWordLowercased(std::string_view text, std::size_t offset) {
    std::string_view previous;
    for (std::size_t at = 0; at < offset && at < text.size();) {
        const auto word = wordAt(text, at);
        if (!word.empty()) {
            if (at + word.size() <= offset) previous = word;
            at += word.size();
        } else {
            platform::unicode::nextCodePoint(text, at);
        }
    }
    return platform::unicode::lowercased(previous);
}

} // namespace platform::naturallanguage::words
