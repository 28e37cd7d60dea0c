/*
 * Builds embedding history entries along two paths, normalising new embeddings and restoring
 * decoded ones unchanged, and writes them as JSON.
 */
#include "Norvox/Diarization/RawEmbedding.hpp"

#include "Norvox/Diarization/DiarizationJson.hpp"
#include "Norvox/Foundation/MLArray/VDSPOperations.hpp"
#include "platform/core/Json.hpp"

namespace norvox {

// The Stored tag selects the private constructor, which takes the vector as it is.
RawEmbedding::RawEmbedding(platform::Uuid segmentId, const std::vector<float>& embedding, Date timestamp)
    : RawEmbedding(Stored{}, segmentId, VDSPOperations::l2Normalize(embedding), timestamp) {}

// Both paths pass here, so each timestamp gets the precision of the JSON form.
RawEmbedding::RawEmbedding(Stored, platform::Uuid segmentId, std::vector<float> embedding, Date timestamp)
    : segmentId_(segmentId), embedding_(std::move(embedding)), timestamp_(diarizationjson::storedDate(timestamp)) {}

nlohmann::ordered_json RawEmbedding::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["segmentId"] = segmentId_.string();
    json["embedding"] = diarizationjson::floats(embedding_, "embedding");
    json["timestamp"] = diarizationjson::date(timestamp_);
    return json;
}

RawEmbedding RawEmbedding::fromJson(const platform::Json& json) {
    using namespace diarizationjson;
    // The order in which these arguments are evaluated is unspecified, so with several bad keys
    // any of their errors may surface first.
    return RawEmbedding(Stored{}, readUuid(json, "segmentId"), readFloats(json, "embedding"),
                        readDate(json, "timestamp"));
}

} // namespace norvox
