/*
 * Keeps speaker records in a map and decides for each new voice embedding whether it belongs to a
 * stored speaker or starts a new one. assignSpeaker drives that path: it normalises the embedding,
 * asks findClosestSpeaker for the nearest record, then either hands over to updateExistingSpeaker
 * or takes an identifier from takeFreeIdentifier and stores a new record. The map and the
 * identifier counter are the shared state. The counter is only a starting point for the search, as
 * takeFreeIdentifier checks it against the map before issuing a number. Searches and statistics
 * walk the map without changing it.
 */
#include "Norvox/Diarization/SpeakerManager.hpp"

#include "Norvox/Diarization/DecimalIdentifier.hpp"
#include "Norvox/Diarization/SpeakerUtilities.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"
#include "Norvox/Foundation/MLArray/VDSPOperations.hpp"
#include "platform/accelerate/VectorOps.hpp"
#include "platform/core/DecimalText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvox {
using platform::decimalText;

namespace {

// The distance of a match that names no speaker.
constexpr float noMatchDistance = std::numeric_limits<float>::infinity();
// The last number the counter can reach. successor stays on it instead of overflowing, and while a
// record holds it, takeFreeIdentifier finds it taken and gives up.
constexpr std::int64_t largestId = std::numeric_limits<std::int64_t>::max();

// Weight of the old main embedding when a recognised segment refines it.
constexpr float refinementAlpha = 0.9f;

// n + 1 without overflow.
std::int64_t successor(std::int64_t n) { return n == largestId ? largestId : n + 1; }

} // namespace

SpeakerManager::SpeakerManager() : SpeakerManager(Options{}) {}

// The clock is kept by address rather than as a reference member, which would take away the
// class's copy assignment. Each Speaker created here is handed the same clock.
SpeakerManager::SpeakerManager(Options options, const platform::dispatch::Clock& clock)
    : speakerThreshold(options.speakerThreshold), embeddingThreshold(options.embeddingThreshold),
      minSpeechDuration(options.minSpeechDuration), minEmbeddingUpdateDuration(options.minEmbeddingUpdateDuration),
      logger_("SpeakerManager"), clock_(&clock) {}

// Three outcomes follow from the distance and the length of speech. With the default options,
// distance 0.30 refines the closest speaker, 0.70 only adds speaking time to it, and 0.90 enrols a
// new speaker if the segment lasts at least 1 second. Shorter speech at 0.90 gives none and leaves
// the database as it was.
std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> threshold,
                                                     const std::optional<std::string>& /*newName*/) {
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    // The same normalised vector is used for the comparison, the refinement and the new record, so
    // the caller's scaling does not reach the database.
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    const auto closest = findClosestSpeaker(normalized);
    // The comparison is strict, so a distance equal to the threshold counts as a new voice;
    // findSpeaker accepts that same distance. On an empty database there is no id and the
    // enrolment path follows.
    if (closest.id && closest.distance < threshold.value_or(speakerThreshold)) {
        updateExistingSpeaker(*closest.id, normalized, speechDuration, closest.distance);
        return getSpeaker(*closest.id);
    }
    // Written as a negated >= so that a NaN duration is refused too. The check comes after
    // recognition on purpose: a short segment may still extend a known speaker, it just cannot
    // create one.
    if (!(speechDuration >= minSpeechDuration)) {
        logger_.debug("Audio segment too short (" + describeFloat(speechDuration) + "s) to create new speaker");
        return std::nullopt;
    }
    // Taken only once enrolment is certain to need it, so segments that are too short do not use
    // up numbers.
    const auto id = takeFreeIdentifier();
    if (!id) {
        logger_.error("No free speaker identifier left");
        return std::nullopt;
    }
    const auto now = clock_->now();
    Speaker speaker(Speaker::Options{.id = *id,
                                     .name = "Speaker " + *id,
                                     .currentEmbedding = normalized,
                                     .duration = speechDuration,
                                     .createdAt = now,
                                     .updatedAt = now},
                    *clock_);
    speaker.addRawEmbedding(RawEmbedding(platform::Uuid::random(), normalized, now));
    speakerDatabase_.insert_or_assign(*id, speaker);
    logger_.info("Created new speaker " + *id + " (distance to closest: " + describeFloat(closest.distance) + ")");
    return speaker;
}

