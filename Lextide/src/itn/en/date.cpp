/*
 * Turns a spoken date or year into written form by trying a fixed series of phrase shapes, with
 * quarters, eras and decades first and a bare year last, and returning the first that matches.
 * Matching runs on a lower-cased copy, while month names are taken from the typed words so that
 * their case survives. Quarters, month dates and bare years share parse_year_number; eras and
 * decades put their numbers together themselves. A shape that does not fit returns nothing and
 * leaves the text to the next one, and no state is kept between calls.
 */
#include "Lextide/src/itn/en/date.hpp"

#include "Lextide/src/itn/en/cardinal.hpp"
#include "Lextide/src/itn/en/ordinal.hpp"
#include "Lextide/src/lib/text.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

namespace lextide::itn::en::date {
namespace {

using Words = std::vector<std::string_view>;

// Words that are no number, or one beyond 64 bits, give nothing, which callers take as this
// reading not matching.
std::optional<std::int64_t> number(std::string_view words) { return cardinal::words_to_int64(words); }

// A century word of a spoken year: "nineteen" is 1900.
std::optional<std::int64_t> yearCentury(std::string_view word) {
    // "ten" and smaller words are no century here, and "twenty" needs its own case because the
    // ONES table stops at 19.
    auto value = cardinal::ones_value(word);
    if (value && *value >= 11 && *value <= 19) return *value * 100;
    if (word == "twenty") return 2000;
    return std::nullopt;
}

// A century word before a decade word: "ten" to "twenty one".
std::optional<std::int64_t> decadeCentury(std::string_view words) {
    // The result counts centuries and is not a year: decade() writes the decade digits right
    // behind it, so 21 and "30" become "2130s".
    if (words == "twenty one") return 21;
    auto value = cardinal::ones_value(words);
    if (value && *value >= 10) return value;
    if (words == "twenty") return 20;
    return std::nullopt;
}

bool isTeenCentury(std::string_view word) { // the set C: eleven to nineteen
    auto value = cardinal::ones_value(word);
    return value && *value >= 11 && *value <= 19;
}

bool isYearTail(std::string_view word) { // the set T: ten to nineteen and the tens words
    auto value = cardinal::ones_value(word);
    return (value && *value >= 10) || cardinal::tens_value(word).has_value();
}

// "after" with every leading "and " removed.
std::string_view withoutLeadingAnd(std::string_view after) {
    // The four characters are "and" with its space; the loop also removes a repeated "and".
    while (after.starts_with("and "))
        after.remove_prefix(4);
    return after;
}

std::optional<std::int64_t> thousandYear(std::int64_t thousand, std::string_view rest) {
    // An empty rest is the round year itself; otherwise 2000 and "twenty four" add up to 2024.
    if (rest.empty()) return thousand;
    auto value = number(rest);
    return value ? checkedAdd(thousand, *value) : std::nullopt;
}

// The digits of a spoken ordinal: "twenty first" to "21".
std::optional<std::string> dayOfMonth(std::string_view words) {
    auto written = ordinal::parse(words);
    if (!written) return std::nullopt;
    // Only digits are kept, so any ordinal ending in the written form is dropped.
    std::erase_if(*written, [](char c) { return !isAsciiDigit(c); });
    return written;
}

std::optional<std::string> quarter(std::string_view l) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> quarters{{{"first quarter of ", "Q1"},
                                                                                     {"second quarter of ", "Q2"},
                                                                                     {"third quarter of ", "Q3"},
                                                                                     {"fourth quarter of ", "Q4"}}};
    // 17 is the length of "first quarter of " and "third quarter of ", the shortest prefixes, so
    // shorter text cannot match.
    if (l.size() < 17) return std::nullopt;
    for (const auto& [prefix, label] : quarters) {
        if (!l.starts_with(prefix)) continue;
        auto year = parse_year_number(l.substr(prefix.size()));
        if (!year) return std::nullopt;
        return std::string(label) + " " + toDecimal(*year);
    }
    return std::nullopt;
}

// The year is not held to the 100 to 9999 range of parse_year_number, so "forty b c" gives "40BC".
std::optional<std::string> era(std::string_view l) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> eras{
        {{" b c", "BC"}, {" bc", "BC"}, {" a d", "AD"}, {" ad", "AD"}}};
    for (const auto& [suffix, label] : eras) {
        if (!l.ends_with(suffix)) continue;
        const auto numberPart = l.substr(0, l.size() - suffix.size());
        const auto words = splitWords(numberPart);
        std::optional<std::int64_t> year;
        if (words.size() >= 2) {
            const auto century = number(words[0]);
            const auto rest = number(joinWords(words, 1));
            // A first word from 1 to 99 counts as the century: "ten sixty six a d" gives 10 * 100
            // + 66 = 1066. In "five hundred b c" the rest is no number up to 99, so the year stays
            // empty and the whole phrase is read as 500.
            if (inRange(century, 1, 99) && rest && *rest <= 99)
                year = checkedMulAdd<std::int64_t>(*century, 100, *rest);
        }
        if (!year) year = number(numberPart);
        if (!year) return std::nullopt;
        return toDecimal(*year) + std::string(label);
    }
    return std::nullopt;
}

