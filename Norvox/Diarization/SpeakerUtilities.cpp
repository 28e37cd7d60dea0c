/*
 * Decides which speaker a voice embedding belongs to and keeps the data behind that choice up to
 * date. Embeddings are compared by cosine distance; the distance and the speech duration then go
 * through threshold rules that decide assignment and update separately. Creation and update share
 * validateEmbedding as their gate, and vectors are normalised before they are stored or blended,
 * so that later comparisons depend on direction alone. History operations work on copies and hand
 * back new lists, leaving the caller to store the results.
 */
#include "Norvox/Diarization/SpeakerUtilities.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"
#include "Norvox/Foundation/MLArray/VDSPOperations.hpp"
#include "platform/accelerate/VectorOps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvox {
namespace {

// Stands for "no usable distance". It loses every strict less-than comparison, so an incomparable
// candidate can't be picked as closest.
constexpr float infinity = std::numeric_limits<float>::infinity();

// Below this distance a match counts as near certain, whatever the configuration says.
constexpr float veryHighConfidenceDistance = 0.2f;

// The function-local static is built on first use, in a thread-safe way, so logging doesn't depend
// on the initialisation order of globals.
const AppLogger& speakerUtilitiesLogger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

// Takes the sum of squares, not the magnitude, so no root is needed to test it: 0.9995 passes and
// 1.002 does not. NaN gives false.
bool nearUnit(float sumOfSquares) { return std::fabs(sumOfSquares - 1.0f) <= 0.001f; }

// The normalised element-wise mean of the vectors as long as the first one; none when there is no
// such first vector.
std::optional<std::vector<float>> meanOfFirstLength(const std::vector<const std::vector<float>*>& vectors) {
    // The first vector fixes the dimension, so an empty one gives no mean even if later vectors
    // hold values.
    if (vectors.empty() || vectors.front()->empty()) return std::nullopt;
    const std::size_t dimension = vectors.front()->size();
    std::vector<float> sum(dimension, 0.0f);
    std::size_t count = 0;
    for (const auto* vector : vectors) {
        // Vectors of another length are left out of both the sum and the count, so they don't
        // dilute the mean.
        if (vector->size() != dimension) continue;
        for (std::size_t i = 0; i < dimension; ++i)
            sum[i] += (*vector)[i];
        ++count;
    }
    // The count is at least 1 here, because the first vector matches its own length, so the
    // division is never by zero. For (1, 0) and (0, 1) the sum (1, 1) becomes (0.5, 0.5), and
    // about (0.707, 0.707) once normalised.
    platform::accelerate::scale(sum, 1.0f / static_cast<float>(count), sum);
    return VDSPOperations::l2Normalize(sum);
}

} // namespace

const SpeakerUtilities::AssignmentConfig& SpeakerUtilities::AssignmentConfig::macOS() {
    // The values are positional and follow the field order: assignment distance, update distance,
    // speaker duration, segment duration. Reordering the fields would silently change their
    // meaning.
    static const AssignmentConfig preset{0.65f, 0.45f, 4.0f, 1.0f};
    return preset;
}

// Differs from the macOS preset only in the stricter assignment distance: a two-second segment at
// distance 0.6 is assigned there but refused here.
const SpeakerUtilities::AssignmentConfig& SpeakerUtilities::AssignmentConfig::iOS() {
    static const AssignmentConfig preset{0.55f, 0.45f, 4.0f, 1.0f};
    return preset;
}

const SpeakerUtilities::AssignmentConfig& SpeakerUtilities::AssignmentConfig::current() { return macOS(); }

// The default name reads this->id because the parameter id has already been moved from. That
// relies on the member id being declared before name, since members are initialised in declaration
// order.
SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id, const std::optional<std::string>& name,
                                                               float duration, std::vector<float> embedding,
                                                               Date createdAt, Date updatedAt)
    : id(std::move(id)), name(name ? *name : "Speaker " + this->id), duration(duration),
      embedding(std::move(embedding)), createdAt(createdAt), updatedAt(updatedAt) {}

