/*
 * Spots vocabulary terms in audio by way of CTC log-probabilities. Samples pass through a mel
 * model and an encoder, and the logits become normalised frames trimmed to the real audio; input
 * longer than one model window is cut into overlapping windows whose frames are stitched together.
 * The frames then go to CtcDPAlgorithm once per term, and frame ranges are turned into seconds
 * with the frame duration. Callers that already hold log-probabilities can enter at
 * spotKeywordsFromLogProbs or ctcWordSpotConstrained and skip the models.
 */
#include "Norvox/Vocabulary/CtcKeywordSpotter.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Vocabulary/ContextBiasingConstants.hpp"
#include "Norvox/Vocabulary/CtcDPAlgorithm.hpp"
#include "Norvox/Vocabulary/MinusInfinity.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace norvox {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The natural logarithm of 2; subtracting it halves a probability in averaged.
constexpr float ln2 = 0.6931472f;

// Divides by the temperature, then subtracts the log of the summed exponentials. Taking the
// largest value out first keeps each exponent at or below 0, so std::exp can't overflow and large
// logits stay usable. For {2, 2} the sum is 2, the shift 2.693, and both entries become −0.693,
// the log of one half.
void logSoftmaxInPlace(std::vector<float>& values, float temperature) {
    if (values.empty()) return;
    if (temperature != 1.0f) {
        for (auto& value : values)
            value /= temperature;
    }
    const float largest = *std::max_element(values.begin(), values.end());
    float sum = 0.0f;
    for (float value : values)
        sum += std::exp(value - largest);
    const float shift = largest + std::log(sum);
    for (auto& value : values)
        value -= shift;
}

// A positive bias makes the blank less likely. It is applied to normalised values, so afterwards
// the frame's probabilities no longer sum to one. A blank id outside the frame leaves it
// unchanged.
void subtractBlankBias(std::vector<float>& frame, int blankId, float bias) {
    if (bias != 0.0f && blankId >= 0 && static_cast<std::size_t>(blankId) < frame.size()) {
        frame[static_cast<std::size_t>(blankId)] -= bias;
    }
}

// The first element of an array as a model-reported length: none when it is not a finite
// number inside the int32 range.
std::optional<std::int64_t> reportedLength(const MLMultiArray& array) {
    if (array.count() < 1) return std::nullopt;
    const double value = array.value(0);
    // The range is checked before the cast because converting an out-of-range or NaN double to an
    // integer is undefined. A fraction is cut off: 12.7 becomes 12.
    if (!std::isfinite(value) || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// The value travels through a double, which holds any int32 exactly; callers must keep it inside
// that range.
std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
    auto array = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
    array->setValue(0, static_cast<double>(value));
    return array;
}

// Gives null when the provider has no feature of that name, which lets callers fall back to
// another output or throw their own error.
std::shared_ptr<MLMultiArray> arrayOutput(const platform::coreml::MLFeatureProvider& outputs, const char* name) {
    const auto value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

// The model always sees a full window, so for a short input its last frames describe padding.
void trimLogProbs(CtcLogProbs& frames, std::int64_t validSamples) {
    if (frames.empty() || validSamples >= CtcKeywordSpotter::maxModelSamples) return;
    // Frames are taken to divide the full window evenly. If a window of 1000 samples gave 10
    // frames, 250 valid samples would span 2.5 of them and 3 would be kept. Rounding up keeps a
    // partly filled frame, and the lower bound of 1 keeps a very short input from losing all its
    // frames.
    const double samplesPerFrame = CtcKeywordSpotter::maxModelSamples / static_cast<double>(frames.size());
    const double valid = std::ceil(static_cast<double>(validSamples) / samplesPerFrame);
    const auto keep = std::min(frames.size(), static_cast<std::size_t>(std::max(1.0, valid)));
    frames.resize(keep);
}

// The average in probability of two frames of log-probabilities.
std::vector<float> averaged(const std::vector<float>& a, const std::vector<float>& b) {
    // With nothing to average the first frame is returned as it is; frames of unequal length are
    // averaged over their common entries.
    if (a.empty() || b.empty()) return a;
    std::vector<float> mean(std::min(a.size(), b.size()));
    for (std::size_t v = 0; v < mean.size(); ++v) {
        const float m = std::max(a[v], b[v]);
        // Computes log((exp(a) + exp(b)) / 2) with the larger value factored out, so very small
        // probabilities don't underflow together. Probabilities 0.5 and 0.1 (−0.693 and −2.303)
        // give −1.204, the log of 0.3. Two −infinities need the separate case, since subtracting
        // one from the other gives NaN.
        mean[v] = m == minusInfinity ? minusInfinity : m + std::log(std::exp(a[v] - m) + std::exp(b[v] - m)) - ln2;
    }
    return mean;
}

} // namespace

CtcKeywordSpotter::SpotKeywordsResult
CtcKeywordSpotter::spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                            const CustomVocabularyContext& vocabulary, std::optional<float> minScore,
                                            const platform::CancellationToken& token) const {
    if (audioSamples.empty()) return {};
    // Input that fits one window takes the direct path; only longer input pays for overlapping
    // windows and stitching.
    auto computed = audioSamples.size() > static_cast<std::size_t>(maxModelSamples)
                        ? computeLogProbsChunked(audioSamples, token)
                        : computeWithStagedModels(audioSamples, token);
    if (computed.logProbs.empty()) return {};
    return spotKeywordsFromLogProbs(std::move(computed.logProbs), computed.frameDuration, vocabulary, minScore);
}

