/*
 * Turns spoken English into written form by asking rule functions in a fixed order and taking the
 * first answer. The sentence driver splits the trimmed text into tokens and gives the span search
 * a callback that walks one table, where each rule has a condition on the span and the options.
 * The one-expression driver walks a second table, with a different order and no conditions, and
 * gives each rule the whole trimmed text.
 */
#include "Lextide/src/lib/itn_driver.hpp"

#include "Lextide/src/custom_rules/custom_rules.hpp"
#include "Lextide/src/itn/en/cardinal.hpp"
#include "Lextide/src/itn/en/date.hpp"
#include "Lextide/src/itn/en/decimal.hpp"
#include "Lextide/src/itn/en/electronic.hpp"
#include "Lextide/src/itn/en/fraction.hpp"
#include "Lextide/src/itn/en/measure.hpp"
#include "Lextide/src/itn/en/money.hpp"
#include "Lextide/src/itn/en/ordinal.hpp"
#include "Lextide/src/itn/en/punctuation.hpp"
#include "Lextide/src/itn/en/telephone.hpp"
#include "Lextide/src/itn/en/time.hpp"
#include "Lextide/src/itn/en/whitelist.hpp"
#include "Lextide/src/itn/en/word.hpp"
#include "Lextide/src/lib/SpanSearch.hpp"
#include "Lextide/src/lib/text.hpp"

#include <array>
#include <optional>

namespace lextide {
namespace {

using Rule = std::optional<std::string> (*)(std::string_view text);

// Fixes the number reading, so that the two-argument parser fits the Rule pointer used in the
// tables.
std::optional<std::string> cardinalRule(std::string_view text) {
    return itn::en::cardinal::parse_with_reading(text, itn::en::cardinal::words_to_number);
}

std::optional<std::string> aviationRule(std::string_view text) {
    return itn::en::cardinal::parse_with_reading(text, itn::en::cardinal::words_to_number_aviation);
}

// Holds references only, so it must not outlive the callback call that creates it.
struct SpanContext {
    const Span& span;
    const SentenceOptions& options;
};

bool always(const SpanContext&) { return true; }
bool aviationOn(const SpanContext& context) { return context.options.aviation; }

bool isLoneSecond(const Span& span) {
    return span.wordCount == 1 && equalsIgnoringAsciiCase(trim(span.text), "second");
}

// Only the ordinal rule is held back; the cardinal rule after it may still be asked about the same
// span.
bool ordinalAllowed(const SpanContext& context) {
    return !(context.options.loneSecondGuard && isLoneSecond(context.span));
}

// Aviation mode switches this rule off and the aviation rule on, so the two readings never compete
// for a span. A five-word span gets no answer here, and as this is the last rule in the table, the
// search then moves on to shorter spans.
bool standardCardinalAllowed(const SpanContext& context) {
    return !context.options.aviation && context.span.wordCount <= 4;
}

struct SentenceRule {
    Rule parse;
    bool (*tried)(const SpanContext&);
};

// The rules of the sentence driver in the order they are tried on one span (the first answer
// decides the span). The priorities of the published table (110 custom rules down to 70 for the
// cardinal) follow the same order and never decide anything in the span search.
constexpr std::array<SentenceRule, 13> sentenceRules{{
    {custom_rules::parse, always},
    {itn::en::whitelist::parse, always},
    {itn::en::punctuation::parse, always},
    {itn::en::money::parse, always},
    {itn::en::measure::parse, always},
    {aviationRule, aviationOn},
    {itn::en::date::parse, always},
    {itn::en::time::parse, always},
    {itn::en::electronic::parse, always},
    {itn::en::decimal::parse, always},
    {itn::en::fraction::parse, always},
    {itn::en::ordinal::parse, ordinalAllowed},
    {cardinalRule, standardCardinalAllowed},
}};

// The rules of the one-expression driver in the order they are tried.
constexpr std::array<Rule, 14> expressionRules{
    custom_rules::parse,         itn::en::whitelist::parse,
    itn::en::punctuation::parse, itn::en::word::parse,
    itn::en::time::parse,        itn::en::date::parse,
    itn::en::money::parse,       itn::en::measure::parse,
    itn::en::decimal::parse,     itn::en::telephone::parse,
    itn::en::electronic::parse,  itn::en::fraction::parse,
    itn::en::ordinal::parse,     cardinalRule,
};

} // namespace

std::string normalize_sentence_inner(std::string_view text, const SentenceOptions& options) {
    const auto trimmed = trim(text);
    if (trimmed.empty()) return {};
    return searchSpans(pretokenize(trimmed), options.maxSpan, [&](const Span& span) -> std::optional<std::string> {
        const SpanContext context{span, options};
        for (const auto& rule : sentenceRules) {
            if (!rule.tried(context)) continue;
            // The first answer ends the walk even if the span search then rejects it as blank or
            // unchanged; later rules are not asked about that span.
            if (auto result = rule.parse(span.text)) return result;
        }
        return std::nullopt;
    });
}

std::string normalize_inner(std::string_view text) {
    const auto trimmed = trim(text);
    // There is no check for empty text here: white space alone reaches the rules as an empty view.
    // An answer is returned as it is, even when it equals the input.
    for (auto rule : expressionRules) {
        if (auto result = rule(trimmed)) return std::move(*result);
    }
    return std::string(trimmed);
}

} // namespace lextide
