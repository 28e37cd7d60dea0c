/*
 * Tries one written form after another on the trimmed text and returns the first reading that
 * fits: decade, date with a month name, numeric date, quarter, era, then a lone year. A reader
 * that does not recognise its form gives nullopt, which passes the text on to the next. The
 * readers share small parsers for months, days and year fields, and four-digit years are worded by
 * verbalize_year. The tables are constant and the views handed out from them point at string
 * literals, so nothing carries over from one call to the next.
 */
#include "Lextide/src/tn/en/date.hpp"

#include "Lextide/src/lib/checked.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/number_words.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

namespace lextide::tn::en::date {
namespace {

constexpr std::array<std::string_view, 12> monthNames{"january",   "february", "march",    "april",
                                                      "may",       "june",     "july",     "august",
                                                      "september", "october",  "november", "december"};

// An optional '+' and ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parseUnsigned(std::string_view text) {
    // Because the sign is dropped here, callers that must refuse "+5" test isAsciiDigits before
    // they call.
    if (text.starts_with('+')) text.remove_prefix(1);
    auto value = parseInt64Digits(text);
    return value ? narrow<std::uint32_t>(*value) : std::nullopt;
}

std::string_view withoutTrailingDots(std::string_view text) {
    while (text.ends_with('.'))
        text.remove_suffix(1);
    return text;
}

// The digit test is needed besides the length: "+123" also has four characters, and parseUnsigned
// would accept it.
std::optional<std::uint32_t> fourDigitValue(std::string_view text) {
    if (text.size() != 4 || !isAsciiDigits(text)) return std::nullopt;
    return parseUnsigned(text);
}

std::string said(std::uint32_t n) { return number_to_words(static_cast<std::int64_t>(n)); }

// "the ‹day› of ‹month›" or "‹month› ‹day›", then the year.
std::string monthFirst(std::string_view month, std::uint32_t day) {
    return std::string(month) + " " + ordinal_word(day);
}
std::string dayFirst(std::uint32_t day, std::string_view month) {
    return "the " + ordinal_word(day) + " of " + std::string(month);
}

// Takes two or four digits that end in 0, with an "s" and perhaps a leading apostrophe, and makes
// the last spoken word plural: "'90s" becomes "nineties", "1990s" becomes "nineteen nineties".
// "1995s" is refused because 1995 % 10 is 5.
std::optional<std::string> decade(std::string_view text) {
    std::string joined(text);
    // Erases only the space, so "1990 s" goes on as "1990s".
    if (joined.size() >= 2 && joined.ends_with(" s")) joined.erase(joined.size() - 2, 1);
    std::string_view view = joined;
    if (view.size() <= 1 || !view.ends_with('s')) return std::nullopt;
    view.remove_suffix(1);
    if (view.starts_with('\'')) view.remove_prefix(1);
    if (!isAsciiDigits(view)) return std::nullopt;
    const auto value = parseUnsigned(view);
    if (!value || *value % 10 != 0) return std::nullopt;
    if (view.size() == 2) {
        // "00s" ends here without a reading: its word is "zero", which has no entry among the
        // plurals.
        auto plural = pluralize_decade_word(said(*value));
        return plural ? std::optional<std::string>(*plural) : std::nullopt;
    }
    if (view.size() != 4 || *value < 1000) return std::nullopt;
    const auto year = verbalize_year(*value);
    auto words = splitWords(year);
    // The last word depends on the year: 1900 is said "nineteen hundred" and gives "nineteen
    // hundreds", 2000 gives "two thousands", 1910 gives "nineteen tens".
    auto plural = pluralize_decade_word(words.back());
    if (!plural) return std::nullopt;
    words.back() = *plural;
    return joinWords(words);
}

// Splits at the first Q, with the quarter number before it and the year after it. A text that
// begins with Q has no number in front and is refused.
std::optional<std::string> quarter(std::string_view text) {
    const auto q = text.find_first_of("Qq");
    if (q == std::string_view::npos || q == 0) return std::nullopt;
    const auto number = parseUnsigned(trim(text.substr(0, q)));
    const auto yearText = trim(text.substr(q + 1));
    if (!inRange<std::uint32_t>(number, 1, 4) || (yearText.size() != 2 && yearText.size() != 4) ||
        !isAsciiDigits(yearText))
        return std::nullopt;
    // The dereference relies on the test above, which let through only two or four digits. A
    // two-digit year is read as a plain number, so "3Q 21" ends in "twenty one".
    return "the " + ordinal_word(*number) + " quarter of " + verbalize_year(*parseUnsigned(yearText));
}

// The label is what follows the last space, with dots dropped and letters raised, so "44 B.C." and
// "44 bc" both give "forty four BC". A label in front of the number does not match.
std::optional<std::string> era(std::string_view text) {
    const auto space = text.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string label;
    for (char c : trim(text.substr(space + 1)))
        if (c != '.') label += toAsciiUpper(c);
    if (label != "AD" && label != "BC") return std::nullopt;
    const auto number = trim(text.substr(0, space));
    const auto value = isAsciiDigits(number) ? parseUnsigned(number) : std::nullopt;
    if (!value) return std::nullopt;
    return verbalize_year(*value) + " " + label;
}

// A lone number is weak evidence of a year, so the range is narrow and full hundreds are left out:
// "1987" is read, while "1900", "2000" and "2150" give nullopt.
std::optional<std::string> bareYear(std::string_view text) {
    const auto value = fourDigitValue(text);
    if (!inRange<std::uint32_t>(value, 1000, 2099) || *value % 100 == 0) return std::nullopt;
    return verbalize_year(*value);
}

} // namespace

