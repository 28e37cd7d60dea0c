#pragma once

#include "tests/support/MilCacheAwareEncoder.hpp"
#include "tests/support/MilTransducer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A multilingual streaming Nemotron variant folder as ML Program bundles with the hub's file
// names and the real contracts, and the same networks in plain double loops: "encoder"
// (mil::CacheAwareEncoder with a "prompt_id" of 8 prompts, its caches as inputs and outputs or in
// states),
// "decoder", "joint" and the fused "decoder_joint" (mil::Transducer: two prediction layers of 16,
// 24 tokens of which 22 is "<fr>" and 23 "<de>", the blank 24), "tokenizer.json" ("▁w<id>",
// the tags, "<blank>") and a "metadata.json" of that geometry (320 ms chunks of 32 mel frames)
// with the prompts "auto" 1, "fr" 3 and "de" 5.
namespace testsupport::nemotron {

class NemotronMultilingualMilNetworks {
public:
    static constexpr int frenchTag = 22;
    static constexpr int germanTag = 23;
    static constexpr int frenchPrompt = 3;

    // `statefulEncoder`: the encoder keeps its channel and time caches in states.
    explicit NemotronMultilingualMilNetworks(bool statefulEncoder = false);

    // Writes the variant's files into `folder`.
    void write(const std::filesystem::path& folder) const;

    // The engine's decoding of `samples` with the prompt `promptId`, the decoder seeded with the
    // tag `prefix` when there is one.
    mil::Transducer::Emitted decode(const std::vector<float>& samples, int promptId,
                                    std::optional<int> prefix = std::nullopt) const;

private:
    mil::CacheAwareEncoder encoder_;
    mil::Transducer decoder_;
};

} // namespace testsupport::nemotron
