#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvox {

// What one request of either Chatterbox engine gives: the samples and the time of each stage.
// A plain value.
struct ChatterboxSynthesisResult {
    std::vector<float> samples;        // mono, at the engine's sample rate
    std::int64_t speechTokenCount = 0; // speech tokens given to the flow model (Nano: its silence tokens included)
    double prefillSeconds = 0;         // the prefill prediction and the reading of its outputs
    double decodeSeconds = 0;          // the decode loop, after the state is seeded
    std::int64_t decodeSteps = 0;      // tokens drawn, the stop token included
    double flowSeconds = 0;
    double vocoderSeconds = 0;

    // "Synthesized <seconds>s (<tokens> tokens): prefill <ms>ms, decode <ms>ms/token, flow
    // <ms>ms, vocoder <ms>ms", the seconds of audio at `sampleRate` (Hz).
    std::string timingLine(int sampleRate) const;
};

} // namespace norvox