// Splits the year into hundreds and the last two digits: 1985 is 19 and 85, "nineteen eighty
// five". A rest of 1 to 9 takes "oh", as in 1905, "nineteen oh five". Full hundreds and thousands,
// and 2001 to 2009, have wordings of their own.
std::string verbalize_year(std::uint32_t year) {
    if (year == 0) return "zero";
    if (year <= 99) return said(year);
    const auto rest = year % 100;
    const auto centuryAndRest = [&](std::uint32_t century) {
        // Reached by three-digit years alone, such as 900; longer years come here only with a rest
        // other than 0.
        if (rest == 0) return said(century) + " hundred";
        return said(century) + (rest <= 9 ? " oh " : " ") + said(rest);
    };
    if (year <= 999) return centuryAndRest(year / 100);
    if (rest != 0) {
        // Has to come before the general split, which would turn 2005 into "twenty oh five". From
        // 2010 on the split applies: "twenty ten".
        if (year >= 2000 && year <= 2099 && rest <= 9) return "two thousand " + said(rest);
        return centuryAndRest(year / 100);
    }
    // At this point the last two digits are 00. 1900 % 1000 is 900, which gives "nineteen
    // hundred"; 2000 % 1000 is 0, which gives "two thousand".
    if (year % 1000 != 0) return said(year / 100) + " hundred";
    return said(year / 1000) + " thousand";
}

std::optional<std::string_view> parse_month(std::string_view text) {
    static const std::unordered_map<std::string_view, std::string_view> forms{
        {"jan", "january"},       {"january", "january"}, {"feb", "february"},
        {"february", "february"}, {"mar", "march"},       {"march", "march"},
        {"apr", "april"},         {"april", "april"},     {"may", "may"},
        {"jun", "june"},          {"june", "june"},       {"jul", "july"},
        {"july", "july"},         {"aug", "august"},      {"august", "august"},
        {"sep", "september"},     {"sept", "september"},  {"september", "september"},
        {"oct", "october"},       {"october", "october"}, {"nov", "november"},
        {"november", "november"}, {"dec", "december"},    {"december", "december"}};
    // The key is a temporary string, yet the returned view outlives it, because it points at a
    // literal in the table and not into the key.
    const auto key = lower(withoutTrailingDots(trim(text)));
    auto found = forms.find(key);
    if (found == forms.end()) return std::nullopt;
    return found->second;
}

// The ending may be missing, and it is not compared with the number. The upper limit is 31
// whatever the month.
std::optional<std::uint32_t> parse_day(std::string_view text) {
    auto day = trim(text);
    for (std::string_view suffix : {"st", "nd", "rd", "th"})
        day = stripSuffixes(day, suffix);
    const auto value = isAsciiDigits(day) ? parseUnsigned(day) : std::nullopt;
    return inRange<std::uint32_t>(value, 1, 31) ? value : std::nullopt;
}

std::string ordinal_word(std::uint32_t value) {
    constexpr std::array<std::string_view, 31> words{
        "first",        "second",       "third",          "fourth",        "fifth",        "sixth",
        "seventh",      "eighth",       "ninth",          "tenth",         "eleventh",     "twelfth",
        "thirteenth",   "fourteenth",   "fifteenth",      "sixteenth",     "seventeenth",  "eighteenth",
        "nineteenth",   "twentieth",    "twenty first",   "twenty second", "twenty third", "twenty fourth",
        "twenty fifth", "twenty sixth", "twenty seventh", "twenty eighth", "twenty ninth", "thirtieth",
        "thirty first"};
    // Value 1 sits at index 0, so the range test also guards the array access. The dates and
    // quarters of this file stay within 1 to 31.
    if (value >= 1 && value <= 31) return std::string(words[value - 1]);
    return said(value) + "th";
}

std::optional<std::string_view> month_num_name(std::uint32_t month) {
    // Callers that dereference the result check the range 1 to 12 beforehand.
    if (month < 1 || month > 12) return std::nullopt;
    return monthNames[month - 1];
}

std::optional<std::string_view> pluralize_decade_word(std::string_view word) {
    static const std::unordered_map<std::string_view, std::string_view> plurals{
        {"ten", "tens"},        {"twenty", "twenties"},  {"thirty", "thirties"},   {"forty", "forties"},
        {"fifty", "fifties"},   {"sixty", "sixties"},    {"seventy", "seventies"}, {"eighty", "eighties"},
        {"ninety", "nineties"}, {"hundred", "hundreds"}, {"thousand", "thousands"}};
    auto found = plurals.find(word);
    if (found == plurals.end()) return std::nullopt;
    return found->second;
}

