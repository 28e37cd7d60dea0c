#pragma once

#include "Norvox/Diarization/LSEEND/LSEENDMetadata.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDState.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace norvox {

// The input of one LS-EEND prediction, reused for every chunk of a stream: the chunk's mel
// features, its validity mask, the recurrent state and the probability tensor. Its prediction
// options bind "probs" to outputProbs() and every "_new" state output to the state tensor that
// feeds the matching input, so a prediction updates the state in place and writes the
// probabilities into preallocated storage; nothing is allocated per chunk. Not guarded: its
// owner (LSEENDFeatureProvider) serialises access; featureNames() and featureValue() may be read
// by the model while the owner waits for the prediction.
class LSEENDInput : public platform::coreml::MLFeatureProvider {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    // A fresh zero state when none is given. Allocation failures throw ANEMemoryError.
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    // Copies one chunk in: the mask first (its count must be the mask tensor's), then the
    // features (their count must be the feature tensor's); a mismatch throws
    // LSEENDError::invalidInputSize "Input size mismatch: new=<given> expected=<tensor's>". The
    // warm-up count is the given one, else the number of zeros in the mask.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);
    // Zero-fills the six state tensors.
    void resetState() { state_.reset(); }

    const LSEENDState& state() const { return state_; }
    // Swaps a whole state in (a rollback) and binds the model's outputs to its tensors.
    void setState(LSEENDState state);

    const Array& melFeatures() const { return melFeatures_; } // [1, melFrames, nMels]
    const Array& decoderMask() const { return decoderMask_; } // [chunkSize]
    const Array& outputProbs() const { return outputProbs_; } // [1, chunkSize, maxSpeakers], aligned
    const platform::coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }
    // Leading output frames of this chunk that the model's result drops.
    std::int64_t warmupFrames() const { return warmupFrames_; }
    void setWarmupFrames(std::int64_t frames) { warmupFrames_ = frames; }

    // "features", the six state inputs and "valid_mask".
    std::vector<std::string> featureNames() const override;
    std::optional<platform::coreml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    void bindOutputs();

    LSEENDState state_;
    Array melFeatures_;
    Array decoderMask_;
    Array outputProbs_;
    platform::coreml::MLPredictionOptions predictionOptions_;
    std::int64_t warmupFrames_ = 0;
};

} // namespace norvox
