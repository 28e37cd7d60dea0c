/*
 * Reads the last word of a spoken number as an ordinal and the words before it as a cardinal, then
 * writes the combined value with its ending. Two constant tables hold the ordinal words, and parse
 * uses them both for the value and to choose between multiplying and adding. The ending is worked
 * out from the final number, not from the word heard.
 */
#include "Lextide/src/itn/en/ordinal.hpp"

#include "Lextide/src/itn/en/cardinal.hpp"
#include "Lextide/src/lib/text.hpp"

#include <unordered_map>

namespace lextide::itn::en::ordinal {
namespace {

using Table = std::unordered_map<std::string_view, std::int64_t>;

const Table& ordinalOnesAndTens() {
    static const Table table{{"zeroth", 0},     {"first", 1},        {"second", 2},      {"third", 3},
                             {"fourth", 4},     {"fifth", 5},        {"sixth", 6},       {"seventh", 7},
                             {"eighth", 8},     {"ninth", 9},        {"tenth", 10},      {"eleventh", 11},
                             {"twelfth", 12},   {"thirteenth", 13},  {"fourteenth", 14}, {"fifteenth", 15},
                             {"sixteenth", 16}, {"seventeenth", 17}, {"eighteenth", 18}, {"nineteenth", 19},
                             {"twentieth", 20}, {"thirtieth", 30},   {"fortieth", 40},   {"fiftieth", 50},
                             {"sixtieth", 60},  {"seventieth", 70},  {"eightieth", 80},  {"ninetieth", 90}};
    return table;
}

const Table& ordinalScales() {
    static const Table table{
        {"hundredth", 100}, {"thousandth", 1'000}, {"millionth", 1'000'000}, {"billionth", 1'000'000'000}};
    return table;
}

std::optional<std::int64_t> lookup(const Table& table, std::string_view word) {
    auto found = table.find(word);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

} // namespace

std::string_view suffix(std::int64_t number) {
    // The last two digits are checked first: 112 ends in 2 but gets "th", while 22 gets "nd".
    const auto lastTwo = number % 100;
    if (lastTwo >= 11 && lastTwo <= 13) return "th";
    switch (number % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
    }
}

std::optional<std::int64_t> word_value(std::string_view word) {
    if (auto value = lookup(ordinalOnesAndTens(), word)) return value;
    return lookup(ordinalScales(), word);
}

std::optional<std::string> parse(std::string_view text) {
    const auto lowered = lower(text);
    const auto words = splitWords(lowered);
    if (words.empty()) return std::nullopt;
    const auto last = words.back();
    const auto value = word_value(last);
    if (!value) return std::nullopt;
    if (words.size() == 1) return toDecimal(*value) + std::string(suffix(*value));

    auto head = cardinal::words_to_int64(joinWords(words, 0, words.size() - 1));
    if (!head) return std::nullopt;
    std::optional<std::int64_t> number;
    // A scale word multiplies: "two hundredth" is 2 times 100, written "200th".
    if (ordinalScales().contains(last)) {
        number = checkedMul(*head, *value);
    } else {
        // The head must have zeros where the ordinal goes: a multiple of 10 for values below 10,
        // of 100 for the others. "twenty first" gives 21; "five first" and "twenty twelfth" give
        // nothing.
        const std::int64_t unit = *value < 10 ? 10 : 100;
        if (*head % unit != 0) return std::nullopt;
        number = checkedAdd(*head, *value);
    }
    // Nothing here means the checked sum or product didn't fit.
    if (!number) return std::nullopt;
    return toDecimal(*number) + std::string(suffix(*number));
}

} // namespace lextide::itn::en::ordinal
