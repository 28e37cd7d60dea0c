#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

// The legacy seven-stage Kokoro chain as the hub's "ANE" folder of "Norvale/kokoro-82m-coreml"
// holds it: seven compiled ML Program bundles with the chain's tensor names and types, each
// carrying the flexible-shape attribute the cache repair looks for, "vocab.json" (the small
// vocabulary of KokoroFixtures) and the default voice "af_heart.bin" of unit-scale values; and
// the same chain in plain double loops. T is the number of ids, F the number of frames, the sum
// of the predicted durations: the alignment makes its frame axis from the durations' values, as
// the converted network does, so every later stage is flexible in F.
//   albert     input_ids, attention_mask int32 [1, T] -> bert_dur fp16 [1, T, 8]
//   postAlbert bert_dur, input_ids, style_s fp16 [1, 128], speed fp16 [1], attention_mask
//              -> duration fp32 [1, T], d fp16 [1, T, 8], t_en fp16 [1, 8, T]
//   alignment  pred_dur int32 [1, T], d, t_en -> en, asr fp16 [1, 8, F]
//   prosody    en, style_s -> F0, N fp16 [1, F]
//   noise      F0_curve fp32 [1, F], style_timbre fp32 [1, 128] -> x_source_0, x_source_1 fp32 [1, 1, F]
//   vocoder    asr, F0_curve, N_pred fp16 [1, F], x_source_0, x_source_1 fp16, style_timbre fp16
//              -> x_pre fp16 [1, 4, F]
//   tail       x_pre fp32 [1, 4, F] -> audio fp32 [1, 4F]
namespace testsupport::kokoro {

class KokoroLegacyMilChain {
public:
    static constexpr int hidden = 8;
    static constexpr int samplesPerFrame = 4; // audio samples of one frame

    KokoroLegacyMilChain();

    // Writes folder/ANE with the seven bundles, "vocab.json" and "af_heart.bin".
    void write(const std::filesystem::path& repository) const;

    struct Speech {
        std::vector<std::int32_t> durations;
        std::vector<double> audio;
        double smallestMargin = 0; // the least distance of a raw duration from a rounding boundary
    };
    // The chain on the ids with the default voice's row for `phonemeCount` phonemes.
    Speech speak(const std::vector<std::int32_t>& ids, std::size_t phonemeCount, double speed) const;

private:
    std::vector<double> embeddings_, voice_;
    mil::Dense albert_, postStyle_, duration_, text_, prosodyText_, prosodyStyle_, noiseTimbre_, vocoderFeatures_,
        vocoderTimbre_;
};

} // namespace testsupport::kokoro
