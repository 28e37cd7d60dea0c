#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvox {

// The audio and latent settings of the model repository's "tts.json".
struct Supertonic3Config {
    struct AEConfig {
        std::int64_t sampleRate = 44100;  // "sample_rate": output rate (Hz)
        std::int64_t baseChunkSize = 512; // "base_chunk_size": waveform samples per latent step
    };
    struct TTLConfig {
        std::int64_t chunkCompressFactor = 6; // "chunk_compress_factor": latent steps per frame
        std::int64_t latentDim = 24;          // "latent_dim": latent channels per step
    };

    AEConfig ae;   // "ae"
    TTLConfig ttl; // "ttl"

    static Supertonic3Config defaults() { return {}; }

    // Decodes "tts.json": the four keys are required, other keys ignored. Throws
    // std::invalid_argument for a missing key, a value of another type, or one outside its range
    // (sample rate 1 ... 768000, base chunk 1 ... 65536, compress factor 1 ... 1024, latent
    // dimension 1 ... 4096), and the JSON parser's error for text that is not JSON.
    static Supertonic3Config decode(std::string_view json);
    std::string encode() const;
};

} // namespace norvox
