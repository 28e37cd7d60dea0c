#pragma once

#include "tests/support/ChatterboxMilStages.hpp"
#include "tests/support/ChatterboxMilTransformer.hpp"
#include "tests/support/MilSpokenCodes.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The multilingual Chatterbox repository "Norvale/chatterbox-multilingual-coreml" as the hub
// holds it: the four compiled models with the engine's names, shapes and types, and the tables,
// default voice and tokenizer of ChatterboxFixtures.
//   T3-Prefill-T256-M1024-fp16       inputs_embeds fp32 [2, 256, 1024], input_len int32 [1]
//                                    -> logits fp32 [2, 8194], align_attn fp32 [3, 2, 1024],
//                                       kv_k, kv_v fp16 [30, 2, 16, 1024, 64]
//   T3-Decode-M1024-fp16-stateful    inputs_embeds fp32 [2, 1, 1024], cur_len int32 [1], states
//                                    kv_k_<l>, kv_v_<l> fp16 [2, 16, 1024, 64]
//                                    -> logits fp32 [2, 8194], align_attn fp32 [3, 1024]
//   Flow-N500-fp16, HiFT-T1000-fp16  ChatterboxMilStages for 500 tokens
// The transformer (ChatterboxMilTransformer) treats both guidance rows alike; its alignment
// heads look at the first text position.
namespace testsupport::chatterbox {

class ChatterboxMilRepository {
public:
    explicit ChatterboxMilRepository(std::int64_t eosPosition);

    void write(const std::filesystem::path& folder) const;

    using Speech = mil::SpokenCodes;
    // What the models say for the text ids (start and stop tokens included) with the default
    // voice when the engine samples greedily (temperature 0, no penalty, min-p or top-p), with
    // guidance weight `cfgWeight` and the generator seeded with `seed`.
    Speech speak(const std::vector<std::int64_t>& textIds, double cfgWeight, std::uint64_t seed) const;

private:
    ChatterboxMilTransformer transformer_;
    ChatterboxMilStages stages_;
};

// The default voice of ChatterboxFixtures as the stages read it, and one row of its tables.
std::vector<std::int64_t> defaultPromptTokens();
std::vector<double> defaultPromptFeat();
std::vector<double> tableRow(std::int64_t row, int width);
// Draws one uniform per sampled token, as a sampler does, then runs the stages.
std::vector<double> spokenCodes(const ChatterboxMilStages& stages, const std::vector<std::int64_t>& codes,
                                std::size_t draws, std::uint64_t seed);

} // namespace testsupport::chatterbox
