#pragma once

#include <string>
#include <vector>

namespace norvox {

// The verdict on one audio buffer: usable or not, its length, and the problems found in order.
struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0; // seconds at 16,000 Hz
    std::vector<std::string> issues;
};

} // namespace norvox
