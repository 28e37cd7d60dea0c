#pragma once

#include "Norvox/Streaming/StreamingGeometryLimits.hpp"
#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace norvox {

// The constants of a Nemotron cache-aware streaming model, as its "metadata.json" states them.
// The field defaults describe the 2240 ms model; a metadata file that lacks a key (or gives it
// in another type) gets the 1120 ms model's value instead. A plain value.
struct NemotronStreamingConfig {
    int sampleRate = 16000;   // Hz ("sample_rate")
    int melFeatures = 128;    // mel bands ("mel_features")
    int chunkMelFrames = 224; // mel frames of new audio per chunk ("chunk_mel_frames")
    int chunkMs = 2240;       // chunk length, ms ("chunk_ms")
    int preEncodeCache = 9;   // mel frames of the previous chunk kept in front ("pre_encode_cache")
    int totalMelFrames = 233; // mel frames the encoder reads ("total_mel_frames")
    int vocabSize = 1024;     // ("vocab_size")
    int blankIdx = 1024;      // blank token id ("blank_idx")
    int encoderDim = 1024;    // encoder output width ("encoder_dim")
    int decoderHidden = 640;  // prediction network width ("decoder_hidden")
    int decoderLayers = 2;    // prediction network layers ("decoder_layers")
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024}; // ("cache_channel_shape")
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};     // ("cache_time_shape")

    // Reads a "metadata.json". A read error or malformed JSON is thrown as it is; a top level that
    // is not an object throws ASRError::processingFailed("Invalid metadata.json format").
    static NemotronStreamingConfig fromMetadata(const std::filesystem::path& file, platform::files::FileSystem& files);
    // The same for the file's text. Every value must be an integral number within the field's
    // range (shapes: lists of such numbers); anything else falls back to the field's default,
    // except a whole "blank_idx" beyond 32 bits, which is refused with ASRError::processingFailed
    // (no fallback blank would be the model's).
    static NemotronStreamingConfig parseMetadata(std::string_view json);

    // The largest frame count or width a geometry may give.
    static constexpr int maxDimension = static_cast<int>(geometrylimits::maxDimension);
    // The most elements one encoder cache may hold.
    static constexpr std::int64_t maxCacheElements = geometrylimits::maxCacheElements;
    // Refuses a geometry no engine can run with ASRError::processingFailed naming the key:
    // "chunk_mel_frames" below 1, "pre_encode_cache" below 0, "total_mel_frames" below
    // "pre_encode_cache", a width ("mel_features", "encoder_dim", "decoder_hidden",
    // "decoder_layers") below 1, a cache shape that is empty or has a dimension below 1, or any
    // of them beyond maxDimension / maxCacheElements.
    void validate() const;

    // chunkMelFrames × 160 (the hop), in samples.
    std::int64_t chunkSamples() const { return static_cast<std::int64_t>(chunkMelFrames) * 160; }

    friend bool operator==(const NemotronStreamingConfig&, const NemotronStreamingConfig&) = default;
};

} // namespace norvox
