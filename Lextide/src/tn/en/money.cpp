/*
 * Reads a currency sign followed by an amount, with an optional period such as "/hr" after it. The
 * parse function takes off the period and calls itself on what is left; currencyAmount then finds
 * the sign and looks for a scale. A scaled amount is spoken as one number before its scale word, a
 * plain one is split into major and minor units. An amount that cannot be read gives nothing.
 */
#include "Lextide/src/tn/en/money.hpp"

#include "Lextide/src/lib/checked.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/number_words.hpp"

#include <algorithm>
#include <array>

namespace lextide::tn::en::money {
namespace {

// How one written sign is spoken. plainAmount takes the minor unit as a hundredth of the major one
// for each row.
struct Currency {
    std::string_view sign;
    std::string_view majorSingular;
    std::string_view majorPlural;
    std::string_view minorSingular;
    std::string_view minorPlural;
};

// Tested in this order, so "US$" is found before "$".
constexpr std::array<Currency, 6> currencies{{
    {"US$", "us dollar", "us dollars", "cent", "cents"},
    {"$", "dollar", "dollars", "cent", "cents"},
    {"\u20AC", "euro", "euros", "cent", "cents"},
    {"\u00A3", "pound", "pounds", "penny", "pence"},
    {"\u00A5", "yen", "yen", "sen", "sen"},
    {"\u20A9", "won", "won", "jeon", "jeon"},
}};

std::optional<std::string_view> periodWord(std::string_view suffix) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 7> periods{{{"d", "day"},
                                                                                    {"mo", "month"},
                                                                                    {"yr", "year"},
                                                                                    {"wk", "week"},
                                                                                    {"hr", "hour"},
                                                                                    {"sec", "second"},
                                                                                    {"min", "minute"}}};
    for (const auto& [written, word] : periods)
        if (written == suffix) return word;
    return std::nullopt;
}

// Looks at the characters only, not at their order: "1.2.3" passes too.
bool isAmountText(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return isAsciiDigit(c) || c == ',' || c == '.'; });
}

// `number` is a view into the caller's text and must not outlive it; `scale` points at a string
// literal.
struct Scaled {
    std::string_view number;
    std::string_view scale;
};

// Splits "2.5M" into "2.5" and "million". The amount must not be empty, because its last character
// is read; currencyAmount checks this first.
std::optional<Scaled> splitScale(std::string_view amount) {
    for (std::string_view word : {"trillion", "billion", "million", "thousand"}) {
        // Scale words must be in lower case, while the single letters below match in either case.
        if (!amount.ends_with(word)) continue;
        const auto number = trimEnd(amount.substr(0, amount.size() - word.size()));
        if (isAmountText(number)) return Scaled{number, word};
    }
    constexpr std::array<std::pair<char, std::string_view>, 4> letters{
        {{'b', "billion"}, {'k', "thousand"}, {'m', "million"}, {'t', "trillion"}}};
    const char last = amount.back();
    const char lowered = toAsciiLower(last);
    for (const auto& [letter, word] : letters) {
        if (lowered != letter) continue;
        const auto number = trimEnd(amount.substr(0, amount.size() - 1));
        if (isAmountText(number)) return Scaled{number, word};
    }
    return std::nullopt;
}

// One takes the singular; zero takes the plural, as in "zero cents".
std::string count(std::int64_t n, std::string_view singular, std::string_view plural) {
    if (n == 1) return "one " + std::string(singular);
    return amount_words(n) + " " + std::string(plural);
}

