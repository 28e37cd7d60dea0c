/*
 * Turns per-frame speaker probabilities into speech segments for each slot, while the frames
 * arrive in chunks. Predictions are flat lists with one value per slot for each frame. A chunk is
 * checked, stored and run through updateSegments() twice: finalized frames advance the detector
 * state saved in scratches_, tentative frames work on a copy of it, so the next chunk can replace
 * them. emit() adds a segment to the returned update and, if segments are stored, to the slot's
 * speaker. finalizedCursorFrame_ places both lists in time and moves between the passes. The
 * Unlocked helpers expect lock_ to be held.
 */
#include "Norvox/Diarization/DiarizerTimeline.hpp"

#include "Norvox/Diarization/DiarizerTimelineError.hpp"

#include <cmath>
#include <stdexcept>

namespace norvox {
namespace {

constexpr float notStored = std::numeric_limits<float>::quiet_NaN();

DiarizerTimelineConfig validated(DiarizerTimelineConfig config) {
    config.validate();
    return config;
}

std::int64_t count(std::size_t size) { return static_cast<std::int64_t>(size); }

} // namespace

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(validated(config)), scratches_(static_cast<std::size_t>(config_.numSpeakers)) {}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(config) {
    rebuild(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, config, isComplete) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : config_(validated(config)), finalized_(snapshot.finalizedPredictions), tentative_(snapshot.tentativePredictions),
      finalizedCursorFrame_(snapshot.numFinalizedFrames), scratches_(snapshot.scratches) {
    requireFits(snapshot);
    if (!config_.storeSegments) return;
    for (const auto& [slot, speaker] : snapshot.speakers)
        speakers_.emplace(slot, std::make_shared<DiarizerSpeaker>(speaker));
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

void DiarizerTimeline::requireFits(const Snapshot& snapshot) const {
    // A snapshot of a timeline with another slot count would leave slots without detector state.
    const auto slots = static_cast<std::size_t>(config_.numSpeakers);
    // The remainder tests keep rows() exact: with 4 slots, a list of 10 values would hold 2 full
    // frames and 2 values that belong to no frame, so it is refused.
    if (snapshot.scratches.size() != slots || snapshot.finalizedPredictions.size() % slots != 0 ||
        snapshot.tentativePredictions.size() % slots != 0)
        throw std::invalid_argument("the snapshot does not fit a timeline of " + std::to_string(slots) + " slots");
}

std::int64_t DiarizerTimeline::rows(const std::vector<float>& predictions) const {
    return count(predictions.size()) / config_.numSpeakers;
}

DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    const std::lock_guard hold(lock_);
    return speakers_;
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    const std::lock_guard hold(lock_);
    return finalized_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    const std::lock_guard hold(lock_);
    return tentative_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    const std::lock_guard hold(lock_);
    return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
    const std::lock_guard hold(lock_);
    return rows(tentative_);
}

std::int64_t DiarizerTimeline::numFrames() const {
    const std::lock_guard hold(lock_);
    return finalizedCursorFrame_ + rows(tentative_);
}

float DiarizerTimeline::finalizedDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}

float DiarizerTimeline::tentativeDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}

float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }

bool DiarizerTimeline::hasSegments() const {
    const std::lock_guard hold(lock_);
    for (const auto& [slot, speaker] : speakers_) {
        if (speaker->hasSegments()) return true;
    }
    return false;
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    const std::lock_guard hold(lock_);
    // The frame counts are taken before the lists are moved from, because the order in which
    // arguments are evaluated is not fixed. The lock is held from reading the cursor to adding the
    // chunk, so two callers cannot get the same start frame.
    const auto finalizedFrames = rows(finalizedPredictions);
    const auto tentativeFrames = rows(tentativePredictions);
    return addChunkUnlocked(DiarizerChunkResult(finalizedCursorFrame_, std::move(finalizedPredictions), finalizedFrames,
                                                std::move(tentativePredictions), tentativeFrames));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    const std::lock_guard hold(lock_);
    return addChunkUnlocked(chunk);
}

