#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The Morvelle int8 models as the hub's "int8" folder of "Norvale/morvelle-8m-coreml" holds
// them: compiled ML Program bundles with the engine's tensor names and types (all fp32),
// "vocab.json" (the small vocabulary of KokoroFixtures), and the same networks in plain double
// loops. N token ids and T frames are flexible:
//   MorvelleText.mlmodelc      input_ids int32 [1, N] -> duration [1, N], d [1, 224, N], asr_tok [1, 512, N]
//   MorvelleAcoustic.mlmodelc  en [1, 224, T], asr [1, 512, T], noise [1, 1, 600 T] -> audio [1, 600 T]
namespace testsupport::morvelle {

class MorvelleMilNetwork {
public:
    MorvelleMilNetwork();

    // Writes folder/int8 with both bundles and "vocab.json".
    void write(const std::filesystem::path& repository) const;

    struct Speech {
        std::vector<std::int64_t> frames; // per token
        std::vector<double> audio;
        double smallestMargin = 0; // the least distance of a scaled duration from a rounding boundary
    };
    // One chunk of ids, its noise drawn from the seed as the engine's recipe draws it.
    Speech speak(const std::vector<std::int32_t>& ids, double speed, std::uint64_t seed) const;

private:
    std::vector<double> table_;
    mil::Dense hidden_, duration_, prosody_, text_, acoustic_;
};

} // namespace testsupport::morvelle