// Walks the counter forward over numbers that are already keys, then issues the first free one and
// steps past it. With "1", "2" and "4" stored and the counter at 1, it issues "3" and leaves the
// counter at 4; the next call skips "4" and issues "5". Numbers below the counter are not
// revisited, so a removed speaker's number stays unused until the counter is set back.
std::optional<std::string> SpeakerManager::takeFreeIdentifier() {
    while (speakerDatabase_.contains(std::to_string(nextSpeakerId_))) {
        // Without this exit the increment below would overflow, which is undefined for a signed
        // integer.
        if (nextSpeakerId_ == largestId) return std::nullopt;
        ++nextSpeakerId_;
    }
    auto id = std::to_string(nextSpeakerId_);
    nextSpeakerId_ = successor(nextSpeakerId_);
    return id;
}

// Only ever moves the counter up: with the counter at 5, a taken 3 changes nothing and a taken 9
// moves it to 10.
void SpeakerManager::raiseNextSpeakerId(std::int64_t taken) {
    nextSpeakerId_ = std::max(nextSpeakerId_, successor(taken));
}

// A linear scan over the whole map. The caller applies the threshold, so the result may be far
// away; an empty id means that no record had a distance below infinity.
SpeakerManager::Match SpeakerManager::findClosestSpeaker(const std::vector<float>& embedding) const {
    Match best{std::nullopt, noMatchDistance};
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding());
        // Strictly less, so the first identifier in map order wins a tie. A NaN or infinite
        // distance fails the test and can never name a speaker.
        if (distance < best.distance) best = {id, distance};
    }
    return best;
}

// Splits recognised segments by how sure the match is. Below embeddingThreshold the segment may
// reshape the main embedding; from there up to the recognition threshold it counts only as
// speaking time, so that doubtful matches do not pull the voice print away.
void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                                           float duration, float distance) {
    const auto found = speakerDatabase_.find(speakerId);
    if (found == speakerDatabase_.end()) {
        logger_.error("Speaker " + speakerId + " not found in database");
        return;
    }
    auto& speaker = found->second;
    if (distance < embeddingThreshold) {
        // The dot product of the vector with itself is its energy. A nearly silent vector has no
        // usable direction, so it is dropped, and the return below then leaves the duration and
        // the update time unchanged as well.
        if (platform::accelerate::dot(embedding, embedding) > Speaker::minimumEnergy)
            speaker.updateMainEmbedding(duration, embedding, platform::Uuid::random(), refinementAlpha);
        return;
    }
    speaker.setDuration(speaker.duration() + duration);
    speaker.setUpdatedAt(clock_->now());
}

// Takes the speakers in one by one, so a duplicate identifier within the list meets the record its
// earlier twin has just stored and is handled by the same mode. Each speaker that is turned away
// leaves the loop through continue, before the identifier count, and does not affect the next
// number.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    using Mode = SpeakerInitializationMode;
    // Must run before the loop. With preserveIfPermanent set, permanent records survive it, and a
    // newcomer with the same identifier is then refused in the overwrite branch.
    if (mode == Mode::reset) reset(preserveIfPermanent);
    std::int64_t largestTaken = 0;
    for (const auto& speaker : speakers) {
        const auto& id = speaker.id();
        if (speaker.currentEmbedding().size() != embeddingSize) {
            logger_.warning("Skipping speaker " + id +
                            " - invalid embedding size: " + std::to_string(speaker.currentEmbedding().size()));
            continue;
        }
        const auto stored = speakerDatabase_.find(id);
        if (stored == speakerDatabase_.end()) {
            speakerDatabase_.emplace(id, speaker);
        } else if (mode == Mode::skip) {
            logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
            continue;
        } else if (mode == Mode::merge) {
            if (stored->second.isPermanent() && preserveIfPermanent) {
                logger_.warning("Failed to merge Speaker " + id + " into Speaker " + stored->second.id() +
                                " because the existing speaker is permanent. Skipping");
                continue;
            }
            logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
            stored->second.mergeWith(speaker, speaker.name());
        } else { // overwrite, and reset for the permanent speakers it kept
            if (stored->second.isPermanent() && preserveIfPermanent) {
                logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                continue;
            }
            logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
            stored->second = speaker;
        }
        // Identifiers that are not decimal numbers yield none here and do not take part in
        // numbering.
        if (const auto number = parseDecimalIdentifier(id)) largestTaken = std::max(largestTaken, *number);
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(speaker.rawEmbeddings().size()) +
                     " raw embeddings");
    }
    // Set outright, not raised: taking in "3", "7" and "anna" gives 8, and taking in no numeric
    // identifier gives 1. The counter may therefore fall below numbers that older records still
    // hold, and takeFreeIdentifier steps over those.
    nextSpeakerId_ = successor(largestTaken);
    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// The counter goes back to 1 first because raiseNextSpeakerId cannot lower it. The records that
