#pragma once

#include "tests/support/RecordingKinds.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// Fake kinds of the four multilingual Chatterbox models at their real feature names and sizes.
// The prefill and decode kinds script the token each step makes most probable and where the
// attention of each step falls; the flow and vocoder kinds record their inputs.
namespace testsupport::chatterbox {

// What a run of the models is told to do. Step k (0 for the prefill, then one per decode call)
// puts `value` on tokens[k] in the conditional logits row (beyond the list: 100 + k % 50, never
// the same twice in a row) and `uncondValue` on it in the unconditional row. The attention of
// step k falls on column textStart, or with `moving` on textStart + min(k, textLength - 1).
struct Script {
    std::vector<std::int64_t> tokens = {};
    std::int64_t prefillLength = 0; // the decode's first "cur_len" (L), to number its steps
    std::int64_t textStart = 34;
    std::int64_t textLength = 7;
    bool moving = false;
    float value = 100;
    float uncondValue = 0;
    std::int64_t melFrames = 1000;      // frames of the flow's "mel"
    std::int64_t audioSamples = 480000; // samples of the vocoder's "audio"
    bool halfCaches = true;             // the prefill's "kv_k"/"kv_v" as float16
    std::int64_t cacheLayers = 30;      // layers of 2,097,152 values in those caches
};

struct ChatterboxCalls {
    std::vector<std::int64_t> prefillLengths;
    std::vector<float> prefillEmbeds; // the last prefill's [2, 256, 1024] input
    std::vector<std::int64_t> decodeLengths;
    std::vector<float> seededKeys; // the first decode's kv_k_0[0] and the last layer's kv_k[0], kv_v[0]
    std::vector<float> stepEmbeds; // the last decode's [2, 1, 1024] input
    std::vector<std::int32_t> flowTokens;
    std::int64_t flowTokenLength = 0, flowPromptLength = 0;
    std::vector<float> flowPromptFeat, flowEmbedding, z;
    std::vector<float> vocoderMel, phases, noise;
};

class ChatterboxKinds : public RecordingKinds<ChatterboxCalls> {
public:
    ChatterboxKinds();
};

// The four bundles under `folder`, replacing what is there.
void writeModels(const std::filesystem::path& folder, const Script& script);

// The Chatterbox Nano bundles under `folder`: prefill and decode (12 layers, 6563 logits, no
// attention output, the same scripting) and the flow and vocoder of both capacities.
void writeNanoModels(const std::filesystem::path& folder, const Script& script);

} // namespace testsupport::chatterbox
