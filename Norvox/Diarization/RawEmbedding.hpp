#pragma once

#include "platform/core/JsonFwd.hpp"
#include "platform/core/Uuid.hpp"

#include <chrono>
#include <vector>

namespace norvox {

// One entry of a speaker's embedding history: the embedding of one audio segment, kept at unit
// length (or all zeros), with the segment's identifier and the time it was recorded, kept at the
// precision of its JSON form (diarizationjson::storedDate). An immutable value.
class RawEmbedding {
public:
    using Date = std::chrono::system_clock::time_point;

    // Stores the embedding L2-normalised.
    RawEmbedding(platform::Uuid segmentId, const std::vector<float>& embedding, Date timestamp);

    const platform::Uuid& segmentId() const { return segmentId_; }
    const std::vector<float>& embedding() const { return embedding_; }
    Date timestamp() const { return timestamp_; }

    // The keys "segmentId", "embedding", "timestamp" in this order.
    nlohmann::ordered_json toJson() const;
    // Restores the stored values exactly (nothing is renormalised); throws the decoder's errors.
    static RawEmbedding fromJson(const platform::Json& json);

private:
    struct Stored {};
    RawEmbedding(Stored, platform::Uuid segmentId, std::vector<float> embedding, Date timestamp);

    platform::Uuid segmentId_;
    std::vector<float> embedding_;
    Date timestamp_;
};

} // namespace norvox
