/*
 * Transcribes whole recordings, passed in directly or gathered by appendAudio() and handed over by
 * finish(). Both ways meet in transcribeLocked(): the samples are cut into overlapping windows,
 * each is decoded on its own, and the token lists are merged into one, which gives the text and
 * the timings. A rescorer, if set, may then replace the text. Models must be loaded first;
 * operationLock_ covers the work, while stateLock_ covers what the getters read.
 */
#include "Norvox/Streaming/UnifiedAsrManager.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/TDT/ChunkProcessor.hpp"
#include "Norvox/Foundation/Audio/ArrayAudioSampleSource.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Streaming/StreamingAsrUtils.hpp"
#include "Norvox/Vocabulary/VocabularyBoostingSession.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;

} // namespace

// Loads no models and does not check the settings; both loading methods call validate(). The
// window layout is built from the same settings as config_.
UnifiedAsrManager::UnifiedAsrManager(std::shared_ptr<platform::coreml::MLModelConfiguration> configuration,
                                     UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision,
                                     const ModelHub& hub)
    : config_(config), encoderPrecision_(encoderPrecision), hub_(hub), layout_{config},
      mlConfiguration_(configuration
                           ? std::move(configuration)
                           : MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine)) {}

std::shared_ptr<platform::coreml::MLModelConfiguration> UnifiedAsrManager::mlConfiguration() const {
    const std::lock_guard lock(stateLock_);
    return mlConfiguration_;
}

std::shared_ptr<const UnifiedModelSet> UnifiedAsrManager::models() const {
    const std::lock_guard lock(stateLock_);
    return models_;
}

void UnifiedAsrManager::loadModelsFrom(const fs::path& folder) {
    const std::lock_guard lock(operationLock_);
    loadModelsLocked(folder);
}

// The set, the decoder and the vocabulary are all built in locals before a member changes, so an
// exception while building them keeps the last good load. The decoder is created before models is
// moved away.
void UnifiedAsrManager::loadModelsLocked(const fs::path& folder) {
    config_.validate();
    logger_.info("Loading Parakeet Unified offline CoreML models from " + folder.string() + "...");
    auto models =
        UnifiedModelSet::load(folder, std::string(ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_)),
                              encoderPrecision_, *mlConfiguration_, logger_, hub_.fileSystem());
    auto decoder = std::make_unique<UnifiedRnntDecoder>(models->decoder, models->jointDecision, config_);
    TokenVocabulary vocabulary;
    // The chunk merging and the timings look tokens up by int, so an id outside that range is left
    // out instead of being narrowed to another token's id.
    for (const auto& [id, piece] : models->tokenizer->vocabulary()) {
        if (id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max()) {
            vocabulary.emplace(static_cast<int>(id), piece);
        }
    }
    {
        const std::lock_guard lock(stateLock_);
        models_ = std::move(models);
    }
    vocabulary_ = std::move(vocabulary);
    rnntDecoder_ = std::move(decoder);
    // The encoder always reads a full 15 s buffer, not the whole-frame window.
    melExtractor_.emplace(config_.melFeatures, static_cast<std::int64_t>(config_.sampleRate) * 15);
    logger_.info("Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
}

void UnifiedAsrManager::loadModels(const LoadOptions& options) {
    // Refused before the hub: a failed load step would have it purge the folder every variant shares.
    config_.validate();
    // Scoped so that operationLock_ is free again when the load step calls loadModelsFrom(). The
    // configuration stays replaced even if that step fails.
    if (options.configuration) {
        const std::lock_guard operation(operationLock_);
        const std::lock_guard state(stateLock_);
        mlConfiguration_ = options.configuration;
    }
    const auto root = options.modelsRoot.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const auto modelFolder = root / folderName(Repo::parakeetUnified);
    const std::set<std::string> required{
        std::string(ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_)),
        std::string(ModelNames::ParakeetUnified::decoderFile),
        std::string(ModelNames::ParakeetUnified::jointDecisionFile), std::string(ModelNames::ParakeetUnified::vocab)};
    ModelLoadOptions hubOptions;
    hubOptions.variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
    hubOptions.progressHandler = options.progressHandler;
    hubOptions.cancellation = options.cancellation;
    hubOptions.hub = &hub_;
    // The download runs without the lock, so the engine stays responsive; the load takes it.
    ModelHub::loadWithRecovery(Repo::parakeetUnified, root, required, hubOptions, [&] { loadModelsFrom(modelFolder); });
}

void UnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                    const CtcModels& ctcModels,
                                                    std::optional<VocabularyRescorer::Config> config) {
    // An exception while building the session leaves the current rescorer in place, and a running
    // transcription is not held up meanwhile.
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config.value_or(VocabularyBoostingSession::itnDefaultConfig()));
    setVocabularyBoosting(std::move(session));
    logger_.info("Vocabulary boosting configured with " + std::to_string(vocabulary.terms.size()) + " terms");
}

// Waits for a running transcription, so one result never mixes two rescorers. A null rescorer
// turns boosting off, since the transcribing methods test the pointer.
void UnifiedAsrManager::setVocabularyBoosting(std::shared_ptr<const SegmentRescorer> rescorer) {
    const std::lock_guard lock(operationLock_);
    vocabularyBoosting_ = std::move(rescorer);
}

std::string UnifiedAsrManager::transcribe(std::span<const float> samples) {
    const std::lock_guard lock(operationLock_);
    return transcribeLocked(samples);
}

std::string UnifiedAsrManager::transcribe(const platform::audio::PCMBuffer& buffer) {
    // Converts before locking; the overload called next takes operationLock_ itself.
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(samples);
}

// Expects operationLock_ to be held, which lets finish() transcribe and clear its buffer in one
// locked step. Without a rescorer, or when it returns no result, the decoded text is the answer.
std::string UnifiedAsrManager::transcribeLocked(std::span<const float> samples) {
    if (!models_) throw ASRError::notInitialized();
    const auto merged = decodedTokens(samples);
    auto text = textOf(merged);
    if (!vocabularyBoosting_) return text;
    const auto rate = static_cast<double>(config_.sampleRate);
    const auto timings =
        tokenTimings(merged, config_.frameSamples / rate, vocabulary_, static_cast<double>(samples.size()) / rate);
    const auto output = vocabularyBoosting_->rescore(text, timings, samples);
    return output ? output->text : text;
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(std::span<const float> samples) {
    const std::lock_guard lock(operationLock_);
    if (!models_) throw ASRError::notInitialized();
    const auto merged = decodedTokens(samples);
    const auto rate = static_cast<double>(config_.sampleRate);
    TranscriptionWithTimings result{textOf(merged), tokenTimings(merged, config_.frameSamples / rate, vocabulary_,
                                                                 static_cast<double>(samples.size()) / rate)};
    // Rescoring replaces only the text. The timings still describe the decoded tokens, so their
    // pieces may differ from the words in the text.
    if (vocabularyBoosting_) {
        if (const auto output = vocabularyBoosting_->rescore(result.text, result.tokenTimings, samples)) {
            result.text = output->text;
        }
    }
    return result;
}

std::string UnifiedAsrManager::textOf(const std::vector<ChunkToken>& tokens) const {
    std::vector<std::int64_t> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens)
        ids.push_back(token.token);
    return models_->tokenizer->decode(ids);
}

std::vector<ChunkToken> UnifiedAsrManager::decodedTokens(std::span<const float> samples) {
    const auto total = static_cast<std::int64_t>(samples.size());
    // The merge reads no samples, only the token streams.
    const ChunkProcessor merger(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), total,
                                AppLogger("ChunkProcessor"), 2.0, 1280, 0);
    // Both sets depend only on the vocabulary, so they are worked out once and used for each
    // merge.
    const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary_);
    const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary_);
    std::vector<ChunkToken> merged;
    for (const auto start : layout_.chunkStarts(total)) {
        // The last window may be short: with a window of 239360 samples, a chunk at 300000 in a
        // recording of 400000 ends at 400000.
        const auto end = std::min(total, start + layout_.windowSamples());
        auto window = transcribeWindow(samples, start, end);
        // The first window with tokens is taken as it is, so silent windows before it need no
        // merge. From then on each window is merged into the result so far.
        merged = merged.empty() ? std::move(window) : merger.mergeChunks(merged, window, spliceSafe, caseVariants);
    }
    // Tokens are put in time order before the duplicate words at the seams are collapsed. The sort
    // is stable because several tokens can share a frame and must keep their decoded order.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    return merger.collapseSeamWordDuplicates(merged, vocabulary_);
}