// stay then push it up again: if only a permanent "4" is kept, the next number is 5.
void SpeakerManager::reset(bool keepIfPermanent) {
    nextSpeakerId_ = 1;
    if (keepIfPermanent) {
        std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent(); });
        for (const auto& [id, speaker] : speakerDatabase_) {
            if (const auto number = parseDecimalIdentifier(id)) raiseNextSpeakerId(*number);
        }
    } else {
        speakerDatabase_.clear();
    }
    logger_.info("Speaker database reset");
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    setPermanence(id, true, "Marking speaker " + id + " as permanent.",
                  "Failed to mark speaker " + id + " as permanent (speaker not found).");
}

void SpeakerManager::revokePermanence(const std::string& id) {
    setPermanence(id, false, "Revoking permanence from speaker " + id + ".",
                  "Failed to revoke permanence from speaker " + id + " (speaker not found).");
}

// Shared by the marking and revoking calls, which differ only in the flag and the two messages. An
// unknown identifier is a warning and changes nothing.
void SpeakerManager::setPermanence(const std::string& id, bool permanent, const std::string& done,
                                   const std::string& notFound) {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning(notFound);
        return;
    }
    logger_.info(done);
    found->second.setPermanent(permanent);
}

void SpeakerManager::resetPermanentFlags() {
    for (auto& [id, speaker] : speakerDatabase_)
        speaker.setPermanent(false);
}

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    // Without this check a speaker would be merged with itself and then erased.
    if (source == destination) return;
    const auto from = speakerDatabase_.find(source);
    const auto into = speakerDatabase_.find(destination);
    if (from == speakerDatabase_.end() || into == speakerDatabase_.end()) return;
    // Only the source is tested, since it is the one that disappears; a permanent destination may
    // absorb others.
    if (stopIfPermanent && from->second.isPermanent()) return;
    into->second.mergeWith(from->second, mergedName);
    // Erased last, because the merge reads the source record in place.
    speakerDatabase_.erase(from);
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const auto found = speakerDatabase_.find(id);
    if (found != speakerDatabase_.end() && keepIfPermanent && found->second.isPermanent()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    speakerDatabase_.erase(found);
    logger_.info("Removing speaker: " + id);
}

// The common walk behind the bulk removals. The test sees each record once, in map order, and must
// not alter the database, since the loop holds an iterator into it.
template <typename Test> void SpeakerManager::removeWhere(const Test& shouldRemove, const std::string& reason) {
    for (auto entry = speakerDatabase_.begin(); entry != speakerDatabase_.end();) {
        if (!shouldRemove(entry->second)) {
            ++entry;
            continue;
        }
        // Logged before the erase, which destroys the key that the message needs. erase returns
        // the following entry, so the loop goes on without touching the removed one.
        logger_.info("Removing speaker " + entry->first + " " + reason);
        entry = speakerDatabase_.erase(entry);
    }
}

void SpeakerManager::removeSpeakersInactiveSince(Date date, bool keepIfPermanent) {
    removeWhere(
        [&](const Speaker& speaker) {
            return speaker.updatedAt() < date && !(keepIfPermanent && speaker.isPermanent());
        },
        "due to inactivity");
}

void SpeakerManager::removeSpeakersInactiveFor(double seconds, bool keepIfPermanent) {
    // The period becomes a count of clock ticks: refuse what no 64-bit count holds.
    if (!(std::fabs(seconds) <= 9.0e9)) {
        logger_.error("Invalid inactivity period: " + describeDouble(seconds) + "s");
        return;
    }
    // The cast drops any fraction of a clock tick. With 60 seconds the cutoff is one minute ago,
    // and a speaker updated exactly then stays.
    const auto cutoff =
        clock_->now() - std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
    removeSpeakersInactiveSince(cutoff, keepIfPermanent);
}

