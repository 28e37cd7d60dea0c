/*
 * Reads a number with a unit by trying four shapes in a fixed order and returning the first
 * reading: a decimal before a hyphenated unit or an "x", a width-by-height area or volume, a
 * number that ends in a known unit, and a unit after a slash. The last two look units up in one
 * shared table, while the first speaks its unit as written. The slash shape calls the public parse
 * again for its left side, so "5 kg/m" is read as "5 kg" and then "per meter". Text that no shape
 * accepts gives nothing.
 */
#include "Lextide/src/tn/en/measure.hpp"

#include "Lextide/src/lib/checked.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/number_words.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

namespace lextide::tn::en::measure {
namespace {

struct UnitInfo {
    std::string_view singular; // for exactly one, and after "per"
    std::string_view plural;   // for every other value, decimals and scaled amounts
};

using Units = std::unordered_map<std::string_view, UnitInfo>;

// Written unit keys, compared byte for byte.
const Units& units() {
    // Built on the first call and kept for the rest of the program, so pointers and views into it
    // stay valid. The views in it point at string literals.
    static const Units table = [] {
        // Spellings that are spoken alike share one row; each becomes a key of its own in the map.
        struct Row {
            std::vector<std::string_view> keys;
            UnitInfo info;
        };
        const Row rows[] = {
            {{"mm"}, {"millimeter", "millimeters"}},
            {{"cm"}, {"centimeter", "centimeters"}},
            {{"m"}, {"meter", "meters"}},
            {{"km"}, {"kilometer", "kilometers"}},
            {{"in"}, {"inch", "inches"}},
            {{"ft"}, {"foot", "feet"}},
            {{"yd"}, {"yard", "yards"}},
            {{"mi"}, {"mile", "miles"}},
            {{"mg"}, {"milligram", "milligrams"}},
            {{"g"}, {"gram", "grams"}},
            {{"kg"}, {"kilogram", "kilograms"}},
            {{"lb", "lbs"}, {"pound", "pounds"}},
            {{"oz"}, {"ounce", "ounces"}},
            {{"t"}, {"ton", "tons"}},
            {{"ml"}, {"milliliter", "milliliters"}},
            {{"l", "L"}, {"liter", "liters"}},
            {{"gal"}, {"gallon", "gallons"}},
            {{"km/h", "kmh", "kph"}, {"kilometer per hour", "kilometers per hour"}},
            {{"mph"}, {"mile per hour", "miles per hour"}},
            {{"m/s"}, {"meter per second", "meters per second"}},
            {{"mbps"}, {"megabit per second", "megabits per second"}},
            {{"gbps"}, {"gigabit per second", "gigabits per second"}},
            {{"kbps"}, {"kilobit per second", "kilobits per second"}},
            {{"s", "sec"}, {"second", "seconds"}},
            {{"min"}, {"minute", "minutes"}},
            {{"h", "hr", "hrs"}, {"hour", "hours"}},
            {{"\u00B0C", "C"}, {"degree Celsius", "degrees Celsius"}},
            {{"\u00B0F", "F"}, {"degree Fahrenheit", "degrees Fahrenheit"}},
            {{"\u00B0K"}, {"kelvin", "kelvin"}},
            {{"KB"}, {"kilobyte", "kilobytes"}},
            {{"MB"}, {"megabyte", "megabytes"}},
            {{"GB"}, {"gigabyte", "gigabytes"}},
            {{"TB"}, {"terabyte", "terabytes"}},
            {{"sq ft"}, {"square foot", "square feet"}},
            {{"sq m"}, {"square meter", "square meters"}},
            {{"sq km"}, {"square kilometer", "square kilometers"}},
            {{"mm\u00B3"}, {"cubic millimeter", "cubic millimeters"}},
            {{"cm\u00B3"}, {"cubic centimeter", "cubic centimeters"}},
            {{"m\u00B3"}, {"cubic meter", "cubic meters"}},
            {{"km\u00B3"}, {"cubic kilometer", "cubic kilometers"}},
            {{"Hz"}, {"hertz", "hertz"}},
            {{"kHz"}, {"kilohertz", "kilohertz"}},
            {{"MHz"}, {"megahertz", "megahertz"}},
            {{"GHz"}, {"gigahertz", "gigahertz"}},
            {{"psi"}, {"p s i", "p s i"}},
            {{"atm"}, {"atmosphere", "atmospheres"}},
            {{"%"}, {"percent", "percent"}},
        };
        Units built;
        // emplace keeps the entry already there, so if a key were listed twice the first row would
        // win.
        for (const auto& row : rows)
            for (auto key : row.keys)
                built.emplace(key, row.info);
        return built;
    }();
    return table;
}

// Area and volume units of a width-by-height form, each spoken in the plural.
std::optional<std::string_view> dimensionUnit(std::string_view written) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 13> dimensions{{
        {"m2", "square meters"},
        {"m\u00B2", "square meters"},
        {"km2", "square kilometers"},
        {"km\u00B2", "square kilometers"},
        {"cm2", "square centimeters"},
        {"cm\u00B2", "square centimeters"},
        {"mm2", "square millimeters"},
        {"mm\u00B2", "square millimeters"},
        {"ft2", "square feet"},
        {"m3", "cubic meters"},
        {"m\u00B3", "cubic meters"},
        {"km3", "cubic kilometers"},
        {"km\u00B3", "cubic kilometers"},
    }};
    // The match is exact, and the returned view points at a string literal, so it outlives this
    // local table.
    for (const auto& [form, spoken] : dimensions)
        if (form == written) return spoken;
    return std::nullopt;
}

// Digits (commas removed when asked) read as 128 bits and spoken with "and".
std::optional<std::string> wholeWords(std::string_view digits) {
    // Nothing when the digits do not parse, and also when the number is too large for
    // number_to_words_and.
    auto value = parseUnsignedDigits(digits);
    return value ? number_to_words_and(*value) : std::nullopt;
}

// "2.5-inch", "1.5X": a decimal before a hyphenated unit or an "x".
std::optional<std::string> parse_decimal_unit(std::string_view text) {
    // The unit is not looked up and gets no plural: "2.5-inch" reads "two point five inch" and
    // "1.5X" reads "one point five x".
    std::string_view number;
    std::string unit;
    // A leading minus is also found here, but "-2.5 kg" leaves "2.5 kg" as the unit, which is not
    // all letters, so the text goes on to the later shapes.
    if (const auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
        number = text.substr(0, hyphen);
        unit = text.substr(hyphen + 1);
    } else if (!text.empty() && (text.back() == 'x' || text.back() == 'X')) {
        number = text.substr(0, text.size() - 1);
        unit = "x";
    } else {
        return std::nullopt;
    }
    if (!isAsciiLetters(unit)) return std::nullopt;
    const auto point = number.find('.');
    // A point is required; "5-inch" has no reading from this shape.
    if (point == std::string_view::npos) return std::nullopt;
    const auto fraction = number.substr(point + 1);
    // Everything after the first point must be digits, which refuses "1.2.3x".
    if (!isAsciiDigits(fraction)) return std::nullopt;
    auto integer = wholeWords(withoutCommas(number.substr(0, point)));
    if (!integer) return std::nullopt;
    return *integer + " point " + spell_digits(fraction) + " " + unit;
}

// "10x20 m2".
std::optional<std::string> parse_dimension(std::string_view text) {
    // The first space ends the pair, so the sizes must be written without spaces: "10 x 20 m2"
    // would look for the unit "x 20 m2" and find none.
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto spoken = dimensionUnit(text.substr(space + 1));
    if (!spoken) return std::nullopt;
    const auto pair = text.substr(0, space);
    const auto by = pair.find_first_of("xX");
    if (by == std::string_view::npos) return std::nullopt;
    auto width = wholeWords(pair.substr(0, by));
    auto height = wholeWords(pair.substr(by + 1));
    if (!width || !height) return std::nullopt;
    return *width + " by " + *height + " " + std::string(*spoken);
}

// "5 million km": a scale word between the number and the unit.
std::optional<std::string> parse_scaled(std::string_view number, const UnitInfo& unit) {
    // The last white space parts the amount from the scale word: "5 million" gives "5" and
    // "million".
    const auto space = lastWhiteSpace(number);
    if (!space) return std::nullopt;
    const auto scale = lower(number.substr(space->second));
    if (scale != "thousand" && scale != "million" && scale != "billion" && scale != "trillion") return std::nullopt;
    auto amount = wholeWords(withoutCommas(number.substr(0, space->first)));
    if (!amount) return std::nullopt;
    // The unit is plural even for an amount of one: "1 million km" is "one million kilometers".
    return *amount + " " + scale + " " + std::string(unit.plural);
}

// A plain number before the unit: "-2.5 kg", "1,500 m".
std::optional<std::string> plainNumber(std::string_view number, const UnitInfo& unit) {
    // The sign is taken off before the digit check and spoken in front as "minus", so the code
    // below handles magnitudes only.
    const bool negative = number.starts_with('-');
    if (negative) number = trim(number.substr(1));
    const auto digits = withoutCommas(number);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return isAsciiDigit(c) || c == '.'; }))
        return std::nullopt;
    const std::string sign = negative ? "minus " : "";
    const auto point = digits.find('.');
    if (point == std::string::npos) {
        // Whole numbers are read as 128 bits, while the integer part of a decimal further down
        // must fit in 64.
        const auto value = parseUnsignedDigits(digits);
        auto words = value ? number_to_words_and(*value) : std::nullopt;
        if (!words) return std::nullopt;
        // Words exist only if the value parsed, so reading it here is sound. The sign plays no
        // part in the choice: "-1 kg" is "minus one kilogram".
        return sign + *words + " " + std::string(*value == 1 ? unit.singular : unit.plural);
    }
    const std::string_view view = digits;
    const auto integer = view.substr(0, point);
    const auto fraction = view.substr(point + 1);
    // Exactly one point, and digits after it: "5. km" would read "five point" and nothing.
    if (fraction.empty() || fraction.find('.') != std::string_view::npos) return std::nullopt;
    // A missing integer part counts as zero: ".5 kg" reads "zero point five kilograms".
    const auto value = integer.empty() ? std::optional<std::int64_t>(0) : parseInt64Digits(integer);
    if (!value) return std::nullopt;
    // A 64-bit value stays far below the limit of number_to_words_and, so there is a reading and
    // it can be dereferenced below without a test.
    auto words = number_to_words_and(static_cast<UInt128>(*value));
    // Decimal digits are spelled one by one with trailing zeros kept, and the unit is plural even
    // for "1.0 kg": "one point zero kilograms".
    return sign + *words + " point " + spell_digits(fraction) + " " + std::string(unit.plural);
}