void DiarizerTimeline::finalize() {
    const std::lock_guard hold(lock_);
    finalizeUnlocked();
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    const std::lock_guard hold(lock_);
    resetUnlocked(keepingSpeakers);
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate) {
    const std::lock_guard hold(lock_);
    clearPredictionsUnlocked();
    // The predicate sees each speaker with its old segments, as the reset of those kept comes
    // after. It runs with the timeline's lock held, so it may read the speaker but must not call
    // the timeline.
    std::erase_if(speakers_, [&](const auto& entry) { return !predicate(*entry.second); });
    for (const auto& [slot, speaker] : speakers_)
        speaker->reset();
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    const std::lock_guard hold(lock_);
    // Checked before the reset, so a misaligned list leaves the old timeline as it was.
    verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
    resetUnlocked(keepingSpeakers);
    finalized_ = finalizedPredictions;
    tentative_ = tentativePredictions;
    Segments finalizedSegments, tentativeSegments;
    updateSegments(finalizedPredictions, true, finalizedSegments);
    // The first pass numbers its frames from 0, where the reset left the cursor; the second has to
    // start behind the finalized frames.
    finalizedCursorFrame_ = rows(finalizedPredictions);
    updateSegments(tentativePredictions, false, tentativeSegments);
    if (isComplete) {
        finalizeUnlocked();
    } else {
        trimPredictions();
    }
    const auto finalizedFrames = rows(finalizedPredictions);
    const auto tentativeFrames = rows(tentativePredictions);
    return DiarizerTimelineUpdate{std::move(finalizedSegments), std::move(tentativeSegments),
                                  DiarizerChunkResult(0, std::move(finalizedPredictions), finalizedFrames,
                                                      std::move(tentativePredictions), tentativeFrames)};
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    const std::lock_guard hold(lock_);
    Snapshot snapshot{{}, finalized_, tentative_, finalizedCursorFrame_, scratches_};
    for (const auto& [slot, speaker] : speakers_)
        snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    return snapshot;
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    const std::lock_guard hold(lock_);
    // Comes before the first assignment, so a snapshot that does not fit changes nothing.
    requireFits(snapshot);
    finalized_ = snapshot.finalizedPredictions;
    tentative_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    // Speakers are rolled back in place, so pointers that readers hold show the restored segments.
    // keepingSpeakers is passed on as keepingName, so a rename made since the snapshot survives
    // with it.
    for (const auto& [slot, speaker] : speakers_) {
        if (const auto kept = snapshot.speakers.find(slot); kept != snapshot.speakers.end())
            speaker->rollback(kept->second, keepingSpeakers);
    }
    if (!keepingSpeakers)
        std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
}

