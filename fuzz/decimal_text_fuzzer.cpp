// Fuzz target: decimal numbers as text. What reads as a number is finite and reads back
// unchanged from its own shortest text.
#include "platform/core/DecimalText.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <typename Number>
void checkRoundTrip(const std::optional<Number>& value, std::optional<Number> (*parse)(std::string_view)) {
    if (!value) return;
    if (!std::isfinite(*value) || parse(platform::decimalText(*value)) != value) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkRoundTrip(platform::parseDouble(text), platform::parseDouble);
    checkRoundTrip(platform::parseFloat(text), platform::parseFloat);
    return 0;
}
