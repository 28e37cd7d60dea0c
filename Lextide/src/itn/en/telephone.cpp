/*
 * Turns spoken digits into dotted groups, social security numbers, mixed letter and number codes,
 * and telephone numbers. parse chooses by what the lower-cased text contains: a comma or " point "
 * ends the attempt, " dot " and "ssn" each hand over for good, a code is tried next, and what is
 * left is read as a telephone number if its words allow it. Except for codes and country prefixes,
 * the digits come from walkDigits, which makes one digit string that its callers then join or cut
 * into groups.
 */
#include "Lextide/src/itn/en/telephone.hpp"

#include "Lextide/src/itn/en/cardinal.hpp"
#include "Lextide/src/lib/text.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace lextide::itn::en::telephone {
namespace {

using Words = std::vector<std::string_view>;

std::optional<std::string> numberDigits(std::string_view words) {
    auto value = cardinal::words_to_number(words);
    if (!value) return std::nullopt;
    return toDecimal(*value);
}

std::optional<std::string> pairDigits(const Words& words, std::size_t i) {
    return numberDigits(std::string(words[i]) + " " + std::string(words[i + 1]));
}

bool isScaleWord(std::string_view word) {
    constexpr std::array<std::string_view, 10> scales{"hundred",     "thousand",    "million",    "billion", "trillion",
                                                      "quadrillion", "quintillion", "sextillion", "lakh",    "crore"};
    return std::find(scales.begin(), scales.end(), word) != scales.end();
}

bool isPhoneWord(std::string_view word) {
    return word_to_digit(word) || word == "double" || word == "triple" || is_teen_word(word) || is_tens_word(word);
}

// A digit, teen or tens word.
bool isNumberWord(std::string_view word) { return word_to_digit(word) || is_teen_word(word) || is_tens_word(word); }

// Lays a digit string out as a telephone number.
std::string layOut(const std::string& d) {
    const auto n = d.size();
    if (n <= 3) return d;
    if (n <= 9) return d.substr(0, 3) + "-" + d.substr(3);
    if (n == 10) return d.substr(0, 3) + "-" + d.substr(3, 3) + "-" + d.substr(6);
    if (n == 11) return d.substr(0, 1) + " " + d.substr(1, 3) + "-" + d.substr(4, 3) + "-" + d.substr(7);
    // From 12 digits on, groups of 3 and 4 come first and a group of 4 last, with the other n - 11
    // between: 13 digits split 3, 4, 2, 4.
    return d.substr(0, 3) + " " + d.substr(3, 4) + " " + d.substr(7, n - 11) + " " + d.substr(n - 4);
}

// How a walk over spoken digit words treats words that are not digit words.
enum class Walk {
    Sequence, // "triple" repeats; a number is read alone, then joined with the next word if that differs
    Dotted,   // "triple" is a plain word; a number is read with the next word first, then alone
};

// Goes left to right and uses up one word or two at a time. Words that give no digits are skipped,
// so the result can be empty and callers have to test for it.
std::string walkDigits(const Words& words, Walk walk) {
    std::string digits;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto word = words[i];
        const bool hasNext = i + 1 < words.size();
        // "double five" gives "55"; a number that is no single digit is written twice as a whole.
        // A "double" at the end has nothing to repeat.
        if (word == "double" && hasNext) {
            if (auto digit = word_to_digit(words[i + 1])) {
                digits.append(2, *digit);
                ++i;
                continue;
            }
            if (auto value = numberDigits(words[i + 1])) {
                digits += *value + *value;
                ++i;
                continue;
            }
        }
        if (walk == Walk::Sequence && word == "triple" && hasNext) {
            if (auto digit = word_to_digit(words[i + 1])) {
                digits.append(3, *digit);
                ++i;
                continue;
            }
        }
        if (auto digit = word_to_digit(word)) {
            digits += *digit;
            continue;
        }
        if (walk == Walk::Dotted) {
            // "sixty eight" must be joined before "sixty" is read alone, or it would come out as
            // "608".
            if (hasNext) {
                if (auto joint = pairDigits(words, i)) {
                    digits += *joint;
                    ++i;
                    continue;
                }
            }
            if (auto alone = numberDigits(word)) digits += *alone;
            continue;
        }
        const auto alone = numberDigits(word);
        if (!alone) continue;
        if (hasNext) {
            // "forty five" has "40" alone and "45" joined, so "45" is used and both words are
            // spent. Equal results mean the next word added nothing, and it is left for its own
            // turn.
            if (auto joint = pairDigits(words, i); joint && *joint != *alone) {
                digits += *joint;
                ++i;
                continue;
            }
        }
        digits += *alone;
    }
    return digits;
}