std::optional<std::int64_t> DiarizerTimeline::chooseSlot(std::optional<std::int64_t> atIndex) const {
    std::int64_t slot = 0;
    if (atIndex) {
        slot = *atIndex;
    } else {
        // Takes the lowest free slot: with 0, 1 and 3 occupied out of 4 it stops at 2. With all 4
        // occupied it stops at 4, which the range check below turns into none.
        while (slot < config_.numSpeakers && speakers_.contains(slot))
            ++slot;
    }
    if (slot < 0 || slot >= config_.numSpeakers) return std::nullopt;
    return slot;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<std::int64_t> atIndex) {
    const std::lock_guard hold(lock_);
    const auto slot = chooseSlot(atIndex);
    if (!slot) return nullptr;
    if (const auto found = speakers_.find(*slot); found != speakers_.end()) {
        found->second->rename(std::move(name));
        return found->second;
    }
    auto speaker = std::make_shared<DiarizerSpeaker>(platform::Uuid::random(), *slot, std::move(name));
    speakers_.emplace(*slot, speaker);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<std::int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
    const std::lock_guard hold(lock_);
    const auto slot = chooseSlot(atIndex);
    if (!slot || !speaker) return nullptr;
    auto& scratch = scratches_[static_cast<std::size_t>(*slot)];
    const auto previous = speakers_.find(*slot);
    // Dropping the scratch discards the open run or pending segment, so the slot starts again from
    // silence. Keeping it lets the speech under way go on under the new speaker.
    if (!transferCurrentSegment) {
        scratch = SegmentScratch{};
    } else if (scratch.speaking && previous != speakers_.end() && previous->second != speaker) {
        // The old speaker's last segment moves only if it starts no earlier than the open run's
        // segment: with scratch.startFrame at 120, [120, 150) moves and [60, 100) stays.
        const auto moved = previous->second->popLastIf(
            [&](const DiarizerSegment& segment) { return segment.startFrame >= scratch.startFrame; });
        if (moved) speaker->append(*moved);
    }
    speakers_.insert_or_assign(*slot, speaker);
    speaker->reassign(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment) {
    const std::lock_guard hold(lock_);
    if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
    // Done even when the slot has no speaker. If the scratch is kept, a run under way goes on, and
    // its next stored segment makes a new speaker for this slot in emit().
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(atIndex)] = SegmentScratch{};
    const auto found = speakers_.find(atIndex);
    if (found == speakers_.end()) return nullptr;
    auto removed = found->second;
    speakers_.erase(found);
    return removed;
}

float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    const std::lock_guard hold(lock_);
    if (speaker < 0 || speaker >= config_.numSpeakers) return notStored;
    // The stored rows end at the cursor: the row of a frame counts back from there.
    std::int64_t back = 0;
    if (__builtin_sub_overflow(frame, finalizedCursorFrame_, &back) || back >= 0) return notStored;
    const std::int64_t storedRows = rows(finalized_);
    // With the cursor at 100 and 30 rows stored, frames 70 to 99 can be read: frame 95 gives back
    // = -5 and row 25, while frame 60 gives -40 and is no longer stored.
    if (back < -storedRows) return notStored;
    return finalized_[static_cast<std::size_t>((storedRows + back) * config_.numSpeakers + speaker)];
}

float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    const std::lock_guard hold(lock_);
    if (speaker < 0 || speaker >= config_.numSpeakers) return notStored;
    std::int64_t row = 0;
    if (__builtin_sub_overflow(frame, finalizedCursorFrame_, &row) || row < 0 || row >= rows(tentative_))
        return notStored;
    return tentative_[static_cast<std::size_t>(row * config_.numSpeakers + speaker)];
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(const DiarizerChunkResult& chunk) {
    verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
    // An empty maxStoredFrames also differs from 0, so a timeline without a bound stores too; only
    // a bound of 0 skips the append, which trimming would undo at once.
    if (config_.maxStoredFrames != 0) {
        finalized_.insert(finalized_.end(), chunk.finalizedPredictions.begin(), chunk.finalizedPredictions.end());
        trimPredictions();
    }
    tentative_ = chunk.tentativePredictions;
    // The new tentative frames replace the old ones, so segments built on those go too. The
    // buffers are kept because the second pass may refill them.
    for (const auto& [slot, speaker] : speakers_)
        speaker->clearTentative(true);
    DiarizerTimelineUpdate update{{}, {}, chunk};
    updateSegments(chunk.finalizedPredictions, true, update.finalizedSegments);
    // The cursor moves between the passes so that tentative frames are numbered after the
    // finalized ones: from 100, with 8 finalized and 4 tentative rows, the passes cover 100 to 107
    // and 108 to 111.
    finalizedCursorFrame_ += chunk.finalizedFrameCount;
    updateSegments(chunk.tentativePredictions, false, update.tentativeSegments);
    return update;
}

void DiarizerTimeline::finalizeUnlocked() {
    finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
    // Must come before the clear, which would make the row count 0. The append above happens even
    // with a bound of 0; trimPredictions() at the end takes it back.
    finalizedCursorFrame_ += rows(tentative_);
    tentative_.clear();
    for (const auto& [slot, speaker] : speakers_)
        speaker->finalize();
    trimPredictions();
}

