/*
 * Runs live recognition around one buffer of pending samples. Loading builds the models, the
 * decoder and zeroed encoder caches; audio calls append converted samples; decoding calls pass
 * fixed-length windows from the buffer's front to processChunkAndDecode() and erase what was
 * consumed. Results gather in lists that the getters copy out and finish() empties. Models must be
 * loaded before a window can be decoded, and a new stream begins with reset(). The mutex is not
 * recursive, so code that already holds it calls the private helpers, never a public method that
 * locks.
 */
#include "Norvox/Streaming/StreamingEouAsrManager.hpp"

#include "Norvox/ASR/TDT/EncoderCacheManager.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/Streaming/StreamingAsrUtils.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <cmath>
#include <stdexcept>

namespace norvox {
namespace {

namespace fs = std::filesystem;

using platform::coreml::MLMultiArrayDataType;

constexpr const char* fusedModelFile = "decoder_joint_decision_fused.mlmodelc";

// There is no default label, so a compiler can warn when a new size has no case; the return after
// the switch only serves values outside the enum.
Repo eouRepository(StreamingChunkSize size) {
    switch (size) {
    case StreamingChunkSize::ms160: return Repo::parakeetEou160;
    case StreamingChunkSize::ms320: return Repo::parakeetEou320;
    case StreamingChunkSize::ms1280: return Repo::parakeetEou1280;
    }
    return Repo::parakeetEou160;
}

// The encoder caches: the same shapes for every chunk size.
const EncoderCacheManager::CacheConfig& cacheConfig() {
    // Built once, on first use. storeCacheOutputs() compares the encoder's outputs with arrays of
    // these shapes, so they have to match what the model returns.
    static const EncoderCacheManager::CacheConfig config{{17, 1, 70, 512}, {17, 1, 512, 8}, {1}};
    return config;
}

} // namespace

// After construction configuration_ is never null: a null argument becomes a default object, and
// loadModels() replaces it only with a non-null one. loadModelsLocked() relies on this when it
// dereferences the pointer.
StreamingEouAsrManager::StreamingEouAsrManager(std::shared_ptr<platform::coreml::MLModelConfiguration> configuration,
                                               StreamingChunkSize chunkSize, int eouDebounceMs, bool debugFeatures,
                                               const ModelHub& hub)
    : chunkSize_(chunkSize), debugFeatures_(debugFeatures), hub_(hub),
      configuration_(configuration ? std::move(configuration)
                                   : std::make_shared<platform::coreml::MLModelConfiguration>()),
      eouDebounceMs_(eouDebounceMs) {
    logger_.info("Initialized with chunk size: " + std::to_string(durationMs(chunkSize)) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(durationMs(chunkSize_)) + "ms)";
}

std::shared_ptr<platform::coreml::MLModelConfiguration> StreamingEouAsrManager::configuration() const {
    // The lock covers reading the pointer only; the caller receives the shared object itself, not
    // a copy of it.
    const std::lock_guard lock(mutex_);
    return configuration_;
}

bool StreamingEouAsrManager::eouDetected() const {
    // Once true, the value stays true until reset() or cleanup(), even when speech resumes.
    const std::lock_guard lock(mutex_);
    return eouDetected_;
}

int StreamingEouAsrManager::eouDebounceMs() const {
    const std::lock_guard lock(mutex_);
    return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(int milliseconds) {
    const std::lock_guard lock(mutex_);
    eouDebounceMs_ = milliseconds;
}

fs::path StreamingEouAsrManager::defaultCacheDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory("parakeet-eou-streaming");
}

void StreamingEouAsrManager::loadModelsFrom(const fs::path& folder) {
    const std::lock_guard lock(mutex_);
    loadModelsLocked(folder);
}

void StreamingEouAsrManager::loadModelsLocked(const fs::path& folder) {
    logger_.info("Loading CoreML models from " + folder.string() + "...");
    const auto& configuration = *configuration_;
    streamingEncoder_ = loadModelBundle(folder / ModelNames::ParakeetEOU::encoderFile, configuration);
    decoder_ = loadModelBundle(folder / ModelNames::ParakeetEOU::decoderFile, configuration);
    joint_ = loadModelBundle(folder / ModelNames::ParakeetEOU::jointFile, configuration);
    tokenizer_ = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetEOU::vocab, hub_.fileSystem());

    // Stays null unless the variable is set and the file exists; a missing file is only logged,
    // and the decoder then works with the separate decoder and joint models.
    Model fused;
    if (platform::Environment::get("NRVX_EOU_FUSED") == "1") {
        if (platform::files::exists(hub_.fileSystem(), folder / fusedModelFile)) {
            fused = loadModelBundle(folder / fusedModelFile, configuration);
            logger_.info("NRVX_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            logger_.warning(std::string("NRVX_EOU_FUSED=1 set but ") + fusedModelFile + " not found in " +
                            folder.string() + "; using reference decoder+joint path");
        }
    }
    // The separate models are handed over in either case, with the fused one as an addition.
    rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_, std::move(fused));
    // Only the caches and the pending audio start afresh here. Counters, accumulated lists and the
    // end-of-utterance state are left to resetLocked().
    resetStates();
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::loadModels(const LoadOptions& options) {
    {
        // The lock must be released before loadWithRecovery(): its load step calls
        // loadModelsFrom(), which takes the same mutex and would otherwise deadlock.
        const std::lock_guard lock(mutex_);
        if (options.configuration) configuration_ = options.configuration;
    }
    const auto base = options.baseFolder.value_or(defaultCacheDirectory());
    const auto repo = eouRepository(chunkSize_);
    const auto modelFolder = base / folderName(repo);
    ModelLoadOptions hubOptions;
    hubOptions.progressHandler = options.progressHandler;
    hubOptions.cancellation = options.cancellation;
    hubOptions.hub = &hub_;
    // The download runs without the lock, so the engine stays responsive; the load takes it.
    ModelHub::loadWithRecovery(repo, base, ModelNames::ParakeetEOU::requiredModels(), hubOptions,
                               [&] { loadModelsFrom(modelFolder); });
}

void StreamingEouAsrManager::resetStates() {
    // The only cache whose shape depends on the chunk size: 9 frames for ms320, 16 for the others.
    // Its 128 matches the mel bands of the encoder's audio input.
    preCache_ = EncoderCacheManager::createZeroArray({1, 128, preCacheSize(chunkSize_)}, MLMultiArrayDataType::float32);
    auto caches = EncoderCacheManager::createInitialCaches(cacheConfig());
    cacheLastChannel_ = std::move(caches.channel);
    cacheLastTime_ = std::move(caches.time);
    cacheLastChannelLen_ = std::move(caches.len);
}

void StreamingEouAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
    // Converted before taking the lock: the converter is stateless and conversion is the slow part.
    const auto samples = audioConverter_.resampleBuffer(buffer);
    // Concurrent callers append in the order in which they get the lock, so the buffers of one
    // stream have to be handed in one after another.
    const std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingEouAsrManager::process(const platform::audio::PCMBuffer& buffer) {
    const auto samples = audioConverter_.resampleBuffer(buffer);
    // Held across both steps, so no other thread can append or reset between adding these samples
    // and decoding them.
    const std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    decodeCompleteWindows();
    return {};
}

void StreamingEouAsrManager::processBufferedAudio() {
    const std::lock_guard lock(mutex_);
    decodeCompleteWindows();
}

void StreamingEouAsrManager::decodeCompleteWindows() {
    const auto window = static_cast<std::size_t>(chunkSamples(chunkSize_));
    const auto shift = static_cast<std::size_t>(shiftSamples(chunkSize_));
    // Windows are read at an advancing offset and the consumed front is erased once, so a long
    // backlog costs one pass; a failed window stays at the front.
    std::size_t consumed = 0;
    const auto eraseConsumed = [&] {
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    };
    try {
        // The shift is at most the window, so `consumed` cannot pass the buffer's size and the
        // unsigned subtraction cannot wrap. With ms160 and 5000 samples, windows start at 0 and
        // 1280; at 2560 only 2440 samples are left, so the loop ends and those 2440 stay pending.
        while (audioBuffer_.size() - consumed >= window) {
            // The span points into audioBuffer_, so nothing called from here may grow, shrink or
            // clear that buffer.
            processChunkAndDecode(std::span<const float>(audioBuffer_).subspan(consumed, window));
            consumed += shift;
        }
    } catch (...) {
        eraseConsumed();
        throw;
    }
    eraseConsumed();
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    // The finiteness test is needed for NaN, which passes both comparisons and whose conversion to
    // an integer is undefined. The upper limit caps one call at 3600 * 16000 = 57.6 million
    // samples.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > maxInjectedSilenceSeconds) {
        throw std::invalid_argument("injectSilence needs a finite duration from 0 to " +
                                    std::to_string(static_cast<int>(maxInjectedSilenceSeconds)) + " s");
    }
    const auto samples = static_cast<std::size_t>(seconds * sampleRate);
    const std::lock_guard lock(mutex_);
    // Only queues the zeros behind the pending audio; they are decoded by the next process(),
    // processBufferedAudio() or finish().
    audioBuffer_.resize(audioBuffer_.size() + samples, 0.0f);
}

