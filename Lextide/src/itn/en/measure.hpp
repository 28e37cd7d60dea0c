#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// Spoken measures to a number and a unit symbol: "five kilometers" to "5 km", "sixty miles per
// hour" to "60 mph", "five square meters" to "5 m²". Pure; the unit table is constant.
namespace lextide::itn::en::measure {

struct UnitMapping {
    std::string_view spoken; // with one leading space, so a suffix match needs a word boundary
    std::string_view symbol;
};

std::optional<std::string> parse(std::string_view text);
// A spoken number followed by one unit: (written number, unit symbol).
std::optional<std::pair<std::string, std::string>> parse_number_and_unit(std::string_view text);
// The symbol of the (lower-cased) words of one unit.
std::optional<std::string_view> get_unit_symbol(std::string_view unit);
// The unit table in the order it is scanned.
std::span<const UnitMapping> get_unit_mappings();

} // namespace lextide::itn::en::measure
