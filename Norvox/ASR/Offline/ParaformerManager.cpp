/*
 * Runs the recognition chain from samples to text or timed segments. A pass scales the audio,
 * computes features, encodes them, reads a weight for each frame and folds the weighted rows into
 * embeddings; the decoder then scores these against the encoder rows. Text and timed results share
 * that path and part ways only once the logits exist. Model outputs have their shapes checked
 * where they arrive, so the copying code further on can index without checks of its own.
 */
#include "Norvox/ASR/Offline/ParaformerManager.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/Common/TextTrimming.hpp"
#include "Norvox/ASR/Offline/ModelFeatures.hpp"
#include "Norvox/ASR/Offline/ParaformerCif.hpp"
#include "Norvox/ASR/Offline/ParaformerConfig.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/LogitsArgmax.hpp"
#include "Norvox/Foundation/MLArray/StridedFloatReader.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>

namespace norvox {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using namespace modelfeatures;

namespace {

// Built on first use, which avoids depending on the initialisation order of statics in other
// translation units.
const AppLogger& paraformerManagerLogger() {
    static const AppLogger value("ParaformerManager");
    return value;
}

constexpr std::int64_t featureDim = ParaformerConfig::featureDim;
constexpr std::int64_t encoderDim = ParaformerConfig::encoderDim;

// Never returns, so code after a failed check can rely on the shape it asked for.
[[noreturn]] void refuseShape(const std::string& output, const MLMultiArray& array, const std::string& needed) {
    throw ASRError::processingFailed("Paraformer output `" + output + "` has shape " +
                                     platform::coreml::describeShape(array.shape()) + "; it needs " + needed);
}

} // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

std::unique_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const ModelSetLoadOptions& options) {
    // The manager holds a mutex and so can be neither copied nor moved; it is handed out by
    // pointer.
    return std::make_unique<ParaformerManager>(ParaformerModels::downloadAndLoad(precision, options));
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
    // The file is converted before the lock is taken, so a long conversion does not hold up
    // another recognition.
    return transcribe(AudioConverter().resampleAudioFile(audioURL));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::filesystem::path& audioURL) {
    return transcribeWithTimestamps(AudioConverter().resampleAudioFile(audioURL));
}

std::string ParaformerManager::transcribe(std::span<const float> audio) {
    // Held through the decoder and the building of the result. The mutex is not recursive, so
    // nothing called from here may enter a public `transcribe` overload again.
    const std::lock_guard lock(recognising_);
    const auto pass = runPass(audio);
    // With no embedding fired there is nothing to decode, and the decoder run is skipped.
    if (pass.tokenCount == 0) return "";
    return decode(*runDecoder(pass), pass.tokenCount);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(std::span<const float> audio) {
    const std::lock_guard lock(recognising_);
    const auto pass = runPass(audio);
    if (pass.tokenCount == 0) return {};
    return decodeWithTimestamps(*runDecoder(pass), pass.tokenCount, pass.alphas, audio);
}

ParaformerManager::Pass ParaformerManager::runPass(std::span<const float> audio) const {
    const auto features = runPreprocessor(audio);
    const auto& shape = features->shape();
    if (shape.size() != 3 || shape[2] != featureDim) refuseShape("features", *features, "[1, T, 560]");
    auto frames = shape[1];
    // The decoder input has room for 512 encoder rows, and `runDecoder` copies all of `rows` into
    // it. Without this cut, 600 frames would write past the end of that array.
    if (frames > ParaformerConfig::decoderEncFrames) {
        paraformerManagerLogger().warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                                          std::to_string(ParaformerConfig::decoderEncFrames));
        frames = ParaformerConfig::decoderEncFrames;
    }
    const auto validLen = static_cast<int>(frames);
    const auto encOut = runEncoder(*features, validLen, ParaformerConfig::pickEncoderBucket(validLen));
    Pass pass;
    // The weights come from the whole encoder output, but those beyond `validLen` are discarded,
    // so weights and rows stay the same length.
    pass.alphas = runCifAlphas(encOut, validLen);
    pass.rows = rows(*encOut, validLen, static_cast<int>(encoderDim));
    auto fired = ParaformerCif::integrateAndFireWithFireFrames(pass.rows, pass.alphas);
    // The same limit for the embeddings: fires after the 128th are dropped, and the token count is
    // taken after the cut. `alphas` keeps its full length, as the timestamps are computed from the
    // entire curve.
    if (fired.embeds.size() > static_cast<std::size_t>(ParaformerConfig::decoderMaxTokens))
        fired.embeds.resize(ParaformerConfig::decoderMaxTokens);
    pass.embeds = std::move(fired.embeds);
    pass.tokenCount = static_cast<int>(pass.embeds.size());
    return pass;
}

ParaformerManager::Array ParaformerManager::runPreprocessor(std::span<const float> audio) const {
    auto waveform = zeros({1, static_cast<std::int64_t>(audio.size())});
    // Writing through the raw pointer relies on `zeros` returning tightly packed 32-bit floats. A
    // sample of 0.5 is stored as 16384.
    auto* values = static_cast<float*>(waveform->dataPointer());
    for (std::size_t i = 0; i < audio.size(); ++i)
        values[i] = audio[i] * ParaformerConfig::waveformScale;
    const auto outputs =
        models_.preprocessor->prediction(MLDictionaryFeatureProvider({{"waveform", MLFeatureValue(waveform)}}));
    return requiredOutput(*outputs, "features", "Paraformer preprocessor produced no `features`");
}

