#pragma once

#include "Norvox/Diarization/DiarizerSegment.hpp"
#include "platform/core/Uuid.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

// The speaker of one occupied slot of a diarizer timeline: an identity, an optional display name,
// the slot it occupies and the slot's finalized and tentative segments. Shared (std::shared_ptr)
// between the timeline and its readers. Thread-safe: every operation holds the speaker's own lock
// for its whole duration, so a reader sees a list before or after a timeline update, never
// between. The timeline takes this lock only while holding its own, and no operation here takes
// the timeline's, so the two cannot deadlock.
class DiarizerSpeaker {
public:
    // The speaker's name, slot and segments, without its id.
    struct Snapshot {
        std::optional<std::string> name;
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    DiarizerSpeaker(platform::Uuid id, std::int64_t index, std::optional<std::string> name = std::nullopt);
    // A new speaker (fresh id) with the snapshot's name, slot and segments.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const platform::Uuid& id() const { return id_; }
    std::optional<std::string> name() const;
    std::int64_t index() const;
    // The name, or "Speaker " and the slot.
    std::string description() const;

    std::vector<DiarizerSegment> finalizedSegments() const;
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    void setTentativeSegments(std::vector<DiarizerSegment> segments);
    // Changes a list in place under the lock.
    void modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);
    void modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);

    bool hasSegments() const;
    std::size_t segmentCount() const;
    std::size_t finalizedSegmentCount() const;
    std::size_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const; // seconds, both lists
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t numSpeechFrames() const; // frames, both lists
    std::int64_t numFinalizedSpeechFrames() const;
    std::int64_t numTentativeSpeechFrames() const;

    // Sets or (with none) clears the name.
    void rename(std::optional<std::string> name);
    void reassign(std::int64_t slot);
    // Appends the tentative segments to the finalized ones.
    void finalize();
    // Empties both lists; identity, name and slot stay.
    void reset();
    // Takes the snapshot's slot and segments, and its name unless keepingName.
    void rollback(const Snapshot& snapshot, bool keepingName);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity);
    void appendTentative(const DiarizerSegment& segment);
    void appendFinalized(const DiarizerSegment& segment);
    // To the list the segment's isFinalized names.
    void append(const DiarizerSegment& segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // popLast() when the predicate accepts that segment; an exception from the predicate leaves
    // the lists unchanged.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    std::vector<DiarizerSegment>& candidateList();

    const platform::Uuid id_;
    mutable std::mutex lock_; // guards everything below
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalized_;
    std::vector<DiarizerSegment> tentative_;
};

} // namespace norvox
