/*
 * Transcribes audio by running a chain of Core ML models over fixed-length windows and decoding
 * tokens greedily. Each window passes through the preprocessor, the encoder, a step that reorders
 * the encoder frames and builds their mask, and the decoding loop, which alternates decoder and
 * projection. Longer audio is cut into overlapping windows whose token streams are merged before
 * the text is built once at the end. The array shapes are fixed by CanaryConfig, apart from the
 * decoder length, which the model may declare. A mutex held in transcribe lets one transcription
 * run at a time per manager.
 */
#include "Norvox/ASR/Offline/CanaryManager.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/Common/TextTrimming.hpp"
#include "Norvox/ASR/Offline/CanaryConfig.hpp"
#include "Norvox/ASR/Offline/ModelFeatures.hpp"
#include "Norvox/ASR/Offline/TokenStreamMerge.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/MLArray/StridedFloatReader.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>

namespace norvox {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using namespace modelfeatures;

namespace {

constexpr std::int64_t hidden = CanaryConfig::encoderHidden;
constexpr std::int64_t frames = CanaryConfig::encoderFrames;
// 240000 - 48000 = 192000 samples, so a new window starts every 12 seconds and shares 3 seconds
// with the one before.
constexpr std::size_t windowStride = CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples;

} // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)) {}

std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision, const ModelSetLoadOptions& options) {
    const auto& prompt = CanaryConfig::promptEnTranscribePnc;
    return std::make_unique<CanaryManager>(CanaryModels::downloadAndLoad(precision, options),
                                           std::vector<std::int32_t>(prompt.begin(), prompt.end()));
}

// The file is decoded and resampled before the lock is taken, so only the model work waits for
// another transcription.
std::string CanaryManager::transcribe(const std::filesystem::path& audioURL) {
    const auto samples = AudioConverter(static_cast<double>(CanaryConfig::sampleRate)).resampleAudioFile(audioURL);
    return transcribe(samples);
}

std::string CanaryManager::transcribe(std::span<const float> audio) {
    const std::lock_guard lock(transcribing_);
    constexpr auto windowLength = static_cast<std::size_t>(CanaryConfig::maxSamples);
    // Audio of up to exactly 240000 samples needs no merging; empty audio also goes this way, as
    // one window of silence with length 0.
    if (audio.size() <= windowLength) return detokenize(transcribeWindow(audio));
    std::vector<std::int32_t> merged;
    // For 20 seconds, or 320000 samples, the windows are 0 to 240000 and 192000 to 320000.
    for (std::size_t start = 0; start < audio.size(); start += windowStride) {
        const auto end = std::min(audio.size(), start + windowLength);
        // Merging works on token ids, not text, because the overlap makes neighbouring windows
        // transcribe the same 3 seconds.
        merged = mergeTokenStreams(merged, transcribeWindow(audio.subspan(start, end - start)), 32, 4);
        // Stops once a window reaches the end. With 432000 samples the second window ends exactly
        // there; a third would start at 384000 and hold only audio already covered.
        if (start + windowLength >= audio.size()) break;
    }
    return detokenize(merged);
}

std::vector<std::int32_t> CanaryManager::mergeTokenStreams(const std::vector<std::int32_t>& prefix,
                                                           const std::vector<std::int32_t>& suffix, int windowTokens,
                                                           int minMatch) {
    // The namespace qualifier is needed: without it the name would find this member and call
    // itself forever.
    return norvox::mergeTokenStreams(prefix, suffix, windowTokens, minMatch);
}

std::vector<std::int32_t> CanaryManager::transcribeWindow(std::span<const float> window) const {
    return greedyDecode(makeDecoderContext(runEncoder(runPreprocessor(window))));
}

CanaryManager::Preprocessed CanaryManager::runPreprocessor(std::span<const float> window) const {
    // The model input has a fixed length, so a short window is followed by zeros, and audio_length
    // tells the model how many samples are real.
    auto signal = zeros({1, CanaryConfig::maxSamples}, MLMultiArrayDataType::float32);
    // The window must not exceed maxSamples, or the copy would run past the array; transcribe cuts
    // its windows to that limit.
    std::copy(window.begin(), window.end(), static_cast<float*>(signal->dataPointer()));
    const auto length = int32Scalar(static_cast<std::int32_t>(window.size()));
    const auto outputs = models_.preprocessor->prediction(MLDictionaryFeatureProvider(
        {{"audio_signal", MLFeatureValue(signal)}, {"audio_length", MLFeatureValue(length)}}));
    Preprocessed result{arrayOutput(*outputs, "processed"), arrayOutput(*outputs, "processed_length")};
    if (!result.processed || !result.processedLength || result.processedLength->count() == 0) {
        throw ASRError::processingFailed("Canary preprocessor produced no `processed`");
    }
    return result;
}

