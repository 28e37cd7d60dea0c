/*
 * Turns one chunk of text into samples by running four models in turn. infer() encodes the text,
 * predicts its duration, computes a text embedding, samples noise whose length follows from the
 * duration, refines it step by step with the vector estimator and lets the vocoder make the
 * waveform. Models and settings are fetched from the shared store as they are needed, so the store
 * must be loaded first. tensor(), predict() and output() turn runtime failures and missing outputs
 * into Supertonic3Error.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3Synthesizer.hpp"

#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3MultiArray.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvox {
namespace {

namespace arrays = Supertonic3MultiArray;
using platform::coreml::MLFeatureValue;

constexpr float minimumSpeed = 0.05f;
constexpr float minimumDuration = 0.05f; // seconds

// Replaces the first dimension with a batch of 1 and keeps the rest: {4, 8, 16} becomes {1, 8,
// 16}, and an empty or single-entry list becomes {1}. If the values do not fill that shape,
// tensor() throws.
std::vector<std::int64_t> styleShape(const std::vector<std::int64_t>& dims) {
    std::vector<std::int64_t> shape{1};
    if (dims.size() > 1) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

// Narrows by clamping instead of wrapping, so 2147483648 becomes 2147483647 and not a negative id.
std::int32_t saturated(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Each channel's first `from` values of rows `from` long, copied into rows `to` long.
std::vector<float> refit(const std::vector<float>& values, std::int64_t channels, std::int64_t from, std::int64_t to) {
    // Works row by row, since resizing the flat vector would shift each channel after the first.
    // With two channels, from 3 to 4, {1,2,3,4,5,6} becomes {1,2,3,0,4,5,6,0}; from 4 to 3 turns
    // it back.
    std::vector<float> out(static_cast<std::size_t>(channels * to), 0.0f);
    const auto kept = std::min(from, to);
    for (std::int64_t c = 0; c < channels; ++c)
        std::copy_n(values.begin() + c * from, kept, out.begin() + c * to);
    return out;
}

} // namespace

Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor,
                                               Supertonic3LatentSampler::RandomSource rng)
    : logger_("Supertonic3Synthesizer"), store_(std::move(store)), processor_(std::move(processor)),
      rng_(std::move(rng)) {}

MLFeatureValue Supertonic3Synthesizer::tensor(const std::vector<float>& values,
                                              const std::vector<std::int64_t>& shape) {
    try {
        return MLFeatureValue(arrays::makeFloat32(values, shape));
    } catch (const std::exception& error) {
        throw Supertonic3Error::invalidTensorShape("tensor", Supertonic3Error::describe(shape),
                                                   "len=" + std::to_string(values.size()) + " (" + error.what() + ")");
    }
}

Supertonic3Synthesizer::Result Supertonic3Synthesizer::infer(std::string_view text, const std::string& language,
                                                             const Supertonic3VoiceStyle& style,
                                                             std::int64_t totalSteps, float speed) const {
    // Zero steps are accepted: the denoising loop is then skipped and the vocoder receives the
    // sampled noise itself.
    if (totalSteps < 0) {
        throw Supertonic3Error::inferenceFailed("vector_estimator",
                                                "totalSteps " + std::to_string(totalSteps) + " is negative");
    }
    // The processor works on batches; this is a batch of one, hence the front() calls and the
    // leading 1 in the shapes below.
    const std::vector<std::string> texts{std::string(text)}, languages{language};
    const auto encoded = processor_.encode(texts, languages);
    if (encoded.ids.empty() || encoded.mask.empty()) throw Supertonic3Error::emptyText();

    std::vector<std::int32_t> ids;
    for (const auto id : encoded.ids.front())
        ids.push_back(saturated(id));
    const auto positions = static_cast<std::int64_t>(ids.size());
    const MLFeatureValue textIds(arrays::makeInt32(ids, {1, positions}));
    const auto textMask = tensor(encoded.mask.front(), {1, 1, positions});
    const auto styleTtl = tensor(style.ttlValues, styleShape(style.ttlDims));
    const auto styleDp = tensor(style.dpValues, styleShape(style.dpDims));

    const auto durationModel = store_->durationPredictor();
    const auto predicted = predict("duration_predictor", *durationModel,
                                   {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
    auto durations = floatElements(*output(*predicted, "duration", "duration_predictor"));
    // A NaN, an infinity or a speed of 0.05 or less all become 0.05, the slowest rate. A predicted
    // 2.0 s lasts 1.6 s at speed 1.25 and about 40 s at speed 0.
    const float rate = std::isfinite(speed) && speed > minimumSpeed ? speed : minimumSpeed;
    for (auto& duration : durations) {
        // Has to precede std::max, which returns its first argument when that is NaN and would let
        // it through. The maximum then lifts zero or negative predictions to 0.05 s.
        if (!std::isfinite(duration)) {
            throw Supertonic3Error::inferenceFailed("duration_predictor", "non-finite duration");
        }
        duration = std::max(duration / rate, minimumDuration);
    }

    const auto encoderModel = store_->textEncoder();
    // The provider from predict() lives only to the end of this statement; the shared pointer from
    // output() keeps the embedding alive for the loop below.
    const auto textEmb = output(*predict("text_encoder", *encoderModel,
                                         {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}}),
                                "text_emb", "text_encoder");

    const auto config = store_->config();
    const auto latent =
        Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                                    config.ttl.chunkCompressFactor, config.ttl.latentDim, rng_);
    const auto channels = latent.channels;
    const auto length = latent.length;
    const auto [estimator, padded] = store_->vectorEstimator(length);
    // A bucketed estimator may take more frames than were sampled. For 130 frames in a 256 bucket,
    // each channel gets 126 zeros at its end, and the mask gets the same 126 zeros to mark them as
    // padding.
    auto noisy = refit(latent.noisyLatent, channels, length, padded);
    auto mask = latent.latentMask;
    mask.resize(static_cast<std::size_t>(padded), 0.0f);
    const auto latentMask = tensor(mask, {1, 1, padded});
    // Each result is the next step's input. With totalSteps 5 the model sees current_step 0 to 4,
    // beside a total_step of 5.
    for (std::int64_t step = 0; step < totalSteps; ++step) {
        const auto denoised = output(*predict("vector_estimator", *estimator,
                                              {{"noisy_latent", tensor(noisy, {1, channels, padded})},
                                               {"text_emb", MLFeatureValue(textEmb)},
                                               {"style_ttl", styleTtl},
                                               {"latent_mask", latentMask},
                                               {"text_mask", textMask},
                                               {"current_step", tensor({static_cast<float>(step)}, {1})},
                                               {"total_step", tensor({static_cast<float>(totalSteps)}, {1})}}),
                                     "denoised_latent", "vector_estimator");
        // refit() below trusts this count when it copies rows, so a shorter output would be read
        // past its end.
        if (denoised->count() != channels * padded) {
            throw Supertonic3Error::invalidTensorShape("vector_estimator",
                                                       Supertonic3Error::describe({1, channels, padded}),
                                                       "count=" + std::to_string(denoised->count()));
        }
        noisy = floatElements(*denoised);
    }

    const auto vocoderModel = store_->vocoder();
    // Removes the padding again, so the vocoder turns only the sampled frames into sound.
    const auto frames = refit(noisy, channels, padded, length);
    auto samples = floatElements(*output(
        *predict("vocoder", *vocoderModel, {{"latent", tensor(frames, {1, channels, length})}}), "wav", "vocoder"));
    const float duration = durations.empty() ? 0.0f : durations.front();
    const auto wanted =
        static_cast<std::size_t>(std::floor(static_cast<double>(duration) * static_cast<double>(config.ae.sampleRate)));
    // Cuts the waveform to the duration: 1.5 s at 44100 Hz keeps 66150 samples. A shorter waveform
    // is left as it is, without padding, and a count of zero cuts nothing.
    if (wanted >= 1 && wanted < samples.size()) samples.resize(wanted);
    return {std::move(samples), duration};
}

std::shared_ptr<const platform::coreml::MLFeatureProvider>
Supertonic3Synthesizer::predict(const std::string& stage, const platform::coreml::MLModel& model, Inputs inputs) {
    // Two separate try blocks let the message tell rejected inputs, marked "feature provider: ",
    // from a failed prediction. The pointer is declared outside so that the second block can use
    // it.
    std::unique_ptr<platform::coreml::MLDictionaryFeatureProvider> provider;
    try {
        provider = std::make_unique<platform::coreml::MLDictionaryFeatureProvider>(std::move(inputs));
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, std::string("feature provider: ") + error.what());
    }
    try {
        return model.prediction(*provider);
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, error.what());
    }
}

std::shared_ptr<platform::coreml::MLMultiArray>
Supertonic3Synthesizer::output(const platform::coreml::MLFeatureProvider& outputs, const std::string& name,
                               const std::string& stage) {
    const auto value = outputs.featureValue(name);
    // An output of another kind counts as missing too. The result is therefore not null, which
    // lets infer() dereference it unchecked.
    if (!value || !value->multiArrayValue()) {
        throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
    }
    return value->multiArrayValue();
}

} // namespace norvox