CtcKeywordSpotter::SpotKeywordsResult
CtcKeywordSpotter::spotKeywordsFromLogProbs(CtcLogProbs logProbs, double frameDuration,
                                            const CustomVocabularyContext& vocabulary,
                                            std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    SpotKeywordsResult result;
    // Detection and the frame count both read logProbs, so they have to come before the move into
    // the result.
    result.detections = detectKeywords(logProbs, frameDuration, vocabulary, minScore);
    result.totalFrames = static_cast<int>(logProbs.size());
    result.frameDuration = frameDuration;
    result.logProbs = std::move(logProbs);
    return result;
}

// Searches the frames for one term after another, so the detections are grouped in vocabulary
// order and, within a term, ordered by start frame, not sorted by time overall. Overlaps are
// merged within a term only; different terms may claim the same frames.
std::vector<KeywordDetection> CtcKeywordSpotter::detectKeywords(const CtcLogProbs& logProbs, double frameDuration,
                                                                const CustomVocabularyContext& vocabulary,
                                                                std::optional<float> minScore) const {
    std::vector<KeywordDetection> detections;
    if (logProbs.empty()) return detections;
    const auto frames = static_cast<int>(logProbs.size());
    for (const auto& term : vocabulary.terms) {
        // Length is counted in grapheme clusters, so a letter with a combining accent counts as
        // one. A negative minimum is raised to 0 before the cast, which would otherwise turn it
        // into a huge unsigned number.
        if (platform::unicode::graphemeCount(term.text()) <
            static_cast<std::size_t>(std::max(0, vocabulary.minTermLength)))
            continue;
        const auto& tokens = term.searchTokens();
        if (!tokens || tokens->empty()) continue;
        // The size is made signed first, so a term shorter than the baseline gives a negative
        // difference that is clamped to 0 instead of wrapping around.
        const auto extra = std::max<std::int64_t>(0, static_cast<std::int64_t>(tokens->size()) -
                                                         ContextBiasingConstants::baselineTokenCountForThreshold);
        // Only a caller's own minScore is relaxed for long terms; the default is used unchanged.
        // Were the baseline 3 and the relaxation 1 per token, a 5-token term with minScore −10
        // would be held to −12.
        const float threshold =
            minScore ? *minScore - static_cast<float>(extra) * ContextBiasingConstants::thresholdRelaxationPerToken
                     : ContextBiasingConstants::defaultMinSpotterScore;
        for (const auto& found : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *tokens, threshold, true, blankId_)) {
            // Frame numbers become seconds by multiplication: at 0.08 s per frame, frames 10 ..<
            // 15 run from 0.8 s to 1.2 s.
            detections.push_back(KeywordDetection{term, found.score, frames, found.startFrame, found.endFrame,
                                                  frameDuration * found.startFrame, frameDuration * found.endFrame});
        }
    }
    return detections;
}

