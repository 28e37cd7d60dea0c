#pragma once

#include "Norvox/Streaming/NemotronStreamingConfig.hpp"
#include "tests/support/MilCacheAwareEncoder.hpp"
#include "tests/support/MilTransducer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

// The English cache-aware streaming Nemotron model folder as ML Program bundles with the hub's
// file names and the real contracts, and the same networks in plain double loops:
// "encoder/encoder_int8" (mil::CacheAwareEncoder with cache inputs and outputs), "decoder",
// "joint" and the fused "decoder_joint" (mil::Transducer: two prediction layers of 16, 24 tokens
// and the blank 24), the hub's "preprocessor" (which the engine never loads),
// "tokenizer.json" with "▁w<id>" for the 24 ids, and a "metadata.json" of that geometry (320 ms
// chunks of 32 mel frames).
namespace testsupport::nemotron {

// The engines' decoding of `samples` in whole chunks of the encoder's geometry, the last one
// padded with zeros: each chunk's mel from the engines' front end, its encoded frames, then greedy
// decoding carried on from the chunk before, frames counted from 0. With a `prefix` token the
// decoder starts from its state after that token, and that token as the last one.
mil::Transducer::Emitted streamChunks(const mil::CacheAwareEncoder& encoder, const mil::Transducer& decoder,
                                      const std::vector<float>& samples, int promptId = 0,
                                      std::optional<int> prefix = std::nullopt);

class NemotronMilNetworks {
public:
    NemotronMilNetworks();

    static norvox::NemotronStreamingConfig geometry();

    // Writes the model folder's files into `folder`.
    void write(const std::filesystem::path& folder) const;

    mil::Transducer::Emitted decode(const std::vector<float>& samples) const {
        return streamChunks(encoder_, decoder_, samples);
    }

private:
    mil::CacheAwareEncoder encoder_;
    mil::Transducer decoder_;
};

} // namespace testsupport::nemotron
