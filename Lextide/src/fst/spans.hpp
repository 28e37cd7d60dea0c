#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// Where the grammar pipeline cuts a text into spans that its classify grammar reads one at a
// time, so the composed machine grows with a span instead of the whole text. A cut falls in a
// run of white space
//   - after one of ! ? ; : ("Yes! 5"),
//   - after . or , before a byte that is no digit ("it. The", "day, and"; not "Jan. 5", "1st, 2020"),
//     and after a . that follows no letter, before anything ("at 5. 3"),
//   - between a word of three or more ASCII letters alone and one beginning with such a letter
//     ("paid for"; not "1st January", "5 km", "sq ft").
// The grammar builder refuses a classify grammar whose `chunk` could begin or end with white
// space or hold such a run; the sentence rule then reads that run only as the space between two
// chunks, so the best path of the text is the best paths of its spans joined by one space.
// Header free of C++20: the builder includes it.
namespace lextide::fst::spans {

// The white space of the grammars (common/tokens.grm `ws`).
inline constexpr std::string_view white_space = " \t\n\r\x0b\x0c";
// The marks a cut always follows, and those it follows unless a digit comes after the run.
inline constexpr std::string_view closing_marks = "!?;:";
inline constexpr std::string_view number_marks = ".,";
// The fewest letters of a word a cut may follow.
inline constexpr std::size_t word_letters = 3;

// `text` cut at every such run, the runs left out; one span (the text) when there is none.
std::vector<std::string_view> classify_spans(std::string_view text);

} // namespace lextide::fst::spans
