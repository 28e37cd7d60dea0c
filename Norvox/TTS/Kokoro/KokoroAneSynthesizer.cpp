/*
 * Runs the seven stage models one after another, each fed with arrays built from the inputs or
 * copied from earlier outputs. synthesize checks the style lengths and builds the input arrays
 * once, then a Chain fetches, runs and times each model. Between postAlbert and alignment the raw
 * durations become whole frame counts, and their sum is checked against the cap. Some arrays, such
 * as the ids and the mask, serve more than one stage. A failure leaves by exception, so no partial
 * result is returned.
 */
#include "Norvox/TTS/Kokoro/KokoroAneSynthesizer.hpp"

#include "Norvox/TTS/Frontend/Common/KokoroAneConstants.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneArrays.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <chrono>
#include <cmath>
#include <numeric>
#include <string>

namespace norvox::KokoroAneSynthesizer {
namespace {

namespace arrays = KokoroAneArrays;
using Array = arrays::Array;
using ArrayPtr = std::shared_ptr<Array>;
using Outputs = std::shared_ptr<const platform::coreml::MLFeatureProvider>;
using Inputs = std::vector<std::pair<std::string, ArrayPtr>>;

constexpr std::size_t styleLength = 128;

// One call's stage runs: each model fetched from the store, run and timed.
class Chain {
public:
    // Only references are kept, so the models function and the token must outlive the chain.
    Chain(const StageModels& models, const platform::CancellationToken& token) : models_(models), token_(token) {}

    // The model is fetched outside the try block, so an error from the fetch reaches the caller as
    // it is and is not reported as a failed prediction.
    Outputs predict(KokoroAneStage stage, const Inputs& inputs) {
        const auto model = models_(stage);
        platform::coreml::MLDictionaryFeatureProvider::Dictionary features;
        for (const auto& [name, array] : inputs)
            features.emplace(name, platform::coreml::MLFeatureValue(array));
        const platform::coreml::MLDictionaryFeatureProvider provider(std::move(features));
        // The clock starts after the model is fetched and the features are built, so the measured
        // time is that of the prediction alone.
        const auto start = std::chrono::steady_clock::now();
        Outputs outputs;
        try {
            outputs = model->prediction(provider, {}, token_);
        } catch (const platform::CancellationError&) {
            // Without this separate handler the catch-all below would turn a cancellation into a
            // predictionFailed error.
            throw;
        } catch (...) {
            // The stage name and the original exception both go into the new error, so the cause
            // is not lost.
            throw KokoroAneError::predictionFailed(std::string(rawValue(stage)), std::current_exception());
        }
        // An assignment, not an addition: running the same stage twice through one chain would
        // keep only the second time. A failed prediction never gets here.
        timing(stage) = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return outputs;
    }

    void checkCancellation() const { token_.throwIfCancelled(); }

    KokoroAneStageTimings timings;

private:
    double& timing(KokoroAneStage stage) {
        switch (stage) {
        case KokoroAneStage::albert: return timings.albert;
        case KokoroAneStage::postAlbert: return timings.postAlbert;
        case KokoroAneStage::alignment: return timings.alignment;
        case KokoroAneStage::prosody: return timings.prosody;
        case KokoroAneStage::noise: return timings.noise;
        case KokoroAneStage::vocoder: return timings.vocoder;
        case KokoroAneStage::tail: return timings.tail;
        }
        // Reached only by a value outside the seven enumerators; the function still has to return
        // a reference then.
        return timings.tail;
    }

