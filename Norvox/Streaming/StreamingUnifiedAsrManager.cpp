/*
 * Turns live audio into text as it arrives. appendAudio() only buffers; processBufferedAudio() and
 * finish() take window plans from the windower, encode each window, decode its new frames, append
 * the tokens and trim the audio. With a rescorer set, tokens collect in vocabTimings_ until
 * maybeRescoreSegment() commits them to rescoredTranscript_. Positions are absolute in the stream,
 * so each audio buffer carries the stream index of its first sample. Models must be loaded before
 * processing, and operationLock_ is taken before stateLock_ where both are held.
 */
#include "Norvox/Streaming/StreamingUnifiedAsrManager.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Streaming/StreamingAsrUtils.hpp"
#include "Norvox/Vocabulary/VocabularyBoostingSession.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;

std::string trimSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Appends a timing, first pulling the previous one's end back to the new start when they overlap.
void appendRepaired(std::vector<TokenTiming>& timings, TokenTiming timing) {
    if (!timings.empty() && timing.startTime < timings.back().endTime) {
        // Two tokens of the frame at 4.00 s both begin as 4.00 to 4.08, and the first is cut to
        // 4.00 to 4.00. The max keeps it from ending before its own start.
        timings.back().endTime = std::max(timing.startTime, timings.back().startTime);
    }
    timings.push_back(std::move(timing));
}

} // namespace

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(
    std::shared_ptr<platform::coreml::MLModelConfiguration> configuration, UnifiedConfig config,
    UnifiedEncoderPrecision encoderPrecision, const ModelHub& hub)
    : config_(config), encoderPrecision_(encoderPrecision), hub_(hub),
      mlConfiguration_(configuration
                           ? std::move(configuration)
                           : MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine)),
      windower_(config) {}

std::string StreamingUnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

std::shared_ptr<platform::coreml::MLModelConfiguration> StreamingUnifiedAsrManager::mlConfiguration() const {
    const std::lock_guard lock(stateLock_);
    return mlConfiguration_;
}

// The returned pointer keeps the set alive for its holder, even after cleanup() or a new load lets
// go of it here.
std::shared_ptr<const UnifiedModelSet> StreamingUnifiedAsrManager::models() const {
    const std::lock_guard lock(stateLock_);
    return models_;
}

void StreamingUnifiedAsrManager::loadModelsFrom(const fs::path& folder) {
    const std::lock_guard lock(operationLock_);
    loadModelsLocked(folder);
}

// Model set and decoder are built in locals, so an exception from either leaves the last good load
// in place. mlConfiguration_ is read without stateLock_, which is enough because its writer holds
// operationLock_ too.
void StreamingUnifiedAsrManager::loadModelsLocked(const fs::path& folder) {
    config_.validate();
    logger_.info("Loading Parakeet Unified CoreML models from " + folder.string() + "...");
    auto models = UnifiedModelSet::load(
        folder, ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
        encoderPrecision_, *mlConfiguration_, logger_, hub_.fileSystem());
    auto decoder = std::make_unique<UnifiedRnntDecoder>(models->decoder, models->jointDecision, config_);
    {
        const std::lock_guard lock(stateLock_);
        models_ = std::move(models);
    }
    rnntDecoder_ = std::move(decoder);
    melExtractor_.emplace(config_.melFeatures, config_.windowSamples());
    logger_.info("Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

void StreamingUnifiedAsrManager::loadModels(const LoadOptions& options) {
    // Refused before the hub: a failed load step would have it purge the folder every variant shares.
    config_.validate();
    // Both locks end with this block: the load step below takes operationLock_ again, and the
    // mutex is not recursive. The new configuration stays set even if the download or load then
    // fails.
    if (options.configuration) {
        const std::lock_guard operation(operationLock_);
        const std::lock_guard state(stateLock_);
        mlConfiguration_ = options.configuration;
    }
    const auto root = options.modelsRoot.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const auto modelFolder = root / folderName(Repo::parakeetUnified);
    const std::set<std::string> required{
        ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
        std::string(ModelNames::ParakeetUnified::decoderFile),
        std::string(ModelNames::ParakeetUnified::jointDecisionFile), std::string(ModelNames::ParakeetUnified::vocab)};
    ModelLoadOptions hubOptions;
    if (encoderPrecision_ == UnifiedEncoderPrecision::fp16) hubOptions.variant = "fp16";
    hubOptions.progressHandler = options.progressHandler;
    hubOptions.cancellation = options.cancellation;
    hubOptions.hub = &hub_;
    // The download runs without the lock, so the engine stays responsive; the load takes it.
    ModelHub::loadWithRecovery(Repo::parakeetUnified, root, required, hubOptions, [&] { loadModelsFrom(modelFolder); });
}

void StreamingUnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                             const CtcModels& ctcModels,
                                                             std::optional<VocabularyRescorer::Config> config) {
    // Built before operationLock_ is taken, so audio can be processed meanwhile and an exception
    // leaves the current boosting as it was.
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config.value_or(VocabularyBoostingSession::itnDefaultConfig()));
    setVocabularyBoosting(std::move(session));
    logger_.info("Vocabulary boosting configured with " + std::to_string(vocabulary.terms.size()) + " terms");
}

