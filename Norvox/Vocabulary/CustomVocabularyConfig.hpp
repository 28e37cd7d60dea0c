#pragma once

#include "Norvox/Vocabulary/CustomVocabularyTerm.hpp"
#include "platform/core/JsonFwd.hpp"

#include <optional>
#include <vector>

namespace norvox {

// The JSON document of a vocabulary file, as written: the terms and the optional thresholds.
// A plain value.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;           // normalised CTC log-probability
    std::optional<float> minSimilarity;         // 0...1
    std::optional<float> minCombinedConfidence; // 0...1
    std::optional<int> minTermLength;           // characters

    // "terms" always; the other keys when present.
    platform::Json toJson() const;
    // "terms" (an array of term objects) is required; the thresholds may be missing or null.
    // A wrong shape throws PlatformError (Cocoa 259).
    static CustomVocabularyConfig fromJson(const platform::Json& json);

    friend bool operator==(const CustomVocabularyConfig&, const CustomVocabularyConfig&) = default;
};

} // namespace norvox