void DiarizerTimeline::clearPredictionsUnlocked() {
    finalized_.clear();
    tentative_.clear();
    finalizedCursorFrame_ = 0;
    // Saved runs hold frame numbers from before the reset, so they must go when the cursor returns
    // to 0. One scratch per slot remains.
    scratches_.assign(scratches_.size(), SegmentScratch{});
}

void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
    clearPredictionsUnlocked();
    if (!keepingSpeakers) {
        speakers_.clear();
        return;
    }
    for (const auto& [slot, speaker] : speakers_)
        speaker->reset();
}

void DiarizerTimeline::verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const {
    const auto slots = static_cast<std::size_t>(config_.numSpeakers);
    if (finalized % slots != 0) {
        throw DiarizerTimelineError(DiarizerTimelineError::Case::misalignedFinalizedPredictions, count(finalized),
                                    config_.numSpeakers);
    }
    if (tentative % slots != 0) {
        throw DiarizerTimelineError(DiarizerTimelineError::Case::misalignedTentativePredictions, count(tentative),
                                    config_.numSpeakers);
    }
}

void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    std::int64_t kept = 0;
    // A bound too large to multiply out keeps everything.
    if (__builtin_mul_overflow(*config_.maxStoredFrames, config_.numSpeakers, &kept)) return;
    // With a bound of 100 frames, 4 slots and 432 stored values, kept is 400 and the 32 values of
    // the 8 oldest frames go. Both counts are multiples of the slot count, so the cut falls
    // between rows.
    const std::int64_t excess = count(finalized_.size()) - kept;
    if (excess >= 1) finalized_.erase(finalized_.begin(), finalized_.begin() + excess);
}

void DiarizerTimeline::emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame, float activitySum,
                            std::int64_t activeFrames, bool isFinalized, Segments& emitted) {
    // The mean is over the active frames, not the length, so pads and merged gaps do not lower it:
    // a sum of 2.4 over 3 frames gives 0.8.
    const float activity = activeFrames >= 1 ? activitySum / static_cast<float>(activeFrames) : 0;
    DiarizerSegment segment(slot, startFrame, endFrame, isFinalized, config_.frameDurationSeconds, activity);
    if (config_.storeSegments) {
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(platform::Uuid::random(), slot);
        speaker->append(segment);
    }
    emitted.push_back(segment);
}

