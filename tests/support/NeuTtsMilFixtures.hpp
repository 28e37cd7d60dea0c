#pragma once

#include "tests/support/MilCacheAttention.hpp"
#include "tests/support/MilLayers.hpp"
#include "tests/support/MilSpokenCodes.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The NeuTTS repository "Norvale/neutts-2e-coreml" as the hub holds it: the three compiled
// models with the engine's names, shapes and types, "tokenizer.json" (NeuTtsFixtures: the end
// token 5, "<|speech_0|>" 100) and the four speakers, each saying "hi" with three codes.
//   LM-Prefill-T768-M2048-fp16       input_ids int32 [1, 768], input_len int32 [1]
//                                    -> logits_last fp32 [1, V], kv_k, kv_v fp32 [28, 4, 2048, 128]
//   LM-Decode-M2048-fp16-stateful    input_ids int32 [1, 1], cur_len int32 [1], states
//                                    kv_k_<l>, kv_v_<l> fp16 [1, 4, 2048, 128] -> logits fp32 [1, V]
//   NeuCodec-Decoder-fp16            codes int32 [1, n] -> audio fp32 [1, 480 n]
// The language model keeps all 28 layers' caches but attends with the first two only, one
// after the other without a residual (so every choice rests on the caches), each a
// CacheAttention over the embedded token (the prefill's later layers repeat that pair; a
// decode step attends over the first 256 positions); its logits favour the end token above
// all, so it ends as soon as the engine lets it, and rank the first 64 speech codes by the
// network; every other token scores low.
namespace testsupport::neutts {

class NeuTtsMilRepository {
public:
    static constexpr std::int64_t vocabulary = 65640;

    NeuTtsMilRepository();

    // Writes the models, the tokenizer and the speaker files into `folder`.
    void write(const std::filesystem::path& folder) const;

    using Speech = mil::SpokenCodes;
    // What the models say for a prompt (with the tokens drawn, under 256) when the engine takes
    // the largest logit (top-k 1) and bars the end token for the first `minNewTokens` draws.
    Speech speak(const std::vector<std::int64_t>& prompt, int minNewTokens) const;

private:
    std::string embed(mil::MilWriter& mil, const std::string& ids, std::int64_t count) const;
    std::string logits(mil::MilWriter& mil, const std::string& hidden, const std::string& name) const;
    std::vector<double> embedded(std::int64_t id) const;
    std::vector<double> codeScores(std::vector<double> hidden) const;

    std::vector<double> tokenTable_, codecTable_;
    mil::Dense up_, head_, codec_;
    std::vector<mil::CacheAttention> layers_;
};

} // namespace testsupport::neutts