std::string StreamingEouAsrManager::finish() {
    const std::lock_guard lock(mutex_);
    // Leaves less than one window for the flush below. With ms160 and 2440 samples left, that
    // flush decodes two windows: all 2440 samples with 120 zeros, then, one shift of 1280 later,
    // the last 1160 with 1400 zeros.
    decodeCompleteWindows();
    // The rest is decoded window by window at the shift, so the samples after the first shift of
    // an overlapping window are decoded too instead of being dropped with the buffer.
    StreamingAsrUtils::processRemainingAudio(audioBuffer_, static_cast<std::size_t>(chunkSamples(chunkSize_)),
                                             static_cast<std::size_t>(shiftSamples(chunkSize_)),
                                             [this](std::span<const float> chunk) { processChunkAndDecode(chunk); });
    // Returning here skips the clearing below, so ids and times gathered without a tokenizer
    // remain readable.
    if (!tokenizer_) return {};
    auto transcript = transcriptLocked();
    // The counters are not reset, so audio added afterwards without a reset() gets times that
    // continue from this stream.
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return transcript;
}

void StreamingEouAsrManager::reset() {
    const std::lock_guard lock(mutex_);
    resetLocked();
}

void StreamingEouAsrManager::resetLocked() {
    // Shared by reset() and cleanup(), which both already hold the lock.
    StreamingAsrUtils::resetSharedState(audioBuffer_, accumulatedTokenIds_, processedChunks_);
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    // Has to restart together with processedChunks_: token times derive from the chunk count and
    // end-of-utterance times from this one, and both must share the same origin.
    totalSamplesProcessed_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    try {
        resetStates();
    } catch (const std::exception& error) {
        // The next window then fails as not initialized; the reset itself goes on.
        logger_.warning(std::string("Could not recreate the encoder caches: ") + error.what());
    }
    // There is no decoder before the first load or after cleanup(), and a reset is allowed then
    // too.
    if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::cleanup() {
    const std::lock_guard lock(mutex_);
    resetLocked();
    // From here until the next successful load, processChunkAndDecode() throws as not initialized,
    // while the getters keep working and return empty results.
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    preCache_.reset();
    cacheLastChannel_.reset();
    cacheLastTime_.reset();
    cacheLastChannelLen_.reset();
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::setPartialCallback(TranscriptCallback callback) {
    // Waits for a running decode, so a callback is not replaced in the middle of a window; an
    // empty one switches the notification off.
    const std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setEouCallback(TranscriptCallback callback) {
    const std::lock_guard lock(mutex_);
    eouCallback_ = std::move(callback);
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
    const std::lock_guard lock(mutex_);
    return tokenizer_ ? transcriptLocked() : std::string();
}

// Needs a non-null tokenizer_, which each caller checks first. The whole id list is decoded again
// on every call, so the cost grows with the length of the transcript.
std::string StreamingEouAsrManager::transcriptLocked() const {
    return StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_);
}

std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    // Returns a copy taken under the lock, so the caller's list does not change while decoding
    // goes on.
    const std::lock_guard lock(mutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    const std::lock_guard lock(mutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    const std::lock_guard lock(mutex_);
    return accumulatedEouTimestampsMs_;
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& file) const {
    std::string text;
    std::size_t count = 0;
    {
        // The text is built under the lock, but the file is written after its release, so a slow
        // disk does not hold up decoding. `count` is read in the same block and therefore matches
        // the file when logged. With debug features off, the list is empty and the count 0.
        const std::lock_guard lock(mutex_);
        count = debugFeatureBuffer_.size();
        text = platform::Json{{"mel_features", debugFeatureBuffer_}, {"count", count}}.dump(2);
    }
    platform::files::writeAtomically(hub_.fileSystem(), file, text);
    logger_.info("Dumped " + std::to_string(count) + " features to " + file.string());
}

} // namespace norvox
