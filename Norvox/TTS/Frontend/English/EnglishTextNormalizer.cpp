/*
 * Rewrites text in passes, each a pattern run over the whole text with a function that gives the
 * words for a match or declines it. The output of one pass is the input of the next, and a
 * declined match stays in the text, where a later pattern may still take it. The passes share the
 * compiled patterns and get their words through `reading`, which turns the say-as interpreter's
 * habit of handing back what it cannot read into a plain refusal.
 */
#include "Norvox/TTS/Frontend/English/EnglishTextNormalizer.hpp"

#include "Norvox/TTS/Frontend/English/SayAsInterpreter.hpp"
#include "platform/core/Regex.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace norvox::EnglishTextNormalizer {
namespace {

namespace unicode = platform::unicode;
using platform::Regex;

// Numbers glued to a letter, a digit or one of ".,:" on their left are never rewritten alone.
const std::string notGluedLeft = "(?<![A-Za-z0-9.,:])";
// Keeps the first part of "1.5", "3,000" or "10:30" away from the later rules.
const std::string notGluedRight = "(?![A-Za-z0-9])(?![.,:][0-9])";

// The transforms read their captures by number, so a group added or moved here has to be followed
// there.
struct Patterns {
    // Letters must be all lower or all upper case, and a letter before the bracket rules the match
    // out, so "f(x)" is left alone.
    Regex romanParenthesized{R"((?<!\p{L})\(([ivx]{1,7}|[IVX]{1,7})\)(?![\p{L}0-9]))"};
    // Group 1 is the lead-in, group 2 the numeral, group 3 the closing mark. A dot counts only
    // with white space after it, so "iv." at the very end of the text does not match.
    Regex romanEnumerator{R"((^[ \t]*|[;:,.]\s)([ivx]{1,7}|[IVX]{1,7})(\)(?![\p{L}0-9])|\.(?=\s)))",
                          {.multiline = true}};
    // Each part may be empty, so an empty string matches too, with the value 0; "IIII" does not
    // match.
    Regex romanForm{"^(X{0,3})(IX|IV|V?I{0,3})$"};
    Regex meridiemTime{notGluedLeft + R"((1[0-2]|[1-9]):([0-5][0-9])\s*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))"};
    Regex decade{notGluedLeft + "'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9])"};
    Regex decimal{notGluedLeft + R"(([0-9]+)\.([0-9]+))" + notGluedRight};
    Regex ordinal{notGluedLeft + "([0-9]+)(st|nd|rd|th)(?![A-Za-z])"};
    // Takes two digits or more, so a lone "0" is left to `cardinal`.
    Regex leadingZero{notGluedLeft + "(0[0-9]+)" + notGluedRight};
    Regex year{notGluedLeft + "([0-9]{4})" + notGluedRight};
    Regex cardinal{notGluedLeft + "([0-9]+)" + notGluedRight};
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// The value of the units part of a Roman numeral, "" to "IX".
constexpr std::array<std::pair<std::string_view, int>, 10> romanUnits{
    {{"", 0}, {"I", 1}, {"II", 2}, {"III", 3}, {"IV", 4}, {"V", 5}, {"VI", 6}, {"VII", 7}, {"VIII", 8}, {"IX", 9}}};

using Captures = std::vector<std::string>; // group 0 first; a group that took no part is empty
using Transform = std::function<std::optional<std::string>(const Captures&)>;

// Replaces every match of `pattern` found in `text` by what `transform` gives for it (a match
// it gives nothing for stays), from the last match to the first so earlier ranges stay valid.
std::string apply(const Regex& pattern, std::string_view text, const Transform& transform) {
    std::string result(text);
    const auto matches = pattern.allMatches(text);
    for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
        Captures captures;
        for (std::size_t group = 0; group <= match->groupCount(); ++group) {
            const auto range = match->group(group);
            captures.emplace_back(range ? range->of(text) : std::string_view{});
        }
        if (const auto replacement = transform(captures)) {
            const auto range = match->range();
            result.replace(range.begin, range.end - range.begin, *replacement);
        }
    }
    return result;
}

bool containsDigit(std::string_view text) {
    return std::ranges::any_of(unicode::codePoints(text), unicode::hasNumericType);
}

// The say-as reading with hyphens as blanks; none when it still holds a numeric character.
std::optional<std::string> reading(std::string_view content, std::string_view kind) {
    auto words = SayAsInterpreter::interpret(content, kind);
    std::ranges::replace(words, '-', ' ');
    // The interpreter gives back what it cannot parse, so leftover digits mean failure: a number
    // beyond 64 bits keeps its digits and is refused here.
    if (containsDigit(words)) return std::nullopt;
    return words;
}

std::optional<std::int64_t> parseInteger(std::string_view digits) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Must use up the whole text; a number too large for 64 bits gives none instead of a cut-off
    // value.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// 1 ... 39 for a Roman numeral of X's and units, in either case; none otherwise.
std::optional<int> romanValue(std::string_view letters) {
    const auto upper = unicode::uppercased(letters);
    const auto match = patterns().romanForm.firstMatch(upper);
    if (!match) return std::nullopt;
    // Both groups take part in every match, if only as an empty string, so they can be
    // dereferenced.
    const auto tens = match->group(1)->of(upper);
    const auto units = match->group(2)->of(upper);
    const auto found = std::ranges::find(romanUnits, units, &std::pair<std::string_view, int>::first);
    if (found == romanUnits.end()) return std::nullopt;
    // "xxiv" has the tens "XX" and the units "IV": 10 * 2 + 4 = 24.
    return 10 * static_cast<int>(tens.size()) + found->second;
}

// Lower-case letters that cannot be read as anything but a numeral: "i", or two or more
// letters not all "x" ("ii", "iv", "xi"; not "v", "x", "xx").
bool isSelfEvidentEnumerator(std::string_view letters) {
    if (!std::ranges::all_of(letters, [](char c) { return c >= 'a' && c <= 'z'; })) return false;
    return letters == "i" || (letters.size() >= 2 && letters.find_first_not_of('x') != std::string_view::npos);
}

// Counts first, then rewrites. A single numeral in the text may be a plain letter, so it is
// spelled only if isSelfEvidentEnumerator accepts it; two or more vouch for one another. "see (v)"
// stays, "(v) and (x)" becomes "(five) and (ten)".
std::string spellRomanEnumerators(std::string_view text) {
    int candidates = 0;
    const auto countCandidates = [&](const Regex& pattern, std::size_t group) {
        for (const auto& match : pattern.allMatches(text)) {
            if (const auto value = romanValue(match.group(group)->of(text)); value && *value > 0) ++candidates;
        }
    };
    countCandidates(patterns().romanParenthesized, 1);
    countCandidates(patterns().romanEnumerator, 2);
    if (candidates == 0) return std::string(text);
    const bool allMatches = candidates != 1;

    const auto words = [&](std::string_view letters) -> std::optional<std::string> {
        if (!allMatches && !isSelfEvidentEnumerator(letters)) return std::nullopt;
        const auto value = romanValue(letters);
        if (!value || *value == 0) return std::nullopt;
        return reading(std::to_string(*value), "cardinal");
    };
    const auto parenthesized =
        apply(patterns().romanParenthesized, text, [&](const Captures& c) -> std::optional<std::string> {
            const auto spelled = words(c[1]);
            if (!spelled) return std::nullopt;
            return "(" + *spelled + ")";
        });
    return apply(patterns().romanEnumerator, parenthesized, [&](const Captures& c) -> std::optional<std::string> {
        const auto spelled = words(c[2]);
        if (!spelled) return std::nullopt;
        return c[1] + *spelled + c[3]; // the lead-in and the closing ")" or "." stay
    });
}

// "nineteen ninety" -> "nineteen nineties", "two thousand" -> "two thousands".
std::string pluralizeLastWord(const std::string& text) {
    std::vector<std::string> pieces;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = std::min(text.find(' ', start), text.size());
        // Runs of blanks leave no empty piece, so the joined text has single blanks.
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.empty()) return text;
    auto& last = pieces.back();
    if (last.ends_with('y')) {
        last.pop_back();
        last += "ies";
    } else {
        last += "s";
    }
    std::string joined;
    for (const auto& piece : pieces)
        joined += (joined.empty() ? "" : " ") + piece;
    return joined;
}

