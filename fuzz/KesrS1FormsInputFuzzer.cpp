// Fuzz target: the option classifier's byte grid from any context and options (the input split
// at 0xFF bytes, the first piece the context). Bad arguments are refused with
// KesrS1FormsError, never a crash; every id lies in 0...256.
#include "Norvox/ASR/Offline/KesrS1FormsError.hpp"
#include "Norvox/ASR/Offline/KesrS1FormsInput.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || static_cast<unsigned char>(text[i]) == 0xFF) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    const std::vector<std::string_view> options(pieces.begin() + 1, pieces.end());
    try {
        const norvox::KesrS1FormsInput input(pieces.front(), options);
        const auto inRange = [](std::int32_t id) { return id >= 0 && id <= 256; };
        if (!std::all_of(input.contextIds.begin(), input.contextIds.end(), inRange) ||
            !std::all_of(input.optionIds.begin(), input.optionIds.end(), inRange))
            std::abort();
    } catch (const norvox::KesrS1FormsError&) {
    }
    return 0;
}
