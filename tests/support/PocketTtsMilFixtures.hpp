#pragma once

#include "tests/support/MilCacheAttention.hpp"
#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The english PocketTTS pack of the stateful placement as the hub's "v2.1/english" folder of
// "Norvale/pocket-tts-coreml" holds it: the multifunction "pocket_state.mlmodelc" whose two
// functions share the key and value caches as states, the streaming "mimi_decoder.mlmodelc",
// and "constants_bin" (tokenizer, text embeddings, BOS rows, the voice "alba" as a cache
// snapshot and the decoder's initial state). Shapes, names and element types are the engine's:
//   prefill   conditioning fp32 [1, 256, 1024], valid_len fp32 [1], position fp32 [1]
//             -> new_position fp32 [1]
//   generate  sequence fp32 [1, 1, 32], latent_init fp32 [1, 32], position fp32 [1]
//             -> latent_final fp32 [1, 32], is_eos fp32 [1, 1, 1]
//   states    k_cache<i>, v_cache<i> fp16 [1, 512, 16, 64] for the six layers
//   mimi      latent fp32 [1, 32], conv0_prev fp32 [1, 32, 1], attn0_offset fp32 [1]
//             -> audio fp32 [1, 1, 1920] and the two next states under names of their own
// The network, of the declared widths but one attention per layer: each layer keeps the row
// entering the transformer (a conditioning row, or the embedded previous latent) scaled per
// column as its key and value; the step's hidden row attends, head by head, to every filled
// position and adds the result. The flow head turns the last hidden row into the latent, the
// logit head says end of speech once the cache reaches `eosPosition`. The fixture's prefill
// writes whole 256-row windows, so it serves conditioning that starts at or below position 256.
namespace testsupport::pocket {

class PocketTtsMilPack {
public:
    static constexpr int voicePositions = 4; // cache positions of the voice "alba"

    // `eosPosition`: the cache position from whose step on the logit clears the threshold.
    explicit PocketTtsMilPack(std::int64_t eosPosition);

    // Writes the pack into `packFolder` (the repository's "v2.1/english").
    void write(const std::filesystem::path& packFolder) const;

    // The samples of one chunk of token ids spoken by "alba" with zero noise, ending `tail`
    // frames after the step whose logit first clears the threshold, as the engine's stop rule
    // ends a chunk.
    std::vector<double> speak(const std::vector<int>& ids, int tail) const;

    // The tokenizer's pieces: "▁", the letters and ".".
    static std::vector<std::uint8_t> tokenizerBytes();

private:
    std::int64_t eosPosition_;
    std::vector<double> textTable_, bos_, bosBeforeVoice_, voice_, mimiInit_;
    std::vector<mil::CacheAttention> layers_;
    mil::Dense embed_, flow_, eos_, mimi_;
};

} // namespace testsupport::pocket
