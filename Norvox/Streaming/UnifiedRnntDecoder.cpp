/*
 * Runs greedy transducer decoding: for each encoder frame the joint model picks tokens until it
 * picks the blank, and each picked token advances the prediction network by one step. The state
 * passes from one decode() call to the next as a token with the h and c that go in beside it, not
 * as the network's output. decode() therefore works on local copies and first rebuilds its
 * prediction from them. The members are written after the last frame, so an exception thrown on
 * the way leaves them alone.
 */
#include "Norvox/Streaming/UnifiedRnntDecoder.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/FeatureArrays.hpp"
#include "Norvox/Streaming/StreamingArrayRoutines.hpp"
#include "Norvox/Streaming/UnifiedDecoderFeatureProvider.hpp"
#include "Norvox/Streaming/UnifiedJointDecisionFeatureProvider.hpp"

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

} // namespace

UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<const platform::coreml::MLModel> decoderModel,
                                       std::shared_ptr<const platform::coreml::MLModel> jointDecisionModel,
                                       UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)), jointDecisionModel_(std::move(jointDecisionModel)), config_(config),
      hState_(zeroState(config_)), cState_(zeroState(config_)), lastToken_(config_.blankIdx) {}

// Both arrays are made before a member changes, so a failed allocation cannot leave a fresh h
// beside an old c.
void UnifiedRnntDecoder::reset() {
    auto h = zeroState(config_);
    auto c = zeroState(config_);
    hState_ = std::move(h);
    cState_ = std::move(c);
    lastToken_ = config_.blankIdx;
}

UnifiedRnntDecoder::Array UnifiedRnntDecoder::zeroState(const UnifiedConfig& config) {
    return std::make_shared<MLMultiArray>(MLMultiArray::Shape{config.decoderLayers, 1, config.decoderHidden},
                                          MLMultiArrayDataType::float32);
}

// Feeds one token as a [1, 1] array with a length of 1. The three outputs are checked together, so
// a caller gets a complete step or an exception.
UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(std::int32_t token, const Array& h,
                                                               const Array& c) const {
    const UnifiedDecoderFeatureProvider input(MLFeatureValue(h), MLFeatureValue(c),
                                              MLFeatureValue(FeatureArrays::int32Holding({1, 1}, token)),
                                              MLFeatureValue(FeatureArrays::int32Holding({1}, 1)));
    const auto output = decoderModel_->prediction(input);
    DecoderStep step{FeatureArrays::outputArray(*output, "decoder"), FeatureArrays::outputArray(*output, "h_out"),
                     FeatureArrays::outputArray(*output, "c_out")};
    if (!step.output || !step.hOut || !step.cOut) throw ASRError::processingFailed("Unified decoder failed");
    return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArray& encoded, std::int64_t begin,
                                                                     std::int64_t end, std::int64_t globalFrameOffset) {
    // These copy the pointers, not the arrays; the loop replaces the pointers and does not write
    // into the stored state arrays.
    auto token = lastToken_;
    auto hIn = hState_;
    auto cIn = cState_;
    auto prediction = runDecoder(token, hIn, cIn);
    std::vector<Emission> emissions;
    for (std::int64_t t = begin; t < end; ++t) {
        // The column is extracted once per frame, because all symbols of a frame are joined with
        // the same encoder output.
        const MLFeatureValue step(StreamingArrayRoutines::extractColumn(encoded, t, "encoder"));
        // The cap ends a frame on which the joint keeps picking tokens without a blank; the next
        // frame then goes on with the prediction already advanced.
        for (int symbols = 0; symbols < config_.maxSymbolsPerFrame; ++symbols) {
            const auto output = jointDecisionModel_->prediction(
                UnifiedJointDecisionFeatureProvider(step, MLFeatureValue(prediction.output)));
            const auto tokenId = FeatureArrays::outputArray(*output, "token_id");
            if (!tokenId || tokenId->count() < 1) {
                throw ASRError::processingFailed("Unified joint decision missing token_id");
            }
            // The range is checked on the double, because casting a NaN or an out-of-range value
            // to int32 is undefined behaviour.
            const double chosen = tokenId->value(0);
            if (!std::isfinite(chosen) || chosen < std::numeric_limits<std::int32_t>::min() ||
                chosen > std::numeric_limits<std::int32_t>::max()) {
                throw ASRError::processingFailed("Unified joint decision gave token_id outside 32 bits");
            }
            const auto k = static_cast<std::int32_t>(chosen);
            // A blank moves on to the next frame with token, h, c and prediction unchanged.
            if (k == config_.blankIdx) break;
            const auto probability = FeatureArrays::outputArray(*output, "token_prob");
            const float p = probability && probability->count() > 0 ? static_cast<float>(probability->value(0)) : 0.0f;
            emissions.push_back({k, globalFrameOffset + t, p});
            // The outputs of the old prediction must be taken before runDecoder replaces it, as
            // they are the inputs for the new token. After tokens 5 and 9, the state is token 9
            // with the h and c that the step on 5 returned.
            hIn = prediction.hOut;
            cIn = prediction.cOut;
            token = k;
            prediction = runDecoder(k, hIn, cIn);
        }
    }
    // Nothing above has touched the members, and these assignments and moves do not throw, so the
    // three change together.
    lastToken_ = token;
    hState_ = std::move(hIn);
    cState_ = std::move(cIn);
    return emissions;
}

} // namespace norvox
