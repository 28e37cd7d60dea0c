/*
 * Defines one small speaker network in two forms: write() emits it as a model bundle and window()
 * computes it with plain loops from the same layer objects. Both average mel frames in groups of
 * eight, embed and normalise them, apply attention and end in a sigmoid. The bundle works on a
 * fixed 384 frames and masks the unused ones, while window() computes just the valid frames and so
 * needs no mask.
 */
#include "tests/support/OfflineSortformerMilFixtures.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport::offlinesortformer {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;

constexpr std::int64_t melFrames = 3072;
constexpr std::int64_t bands = 128;
constexpr std::int64_t subsampling = 8;
constexpr std::int64_t frames = melFrames / subsampling;
constexpr std::int64_t width = 256;
constexpr std::int64_t attention = 32; // width of the attention's queries and keys
constexpr std::int64_t speakers = 4;

} // namespace

OfflineSortformerMilNetwork::OfflineSortformerMilNetwork()
    : embed_(width, bands, 131, 0.25), embedNorm_(width, 132), attention_(width, attention, 133, 0.2),
      speakers_(speakers, width, 136, 0.1) {}

void OfflineSortformerMilNetwork::write(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("mel", "fp32", {1, bands, melFrames});
    mil.input("mel_length", "int32", {1});
    const Dims sequence{1, frames, width};
    // The input is band-major, but the frame means and layers work on one row per time step, the
    // order window() receives directly.
    const auto timeMajor =
        mil.op("transpose", {{"x", "mel"}, {"perm", mil.integers({0, 2, 1})}}, "fp32", {1, melFrames, bands});
    const auto mean = mil::writeFrameMeans(mil, timeMajor, frames, subsampling, bands);
    const auto embedded = embedNorm_.write(mil, embed_.write(mil, mean, sequence), sequence);
    // Adding 7 before the floor division rounds up, so a partly filled frame still counts: 20 mel
    // frames give 27 / 8 = 3 valid output frames.
    const auto valid =
        mil.op("floor_div",
               {{"x", mil.op("add", {{"x", "mel_length"}, {"y", mil.integer(subsampling - 1)}}, "int32", {1})},
                {"y", mil.integer(subsampling)}},
               "int32", {1});
    const auto held = mil::writeValidPositions(mil, mil.integer(frames), valid, frames);
    // The mask is shaped [1, 1, 384] so that one row of valid positions serves every querying
    // frame.
    const auto mask =
        mil.op("reshape", {{"x", mil::writeValidityMask(mil, held, {frames})}, {"shape", mil.integers({1, 1, frames})}},
               "fp32", {1, 1, frames});
    const auto hidden = attention_.write(mil, embedded, mask, sequence);
    mil.named("speaker_preds", "sigmoid", {{"x", speakers_.write(mil, hidden, {1, frames, speakers})}}, "fp32",
              {1, frames, speakers});
    mil.returns({"speaker_preds"});
    mil.write(folder / "v3/fp16", "SortformerOffline_v2.1");
}

// Returns four values per valid frame, so 20 mel frames give 12 values, to be compared with the
// first three rows of the bundle's 384. A count above 3072 is cut to 3072.
std::vector<double> OfflineSortformerMilNetwork::window(const std::vector<float>& mel, std::int64_t count) const {
    const auto used = std::min(count, melFrames);
    const auto valid = (used + subsampling - 1) / subsampling;
    const auto mean = mil::frameMeans(mel, used, valid, subsampling, bands);
    const auto embedded = embedNorm_.apply(embed_.apply(mean));
    auto probabilities = speakers_.apply(attention_.apply(embedded));
    // The last dense layer gives raw scores; this is the sigmoid that closes the bundle's graph.
    for (auto& p : probabilities)
        p = 1 / (1 + std::exp(-p));
    return probabilities;
}

} // namespace testsupport::offlinesortformer
