/*
 * Speaks a text by running three models in turn: a prefill over the whole prompt, a decode model
 * that yields logits for one token at a time, and a codec that turns the collected codes into
 * samples. The logits of each step go to `sampleTopK`, and the token it draws is the input of the
 * next step, so steps can't be reordered or run in parallel. The prefill's caches pass into a
 * decode state made for the call, and that state's layout has to be checked before it is seeded.
 * The helpers up front turn missing or oddly typed outputs into this engine's own error.
 */
#include "Norvox/TTS/NeuTTS/NeuTtsSynthesizer.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxMLSupport.hpp"
#include "Norvox/TTS/Common/EngineTiming.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsPrompt.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLModel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace norvox {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using C = NeuTtsConstants;
using Clock = EngineTiming::Clock;
using Error = NeuTtsSynthesizer::SynthesisError;

// The output `name` as an array whose rows the shared reader takes (innermost stride 1): any
// other layout is read in logical order through a packed copy, so no layout a model gives fails
// as another engine's error. Absent or not an array: missingOutput(`missing`).
std::shared_ptr<const MLMultiArray> outputArray(const platform::coreml::MLFeatureProvider& outputs,
                                                const std::string& name, const std::string& missing) {
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) throw Error::missingOutput(missing);
    auto array = value->multiArrayValue();
    if (array->strides().back() == 1) return array;
    return array->copy();
}

// A float16 or float32 array's values in logical order; other types are a missing output.
std::vector<float> floatBuffer(const MLMultiArray& array) {
    const auto type = array.dataType();
    // Tested here, before the shared reader runs, so that a wrong type surfaces as a
    // SynthesisError naming the raw type value.
    if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32) {
        throw Error::missingOutput("unexpected dataType " + std::to_string(platform::coreml::rawValue(type)));
    }
    return ChatterboxMLSupport::floatBuffer(array);
}

// The prefill's caches and the decode state must have the model's exact layout: checked
// before anything is written.
void requireCacheLayout(const MLMultiArray& kvK, const MLMultiArray& kvV, platform::coreml::MLState& state) {
    // The prefill caches may hold more than layerCount * layerElements values but not fewer, while
    // each state buffer below must hold exactly layerElements. Both float widths pass here; the
    // state takes float16 only.
    for (const auto& [name, cache] : {std::pair{"kv_k", &kvK}, std::pair{"kv_v", &kvV}}) {
        const auto type = cache->dataType();
        if ((type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) ||
            cache->count() < C::layerCount * C::layerElements) {
            throw Error::missingOutput(name);
        }
    }
    for (int layer = 0; layer < C::layerCount; ++layer) {
        for (const char* prefix : {"kv_k_", "kv_v_"}) {
            const auto name = prefix + std::to_string(layer);
            bool sound = false;
            // A state without a buffer of this name, or one that can't be opened, counts as a
            // wrong layout, so the caller gets one kind of error that names the layer's buffer,
            // such as "kv_v_3".
            try {
                state.withMultiArray(name, [&](MLMultiArray& buffer) {
                    sound = buffer.dataType() == MLMultiArrayDataType::float16 && buffer.isContiguous() &&
                            buffer.count() == C::layerElements;
                });
            } catch (const platform::LocalizedError&) {
                sound = false;
            }
            if (!sound) throw Error::missingOutput(name);
        }
    }
}

std::shared_ptr<MLMultiArray> int32Array(MLMultiArray::Shape shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
}

} // namespace

NeuTtsSynthesizer::NeuTtsSynthesizer(std::shared_ptr<const NeuTtsModels> models) : models_(std::move(models)) {}

