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

// Flow token slots: 500 or 1000.
constexpr int flowTokenBucket(ChatterboxNanoOutputCapacity value) {
    return value == ChatterboxNanoOutputCapacity::extended ? 1000 : 500;
}
// Flow and vocoder mel-frame slots, twice the token slots: 1000 or 2000.
constexpr int melFrameBucket(ChatterboxNanoOutputCapacity value) { return 2 * flowTokenBucket(value); }

// Speech tokens one utterance may generate with a voice of `promptTokens` prompt tokens: the flow
// slots minus the prompt and the three silence tokens, never below 0.
constexpr int generationBudget(ChatterboxNanoOutputCapacity value, int promptTokens) {
    const int left = flowTokenBucket(value) - promptTokens - 3;
    return left > 0 ? left : 0;
}

} // namespace norvox
