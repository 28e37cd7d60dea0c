#pragma once

#include <array>
#include <cstdint>

namespace norvox {

// The fixed numbers of the Canary recognizer (no instances).
struct CanaryConfig {
    CanaryConfig() = delete;

    static constexpr int sampleRate = 16000;           // samples per second of every input
    static constexpr int maxSamples = 240000;          // samples of one window (15 s), the preprocessor's input length
    static constexpr double chunkOverlapSeconds = 3.0; // overlap of consecutive windows (s)
    static constexpr int chunkOverlapSamples = 48000;  // the same overlap in samples
    static constexpr int melDim = 128;                 // mel bands of the preprocessor output
    static constexpr int melFrames = 1501;             // mel frames of a full window
    static constexpr int encoderHidden = 1024;         // width of an encoder frame and a decoder state
    static constexpr int encoderFrames = 188;          // encoder frames per window, the decoder's context
    static constexpr int maxDecoderSteps = 128;        // decoder length when the decoder declares none
    static constexpr int vocabSize = 16384;            // tokens of the vocabulary
    static constexpr std::int32_t eosId = 3;           // end of sequence: decoding stops at it
    static constexpr std::int32_t padId = 2;           // padding token
    static constexpr std::int32_t bosId = 4;           // begin token
    // The task prompt for English transcription with punctuation and capitalisation.
    static constexpr std::array<std::int32_t, 10> promptEnTranscribePnc{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};
};

} // namespace norvox
