/*
 * Turns floating-point values into text through one template, so that both widths follow the same
 * rule.
 */
#include "Norvox/Foundation/Logging/NumberText.hpp"

#include <charconv>
#include <cmath>

namespace norvox {

namespace {

template <typename Real> std::string describe(Real value) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // 16000 gains ".0"; 0.5, 1e+20, inf and nan stay as they are.
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

} // namespace

std::string describeDouble(double value) { return describe(value); }

std::string describeFloat(float value) { return describe(value); }

} // namespace norvox
