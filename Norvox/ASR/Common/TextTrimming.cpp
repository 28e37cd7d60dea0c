/*
 * Strips whitespace from both ends of UTF-8 text and turns word-boundary markers into spaces. Both
 * jobs compare whole encoded sequences instead of decoding characters, and they narrow a view so
 * that only the result is allocated.
 */
#include "Norvox/ASR/Common/TextTrimming.hpp"

#include "Norvox/Foundation/WordBoundaryMark.hpp"

#include <array>

namespace norvox::texttrimming {
namespace {

// Tab and every space separator, as UTF-8.
constexpr std::array<std::string_view, 18> whitespaces{"\t",     " ",      "\u00A0", "\u1680", "\u2000", "\u2001",
                                                       "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
                                                       "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};

// Gives the byte length of one leading separator, or 0 when there is none; the caller repeats it
// for a run.
std::size_t leadingWhitespace(std::string_view text) {
    for (const auto space : whitespaces) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

// Each entry starts with a lead byte or is plain ASCII, so in valid UTF-8 a match cannot begin
// inside another character.
std::size_t trailingWhitespace(std::string_view text) {
    for (const auto space : whitespaces) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

} // namespace

std::string trimmingWhitespaces(std::string_view text) {
    // A size of 0 ends the loop. Text made only of whitespace is used up here, and the next loop
    // then stops at once.
    while (const auto size = leadingWhitespace(text))
        text.remove_prefix(size);
    while (const auto size = trailingWhitespace(text))
        text.remove_suffix(size);
    return std::string(text);
}

std::string replacingWordBoundaries(std::string_view text) {
    std::string result;
    // The marker takes more bytes than the space replacing it, so the result never outgrows this
    // reservation.
    result.reserve(text.size());
    const auto marker = wordBoundaryMark;
    while (!text.empty()) {
        if (text.starts_with(marker)) {
            result += ' ';
            text.remove_prefix(marker.size());
        } else {
            result += text.front();
            text.remove_prefix(1);
        }
    }
    return result;
}

} // namespace norvox::texttrimming
