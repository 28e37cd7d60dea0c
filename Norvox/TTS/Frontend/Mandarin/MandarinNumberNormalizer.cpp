/*
 * Rewrites the numbers in a text as Han characters by running a list of regular-expression rules
 * one after another, each on the result of the one before. A rule's transform receives the matched
 * groups and picks a reading: digitString for years, cardinal for counts, decimal for amounts with
 * a point. cardinal splits its value into groups of four digits and reads them from the highest
 * down. The rules share no state but their list and compiled patterns, both built on first use.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinNumberNormalizer.hpp"

#include "platform/core/Regex.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/core/WholeNumberValue.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace norvox::MandarinNumberNormalizer {
namespace {

namespace unicode = platform::unicode;

constexpr std::array<std::string_view, 10> digits{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// One unit per group of four digits, lowest first. The array's length also sets where
// cardinalOfMagnitude gives up on units: four groups reach up to 10^16 - 1.
constexpr std::array<std::string_view, 4> groupUnits{"", "万", "亿", "兆"};

using Groups = std::vector<std::string>; // index 0 the whole match, then the capture groups
using Transform = std::function<std::string(const Groups&)>;

// The value 0-9 of a character whose whole-number value is one: a decimal digit of any script
// and any other numeric character of such a value ("²", "①").
std::optional<std::size_t> digitValue(char32_t scalar) {
    const auto value = unicode::wholeNumberValue(scalar);
    // The result indexes digits, so numeric characters with larger or negative values must be
    // turned away here.
    if (!value || *value < 0 || *value > 9) return std::nullopt;
    return static_cast<std::size_t>(*value);
}

// A signed 64-bit decimal integer: ASCII digits with an optional sign, no overflow.
std::optional<std::int64_t> parseInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    // The negative range reaches one further: 2^63 against 2^63 - 1.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so magnitude never passes the limit. For a positive number at
        // 922337203685477580, the digit 7 gives (limit - 7) / 10 = 922337203685477580 and is
        // taken; 8 gives 922337203685477579 and is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // 2^63 has no positive int64 counterpart to negate, so the minimum is returned directly.
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
}

// Leading zeros vanish, so the month "05" is read 五. Text that parseInt64 refuses, such as a
// number beyond 64 bits or digits of another script, comes back unchanged.
std::string intToHanzi(const std::string& text) {
    const auto value = parseInt64(text);
    return value ? cardinal(*value) : text;
}

// A group of four digits, 1 ... 9999 (0 gives nothing); `isHighest` for the number's first group.
std::string fourDigitChunk(std::uint64_t n, bool isHighest) {
    const auto t = n / 1000, h = n / 100 % 10, g = n / 10 % 10, f = n % 10;
    std::string out;
    if (n >= 1000) {
        out += std::string(digits[t]) + "千";
        // Covers a gap between thousands and tens: 1050 is 一千零五十. The test below covers an empty
        // tens place, 1005 as 一千零五; the two exclude each other through g, so a gap gets a single
        // 零.
        if (h == 0 && g != 0) out += "零";
    }
    if (h != 0) out += std::string(digits[h]) + "百";
    // The leading 一 is dropped only when the whole number starts with this ten: 15 is 十五, but 115
    // is 一百一十五 and 10015 is 一万零一十五.
    if (g != 0) out += (n < 100 && g == 1 && isHighest) ? std::string("十") : std::string(digits[g]) + "十";
    if (f != 0) {
        if (g == 0 && n >= 100) out += "零";
        out += digits[f];
    }
    return out;
}

// Gives an empty string for 0, which cardinal handles beforehand. 120005 splits into the groups 5
// and 12, lowest first, and is read 十二万, 零, 五.
std::string cardinalOfMagnitude(std::uint64_t value) {
    std::vector<std::uint64_t> groups;
    for (auto rest = value; rest > 0; rest /= 10000)
        groups.push_back(rest % 10000);
    if (groups.size() > groupUnits.size()) return digitString(std::to_string(value));
    std::string out;
    bool anyRead = false;
    for (auto index = groups.size(); index-- > 0;) {
        const auto group = groups[index];
        if (group == 0) continue;
        // A group below 1000 lacks its thousands digit, and 零 marks that gap. In 10^8 + 1 the
        // middle group is skipped, and the lowest one still adds its own 零: 一亿零一.
        if (anyRead && group < 1000) out += "零";
        out += fourDigitChunk(group, !anyRead) + std::string(groupUnits[index]);
        anyRead = true;
    }
    return out;
}

// The pattern is a view, so it must refer to text that outlives the list; the string literals
// below do.
struct Rule {
    std::string_view pattern;
    Transform transform;
};

// The order matters: a longer form comes before the shorter one it contains. If the plain decimal
// rule ran before the percent rule, "12.5%" would become 十二点五% and the percent rule would find no
// digits left.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> list{
        {R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])",
         [](const Groups& g) { return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日"; }},
        {R"((\d{4})年(\d{1,2})月)", [](const Groups& g) { return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月"; }},
        {R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)",
         [](const Groups& g) { return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日"; }},
        {R"((\d{4})年)", [](const Groups& g) { return digitString(g[1]) + "年"; }},
        {R"((\d{1,2}):(\d{2}):(\d{2}))",
         [](const Groups& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒"; }},
        {R"((\d{1,2}):(\d{2}))", [](const Groups& g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分"; }},
        {R"([¥￥](\d+(?:\.\d+)?))", [](const Groups& g) { return decimal(g[1]) + "元"; }},
        {R"(\$(\d+(?:\.\d+)?))", [](const Groups& g) { return decimal(g[1]) + "美元"; }},
        {R"(€(\d+(?:\.\d+)?))", [](const Groups& g) { return decimal(g[1]) + "欧元"; }},
        {R"(£(\d+(?:\.\d+)?))", [](const Groups& g) { return decimal(g[1]) + "英镑"; }},
        {R"((\d+(?:\.\d+)?)%)", [](const Groups& g) { return "百分之" + decimal(g[1]); }},
        {R"((\d+)/(\d+))", [](const Groups& g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); }},
        {R"(\d+\.\d+)", [](const Groups& g) { return decimal(g[0]); }},
        {R"(\d+)", [](const Groups& g) { return intToHanzi(g[0]); }},
    };
    return list;
}

// The rules' compiled patterns, made once on first use.
const std::vector<platform::Regex>& compiledRules() {
    // Built in the order of rules(), because normalize pairs a pattern with its transform by
    // index.
    static const std::vector<platform::Regex> compiled = [] {
        std::vector<platform::Regex> list;
        for (const auto& rule : rules())
            list.emplace_back(rule.pattern);
        return list;
    }();
    return compiled;
}

// Copies the text between matches as it is and replaces the matches, which relies on their coming
// in ascending order without overlap.
std::string apply(const platform::Regex& pattern, const Transform& transform, const std::string& text) {
    const auto matches = pattern.allMatches(text);
    if (matches.empty()) return text;
    std::string out;
    std::size_t previousEnd = 0;
    for (const auto& match : matches) {
        Groups groups;
        for (std::size_t index = 0; index <= match.groupCount(); ++index) {
            const auto range = match.group(index);
            // A group that took no part in the match becomes an empty string, so the later groups
            // keep their numbers.
            groups.push_back(range ? text.substr(range->begin, range->size()) : std::string());
        }
        out.append(text, previousEnd, match.range().begin - previousEnd);
        out += transform(groups);
        previousEnd = match.range().end;
    }
    out.append(text, previousEnd);
    return out;
}

} // namespace

// "2024-05-06 15:30" becomes 二零二四年五月六日 15:30 by the numeric date rule, then 二零二四年五月六日 十五点三十分 by
// the clock rule.
std::string normalize(std::string_view text) {
    // Every rule needs a decimal digit: text without one is returned without running them.
    const auto scalars = unicode::codePoints(text);
    if (std::ranges::none_of(scalars, unicode::isDecimalDigit)) return std::string(text);
    std::string current(text);
    for (std::size_t index = 0; index < rules().size(); ++index)
        current = apply(compiledRules()[index], rules()[index].transform, current);
    return current;
}

std::string cardinal(std::int64_t value) {
    if (value == 0) return "零";
    // Negating the minimum value would overflow. Adding 1 first gives 2^63 - 1 after the negation,
    // and the last 1 is added in unsigned arithmetic.
    if (value < 0) return "负" + cardinalOfMagnitude(static_cast<std::uint64_t>(-(value + 1)) + 1);
    return cardinalOfMagnitude(static_cast<std::uint64_t>(value));
}

std::string decimal(std::string_view text) {
    const auto point = text.find('.');
    const auto integerPart = std::string(text.substr(0, point));
    const auto integer = parseInt64(integerPart);
    // An integer part too long for 64 bits is read digit by digit; an empty one, as in ".5", adds
    // nothing before 点.
    auto reading = integer ? cardinal(*integer) : digitString(integerPart);
    if (point == std::string_view::npos) return reading;
    auto fraction = text.substr(point + 1);
    // One digit is kept, so "50" shrinks to "5" and "00" to "0", which the next test treats as no
    // fraction.
    while (fraction.size() >= 2 && fraction.back() == '0')
        fraction.remove_suffix(1);
    if (fraction.empty() || fraction == "0") return reading;
    return reading + "点" + digitString(fraction);
}

// Zeros are kept wherever they stand, which suits years: "2005" gives 二零零五.
std::string digitString(std::string_view text) {
    std::string out;
    for (const auto scalar : unicode::codePoints(text)) {
        if (const auto value = digitValue(scalar))
            out += digits[*value];
        else if (scalar == U'-')
            out += "负";
        else if (scalar == U'.')
            out += "点";
    }
    return out;
}

std::size_t ruleCount() { return rules().size(); }
// An index outside the list throws std::out_of_range.
std::string_view rulePattern(std::size_t index) { return rules().at(index).pattern; }

} // namespace norvox::MandarinNumberNormalizer
