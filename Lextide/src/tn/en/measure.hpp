#pragma once

#include <optional>
#include <string>
#include <string_view>

// Written measures to words: "5 km" to "five kilometers", "25°C" to "twenty five degrees
// Celsius", "10x20 m2" to "ten by twenty square meters", "5 kg/m" to "five kilograms per
// meter". Pure; the unit table is built once.
namespace lextide::tn::en::measure {

std::optional<std::string> parse(std::string_view text);

} // namespace lextide::tn::en::measure
