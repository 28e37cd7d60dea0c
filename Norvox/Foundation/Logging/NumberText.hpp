#pragma once

#include <string>

namespace norvox {

// A Double as the package's log lines print it: the shortest text that reads back as the same
// value, always with a decimal point for finite whole numbers ("16000.0", "0.3333333333333333",
// "inf", "nan").
std::string describeDouble(double value);
// The same for a Float: the shortest text that reads back as the same 32-bit value ("0.65" for
// 0.65f, not the digits of its double widening; "4.0", "inf").
std::string describeFloat(float value);

} // namespace norvox