ParaformerManager::Array ParaformerManager::runEncoder(const MLMultiArray& features, int validLen, int bucket) const {
    // The encoder takes a few fixed lengths, so the frames are passed at the bucket's length, with
    // the real count beside them in `speech_lengths`.
    const auto speech = paddedFrames(features, validLen, bucket);
    const auto outputs = models_.encoder->prediction(MLDictionaryFeatureProvider(
        {{"speech", MLFeatureValue(speech)}, {"speech_lengths", MLFeatureValue(int32Scalar(validLen))}}));
    auto encOut = requiredOutput(*outputs, "enc_out", "Paraformer encoder produced no `enc_out`");
    // `rows` later reads `validLen` × 512 values with no check of its own; this is where that is
    // guaranteed.
    if (!StridedFloatReader(*encOut).covers(validLen, encoderDim)) {
        refuseShape("enc_out", *encOut, "[1, ≥" + std::to_string(validLen) + ", ≥512]");
    }
    return encOut;
}

std::vector<float> ParaformerManager::runCifAlphas(const Array& encOut, int validLen) const {
    const auto outputs =
        models_.cifAlphas->prediction(MLDictionaryFeatureProvider({{"enc_out", MLFeatureValue(encOut)}}));
    const auto alphas = requiredOutput(*outputs, "alphas", "Paraformer CifAlphas produced no `alphas`");
    // A longer array is accepted, and its first `validLen` values are read in flat order, whatever
    // the number of dimensions.
    if (alphas->count() < validLen) refuseShape("alphas", *alphas, "at least " + std::to_string(validLen) + " values");
    const StridedFloatReader reader(*alphas);
    std::vector<float> weights(static_cast<std::size_t>(validLen));
    for (int t = 0; t < validLen; ++t)
        weights[static_cast<std::size_t>(t)] = reader.flat(t);
    return weights;
}

std::vector<std::vector<float>> ParaformerManager::rows(const MLMultiArray& encOut, int count, int dim) {
    // The reader goes by the array's strides, so the copies are contiguous even where the model
    // output is not. `runDecoder` needs that for its block copies.
    const StridedFloatReader reader(encOut);
    std::vector<std::vector<float>> result(static_cast<std::size_t>(count),
                                           std::vector<float>(static_cast<std::size_t>(dim)));
    for (int t = 0; t < count; ++t) {
        for (int d = 0; d < dim; ++d)
            result[static_cast<std::size_t>(t)][static_cast<std::size_t>(d)] = reader.at(t, d);
    }
    return result;
}

ParaformerManager::Array ParaformerManager::runDecoder(const Pass& pass) const {
    // Both inputs have a fixed size and start as zeros; `elen` and `tn` tell the decoder how many
    // leading rows are filled.
    auto enc = zeros({1, ParaformerConfig::decoderEncFrames, encoderDim});
    auto ac = zeros({1, ParaformerConfig::decoderMaxTokens, encoderDim});
    // Rows are packed one after another, so row 2 begins at value 1024. The source must have no
    // more rows than the target, and at least 512 values in each, which `runPass` ensures.
    const auto fill = [](MLMultiArray& target, const std::vector<std::vector<float>>& source) {
        auto* values = static_cast<float*>(target.dataPointer());
        for (std::size_t r = 0; r < source.size(); ++r)
            std::copy_n(source[r].begin(), encoderDim, values + static_cast<std::int64_t>(r) * encoderDim);
    };
    fill(*enc, pass.rows);
    fill(*ac, pass.embeds);
    const auto outputs = models_.decoder->prediction(
        MLDictionaryFeatureProvider({{"enc", MLFeatureValue(enc)},
                                     {"elen", MLFeatureValue(int32Scalar(static_cast<std::int32_t>(pass.rows.size())))},
                                     {"ac", MLFeatureValue(ac)},
                                     {"tn", MLFeatureValue(int32Scalar(pass.tokenCount))}}));
    auto logits = requiredOutput(*outputs, "logits", "Paraformer decoder produced no `logits`");
    // Checked before the scores are read, because `tokenPieces` asks for `tokenCount` rows.
    if (logits->shape().size() < 3 || logits->shape()[1] < pass.tokenCount) {
        refuseShape("logits", *logits, "[1, ≥" + std::to_string(pass.tokenCount) + ", vocabulary]");
    }
    return logits;
}

std::vector<std::string> ParaformerManager::tokenPieces(const MLMultiArray& logits, int tokenCount) const {
    std::vector<std::string> pieces;
    for (const auto id : LogitsArgmax::argmaxPerFrame(logits, tokenCount)) {
        // Skipped ids leave no placeholder, so the result can be shorter than `tokenCount` and its
        // positions need not match the embeddings. Ids 1, 57, 2 give at most the piece for 57.
        if (id <= ParaformerConfig::eosId) continue;
        if (const auto found = models_.vocabulary.find(id); found != models_.vocabulary.end())
            pieces.push_back(found->second);
    }
    return pieces;
}

std::string ParaformerManager::decode(const MLMultiArray& logits, int tokenCount) const {
    std::string joined;
    for (const auto& piece : tokenPieces(logits, tokenCount))
        joined += piece;
    // Trimming comes last so that it also removes whitespace which replacing the boundaries leaves
    // at the ends.
    return texttrimming::trimmingWhitespaces(texttrimming::replacingWordBoundaries(joined));
}

} // namespace norvox
