#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// Where the PocketTTS models run: the GPU, the Neural Engine, or the Neural Engine with a
// stateful model.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

inline constexpr std::array allPocketTtsModelPlacements{PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane,
                                                        PocketTtsModelPlacement::aneState};

constexpr std::string_view rawValue(PocketTtsModelPlacement value) {
    switch (value) {
    case PocketTtsModelPlacement::gpu: return "gpu";
    case PocketTtsModelPlacement::ane: return "ane";
    case PocketTtsModelPlacement::aneState: return "ane-state";
    }
    return {};
}

// The case name log lines print: "gpu", "ane", "aneState" (the raw value of the last differs).
constexpr std::string_view caseName(PocketTtsModelPlacement value) {
    return value == PocketTtsModelPlacement::aneState ? "aneState" : rawValue(value);
}

// The case whose raw value is exactly `text`.
constexpr std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromRawValue(std::string_view text) {
    for (auto value : allPocketTtsModelPlacements) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

} // namespace norvox