    const StageModels& models_;
    const platform::CancellationToken& token_;
};

// A missing feature and a feature that is not a multi-array are refused alike, so callers can
// dereference the result without a check of their own.
ArrayPtr outputArray(const Outputs& outputs, const std::string& key, KokoroAneStage stage) {
    const auto value = outputs->featureValue(key);
    if (!value || !value->multiArrayValue())
        throw KokoroAneError::unexpectedOutputShape(std::string(rawValue(stage)), "MLMultiArray for '" + key + "'",
                                                    "nil");
    return value->multiArrayValue();
}

// The output copied into a fresh half- or single-precision array of its shape.
ArrayPtr rebuild16(const Outputs& outputs, const std::string& key, KokoroAneStage stage) {
    // The shape is read from the output at run time, so lengths that change with the number of
    // tokens or frames need no constants here.
    const auto array = outputArray(outputs, key, stage);
    return arrays::float16Array(array->shape(), *array);
}
ArrayPtr rebuild32(const Outputs& outputs, const std::string& key, KokoroAneStage stage) {
    const auto array = outputArray(outputs, key, stage);
    return arrays::float32Array(array->shape(), *array);
}

} // namespace

// Works in two passes, so one bad value refuses the whole list before any count is made. For
// example 2.5 becomes 3, 0.2 rounds to 0 and is raised to 1, and 1e12 is cut to 2000. An empty
// input gives an empty list.
std::vector<std::int32_t> predictedDurations(std::span<const float> durations) {
    // std::clamp would let NaN through, and converting NaN to an integer is undefined.
    for (const auto value : durations)
        if (!std::isfinite(value)) throw KokoroAneError::nonFiniteModelOutput("postAlbert", "duration");
    std::vector<std::int32_t> frames;
    frames.reserve(durations.size());
    for (const auto value : durations) {
        // Clamped while still a float: converting a huge value first would be undefined.
        const auto clamped =
            std::clamp(std::round(static_cast<double>(value)), 1.0, double(KokoroAneConstants::maxAcousticFrames));
        frames.push_back(static_cast<std::int32_t>(clamped));
    }
    return frames;
}

KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, const KokoroAneModelStore& store,
                                    const platform::CancellationToken& token) {
    // The lambda becomes a temporary StageModels that lives until the inner call returns, which is
    // as long as the Chain there refers to it.
    return synthesize(
        inputIds, styleS, styleTimbre, speed, [&](KokoroAneStage stage) { return store.model(stage); }, token);
}

KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, const StageModels& models,
                                    const platform::CancellationToken& token) {
    // Both halves are checked here because the style arrays below are built with the fixed shape
    // {1, 128}.
    if (styleS.size() != styleLength)
        throw KokoroAneError::invalidVoicePack("style_s must be length 128, got " + std::to_string(styleS.size()));
    if (styleTimbre.size() != styleLength)
        throw KokoroAneError::invalidVoicePack("style_timbre must be length 128, got " +
                                               std::to_string(styleTimbre.size()));
    token.throwIfCancelled();

    const auto count = static_cast<std::int64_t>(inputIds.size());
    // The id array is exactly as long as the input, so there is no padding to mask out and each
    // mask entry is 1.
    const std::vector<std::int32_t> ones(inputIds.size(), 1);
    const auto ids = arrays::int32Array({1, count}, inputIds);
    const auto mask = arrays::int32Array({1, count}, ones);
    const auto style16 = arrays::float16Array({1, 128}, styleS);
    // The timbre half is built in both precisions: the noise stage is given the single one, the
    // vocoder the half one.
    const auto timbre32 = arrays::float32Array({1, 128}, styleTimbre);
    const auto timbre16 = arrays::float16Array({1, 128}, styleTimbre);
    // The array builder takes a span, so the single speed value is wrapped in an array of one
    // element.
    const float speedValue[] = {speed};
    const auto speed16 = arrays::float16Array({1}, speedValue);
    Chain chain(models, token);

    const auto albert = chain.predict(KokoroAneStage::albert, {{"input_ids", ids}, {"attention_mask", mask}});
    const auto bertDur = rebuild16(albert, "bert_dur", KokoroAneStage::albert);
    chain.checkCancellation();

    const auto post = chain.predict(KokoroAneStage::postAlbert, {{"bert_dur", bertDur},
                                                                 {"input_ids", ids},
                                                                 {"style_s", style16},
                                                                 {"speed", speed16},
                                                                 {"attention_mask", mask}});
    // With raw durations of 1.4, 3.6 and 0.2 the counts are 1, 4 and 1, so the sum below is 6
    // frames.
    const auto durations =
        predictedDurations(arrays::readFloats(*outputArray(post, "duration", KokoroAneStage::postAlbert)));
    // The 64-bit start value sets the type of the sum. As each count is at least 1, more than 2000
    // durations can never pass the cap.
    const auto frames = std::accumulate(durations.begin(), durations.end(), std::int64_t{0});
    if (frames > KokoroAneConstants::maxAcousticFrames)
        throw KokoroAneError::acousticFramesExceedCap(frames, KokoroAneConstants::maxAcousticFrames);
    // The length is that of the duration list the model returned, not the id count.
    const auto predDur = arrays::int32Array({1, static_cast<std::int64_t>(durations.size())}, durations);
    // Copied only after the cap check, so a refused input does not pay for these arrays.
    const auto d = rebuild16(post, "d", KokoroAneStage::postAlbert);
    const auto tEn = rebuild16(post, "t_en", KokoroAneStage::postAlbert);
    chain.checkCancellation();

    const auto alignment = chain.predict(KokoroAneStage::alignment, {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}});
    const auto en = rebuild16(alignment, "en", KokoroAneStage::alignment);
    const auto asr = rebuild16(alignment, "asr", KokoroAneStage::alignment);
    chain.checkCancellation();

    const auto prosody = chain.predict(KokoroAneStage::prosody, {{"en", en}, {"style_s", style16}});
    const auto f0 = outputArray(prosody, "F0", KokoroAneStage::prosody);
    const auto n = outputArray(prosody, "N", KokoroAneStage::prosody);
    chain.checkCancellation();
    // F0 is needed twice: this single-precision copy feeds the noise stage, and a half-precision
    // one is made from the same output for the vocoder.
    const auto f0Curve32 = arrays::float32Array(f0->shape(), *f0);

    const auto noise = chain.predict(KokoroAneStage::noise, {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}});
    chain.checkCancellation();
    // Made only once the noise stage has run and the token was checked, so a cancelled call skips
    // these copies. f0 and n have kept the prosody arrays alive until here.
    const auto f0Curve16 = arrays::float16Array(f0->shape(), *f0);
    const auto nPred = arrays::float16Array(n->shape(), *n);
    const auto source0 = rebuild16(noise, "x_source_0", KokoroAneStage::noise);
    const auto source1 = rebuild16(noise, "x_source_1", KokoroAneStage::noise);

    const auto vocoder = chain.predict(KokoroAneStage::vocoder, {{"asr", asr},
                                                                 {"F0_curve", f0Curve16},
                                                                 {"N_pred", nPred},
                                                                 {"x_source_0", source0},
                                                                 {"x_source_1", source1},
                                                                 {"style_timbre", timbre16}});
    chain.checkCancellation();
    // The tail is given single precision, unlike the vocoder, whose inputs are all half precision.
    const auto xPre = rebuild32(vocoder, "x_pre", KokoroAneStage::vocoder);

    const auto tail = chain.predict(KokoroAneStage::tail, {{"x_pre", xPre}});
    KokoroAneSynthesisResult result;
    // The token is not asked again once the tail has run, so finished audio is returned even if a
    // cancellation arrives now.
    result.samples = arrays::readFloats(*outputArray(tail, "audio", KokoroAneStage::tail));
    result.sampleRate = KokoroAneConstants::sampleRate;
    result.encoderTokens = static_cast<int>(count);
    // The sum fits an int, because anything above the cap was refused earlier.
    result.acousticFrames = static_cast<int>(frames);
    result.inputIds.assign(inputIds.begin(), inputIds.end());
    result.predictedDurations = durations;
    result.timings = chain.timings;
    result.usedFastVocoder = false;
    return result;
}

} // namespace norvox::KokoroAneSynthesizer
