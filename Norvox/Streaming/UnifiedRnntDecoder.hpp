#pragma once

#include "Norvox/Streaming/UnifiedConfig.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace norvox {

// Greedy RNN-T decoding for the unified models: a prediction network (an LSTM fed the last
// token) and a single-step joint that already picks the token ("token_id", with an optional
// "token_prob"). The stored state is the input of the last emitted token (lastToken, h, c), so
// every decode() starts by running the prediction network once on it, also for an empty range.
// A failed decode leaves the state exactly as it was.
// Not thread-safe: one decoder belongs to one stream and one caller at a time.
class UnifiedRnntDecoder {
public:
    // One emitted token.
    struct Emission {
        int token = 0;          // token id
        std::int64_t frame = 0; // global encoder frame it was emitted on
        float prob = 0;         // the joint's "token_prob"; 0 when the model gives none

        friend bool operator==(const Emission&, const Emission&) = default;
    };

    // Zero state, the blank as last token; throws when the state arrays cannot be made.
    UnifiedRnntDecoder(std::shared_ptr<const platform::coreml::MLModel> decoderModel,
                       std::shared_ptr<const platform::coreml::MLModel> jointDecisionModel, UnifiedConfig config);

    // Back to the constructed state (new zero arrays).
    void reset();

    // Decodes local frames [begin, end) of the encoder's "encoder" array [1, D, T] (float32 or
    // float16, read through its strides), frame f emitted at globalFrameOffset + f. Model errors
    // are thrown; a missing "decoder", "h_out" or "c_out" throws ASRError::processingFailed(
    // "Unified decoder failed"), a missing "token_id" "Unified joint decision missing token_id".
    std::vector<Emission> decode(const platform::coreml::MLMultiArray& encoded, std::int64_t begin, std::int64_t end,
                                 std::int64_t globalFrameOffset);

    std::int32_t lastToken() const { return lastToken_; }
    const std::shared_ptr<platform::coreml::MLMultiArray>& hState() const { return hState_; }
    const std::shared_ptr<platform::coreml::MLMultiArray>& cState() const { return cState_; }

private:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    struct DecoderStep {
        Array output; // "decoder", passed to the joint unchanged
        Array hOut;
        Array cOut;
    };

    static Array zeroState(const UnifiedConfig& config);
    DecoderStep runDecoder(std::int32_t token, const Array& h, const Array& c) const;

    std::shared_ptr<const platform::coreml::MLModel> decoderModel_;
    std::shared_ptr<const platform::coreml::MLModel> jointDecisionModel_;
    UnifiedConfig config_;
    Array hState_;
    Array cState_;
    std::int32_t lastToken_;
};

} // namespace norvox
