#pragma once

#include "platform/core/JsonFwd.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace norvox {

// One local speaker slot of one chunk with its embeddings, as the whole-file diarizer exposes
// them; a value type.
struct ChunkEmbedding {
    std::string speakerId;           // the assigned speaker
    std::int64_t chunkIndex = 0;     // the chunk (window)
    std::int64_t speakerIndex = 0;   // the local slot within the chunk
    double startTimeSeconds = 0;     // start of the span the embedding covers (seconds)
    double endTimeSeconds = 0;       // end of that span (seconds)
    std::vector<float> embedding256; // the speaker embedding
    std::vector<double> rho128;      // the embedding after the PLDA transform

    // The keys "speakerId", "chunkIndex", "speakerIndex", "startTimeSeconds", "endTimeSeconds",
    // "embedding256", "rho128", in this order; non-finite numbers throw std::invalid_argument.
    nlohmann::ordered_json toJson() const;
    // Every key must be present; throws the decoder's errors (DiarizationJson.hpp).
    static ChunkEmbedding fromJson(const platform::Json& json);

    friend bool operator==(const ChunkEmbedding&, const ChunkEmbedding&) = default;
};

} // namespace norvox
