#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace norvox {

// The option classifier's three inputs for a context and 2 to 32 options: every UTF-8 byte b
// as b + 1 (0 pads), the context cut to 224 bytes, each option to 96 in its slot of 32, and a
// mask of the live slots; plus what was cut. Throws KesrS1FormsError for an empty context, a
// wrong option count or an empty option, in that order. An immutable value.
struct KesrS1FormsInput {
    static constexpr std::size_t contextBytes = 224;
    static constexpr std::size_t optionBytes = 96;
    static constexpr std::size_t slots = 32;

    KesrS1FormsInput(std::string_view context, const std::vector<std::string_view>& options);

    std::array<std::int32_t, contextBytes> contextIds{};
    std::array<std::int32_t, slots * optionBytes> optionIds{}; // slot s, byte j at s × 96 + j
    std::array<std::int32_t, slots> optionMask{};
    bool contextWasTruncated = false;
    std::vector<int> truncatedOptionIndices; // ascending
};

} // namespace norvox
