/*
 * Takes the option classifier through the whole path from hub to score, with a network that runs
 * in half precision. The network is written into the repository folder and served, then loaded
 * without an address so that the manager has to download it. The same network object computes the
 * reference logits, against which the manager's results are compared.
 */
#include "Norvox/ASR/Offline/KesrS1FormsManager.hpp"
#include "tests/Norvox/ASR/Offline/OfflineFixture.hpp"
#include "tests/support/ClassifierMilFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

class KesrS1FormsMilRoad : public offlinetest::OfflineHubTest {};

std::vector<double> widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

// Subtracting the largest logit keeps every exponent at or below zero, so exp cannot overflow, and
// makes the total at least 1. The list must not be empty, since the maximum is dereferenced.
std::vector<double> softmax(const std::vector<double>& logits) {
    const auto top = *std::max_element(logits.begin(), logits.end());
    std::vector<double> weights;
    double total = 0;
    for (const auto l : logits)
        total += weights.emplace_back(std::exp(l - top));
    for (auto& w : weights)
        w /= total;
    return weights;
}

// The classifier downloaded from the hub as the ML Program of the real contract, computing in
// half precision: its logits, the model's own probabilities and the choice are the network's.
TEST_F(KesrS1FormsMilRoad, ScoresThroughTheCompiledBundle) {
    // The format must be known before the manager loads the served bundle.
    testsupport::mil::registerMLProgramFormat();
    const testsupport::classifier::ClassifierMilNetwork network;
    network.write(repo.path());
    serve(Repo::kesrS1Forms);
    const std::string context = "Please book a table for two at seven tonight, by the window if you can.";
    // The fourth option has 120 bytes, more than the 96 of an option row, so index 3 is the one
    // reported as truncated.
    const std::vector<std::string> options{"a table for two", "three tickets for the late show", "seven tonight",
                                           std::string(120, 'x'), "the window seat"};

    const auto expected = network.logits(context, options);
    auto ranked = expected;
    std::sort(ranked.rbegin(), ranked.rend());
    ASSERT_GT(ranked[0] - ranked[1], 0.1); // a choice half precision cannot change
    const auto best = std::max_element(expected.begin(), expected.end()) - expected.begin();

    const auto result =
        KesrS1FormsManager::load(std::nullopt, platform::coreml::MLComputeUnits::cpuOnly)->score(context, options);
    // The tolerance leaves room for half-precision rounding, while the reference values are
    // doubles.
    testsupport::mil::expectClose(widened(result.logits), expected, 1e-2);
    testsupport::mil::expectClose(widened(result.rawProbabilities), softmax(expected), 1e-2);
    EXPECT_EQ(result.selectedIndex, best);
    EXPECT_EQ(result.selectedOption, options[static_cast<std::size_t>(best)]);
    EXPECT_EQ(result.truncatedOptionIndices, std::vector<int>{3});
}

} // namespace
} // namespace norvox