// The caller's predicate runs first, so it is also called for permanent speakers, whose removal is
// then blocked by the flag.
void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent) {
    removeWhere(
        [&](const Speaker& speaker) { return predicate(speaker) && !(keepIfPermanent && speaker.isPermanent()); },
        "based on predicate");
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate) {
    removeSpeakers(predicate, true);
}

// Passes every field on, so the name and both times are always present below: an update replaces
// the stored name and takes the given update time instead of the current one.
void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(SpeakerFields{.id = speaker.id(),
                                .name = speaker.name(),
                                .currentEmbedding = speaker.currentEmbedding(),
                                .duration = speaker.duration(),
                                .rawEmbeddings = speaker.rawEmbeddings(),
                                .updateCount = speaker.updateCount(),
                                .createdAt = speaker.createdAt(),
                                .updatedAt = speaker.updatedAt(),
                                .isPermanent = speaker.isPermanent()});
}

// An unknown identifier builds a complete record, while a known one is changed in place so that
// its creation time stays. The clock is read once, so both times match when an insert gives
// neither.
void SpeakerManager::upsertSpeaker(const SpeakerFields& fields) {
    const auto now = clock_->now();
    const auto stored = speakerDatabase_.find(fields.id);
    if (stored == speakerDatabase_.end()) {
        Speaker speaker(Speaker::Options{.id = fields.id,
                                         .name = fields.name.value_or(fields.id),
                                         .currentEmbedding = fields.currentEmbedding,
                                         .duration = fields.duration,
                                         .createdAt = fields.createdAt.value_or(now),
                                         .updatedAt = fields.updatedAt.value_or(now),
                                         .isPermanent = fields.isPermanent},
                        *clock_);
        speaker.setRawEmbeddings(fields.rawEmbeddings);
        speaker.setUpdateCount(fields.updateCount);
        speakerDatabase_.emplace(fields.id, std::move(speaker));
        // Keeps the counter ahead of inserted numbers: inserting "12" while the counter is at 3
        // moves it to 13.
        if (const auto number = parseDecimalIdentifier(fields.id)) raiseNextSpeakerId(*number);
        logger_.info("Inserted new speaker: " + fields.id);
        return;
    }
    auto& speaker = stored->second;
    speaker.setCurrentEmbedding(fields.currentEmbedding);
    speaker.setDuration(fields.duration);
    speaker.setRawEmbeddings(fields.rawEmbeddings);
    speaker.setUpdateCount(fields.updateCount);
    speaker.setUpdatedAt(fields.updatedAt.value_or(now));
    if (fields.name) speaker.setName(*fields.name);
    // One-way on purpose: the field defaults to false, so an update that leaves it out must not
    // revoke permanence. Use revokePermanence to clear it.
    if (fields.isPermanent) speaker.setPermanent(true);
    logger_.info("Updated existing speaker: " + fields.id);
}

// Both speakers and the segment are looked up before anything is written, so a false result leaves
// both histories as they were. Only the raw embedding moves; durations are not adjusted here.
bool SpeakerManager::reassignSegment(const platform::Uuid& segmentId, const std::string& from, const std::string& to) {
    const auto source = speakerDatabase_.find(from);
    const auto destination = speakerDatabase_.find(to);
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    // A working copy of the history, which is edited and then written back through
    // setRawEmbeddings.
    auto sourceHistory = source->second.rawEmbeddings();
    const auto found = std::find_if(sourceHistory.begin(), sourceHistory.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
    if (found == sourceHistory.end()) {
        logger_.warning("Segment " + segmentId.string() + " not found in speaker " + from);
        return false;
    }
    // Copied out before the erase, which would invalidate the iterator.
    const RawEmbedding moved = *found;
    sourceHistory.erase(found);
    source->second.setRawEmbeddings(std::move(sourceHistory));
    // Read only after the source has been written back. When from and to are the same speaker,
    // this sees the shortened history, and the segment ends up once, at the end.
    auto destinationHistory = destination->second.rawEmbeddings();
    destinationHistory.push_back(moved);
    destination->second.setRawEmbeddings(std::move(destinationHistory));
    logger_.info("Reassigned segment " + segmentId.string() + " from " + from + " to " + to);
    return true;
}

SpeakerManager::Match SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                  std::optional<float> threshold) const {
    // The embedding is not normalised here, and its length is not restricted to embeddingSize as
    // in assignSpeaker.
    auto closest = findClosestSpeaker(embedding);
    if (closest.id && closest.distance <= threshold.value_or(speakerThreshold)) return closest;
    return {std::nullopt, noMatchDistance};
}

