#include "ParlixShell/Engines/DecimalText.hpp"

#include <charconv>

namespace parlix {

std::string decimalText(double value, int digits) {
    char text[400]; // room for the largest finite double in fixed notation
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
    if (result.ec != std::errc{}) return "?";
    return std::string(text, result.ptr);
}

} // namespace parlix