std::vector<ChunkToken> UnifiedAsrManager::transcribeWindow(std::span<const float> samples, std::int64_t chunkStart,
                                                            std::int64_t chunkEnd) {
    if (!melExtractor_ || !models_ || !rnntDecoder_) throw ASRError::notInitialized();
    // Zeros fill whatever the chunk leaves free in the fixed buffer, and count tells features()
    // how much is real audio. The chunk must not be longer than the buffer.
    std::vector<float> buffer(static_cast<std::size_t>(melExtractor_->windowSamples()), 0.0f);
    const auto count = chunkEnd - chunkStart;
    std::copy_n(samples.begin() + chunkStart, count, buffer.begin());
    const auto [encoded, valid] = models_->encode(melExtractor_->features(buffer, count));
    // Each window starts from a fresh decoder state, because it overlaps the one before and
    // repeats some of its audio. The repeated tokens are settled later by the merge.
    rnntDecoder_->reset();
    std::vector<ChunkToken> tokens;
    // The whole valid range is decoded. The last argument shifts frames to the recording's time: a
    // chunk at sample 166400 with 1280 samples per frame starts at frame 130. This needs chunk
    // starts on frame borders, as the division drops a remainder.
    for (const auto& emission : rnntDecoder_->decode(*encoded, 0, valid, chunkStart / config_.frameSamples))
        tokens.push_back({emission.token, emission.frame, emission.prob, 0});
    return tokens;
}

std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const std::vector<ChunkToken>& tokens, double secondsPerFrame,
                                                         const TokenVocabulary& vocabulary,
                                                         std::optional<double> clipDuration) {
    std::vector<TokenTiming> timings;
    for (const auto& token : tokens) {
        const auto piece = vocabulary.find(static_cast<int>(token.token));
        // An id outside the int range is skipped even if its narrowed value matched an entry.
        // Skipped tokens leave no gap marker in the list.
        if (token.token < std::numeric_limits<int>::min() || token.token > std::numeric_limits<int>::max() ||
            piece == vocabulary.end()) {
            continue;
        }
        const double start = secondsPerFrame * static_cast<double>(token.timestamp);
        // A token at frame 50 with 0.08 s per frame gets 4.00 to 4.08 s. If the next one starts
        // within that span, this end is pulled back to it, but not before its own start.
        if (!timings.empty() && timings.back().endTime > start) {
            timings.back().endTime = std::max(start, timings.back().startTime);
        }
        timings.push_back({StreamingAsrUtils::pieceText(piece->second), static_cast<int>(token.token), start,
                           start + secondsPerFrame, token.confidence});
    }
    // The last frame can reach past the audio: in a clip of 4.05 s, an end of 4.08 becomes 4.05.
    // The max keeps the end from falling before the start.
    if (clipDuration && !timings.empty() && timings.back().endTime > *clipDuration) {
        timings.back().endTime = std::max(*clipDuration, timings.back().startTime);
    }
    return timings;
}

void UnifiedAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
    const auto samples = audioConverter_.resampleBuffer(buffer);
    const std::lock_guard lock(operationLock_);
    bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

std::string UnifiedAsrManager::finish() {
    std::string text;
    TranscriptCallback callback;
    {
        const std::lock_guard lock(operationLock_);
        // If this throws, the buffered audio and the last transcript stay as they were, so
        // finish() can be called again. On success the buffer is emptied and the next recording
        // starts from nothing.
        text = transcribeLocked(bufferedSamples_);
        bufferedSamples_.clear();
        {
            const std::lock_guard state(stateLock_);
            lastTranscript_ = text;
        }
        // Copied under the lock but called after it is released, so the callback may itself call
        // methods that take operationLock_.
        callback = partialCallback_;
    }
    if (callback) callback(text);
    return text;
}

void UnifiedAsrManager::reset() {
    const std::lock_guard lock(operationLock_);
    resetLocked();
}

// The decoder is reset last because that may throw; the buffer and the published transcript are
// empty by then.
void UnifiedAsrManager::resetLocked() {
    bufferedSamples_.clear();
    {
        const std::lock_guard state(stateLock_);
        lastTranscript_.clear();
    }
    if (rnntDecoder_) rnntDecoder_->reset();
}

void UnifiedAsrManager::cleanup() {
    const std::lock_guard lock(operationLock_);
    try {
        resetLocked();
    } catch (const std::exception&) {
        // The models are released all the same.
    }
    {
        // A caller still holding the set from models() keeps it alive. Here the manager drops its
        // share, and transcribing throws until the next load.
        const std::lock_guard state(stateLock_);
        models_.reset();
    }
    rnntDecoder_.reset();
    melExtractor_.reset();
    vocabulary_.clear();
    logger_.info("UnifiedAsrManager resources cleaned up");
}

void UnifiedAsrManager::setPartialTranscriptCallback(TranscriptCallback callback) {
    const std::lock_guard lock(operationLock_);
    partialCallback_ = std::move(callback);
}

// Returns the text of the last successful finish(), or an empty string after a reset; direct
// transcribe() calls do not change it.
std::string UnifiedAsrManager::getPartialTranscript() const {
    const std::lock_guard lock(stateLock_);
    return lastTranscript_;
}

} // namespace norvox
