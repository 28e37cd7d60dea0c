#include "Norvox/Streaming/NemotronStreamingConfig.hpp"

#include "Norvox/ASR/TDT/ASRError.hpp"
#include "Norvox/Streaming/MetadataFields.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <limits>

namespace norvox {
namespace {

using platform::Json;

void readInt(const Json& object, const char* key, int fallback, int& field) {
    constexpr auto lowest = static_cast<double>(std::numeric_limits<int>::min());
    constexpr auto highest = static_cast<double>(std::numeric_limits<int>::max());
    const auto value = metadatafields::integralMember(object, key, lowest, highest);
    field = value ? static_cast<int>(*value) : fallback;
}

void readShape(const Json& object, const char* key, std::vector<std::int64_t>& field) {
    if (auto shape = metadatafields::integralList(object, key)) field = std::move(*shape);
}

} // namespace

NemotronStreamingConfig NemotronStreamingConfig::fromMetadata(const std::filesystem::path& file,
                                                              platform::files::FileSystem& files) {
    return parseMetadata(platform::files::readText(files, file));
}

NemotronStreamingConfig NemotronStreamingConfig::parseMetadata(std::string_view json) {
    const auto object = Json::parse(json);
    if (!object.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
    NemotronStreamingConfig config;
    readInt(object, "sample_rate", 16000, config.sampleRate);
    readInt(object, "mel_features", 128, config.melFeatures);
    readInt(object, "chunk_mel_frames", 112, config.chunkMelFrames);
    readInt(object, "chunk_ms", 1120, config.chunkMs);
    readInt(object, "pre_encode_cache", 9, config.preEncodeCache);
    readInt(object, "total_mel_frames", 121, config.totalMelFrames);
    readInt(object, "vocab_size", 1024, config.vocabSize);
    readInt(object, "blank_idx", 1024, config.blankIdx);
    readInt(object, "encoder_dim", 1024, config.encoderDim);
    readInt(object, "decoder_hidden", 640, config.decoderHidden);
    readInt(object, "decoder_layers", 2, config.decoderLayers);
    readShape(object, "cache_channel_shape", config.cacheChannelShape);
    readShape(object, "cache_time_shape", config.cacheTimeShape);
    return config;
}

} // namespace norvox