// Scores a single keyword inside a range of frames and returns its best match however low the
// score, with no threshold applied. The range is clamped to the frames available; if it is then
// empty or holds fewer frames than the keyword has ids, the result is −infinity with an empty
// range at the clamped start.
ConstrainedKeywordScore CtcKeywordSpotter::ctcWordSpotConstrained(const CtcLogProbs& logProbs,
                                                                  const std::vector<int>& keywordTokens,
                                                                  std::int64_t searchStartFrame,
                                                                  std::int64_t searchEndFrame) const {
    const auto s = std::max<std::int64_t>(0, searchStartFrame);
    const auto e = std::min<std::int64_t>(searchEndFrame, static_cast<std::int64_t>(logProbs.size()));
    const auto n = static_cast<std::int64_t>(keywordTokens.size());
    if (n == 0 || e <= s || e - s < n) return {minusInfinity, s, s};
    // The check above has established s < e within the frames, so the pointer arithmetic stays
    // inside the vector. The span borrows logProbs and copies nothing.
    const CtcDPAlgorithm::Frames window(logProbs.data() + s, static_cast<std::size_t>(e - s));
    const auto table = CtcDPAlgorithm::fillDPTable(window, keywordTokens, blankId_);
    auto best = static_cast<std::size_t>(n);
    // Row n is the first that can hold a complete match, and the check above guarantees it exists.
    // The strict comparison keeps the earliest of equal rows.
    for (auto row = best + 1; row < table.rows; ++row) {
        if (table.score(row, static_cast<std::size_t>(n)) > table.score(best, static_cast<std::size_t>(n))) best = row;
    }
    const auto count = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
    const float value = table.score(best, static_cast<std::size_t>(n));
    // The table counts frames from the start of the window, so s is added back: with s = 40, a
    // match at 3 ..< 7 is reported as 43 ..< 47.
    return {count == 0 ? value : value / static_cast<float>(count), s + table.start(best, static_cast<std::size_t>(n)),
            s + table.end(best, static_cast<std::size_t>(n))};
}

// Works on a copy with the caller's temperature and bias, using the same two steps in the same
// order as makeLogProbs.
CtcLogProbs CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbs& rawLogits, int blankId, float temperature,
                                               float blankBias) {
    auto frames = rawLogits;
    for (auto& frame : frames) {
        logSoftmaxInPlace(frame, temperature);
        subtractBlankBias(frame, blankId, blankBias);
    }
    return frames;
}

CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(std::span<const float> audioSamples,
                                                           const platform::CancellationToken& token) const {
    const auto total = static_cast<std::int64_t>(audioSamples.size());
    // The distance between window starts. With a window of 100, an overlap of 20 and 250 samples,
    // windows would start at 0, 80 and 160, the last being 90 samples long.
    constexpr std::int64_t stride = maxModelSamples - chunkOverlapSamples;
    // Each window is stitched on as soon as it is computed, so only one window's frames are
    // held beside the result; every window runs, so that any failing one fails the call.
    std::optional<double> frameDuration; // the first window's
    CtcLogProbs stitched;
    for (std::int64_t start = 0;; start += stride) {
        const auto end = std::min(total, start + maxModelSamples);
        auto window = computeWithStagedModels(
            audioSamples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), token);
        // One duration serves the whole result. The first window sets it, because a short final
        // window can have a slightly different one after its frames are trimmed and rounded.
        if (!frameDuration) frameDuration = window.frameDuration;
        // A window without frames reports a duration of 0, and stitchWindow divides by this value.
        if (*frameDuration > 0) stitchWindow(stitched, std::move(window.logProbs), *frameDuration);
        if (start + maxModelSamples >= total || start + stride >= total) break;
    }
    // The loop body has run at least once, so the optional holds a value here. Without a usable
    // first duration the result is empty.
    if (!(*frameDuration > 0)) return {};
    // The size must be read before stitched is moved from.
    const auto count = static_cast<int>(stitched.size());
    return {std::move(stitched), *frameDuration, count, total};
}

