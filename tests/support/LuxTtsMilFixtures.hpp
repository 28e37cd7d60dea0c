#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The LuxTTS models of the "gpu" variant as the hub's repository holds them: compiled ML Program
// bundles with the engine's tensor names and fixed shapes (all fp32), and the same networks with
// the pass's flow-matching steps in plain double loops:
//   gpu/TextEncoder    tokens int32 [1, 256], padding_mask [1, 256] -> token_embeds [1, 256, 100]
//   gpu/FmDecoder      t [1], x, text_condition, speech_condition [1, 1024, 100], guidance_scale [1],
//                      padding_mask [1, 1024] -> v [1, 1024, 100]
//   vocoder/Vocoder<B> mel [1, 100, B], B = 282 or 555 -> audio [1, 1, 512 B]
namespace testsupport::luxtts {

class LuxTtsMilNetwork {
public:
    LuxTtsMilNetwork();

    // Writes the models into the repository folder (beside its tokens and configuration).
    void write(const std::filesystem::path& folder) const;

    struct Pass {
        std::vector<std::int64_t> tokens; // prompt then text token ids
        std::int64_t promptTokens = 0;
        std::vector<std::vector<float>> promptMel; // P frames of 100 log-mel values
        double speed = 1;
        std::vector<float> noise; // F × 100 start values, frame-major
    };
    struct Speech {
        std::int64_t generatedFrames = 0;
        std::vector<double> audio;
    };
    // The frames the pass generates for `pass`, before its noise is drawn.
    static std::int64_t featuresLength(const Pass& pass);
    Speech speak(const Pass& pass) const;

private:
    std::vector<double> table_;
    mil::Dense embed_, velocity_, voice_, vocoder_;
};

} // namespace testsupport::luxtts
