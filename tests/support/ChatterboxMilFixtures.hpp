#pragma once

#include "tests/support/ChatterboxMilStages.hpp"
#include "tests/support/MilCacheAttention.hpp"
#include "tests/support/MilLayers.hpp"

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
// The transformer keeps all 30 layers' caches but attends with the first two, each a
// CacheAttention over the row entering it (the prefill's later layers repeat that pair; a step
// attends over the first 256 positions), both guidance rows alike. Its logits rank the first 64
// speech codes by the network, put end of speech above them from `eosPosition` on and every
// other token below; the alignment heads look at the first text position.
namespace testsupport::chatterbox {

class ChatterboxMilRepository {
public:
    explicit ChatterboxMilRepository(std::int64_t eosPosition);

    void write(const std::filesystem::path& folder) const;

    struct Speech {
        std::vector<std::int64_t> codes;
        std::vector<double> audio;
        double smallestMargin = 0; // the least gap between a chosen token's guided logit and the next
    };
    // What the models say for the text ids (start and stop tokens included) with the default
    // voice when the engine samples greedily (temperature 0, no penalty, min-p or top-p), with
    // guidance weight `cfgWeight` and the generator seeded with `seed`.
    Speech speak(const std::vector<std::int64_t>& textIds, double cfgWeight, std::uint64_t seed) const;

private:
    std::string logits(mil::MilWriter& mil, const std::string& hidden, const std::string& last) const;

    std::int64_t eosPosition_;
    mil::Dense head_;
    std::vector<mil::CacheAttention> layers_;
    ChatterboxMilStages stages_;
};

} // namespace testsupport::chatterbox