CanaryManager::Encoded CanaryManager::runEncoder(const Preprocessed& features) const {
    // The length is copied into a new int32 array, so the encoder gets that element type whatever
    // type the preprocessor returned.
    auto length = zeros({1}, MLMultiArrayDataType::int32);
    // Setting an int32 element truncates, saturates at the int32 range and turns NaN into 0.
    length->setValue(0, features.processedLength->value(0));
    const auto outputs = models_.encoder->prediction(MLDictionaryFeatureProvider(
        {{"features", MLFeatureValue(features.processed)}, {"features_length", MLFeatureValue(length)}}));
    // Starts with the full 188 frames, which stand when the encoder reports no length.
    Encoded encoded{arrayOutput(*outputs, "encoder"), frames};
    if (!encoded.encoder) throw ASRError::processingFailed("Canary encoder produced no `encoder`");
    if (const auto reported = arrayOutput(*outputs, "encoder_length"); reported && reported->count() > 0) {
        const double value = reported->value(0);
        // The mask clamps the length to 1...188 anyway; a NaN reads as the full window.
        if (!std::isnan(value)) encoded.length = static_cast<std::int64_t>(std::clamp(value, 1.0, double(frames)));
    }
    return encoded;
}

// Reorders the encoder output from value-by-frame to frame-by-value, as the decoder input is laid
// out, and marks which frames are valid.
CanaryManager::DecoderContext CanaryManager::makeDecoderContext(const Encoded& encoded) const {
    const StridedFloatReader reader(*encoded.encoder);
    // Checked before the copy, since the loops read all 188 frames of 1024 values regardless of
    // the reported length.
    if (!reader.covers(hidden, frames)) {
        throw ASRError::processingFailed("Canary encoder output `encoder` has shape " +
                                         platform::coreml::describeShape(encoded.encoder->shape()) +
                                         "; it needs rank 3 with at least 1024 values and 188 frames");
    }
    DecoderContext context{zeros({1, frames, hidden}, MLMultiArrayDataType::float32),
                           zeros({1, frames}, MLMultiArrayDataType::float32)};
    auto* embeddings = static_cast<float*>(context.embeddings->dataPointer());
    // Value 5 of frame 2 lands at 2 * 1024 + 5 = 2053. The reader handles the source strides,
    // while the target is written as one dense block.
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t h = 0; h < hidden; ++h)
            embeddings[t * hidden + h] = reader.at(h, t);
    }
    // At least the first frame counts as valid, even when the encoder reports none.
    const auto valid = std::clamp<std::int64_t>(encoded.length, 1, frames);
    // The remaining entries keep the zero they were created with, so a length of 100 gives 100
    // ones followed by 88 zeros.
    std::fill_n(static_cast<float*>(context.mask->dataPointer()), valid, 1.0f);
    return context;
}

// Takes the last dimension of the decoder's input_ids, so a declared shape of [1, 256] gives 256;
// with no usable shape the configured 128 applies.
std::int64_t CanaryManager::decoderLength() const {
    const auto* input = models_.decoder->modelDescription().inputDescription("input_ids");
    if (!input || !input->multiArrayConstraint || input->multiArrayConstraint->shape.empty()) {
        return CanaryConfig::maxDecoderSteps;
    }
    const auto declared = input->multiArrayConstraint->shape.back();
    // A flexible dimension declares no length.
    return declared > 0 ? declared : CanaryConfig::maxDecoderSteps;
}

