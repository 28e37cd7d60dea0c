/*
 * Turns a spoken amount into its written form by trying patterns in a fixed order. parse
 * lower-cases the trimmed text with a map back to the typed letters, then tries scaled foreign
 * amounts, scaled dollars, decimal dollars, dollars with cents and finally plain dollars or cents.
 * A helper returns nothing when its pattern doesn't fit or a number in it can't be read, which
 * lets the next one try. Whole numbers come from the cardinal rules, while digits after a point
 * are read one word at a time.
 */
#include "Lextide/src/itn/en/money.hpp"

#include "Lextide/src/itn/en/cardinal.hpp"
#include "Lextide/src/lib/text.hpp"
#include "platform/core/Unicode.hpp"

#include <array>
#include <vector>

namespace lextide::itn::en::money {
namespace {

constexpr std::array<std::string_view, 3> scaleWords{"trillion", "billion", "million"};

// The lower-cased, trimmed span and the trimmed span it came from, with the offset map between them.
struct Spoken {
    std::string_view trimmed;
    platform::unicode::LowercaseMapping lowered;

    std::string_view text() const { return lowered.text; }
    // The trimmed text between two positions of the lower-cased text.
    std::string_view original(std::size_t from, std::size_t to) const {
        // Lower-casing can change how many bytes a letter takes, so positions in the lowered text
        // are translated before trimmed is cut. Both must have an entry in the offset map.
        const auto start = lowered.originalOffsets[from];
        return trimmed.substr(start, lowered.originalOffsets[to] - start);
    }
};

std::optional<std::int64_t> amount(std::string_view words) { return cardinal::words_to_int64(words); }

// "$d.cc"; nothing unless both numbers read and the cents lie below 100.
std::optional<std::string> dollarsAndCents(std::string_view dollarWords, std::string_view centWords) {
    const auto dollars = amount(dollarWords);
    const auto cents = amount(centWords);
    // Padding to two places keeps "five dollars and five cents" at "$5.05"; without it the cents
    // would read as fifty.
    if (!dollars || !cents || *cents < 0 || *cents >= 100) return std::nullopt;
    return "$" + toDecimal(*dollars) + "." + toPaddedDecimal(*cents, 2);
}

// "integer.digits" from a number part split at " point " into exactly two pieces.
std::optional<std::string> pointAmount(std::string_view numberPart) {
    // A second " point " makes a third piece and is refused. The fraction stays text, so "two
    // point oh five" keeps its zero and gives "2.05".
    const auto pieces = splitAt(numberPart, " point ");
    if (pieces.size() != 2) return std::nullopt;
    const auto integer = amount(pieces[0]);
    const auto digits = parse_decimal_digits(pieces[1]);
    if (!integer || !digits) return std::nullopt;
    return toDecimal(*integer) + "." + *digits;
}

// Five million won, yen or yuan.
std::optional<std::string> scaledForeign(std::string_view l) {
    struct Currency {
        std::string_view word;
        std::string_view sign; // written before the number; yuan writes its word after the scale instead
    };
    constexpr std::array<Currency, 3> currencies{{{"won", "\u20A9"}, {"yen", "\u00A5"}, {"yuan", ""}}};
    for (const auto& currency : currencies) {
        for (auto scale : scaleWords) {
            const auto suffix = " " + std::string(scale) + " " + std::string(currency.word);
            if (!l.ends_with(suffix)) continue;
            const auto numberPart = stripSuffixes(l, suffix);
            const auto scaleText = " " + std::string(scale);
            // "three billion yen" leaves "three" and gives "¥3 billion"; "two point five million
            // yuan" gives "2.5 million yuan". An empty sign marks yuan, the one currency here with
            // a branch for decimals; won and yen go to the whole-number rule.
            if (!currency.sign.empty()) {
                auto n = amount(numberPart);
                if (!n) return std::nullopt;
                return std::string(currency.sign) + toDecimal(*n) + scaleText;
            }
            if (numberPart.find(" point ") != std::string_view::npos && splitAt(numberPart, " point ").size() == 2) {
                auto decimal = pointAmount(numberPart);
                if (!decimal) return std::nullopt;
                return *decimal + scaleText + " yuan";
            }
            auto n = amount(numberPart);
            if (!n) return std::nullopt;
            return toDecimal(*n) + scaleText + " yuan";
        }
    }
    return std::nullopt;
}

// "$2.5 million", "$5 MILLION": the scale word keeps the case it was typed in.
std::optional<std::string> scaledDollars(const Spoken& spoken) {
    const auto l = spoken.text();
    constexpr std::string_view dollars = " dollars";
    for (auto scale : scaleWords) {
        const auto suffix = " " + std::string(scale) + std::string(dollars);
        if (!l.ends_with(suffix)) continue;
        const auto numberPart = l.substr(0, l.size() - suffix.size());
        // Positions are in the lowered text: for "Five MILLION dollars", 20 characters, the scale
        // ends at 12 and starts at 5, and original returns "MILLION".
        const auto scaleEnd = l.size() - dollars.size();
        const auto scaleText = " " + std::string(spoken.original(scaleEnd - scale.size(), scaleEnd));
        if (numberPart.find(" point ") != std::string_view::npos) {
            auto decimal = pointAmount(numberPart);
            if (!decimal) return std::nullopt;
            return "$" + *decimal + scaleText;
        }
        auto n = amount(numberPart);
        if (!n) return std::nullopt;
        return "$" + toDecimal(*n) + scaleText;
    }
    return std::nullopt;
}

// The phrase forms: "five dollars and five cents", "five dollars fifty".
std::optional<std::string> phraseForms(std::string_view l) {
    // The longest phrase comes first, as " dollars and " also lies inside it and would leave "five
    // united states" as the dollars. A phrase whose remainder doesn't end in cents is passed over,
    // not treated as a failure.
    for (std::string_view phrase : {" united states dollars and ", " dollar and ", " dollars and "}) {
        const auto at = l.find(phrase);
        if (at == std::string_view::npos) continue;
        const auto remainder = l.substr(at + phrase.size());
        if (!remainder.ends_with(" cents") && !remainder.ends_with(" cent")) continue;
        return dollarsAndCents(l.substr(0, at), stripSuffixes(stripSuffixes(remainder, " cents"), " cent"));
    }
    constexpr std::string_view phrase = " dollars ";
    const auto at = l.find(phrase);
    if (at == std::string_view::npos) return std::nullopt;
    const auto remainder = l.substr(at + phrase.size());
    if (remainder.ends_with(" cents")) return dollarsAndCents(l.substr(0, at), stripSuffixes(remainder, " cents"));
    const auto cents = amount(remainder);
    // Without the word "cents" the rest must be a number from 1 to 99, so "five dollars fifty"
    // gives "$5.50" and a bare zero is refused.
    if (!cents || *cents < 1 || *cents > 99) return std::nullopt;
    return dollarsAndCents(l.substr(0, at), remainder);
}

std::optional<std::string> plainDollarsOrCents(std::string_view l) {
    std::optional<std::int64_t> dollars;
    if (l.ends_with(" dollar"))
        dollars = parse_money_number(stripSuffixes(l, " dollar"));
    else if (l.ends_with(" dollars"))
        dollars = parse_money_number(stripSuffixes(l, " dollars"));
    if (dollars) return "$" + toDecimal(*dollars);
    if (l == "one cent") return "$0.01";
    if (!l.ends_with(" cents")) return std::nullopt;
    const auto cents = amount(stripSuffixes(l, " cents"));
    if (!cents || *cents < 0 || *cents >= 100) return std::nullopt;
    return "$0." + toPaddedDecimal(*cents, 2);
}

} // namespace

std::optional<std::string> parse_decimal_digits(std::string_view text) {
    std::string digits;
    for (auto word : splitWords(text)) {
        auto digit = cardinal::single_digit_char(word);
        if (!digit) return std::nullopt;
        digits += *digit;
    }
    return digits;
}

// "fifteen hundred" is 15 times 100. "nine ninety nine" has a first word from 1 to 9 and a rest
// from 10 to 99, so it is 9 times 100 plus 99, or 999. A rest outside that range doesn't fit this
// reading, and the whole text goes to the cardinal rules.
std::optional<std::int64_t> parse_money_number(std::string_view text) {
    const auto words = splitWords(text);
    if (words.size() >= 2 && words.back() == "hundred") {
        if (auto n = amount(joinWords(words, 0, words.size() - 1))) return checkedMul<std::int64_t>(*n, 100);
    }
    if (words.size() >= 2) {
        const auto first = cardinal::ones_value(words[0]);
        if (first && *first >= 1 && *first <= 9) {
            const auto rest = amount(joinWords(words, 1));
            if (rest && *rest >= 10 && *rest <= 99) return checkedMulAdd<std::int64_t>(*first, 100, *rest);
        }
    }
    return amount(text);
}

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    const Spoken spoken{trimmed, platform::unicode::lowercasedWithOffsets(trimmed)};
    const auto l = spoken.text();
    // Refused by name, since the plain form would otherwise write "$1".
    if (l == "one dollars") return std::nullopt;
    // Scaled amounts must be settled before the plain form, which would take "five million" as one
    // number and lose the scale word.
    if (auto foreign = scaledForeign(l)) return foreign;
    if (auto scaled = scaledDollars(spoken)) return scaled;

    bool skipBareFraction = false;
    if (l.ends_with(" dollars") && l.find(" point ") != std::string_view::npos) {
        const auto numberPart = stripSuffixes(l, " dollars");
        const auto point = numberPart.find(" point ");
        if (point != std::string_view::npos) {
            const auto integer = amount(numberPart.substr(0, point));
            const auto digits = parse_decimal_digits(numberPart.substr(point + 7));
            if (integer && digits) return "$" + toDecimal(*integer) + "." + *digits;
            // A point with unreadable words around it also rules out the bare fraction below,
            // which "point five point six dollars" would otherwise reach.
            skipBareFraction = true;
        }
    }
    // The prefix takes 6 characters and the suffix 8, so 14 is the least length at which they
    // don't overlap; "point dollars" has 13 and would make the length below wrap around. "point
    // five dollars" gives "$.5".
    if (!skipBareFraction && l.size() >= 14 && l.starts_with("point ") && l.ends_with(" dollars")) {
        if (auto digits = parse_decimal_digits(l.substr(6, l.size() - 6 - 8))) return "$." + *digits;
    }
    if (auto phrase = phraseForms(l)) return phrase;
    return plainDollarsOrCents(l);
}

} // namespace lextide::itn::en::money
