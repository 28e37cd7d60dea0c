/*
 * Reads a street address such as "123 N Main St, Springfield, IL 62704" as words. The parser goes
 * through the tokens from left to right: house number, optional direction, street name, street
 * type, and then either the end or a comma with a tail. Each part adds items to a list that is
 * joined at the end. A missing house number or street type makes it decline, which leaves the text
 * to the rules after it.
 */
#include "Lextide/src/tn/en/address.hpp"

#include "Lextide/src/lib/checked.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/date.hpp"
#include "Lextide/src/tn/en/number_words.hpp"
#include "Lextide/src/tn/en/ordinal.hpp"

#include <unordered_map>
#include <vector>

namespace lextide::tn::en::address {
namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

// Street types, looked up lower-cased.
const Table& suffixes() {
    // Built on the first call and then shared. The keys must be lower-case, because parse
    // lower-cases the token before the lookup.
    static const Table table{{"st", "Street"},   {"ave", "Avenue"},      {"blvd", "Boulevard"}, {"rd", "Road"},
                             {"dr", "Drive"},    {"ln", "Lane"},         {"ct", "Court"},       {"pl", "Place"},
                             {"ter", "Terrace"}, {"cir", "Circle"},      {"way", "Way"},        {"pkwy", "Parkway"},
                             {"hwy", "Highway"}, {"expy", "Expressway"}, {"sq", "Square"},      {"trl", "Trail"}};
    return table;
}

// Compass directions, exactly as written.
const Table& directions() {
    // Case counts here, so "n" after the house number is taken as a part of the street name.
    static const Table table{{"N", "North"},      {"S", "South"},      {"E", "East"},       {"W", "West"},
                             {"NE", "Northeast"}, {"NW", "Northwest"}, {"SE", "Southeast"}, {"SW", "Southwest"}};
    return table;
}

// The postal codes of the 50 states, exactly as written.
const Table& states() {
    // "NE" is also a direction. The position decides: right after the house number it reads as
    // Northeast, in the tail as Nebraska.
    static const Table table{
        {"AL", "Alabama"},        {"AK", "Alaska"},       {"AZ", "Arizona"},      {"AR", "Arkansas"},
        {"CA", "California"},     {"CO", "Colorado"},     {"CT", "Connecticut"},  {"DE", "Delaware"},
        {"FL", "Florida"},        {"GA", "Georgia"},      {"HI", "Hawaii"},       {"ID", "Idaho"},
        {"IL", "Illinois"},       {"IN", "Indiana"},      {"IA", "Iowa"},         {"KS", "Kansas"},
        {"KY", "Kentucky"},       {"LA", "Louisiana"},    {"ME", "Maine"},        {"MD", "Maryland"},
        {"MA", "Massachusetts"},  {"MI", "Michigan"},     {"MN", "Minnesota"},    {"MS", "Mississippi"},
        {"MO", "Missouri"},       {"MT", "Montana"},      {"NE", "Nebraska"},     {"NV", "Nevada"},
        {"NH", "New Hampshire"},  {"NJ", "New Jersey"},   {"NM", "New Mexico"},   {"NY", "New York"},
        {"NC", "North Carolina"}, {"ND", "North Dakota"}, {"OH", "Ohio"},         {"OK", "Oklahoma"},
        {"OR", "Oregon"},         {"PA", "Pennsylvania"}, {"RI", "Rhode Island"}, {"SC", "South Carolina"},
        {"SD", "South Dakota"},   {"TN", "Tennessee"},    {"TX", "Texas"},        {"UT", "Utah"},
        {"VT", "Vermont"},        {"VA", "Virginia"},     {"WA", "Washington"},   {"WV", "West Virginia"},
        {"WI", "Wisconsin"},      {"WY", "Wyoming"}};
    return table;
}

// The returned view points at the table's string literals and not at `key`, so a temporary key is
// fine.
std::optional<std::string_view> lookup(const Table& table, std::string_view key) {
    auto found = table.find(key);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// The rest after the street type: ", Springfield, IL 62704".
std::string tailItem(std::string_view token) {
    if (auto state = lookup(states(), token)) return std::string(*state);
    // Exactly five digits are read one by one. Other tokens, such as a city name, a comma or
    // "62704-1234", stay as written.
    if (token.size() == 5 && isAsciiDigits(token)) return spell_digits(token);
    return std::string(token);
}

std::string joinItems(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        // A comma attaches to the item before it, so "Street", "," and "Springfield" become
        // "Street, Springfield".
        if (!out.empty() && item != ",") out += ' ';
        out += item;
    }
    return out;
}

} // namespace

std::optional<std::string> read_house_number(std::string_view token) {
    const auto value = isAsciiDigits(token) ? parseInt64Digits(token) : std::nullopt;
    // The number must also fit 32 unsigned bits: 4294967295 is accepted, and anything larger
    // declines.
    const auto number = value ? narrow<std::uint32_t>(*value) : std::nullopt;
    if (!number) return std::nullopt;
    const auto year = date::verbalize_year(*number);
    std::string out;
    // The number is read the way a year is, but an "oh" in that reading becomes "zero".
    for (auto word : splitWords(year))
        out += (out.empty() ? "" : " ") + std::string(word == "oh" ? "zero" : word);
    return out;
}

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    // A span that ends in punctuation is declined. In a sentence, the search can then take the
    // shorter span and leave the final period or comma outside.
    if (trimmed.empty() || !(isAsciiLetter(trimmed.back()) || isAsciiDigit(trimmed.back()))) return std::nullopt;
    // Spaces around each comma make it a token of its own, even in "St,Springfield". The tokens
    // are views into this string, so it must not change while they are used.
    std::string spaced;
    for (char c : trimmed)
        spaced += c == ',' ? std::string(" , ") : std::string(1, c);
    const auto tokens = splitWords(spaced);
    // Two tokens are the minimum, which also makes the access to tokens[1] below valid.
    if (tokens.size() < 2) return std::nullopt;

    std::vector<std::string> items;
    auto house = read_house_number(tokens[0]);
    if (!house) return std::nullopt;
    items.push_back(std::move(*house));
    std::size_t i = 1;
    if (auto direction = lookup(directions(), tokens[1])) {
        items.emplace_back(*direction);
        ++i;
    }
    // Collects the street name until the first token that is a street type. In "22 W 5th Ave" the
    // loop starts at "5th" and stops at "Ave". Reaching a comma or the end first means there is no
    // street type, and the text is declined.
    for (;; ++i) {
        if (i >= tokens.size() || tokens[i] == ",") return std::nullopt;
        if (auto type = lookup(suffixes(), asciiLowered(tokens[i]))) {
            items.emplace_back(*type);
            break;
        }
        // Name tokens that the ordinal parser accepts are replaced by its reading; the others keep
        // their spelling.
        auto ordinal = ordinal::parse(tokens[i]);
        items.push_back(ordinal ? std::move(*ordinal) : std::string(tokens[i]));
    }
    // Steps past the street type; when nothing follows, the address is already complete.
    if (++i < tokens.size()) {
        // Only a comma may follow the street type ("Ave NW" is no address of this form).
        if (tokens[i] != ",") return std::nullopt;
        // Starts at the comma itself, so that it becomes an item and appears in the output.
        for (; i < tokens.size(); ++i)
            items.push_back(tailItem(tokens[i]));
    }
    return joinItems(items);
}

} // namespace lextide::tn::en::address
