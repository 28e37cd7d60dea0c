#include "Norvox/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"

#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <algorithm>

namespace norvox {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
namespace arrays = StyleTTS2MultiArray;
namespace glue = StyleTTS2GlueOps;

constexpr std::int64_t melBands = 80;
constexpr std::int64_t styleSize = StyleTTS2Constants::styleDim;
constexpr std::int64_t auxNoiseRows = 4;
constexpr std::int64_t decoderChannels = 512;

MLFeatureValue floats(std::span<const float> values, const arrays::Shape& shape) {
    return MLFeatureValue(arrays::makeFloat32(values, shape));
}

MLFeatureValue ints(std::span<const std::int32_t> values, const arrays::Shape& shape) {
    return MLFeatureValue(arrays::makeInt32(values, shape));
}

std::string values(std::size_t count) { return std::to_string(count) + " values"; }

// The channel count of a map of `count` values over `positions` positions, which must divide it.
std::int64_t channelsOf(std::size_t count, std::int64_t positions, const std::string& stage) {
    const auto size = static_cast<std::int64_t>(count);
    if (positions <= 0 || size % positions != 0) {
        throw StyleTTS2Error::invalidTensorShape(stage, "a whole number of channels × " + std::to_string(positions),
                                                 values(count));
    }
    return size / positions;
}

void requireCount(std::size_t count, std::int64_t expected, const std::string& stage) {
    if (static_cast<std::int64_t>(count) != expected) {
        throw StyleTTS2Error::invalidTensorShape(stage, std::to_string(expected) + " values", values(count));
    }
}

} // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store)
    : logger_(TtsEngineLoggers::loggerFor("StyleTTS2Synthesizer")), store_(std::move(store)) {}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const std::int32_t> tokenIds,
                                                    std::span<const float> referenceMel,
                                                    std::int64_t referenceMelFrames, float alpha, float beta,
                                                    std::uint64_t noiseSeed) const {
    const auto n = static_cast<std::int64_t>(tokenIds.size());
    if (n == 0) throw StyleTTS2Error::invalidTensorShape("text_encoder", "at least 1 token", "0 tokens");
    const auto paddedT = n <= StyleTTS2Constants::defaultBertTokens ? StyleTTS2Constants::defaultBertTokens
                                                                    : StyleTTS2ModelStore::resolveBucket(n);
    const auto textFeatures = runTextEncoder(tokenIds);
    const auto textChannels = channelsOf(textFeatures.size(), n, "text_encoder");
    const auto bert = runBert(tokenIds, paddedT);
    const auto refS = runRefEncoder(referenceMel, referenceMelFrames);
    const auto sampled = runFusedSampler(bert.bertDur, paddedT, refS, noiseSeed, n);
    const auto style = glue::blendStyle(sampled, refS, alpha, beta);

    const auto durations = runDurationPredictor(bert, n, style.s128);
    const auto frameCounts = glue::roundDurations(*durations.logits);
    const auto alignment = glue::buildAlignmentMatrix(frameCounts);
    const auto frames = alignment.totalFrames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens → " + std::to_string(frames) + " frames");

    const auto prosodyChannels = channelsOf(durations.d.size(), n, "duration_predictor");
    const auto prosody = glue::matmulAligned(glue::transposeLast2D(durations.d, n, prosodyChannels), prosodyChannels, n,
                                             alignment.matrix, frames);
    const auto text = glue::matmulAligned(textFeatures, textChannels, n, alignment.matrix, frames);
    const auto en = glue::hifiganShift(prosody, prosodyChannels, frames);
    const auto asr = glue::hifiganShift(text, textChannels, frames);

    const auto source = runFusedF0nHarSource(en, prosodyChannels, frames, style.s128);
    const auto xPre = runDecoderPre(asr, textChannels, frames, source, style.ref128);
    auto audio = runDecoderUpsample(xPre, frames, style.ref128, source.har);
    const auto trim = static_cast<std::size_t>(StyleTTS2Constants::tailTrimSamples);
    audio.resize(audio.size() > trim ? audio.size() - trim : 0);
    return audio;
}

std::vector<float> StyleTTS2Synthesizer::runTextEncoder(std::span<const std::int32_t> tokenIds) const {
    const auto model = store_->textEncoder();
    const auto n = static_cast<std::int64_t>(tokenIds.size());
    const std::vector<std::int32_t> length{static_cast<std::int32_t>(n)};
    const std::vector<float> mask(tokenIds.size(), 0.0f);
    const MLDictionaryFeatureProvider inputs({{"tokens", ints(tokenIds, {1, n})},
                                              {"input_lengths", ints(length, {1})},
                                              {"text_mask", floats(mask, {1, n})}});
    return floatElements(*firstOutput(*model, predict(*model, inputs, "text_encoder"), "text_encoder"));
}

