#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// The speech of one LuxTTS pass, or of a joined chain of passes.
struct LuxTtsSynthesisResult {
    std::vector<float> samples;       // mono, in -1 ... 1
    int sampleRate = 48000;           // Hz
    std::int64_t promptFrames = 0;    // P: mel frames of the (first) prompt
    std::int64_t generatedFrames = 0; // D: frames generated for the text
    std::int64_t featuresLength = 0;  // F = P + D
    std::int64_t redraws = 0;         // passes drawn again for spurious pauses
    std::int64_t residualPauses = 0;  // spurious pauses left in the kept passes
};

} // namespace norvox