void StreamingUnifiedAsrManager::setVocabularyBoosting(std::shared_ptr<const SegmentRescorer> rescorer) {
    const std::lock_guard lock(operationLock_);
    vocabularyBoosting_ = std::move(rescorer);
    vocabAudio_.clear();
    // Rescoring audio begins at the end of what has been received: 80000 if samples_ starts at
    // 32000 and holds 48000. A segment with tokens from before that point keeps its decoded text
    // in maybeRescoreSegment().
    vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
    // currentTranscript() stops reading transcriptCache_ once a rescorer is set, so the plain text
    // has to move over. If boosting was already on, the cache is empty and nothing is added.
    rescoredTranscript_ += transcriptCache_;
    transcriptCache_.clear();
    publishTranscript();
}

void StreamingUnifiedAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
    // Converting before the lock avoids waiting for a decode. With several callers, the stream
    // order is the order in which they get the lock.
    const auto converted = audioConverter_.resampleBuffer(buffer);
    const std::lock_guard lock(operationLock_);
    samples_.insert(samples_.end(), converted.begin(), converted.end());
    if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), converted.begin(), converted.end());
}

void StreamingUnifiedAsrManager::requireModels() const {
    if (!melExtractor_ || !models_) throw ASRError::notInitialized();
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
    const std::lock_guard lock(operationLock_);
    requireModels();
    processWindows(false);
    maybeRescoreSegment(false);
}

std::string StreamingUnifiedAsrManager::finish() {
    const std::lock_guard lock(operationLock_);
    requireModels();
    // The windows go first so that the forced rescoring includes the last tokens, among them the
    // final word that an unforced cut holds back.
    processWindows(true);
    maybeRescoreSegment(true);
    return currentTranscript();
}

void StreamingUnifiedAsrManager::processWindows(bool isFinal) {
    // Trimming does not change this total: dropping 10000 of 50000 samples turns 0 + 50000 into
    // 10000 + 40000. A trim skipped by an exception is made up later, since trimSamples() works
    // from absolute positions.
    while (const auto plan =
               windower_.nextWindow(samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size()), isFinal)) {
        processWindow(*plan);
        trimSamples();
    }
}

void StreamingUnifiedAsrManager::processWindow(const Plan& plan) {
    const auto from = plan.startSample - samplesGlobalStart_;
    const auto to = plan.endSample - samplesGlobalStart_;
    if (from < 0 || to > static_cast<std::int64_t>(samples_.size())) {
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    }
    // The window has a fixed length, so a shorter stretch of audio is followed by zeros;
    // features() gets the real length separately.
    std::vector<float> window(static_cast<std::size_t>(config_.windowSamples()), 0.0f);
    std::copy(samples_.begin() + from, samples_.begin() + to, window.begin());
    const auto [encoded, frames] = models_->encode(melExtractor_->features(window, to - from));
    // Right-context frames are left for a later window. Example: a window starting at frame 100
    // yields 90 frames, 7 of them right context, and 107 frames of the stream are decoded already.
    // Then usable is 83 and first is 7, local frames 7 to 82 are decoded, and the position becomes
    // 183.
    const auto usable = frames - plan.rightContextFrames;
    const auto first = windower_.decodedFrames() - plan.startFrame;
    ++processedChunks_;
    if (first < 0 || usable <= first) return;
    // The decode position moves first: a failing decode consumes the frames, as a failing
    // encoder consumes the window.
    windower_.setDecodedFrames(plan.startFrame + usable);
    // The decoder is not reset between windows, so the state it keeps runs on through the stream.
    // plan.startFrame makes the emitted frames count from the stream start, as the timings need.
    const auto emissions = rnntDecoder_->decode(*encoded, first, usable, plan.startFrame);
    for (const auto& emission : emissions)
        appendEmission(emission);
    publishTranscript();
    if (!emissions.empty()) notify();
}

