/*
 * Reads a run of digits aloud in hiragana by splitting it into groups of up to four. hiragana
 * removes commas, splits the text into characters and drops leading zeros, then convert picks a
 * reader by length. The readers for two, three and four digits build on one another, and
 * longNumber combines them for five to nine. They join words with spaces, which hiragana erases at
 * the end.
 */
#include "Norvox/TTS/Frontend/Japanese/JapaneseNumberReader.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace norvox::JapaneseNumberReader {
namespace {

using Digits = std::vector<std::string>; // one text per character

// The hundreds and thousands whose sound changes have entries of their own. "01000" is not a
// number but the key for a thousand inside a longer number, いっせん instead of せん.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> readings{{
    {".", "てん"},         {"0", "ゼロ"},         {"1", "いち"},         {"2", "に"},           {"3", "さん"},
    {"4", "よん"},         {"5", "ご"},           {"6", "ろく"},         {"7", "なな"},         {"8", "はち"},
    {"9", "きゅう"},       {"10", "じゅう"},      {"100", "ひゃく"},     {"1000", "せん"},      {"10000", "まん"},
    {"100000000", "おく"}, {"300", "さんびゃく"}, {"600", "ろっぴゃく"}, {"800", "はっぴゃく"}, {"3000", "さんぜん"},
    {"8000", "はっせん"},  {"01000", "いっせん"},
}};

std::string reading(std::string_view key) {
    const auto found = std::ranges::find(readings, key, &std::pair<std::string_view, std::string_view>::first);
    return found == readings.end() ? std::string() : std::string(found->second);
}

// Words joined by single spaces; empty words add nothing.
std::string words(std::initializer_list<std::string> parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += part;
    }
    return joined;
}

std::string one(const std::string& digit) { return reading(digit); }

std::string two(const std::string& a, const std::string& b) {
    // Reached from four when the hundreds and tens are both zero: 1005 passes "0" and "5" and adds
    // just ご.
    if (a == "0") return one(b);
    if (a == "1") return b == "0" ? reading("10") : words({reading("10"), one(b)});
    if (b == "0") return words({one(a), reading("10")});
    return words({one(a), reading("10"), one(b)});
}

// Callers pass a nonzero first digit; a zero would be read aloud as ゼロ ひゃく.
std::string three(const std::string& a, const std::string& b, const std::string& c) {
    std::string hundreds;
    if (a == "1") {
        hundreds = reading("100");
    } else if (a == "3" || a == "6" || a == "8") {
        hundreds = reading(a + "00");
    } else {
        hundreds = words({one(a), reading("100")});
    }
    if (b == "0" && c == "0") return hundreds;
    if (b == "0") return words({hundreds, one(c)});
    return words({hundreds, two(b, c)});
}

// Leading zeros are dropped, so a low group such as 0345 reads as 345, and an all-zero group adds
// nothing. standalone is true only for a number of exactly four digits: 1000 is せん, but 21000 ends
// in いっせん.
std::string four(Digits digits, bool standalone) {
    if (digits == Digits{"0", "0", "0", "0"}) return {};
    while (!digits.empty() && digits.front() == "0")
        digits.erase(digits.begin());
    switch (digits.size()) {
    case 0: return {};
    case 1: return one(digits[0]);
    case 2: return two(digits[0], digits[1]);
    case 3: return three(digits[0], digits[1], digits[2]);
    default: break;
    }
    const auto& a = digits[0];
    std::string thousands;
    if (a == "1") {
        thousands = reading(standalone ? "1000" : "01000");
    } else if (a == "3" || a == "8") {
        thousands = reading(a + "000");
    } else {
        thousands = words({one(a), reading("1000")});
    }
    if (digits[1] == "0" && digits[2] == "0" && digits[3] == "0") return thousands;
    // A zero hundreds digit must bypass three: 3045 becomes さんぜん followed by the reading of 45.
    if (digits[1] == "0") return words({thousands, two(digits[2], digits[3])});
    return words({thousands, three(digits[1], digits[2], digits[3])});
}

// Five to nine digits: a high part read with まん (and おく for five high digits), then the low four.
std::string longNumber(const Digits& digits) {
    // Needs at least five digits, which convert guarantees by handling shorter runs itself.
    const auto split = digits.end() - 4;
    const Digits high(digits.begin(), split);
    const Digits low(split, digits.end());
    std::string highWords;
    switch (high.size()) {
    case 1: highWords = words({one(high[0]), reading("10000")}); break;
    case 2: highWords = words({two(high[0], high[1]), reading("10000")}); break;
    case 3: highWords = words({three(high[0], high[1], high[2]), reading("10000")}); break;
    case 4: highWords = words({four(high, false), reading("10000")}); break;
    default: {
        const Digits rest(high.begin() + 1, high.end());
        // When the four digits after the first are all zero, まん has to go too: 100000000 is いちおく,
        // while 120005000 is いちおくにせんまんごせん.
        const bool restIsZero = std::ranges::all_of(rest, [](const std::string& d) { return d == "0"; });
        highWords = words(
            {one(high[0]), reading("100000000"), four(rest, false), restIsZero ? std::string() : reading("10000")});
    }
    }
    return words({highWords, four(low, false)});
}

std::string convert(const Digits& digits) {
    switch (digits.size()) {
    case 0: return {};
    case 1: return one(digits[0]);
    case 2: return two(digits[0], digits[1]);
    case 3: return three(digits[0], digits[1], digits[2]);
    case 4: return four(digits, true);
    default: return longNumber(digits);
    }
}

} // namespace

std::string hiragana(std::string_view text) {
    std::string withoutCommas(text);
    std::erase(withoutCommas, ',');
    auto digits = platform::unicode::graphemeClusters(withoutCommas);
    if (digits.empty()) return {};
    std::string result;
    // Tested before leading zeros are dropped, so a run of ten or more keeps them: 0000000001
    // reads ゼロ nine times and then いち.
    if (digits.size() > 9) {
        for (const auto& digit : digits)
            result += one(digit);
        return result;
    }
    // Keeps the last digit, so 000 still reads ゼロ, while 007 reads なな.
    while (digits.size() > 1 && digits.front() == "0")
        digits.erase(digits.begin());
    result = convert(digits);
    std::erase(result, ' ');
    return result;
}

} // namespace norvox::JapaneseNumberReader