float SpeakerUtilities::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) {
        speakerUtilitiesLogger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    const float dot = platform::accelerate::dot(a, b);
    const float squaresA = platform::accelerate::dot(a, a);
    const float squaresB = platform::accelerate::dot(b, b);
    // The negated comparisons also catch a NaN sum, which a plain "<= 0" test would let through.
    if (!(squaresA > 0) || !(squaresB > 0)) {
        speakerUtilitiesLogger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    // Unit vectors, the normal case for stored embeddings, skip both square roots.
    const float similarity =
        nearUnit(squaresA) && nearUnit(squaresB) ? dot : dot / (std::sqrt(squaresA) * std::sqrt(squaresB));
    // Rounding, or the near-unit shortcut, can push the similarity slightly outside [-1, 1]. This
    // line and the min below keep the result within 0 to 2; orthogonal vectors give 1.
    if (similarity <= -1) return 2;
    // The argument order matters: std::min returns its first argument unless the second is
    // smaller, and no comparison with NaN is true.
    return 1 - std::min(similarity, 1.0f); // a NaN similarity stays NaN
}

bool SpeakerUtilities::validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        speakerUtilitiesLogger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(platform::accelerate::dot(embedding, embedding));
    // Written as a negation so that a NaN magnitude is refused here too. With the default minimum,
    // (0.03, 0.04) has magnitude 0.05 and fails.
    if (!(magnitude > minMagnitude)) {
        speakerUtilitiesLogger().warning("Low magnitude embedding: " + describeFloat(magnitude));
        return false;
    }
    // An infinite component makes the magnitude infinite, which passes the test above, so the
    // values need a check of their own.
    if (!std::all_of(embedding.begin(), embedding.end(), [](float value) { return std::isfinite(value); })) {
        speakerUtilitiesLogger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

// Tests run from strongest to weakest evidence, and the first that holds decides. Assigning and
// updating are separate answers: a segment can join a speaker without altering that speaker's
// embedding.
SpeakerUtilities::AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                                           const AssignmentConfig& config) {
    const float confidence = 1 - distance;
    // A short segment is still assigned here, and duration only governs the update. With the macOS
    // preset, distance 0.1 and 0.5 seconds give assign without update, at confidence 0.9.
    if (distance < veryHighConfidenceDistance)
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        // The update bound is inclusive, while the assignment bound is strict. With the macOS
        // preset, five seconds at distance 0.5 assigns without updating, and at 0.4 does both.
        const bool update = duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate;
        return {true, update, confidence, "Sufficient confidence and duration"};
    }
    // A NaN distance is not "too far": only a distance at or past the bound is.
    return {false, false, confidence,
            distance >= config.maxDistanceForAssignment ? "Distance too far" : "Duration too short"};
}

SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(const std::vector<float>& embedding,
                                                                      const std::vector<Speaker>& candidates) {
    // Points into candidates, so a Speaker is copied only once, for the final result.
    const Speaker* best = nullptr;
    float bestDistance = infinity;
    for (const auto& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding());
        // The strict comparison against a starting value of infinity means that candidates which
        // are all incomparable, for example of another length, give no speaker, just as an empty
        // list does.
        if (distance < bestDistance) {
            best = &candidate;
            bestDistance = distance;
        }
    }
    if (!best) return {std::nullopt, infinity};
    return {*best, bestDistance};
}

SpeakerUtilities::SpeakerCreationResult
SpeakerUtilities::validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name, float duration,
                                          const std::vector<float>& embedding, const AssignmentConfig& config,
                                          const platform::dispatch::Clock& clock) {
    // The negated form also refuses a NaN duration. This cheap test comes before the embedding is
    // scanned.
    if (!(duration >= config.minSpeakerDuration)) {
        return SpeakerCreationResult::failure("Duration " + describeFloat(duration) + " < minimum " +
                                              describeFloat(config.minSpeakerDuration));
    }
    if (!validateEmbedding(embedding, minimumMagnitude))
        return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
    // The clock is read once, so the creation and update times are identical.
    const auto now = clock.now();
    return SpeakerCreationResult::success(
        SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now));
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                       float duration, const std::vector<float>& embedding,
                                                       const AssignmentConfig& config,
                                                       const platform::dispatch::Clock& clock) {
    const auto result = validateSpeakerCreation(id, name, duration, embedding, config, clock);
    // The result must be checked before params() is called, since reading the parameters of a
    // failure throws.
    if (!result.isSuccess()) {
        speakerUtilitiesLogger().error("Failed to create speaker: " + result.reason());
        return std::nullopt;
    }
    const auto& params = result.params();
    return Speaker(Speaker::Options{.id = params.id,
                                    .name = params.name,
                                    .currentEmbedding = params.embedding,
                                    .duration = params.duration,
                                    .createdAt = params.createdAt,
                                    .updatedAt = params.updatedAt},
                   clock);
}

std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(const std::vector<float>& current,
                                                                    const std::vector<float>& newEmbedding,
                                                                    float alpha) {
    // Lengths are compared first, so the blend loop below can index both vectors with one counter.
    if (current.empty() || current.size() != newEmbedding.size() ||
        !validateEmbedding(newEmbedding, minimumMagnitude)) {
        speakerUtilitiesLogger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    // Both sides are brought to unit length before blending, so alpha weighs directions and a loud
    // vector can't dominate. With alpha 0.9, (1, 0) and (0, 1) blend to (0.9, 0.1), which
    // normalises to about (0.994, 0.110).
    const auto oldUnit = VDSPOperations::l2Normalize(current);
    const auto newUnit = VDSPOperations::l2Normalize(newEmbedding);
    std::vector<float> blend(oldUnit.size());
    for (std::size_t i = 0; i < blend.size(); ++i)
        blend[i] = alpha * oldUnit[i] + (1 - alpha) * newUnit[i];
    return VDSPOperations::l2Normalize(blend);
}

std::optional<std::vector<float>>
SpeakerUtilities::averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    // Pointers let both averaging methods share one helper without copying embeddings. They borrow
    // from the argument and are used only during this call.
    std::vector<const std::vector<float>*> vectors;
    vectors.reserve(embeddings.size());
    for (const auto& embedding : embeddings)
        vectors.push_back(&embedding);
    return meanOfFirstLength(vectors);
}

