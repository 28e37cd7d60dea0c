/*
 * Holds one speaker's name, slot and two segment lists behind one mutex, and offers reads, edits
 * and snapshots of them. Lists and segments are returned as copies, so a caller's result does not
 * change with later updates. Appends and pops work at the back, and finalize() moves the tentative
 * list behind the finalized one. The mutex is not recursive: a method that holds it uses the
 * fields and the private helpers directly and must not call another locking method.
 */
#include "Norvox/Diarization/DiarizerSpeaker.hpp"

namespace norvox {
namespace {

using Segments = std::vector<DiarizerSegment>;

// The caller holds the speaker's lock. Segments are summed one by one, so a stretch covered by two
// of them counts twice.
float durationOf(const Segments& segments) {
    float sum = 0;
    for (const auto& segment : segments)
        sum += segment.duration();
    return sum;
}

std::int64_t framesOf(const Segments& segments) {
    std::int64_t sum = 0;
    for (const auto& segment : segments)
        sum += segment.length();
    return sum;
}

std::optional<DiarizerSegment> popBack(Segments& segments) {
    if (segments.empty()) return std::nullopt;
    DiarizerSegment last = segments.back();
    segments.pop_back();
    return last;
}

} // namespace

DiarizerSpeaker::DiarizerSpeaker(platform::Uuid id, std::int64_t index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

// Runs without the lock, as no other thread can reach an object still being constructed.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(platform::Uuid::random()), name_(snapshot.name), index_(snapshot.index),
      finalized_(snapshot.finalizedSegments), tentative_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    const std::lock_guard hold(lock_);
    return name_;
}

std::int64_t DiarizerSpeaker::index() const {
    const std::lock_guard hold(lock_);
    return index_;
}

std::string DiarizerSpeaker::description() const {
    const std::lock_guard hold(lock_);
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

Segments DiarizerSpeaker::finalizedSegments() const {
    const std::lock_guard hold(lock_);
    return finalized_;
}

Segments DiarizerSpeaker::tentativeSegments() const {
    const std::lock_guard hold(lock_);
    return tentative_;
}

void DiarizerSpeaker::setFinalizedSegments(Segments segments) {
    const std::lock_guard hold(lock_);
    finalized_ = std::move(segments);
}

void DiarizerSpeaker::setTentativeSegments(Segments segments) {
    const std::lock_guard hold(lock_);
    tentative_ = std::move(segments);
}

// The callback gets the real list and runs with the lock held: it must not call a locking method
// of this speaker or keep the reference after it returns. Changes it made before throwing stay.
void DiarizerSpeaker::modifyFinalizedSegments(const std::function<void(Segments&)>& change) {
    const std::lock_guard hold(lock_);
    change(finalized_);
}

void DiarizerSpeaker::modifyTentativeSegments(const std::function<void(Segments&)>& change) {
    const std::lock_guard hold(lock_);
    change(tentative_);
}

bool DiarizerSpeaker::hasSegments() const {
    const std::lock_guard hold(lock_);
    return !finalized_.empty() || !tentative_.empty();
}

std::size_t DiarizerSpeaker::segmentCount() const {
    const std::lock_guard hold(lock_);
    return finalized_.size() + tentative_.size();
}

std::size_t DiarizerSpeaker::finalizedSegmentCount() const {
    const std::lock_guard hold(lock_);
    return finalized_.size();
}

std::size_t DiarizerSpeaker::tentativeSegmentCount() const {
    const std::lock_guard hold(lock_);
    return tentative_.size();
}

std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    const std::lock_guard hold(lock_);
    if (!tentative_.empty()) return tentative_.back();
    if (!finalized_.empty()) return finalized_.back();
    return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
    const std::lock_guard hold(lock_);
    // Both sums are taken under one lock; adding the results of two public calls could miss
    // segments, or count them twice, when finalize() runs in between.
    return durationOf(finalized_) + durationOf(tentative_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    const std::lock_guard hold(lock_);
    return durationOf(finalized_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    const std::lock_guard hold(lock_);
    return durationOf(tentative_);
}

std::int64_t DiarizerSpeaker::numSpeechFrames() const {
    const std::lock_guard hold(lock_);
    return framesOf(finalized_) + framesOf(tentative_);
}

std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    const std::lock_guard hold(lock_);
    return framesOf(finalized_);
}

std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    const std::lock_guard hold(lock_);
    return framesOf(tentative_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
    const std::lock_guard hold(lock_);
    name_ = std::move(name);
}

void DiarizerSpeaker::reassign(std::int64_t slot) {
    const std::lock_guard hold(lock_);
    index_ = slot;
}

void DiarizerSpeaker::finalize() {
    const std::lock_guard hold(lock_);
    // The segments are copied to the back in their order, so the clear must follow or they would
    // be in both lists.
    finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
    tentative_.clear();
}

void DiarizerSpeaker::reset() {
    const std::lock_guard hold(lock_);
    finalized_.clear();
    tentative_.clear();
}

void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    const std::lock_guard hold(lock_);
    index_ = snapshot.index;
    finalized_ = snapshot.finalizedSegments;
    tentative_ = snapshot.tentativeSegments;
    if (!keepingName) name_ = snapshot.name;
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    const std::lock_guard hold(lock_);
    return Snapshot{name_, index_, finalized_, tentative_};
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    const std::lock_guard hold(lock_);
    // clear() keeps the buffer for the next segments; the swap hands it to an empty temporary,
    // which frees it at the end of the statement.
    if (keepingCapacity) {
        tentative_.clear();
    } else {
        Segments().swap(tentative_);
    }
}

void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
    const std::lock_guard hold(lock_);
    tentative_.push_back(segment);
}

void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
    const std::lock_guard hold(lock_);
    finalized_.push_back(segment);
}

void DiarizerSpeaker::append(const DiarizerSegment& segment) {
    const std::lock_guard hold(lock_);
    (segment.isFinalized ? finalized_ : tentative_).push_back(segment);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    const std::lock_guard hold(lock_);
    return popBack(tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    const std::lock_guard hold(lock_);
    return popBack(finalized_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    const std::lock_guard hold(lock_);
    return popBack(fromFinalized ? finalized_ : tentative_);
}

// The caller must hold the lock for as long as it uses the returned reference. With no tentative
// segments this is the finalized list, which may be empty too, so callers still have to check.
Segments& DiarizerSpeaker::candidateList() { return tentative_.empty() ? finalized_ : tentative_; }

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    const std::lock_guard hold(lock_);
    return popBack(candidateList());
}

std::optional<DiarizerSegment>
DiarizerSpeaker::popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate) {
    const std::lock_guard hold(lock_);
    auto& list = candidateList();
    // The emptiness test comes first because back() on an empty vector is undefined. The predicate
    // sees the segment still in its list and runs under the lock, so it must not call a locking
    // method of this speaker.
    if (list.empty() || !predicate(list.back())) return std::nullopt;
    return popBack(list);
}

} // namespace norvox
