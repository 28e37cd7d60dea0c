/*
 * Turns a stream of audio into speaker segments. Samples queue in session_, flush runs the ready
 * chunks through model_ and hands the probabilities to timeline_, which holds segments and
 * speakers. A stream is ended by draining with silence, flushing and finalizing the timeline, in
 * that order, and startStream resets session, counter and timeline together for the next.
 * Enrollment uses the same objects, so it takes snapshots it can roll back to. timeline_ exists
 * from construction on, while model_ and session_ come with a loaded model and go with cleanup.
 */
#include "Norvox/Diarization/LSEEND/LSEENDDiarizer.hpp"

#include "Norvox/Diarization/LSEEND/LSEENDError.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace norvox {
namespace {

// The timeline needs a config before any model is known, so one speaker and 0.1 s frames serve
// until initialize builds a new timeline.
DiarizerTimelineConfig unloadedConfig(const std::optional<DiarizerTimelineConfig>& given) {
    return given ? *given : DiarizerTimelineConfig::defaultValue(1, 0.1f);
}

std::optional<double> toRate(std::optional<std::int64_t> rate) {
    return rate ? std::optional<double>(static_cast<double>(*rate)) : std::nullopt;
}

// The slot an enrollment names: the heaviest free slot, else the heaviest one; ties keep the
// lower index.
std::optional<std::int64_t> chooseSlot(const std::map<std::int64_t, float>& weights,
                                       const std::set<std::int64_t>& occupied) {
    std::optional<std::int64_t> chosen;
    float chosenWeight = 0;
    for (const auto& [slot, weight] : weights) {
        const bool free = !occupied.contains(slot);
        const bool chosenFree = chosen && !occupied.contains(*chosen);
        // With weight 30 for slot 0, 12 for slot 1 and slot 0 occupied, slot 1 is chosen; with
        // both occupied, slot 0 stays.
        if (!chosen || (free && !chosenFree) || (free == chosenFree && weight > chosenWeight)) {
            chosen = slot;
            chosenWeight = weight;
        }
    }
    return chosen;
}

} // namespace

LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : givenConfig_(timelineConfig), timeline_(std::make_unique<DiarizerTimeline>(unloadedConfig(givenConfig_))) {}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : givenConfig_(timelineConfig) {
    session_ = std::make_unique<LSEENDFeatureProvider>(model->metadata());
    timeline_ = std::make_unique<DiarizerTimeline>(configFor(*model));
    // Moved last, because the lines above still read the model.
    model_ = std::move(model);
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(
          LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt, platform::coreml::MLComputeUnits::cpuOnly),
          timelineConfig) {}