std::optional<std::string> plainAmount(std::string_view amount, const Currency& currency) {
    if (!isAmountText(amount)) return std::nullopt;
    const auto point = amount.find('.');
    if (point == std::string_view::npos) {
        const auto value = parseInt64Digits(withoutCommas(amount));
        if (!value) return std::nullopt;
        return amount_words(*value) + " " + std::string(*value == 1 ? currency.majorSingular : currency.majorPlural);
    }
    const auto whole = withoutCommas(amount.substr(0, point));
    const auto fraction = amount.substr(point + 1);
    // Trailing zeros are left out when choosing the reading, so "5.500" counts one significant
    // digit and reads as fifty cents, not as a decimal.
    auto significant = fraction;
    while (significant.ends_with('0'))
        significant.remove_suffix(1);
    // Three or more significant digits do not fit in cents, so the amount is spoken as a decimal:
    // "$1.125" is "one point one two five dollars". The digits come from the whole fraction, so
    // "1.1250" also speaks its last zero.
    if (significant.size() >= 3) {
        const auto digits = spell_digits(fraction);
        const std::string tail = " " + std::string(currency.majorPlural);
        if (whole.empty()) return "point " + digits + tail;
        const auto value = parseInt64Digits(whole);
        if (!value) return std::nullopt;
        return amount_words(*value) + " point " + digits + tail;
    }
    // Nothing before the point counts as zero: "$.50" reads "fifty cents".
    const auto major = whole.empty() ? std::optional<std::int64_t>(0) : parseInt64Digits(whole);
    std::optional<std::int64_t> minor = 0;
    // A single digit stands for tenths: "5.5" and "5.50" both leave "5", which becomes 50. "5.05"
    // keeps "05" and becomes 5.
    if (significant.size() == 1 && isAsciiDigit(significant[0]))
        minor = 10 * (significant[0] - '0');
    else if (!significant.empty())
        minor = parseInt64Digits(significant);
    if (!major || !minor) return std::nullopt;
    const auto majorPart = count(*major, currency.majorSingular, currency.majorPlural);
    const auto minorPart = count(*minor, currency.minorSingular, currency.minorPlural);
    // A part that is zero is not spoken: "$5.00" is "five dollars" and "$0.50" is "fifty cents".
    // Only when both are zero is the major unit named with "zero".
    if (*major != 0 && *minor != 0) return majorPart + " " + minorPart;
    if (*major != 0) return majorPart;
    if (*minor != 0) return minorPart;
    return "zero " + std::string(currency.majorPlural);
}

std::optional<std::string> currencyAmount(std::string_view text) {
    const auto currency =
        std::find_if(currencies.begin(), currencies.end(), [&](const Currency& c) { return text.starts_with(c.sign); });
    if (currency == currencies.end()) return std::nullopt;
    const auto amount = trim(text.substr(currency->sign.size()));
    if (amount.empty()) return std::nullopt;
    const auto scaled = splitScale(amount);
    if (!scaled) return plainAmount(amount, *currency);
    // The major unit is plural even for "$1 million", read "one million dollars".
    const std::string tail = " " + std::string(scaled->scale) + " " + std::string(currency->majorPlural);
    const auto point = scaled->number.find('.');
    if (point == std::string_view::npos) {
        const auto value = parseInt64Digits(withoutCommas(scaled->number));
        if (!value) return std::nullopt;
        // Scaled amounts use the reading without "and": "$105 million" is "one hundred five
        // million dollars", but "$105" is "one hundred and five dollars".
        return number_to_words(*value) + tail;
    }
    // Two points or more: the number is read as a plain amount, without its scale.
    if (scaled->number.find('.', point + 1) != std::string_view::npos) return plainAmount(scaled->number, *currency);
    const auto integer = parseInt64Digits(scaled->number.substr(0, point));
    if (!integer) return std::nullopt;
    return number_to_words(*integer) + " point " + spell_digits(scaled->number.substr(point + 1)) + tail;
}

} // namespace

std::string amount_words(std::int64_t n) {
    // Negative values must leave here, since the unsigned casts below would turn them into huge
    // numbers.
    if (n <= 0) return number_to_words(n);
    if (n <= 999) return *number_to_words_and(static_cast<UInt128>(n));
    const auto rest = n % 1000;
    auto thousands = number_to_words(n - rest);
    if (rest == 0) return thousands;
    // number_to_words_and puts no "and" before a last group under 100, so it is added here: 1,005
    // has the rest 5. For 1,234 the rest is 234, which brings its own: "one thousand two hundred
    // and thirty four".
    if (rest <= 99) return thousands + " and " + number_to_words(rest);
    return thousands + " " + *number_to_words_and(static_cast<UInt128>(rest));
}

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    if (const auto slash = trimmed.find('/'); slash != std::string_view::npos) {
        // "$15/hr" reads "$15" through the call below and adds "per hour". With an unknown period
        // the slash stays in the text, and isAmountText refuses it.
        if (auto period = periodWord(trim(trimmed.substr(slash + 1)))) {
            if (auto amount = parse(trim(trimmed.substr(0, slash)))) return *amount + " per " + std::string(*period);
        }
    }
    return currencyAmount(trimmed);
}

} // namespace lextide::tn::en::money