void StreamingUnifiedAsrManager::appendEmission(const UnifiedRnntDecoder::Emission& emission) {
    accumulatedTokenIds_.push_back(emission.token);
    const auto& vocabulary = models_->tokenizer->vocabulary();
    const auto piece = vocabulary.find(emission.token);
    if (piece == vocabulary.end()) return;
    // With 1280 samples per frame at 16 kHz, a token at frame 50 lasts from 4.00 to 4.08 s, one
    // frame, until a following token shortens it.
    const double frameSeconds = static_cast<double>(config_.frameSamples) / config_.sampleRate;
    const double start = static_cast<double>(emission.frame) * frameSeconds;
    TokenTiming timing{StreamingAsrUtils::pieceText(piece->second), emission.token, start, start + frameSeconds,
                       emission.prob};
    appendRepaired(pendingTokenTimings_, timing);
    if (vocabularyBoosting_) {
        appendRepaired(vocabTimings_, std::move(timing));
    } else {
        transcriptCache_ += timing.token;
    }
}

// Trimming touches only the returned copy. The stored text keeps its leading spaces, which
// separate a new word from the one before it.
std::string StreamingUnifiedAsrManager::currentTranscript() const {
    if (!vocabularyBoosting_) return trimSpacesAndTabs(transcriptCache_);
    auto text = rescoredTranscript_;
    for (const auto& timing : vocabTimings_)
        text += timing.token;
    return trimSpacesAndTabs(text);
}

void StreamingUnifiedAsrManager::publishTranscript() {
    auto text = currentTranscript();
    const std::lock_guard lock(stateLock_);
    publishedTranscript_ = std::move(text);
}

void StreamingUnifiedAsrManager::notify() const {
    if (partialCallback_) partialCallback_(currentTranscript());
}

// Rescores the uncommitted tokens up to the cut, commits the result and drops audio no longer
// needed. The segment changes only after rescore() has returned, so an exception leaves it for the
// next call.
void StreamingUnifiedAsrManager::maybeRescoreSegment(bool force) {
    if (!vocabularyBoosting_) return;
    const auto sampleRate = static_cast<double>(config_.sampleRate);
    if (vocabTimings_.empty()) {
        // Without tokens, as in silence, the audio would keep growing, so just the last window
        // length stays: of 200000 samples with a window of 160000, 40000 are dropped.
        const auto keep = config_.windowSamples();
        if (static_cast<std::int64_t>(vocabAudio_.size()) > keep) {
            dropVocabAudio(static_cast<std::int64_t>(vocabAudio_.size()) - keep);
        }
        return;
    }
    // Due at 240000 samples for 16 kHz. The count includes the pre-roll and audio that is not
    // decoded yet.
    if (!force && static_cast<double>(vocabAudio_.size()) < sampleRate * vocabSegmentSeconds) return;
    const auto cut = vocabSegmentCut(vocabTimings_, force);
    if (!cut) return;
    const std::vector<TokenTiming> segment(vocabTimings_.begin(),
                                           vocabTimings_.begin() + static_cast<std::ptrdiff_t>(*cut));
    std::string segmentText;
    for (const auto& timing : segment)
        segmentText += timing.token;
    const auto local = segmentLocalTimings(segment, static_cast<double>(vocabAudioGlobalStart_) / sampleRate);
    auto newText = segmentText;
    // Tokens that lie before the kept audio cannot be heard again: such a segment keeps its text.
    if (local.size() == segment.size()) {
        // No result keeps the decoded text. A result is joined straight onto the committed text,
        // so the segment's leading space is put back in front of it.
        if (const auto output = vocabularyBoosting_->rescore(segmentText, local, vocabAudio_)) {
            newText = (!segmentText.empty() && segmentText.front() == ' ' ? " " : "") + output->text;
        }
    }
    rescoredTranscript_ += newText;
    vocabTimings_.erase(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(*cut));
    // The next segment keeps a second of audio before its first token: for a start at 14.0 s and
    // 16 kHz, keepFrom is 208000. If the buffer already starts there or later, nothing is dropped.
    if (!vocabTimings_.empty()) {
        const auto keepFrom =
            static_cast<std::int64_t>((vocabTimings_.front().startTime - vocabPreRollSeconds) * sampleRate);
        if (vocabAudioGlobalStart_ < keepFrom) {
            dropVocabAudio(std::min(static_cast<std::int64_t>(vocabAudio_.size()), keepFrom - vocabAudioGlobalStart_));
        }
    } else {
        // Reached only with force, because an unforced cut leaves at least one token.
        dropVocabAudio(static_cast<std::int64_t>(vocabAudio_.size()));
    }
    publishTranscript();
    // processWindow() has already reported the decoded text, so the callback runs again only if
    // rescoring changed it.
    if (newText != segmentText) notify();
}

