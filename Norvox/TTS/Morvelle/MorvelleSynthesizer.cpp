/*
 * Runs the two models in sequence for one chunk of ids. The text model gives a duration and two
 * feature columns per token; the durations become whole frame counts, and these stretch both
 * feature blocks from token time to frame time. The acoustic model then takes the stretched blocks
 * with seeded noise, one value per output sample, and returns the audio. Blocks between the steps
 * are plain vectors in channel-major order, so each length must follow from the same counts.
 */
#include "Norvox/TTS/Morvelle/MorvelleSynthesizer.hpp"

#include "Norvox/Foundation/Logging/NumberText.hpp"
#include "Norvox/Foundation/MLArray/SplitMix64.hpp"
#include "Norvox/TTS/Morvelle/MorvelleConstants.hpp"
#include "Norvox/TTS/Morvelle/MorvelleError.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

namespace norvox::MorvelleSynthesizer {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
namespace constants = MorvelleConstants;

// An input array of `shape` holding `values` in row-major order.
template <class T>
std::shared_ptr<MLMultiArray> makeArray(MLMultiArray::Shape shape, MLMultiArrayDataType type,
                                        std::span<const T> values) {
    // The copy length comes from `values` alone, so the caller must pass exactly as many values as
    // `shape` holds, of the type that `type` names.
    auto array = std::make_shared<MLMultiArray>(std::move(shape), type);
    std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

// Every standard exception of the runtime leaves as predictionFailed with its text kept.
std::shared_ptr<const MLFeatureProvider> predict(const MLModel& model, MLDictionaryFeatureProvider::Dictionary inputs) {
    try {
        return model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw MorvelleError::predictionFailed(error.what());
    }
}

// Output `name` as a channel-major channels x time block, read through its strides.
std::vector<float> readChannelsByTime(const MLFeatureProvider& outputs, const std::string& name, std::int64_t channels,
                                      std::int64_t time) {
    const auto feature = outputs.featureValue(name);
    // An absent output and one that is not an array both end as a null pointer and share one
    // message.
    const auto array = feature ? feature->multiArrayValue() : nullptr;
    if (!array) throw MorvelleError::predictionFailed("missing output '" + name + "'");
    if (array->dataType() != MLMultiArrayDataType::float32) {
        throw MorvelleError::predictionFailed("output '" + name + "' is not float32");
    }
    const auto& shape = array->shape();
    // Only the last dimension and the total count are compared, so leading dimensions of 1 do not
    // matter: with 7 tokens, "duration" may be {7}, {1, 7} or {1, 1, 7}.
    if (shape.empty() || shape.back() != time || array->count() != channels * time) {
        throw MorvelleError::predictionFailed("output '" + name + "' has shape " +
                                              platform::coreml::describeShape(shape) + ", expected " +
                                              std::to_string(channels) + "\u00D7" + std::to_string(time));
    }
    const auto& strides = array->strides();
    const auto timeStride = strides.back();
    // An array of one dimension has no channel stride; the count check above then leaves a single
    // channel, whose index 0 makes the stride irrelevant.
    const auto channelStride = strides.size() >= 2 ? strides[strides.size() - 2] : 0;
    const auto* base = static_cast<const float*>(array->dataPointer());
    std::vector<float> block(static_cast<std::size_t>(channels * time));
    // Rows may be padded: with time 7 and a channel stride of 16, channel 2 at time 3 is read from
    // 35 and stored at 17.
    for (std::int64_t c = 0; c < channels; ++c)
        for (std::int64_t t = 0; t < time; ++t)
            block[static_cast<std::size_t>(c * time + t)] = base[c * channelStride + t * timeStride];
    return block;
}

} // namespace

// Turns durations into whole frames, at least one per token. At speed 1 and the default rounding
// mode, 2.5, 0.2 and 7 give 2, 1 and 7, as ties go to the even number; at speed 2 a duration of 7
// gives 3.5 and so 4.
std::vector<std::int64_t> frameCounts(std::span<const float> durations, float speed) {
    // The whole sum is taken in double (exact for whole counts far past the limit) before any
    // count becomes an integer, so an overflow reports the full total; a quotient that is not
    // finite, or a total too large for an integer, reports the largest count.
    std::vector<double> quotients;
    quotients.reserve(durations.size());
    double total = 0;
    for (const float duration : durations) {
        // The argument order matters: std::max returns its first argument when the comparison with
        // NaN is false, so a NaN survives into the total. Swapped, it would silently become 1.
        quotients.push_back(std::max(static_cast<double>(std::nearbyint(duration / speed)), 1.0));
        total += quotients.back();
    }
    // Written as a negation so that a NaN total also enters this branch.
    if (!(total <= static_cast<double>(constants::maxFrames))) {
        // The bound lies below 2^63, about 9.22e18, so the conversion to an integer is defined.
        const bool representable = std::isfinite(total) && total < 9.0e18;
        throw MorvelleError::durationOverflow(representable ? static_cast<std::int64_t>(total)
                                                            : std::numeric_limits<std::int64_t>::max(),
                                              constants::maxFrames);
    }
    std::vector<std::int64_t> counts(quotients.size());
    std::ranges::transform(quotients, counts.begin(), [](double count) { return static_cast<std::int64_t>(count); });
    return counts;
}

// Repeats each token's value counts[k] times within every channel. `values` must hold channels x
// counts.size() numbers: for 2 channels, {1, 2, 3, 4} with counts {2, 1} becomes {1, 1, 2, 3, 3,
// 4}, the second channel starting at 1 * 3.
std::vector<float> expand(std::span<const float> values, std::int64_t channels, std::span<const std::int64_t> counts) {
    const auto n = static_cast<std::int64_t>(counts.size());
    const auto total = std::accumulate(counts.begin(), counts.end(), std::int64_t{0});
    std::vector<float> out(static_cast<std::size_t>(channels * total));
    for (std::int64_t c = 0; c < channels; ++c) {
        auto at = out.begin() + c * total;
        for (std::int64_t k = 0; k < n; ++k)
            at = std::fill_n(at, counts[static_cast<std::size_t>(k)], values[static_cast<std::size_t>(c * n + k)]);
    }
    return out;
}

// Gaussian noise by the Box-Muller transform, two values from each two uniform draws, so the same
// seed repeats the same noise. Seed 0 is replaced by the generator's increment, and these two
// seeds therefore give equal noise.
std::vector<float> noise(std::uint64_t seed, std::size_t count) {
    SplitMix64 generator(seed == 0 ? SplitMix64::increment : seed);
    // The top 24 bits plus 1 run from 1 to 2^24, all exact in a float, so the result lies in (0,
    // 1]. Without the added 1 a draw could be 0 and its logarithm infinite.
    const auto uniform = [&generator] { return static_cast<float>((generator.next() >> 40) + 1) * 0x1p-24F; };
    std::vector<float> values(count);
    // An odd count would leave the last value at 0; synthesize asks for a multiple of 600, so its
    // pairs always come out even.
    for (std::size_t i = 0; i + 1 < count; i += 2) {
        // Two statements fix the order of the draws, which a single expression could leave open.
        const float u1 = uniform();
        const float u2 = uniform();
        const float r = std::sqrt(-2.0F * std::log(u1));
        const float theta = u2 * 6.283185F;
        values[i] = r * std::cos(theta);
        values[i + 1] = r * std::sin(theta);
    }
    return values;
}

std::vector<float> synthesize(std::span<const std::int32_t> inputIds, float speed, std::uint64_t noiseSeed,
                              const MLModel& text, const MLModel& acoustic) {
    const auto n = static_cast<std::int64_t>(inputIds.size());
    if (n < constants::minTokens || n > constants::maxTokens) {
        throw MorvelleError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (" +
                                                   std::to_string(constants::minTokens) + "..." +
                                                   std::to_string(constants::maxTokens) + ")");
    }
    // The negated test refuses NaN along with zero and negative speeds.
    if (!(speed > 0)) throw MorvelleError::inputProcessingFailed("speed must be > 0, got " + describeFloat(speed));

    const auto textOut =
        predict(text, {{"input_ids", MLFeatureValue(makeArray({1, n}, MLMultiArrayDataType::int32, inputIds))}});
    const auto durations = readChannelsByTime(*textOut, "duration", 1, n);
    const auto d = readChannelsByTime(*textOut, "d", constants::prosodyChannels, n);
    const auto asrTok = readChannelsByTime(*textOut, "asr_tok", constants::textChannels, n);

    // One set of counts stretches both blocks, which keeps "en" and "asr" aligned frame by frame.
    // 40 frames make 24000 samples, one second of audio.
    const auto counts = frameCounts(durations, speed);
    const auto frames = std::accumulate(counts.begin(), counts.end(), std::int64_t{0});
    const auto samples = frames * constants::samplesPerFrame;
    const auto en = expand(d, constants::prosodyChannels, counts);
    const auto asr = expand(asrTok, constants::textChannels, counts);
    const auto noiseValues = noise(noiseSeed, static_cast<std::size_t>(samples));

    const auto acousticOut = predict(
        acoustic,
        {{"en",
          MLFeatureValue(makeArray<float>({1, constants::prosodyChannels, frames}, MLMultiArrayDataType::float32, en))},
         {"asr",
          MLFeatureValue(makeArray<float>({1, constants::textChannels, frames}, MLMultiArrayDataType::float32, asr))},
         {"noise", MLFeatureValue(makeArray<float>({1, 1, samples}, MLMultiArrayDataType::float32, noiseValues))}});
    // The audio must have exactly the predicted number of samples; any other length is thrown as
    // predictionFailed, not cut or padded.
    return readChannelsByTime(*acousticOut, "audio", 1, samples);
}

} // namespace norvox::MorvelleSynthesizer
