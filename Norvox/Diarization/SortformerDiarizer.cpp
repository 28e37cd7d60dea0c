/*
 * Turns a stream of audio samples into per-speaker predictions on a timeline. Samples gather in
 * audioBuffer_, become mel frames in featureBuffer_, are cut into chunks with context, go through
 * the model together with state_ and end up in timeline_. Each buffer keeps what its next step
 * still needs, so audio has to be appended in order. Methods ending in Locked rely on the caller
 * holding lock_ and do not take it themselves. Models must be installed before processing or
 * finalizing, and finalizeSession() closes the input until the buffers are reset.
 */
#include "Norvox/Diarization/SortformerDiarizer.hpp"

#include "Norvox/Diarization/CountArithmetic.hpp"
#include "Norvox/Diarization/SortformerError.hpp"
#include "Norvox/Diarization/SortformerMelOptions.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "platform/core/DecimalText.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

// Predictions are laid out with config_.numSpeakers values per frame, so the timeline has to use
// that count whatever the caller's timeline config says.
DiarizerTimelineConfig withSpeakers(DiarizerTimelineConfig config, std::int64_t numSpeakers) {
    config.numSpeakers = numSpeakers;
    return config;
}

// The geometry the chunk arithmetic and the buffers are sized with, checked before first use.
const SortformerConfig& checked(const SortformerConfig& config) {
    // Handing back the same reference lets the check sit inside the constructor's initializer
    // list, ahead of the members built from the config.
    config.checkStreamingGeometry();
    return config;
}

} // namespace

