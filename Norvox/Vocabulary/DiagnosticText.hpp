#pragma once

#include <string>

// Numbers as the rescorer's diagnostic lines and reasons print them.
namespace norvox::diagnostictext {

// The C format "%.<decimals>f" ("-inf", "nan" for those).
std::string fixed(double value, int decimals = 2);
// The shortest text that reads back as the same Float, with ".0" after whole numbers ("3.0", "0.55").
std::string shortest(float value);

} // namespace norvox::diagnostictext
