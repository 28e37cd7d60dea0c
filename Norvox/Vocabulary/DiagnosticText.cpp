#include "Norvox/Vocabulary/DiagnosticText.hpp"

#include "Norvox/Foundation/Logging/NumberText.hpp"

#include <charconv>
#include <cmath>

namespace norvox::diagnostictext {

std::string fixed(double value, int decimals) { return fixedDecimals(value, decimals); }

std::string shortest(float value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

} // namespace norvox::diagnostictext
