/*
 * Turns weighted encoder rows into acoustic embeddings in one pass, carrying a running weight and
 * a partial sum from frame to frame.
 */
#include "Norvox/ASR/Offline/ParaformerCif.hpp"

#include "Norvox/ASR/Offline/ParaformerConfig.hpp"

#include <algorithm>

namespace norvox {

ParaformerCif::Result ParaformerCif::integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                                                    std::span<const float> alphas) {
    const auto width =
        encRows.empty() ? static_cast<std::size_t>(ParaformerConfig::encoderDim) : encRows.front().size();
    const auto frames = std::min(encRows.size(), alphas.size());
    Result result;
    float weight = 0;
    std::vector<float> sum(width, 0.0f);
    for (std::size_t i = 0; i < frames; ++i) {
        const float h = alphas[i];
        const auto& row = encRows[i];
        weight += h;
        if (weight < ParaformerConfig::cifThreshold) {
            for (std::size_t d = 0; d < width; ++d)
                sum[d] += h * row[d];
            continue;
        }
        // The crossing frame is split between two embeddings: at a running weight of 0.8, h = 0.5
        // gives 1.3, so 0.2 of the row closes this one and 0.3 opens the next.
        const float rest = weight - ParaformerConfig::cifThreshold;
        const float used = h - rest;
        for (std::size_t d = 0; d < width; ++d)
            sum[d] += used * row[d];
        result.embeds.push_back(std::move(sum));
        result.fireFrames.push_back(static_cast<int>(i));
        sum.assign(width, 0.0f);
        for (std::size_t d = 0; d < width; ++d)
            sum[d] = (h - used) * row[d];
        weight = rest;
    }
    // The tail adds weight but no row values: a leftover of 0.6 reaches 1.05 and is emitted, while
    // 0.5 stops at 0.95 and is dropped.
    weight += ParaformerConfig::cifTailThreshold;
    if (weight >= ParaformerConfig::cifThreshold) {
        result.embeds.push_back(std::move(sum));
        result.fireFrames.push_back(static_cast<int>(frames));
    }
    return result;
}

} // namespace norvox