std::optional<std::vector<float>> SpeakerUtilities::averageRawEmbeddings(const std::vector<RawEmbedding>& history) {
    std::vector<const std::vector<float>*> vectors;
    vectors.reserve(history.size());
    for (const auto& raw : history)
        vectors.push_back(&raw.embedding());
    return meanOfFirstLength(vectors);
}

std::optional<SpeakerUtilities::HistoryAddition>
SpeakerUtilities::addRawEmbedding(const std::vector<RawEmbedding>& list, const platform::Uuid& segmentId,
                                  const std::vector<float>& embedding, Date timestamp, std::int64_t maxCapacity) {
    // Must precede the cast to size_t below, where a negative capacity would turn into a huge one
    // and the limit would never apply.
    if (maxCapacity < 1) {
        speakerUtilitiesLogger().error("Invalid raw embedding capacity " + std::to_string(maxCapacity) +
                                       " for segment " + segmentId.string());
        return std::nullopt;
    }
    if (!validateEmbedding(embedding, minimumMagnitude)) {
        speakerUtilitiesLogger().warning("Invalid embedding for segment " + segmentId.string());
        return std::nullopt;
    }
    HistoryAddition addition{list, false};
    // Room is made before the append, so a list of 50 at capacity 50 ends with 50 entries, not 51.
    if (addition.updated.size() >= static_cast<std::size_t>(maxCapacity))
        addition.updated.erase(addition.updated.begin());
    addition.updated.emplace_back(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
    // Counts the new entry: a list of two becomes three and asks for recalculation.
    addition.shouldRecalculate = addition.updated.size() >= 3;
    return addition;
}

SpeakerUtilities::HistoryRemoval SpeakerUtilities::removeRawEmbedding(const std::vector<RawEmbedding>& list,
                                                                      const platform::Uuid& segmentId) {
    HistoryRemoval removal{list, std::nullopt, false};
    // Searches the copy, not the argument, because the iterator is later passed to erase on that
    // same copy. Only the first entry with this identifier is removed.
    const auto found = std::find_if(removal.updated.begin(), removal.updated.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
    if (found == removal.updated.end()) return removal;
    // Copied out before the erase, which invalidates the iterator.
    removal.removed = *found;
    removal.updated.erase(found);
    removal.shouldRecalculate = !removal.updated.empty();
    return removal;
}

std::optional<SpeakerUtilities::SpeakerUpdateResult>
SpeakerUtilities::updateSpeakerWithSegment(const SegmentUpdate& update, const platform::dispatch::Clock& clock) {
    // The limit comes from the update itself, not from an AssignmentConfig. A segment that is too
    // short or invalid changes nothing: no history entry, no added duration.
    if (!(update.segmentDuration >= update.minSegmentDuration) ||
        !validateEmbedding(update.segmentEmbedding, minimumMagnitude))
        return std::nullopt;
    const auto normalized = VDSPOperations::l2Normalize(update.segmentEmbedding);
    const auto addition =
        addRawEmbedding(update.currentRawEmbeddings, update.segmentId, normalized, clock.now(), historyCapacity);
    if (!addition) return std::nullopt;
    // The blend may be refused, for instance when the current main embedding is empty or of
    // another length. The result then carries no main embedding but still holds the extended
    // history and the summed duration.
    return SpeakerUpdateResult{updateEmbedding(update.currentMainEmbedding, normalized, update.alpha),
                               addition->updated, update.currentDuration + update.segmentDuration,
                               addition->shouldRecalculate};
}

SpeakerUtilities::MergedHistory SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw,
                                                                float speaker1Duration,
                                                                const std::vector<RawEmbedding>& speaker2Raw,
                                                                float speaker2Duration, std::int64_t maxCapacity) {
    std::vector<RawEmbedding> merged = speaker1Raw;
    merged.insert(merged.end(), speaker2Raw.begin(), speaker2Raw.end());
    // Sorting happens only when something must be dropped; otherwise speaker 1's entries simply
    // precede speaker 2's. Two histories of 30 with capacity 50 lose the ten oldest entries.
    if (static_cast<std::int64_t>(merged.size()) > maxCapacity) {
        std::stable_sort(merged.begin(), merged.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp() > b.timestamp(); });
        // Clamping at zero keeps a negative capacity from forming an iterator before begin(); the
        // list is emptied instead.
        merged.erase(merged.begin() + std::max<std::int64_t>(maxCapacity, 0), merged.end());
    }
    // Computed before the return statement, which moves merged away. The durations are summed in
    // full, even when entries were dropped.
    auto mean = averageRawEmbeddings(merged);
    return MergedHistory{std::move(merged), speaker1Duration + speaker2Duration, std::move(mean)};
}

} // namespace norvox
