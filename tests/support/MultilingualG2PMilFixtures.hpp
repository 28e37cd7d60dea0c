#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The multilingual G2P pair as the Kokoro repository's root holds it: two compiled ML Program
// bundles with the model's tensor names and types (all fp32, n input bytes and L decoder ids
// flexible, 384 logits), and the same networks with their greedy decoding in plain loops:
//   MultilingualG2PEncoder.mlmodelc  input_ids, attention_mask int32 [1, n] -> last_hidden_state [1, n, 384]
//   MultilingualG2PDecoder.mlmodelc  decoder_input_ids int32 [1, L], encoder_hidden_states [1, n, 384],
//                                    encoder_attention_mask int32 [1, n] -> logits [1, L, 384]
// The encoder gives each byte's one-hot row; decoder position l attends sharply to the byte after
// the 7-byte language prefix and l bytes of the word, maps it through a byte table that upper-cases
// ASCII letters, and scores the end id once past the word.
namespace testsupport::tts {

class MultilingualG2PMilNetwork {
public:
    // Writes both bundles into `folder`, each with its metadata and analytics files.
    void write(const std::filesystem::path& folder) const;
    // The generated ids of greedy decoding on the bytes of `text` (prefix and word), end id excluded.
    std::vector<std::int32_t> decode(const std::string& text) const;
};

} // namespace testsupport::tts
