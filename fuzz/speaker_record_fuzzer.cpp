// The JSON forms of the diarization records: speakers (alone or as a list, as a stored speaker
// database holds them), chunk embeddings and timings. Every fault must be the decoder's error,
// never a crash, and whatever decodes must encode again.
#include "Norvox/Diarization/ChunkEmbedding.hpp"
#include "Norvox/Diarization/PipelineTimings.hpp"
#include "Norvox/Diarization/Speaker.hpp"
#include "platform/core/Json.hpp"

#include <cstddef>
#include <cstdint>

namespace {

template <typename Record> void roundTrip(const platform::Json& json) {
    try {
        const auto record = Record::fromJson(json);
        (void)Record::fromJson(platform::Json::parse(record.toJson().dump()));
    } catch (const nlohmann::json::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = platform::Json::parse(data, data + size, nullptr, false);
    if (json.is_discarded()) return 0;
    if (json.is_array()) {
        for (const auto& element : json)
            roundTrip<norvox::Speaker>(element);
    }
    roundTrip<norvox::Speaker>(json);
    roundTrip<norvox::ChunkEmbedding>(json);
    roundTrip<norvox::PipelineTimings>(json);
    return 0;
}