// Joins a window to the result by averaging the frames both cover and appending the rest. The
// first window with frames is taken over whole.
void CtcKeywordSpotter::stitchWindow(CtcLogProbs& stitched, CtcLogProbs frames, double frameDuration) {
    if (frames.empty()) return;
    if (stitched.empty()) {
        stitched = std::move(frames);
        return;
    }
    const double overlapFrames = static_cast<double>(chunkOverlapSamples) / sampleRate / frameDuration;
    // Overlap in whole frames, limited by both sides so that no index runs out of range; the cast
    // drops a fraction. If the overlap spans 25.6 frames, k is 25: joining 188 frames to 188
    // averages positions 163 to 187 and gives 351 in total.
    const auto k = static_cast<std::size_t>(
        std::min({static_cast<double>(frames.size()), overlapFrames, static_cast<double>(stitched.size())}));
    const auto base = stitched.size() - k;
    for (std::size_t j = 0; j < k; ++j)
        stitched[base + j] = averaged(stitched[base + j], frames[j]);
    stitched.insert(stitched.end(), std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(k)),
                    std::make_move_iterator(frames.end()));
}

// Shapes the input the way the mel model declares it: two dimensions or one, float16 or float32.
// Without a declared constraint it is a flat float32 array. The array has the full window length
// whatever the input, and samples beyond the window are left out.
std::shared_ptr<MLMultiArray> CtcKeywordSpotter::prepareAudioArray(std::span<const float> audioSamples) const {
    const auto* declared = models_.melSpectrogram->modelDescription().inputDescription("audio");
    const auto* constraint = declared && declared->multiArrayConstraint ? &*declared->multiArrayConstraint : nullptr;
    const bool twoDimensional = constraint && constraint->shape.size() == 2;
    const bool half = constraint && constraint->dataType == MLMultiArrayDataType::float16;
    auto array = std::make_shared<MLMultiArray>(twoDimensional ? MLMultiArray::Shape{1, maxModelSamples}
                                                               : MLMultiArray::Shape{maxModelSamples},
                                                half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
    const auto valid = std::min(audioSamples.size(), static_cast<std::size_t>(maxModelSamples));
    // The samples are float32, so only an array of that type can be filled by a raw copy; float16
    // elements have to be converted one by one through setValue.
    if (half) {
        for (std::size_t i = 0; i < valid; ++i)
            array->setValue(static_cast<std::int64_t>(i), audioSamples[i]);
    } else {
        std::memcpy(array->dataPointer(), audioSamples.data(), valid * sizeof(float));
    }
    return array;
}

// Runs the mel model and then the encoder on at most one window of samples. Cancellation is
// checked first and the token is passed on to both predictions. An absent output or an unusable
// length throws, whereas logits without elements give an empty result with duration 0.
CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(std::span<const float> audioSamples,
                                                            const platform::CancellationToken& token) const {
    token.throwIfCancelled();
    const auto validSamples =
        static_cast<std::int64_t>(std::min(audioSamples.size(), static_cast<std::size_t>(maxModelSamples)));
    const MLDictionaryFeatureProvider melInput({{"audio", MLFeatureValue(prepareAudioArray(audioSamples))},
                                                {"audio_length", MLFeatureValue(int32Scalar(validSamples))}});
    const platform::coreml::MLPredictionOptions options;
    const auto melOutput = models_.melSpectrogram->prediction(melInput, options, token);
    const auto mel = arrayOutput(*melOutput, "melspectrogram_features");
    if (!mel) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

    // The length comes from the model's own report if it is usable, otherwise from the last
    // dimension. A rank-4 array overrides both with its third dimension: for {1, 1, 1501, 80} the
    // encoder is told 1501.
    std::optional<std::int64_t> melLength;
    if (const auto length = arrayOutput(*melOutput, "mel_length")) melLength = reportedLength(*length);
    if (!melLength && !mel->shape().empty()) melLength = mel->shape().back();
    if (mel->shape().size() == 4) melLength = mel->shape()[2];
    const auto frames = melLength.value_or(mel->shape().empty() ? 0 : mel->shape().back());
    // The upper bound matters because the length is handed to the encoder as an int32.
    if (frames < 1 || frames > std::numeric_limits<std::int32_t>::max()) {
        throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    }
    auto one = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 1, 1, 1}, MLMultiArrayDataType::float16);
    one->setValue(0, 1.0);
    const MLDictionaryFeatureProvider encoderInput({{"melspectrogram_features", MLFeatureValue(mel)},
                                                    {"mel_length", MLFeatureValue(int32Scalar(frames))},
                                                    {"input_1", MLFeatureValue(std::move(one))}});
    const auto encoderOutput = models_.encoder->prediction(encoderInput, options, token);
    // The raw head is preferred and the other output is the fallback; whichever is found goes
    // through the same log-softmax in makeLogProbs.
    auto logits = arrayOutput(*encoderOutput, "ctc_head_raw_output");
    if (!logits) logits = arrayOutput(*encoderOutput, "ctc_head_output");
    if (!logits) {
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    }
    auto logProbs = makeLogProbs(*logits);
    // Trimming has to come before the count and the duration, which divides the real samples by
    // the frames kept. At 16 kHz, 240000 samples over 188 frames give about 0.0798 s per frame.
    trimLogProbs(logProbs, validSamples);
    const auto count = static_cast<int>(logProbs.size());
    const double frameDuration =
        count == 0 ? 0.0 : static_cast<double>(validSamples) / count / static_cast<double>(sampleRate);
    return {std::move(logProbs), frameDuration, count, validSamples};
}

