/*
 * Turns written English into spoken form with one ordered table of rules, where the first answer
 * wins. The expression driver skips the entries not marked for it, while the span function asks
 * every rule and returns the priority with the text. The sentence driver replaces backtick pairs,
 * splits the result into tokens and lets the span search call the span function.
 */
#include "Lextide/src/lib/tn_driver.hpp"

#include "Lextide/src/lib/SpanSearch.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/address.hpp"
#include "Lextide/src/tn/en/cardinal.hpp"
#include "Lextide/src/tn/en/date.hpp"
#include "Lextide/src/tn/en/decimal.hpp"
#include "Lextide/src/tn/en/electronic.hpp"
#include "Lextide/src/tn/en/fraction.hpp"
#include "Lextide/src/tn/en/math.hpp"
#include "Lextide/src/tn/en/measure.hpp"
#include "Lextide/src/tn/en/money.hpp"
#include "Lextide/src/tn/en/ordinal.hpp"
#include "Lextide/src/tn/en/range.hpp"
#include "Lextide/src/tn/en/roman.hpp"
#include "Lextide/src/tn/en/serial.hpp"
#include "Lextide/src/tn/en/telephone.hpp"
#include "Lextide/src/tn/en/time.hpp"
#include "Lextide/src/tn/en/whitelist.hpp"
#include "Lextide/src/tn/en/word.hpp"

#include <array>

namespace lextide {
namespace {

using Rule = std::optional<std::string> (*)(std::string_view text);

// The priority is only handed on to the caller of tn_parse_span; the position in the table alone
// decides which rule is asked first.
struct SpanRule {
    Rule parse;
    int priority;
    bool expression; // also tried by tn_normalize on a whole expression
};

// Tried in this order; the first answer decides. The priorities are not descending: Roman
// numerals (94) come before money (95), fractions (81) before addresses (82).
constexpr std::array<SpanRule, 17> spanRules{{
    {tn::en::whitelist::parse, 100, true},
    {tn::en::math::parse, 96, true},
    {tn::en::roman::parse, 94, true},
    {tn::en::money::parse, 95, true},
    {tn::en::measure::parse, 90, true},
    {tn::en::address::parse, 89, false},
    {tn::en::date::parse, 88, true},
    {tn::en::time::parse, 85, true},
    {tn::en::fraction::parse, 81, true},
    {tn::en::electronic::parse, 82, true},
    {tn::en::range::parse, 79, true},
    {tn::en::telephone::parse, 78, true},
    {tn::en::ordinal::parse, 75, true},
    {tn::en::decimal::parse, 73, true},
    {tn::en::cardinal::parse, 70, true},
    {tn::en::serial::parse, 65, false},
    {tn::en::word::parse, 60, false},
}};

// Pairs are taken from the left, so three backticks become a double quote and one backtick. It has
// to run before pretokenize, which would cut the two backticks at a word's edge into separate
// tokens.
std::string replaceBacktickPairs(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '`' && i + 1 < text.size() && text[i + 1] == '`') {
            out += '"';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::string tn_normalize(std::string_view text) {
    const auto trimmed = trim(text);
    for (const auto& rule : spanRules) {
        // This leaves out the address, serial and word rules, so a text that only they accept
        // comes back trimmed but otherwise unchanged.
        if (!rule.expression) continue;
        if (auto result = rule.parse(trimmed)) return std::move(*result);
    }
    return std::string(trimmed);
}

std::optional<std::pair<std::string, int>> tn_parse_span(std::string_view span) {
    if (span.empty()) return std::nullopt;
    for (const auto& rule : spanRules) {
        // The span goes to the rules as given; unlike the other two drivers, this function does
        // not trim it.
        if (auto result = rule.parse(span)) return std::pair{std::move(*result), rule.priority};
    }
    return std::nullopt;
}

std::string tn_normalize_sentence_with_max_span(std::string_view text, std::size_t maxSpan) {
    const auto trimmed = trim(text);
    if (trimmed.empty()) return {};
    // The tokens own their strings, so the temporary text from replaceBacktickPairs may end with
    // this statement.
    const auto tokens = pretokenize(replaceBacktickPairs(trimmed));
    return searchSpans(tokens, maxSpan, [](const Span& span) -> std::optional<std::string> {
        auto answer = tn_parse_span(span.text);
        if (!answer) return std::nullopt;
        // The span search chooses by length alone, so the priority is dropped here.
        return std::move(answer->first);
    });
}

} // namespace lextide
