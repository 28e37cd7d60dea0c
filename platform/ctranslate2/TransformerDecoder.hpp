#pragma once

#include "platform/ctranslate2/DecodingProfile.hpp"
#include "platform/ctranslate2/TransformerEncoder.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace platform::ctranslate2 {

// The cross-attention keys and values of one encoded source, made once per source: for each
// decoder layer, `length` rows of the model width of keys followed by as many of values.
struct CrossAttentionMemory {
    std::size_t length = 0;
    std::vector<std::vector<float>> layers; // per layer: length rows of [keys | values]
};

// What one hypothesis has seen so far: the self-attention keys and values of every step, one
// block per step holding, for each decoder layer, a row of keys then a row of values (the model
// width each). Blocks never change once their step is done, so hypotheses that share a history
// share its blocks: a beam taking over another's history copies one pointer per step, not the
// keys and values.
struct DecoderCache {
    std::vector<std::shared_ptr<std::vector<float>>> steps;

    std::size_t length() const { return steps.size(); }
};

// Runs the decoder of a model one step at a time for many hypotheses at once: the rows of all
// hypotheses go through every linear layer together, while each attends over its own cache and
// its own source's memory. Holds references only; concurrent calls on distinct caches are safe.
class TransformerDecoder {
public:
    TransformerDecoder(const TransformerModel& model, accelerate::ComputePool& pool) : model_(model), pool_(pool) {}

    std::vector<CrossAttentionMemory> prepare(const std::vector<EncodedSource>& sources) const;

    // Feeds tokens[r] at position `step` to the hypothesis whose cache is caches[r] (which holds
    // `step` steps and gains one) over the source memories[r]; writes one row of logits (the
    // vocabulary size) per hypothesis into `logits`. Throws std::invalid_argument for a step
    // past the model's positions or a token outside the vocabulary. Adds its parts' times to
    // `profile` when given.
    void step(std::span<const std::size_t> tokens, std::size_t step, std::span<DecoderCache* const> caches,
              std::span<const CrossAttentionMemory* const> memories, std::vector<float>& logits,
              DecodingProfile* profile = nullptr) const;

    std::size_t positionCount() const;

private:
    const TransformerModel& model_;
    accelerate::ComputePool& pool_;
};

} // namespace platform::ctranslate2
