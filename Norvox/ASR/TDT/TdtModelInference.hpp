#pragma once

#include "Norvox/ASR/TDT/EncoderFrameView.hpp"
#include "Norvox/ASR/TDT/ReusableJointInputProvider.hpp"
#include "Norvox/ASR/TDT/TdtJointDecision.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

// The joint evaluation and decoder-projection steps of one greedy decode. Its prediction
// options are rewritten before predictions, so an instance serves one decode at a time.
class TdtModelInference {
public:
    // The three one-element arrays the joint writes its decision into ([1, 1, 1]).
    struct JointBackings {
        std::shared_ptr<platform::coreml::MLMultiArray> tokenId;
        std::shared_ptr<platform::coreml::MLMultiArray> tokenProb;
        std::shared_ptr<platform::coreml::MLMultiArray> duration;
    };

    // Options of every joint prediction; their output backings are set to the three arrays.
    platform::coreml::MLPredictionOptions predictionOptions;

    // Copies encoder frame `timeIndex` into the provider's encoder step (through `encoderDestination`
    // and its stride), runs the joint on the provider (whose decoder step is already prepared) and
    // reads its decision; top-K outputs only when `needsTopK`. Throws ASRError::processingFailed
    // for a broken output contract, and passes on frame-view and model errors.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                      const platform::coreml::MLModel& model, float* encoderDestination,
                                      std::int64_t encoderDestinationStride,
                                      const ReusableJointInputProvider& inputProvider, const JointBackings& backings,
                                      bool needsTopK);

    // Copies the 640 values of a decoder projection ([1, 1, 640] or [1, 640, 1], float32) into a
    // [1, 640, 1] float32 destination (a new aligned one when none is given) and returns it.
    // Throws ASRError::processingFailed for any other layout.
    static std::shared_ptr<platform::coreml::MLMultiArray>
    normalizeDecoderProjection(const platform::coreml::MLMultiArray& projection,
                               std::shared_ptr<platform::coreml::MLMultiArray> destination);

    // Every element of an int32 (float32) output, in index order through its strides; none when
    // the feature is missing or not an array. Throws ASRError::processingFailed for another type.
    static std::optional<std::vector<int>> extractInt32Array(const platform::coreml::MLFeatureProvider& provider,
                                                             const std::string& key);
    static std::optional<std::vector<float>> extractFloat32Array(const platform::coreml::MLFeatureProvider& provider,
                                                                 const std::string& key);
};

} // namespace norvox