DiarizerTimelineConfig LSEENDDiarizer::configFor(const LSEENDModel& model) const {
    auto config = givenConfig_ ? *givenConfig_
                               : DiarizerTimelineConfig::defaultValue(model.metadata().maxSpeakers,
                                                                      model.metadata().frameDurationSeconds);
    // The model's values win even over a given config, since the predictions come with its speaker
    // count and frame length.
    config.numSpeakers = model.metadata().maxSpeakers;
    config.frameDurationSeconds = model.metadata().frameDurationSeconds;
    return config;
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    // Both objects are built before any member changes, so an exception here leaves the current
    // setup in place. On success the old timeline is replaced, along with its speakers and
    // segments.
    auto session = std::make_unique<LSEENDFeatureProvider>(model->metadata());
    auto timeline = std::make_unique<DiarizerTimeline>(configFor(*model));
    session_ = std::move(session);
    timeline_ = std::move(timeline);
    model_ = std::move(model);
    framesFedToModel_ = 0;
    finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                platform::coreml::MLComputeUnits computeUnits, const ProgressHandler& progressHandler) {
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

void LSEENDDiarizer::setTimeline(std::unique_ptr<DiarizerTimeline> timeline) {
    // Other methods use timeline_ without checking it, so null must not get in.
    if (!timeline) throw std::invalid_argument("LSEENDDiarizer: a timeline is required");
    timeline_ = std::move(timeline);
}

std::optional<std::int64_t> LSEENDDiarizer::targetSampleRate() const {
    return model_ ? std::optional(model_->metadata().sampleRate) : std::nullopt;
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
    return model_ ? std::optional(1.0 / static_cast<double>(model_->metadata().frameDurationSeconds)) : std::nullopt;
}

std::optional<std::int64_t> LSEENDDiarizer::numSpeakers() const {
    return model_ ? std::optional(model_->metadata().maxSpeakers) : std::nullopt;
}

void LSEENDDiarizer::enqueue(std::span<const float> samples, std::optional<std::int64_t> sourceSampleRate, bool eager) {
    // Empty input is accepted even before a model is loaded.
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(samples, toRate(sourceSampleRate), eager);
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<std::int64_t> sourceSampleRate) {
    enqueue(samples, sourceSampleRate, true);
}

// Adds the probabilities of all ready chunks to the timeline in one call after the loop, so a
// prediction that throws leaves the timeline as it was. Returns nothing when no chunk was ready.
// Enrollment audio passes recordFrames as false: its chunks get no warm-up count here and do not
// advance framesFedToModel_.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flush(bool recordFrames,
                                                            const ProgressCallback& progressCallback) {
    if (!model_ || !session_) throw LSEENDError::notInitialized();
    const auto& m = model_->metadata();
    // Serves the progress reports only: with hopLength 160, subsampling 10 and chunkSize 10, each
    // chunk adds 16000 samples.
    const auto samplesPerChunk = m.hopLength * m.subsampling * m.chunkSize;
    const auto ready = session_->readyChunks();
    const auto total = ready * samplesPerChunk;
    std::vector<float> probabilities;
    probabilities.reserve(static_cast<std::size_t>(ready * m.chunkSize * m.maxSpeakers));
    std::int64_t chunks = 0;
    while (auto* input = session_->emitNextChunk()) {
        if (recordFrames) {
            // Counts the frames of this chunk that still fall within convDelay. With convDelay 25
            // and chunkSize 10, successive chunks get 10, 10, 5 and then 0.
            input->setWarmupFrames(std::max<std::int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_)));
            framesFedToModel_ += m.chunkSize;
        }
        const auto frames = model_->predict(*input);
        probabilities.insert(probabilities.end(), frames.begin(), frames.end());
        ++chunks;
        if (progressCallback) progressCallback(chunks * samplesPerChunk, total, chunks);
    }
    if (probabilities.empty()) return std::nullopt;
    return timeline_->addPredictions(std::move(probabilities), {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return flush(true, nullptr); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<std::int64_t> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

void LSEENDDiarizer::startStream(bool keepingSpeakers) {
    // There is no session before a model is loaded or after cleanup, but the timeline is reset
    // either way.
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
}

DiarizerTimeline& LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                  std::optional<std::int64_t> sourceSampleRate,
                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                  bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
    // The input goes in as a callback because runComplete resets the session first; samples have
    // to be queued after that.
    return runComplete(keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback,
                       [&] { addAudio(samples, sourceSampleRate); });
}

DiarizerTimeline& LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                  bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
    // The callback runs after runComplete has checked session_, so the pointer is set by then.
    return runComplete(keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback,
                       [&] { session_->enqueueAudioFile(audioFile); });
}

DiarizerTimeline& LSEENDDiarizer::runComplete(std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                              const ProgressCallback& progressCallback,
                                              const std::function<void()>& enqueueInput) {
    if (!model_ || !session_) throw LSEENDError::notInitialized();
    // Without an explicit choice, speakers are kept only if the timeline has no segments yet;
    // segments from earlier audio make the run start without them.
    startStream(keepingEnrolledSpeakers.value_or(!timeline_->hasSegments()));
    enqueueInput();
    // The silence has to go in before the flush, so that the flush can also emit the chunks
    // holding the end of the audio. Without finalizing, the stream stays open and process can
    // carry it on.
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    flush(true, progressCallback);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    return *timeline_;
}