// Whether `key` ends the text as a unit: the whole text, or after a space (and for keys longer
// than one letter also right after a digit: "5km" but not "5m").
bool endsWithUnit(std::string_view text, std::string_view key) {
    if (!text.ends_with(key)) return false;
    // A bare unit passes here; unitSuffix then finds no number before it and skips it.
    if (text.size() == key.size()) return true;
    const char before = text[text.size() - key.size() - 1];
    // The stricter rule is for letters only, so "5%" still matches. In "25°C" the key "C" fails
    // because the byte before it belongs to the degree sign, and the longer key with the sign
    // matches instead.
    const bool oneLetter = key.size() == 1 && isAsciiLetter(key[0]);
    return before == ' ' || (!oneLetter && isAsciiDigit(before));
}

// Collects the units that could end the text and tries them from the longest key to the shortest,
// until one leaves a number that can be read.
std::optional<std::string> unitSuffix(std::string_view text) {
    std::vector<std::pair<std::string_view, const UnitInfo*>> candidates;
    for (const auto& [key, info] : units())
        if (endsWithUnit(text, key)) candidates.emplace_back(key, &info);
    // "5 sq ft" ends in both "ft" and "sq ft"; the longer key must go first to leave "5" rather
    // than "5 sq". Sorting also removes the map's unspecified order: two different keys of equal
    // length cannot both end the same text.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [key, unit] : candidates) {
        const auto number = trim(text.substr(0, text.size() - key.size()));
        if (number.empty()) continue;
        // "1990 s" is a decade, not seconds.
        if (key == "s" && number.size() == 4 && isAsciiDigits(number) && (number.back() == '0')) continue;
        // The scale word has to be tried first or second but not skipped: plainNumber refuses
        // letters, so "5 million" is read here. If both refuse, the next shorter key gets its
        // turn.
        if (auto scaled = parse_scaled(number, *unit)) return scaled;
        if (auto plain = plainNumber(number, *unit)) return plain;
    }
    return std::nullopt;
}

// "5 kg/m", "30/h": a unit after a slash, spoken after "per".
std::optional<std::string> parse_per(std::string_view text) {
    // The left side ends at the first slash and so holds none itself, which keeps the call back
    // into parse one level deep.
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto left = trim(text.substr(0, slash));
    const auto right = units().find(trim(text.substr(slash + 1)));
    // What follows the slash must be a table key as it stands, with no number: "h" is found, "2 h"
    // is not.
    if (right == units().end()) return std::nullopt;
    auto reading = parse(left);
    // A left side without a unit is read as a bare whole number: "30/h" gives "thirty per hour".
    if (!reading) reading = wholeWords(withoutCommas(left));
    if (!reading) return std::nullopt;
    return *reading + " per " + std::string(right->second.singular);
}

} // namespace

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    if (auto result = parse_decimal_unit(trimmed)) return result;
    if (auto result = parse_dimension(trimmed)) return result;
    // Runs before parse_per, so a table unit that has a slash of its own, as in "60 m/s", is
    // matched whole.
    if (auto result = unitSuffix(trimmed)) return result;
    return parse_per(trimmed);
}

} // namespace lextide::tn::en::measure