std::optional<std::string> decade(std::string_view l) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 8> decades{{{"twenties", "20"},
                                                                                    {"thirties", "30"},
                                                                                    {"forties", "40"},
                                                                                    {"fifties", "50"},
                                                                                    {"sixties", "60"},
                                                                                    {"seventies", "70"},
                                                                                    {"eighties", "80"},
                                                                                    {"nineties", "90"}}};
    for (const auto& [word, value] : decades) {
        if (!l.ends_with(word)) continue;
        // What precedes the decade word must be empty or exactly a century: "nineties" gives
        // "90s", "nineteen nineties" gives "19" + "90" + "s", and "in the nineties" is rejected.
        const auto prefix = trim(l.substr(0, l.size() - word.size()));
        if (prefix.empty()) return std::string(value) + "s";
        auto century = decadeCentury(prefix);
        if (!century) return std::nullopt;
        return toDecimal(*century) + std::string(value) + "s";
    }
    return std::nullopt;
}

// The first word of the typed text whose lower-cased form is the month.
std::string typedMonth(const Words& typedWords, std::string_view month) {
    for (auto word : typedWords)
        if (lower(word) == month) return std::string(word);
    return std::string(month);
}

// "the fifth of january (twenty twenty four)".
std::optional<std::string> dayFirst(std::string_view l, const Words& typedWords) {
    if (!l.starts_with("the ")) return std::nullopt;
    const auto rest = l.substr(4);
    // The first " of " parts the day from the month, and both sides must be readable.
    const auto of = rest.find(" of ");
    if (of == std::string_view::npos) return std::nullopt;
    const auto day = dayOfMonth(rest.substr(0, of));
    const auto tail = splitWords(rest.substr(of + 4));
    if (!day || tail.empty() || !find_month(tail[0])) return std::nullopt;
    auto written = *day + " " + typedMonth(typedWords, tail[0]);
    if (tail.size() == 1) return written;
    auto year = parse_year_number(joinWords(tail, 1));
    // Words after the month that form no year reject the whole phrase instead of being dropped.
    if (!year) return std::nullopt;
    return written + " " + toDecimal(*year);
}

// typedWords[0] is the typed form of words[0] only while both lists have the same length, which
// parse checks before the call.
std::optional<std::string> monthAndYear(const Words& words, const Words& typedWords) {
    if (words.size() < 2 || !find_month(words[0])) return std::nullopt;
    auto year = parse_year_number(joinWords(words, 1));
    if (!year) return std::nullopt;
    return std::string(typedWords[0]) + " " + toDecimal(*year);
}

// "january fifth (twenty twenty four)", "january five": an ordinal day of one to three words,
// shortest first, else one cardinal word from 1 to 31.
std::optional<std::string> monthAndDay(const Words& words, const Words& typedWords) {
    if (words.size() < 2 || !find_month(words[0])) return std::nullopt;
    const std::string month(typedWords[0]);
    // "end" is one past the last day word, so 2 to 4 tries one to three words. "january twenty
    // first" succeeds in the second round with "twenty first" as 21. A day followed by words that
    // are no year is not final: the loop goes on with a longer day.
    for (std::size_t end = 2; end <= std::min<std::size_t>(words.size(), 4); ++end) {
        auto day = dayOfMonth(joinWords(words, 1, end));
        if (!day) continue;
        if (end == words.size()) return month + " " + *day;
        if (auto year = parse_year_number(joinWords(words, end))) return month + " " + *day + " " + toDecimal(*year);
    }
    const auto day = number(words[1]);
    // inRange has to be false for an empty value, because the day is dereferenced right after this
    // test.
    if (!inRange(day, 1, 31)) return std::nullopt;
    if (words.size() == 2) return month + " " + toDecimal(*day);
    auto year = parse_year_number(joinWords(words, 2));
    if (!year) return std::nullopt;
    return month + " " + toDecimal(*day) + " " + toDecimal(*year);
}

