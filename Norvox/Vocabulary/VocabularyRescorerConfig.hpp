#pragma once

#include <cstdint>

namespace norvox {

// The tuning of a vocabulary rescorer: how the context-biasing weight follows a term's token
// count, and the floors of the spotter rescue. A plain value; defaultValue() reads the
// environment once, at its first use, and is then fixed for the process (thread-safe).
struct VocabularyRescorerConfig {
    bool useAdaptiveThresholds = true;                // scale the weight by the term's token count
    std::int64_t referenceTokenCount = 3;             // token count at and below which the weight is not raised
    std::int64_t shortTermCbwTaperPivot = 1;          // token count below which the weight tapers (from 2 on)
    float shortTermCbwTaperExponent = 2.0f;           // exponent of the taper
    float spotterRescueMinSimilarity = 0.0f;          // least similarity of a one-word rescue (0...1)
    float spotterRescueMultiWordMinSimilarity = 0.0f; // least similarity of a multi-word rescue
    bool spotterRescueEnabled = true;                 // whether the spotter rescue runs

    // (true, 3, "NRVX_CBW_TAPER_PIVOT" else 1, "NRVX_CBW_TAPER_EXP" else 2.0, "NRVX_SPOTTER_MIN_SIM"
    // else 0.0, "NRVX_SPOTTER_MIN_SIM_MULTI" else 0.0, "NRVX_SPOTTER_RESCUE" else true).
    static const VocabularyRescorerConfig& defaultValue();

    // The weight added to a term of `tokenCount` tokens, in single precision: w unchanged
    // without adaptive thresholds; tapered by (max(n, 1) / pivot)^exponent below a pivot of 2
    // or more; raised by 1 + 0.3 · log2(n / reference) above the reference; else w. A reference
    // of 0 or less is the caller's fault (the logarithm is then not finite).
    float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;

    friend bool operator==(const VocabularyRescorerConfig&, const VocabularyRescorerConfig&) = default;
};

} // namespace norvox
