#pragma once

#include "Norvox/Vocabulary/RescoringResult.hpp"

#include <string>
#include <vector>

namespace norvox {

// A rescored transcript. A plain value; the boosting session fills detectedTerms.
struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements; // in the order applied
    bool wasModified = false;                  // exactly when replacements is not empty
    std::vector<std::string> detectedTerms;    // terms the spotter heard, earliest first
};

} // namespace norvox