// Reads logits in either of two layouts into one vector per frame, then normalises and biases
// each. Another rank throws, while a layout with an empty dimension gives no frames.
CtcLogProbs CtcKeywordSpotter::makeLogProbs(const MLMultiArray& logits) const {
    const auto& shape = logits.shape();
    const auto& strides = logits.strides();
    std::int64_t frames = 0, vocabulary = 0, frameStride = 0, entryStride = 0;
    // Rank 3 holds time before vocabulary; rank 4 holds vocabulary second and time last. After
    // this choice one loop serves both.
    if (shape.size() == 3) {
        frames = shape[1];
        vocabulary = shape[2];
        frameStride = strides[1];
        entryStride = strides[2];
    } else if (shape.size() == 4) {
        frames = shape[3];
        vocabulary = shape[1];
        frameStride = strides[3];
        entryStride = strides[1];
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + platform::coreml::describeShape(shape));
    }
    // Element (t, v) sits at index [0, t, v] or [0, v, 0, t]: the other dimensions must hold it.
    const bool holdsFirstIndex = shape[0] >= 1 && (shape.size() == 3 || shape[2] >= 1);
    if (frames < 1 || vocabulary < 1 || !holdsFirstIndex) return {};
    CtcLogProbs logProbs(static_cast<std::size_t>(frames));
    for (std::int64_t t = 0; t < frames; ++t) {
        auto& frame = logProbs[static_cast<std::size_t>(t)];
        frame.resize(static_cast<std::size_t>(vocabulary));
        for (std::int64_t v = 0; v < vocabulary; ++v) {
            // Going through the strides reads padded or reordered storage correctly: with a frame
            // stride of 1 and an entry stride of 192, frame 2, entry 3 lies at offset 578.
            frame[static_cast<std::size_t>(v)] =
                static_cast<float>(logits.valueAtOffset(t * frameStride + v * entryStride));
        }
        // The bias follows the softmax so that it shifts the blank alone; applied earlier, it
        // would change the other entries through the normalisation.
        logSoftmaxInPlace(frame, temperature);
        subtractBlankBias(frame, blankId_, blankBias);
    }
    return logProbs;
}

} // namespace norvox