StyleTTS2Synthesizer::BertOutput StyleTTS2Synthesizer::runBert(std::span<const std::int32_t> tokenIds,
                                                               std::int64_t paddedT) const {
    const auto n = static_cast<std::int64_t>(tokenIds.size());
    const auto model = store_->bertModel(n);
    std::vector<std::int32_t> padded(static_cast<std::size_t>(paddedT), 0);
    std::copy(tokenIds.begin(), tokenIds.end(), padded.begin());
    std::vector<std::int32_t> mask(static_cast<std::size_t>(paddedT), 0);
    std::fill_n(mask.begin(), tokenIds.size(), 1);
    const MLDictionaryFeatureProvider inputs(
        {{"tokens", ints(padded, {1, paddedT})}, {"attention_mask", ints(mask, {1, paddedT})}});
    const auto outputs = sortedOutputs(*model, predict(*model, inputs, "bert"), 2, "bert");

    const auto& dEn = *outputs[1];
    const auto shape = arrays::shape(dEn);
    if (shape.size() != 3 || shape[0] < 1 || shape[2] != paddedT) {
        throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(paddedT) + "]",
                                                 arrays::describe(shape));
    }
    BertOutput result{floatElements(*outputs[0]), {}, shape[1]};
    result.dEn.resize(static_cast<std::size_t>(result.dEnChannels * n));
    for (std::int64_t c = 0; c < result.dEnChannels; ++c)
        for (std::int64_t t = 0; t < n; ++t)
            result.dEn[static_cast<std::size_t>(c * n + t)] = static_cast<float>(dEn.value({0, c, t}));
    return result;
}

std::vector<float> StyleTTS2Synthesizer::runRefEncoder(std::span<const float> mel, std::int64_t frames) const {
    const auto model = store_->refEncoder();
    if (frames < 1 || static_cast<std::int64_t>(mel.size()) / melBands != frames ||
        static_cast<std::int64_t>(mel.size()) % melBands != 0) {
        throw StyleTTS2Error::invalidTensorShape("ref_encoder", "80 × frames values with at least 1 frame",
                                                 values(mel.size()) + " for " + std::to_string(frames) + " frames");
    }
    const MLDictionaryFeatureProvider inputs({{"mel", floats(mel, {1, 1, melBands, frames})}});
    auto style = floatElements(*firstOutput(*model, predict(*model, inputs, "ref_encoder"), "ref_encoder"));
    requireCount(style.size(), styleSize, "ref_encoder");
    return style;
}

std::vector<float> StyleTTS2Synthesizer::runFusedSampler(const std::vector<float>& bertDur, std::int64_t paddedT,
                                                         const std::vector<float>& refS, std::uint64_t noiseSeed,
                                                         std::int64_t tokenCount) const {
    const auto model = store_->samplerModel(tokenCount);
    const auto channels = channelsOf(bertDur.size(), paddedT, "bert");
    StyleTTS2NoiseSource noise(noiseSeed);
    const auto initial = noise.nextGaussianArray(styleSize);
    const auto auxiliary = noise.nextGaussianArray(auxNoiseRows * styleSize);
    const MLDictionaryFeatureProvider inputs({{"noise_init", floats(initial, {1, 1, styleSize})},
                                              {"noises_aux", floats(auxiliary, {auxNoiseRows, 1, 1, styleSize})},
                                              {"embedding", floats(bertDur, {1, paddedT, channels})},
                                              {"features", floats(refS, {1, styleSize})}});
    const std::string stage = "fused_diffusion_sampler";
    auto style = floatElements(*firstOutput(*model, predict(*model, inputs, stage), stage));
    requireCount(style.size(), styleSize, stage);
    return style;
}

StyleTTS2Synthesizer::DurationOutput StyleTTS2Synthesizer::runDurationPredictor(const BertOutput& bert,
                                                                                std::int64_t realN,
                                                                                const std::vector<float>& s) const {
    const auto model = store_->durationPredictor();
    const std::vector<float> mask(static_cast<std::size_t>(realN), 0.0f);
    const MLDictionaryFeatureProvider inputs({{"d_en", floats(bert.dEn, {1, bert.dEnChannels, realN})},
                                              {"s", floats(s, {1, static_cast<std::int64_t>(s.size())})},
                                              {"text_mask", floats(mask, {1, realN})}});
    const std::string stage = "duration_predictor";
    const auto outputs = sortedOutputs(*model, predict(*model, inputs, stage), 2, stage);
    return {floatElements(*outputs[0]), outputs[1]};
}

