#pragma once

#include "Norvox/Diarization/RawEmbedding.hpp"
#include "Norvox/Diarization/Speaker.hpp"
#include "Norvox/Diarization/SpeakerInitializationMode.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/dispatch/Clock.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

// The in-memory database of known speakers of the chunked diarizer. Each segment's embedding is
// either recognised as a known speaker by cosine distance (and refines that speaker's voice print)
// or enrols a new speaker under the next free decimal identifier ("1", "2", ...; display name
// "Speaker " and the identifier). Around that: enrolment of known speakers, permanence marks that
// shield speakers from removal and merging, merges, removals, upserts, moving a segment between
// speakers and summary statistics. No operation throws: bad input is logged (category
// "SpeakerManager") and answered with none, false or no change.
//
// A value type: copying it copies the database. The records live in a std::map, so "the map's
// order" is ascending identifier order and every tie (closest speaker, merge candidates) is
// decided the same way on every run. "Now" comes from the clock given at construction, which
// must outlive the database. Not synchronised: the owner serialises all calls.
class SpeakerManager {
public:
    using Date = std::chrono::system_clock::time_point;

    // The only embedding length that assignSpeaker and initializeKnownSpeakers accept.
    static constexpr std::size_t embeddingSize = 256;

    struct Options {
        float speakerThreshold = 0.84f;          // default distance bound of recognition and search
        float embeddingThreshold = 0.56f;        // below this a recognised segment refines the speaker
        float minSpeechDuration = 1.0f;          // least speech that enrols a new speaker (seconds)
        float minEmbeddingUpdateDuration = 2.0f; // kept for callers; no operation reads it (seconds)
    };

    // A record built field by field (upsertSpeaker).
    struct SpeakerFields {
        std::string id;
        std::optional<std::string> name{};     // the identifier on insert; unchanged on update when absent
        std::vector<float> currentEmbedding{}; // normalised on insert, stored as given on update
        float duration = 0;                    // seconds
        std::vector<RawEmbedding> rawEmbeddings{};
        std::int64_t updateCount = 1;
        std::optional<Date> createdAt{}; // now on insert when absent; never changed on update
        std::optional<Date> updatedAt{}; // now when absent
        bool isPermanent = false;        // sets the flag when true; never clears it on update
    };

    struct Match {
        std::optional<std::string> id; // none when nothing is close enough
        float distance;                // +infinity when nothing is close enough
    };
    struct SpeakerDistance {
        std::string id;
        float distance;
        friend bool operator==(const SpeakerDistance&, const SpeakerDistance&) = default;
    };
    struct MergePair {
        std::string speakerToMerge;
        std::string destination;
        friend bool operator==(const MergePair&, const MergePair&) = default;
    };
    struct GlobalStats {
        std::int64_t totalSpeakers;
        float totalDuration;     // seconds
        float averageConfidence; // the mean update count over 10, at most 1
        std::int64_t speakersWithHistory;
    };

    // The default options on the system clock.
    SpeakerManager();
    explicit SpeakerManager(Options options,
                            const platform::dispatch::Clock& clock = platform::dispatch::Clock::system());

    // Public settings, read and changed freely.
    float speakerThreshold;
    float embeddingThreshold;
    float minSpeechDuration;
    float minEmbeddingUpdateDuration;

    // Recognises the embedding as the closest speaker strictly below the threshold (the member one
    // when absent) and refines it, or enrols a new speaker when there is enough speech. confidence
    // and newName do not influence the result. Returns the speaker as it now stands, or none.
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                         float confidence = 1.0f, std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);
    // Loads known speakers; mode says what happens to an identifier already present. The counter
    // continues after the largest numeric identifier among the speakers taken in.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool preserveIfPermanent);
    // Empties the database, or keeps only the permanent speakers.
    void reset(bool keepIfPermanent);

    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();

    // The destination absorbs the source, which is removed; nothing happens for equal or unknown
    // identifiers, or for a permanent source when stopIfPermanent is set.
    void mergeSpeaker(const std::string& source, const std::string& destination,
                      const std::optional<std::string>& mergedName, bool stopIfPermanent);
    void removeSpeaker(const std::string& id, bool keepIfPermanent);
    // Removes every speaker last updated strictly before `date`.
    void removeSpeakersInactiveSince(Date date, bool keepIfPermanent);
    // The same with the cut-off `seconds` before now.
    void removeSpeakersInactiveFor(double seconds, bool keepIfPermanent);
    void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent);
    // Keeps permanent speakers.
    void removeSpeakers(const std::function<bool(const Speaker&)>& predicate);

    // Inserts the record or updates the stored one field by field; a numeric identifier raises
    // the counter past it.
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeaker(const SpeakerFields& fields);
    // Moves a segment's raw embedding from one speaker's history to the end of another's.
    bool reassignSegment(const platform::Uuid& segmentId, const std::string& from, const std::string& to);

    // The closest speaker at most the threshold away (inclusive); the embedding is used as given.
    Match findSpeaker(const std::vector<float>& embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    // Every speaker at most the threshold away, nearest first (equal distances in map order).
    std::vector<SpeakerDistance> findMatchingSpeakers(const std::vector<float>& embedding,
                                                      std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;
    // Pairs of speakers closer than the threshold; the permanent one of a pair is the destination.
    std::vector<MergePair> findMergeablePairs(std::optional<float> speakerThreshold, bool excludeIfBothPermanent) const;

    bool hasSpeaker(const std::string& id) const { return speakerDatabase_.contains(id); }
    std::size_t speakerCount() const { return speakerDatabase_.size(); }
    // Identifiers sorted as text ("10" before "2").
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    // The identifiers again (not the display names).
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
    const std::map<std::string, Speaker>& getAllSpeakers() const { return speakerDatabase_; }
    std::vector<Speaker> getSpeakerList() const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    GlobalStats getGlobalSpeakerStats() const;

private:
    Match findClosestSpeaker(const std::vector<float>& embedding) const;
    void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                               float distance);
    // The counter's identifier, moved past identifiers already in use; none when every number up
    // to the largest is taken.
    std::optional<std::string> takeFreeIdentifier();
    void raiseNextSpeakerId(std::int64_t taken);
    void setPermanence(const std::string& id, bool permanent, const std::string& done, const std::string& notFound);
    template <typename Test> void removeWhere(const Test& shouldRemove, const std::string& reason);

    AppLogger logger_;
    const platform::dispatch::Clock* clock_;
    std::map<std::string, Speaker> speakerDatabase_;
    std::int64_t nextSpeakerId_ = 1;
};

} // namespace norvox
