#include "Norvox/Diarization/DecimalIdentifier.hpp"

#include <charconv>

namespace norvox {

std::optional<std::int64_t> parseDecimalIdentifier(std::string_view text) {
    // from_chars takes a "-" but not a "+"; a "+" followed by another sign is refused.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

} // namespace norvox