std::string with_year(std::string date, const std::optional<std::string>& year, bool comma) {
    if (!year) return date;
    return date + (comma ? ", " : " ") + *year;
}

std::optional<std::string> parse_year_field(std::string_view text) {
    if (!isAsciiDigits(text)) return std::nullopt;
    if (text.size() == 2) {
        // A leading zero would be lost if the field were read as a number, so "05" is spelled
        // digit by digit, while "20" is read "twenty".
        if (text[0] == '0') return spell_digits(text);
        return said(*parseUnsigned(text));
    }
    if (text.size() == 4) return verbalize_year(*parseUnsigned(text));
    return std::nullopt;
}

// Commas and hyphens count as spaces, so "5-Jan-2020" splits into three tokens and becomes "the
// fifth of january twenty twenty". Two tokens are a day and a month in either order; a third must
// be a year of four digits, and a two-digit year is refused.
std::optional<std::string> parse_word_date(std::string_view text) {
    std::string spaced(text);
    std::replace_if(
        spaced.begin(), spaced.end(), [](char c) { return c == ',' || c == '-'; }, ' ');
    const auto tokens = splitWords(spaced);
    if (tokens.size() != 2 && tokens.size() != 3) return std::nullopt;
    std::optional<std::string> year;
    if (tokens.size() == 3) {
        const auto value = fourDigitValue(withoutTrailingDots(trim(tokens[2])));
        if (!value) return std::nullopt;
        year = verbalize_year(*value);
    }
    // Looks at the original text, since the commas are already gone from the copy. "January 5,
    // 2020" keeps its comma before the year in the words.
    const bool comma = text.find(',') != std::string_view::npos;
    if (const auto month = parse_month(tokens[0])) {
        const auto day = parse_day(tokens[1]);
        // Once the first token is a month, the other order is not tried. "May 2020" ends here, as
        // 2020 is no day.
        if (!day) return std::nullopt;
        return with_year(monthFirst(*month, *day), year, comma);
    }
    const auto day = parse_day(tokens[0]);
    const auto month = parse_month(tokens[1]);
    if (!day || !month) return std::nullopt;
    return with_year(dayFirst(*day, *month), year, comma);
}

// Needs one separator that occurs exactly twice, which cuts the text into three fields. The first
// field then decides the order: a month name, a four-digit year, or a plain number.
std::optional<std::string> parse_numeric_date(std::string_view text) {
    char separator = 0;
    for (char candidate : {'/', '-', '.'}) {
        if (std::count(text.begin(), text.end(), candidate) == 2) {
            separator = candidate;
            break;
        }
    }
    if (separator == 0) return std::nullopt;
    const auto first = text.find(separator);
    const auto second = text.find(separator, first + 1);
    const auto a = trim(text.substr(0, first));
    const auto b = trim(text.substr(first + 1, second - first - 1));
    const auto c = trim(text.substr(second + 1));

    // Has to precede the length test below: "June" and "Sept" are four characters long too and
    // would be taken for a year.
    if (const auto month = parse_month(a)) {
        const auto day = parse_day(b);
        const auto year = parse_year_field(c);
        if (!day || !year) return std::nullopt;
        return monthFirst(*month, *day) + " " + *year;
    }
    // Year first means year, month, day: "2020-01-05" becomes "january fifth twenty twenty".
    if (a.size() == 4) {
        const auto year = fourDigitValue(a);
        const auto month = parseUnsigned(b);
        const auto day = parse_day(c);
        if (!year || !inRange<std::uint32_t>(month, 1, 12) || !day) return std::nullopt;
        return monthFirst(*month_num_name(*month), *day) + " " + verbalize_year(*year);
    }
    const auto year = parse_year_field(c);
    const auto x = parseUnsigned(a);
    const auto y = parseUnsigned(b);
    if (!year || !x || !y) return std::nullopt;
    // A first number above 12 cannot be a month, so the order is day, month: "25/12/2020" gives
    // "the twenty fifth of december twenty twenty", and "25/13/2020" gives nullopt.
    if (*x >= 13 && *y >= 1) {
        if (*x > 31 || *y > 12) return std::nullopt;
        return dayFirst(*x, *month_num_name(*y)) + " " + *year;
    }
    // When both numbers could be months, the month comes first: "05/06/2020" is "may sixth twenty
    // twenty".
    if (*x >= 1 && *x <= 12 && *y >= 1 && *y <= 31) return monthFirst(*month_num_name(*x), *y) + " " + *year;
    return std::nullopt;
}

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    if (auto result = decade(trimmed)) return result;
    if (trimmed.starts_with("the ")) {
        auto result = parse_word_date(trimmed.substr(4));
        // Only the day-first wording begins with "the ", so "the 5th January" is accepted here and
        // "the January 5" is not.
        if (result && result->starts_with("the ")) return result;
    }
    if (auto result = parse_word_date(trimmed)) return result;
    if (auto result = parse_numeric_date(trimmed)) return result;
    if (auto result = quarter(trimmed)) return result;
    if (auto result = era(trimmed)) return result;
    return bareYear(trimmed);
}

} // namespace lextide::tn::en::date