// "one nine two dot one six eight dot zero dot one" to "192.168.0.1".
std::optional<std::string> dotted(std::string_view t) {
    std::vector<std::string> parts;
    for (auto part : splitAt(t, " dot ")) {
        auto digits = walkDigits(splitWords(part), Walk::Dotted);
        if (digits.empty()) return std::nullopt;
        parts.push_back(std::move(digits));
    }
    return join(parts, ".");
}

// The first "ssn" of the text in any case, as it was typed.
std::string_view typedKeyword(std::string_view text) {
    // Searches the typed text afresh instead of reusing the position found in the lowered text,
    // which was also trimmed and may not line up.
    for (std::size_t i = 0; i + 3 <= text.size(); ++i)
        if (equalsIgnoringAsciiCase(text.substr(i, 3), "ssn")) return text.substr(i, 3);
    return "ssn";
}

std::optional<std::string> socialSecurity(std::string_view t, std::string_view input) {
    const auto at = t.find("ssn");
    auto after = trim(t.substr(at + 3));
    if (after.starts_with("is ")) after.remove_prefix(3);
    auto digits = parse_digit_sequence_with_double(after);
    // Nine digits are needed for the 3-2-4 layout; any beyond the ninth are left out. The words
    // before the keyword come from t, and so stay lower-cased.
    if (!digits || digits->size() < 9) return std::nullopt;
    const auto layout = digits->substr(0, 3) + "-" + digits->substr(3, 2) + "-" + digits->substr(5, 4);
    const auto keyword = std::string(typedKeyword(input)) + " is " + layout;
    if (at == 0) return keyword;
    return std::string(trim(t.substr(0, at))) + " " + keyword;
}

// Letters mixed with numbers: "r t x forty ninety" to "RTX 4090", "one a two b" to "1a2b".
std::optional<std::string> code(std::string_view input) {
    // typed and words run in parallel: matching uses the lower-cased word, while a word that is
    // neither letter nor number is written as typed.
    const auto typed = splitWords(input);
    std::vector<std::string> words;
    words.reserve(typed.size());
    for (auto word : typed)
        words.push_back(lower(word));
    // "o" isn't a letter here because word_to_digit reads it as zero.
    auto isLetter = [](const std::string& word) { return word.size() == 1 && isAsciiLetter(word[0]) && word != "o"; };
    if (words.size() < 2 || std::none_of(words.begin(), words.end(), isLetter) ||
        std::none_of(words.begin(), words.end(), [](const std::string& w) { return isNumberWord(w); }))
        return std::nullopt;
    // A text that starts with a digit and has nothing but letters and number words is written
    // without spaces, as "1a2b".
    const bool compact = word_to_digit(words[0]) && std::all_of(words.begin(), words.end(), [&](const std::string& w) {
                             return isLetter(w) || isNumberWord(w);
                         });

    std::string output;
    std::string group;
    bool lastWasNumber = false;
    auto spaceUnlessEmpty = [&] {
        if (!output.empty() && output.back() != ' ') output += ' ';
    };
    auto writtenGroup = [&] { return should_uppercase_abbrev(group) ? asciiUppered(group) : group; };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& word = words[i];
        if (isLetter(word)) {
            group += word;
            continue;
        }
        if (!group.empty()) {
            // Collected letters are written when the next other word arrives. They stick to a
            // number before them, and a lone "x" sticks to what follows: "x eighty six" gives
            // "x86", whereas "r t x forty ninety" gets a space after "RTX".
            const bool spaced = !compact && !lastWasNumber;
            if (spaced) spaceUnlessEmpty();
            output += writtenGroup();
            if (spaced && group != "x") output += ' ';
            group.clear();
        }
        std::optional<std::string> number;
        if (i + 1 < words.size()) {
            const auto& next = words[i + 1];
            const auto first = cardinal::words_to_number(word);
            const auto second = cardinal::words_to_number(next);
            // "forty ninety" is 40 / 10 * 1000 + 90, or 4090; "thirteen ninety" is 13 * 100 + 90,
            // or 1390. The values are used unchecked, relying on words_to_number to read what
            // passed the tens and teen tests.
            if (is_tens_word(word) && is_tens_word(next)) {
                number = toDecimal(*first / 10 * 1000 + *second);
            } else if (is_teen_word(word) && is_tens_word(next)) {
                number = toDecimal(*first * 100 + *second);
            } else if (is_tens_word(word)) {
                auto joint = cardinal::words_to_number(std::string(word).append(" ").append(next));
                // The joined value must exceed the tens word, as 86 does 80; otherwise the next
                // word is left for its own turn.
                if (joint && *joint > *first) number = toDecimal(*joint);
            }
            if (number) ++i;
        }
        if (!number) {
            if (auto digit = word_to_digit(word)) {
                number = std::string(1, *digit);
            } else if (auto value = cardinal::words_to_number(word); value && *value >= 10 && *value <= 99) {
                number = toDecimal(*value);
            }
        }
        if (number) {
            output += *number;
            lastWasNumber = true;
        } else {
            spaceUnlessEmpty();
            output += typed[i];
            lastWasNumber = false;
        }
    }
    if (!group.empty()) output += writtenGroup();
    // A text that comes out unchanged counts as no match, so parse goes on to the telephone form.
    if (output.empty() || output == input) return std::nullopt;
    return output;
}

} // namespace

