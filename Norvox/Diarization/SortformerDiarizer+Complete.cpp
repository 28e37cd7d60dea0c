// Whole-recording diarization and speaker enrollment of SortformerDiarizer: both run the
// streaming chunk pipeline, the first over a feature loader, the second over one short sample
// that it leaves in the speaker cache.
#include "Norvox/Diarization/SortformerDiarizer.hpp"

#include "Norvox/Diarization/SortformerError.hpp"
#include "Norvox/Diarization/SortformerFeatureLoader.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "platform/core/DecimalText.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

namespace norvox {
using platform::decimalText;

namespace {

// Frames are counted as end minus start, so segments 10 to 25 and 30 to 35 of one speaker add 15 +
// 5 = 20. A speaker's entry starts at 0 on first use.
void addSegments(std::map<std::int64_t, std::int64_t>& counts, const std::vector<DiarizerSegment>& segments) {
    for (const auto& segment : segments)
        counts[segment.speakerIndex] += segment.endFrame - segment.startFrame;
}

} // namespace

DiarizerTimeline& SortformerDiarizer::processComplete(std::span<const float> samples,
                                                      std::optional<std::int64_t> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) {
    return processCompleteResampled(normalizeSamples(samples, sourceSampleRate), keepingEnrolledSpeakers,
                                    finalizeOnCompletion, progressCallback);
}

DiarizerTimeline& SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) {
    const AudioConverter converter(static_cast<double>(config_.sampleRate));
    return processCompleteResampled(converter.resampleAudioFile(audioFile), keepingEnrolledSpeakers,
                                    finalizeOnCompletion, progressCallback);
}

// Runs the whole recording chunk by chunk, gathers the predictions and builds the timeline from
// them once at the end. lock_ is held throughout, also while progressCallback runs. The returned
// reference is to the member timeline_, which later runs and enrollments change.
DiarizerTimeline& SortformerDiarizer::processCompleteResampled(std::vector<float> audio,
                                                               std::optional<bool> keepingEnrolledSpeakers,
                                                               bool finalizeOnCompletion,
                                                               const ProgressCallback& progressCallback) {
    const std::lock_guard hold(lock_);
    requireModelsLocked();
    // Nothing streamed since the last buffer reset (as right after an enrollment): keep.
    const bool keep = keepingEnrolledSpeakers.value_or(realSamplesReceived_ == 0 && diarizerChunkIndex_ == 0);
    // Without keep the speaker cache and FIFO start afresh; with it the chunks continue on what an
    // enrollment left there, which is how enrolled voices stay tied to their slots.
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffersLocked(keep);

    const auto S = config_.subsamplingFactor;
    const auto total = static_cast<std::int64_t>(audio.size());
    SortformerFeatureLoader loader(config_, audio);
    std::vector<float> all;
    std::vector<float> last;
    std::int64_t done = 0;
    // With S = 8, a left offset of 8 mel frames gives (8 + 4) / 8 = 1 model frame, and a right
    // offset of 50 gives (50 + 7) / 8 = 7.
    while (auto chunk = loader.next()) {
        // The offsets are mel frames; the update counts model frames (left rounded, right up).
        auto result = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, (chunk->leftOffset + S / 2) / S,
                                     (chunk->rightOffset + S - 1) / S);
        all.insert(all.end(), result.confirmed.begin(), result.confirmed.end());
        // Each chunk replaces the previous tentative values, so only the last chunk's remain, to
        // close the recording after the confirmed ones.
        last = std::move(result.tentative);
        ++diarizerChunkIndex_;
        ++done;
        if (progressCallback) {
            // With the defaults a chunk advances 6 x 8 x 160 = 7680 samples; the cap keeps a
            // partly filled last chunk from reporting more than the total.
            progressCallback(std::min(total, diarizerChunkIndex_ * config_.chunkLen * S * config_.melStride), total,
                             done);
        }
    }
    // Has to be counted before the vectors are moved into rebuild(). They hold numSpeakers values
    // per frame, so 600 values with 4 speakers are 150 frames.
    const auto predictions = static_cast<std::int64_t>(all.size() + last.size());
    numFramesProcessed_ = predictions / config_.numSpeakers;
    if (config_.debugMode) {
        std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_
                  << ", totalPreds=" << predictions << ", totalFrames=" << numFramesProcessed_ << std::endl;
    }
    timeline_.rebuild(std::move(all), std::move(last), keep, finalizeOnCompletion);
    return timeline_;
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> audio,
                                                                   std::optional<std::int64_t> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
    // Empty input returns before the lock and the model check, leaving stream and timeline as they
    // were.
    if (audio.empty()) {
        const auto label = name ? "named '" + *name + "'" : std::string("(no name)");
        logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
        return nullptr;
    }
    auto samples = normalizeSamples(audio, sourceSampleRate);
    const std::lock_guard hold(lock_);
    requireModelsLocked();
    return enrollLocked(std::move(samples), name, overwritingAssignedSpeakerName);
}

