/*
 * Turns a text into samples in four stages: one prefill over the whole prompt, a token-by-token
 * decode loop, the flow that makes mel frames and the vocoder. Prefill supplies both the first
 * logits and the key/value cache that seeds the decode state; from then on each drawn token is fed
 * back to get the next logits. State, buffers and random generator belong to the call, while the
 * models are only shared. One generator runs through sampling, flow and vocoder, so the order of
 * these stages is part of what a seed reproduces.
 */
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoSynthesizer.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxFlowVocoder.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxMLSupport.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxOutputs.hpp"
#include "Norvox/TTS/Common/EngineTiming.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLModel.hpp"

#include <algorithm>
#include <chrono>

namespace norvox {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using C = ChatterboxNanoConstants;
using Clock = EngineTiming::Clock;

constexpr std::int64_t width = C::hiddenSize;

} // namespace

ChatterboxNanoSynthesizer::ChatterboxNanoSynthesizer(std::shared_ptr<const ChatterboxNanoModels> models)
    : models_(std::move(models)) {}

std::shared_ptr<const MLMultiArray> ChatterboxNanoSynthesizer::runFlow(std::span<const std::int64_t> speechTokens,
                                                                       SplitMix64& rng) const {
    return ChatterboxFlowVocoder::runFlow(*models_->flow, *models_->voice, speechTokens,
                                          flowTokenBucket(models_->capacity), rng);
}

std::vector<float> ChatterboxNanoSynthesizer::runVocoder(const MLMultiArray& mel, std::int64_t melFrames,
                                                         SplitMix64& rng) const {
    return ChatterboxFlowVocoder::runVocoder(*models_->vocoder, *models_->voice, mel, melFrames,
                                             flowTokenBucket(models_->capacity), rng);
}

