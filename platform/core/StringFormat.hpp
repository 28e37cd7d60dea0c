#pragma once

#include <string>

namespace platform {

// One number in a printf format that takes a single double, such as "%.2f" or "%5.1f%%", as
// the C library prints it (the "C" locale's decimal point unless the process changed it), never
// cut short. The format is the caller's own literal, never outside text. Thread-safe.
std::string formatted(const char* format, double value);

} // namespace platform
