/*
 * Supplies the process-wide default tuning and derives a term's context-biasing weight from its
 * token count: short terms are tapered, long ones raised, the rest left alone.
 */
#include "Norvox/Vocabulary/VocabularyRescorerConfig.hpp"

#include "Norvox/Vocabulary/ContextBiasingConstants.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {

const VocabularyRescorerConfig& VocabularyRescorerConfig::defaultValue() {
    // The values are positional, so their order has to follow the field order of the struct.
    static const VocabularyRescorerConfig config{
        true,
        ContextBiasingConstants::defaultReferenceTokenCount,
        ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
        ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
        ContextBiasingConstants::defaultSpotterRescueMinSimilarity(),
        ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(),
        ContextBiasingConstants::defaultSpotterRescueEnabled(),
    };
    return config;
}

float VocabularyRescorerConfig::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    const auto pivot = shortTermCbwTaperPivot;
    // With pivot 4, exponent 2 and 2 tokens the factor is (2/4)^2 = 0.25; a count of 0 is taken as
    // 1.
    if (pivot >= 2 && tokenCount < pivot) {
        const float ratio = static_cast<float>(std::max<std::int64_t>(tokenCount, 1)) / static_cast<float>(pivot);
        return baseCbw * std::pow(ratio, shortTermCbwTaperExponent);
    }
    // Reference 3 and 12 tokens give 1 + 0.3 · log2(4) = 1.6.
    if (tokenCount > referenceTokenCount) {
        const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
        return baseCbw * (1.0f + 0.3f * std::log2(ratio));
    }
    return baseCbw;
}

} // namespace norvox