// "3:05 PM" gives "three oh five p m".
std::optional<std::string> spellMeridiemTime(const Captures& c) {
    const auto words = reading(c[1] + ":" + c[2], "time");
    if (!words) return std::nullopt;
    return *words + (unicode::lowercased(c[3]) == "p" ? " p m" : " a m");
}

std::optional<std::string> spellDecade(const Captures& c) {
    const auto& digits = c[1];
    // A decade has to end in 0: "1985s" stays as written, "1990s" becomes "nineteen nineties" and
    // "90s" "nineties".
    if (!digits.ends_with('0')) return std::nullopt;
    const auto value = parseInteger(digits);
    if (!value || *value == 0) return std::nullopt;
    const auto words = reading(digits, digits.size() == 4 ? "year" : "cardinal");
    if (!words || words->empty()) return std::nullopt;
    return pluralizeLastWord(*words);
}

std::optional<std::string> spellDecimal(const Captures& c) {
    const auto whole = reading(c[1], "cardinal");
    // Digits are read one by one, which keeps zeros after the point: "2.05" gives "two point zero
    // five".
    const auto fraction = reading(c[2], "digits");
    if (!whole || !fraction) return std::nullopt;
    return *whole + " point " + *fraction;
}

std::optional<std::string> spellOrdinal(const Captures& c) {
    const auto value = parseInteger(c[1]);
    if (!value) return std::nullopt;
    const auto lastDigit = *value % 10;
    const auto lastTwo = *value % 100;
    std::string_view expected = "th";
    // 11, 12 and 13 take "th" despite their last digit, as does 112 (last two digits 12). A number
    // with the wrong ending, such as "22th", is left as written.
    if (!(lastTwo >= 11 && lastTwo <= 13)) {
        if (lastDigit == 1) expected = "st";
        if (lastDigit == 2) expected = "nd";
        if (lastDigit == 3) expected = "rd";
    }
    if (unicode::lowercased(c[2]) != expected) return std::nullopt;
    return reading(c[1], "ordinal");
}

