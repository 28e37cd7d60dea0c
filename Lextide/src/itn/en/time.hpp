#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Spoken clock times to written ones: "five thirty" to "05:30", "quarter past five p m" to
// "05:15 p.m.", "ten to five" to "04:50", "five p m e s t" to "05:00 p.m. est". Pure.
namespace lextide::itn::en::time {

std::optional<std::string> parse(std::string_view text);
// "HH:MM", then " period" and " zone" when they are not empty; the hour is written as given.
std::string format_time(std::int64_t hour, std::int64_t minute, std::string_view period, std::string_view zone);

} // namespace lextide::itn::en::time