void LSEENDDiarizer::reset() { startStream(false); }

// The timeline is left alone, so its results stay readable; adding samples again needs initialize
// first.
void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    session_.reset();
    model_.reset();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    // Checked first, so a repeated call returns nothing instead of adding silence again; starting
    // a stream or loading a model clears the flag.
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    session_->drainRightContextWithSilence(true);
    auto update = flush(true, nullptr);
    timeline_->finalize();
    finalized_ = true;
    return update;
}

// Runs the enrollment audio through the live session and timeline, then keeps or undoes the
// effect. An exception or a null speaker restores the front end, the timeline and the frame
// counter. On success the timeline is reset with its speakers kept and the counter restarts, so
// callers should read earlier segments before enrolling.
std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> audio,
                                                               std::optional<std::int64_t> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
    if (!session_) throw LSEENDError::notInitialized();
    auto frontEnd = session_->takeSnapshot();
    const auto timelineSnapshot = timeline_->takeSnapshot();
    const auto framesFed = framesFedToModel_;
    // Moves the front-end snapshot out, so it can run only once; the two failure paths below
    // exclude each other.
    const auto restore = [&] {
        session_->rollback(std::move(frontEnd), false);
        timeline_->rollback(timelineSnapshot, false);
        framesFedToModel_ = framesFed;
    };
    std::shared_ptr<DiarizerSpeaker> speaker;
    try {
        speaker = enrollFromSnapshot(audio, sourceSampleRate, name, overwritingAssignedSpeakerName);
    } catch (...) {
        restore();
        throw;
    }
    if (!speaker) {
        restore();
        return nullptr;
    }
    timeline_->reset(true);
    framesFedToModel_ = 0;
    return speaker;
}

// Changes the session, the timeline and the frame counter and returns null at several points
// without undoing that, so it must be called through enrollSpeaker, which holds the snapshots.
std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollFromSnapshot(std::span<const float> audio,
                                                                    std::optional<std::int64_t> sourceSampleRate,
                                                                    const std::optional<std::string>& name,
                                                                    bool overwritingAssignedSpeakerName) {
    if (timeline_->hasSegments()) {
        logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
    }
    // Close the running stream, so the enrollment audio starts after everything heard so far.
    session_->drainRightContextWithSilence(true);
    flush(true, nullptr);

    std::set<std::int64_t> occupied;
    for (const auto& [slot, speaker] : timeline_->speakers()) {
        // For a named enrollment only slots that already have a name are occupied, so an unnamed
        // speaker can receive the name. Without a name, the slot of every known speaker is
        // occupied.
        if (!name || speaker->name()) occupied.insert(slot);
    }

    enqueue(audio, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    const auto update = flush(false, nullptr);
    // Tentative segments alone are not enough: without a finalized one the enrollment fails and
    // the caller rolls back.
    if (!update || update->finalizedSegments.empty()) return nullptr;

    std::map<std::int64_t, float> weights;
    for (const auto* segments : {&update->finalizedSegments, &update->tentativeSegments}) {
        // Activity times length in frames: 0.8 over 50 frames adds 40 and outweighs 0.9 over 20
        // frames, which adds 18.
        for (const auto& segment : *segments)
            weights[segment.speakerIndex] +=
                segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
    }
    const auto slot = chooseSlot(weights, occupied);
    if (!slot) return nullptr;
    // The chosen slot is occupied only when every slot heard is. A named enrollment then fails
    // unless overwriting is allowed, while an unnamed one goes on with that slot.
    if (!overwritingAssignedSpeakerName && name && occupied.contains(*slot)) return nullptr;
    return timeline_->upsertSpeaker(name, *slot);
}

} // namespace norvox