// Extends the prompt one token at a time, always with the highest-scoring one, until the end token
// appears or the decoder's positions are full. The returned tokens leave out both the prompt and
// the end token.
std::vector<std::int32_t> CanaryManager::greedyDecode(const DecoderContext& context) const {
    const auto length = decoderLength();
    auto inputIds = zeros({1, length}, MLMultiArrayDataType::int32);
    auto decoderMask = zeros({1, length}, MLMultiArrayDataType::float32);
    auto hiddenState = zeros({1, hidden}, MLMultiArrayDataType::float32);
    auto* ids = static_cast<std::int32_t*>(inputIds->dataPointer());
    auto* mask = static_cast<float*>(decoderMask->dataPointer());
    // Limits the copy to the array when the prompt is longer than the decoder; such a prompt then
    // yields no tokens, as no position is left to fill.
    const auto promptLength = std::min<std::int64_t>(length, static_cast<std::int64_t>(prompt_.size()));
    std::copy_n(prompt_.begin(), promptLength, ids);
    std::fill_n(mask, promptLength, 1.0f);
    std::vector<std::int32_t> tokens;
    // Each step reads the decoder's output at the last filled position: without a prompt there is none.
    if (prompt_.empty() || static_cast<std::int64_t>(prompt_.size()) >= length) return tokens;

    // Built once for the whole loop. The steps below change ids, mask and state through raw
    // pointers and depend on the providers showing those changes to the models.
    const MLDictionaryFeatureProvider decoderInputs({{"input_ids", MLFeatureValue(inputIds)},
                                                     {"decoder_mask", MLFeatureValue(decoderMask)},
                                                     {"encoder_embeddings", MLFeatureValue(context.embeddings)},
                                                     {"encoder_mask", MLFeatureValue(context.mask)}});
    const MLDictionaryFeatureProvider projectionInputs({{"hidden", MLFeatureValue(hiddenState)}});
    auto* state = static_cast<float*>(hiddenState->dataPointer());
    // Here filled is the next free position. With a prompt of 10 and a length of 128, the first
    // step reads position 9 and at most 118 tokens come out. Each step runs the decoder over the
    // full length again.
    for (auto filled = promptLength; filled < length; ++filled) {
        const auto decoded = models_.decoder->prediction(decoderInputs);
        const auto output = arrayOutput(*decoded, "decoder");
        if (!output) throw ASRError::processingFailed("Canary decoder produced no `decoder`");
        const StridedFloatReader reader(*output);
        // Checked on each step before reading, since position filled - 1 can be as high as length
        // - 2 and all 1024 values are used.
        if (!reader.covers(length, hidden)) {
            throw ASRError::processingFailed(
                "Canary decoder output `decoder` has shape " + platform::coreml::describeShape(output->shape()) +
                "; it needs rank 3 with at least " + std::to_string(length) + " positions and 1024 values");
        }
        // Only the state of the last filled position goes to the projection, because it is the one
        // that predicts the next token.
        for (std::int64_t h = 0; h < hidden; ++h)
            state[h] = reader.at(filled - 1, h);
        const auto logits = arrayOutput(*models_.projection->prediction(projectionInputs), "logits");
        if (!logits) throw ASRError::processingFailed("Canary projection produced no `logits`");
        const auto token = argmax(*logits);
        // Tested before the token is stored, so the end marker never reaches the merge or the
        // text.
        if (token == CanaryConfig::eosId) break;
        tokens.push_back(token);
        // The id and its mask entry are set together; with the mask left at zero, the next step
        // would mark the new token as padding.
        ids[filled] = token;
        mask[filled] = 1.0f;
    }
    return tokens;
}

// Ties keep the lowest index, because only a strictly greater value wins. NaN fails that
// comparison and is passed over, and an array with no values gives 0.
std::int32_t CanaryManager::argmax(const MLMultiArray& logits) {
    const StridedFloatReader reader(logits);
    float best = -std::numeric_limits<float>::max();
    std::int64_t bestIndex = 0;
    for (std::int64_t i = 0; i < reader.count(); ++i) {
        if (const auto value = reader.flat(i); value > best) {
            best = value;
            bestIndex = i;
        }
    }
    // Vocabularies are far below the int32 range; a larger array's tail index saturates.
    return static_cast<std::int32_t>(std::min<std::int64_t>(bestIndex, std::numeric_limits<std::int32_t>::max()));
}

// Special pieces are cut from the decoded text, and trimming comes last to remove spaces they
// leave at the ends: "<|en|> Hello" becomes " Hello" and then "Hello".
std::string CanaryManager::detokenize(const std::vector<std::int32_t>& tokens) const {
    // Static, so the pattern is compiled once. It excludes bars inside a piece, which keeps one
    // match from running across two pieces and the text between them.
    static const std::regex specialPiece("<\\|[^|]*\\|>");
    const auto decoded = models_.tokenizer->decode(std::span<const int>(tokens.data(), tokens.size()));
    return texttrimming::trimmingWhitespaces(std::regex_replace(decoded, specialPiece, ""));
}

} // namespace norvox
