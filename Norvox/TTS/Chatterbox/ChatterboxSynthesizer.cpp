/*
 * Runs a speech request from text to samples. The text becomes token ids, then a two-row batch of
 * embeddings in which only the first row carries the text tokens. The prefill prediction gives the
 * first logits, attention and kv arrays; the kv arrays seed the decode state, and the loop draws a
 * token, feeds it back and reads new logits until the stop token or the step budget. The speech
 * tokens then go to the flow model, and its mel goes to the vocoder. One generator passes through
 * sampling, flow and vocoder, so reordering these changes the result for a seed.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxSynthesizer.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxAlignmentAnalyzer.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxMLSupport.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxOutputs.hpp"
#include "Norvox/TTS/Common/EngineTiming.hpp"
#include "platform/core/Unicode.hpp"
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
using C = ChatterboxConstants;
using Clock = EngineTiming::Clock;

constexpr std::int64_t width = C::hiddenSize;
constexpr std::int64_t vocabulary = C::outputVocabSize;
constexpr std::int64_t layerElements = std::int64_t{2} * C::kvHeads * C::maxContext * C::headDim; // 2,097,152
constexpr std::int64_t headStride = std::int64_t{2} * C::maxContext;                              // prefill align_attn

// destination[i] = a[i] + b[i] over one embedding row.
void addRows(float* destination, const float* a, const float* b) {
    for (std::int64_t i = 0; i < width; ++i)
        destination[i] = a[i] + b[i];
}

// The mean over the three alignment heads of one query row.
std::vector<float> headMean(const std::vector<float>& attention, std::int64_t start, std::int64_t stride,
                            std::int64_t length) {
    std::vector<float> row(static_cast<std::size_t>(length));
    for (std::int64_t i = 0; i < length; ++i) {
        const auto at = [&](std::int64_t head) {
            return attention[static_cast<std::size_t>(start + head * stride + i)];
        };
        row[static_cast<std::size_t>(i)] = (at(0) + at(1) + at(2)) / 3.0f;
    }
    return row;
}

// combined = cond + cfgWeight × (cond − uncond), over the first two rows of `logits`.
std::vector<float> guided(const std::vector<float>& logits, float cfgWeight) {
    std::vector<float> combined(static_cast<std::size_t>(vocabulary));
    for (std::int64_t i = 0; i < vocabulary; ++i) {
        const float cond = logits[static_cast<std::size_t>(i)];
        const float uncond = logits[static_cast<std::size_t>(vocabulary + i)];
        // With cond 2, uncond 1 and a weight of 0.5 this gives 2.5; a weight of 0 leaves the
        // conditional logits as they are.
        combined[static_cast<std::size_t>(i)] = cond + cfgWeight * (cond - uncond);
    }
    return combined;
}

} // namespace

ChatterboxSynthesizer::ChatterboxSynthesizer(std::shared_ptr<const ChatterboxModels> models)
    : models_(std::move(models)) {}

ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(std::string_view text, std::string_view language,
                                                                const Settings& settings,
                                                                const platform::CancellationToken& token) const {
    const auto& models = *models_;
    const auto& tables = *models.tables;
    const auto& voice = *models.voice;

    const auto code = platform::unicode::lowercased(language);
    if (!C::isSupported(code)) throw ChatterboxError::unsupportedLanguage(code);
    auto textIds = models.tokenizer->encode(ChatterboxTokenizer::puncNorm(text), code);
    textIds.insert(textIds.begin(), C::startTextToken);
    textIds.push_back(C::stopTextToken);
    const auto textCount = static_cast<std::int64_t>(textIds.size());
    const auto cond = voice.condEmb.rows;
    // The 2 is for the pair of speech start vectors written after the text; the largest textCount
    // that fits is therefore C::prefillLength - 2 - cond, the limit the error reports. The start
    // and stop tokens count towards it.
    const auto prefillLength = cond + textCount + 2;
    if (prefillLength > C::prefillLength) {
        throw ChatterboxError::textTooLong(static_cast<int>(textCount), static_cast<int>(C::prefillLength - 2 - cond));
    }

    // Both batch rows: the voice's conditioning, then the text (with its token embeddings in the
    // conditional row only), then the speech start vector twice.
    auto embeds =
        std::make_shared<MLMultiArray>(MLMultiArray::Shape{2, C::prefillLength, width}, MLMultiArrayDataType::float32);
    std::vector<float> speechStart(static_cast<std::size_t>(width));
    addRows(speechStart.data(), tables.speechEmb.row(C::startSpeechToken), tables.speechPos.row(0));
    for (std::int64_t batch = 0; batch < 2; ++batch) {
        float* base = static_cast<float*>(embeds->dataPointer()) + batch * C::prefillLength * width;
        std::copy(voice.condEmb.values.begin(), voice.condEmb.values.end(), base);
        for (std::int64_t j = 0; j < textCount; ++j) {
            float* row = base + (cond + j) * width;
            if (batch == 0) {
                addRows(row, tables.textEmb.row(textIds[static_cast<std::size_t>(j)]), tables.textPos.row(j));
            } else {
                // The unconditional row keeps the positions but no token embedding, so both rows
                // have the same length and layout, and one input_len serves both.
                std::copy_n(tables.textPos.row(j), width, row);
            }
        }
        for (std::int64_t k = 0; k < 2; ++k)
            std::ranges::copy(speechStart, base + (cond + textCount + k) * width);
    }
    auto inputLength = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(inputLength->dataPointer())[0] = static_cast<std::int32_t>(prefillLength);

    Result result;
    token.throwIfCancelled();
    const auto prefillStart = Clock::now();
    const auto prefill = models.prefill->prediction(platform::coreml::MLDictionaryFeatureProvider(
        {{"inputs_embeds", MLFeatureValue(embeds)}, {"input_len", MLFeatureValue(inputLength)}}));
    const std::string prefillMissing = "prefill outputs missing";
    auto logits = ChatterboxOutputs::floats(*ChatterboxOutputs::array(*prefill, "logits", prefillMissing), "prefill",
                                            "logits", 2 * vocabulary);
    // Each head holds two query rows of maxContext values. The furthest one read starts at
    // maxContext + 2 * headStride, or 5 * maxContext, and prefillLength values of it are used; the
    // size asked for covers that with a maxContext of 1024.
    const auto attention = ChatterboxOutputs::floats(*ChatterboxOutputs::array(*prefill, "align_attn", prefillMissing),
                                                     "prefill", "align_attn", 4 * C::maxContext + 1024 + prefillLength);
    const auto kvK = ChatterboxOutputs::array(*prefill, "kv_k", prefillMissing);
    const auto kvV = ChatterboxOutputs::array(*prefill, "kv_v", prefillMissing);
    result.prefillSeconds = EngineTiming::secondsSince(prefillStart);

    // The state is made anew for each request and must be seeded before the first decode
    // prediction, since the loop passes in one position at a time and has the prefill's context
    // only through it.
    const auto state = models.decode->makeState();
    ChatterboxMLSupport::seedState(*state, *kvK, *kvV, C::layerCount, layerElements);
    const auto decodeStart = Clock::now();
    std::vector<std::vector<float>> alignRows{headMean(attention, 0, headStride, prefillLength),
                                              headMean(attention, C::maxContext, headStride, prefillLength)};

    auto stepEmbeds = std::make_shared<MLMultiArray>(MLMultiArray::Shape{2, 1, width}, MLMultiArrayDataType::float32);
    auto currentLength = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
    const platform::coreml::MLDictionaryFeatureProvider stepInputs(
        {{"inputs_embeds", MLFeatureValue(stepEmbeds)}, {"cur_len", MLFeatureValue(currentLength)}});
    // Step s passes the length prefillLength + s, so the last one is prefillLength + budget - 1,
    // at most maxContext - 2. The same bound keeps the index step + 1 below maxContext, the row
    // count asked of the speech position table.
    const auto budget = std::min<std::int64_t>(C::maxContext - prefillLength - 1, C::maxNewTokens);

    ChatterboxAlignmentAnalyzer analyzer(cond, cond + textCount, C::stopSpeechToken);
    SplitMix64 rng(settings.seed);
    std::vector<std::int64_t> generated{C::startSpeechToken};
    std::vector<std::int64_t> speechTokens;
    for (std::int64_t step = 0;; ++step) {
        auto combined = guided(logits, settings.cfgWeight);
        // The analyzer works on the guided logits before the draw, so that its forbidding or
        // forcing of the end reaches the sampler. It also needs the previous token, hence
        // generated begins with the start token and is never empty.
        analyzer.step(combined, alignRows, generated.back());
        const auto drawn = sample(combined, generated, settings.temperature, settings.repetitionPenalty, settings.minP,
                                  settings.topP, rng);
        generated.push_back(drawn);
        result.decodeSteps = step + 1;
        if (drawn == C::stopSpeechToken) break;
        // Ids from speechVocabSize up are left out of the flow's input, yet they stay in generated
        // and are still fed back to the decoder.
        if (drawn < C::speechVocabSize) speechTokens.push_back(drawn);

        float* vector = static_cast<float*>(stepEmbeds->dataPointer());
        // Position 0 belongs to the start token, so the token drawn at step 0 takes position 1.
        addRows(vector, tables.speechEmb.row(drawn), tables.speechPos.row(step + 1));
        // Both batch rows get the same token; they differ only through the prefill context in the
        // state.
        std::copy_n(vector, width, vector + width);
        // The number of positions filled before this token: prefillLength at step 0, one more at
        // each later step. stepInputs is reused, so its arrays are rewritten in place before each
        // prediction.
        static_cast<std::int32_t*>(currentLength->dataPointer())[0] = static_cast<std::int32_t>(prefillLength + step);
        token.throwIfCancelled();
        const auto decoded = models.decode->prediction(stepInputs, *state);
        const std::string decodeMissing = "decode outputs missing";
        logits = ChatterboxOutputs::floats(*ChatterboxOutputs::array(*decoded, "logits", decodeMissing), "decode",
                                           "logits", 2 * vocabulary);
        const auto stepAttention =
            ChatterboxOutputs::floats(*ChatterboxOutputs::array(*decoded, "align_attn", decodeMissing), "decode",
                                      "align_attn", std::int64_t{3} * C::maxContext);
        alignRows = {headMean(stepAttention, 0, C::maxContext, prefillLength + step + 1)};
        // With the budget used up the loop ends without a stop token; the tokens drawn so far
        // still go on to the flow model.
        if (step + 1 == budget) break;
    }
    result.decodeSeconds = EngineTiming::secondsSince(decodeStart);

    if (speechTokens.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    const auto prompt = static_cast<std::int64_t>(voice.promptTokens.size());
    const auto speech = static_cast<std::int64_t>(speechTokens.size());
    // The voice's prompt shares the flow's token bucket with the new speech: in a bucket of 500, a
    // prompt of 150 leaves 350.
    if (prompt + speech > C::flowTokenBucket) {
        throw ChatterboxError::generationTooLong(static_cast<int>(speech),
                                                 static_cast<int>(C::flowTokenBucket - prompt));
    }
    const auto flowStart = Clock::now();
    const auto mel = runFlow(speechTokens, rng);
    result.flowSeconds = EngineTiming::secondsSince(flowStart);
    const auto vocoderStart = Clock::now();
    // Two mel frames per speech token: 100 tokens give 200 frames, which at 480 samples each are
    // 96,000 samples, or 4 seconds at 24 kHz.
    result.samples = runVocoder(*mel, 2 * speech, rng);
    result.vocoderSeconds = EngineTiming::secondsSince(vocoderStart);
    result.speechTokenCount = speech;
    return result;
}

// Passes the same token bucket that synthesize checks its length against; a direct caller has to
// keep prompt plus speech within it.
std::shared_ptr<const MLMultiArray> ChatterboxSynthesizer::runFlow(std::span<const std::int64_t> speechTokens,
                                                                   SplitMix64& rng) const {
    return ChatterboxFlowVocoder::runFlow(*models_->flow, *models_->voice, speechTokens, C::flowTokenBucket, rng);
}

std::vector<float> ChatterboxSynthesizer::runVocoder(const MLMultiArray& mel, std::int64_t melFrames,
                                                     SplitMix64& rng) const {
    return ChatterboxFlowVocoder::runVocoder(*models_->vocoder, *models_->voice, mel, melFrames, C::flowTokenBucket,
                                             rng);
}

} // namespace norvox