// Expects lock_ to be held and the models checked. Streams the sample, gives the name to the slot
// with the most speech frames, then removes the predictions again, so that what remains is the
// slot and the updated state_. Returns null when the sample is too short, holds no speech, or
// matches a named speaker that may not be renamed.
std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollLocked(std::vector<float> audio,
                                                                  const std::optional<std::string>& name,
                                                                  bool overwritingAssignedSpeakerName) {
    const auto label = name ? "named '" + *name + "'" : std::string("(no name)");
    if (timeline_.hasSegments()) {
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    }
    timeline_.reset(true);
    std::set<std::int64_t> keep;
    for (const auto& [index, speaker] : timeline_.speakers())
        keep.insert(index);
    // Captures the set by reference, so a slot added to it later in the enrollment is also spared
    // by the reset at the end.
    const auto keepKnown = [&keep](const DiarizerSpeaker& speaker) { return keep.contains(speaker.index()); };

    // The sample is one complete stream on top of the current speaker cache and FIFO.
    const auto sampleCount = static_cast<std::int64_t>(audio.size());
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    realSamplesReceived_ = sampleCount;
    audioBuffer_.insert(audioBuffer_.end(), audio.begin(), audio.end());
    padAndEmitRemainingMelLocked();

    // Run on each way out from here, exceptions included, so that the sample's frame and chunk
    // counts do not carry over into the next stream. It does not assign state_, which holds the
    // enrolled voice.
    const auto endStream = [this] {
        resetMelStreamLocked();
        diarizerChunkIndex_ = 0;
        numFramesProcessed_ = 0;
    };
    std::shared_ptr<DiarizerSpeaker> enrolled;
    try {
        std::map<std::int64_t, std::int64_t> counts; // slot -> speech frames
        std::optional<DiarizerTimelineUpdate> lastUpdate;
        while (auto chunk = makeStreamingChunkLocked()) {
            numFramesProcessed_ += chunk->finalizedFrameCount;
            lastUpdate = timeline_.addChunk(*chunk);
            addSegments(counts, lastUpdate->finalizedSegments);
        }
        // No chunk was formed, so nothing has reached the timeline since its reset and only the
        // stream needs ending.
        if (!lastUpdate) {
            const auto S = static_cast<float>(config_.subsamplingFactor);
            // One chunk with its right context: with the defaults 0.08 s x (6 + 7) = 1.04 s.
            const float seconds = S * static_cast<float>(config_.melStride) / static_cast<float>(config_.sampleRate) *
                                  static_cast<float>(config_.chunkLen + config_.chunkRightContext);
            logger_.warning("Failed to enroll speaker " + label + ": not enough audio was provided. " +
                            "Please provide at least " + decimalText(seconds, 2) + " seconds of speech.");
            endStream();
            return nullptr;
        }
        // Tentative segments are counted from the last update only; they are provisional, so
        // adding them at each step could count the same speech more than once.
        addSegments(counts, lastUpdate->tentativeSegments);
        std::optional<std::int64_t> best;
        // The map runs in ascending slot order and the comparison is strict, so a tie goes to the
        // lowest slot: counts of 40, 55 and 55 for slots 0, 1 and 2 pick slot 1.
        for (const auto& [index, count] : counts) {
            if (!best || count > counts[*best]) best = index;
        }
        if (!best || counts[*best] <= 0) {
            logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
        } else {
            const auto speakers = timeline_.speakers();
            const auto found = speakers.find(*best);
            const auto existingName = found != speakers.end() ? found->second->name() : std::nullopt;
            // A slot that is absent or has no name does not block the enrollment; only an existing
            // name does.
            if (existingName && !overwritingAssignedSpeakerName) {
                logger_.warning("Failed to enroll speaker " + label + ": diarizer matched existing speaker '" +
                                *existingName + "' at index " + std::to_string(*best) +
                                " and overwritingAssignedSpeakerName=false");
                timeline_.resetKeepingSpeakersWhere(keepKnown);
                endStream();
                return nullptr;
            }
            if (existingName) {
                logger_.warning("Newly-enrolled speaker " + label + " will overwrite the old one named " +
                                *existingName + " at index " + std::to_string(*best));
            }
            enrolled = timeline_.upsertSpeaker(name, *best);
            // A slot first opened by this sample is not in the set yet; without this the reset
            // below would remove the speaker just enrolled.
            if (enrolled) keep.insert(*best);
        }
        // The enrollment's predictions and segments go; the kept slots stay, empty.
        timeline_.resetKeepingSpeakersWhere(keepKnown);
        if (enrolled) {
            logger_.info("Enrolled speaker " + label + " with " + std::to_string(sampleCount) + " samples (" +
                         decimalText(static_cast<float>(sampleCount) / static_cast<float>(config_.sampleRate), 1) +
                         "s), spkcache=" + std::to_string(state_.spkcacheLength) +
                         ", fifo=" + std::to_string(state_.fifoLength));
        }
    } catch (...) {
        endStream();
        throw;
    }
    endStream();
    return enrolled;
}

} // namespace norvox
