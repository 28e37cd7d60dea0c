#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Written clock times to words: "3:00" to "three o'clock", "3:00 pm" to "three PM",
// "12:30:45" to "twelve hours thirty minutes and forty five seconds", "10:30est" to "ten thirty
// EST". Pure.
namespace lextide::tn::en::time {

std::optional<std::string> parse(std::string_view text);
// "three oh five", "twelve thirty"; a zero minute says "o'clock" when `oclock` is set.
std::string spell_hour_minute(std::uint32_t hour, std::uint32_t minute, bool oclock);
// A trimmed, non-empty run of ASCII digits that fits 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text);
// Every colon-separated field as a number, or nothing when one is no number.
std::optional<std::vector<std::uint32_t>> spell_colon_time(std::string_view core);

} // namespace lextide::tn::en::time
