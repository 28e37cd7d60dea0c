#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport::mil {

// A band-split spectrogram transformer of the size source-separation networks ship at, as an
// ML Program computing in fp16 with fp16 weights of its own: the spectrum "spectrum" fp32
// [1, frames, bins] is cut into bands, each band projected to the model width, then `blocks`
// transformer blocks attend alternately over time (per band) and over the bands (per frame),
// each with RMS norms, rotary positions (tables tiled to the heads), gated attention and a GELU
// feed-forward; a three-layer tanh estimator per band with a GLU gives the output "mask" fp32
// [1, frames, bins]. Weights are noise scaled so activations stay of unit size. For
// benchmarks: no reference is computed.
class BandTransformer {
public:
    struct Dimensions {
        int frames = 8;
        int width = 32; // model width, divisible by heads; width / heads even
        int heads = 4;
        int blocks = 2;                      // transformer blocks
        int hidden = 64;                     // the estimators' hidden width
        std::vector<int> bands{4, 4, 8, 16}; // bins per band
        // The moves as a tracing converter writes them from the published code: the bands
        // stacked into and split out of [frames, bands, width] along its inner axis, and the
        // rotary turn over interleaved pairs (a split along a last axis of 2, each half squeezed,
        // stacked back as (−x₂, x₁)). Otherwise the bands lie along the outer axis and the turn
        // is the concat of the halves of each head.
        bool traced = false;
    };

    // The published network's shape: width 384, 8 heads, 12 blocks, estimators of 1664, and 60
    // bands over the 4100 bins of a stereo complex spectrum of 1025 frequencies (about 490 MB
    // of fp16 weights).
    static Dimensions published(int frames);

    explicit BandTransformer(Dimensions dimensions);

    const Dimensions& dimensions() const { return dimensions_; }
    int bins() const;
    // Writes folder/<name>.mlmodelc.
    std::filesystem::path write(const std::filesystem::path& folder, const std::string& name) const;

private:
    Dimensions dimensions_;
};

} // namespace testsupport::mil
