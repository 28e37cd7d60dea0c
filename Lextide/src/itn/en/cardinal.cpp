#include "Lextide/src/itn/en/cardinal.hpp"

#include "Lextide/src/lib/text.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>

namespace lextide::itn::en::cardinal {
namespace {

using Table = std::unordered_map<std::string_view, std::int64_t>;

const Table& ones() {
    static const Table table{{"zero", 0},     {"one", 1},      {"two", 2},        {"three", 3},     {"four", 4},
                             {"five", 5},     {"six", 6},      {"seven", 7},      {"eight", 8},     {"nine", 9},
                             {"ten", 10},     {"eleven", 11},  {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14},
                             {"fifteen", 15}, {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19}};
    return table;
}

const Table& tens() {
    static const Table table{{"twenty", 20}, {"thirty", 30},  {"forty", 40},  {"fifty", 50},
                             {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90}};
    return table;
}

const std::unordered_map<std::string_view, Int128>& scales() {
    static const std::unordered_map<std::string_view, Int128> table{
        {"hundred", 100},
        {"thousand", 1'000},
        {"million", 1'000'000},
        {"billion", 1'000'000'000},
        {"trillion", 1'000'000'000'000},
        {"quadrillion", 1'000'000'000'000'000},
        {"quintillion", 1'000'000'000'000'000'000},
        {"sextillion", Int128{1'000'000'000'000'000'000} * 1'000},
        {"lakh", 100'000},
        {"crore", 10'000'000}};
    return table;
}

std::optional<std::int64_t> lookup(const Table& table, std::string_view word) {
    auto found = table.find(word);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// A first word that may stand before "hundred" as a year-like multiplier: eleven to nineteen or a tens word.
std::optional<std::int64_t> hundredsMultiplier(std::string_view word) {
    if (auto value = ones_value(word); value && *value >= 11 && *value <= 19) return value;
    return tens_value(word);
}

// Lower-cased words without the filler words "a" and "and".
std::vector<std::string_view> numberWords(const std::string& lowered) {
    auto words = splitWords(lowered);
    std::erase_if(words, [](std::string_view word) { return word == "a" || word == "and"; });
    return words;
}

// Two or more digit words as one digit string ("oh five" is 5); nothing unless all are digit words.
std::optional<std::optional<Int128>> digitStringReading(std::span<const std::string_view> words) {
    if (words.size() < 2) return std::nullopt;
    std::string digits;
    for (auto word : words) {
        auto digit = single_digit_char(word);
        if (!digit) return std::nullopt;
        digits += *digit;
    }
    return parseDigits(digits);
}

Int128 max1(Int128 value) { return value > 1 ? value : 1; }

std::optional<Int128> generalReading(std::span<const std::string_view> words) {
    Int128 total = 0;
    Int128 current = 0;
    bool matched = false;
    for (auto word : words) {
        std::optional<Int128> next;
        if (auto value = ones_value(word)) {
            next = checkedAdd<Int128>(current, *value);
        } else if (auto value = tens_value(word)) {
            next = checkedAdd<Int128>(current, *value);
        } else if (word == "hundred") {
            next = checkedMul<Int128>(max1(current), 100);
        } else if (auto scale = scales().find(word); scale != scales().end() && scale->second >= 1000) {
            auto sum = checkedMulAdd<Int128>(scale->second, max1(current), total);
            if (!sum) return std::nullopt;
            total = *sum;
            next = 0;
        } else {
            return std::nullopt;
        }
        if (!next) return std::nullopt;
        current = *next;
        matched = true;
    }
    if (!matched) return std::nullopt;
    return checkedAdd(total, current);
}

// words_to_number over lower-cased words without filler words. A leading "nineteen hundred"
// reads the rest as a number of its own and falls back to the general reading of all the words
// when the rest reads as nothing: done here as a loop over the chain of such pairs, then back
// along it, so the work stays linear however long the chain is. A fallback reading past twenty
// "hundred"s overflows at once, so at most twenty of them read on to the chain's end.
std::optional<Int128> standardReading(std::span<const std::string_view> words) {
    if (words.empty()) return std::nullopt;
    std::size_t digitsFrom = words.size(); // where the closing run of digit words starts
    while (digitsFrom > 0 && single_digit_char(words[digitsFrom - 1]))
        --digitsFrom;

    std::vector<std::size_t> pairs; // where each leading "X hundred" of the chain stands
    std::optional<Int128> value;
    for (std::size_t first = 0;; first += 2) {
        const auto rest = words.subspan(first);
        if (first >= digitsFrom && rest.size() >= 2) {
            value = *digitStringReading(rest);
            break;
        }
        const auto multiplier = rest.size() >= 2 && rest[1] == "hundred" ? hundredsMultiplier(rest[0]) : std::nullopt;
        if (!multiplier) {
            value = generalReading(rest);
            break;
        }
        if (rest.size() == 2) {
            value = Int128{*multiplier} * 100;
            break;
        }
        pairs.push_back(first);
    }
    for (auto pair = pairs.rbegin(); pair != pairs.rend(); ++pair) {
        const auto rest = words.subspan(*pair);
        value = value ? checkedAdd(Int128{*hundredsMultiplier(rest[0])} * 100, *value) : generalReading(rest);
    }
    return value;
}

} // namespace

std::optional<std::int64_t> ones_value(std::string_view word) { return lookup(ones(), word); }
std::optional<std::int64_t> tens_value(std::string_view word) { return lookup(tens(), word); }

std::optional<char> single_digit_char(std::string_view word) {
    if (word == "o" || word == "oh" || word == "zero") return '0';
    auto value = ones_value(word);
    if (value && *value >= 1 && *value <= 9) return static_cast<char>('0' + *value);
    return std::nullopt;
}

std::optional<Int128> grammatical_words_to_number(const std::vector<std::string_view>& words) {
    if (words.size() >= 2 && words[1] == "hundred") {
        if (auto multiplier = hundredsMultiplier(words[0])) {
            const Int128 hundreds = Int128{*multiplier} * 100;
            if (words.size() == 2) return hundreds;
            // The rest is read as words_to_number reads a text: lower-cased once here, without
            // the filler words; the readings below keep that form.
            const auto lowered = lower(joinWords(words, 2));
            if (auto rest = standardReading(numberWords(lowered))) return checkedAdd(hundreds, *rest);
        }
    }
    return generalReading(words);
}

std::optional<Int128> words_to_number(std::string_view text) {
    const auto lowered = lower(text);
    return standardReading(numberWords(lowered));
}

std::optional<std::int64_t> words_to_int64(std::string_view text) {
    auto value = words_to_number(text);
    return value ? narrow<std::int64_t>(*value) : std::nullopt;
}

std::optional<Int128> words_to_number_aviation(std::string_view text) {
    const auto lowered = lower(text);
    const auto words = numberWords(lowered);
    if (words.empty()) return std::nullopt;
    if (auto digits = digitStringReading(words)) return *digits;
    const bool hasScale = std::any_of(words.begin(), words.end(), [](auto word) { return scales().contains(word); });
    if (hasScale) return grammatical_words_to_number(words);

    std::vector<std::int64_t> groups;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (auto ten = tens_value(words[i])) {
            auto unit = i + 1 < words.size() ? ones_value(words[i + 1]) : std::nullopt;
            if (unit && *unit >= 1 && *unit <= 9) {
                groups.push_back(*ten + *unit);
                ++i;
            } else {
                groups.push_back(*ten);
            }
        } else if (auto one = ones_value(words[i])) {
            groups.push_back(*one);
        } else {
            return grammatical_words_to_number(words);
        }
    }
    if (groups.size() == 1) return grammatical_words_to_number(words);
    std::string digits;
    for (auto group : groups)
        digits += toDecimal(group);
    return parseDigits(digits);
}

bool strip_spoken_sign(std::string_view& text) {
    for (std::string_view sign : {"minus ", "negative "}) {
        if (text.starts_with(sign)) {
            text.remove_prefix(sign.size());
            return true;
        }
    }
    return false;
}

std::optional<std::string> parse_with_reading(std::string_view text, Reader reader) {
    const auto trimmed = trim(text);
    const auto lowered = lower(trimmed);
    if (lowered == "zero") return std::string(trimmed);
    if (lowered == "twelve" && startsWithUppercase(trimmed) && trimmed.find(' ') == std::string_view::npos)
        return std::string(trimmed);
    std::string_view rest = lowered;
    const bool negative = strip_spoken_sign(rest);
    auto value = reader(rest);
    if (!value) return std::nullopt;
    return (negative ? "-" : "") + toDecimal(*value);
}

} // namespace lextide::itn::en::cardinal
