/*
 * Loads the model constants from JSON text and, as a separate step, checks that the geometry is
 * usable. Parsing is lenient: a missing or unusable value is replaced by a fallback, except for a
 * blank id too large for its field. Parsing does not run validate, so a caller that sizes buffers
 * from the result has to call it first. All refusals made here are ASRError::processingFailed with
 * a message that names the key or the format.
 */
#include "Norvox/Streaming/NemotronStreamingConfig.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/MetadataFields.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <limits>
#include <optional>
#include <string>

namespace norvox {
namespace {

using platform::Json;

// The int limits are passed as bounds, so the cast cannot overflow. The fallback overwrites the
// member's initial value: without "chunk_mel_frames" the field goes from 224 to 112.
void readInt(const Json& object, const char* key, int fallback, int& field) {
    constexpr auto lowest = static_cast<double>(std::numeric_limits<int>::min());
    constexpr auto highest = static_cast<double>(std::numeric_limits<int>::max());
    const auto value = metadatafields::integralMember(object, key, lowest, highest);
    field = value ? static_cast<int>(*value) : fallback;
}

// Unlike readInt this has no separate fallback, so an unusable list leaves the member's own
// initial shape in place.
void readShape(const Json& object, const char* key, std::vector<std::int64_t>& field) {
    if (auto shape = metadatafields::integralList(object, key)) field = std::move(*shape);
}

// A whole "blank_idx" outside 32 bits is refused instead of falling back.
void checkBlankRange(const Json& object) {
    const auto it = object.find("blank_idx");
    if (it == object.end()) return;
    // The bounds are far wider than 32 bits so that a value such as 3000000000 is seen here and
    // refused, instead of looking like an unusable one.
    constexpr double limit = 1e300;
    const auto value = metadatafields::integral(*it, -limit, limit);
    if (value &&
        (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())) {
        throw ASRError::processingFailed("metadata.json: blank_idx " + it->dump() + " does not fit in 32 bits");
    }
}

void require(bool holds, const char* key, const std::string& rule) {
    if (!holds) throw ASRError::processingFailed(std::string("metadata.json: ") + key + " " + rule);
}

void requireDimension(int value, int lowest, const char* key) {
    require(value >= lowest && value <= NemotronStreamingConfig::maxDimension, key,
            std::to_string(value) + " is outside " + std::to_string(lowest) + "..." +
                std::to_string(NemotronStreamingConfig::maxDimension));
}

void requireCacheShape(const std::vector<std::int64_t>& shape, const char* key) {
    // Emptiness is tested apart so that it gets its own message.
    require(!shape.empty(), key, "is empty");
    require(geometrylimits::cacheElements(shape).has_value(), key,
            "has a dimension below 1 or more than " + std::to_string(NemotronStreamingConfig::maxCacheElements) +
                " elements");
}

} // namespace

// Stops at the first broken rule, so the message names one key even when several are wrong.
void NemotronStreamingConfig::validate() const {
    requireDimension(chunkMelFrames, 1, "chunk_mel_frames");
    requireDimension(preEncodeCache, 0, "pre_encode_cache");
    // The lower bound is the cache length, which the line before has already shown to be 0 or
    // more. With a cache of 9, a total of 8 is refused and 9 passes.
    requireDimension(totalMelFrames, preEncodeCache, "total_mel_frames");
    requireDimension(melFeatures, 1, "mel_features");
    requireDimension(encoderDim, 1, "encoder_dim");
    requireDimension(decoderHidden, 1, "decoder_hidden");
    requireDimension(decoderLayers, 1, "decoder_layers");
    requireCacheShape(cacheChannelShape, "cache_channel_shape");
    requireCacheShape(cacheTimeShape, "cache_time_shape");
}

NemotronStreamingConfig NemotronStreamingConfig::fromMetadata(const std::filesystem::path& file,
                                                              platform::files::FileSystem& files) {
    return parseMetadata(platform::files::readText(files, file));
}

NemotronStreamingConfig NemotronStreamingConfig::parseMetadata(std::string_view json) {
    const auto object = Json::parse(json);
    if (!object.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
    // Runs before the fields are read, because readInt would quietly turn an oversized blank id
    // into 1024.
    checkBlankRange(object);
    NemotronStreamingConfig config;
    // Each key falls back on its own. The fallbacks fit one another: 112 new frames plus 9 cached
    // ones make the 121 total.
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
