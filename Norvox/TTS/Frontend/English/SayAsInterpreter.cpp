/*
 * Turns text into the words to speak for it, by the kind of content the caller names. `interpret`
 * picks one reader per kind; the readers filter characters, parse what is left with `integerParse`
 * and build words from small tables and one shared spell-out formatter. The cardinal, ordinal,
 * year, date, time and fraction readings hand the content back when they cannot parse it, while
 * the digits and telephone readings give an empty string when they find no digit. Neither case
 * raises an error, so a caller has to look at the result to tell.
 */
#include "Norvox/TTS/Frontend/English/SayAsInterpreter.hpp"

#include "platform/core/Regex.hpp"
#include "platform/core/SpellOut.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

namespace norvox::SayAsInterpreter {
namespace {

namespace unicode = platform::unicode;

// Indexed by the number itself; the empty slot 0 is a filler that ordinalWord does not read.
constexpr std::array<std::string_view, 20> ordinalWords{
    "",           "first",     "second",    "third",       "fourth",     "fifth",     "sixth",
    "seventh",    "eighth",    "ninth",     "tenth",       "eleventh",   "twelfth",   "thirteenth",
    "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};
constexpr std::array<std::string_view, 13> monthNames{"",        "January",  "February", "March",  "April",
                                                      "May",     "June",     "July",     "August", "September",
                                                      "October", "November", "December"};
constexpr std::array<std::string_view, 10> digitWords{"zero", "one", "two",   "three", "four",
                                                      "five", "six", "seven", "eight", "nine"};

// Made on first use and shared; the fixed locale keeps the words independent of the user's
// settings.
const platform::SpellOut& spellOutFormatter() {
    static const platform::SpellOut formatter("en_US_POSIX");
    return formatter;
}
// Compiled on first use, case-sensitive.
struct Patterns {
    platform::Regex digits{"\\d+"};
    platform::Regex minutes{"(\\d+)'"};
    platform::Regex seconds{"(\\d+)\""};
};
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// Spaces (Zs) and tabs off both ends; line breaks stay.
std::string_view trim(std::string_view text) { return unicode::trimming(text, unicode::isSpaceOrTab); }

// An optional sign and one or more ASCII digits, nothing else, within the 64-bit range.
std::optional<std::int64_t> integerParse(std::string_view text) {
    const bool signed_ = !text.empty() && (text.front() == '+' || text.front() == '-');
    const auto digits = text.substr(signed_ ? 1 : 0);
    // Checked before from_chars, which would itself take a second sign and read "+-5" as -5.
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars accepts a minus but no plus, so parsing starts at a "-" but after a "+".
    const char* first = text.front() == '-' ? text.data() : digits.data();
    const char* last = text.data() + text.size();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// Whether a user-perceived character is a number: its first code point has a Numeric_Type.
bool isNumberCharacter(std::string_view character) {
    std::size_t offset = 0;
    return !character.empty() && unicode::hasNumericType(unicode::nextCodePoint(character, offset));
}

template <class Keep> std::string keepCharacters(std::string_view text, Keep keep) {
    std::string kept;
    for (const auto range : unicode::graphemeRanges(text)) {
        if (keep(range.of(text))) kept += range.of(text);
    }
    return kept;
}

std::string cardinalWords(std::int64_t value) {
    return spellOutFormatter().words(value).value_or(std::to_string(value));
}

// Changes the last word of a spelled-out cardinal: a matching irregular ending is replaced,
// anything else gets "th", so 100 gives "one hundredth".
std::string addOrdinalSuffix(std::string words, std::int64_t number) {
    struct Ending {
        std::string_view cardinal, ordinal;
    };
    const auto replaceEnding = [&](const Ending& ending) {
        if (!words.ends_with(ending.cardinal)) return false;
        words.replace(words.size() - ending.cardinal.size(), ending.cardinal.size(), ending.ordinal);
        return true;
    };
    // The teens come first, as their last digit would mislead: 112 ends in "twelve", not "two",
    // and would get "twelveth".
    if (const auto lastTwo = number % 100; lastTwo >= 11 && lastTwo <= 13) {
        for (const auto& ending :
             {Ending{"eleven", "eleventh"}, Ending{"twelve", "twelfth"}, Ending{"thirteen", "thirteenth"}}) {
            if (replaceEnding(ending)) return words;
        }
    }
    // The remainder keeps the sign of the number, so a negative number always appends "th".
    static constexpr std::array<Ending, 10> byLastDigit{{{"y", "ieth"},
                                                         {"one", "first"},
                                                         {"two", "second"},
                                                         {"three", "third"},
                                                         {"", ""},
                                                         {"five", "fifth"},
                                                         {"", ""},
                                                         {"", ""},
                                                         {"eight", "eighth"},
                                                         {"nine", "ninth"}}};
    if (const auto lastDigit = number % 10; lastDigit >= 0) {
        // Entry 0 covers the tens, "twenty" to "twentieth"; the empty entries (4, 6, 7) fall
        // through to "th". 23 turns "twenty-three" into "twenty-third".
        const auto& ending = byLastDigit[static_cast<std::size_t>(lastDigit)];
        if (!ending.cardinal.empty() && replaceEnding(ending)) return words;
    }
    return words + "th";
}

std::string ordinalWord(std::int64_t number) {
    if (number >= 1 && number <= 19) return std::string(ordinalWords[static_cast<std::size_t>(number)]);
    if (auto words = spellOutFormatter().words(number)) return addOrdinalSuffix(std::move(*words), number);
    return std::to_string(number) + "th";
}

// Reads four digits as two pairs, with exceptions tested in a fixed order: 1900 is "nineteen
// hundred", 1905 "nineteen oh five", 2024 "twenty twenty-four". 2000 and 2001 to 2009 are taken
// before the rules for a rest of 0 and below 10, which would give "twenty hundred" and, for 2005,
// "twenty oh five".
std::string interpretYear(std::int64_t year) {
    if (year < 1000 || year > 9999) return cardinalWords(year);
    if (year == 2000) return "two thousand";
    const auto century = year / 100;
    const auto rest = year % 100;
    if (rest == 0) return cardinalWords(century) + " hundred";
    if (year > 2000 && year < 2010) return "two thousand " + cardinalWords(rest);
    if (rest < 10) return cardinalWords(century) + " oh " + cardinalWords(rest);
    return cardinalWords(century) + " " + cardinalWords(rest);
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += ' ';
        text += words[i];
    }
    return text;
}

std::string interpretCharacters(std::string_view content) {
    std::vector<std::string> characters;
    for (const auto range : unicode::graphemeRanges(content))
        characters.emplace_back(range.of(content));
    return joined(characters);
}

// Dropping other characters removes grouping commas: "1,234" becomes 1234. A hyphen stays because
// it may be a minus sign, so "10-20" fails to parse and comes back as written.
std::string interpretCardinal(std::string_view content) {
    const auto kept = keepCharacters(content, [](std::string_view c) { return isNumberCharacter(c) || c == "-"; });
    if (const auto value = integerParse(kept)) {
        if (auto words = spellOutFormatter().words(*value)) return *words;
    }
    return std::string(content);
}

std::string interpretOrdinal(std::string_view content) {
    // Letters and signs are dropped, so "21st" is read as 21. A number character that is not an
    // ASCII digit passes the filter but fails the parse, and the content comes back.
    if (const auto value = integerParse(keepCharacters(content, isNumberCharacter))) return ordinalWord(*value);
    return std::string(content);
}

std::string interpretDigits(std::string_view content) {
    std::vector<std::string> words;
    for (const auto range : unicode::graphemeRanges(content)) {
        // Each character is parsed alone; a sign by itself or a letter gives no value and is
        // skipped, so "4-2" reads "four two".
        const auto value = integerParse(range.of(content));
        if (value && *value >= 0 && *value <= 9) words.emplace_back(digitWords[static_cast<std::size_t>(*value)]);
    }
    return joined(words);
}

std::string interpretTelephone(std::string_view content) {
    return interpretDigits(keepCharacters(content, isNumberCharacter));
}

// Separators do not matter: "2024-03-15" gives 2024, 3 and 15. A digit run beyond 64 bits is left
// out, which moves later components one place forward.
std::vector<std::int64_t> extractDateComponents(std::string_view content) {
    std::vector<std::int64_t> components;
    for (const auto& match : patterns().digits.allMatches(content)) {
        if (const auto value = integerParse(match.range().of(content))) components.push_back(*value);
    }
    return components;
}

// How a date format reads its components: the word kind and the component index of each word.
enum class DateWord { month, ordinal, year };
// Each word names the position of its component in the date as written, and the list order is the
// spoken order.
struct DateLayout {
    std::string_view format;
    std::vector<std::pair<DateWord, std::size_t>> words;
};

const std::vector<DateLayout>& dateLayouts() {
    using enum DateWord;
    static const std::vector<DateLayout> layouts{
        {"mdy", {{month, 0}, {ordinal, 1}, {year, 2}}}, // also every format not listed
        {"dmy", {{ordinal, 0}, {month, 1}, {year, 2}}},
        {"ymd", {{year, 0}, {month, 1}, {ordinal, 2}}},
        {"md", {{month, 0}, {ordinal, 1}}},
        {"dm", {{ordinal, 0}, {month, 1}}},
        {"y", {{year, 0}}},
        {"m", {{month, 0}}},
        {"d", {{ordinal, 0}}},
    };
    return layouts;
}

// Empty when there are fewer components than the format reads or a month lies outside 1 to 12.
std::string formatDate(const std::vector<std::int64_t>& components, std::string_view format) {
    const auto& layouts = dateLayouts();
    const auto found = std::ranges::find(layouts, format, &DateLayout::format);
    // An unknown format takes the first entry, so "mdy" has to stay at the front.
    const auto& layout = found == layouts.end() ? layouts.front() : *found;
    std::vector<std::string> words;
    for (const auto& [kind, index] : layout.words) {
        // Extra components are ignored, but a missing one voids the whole date: "3/15" has no
        // third component for "mdy".
        if (index >= components.size()) return {};
        const auto value = components[index];
        switch (kind) {
        case DateWord::month:
            if (value < 1 || value > 12) return {};
            words.emplace_back(monthNames[static_cast<std::size_t>(value)]);
            break;
        case DateWord::ordinal: words.push_back(ordinalWord(value)); break;
        case DateWord::year: words.push_back(interpretYear(value)); break;
        }
    }
    return joined(words);
}

std::string interpretDate(std::string_view content, std::optional<std::string_view> format) {
    const auto components = extractDateComponents(content);
    if (components.empty()) return std::string(content);
    // Case does not matter in the format; without one, "mdy" is used and "3/15/2024" gives "March
    // fifteenth twenty twenty-four".
    const auto formatted = formatDate(components, format ? unicode::lowercased(*format) : std::string("mdy"));
    return formatted.empty() ? std::string(content) : formatted;
}

// Group 1 of the pattern's first match as an integer; 0 without a match or a parse.
std::int64_t firstGroupValue(const platform::Regex& pattern, std::string_view content) {
    const auto match = pattern.firstMatch(content);
    const auto group = match ? match->group(1) : std::nullopt;
    return group ? integerParse(group->of(content)).value_or(0) : 0;
}

std::string interpretDuration(std::string_view content) {
    const auto minutes = firstGroupValue(patterns().minutes, content);
    const auto seconds = firstGroupValue(patterns().seconds, content);
    std::vector<std::string> parts;
    // A part that is 0 or absent goes unspoken: 5'30" gives "five minutes thirty seconds". With
    // neither part the content comes back.
    if (minutes >= 1) parts.push_back(cardinalWords(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds >= 1) parts.push_back(cardinalWords(seconds) + (seconds == 1 ? " second" : " seconds"));
    return parts.empty() ? std::string(content) : joined(parts);
}

// The non-empty pieces of `text` between `separator`s.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> found;
    for (std::size_t start = 0; start <= text.size();) {
        // Without another separator find gives npos; the minimum turns that into the end of the
        // text, and end + 1 then ends the loop.
        const auto end = std::min(text.find(separator, start), text.size());
        if (end > start) found.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

std::string interpretClockTime(std::string_view content) {
    std::vector<std::int64_t> numbers;
    for (const auto piece : pieces(content, ':')) {
        // Pieces that are not integers are passed over, and numbers after the second are not read.
        if (const auto value = integerParse(trim(piece))) numbers.push_back(*value);
    }
    if (numbers.size() < 2) return std::string(content);
    const auto hours = cardinalWords(numbers[0]);
    const auto minutes = numbers[1];
    // 7:00 gives "seven o'clock", 9:05 "nine oh five", 10:30 "ten thirty".
    if (minutes == 0) return hours + " o'clock";
    if (minutes >= 1 && minutes <= 9) return hours + " oh " + cardinalWords(minutes);
    return hours + " " + cardinalWords(minutes);
}

std::string interpretTime(std::string_view content) {
    // Quote marks are looked for first, so content with both a mark and a colon is read as a
    // duration.
    if (content.find_first_of("'\"") != std::string_view::npos) return interpretDuration(content);
    if (content.find(':') != std::string_view::npos) return interpretClockTime(content);
    return std::string(content);
}

// Halves and quarters have their own words; other denominators use the ordinal, plural unless the
// numerator is 1: 1/3 is "one third", 2/3 "two thirds".
std::string spellFraction(std::int64_t numerator, std::int64_t denominator) {
    if (denominator == 2) return numerator == 1 ? "one half" : cardinalWords(numerator) + " halves";
    if (denominator == 4) return numerator == 1 ? "one quarter" : cardinalWords(numerator) + " quarters";
    if (numerator == 1) return "one " + ordinalWord(denominator);
    return cardinalWords(numerator) + " " + ordinalWord(denominator) + "s";
}

std::optional<std::string> parseFractionPart(std::string_view text) {
    const auto parts = pieces(text, '/');
    if (parts.size() != 2) return std::nullopt;
    const auto numerator = integerParse(trim(parts[0]));
    const auto denominator = integerParse(trim(parts[1]));
    if (!numerator || !denominator || *denominator < 1) return std::nullopt;
    return spellFraction(*numerator, *denominator);
}

std::string interpretFraction(std::string_view content) {
    std::string spaced(content);
    std::ranges::replace(spaced, '+', ' ');
    // A whole number before the fraction, parted by a blank or a plus: "1 3/4" and "1+3/4" give
    // "one and three quarters".
    if (const auto parts = pieces(spaced, ' '); parts.size() == 2) {
        const auto whole = integerParse(parts[0]);
        const auto fraction = parseFractionPart(parts[1]);
        if (whole && fraction) return cardinalWords(*whole) + " and " + *fraction;
    }
    // Uses the content as given; "1 / 2" has three blank-separated pieces above, and here the
    // trimming in parseFractionPart yields "one half".
    return parseFractionPart(content).value_or(std::string(content));
}

} // namespace

std::string interpret(std::string_view content, std::string_view interpretAs, std::optional<std::string_view> format) {
    const auto loweredKind = unicode::lowercased(interpretAs);
    // A view into `loweredKind`, which therefore has to stay alive as a local.
    const auto kind = trim(loweredKind);
    const auto trimmed = trim(content);
    if (kind == "characters" || kind == "spell-out") return interpretCharacters(trimmed);
    if (kind == "cardinal" || kind == "number") return interpretCardinal(trimmed);
    if (kind == "ordinal") return interpretOrdinal(trimmed);
    if (kind == "year") {
        // Signs and letters are dropped before the parse, so "1990 AD" is read as 1990.
        const auto value = integerParse(keepCharacters(trimmed, isNumberCharacter));
        return value ? interpretYear(*value) : std::string(content);
    }
    if (kind == "digits") return interpretDigits(trimmed);
    if (kind == "date") return interpretDate(trimmed, format);
    if (kind == "time") return interpretTime(trimmed);
    if (kind == "telephone") return interpretTelephone(trimmed);
    if (kind == "fraction") return interpretFraction(trimmed);
    // An unknown kind returns the content untrimmed.
    return std::string(content);
}

} // namespace norvox::SayAsInterpreter
