#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The output capacity of Chatterbox Nano: `extended` takes the longer flow and vocoder.
enum class ChatterboxNanoOutputCapacity { standard, extended };

inline constexpr std::array allChatterboxNanoOutputCapacitys{ChatterboxNanoOutputCapacity::standard,
                                                             ChatterboxNanoOutputCapacity::extended};

constexpr std::string_view rawValue(ChatterboxNanoOutputCapacity value) {
    switch (value) {
    case ChatterboxNanoOutputCapacity::standard: return "standard";
    case ChatterboxNanoOutputCapacity::extended: return "extended";
    }
    return {};
}

// The case whose raw value is exactly `text`.
constexpr std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacityFromRawValue(std::string_view text) {
    for (auto value : allChatterboxNanoOutputCapacitys) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

} // namespace norvox