std::optional<std::string> spellYear(const Captures& c) {
    const auto value = parseInteger(c[1]);
    // Other four-digit numbers are left for the cardinal rule: 1850 gives "eighteen fifty", 3000
    // "three thousand".
    if (!value || *value < 1000 || *value > 2099) return std::nullopt;
    return reading(c[1], "year");
}

// The last three patterns overlap, so their order decides: as plain numbers "007" would be read
// "seven" and "1999" as a quantity.
std::string spellNumericForms(std::string_view text) {
    const auto& p = patterns();
    auto result = apply(p.meridiemTime, text, spellMeridiemTime);
    result = apply(p.decade, result, spellDecade);
    result = apply(p.decimal, result, spellDecimal);
    result = apply(p.ordinal, result, spellOrdinal);
    result = apply(p.leadingZero, result, [](const Captures& c) { return reading(c[1], "digits"); });
    result = apply(p.year, result, spellYear);
    return apply(p.cardinal, result, [](const Captures& c) { return reading(c[1], "cardinal"); });
}

} // namespace

std::string normalizeForFrontend(std::string_view text, const TextNormalizationGrammar& grammar) {
    const auto enumerated = spellRomanEnumerators(text);
    // An unchanged result counts like no result at all, so the rules below still get their turn.
    if (auto rewritten = grammar.normalize(enumerated, "en"); rewritten && *rewritten != enumerated) {
        return std::move(*rewritten);
    }
    return spellNumericForms(enumerated);
}

} // namespace norvox::EnglishTextNormalizer
