#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace norvox {

// The cases of an enumeration with their raw values, and the two look-ups over them.
template <typename E, std::size_t N> struct RawValueTable {
    std::array<std::pair<E, std::string_view>, N> rows;

    constexpr std::string_view rawValue(E value) const {
        for (const auto& [e, name] : rows) {
            if (e == value) return name;
        }
        return {};
    }
    constexpr std::optional<E> fromRawValue(std::string_view text) const {
        for (const auto& [e, name] : rows) {
            if (name == text) return e;
        }
        return std::nullopt;
    }
};

} // namespace norvox
