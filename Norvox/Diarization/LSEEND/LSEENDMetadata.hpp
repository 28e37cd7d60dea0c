#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvox {

// The geometry of one LS-EEND model, read from the "config" JSON in its creator-defined
// metadata: chunk and frame sizes, speaker slots, the mel front end and the layer counts that
// size the recurrent state. A value type.
struct LSEENDMetadata {
    // The largest value any size may take; far above every published model, and small enough that
    // the derived sizes stay exact in 64-bit arithmetic.
    static constexpr std::int64_t largestSize = std::int64_t{1} << 24;
    // The largest count of samples per chunk, of closing silence and of floats per feature chunk.
    static constexpr std::int64_t largestProduct = (std::int64_t{1} << 31) - 1;

    std::int64_t chunkSize = 0;      // output frames per model call; the mask length
    float frameDurationSeconds = 0;  // seconds per output frame
    std::int64_t maxSpeakers = 0;    // speaker slots of the probability output
    std::int64_t sampleRate = 0;     // Hz of the audio the model hears
    std::int64_t maxNspks = 0;       // speaker dimension of the decoder key-value state
    std::int64_t hopLength = 0;      // mel hop, samples
    std::int64_t winLength = 0;      // mel window, samples
    std::int64_t nMels = 0;          // mel bands per frame
    std::int64_t contextSize = 0;    // left context of a feature chunk, mel frames
    std::int64_t subsampling = 0;    // mel frames per output frame
    std::int64_t convDelay = 0;      // warm-up output frames at the start of a stream
    std::int64_t nUnits = 0;         // model width
    std::int64_t nHeads = 0;         // heads of the key-value states
    std::int64_t encNLayers = 0;     // encoder layers
    std::int64_t decNLayers = 0;     // decoder layers
    std::int64_t convKernelSize = 0; // length of the encoder convolution cache

    // Decodes the JSON text. Keys are matched after the snake-case conversion (an underscore
    // followed by a letter becomes that letter in upper case: "enc_n_layers" fills encNLayers);
    // every field is required. Throws LSEENDError::initializationFailed naming the key for
    // malformed JSON, a missing key, a value of the wrong type, a size that is not a whole number
    // in [1, largestSize] ([0, largestSize] for context_size and conv_delay), a frame duration
    // that is not positive and finite, more heads than units (no head dimension), and chunk
    // sizes beyond largestProduct.
    static LSEENDMetadata decode(std::string_view json);
    // JSON with the field names as keys.
    std::string encode() const;

    // Mel frames of one feature chunk: (chunkSize - 1) × subsampling + 2 × contextSize + 1.
    std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    // The smallest power of two not below winLength (0 for 0).
    std::int64_t nFFT() const;
    std::int64_t headDim() const { return nUnits / nHeads; }

    friend bool operator==(const LSEENDMetadata&, const LSEENDMetadata&) = default;
};

} // namespace norvox
