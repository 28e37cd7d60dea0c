#pragma once

#include "Lextide/src/lib/Pretoken.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lextide {

// A span of tokens as the rules see it: its text (the tokens joined by their separators) and the
// number of white-space separated words in it.
struct Span {
    std::string_view text;
    std::size_t wordCount;
};

// The answer of the first rule of a driver's table that accepts the span, as that rule returned it.
using SpanRules = std::function<std::optional<std::string>(const Span& span)>;

// The sentence walk shared by both drivers. At each token it tries the spans starting there,
// longest first (at most `maxSpan` tokens, at least 1), and takes the first span whose answer,
// trimmed, is not empty and differs from the span text; that answer replaces the span, written
// with the separator of its first token. A token that starts no such span is copied as it is.
//
// The rule priorities of the drivers' tables never decide here: a longer usable span always wins,
// and a higher priority could only win over a span with the same end, which from one start
// token is the same span.
std::string searchSpans(const std::vector<Pretoken>& tokens, std::size_t maxSpan, const SpanRules& rules);

} // namespace lextide
