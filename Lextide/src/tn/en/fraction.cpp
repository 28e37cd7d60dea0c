/*
 * Reads a slash fraction, alone or after a whole number, into words. The parse function first
 * tidies the spaces around the slash, so that a space still left marks the break between whole
 * number and fraction. Both shapes then go through parse_simple, which names the denominator as an
 * ordinal except for a few everyday words. Text that fits neither shape gives nothing.
 */
#include "Lextide/src/tn/en/fraction.hpp"

#include "Lextide/src/lib/checked.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/number_words.hpp"
#include "Lextide/src/tn/en/ordinal.hpp"

namespace lextide::tn::en::fraction {
namespace {

// "4th" to "4": an ordinal suffix after digits is dropped, whatever number it belongs to.
std::string_view withoutOrdinalSuffix(std::string_view denominator) {
    // Something must stand before the suffix, so a bare "th" comes back as it is.
    if (denominator.size() <= 2) return denominator;
    const auto suffix = denominator.substr(denominator.size() - 2);
    const auto digits = denominator.substr(0, denominator.size() - 2);
    for (std::string_view ordinal : {"st", "nd", "rd", "th"})
        if (equalsIgnoringAsciiCase(suffix, ordinal) && isAsciiDigits(digits)) return digits;
    return denominator;
}

// Only a numerator of exactly 1 takes the singular: 1/5 ends in "fifth", 2/5 in "fifths".
std::string denominatorWord(std::int64_t numerator, std::int64_t denominator) {
    const bool one = numerator == 1;
    switch (denominator) {
    case 2: return one ? "half" : "halves";
    case 3: return one ? "third" : "thirds";
    case 4: return one ? "quarter" : "quarters";
    default: return ordinal::number_to_ordinal_words(denominator) + (one ? "" : "s");
    }
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is not scanned again. An empty
    // `from` would match for ever.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

std::optional<std::string> parse_simple(std::string_view text, bool aHalf) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto numerator = parseSignedInt64(trim(text.substr(0, slash)));
    const auto denominator = parseSignedInt64(withoutOrdinalSuffix(trim(text.substr(slash + 1))));
    if (!numerator || !denominator) return std::nullopt;
    // An ordinal would make 5/1 "five firsts"; it reads "five over one" instead.
    if (*denominator == 1) return number_to_words(*numerator) + " over one";
    if (aHalf && *numerator == 1 && *denominator == 2) return "a half";
    return number_to_words(*numerator) + " " + denominatorWord(*numerator, *denominator);
}

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.find('/') == std::string_view::npos) return std::nullopt;
    // "1 / 2" becomes "1/ 2" and then "1/2".
    const auto joined = replaceAll(replaceAll(std::string(trimmed), " /", "/"), "/ ", "/");
    const auto space = joined.find(' ');
    if (space == std::string::npos) return parse_simple(joined, false);
    const std::string_view view = joined;
    const auto whole = parseSignedInt64(trim(view.substr(0, space)));
    const auto fraction = parse_simple(trim(view.substr(space + 1)), true);
    if (!whole || !fraction) return std::nullopt;
    return number_to_words(*whole) + " and " + *fraction;
}

} // namespace lextide::tn::en::fraction
