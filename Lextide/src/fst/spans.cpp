#include "Lextide/src/fst/spans.hpp"

#include <algorithm>

namespace lextide::fst::spans {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Whether the run of white space between the non-empty pieces `before` and the byte `after` is a cut.
bool isCut(std::string_view before, char after) {
    const char last = before.back();
    if (isOneOf(last, closing_marks)) return true;
    if (isOneOf(last, number_marks)) {
        if (!isAsciiDigit(after)) return true;
        // Before a digit only a full stop after a letter ("Jan. 5") may go on.
        return last == '.' && (before.size() == 1 || !isAsciiLetter(before[before.size() - 2]));
    }
    return isAsciiLetter(after) && before.size() >= word_letters &&
           std::all_of(before.begin(), before.end(), isAsciiLetter);
}

} // namespace

std::vector<std::string_view> classify_spans(std::string_view text) {
    std::vector<std::string_view> spans;
    std::size_t start = 0; // of the span
    std::size_t piece = 0; // of the text since the last run of white space
    for (auto run = text.find_first_of(white_space); run != std::string_view::npos;
         run = text.find_first_of(white_space, run)) {
        const auto next = text.find_first_not_of(white_space, run);
        if (next == std::string_view::npos) break;
        if (run > piece && isCut(text.substr(piece, run - piece), text[next])) {
            spans.push_back(text.substr(start, run - start));
            start = next;
        }
        piece = next;
        run = next;
    }
    spans.push_back(text.substr(start));
    return spans;
}

} // namespace lextide::fst::spans