std::vector<SpeakerManager::SpeakerDistance>
SpeakerManager::findMatchingSpeakers(const std::vector<float>& embedding, std::optional<float> threshold) const {
    const float bound = threshold.value_or(speakerThreshold);
    std::vector<SpeakerDistance> matches;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding());
        if (distance <= bound) matches.push_back({id, distance});
    }
    // A stable sort keeps the map's order for equal distances, which makes the result repeatable.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const SpeakerDistance& a, const SpeakerDistance& b) { return a.distance < b.distance; });
    return matches;
}

// The predicate sees the stored records in place, in map order. speakerIds and permanentSpeakerIds
// are built on this walk.
std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& predicate) const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) {
        if (predicate(speaker)) ids.push_back(id);
    }
    return ids;
}

// Starting the inner loop just after the outer one visits each unordered pair once, so n speakers
// need n(n-1)/2 comparisons. Pairs are judged separately and may share speakers: if "1", "2" and
// "3" are all close and none is permanent, the result is 2 into 1, 3 into 1 and 3 into 2. Carried
// out in that order, the last finds its speakers gone and mergeSpeaker ignores it.
std::vector<SpeakerManager::MergePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                                          bool excludeIfBothPermanent) const {
    const float bound = threshold.value_or(speakerThreshold);
    std::vector<MergePair> pairs;
    for (auto first = speakerDatabase_.begin(); first != speakerDatabase_.end(); ++first) {
        for (auto second = std::next(first); second != speakerDatabase_.end(); ++second) {
            const auto& [idA, a] = *first;
            const auto& [idB, b] = *second;
            if (excludeIfBothPermanent && a.isPermanent() && b.isPermanent()) {
                std::string message = "findMergeablePairs: Skipping ";
                logger_.info(message.append(idA).append(" and ").append(idB).append(" as both are permanent"));
                continue;
            }
            // Strict, unlike findMatchingSpeakers, so a distance equal to the bound gives no pair.
            // The negated form also drops a NaN distance.
            if (!(SpeakerUtilities::cosineDistance(a.currentEmbedding(), b.currentEmbedding()) < bound)) continue;
            // The second speaker is the destination only if it is permanent; otherwise it merges
            // into the first. If both are permanent and not excluded, the first merges into the
            // second.
            pairs.push_back(b.isPermanent() ? MergePair{idA, idB} : MergePair{idB, idA});
        }
    }
    return pairs;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    return findSpeakers([](const Speaker&) { return true; });
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    return findSpeakers([](const Speaker& speaker) { return speaker.isPermanent(); });
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> speakers;
    speakers.reserve(speakerDatabase_.size());
    for (const auto& [id, speaker] : speakerDatabase_)
        speakers.push_back(speaker);
    return speakers;
}

// Gives a copy, so the result stays valid when the record is later changed or removed, and editing
// it does not touch the database.
std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) return std::nullopt;
    return found->second;
}

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
    // Returns before the division below, which would otherwise divide by zero.
    if (speakerDatabase_.empty()) return {0, 0, 0, 0};
    GlobalStats stats{static_cast<std::int64_t>(speakerDatabase_.size()), 0, 0, 0};
    float updates = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        stats.totalDuration += speaker.duration();
        updates += static_cast<float>(speaker.updateCount());
        if (!speaker.rawEmbeddings().empty()) ++stats.speakersWithHistory;
    }
    // Two speakers with 5 and 9 updates give 14 / 2 / 10 = 0.7. With 30 updates between them the
    // ratio is 1.5: the result is capped at 1, while the log line shows the uncapped value.
    const float ratio = updates / static_cast<float>(stats.totalSpeakers) / 10;
    stats.averageConfidence = std::min(ratio, 1.0f);
    logger_.info("Global stats - Speakers: " + std::to_string(stats.totalSpeakers) +
                 ", Duration: " + decimalText(stats.totalDuration, 1) + "s, Avg confidence: " + decimalText(ratio, 2) +
                 ", With history: " + std::to_string(stats.speakersWithHistory));
    return stats;
}

} // namespace norvox
