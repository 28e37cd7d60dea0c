#pragma once

#include <string>

namespace parlix {

// `value` with `digits` digits after a point, as "%.*f" prints it in the C locale: log lines
// read the same whatever locale the desktop set for the process.
std::string decimalText(double value, int digits);

} // namespace parlix
