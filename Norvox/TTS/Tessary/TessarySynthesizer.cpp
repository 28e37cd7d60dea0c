/*
 * Runs one chunk of token identifiers through two Core ML models to get audio. synthesize() pads
 * the tokens for the encoder, has durations() turn its log-durations into frame counts, and
 * spreads the per-token priors over those frames with seeded noise. The frame total selects the
 * synthesizer bucket and later the length to which the audio is cut, before edgeFade() and
 * clamping finish it. Failures along the way surface as TessaryError.
 */
#include "Norvox/TTS/Tessary/TessarySynthesizer.hpp"

#include "Norvox/Foundation/MLArray/PairedGaussianNoise.hpp"
#include "Norvox/TTS/Tessary/TessaryConstants.hpp"
#include "Norvox/TTS/Tessary/TessaryError.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace norvox {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;

constexpr std::int64_t tokenSlots = TessaryConstants::encoderTokens;
constexpr std::size_t fadeSamples =
    static_cast<std::size_t>(TessaryConstants::edgeFadeMs * TessaryConstants::sampleRate / 1000.0);

// memcpy checks nothing: the shape has to hold exactly values.size() elements, and T has to match
// the given data type.
template <typename T>
MLFeatureValue multiArray(const std::vector<T>& values, MLMultiArray::Shape shape, DataType type) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), type);
    std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(T));
    return MLFeatureValue(std::move(array));
}

// Turns a standard exception from Core ML into predictionFailed, so callers see the engine's own
// error type.
std::shared_ptr<const platform::coreml::MLFeatureProvider>
predict(const platform::coreml::MLModel& model, platform::coreml::MLDictionaryFeatureProvider::Dictionary inputs) {
    try {
        return model.prediction(platform::coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw TessaryError::predictionFailed(error.what());
    }
}

void requireAtLeast(const std::vector<float>& values, std::size_t count, const std::string& name) {
    if (values.size() < count) {
        throw TessaryError::predictionFailed("output '" + name + "' holds " + std::to_string(values.size()) +
                                             " values, expected at least " + std::to_string(count));
    }
}

} // namespace

TessarySynthesizer::TessarySynthesizer(std::shared_ptr<TessaryModelStore> store, TessaryVariant variant)
    : store_(std::move(store)), variant_(variant) {}

std::vector<float> TessarySynthesizer::synthesize(std::span<const std::int32_t> tokens, float noiseScale, float speed,
                                                  std::uint64_t noiseSeed) const {
    const auto n = static_cast<std::int64_t>(tokens.size());
    if (n == 0 || n > tokenSlots) {
        throw TessaryError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (1..." +
                                                  std::to_string(tokenSlots) + ")");
    }
    // The frame counts divide by the speed: refuse one that gives no finite positive scale.
    if (!std::isfinite(speed) || speed <= 0.0f) {
        throw TessaryError::inputProcessingFailed("speed " + std::to_string(speed) + " must be positive and finite");
    }
    // The encoder input has a fixed length, so the rest is filled with 0. As 0 is also the blank
    // between tokens, the mask is what tells padding (0) from real tokens (1).
    std::vector<std::int32_t> ids(static_cast<std::size_t>(tokenSlots), 0);
    std::copy(tokens.begin(), tokens.end(), ids.begin());
    std::vector<float> mask(static_cast<std::size_t>(tokenSlots), 0.0f);
    std::fill_n(mask.begin(), tokens.size(), 1.0f);

    const auto encoder = store_->encoder();
    const auto encoded = predict(*encoder, {{"tokens", multiArray(ids, {1, tokenSlots}, DataType::int32)},
                                            {"x_mask", multiArray(mask, {1, 1, tokenSlots}, DataType::float32)}});
    const auto mP = floats(*encoded, "m_p");
    const auto logsP = floats(*encoded, "logs_p");
    const auto logw = floats(*encoded, "logw");
    const auto channels = TessaryConstants::interChannels(variant_);
    // The priors are indexed by channel and slot over the full padded width, so all channels *
    // tokenSlots values must be there. logw is read only for the real tokens and may be shorter.
    requireAtLeast(mP, static_cast<std::size_t>(channels * tokenSlots), "m_p");
    requireAtLeast(logsP, static_cast<std::size_t>(channels * tokenSlots), "logs_p");
    requireAtLeast(logw, tokens.size(), "logw");

    const auto frames = durations(logw, tokens.size(), speed);
    std::int64_t total = 0;
    for (const auto count : frames)
        total += count;
    if (total < 1) throw TessaryError::inputProcessingFailed("predicted zero total duration");
    // The bucket is at least as large as the total, so the frame loop below stays inside z; frames
    // past the total remain zero in both z and the mask.
    const auto [model, bucket] = store_->synthesizer(total);

    std::vector<float> z(static_cast<std::size_t>(channels * bucket), 0.0f);
    std::vector<float> frameMask(static_cast<std::size_t>(bucket), 0.0f);
    std::fill_n(frameMask.begin(), total, 1.0f);
    PairedGaussianNoise noise(noiseSeed);
    std::int64_t t = 0;
    for (std::size_t j = 0; j < frames.size(); ++j) {
        // A token with n frames repeats its prior n times, with fresh noise for each frame and
        // channel. Noise is drawn frame by frame, then channel by channel, and none for the
        // padding; changing this order would change the audio a given seed produces.
        for (std::int64_t f = 0; f < frames[j]; ++f, ++t) {
            for (std::int64_t k = 0; k < channels; ++k) {
                // Both arrays are laid out channel by channel but with different row widths. With
                // 512 slots, channel 1 of token 3 is at 512 + 3 = 515 in the priors; in a
                // 2048-frame bucket, channel 1 of frame 10 is at 2048 + 10 = 2058 in z.
                const auto prior = static_cast<std::size_t>(k * tokenSlots) + j;
                z[static_cast<std::size_t>(k * bucket + t)] =
                    mP[prior] + noiseScale * (noise.next() * std::exp(logsP[prior]));
            }
        }
    }
    const auto synthesized = predict(*model, {{"z_p", multiArray(z, {1, channels, bucket}, DataType::float32)},
                                              {"y_mask", multiArray(frameMask, {1, 1, bucket}, DataType::float32)}});
    auto audio = floats(*synthesized, "audio");
    // The model fills the whole bucket, so audio beyond the predicted frames comes from padding
    // and is cut. This has to precede the fade, which would otherwise shape a tail that is then
    // thrown away.
    const auto limit = static_cast<std::size_t>(total * TessaryConstants::hopLength);
    if (audio.size() > limit) audio.resize(limit);
    edgeFade(audio);
    for (auto& sample : audio)
        sample = std::fmin(std::fmax(sample, -1.0f), 1.0f); // fmax picks -1 over NaN
    return audio;
}

