#pragma once

#include "Norvox/Diarization/RawEmbedding.hpp"
#include "Norvox/Diarization/Speaker.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/dispatch/Clock.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

// The stateless arithmetic of speaker identity: cosine distance, embedding checks, running and
// batch averages, the rule that lets a segment join or update a speaker, and the bounded history
// of raw embeddings. Every operation is a pure function of its arguments apart from logging
// (category "SpeakerUtilities") and reading the given clock; any thread may call them.
struct SpeakerUtilities {
    using Date = std::chrono::system_clock::time_point;

    // The least magnitude of a usable embedding and the history capacity the package uses.
    static constexpr float minimumMagnitude = 0.1f;
    static constexpr std::int64_t historyCapacity = 50;

    // When a segment may join or update a speaker.
    struct AssignmentConfig {
        float maxDistanceForAssignment; // a segment closer than this may be assigned
        float maxDistanceForUpdate;     // an assigned segment at most this far may update
        float minSpeakerDuration;       // least speech to create or update a speaker (seconds)
        float minSegmentDuration;       // least speech for an ordinary assignment (seconds)

        static const AssignmentConfig& macOS();
        static const AssignmentConfig& iOS();
        // The preset of the platform the package runs on: the macOS values.
        static const AssignmentConfig& current();

        friend bool operator==(const AssignmentConfig&, const AssignmentConfig&) = default;
    };

    struct AssignmentDecision {
        bool shouldAssign;
        bool shouldUpdate;
        float confidence; // 1 - distance
        std::string reason;
    };

    // What a new speaker is made of.
    struct SpeakerCreationParams {
        // A missing name becomes "Speaker " and the identifier; the embedding is kept as given.
        SpeakerCreationParams(std::string id, const std::optional<std::string>& name, float duration,
                              std::vector<float> embedding, Date createdAt, Date updatedAt);

        std::string id;
        std::string name;
        float duration; // seconds
        std::vector<float> embedding;
        Date createdAt;
        Date updatedAt;
    };

    // Either the parameters of a new speaker or the reason why there is none.
    class SpeakerCreationResult {
    public:
        static SpeakerCreationResult success(SpeakerCreationParams params) {
            return SpeakerCreationResult(std::move(params), {});
        }
        static SpeakerCreationResult failure(std::string reason) {
            return SpeakerCreationResult({}, std::move(reason));
        }

        bool isSuccess() const { return params_.has_value(); }
        // The parameters of a success.
        const SpeakerCreationParams& params() const { return params_.value(); }
        // The reason of a failure; empty for a success.
        const std::string& reason() const { return reason_; }

    private:
        SpeakerCreationResult(std::optional<SpeakerCreationParams> params, std::string reason)
            : params_(std::move(params)), reason_(std::move(reason)) {}

        std::optional<SpeakerCreationParams> params_;
        std::string reason_;
    };

    struct SpeakerUpdateResult {
        std::optional<std::vector<float>> updatedMainEmbedding; // none when the blend was refused
        std::vector<RawEmbedding> updatedRawEmbeddings;
        float updatedDuration; // seconds
        bool shouldRecalculate;
    };

    struct ClosestSpeaker {
        std::optional<Speaker> speaker; // none without candidates
        float distance;                 // +infinity without candidates
    };

    struct HistoryAddition {
        std::vector<RawEmbedding> updated;
        bool shouldRecalculate; // the history holds three or more entries
    };

    struct HistoryRemoval {
        std::vector<RawEmbedding> updated;
        std::optional<RawEmbedding> removed;
        bool shouldRecalculate; // the shortened history is not empty
    };

    // The arguments of updateSpeakerWithSegment.
    struct SegmentUpdate {
        std::vector<float> currentMainEmbedding{};
        std::vector<RawEmbedding> currentRawEmbeddings{};
        float currentDuration = 0; // seconds
        float segmentDuration = 0; // seconds
        std::vector<float> segmentEmbedding{};
        platform::Uuid segmentId = platform::Uuid::random();
        float alpha = 0.9f;              // weight of the old main embedding
        float minSegmentDuration = 1.0f; // least segment that updates (seconds)
    };

    struct MergedHistory {
        std::vector<RawEmbedding> mergedRaw;
        float mergedDuration; // seconds
        std::optional<std::vector<float>> newMainEmbedding;
    };

    // 1 minus the cosine similarity, in [0, 2]; +infinity (with a log line) for empty, mismatched
    // or zero-magnitude vectors; NaN when the similarity is NaN.
    static float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
    // Non-empty, magnitude strictly above minMagnitude, and every value finite.
    static bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude = minimumMagnitude);
    static AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                                  const AssignmentConfig& config = AssignmentConfig::current());
    // The candidate at the smallest distance; ties keep the earlier one, NaN never wins.
    static ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                             const std::vector<Speaker>& candidates);
    static SpeakerCreationResult
    validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name, float duration,
                            const std::vector<float>& embedding,
                            const AssignmentConfig& config = AssignmentConfig::current(),
                            const platform::dispatch::Clock& clock = platform::dispatch::Clock::system());
    static std::optional<Speaker>
    createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                  const std::vector<float>& embedding, const AssignmentConfig& config = AssignmentConfig::current(),
                  const platform::dispatch::Clock& clock = platform::dispatch::Clock::system());
    // alpha * current + (1 - alpha) * new over the normalised vectors, normalised again.
    static std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                             const std::vector<float>& newEmbedding, float alpha);
    // The normalised mean of the vectors as long as the first one.
    static std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);
    // The same over a history's entries.
    static std::optional<std::vector<float>> averageRawEmbeddings(const std::vector<RawEmbedding>& history);
    // Appends an entry, dropping the oldest one when the list already holds maxCapacity entries;
    // none for an invalid embedding or a capacity below 1.
    static std::optional<HistoryAddition> addRawEmbedding(const std::vector<RawEmbedding>& list,
                                                          const platform::Uuid& segmentId,
                                                          const std::vector<float>& embedding, Date timestamp,
                                                          std::int64_t maxCapacity = historyCapacity);
    static HistoryRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, const platform::Uuid& segmentId);
    static std::optional<SpeakerUpdateResult>
    updateSpeakerWithSegment(const SegmentUpdate& update,
                             const platform::dispatch::Clock& clock = platform::dispatch::Clock::system());
    // Both histories, the newest maxCapacity entries when they are more (none for a negative
    // capacity), with their normalised mean.
    static MergedHistory mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                       const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                       std::int64_t maxCapacity = historyCapacity);
};

} // namespace norvox
