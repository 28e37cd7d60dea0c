#pragma once

#include <cstddef>
#include <vector>

namespace platform::accelerate {
class ComputePool;
}

namespace platform::ctranslate2 {

class TransformerModel;

// The encoder output of one source: `length` rows of the model width.
struct EncodedSource {
    std::size_t length = 0;
    std::vector<float> memory;
};

// Runs the encoder of a model over a batch of token-id sequences at once: the rows of all
// sources go through every linear layer together, while attention stays within each source (so
// no padding or mask is needed). Holds references only; concurrent encode() calls are safe.
class TransformerEncoder {
public:
    TransformerEncoder(const TransformerModel& model, accelerate::ComputePool& pool) : model_(model), pool_(pool) {}

    // Each source must hold at least one id and at most as many as the model has positions;
    // throws std::invalid_argument otherwise.
    std::vector<EncodedSource> encode(const std::vector<std::vector<std::size_t>>& sources) const;

private:
    const TransformerModel& model_;
    accelerate::ComputePool& pool_;
};

} // namespace platform::ctranslate2