// Each count is ceil(exp(logw) / speed), so a higher speed gives fewer frames: logw 1.0 at speed 2
// is 2.718 * 0.5 = 1.359, rounded up to 2. A strongly negative logw underflows to 0 frames, and
// NaN or an overflowing exp is refused.
std::vector<std::int64_t> TessarySynthesizer::durations(std::span<const float> logw, std::size_t tokens, float speed) {
    const float scale = 1.0f / speed;
    std::vector<float> counts(tokens);
    double total = 0;
    for (std::size_t i = 0; i < tokens; ++i) {
        const float count = std::ceil(scale * std::exp(logw[i]));
        if (!std::isfinite(count)) {
            throw TessaryError::inputProcessingFailed("non-finite duration for token " + std::to_string(i));
        }
        counts[i] = std::max(count, 0.0f);
        total += counts[i];
    }
    // Summing in double and checking here bounds every count by maxFrames before the conversion to
    // integers, where an out-of-range value would be undefined behaviour. For the same reason a
    // total of 9.0e18 or more, close to the int64 limit, is reported as INT64_MAX.
    if (total > static_cast<double>(TessaryConstants::maxFrames)) {
        const auto reported = total < 9.0e18 ? static_cast<std::int64_t>(total) : INT64_MAX;
        throw TessaryError::durationOverflow(reported, TessaryConstants::maxFrames);
    }
    return {counts.begin(), counts.end()};
}

std::vector<float> TessarySynthesizer::floats(const platform::coreml::MLFeatureProvider& outputs,
                                              const std::string& name) {
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) throw TessaryError::predictionFailed("missing output '" + name + "'");
    const auto& array = *value->multiArrayValue();
    const auto type = array.dataType();
    if (type != DataType::float16 && type != DataType::float32 && type != DataType::float64) {
        throw TessaryError::predictionFailed("unsupported dtype for '" + name + "'");
    }
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    // Element access by index converts each supported type to float, which a raw copy of the
    // buffer would not do.
    for (std::int64_t i = 0; i < array.count(); ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    return values;
}

// The gain is i / length, starting at 0 on the outermost samples and staying below 1. Five samples
// give length 2 and gains 0, 0.5, 1, 0.5, 0, the middle one being untouched. Halving the count
// keeps the two fades from overlapping, and a single sample is left as it is.
void TessarySynthesizer::edgeFade(std::vector<float>& samples) {
    const auto m = samples.size();
    if (m < 2) return;
    const auto length = std::min(m / 2, fadeSamples);
    for (std::size_t i = 0; i < length; ++i) {
        const float gain = static_cast<float>(i) / static_cast<float>(length);
        samples[i] *= gain;
        samples[m - 1 - i] *= gain;
    }
}

} // namespace norvox
