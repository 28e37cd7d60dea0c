// The option classifier on an ML Program package in the published layout, loaded from its
// package address as a caller hands it over, and scored end to end.
#include "Norvox/ASR/Offline/KesrS1FormsInput.hpp"
#include "Norvox/ASR/Offline/KesrS1FormsManager.hpp"
#include "tests/support/MilPackage.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

using testsupport::mil::MilWriter;

constexpr int byteIds = 257; // every byte + 1, and 0 for padding
constexpr int width = 16;
// The sizes come from the input class, so the model built here accepts exactly the arrays that the
// manager feeds.
constexpr int slots = static_cast<int>(KesrS1FormsInput::slots);
constexpr int optionBytes = static_cast<int>(KesrS1FormsInput::optionBytes);
constexpr int contextBytes = static_cast<int>(KesrS1FormsInput::contextBytes);

// One fixed table serves both the model and the reference below, so a difference between their
// results can only come from the computing.
std::vector<double> embeddings() { return testsupport::mil::ramp(byteIds * width, 1.0, 0.8); }

// The contract's three int32 inputs → "logits" fp32 [1, 32] (each option's mean byte embedding
// against the context's) and "probabilities" fp32 [1, 32] (their softmax over the live slots).
MilWriter classifier() {
    MilWriter mil;
    const auto context = mil.input("context_ids", "int32", {1, contextBytes});
    const auto options = mil.input("option_ids", "int32", {1, slots, optionBytes});
    const auto mask = mil.input("option_mask", "int32", {1, slots});
    const auto table = mil.constant("fp32", {byteIds, width}, embeddings());
    // Each id picks its row of 16 values. Padding picks row 0, which is an ordinary row and
    // therefore counts in the mean.
    const auto contextRows = mil.op("gather", {{"x", table}, {"indices", context}, {"axis", mil.integer(0)}}, "fp32",
                                    {1, contextBytes, width});
    // Keeping the reduced axis gives [1, 1, 16], the rank that the matmul below needs; the options
    // drop theirs because the slots already fill that place.
    const auto contextMean =
        mil.op("reduce_mean", {{"x", contextRows}, {"axes", mil.integers({1})}, {"keep_dims", mil.flag(true)}}, "fp32",
               {1, 1, width});
    const auto optionRows = mil.op("gather", {{"x", table}, {"indices", options}, {"axis", mil.integer(0)}}, "fp32",
                                   {1, slots, optionBytes, width});
    const auto optionMeans =
        mil.op("reduce_mean", {{"x", optionRows}, {"axes", mil.integers({2})}, {"keep_dims", mil.flag(false)}}, "fp32",
               {1, slots, width});
    // Transposing turns the context mean into [1, 16, 1], so each slot's row yields one dot
    // product.
    const auto scores = mil.op("matmul", {{"x", optionMeans}, {"y", contextMean}, {"transpose_y", mil.flag(true)}},
                               "fp32", {1, slots, 1});
    const auto logits = mil.op("squeeze", {{"x", scores}, {"axes", mil.integers({2})}}, "fp32", {1, slots});
    const auto live = mil.op("cast", {{"x", mask}, {"dtype", mil.text("fp32")}}, "fp32", {1, slots});
    // A live slot gives (1 - 1) * 10000 = 0 and an empty one (0 - 1) * 10000 = -10000. After
    // softmax an empty slot is exactly zero in fp32, as the output check requires: it refuses any
    // probability on padded slots.
    const auto penalty = mil.op(
        "mul", {{"x", mil.op("sub", {{"x", live}, {"y", mil.real(1)}}, "fp32", {1, slots})}, {"y", mil.real(1e4)}},
        "fp32", {1, slots});
    const auto masked = mil.op("add", {{"x", logits}, {"y", penalty}}, "fp32", {1, slots});
    const auto probabilities = mil.op("softmax", {{"x", masked}, {"axis", mil.integer(-1)}}, "fp32", {1, slots});
    // The logits are returned without the penalty; only the softmax sees the masked values.
    mil.returns({mil.named("logits", logits, "fp32", {1, slots}),
                 mil.named("probabilities", probabilities, "fp32", {1, slots})});
    return mil;
}

// Averages over all count ids, padding included, just as reduce_mean does. Table values are
// narrowed to float first because the model stores them as fp32.
std::vector<double> meanRow(const std::int32_t* ids, int count) {
    const auto table = embeddings();
    std::vector<double> mean(width, 0.0);
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < width; ++c)
            mean[static_cast<std::size_t>(c)] +=
                static_cast<float>(table[static_cast<std::size_t>(ids[i] * width + c)]) / count;
    }
    return mean;
}

// The live options' logits for the arrays the classifier is fed.
std::vector<double> referenceLogits(const KesrS1FormsInput& input, std::size_t options) {
    const auto context = meanRow(input.contextIds.data(), contextBytes);
    std::vector<double> logits;
    for (std::size_t s = 0; s < options; ++s) {
        // Options lie one after another in rows of optionBytes, so option s starts at s *
        // optionBytes.
        const auto option = meanRow(input.optionIds.data() + s * optionBytes, optionBytes);
        double dot = 0;
        for (int c = 0; c < width; ++c)
            dot += option[static_cast<std::size_t>(c)] * context[static_cast<std::size_t>(c)];
        logits.push_back(dot);
    }
    return logits;
}

TEST(KesrS1FormsPackage, ScoresThroughACompiledPackage) {
    testsupport::TempHome home;
    testsupport::TempDir folder;
    const auto package = testsupport::mil::writePackage(classifier(), folder.path(), "KesrS1Forms");
    const auto manager = KesrS1FormsManager::load(*platform::net::Url::parse("file://" + package.string()),
                                                  platform::coreml::MLComputeUnits::cpuOnly);

    const std::string context = "the quick brown fox jumps over the lazy dog";
    const std::vector<std::string> options{"a lazy dog", "zzzz", "quick brown", "~~~"};
    const auto result = manager->score(context, options);

    // The reference starts from the same encoded arrays as the model, so this test checks the
    // computation; the encoding is not compared with anything independent here.
    const auto expected = referenceLogits(
        KesrS1FormsInput(context, std::vector<std::string_view>(options.begin(), options.end())), options.size());
    // The model computes in fp32 throughout, which permits a much narrower tolerance than half
    // precision would.
    testsupport::mil::expectClose(std::vector<double>(result.logits.begin(), result.logits.end()), expected, 1e-5);
    std::vector<double> softmax;
    // The reference softmax runs over the four live options only. It can match the model's 32-slot
    // softmax because the masked slots add nothing to the sum.
    const double largest = *std::max_element(expected.begin(), expected.end());
    double sum = 0;
    for (const auto logit : expected)
        sum += std::exp(logit - largest);
    for (const auto logit : expected)
        softmax.push_back(std::exp(logit - largest) / sum);
    testsupport::mil::expectClose(std::vector<double>(result.rawProbabilities.begin(), result.rawProbabilities.end()),
                                  softmax, 1e-5);
    // max_element returns the first of equal values, so a tie goes to the lowest index here.
    EXPECT_EQ(result.selectedIndex, std::max_element(expected.begin(), expected.end()) - expected.begin());
}

} // namespace
} // namespace norvox
