#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The written-to-spoken drivers: one expression, one span, or a whole sentence searched span by
// span. They only read tables built once; safe from any thread.
namespace lextide {

// Text normalization of the trimmed text as one expression; the trimmed text when no rule applies.
std::string tn_normalize(std::string_view text);
// The first rule's answer for one span, with that rule's priority.
std::optional<std::pair<std::string, int>> tn_parse_span(std::string_view span);
// Text normalization of a sentence; the empty string for white space alone. A span holds at
// most `maxSpan` tokens (below 1 counts as 1).
std::string tn_normalize_sentence_with_max_span(std::string_view text, std::size_t maxSpan);

} // namespace lextide
