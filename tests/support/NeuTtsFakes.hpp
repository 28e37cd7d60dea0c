#pragma once

#include "tests/support/RecordingKinds.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Fake kinds of the three NeuTTS models at their real feature names and cache sizes, over the
// tokenizer of NeuTtsFixtures ("<|SPEECH_GENERATION_END|>" 5, "<|speech_0|>" 100).
namespace testsupport::neutts {

inline constexpr std::int64_t vocabulary = 65640;
inline constexpr std::int64_t endToken = 5;
inline constexpr std::int64_t speech0 = 100;

// Step k (0 for the prefill, then one per decode call) puts 100 on tokens[k] (beyond the list:
// none) and 50 on the speech token 100 + k % 1000, so that a barred or absent scripted token
// leaves that speech token the most probable.
struct Script {
    std::vector<std::int64_t> tokens = {};
    std::int64_t promptLength = 0; // the decode's first "cur_len" (P), to number its steps
    std::int64_t cacheLayers = 28; // layers of 1,048,576 values in the prefill's caches
    std::string audioType = "float32";
    bool spreadOut = false; // logits and audio with every stride doubled (innermost stride 2)
};

struct NeuTtsCalls {
    std::vector<std::int32_t> prefillIds;
    std::int64_t prefillLength = 0;
    std::vector<std::int64_t> decodeLengths;
    std::vector<float> seeded; // the first decode's kv_k_0[0], kv_k_27[0], kv_v_27[0]
    std::vector<std::int32_t> codecCodes;
};

class NeuTtsKinds : public RecordingKinds<NeuTtsCalls> {
public:
    NeuTtsKinds();
};

// The three bundles, "tokenizer.json" and the four speaker files under `folder`; every speaker
// says "hi" with the codes 1, 2, 3.
void writeRepository(const std::filesystem::path& folder, const Script& script);
void writeModels(const std::filesystem::path& folder, const Script& script);

} // namespace testsupport::neutts
