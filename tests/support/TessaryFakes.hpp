#pragma once

#include "tests/support/FakeCallRecorder.hpp"
#include "tests/support/FakeModels.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Fake Tessary models, one registered kind ("tessary.fake") playing the encoder or a bucket's
// synthesizer by its "role" parameter, recording every call:
//   encoder      tokens [1, 512], x_mask [1, 1, 512] -> m_p, logs_p [1, C, 512], logw [1, 1, 512]:
//                m_p(k, j) = token j + k / 1000, logs_p = 0, logw(j) = the script's value for
//                token j (default ln 1.5: 2 frames), all in `dataType`
//   synthesizer  z_p [1, C, bucket], y_mask [1, 1, bucket] -> audio [1, samples] (bucket × 256 by
//                default): audio(i) = gain × z_p(0, 0, i / 256) + offset, or NaN with `nanAudio`
namespace testsupport::tessary {

struct FakeOptions {
    std::map<std::int32_t, float> logw{}; // log-duration per token id
    std::string dataType = "float32";     // of every encoder output
    std::int64_t priorValues = -1;        // m_p and logs_p values; -1: C × 512
    std::int64_t logwValues = -1;         // logw values; -1: 512
    std::int64_t samples = -1;            // audio samples; -1: bucket × 256
    float gain = 0.001f;
    float offset = 0.0f;
    bool nanAudio = false;
};

using SeenInput = fakes::SeenInput;

// What the fakes saw since the last reset(); thread-safe.
struct CallLog {
    static void reset();
    // "encoder" or "synthesizer<bucket>", in call order.
    static std::vector<std::string> calls();
    static SeenInput input(const std::string& call, const std::string& name);
    // Every z_p given to any synthesizer, in call order.
    static std::vector<SeenInput> latents();
};

// The encoder and the eight bucket synthesizers of one variant (`channels` 192 or 128) into `folder`.
void writeVariant(const std::filesystem::path& folder, std::int64_t channels, const FakeOptions& options = {});
// The hub repository: both variants in "micro" and "nano".
void writeRepository(const std::filesystem::path& repoRoot, const FakeOptions& options = {});

} // namespace testsupport::tessary
