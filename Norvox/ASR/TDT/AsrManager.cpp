/*
 * Holds the installed models, vocabulary and progress session, and leads samples, buffers and
 * files to transcription. Model data sits in a snapshot behind a mutex: a reader copies the
 * pointer and goes on using its snapshot while a load or cleanup puts another in place. Buffers
 * are resampled and join the path for plain samples, and so do files, unless streaming is enabled
 * and their estimated length exceeds the threshold, in which case they are read through a
 * disk-backed source. Audio longer than one window runs inside a progress session that ends with
 * success or with the exception.
 */
#include "Norvox/ASR/TDT/AsrManager.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "Norvox/Foundation/Audio/AudioSampleRateRange.hpp"
#include "Norvox/Foundation/Audio/AudioSourceFactory.hpp"
#include "Norvox/Foundation/MLArray/MLArrayCache.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "platform/audio/AudioFile.hpp"

#include <cmath>

namespace norvox {
namespace {

using platform::coreml::MLMultiArrayDataType;

bool hasV3FamilyBundle(const std::optional<AsrModels>& models) { return models && isV3Family(models->version); }

} // namespace

// The snapshot starts out empty but not null, so readers can use it before any models are loaded.
AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : logger_("ASR"), config_(std::move(config)), audioConverter_(),
      progressEmitter_(std::make_shared<ProgressEmitter>()), installed_(std::make_shared<Installed>()) {
    if (models) install(std::move(*models));
    // The construction-time work nobody waits for in spirit; it is short, so it runs here.
    sharedMLArrayCache().prewarm({{{1, ASRConstants::maxModelSamples}, MLMultiArrayDataType::float32},
                                  {{1}, MLMultiArrayDataType::int32},
                                  {{2, 1, ASRConstants::decoderHiddenSize}, MLMultiArrayDataType::float32}});
    progressEmitter_->ensureSession();
}

std::shared_ptr<AsrManager> AsrManager::create(ASRConfig config, std::optional<AsrModels> models) {
    return std::shared_ptr<AsrManager>(new AsrManager(std::move(config), std::move(models)));
}

// The lock covers only the copy of the pointer. Two calls can return different snapshots, so code
// that needs models and vocabulary to agree must take one and keep it.
std::shared_ptr<const AsrManager::Installed> AsrManager::installed() const {
    const std::lock_guard lock(lock_);
    return installed_;
}

void AsrManager::install(AsrModels models) {
    auto next = std::make_shared<Installed>();
    next->vocabulary = models.vocabulary;
    next->punctuationTokenIds = ASRConstants::punctuationTokenIds(next->vocabulary);
    // The move has to come after the vocabulary is copied out of the models. Everything is built
    // before the lock is taken, so readers wait only for the swap.
    next->asrModels = std::move(models);
    const std::lock_guard lock(lock_);
    installed_ = std::move(next);
}

bool AsrManager::isAvailable() const {
    const auto current = installed();
    if (!current->asrModels) return false;
    const auto& models = *current->asrModels;
    if (!models.decoder || !models.joint || !models.preprocessor) return false;
    // The tdtCtc110m version runs without a separate encoder; the others need one.
    return models.version == AsrModelVersion::tdtCtc110m || models.encoder != nullptr;
}

int AsrManager::decoderLayerCount() const {
    const auto version = modelVersion();
    // Two layers are assumed while no models are installed.
    return version ? decoderLayers(*version) : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    const auto current = installed();
    if (!current->asrModels) return std::nullopt;
    return current->asrModels->version;
}

std::optional<AsrModels> AsrManager::asrModels() const { return installed()->asrModels; }

// A configured override wins. Otherwise the context is on except for the V3 family, which means it
// is also on while no models are installed.
bool AsrManager::melChunkContext() const {
    if (config_.melChunkContextOverride()) return *config_.melChunkContextOverride();
    return !hasV3FamilyBundle(installed()->asrModels);
}

const platform::coreml::MLPredictionOptions& AsrManager::predictionOptions() const {
    // The options are created on first use, and std::call_once keeps concurrent first calls from
    // creating them twice.
    std::call_once(predictionOptionsOnce_,
                   [this] { predictionOptions_ = std::make_unique<platform::coreml::MLPredictionOptions>(); });
    return *predictionOptions_;
}

TokenVocabulary AsrManager::vocabulary() const { return installed()->vocabulary; }
TokenIdSet AsrManager::punctuationTokenIds() const { return installed()->punctuationTokenIds; }

// The clone starts from the same configuration and models but has its own converter and progress
// session, so its progress does not reach this manager's stream. Without models the result is
// null.
std::shared_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    auto models = installed()->asrModels;
    if (!models) return nullptr;
    return create(config_, std::move(models));
}

