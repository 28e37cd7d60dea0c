/*
 * Turns one window's encoder output into token ids with a greedy decoding loop.
 * decodeCacheExternal keeps one input dictionary for the run: encoder states and the
 * cross-attention mask are set once, while the token, position, self-attention mask and caches are
 * replaced from step to step. Each step's logits are copied to floats, lowered by the repetition
 * penalty and the n-gram ban, and the highest score wins. The language prompt goes in first, one
 * token per step; after it, each chosen token becomes the next input. Caches and masks share the
 * element type read from the decoder.
 */
#include "Norvox/ASR/Offline/CohereAsrError.hpp"
#include "Norvox/ASR/Offline/CoherePipeline.hpp"
#include "Norvox/ASR/Offline/ModelFeatures.hpp"
#include "Norvox/Foundation/MLArray/StridedFloatReader.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include <algorithm>
#include <cstring>
#include <set>

namespace norvox {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureType;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Array = std::shared_ptr<MLMultiArray>;
using namespace modelfeatures;

namespace {

constexpr std::int64_t layers = CohereAsrConfig::numDecoderLayers;
constexpr std::int64_t positions = CohereAsrConfig::maxSeqLen;
// Small enough for float16, whose largest magnitude is 65504, so a mask of that type can hold it.
// The −1e9 below would not fit, but it is written only into float32 score vectors.
constexpr float masked = -10000.0f;
constexpr float banned = -1e9f;
constexpr int promptLength = 10;

// Sets elements [from, count) of a flat array to −10000 in its own type.
void maskFrom(MLMultiArray& array, std::int64_t from) {
    // A negative start is raised to 0 and masks the whole array; a start at or past count() writes
    // nothing. Elements before the start keep what the array already held.
    for (std::int64_t i = std::max<std::int64_t>(from, 0); i < array.count(); ++i)
        array.setValue(i, masked);
}

} // namespace

// Layer 0's key cache speaks for the whole decoder: the type found here is used for the key and
// value caches of every layer and for both attention masks.
MLMultiArrayDataType CoherePipeline::cacheDataType(const MLModel& decoder) {
    const auto* input = decoder.modelDescription().inputDescription("k_cache_0");
    if (!input || input->type != MLFeatureType::multiArray || !input->multiArrayConstraint) {
        return MLMultiArrayDataType::float16;
    }
    return input->multiArrayConstraint->dataType;
}

Array CoherePipeline::buildCrossAttentionMask(std::int64_t encoderSeqLen, std::int64_t encoderValid,
                                              MLMultiArrayDataType dtype) {
    auto mask = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 1, 1, encoderSeqLen}, dtype);
    // With 438 encoder positions and 126 valid ones, indices 126 to 437 are closed to the decoder.
    maskFrom(*mask, std::min(encoderValid, encoderSeqLen));
    return mask;
}

Array CoherePipeline::buildSelfAttentionMask(int step, bool useStatic, MLMultiArrayDataType dtype) {
    if (!useStatic) return std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 1, 1, step + 1}, dtype);
    auto mask = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 1, 1, positions}, dtype);
    // Step 0 leaves only slot 0 open. Step 107 would start masking at 108, the array's length, so
    // nothing is closed.
    maskFrom(*mask, step + 1);
    return mask;
}

void CoherePipeline::zeroFill(MLMultiArray& array) {
    switch (array.dataType()) {
    case MLMultiArrayDataType::float16:
    case MLMultiArrayDataType::float32:
    case MLMultiArrayDataType::int32:
        // memset runs upward from dataPointer() over count() elements, which covers exactly the
        // array only when there are no gaps and no stride runs backwards. All-zero bytes mean 0 in
        // the three types listed; other types and layouts take the element loop below.
        if (array.isContiguous() && !array.hasNegativeStride()) {
            const auto bytes = array.dataType() == MLMultiArrayDataType::float16 ? 2 : 4;
            std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count() * bytes));
            return;
        }
        break;
    default: break;
    }
    for (std::int64_t i = 0; i < array.count(); ++i)
        array.setValue(i, 0.0);
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const MLMultiArray& logits) {
    const StridedFloatReader reader(logits);
    std::vector<float> scores(static_cast<std::size_t>(logits.count()));
    // The flat index later serves as the token id, so the logits must hold the scores of a single
    // position.
    for (std::int64_t i = 0; i < logits.count(); ++i)
        scores[static_cast<std::size_t>(i)] = reader.flat(i);
    return scores;
}

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, const std::vector<std::int32_t>& history,
                                            float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    // The set makes an id that occurs several times count once, so the penalty does not compound
    // with repetition.
    const std::set<std::int32_t> seen(history.begin(), history.end());
    for (const auto id : seen) {
        if (id < 0 || static_cast<std::size_t>(id) >= scores.size()) continue;
        auto& score = scores[static_cast<std::size_t>(id)];
        // Both branches lower the score when the penalty is above 1: with 1.25, a score of 5
        // becomes 4 and −4 becomes −5. Dividing the negative one would raise it instead.
        score = score >= 0 ? score / penalty : score * penalty;
    }
}

