#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace norvox {

// The word-position states of the segmentation model; the raw value indexes every table.
enum class JiebaHmmState : std::uint8_t {
    begin = 0,  // first character of a word of two or more characters (B)
    middle = 1, // inner character of such a word (M)
    end = 2,    // last character of such a word (E)
    single = 3, // a word of one character (S)
};

inline constexpr std::array allJiebaHmmStates{JiebaHmmState::begin, JiebaHmmState::middle, JiebaHmmState::end,
                                              JiebaHmmState::single};

constexpr int rawValue(JiebaHmmState state) { return static_cast<int>(state); }

// The state of raw value 0 ... 3; nothing for any other value.
constexpr std::optional<JiebaHmmState> jiebaHmmStateFromRawValue(int value) {
    if (value < 0 || value > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(value);
}

} // namespace norvox
