/*
 * Formats numbers for diagnostics, with a given number of decimals or in the shortest exact form.
 */
#include "Norvox/Vocabulary/DiagnosticText.hpp"

#include "platform/core/DecimalText.hpp"

#include <charconv>
#include <cmath>

namespace norvox::diagnostictext {

std::string fixed(double value, int decimals) { return platform::decimalText(value, decimals); }

std::string shortest(float value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // Exponent forms such as "1e+20" stay as they are.
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

} // namespace norvox::diagnostictext
