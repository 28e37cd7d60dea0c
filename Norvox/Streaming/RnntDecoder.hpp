#pragma once

#include "Norvox/Streaming/DecodeResult.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <memory>
#include <optional>

namespace norvox {

// Greedy RNN-T decoding of a streaming encoder's chunks for a vocabulary with an
// end-of-utterance token: per encoder frame, up to two symbol steps of the prediction network
// and the joint (or of one fused model holding both) on the last emitted token, until the joint
// answers blank. The end-of-utterance token stops the chunk at once. The recurrent state (the
// prediction network's hidden and cell state, [1, 1, 640] each, and the last emitted token)
// carries over from chunk to chunk so that consecutive chunks decode as one stream.
//
// Every output is checked before use (present, a multi-array of the expected shape, a finite
// integral token) and every tensor is read through its strides.
// Not thread-safe: its one owning engine calls it, one call at a time.
class RnntDecoder {
public:
    using Model = std::shared_ptr<const platform::coreml::MLModel>;
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    // Prediction network "decoder" (targets, target_length, h_in, c_in -> decoder, h_out, c_out),
    // joint "joint_decision" (encoder_step, decoder_step -> token_id) and, optionally, the fused
    // model (targets, h_in, c_in, encoder_step -> token_id, h_out, c_out), then used for every
    // step. The decoder and joint must be given.
    RnntDecoder(Model decoderModel, Model jointModel, Model fusedModel = nullptr);

    // Zero state and the blank as last token: the start of a new stream.
    void resetState();

    // Decodes frames [skipFrames, min(T, validOutLen)) of an encoder output [1, D, T]. The time
    // offset is accepted for the callers' symmetry and not used: frames in the result are
    // chunk-local. Throws RnntDecoderError and the models' prediction errors; the tokens of the
    // failed call are lost, while the state already holds what the steps before the failure set.
    DecodeResult decodeWithEOU(const platform::coreml::MLMultiArray& encoderOutput, int timeOffset, int skipFrames,
                               std::optional<int> validOutLen);

    int lastToken() const { return lastToken_; }
    const platform::coreml::MLMultiArray& hState() const { return *hState_; }
    const platform::coreml::MLMultiArray& cState() const { return *cState_; }
    bool usesFusedModel() const { return fusedModel_ != nullptr; }

    static constexpr int blankId = 1026;
    static constexpr int eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2; // step calls per encoder frame
    static constexpr int hiddenSize = 640;      // prediction network width
    static constexpr int layers = 1;            // prediction network layers

private:
    struct StepResult {
        int token;
        Array h;
        Array c;
    };

    StepResult runReferenceStep(const Array& encoderStep) const;
    StepResult runFusedStep(const platform::coreml::MLModel& fused, const Array& encoderStep) const;
    // Element (0, i, timeIndex) of the encoder output for i < hiddenDim, as a new [1, D, 1] array.
    static Array extractEncoderStep(const platform::coreml::MLMultiArray& encoderOutput, std::int64_t timeIndex,
                                    std::int64_t hiddenDim);
    // "targets" [1, 1] holding the token, "target_length" [1] holding 1, "h_in" and "c_in".
    static platform::coreml::MLDictionaryFeatureProvider::Dictionary prepareDecoderInput(int lastToken, const Array& h,
                                                                                         const Array& c);
    // The last frame of a [1, H, T'] prediction output with T' >= 2; any other output as it is.
    static Array sliceDecoderStep(const Array& decoderOutput);
    static Array makeZeroState(int layers, int hiddenSize);

    Model decoderModel_;
    Model jointModel_;
    Model fusedModel_;
    Array hState_;
    Array cState_;
    int lastToken_ = blankId;
};

} // namespace norvox
