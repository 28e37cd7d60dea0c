#pragma once

#include <optional>
#include <string>
#include <string_view>

// Decimal numbers as text, always with a point and never a locale's comma, whatever locale the
// desktop set for the process. Safe from any thread.
namespace platform {

// `value` with `digits` digits after the point, as "%.*f" prints it in the "C" locale
// ("inf", "-inf" and "nan" for the values without digits).
std::string decimalText(double value, int digits);

// The shortest text that reads back as exactly `value`, so that 0.6f is "0.6" and not
// "0.6000000238418579".
std::string decimalText(float value);
std::string decimalText(double value);

// The whole text as a finite number: an optional "-", digits with an optional point, and an
// optional exponent. Anything else (blanks, "+", hexadecimal, "inf", "nan", a value beyond the
// type's range, trailing characters) gives none.
std::optional<double> parseDouble(std::string_view text);
std::optional<float> parseFloat(std::string_view text);

} // namespace platform