// Runs each slot through a small state machine. The unmerged fields describe the open run, the
// others the segment it may extend; hasSegment marks a closed segment that a later run may still
// join. A pending segment and an open run do not exist together, since starting a run either
// merges or emits the pending one.
void DiarizerTimeline::updateSegments(const std::vector<float>& predictions, bool isFinalized, Segments& emitted) {
    const std::int64_t slots = config_.numSpeakers;
    const std::int64_t frames = rows(predictions);
    // An empty tentative pass goes on, since it still has to report what the finalized frames left
    // pending or open.
    if (isFinalized && frames == 0) return;
    const std::int64_t base = finalizedCursorFrame_;
    const std::int64_t chunkEnd = base + frames;
    const std::int64_t pad = config_.onsetPadFrames + config_.offsetPadFrames;
    // Run edges include the pads, so the minimum does too: pads of 2 and 3 with minFramesOn 4 give
    // 9, which a run of 4 active frames just reaches.
    const std::int64_t minRun = pad + config_.minFramesOn;
    // With chunkEnd 100, minFramesOff 5 and pads of 2 and 3 this is 90. The next run can start at
    // 98 at the earliest and joins only a segment ending at 93 or later, so one ending before 90
    // is out of its reach.
    const std::int64_t finalizeBefore = chunkEnd - config_.minFramesOff - pad;
    const auto evaluate = evaluationFunction(config_.activityType);

    for (std::int64_t slot = 0; slot < slots; ++slot) {
        SegmentScratch state = scratches_[static_cast<std::size_t>(slot)];
        for (std::int64_t i = 0; i < frames; ++i) {
            const std::int64_t frame = base + i;
            const float p = predictions[static_cast<std::size_t>(i * slots + slot)];
            if (state.speaking) {
                // A run goes on down to the offset threshold, though it takes the onset threshold
                // to start one: with onset 0.6 and offset 0.4, a value of 0.65 starts a run, 0.45
                // keeps it and 0.35 ends it.
                if (p >= config_.offsetThreshold) {
                    state.unmergedActiveFrameCount += 1;
                    state.unmergedActivitySum += evaluate(p);
                    continue;
                }
                // The run ends here (a NaN ends it too).
                const std::int64_t runEnd = frame + config_.offsetPadFrames;
                state.speaking = false;
                // With pads of 2 and 3 and minRun 9, a run from frame 50 starts at 48 and must end
                // at 57 or later: silence at frame 54 keeps it, silence at 53 gives 56 and drops
                // it. Only a kept run adds its activity to the segment.
                if (runEnd >= state.unmergedStartFrame + minRun) {
                    state.endFrame = runEnd;
                    state.activitySum += state.unmergedActivitySum;
                    state.activeFrameCount += state.unmergedActiveFrameCount;
                    state.hasSegment = true;
                } else {
                    // Too short: a segment it had merged into stays pending as it was.
                    state.hasSegment = state.endFrame >= state.startFrame + minRun;
                }
            } else if (p > config_.onsetThreshold) { // strictly; NaN never starts a run
                const std::int64_t runStart = frame - config_.onsetPadFrames;
                state.unmergedStartFrame = runStart;
                state.unmergedActivitySum = evaluate(p);
                state.unmergedActiveFrameCount = 1;
                state.speaking = true;
                // A gap of up to minFramesOff between the padded edges is bridged: with 5, a
                // segment ending at 56 takes in a run starting at 61 but not one at 62. On a merge
                // startFrame and the activity sums stay, for the run to add to.
                if (state.hasSegment && state.endFrame + config_.minFramesOff >= runStart) {
                    state.hasSegment = false; // merged: the run extends the pending segment
                } else {
                    if (state.hasSegment) {
                        emit(slot, state.startFrame, state.endFrame, state.activitySum, state.activeFrameCount,
                             isFinalized, emitted);
                        state.activitySum = 0;
                        state.activeFrameCount = 0;
                        state.hasSegment = false;
                    }
                    state.startFrame = runStart;
                }
            }
        }

        if (state.hasSegment && (!isFinalized || state.endFrame < finalizeBefore)) {
            // A finalized pass emits a pending segment only once no later run can reach it.
            emit(slot, state.startFrame, state.endFrame, state.activitySum, state.activeFrameCount, isFinalized,
                 emitted);
            state.activitySum = 0;
            state.activeFrameCount = 0;
            state.hasSegment = false;
        }
        if (isFinalized) {
            // Tentative frames are judged anew with the next chunk, so the state they lead to must
            // not be saved.
            scratches_[static_cast<std::size_t>(slot)] = state;
        } else if (state.speaking) {
            // The open run is cut at the chunk's end as if the next frame were silent.
            const std::int64_t trailEnd = chunkEnd + config_.offsetPadFrames;
            // Too short even when measured from the segment's start, so there is nothing to report
            // yet.
            if (trailEnd < state.startFrame + minRun) continue;
            // The open run counts only if it is long enough by itself. With minRun 9, a segment
            // [40, 56) joined by a run starting at 58 is still reported as [40, 56) when trailEnd
            // is 65, and as [40, 67) once trailEnd reaches 67.
            if (trailEnd >= state.unmergedStartFrame + minRun) {
                emit(slot, state.startFrame, trailEnd, state.activitySum + state.unmergedActivitySum,
                     state.activeFrameCount + state.unmergedActiveFrameCount, false, emitted);
            } else {
                emit(slot, state.startFrame, state.endFrame, state.activitySum, state.activeFrameCount, false, emitted);
            }
        }
    }
}

} // namespace norvox