std::optional<std::size_t> StreamingUnifiedAsrManager::vocabSegmentCut(const std::vector<TokenTiming>& timings,
                                                                       bool force) {
    if (timings.empty()) return std::nullopt;
    if (force) return timings.size();
    // Cuts before the last word, which later pieces may still extend: " hel", "lo", " wor", "ld"
    // gives 2, committing " hello" and keeping " world". Index 0 is not tried, since that cut
    // would commit nothing.
    for (auto index = timings.size(); index-- > 1;) {
        if (!timings[index].token.empty() && timings[index].token.front() == ' ') return index;
    }
    return std::nullopt;
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                                         double segmentStartSeconds) {
    std::vector<TokenTiming> local;
    for (const auto& timing : timings) {
        // Left out, not clamped, so that the caller sees from the size that audio is gone. For a
        // segment start of 10.0 s, a token at 12.0 s moves to 2.0 s.
        if (timing.startTime < segmentStartSeconds) continue;
        auto shifted = timing;
        shifted.startTime = timing.startTime - segmentStartSeconds;
        shifted.endTime = std::max(timing.endTime - segmentStartSeconds, 0.0);
        local.push_back(std::move(shifted));
    }
    return local;
}

// The caller must keep count within the buffer, as erase() does not check it. The start index
// moves along so that it still names the position of vocabAudio_[0].
void StreamingUnifiedAsrManager::dropVocabAudio(std::int64_t count) {
    if (count <= 0) return;
    vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + static_cast<std::ptrdiff_t>(count));
    vocabAudioGlobalStart_ += count;
}

void StreamingUnifiedAsrManager::trimSamples() {
    // Keeps one window length behind the consumed position for later windows. With 200000
    // consumed, a window of 160000 and a buffer start of 10000, keepFrom is 40000 and 30000
    // samples go. Early in the stream drop is negative and nothing happens.
    const auto keepFrom = windower_.consumedSamples() - config_.windowSamples();
    const auto drop = keepFrom - samplesGlobalStart_;
    if (drop > 0 && static_cast<std::int64_t>(samples_.size()) >= drop) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
        samplesGlobalStart_ = keepFrom;
    }
}

void StreamingUnifiedAsrManager::reset() {
    const std::lock_guard lock(operationLock_);
    resetLocked();
}

// The decoder comes last because its reset may throw; the rest is cleared by then.
// publishTranscript() must follow the clears, since it builds its text from those members.
void StreamingUnifiedAsrManager::resetLocked() {
    samples_.clear();
    samplesGlobalStart_ = 0;
    windower_.reset();
    accumulatedTokenIds_.clear();
    transcriptCache_.clear();
    pendingTokenTimings_.clear();
    processedChunks_ = 0;
    rescoredTranscript_.clear();
    vocabTimings_.clear();
    vocabAudio_.clear();
    vocabAudioGlobalStart_ = 0;
    publishTranscript();
    if (rnntDecoder_) rnntDecoder_->reset();
}

void StreamingUnifiedAsrManager::cleanup() {
    const std::lock_guard lock(operationLock_);
    try {
        resetLocked();
    } catch (const std::exception&) {
        // The models are released all the same.
    }
    {
        const std::lock_guard state(stateLock_);
        models_.reset();
    }
    rnntDecoder_.reset();
    melExtractor_.reset();
    logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(TranscriptCallback callback) {
    const std::lock_guard lock(operationLock_);
    partialCallback_ = std::move(callback);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
    const std::lock_guard lock(stateLock_);
    return publishedTranscript_;
}

// Hands out each timing once. Later tokens cannot shorten a timing that has left the list, and
// rescoring does not change it.
std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    const std::lock_guard lock(operationLock_);
    return std::exchange(pendingTokenTimings_, {});
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
    return buildWordTimings(consumeTokenTimings());
}

std::size_t StreamingUnifiedAsrManager::bufferedSampleCount() const {
    const std::lock_guard lock(operationLock_);
    return samples_.size();
}

std::size_t StreamingUnifiedAsrManager::vocabAudioSampleCount() const {
    const std::lock_guard lock(operationLock_);
    return vocabAudio_.size();
}

} // namespace norvox
