#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The spoken-to-written drivers: one expression, or a whole sentence searched span by span.
// Both only read tables built once and the custom rules under their lock; safe from any thread.
namespace lextide {

struct SentenceOptions {
    std::size_t maxSpan = 16;     // longest span tried, in tokens; below 1 counts as 1
    bool aviation = false;        // read "one twenty" as 120 instead of the standard cardinal
    bool loneSecondGuard = false; // never make the lone word "second" an ordinal
};

// Sentence inverse normalization: the empty string for a text of white space only.
std::string normalize_sentence_inner(std::string_view text, const SentenceOptions& options);
// Inverse normalization of the trimmed text as one expression; the trimmed text when no rule applies.
std::string normalize_inner(std::string_view text);

} // namespace lextide
