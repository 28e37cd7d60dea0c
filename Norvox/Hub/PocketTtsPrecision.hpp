#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The precision of the PocketTTS flow model.
enum class PocketTtsPrecision { fp16, int8 };

inline constexpr std::array allPocketTtsPrecisions{PocketTtsPrecision::fp16, PocketTtsPrecision::int8};

// The case name log lines print: "fp16", "int8".
constexpr std::string_view caseName(PocketTtsPrecision value) {
    return value == PocketTtsPrecision::int8 ? "int8" : "fp16";
}

} // namespace norvox
