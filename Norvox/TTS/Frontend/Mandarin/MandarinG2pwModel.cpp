/*
 * Scores the possible readings of polyphonic characters with a Core ML model and returns the best
 * label for each. disambiguate encodes the sentence once and calls runOne for each usable target,
 * which rebuilds the same three token arrays and changes only the target position. The catalog
 * links both ends: it gives the label indexes to compare for a character and the text of the
 * winner.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinG2pwModel.hpp"

#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"
#include "Norvox/TTS/Frontend/Common/G2PDecoding.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <limits>

namespace norvox {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;

std::shared_ptr<MLMultiArray> makeInt32Array(const std::vector<std::int32_t>& values,
                                             const MLMultiArray::Shape& shape) {
    auto array = packedArray(values, shape);
    // A null array is taken to mean that the values do not fill the shape, and becomes an
    // exception here so that no null reaches the feature provider. The message shows -1 when the
    // shape has no valid element count.
    if (!array)
        throw MandarinG2pwModelInferenceError::shapeMismatch(
            "expected " + std::to_string(shapeElementCount(shape).value_or(-1)) + " elements for shape " +
            platform::coreml::describeShape(shape) + ", got " + std::to_string(values.size()));
    return array;
}

} // namespace

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<const platform::coreml::MLModel> model,
                                     MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog,
                                     std::int64_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)),
      maxLength_(std::max<std::int64_t>(maxLength, 2)) {}

std::vector<float> MandarinG2pwModel::runOne(const MandarinBertTokenizer::Encoded& encoded, std::int64_t targetPosition,
                                             const platform::CancellationToken& token) const {
    const MLMultiArray::Shape row{1, static_cast<std::int64_t>(encoded.inputIds.size())};
    const platform::coreml::MLDictionaryFeatureProvider input({
        {"input_ids", MLFeatureValue(makeInt32Array(encoded.inputIds, row))},
        {"attention_mask", MLFeatureValue(makeInt32Array(encoded.attentionMask, row))},
        {"token_type_ids", MLFeatureValue(makeInt32Array(encoded.tokenTypeIds, row))},
        {"target_position", MLFeatureValue(makeInt32Array({static_cast<std::int32_t>(targetPosition)}, {1}))},
    });
    const auto logits = G2PDecoding::outputArray(*model_->prediction(input, {}, token), "logits");
    if (!logits) throw InferenceError::missingOutput("logits");
    return floatElements(*logits);
}

std::map<std::int64_t, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                                    const std::vector<std::int64_t>& targets,
                                                                    const platform::CancellationToken& token) {
    // Taken before anything else and held through all predictions, so a second caller waits for
    // the whole batch.
    const std::scoped_lock guard(lock_);
    std::map<std::int64_t, std::string> chosen;
    if (targets.empty()) return chosen;
    const auto encoded = tokenizer_.encode(chars, maxLength_);
    for (const auto position : targets) {
        // The position table is checked separately from the text, as it can be shorter than chars
        // when the length limit cuts the sentence.
        if (position < 0 || position >= static_cast<std::int64_t>(chars.size()) ||
            position >= static_cast<std::int64_t>(encoded.tokenPositionForChar.size()))
            continue;
        const auto* candidates = catalog_.candidates(chars[static_cast<std::size_t>(position)]);
        if (!candidates || candidates->empty()) continue;
        const auto scores = runOne(encoded, encoded.tokenPositionForChar[static_cast<std::size_t>(position)], token);
        // The first candidate is the fallback if no candidate has a usable score, for example when
        // all indexes lie outside the output. The strict comparison keeps the earlier candidate on
        // a tie: candidates 7 and 12, both scoring 1.5, give 7.
        auto best = candidates->front();
        auto bestScore = -std::numeric_limits<float>::infinity();
        for (const auto candidate : *candidates) {
            if (candidate < 0 || candidate >= static_cast<std::int64_t>(scores.size())) continue;
            if (scores[static_cast<std::size_t>(candidate)] > bestScore) {
                best = candidate;
                bestScore = scores[static_cast<std::size_t>(candidate)];
            }
        }
        // A winner without a label text is left out of the result, and the caller then keeps its
        // own reading.
        if (const auto label = catalog_.bopomofo(best)) chosen[position] = *label;
    }
    return chosen;
}

} // namespace norvox