ChatterboxNanoSynthesizer::Result
ChatterboxNanoSynthesizer::synthesize(std::string_view text, const Settings& settings,
                                      const platform::CancellationToken& token) const {
    const auto& models = *models_;
    const auto& tables = *models.tables;
    const auto& voice = *models.voice;
    const auto textIds = models.tokenizer->encode(ChatterboxNanoTokenizer::puncNorm(text));
    const auto textCount = static_cast<std::int64_t>(textIds.size());
    const auto cond = voice.condEmb.rows;
    // The extra row is the start-of-speech token.
    const auto prefillLength = cond + textCount + 1;
    if (prefillLength > C::prefillLength) {
        // The limit reported is what the voice leaves free: 300 conditioning rows would allow 512
        // - 1 - 300 = 211 text tokens.
        throw ChatterboxError::textTooLong(static_cast<int>(textCount), static_cast<int>(C::prefillLength - 1 - cond));
    }

    // Conditioning rows, text rows, the start-of-speech row, then zeros.
    auto embeds =
        std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, C::prefillLength, width}, MLMultiArrayDataType::float32);
    float* rows = static_cast<float*>(embeds->dataPointer());
    // The text rows are written from row `cond` on, so the conditioning values must be exactly
    // `cond` rows of `width` floats.
    std::ranges::copy(voice.condEmb.values, rows);
    for (std::int64_t j = 0; j < textCount; ++j)
        std::copy_n(tables.textEmb.row(textIds[static_cast<std::size_t>(j)]), width, rows + (cond + j) * width);
    std::copy_n(tables.speechEmb.row(C::startSpeechToken), width, rows + (cond + textCount) * width);
    auto inputLength = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
    // Tells the model how many rows of the fixed 512-row window are real; the rest is padding.
    static_cast<std::int32_t*>(inputLength->dataPointer())[0] = static_cast<std::int32_t>(prefillLength);

    Result result;
    token.throwIfCancelled();
    const auto prefillStart = Clock::now();
    const auto prefill = models.prefill->prediction(platform::coreml::MLDictionaryFeatureProvider(
        {{"inputs_embeds", MLFeatureValue(embeds)}, {"input_len", MLFeatureValue(inputLength)}}));
    const std::string prefillMissing = "prefill outputs missing";
    const auto logitsArray = ChatterboxOutputs::array(*prefill, "logits", prefillMissing);
    const auto kvK = ChatterboxOutputs::array(*prefill, "kv_k", prefillMissing);
    const auto kvV = ChatterboxOutputs::array(*prefill, "kv_v", prefillMissing);
    result.prefillSeconds = EngineTiming::secondsSince(prefillStart);

    // Each call makes its own state, because decoding changes it and other requests may be using
    // the same model.
    const auto state = models.decode->makeState();
    ChatterboxMLSupport::seedState(*state, *kvK, *kvV, C::layerCount, C::layerElements);
    const auto decodeStart = Clock::now();
    auto logits = ChatterboxOutputs::floats(*logitsArray, "prefill", "logits", C::outputVocabSize);
    // Fixes the length at 6563, so a draw lies within 0 ... 6562.
    logits.resize(C::outputVocabSize);

    // The prefill is at most 512 rows, so the first term is at least 1536 - 512 - 1 = 1023 and the
    // 1000-draw cap decides. The first term matters only if the constants change.
    const auto maxNew = std::min<std::int64_t>(C::maxContext - prefillLength - 1, C::maxNewTokens);
    const auto budget = generationBudget(models.capacity, static_cast<int>(voice.promptTokens.size()));
    auto stepEmbeds = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 1, width}, MLMultiArrayDataType::float32);
    auto currentLength = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
    // Built once for all steps: the loop overwrites the two arrays in place and relies on the
    // feature values sharing them.
    const platform::coreml::MLDictionaryFeatureProvider stepInputs(
        {{"inputs_embeds", MLFeatureValue(stepEmbeds)}, {"cur_len", MLFeatureValue(currentLength)}});
    SplitMix64 rng(settings.seed);
    std::vector<std::int64_t> sampled;
    std::vector<std::int64_t> speechTokens;
    const std::vector<std::int64_t> startHistory{C::startSpeechToken};
    for (std::int64_t step = 1; step <= maxNew; ++step) {
        // Before the first draw the start token stands in as history, so the repetition penalty
        // applies to it; afterwards only drawn tokens count.
        const auto& history = sampled.empty() ? startHistory : sampled;
        // This edits `logits` in place, which is harmless because each step replaces them with the
        // decoder's new output.
        const auto drawn = sample(logits, history, settings.temperature, settings.topK, settings.topP,
                                  settings.repetitionPenalty, rng);
        sampled.push_back(drawn);
        result.decodeSteps = step;
        if (drawn == C::stopSpeechToken) break;
        // A drawn start token, 6561, is no speech sound: it stays in the history and is fed back,
        // but does not reach the flow.
        if (drawn < C::speechVocabSize) speechTokens.push_back(drawn);
        // Going over the budget is an error rather than a cut, so the caller does not get speech
        // that breaks off.
        if (static_cast<std::int64_t>(speechTokens.size()) > budget) {
            throw ChatterboxError::generationTooLong(static_cast<int>(speechTokens.size()), budget);
        }
        std::copy_n(tables.speechEmb.row(drawn), width, static_cast<float*>(stepEmbeds->dataPointer()));
        // The position of the row being fed, counted from 0. After 400 prefill rows, 0 ... 399,
        // step 1 passes 400 and step 2 passes 401.
        static_cast<std::int32_t*>(currentLength->dataPointer())[0] =
            static_cast<std::int32_t>(prefillLength + step - 1);
        // Checked before each prediction, so a cancellation during decoding takes effect within
        // one step. The flow and vocoder stages below are not given the token.
        token.throwIfCancelled();
        const auto decoded = models.decode->prediction(stepInputs, *state);
        logits = ChatterboxOutputs::floats(*ChatterboxOutputs::array(*decoded, "logits", "decode outputs missing"),
                                           "decode", "logits", C::outputVocabSize);
        logits.resize(C::outputVocabSize);
    }
    result.decodeSeconds = EngineTiming::secondsSince(decodeStart);

    // Reached when the first draw is already the stop token; without this the silence below would
    // be voiced alone.
    if (speechTokens.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    // Added after the budget check, so the flow can receive up to budget + 3 tokens.
    speechTokens.insert(speechTokens.end(), C::silenceTokenCount, C::silenceToken);
    result.speechTokenCount = static_cast<std::int64_t>(speechTokens.size());
    const auto flowStart = Clock::now();
    const auto mel = runFlow(speechTokens, rng);
    result.flowSeconds = EngineTiming::secondsSince(flowStart);
    const auto vocoderStart = Clock::now();
    // Each speech token stands for two mel frames: 100 drawn tokens plus 3 of silence make 206
    // frames.
    result.samples = runVocoder(*mel, 2 * result.speechTokenCount, rng);
    result.vocoderSeconds = EngineTiming::secondsSince(vocoderStart);
    return result;
}

} // namespace norvox
