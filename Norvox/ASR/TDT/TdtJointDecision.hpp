#pragma once

#include <optional>
#include <vector>

namespace norvox {

// The result of one joint evaluation. A plain value.
struct TdtJointDecision {
    int token = 0;                                // most likely token
    float probability = 0;                        // its probability, as the model gave it
    int durationBin = 0;                          // duration bin index
    std::optional<std::vector<int>> topKIds;      // alternative token ids, when asked for and given
    std::optional<std::vector<float>> topKLogits; // their logits
};

} // namespace norvox