// Decides whether text without a month or other marker has the shape of a year. Two words need a
// century and a tail of ten or more, so "nineteen eighty" passes and "twenty one" does not. From
// three words on only the first is checked, and parse_year_number judges the rest.
bool looksLikeBareYear(std::string_view l, const Words& words) {
    if (l.starts_with("two thousand") || l.starts_with("one thousand")) return true;
    if (words.size() == 2) {
        const auto second = cardinal::ones_value(words[1]);
        const bool twentyTeen = words[0] == "twenty" && second && *second >= 10 && *second <= 19;
        return twentyTeen || (isTeenCentury(words[0]) && isYearTail(words[1]));
    }
    return words.size() >= 3 && (isTeenCentury(words[0]) || words[0] == "twenty");
}

} // namespace

std::optional<std::string_view> find_month(std::string_view word) {
    constexpr std::array<std::string_view, 12> months{"january",   "february", "march",    "april",
                                                      "may",       "june",     "july",     "august",
                                                      "september", "october",  "november", "december"};
    auto found = std::find(months.begin(), months.end(), word);
    if (found == months.end()) return std::nullopt;
    // The returned view points into a string literal, so it stays valid after the local array is
    // gone.
    return *found;
}

// The text must be lower-case and start with its first word, since the prefixes are compared at
// position 0.
std::optional<std::int64_t> parse_year_number(std::string_view text) {
    const auto words = splitWords(text);
    if (words.empty()) return std::nullopt;
    // Both thousand prefixes are 12 characters long. "two thousand and one" leaves "and one", then
    // "one", which makes 2001; the "and" is removed only after "two thousand".
    if (text.starts_with("two thousand")) return thousandYear(2000, withoutLeadingAnd(trim(text.substr(12))));
    if (text.starts_with("one thousand")) return thousandYear(1000, trim(text.substr(12)));
    if (words.size() == 1) {
        auto year = number(text);
        return inRange(year, 100, 9999) ? year : std::nullopt;
    }
    if (auto century = yearCentury(words[0])) {
        const auto rest = joinWords(words, 1);
        std::string_view view = rest;
        // "nineteen oh five" skips past the first space, reads 5 and gives 1900 + 5. The joined
        // string stays in a variable because the view points into it.
        if (view.starts_with("oh ") || view.starts_with("o ")) {
            auto value = number(view.substr(view.find(' ') + 1));
            return value ? checkedAdd(*century, *value) : std::nullopt;
        }
        // Only a rest below 100 lies within the century, as in 1900 + 84; otherwise the whole text
        // is read as one number below.
        if (auto value = number(rest); value && *value < 100) return checkedAdd(*century, *value);
    }
    auto year = number(text);
    return inRange(year, 100, 9999) ? year : std::nullopt;
}

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    const auto lowered = lower(trimmed);
    // Both this view and the words point into the lowered string, which must therefore outlive
    // every rule call.
    const std::string_view l = lowered;
    const auto words = splitWords(l);
    const auto typedWords = splitWords(trimmed);
    if (auto result = quarter(l)) return result;
    if (auto result = era(l)) return result;
    if (auto result = decade(l)) return result;
    if (auto result = dayFirst(l, typedWords)) return result;
    // Lower-casing keeps the word count: white space lower-cases to itself.
    if (words.size() == typedWords.size()) {
        // Month and year must come before month and day: "may twenty twenty four" would otherwise
        // be taken as day 20 and "twenty four" as 2000 + 4.
        if (auto result = monthAndYear(words, typedWords)) return result;
        if (auto result = monthAndDay(words, typedWords)) return result;
    }
    // parse_year_number alone would also accept plain numbers such as "five hundred", so the shape
    // is tested first.
    if (!looksLikeBareYear(l, words)) return std::nullopt;
    auto year = parse_year_number(l);
    if (!year) return std::nullopt;
    return toDecimal(*year);
}

} // namespace lextide::itn::en::date
