#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace norvox {

// The voice-enhancement model sizes.
enum class LocalVqeVariant { v13, v12 };

inline constexpr std::array allLocalVqeVariants{LocalVqeVariant::v13, LocalVqeVariant::v12};

constexpr std::string_view rawValue(LocalVqeVariant value) {
    switch (value) {
    case LocalVqeVariant::v13: return "v1.3";
    case LocalVqeVariant::v12: return "v1.2";
    }
    return {};
}

// The case whose raw value is exactly `text`.
constexpr std::optional<LocalVqeVariant> localVqeVariantFromRawValue(std::string_view text) {
    for (auto value : allLocalVqeVariants) {
        if (rawValue(value) == text) return value;
    }
    return std::nullopt;
}

} // namespace norvox
