#pragma once

#include "Norvox/Diarization/DiarizerSpeaker.hpp"
#include "Norvox/Diarization/DiarizerTimelineConfig.hpp"
#include "Norvox/Diarization/DiarizerTimelineUpdate.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

// The shared output store of the frame-level diarizers. It takes speech probabilities per frame
// and speaker slot chunk by chunk, keeps a bounded history of them, and turns each slot's stream
// into segments with a hysteresis detector (onset and offset thresholds, pads, a minimum run
// length and a merge tolerance). Finalized segments never change once emitted; tentative ones are
// rebuilt on every chunk from the detector state and the provisional rows at the live edge. One
// DiarizerSpeaker per occupied slot carries the slot's segments and an optional name; snapshots,
// rollback and the slot operations serve speaker enrollment.
//
// Thread-safe: one lock (not re-entrant) guards everything but the configuration, and every
// operation holds it for its whole duration, so readers see the state before or after a chunk,
// never part of one. Speaker locks are taken only while this lock is held, never the reverse.
// Speakers handed out stay shared and change under their own locks as later chunks arrive;
// takeSnapshot() gives one consistent picture of them all.
class DiarizerTimeline {
public:
    static constexpr std::int64_t unsetFrame = std::numeric_limits<std::int64_t>::min();

    // The detector state of one slot, carried from one finalized pass to the next.
    struct SegmentScratch {
        bool speaking = false;                        // inside a run (onset seen, offset not yet)
        bool hasSegment = false;                      // a completed segment waits: a run may still join it
        std::int64_t startFrame = unsetFrame;         // padded start of the segment being built
        std::int64_t endFrame = unsetFrame;           // padded exclusive end of its last committed run
        float activitySum = 0;                        // activity of the committed frames
        std::int64_t activeFrameCount = 0;            // committed frames
        std::int64_t unmergedStartFrame = unsetFrame; // padded start of the current run
        float unmergedActivitySum = 0;                // activity of the current run's frames
        std::int64_t unmergedActiveFrameCount = 0;    // frames of the current run

        friend bool operator==(const SegmentScratch&, const SegmentScratch&) = default;
    };

    using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

    // Everything a rollback or a copy elsewhere needs; speakers as value snapshots.
    struct Snapshot {
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        std::int64_t numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches; // the detectors' state, for the package's own use
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    // Which speakers survive a reset; offered to callers, no operation here takes it.
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    // Throws std::invalid_argument for a configuration out of range (DiarizerTimelineConfig::validate).
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // A timeline built from whole prediction arrays from frame 0 (finalized when isComplete);
    // throws DiarizerTimelineError for a count that is not a whole number of rows.
    DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
    // The snapshot's predictions, cursor and detector state, and, when the configuration stores
    // segments, new speakers made from its speakers. Throws std::invalid_argument when the
    // snapshot does not fit the configuration's slot count.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const { return config_; }
    std::int64_t speakerCapacity() const { return config_.numSpeakers; }
    SpeakerMap speakers() const;
    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    float finalizedDuration() const; // seconds
    float tentativeDuration() const;
    float duration() const;
    bool hasSegments() const;

    // Appends finalized rows at the cursor and replaces the tentative rows; throws
    // DiarizerTimelineError (before any change) for a count that is not a whole number of rows.
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    // The same for a chunk made by the caller: its rows go at the cursor whatever its startFrame
    // says, and the cursor advances by its finalizedFrameCount.
    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    // Makes the tentative rows and segments final as they are.
    void finalize();
    // Empties predictions and detector state; keeps the speakers (with empty lists) or drops them.
    void reset(bool keepingSpeakers);
    // Keeps the speakers the predicate accepts, with empty lists. The predicate runs under the
    // timeline's lock and must not call the timeline.
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);
    // Starts over from whole prediction arrays, as the prediction constructors do.
    DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   bool keepingSpeakers, bool isComplete);

    Snapshot takeSnapshot() const;
    // Restores predictions, cursor and detector state, and the speakers still present in the
    // snapshot's slots (their names too unless keepingSpeakers). Speakers of other slots are
    // dropped unless keepingSpeakers; a snapshot speaker no longer present is not recreated.
    // Throws std::invalid_argument, changing nothing, for a snapshot of another slot count.
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);

    // Names the speaker of a slot (the lowest free one when none is given), making it when the
    // slot has none; null for a slot out of range or when every slot is taken.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name,
                                                   std::optional<std::int64_t> atIndex = std::nullopt);
    // Puts the speaker into a slot, replacing its previous speaker. With transferCurrentSegment the
    // segment in progress moves from the previous speaker to this one; without, the slot's detector
    // state is forgotten. Null (and no change) for a slot out of range or when every slot is taken.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                   std::optional<std::int64_t> atIndex, bool transferCurrentSegment);
    // Takes the slot's speaker out of the map and returns it; null out of range or for an empty slot.
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment);

    // The finalized value of a slot at an absolute frame; NaN when that row is no longer (or not
    // yet) stored, or for a slot out of range.
    float probability(std::int64_t speaker, std::int64_t frame) const;
    // The tentative value at an absolute frame at or after the cursor; NaN outside the rows.
    float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

private:
    using Segments = std::vector<DiarizerSegment>;

    // The unlocked steps; the caller holds lock_.
    DiarizerTimelineUpdate addChunkUnlocked(const DiarizerChunkResult& chunk);
    void finalizeUnlocked();
    void resetUnlocked(bool keepingSpeakers);
    void clearPredictionsUnlocked();
    void verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const;
    void trimPredictions();
    // One detector pass over prediction rows starting at the cursor: a finalized pass stores the
    // detector state; a tentative pass works on a copy and also closes open runs at the end.
    void updateSegments(const std::vector<float>& predictions, bool isFinalized, Segments& emitted);
    void emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame, float activitySum,
              std::int64_t activeFrames, bool isFinalized, Segments& emitted);
    std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> atIndex) const;
    std::int64_t rows(const std::vector<float>& predictions) const;
    void requireFits(const Snapshot& snapshot) const;

    const DiarizerTimelineConfig config_;
    mutable std::mutex lock_; // guards everything below
    SpeakerMap speakers_;
    std::vector<float> finalized_;
    std::vector<float> tentative_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

} // namespace norvox
