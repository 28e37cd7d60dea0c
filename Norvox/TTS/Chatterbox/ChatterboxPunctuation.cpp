/*
 * Normalises a text for speech in a fixed order: capital, white space, replacements, trailing
 * blanks, closing mark. Each step works on the result of the one before, so moving one can change
 * the output.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxPunctuation.hpp"

#include "Norvox/TTS/Frontend/Common/ReplacingAll.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

// The text's pieces between white space, joined with one blank.
std::string foldingWhiteSpace(std::string_view text) {
    std::string result;
    std::size_t offset = 0;
    bool pendingBlank = false;
    while (offset < text.size()) {
        const auto start = offset;
        if (unicode::isWhiteSpace(unicode::nextCodePoint(text, offset))) {
            // A blank is only noted here and written before the next visible character, so leading
            // and trailing white space vanish: " a \n b " becomes "a b".
            pendingBlank = !result.empty();
            continue;
        }
        if (pendingBlank) result += ' ';
        pendingBlank = false;
        result.append(text.substr(start, offset - start));
    }
    return result;
}

// The text with its first character upper-cased when that character is a lower-case letter.
std::string capitalisingFirstLetter(std::string_view text) {
    std::size_t offset = 0;
    if (text.empty() || !unicode::isLowercaseLetter(unicode::nextCodePoint(text, offset))) return std::string(text);
    // The whole first grapheme is upper-cased, so combining marks stay with their letter.
    const auto first = unicode::graphemeRanges(text).front();
    return unicode::uppercased(first.of(text)) + std::string(text.substr(first.end));
}

} // namespace

std::string ChatterboxPunctuation::tidy(std::string_view text, std::span<const Replacement> replacements,
                                        std::span<const std::string_view> enders) {
    auto result = foldingWhiteSpace(capitalisingFirstLetter(text));
    // Each pair sees the output of earlier pairs, so table order matters.
    for (const auto& [from, to] : replacements)
        result = replacingAll(result, from, to);
    // A replacement can leave a blank at the end, which would hide a closing mark from the check
    // below.
    while (result.ends_with(' '))
        result.pop_back();
    if (result.empty()) return result;
    const auto last = unicode::graphemeRanges(result).back().of(result);
    if (std::ranges::find(enders, last) == enders.end()) result += '.';
    return result;
}

} // namespace norvox
