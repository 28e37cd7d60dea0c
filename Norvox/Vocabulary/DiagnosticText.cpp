#include "Norvox/Vocabulary/DiagnosticText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace norvox::diagnostictext {

std::string fixed(double value, int decimals) {
    char text[400];
    const int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return length < 0 ? std::string()
                      : std::string(text, static_cast<std::size_t>(std::min<int>(length, sizeof text - 1)));
}

std::string shortest(float value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

} // namespace norvox::diagnostictext
