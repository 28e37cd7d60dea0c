#pragma once

#include "Norvox/Diarization/DiarizerSpeaker.hpp"
#include "Norvox/Diarization/DiarizerTimeline.hpp"
#include "Norvox/Diarization/DiarizerTimelineUpdate.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace norvox {

// The interface of a streaming diarizer: it queues audio, runs its model over it and writes the
// resulting speech probabilities into its DiarizerTimeline, which readers use for segments and
// speakers. Implementations say their own thread safety.
class Diarizer {
public:
    // Called after each processed chunk with the audio processed so far and the total (samples)
    // and the number of chunks processed.
    using ProgressCallback = std::function<void(std::int64_t processed, std::int64_t total, std::int64_t chunks)>;

    virtual ~Diarizer() = default;

    // True once the models are loaded; false again after cleanup().
    virtual bool isAvailable() const = 0;
    // Model output frames processed in the current session.
    virtual std::int64_t numFramesProcessed() const = 0;
    // The sample rate the model consumes; none while no model is loaded.
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    // Model output frames per second; none while no model is loaded.
    virtual std::optional<double> modelFrameHz() const = 0;
    // Speaker slots of the model; none while no model is loaded.
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    // The timeline this diarizer writes into.
    virtual DiarizerTimeline& timeline() = 0;

    // Queues samples for the model, converting from sourceSampleRate (none: already at the target
    // rate); runs no model. Whether audio may come before a model is loaded is each diarizer's
    // own rule (its header says).
    virtual void addAudio(std::span<const float> samples, std::optional<std::int64_t> sourceSampleRate) = 0;
    // Runs the model over the queued audio and adds its predictions to the timeline; none when no
    // new frame came out.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    // addAudio, then process().
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<std::int64_t> sourceSampleRate) = 0;
    // Diarizes a whole recording as a fresh session. keepingEnrolledSpeakers none keeps the
    // speakers only when nothing was diarized yet in the session, so speakers enrolled beforehand
    // survive. With finalizeOnCompletion the remaining context is flushed and the timeline
    // finalized.
    virtual DiarizerTimeline& processComplete(std::span<const float> samples,
                                              std::optional<std::int64_t> sourceSampleRate,
                                              std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                              const ProgressCallback& progressCallback) = 0;
    // The same for an audio file, read and converted to the target rate first.
    virtual DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                              std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                              const ProgressCallback& progressCallback) = 0;
    // Starts a new session: queued audio, model state and the timeline are reset.
    virtual void reset() = 0;
    // Releases the models.
    virtual void cleanup() = 0;
    // Runs one person's speech through the model, names the slot that spoke and returns its
    // speaker; a slot already assigned is taken over only with overwritingAssignedSpeakerName.
    // When no slot qualifies the timeline is rolled back and none is returned.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                           std::optional<std::int64_t> sourceSampleRate,
                                                           std::optional<std::string> name,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Flushes the remaining audio, finalizes the timeline and returns the last update; none when
    // the session was already finalized.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

} // namespace norvox
