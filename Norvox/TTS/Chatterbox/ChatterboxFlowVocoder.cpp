/*
 * Turns speech tokens into audio with two model calls. The flow model gets the voice's prompt
 * tokens followed by the new ones and returns a mel for both; the vocoder step cuts the prompt's
 * frames off and renders the rest. Model inputs have fixed sizes set by the token bucket and are
 * padded with zeros, so both calls need the same voice and bucket. Noise and phases come from the
 * caller's generator, which makes the order and number of draws part of the result.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxFlowVocoder.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxMLSupport.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxOutputs.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLModel.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace norvox {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using C = ChatterboxConstants;

constexpr std::int64_t speakerEmbedding = 192;
// The float one step below the float nearest to pi: the phases stay inside (-pi, pi).
constexpr float phaseBound = 3.1415925f;

// Callers write only the part they use and rely on the rest being zero as padding.
std::shared_ptr<MLMultiArray> zeros(MLMultiArray::Shape shape,
                                    MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    return std::make_shared<MLMultiArray>(std::move(shape), type);
}

// These pointers assume the named element type and a dense layout, so they are used only on arrays
// made by zeros(); model outputs are read through the support helpers.
float* floatsOf(MLMultiArray& array) { return static_cast<float*>(array.dataPointer()); }
std::int32_t* intsOf(MLMultiArray& array) { return static_cast<std::int32_t*>(array.dataPointer()); }

std::shared_ptr<MLMultiArray> scalar(std::int64_t value) {
    auto array = zeros({1}, MLMultiArrayDataType::int32);
    intsOf(*array)[0] = static_cast<std::int32_t>(value);
    return array;
}

// A half-cosine ramp over samples 480 ... 959 after 480 samples of silence.
void fadeIn(std::vector<float>& samples) {
    const auto count = samples.size();
    const auto silence = std::min<std::size_t>(count, C::samplesPerMelFrame);
    std::fill(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(silence), 0.0f);
    for (std::size_t i = 0; i < C::samplesPerMelFrame && C::samplesPerMelFrame + i < count; ++i) {
        // At i = 0 the cosine is about -1 and the ramp 0; at i = 479 the angle is 0 and the ramp
        // 1, so the gain joins the untouched samples from 960 on without a jump.
        const float ramp = (std::cos(static_cast<float>(i) * phaseBound / -479.0f + phaseBound) + 1.0f) * 0.5f;
        samples[C::samplesPerMelFrame + i] *= ramp;
    }
}

} // namespace

// Box-Muller transform that uses one value of the pair, so each call takes two draws. The floor on
// u1 keeps the logarithm finite and limits the result to about 7.4 in size.
float ChatterboxFlowVocoder::gaussian(SplitMix64& rng) {
    const double u1 = std::max(rng.nextUnit53(), 1e-12);
    const double u2 = rng.nextUnit53();
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
}

std::shared_ptr<const MLMultiArray> ChatterboxFlowVocoder::runFlow(const platform::coreml::MLModel& flow,
                                                                   const ChatterboxTables::Voice& voice,
                                                                   std::span<const std::int64_t> speechTokens,
                                                                   std::int64_t tokenBucket, SplitMix64& rng) {
    // Each token stands for two mel frames, so a bucket of 500 tokens has 1000 frames.
    const auto frameBucket = 2 * tokenBucket;
    const auto prompt = static_cast<std::int64_t>(voice.promptTokens.size());
    const auto total = prompt + static_cast<std::int64_t>(speechTokens.size());
    // Prompt and new tokens share the bucket: with 500 places and 150 prompt tokens, up to 350 new
    // ones fit. The check also keeps the copies below inside their arrays.
    if (speechTokens.empty() || total > tokenBucket) {
        throw ChatterboxError::processingFailed("flow takes 1 to " + std::to_string(tokenBucket - prompt) +
                                                " speech tokens, got " + std::to_string(speechTokens.size()));
    }
    auto tokens = zeros({1, tokenBucket}, MLMultiArrayDataType::int32);
    std::ranges::copy(voice.promptTokens, intsOf(*tokens));
    std::ranges::transform(speechTokens, intsOf(*tokens) + prompt,
                           [](std::int64_t token) { return static_cast<std::int32_t>(token); });

    // Prompt features are stored frame by frame, 80 values each, unlike the noise below, which is
    // stored channel by channel. Values beyond the array are dropped.
    auto promptFeat = zeros({1, frameBucket, C::melBins});
    const auto featValues =
        std::min<std::size_t>(voice.promptFeat.values.size(), static_cast<std::size_t>(frameBucket * C::melBins));
    std::copy_n(voice.promptFeat.values.begin(), featValues, floatsOf(*promptFeat));

    // A voice embedding longer than 192 values is cut, and a shorter one keeps zeros at its end.
    auto embedding = zeros({1, speakerEmbedding});
    std::copy_n(voice.embedding.begin(), std::min<std::size_t>(voice.embedding.size(), speakerEmbedding),
                floatsOf(*embedding));

    auto z = zeros({1, C::melBins, frameBucket});
    for (std::int64_t channel = 0; channel < C::melBins; ++channel) {
        float* row = floatsOf(*z) + channel * frameBucket;
        // Only the frames in use get noise. The draws therefore depend on the token count but not
        // on the bucket size, and a different count shifts the noise of every channel after the
        // first.
        for (std::int64_t frame = 0; frame < 2 * total; ++frame)
            row[frame] = gaussian(rng);
    }

    // token_len counts the prompt and the new tokens together, while prompt_len counts the prompt
    // alone.
    const platform::coreml::MLDictionaryFeatureProvider inputs({
        {"tokens", MLFeatureValue(tokens)},
        {"token_len", MLFeatureValue(scalar(total))},
        {"prompt_len", MLFeatureValue(scalar(prompt))},
        {"prompt_feat", MLFeatureValue(promptFeat)},
        {"embedding", MLFeatureValue(embedding)},
        {"z", MLFeatureValue(z)},
    });
    const auto outputs = flow.prediction(inputs);
    return ChatterboxOutputs::array(*outputs, "mel", "flow output missing");
}

std::vector<float> ChatterboxFlowVocoder::runVocoder(const platform::coreml::MLModel& vocoder,
                                                     const ChatterboxTables::Voice& voice, const MLMultiArray& mel,
                                                     std::int64_t melFrames, std::int64_t tokenBucket,
                                                     SplitMix64& rng) {
    const auto frameBucket = 2 * tokenBucket;
    const auto noiseLength = frameBucket * C::samplesPerMelFrame;
    const auto prompt = static_cast<std::int64_t>(voice.promptTokens.size());
    // melFrames counts new frames without the prompt: with 1000 frames and 150 prompt tokens, up
    // to 700 are allowed. A negative count must be refused here, as it is later cast to an
    // unsigned size.
    if (melFrames < 0 || 2 * prompt + melFrames > frameBucket) {
        throw ChatterboxError::processingFailed("vocoder takes at most " + std::to_string(frameBucket - 2 * prompt) +
                                                " frames, got " + std::to_string(melFrames));
    }
    const auto flowMel = ChatterboxOutputs::floats(mel, "flow", "mel", C::melBins * frameBucket);
    auto vocoderMel = zeros({1, C::melBins, frameBucket});
    // Each channel moves left by the prompt's frames, so new audio starts at frame 0. Rows lie
    // frameBucket values apart in both arrays, which is why the copy goes channel by channel; the
    // frames after melFrames stay zero.
    for (std::int64_t channel = 0; channel < C::melBins; ++channel) {
        const auto* source = flowMel.data() + channel * frameBucket + 2 * prompt;
        std::copy_n(source, melFrames, floatsOf(*vocoderMel) + channel * frameBucket);
    }

    auto phases = zeros({1, C::hiftHarmonics, 1});
    // The first harmonic keeps phase 0 and takes no draw. For the others u = 0.5 gives 0 and u =
    // 0.25 about -pi/2.
    for (std::int64_t k = 1; k < C::hiftHarmonics; ++k) {
        const auto u = static_cast<float>(rng.nextUnit53());
        floatsOf(*phases)[k] = (u + u) * phaseBound - phaseBound;
    }
    // The noise fills the whole bucket whatever melFrames is: 9 * 1000 * 480 = 4,320,000 values
    // for 500 tokens. It must be drawn after the phases to keep the result for a given seed.
    auto noise = zeros({1, C::hiftHarmonics, noiseLength});
    std::generate_n(floatsOf(*noise), C::hiftHarmonics * noiseLength, [&] { return gaussian(rng); });

    const platform::coreml::MLDictionaryFeatureProvider inputs({
        {"mel", MLFeatureValue(vocoderMel)},
        {"phase_vec", MLFeatureValue(phases)},
        {"noise", MLFeatureValue(noise)},
    });
    const auto outputs = vocoder.prediction(inputs);
    auto samples =
        ChatterboxMLSupport::floatBuffer(*ChatterboxOutputs::array(*outputs, "audio", "vocoder output missing"));
    // Samples past the wanted length belong to the zero padding; 100 frames keep 48000 samples. A
    // shorter output is left as it is.
    const auto wanted = static_cast<std::size_t>(melFrames * C::samplesPerMelFrame);
    if (samples.size() > wanted) samples.resize(wanted);
    // The fade covers the first 960 samples, 40 ms at 24 kHz, and also accepts the empty buffer
    // that 0 frames give.
    fadeIn(samples);
    return samples;
}

} // namespace norvox
