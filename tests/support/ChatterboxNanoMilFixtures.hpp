#pragma once

#include "tests/support/ChatterboxMilStages.hpp"
#include "tests/support/ChatterboxMilTransformer.hpp"
#include "tests/support/MilSpokenCodes.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The Chatterbox Nano repository "Norvale/chatterbox-nano-coreml" of the standard capacity as the
// hub holds it: the four compiled models with the engine's names, shapes and types, and the
// tables, default voice (34 rows of 768) and tokenizer of ChatterboxFixtures.
//   T3Nano-Prefill-T512-M1536-fp16       inputs_embeds fp32 [1, 512, 768], input_len int32 [1]
//                                        -> logits fp32 [1, 6563], kv_k, kv_v fp16 [12, 12, 1536, 64]
//   T3Nano-Decode-M1536-fp16-stateful    inputs_embeds fp32 [1, 1, 768], cur_len int32 [1], states
//                                        kv_k_<l>, kv_v_<l> fp16 [12, 1536, 64] -> logits fp32 [1, 6563]
//   FlowMean-N500-fp16, HiFT-T1000-fp16  ChatterboxMilStages for 500 tokens
namespace testsupport::chatterbox {

class ChatterboxNanoMilRepository {
public:
    explicit ChatterboxNanoMilRepository(std::int64_t eosPosition);

    void write(const std::filesystem::path& folder) const;

    using Speech = mil::SpokenCodes;
    // What the models say for the text ids with the default voice when the engine keeps the
    // largest logit only (top-k 1, no penalty or top-p), the generator seeded with `seed`.
    Speech speak(const std::vector<std::int64_t>& textIds, std::uint64_t seed) const;

private:
    ChatterboxMilTransformer transformer_;
    ChatterboxMilStages stages_;
};

} // namespace testsupport::chatterbox
