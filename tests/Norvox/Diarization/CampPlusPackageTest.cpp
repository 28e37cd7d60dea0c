// The CAM++ embedder on ML Programs as its fallback finds them: the front end as a compiled
// bundle and the network only as a package in the published layout, which the embedder's own
// loader compiles.
#include "Norvox/Diarization/CampPlusEmbedder.hpp"
#include "tests/support/MilFrontEnd.hpp"
#include "tests/support/MilPackage.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

using testsupport::mil::MilWriter;

constexpr int melBins = 80;
constexpr int embeddingWidth = static_cast<int>(CampPlusEmbedder::embeddingDim);
constexpr double normEpsilon = 1e-5;

// Scaled so that each projection of the normalised bins has about unit variance: tanh works in
// its curved range rather than saturated at ±1.
std::vector<double> projection() { return testsupport::mil::ramp(embeddingWidth * melBins, 0.2, 0.2); }
std::vector<double> projectionBias() { return testsupport::mil::ramp(embeddingWidth, 0.5, 1.3); }

// "feats" fp32 [1, T, 80] → "embedding" fp32 [1, 192]: the mean over time, normalised over the
// bins, projected and squashed by tanh.
MilWriter network() {
    MilWriter mil;
    const auto feats = mil.input("feats", "fp32", {1, -1, melBins});
    const auto pooled =
        mil.op("reduce_mean", {{"x", feats}, {"axes", mil.integers({1})}, {"keep_dims", mil.flag(false)}}, "fp32",
               {1, melBins});
    const auto normalised =
        mil.op("layer_norm", {{"x", pooled}, {"axes", mil.integers({-1})}, {"epsilon", mil.real(normEpsilon)}}, "fp32",
               {1, melBins});
    const auto projected = mil.op("linear",
                                  {{"x", normalised},
                                   {"weight", mil.constant("fp32", {embeddingWidth, melBins}, projection())},
                                   {"bias", mil.constant("fp32", {embeddingWidth}, projectionBias())}},
                                  "fp32", {1, embeddingWidth});
    const auto squashed = mil.op("tanh", {{"x", projected}}, "fp32", {1, embeddingWidth});
    mil.returns({mil.named("embedding", squashed, "fp32", {1, embeddingWidth})});
    return mil;
}

// The unit-length embedding of `features` (frames × 80), in double loops.
std::vector<double> referenceEmbedding(const std::vector<double>& features) {
    const auto frames = features.size() / melBins;
    std::vector<double> pooled(melBins, 0.0);
    for (std::size_t f = 0; f < frames; ++f) {
        for (int b = 0; b < melBins; ++b)
            pooled[static_cast<std::size_t>(b)] +=
                features[f * melBins + static_cast<std::size_t>(b)] / static_cast<double>(frames);
    }
    double mean = 0, variance = 0;
    for (const auto v : pooled)
        mean += v / melBins;
    for (const auto v : pooled)
        variance += (v - mean) * (v - mean) / melBins;
    const auto w = projection();
    const auto bias = projectionBias();
    std::vector<double> embedding;
    double norm = 0;
    for (int o = 0; o < embeddingWidth; ++o) {
        double sum = static_cast<float>(bias[static_cast<std::size_t>(o)]);
        for (int b = 0; b < melBins; ++b)
            sum += static_cast<float>(w[static_cast<std::size_t>(o * melBins + b)]) *
                   (pooled[static_cast<std::size_t>(b)] - mean) / std::sqrt(variance + normEpsilon);
        embedding.push_back(std::tanh(sum));
        norm += embedding.back() * embedding.back();
    }
    for (auto& v : embedding)
        v /= std::sqrt(norm);
    return embedding;
}

TEST(CampPlusPackage, EmbedsThroughAFrontEndBundleAndACompiledNetworkPackage) {
    testsupport::TempHome home;
    testsupport::TempDir folder;
    const testsupport::mil::MilFrontEnd frontEnd{.window = 400, .hop = 160, .channels = melBins};
    frontEnd.program().write(folder.path(), "CamPlusPreprocessor");
    testsupport::mil::writePackage(network(), folder.path(), "CamPlusPlus");

    CampPlusEmbedder embedder(CampPlusModels::load(folder.path()));
    const auto clip = testsupport::mil::ramp(4000, 0.1);
    const std::vector<float> audio(clip.begin(), clip.end());
    const auto embedding = embedder.embed(audio);

    std::vector<double> waveform;
    for (const auto sample : audio)
        waveform.push_back(static_cast<double>(sample) * 32768);
    testsupport::mil::expectClose(std::vector<double>(embedding.begin(), embedding.end()),
                                  referenceEmbedding(frontEnd.reference(waveform)), 1e-4);
}

} // namespace
} // namespace norvox