void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, const std::vector<std::int32_t>& history, int n) {
    // A key needs n − 1 tokens, so a shorter history cannot complete an n-gram; returning here
    // also keeps the iterator arithmetic below inside the vector.
    if (n < 1 || history.size() + 1 < static_cast<std::size_t>(n)) return;
    const auto ban = [&scores](std::int32_t id) {
        if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) scores[static_cast<std::size_t>(id)] = banned;
    };
    if (n == 1) {
        std::for_each(history.begin(), history.end(), ban);
        return;
    }
    const auto keyLength = static_cast<std::size_t>(n) - 1;
    const auto key = history.end() - static_cast<std::ptrdiff_t>(keyLength);
    // The key is the last n − 1 tokens, and whatever followed it earlier is banned. For n = 3 and
    // history 5 7 9 5 7, the key 5 7 matches at i = 0 and bans 9. The bound stops before the key's
    // own position, which has no following token.
    for (std::size_t i = 0; i + keyLength < history.size(); ++i) {
        const auto start = history.begin() + static_cast<std::ptrdiff_t>(i);
        if (std::equal(start, start + static_cast<std::ptrdiff_t>(keyLength), key)) ban(history[i + keyLength]);
    }
}

std::vector<std::int32_t> CoherePipeline::decodeCacheExternal(const Encoded& encoded,
                                                              CohereAsrConfig::Language language,
                                                              const GenerationOptions& options, const MLModel& decoder,
                                                              bool useStaticSelfMask) {
    const auto dtype = cacheDataType(decoder);
    MLDictionaryFeatureProvider::Dictionary inputs;
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        for (const char* kind : {"k", "v"}) {
            auto cache = std::make_shared<MLMultiArray>(
                MLMultiArray::Shape{1, CohereAsrConfig::numDecoderHeads, positions, CohereAsrConfig::headDim}, dtype);
            zeroFill(*cache);
            inputs[std::string(kind) + "_cache_" + std::to_string(layer)] = MLFeatureValue(cache);
        }
    }
    // runEncoder has already rejected shapes with fewer than two dimensions, so index 1 exists.
    const auto encoderSeqLen = encoded.hidden->shape()[1];
    inputs["encoder_hidden_states"] = MLFeatureValue(encoded.hidden);
    inputs["cross_attention_mask"] =
        MLFeatureValue(buildCrossAttentionMask(encoderSeqLen, encoded.encoderValidFrames, dtype));

    // The loop reads prompt entries 0 to 9, so the sequence must hold at least promptLength
    // tokens.
    const auto prompt = promptSequence(language);
    // A budget below −10 would give a negative limit that is never reached: clamp it at 0.
    const auto stepLimit =
        static_cast<int>(std::clamp<std::int64_t>(std::int64_t{promptLength} + options.maxNewTokens, 0, positions));
    // The last prompt token is fed at step 9, and its output is the first generated token. A
    // budget of 20 gives a limit of 30, so steps 9 to 29 can yield 21 tokens.
    std::vector<std::int32_t> history, generated;
    std::int32_t next = prompt.front();
    for (int step = 0; step < stepLimit; ++step) {
        inputs["input_id"] = MLFeatureValue(int32Scalar(next, {1, 1}));
        inputs["position_id"] = MLFeatureValue(int32Scalar(step, {1, 1}));
        inputs["attention_mask"] = MLFeatureValue(buildSelfAttentionMask(step, useStaticSelfMask, dtype));
        const auto outputs = decoder.prediction(MLDictionaryFeatureProvider(inputs));
        const auto logits = arrayOutput(*outputs, "logits");
        if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        auto scores = copyLogitsFloat32(*logits);
        applyRepetitionPenalty(scores, history, options.repetitionPenalty);
        applyNoRepeatNgram(scores, history, options.noRepeatNgram);
        const auto chosen = static_cast<std::int32_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
        // Must happen before next is replaced below. Prompt tokens are recorded too, so the
        // penalty and the ban act on them as well as on generated ids.
        history.push_back(next);
        // While prompt tokens remain, the decoder's choice is discarded and the step serves only
        // to fill the caches.
        if (step < promptLength - 1) {
            next = prompt[static_cast<std::size_t>(step) + 1];
        } else {
            // The end token stops the loop without entering the result.
            if (chosen == CohereAsrConfig::SpecialTokens::eosToken) return generated;
            generated.push_back(chosen);
            next = chosen;
        }
        // The model keeps no state between predictions, so each updated cache must go back in
        // under its input name: "k_cache_0_out" returns as "k_cache_0". A missing output ends the
        // decoding.
        for (std::int64_t layer = 0; layer < layers; ++layer) {
            const auto suffix = "_cache_" + std::to_string(layer);
            auto key = arrayOutput(*outputs, "k" + suffix + "_out");
            auto value = arrayOutput(*outputs, "v" + suffix + "_out");
            if (!key || !value) {
                throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(layer));
            }
            inputs["k" + suffix] = MLFeatureValue(std::move(key));
            inputs["v" + suffix] = MLFeatureValue(std::move(value));
        }
    }
    return generated;
}

} // namespace norvox
