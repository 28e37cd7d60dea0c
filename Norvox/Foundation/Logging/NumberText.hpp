#pragma once

#include <string>

namespace norvox {

// A Double as the package's log lines print it: the shortest text that reads back as the same
// value, always with a decimal point for finite whole numbers ("16000.0", "0.3333333333333333",
// "inf", "nan").
std::string describeDouble(double value);
// The same for a Float: the shortest text that reads back as the same Float ("0.9", "1.0").
std::string describeFloat(float value);

} // namespace norvox
