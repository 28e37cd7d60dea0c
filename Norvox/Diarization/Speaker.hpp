#pragma once

#include "Norvox/Diarization/RawEmbedding.hpp"
#include "platform/core/JsonFwd.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/dispatch/Clock.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

struct SendableSpeaker;

// The record of one known voice: identity, display name, a main embedding that stands for the
// voice, a bounded history of the embeddings it was built from, and bookkeeping. A value type:
// copies are independent and every operation changes only the record it is applied to. Records
// are equal when their identifiers are equal. "Now" is read from the clock the record was made
// with, which must outlive it. Not synchronised: one owner at a time.
//
// The operations keep currentEmbedding at unit length (or all zeros) and the history at no more
// than maxRawEmbeddings entries; decoding and the setters store what they are given, except that
// dates are kept at the precision of their JSON form (diarizationjson::storedDate), so a JSON
// round trip gives back every field exactly.
class Speaker {
public:
    using Date = std::chrono::system_clock::time_point;

    static constexpr std::size_t maxRawEmbeddings = 50;
    // Embeddings whose energy (sum of squares) is at most this are treated as silence and ignored.
    static constexpr float minimumEnergy = 0.01f;

    // The initializer's arguments.
    struct Options {
        std::optional<std::string> id{};       // a new random UUID text when absent
        std::optional<std::string> name{};     // the identifier when absent
        std::vector<float> currentEmbedding{}; // stored L2-normalised
        float duration = 0;                    // speech attributed so far (seconds)
        std::optional<Date> createdAt{};       // now when absent
        std::optional<Date> updatedAt{};       // now when absent
        bool isPermanent = false;              // shields the speaker in the speaker database
    };

    explicit Speaker(Options options, const platform::dispatch::Clock& clock = platform::dispatch::Clock::system());

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::vector<float>& currentEmbedding() const { return currentEmbedding_; }
    float duration() const { return duration_; }
    Date createdAt() const { return createdAt_; }
    Date updatedAt() const { return updatedAt_; }
    std::int64_t updateCount() const { return updateCount_; }
    const std::vector<RawEmbedding>& rawEmbeddings() const { return rawEmbeddings_; }
    bool isPermanent() const { return isPermanent_; }

    void setName(std::string name) { name_ = std::move(name); }
    void setCurrentEmbedding(std::vector<float> embedding) { currentEmbedding_ = std::move(embedding); }
    void setDuration(float seconds) { duration_ = seconds; }
    void setCreatedAt(Date date);
    void setUpdatedAt(Date date);
    void setUpdateCount(std::int64_t count) { updateCount_ = count; }
    void setRawEmbeddings(std::vector<RawEmbedding> history) { rawEmbeddings_ = std::move(history); }
    void setPermanent(bool permanent) { isPermanent_ = permanent; }

    // Appends an entry (dropping position 0 once the history is full) and recalculates the main
    // embedding; an entry whose sum of squares is not above 0.01 changes nothing.
    void addRawEmbedding(const RawEmbedding& raw);
    // The main embedding becomes the normalised mean of the history entries that share the first
    // entry's length; an empty history changes nothing.
    void recalculateMainEmbedding();
    // Folds one segment in: adds it to the history, blends the main embedding with the segment's
    // normalised embedding (alpha is the old embedding's weight), adds the duration and counts the
    // update. A near-silent embedding (sum of squares not above 0.01) changes nothing.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding, const platform::Uuid& segmentId,
                             float alpha);
    // Absorbs another record's history, duration and update count; takes keepName when given.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName);
    // Takes the first entry of that segment out of the history; none when there is no such entry.
    std::optional<RawEmbedding> removeRawEmbedding(const platform::Uuid& segmentId);

    SendableSpeaker toSendable() const;

    // One object with the keys "id", "name", "currentEmbedding", "duration", "createdAt",
    // "updatedAt", "updateCount", "rawEmbeddings", "isPermanent" in this order. A non-finite number
    // throws std::invalid_argument.
    nlohmann::ordered_json toJson() const;
    // Requires every key and restores the values exactly: nothing is renormalised or trimmed.
    // Throws the decoder's errors (DiarizationJson.hpp).
    static Speaker fromJson(const platform::Json& json,
                            const platform::dispatch::Clock& clock = platform::dispatch::Clock::system());

    friend bool operator==(const Speaker& a, const Speaker& b) { return a.id_ == b.id_; }

private:
    Speaker(const platform::dispatch::Clock& clock, std::string id);
    Date now() const;

    const platform::dispatch::Clock* clock_;
    std::string id_;
    std::string name_;
    std::vector<float> currentEmbedding_;
    float duration_ = 0;
    Date createdAt_;
    Date updatedAt_;
    std::int64_t updateCount_ = 1;
    std::vector<RawEmbedding> rawEmbeddings_;
    bool isPermanent_ = false;
};

} // namespace norvox

template <> struct std::hash<norvox::Speaker> {
    std::size_t operator()(const norvox::Speaker& speaker) const noexcept {
        return std::hash<std::string>{}(speaker.id());
    }
};
