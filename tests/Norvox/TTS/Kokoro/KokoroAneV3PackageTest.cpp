// A Kokoro v3 text-encoder bucket as the asset set ships it, an ML Program package in the
// published layout, compiled by the pipeline's own loader and run inside a synthesis.
#include "Norvox/TTS/Kokoro/KokoroAneV3Pipeline.hpp"
#include "platform/accelerate/Float16.hpp"
#include "tests/support/KokoroV3Fakes.hpp"
#include "tests/support/MilPackage.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace {

namespace fs = std::filesystem;
namespace fakes = testsupport::kokoro;
using testsupport::mil::MilWriter;

constexpr int bucket = 8;
constexpr int vocabulary = 178;
constexpr int hidden = 768;
constexpr double epsilon = 0x1p-14; // exact in half precision

std::vector<double> embeddings() { return testsupport::mil::ramp(vocabulary * hidden, 1.0, 0.6); }

// "input_ids", "attention_mask" int32 [1, 8] → "bert_dur" fp16 [1, 8, 768]: the ids' embedding
// rows, masked, normalised over the hidden width and passed through gelu.
MilWriter albertBucket() {
    MilWriter mil("ios18");
    const auto ids = mil.input("input_ids", "int32", {1, bucket});
    const auto mask = mil.input("attention_mask", "int32", {1, bucket});
    const auto table = mil.constant("fp16", {vocabulary, hidden}, embeddings());
    const auto rows =
        mil.op("gather", {{"x", table}, {"indices", ids}, {"axis", mil.integer(0)}}, "fp16", {1, bucket, hidden});
    const auto halves = mil.op("cast", {{"x", mask}, {"dtype", mil.text("fp16")}}, "fp16", {1, bucket});
    const auto column = mil.op("expand_dims", {{"x", halves}, {"axes", mil.integers({2})}}, "fp16", {1, bucket, 1});
    const auto masked = mil.op("mul", {{"x", rows}, {"y", column}}, "fp16", {1, bucket, hidden});
    const auto normed =
        mil.op("layer_norm", {{"x", masked}, {"axes", mil.integers({-1})}, {"epsilon", mil.real(epsilon, "fp16")}},
               "fp16", {1, bucket, hidden});
    const auto activated = mil.op("gelu", {{"x", normed}, {"mode", mil.text("EXACT")}}, "fp16", {1, bucket, hidden});
    mil.returns({mil.named("bert_dur", activated, "fp16", {1, bucket, hidden})});
    return mil;
}

double half(double value) { return platform::accelerate::halfToFloat(platform::accelerate::doubleToHalf(value)); }

// The rows of bert_dur for `ids` (all unmasked), in double loops over the half-precision table.
std::vector<double> referenceRows(const std::vector<std::int32_t>& ids) {
    const auto table = embeddings();
    std::vector<double> out;
    for (const auto id : ids) {
        std::vector<double> row;
        for (int c = 0; c < hidden; ++c)
            row.push_back(half(table[static_cast<std::size_t>(id * hidden + c)]));
        const double mean = std::accumulate(row.begin(), row.end(), 0.0) / hidden;
        double variance = 0;
        for (const auto v : row)
            variance += (v - mean) * (v - mean) / hidden;
        for (const auto v : row) {
            const double normed = (v - mean) / std::sqrt(variance + epsilon);
            out.push_back(0.5 * normed * (1 + std::erf(normed / std::sqrt(2.0))));
        }
    }
    return out;
}

TEST(KokoroAneV3Package, ATextEncoderBucketPackageCompilesOnceAndRunsInTheSynthesis) {
    testsupport::TempHome home;
    const auto root = home.path() / "ANE-v3";
    fakes::writeV3Folders(root, {.albertBuckets = {bucket, 16}});
    fs::remove_all(root / "fast" / "KokoroAlbert_8.mlmodelc");
    testsupport::mil::writePackage(albertBucket(), root / "fast", "KokoroAlbert_8");
    fakes::V3CallLog::reset();

    const norvox::KokoroAneV3Pipeline pipeline(platform::files::FileSystem::standard(), root / "base", root / "fast",
                                               root / "decoder");
    // The compiled bundle stays beside the package, as compiled bundles of the hub are.
    EXPECT_TRUE(fs::is_regular_file(root / "fast" / "KokoroAlbert_8.mlmodelc" / "model.mil"));

    const std::vector<std::int32_t> ids{5, 0, 177};
    std::vector<float> style(256);
    std::iota(style.begin(), style.end(), 0.0f);
    const auto result = pipeline.synthesize(ids, style, 1.0f);
    EXPECT_TRUE(result.timings.contains("Albert_8"));
    const auto seen = fakes::V3CallLog::lastInputs("PostAlbert").at("bert_dur");
    EXPECT_EQ(seen.shape, (std::vector<std::int64_t>{1, 3, hidden}));
    testsupport::mil::expectClose(seen.values, referenceRows(ids), testsupport::mil::tolerance("fp16"));
}

} // namespace
