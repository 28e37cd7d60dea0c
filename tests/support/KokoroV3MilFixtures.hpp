#pragma once

#include "tests/support/KokoroV3Repository.hpp"
#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The English Kokoro "ANE-v3" set as the hub holds it, every model an ML Program with its
// contract's names, element types and shapes (weights of unit scale), and the same networks in
// plain double loops. In the v3 repository: "ANE-v3/manifest.json" listing "fast/" (the text
// buckets "KokoroAlbert_32" and "_64" and "KokoroSourceGenerator" as packages,
// "native-source.json") and "decoder/" ("KokoroDecoderPre_120" and "_200" as packages); in the
// base repository "ANE/": "KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment",
// "KokoroNoise_v2" and "KokoroVocoder" as packages, "KokoroProsody_v2" and "KokoroTail_v2" as
// compiled bundles, "vocab.json" (KokoroFixtures' small vocabulary) and the default voice
// "af_heart.bin" of unit-scale values. n is the token count (B of a bucket), T the frame count,
// the sum of the durations, which only the alignment's values give (C = 8 channels):
//   Albert[_B]       input_ids, attention_mask int32 [1, n] -> bert_dur fp16 [1, n, 768]
//   PostAlbert       bert_dur, input_ids, attention_mask, style_s fp16 [1, 128], speed fp16 [1]
//                    -> duration fp32 [1, n], d fp16 [1, n, C], t_en fp16 [1, C, n]
//   Alignment        pred_dur int32 [1, n], d, t_en -> en, asr fp16 [1, C, T]
//   Prosody_v2       en, style_s -> F0, N fp16 [1, 2T]
//   Noise_v2         F0_curve fp32 [1, 2T], style_timbre fp32 [1, 128] -> x_source_0, x_source_1 fp32 [1, 1, 2T]
//   Vocoder          asr, F0_curve, N_pred, style_timbre, x_source_0, x_source_1 (fp16) -> x_pre fp16 [1, 300, 2T]
//   DecoderPre_D     asr [1, C, D], F0_curve, N_pred [1, 2D], style_timbre, mask [1, 1, D] (fp16)
//                    -> features fp16 [1, 4, 2D]
//   SourceGenerator  features [1, 4, 2T], har fp32 [1, 22, 120T + 1], style_timbre -> x_pre fp16 [1, 300, 2T]
//   Tail_v2          x_pre fp32 [1, 300, 2T] -> audio fp32 [1, 600T]
namespace testsupport::kokoro {

class KokoroV3MilSet {
public:
    static constexpr int channels = 8;          // C
    static constexpr int featureChannels = 4;   // of the decoder's features
    static constexpr int samplesPerValue = 300; // x_pre rows: audio samples per F0 value

    KokoroV3MilSet();

    // Writes the v3 repository under v3Root and the base one (at `baseRevision`) under baseRoot;
    // gives the digests to pin.
    V3RepositoryPins write(const std::filesystem::path& v3Root, const std::filesystem::path& baseRoot,
                           const std::string& baseRevision) const;

    // The harmonic excitation "har" for an F0 curve: 22 rows of 120T + 1 values, row-major.
    using Harmonics = std::function<std::vector<float>(const std::vector<float>& f0)>;
    struct Speech {
        std::vector<std::int32_t> durations;
        std::vector<double> audio;
        double smallestMargin = 0; // the least distance of a raw duration from a rounding boundary
    };
    // The set on the ids with the default voice's row for `phonemeCount` phonemes, on the road
    // the pipeline takes: the fast one (decoder bucket, generator, tail) when a decoder bucket
    // holds the frames, else the flexible one (noise, vocoder, tail).
    Speech speak(const std::vector<std::int32_t>& ids, std::size_t phonemeCount, double speed,
                 const Harmonics& harmonics) const;

private:
    // The audio after the prosody, from the aligned asr (frame-major), F0 and N (2T values each)
    // and the timbre half (rounded to half precision, and as the voice holds it).
    std::vector<double> fastRoad(const mil::Matrix& asr, const std::vector<double>& f0,
                                 const std::vector<double>& energy, const mil::Matrix& timbre,
                                 const Harmonics& harmonics) const;
    std::vector<double> flexibleRoad(const mil::Matrix& asr, const std::vector<double>& f0,
                                     const std::vector<double>& energy, const mil::Matrix& timbreFloats) const;

    std::vector<double> embeddings_, voice_, pitchWeights_, energyWeights_;
    mil::LayerNorm albertNorm_;
    mil::Dense postStyle_, text_, duration_, textEncoding_, prosody_, prosodyStyle_, noiseTimbre_, vocoder_, decoder_,
        decoderStyle_, generatorFeatures_, generatorHarmonics_, generatorStyle_;
};

} // namespace testsupport::kokoro
