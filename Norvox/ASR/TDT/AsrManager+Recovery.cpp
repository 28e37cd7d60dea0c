/*
 * Decodes one window and, when the result is empty although the audio is loud enough for speech,
 * repeats the inference under other length policies until one gives a believable result. The
 * decoder state is copied before the first pass, so each retry starts from the same point, and the
 * caller's state is replaced only by that of an accepted retry. Models outside the V3 family get a
 * single pass. A separate helper rebuilds model inputs so that the declared mel length equals the
 * full width of the mel array.
 */
#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include <cmath>

namespace norvox {
namespace {

using platform::coreml::MLFeatureProvider;

// A window is worth recovering when it holds at least 2 s of audio at a speech-like level.
constexpr std::int64_t minimumRecoverySamples = 32000;
constexpr float minimumSpeechRms = 0.003f;
// A credible retry has at least two tokens with a mean confidence of 0.7 or more.
constexpr std::size_t minimumCredibleTokens = 2;
constexpr float minimumCredibleConfidence = 0.7f;

// Suppressed tokens count as output, so a decode that produced nothing else triggers no retry.
bool isEmptyDecode(const TdtHypothesis& hypothesis) {
    return hypothesis.ySequence.empty() && hypothesis.suppressedTokens.empty();
}

std::string seconds(std::int64_t samples) {
    return platform::decimalText(static_cast<double>(samples) / ASRConstants::sampleRate, 1);
}

} // namespace

// The order here is the order of trial. The first policy with a credible result ends the search,
// so moving an entry can change which transcript is returned.
const std::array<InferenceLengthPolicy, 5>& AsrManager::emptyDecodeRecoveryPolicies() {
    using P = InferenceLengthPolicy;
    static constexpr std::array<InferenceLengthPolicy, 5> policies{
        P::encoderFull(), P::preprocessorFull(), P::trimmedTail(), P::encoderFull() | P::trimmedTail(),
        P::preprocessorFull() | P::trimmedTail()};
    return policies;
}

bool AsrManager::shouldRecoverEmptyDecode(std::span<const float> samples, std::int64_t actualLength) {
    // Padding after the real audio would lower the average, and a length beyond the span would
    // read past its end, so the smaller count wins.
    const auto n = std::min(static_cast<std::int64_t>(samples.size()), actualLength);
    if (n < minimumRecoverySamples) return false;
    // Four running sums, so the additions do not wait on each other; one pass over the window.
    double sums[4] = {};
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int lane = 0; lane < 4; ++lane) {
            const float x = samples[static_cast<std::size_t>(i + lane)];
            sums[lane] += static_cast<double>(x * x);
        }
    }
    // The one to three samples left after the blocks of four join the first sum.
    for (; i < n; ++i) {
        const float x = samples[static_cast<std::size_t>(i)];
        sums[0] += static_cast<double>(x * x);
    }
    const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    // The level is the root mean square. For n = 32000 the squares must add up to about 0.288,
    // since 0.003 squared is 0.000009. The length check above also rules out a division by zero.
    return std::sqrt(sum / static_cast<double>(n)) >= static_cast<double>(minimumSpeechRms);
}

bool AsrManager::recoveryIsCredible(const TdtHypothesis& hypothesis) {
    // Requiring a confidence here keeps the mean below from dividing by zero.
    if (hypothesis.ySequence.size() < minimumCredibleTokens || hypothesis.tokenConfidences.empty()) return false;
    float sum = 0;
    for (const float confidence : hypothesis.tokenConfidences)
        sum += confidence;
    // Confidences of 0.9 and 0.6 average 0.75 and pass, while 0.8 and 0.5 average 0.65 and fail.
    return sum / static_cast<float>(hypothesis.tokenConfidences.size()) >= minimumCredibleConfidence;
}

std::shared_ptr<const MLFeatureProvider>
AsrManager::declaringFullMelLength(const std::shared_ptr<const MLFeatureProvider>& provider) {
    const auto mel = provider->featureValue("mel");
    const auto melLength = provider->featureValue("mel_length");
    // Without both arrays and a three-dimensional mel there is no width to declare, so the caller
    // gets its own provider back.
    if (!mel || !mel->multiArrayValue() || !melLength || !melLength->multiArrayValue() ||
        mel->multiArrayValue()->shape().size() != 3) {
        return provider;
    }
    const auto& lengthArray = *melLength->multiArrayValue();
    auto fullLength = std::make_shared<platform::coreml::MLMultiArray>(lengthArray.shape(), lengthArray.dataType());
    // The last dimension is the frame count: a mel of shape 1 x 128 x 1501 gives a length of 1501.
    fullLength->setValue(0, static_cast<double>(mel->multiArrayValue()->shape()[2]));
    platform::coreml::MLDictionaryFeatureProvider::Dictionary dictionary;
    for (const auto& name : provider->featureNames()) {
        if (auto value = provider->featureValue(name)) dictionary[name] = std::move(*value);
    }
    // This has to follow the loop, which has just copied the old length under the same name.
    dictionary["mel_length"] = platform::coreml::MLFeatureValue(std::move(fullLength));
    return std::make_shared<platform::coreml::MLDictionaryFeatureProvider>(std::move(dictionary));
}

AsrManager::InferenceResult AsrManager::decodeWithRecovery(std::span<const float> samples, std::int64_t actualLength,
                                                           const InferenceArguments& arguments,
                                                           TdtDecoderState& decoderState) const {
    const auto version = modelVersion();
    std::optional<TdtDecoderState> snapshot;
    // The copy must precede the first pass, which works on the caller's state directly. Whether a
    // snapshot exists also serves below as the permission to retry.
    if (version && isV3Family(*version) && shouldRecoverEmptyDecode(samples, actualLength)) {
        snapshot = TdtDecoderState::copyOf(decoderState);
    }
    auto first = runInference(samples, arguments, {}, decoderState);
    if (!snapshot || !isEmptyDecode(first.hypothesis)) return first;

    for (const auto policy : emptyDecodeRecoveryPolicies()) {
        // Each policy gets a fresh copy, otherwise a rejected retry would influence the next one.
        auto retryState = TdtDecoderState::copyOf(*snapshot);
        auto retry = runInference(samples, arguments, policy, retryState);
        if (!recoveryIsCredible(retry.hypothesis)) continue;
        logger_.info("Empty decode of " + seconds(actualLength) + " s of speech recovered with the " +
                     policy.description() +
                     " length policy (#909): " + std::to_string(retry.hypothesis.ySequence.size()) + " tokens");
        decoderState = std::move(retryState);
        return retry;
    }
    // No retry was credible, so the empty result stands, together with the state the first pass
    // left behind.
    return first;
}

} // namespace norvox