// Keeps `ids` and `values` as parallel slots that are never sorted. The final draw walks them in
// slot order, so another way of filling them would give other tokens for the same seed.
std::int64_t NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, int k, float temperature,
                                           std::optional<std::int64_t> excluding, SplitMix64& rng) {
    if (logits.empty()) return 0;
    // A k of 0 or less becomes 1, and a k of 50 over 10 logits becomes 10, so there is at least
    // one slot and never more slots than logits.
    const auto slots =
        static_cast<std::size_t>(std::clamp<std::int64_t>(k, 1, static_cast<std::int64_t>(logits.size())));
    std::vector<std::int64_t> ids(slots, -1);
    std::vector<float> values(slots, -std::numeric_limits<float>::infinity());
    // `replace` is the slot with the smallest kept value, the next to be overwritten. With k = 2
    // and logits 1, 3, 2: 1 fills slot 0, 3 fills slot 1, then 2 beats the 1 in slot 0, leaving 2
    // and 3.
    std::size_t replace = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (excluding && static_cast<std::int64_t>(i) == *excluding) continue;
        // Negated rather than written as <= so that a NaN logit is skipped too. An equal value
        // doesn't displace a kept one, which is what favours earlier ids on ties.
        if (!(logits[i] > values[replace])) continue;
        ids[replace] = static_cast<std::int64_t>(i);
        values[replace] = logits[i];
        if (slots > 1) {
            replace = 0;
            for (std::size_t j = 1; j < slots; ++j)
                if (values[j] < values[replace]) replace = j;
        }
    }
    // Subtracting the largest value makes the top exponent 0, so no finite logit can overflow
    // `exp`. With values 2 and 3 at temperature 0.5 the weights are exp(-2) = 0.135 and 1, and the
    // sum is 1.135.
    const float largest = *std::max_element(values.begin(), values.end());
    // The floor avoids a division by zero and makes a temperature of 0 practically greedy: a logit
    // just 0.001 below the largest gets exp(-1000), which is 0 as a float.
    const float inverse = 1.0f / (temperature <= 1e-6f ? 1e-6f : temperature);
    std::vector<float> weights(slots, 0.0f);
    float sum = 0;
    for (std::size_t j = 0; j < slots; ++j) {
        if (ids[j] >= 0) weights[j] = std::exp((values[j] - largest) * inverse);
        sum += weights[j];
    }
    // Nothing to draw from (every slot empty, or a NaN): the first filled slot, else 0.
    const auto firstFilled = std::find_if(ids.begin(), ids.end(), [](std::int64_t id) { return id >= 0; });
    const std::int64_t fallback = firstFilled == ids.end() ? 0 : *firstFilled;
    // Also true for a NaN sum, which an infinite logit causes through infinity minus infinity.
    // This path returns without advancing the generator.
    if (!(sum > 0)) return fallback;
    // Each slot takes its share off `r`, and the one that brings it to 0 or below wins. With
    // shares 0.119 and 0.881 and a draw of 0.5, the first leaves 0.381 and the second is chosen.
    auto r = static_cast<float>(rng.nextUnit53());
    std::int64_t lastFilled = fallback;
    for (std::size_t j = 0; j < slots; ++j) {
        if (ids[j] < 0) continue;
        lastFilled = ids[j];
        r -= weights[j] / sum;
        if (r <= 0) return ids[j];
    }
    // Reached when rounding in the shares leaves a sliver of `r` after the last filled slot.
    return lastFilled;
}

std::vector<float> NeuTtsSynthesizer::decodeCodes(const std::vector<std::int64_t>& codes) const {
    // Codes past the cap are dropped from the end without an error. The input is sized to the
    // codes kept, so it needs no padding.
    const auto count = std::min<std::size_t>(codes.size(), C::maxCodecCodes);
    auto input = int32Array({1, static_cast<std::int64_t>(count)});
    std::transform(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(count),
                   static_cast<std::int32_t*>(input->dataPointer()),
                   [](std::int64_t code) { return static_cast<std::int32_t>(code); });
    const auto outputs =
        models_->codec->prediction(platform::coreml::MLDictionaryFeatureProvider({{"codes", MLFeatureValue(input)}}));
    return floatBuffer(*outputArray(*outputs, "audio", "audio"));
}

NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(std::string_view text, const Settings& settings,
                                                        const platform::CancellationToken& token) const {
    const auto& models = *models_;
    const auto& tokenizer = *models.tokenizer;
    // Checked before the speaker's name is used to form a file path, so an unknown speaker fails
    // without touching the disk.
    if (!C::isSpeaker(settings.speaker)) throw NeuTtsPrompt::PromptError::unknownSpeaker(settings.speaker);
    const auto reference = NeuTtsPrompt::SpeakerReference::fromJson(platform::files::readText(
        ModelHub::orStandard(models.hub).fileSystem(), models.repoDir / C::speakerFile(settings.speaker)));
    const auto ids = NeuTtsPrompt::buildIds(tokenizer, text, reference, settings.emotion);
    const auto promptLength = static_cast<std::int64_t>(ids.size());
    const auto endToken = NeuTtsPrompt::special(tokenizer, "<|SPEECH_GENERATION_END|>");

    Result result;
    // Cancellation is polled here and before each decode step, so it takes effect between model
    // calls and not during one.
    token.throwIfCancelled();
    const auto prefillStart = Clock::now();
    auto inputIds = int32Array({1, C::prefillLength});
    std::ranges::transform(ids, static_cast<std::int32_t*>(inputIds->dataPointer()),
                           [](std::int64_t id) { return static_cast<std::int32_t>(id); });
    // The prompt sits at the front of an input of fixed length; this second input tells the model
    // how many of its positions are prompt.
    auto inputLength = int32Array({1});
    static_cast<std::int32_t*>(inputLength->dataPointer())[0] = static_cast<std::int32_t>(promptLength);
    const auto prefill = models.prefill->prediction(platform::coreml::MLDictionaryFeatureProvider(
        {{"input_ids", MLFeatureValue(inputIds)}, {"input_len", MLFeatureValue(inputLength)}}));
    // One label serves all three outputs, so the error lists them together whichever is absent.
    const std::string prefillOutputs = "logits_last/kv_k/kv_v";
    const auto logitsLast = outputArray(*prefill, "logits_last", prefillOutputs);
    const auto kvK = outputArray(*prefill, "kv_k", prefillOutputs);
    const auto kvV = outputArray(*prefill, "kv_v", prefillOutputs);
    result.prefillSeconds = EngineTiming::secondsSince(prefillStart);

    // A new state for each call keeps requests from seeing each other's cache.
    const auto state = models.decode->makeState();
    requireCacheLayout(*kvK, *kvV, *state);
    ChatterboxMLSupport::seedState(*state, *kvK, *kvV, C::layerCount, C::layerElements);

    const auto decodeStart = Clock::now();
    SplitMix64 rng(settings.seed);
    // The prefill already gives the logits after the last prompt token, so the first draw needs no
    // decode step.
    auto logits = floatBuffer(*logitsLast);
    auto stepId = int32Array({1, 1});
    auto stepLength = int32Array({1});
    // Built once and reused: the loop writes new numbers into the same two arrays, which relies on
    // the feature values referring to them rather than to copies.
    const platform::coreml::MLDictionaryFeatureProvider stepInputs(
        {{"input_ids", MLFeatureValue(stepId)}, {"cur_len", MLFeatureValue(stepLength)}});
    std::vector<std::int64_t> generated;
    // `position` is the cache position of the token just drawn, the first one following the prompt
    // directly. With a prompt of 100 and a maxContext of 1000 it runs from 100 to 998, at most 899
    // draws.
    for (auto position = promptLength; position < C::maxContext - 1; ++position) {
        // The size is read before the new token is added, so exactly the first minNewTokens draws
        // have the end token barred.
        const auto excluded =
            generated.size() < static_cast<std::size_t>(C::minNewTokens) ? std::optional(endToken) : std::nullopt;
        const auto next = sampleTopK(logits, settings.topK, settings.temperature, excluded, rng);
        // Stored before the end test so that decodeSteps includes the end token.
        generated.push_back(next);
        if (next == endToken) break;
        static_cast<std::int32_t*>(stepId->dataPointer())[0] = static_cast<std::int32_t>(next);
        static_cast<std::int32_t*>(stepLength->dataPointer())[0] = static_cast<std::int32_t>(position);
        token.throwIfCancelled();
        const auto decoded = models.decode->prediction(stepInputs, *state);
        logits = floatBuffer(*outputArray(*decoded, "logits", "logits"));
    }
    result.decodeSeconds = EngineTiming::secondsSince(decodeStart);
    result.decodeSteps = static_cast<std::int64_t>(generated.size());

    const auto codes = NeuTtsPrompt::extractCodes(tokenizer, generated);
    // Tokens may have been drawn without one of them being a speech code; stopping here keeps an
    // empty input from the codec.
    if (codes.empty()) throw Error::noSpeechGenerated();
    const auto codecStart = Clock::now();
    result.samples = decodeCodes(codes);
    result.codecSeconds = EngineTiming::secondsSince(codecStart);
    result.codeCount = static_cast<std::int64_t>(codes.size());
    return result;
}

} // namespace norvox