std::shared_ptr<ProgressEmitter::Stream> AsrManager::transcriptionProgressStream() {
    return progressEmitter_->ensureSession();
}

void AsrManager::loadModels(AsrModels models) {
    logger_.info("Loading AsrManager with provided models");
    install(std::move(models));
    logger_.info("AsrManager loaded successfully with provided models");
}

// Only the shared array cache is emptied; models and vocabulary stay installed.
void AsrManager::reset() { sharedMLArrayCache().clear(); }

void AsrManager::cleanup() {
    {
        const std::lock_guard lock(lock_);
        // Copying under the lock keeps a concurrent install from being overwritten by stale data.
        // Vocabulary and punctuation ids survive in the copy, and work that holds the old snapshot
        // keeps its models until it finishes.
        auto next = std::make_shared<Installed>(*installed_);
        next->asrModels.reset();
        installed_ = std::move(next);
    }
    sharedMLArrayCache().clear();
    logger_.info("AsrManager resources cleaned up");
}

// Short audio leaves the session alone. For long audio a failure is reported to the session first
// and then passed on unchanged to the caller.
template <class Work> ASRResult AsrManager::withProgressSession(bool longAudio, Work work) {
    if (!longAudio) return work();
    progressEmitter_->ensureSession();
    try {
        auto result = work();
        progressEmitter_->finishSession();
        return result;
    } catch (...) {
        progressEmitter_->failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const platform::CancellationToken& cancellation) {
    // This is the same limit that transcribeWithState uses to choose the long path, so a session
    // is opened just when that path will report progress.
    const bool longAudio = samples.size() > static_cast<std::size_t>(ASRConstants::maxModelSamples);
    return withProgressSession(longAudio,
                               [&] { return transcribeWithState(samples, decoderState, language, cancellation); });
}

ASRResult AsrManager::transcribe(const platform::audio::PCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const platform::CancellationToken& cancellation) {
    // The rate is checked before the converter sees the buffer.
    if (!AudioSampleRateRange::contains(buffer.format().sampleRate())) throw ASRError::invalidAudioData();
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(std::span<const float>(samples), decoderState, language, cancellation);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const platform::CancellationToken& cancellation) {
    platform::audio::AudioFile audioFile(file);
    const double fileRate = audioFile.processingFormat().sampleRate();
    // A header's rate outside the range is no audio: it would ask for an absurd resampling.
    if (!AudioSampleRateRange::contains(fileRate)) throw ASRError::invalidAudioData();
    if (config_.streamingEnabled()) {
        // The length after resampling is estimated from the file's frame count, before any samples
        // are converted: 441000 frames at 44100 Hz become 160000 at 16000 Hz.
        const double estimate =
            std::ceil(static_cast<double>(config_.sampleRate()) / fileRate * static_cast<double>(audioFile.length()));
        if (estimate > static_cast<double>(config_.streamingThreshold())) {
            return transcribeDiskBacked(file, decoderState, language, cancellation);
        }
    }
    const auto samples = audioConverter_.resampleAudioFile(audioFile);
    return transcribe(std::span<const float>(samples), decoderState, language, cancellation);
}

// The decoder state is accepted but not used, so the caller's state does not change. Clips that
// fit into one window also take the long-audio path here, but without opening a session.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState&,
                                           std::optional<Language> language,
                                           const platform::CancellationToken& cancellation) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto startTime = std::chrono::steady_clock::now();
    const auto current = installed();
    if (!current->asrModels) throw ASRError::notInitialized(); // cleaned up since
    const AudioSourceFactory factory(ModelHub::orStandard(current->asrModels->hub).fileSystem());
    const auto made = factory.makeDiskBackedSource(file, config_.sampleRate());
    const auto& source = made.source;
    const auto count = source.sampleCount();
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate())) {
        // The source must be cleaned up on this early exit too, since the common cleanup further
        // down is not reached.
        source.cleanup();
        throw ASRError::invalidAudioData();
    }
    const bool longAudio = count > ASRConstants::maxModelSamples;
    if (longAudio) progressEmitter_->ensureSession();
    std::optional<ASRResult> result;
    // The exception is held back so that the source is cleaned up and the session closed on both
    // outcomes before the caller sees the failure.
    std::exception_ptr failure;
    try {
        result = transcribeLongAudio(source, count, startTime, language, cancellation);
    } catch (...) {
        failure = std::current_exception();
    }
    source.cleanup();
    if (longAudio) failure ? progressEmitter_->failSession(failure) : progressEmitter_->finishSession();
    if (failure) std::rethrow_exception(failure);
    // With no failure recorded the result has been set, so it can be read without a check.
    return std::move(*result);
}

} // namespace norvox
