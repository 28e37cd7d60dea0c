/*
 * Tries a fixed sequence of readings for a pair of quantities and returns the first that fits.
 * parse handles a "mid-" prefix, then a split at '+' or 'x', and leaves the rest to hyphenated,
 * which picks a rule for the two sides of a '-'. The sides are read by the money, time, measure,
 * date or cardinal parsers, and an empty optional means that the text is declined. The order of
 * the checks decides the wording, so moving one can change the answer.
 */
#include "Lextide/src/tn/en/range.hpp"

#include "Lextide/src/lib/checked.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/cardinal.hpp"
#include "Lextide/src/tn/en/date.hpp"
#include "Lextide/src/tn/en/measure.hpp"
#include "Lextide/src/tn/en/money.hpp"
#include "Lextide/src/tn/en/time.hpp"

#include <array>

namespace lextide::tn::en::range {
namespace {

// Both views point into the text given to splitAt, which must outlive them.
struct Sides {
    std::string_view left;
    std::string_view right;
};

// The trimmed sides around the first `separator`, when there is one and neither side is empty.
std::optional<Sides> splitAt(std::string_view text, char separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    Sides sides{trim(text.substr(0, at)), trim(text.substr(at + 1))};
    if (sides.left.empty() || sides.right.empty()) return std::nullopt;
    return sides;
}

using Rule = std::optional<std::string> (*)(std::string_view);

// Both sides read by the rule, joined: "A to B"; nothing when either side does not read.
std::optional<std::string> joined(const Sides& sides, Rule rule, std::string_view joiner) {
    auto left = rule(sides.left);
    auto right = rule(sides.right);
    if (!left || !right) return std::nullopt;
    return *left + std::string(joiner) + *right;
}

bool startsWithCurrency(std::string_view text) {
    // Compared as strings because every sign here but '$' takes more than one byte in UTF-8.
    for (std::string_view sign : {"$", "\u00A3", "\u00A5", "\u20A9", "\u20AC"})
        if (text.starts_with(sign)) return true;
    return false;
}

// "1980s", "'80s": an optional apostrophe, digits and a final 's'.
bool isDecade(std::string_view text) {
    if (text.starts_with('\'')) text.remove_prefix(1);
    return text.size() >= 2 && text.ends_with('s') && isAsciiDigits(text.substr(0, text.size() - 1));
}

// "1990-2000", "1990-95": four digits on the left, digits on the right.
std::optional<std::string> yearRange(const Sides& sides) {
    auto year = [](std::string_view fourDigits) {
        return date::verbalize_year(static_cast<std::uint32_t>(*parseInt64Digits(fourDigits)));
    };
    // Four digits on the right are read as a year, any other count as a plain number, so the 95 of
    // "1990-95" is not expanded to 1995. The left side is dereferenced unchecked: the caller must
    // have made sure that it is four digits.
    const auto right = sides.right.size() == 4 ? std::optional(year(sides.right)) : cardinal::parse(sides.right);
    if (!right) return std::nullopt;
    return year(sides.left) + " to " + *right;
}

std::optional<std::string> hyphenated(std::string_view text) {
    const auto sides = splitAt(text, '-');
    if (!sides) return std::nullopt;
    if (startsWithCurrency(sides->left) && startsWithCurrency(sides->right))
        return joined(*sides, money::parse, " to ");
    // Bare numbers such as "5-10" do not read as times, which need a colon or AM/PM, so they fall
    // through to the rules below.
    if (auto times = joined(*sides, time::parse, " to ")) return times;
    // The unit may stand on the right side only, as in "5-10 km", so the left is read as a bare
    // number.
    if (auto right = measure::parse(sides->right)) {
        auto left = cardinal::parse(sides->left);
        if (!left) return std::nullopt;
        return *left + " to " + *right;
    }
    if (isDecade(sides->left) && isDecade(sides->right)) return joined(*sides, date::parse, " to ");
    if (sides->left.size() == 4 && isAsciiDigits(sides->left) && isAsciiDigits(sides->right)) return yearRange(*sides);
    return joined(*sides, cardinal::parse, " - ");
}

} // namespace

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.size() >= 4 && trimmed.starts_with("mid-")) {
        auto decade = date::parse(trimmed.substr(4));
        if (!decade) return std::nullopt;
        return "mid " + *decade;
    }
    // A '+' with text on both sides settles the matter, even when a side is no number; a failed
    // 'x' still goes on to the hyphen rules.
    if (const auto plus = splitAt(trimmed, '+')) return joined(*plus, cardinal::parse, " plus ");
    if (const auto times = splitAt(trimmed, 'x')) {
        if (auto product = joined(*times, cardinal::parse, " x ")) return product;
    }
    return hyphenated(trimmed);
}

} // namespace lextide::tn::en::range