StyleTTS2Synthesizer::SourceOutput StyleTTS2Synthesizer::runFusedF0nHarSource(const std::vector<float>& en,
                                                                              std::int64_t enChannels,
                                                                              std::int64_t frames,
                                                                              const std::vector<float>& s) const {
    const auto model = store_->fusedF0nHarSource();
    const MLDictionaryFeatureProvider inputs(
        {{"en", floats(en, {1, enChannels, frames})}, {"s", floats(s, {1, static_cast<std::int64_t>(s.size())})}});
    const std::string stage = "fused_f0n_har_source";
    const auto outputs = sortedOutputs(*model, predict(*model, inputs, stage), 3, stage);
    return {floatElements(*outputs[0]), floatElements(*outputs[1]), floatElements(*outputs[2])};
}

std::vector<float> StyleTTS2Synthesizer::runDecoderPre(const std::vector<float>& asr, std::int64_t asrChannels,
                                                       std::int64_t frames, const SourceOutput& source,
                                                       const std::vector<float>& ref) const {
    const auto model = store_->decoderPre();
    const auto length = [](const std::vector<float>& v) { return static_cast<std::int64_t>(v.size()); };
    const MLDictionaryFeatureProvider inputs({{"asr", floats(asr, {1, asrChannels, frames})},
                                              {"f0_pred", floats(source.f0, {1, length(source.f0)})},
                                              {"n_pred", floats(source.n, {1, length(source.n)})},
                                              {"ref", floats(ref, {1, length(ref)})}});
    const std::string stage = "decoder_pre";
    auto features = floatElements(*firstOutput(*model, predict(*model, inputs, stage), stage));
    requireCount(features.size(), decoderChannels * 2 * frames, stage);
    return features;
}

std::vector<float> StyleTTS2Synthesizer::runDecoderUpsample(const std::vector<float>& xPre, std::int64_t frames,
                                                            const std::vector<float>& ref,
                                                            const std::vector<float>& har) const {
    const auto model = store_->decoderUpsample();
    const MLDictionaryFeatureProvider inputs(
        {{"x_pre", floats(xPre, {1, decoderChannels, 2 * frames})},
         {"ref", floats(ref, {1, static_cast<std::int64_t>(ref.size())})},
         {"har_source", floats(har, {1, 1, static_cast<std::int64_t>(har.size())})}});
    const std::string stage = "decoder_upsample";
    return floatElements(*firstOutput(*model, predict(*model, inputs, stage), stage));
}

StyleTTS2Synthesizer::Outputs StyleTTS2Synthesizer::predict(const platform::coreml::MLModel& model,
                                                            const platform::coreml::MLFeatureProvider& inputs,
                                                            const std::string& stage) {
    try {
        return model.prediction(inputs);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, error.what());
    }
}

StyleTTS2Synthesizer::Array StyleTTS2Synthesizer::firstOutput(const platform::coreml::MLModel& model,
                                                              const Outputs& outputs, const std::string& stage) {
    const auto& declared = model.modelDescription().outputDescriptions;
    if (!declared.empty()) {
        if (const auto value = outputs->featureValue(declared.front().name); value && value->multiArrayValue()) {
            return value->multiArrayValue();
        }
    }
    throw StyleTTS2Error::inferenceFailed(stage, "no output value");
}

std::vector<StyleTTS2Synthesizer::Array> StyleTTS2Synthesizer::sortedOutputs(const platform::coreml::MLModel& model,
                                                                             const Outputs& outputs, std::size_t count,
                                                                             const std::string& stage) {
    const auto names = orderedOutputs(model);
    if (names.size() != count) {
        throw StyleTTS2Error::inferenceFailed(stage, "expected " + std::to_string(count) + " outputs, got " +
                                                         std::to_string(names.size()));
    }
    std::vector<Array> arraysFound;
    for (const auto& name : names) {
        const auto value = outputs->featureValue(name);
        if (!value || !value->multiArrayValue())
            throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        arraysFound.push_back(value->multiArrayValue());
    }
    return arraysFound;
}

std::vector<std::string> StyleTTS2Synthesizer::orderedOutputs(const platform::coreml::MLModel& model) {
    std::vector<std::string> names;
    for (const auto& output : model.modelDescription().outputDescriptions)
        names.push_back(output.name);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace norvox
