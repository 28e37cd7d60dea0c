/*
 * Maintains the record of one voice, deriving its main embedding from a bounded history of raw
 * embeddings. Adding, merging and removing history entries all call recalculateMainEmbedding,
 * which replaces the main embedding with the history's mean and stamps updatedAt_.
 * updateMainEmbedding goes through addRawEmbedding first and then blends the segment in once more.
 * The JSON functions write and read the fields directly, without this recalculation.
 */
#include "Norvox/Diarization/Speaker.hpp"

#include "Norvox/Diarization/DiarizationJson.hpp"
#include "Norvox/Diarization/SendableSpeaker.hpp"
#include "Norvox/Diarization/SpeakerUtilities.hpp"
#include "Norvox/Foundation/MLArray/VDSPOperations.hpp"
#include "platform/accelerate/VectorOps.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <limits>

namespace norvox {
namespace {

// The limit applies to the sum of squares, not the length: {0.05, 0.05} gives 0.005 and is
// rejected, {0.3, 0.1} gives 0.1 and passes.
bool hasEnergy(const std::vector<float>& embedding) {
    return platform::accelerate::dot(embedding, embedding) > Speaker::minimumEnergy; // NaN fails too
}

// Update counts come from decoded records too: they stop at the largest value instead of
// overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
    // which limit was crossed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

} // namespace

Speaker::Speaker(const platform::dispatch::Clock& clock, std::string id) : clock_(&clock), id_(std::move(id)) {}

Speaker::Speaker(Options options, const platform::dispatch::Clock& clock)
    : Speaker(clock, options.id ? std::move(*options.id) : platform::Uuid::random().string()) {
    // One clock reading serves both defaults, so a new record's two dates are equal.
    const Date time = now();
    // options.id may have been moved from by now, so the fallback reads id_.
    name_ = options.name ? std::move(*options.name) : id_;
    currentEmbedding_ = VDSPOperations::l2Normalize(options.currentEmbedding);
    duration_ = options.duration;
    setCreatedAt(options.createdAt.value_or(time));
    setUpdatedAt(options.updatedAt.value_or(time));
    isPermanent_ = options.isPermanent;
}

void Speaker::setCreatedAt(Date date) { createdAt_ = diarizationjson::storedDate(date); }

void Speaker::setUpdatedAt(Date date) { updatedAt_ = diarizationjson::storedDate(date); }

// Converted here because callers assign the result straight to updatedAt_, bypassing the setter.
Speaker::Date Speaker::now() const { return diarizationjson::storedDate(clock_->now()); }

void Speaker::addRawEmbedding(const RawEmbedding& raw) {
    if (!hasEnergy(raw.embedding())) return;
    if (rawEmbeddings_.size() >= maxRawEmbeddings) rawEmbeddings_.erase(rawEmbeddings_.begin());
    rawEmbeddings_.push_back(raw);
    recalculateMainEmbedding();
}

void Speaker::recalculateMainEmbedding() {
    auto mean = SpeakerUtilities::averageRawEmbeddings(rawEmbeddings_);
    if (!mean) return; // an empty history, or an empty first entry
    currentEmbedding_ = std::move(*mean);
    updatedAt_ = now();
}

void Speaker::updateMainEmbedding(float duration, const std::vector<float>& embedding, const platform::Uuid& segmentId,
                                  float alpha) {
    if (!hasEnergy(embedding)) return;
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    // This already resets currentEmbedding_ to the history's mean, so alpha below weights that
    // mean. With mean {0.6, 0.8}, segment {1, 0} and alpha 0.5 the blend is {0.8, 0.4}, normalised
    // to about {0.894, 0.447}.
    addRawEmbedding(RawEmbedding(segmentId, normalized, now()));
    // The lengths differ when the history's first entry has another length; the blend is then
    // skipped, but duration and count still advance.
    if (currentEmbedding_.size() == normalized.size()) {
        for (std::size_t i = 0; i < normalized.size(); ++i)
            currentEmbedding_[i] = alpha * currentEmbedding_[i] + (1 - alpha) * normalized[i];
        currentEmbedding_ = VDSPOperations::l2Normalize(currentEmbedding_);
    }
    duration_ += duration;
    updatedAt_ = now();
    updateCount_ = saturatingAdd(updateCount_, 1);
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    // Both histories, this record's first; past the capacity the newest entries, newest first.
    auto merged = SpeakerUtilities::mergeSpeakers(rawEmbeddings_, duration_, other.rawEmbeddings_, other.duration_,
                                                  maxRawEmbeddings);
    rawEmbeddings_ = std::move(merged.mergedRaw);
    // Assigned rather than added, since mergeSpeakers was given both durations.
    duration_ = merged.mergedDuration;
    if (keepName) name_ = *keepName;
    recalculateMainEmbedding();
    // Stamped again because the recalculation returns early, leaving the date alone, when there is
    // no mean.
    updatedAt_ = now();
    updateCount_ = saturatingAdd(updateCount_, other.updateCount_);
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const platform::Uuid& segmentId) {
    const auto found = std::find_if(rawEmbeddings_.begin(), rawEmbeddings_.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
    if (found == rawEmbeddings_.end()) return std::nullopt;
    // Copied out first, as erase invalidates the iterator.
    RawEmbedding removed = *found;
    rawEmbeddings_.erase(found);
    // Taking out the last entry leaves the main embedding and updatedAt_ as they were.
    recalculateMainEmbedding();
    return removed;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker::from(*this); }

nlohmann::ordered_json Speaker::toJson() const {
    using namespace diarizationjson;
    // An ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = id_;
    json["name"] = name_;
    json["currentEmbedding"] = floats(currentEmbedding_, "currentEmbedding");
    json["duration"] = number(duration_, "duration");
    json["createdAt"] = date(createdAt_);
    json["updatedAt"] = date(updatedAt_);
    json["updateCount"] = updateCount_;
    auto history = nlohmann::ordered_json::array();
    for (const auto& raw : rawEmbeddings_)
        history.push_back(raw.toJson());
    json["rawEmbeddings"] = std::move(history);
    json["isPermanent"] = isPermanent_;
    return json;
}

Speaker Speaker::fromJson(const platform::Json& json, const platform::dispatch::Clock& clock) {
    using namespace diarizationjson;
    // The private constructor sets just the clock and identifier, so the public one's normalising
    // and defaults never touch decoded values.
    Speaker speaker(clock, readString(json, "id"));
    speaker.name_ = readString(json, "name");
    speaker.currentEmbedding_ = readFloats(json, "currentEmbedding");
    speaker.duration_ = readFloat(json, "duration");
    speaker.createdAt_ = readDate(json, "createdAt");
    speaker.updatedAt_ = readDate(json, "updatedAt");
    speaker.updateCount_ = readInteger(json, "updateCount");
    for (const auto& raw : readArray(json, "rawEmbeddings"))
        speaker.rawEmbeddings_.push_back(RawEmbedding::fromJson(raw));
    speaker.isPermanent_ = readBool(json, "isPermanent");
    return speaker;
}

} // namespace norvox
