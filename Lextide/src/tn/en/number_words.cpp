/*
 * Builds spoken numbers from two small word tables and a list of scales. number_to_words and
 * number_to_words_and both let scaledGroups speak the groups from quintillions down to thousands,
 * then speak the remainder below 1000 in their own way, without or with "and". Spelling digit by
 * digit is a separate path that reads characters and not a value.
 */
#include "Lextide/src/tn/en/number_words.hpp"

#include "Lextide/src/lib/text.hpp"

#include <array>

namespace lextide::tn::en {
namespace {

constexpr std::array<std::string_view, 20> units{
    "zero", "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
    "ten",  "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};

// Indexed by the tens digit. The first two entries stay empty because numbers below 20 are taken
// from `units`.
constexpr std::array<std::string_view, 10> tens{"",      "",      "twenty",  "thirty", "forty",
                                                "fifty", "sixty", "seventy", "eighty", "ninety"};

struct Scale {
    std::uint64_t value;
    std::string_view word;
};

// Largest first; nothing above quintillion.
constexpr std::array<Scale, 6> scales{{{1'000'000'000'000'000'000, "quintillion"},
                                       {1'000'000'000'000'000, "quadrillion"},
                                       {1'000'000'000'000, "trillion"},
                                       {1'000'000'000, "billion"},
                                       {1'000'000, "million"},
                                       {1'000, "thousand"}}};

// Skipping empty words avoids a trailing space: 2000 has an empty last group and reads "two
// thousand".
void append(std::string& out, std::string_view words) {
    if (words.empty()) return;
    if (!out.empty()) out += ' ';
    out += words;
}

// The groups with scale words, leaving the last group (below 1000) in `n`. Nothing when the
// group before "quintillion" reaches 2000.
template <typename T> std::optional<std::string> scaledGroups(T& n) {
    // For 1,234,567 this gives "one million two hundred thirty four thousand" and leaves 567 in
    // `n`.
    std::string out;
    for (const auto& scale : scales) {
        if (n < scale.value) continue;
        const T group = n / scale.value;
        // Only the quintillion group can get this large; later groups are remainders below 1000.
        // The limit keeps the index n / 100 in chunk_to_words within the 20 entries of `units`.
        if (group >= 2000) return std::nullopt;
        append(out, chunk_to_words(static_cast<std::uint32_t>(group)) + " " + std::string(scale.word));
        n %= scale.value;
    }
    return out;
}

} // namespace

std::vector<std::string_view> digit_words(std::string_view text) {
    std::vector<std::string_view> words;
    for (char c : text)
        if (isAsciiDigit(c)) words.push_back(units[static_cast<std::size_t>(c - '0')]);
    return words;
}

std::string spell_digits(std::string_view text) { return joinWords(digit_words(text)); }

std::string chunk_to_words(std::uint32_t n) {
    std::string out;
    if (n >= 100) append(out, std::string(units[n / 100]) + " hundred");
    const auto rest = n % 100;
    if (rest >= 20) {
        append(out, tens[rest / 10]);
        if (rest % 10 != 0) append(out, units[rest % 10]);
    } else if (rest >= 1) {
        append(out, units[rest]);
    }
    return out;
}

std::string number_to_words(std::int64_t n) {
    if (n == 0) return "zero";
    // The magnitude in unsigned arithmetic, so the most negative value reads too.
    std::uint64_t magnitude = n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    // Below 2^64 the group before "quintillion" is at most 18.
    auto out = *scaledGroups(magnitude);
    append(out, chunk_to_words(static_cast<std::uint32_t>(magnitude)));
    return n < 0 ? "minus " + out : out;
}

std::optional<std::string> number_to_words_and(UInt128 n) {
    if (n == 0) return "zero";
    auto out = scaledGroups(n);
    if (!out) return std::nullopt;
    // What is left is below 1000, so the cast loses nothing.
    const auto last = static_cast<std::uint32_t>(n);
    if (last == 0) return out;
    // There is no "and" when the last group has no hundreds: 1005 reads "one thousand five".
    if (last <= 99)
        append(*out, chunk_to_words(last));
    else if (last % 100 == 0)
        append(*out, std::string(units[last / 100]) + " hundred");
    else
        append(*out, std::string(units[last / 100]) + " hundred and " + chunk_to_words(last % 100));
    return out;
}

} // namespace lextide::tn::en