// Members are initialized in declaration order, so timeline_ comes first and its checked(config)
// runs before state_ and stateUpdater_ are built. They read the parameter config because config_
// is declared after state_ and is not yet set at that point.
SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config, const DiarizerTimelineConfig& timelineConfig,
                                       platform::CancellationToken cancellation)
    : timeline_(withSpeakers(timelineConfig, checked(config).numSpeakers)), state_(config), config_(config),
      logger_("SortformerDiarizerPipeline"), stateUpdater_(config), cancellation_(std::move(cancellation)),
      melSpectrogram_(sortformerMelOptions()) {
    // Puts the left padding into audioBuffer_. No lock is needed, as no other thread can have the
    // object yet.
    resetMelStreamLocked();
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<platform::coreml::MLComputeUnits> computeUnits) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    auto models = SortformerModels::load(config_, mainModelPath, computeUnits);
    validateConfigMatch(models);
    // Read before the models are moved away below.
    const auto duration = models.compilationDuration();
    {
        const std::lock_guard hold(lock_);
        installLocked(std::move(models));
    }
    logger_.info("Sortformer initialized in " + platform::decimalText(duration, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    validateConfigMatch(models);
    const std::lock_guard hold(lock_);
    installLocked(std::move(models));
    logger_.info("Sortformer initialized with pre-loaded models");
}

// Replacing the models also restarts the session: audio buffered before this call is discarded,
// and state_ is rebuilt from config_, which matters after cleanup() has left it
// default-constructed.
void SortformerDiarizer::installLocked(SortformerModels models) {
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
}

// Only logs, so a mismatch does not stop the installation. A model without an embedded geometry
// cannot be compared and passes silently.
void SortformerDiarizer::validateConfigMatch(const SortformerModels& models) const {
    const auto embedded = models.embeddedConfig();
    const SortformerModels::EmbeddedConfig expected{config_.chunkLen, config_.chunkLeftContext,
                                                    config_.chunkRightContext, config_.fifoLen, config_.spkcacheLen};
    if (!embedded || *embedded == expected) return;
    const auto geometry = [](const SortformerModels::EmbeddedConfig& c) {
        return "chunkLen=" + std::to_string(c.chunkLen) + ", leftCtx=" + std::to_string(c.chunkLeftContext) +
               ", rightCtx=" + std::to_string(c.chunkRightContext) + ", fifoLen=" + std::to_string(c.fifoLen) +
               ", spkcacheLen=" + std::to_string(c.spkcacheLen);
    };
    logger_.error("Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This produces "
                  "incorrect and much slower diarization (issue #726). diarizer(" +
                  geometry(expected) + ") vs model(" + geometry(*embedded) +
                  "). Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

SortformerStreamingState SortformerDiarizer::state() const {
    const std::lock_guard hold(lock_);
    return state_;
}

bool SortformerDiarizer::isAvailable() const {
    const std::lock_guard hold(lock_);
    return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    const std::lock_guard hold(lock_);
    return numFramesProcessed_;
}

// The inverse of the seconds one model frame spans. With a subsampling factor of 8, a stride of
// 160 and 16000 Hz, a frame lasts 0.08 s, which gives about 12.5 Hz.
std::optional<double> SortformerDiarizer::modelFrameHz() const {
    const float frame = static_cast<float>(config_.subsamplingFactor) * static_cast<float>(config_.melStride) /
                        static_cast<float>(config_.sampleRate);
    return 1.0 / static_cast<double>(frame);
}

// The reference is good only while lock_ stays held, since installLocked() and cleanup() replace
// or destroy the models.
const SortformerModels& SortformerDiarizer::requireModelsLocked() const {
    if (!models_) throw SortformerError::notInitialized();
    return *models_;
}

// Restarts framing at sample 0 and reopens the input after a finalized session. The zeros put into
// audioBuffer_ are not counted in realSamplesReceived_, so the frame arithmetic works on real
// samples alone.
void SortformerDiarizer::resetMelStreamLocked() {
    featureBuffer_.clear();
    startFeat_ = 0;
    lastAudioSample_ = 0;
    melFramesEmitted_ = 0;
    melInputExhausted_ = false;
    warnedDroppedAudio_ = false;
    realSamplesReceived_ = 0;
    // The left half of the first centred frame.
    audioBuffer_.assign(melSpectrogram_.nFFT() >= 2 ? size(melSpectrogram_.nFFT() / 2) : 0, 0.0f);
}

// keepingSpeakers concerns the timeline only. The model's streaming state is not touched here, so
// callers that need a fresh one assign state_ themselves.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    finalized_ = false;
    timeline_.reset(keepingSpeakers);
    featureBuffer_.reserve(size(config_.featureBufferValues()));
}

// Reads nothing but its arguments and the constant config_, so it can run with or without lock_.
// Empty input returns before a converter is built.
std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<std::int64_t> sourceSampleRate) const {
    if (!sourceSampleRate || *sourceSampleRate == config_.sampleRate) return {samples.begin(), samples.end()};
    if (samples.empty()) return {};
    const AudioConverter converter(static_cast<double>(config_.sampleRate));
    return converter.resampleWithAVAudio(samples, static_cast<double>(*sourceSampleRate),
                                         static_cast<double>(config_.sampleRate));
}

void SortformerDiarizer::addAudio(std::span<const float> samples) {
    const std::lock_guard hold(lock_);
    appendLocked(samples);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<std::int64_t> sourceSampleRate) {
    // Converting before taking the lock keeps a long resampling from blocking other threads. With
    // several callers, the order of the audio is therefore the order in which they get the lock.
    const auto normalized = normalizeSamples(samples, sourceSampleRate);
    const std::lock_guard hold(lock_);
    appendLocked(normalized);
}

void SortformerDiarizer::warnDroppedAudioLocked() {
    if (warnedDroppedAudio_) return;
    logger_.warning("Audio added after finalizeSession is ignored; call reset() to start a new session");
    // Stays set until the mel stream is reset, which limits the warning to one per session.
    warnedDroppedAudio_ = true;
}

void SortformerDiarizer::appendLocked(std::span<const float> samples) {
    if (melInputExhausted_) {
        warnDroppedAudioLocked();
        return;
    }
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
    preprocessAudioToFeaturesLocked();
}

void SortformerDiarizer::preprocessAudioToFeaturesLocked() {
    if (melInputExhausted_) return;
    const auto received = realSamplesReceived_;
    const auto halfWindow = config_.melWindow / 2;
    // Integer division rounds toward zero, so without this return 199 samples and a half window of
    // 200 would give -1 / 160 = 0 and release frame 0 too early.
    if (received < halfWindow) return;
    // Frame k is ready once its window, centred on sample k x stride, is complete.
    const auto last = (received - halfWindow) / config_.melStride;
    // last is an index from the start of the stream, hence the + 1. With a half window of 200, a
    // stride of 160 and 1000 samples, last is 5; if 4 frames are already out, 2 are due.
    const auto count = last - melFramesEmitted_ + 1;
    if (count > 0) emitMelFramesLocked(count);
}

// Frames overlap, so only count strides of samples are dropped, not whole windows. Afterwards
// audioBuffer_ begins half an FFT before the centre of the next frame, just as the initial padding
// does for frame 0.
void SortformerDiarizer::emitMelFramesLocked(std::int64_t count) {
    const auto features = melSpectrogram_.computeFlatTransposed(
        audioBuffer_, lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(count));
    featureBuffer_.insert(featureBuffer_.end(), features.mel.begin(), features.mel.end());
    const auto consumed = std::min(size(count * config_.melStride), audioBuffer_.size());
    if (consumed > 0) {
        // Must be saved before the erase, because pre-emphasis of the next first sample needs its
        // predecessor. Two frames at a stride of 160 drop 320 samples and keep the value at index
        // 319.
        lastAudioSample_ = audioBuffer_[consumed - 1];
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    melFramesEmitted_ += count;
}

void SortformerDiarizer::padAndEmitRemainingMelLocked() {
    if (melInputExhausted_) return;
    // Set before the early returns, so the input is closed even when no audio arrived or no frame
    // is left, and the padding cannot be added twice.
    melInputExhausted_ = true;
    const auto received = realSamplesReceived_;
    if (received <= 0) return;
    // Counts the frames the padded end allows. With an FFT size of 512, a window of 400, a stride
    // of 160 and 1000 samples, last is 1112 / 160 = 6, one frame more than streaming alone had
    // released.
    const auto last = (received + melSpectrogram_.nFFT() - config_.melWindow) / config_.melStride;
    const auto count = last - melFramesEmitted_ + 1;
    if (count <= 0) return;
    // Each padding sample is the previous one times the pre-emphasis factor, so the
    // pre-emphasised padding is exactly zero.
    const auto padding = size(melSpectrogram_.nFFT() / 2);
    const float preemph = sortformerMelOptions().preemph;
    float value = preemph != 0 && !audioBuffer_.empty() ? audioBuffer_.back() : 0.0f;
    for (std::size_t i = 0; i < padding; ++i) {
        value *= preemph;
        audioBuffer_.push_back(value);
    }
    emitMelFramesLocked(count);
}

// Works in mel frames, F values each. With a core of 48, left context 8 and right context 56, the
// first chunk needs 104 frames and has no left context. Then 40 frames are dropped and startFeat_
// becomes 8, so the next chunk spans 112 frames.
std::optional<std::pair<std::vector<float>, std::int64_t>> SortformerDiarizer::getNextChunkFeaturesLocked() {
    const auto F = config_.melFeatures, S = config_.subsamplingFactor;
    const auto C = config_.chunkLen * S, L = config_.chunkLeftContext * S, R = config_.chunkRightContext * S;
    const auto available = static_cast<std::int64_t>(featureBuffer_.size()) / F;
    const auto start = startFeat_;
    const auto end = std::min(available, start + C);
    if (start >= end) return std::nullopt;
    const auto need = end + R;
    // With a right context, a core cut short by available always fails here, so cores are full
    // length. With none, a shorter core is handed out.
    if (available < need) return std::nullopt;
    const auto first = start - std::min(start, L);
    std::vector<float> features(featureBuffer_.begin() + first * F, featureBuffer_.begin() + need * F);
    startFeat_ = end;
    // Keep exactly the left context ahead of the next core.
    const auto drop = end - L;
    // While the frames consumed do not exceed the left context, nothing is dropped and startFeat_
    // simply moves on.
    if (drop >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * F);
        startFeat_ -= drop;
    }
    return std::pair{std::move(features), need - first};
}

StreamingUpdateResult SortformerDiarizer::runChunkLocked(std::span<const float> features, std::int64_t length,
                                                         std::int64_t leftContext, std::int64_t rightContext) {
    // Checked once per chunk, so a cancellation takes effect between model calls, not during one.
    cancellation_.throwIfCancelled();
    const auto output = requireModelsLocked().runMainModel(features, length, state_.spkcache, state_.spkcacheLength,
                                                           state_.fifo, state_.fifoLength, config_);
    // Passes on embeddings for the valid frames only, bounded by what the model returned; a
    // negative length counts as zero.
    const auto kept = std::min(output.chunkEmbeddings.size(),
                               size(config_.preEncoderDims * std::max<std::int64_t>(0, output.chunkLength)));
    return stateUpdater_.streamingUpdate(state_, std::span(output.chunkEmbeddings).first(kept), output.predictions,
                                         leftContext, rightContext);
}

std::optional<DiarizerChunkResult> SortformerDiarizer::makeStreamingChunkLocked() {
    // Throws without models even when no chunk is ready.
    requireModelsLocked();
    std::vector<float> finalized;
    std::int64_t finalizedFrames = 0;
    std::vector<float> tentative;
    while (auto chunk = getNextChunkFeaturesLocked()) {
        // Contexts are counted in model frames here, unlike the mel frames of
        // getNextChunkFeaturesLocked(). The first chunk has nothing before it.
        const auto leftContext = diarizerChunkIndex_ < 1 ? 0 : config_.chunkLeftContext;
        auto result = runChunkLocked(chunk->first, chunk->second, leftContext, config_.chunkRightContext);
        finalized.insert(finalized.end(), result.confirmed.begin(), result.confirmed.end());
        finalizedFrames += static_cast<std::int64_t>(result.confirmed.size()) / config_.numSpeakers;
        // Replaced, not appended: the right context of one chunk is covered again by the chunks
        // after it, so only the last one is still open.
        tentative = std::move(result.tentative);
        ++diarizerChunkIndex_;
    }
    if (finalized.empty()) return std::nullopt;
    const auto tentativeFrames = static_cast<std::int64_t>(tentative.size()) / config_.numSpeakers;
    // numFramesProcessed_ is still the count before these frames, which makes it their start
    // position. The callers advance it afterwards.
    return DiarizerChunkResult(numFramesProcessed_, std::move(finalized), finalizedFrames, std::move(tentative),
                               tentativeFrames);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
    auto chunk = makeStreamingChunkLocked();
    if (!chunk) return std::nullopt;
    numFramesProcessed_ += chunk->finalizedFrameCount;
    return timeline_.addChunk(*chunk);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    const std::lock_guard hold(lock_);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<std::int64_t> sourceSampleRate) {
    const std::lock_guard hold(lock_);
    // Tested before resampling, so dropped audio costs no conversion.
    if (melInputExhausted_) {
        warnDroppedAudioLocked();
        return std::nullopt;
    }
    appendLocked(normalizeSamples(samples, sourceSampleRate));
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    const std::lock_guard hold(lock_);
    requireModelsLocked();
    if (finalized_) return std::nullopt;
    padAndEmitRemainingMelLocked();
    std::vector<float> all;
    // Tells "no chunk ran" from "the last chunk had no tentative frames". Only in the first case
    // does the tail come from what the timeline still holds as tentative.
    std::optional<std::vector<float>> lastTentative;
    while (auto chunk = makeStreamingChunkLocked()) {
        all.insert(all.end(), chunk->finalizedPredictions.begin(), chunk->finalizedPredictions.end());
        numFramesProcessed_ += chunk->finalizedFrameCount;
        lastTentative = std::move(chunk->tentativePredictions);
    }
    // The last right context becomes final.
    const auto tail = lastTentative ? std::move(*lastTentative) : timeline_.tentativePredictions();
    all.insert(all.end(), tail.begin(), tail.end());
    numFramesProcessed_ += static_cast<std::int64_t>(tail.size()) / config_.numSpeakers;
    std::optional<DiarizerTimelineUpdate> update;
    // The empty second argument leaves nothing tentative. This has to come before finalize() so
    // that the tail is part of the finished timeline.
    if (!all.empty()) update = timeline_.addPredictions(std::move(all), {});
    timeline_.finalize();
    finalized_ = true;
    return update;
}

void SortformerDiarizer::reset() {
    const std::lock_guard hold(lock_);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    const std::lock_guard hold(lock_);
    models_.reset();
    // Default-constructed, not sized from config_; installLocked() and reset() build a full one.
    state_ = SortformerStreamingState();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

} // namespace norvox
