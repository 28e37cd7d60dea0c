/*
 * Turns numbers into ordinal words in two directions of use: other code passes a number or its
 * cardinal words, while parse takes written forms such as "21st". Each ordinal is made from the
 * cardinal reading by changing only its last word, so the number words themselves come from
 * number_to_words. In parse, a suffix that does not belong to its number is not corrected but
 * spoken after the number as written.
 */
#include "Lextide/src/tn/en/ordinal.hpp"

#include "Lextide/src/lib/checked.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/number_words.hpp"

#include <unordered_map>

namespace lextide::tn::en::ordinal {
namespace {

// Holds the words a cardinal from number_to_words can end in, apart from "zero", "quadrillion" and
// "quintillion". Those three are left to the plain "th" in cardinal_to_ordinal, which gives
// "zeroth". The map is built on first use, and its views point at string literals.
const std::unordered_map<std::string_view, std::string_view>& ordinalWords() {
    static const std::unordered_map<std::string_view, std::string_view> table{{"one", "first"},
                                                                              {"two", "second"},
                                                                              {"three", "third"},
                                                                              {"four", "fourth"},
                                                                              {"five", "fifth"},
                                                                              {"six", "sixth"},
                                                                              {"seven", "seventh"},
                                                                              {"eight", "eighth"},
                                                                              {"nine", "ninth"},
                                                                              {"ten", "tenth"},
                                                                              {"eleven", "eleventh"},
                                                                              {"twelve", "twelfth"},
                                                                              {"thirteen", "thirteenth"},
                                                                              {"fourteen", "fourteenth"},
                                                                              {"fifteen", "fifteenth"},
                                                                              {"sixteen", "sixteenth"},
                                                                              {"seventeen", "seventeenth"},
                                                                              {"eighteen", "eighteenth"},
                                                                              {"nineteen", "nineteenth"},
                                                                              {"twenty", "twentieth"},
                                                                              {"thirty", "thirtieth"},
                                                                              {"forty", "fortieth"},
                                                                              {"fifty", "fiftieth"},
                                                                              {"sixty", "sixtieth"},
                                                                              {"seventy", "seventieth"},
                                                                              {"eighty", "eightieth"},
                                                                              {"ninety", "ninetieth"},
                                                                              {"hundred", "hundredth"},
                                                                              {"thousand", "thousandth"},
                                                                              {"million", "millionth"},
                                                                              {"billion", "billionth"},
                                                                              {"trillion", "trillionth"}};
    return table;
}

std::string_view expectedSuffix(std::int64_t value) {
    // 11, 12 and 13 take "th" in each hundred, so the last two digits are tested before the last
    // one: 112 gives "th", 122 gives "nd".
    const auto lastTwo = value % 100;
    if (lastTwo >= 11 && lastTwo <= 13) return "th";
    switch (value % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
    }
}

} // namespace

// Only the last word changes: "one hundred five" becomes "one hundred fifth".
std::string cardinal_to_ordinal(std::string_view words) {
    const auto split = splitWords(words);
    // Without any word there is nothing to change, and `split.back()` below needs at least one.
    if (split.empty()) return std::string(words);
    auto found = ordinalWords().find(split.back());
    if (found == ordinalWords().end()) return std::string(words) + "th";
    // A single word has nothing before it; the join below would put a space in front.
    if (split.size() == 1) return std::string(found->second);
    return joinWords(split, 0, split.size() - 1) + " " + std::string(found->second);
}

std::string number_to_ordinal_words(std::int64_t n) { return cardinal_to_ordinal(number_to_words(n)); }

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    // Shorter text would make `size() - 2` wrap around, and substr would then throw.
    if (trimmed.size() < 2) return std::nullopt;
    const auto suffix = trimmed.substr(trimmed.size() - 2);
    // The suffix must be in lower case; "21ST" gives nothing.
    if (suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") return std::nullopt;
    // Commas are dropped before parsing, so "1,001st" reads "one thousand first".
    const auto digits = withoutCommas(trimmed.substr(0, trimmed.size() - 2));
    const auto value = parseInt64Digits(digits);
    if (!value) return std::nullopt;
    // With the fitting suffix the number becomes a true ordinal: "21st" is "twenty first".
    if (suffix == expectedSuffix(*value)) return number_to_ordinal_words(*value);
    // With any other suffix, numbers from 100 up are spelled digit by digit and smaller ones read
    // as a cardinal: "121th" gives "one two one th" and "21th" gives "twenty one th".
    const auto number = *value >= 100 ? spell_digits(digits) : number_to_words(*value);
    return number + " " + std::string(suffix);
}

} // namespace lextide::tn::en::ordinal