std::optional<char> word_to_digit(std::string_view word) {
    if (word == "o" || word == "oh" || word == "zero") return '0';
    auto value = cardinal::ones_value(word);
    if (value && *value >= 1 && *value <= 9) return static_cast<char>('0' + *value);
    return std::nullopt;
}

bool is_teen_word(std::string_view word) {
    auto value = cardinal::ones_value(word);
    return value && *value >= 10;
}

bool is_tens_word(std::string_view word) { return cardinal::tens_value(word).has_value(); }

bool should_uppercase_abbrev(std::string_view group) {
    constexpr std::array<std::string_view, 8> groups{"rx", "rtx", "gtx", "amd", "cpu", "gpu", "usb", "hdmi"};
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

std::optional<std::string> parse_digit_sequence_with_double(std::string_view text) {
    auto digits = walkDigits(splitWords(text), Walk::Sequence);
    if (digits.empty()) return std::nullopt;
    return digits;
}

std::optional<std::string> parse_phone_number(std::string_view text) {
    std::string countryCode;
    std::string_view follows = text;
    if (text.starts_with("plus ")) {
        const auto words = splitWords(text.substr(5));
        std::size_t consumed = 0;
        if (words.size() >= 2 && is_tens_word(words[0])) {
            auto value = cardinal::words_to_number(std::string(words[0]) + " " + std::string(words[1]));
            // "plus forty four" followed by more words reads 44 from the first two as the country
            // code.
            if (value && *value >= 10 && *value <= 999) {
                countryCode = toDecimal(*value);
                consumed = 2;
            }
        } else if (auto first = words.empty() ? std::nullopt : word_to_digit(words[0])) {
            countryCode = std::string(1, *first);
            consumed = 1;
            if (words.size() >= 2) {
                if (auto second = word_to_digit(words[1])) {
                    countryCode += *second;
                    consumed = 2;
                }
            }
        } else if (!words.empty() && is_tens_word(words[0])) {
            countryCode = toDecimal(*cardinal::words_to_number(words[0]));
            consumed = 1;
        }
        if (!countryCode.empty()) {
            // A country code with no number after it is refused.
            if (consumed == words.size()) return std::nullopt;
            const auto rest = joinWords(words, consumed);
            // follows has to be a view into text, because rest is gone at the end of this block.
            const auto at = text.find(rest);
            if (at == std::string_view::npos) return std::nullopt;
            follows = text.substr(at);
        }
    }
    auto digits = parse_digit_sequence_with_double(follows);
    if (!digits) return std::nullopt;
    // Fewer than three digits don't count as a telephone number unless "plus " announced one.
    if (!text.starts_with("plus ") && digits->size() < 3) return std::nullopt;
    if (countryCode.empty()) return layOut(*digits);
    return "+" + countryCode + " " + layOut(*digits);
}

std::optional<std::string> parse(std::string_view text) {
    const auto lowered = lower(text);
    const auto t = trim(lowered);
    if (t.find(',') != std::string_view::npos || t.find(" point ") != std::string_view::npos) return std::nullopt;
    if (t.find(" dot ") != std::string_view::npos) return dotted(t);
    if (t.find("ssn") != std::string_view::npos) return socialSecurity(t, text);
    // Gets the typed text, not t, so that ordinary words keep their case.
    if (auto written = code(text)) return written;
    const auto words = splitWords(t);
    // One phone word is enough to go on; one scale word anywhere is enough to stop, as it speaks
    // of a quantity.
    if (std::none_of(words.begin(), words.end(), isPhoneWord) || std::any_of(words.begin(), words.end(), isScaleWord))
        return std::nullopt;
    return parse_phone_number(t);
}

} // namespace lextide::itn::en::telephone
