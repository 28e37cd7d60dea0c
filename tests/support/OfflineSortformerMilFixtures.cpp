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
    : embed_(width, bands, 131, 0.25), embedNorm_(width, 132), query_(attention, width, 133, 0.2),
      key_(attention, width, 134, 0.2), attentionNorm_(width, 135), speakers_(speakers, width, 136, 0.1) {}

void OfflineSortformerMilNetwork::write(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("mel", "fp32", {1, bands, melFrames});
    mil.input("mel_length", "int32", {1});
    const Dims sequence{1, frames, width};
    const auto timeMajor =
        mil.op("transpose", {{"x", "mel"}, {"perm", mil.integers({0, 2, 1})}}, "fp32", {1, melFrames, bands});
    const auto grouped = mil.op("reshape", {{"x", timeMajor}, {"shape", mil.integers({1, frames, subsampling, bands})}},
                                "fp32", {1, frames, subsampling, bands});
    const auto mean = mil.op("reduce_mean", {{"x", grouped}, {"axes", mil.integers({2})}}, "fp32", {1, frames, bands});
    const auto embedded = embedNorm_.write(mil, embed_.write(mil, mean, sequence), sequence);
    const auto valid =
        mil.op("floor_div",
               {{"x", mil.op("add", {{"x", "mel_length"}, {"y", mil.integer(subsampling - 1)}}, "int32", {1})},
                {"y", mil.integer(subsampling)}},
               "int32", {1});
    const auto index =
        mil.op("range_1d", {{"end", mil.integer(frames)}, {"start", mil.integer(0)}, {"step", mil.integer(1)}}, "int32",
               {frames});
    const auto held = mil.op(
        "cast", {{"x", mil.op("less", {{"x", index}, {"y", valid}}, "bool", {frames})}, {"dtype", mil.text("fp32")}},
        "fp32", {frames});
    const auto mask =
        mil.op("reshape", {{"x", mil::writeValidityMask(mil, held, {frames})}, {"shape", mil.integers({1, 1, frames})}},
               "fp32", {1, 1, frames});
    const auto attended = mil.op("scaled_dot_product_attention",
                                 {{"query", query_.write(mil, embedded, {1, frames, attention})},
                                  {"key", key_.write(mil, embedded, {1, frames, attention})},
                                  {"value", embedded},
                                  {"attn_mask", mask}},
                                 "fp32", sequence);
    const auto hidden =
        attentionNorm_.write(mil, mil.op("add", {{"x", embedded}, {"y", attended}}, "fp32", sequence), sequence);
    mil.named("speaker_preds", "sigmoid", {{"x", speakers_.write(mil, hidden, {1, frames, speakers})}}, "fp32",
              {1, frames, speakers});
    mil.returns({"speaker_preds"});
    mil.write(folder / "v3/fp16", "SortformerOffline_v2.1");
}

std::vector<double> OfflineSortformerMilNetwork::window(const std::vector<float>& mel, std::int64_t count) const {
    const auto used = std::min(count, melFrames);
    const auto valid = (used + subsampling - 1) / subsampling;
    Matrix mean(static_cast<std::size_t>(valid * bands), 0.0);
    for (std::int64_t f = 0; f < used; ++f) {
        for (std::int64_t b = 0; b < bands; ++b)
            mean[static_cast<std::size_t>((f / subsampling) * bands + b)] +=
                mel[static_cast<std::size_t>(f * bands + b)] / subsampling;
    }
    const auto embedded = embedNorm_.apply(embed_.apply(mean));
    const auto attended = mil::attention(query_.apply(embedded), key_.apply(embedded), embedded, attention, {}, width);
    auto probabilities = speakers_.apply(attentionNorm_.apply(mil::added(embedded, attended)));
    for (auto& p : probabilities)
        p = 1 / (1 + std::exp(-p));
    return probabilities;
}

} // namespace testsupport::offlinesortformer
