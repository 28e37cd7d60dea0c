/*
 * Converts one chunk embedding record to ordered JSON and back. Both directions use the same seven
 * keys and leave every check to the diarizationjson helpers, whose exceptions pass through to the
 * caller.
 */
#include "Norvox/Diarization/ChunkEmbedding.hpp"

#include "Norvox/Diarization/DiarizationJson.hpp"
#include "platform/core/Json.hpp"

namespace norvox {

nlohmann::ordered_json ChunkEmbedding::toJson() const {
    using namespace diarizationjson;
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["speakerId"] = speakerId;
    json["chunkIndex"] = chunkIndex;
    json["speakerIndex"] = speakerIndex;
    json["startTimeSeconds"] = number(startTimeSeconds, "startTimeSeconds");
    json["endTimeSeconds"] = number(endTimeSeconds, "endTimeSeconds");
    // Each float is written by its shortest decimal text, so 0.6f appears as 0.6 and narrows back
    // to 0.6f in fromJson.
    json["embedding256"] = floats(embedding256, "embedding256");
    json["rho128"] = doubles(rho128, "rho128");
    return json;
}

ChunkEmbedding ChunkEmbedding::fromJson(const platform::Json& json) {
    using namespace diarizationjson;
    // Built locally and returned only after every read succeeds, so a throwing reader leaves no
    // partial record.
    ChunkEmbedding chunk;
    chunk.speakerId = readString(json, "speakerId");
    chunk.chunkIndex = readInteger(json, "chunkIndex");
    chunk.speakerIndex = readInteger(json, "speakerIndex");
    chunk.startTimeSeconds = readDouble(json, "startTimeSeconds");
    chunk.endTimeSeconds = readDouble(json, "endTimeSeconds");
    chunk.embedding256 = readFloats(json, "embedding256");
    chunk.rho128 = readDoubles(json, "rho128");
    return chunk;
}

} // namespace norvox
