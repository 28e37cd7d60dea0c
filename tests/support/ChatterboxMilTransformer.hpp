#pragma once

#include "tests/support/MilCacheAttention.hpp"
#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The speech-token transformer ("T3") of the Chatterbox engines as a prefill and a stateful
// decode ML Program with the engines' names, shapes and types: the prefill takes
// "inputs_embeds" fp32 [batch, window, width] and "input_len" int32 [1] and gives "logits" fp32
// [batch, vocabulary] and the full caches "kv_k", "kv_v" fp16 [layers, (batch,) heads, capacity,
// 64]; the decode keeps them as the states "kv_k_<l>", "kv_v_<l>" fp16 [(batch,) heads, capacity,
// 64], takes "inputs_embeds" fp32 [batch, 1, width] and "cur_len" int32 [1] and gives "logits".
// With alignment heads the prefill adds "align_attn" [3, 2, capacity] and the decode [3,
// capacity]: softmax attention peaked at one column. A batch of 1 has no batch dimension.
// The network attends with its first two layers only, one after the other, each adding four
// times its attention to its input (so every choice rests on the caches as much as on the token
// fed), each a CacheAttention over the row entering the network (the prefill's later layers repeat that pair; a step
// attends over the first 256 positions); its logits rank the first 64 speech codes, put end of speech (`stop`) above
// them from `eosPosition` on and every other token below.
namespace testsupport::chatterbox {

struct TransformerShape {
    int layers = 30;
    int heads = 16;
    int width = 1024;
    int capacity = 1024;
    int window = 256;
    int batch = 2;
    std::int64_t vocabulary = 8194;
    std::int64_t alignColumn = -1; // the column the alignment heads look at; -1: no alignment heads
};

class ChatterboxMilTransformer {
public:
    using Row = std::vector<double>;

    ChatterboxMilTransformer(TransformerShape shape, std::int64_t eosPosition, std::uint64_t seed);

    void write(const std::filesystem::path& folder, const std::string& prefillName,
               const std::string& decodeName) const;

    struct Decoding {
        std::vector<std::int64_t> codes;
        double smallestMargin = 0; // the least gap between a chosen token's guided logit and the next
    };
    // The codes the models give when the engine takes the largest guided logit (row 0 plus
    // `cfgWeight` × (row 0 − row 1)) at each step, from the prefill rows of each batch row
    // and the step rows (`stepRow(code, step)`, step 0 first) fed back to every batch row.
    Decoding decode(const std::vector<std::vector<Row>>& prefillRows,
                    const std::function<Row(std::int64_t code, std::int64_t step)>& stepRow, double cfgWeight) const;

    static constexpr std::int64_t stopToken = 6562;

private:
    mil::Dims cacheDims() const;
    std::string logits(mil::MilWriter& mil, const std::string& hidden, const std::string& last) const;
    std::string reach(mil::MilWriter& mil, const std::string& cache) const;
    std::string layerOutput(mil::MilWriter& mil, const std::string& hidden, const std::string& attended) const;

    TransformerShape shape_;
    std::int64_t eosPosition_;
    mil::Dense head_;
    std::vector<mil::CacheAttention> layers_;
};

} // namespace testsupport::chatterbox
